// The host adapter processor against a recording plug-in: the state blob, the host's play
// head, MIDI conversion, bypass, channel handling, fixed answers, parameters and a failing
// construction.
#include "AllocationChecker.h"
#include "BypassSchedules.h"
#include "JuceWrapTestSupport.h"
#include "JuceWrapMidi.h"
#include "TraceCapture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>
#include <xmmintrin.h>

using AdapterTest::cAdapterFixture;

namespace {
class JuceWrapFilterTest : public cAdapterFixture {};
}
using AdapterTest::cFakePlayHead;

namespace {

std::string bytesOf(const juce::MemoryBlock& iBlock) {
    return std::string(static_cast<const char*>(iBlock.getData()), iBlock.getSize());
}

// A MIDI buffer holding exactly these messages, written raw: JUCE's own adders refuse a
// message that starts with a data byte, which hosts may still deliver.
juce::MidiBuffer rawMidi(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& iMessages) {
    juce::MidiBuffer buffer;
    for (const auto& [position, bytes] : iMessages) {
        const uint16_t size = static_cast<uint16_t>(bytes.size());
        buffer.data.addArray(reinterpret_cast<const juce::uint8*>(&position), 4);
        buffer.data.addArray(reinterpret_cast<const juce::uint8*>(&size), 2);
        buffer.data.addArray(bytes.data(), static_cast<int>(bytes.size()));
    }
    return buffer;
}

} // namespace

//==== saved state

