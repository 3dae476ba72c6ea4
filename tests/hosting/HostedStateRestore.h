// A saved state loaded back through a JUCE host's plug-in instance, as a host's "load preset"
// does: Output set to 0.8, the state saved, Output moved to 0.2, the saved state loaded, then
// 40 blocks processed. What the host's own parameter object shows afterwards, and what its
// listeners heard, is what a host's controls and automation lane would show.
// Threads: test thread (JUCE's message thread) only.
#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace HostedTest {

struct cRestoreSeen {
    bool fFound = false;           // the host lists a parameter named "Output"
    float fShown = -1.0f;          // the host's value of "Output" after the load
    std::vector<float> fHeard;     // the values its listeners heard after the load
};

inline cRestoreSeen restoreOutputThroughHost(juce::AudioPluginInstance& ioInstance) {
    struct cHeard final : juce::AudioProcessorParameter::Listener {
        void parameterValueChanged(int, float iValue) override { fValues.push_back(iValue); }
        void parameterGestureChanged(int, bool) override {}
        std::vector<float> fValues;
    };
    cRestoreSeen seen;
    juce::AudioProcessorParameter* output = nullptr;
    for (auto* parameter : ioInstance.getParameters())
        if (parameter->getName(100) == "Output") output = parameter;
    if (output == nullptr) return seen;
    seen.fFound = true;

    ioInstance.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    const auto blocks = [&](int iCount) {
        for (int i = 0; i < iCount; ++i) {
            buffer.clear();
            midi.clear();
            ioInstance.processBlock(buffer, midi);
            juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        }
    };
    output->setValue(0.8f);
    blocks(10);
    juce::MemoryBlock saved;
    ioInstance.getStateInformation(saved);
    output->setValue(0.2f);
    blocks(10);

    cHeard heard;
    output->addListener(&heard);
    ioInstance.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    blocks(40);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    output->removeListener(&heard);
    seen.fShown = output->getValue();
    seen.fHeard = heard.fValues;
    ioInstance.releaseResources();
    return seen;
}

// The host's view of Output and its listener both read the saved 0.8 after the load.
inline void expectTheHostToSeeTheRestoredOutput(juce::AudioPluginInstance& ioInstance) {
    const cRestoreSeen seen = restoreOutputThroughHost(ioInstance);
    ASSERT_TRUE(seen.fFound);
    EXPECT_NEAR(seen.fShown, 0.8f, 1e-6f);
    ASSERT_FALSE(seen.fHeard.empty());
    EXPECT_NEAR(seen.fHeard.back(), 0.8f, 1e-6f);
}

} // namespace HostedTest
