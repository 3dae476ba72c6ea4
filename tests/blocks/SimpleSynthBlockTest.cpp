/*
 * Plays timed MIDI events into the "cSimpleSynth" block and checks the samples, the number of
 * voices left and the gain of each batch. Most tests go through play(), which builds a fresh block
 * per call and reads the voice count after the last batch, so the count describes the end of the
 * run. The reference test repeats the synth's envelope and oscillator sample by sample and expects
 * exact equality. Events take effect at the start of their batch, whatever their position inside
 * it.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class SimpleSynthBlock : public ::testing::Test {
protected:
    void TearDown() override {
        // The call in the condition does the work: it repeats until no alert is left, so none is
        // carried over into the next test.
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

cTimedMidi noteOn(int32_t iBatch, uint8_t iNote, uint8_t iVelocity = 100) { return {iBatch, 5, 0x90, iNote, iVelocity}; }
cTimedMidi noteOff(int32_t iBatch, uint8_t iNote) { return {iBatch, 9, 0x80, iNote, 64}; }

struct cSynthRun {
    cRunResult run;
    float voices = -1.0f;
};

// The allocation check runs here, so each test that uses play() also requires that rendering
// allocates no memory.
cSynthRun play(const std::vector<cTimedMidi>& iEvents, int32_t iBatches, float iRate = 44100.0f) {
    cBlockRig rig;
    rig.create("cSimpleSynth", "");
    rig.feedMidi("inMidi", iEvents);
    rig.prepare(iRate);
    cSynthRun result;
    result.run = rig.run(iBatches);
    result.voices = rig.get("Blk_NumVoices");
    EXPECT_EQ(result.run.allocations, 0);
    return result;
}

// One cycle of the synth's polynomial sine, written out.
float polySine(float iPhase) {
    // t runs from -1 to 1 over one cycle, and the first half is the positive one. Phase 0.25 gives
    // u = 0 and the peak 0.9988; phase 0 gives u = pi / 2 and about 0. The floor lets callers pass
    // phases above 1, as the octave partials do.
    const float t = 2.0f * (iPhase - std::floor(iPhase)) - 1.0f;
    const float u = (std::fabs(t) - 0.5f) * 3.1415927f;
    const float c = u * u * (u * u * 0.03679168f - 0.49558073f) + 0.9988062f;
    return t <= 0.0f ? c : -c;
}

TEST_F(SimpleSynthBlock, NoteSixtyNineRendersAtItsIncrement) {
    EXPECT_FLOAT_EQ(440.0f * std::exp2(0.0f) / 44100.0f, 0.009977324f);
    const cSynthRun played = play({noteOn(0, 69)}, 8);
    float phase = 0.0f;
    float level = 0.0f;
    for (size_t i = 0; i < played.run.channel(0).size(); ++i) {
        // Level and phase advance before the sample is made, so frame 0 already has level 0.2 *
        // 0.007 = 0.0014. The order and grouping of these operations matter, as the samples are
        // compared for exact equality.
        level = level + (0.2f - level) * 0.007f;
        phase = phase + 0.009977324f;
        phase = phase - std::floor(phase);
        const float v = (polySine(phase) + polySine(2.0f * phase) + 0.5f * polySine(4.0f * phase)) * 0.333f * level;
        ASSERT_EQ(played.run.channel(0)[i], v) << i;
        ASSERT_EQ(played.run.channel(1)[i], v) << i;
    }
    EXPECT_EQ(played.voices, 1.0f);
}

TEST_F(SimpleSynthBlock, PartialLevels) {
    const float rate = 44100.0f;
    const cSynthRun played = play({noteOn(0, 69)}, 700, rate);
    // Drops the first 12800 frames, by which time the attack has settled at 0.2.
    const std::vector<float> settled = played.run.slice(0, 200 * 64);
    const double f1 = toDb(toneLevel(settled, 440.0, rate));
    const double f2 = toDb(toneLevel(settled, 880.0, rate));
    const double f4 = toDb(toneLevel(settled, 1760.0, rate));
    EXPECT_NEAR(f2, f1, 0.5);
    // Half the amplitude is 20 * log10(0.5), about -6 dB.
    EXPECT_NEAR(f4, f1 - 6.0, 0.5);
}

TEST_F(SimpleSynthBlock, ReleasedVoiceEndsAfter1410Samples) {
    // The note-off of batch 100 takes effect at frame 6400, from a level of 0.2.
    const cSynthRun played = play({noteOn(0, 60), noteOff(100, 60)}, 140);
    const std::vector<float>& out = played.run.channel(0);
    const size_t release = 100 * 64;
    int32_t lastSounding = -1;
    for (size_t i = release; i < out.size(); ++i)
        if (out[i] != 0.0f) lastSounding = static_cast<int32_t>(i - release);
    EXPECT_EQ(lastSounding, 1408);  // the 1410th step ends the voice before it sounds
    EXPECT_EQ(played.voices, 0.0f);
    // 7809 / 64 is 122, so the voice ends in the second frame of batch 122. That batch still
    // reports gain 1, and the next one 0.
    const int32_t endBatch = (6400 + 1409) / 64;
    EXPECT_EQ(played.run.gains[static_cast<size_t>(endBatch)], 1.0f);
    EXPECT_EQ(played.run.gains[static_cast<size_t>(endBatch + 1)], 0.0f);
}

TEST_F(SimpleSynthBlock, VoiceCases) {
    std::vector<cTimedMidi> many;
    // All 128 notes arrive in batch 1, one more than the 127 voices there are; batch 0 stays empty
    // and has gain 0.
    for (int32_t n = 0; n < 128; ++n) many.push_back(noteOn(1, static_cast<uint8_t>(n)));
    const struct {
        const char* name;
        std::vector<cTimedMidi> events;
        int32_t batches;
        float voices;
        std::vector<float> gains;  // of the first batches
    } kCases[] = {
        {"no voices", {}, 2, -1.0f, {0.0f, 0.0f}},
        {"on and off in one batch", {noteOn(0, 60), noteOff(0, 60)}, 2, 0.0f, {1.0f, 0.0f}},
        {"on with velocity 0 is off", {noteOn(0, 60), noteOn(0, 60, 0)}, 2, 0.0f, {1.0f, 0.0f}},
        {"two voices on one note", {noteOn(0, 60), noteOn(1, 60)}, 3, 2.0f, {1.0f, 1.0f, 1.0f}},
        {"one off releases both", {noteOn(0, 60), noteOn(1, 60), noteOff(2, 60)}, 60, 0.0f, {1.0f, 1.0f, 1.0f}},
        {"the 128th note is dropped", many, 3, 127.0f, {0.0f, 1.0f, 1.0f}},
        {"off of another note", {noteOn(0, 60), noteOff(1, 61)}, 3, 1.0f, {1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cSynthRun played = play(c.events, c.batches);
        EXPECT_EQ(played.voices, c.voices < 0.0f ? 0.0f : c.voices);
        EXPECT_EQ(std::vector<float>(played.run.gains.begin(), played.run.gains.begin() + static_cast<long>(c.gains.size())),
                  c.gains);
        // The note-off applies before a sample is rendered, so the release starts from level 0:
        // the batch has gain 1 but holds zeros.
        if (std::string(c.name) == "on and off in one batch") {
            for (float v : played.run.channel(0)) ASSERT_EQ(v, 0.0f);
        }
        EXPECT_TRUE(played.run.allFinite());
    }
}

TEST_F(SimpleSynthBlock, RandomEventFloodRunsClean) {
    std::mt19937 random(42);
    std::vector<cTimedMidi> events;
    for (int32_t b = 0; b < 4; ++b)
        for (int32_t e = 0; e < 10000; ++e) {
            const auto r = static_cast<uint32_t>(random());
            // Positions run from -50 to 149, outside the 64-frame batch on both sides, and data
            // bytes go above MIDI's 127. The fixed seed makes the flood repeatable.
            cTimedMidi event{b, static_cast<int32_t>(r % 200) - 50, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16),
                             static_cast<uint8_t>(r >> 24)};
            if ((r & 3) == 0) event.status = static_cast<uint8_t>(0x80 | ((r >> 4) & 0x1F));  // note messages
            if ((r & 7) == 1) event.data1 = event.data2 = 0;                                   // a status byte alone
            events.push_back(event);
        }
    const cSynthRun played = play(events, 12, 96000.0f);
    EXPECT_TRUE(played.run.allFinite());
    EXPECT_GE(played.voices, 0.0f);
    EXPECT_LE(played.voices, 127.0f);
}

TEST_F(SimpleSynthBlock, HostileRatesKeepTheLastValidOne) {
    cBlockRig rig;
    rig.create("cSimpleSynth", "");
    // The highest note has the largest phase increment, about 0.284 at 44100 Hz. Dividing by a
    // rate of 0 or NaN would make it non-finite.
    rig.feedMidi("inMidi", {noteOn(0, 127)});
    rig.prepare(44100.0f);
    rig.prepare(0.0f);
    rig.prepare(NAN);
    const cRunResult run = rig.run(40);
    EXPECT_TRUE(run.allFinite());
    EXPECT_GT(run.peak(), 0.05f);
}

} // namespace