TEST_F(JuceWrapFilterTest, StateBlobsSaveInKeyOrderAndRestoreOnlyWhenWhole) {
    auto filter = makeFilter();
    plug().fState = {{"b", "x y"}, {"a", "1"}};
    juce::MemoryBlock saved;
    filter->getStateInformation(saved);
    EXPECT_EQ(bytesOf(saved), std::string("MRZLa\0" "1\0" "b\0" "x y\0", 14));

    plug().fState.clear();
    juce::MemoryBlock empty;
    filter->getStateInformation(empty);
    EXPECT_EQ(bytesOf(empty), "MRZL");

    const struct {
        const char* name;
        std::string blob;
        bool restored;
        PlugWrap::tStateMap state;
        const char* trace;
    } kCases[] = {
        {"the empty map's own blob", "MRZL", false, {}, "setStateInformation Failed, to small"},
        {"five bytes", std::string("MRZL\0", 5), false, {}, "setStateInformation Failed, to small"},
        {"one empty entry", std::string("MRZL\0\0", 6), true, {{"", ""}}, nullptr},
        {"trailing bytes", std::string("MRZLa\0" "1\0" "b", 9), true, {{"a", "1"}}, nullptr},
        {"other magic", std::string("MRZXa\0" "1\0", 8), false, {}, "setStateInformation Failed, not magic MRZL"},
        {"key without value", std::string("MRZLa\0" "1\0" "b\0", 10), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: b"},
        {"a key twice", std::string("MRZLa\0" "1\0" "a\0" "2\0", 12), true, {{"a", "2"}}, nullptr},
        {"the saved blob", bytesOf(saved), true, {{"a", "1"}, {"b", "x y"}}, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MarzelTest::cTraceCapture trace;
        plug().fRestores = 0;
        plug().fRestored = {{"untouched", ""}};
        filter->setStateInformation(c.blob.data(), static_cast<int>(c.blob.size()));
        EXPECT_EQ(plug().fRestores, c.restored ? 1 : 0);
        if (c.restored) {
            EXPECT_EQ(plug().fRestored, c.state);
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.saw(c.trace));
        }
    }
    plug().fRestores = 0;
    filter->setStateInformation(nullptr, 0);
    EXPECT_EQ(plug().fRestores, 0);
}

//==== the host's play head

TEST_F(JuceWrapFilterTest, TransportUpdatesOnlyOnChangeAndMarksJumps) {
    auto filter = makeFilter();
    cFakePlayHead head;
    filter->setPlayHead(&head);
    filter->prepareToPlay(48000.0, 480);
    juce::AudioBuffer<float> buffer(2, 480);  // at 120 beats per minute a block is 0.02 quarters
    juce::MidiBuffer midi;

    const struct {
        const char* name;
        bool playing;
        double ppq;
        double seconds;
        int calls;  // updateTransport calls this block
        bool jump;
    } kBlocks[] = {
        {"stopped at 4: a move from the start", false, 4.0, 0.0, 1, true},
        {"stopped and unchanged while seconds move", false, 4.0, 3.5, 0, false},
        {"stopped, moved", false, 8.0, 3.5, 1, true},
        {"the first block after starting", true, 8.0, 3.5, 1, true},
        {"0.01 off where it should start", true, 8.03, 3.51, 1, false},
        {"0.02 off", true, 8.07, 3.52, 1, true},
        {"stopped again, elsewhere", false, 8.5, 3.53, 1, true},
    };
    for (const auto& b : kBlocks) {
        SCOPED_TRACE(b.name);
        const size_t before = plug().fTransport.size();
        head.set(120.0, b.playing, b.ppq, b.seconds);
        filter->processBlock(buffer, midi);
        ASSERT_EQ(plug().fTransport.size() - before, static_cast<size_t>(b.calls));
        if (b.calls == 1) {
            const auto& call = plug().fTransport.back();
            EXPECT_EQ(call.jump, b.jump);
            EXPECT_EQ(call.playing, b.playing);
            EXPECT_DOUBLE_EQ(call.position, b.ppq);
            EXPECT_EQ(call.tempo, 120.0f);
        }
    }
}

TEST_F(JuceWrapFilterTest, NonFinitePlayHeadFieldsBecomeSaneValuesAndDoNotStick) {
    auto filter = makeFilter();
    cFakePlayHead head;
    filter->setPlayHead(&head);
    filter->prepareToPlay(48000.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    head.set(nan, false, 2.0, nan);
    head.fInfo.setTimeSignature(juce::AudioPlayHead::TimeSignature{0, -3});
    filter->processBlock(buffer, midi);
    ASSERT_EQ(plug().fTransport.size(), 1u);
    EXPECT_EQ(plug().fTransport[0].tempo, 120.0f);
    EXPECT_EQ(plug().fTransport[0].position, 2.0);
    EXPECT_EQ(plug().fTransport[0].numerator, 4);
    EXPECT_EQ(plug().fTransport[0].denominator, 4);

    // The same nonsense again is no change: NaN never makes every block differ.
    filter->processBlock(buffer, midi);
    EXPECT_EQ(plug().fTransport.size(), 1u);
    head.set(120.0, false, inf, nan);
    filter->processBlock(buffer, midi);
    ASSERT_EQ(plug().fTransport.size(), 2u);
    EXPECT_EQ(plug().fTransport[1].position, 0.0);
    EXPECT_TRUE(plug().fTransport[1].jump);
    for (const double tempo : {-1.0, 0.0, inf}) {
        head.set(tempo, true, 2.0);
        filter->processBlock(buffer, midi);
        EXPECT_EQ(plug().fTransport.back().tempo, 120.0f) << tempo;
    }

    // No position at all: nothing is handed on and the record starts over.
    const size_t calls = plug().fTransport.size();
    head.fHasPosition = false;
    filter->processBlock(buffer, midi);
    EXPECT_EQ(plug().fTransport.size(), calls);
    head.fHasPosition = true;
    head.set(120.0, false, 0.0);
    filter->processBlock(buffer, midi);
    EXPECT_EQ(plug().fTransport.size(), calls);  // equal to the reset record
}

//==== MIDI

TEST(JuceWrapMidi, ConvertsChannelMessagesWithRunningStatusAndClampsOffsets) {
    using tMessages = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;
    const struct {
        const char* name;
        tMessages messages;
        int32_t frames;
        uint8_t runningIn;
        std::vector<PlugWrap::cMidiEvent> events;
        uint8_t runningOut;
    } kCases[] = {
        {"note-on velocity 0 is a note-off", {{3, {0x92, 60, 0}}}, 512, 0, {{3, 0x82, 60, 0, 0}}, 0x92},
        {"running status", {{0, {0x90, 60, 100}}, {1, {62, 100}}}, 512, 0,
         {{0, 0x90, 60, 100, 0}, {1, 0x90, 62, 100, 0}}, 0x90},
        {"running status from the last block", {{0, {64, 0}}}, 512, 0x91, {{0, 0x81, 64, 0, 0}}, 0x91},
        {"system exclusive ends running status", {{0, {0xF0, 1, 2, 0xF7}}, {1, {62, 100}}}, 512, 0x90,
         {{1, 0x00, 62, 100, 0}}, 0},
        {"real-time keeps it", {{0, {0xF8}}, {1, {62, 100}}}, 512, 0x90, {{1, 0x90, 62, 100, 0}}, 0x90},
        {"no running status", {{0, {62, 100}}}, 512, 0, {{0, 0x00, 62, 100, 0}}, 0},
        {"a status byte alone", {{0, {0xB0}}}, 512, 0, {}, 0xB0},
        {"one data byte", {{0, {0xC3, 5}}}, 512, 0, {{0, 0xC3, 5, 0, 0}}, 0xC3},
        {"an empty message", {{0, {}}}, 512, 0x90, {}, 0x90},
        {"positions -5 and 600 in 512", {{-5, {0x90, 1, 1}}, {600, {0x90, 2, 2}}}, 512, 0,
         {{0, 0x90, 1, 1, 0}, {511, 0x90, 2, 2, 0}}, 0x90},
        {"an empty block", {{7, {0x90, 1, 1}}}, 0, 0, {{0, 0x90, 1, 1, 0}}, 0x90},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const juce::MidiBuffer midi = rawMidi(c.messages);
        uint8_t running = c.runningIn;
        PlugWrap::cMidiEvent events[8];
        const cHostMidiConversion result = JuceWrapMidi_convert(midi, c.frames, running, events, 8);
        ASSERT_EQ(result.fCount, static_cast<int32_t>(c.events.size()));
        EXPECT_EQ(result.fDropped, 0);
        for (size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(events[i].fSampleOffset, c.events[i].fSampleOffset) << i;
            EXPECT_EQ(events[i].fStatus, c.events[i].fStatus) << i;
            EXPECT_EQ(events[i].fData1, c.events[i].fData1) << i;
            EXPECT_EQ(events[i].fData2, c.events[i].fData2) << i;
            EXPECT_EQ(events[i].fExtra, 0) << i;
        }
        EXPECT_EQ(running, c.runningOut);
    }
}

TEST_F(JuceWrapFilterTest, MidiBeyondTheEventArrayIsDroppedAndReportedOnce) {
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < kMaxHostMidiEvents + 1; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, i % 128, 0.5f), i % 512);
    juce::AudioBuffer<float> buffer(2, 512);
    Tavik::deliverAudioThreadAlerts();
    MarzelTest::cTraceCapture trace(false);
    filter->processBlock(buffer, midi);
    EXPECT_EQ(plug().fProcessed[3], kMaxHostMidiEvents);
    EXPECT_EQ(midi.getNumEvents(), kMaxHostMidiEvents + 1);  // the host's list is left as it was
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_TRUE(trace.saw("1 MIDI events beyond 8000 in one block were dropped"));
}

