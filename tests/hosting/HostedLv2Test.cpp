// The built LV2 bundle loaded through JUCE's own LV2 host classes (lilv inside JUCE), the way
// a JUCE-based LV2 host loads it: found by its URI in the build's LV2 folder, instantiated,
// its parameters set through the format, its state saved and loaded, and loaded beside the
// built VST3 in one process. No display needed.
#include "ChildProcess.h"
#include "DirectLv2Host.h"
#include "HostedPlayback.h"
#include "HostedScratchAccount.h"
#include "HostedStateRestore.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Points XDG_RUNTIME_DIR, where lock files go, at a folder of the scratch account while it
// lives, so no other program's lock of the same name counts.
class cScratchLockFolder {
public:
    cScratchLockFolder() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) fSaved = old;
        const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "runtime";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~cScratchLockFolder() {
        if (fSaved) ::setenv("XDG_RUNTIME_DIR", fSaved->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    cScratchLockFolder(const cScratchLockFolder&) = delete;
    cScratchLockFolder& operator=(const cScratchLockFolder&) = delete;

private:
    std::optional<std::string> fSaved;
};

// The texts of every file of a folder, one after the other.
std::string textsIn(const std::filesystem::path& iFolder) {
    std::string texts;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(iFolder, ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        texts.append(std::istreambuf_iterator<char>(in), {});
    }
    return texts;
}

// The names of a folder's files, sorted; none when there is no folder.
std::vector<std::string> namesIn(const std::filesystem::path& iFolder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(iFolder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A time as the engine names its log files after it: "%Y-%m-%d - %H-%M-%S", local time.
std::string logDate(time_t iTime) {
    struct tm local {};
    ::localtime_r(&iTime, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d - %H-%M-%S", &local));
}

// Each bundle carries its own engine, so a host that loads the LV2 and the VST3 side by side
// holds two copies in one process, each naming its log after the second it starts in. The
// second copy finds the first one's log locked within this process and logs to a name of its
// own at once; nothing waits for another process. Like any log it is written only when there is
// something to write: where nothing goes wrong and tracing is off, neither copy leaves a log;
// with tracing on, the second copy's log says why it has a name of its own.
void expectTheSecondCopyToLogToANameOfItsOwn(bool iTracing) {
    SCOPED_TRACE(iTracing ? "tracing on" : "tracing off");
    cScratchAccount account;
    const cScratchLockFolder locks;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::LV2PluginFormat lv2;
    juce::VST3PluginFormat vst3;
    const std::unique_ptr<juce::PluginDescription> lv2Type = describeHalverd(lv2);
    ASSERT_NE(lv2Type, nullptr);
    juce::OwnedArray<juce::PluginDescription> vst3Types;
    vst3.findAllTypesForFile(vst3Types, MARZEL_VST3_BUNDLE);
    ASSERT_EQ(vst3Types.size(), 1);

    const std::filesystem::path logs = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "Halverd Logs";
    if (iTracing) {
        const std::filesystem::path doTrace =
            std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Halverd/-1/Settings/do_trace.txt";
        std::filesystem::create_directories(doTrace.parent_path());
        std::ofstream touch(doTrace);
    }
    const std::string pid = std::to_string(::getpid());
    bool sharedASecond = false;
    // Both copies are made just after a second begins, so they most likely start within it;
    // a slow machine may need another try.
    for (int attempt = 0; attempt < 5 && !sharedASecond; ++attempt) {
        std::filesystem::remove_all(logs);
        for (const time_t now = std::time(nullptr); std::time(nullptr) == now;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const time_t start = std::time(nullptr);
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> first =
            lv2.createInstanceFromDescription(*lv2Type, 48000.0, 512, error);
        ASSERT_NE(first, nullptr) << error;
        std::unique_ptr<juce::AudioPluginInstance> second =
            vst3.createInstanceFromDescription(*vst3Types[0], 48000.0, 512, error);
        ASSERT_NE(second, nullptr) << error;
        sharedASecond = std::time(nullptr) == start;
        second.reset();
        first.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);

        if (!iTracing) {
            EXPECT_EQ(namesIn(logs), std::vector<std::string>{}) << textsIn(logs);
            continue;
        }
        // The second copy says so in its own log (not in one of an earlier second).
        EXPECT_EQ(textsIn(logs).find("is locked by another process"), std::string::npos);
        if (sharedASecond) {
            const std::string date = logDate(start);
            const std::string own = date + " " + pid + " Plugin Log.txt";
            std::ifstream in(logs / own, std::ios::binary);
            const std::string log{std::istreambuf_iterator<char>(in), {}};
            EXPECT_NE(log.find("Log file " + date + " Plugin Log.txt is held by another copy of the engine in "
                               "this process; logging to " + own),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(sharedASecond) << "the two copies never started within one second";
}

} // namespace

// Tracing on runs in a child process: a copy switches verbose tracing on at boot when it finds
// the switch file, and nothing a host can reach switches it off again, so in this process both
// copies (both stay loaded) would go on tracing in every later test and repetition. The half
// with tracing off then runs here, and the test leaves this process's copies as it found them.
TEST(HostedLv2, BesideTheVst3InOneProcessTheSecondCopyLogsToANameOfItsOwnAtOnce) {
    MarzelTest::runInChildProcess([] { expectTheSecondCopyToLogToANameOfItsOwn(true); });
    expectTheSecondCopyToLogToANameOfItsOwn(false);
}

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

// The host's bypass (LV2's "enabled" port), its engage and its release: at the defaults the output
// is the input delayed by the latency throughout, with nothing from before the bypass in it;
// with Low and High apart neither edge steps more than the signal itself.
TEST(HostedLv2, BothEdgesOfABypassAreSeamless) {
    cScratchAccount account;
    HostedTest::withFreshInstance<juce::LV2PluginFormat>(loadHalverd, HostedTest::expectASeamlessBypass);
}

// LV2 asks a plug-in to reset its state at activate, and hosts restart a plug-in by deactivating
// and activating the same instance (Ardour does for a processor's Deactivate and Activate). After
// a bass note at the defaults, whose output is the input 64 frames late, a quiet tone follows the
// activation: its first 64 frames out are silence, and the rest is the tone 64 frames late, faded
// in, with nothing of the note.
TEST(HostedLv2, AnActivationAfterADeactivationPlaysNothingFromBeforeIt) {
    cScratchAccount account;
    constexpr double kRate = 48000.0;
    constexpr int32_t kBlock = 512, kDelay = 64, kFade = 257;
    HostedTest::cDirectLv2Host host(std::filesystem::path(MARZEL_LV2_FOLDER) / "Halverd.lv2", kRate, kBlock);
    const auto bass = [](int64_t iFrame) { return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 55.0 * iFrame / kRate)); };
    const auto tone = [](int64_t iFrame) { return static_cast<float>(0.03 * std::sin(2.0 * M_PI * 1000.0 * iFrame / kRate)); };
    host.activate();
    std::vector<float> out;
    for (int64_t frame = 0; frame < 24000; frame += kBlock) host.run(kBlock, frame, bass, out);
    float before = 0.0f;
    for (const float sample : out) before = std::max(before, std::fabs(sample));
    ASSERT_GT(before, 0.4f) << "the note does not come through";
    ASSERT_EQ(host.latency(), static_cast<float>(kDelay));
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(testing::Message() << "activation " << restart + 2);
        host.deactivate();
        host.activate();
        out.clear();
        for (int64_t frame = 0; frame < 9600; frame += kBlock) host.run(kBlock, frame, tone, out);
        // A restart fades in from silence over 256 frames after the latency.
        double worst = 0.0;
        int64_t worstAt = 0;
        for (int64_t n = 0; n < static_cast<int64_t>(out.size()); ++n) {
            const double expected = n < kDelay ? 0.0 : tone(n - kDelay);
            const double error = n < kDelay + kFade ? std::fabs(out[size_t(n)]) - std::fabs(expected)
                                                    : std::fabs(out[size_t(n)] - expected);
            if (error > worst) worst = error, worstAt = n;
        }
        EXPECT_LT(worst, 1e-6) << "at frame " << worstAt << " after the activation";
        for (int64_t frame = 0; frame < 24000; frame += kBlock) host.run(kBlock, frame, bass, out);
    }
}

// A host whose user has no usable home (a service's user, a container's): the plug-in plays,
// without the user's settings and log, makes no home, and leaves no lock file.
TEST(HostedLv2, WithoutAUsableHomeItPlaysAndMakesNoHome) {
    MarzelTest::cHomelessAccount account("hosted-lv2-homeless");
    HostedTest::withFreshInstance<juce::LV2PluginFormat>(loadHalverd, HostedTest::expectToPlayItsInputDelayed);
    EXPECT_FALSE(std::filesystem::exists(account.home()));
    EXPECT_EQ(account.temporaryFiles(), std::vector<std::string>{});
}
