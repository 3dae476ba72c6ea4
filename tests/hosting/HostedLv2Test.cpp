// The built LV2 bundle loaded through JUCE's own LV2 host classes (lilv inside JUCE), the way
// a JUCE-based LV2 host loads it: found by its URI in the build's LV2 folder, instantiated,
// its parameters set through the format, its state saved and loaded. No display needed.
#include "HostedPlayback.h"
#include "HostedScratchAccount.h"
#include "HostedStateRestore.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The build's LV2 folder (cmake/MarzelConfiguredPaths.cmake). Declared here rather than in
// tests/support/ConfiguredPath.h: that header is in every test program's precompiled header,
// and this is the only program that names the folder.
const char* marzelConfigured_MARZEL_LV2_FOLDER();

namespace {

constexpr const char* kUri = "https://tavikaudio.com/plugins/Halverd";

// A scratch account for the plug-in's files while the test runs.
class cScratchAccount : public MarzelTest::cHostedScratchAccount {
public:
    cScratchAccount() : cHostedScratchAccount("hosted-lv2") {}
};

std::unique_ptr<juce::PluginDescription> describeHalverd(juce::LV2PluginFormat& iFormat) {
    iFormat.searchPathsForPlugins(juce::FileSearchPath(MARZEL_LV2_FOLDER), false, false);
    juce::OwnedArray<juce::PluginDescription> types;
    iFormat.findAllTypesForFile(types, kUri);
    return types.size() == 1 ? std::unique_ptr<juce::PluginDescription>(types.removeAndReturn(0)) : nullptr;
}

std::unique_ptr<juce::AudioPluginInstance> loadHalverd(juce::LV2PluginFormat& iFormat) {
    const std::unique_ptr<juce::PluginDescription> description = describeHalverd(iFormat);
    if (description == nullptr) return nullptr;
    juce::String error;
    return iFormat.createInstanceFromDescription(*description, 48000.0, 512, error);
}

} // namespace

// Hosts file the plug-in by its LV2 class: an equaliser, not the bare "Plugin".
TEST(HostedLv2, TheHostFilesItAsAnEqualiser) {
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::LV2PluginFormat format;
    const std::unique_ptr<juce::PluginDescription> description = describeHalverd(format);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->name, "Halverd");
    EXPECT_EQ(description->category, "Equaliser Plugin");
    EXPECT_EQ(description->manufacturerName, "Tavik Audio");
}

// JUCE's LV2 client reports a parameter to its host only through the parameter's listeners
// (as a patch:Set on its output): a loaded state must reach them, or the host keeps showing,
// and at its next write sends back, the value from before the load.
TEST(HostedLv2, ALoadedStateShowsItsValuesInTheHostsParameters) {
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::LV2PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = loadHalverd(format);
    ASSERT_NE(instance, nullptr);
    HostedTest::expectTheHostToSeeTheRestoredOutput(*instance);
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}

// JUCE's LV2 client tells its host a value only when it changes: the plug-in announces every
// value once, when it is first prepared, so the host shows the plug-in's own values and not 0.
TEST(HostedLv2, AFreshInstanceTellsTheHostEveryParametersValue) {
    cScratchAccount account;
    HostedTest::withFreshInstance<juce::LV2PluginFormat>(loadHalverd, [](juce::AudioPluginInstance& ioInstance) {
        const HostedTest::cFirstBlocksHeard seen = HostedTest::listenToTheFirstBlocks(ioInstance);
        for (const char* name : {"Low", "High", "Output", "XoverFreq"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(seen.fValues.count(name), 1u);
            EXPECT_NEAR(seen.fValues.at(name).back(), 0.5f, 1e-6f);  // every default is the knob's middle
            EXPECT_NEAR(seen.fShown.at(name), 0.5f, 1e-6f);
        }
    });
}

// The host's bypass (LV2's "enabled" port) and its release: after the release the output is
// the input delayed by the latency, with nothing from before the bypass in it.
TEST(HostedLv2, ABypassReleaseIsSeamless) {
    cScratchAccount account;
    HostedTest::withFreshInstance<juce::LV2PluginFormat>(loadHalverd, HostedTest::expectASeamlessBypassRelease);
}
