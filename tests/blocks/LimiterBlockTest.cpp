#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class LimiterBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

// The clipper of one constant sample at a threshold.
float clipped(float iSample, float iThreshold) {
    cBlockRig rig;
    rig.create("cLimiter", "");
    rig.feed("in", cSignal::constant(2, iSample, 1));
    rig.set("Blk_Threshold", iThreshold);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(1);
    EXPECT_EQ(run.channel(0)[5], run.channel(1)[5]);
    return run.channel(0)[5];
}

TEST_F(LimiterBlock, StaticCurve) {
    const struct {
        float in, threshold, out, tolerance;
    } kCases[] = {
        {0.5f, 0.5f, 0.53278f, 2e-5f},
        {-0.5f, 0.5f, -0.53278f, 2e-5f},
        {2.0f, 0.5f, 1.0f, 1e-7f},  // 1.54 - 0.54 in single precision
        {-2.0f, 0.5f, -1.0f, 1e-7f},
        {0.0f, 0.5f, 0.0f, 0.0f},
        {1e-8f, 0.5f, 0.0f, 0.0f},  // below the grid of the +8 step
        {100.0f, 1.0f, 3.1622777f, 1e-5f},
        {100.0f, 0.0f, 0.31622776f, 1e-6f},
        {NAN, 0.5f, -1.0f, 1e-7f},  // the clamp's lower bound
        {INFINITY, 0.5f, 1.0f, 1e-7f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.in) + " at " + std::to_string(c.threshold));
        EXPECT_NEAR(clipped(c.in, c.threshold), c.out, c.tolerance);
    }
    // u after the grid step: 0.36269188; the curve 1.54 u - 0.54 u^3.
    const float u = 0.36269188f;
    EXPECT_EQ(clipped(0.5f, 0.5f), 1.54f * u + (u * u * u) * -0.54f);
}

TEST_F(LimiterBlock, CeilingHoldsOnASineTwentyDecibelsOver) {
    for (float threshold : {1.0f, 0.0f, 0.5f}) {
        SCOPED_TRACE(threshold);
        const float ceiling = std::pow(10.0f, (threshold - 0.5f) * 20.0f / 20.0f);
        const float clipStart = ceiling / 0.72538453f;
        cBlockRig rig;
        rig.create("cLimiter", "");
        rig.feed("in", cSignal::sine(2, 997.0f, clipStart * 10.0f, 48000.0f, 40));
        rig.set("Blk_Threshold", threshold);
        rig.prepare(48000.0f);
        const cRunResult run = rig.run(40);
        // The cubic peaks at o = 0.975 with 1.001 before it settles on 1 at o = 1.
        EXPECT_LE(run.peak(), ceiling * 1.0011f);
        EXPECT_GT(run.peak(), ceiling * 0.999f);
        EXPECT_EQ(run.allocations, 0);
    }
}