TEST_F(JuceWrapFilterTest, RunningStatusCarriesAcrossBlocksUntilThePrepare) {
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer first = rawMidi({{0, {0x93, 60, 90}}});
    juce::MidiBuffer second = rawMidi({{0, {61, 90}}});
    filter->processBlock(buffer, first);
    filter->processBlock(buffer, second);
    ASSERT_EQ(plug().fEvents.size(), 1u);
    EXPECT_EQ(plug().fEvents[0].fStatus, 0x93);
    filter->prepareToPlay(48000.0, 64);
    filter->processBlock(buffer, second);
    ASSERT_EQ(plug().fEvents.size(), 1u);
    EXPECT_EQ(plug().fEvents[0].fStatus, 0x00);
}

//==== audio, channels and bypass

namespace {

// A plug-in that behaves like the engine: its output is its input iLatency frames late, times
// iGain, and what it holds stays in it across a prepare.
struct cHeldAudio {
    cHeldAudio(int iLatency, float iGain) : fRing(2 * static_cast<size_t>(iLatency) + 2, 0.0f), fLatency(iLatency), fGain(iGain) {}
    void operator()(int32_t iFrames, float** iChannels, int32_t, int32_t iOut) {
        for (int32_t i = 0; i < iFrames; ++i) {
            for (int32_t c = 0; c < 2; ++c) {
                float& slot = fRing[static_cast<size_t>(2 * fAt + c)];
                const float in = c < iOut ? iChannels[c][i] : 0.0f;
                if (c < iOut) iChannels[c][i] = fGain * slot;
                slot = in;
            }
            fAt = (fAt + 1) % fLatency;
        }
    }
    // What a restarted plug-in holds: nothing.
    void clear() { std::fill(fRing.begin(), fRing.end(), 0.0f); }
    std::vector<float> fRing;
    int fLatency;
    float fGain;
    int fAt = 0;
};

} // namespace

TEST_F(JuceWrapFilterTest, BypassDelaysTheMonoInputOnBothOutputsByExactlyTheLatency) {
    next().fLatency = 37;
    auto filter = makeFilter();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(filter->setBusesLayout(layout));
    filter->prepareToPlay(48000.0, 100);
    EXPECT_EQ(filter->getLatencySamples(), 37);

    std::vector<float> input(300), left, right;
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
    juce::MidiBuffer midi;
    for (int start = 0; start < 300; start += 100) {
        juce::AudioBuffer<float> buffer(2, 100);
        buffer.copyFrom(0, 0, input.data() + start, 100);
        buffer.clear(1, 0, 100);
        for (int i = 0; i < 100; ++i) buffer.setSample(1, i, 999.0f);  // whatever the host leaves there
        filter->processBlockBypassed(buffer, midi);
        left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 100);
        right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + 100);
    }
    for (size_t i = 0; i < 300; ++i) {
        const float expected = i < 37 ? 0.0f : input[i - 37];
        ASSERT_EQ(left[i], expected) << i;
        ASSERT_EQ(right[i], expected) << i;
    }
    EXPECT_EQ(plug().fProcessed, (std::vector<int32_t>{100, 1, 2, 0}));  // bypassed, it runs all the same
}

TEST_F(JuceWrapFilterTest, BypassAfterProcessingContinuesFromTheRecentInput) {
    next().fLatency = 10;
    auto filter = makeFilter();
    cHeldAudio held(10, 1.0f);  // its output is the bypass's: the engage's fade changes nothing
    plug().fOnProcess = std::ref(held);
    filter->prepareToPlay(48000.0, 32);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(3, 32);  // a third channel beyond the layout
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 32; ++i) buffer.setSample(c, i, static_cast<float>(100 * c + i + 1));
    filter->processBlock(buffer, midi);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 32; ++i) buffer.setSample(c, i, static_cast<float>(100 * c + 32 + i + 1));
    filter->processBlockBypassed(buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer.getSample(c, i), static_cast<float>(100 * c + 22 + i + 1));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer.getSample(2, i), 0.0f);
}

