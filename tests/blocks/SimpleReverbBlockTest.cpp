// The simple reverb block "cSimpleReverb": its constants, the dry path, the frozen state, the
// cross-feed of the banks, the pre-delay, the one-channel block, hostile input, and its decay
// against JUCE's reverb of the same design.
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "ResonatorTuning.h"
#include "TraceCapture.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 44100.0f;

// The constructor does all the setup, so a test just calls rig.run. Keys come without the "Blk_"
// prefix, and a parameter left out keeps its default. A further run goes on through the same input
// instead of restarting it.
struct cReverbRig {
    cBlockRig rig;
    cReverbRig(const std::map<std::string, float>& iParams, const cSignal& iInput, const std::string& iArgs = "",
               float iRate = kRate) {
        rig.create("cSimpleReverb", iArgs);
        for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
        rig.feed("in", iInput);
        rig.prepare(iRate);
    }
};

// The first frame at or after iFrom where the output differs from the input.
int32_t firstWet(const std::vector<float>& iOut, const std::vector<float>& iIn, int32_t iFrom) {
    // The comparison is exact, so the smallest wet contribution counts. iFrom must not be
    // negative, as it becomes a size_t, and iIn must be at least as long as iOut.
    for (size_t i = static_cast<size_t>(iFrom); i < iOut.size(); ++i)
        if (iOut[i] != iIn[i]) return static_cast<int32_t>(i);
    return -1;
}

TEST(SimpleReverbBlock, DefaultConstants) {
    // Feedback is 0.7 + 0.28 * room size, so 0.1 gives 0.728; damping is 0.4 * dampening, so 0.1
    // gives 0.04.
    EXPECT_FLOAT_EQ(Block::simpleReverbFeedback(0.1f), 0.728f);
    EXPECT_FLOAT_EQ(Block::simpleReverbDamp1(0.1f), 0.04f);
    EXPECT_FLOAT_EQ(1.0f - Block::simpleReverbDamp1(0.1f), 0.96f);
    cBlockRig rig;
    rig.create("cSimpleReverb", "");
    const struct {
        const char* name;
        float value;
    } kDefaults[] = {{"Enable", 1.0f}, {"RoomSize", 0.1f}, {"Dampening", 0.1f}, {"PreDelay", 0.0f}, {"Mix", 1.0f}};
    for (const auto& d : kDefaults) EXPECT_EQ(rig.get(std::string("Blk_") + d.name), d.value) << d.name;
}

TEST(SimpleReverbBlock, MixZeroReturnsTheInput) {
    const cSignal input = cSignal::noise(2, 0.5f, 60);
    cReverbRig r({{"Mix", 0.0f}, {"RoomSize", 0.9f}}, input);
    EXPECT_EQ(r.rig.run(60).out, input.channels);
}

TEST(SimpleReverbBlock, DisabledPassesTheBatchAndFreezesTheState) {
    // Paused for 10 batches in the middle of a tail, the reverb goes on where it stopped.
    const cSignal input = cSignal::impulse(2, 60);
    // After its first frame the input is all zeros, so it does not matter that paused reads 10
    // batches more of it than steady does.
    cReverbRig paused({{"RoomSize", 0.8f}}, input);
    cReverbRig steady({{"RoomSize", 0.8f}}, input);
    const cRunResult before = paused.rig.run(20);
    EXPECT_EQ(before.out, steady.rig.run(20).out);
    paused.rig.set("Blk_Enable", 0.0f);
    const cRunResult off = paused.rig.run(10);
    for (const auto& channel : off.out)
        for (float v : channel) ASSERT_EQ(v, 0.0f);  // the input's zeros, untouched
    paused.rig.set("Blk_Enable", 1.0f);
    EXPECT_EQ(paused.rig.run(20).out, steady.rig.run(20).out);
}

TEST(SimpleReverbBlock, LeftImpulseExcitesBothSides) {
    cSignal input = cSignal::impulse(2, 100);
    input.channels[1][0] = 0.0f;
    cReverbRig r({}, input);
    const cRunResult run = r.rig.run(100);
    // The left search starts at frame 1 to skip the impulse itself. The right input is silent, so
    // its sound must come through the cross-feed, 23 frames after the left.
    EXPECT_EQ(firstWet(run.channel(0), input.channels[0], 1), 1105);
    EXPECT_EQ(firstWet(run.channel(1), input.channels[1], 0), 1128);
    EXPECT_GT(rms(run.channel(1)), 1e-4);
}

TEST(SimpleReverbBlock, PreDelayDelaysTheWetSignal) {
    // A pre-delay of 1 is 22050 samples, half a second, and values outside 0 to 1 act as the
    // nearest end: -3 as 0, 7 as 1. The latest expected frame, 23154, lies within the 400 batches
    // of 64 frames (25600).
    const struct {
        float preDelay;
        int32_t firstLeft;  // pre-delay length - 1 + the shortest left comb (1105)
    } kCases[] = {{0.0f, 1105}, {1.0f, 22049 + 1105}, {0.5f, 11024 + 1105}, {-3.0f, 1105}, {7.0f, 22049 + 1105}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.preDelay);
        const cSignal input = cSignal::impulse(2, 400);
        cReverbRig r({{"PreDelay", c.preDelay}}, input);
        const cRunResult run = r.rig.run(400);
        EXPECT_EQ(firstWet(run.channel(0), input.channels[0], 1), c.firstLeft);
    }
}

