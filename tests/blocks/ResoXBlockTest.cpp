// The resonator network block "cResoX": meters and their id lists, lanes and modes, the
// all-pass input gain, dual-mono rings, and its pre-delay stage driven directly.
#include "BlockTestFixture.h"
#include "Model.h"
#include "ResoXPreDelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 44100.0f;

struct cResoXRig {
    cBlockRig rig;
    cResoXRig(const std::map<std::string, float>& iParams, const cSignal& iInput, const std::string& iArgs = "") {
        rig.create("cResoX", iArgs);
        rig.set("Blk_Enable", 1.0f);
        rig.set("Blk_Level", 1.0f);
        for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
        rig.feed("in", iInput);
        rig.prepare(kRate);
    }
    std::string meter(int32_t iLine, int32_t iLane) const {
        return "Blk_R" + std::to_string(iLine / 10) + std::to_string(iLine % 10) + "_" + std::to_string(iLane);
    }
    // Every meter object set to iValue.
    void markMeters(float iValue) {
        for (int32_t j = 0; j < 2; ++j)
            for (int32_t k = 0; k < 12; ++k) rig.set(meter(k, j), iValue);
    }
};

TEST(ResoXBlock, MetersPublishedEveryEighthBatchWithTheirIds) {
    cResoXRig r({}, cSignal::noise(2, 0.5f, 40));
    for (int32_t j = 0; j < 2; ++j) {
        const std::vector<int32_t> ids =
            Model::readIntArray(r.rig.fStore, r.rig.id(j == 0 ? "Blk_FeedBackIds_1" : "Blk_FeedBackIds_2"));
        ASSERT_EQ(ids.size(), 12u);
        for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(ids[static_cast<size_t>(k)], r.rig.id(r.meter(k, j)));
        EXPECT_TRUE(r.rig.exists(r.meter(11, j) + ".AudioToGui"));
    }
    for (int32_t b = 0; b < 24; ++b) {
        SCOPED_TRACE(b);
        r.rig.set("Blk_R00_0", -1.0f);
        r.rig.run(1);
        if ((b + 1) % 8 == 0) {
            EXPECT_GT(r.rig.get("Blk_R00_0"), 0.0f);
            EXPECT_LE(r.rig.get("Blk_R00_0"), 1.0f);
        } else {
            EXPECT_EQ(r.rig.get("Blk_R00_0"), -1.0f);
        }
    }
}

TEST(ResoXBlock, LevelZeroLetsTheMetersFallEveryBatch) {
    // Also when the input has stopped: the block is pulled on (zeros at gain 1), so the meters
    // go on falling instead of freezing after the first silent batch.
    for (const bool inputStops : {false, true}) {
        SCOPED_TRACE(inputStops);
        cResoXRig r({}, cSignal::noise(2, 0.5f, inputStops ? 16 : 40));
        r.rig.run(16);
        const float coefficient = 1.0f - std::exp(20.0f / kRate * -6.2831855f);
        r.rig.set("Blk_Level", 0.0f);
        float previous = r.rig.get("Blk_R00_0");
        ASSERT_GT(previous, 0.01f);
        for (int32_t b = 0; b < 4; ++b) {
            SCOPED_TRACE(b);
            const cRunResult run = r.rig.run(1);
            if (inputStops) {
                EXPECT_EQ(run.peak(), 0.0f);
            }
            const float now = r.rig.get("Blk_R00_0");
            EXPECT_NEAR(now, previous * (1.0f - coefficient), previous * 1e-5f);
            previous = now;
        }
    }
}

TEST(ResoXBlock, MeterSwitchOtherThanOnePublishesNothing) {
    for (float value : {0.0f, 0.5f, 2.0f}) {
        SCOPED_TRACE(value);
        cResoXRig r({{"EnableFeedBacks", value}}, cSignal::noise(2, 0.5f, 16));
        r.markMeters(-1.0f);
        r.rig.run(16);
        for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(r.rig.get(r.meter(k, 0)), -1.0f) << k;
    }
}