// After a bypass, a reset or a prepare, nothing the plug-in held from before is heard. The
// plug-in runs while bypassed, so at the release it fades in at once from the dry input without
// a step; a plug-in that passes its input unchanged is seamless. After a reset a latency's worth
// is silence and the plug-in fades in from silence; after a prepare, which restarts the plug-in
// itself, it plays at once.
TEST_F(JuceWrapFilterTest, NothingHeldFromBeforeABypassAResetOrAPrepareIsPlayed) {
    enum class eRestart { kBypass, kReset, kPrepare };
    const struct {
        const char* name;
        eRestart restart;
        float gain;
    } kCases[] = {{"bypass, unchanged", eRestart::kBypass, 1.0f},
                  {"bypass, doubled", eRestart::kBypass, 2.0f},
                  {"reset, doubled", eRestart::kReset, 2.0f},
                  {"prepare, doubled", eRestart::kPrepare, 2.0f}};
    constexpr int kLatency = 64, kBlock = 37, kFade = 256;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        next().fLatency = kLatency;
        auto filter = makeFilter();
        cHeldAudio held(kLatency, c.gain);
        plug().fOnProcess = std::ref(held);
        filter->prepareToPlay(48000.0, kBlock);
        juce::MidiBuffer midi;
        // A rising ramp: every sample differs from every other, so an old one is recognised.
        int frame = 0;
        const auto input = [](int iFrame) { return 1.0f + 0.001f * static_cast<float>(iFrame); };
        const auto block = [&](bool iBypassed) {
            juce::AudioBuffer<float> buffer(2, kBlock);
            for (int i = 0; i < kBlock; ++i)
                for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, input(frame + i));
            frame += kBlock;
            if (iBypassed) {
                filter->processBlockBypassed(buffer, midi);
            } else {
                filter->processBlock(buffer, midi);
            }
            return std::vector<float>(buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
        };
        for (int b = 0; b < 20; ++b) block(false);
        if (c.restart == eRestart::kBypass) {
            for (int b = 0; b < 30; ++b) block(true);
        } else if (c.restart == eRestart::kReset) {
            filter->reset();
        } else {
            filter->prepareToPlay(48000.0, kBlock);
        }
        const int restartFrame = frame;
        std::vector<float> out;
        for (int b = 0; b < 12; ++b) {
            const std::vector<float> part = block(false);
            out.insert(out.end(), part.begin(), part.end());
        }
        const int silent = c.restart == eRestart::kBypass ? 0 : kLatency;  // the restarted lines' latency
        const int fade = c.restart == eRestart::kPrepare ? 0 : kFade;
        float largestStep = 0.0f;
        for (int n = 0; n < static_cast<int>(out.size()); ++n) {
            const int source = restartFrame + n - kLatency;
            const float from = c.restart == eRestart::kBypass ? input(source) : 0.0f;  // what the resume starts from
            const float wet = c.gain * input(source);
            if (n < silent) {
                ASSERT_EQ(out[static_cast<size_t>(n)], 0.0f) << n;
            } else if (n >= silent + fade) {
                ASSERT_NEAR(out[static_cast<size_t>(n)], wet, 1e-5f) << n;
            } else {
                ASSERT_GE(out[static_cast<size_t>(n)], std::min(from, wet) - 1e-5f) << n;
                ASSERT_LE(out[static_cast<size_t>(n)], std::max(from, wet) + 1e-5f) << n;
            }
            if (n > 0) largestStep = std::max(largestStep, std::fabs(out[static_cast<size_t>(n)] - out[static_cast<size_t>(n - 1)]));
        }
        // After a bypass the plug-in's own step is 0.001 * gain a frame; the fade adds at most
        // its share of the difference between the dry input and the plug-in's output.
        if (c.restart == eRestart::kBypass) {
            EXPECT_LT(largestStep, 0.001f * c.gain + (c.gain - 1.0f) * input(frame) / kFade + 1e-4f);
        }
    }
}

// Bypassed from a reset or a prepare, the output is the bypass lines' at once: silence while
// they refill, then the dry input delayed by the latency, exactly, also when the reset or the
// prepare comes while the engage still fades (the rest of that fade would mix the restarted
// plug-in's output into the bypass). The latency's silence is held whatever the host does in
// it: released in it, the output fades from the dry to the plug-in's from the moment sound
// starts, as a reset while processing fades in, and no part of that fade passes in silence.
TEST_F(JuceWrapFilterTest, BypassedFromAResetOrAPrepareTheDryPlaysAtOnceAndTheLatencyIsHeld) {
    constexpr int kLatency = 64, kBlock = 16, kFade = 256;
    const struct {
        const char* name;
        int engagedBlocks;   // bypassed blocks before the restart
        int releasedBlocks;  // bypassed blocks after it before the release; -1: none
    } kCases[] = {{"engaged while the fade is under way", 1, -1},
                  {"engaged long before", 50, -1},
                  {"released in the latency", 50, 2}};
    const auto input = [](int iFrame) { return 1.0f + 0.001f * static_cast<float>(iFrame); };
    for (const bool reset : {true, false}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << (reset ? "a reset, " : "a prepare, ") << c.name);
            next().fLatency = kLatency;
            auto filter = makeFilter();
            cHeldAudio held(kLatency, 2.0f);
            plug().fOnProcess = std::ref(held);
            plug().fOnRestart = [&held] { held.clear(); };  // as the engine restarts
            filter->prepareToPlay(48000.0, kBlock);
            juce::MidiBuffer midi;
            int frame = 0;
            const auto block = [&](bool iBypassed) {
                juce::AudioBuffer<float> buffer(2, kBlock);
                for (int i = 0; i < kBlock; ++i)
                    for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, input(frame + i));
                frame += kBlock;
                if (iBypassed)
                    filter->processBlockBypassed(buffer, midi);
                else
                    filter->processBlock(buffer, midi);
                return std::vector<float>(buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
            };
            for (int b = 0; b < 20; ++b) block(false);
            for (int b = 0; b < c.engagedBlocks; ++b) block(true);
            if (reset)
                filter->reset();
            else
                filter->prepareToPlay(48000.0, kBlock);
            const int restartFrame = frame;
            for (int b = 0; b < 24; ++b) {
                const std::vector<float> out = block(c.releasedBlocks < 0 || b < c.releasedBlocks);
                for (int i = 0; i < kBlock; ++i) {
                    const int n = b * kBlock + i;
                    const float o = out[static_cast<size_t>(i)];
                    if (n < kLatency) {
                        ASSERT_EQ(o, 0.0f) << n;
                        continue;
                    }
                    const float dry = input(restartFrame + n - kLatency);
                    if (c.releasedBlocks < 0) {
                        ASSERT_EQ(o, dry) << n;
                    } else {
                        const float wet = 2.0f * dry, steps = static_cast<float>(std::min(n - kLatency + 1, kFade + 1));
                        ASSERT_NEAR(o, dry + steps / (kFade + 1) * (wet - dry), 1e-5f) << n;
                    }
                }
            }
        }
    }
}

