// What a host meets when it plays a fresh plug-in instance through JUCE's host classes: what
// the host's parameter objects hear from the plug-in before anybody touches them, a bypass of
// one second, its engage and its release, and a restart by the host.
// Threads: test thread (JUCE's message thread) only.
#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace HostedTest {

constexpr double kPlaybackRate = 48000.0;
constexpr int kPlaybackBlock = 512;

// What each host parameter (by name) heard in its first blocks, with nothing touched.
struct cFirstBlocksHeard {
    std::map<std::string, std::vector<float>> fValues;  // heard values, per parameter
    std::map<std::string, float> fShown;                // each parameter's value afterwards
};

inline cFirstBlocksHeard listenToTheFirstBlocks(juce::AudioPluginInstance& ioInstance) {
    struct cHeard final : juce::AudioProcessorParameter::Listener {
        cHeard(cFirstBlocksHeard& iSeen, std::string iName) : fSeen(iSeen), fName(std::move(iName)) {}
        void parameterValueChanged(int, float iValue) override { fSeen.fValues[fName].push_back(iValue); }
        void parameterGestureChanged(int, bool) override {}
        cFirstBlocksHeard& fSeen;
        std::string fName;
    };
    cFirstBlocksHeard seen;
    std::vector<std::unique_ptr<cHeard>> listeners;
    for (auto* parameter : ioInstance.getParameters()) {
        listeners.push_back(std::make_unique<cHeard>(seen, parameter->getName(100).toStdString()));
        parameter->addListener(listeners.back().get());
    }
    ioInstance.prepareToPlay(kPlaybackRate, kPlaybackBlock);
    juce::AudioBuffer<float> buffer(2, kPlaybackBlock);
    juce::MidiBuffer midi;
    for (int block = 0; block < 10; ++block) {
        buffer.clear();
        ioInstance.processBlock(buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    for (size_t i = 0; i < listeners.size(); ++i) {
        auto* parameter = ioInstance.getParameters()[static_cast<int>(i)];
        parameter->removeListener(listeners[i].get());
        seen.fShown[listeners[i]->fName] = parameter->getValue();
    }
    ioInstance.releaseResources();
    return seen;
}

// What a bypass through the host does to the output, see runABypass.
struct cBypassRun {
    double fWorstError = 0.0;   // between the output and the input delayed by the latency
    float fLargestStep = 0.0f;  // from the middle of the first half second on
    float fOwnStep = 0.0f;      // the signal's own: the input's, and the settled output's before the bypass
};

// A 437 Hz sine at -12 dBFS (not periodic in the second of the bypass, so audio held from
// before it cannot pass for audio of after it) through the plug-in with its Low and High at
// iLow and iHigh: half a second played, one second bypassed through the host, one second
// played after the release.
inline cBypassRun runABypass(juce::AudioPluginInstance& ioInstance, float iLow, float iHigh) {
    ioInstance.prepareToPlay(kPlaybackRate, kPlaybackBlock);
    for (auto* parameter : ioInstance.getParameters()) {
        const juce::String name = parameter->getName(100);
        if (name == "Low") parameter->setValue(iLow);
        if (name == "High") parameter->setValue(iHigh);
    }
    const auto input = [](int iFrame) {
        if (iFrame < 0) return 0.0f;
        return static_cast<float>(0.2512 * std::sin(2.0 * juce::MathConstants<double>::pi * 437.0 * iFrame / kPlaybackRate));
    };
    juce::AudioBuffer<float> buffer(2, kPlaybackBlock);
    juce::MidiBuffer midi;
    const int played = static_cast<int>(kPlaybackRate / 2), bypassed = static_cast<int>(kPlaybackRate);
    const int total = played + bypassed + static_cast<int>(kPlaybackRate);
    std::vector<float> left, right;
    for (int frame = 0; frame < total; frame += kPlaybackBlock) {
        for (int i = 0; i < kPlaybackBlock; ++i)
            for (int c = 0; c < 2; ++c) buffer.setSample(c, i, input(frame + i));
        midi.clear();
        // the host's bypass control ("enabled" off for an LV2); JUCE's LV2 host runs the
        // plug-in unchanged in processBlockBypassed
        const bool bypass = frame >= played && frame < played + bypassed;
        ioInstance.getBypassParameter()->setValue(bypass ? 1.0f : 0.0f);
        ioInstance.processBlock(buffer, midi);
        left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kPlaybackBlock);
        right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + kPlaybackBlock);
    }
    const int latency = ioInstance.getLatencySamples();  // an LV2 host learns it in the first run
    ioInstance.releaseResources();
    EXPECT_EQ(latency, 64);
    cBypassRun run;
    for (size_t n = 0; n < left.size(); ++n) {
        const float expected = input(static_cast<int>(n) - latency);
        run.fWorstError = std::max(run.fWorstError, std::fabs(static_cast<double>(left[n] - expected)));
        run.fWorstError = std::max(run.fWorstError, std::fabs(static_cast<double>(right[n] - expected)));
    }
    for (int n = 1; n < played / 2; ++n) run.fOwnStep = std::max(run.fOwnStep, std::fabs(input(n) - input(n - 1)));
    for (const std::vector<float>* channel : {&left, &right}) {
        for (size_t n = static_cast<size_t>(played / 2); n < channel->size(); ++n) {
            const float step = std::fabs((*channel)[n] - (*channel)[n - 1]);
            run.fLargestStep = std::max(run.fLargestStep, step);
            if (n < static_cast<size_t>(played)) run.fOwnStep = std::max(run.fOwnStep, step);
        }
    }
    return run;
}