TEST(ResoXBlock, LanesFollowStereoMode) {
    const cSignal input = cSignal::noise(2, 0.5f, 32);
    cSignal same;
    same.channels = {input.channels[0], input.channels[0]};
    const struct {
        float stereoMode;
        bool twoLanes;
        bool sidesEqual;  // same input on both sides: equal unless detuned and spread
    } kCases[] = {{0.0f, false, true}, {0.5f, true, true}, {1.0f, true, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stereoMode);
        cResoXRig r({{"StereoMode", c.stereoMode}, {"StereoDetune", 0.5f}}, same);
        r.markMeters(-1.0f);
        const cRunResult run = r.rig.run(32);
        EXPECT_EQ(run.channel(0) == run.channel(1), c.sidesEqual);
        if (c.twoLanes) {
            EXPECT_GT(r.rig.get("Blk_R00_1"), 0.0f);
        } else {
            EXPECT_EQ(r.rig.get("Blk_R00_1"), -1.0f);
        }
    }
}

TEST(ResoXBlock, MonoBlockWithStereoModeHasOneLane) {
    cSignal input;
    input.channels = {cSignal::noise(1, 0.5f, 32).channels[0]};
    cResoXRig r({{"StereoMode", 1.0f}, {"DualMono", 1.0f}}, input, "mono");
    r.markMeters(-1.0f);
    const cRunResult run = r.rig.run(32);
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_TRUE(run.allFinite());
    EXPECT_GT(r.rig.get("Blk_R00_0"), 0.0f);
    EXPECT_EQ(r.rig.get("Blk_R00_1"), -1.0f);
}

TEST(ResoXBlock, AllPassesScaleTheInput) {
    // Without the all-passes the input gain stays 1: reverb mode with "DoAllPass" 0 sounds as
    // plain mode; with them the first wet sample (through four sign flips) is 0.15 of it.
    const cSignal input = cSignal::impulse(2, 40);
    const auto runWith = [&](float iReverbMode, float iDoAllPass) {
        cResoXRig r({{"ReverbMode", iReverbMode}, {"DoAllPass", iDoAllPass}}, input);
        return r.rig.run(40);
    };
    const cRunResult plain = runWith(0.0f, 1.0f);
    const cRunResult noAllPass = runWith(1.0f, 0.0f);
    const cRunResult allPass = runWith(1.0f, 1.0f);
    EXPECT_EQ(plain.out, noAllPass.out);
    const int32_t first = onset(plain.slice(0, 1), 1e-9f) + 1;
    ASSERT_GT(first, 1);
    EXPECT_EQ(onset(allPass.slice(0, 1), 1e-9f) + 1, first);
    EXPECT_NEAR(allPass.channel(0)[static_cast<size_t>(first)], 0.15f * plain.channel(0)[static_cast<size_t>(first)],
                std::fabs(plain.channel(0)[static_cast<size_t>(first)]) * 1e-5f);
}