// A host's reset may come from any thread: the plug-in restarts on the audio thread, once, at
// the start of the next block, before that block reaches it, bypassed or not. A prepare restarts
// the plug-in through its own prepare, so a reset that meets a prepare, before it or after it,
// asks nothing more of it. After the latency's silence a reset fades the plug-in in, also one
// that meets a prepare (a VST3 host resets before it deactivates and activates the component);
// a prepare alone plays at once.
TEST_F(JuceWrapFilterTest, AResetRestartsThePlugInOnceBeforeTheNextBlockReachesIt) {
    enum class eOrder { kReset, kResetThenPrepare, kPrepareThenReset, kPrepare };
    const struct {
        const char* name;
        eOrder order;
        int restarts;    // of the plug-in, by the adapter
        bool fadesIn;
    } kCases[] = {{"a reset", eOrder::kReset, 1, true},
                  {"a reset, then a prepare", eOrder::kResetThenPrepare, 0, true},
                  {"a prepare, then a reset", eOrder::kPrepareThenReset, 0, true},
                  {"a prepare", eOrder::kPrepare, 0, false}};
    constexpr int kLatency = 64;
    for (const bool bypassed : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << (bypassed ? "bypassed, " : "processing, ") << c.name);
            next().fLatency = kLatency;
            auto filter = makeFilter();  // the fake leaves its input as its output
            filter->prepareToPlay(48000.0, 64);
            juce::AudioBuffer<float> buffer(2, 64);
            juce::MidiBuffer midi;
            const auto block = [&](bool iBypassed) {
                for (int ch = 0; ch < 2; ++ch) juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), 1.0f, 64);
                if (iBypassed)
                    filter->processBlockBypassed(buffer, midi);
                else
                    filter->processBlock(buffer, midi);
                return buffer.getSample(0, 0);
            };
            for (int b = 0; b < 3; ++b) block(bypassed);
            EXPECT_EQ(plug().fRestarts, 0);
            if (c.order != eOrder::kPrepare && c.order != eOrder::kPrepareThenReset) filter->reset();
            EXPECT_EQ(plug().fRestarts, 0) << "on the thread that reset";
            if (c.order != eOrder::kReset) filter->prepareToPlay(48000.0, 64);
            if (c.order == eOrder::kPrepareThenReset) filter->reset();
            EXPECT_EQ(block(false), 0.0f) << "in the latency";
            EXPECT_EQ(block(false), c.fadesIn ? 1.0f / 257.0f : 1.0f) << "just after the latency";
            EXPECT_EQ(plug().fRestarts, c.restarts);
            if (c.restarts > 0) {
                EXPECT_EQ(plug().fProcessedBeforeRestart, 3 * 64);
            }
        }
    }
}

// Both edges of a bypass fade between the plug-in's output and the dry input, in every mix
// of edges the host may make at any block size: the plug-in runs on every frame, bypassed or
// not, and a release while the engage still fades (or an engage while the release fades)
// turns the fade back from where it is. The output stays between the dry input and the
// plug-in's output and makes no step beyond the fade's share of their difference; a plug-in
// whose output is the dry input is not heard at all.
TEST_F(JuceWrapFilterTest, EveryMixOfBypassEdgesFadesWithoutAStep) {
    constexpr int kLatency = 64, kFade = 256;
    const auto input = [](int iFrame) { return 1.0f + 0.0001f * static_cast<float>(iFrame); };
    for (const float gain : {1.0f, 2.0f}) {
        for (const auto& schedule : BypassTest::kSchedules) {
            for (const int blockSize : BypassTest::kBlockSizes) {
                SCOPED_TRACE(testing::Message() << schedule.fName << ", blocks of " << blockSize << ", gain " << gain);
                next().fLatency = kLatency;
                auto filter = makeFilter();
                cHeldAudio held(kLatency, gain);
                bool bypassed = false;
                int calledWhileBypassed = 0;  // frames
                plug().fOnProcess = [&](int32_t iFrames, float** iChannels, int32_t iIn, int32_t iOut) {
                    if (bypassed) calledWhileBypassed += iFrames;
                    held(iFrames, iChannels, iIn, iOut);
                };
                filter->prepareToPlay(48000.0, blockSize);
                juce::AudioBuffer<float> buffer(2, blockSize);
                juce::MidiBuffer midi;
                std::vector<float> out;
                out.reserve(BypassTest::kRunFrames + 4096);
                int bypassedFrames = 0;
                for (int frame = 0; frame < BypassTest::kRunFrames; frame += blockSize) {
                    for (int i = 0; i < blockSize; ++i)
                        for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, input(frame + i));
                    bypassed = schedule.fBypassed(frame, frame + blockSize);
                    if (bypassed) {
                        bypassedFrames += blockSize;
                        filter->processBlockBypassed(buffer, midi);
                    } else {
                        filter->processBlock(buffer, midi);
                    }
                    ASSERT_EQ(buffer.getSample(1, 0), buffer.getSample(0, 0));
                    out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
                }
                ASSERT_GT(bypassedFrames, 0);
                float largestStep = 0.0f;
                for (int n = kLatency; n < static_cast<int>(out.size()); ++n) {
                    const float dry = input(n - kLatency), wet = gain * dry;
                    const float o = out[static_cast<size_t>(n)];
                    if (gain == 1.0f) {
                        ASSERT_EQ(o, dry) << n;
                    } else {
                        ASSERT_GE(o, dry - 1e-5f) << n;
                        ASSERT_LE(o, wet + 1e-5f) << n;
                    }
                    if (n > kLatency) largestStep = std::max(largestStep, std::fabs(o - out[static_cast<size_t>(n - 1)]));
                }
                // The plug-in's own step is 0.0001 * gain a frame; a fade adds its share of the
                // difference between the two.
                EXPECT_LT(largestStep, 0.0001f * gain + (gain - 1.0f) * input(static_cast<int>(out.size())) / kFade + 1e-5f);
                EXPECT_EQ(calledWhileBypassed, bypassedFrames);
            }
        }
    }
}