TEST(SimpleReverbBlock, MonoBlockAddsTheMeanOfBothSides) {
    const cSignal stereoInput = cSignal::noise(2, 0.5f, 40);
    cSignal monoInput;
    monoInput.channels = {stereoInput.channels[0]};
    // The stereo block gets the mono signal on both sides, so the two blocks are driven alike and
    // differ just in how they mix the banks.
    cSignal bothSame;
    bothSame.channels = {stereoInput.channels[0], stereoInput.channels[0]};
    cReverbRig mono({{"Mix", 0.7f}}, monoInput, "mono");
    cReverbRig stereo({{"Mix", 0.7f}}, bothSame);
    const cRunResult m = mono.rig.run(40);
    const cRunResult s = stereo.rig.run(40);
    ASSERT_EQ(m.out.size(), 1u);
    for (size_t i = 0; i < m.channel(0).size(); ++i)
        ASSERT_NEAR(m.channel(0)[i], 0.5f * (s.channel(0)[i] + s.channel(1)[i]), 1e-6f) << i;
    EXPECT_GT(rms(m.slice(0, 2000)), 0.1);
}

TEST(SimpleReverbBlock, NanBurstClearsWithinOneBatch) {
    MarzelTest::cTraceCapture quiet{false};
    cSignal input = cSignal::noise(2, 0.5f, 40);
    // Frame 700 lies in batch 10 (640 to 703) and frame 710 in batch 11, so the check from 704 on
    // includes the batch that holds the infinity. A NaN inside a comb's feedback would go round
    // for good.
    input.channels[0][700] = std::numeric_limits<float>::quiet_NaN();
    input.channels[1][710] = -std::numeric_limits<float>::infinity();
    cReverbRig r({{"RoomSize", 1.0f}}, input);
    const cRunResult run = r.rig.run(40);
    for (int32_t ch = 0; ch < 2; ++ch)
        for (size_t i = 704; i < run.channel(ch).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << i;
    // Silence would pass the finite check too, so the output must still carry sound.
    EXPECT_GT(rms(run.slice(0, 2000)), 0.01);
}

TEST(SimpleReverbBlock, RoomSizeOutOfRangeStaysStable) {
    // Above 1.0714 the combs' feedback would reach 1: the value is limited to 1.
    for (float room : {1.5f, 100.0f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(room);
        cReverbRig r({{"RoomSize", room}}, cSignal::noise(2, 0.5f, 20).then(cSignal::constant(2, 0.0f, 2000)));
        const cRunResult run = r.rig.run(2020);
        EXPECT_TRUE(run.allFinite());
        // Compares the last 20 batches with the 20 of noise. At room size 1 the feedback is 0.98;
        // a comb of 1105 samples goes round about 116 times in 2000 batches, and 0.98^116 is about
        // 0.1.
        EXPECT_LT(rms(run.slice(0, 2000 * kFrames)), rms(run.slice(0, 0, 20 * kFrames)) * 0.5);
    }
}

TEST(SimpleReverbBlock, DecaysLikeJuceReverb) {
    const auto frames = static_cast<int32_t>(2.0f * kRate);
    // The division drops the remainder: 88200 / 64 is 1378 batches, 8 frames fewer than JUCE
    // renders.
    const int32_t batches = frames / kFrames;
    const cSignal input = cSignal::impulse(2, batches);
    cReverbRig r({{"RoomSize", 0.5f}, {"Dampening", 0.5f}}, input);
    const cRunResult run = r.rig.run(batches);

    juce::Reverb reference;
    reference.setSampleRate(kRate);
    juce::Reverb::Parameters p;
    p.roomSize = 0.5f;
    p.damping = 0.5f;
    p.width = 1.0f;
    p.wetLevel = 1.0f;
    p.dryLevel = 0.0f;
    reference.setParameters(p);
    std::vector<float> left(static_cast<size_t>(frames), 0.0f), right(static_cast<size_t>(frames), 0.0f);
    left[0] = right[0] = 1.0f;
    reference.processStereo(left.data(), right.data(), frames);

    for (int32_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const double ours = energySlope(run.channel(ch), kRate, 0.2, 1.5);
        const double juceSlope = energySlope(ch == 0 ? left : right, kRate, 0.2, 1.5);
        // Decay slopes are compared, not samples, so a different output gain does not matter. This
        // limit keeps two flat signals from passing as equal.
        EXPECT_LT(ours, -10.0);
        EXPECT_NEAR(ours, juceSlope, std::fabs(juceSlope) * 0.1);
    }
}

TEST(SimpleReverbBlock, ParameterSweep) {
    for (const char* args : {"", "mono"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cSimpleReverb";
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        // One for each name in the table of DefaultConstants; a parameter added to the block makes
        // this fail.
        EXPECT_EQ(params, 5u);
    }
}

} // namespace