TEST(ResoXBlock, DualMonoFeedsTwoRings) {
    // Left alone sounds: lane 0 hears 0.75 of it, lane 1 0.25, through equal lanes.
    cSignal input = cSignal::impulse(2, 40);
    input.channels[1][0] = 0.0f;
    cResoXRig r({{"StereoMode", 0.5f}, {"DualMono", 1.0f}}, input);
    const cRunResult run = r.rig.run(40);
    int32_t compared = 0;
    for (size_t i = 1; i < run.channel(0).size(); ++i) {
        if (std::fabs(run.channel(0)[i]) < 1e-4f) continue;
        ASSERT_NEAR(run.channel(1)[i] / run.channel(0)[i], 1.0f / 3.0f, 1e-3f) << i;
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

TEST(ResoXBlock, NewBlockLeavesTheLinesUnsoftened) {
    // "Soften" starts at raw 0, the top of its range (22050 Hz), not at 200 Hz.
    const cSignal input = cSignal::impulse(2, 40);
    cResoXRig byDefault({}, input);
    EXPECT_EQ(byDefault.rig.get("Blk_Soften"), 0.0f);
    const cRunResult run = byDefault.rig.run(40);
    EXPECT_EQ(run.out, cResoXRig({{"Soften", 0.0f}}, input).rig.run(40).out);
    EXPECT_NE(run.out, cResoXRig({{"Soften", 1.0f}}, input).rig.run(40).out);
}

//==== the pre-delay stage ====

// One batch of the stage with iIn at frame 0 (nothing else); the delayed frames of ring 0.
std::vector<float> preDelayBatch(Block::cResoXPreDelay& ioStage, float iAmount, float iRate, float iMs, float iIn) {
    ioStage.followDepth(iAmount);
    ioStage.beginBatch(iRate, iMs);
    std::vector<float> out(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
        float d1 = 0.0f;
        ioStage.step(i == 0 ? iIn : 0.0f, i == 0 ? iIn : 0.0f, 2, false, out[static_cast<size_t>(i)], d1);
    }
    ioStage.endBatch();
    return out;
}

TEST(ResoXPreDelay, ZeroReadsOneSampleBack) {
    Block::cResoXPreDelay stage;
    stage.prepare(kRate, 0.0f);
    EXPECT_EQ(stage.ringSize(), 8192);
    EXPECT_EQ(stage.neededLength(), 5294);
    EXPECT_EQ(stage.readOffset(), 1.0f);
    const std::vector<float> out = preDelayBatch(stage, 0.0f, 0.0f, 0.0f, 1.0f);
    for (int32_t i = 0; i < kFrames; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], i == 1 ? 1.0f : 0.0f) << i;
}

TEST(ResoXPreDelay, StepApproachesTheCapWithTheSmoothersPole) {
    Block::cResoXPreDelay stage;
    stage.prepare(kRate, 0.0f);
    const double pole = std::exp(-2.0 * M_PI * 64.0 / kRate);
    EXPECT_NEAR(pole, 0.9909, 1e-4);
    double previous = 4411.0 - stage.readOffset();
    for (int32_t b = 0; b < 100; ++b) {
        preDelayBatch(stage, 0.0f, 0.0f, 100.0f, 0.0f);
        const double distance = 4411.0 - stage.readOffset();
        ASSERT_NEAR(distance / previous, pole, 1e-4) << b;
        previous = distance;
    }
    for (int32_t b = 0; b < 1500; ++b) preDelayBatch(stage, 0.0f, 0.0f, 100.0f, 0.0f);
    EXPECT_EQ(stage.readOffset(), 4410.0f);  // 0.1 x the rate at most
    // An impulse now comes out 4410 samples later.
    int32_t at = -1;
    for (int32_t b = 0; b < 80 && at < 0; ++b) {
        const std::vector<float> out = preDelayBatch(stage, 0.0f, 0.0f, 100.0f, b == 0 ? 1.0f : 0.0f);
        for (int32_t i = 0; i < kFrames; ++i)
            if (out[static_cast<size_t>(i)] > 0.5f) at = b * kFrames + i;
    }
    EXPECT_EQ(at, 4410);
}

TEST(ResoXPreDelay, WobbleWithoutRateStopsAtItsFirstZeroCrossing) {
    Block::cResoXPreDelay stage;
    stage.prepare(kRate, 0.0f);
    // Amount 0: the LFO stands.
    preDelayBatch(stage, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(stage.lfo().fPhase, 0.75f);
    // From phase 0.75 at 0.1 Hz the sine crosses zero after 2.5 s (1723 batches), then stops.
    for (int32_t b = 0; b < 1700; ++b) preDelayBatch(stage, 1.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_GT(stage.lfo().fIncrement, 0.0f);
    for (int32_t b = 0; b < 60; ++b) preDelayBatch(stage, 1.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(stage.lfo().fIncrement, 0.0f);
    const float stopped = stage.lfo().fPhase;
    EXPECT_LT(stopped, 0.01f);
    for (int32_t b = 0; b < 100; ++b) preDelayBatch(stage, 1.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(stage.lfo().fPhase, stopped);
    // The soft reset starts it again.
    stage.restartWobble();
    EXPECT_EQ(stage.lfo().fPhase, 0.75f);
    EXPECT_FLOAT_EQ(stage.lfo().fIncrement, 0.1f / kRate);
}

} // namespace