// Bypassed or not, and in blocks longer than the prepare announced, the plug-in runs over every
// frame once and hears every event of the host's MIDI once, at its own frame; a long bypassed
// block is the dry input, delayed by the latency, to the last frame.
TEST_F(JuceWrapFilterTest, ThePlugInHearsEveryFrameAndMidiEventOnceBypassedOrNot) {
    constexpr int kLatency = 64;
    next().fLatency = kLatency;
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 64);
    std::vector<std::pair<int, int>> heard, sent;  // (frame, note)
    heard.reserve(64);
    int ran = 0;  // frames the plug-in ran over
    plug().fOnProcess = [&](int32_t iFrames, float**, int32_t, int32_t) {
        for (const auto& event : plug().fEvents) heard.emplace_back(ran + event.fSampleOffset, event.fData1);
        ran += iFrames;
    };
    const auto input = [](int iFrame) { return 0.001f * static_cast<float>(iFrame % 997); };
    const struct {
        int frames;
        bool bypassed;
    } kBlocks[] = {{64, false}, {1, true}, {1000, true}, {15, false}, {700, false}, {4096, true}, {3000, true}, {64, false}};
    int frame = 0, note = 0;
    for (const auto& b : kBlocks) {
        SCOPED_TRACE(testing::Message() << "block of " << b.frames << " at " << frame);
        juce::AudioBuffer<float> buffer(2, b.frames);
        for (int i = 0; i < b.frames; ++i)
            for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, input(frame + i));
        juce::MidiBuffer midi;
        for (const int at : {0, b.frames / 2, b.frames - 1, b.frames - 1}) {
            midi.addEvent(juce::MidiMessage::noteOn(1, note, 0.5f), at);
            sent.emplace_back(frame + at, note++);
        }
        if (b.bypassed) {
            filter->processBlockBypassed(buffer, midi);
        } else {
            filter->processBlock(buffer, midi);
        }
        if (b.frames == 4096) {  // an engage: past its fade, the dry alone
            for (int i = 257; i < b.frames; ++i) ASSERT_EQ(buffer.getSample(1, i), input(frame + i - kLatency)) << i;
        }
        frame += b.frames;
    }
    EXPECT_EQ(ran, frame);
    EXPECT_EQ(heard, sent);
}

TEST_F(JuceWrapFilterTest, ChannelsBeyondTheLayoutAreClearedAndShortBuffersAreNotOverrun) {
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 64);
    juce::MidiBuffer midi;
    plug().fOnProcess = [](int32_t iFrames, float** iChannels, int32_t iIn, int32_t iOut) {
        for (int32_t c = 0; c < iOut; ++c)
            for (int32_t i = 0; i < iFrames; ++i) iChannels[c][i] = 0.5f;
    };
    juce::AudioBuffer<float> wide(4, 64);
    // past the latency's worth after the prepare, which is silent
    for (int block = 0; block < 2; ++block) {
        for (int c = 0; c < 4; ++c) juce::FloatVectorOperations::fill(wide.getWritePointer(c), 1.0f, 64);
        filter->processBlock(wide, midi);
    }
    EXPECT_EQ(plug().fProcessed, (std::vector<int32_t>{64, 2, 2, 0}));
    EXPECT_EQ(wide.getMagnitude(2, 0, 64), 0.0f);
    EXPECT_EQ(wide.getMagnitude(3, 0, 64), 0.0f);
    EXPECT_EQ(wide.getSample(1, 63), 0.5f);

    juce::AudioBuffer<float> narrow(1, 64);  // fewer channels than the layout's inputs and outputs
    filter->processBlock(narrow, midi);
    EXPECT_EQ(plug().fProcessed, (std::vector<int32_t>{64, 1, 1, 0}));

    juce::AudioBuffer<float> none(2, 0);
    filter->processBlock(none, midi);
    EXPECT_EQ(plug().fProcessed[0], 0);
}

TEST_F(JuceWrapFilterTest, ProcessingFlushesDenormalsAndGivesTheControlWordBack) {
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 64);
    unsigned seen = 0;
    plug().fOnProcess = [&](int32_t, float**, int32_t, int32_t) { seen = _mm_getcsr(); };
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before & ~0x8040u);
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    filter->processBlock(buffer, midi);
    EXPECT_EQ(seen & 0x8040u, 0x8040u);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
    _mm_setcsr(before);
}

TEST_F(JuceWrapFilterTest, ProcessBlockAllocatesNothing) {
    auto filter = makeFilter();
    cFakePlayHead head;
    filter->setPlayHead(&head);
    filter->prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::AudioBuffer<float> longer(2, 1500);  // longer than announced: bypassed, it runs in pieces
    juce::MidiBuffer midi = rawMidi({{0, {0x90, 60, 100}}, {10, {62, 0}}, {300, {0xF8}}, {1400, {0x80, 60, 0}}});
    filter->processBlock(buffer, midi);  // the fake's recording storage is warm
    {
        cFailOnAllocation guard;
        for (int block = 0; block < 20; ++block) {
            head.set(120.0, block % 3 != 0, block * 0.1);
            filter->processBlock(buffer, midi);
            filter->processBlockBypassed(buffer, midi);
            if (block % 5 == 0) filter->processBlockBypassed(longer, midi);
            if (block % 4 == 1) filter->reset();  // restarted by the next block
        }
    }
}

//==== answers to the framework