// The same, as a check: the host has a bypass control, and neither its engage nor its release
// is heard: at the defaults the output is the delayed input throughout, and with Low and High
// apart no edge steps more than the signal itself.
inline void expectASeamlessBypass(juce::AudioPluginInstance& ioInstance) {
    ASSERT_NE(ioInstance.getBypassParameter(), nullptr);
    EXPECT_LT(runABypass(ioInstance, 0.5f, 0.5f).fWorstError, 1e-4);
    const cBypassRun apart = runABypass(ioInstance, 0.25f, 0.9f);
    EXPECT_LE(apart.fLargestStep, 1.05f * apart.fOwnStep) << "own step " << apart.fOwnStep;
}

// A host's restart (iRestart: the instance's reset, or another prepare) during a 55 Hz note at
// -6 dBFS, with the bass cut (Low 0.1, High 0.95) at a 20 Hz crossover, whose filters remember the
// bass longest; a quiet 1 kHz tone follows the restart. The tone's peak in the last tenth of a
// second against the largest peak after the restart: a plug-in that kept its memory of the note
// plays a burst of it, several times the tone's level.
template <typename tRestart>
float peakAfterARestartAgainstTheTones(juce::AudioPluginInstance& ioInstance, tRestart iRestart) {
    ioInstance.prepareToPlay(kPlaybackRate, kPlaybackBlock);
    for (auto* parameter : ioInstance.getParameters()) {
        const juce::String name = parameter->getName(100);
        if (name == "Low") parameter->setValue(0.1f);
        if (name == "High") parameter->setValue(0.95f);
        if (name == "XoverFreq") parameter->setValue(0.0f);
    }
    const double pi = juce::MathConstants<double>::pi;
    const auto note = [&](int iFrame) { return static_cast<float>(0.5 * std::sin(2.0 * pi * 55.0 * iFrame / kPlaybackRate)); };
    const auto tone = [&](int iFrame) { return static_cast<float>(0.03 * std::sin(2.0 * pi * 1000.0 * iFrame / kPlaybackRate)); };
    juce::AudioBuffer<float> buffer(2, kPlaybackBlock);
    juce::MidiBuffer midi;
    const auto play = [&](int iFrames, auto iInput, std::vector<float>& oOut) {
        for (int frame = 0; frame < iFrames; frame += kPlaybackBlock) {
            for (int i = 0; i < kPlaybackBlock; ++i)
                for (int c = 0; c < 2; ++c) buffer.setSample(c, i, iInput(frame + i));
            midi.clear();
            ioInstance.processBlock(buffer, midi);
            oOut.insert(oOut.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kPlaybackBlock);
        }
    };
    std::vector<float> before, after;
    play(static_cast<int>(kPlaybackRate / 2), note, before);
    iRestart(ioInstance);
    play(static_cast<int>(kPlaybackRate / 2), tone, after);
    ioInstance.releaseResources();
    float peak = 0.0f, settled = 0.0f;
    for (size_t n = 0; n < after.size(); ++n) {
        peak = std::max(peak, std::fabs(after[n]));
        if (n >= after.size() - static_cast<size_t>(kPlaybackRate / 10)) settled = std::max(settled, std::fabs(after[n]));
    }
    return settled > 0.0f ? peak / settled : 0.0f;
}

// Runs iCheck on a fresh instance that iLoad makes through a format of type tFormat, with
// JUCE's GUI side set up, and lets the message loop finish what the instance leaves behind.
// A fresh instance at its defaults plays a tone as it came in, the latency (64 frames) later.
inline void expectToPlayItsInputDelayed(juce::AudioPluginInstance& ioInstance) {
    constexpr int kBlocks = 20;
    ioInstance.prepareToPlay(kPlaybackRate, kPlaybackBlock);
    const auto tone = [](int64_t iFrame) { return static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * iFrame / kPlaybackRate)); };
    juce::AudioBuffer<float> buffer(2, kPlaybackBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (int64_t frame = 0; frame < int64_t{kBlocks} * kPlaybackBlock; frame += kPlaybackBlock) {
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < kPlaybackBlock; ++i) buffer.setSample(channel, i, tone(frame + i));
        ioInstance.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + kPlaybackBlock);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    const int latency = ioInstance.getLatencySamples();  // an LV2 host learns it in the first run
    ioInstance.releaseResources();
    ASSERT_EQ(latency, 64);
    double worst = 0.0, peak = 0.0;
    for (size_t n = 0; n < out.size(); ++n) {
        const double expected = static_cast<int64_t>(n) < latency ? 0.0 : tone(static_cast<int64_t>(n) - latency);
        worst = std::max(worst, std::fabs(out[n] - expected));
        peak = std::max(peak, std::fabs(static_cast<double>(out[n])));
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(peak, 0.24) << "the tone does not come through";
}

template <typename tFormat, typename tLoad, typename tCheck>
void withFreshInstance(tLoad iLoad, tCheck iCheck) {
    juce::ScopedJuceInitialiser_GUI gui;
    tFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = iLoad(format);
    ASSERT_NE(instance, nullptr);
    iCheck(*instance);
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}

} // namespace HostedTest
