/*
 * Runs the flutter block in a test rig and checks its flutter, wear and drop-out gains, its
 * history points, and what it does when inactive or given non-finite values. The gain tests feed a
 * constant 1, so an output sample is the gain itself and can be compared with a computed figure.
 * The rig is used in a fixed order: create, feed, set the parameters, prepare, run. Tests that
 * look at the history objects hold on to their rig, because those values are read from it after
 * the run.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class FlutterBlock : public ::testing::Test {
protected:
    void TearDown() override {
        // The call itself does the work; it is repeated until it returns false, so that alerts
        // raised in one test are not left for the next.
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    // A fixture member outlives TearDown, so the capture is still in place while the alerts are
    // delivered.
    MarzelTest::cTraceCapture fQuiet{false};
};

using tParams = std::map<std::string, float>;

// The flutter block on a constant input of 1 (so the output is the gain), with iParams.
cRunResult runFlutter(const tParams& iParams, int32_t iBatches, const std::string& iArgs = "", int32_t iChannels = 2,
                      float iRate = 44100.0f) {
    cBlockRig rig;
    rig.create("cFlutter", iArgs);
    rig.feed("in", cSignal::constant(iChannels, 1.0f, iBatches));
    // Set before prepare, so the run starts with these values instead of changing to them midway.
    for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
    rig.prepare(iRate);
    return rig.run(iBatches);
}

// Smallest and largest sample of a channel from batch iFrom on.
std::pair<float, float> range(const cRunResult& iRun, int32_t iChannel, int32_t iFrom) {
    // A batch is 64 frames, so batch 10 starts at sample 640. iFrom must lie inside the run: an
    // empty tail would leave no element to dereference below.
    const std::vector<float> tail = iRun.slice(iChannel, iFrom * 64);
    const auto [lo, hi] = std::minmax_element(tail.begin(), tail.end());
    return {*lo, *hi};
}

// The lowest gain follows from the figures below: (1 - 0.98032) x 1.40442 is about 0.0276. Where
// steering removes the flutter, both limits are 1, so the makeup gain has to go with it.
TEST_F(FlutterBlock, FlutterDepthAndSteering) {
    // Wear off. Depth 1, steering 0: D = 1 - ss(0) = 0.98032, makeup 1.40442, gain from
    // (1 - D) x makeup to makeup. A steering value beyond 1.1 removes the flutter.
    const struct {
        float steer;
        float lowest, highest;
    } kCases[] = {{0.0f, 0.02763f, 1.40442f}, {-0.0f, 0.02763f, 1.40442f}, {1.2f, 1.0f, 1.0f}, {-7.0f, 1.0f, 1.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.steer);
        // 700 batches are 44800 frames, about one second at 44.1 kHz, in which the gain has to
        // reach both of its extremes.
        const cRunResult run = runFlutter({{"Depth", 1.0f}, {"DepthSteerSig", c.steer}, {"WearDepth", 0.0f}}, 700);
        EXPECT_EQ(run.allocations, 0);
        for (int32_t ch = 0; ch < 2; ++ch) {
            const auto [lo, hi] = range(run, ch, 10);
            EXPECT_NEAR(lo, c.lowest, 2e-4f);
            EXPECT_NEAR(hi, c.highest, 2e-4f);
        }
    }
}

// Full wear would bring the gain to 0, but it stops at 0.031. Half depth gives 1 - 0.5 = 0.5, well
// above that floor. Panning fully to one side leaves the other channel at 1, while the centre
// wears both in full.
TEST_F(FlutterBlock, WearGains) {
    // Flutter off (Depth 0); the wear gain per channel.
    const struct {
        const char* name;
        tParams params;
        float left, right;
    } kCases[] = {
        {"full wear stops at the floor", {{"WearGain", 1.1f}}, 0.031f, 0.031f},
        {"steering far outside", {{"WearGain", -40.0f}}, 0.031f, 0.031f},
        {"steering 0 still wears a little", {{"WearGain", 0.0f}}, 0.980324f, 0.980324f},
        {"half depth", {{"WearGain", 2.0f}, {"WearDepth", 0.5f}}, 0.5f, 0.5f},
        {"pan -1 wears the left", {{"WearGain", 1.1f}, {"WearPanEnable", 1.0f}, {"WearPan", -1.0f}}, 0.031f, 1.0f},
        {"pan 1 wears the right", {{"WearGain", 1.1f}, {"WearPanEnable", 1.0f}, {"WearPan", 1.0f}}, 1.0f, 0.031f},
        {"pan 0 wears both", {{"WearGain", 1.1f}, {"WearPanEnable", 1.0f}, {"WearPan", 0.0f}}, 0.031f, 0.031f},
        {"pan switch not exactly 1", {{"WearGain", 1.1f}, {"WearPanEnable", 0.9f}, {"WearPan", -1.0f}}, 0.031f, 0.031f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        tParams params = c.params;
        // Set after the copy so that it holds for each case; without flutter and its makeup the
        // wear alone decides the gain.
        params["Depth"] = 0.0f;
        const cRunResult run = runFlutter(params, 20);
        // The last sample is compared, after 20 batches, so a gain still moving at the start does
        // not matter.
        EXPECT_NEAR(run.channel(0).back(), c.left, 1e-6f);
        EXPECT_NEAR(run.channel(1).back(), c.right, 1e-6f);
    }
}

// Inside the window the gain is (steer - min) / (max - min): (0.5 - 0.2) / 0.6 = 0.5. Reaching max
// is enough to pass, whatever min is, so 0.5 gives 1 both in the zero-width window at 0.5 and in
// the window with min 0.8 and max 0.2.
TEST_F(FlutterBlock, DropOuts) {
    // The drop level of the steering value in the window min .. max.
    const struct {
        const char* name;
        float steer, min, max;
        float gain;
    } kCases[] = {
        {"below the window mutes", 0.1f, 0.2f, 0.8f, 0.0f},
        {"above the window passes", 0.9f, 0.2f, 0.8f, 1.0f},
        {"inside: linear", 0.5f, 0.2f, 0.8f, 0.5f},
        {"zero width, below", 0.4f, 0.5f, 0.5f, 0.0f},
        {"zero width, at the edge", 0.5f, 0.5f, 0.5f, 1.0f},
        {"zero width, above", 0.6f, 0.5f, 0.5f, 1.0f},
        {"reversed window, below max", 0.5f, 0.8f, 0.2f, 1.0f},
        {"reversed window, above max", 0.1f, 0.8f, 0.2f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Flutter steered away, wear off.
        const cRunResult run = runFlutter({{"Depth", 1.0f},
                                           {"DepthSteerSig", 2.0f},
                                           {"WearDepth", 0.0f},
                                           {"DropOutsAmount", 1.0f},
                                           {"DropOutSteerSig", c.steer},
                                           {"DropOutsMin", c.min},
                                           {"DropOutsMax", c.max}},
                                          20);
        // A zero-width window would make the linear formula divide by zero, so finite output is
        // checked on its own.
        EXPECT_TRUE(run.allFinite());
        EXPECT_NEAR(run.channel(0).back(), c.gain, 1e-5f);
        EXPECT_NEAR(run.channel(1).back(), c.gain, 1e-5f);
    }
}

TEST_F(FlutterBlock, DefaultStateStaysNearTheInput) {
    // Ten seconds of the defaults: no runaway gain.
    for (const float rate : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(rate);
        // Rounded down to whole batches: 6890 at 44.1 kHz and 7500 at 48 kHz.
        const int32_t batches = static_cast<int32_t>(10.0f * rate / 64.0f);
        const cRunResult run = runFlutter({}, batches, "", 2, rate);
        EXPECT_TRUE(run.allFinite());
        // Leaves some room above the full makeup gain of about 1.404.
        EXPECT_LE(run.peak(), 1.5f);
        EXPECT_GT(run.peak(), 0.0f);
    }
}

TEST_F(FlutterBlock, HistoryPoints) {
    // At 44.1 kHz a point is 512 frames (8 batches) and holds the deepest gain dip.
    cBlockRig rig;
    rig.create("cFlutter", "size,40");
    rig.feed("in", cSignal::constant(2, 1.0f, 400));
    rig.set("Blk_Depth", 1.0f);
    rig.set("Blk_DepthSteerSig", 0.0f);
    rig.set("Blk_WearDepth", 0.0f);
    rig.prepare(44100.0f);
    rig.run(7);
    EXPECT_EQ(rig.get("Blk_AudioVizHistory_1"), 0.0f);
    rig.run(1);
    EXPECT_EQ(rig.get("Blk_AudioVizHistory_1"), 1.0f);
    // Brings the total to 320 batches, which is 40 points of 8 batches.
    rig.run(320 - 8);
    EXPECT_EQ(rig.get("Blk_AudioVizHistory_1"), 0.0f);  // 40 points, round once
    EXPECT_EQ(rig.get("Blk_AudioVizNonSilenceTick_2"), 320.0f);
    float deepest = 1.0f;
    for (int n = 1; n <= 40; ++n) {
        const float v1 = rig.get("Blk_AudioVizHistory_1_" + std::to_string(n));
        EXPECT_EQ(rig.get("Blk_AudioVizHistory_2_" + std::to_string(n)), v1);  // one curve without per-channel wear
        // Just under the lowest gain of 0.02763, so a point may not dip deeper than the gain
        // itself can.
        EXPECT_GE(v1, 0.0276f);
        deepest = std::min(deepest, v1);
    }
    EXPECT_NEAR(deepest, 0.02763f, 2e-4f);
}

// The second case leaves the block enabled but with nothing to apply, which has to count as
// inactive too.
TEST_F(FlutterBlock, InactiveBlockLeavesTheBufferAndHistories) {
    const struct {
        const char* name;
        tParams params;
    } kCases[] = {
        {"disabled", {{"Enable", 0.0f}}},
        {"no depth and no wear", {{"Depth", 0.0f}, {"WearDepth", 0.0f}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cBlockRig rig;
        rig.create("cFlutter", "size,8");
        const cSignal noise = cSignal::noise(2, 0.5f, 30);
        rig.feed("in", noise);
        for (const auto& [name, value] : c.params) rig.set("Blk_" + name, value);
        rig.prepare(44100.0f);
        const cRunResult run = rig.run(30);
        // Compared without tolerance: an inactive block must not touch the samples, not even with
        // a gain very close to 1.
        EXPECT_EQ(run.channel(0), noise.channels[0]);
        EXPECT_EQ(rig.get("Blk_AudioVizNonSilenceTick_1"), 1.0f);  // never ticked
    }
}

TEST_F(FlutterBlock, NonFiniteSteeringAndBurst) {
    cSignal burst = cSignal::noise(2, 0.5f, 2);
    // Only the left channel gets NaN, in every seventh sample of batches 10 and 11.
    for (size_t i = 0; i < burst.channels[0].size(); i += 7) burst.channels[0][i] = NAN;
    cBlockRig rig;
    rig.create("cFlutter", "size,8");
    rig.feed("in", cSignal::noise(2, 0.5f, 10).then(burst).then(cSignal::noise(2, 0.5f, 20)));
    rig.set("Blk_DepthSteerSig", INFINITY);
    rig.set("Blk_WearGain", NAN);
    rig.set("Blk_DropOutSteerSig", -INFINITY);
    rig.set("Blk_DropOutsAmount", 1.0f);
    rig.set("Blk_WearPan", NAN);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(32);
    // A gain-only block: the burst's samples stay where they are and nothing else is touched.
    for (int32_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < run.channel(ch).size(); ++i)
            if (i < 10 * 64 || i >= 12 * 64) {
                ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << ch << " " << i;
            }
    // 32 batches make 4 points, and the second one spans batches 8 to 15 and so the burst. It must
    // stay finite because a point holds a gain, not the input.
    for (int n = 1; n <= 8; ++n) EXPECT_TRUE(std::isfinite(rig.get("Blk_AudioVizHistory_1_" + std::to_string(n))));
}

TEST_F(FlutterBlock, ParameterSweep) {
    // Covers stereo with two points, and mono with a history of a single point.
    for (const char* args : {"size,2", "mono,size,1"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cFlutter";
        sweep.args = args;
        size_t params = 0;
        // Each failure is added without stopping, so one run reports them all.
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        // Keeps the test from passing because the sweep found few or no parameters to try.
        EXPECT_GE(params, 13u);
    }
}

} // namespace