TEST_F(JuceWrapFilterTest, FixedAnswersAndPreparation) {
    next().fLatency = 128;
    auto filter = makeFilter();
    EXPECT_EQ(filter->getLatencySamples(), 128);  // reported at construction
    EXPECT_TRUE(filter->acceptsMidi());
    EXPECT_TRUE(filter->producesMidi());
    EXPECT_EQ(filter->getTailLengthSeconds(), 30.0);
    EXPECT_EQ(filter->getNumPrograms(), 0);
    EXPECT_EQ(filter->getCurrentProgram(), 0);
    EXPECT_EQ(filter->getProgramName(3), "");
    EXPECT_EQ(filter->getName(), "Fake");
    EXPECT_FALSE(filter->hasEditor());
    EXPECT_EQ(filter->createEditor(), nullptr);
    EXPECT_EQ(filter->getInnerHost(), filter.get());
    EXPECT_EQ(filter->getWrapperType(), "Undefined");
    EXPECT_EQ(filter->getCommandLine(), "");

    plug().fLatency = 300;
    filter->prepareToPlay(96000.0, 333);
    EXPECT_EQ(plug().fPrepared, (std::vector<int32_t>{2, 2, 96000, 333}));
    EXPECT_EQ(filter->getLatencySamples(), 300);
    filter->releaseResources();
    EXPECT_EQ(plug().fStops, 1);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::mono());
    EXPECT_FALSE(filter->checkBusesLayoutSupported(layout));
    layout.inputBuses.set(0, juce::AudioChannelSet::mono());
    EXPECT_TRUE(filter->checkBusesLayoutSupported(layout));
}

TEST_F(JuceWrapFilterTest, WrapperTypesAndHostNames) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto lv2 = makeFilter();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
    auto vst3 = makeFilter();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ(lv2->getWrapperType(), "LV2");
    EXPECT_EQ(vst3->getWrapperType(), "VST3");

    using H = juce::PluginHostType;
    const struct {
        H::HostType type;
        const char* name;
    } kHosts[] = {{H::AbletonLive6, "Ableton Live 6"},     {H::AbletonLiveGeneric, "Ableton Live"},
                  {H::AvidProTools, "ProTools"},           {H::SteinbergCubase5Bridged, "Steinberg Cubase 5 Bridged"},
                  {H::MergingPyramix, "Pyramix"},          {H::VBVSTScanner, "VBVSTScanner"},
                  {H::Ardour, "Unknown"},                  {H::UnknownHost, "Unknown"},
                  {H::AbletonLive11, "Unknown"}};
    for (const auto& h : kHosts) EXPECT_EQ(JuceWrapFilter::describeHostType(h.type), h.name);
}

TEST_F(JuceWrapFilterTest, StereoPairsFollowCountsAndNeighbourNames) {
    const struct {
        std::vector<std::string> names;
        std::vector<bool> pairs;
    } kCases[] = {
        {{"L", "R"}, {true, true}},
        {{"A", "A", "B", "C", "C"}, {true, true, false, true, true}},
        {{"M"}, {false}},
        {{"x", "y", "z"}, {false, false, false}},
    };
    for (const auto& c : kCases) {
        next().fInNames = c.names;
        next().fOutNames = c.names;
        auto filter = makeFilter();
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(filter->isInputChannelStereoPair(static_cast<int>(i)), c.pairs[i]) << c.names.size() << " " << i;
            EXPECT_EQ(filter->isOutputChannelStereoPair(static_cast<int>(i)), c.pairs[i]) << c.names.size() << " " << i;
        }
        EXPECT_EQ(filter->getInputChannelName(0).toStdString(), c.names[0]);
    }
}

TEST_F(JuceWrapFilterTest, ParametersForwardByIndexAndEditsReachTheHost) {
    next().fParamNames = {"Low", "High"};
    next().fParamValues = {0.5f, 0.75f};
    auto filter = makeFilter();
    const auto& parameters = filter->getParameters();
    ASSERT_EQ(parameters.size(), 2);
    EXPECT_EQ(parameters[1]->getName(100), "High");
    EXPECT_EQ(parameters[1]->getName(2), "Hi");
    EXPECT_EQ(parameters[1]->getValue(), 0.75f);
    EXPECT_EQ(parameters[0]->getDefaultValue(), 0.25f);
    EXPECT_EQ(parameters[0]->getNumSteps(), 7);
    EXPECT_EQ(parameters[0]->getText(0.5f, 100), "text 0 0.500000");
    EXPECT_STREQ(filter->getParameterNameC(0), "Low");
    EXPECT_EQ(filter->getParameterText(1), "text 1 0.750000");
    parameters[0]->setValue(0.1f);
    EXPECT_EQ(plug().fParamValues[0], 0.1f);

    struct cListener final : juce::AudioProcessorListener {
        void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float v) override { changes.emplace_back(i, v); }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override { begun.push_back(i); }
        void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override { ended.push_back(i); }
        std::vector<std::pair<int, float>> changes;
        std::vector<int> begun, ended;
    } listener;
    filter->addListener(&listener);
    EXPECT_TRUE(filter->beginEditParam(1));
    filter->setEditParam(1, 0.3f);
    filter->endEditParam(1);
    EXPECT_TRUE(filter->beginEditParam(7));  // beyond the list: answered, nothing happens
    filter->setEditParam(7, 0.3f);
    filter->endEditParam(-1);
    filter->removeListener(&listener);
    EXPECT_EQ(listener.begun, std::vector<int>{1});
    EXPECT_EQ(listener.ended, std::vector<int>{1});
    ASSERT_EQ(listener.changes.size(), 1u);
    EXPECT_EQ(listener.changes[0], std::make_pair(1, 0.3f));
    EXPECT_EQ(plug().fParamValues[1], 0.3f);
}