TEST_F(LimiterBlock, EnableZeroAndSilenceLeaveTheBatch) {
    cBlockRig rig;
    rig.create("cLimiter", "");
    cSignal input = cSignal::constant(2, 2.0f, 2).then(cSignal::silence(2, 2));
    rig.feed("in", input);
    rig.set("Blk_Enable", 0.0f);
    rig.prepare(44100.0f);
    cRunResult run = rig.run(1);
    EXPECT_EQ(run.channel(0)[0], 2.0f);
    rig.set("Blk_Enable", 0.5f);  // any value but 0 processes
    run = rig.run(3);
    EXPECT_NEAR(run.channel(0)[0], 1.0f, 1e-7f);
    EXPECT_EQ(run.gains, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

// The meter, read every sixteenth batch while the editor is open, from a steady peak.
float meterAfter(float iPeak, float iEditorOpen, float iRate = 44100.0f) {
    cBlockRig rig;
    rig.create("cLimiter", "");
    rig.feed("in", cSignal::constant(2, iPeak, 32));
    rig.prepare(iRate);
    rig.set("GuiWindowIsOpen", iEditorOpen);
    rig.set("Blk_Saturation", -1.0f);
    rig.run(32);
    return rig.get("Blk_Saturation");
}

TEST_F(LimiterBlock, SaturationMeter) {
    EXPECT_EQ(meterAfter(1.0f, 1.0f), 1.0f);
    EXPECT_EQ(meterAfter(-1.0f, 1.0f), 1.0f);
    EXPECT_EQ(meterAfter(0.5f, 1.0f), 0.0f);
    EXPECT_NEAR(meterAfter(0.7943282f, 1.0f), 1.0f - 2.0f / 6.0f, 1e-4f);  // -2 dB
    EXPECT_EQ(meterAfter(1.0f, 0.0f), -1.0f);  // editor closed: no update
}

TEST_F(LimiterBlock, ReleasePerBatchFollowsTheRate) {
    // A full-scale batch, then a quiet one (a silent output is not pulled again until its
    // input sounds): the meter reads the envelope decayed by r per batch.
    const struct {
        float rate;
        double r;
    } kCases[] = {{44100.0f, 0.975}, {88200.0f, std::sqrt(0.975)}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        cBlockRig rig;
        rig.create("cLimiter", "");
        rig.feed("in", cSignal::constant(2, 1.0f, 1).then(cSignal::constant(2, 1e-7f, 31)));
        rig.prepare(c.rate);
        rig.set("GuiWindowIsOpen", 1.0f);
        rig.run(16);  // the 16th batch decays the envelope 15 times
        const double expected = 10.0 * std::log10(std::pow(c.r, 15.0)) / 6.0 + 1.0;
        EXPECT_NEAR(rig.get("Blk_Saturation"), expected, 2e-4);
    }
}

// The meter after k batches of decay from a full-scale envelope at 44.1 kHz.
double meterAfterDecay(int32_t iBatches) {
    return std::max(0.0, 10.0 * std::log10(std::pow(0.975, iBatches)) / 6.0 + 1.0);
}

// A limiter at 44.1 kHz after 16 full-scale batches with the editor open: the meter reads 1,
// and the input has stopped.
void fullScaleWithTheEditorOpen(cBlockRig& ioRig) {
    ioRig.create("cLimiter", "");
    ioRig.feed("in", cSignal::constant(2, 1.0f, 16));
    ioRig.prepare(44100.0f);
    ioRig.set("GuiWindowIsOpen", 1.0f);
    ioRig.run(16);
    ASSERT_EQ(ioRig.get("Blk_Saturation"), 1.0f);
}

TEST_F(LimiterBlock, MeterFallsToZeroWhenTheInputStops) {
    // True silence after a full-scale stretch: the block answers zeros at gain 1 while the
    // meter has to fall, so every sixteenth batch shows the decay, down to 0 (after 55
    // batches of decay, shown at the 64th), and then goes silent again.
    cBlockRig rig;
    ASSERT_NO_FATAL_FAILURE(fullScaleWithTheEditorOpen(rig));
    for (int32_t k = 16; k <= 160; k += 16) {
        SCOPED_TRACE(k);
        const cRunResult run = rig.run(16);
        EXPECT_EQ(run.peak(), 0.0f);
        EXPECT_NEAR(rig.get("Blk_Saturation"), meterAfterDecay(k), 2e-4);
        if (k > 64) {
            EXPECT_EQ(run.gains, std::vector<float>(16, 0.0f));
        }
    }
    EXPECT_EQ(rig.get("Blk_Saturation"), 0.0f);
}

TEST_F(LimiterBlock, EditorOpeningWakesTheMeter) {
    // The editor closes while the meter reads 1 and the input stops: nothing pulls the block.
    // Opening the editor again wakes it, and the meter falls to 0.
    cBlockRig rig;
    ASSERT_NO_FATAL_FAILURE(fullScaleWithTheEditorOpen(rig));
    rig.set("GuiWindowIsOpen", 0.0f);
    EXPECT_EQ(rig.run(48).gains, std::vector<float>(48, 0.0f));
    EXPECT_EQ(rig.get("Blk_Saturation"), 1.0f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.run(160);
    EXPECT_EQ(rig.get("Blk_Saturation"), 0.0f);
}

TEST_F(LimiterBlock, NonFiniteInputDoesNotHoldTheMeter) {
    cBlockRig rig;
    rig.create("cLimiter", "");
    cSignal input = cSignal::constant(2, INFINITY, 1).then(cSignal::constant(2, 0.1f, 47));
    rig.feed("in", input);
    rig.prepare(44100.0f);
    rig.set("GuiWindowIsOpen", 1.0f);
    const cRunResult run = rig.run(48);
    EXPECT_EQ(rig.get("Blk_Saturation"), 0.0f);
    for (size_t i = 64; i < run.channel(0).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(0)[i]));
}

TEST_F(LimiterBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cLimiter";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_GE(params, 2u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
