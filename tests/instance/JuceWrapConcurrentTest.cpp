// The adapter around the real plug-in with threads as a host runs them: the audio thread
// processes while the message thread ticks idle (and asks for reboots) and a host thread
// sets parameters, saves and restores. Run under ThreadSanitizer.
#include "InstanceTestSupport.h"
#include "JuceIdleHandler.h"
#include "JuceWrapFilter.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

class JuceWrapConcurrent : public InstanceTest::cInstanceFixture {};

// The host thread ends by itself after 40 rounds, but the audio thread runs until told to stop, so
// blocks are processed beneath all of the other threads' work.
TEST_F(JuceWrapConcurrent, ProcessRunsWhileIdleRebootsAndAHostThreadSetsSavesAndRestores) {
    juce::MessageManager::getInstance();
    // This must come before the processor is created, since it flushes the globals that the new
    // instance builds from.
    useDefaultProduct();
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    // A failed construction returns null, which the cast passes on to the check below. The
    // processor keeps ownership.
    auto* filter = dynamic_cast<JuceWrapFilter*>(processor.get());
    ASSERT_NE(filter, nullptr);
    // Without the reboot proxy or parameters the threads below would test nothing of either.
    auto* rebooter = dynamic_cast<PlugWrap::iHost*>(filter->getPlug());
    ASSERT_NE(rebooter, nullptr) << "the plug-in behind the processor is not its reboot proxy";
    const int parameters = filter->getParameters().size();
    // Fatal checks return from the test, so they stand before the threads start: destroying a
    // joinable std::thread terminates the process.
    ASSERT_GT(parameters, 0) << "the default product reports no host parameters";
    filter->prepareToPlay(48000.0, 256);
    cIdleHandler::IdleAll();

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        Tavik::markAudioThread(true);
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 3);
        double phase = 0.0;
        while (!stop.load()) {
            // Processing overwrites the buffer, so it is refilled for each block; phase carries
            // over to keep the waves continuous.
            for (int i = 0; i < 256; ++i, phase += 0.05) {
                buffer.setSample(0, i, 0.5f * static_cast<float>(std::sin(phase)));
                buffer.setSample(1, i, 0.5f * static_cast<float>(std::cos(phase)));
            }
            filter->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (!std::isfinite(buffer.getSample(c, i))) finite.store(false);
            blocks.fetch_add(1);
        }
        Tavik::markAudioThread(false);
    });
    std::thread host([&] {
        for (int round = 0; round < 40; ++round) {
            // Every parameter changes in each round, in steps from 0 to 0.9: round 3, parameter 9
            // gives 12 % 10 = 2, so 0.2.
            for (int i = 0; i < parameters; ++i)
                filter->getParameters()[i]->setValueNotifyingHost(static_cast<float>((round + i) % 10) / 10.0f);
            juce::MemoryBlock state;
            filter->getStateInformation(state);
            filter->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int tick = 0; tick < 60; ++tick) {
        // True at ticks 5, 20, 35 and 50, each followed at once by an idle tick.
        if (tick % 15 == 5) rebooter->reboot(PlugWrap::kRebootWithState);
        cIdleHandler::IdleAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Audio keeps running through this join, and the wait after it guarantees at least 20 finished
    // blocks on a slow machine.
    host.join();
    while (blocks.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    // The audio thread uses the filter and these locals by reference, so it must end before the
    // processor is destroyed.
    audio.join();
    EXPECT_TRUE(finite.load());
    processor.reset();
}

} // namespace