// JUCE's LV2 client tells its host a value only when it changes: at its first prepare the
// processor tells the listeners every value, once, as plain values (no gesture). Other clients
// hear nothing: to a VST3 client a listener's call is an edit.
TEST_F(JuceWrapFilterTest, TheFirstPrepareTellsAnLv2HostEveryValue) {
    struct cListener final : juce::AudioProcessorListener {
        void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float v) override { changes.emplace_back(i, v); }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++gestures; }
        void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++gestures; }
        std::vector<std::pair<int, float>> changes;
        int gestures = 0;
    };
    using Announced = std::vector<std::pair<int, float>>;
    const struct {
        juce::AudioProcessor::WrapperType type;
        Announced announced;
    } kCases[] = {{juce::AudioProcessor::wrapperType_LV2, {{0, 0.5f}, {1, 0.75f}}},
                  {juce::AudioProcessor::wrapperType_VST3, {}},
                  {juce::AudioProcessor::wrapperType_Undefined, {}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        next().fParamNames = {"Low", "High"};
        next().fParamValues = {0.5f, 0.75f};
        juce::AudioProcessor::setTypeOfNextNewPlugin(c.type);
        auto filter = makeFilter();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        ASSERT_EQ(filter->wrapperType, c.type);
        cListener listener;
        filter->addListener(&listener);
        filter->prepareToPlay(48000.0, 64);
        EXPECT_EQ(listener.changes, c.announced);
        listener.changes.clear();
        filter->prepareToPlay(44100.0, 64);  // once only
        EXPECT_TRUE(listener.changes.empty());
        EXPECT_EQ(listener.gestures, 0);
        EXPECT_EQ(plug().fParamValues, (std::vector<float>{0.5f, 0.75f}));  // nothing written back
        filter->removeListener(&listener);
    }
}

TEST_F(JuceWrapFilterTest, TypedTextIsReadByThePlugAndClampedOrLeavesTheValue) {
    next().fParamNames = {"Low"};
    next().fParamValues = {0.5f};
    auto filter = makeFilter();
    auto* parameter = filter->getParameters()[0];
    const struct {
        const char* text;
        float value;
    } kCases[] = {{"value 0.3", 0.3f}, {"value 7", 1.0f}, {"value -2", 0.0f}, {"unreadable", 0.5f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parameter->getValueForText(c.text), c.value);
    }
    float raw = 0.0f;
    EXPECT_TRUE(filter->getParameterValueForText(0, "value 7", raw));
    EXPECT_EQ(raw, 7.0f);  // the caller sees the range was left
    EXPECT_FALSE(filter->getParameterValueForText(3, "value 0.1", raw));
}

// LV2 hosts name a parameter by its ID (an IRI whose local part must be a symbol) and VST3
// hosts by the ID's hash: every parameter needs an ID of its own, made from its model name.
TEST(JuceWrapParameterIds, ValidSymbolsDistinctAndStable) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> ids;
    } kCases[] = {
        {{"Low", "High", "Output", "XoverFreq"}, {"Low", "High", "Output", "XoverFreq"}},
        {{"3Band", "Gain dB", "a.b", "a_b", "", "Gr\xC3\xB6\xC3\x9F" "e"}, {"_3Band", "Gain_dB", "a_b", "a_b_2", "param", "Gr____e"}},
        {{"x", "x", "x_2", "x"}, {"x", "x_2", "x_2_2", "x_3"}},
        {{}, {}},
    };
    for (const auto& c : kCases) {
        const std::vector<std::string> ids = hostParameterIds(c.names);
        EXPECT_EQ(ids, c.ids);
        for (const auto& id : ids) EXPECT_THAT(id, testing::MatchesRegex("[A-Za-z_][A-Za-z0-9_]*"));
    }
}

TEST_F(JuceWrapFilterTest, ParametersCarryTheirIdsForTheHosts) {
    next().fParamNames = {"Low", "High", "Low"};
    next().fParamValues = {0.5f, 0.5f, 0.5f};
    auto filter = makeFilter();
    std::vector<std::string> ids;
    for (auto* parameter : filter->getParameters()) {
        // The class JUCE's LV2 and VST3 clients look for when they ask for a parameter's ID.
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter);
        ASSERT_NE(withId, nullptr);
        ids.push_back(withId->paramID.toStdString());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Low", "High", "Low_2"}));
    EXPECT_EQ(filter->getParameters()[2]->getName(100), "Low");
}

//==== construction and destruction

TEST_F(JuceWrapFilterTest, AFailingConstructionIsAnAlertAndNoProcessor) {
    const struct {
        const char* name;
        std::function<PlugWrap::iPlug*()> factory;
        const char* tail;
    } kCases[] = {
        {"standard", [] () -> PlugWrap::iPlug* { throw std::runtime_error("no product"); },
         "createPluginFilter exception: no product"},
        {"out of memory", [] () -> PlugWrap::iPlug* { throw std::bad_alloc(); },
         "createPluginFilter exception: std::bad_alloc"},
        {"not standard", [] () -> PlugWrap::iPlug* { throw 42; }, "createPluginFilterunknown exception"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fAlerts.clear();
        gFactoryOverride = c.factory;
        juce::AudioProcessor* processor = createPluginFilter();
        gFactoryOverride = nullptr;
        EXPECT_EQ(processor, nullptr);
        delete processor;
        ASSERT_EQ(fAlerts.size(), 1u);
        const bool outOfMemory = std::string(c.name) == "out of memory";
        EXPECT_EQ(fAlerts[0], Tavik::getGeneralErrorMessage(outOfMemory) + c.tail);
    }
    EXPECT_FALSE(cIdleHandler::hasTimer());  // nothing stays registered
}

TEST_F(JuceWrapFilterTest, DestructionUnregistersBeforeTheInstanceGoes) {
    bool deleted = false;
    next().fDeleted = &deleted;
    int idlesAfterDelete = 0;
    next().fOnIdle = [&] { idlesAfterDelete += deleted ? 1 : 0; };
    {
        auto filter = makeFilter();
        EXPECT_EQ(cIdleHandler::getIdlerCount(), 1u);
        cIdleHandler::IdleAll();
        EXPECT_EQ(plug().fIdles, 1);
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 0u);
    EXPECT_FALSE(cIdleHandler::hasTimer());
    cIdleHandler::IdleAll();
    EXPECT_EQ(idlesAfterDelete, 0);
}
