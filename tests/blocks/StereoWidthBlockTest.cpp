#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "SoxRun.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class StereoWidthBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

// A left-only constant input: the mid gain is (L' + R') / 2 and the side gain (L' - R') / 2.
struct cGains {
    float mid, side;
};
cGains gainsAt(const cRunResult& iRun, int32_t iFrame) {
    const float l = iRun.channel(0)[static_cast<size_t>(iFrame)];
    const float r = iRun.channel(1)[static_cast<size_t>(iFrame)];
    return {(l + r) * 0.5f, (l - r) * 0.5f};
}

cSignal leftOnly(int32_t iBatches) {
    cSignal s = cSignal::constant(2, 1.0f, iBatches);
    std::fill(s.channels[1].begin(), s.channels[1].end(), 0.0f);
    return s;
}

TEST_F(StereoWidthBlock, NeutralWidthAndBypassAreBitIdentical) {
    const struct {
        std::string args;
        float width, enable;
    } kCases[] = {
        {"", 0.5f, 1.0f},
        {"", 0.0f, 0.0f},       // "Enable" 0 bypasses
        {"mono", 0.0f, 1.0f},   // one channel is left alone
        {"mono", 1.0f, 1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args + " " + std::to_string(c.width) + " " + std::to_string(c.enable));
        cBlockRig rig;
        rig.create("cStereoWidth", c.args);
        const cSignal input = cSignal::noise(c.args == "mono" ? 1 : 2, 0.7f, 20);
        rig.feed("in", input);
        rig.set("Blk_Width", c.width);
        rig.set("Blk_Enable", c.enable);
        rig.prepare(44100.0f);
        const cRunResult run = rig.run(20);
        EXPECT_EQ(run.out, input.channels);
        EXPECT_EQ(run.allocations, 0);
    }
}

TEST_F(StereoWidthBlock, WidthZeroIsMonoOnBothChannels) {
    for (float enable : {1.0f, 0.5f}) {  // only 0 bypasses
        SCOPED_TRACE(enable);
        cBlockRig rig;
        rig.create("cStereoWidth", "");
        const cSignal input = cSignal::noise(2, 0.5f, 60);
        rig.feed("in", input);
        rig.set("Blk_Enable", enable);
        rig.prepare(44100.0f);
        rig.run(1);  // the first batch arrives at 0.5 at once
        rig.set("Blk_Width", 0.0f);
        const cRunResult run = rig.run(59);
        for (size_t i = 30 * 64; i < run.channel(0).size(); ++i) {
            const size_t at = i + 64;
            const float mono = (input.channels[0][at] + input.channels[1][at]) * 0.5f;
            ASSERT_NEAR(run.channel(0)[i], mono, 1e-6f) << i;
            ASSERT_EQ(run.channel(0)[i], run.channel(1)[i]) << i;
        }
        if (enable != 1.0f) continue;

        // sox's own measure of the side part.
        MarzelTest::cScratchFolder scratch("width-sox");
        const auto path = scratch.path() / "out.wav";
        writeFloatWav(path, {run.slice(0, 30 * 64), run.slice(1, 30 * 64)}, 44100);
        const auto log = scratch.path() / "stats.log";
        std::string text;
        ASSERT_EQ(MarzelTest::runSox({path.string(), "-n", "remix", "1,2v-1", "stats"}, log, &text), 0) << "sox (scripts/setup.sh)\n" << text;
        const std::string value = MarzelTest::soxField(text, "RMS lev dB");
        ASSERT_FALSE(value.empty()) << text;
        // Silence reads "-inf".
        EXPECT_TRUE(value.find("-inf") != std::string::npos || std::atof(value.c_str()) < -100.0) << text;
    }
}

TEST_F(StereoWidthBlock, WidestGivesTheDecibelGainsAtOnceOnTheFirstBatch) {
    cBlockRig rig;
    rig.create("cStereoWidth", "");
    rig.feed("in", leftOnly(3));
    rig.set("Blk_Width", 1.0f);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(3);
    for (int32_t frame : {63, 64, 191}) {
        SCOPED_TRACE(frame);
        const cGains g = gainsAt(run, frame);
        EXPECT_NEAR(g.mid, 0.2511886f, 1e-6f);
        EXPECT_NEAR(g.side, 1.0f, 1e-6f);
    }
    // The first batch ramps from the initial 0.5 gains.
    EXPECT_NEAR(gainsAt(run, 0).side, 1.0f + (0.5f - 1.0f) / 64.0f * 63.0f, 1e-6f);
}

TEST_F(StereoWidthBlock, SlewTakesFifteenBatchesAndReturnsToNeutral) {
    cBlockRig rig;
    rig.create("cStereoWidth", "");
    rig.feed("in", leftOnly(100));
    rig.prepare(44100.0f);
    rig.run(2);
    rig.set("Blk_Width", 1.0f);
    const cRunResult up = rig.run(20);
    int32_t arrived = -1;
    for (int32_t b = 0; b < 20 && arrived < 0; ++b)
        if (gainsAt(up, b * 64 + 63).side == 1.0f) arrived = b + 1;
    EXPECT_EQ(arrived, 15);
    EXPECT_LT(gainsAt(up, 13 * 64 + 63).side, 1.0f);

    // Back to 0.5: the batch that arrives is processed at 0.5011872, the next passes untouched.
    rig.set("Blk_Width", 0.5f);
    const cRunResult down = rig.run(20);
    int32_t first = -1;
    for (int32_t b = 0; b < 20 && first < 0; ++b)
        if (std::fabs(gainsAt(down, b * 64 + 63).side - 0.5011872f) < 1e-6f) first = b;
    ASSERT_GE(first, 0);
    EXPECT_NEAR(gainsAt(down, first * 64 + 63).mid, 0.5011872f, 1e-6f);
    for (int32_t i = (first + 1) * 64; i < 20 * 64; ++i) {
        ASSERT_EQ(down.channel(0)[static_cast<size_t>(i)], 1.0f) << i;
        ASSERT_EQ(down.channel(1)[static_cast<size_t>(i)], 0.0f) << i;
    }
}

TEST_F(StereoWidthBlock, SilentBatchKeepsTheRampWhileTheWidthSlews) {
    cBlockRig rig;
    rig.create("cStereoWidth", "");
    cSignal input = leftOnly(4).then(cSignal::silence(2, 3)).then(leftOnly(4));
    rig.feed("in", input);
    rig.prepare(44100.0f);
    rig.run(4);
    rig.set("Blk_Width", 1.0f);
    const cRunResult run = rig.run(7);
    EXPECT_EQ(run.gains[0], 0.0f);
    // The block is pulled for the first silent batch, where the width slews one step, and then
    // sleeps until its input wakes it; the batch that wakes it slews the second step. Its ramp
    // starts from the gains of the last processed batch (0.5), not from those of the silent one.
    const float step = 44100.0f * 5e-5f * 0.015625f;  // width per batch
    const float side = std::pow(10.0f, (2 * step * 12.0f - 6.0f) / 20.0f);
    EXPECT_NEAR(gainsAt(run, 3 * 64 + 63).side, side, 1e-5f);  // one step apart: 0.026
    EXPECT_NEAR(gainsAt(run, 3 * 64).side, 0.5f + (side - 0.5f) / 64.0f, 1e-6f);  // from the silent one's: 0.025 off
    EXPECT_TRUE(run.allFinite());
}

TEST_F(StereoWidthBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cStereoWidth";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_EQ(params, 2u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
