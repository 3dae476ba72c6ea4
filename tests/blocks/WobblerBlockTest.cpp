/*
 * Drives the cWobbler block, a delay line swept by a slow and a fast LFO, with noise, clicks,
 * constants and silence, and checks its samples, its tick counter and the history objects it
 * publishes. Most tests go through cWobblerBench, which creates and prepares the block, and then
 * call run on its rig. Successive runs continue through one input signal, so a parameter set
 * between two runs takes effect mid-signal. Lengths are counted in batches of 64 frames, and the
 * batches fed must cover the sum of the runs.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class WobblerBlock : public ::testing::Test {
protected:
    void TearDown() override {
        // One call may leave more alerts waiting, so this repeats until a call reports none, and
        // no alert is carried into the next test. It runs before fQuiet is destroyed, so the
        // capture is still in place during delivery.
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

using tParams = std::map<std::string, float>;

// A running wobbler with histories of 16 points; "Enable" on, then iParams.
struct cWobblerBench {
    // The parameters are set after "Enable", so iParams may override it, and before prepare, so
    // the first batch already runs with them. Arguments without a valid size create no history
    // objects; a bench built that way must not call ticks() or lastPoint().
    cWobblerBench(const tParams& iParams, const cSignal& iInput, float iRate, const std::string& iArgs = "size,16") {
        rig.create("cWobbler", iArgs);
        rig.feed("in", iInput);
        rig.set("Blk_Enable", 1.0f);
        for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
        rig.prepare(iRate);
    }
    // Counts the batches the block has worked on: it goes up during the tail after silence or
    // switch-off and stands still once the block has stopped.
    float ticks() const { return rig.get("Blk_AudioVizNonSilenceTick_1"); }
    // The value helper iWhich pushed last.
    float lastPoint(int iWhich) const {
        const std::string base = "Blk_AudioVizHistory_" + std::to_string(iWhich);
        // The base object holds the zero-based index of the newest point, while the point objects
        // are numbered from 1. With 0 in Blk_AudioVizHistory_1, the value is read from
        // Blk_AudioVizHistory_1_1.
        return rig.get(base + "_" + std::to_string(static_cast<int>(rig.get(base)) + 1));
    }
    cBlockRig rig;
};

// Clicks every iSpacing frames from frame iSpacing on.
cSignal clickTrain(int32_t iBatches, int32_t iSpacing) {
    // Frame 0 stays silent, which keeps the clicks clear of the block's fade-in during the first
    // batch. iSpacing must be positive, or the loop would not advance.
    cSignal s = cSignal::constant(1, 0.0f, iBatches);
    for (size_t i = static_cast<size_t>(iSpacing); i < s.channels[0].size(); i += static_cast<size_t>(iSpacing))
        s.channels[0][i] = 1.0f;
    return s;
}

TEST_F(WobblerBlock, NoDepthPassesTheInputWhateverTheMix) {
    const cSignal noise = cSignal::noise(2, 0.5f, 60);
    for (const float mix : {0.0f, 0.3f, 0.5f, 1.0f}) {
        SCOPED_TRACE(mix);
        cWobblerBench bench({{"Depth", 0.0f}, {"Depth2", 0.0f}, {"Mix", mix}}, noise, 44100.0f);
        const cRunResult run = bench.rig.run(60);
        EXPECT_EQ(run.allocations, 0);
        // The first batch fades in from the block's zero memory; after it the input stands.
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 64; i < run.channel(ch).size(); ++i)
                ASSERT_NEAR(run.channel(ch)[i], noise.channels[static_cast<size_t>(ch)][i], 1e-6f) << ch << " " << i;
    }
}

TEST_F(WobblerBlock, HalfMixIsBoostedByThreeDecibels) {
    // A constant input: dry and wet agree, so the output is the input times the boost.
    cWobblerBench bench({{"Mix", 0.5f}, {"Depth", 0.5f}}, cSignal::constant(2, 0.5f, 200), 44100.0f);
    // 200 batches are 12800 frames, far more than the line's length, so by the last sample the
    // line holds nothing but the constant. The factor is 10^(3/20) = 1.4125, which takes 0.5 to
    // about 0.706.
    const cRunResult run = bench.rig.run(200);
    EXPECT_NEAR(run.channel(0).back() / 0.5f, 1.4125f, 1e-4f);
    EXPECT_NEAR(run.channel(1).back() / 0.5f, 1.4125f, 1e-4f);
}

TEST_F(WobblerBlock, DelayFollowsTheSlowLfo) {
    // Depth 0.5 is d1 = 0.4 of the line; Rate 0 is 0.1 Hz; no fast LFO. The delay of each
    // click swings between 1 and 1 + d1 x len frames over the LFO's 10 s cycle.
    const struct {
        float rate;
        int32_t len;
    } kCases[] = {{44100.0f, 1765}, {48000.0f, 1921}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const int32_t batches = static_cast<int32_t>(10.5f * c.rate / 64.0f);
        constexpr int32_t kSpacing = 4096;
        const cSignal clicks = clickTrain(batches, kSpacing);
        cWobblerBench bench({{"Depth", 0.5f}, {"Depth2", 0.0f}, {"Rate", 0.0f}, {"Mix", 1.0f}}, clicks, c.rate, "mono");
        const cRunResult run = bench.rig.run(batches);
        EXPECT_EQ(run.allocations, 0);
        const std::vector<float>& out = run.channel(0);
        int32_t shortest = 1 << 30, longest = 0;
        // Measures one delay per click as the distance to the loudest sample after it. The spacing
        // of 4096 exceeds the searched len + 8 frames, so a window never reaches the next click,
        // and the loop condition keeps the last window inside the output. At 44.1 kHz the longest
        // delay should be 1 + 0.4 x 1765 = 707 frames.
        for (size_t at = kSpacing; at + kSpacing <= out.size(); at += kSpacing) {
            size_t best = at;
            for (size_t i = at; i < at + static_cast<size_t>(c.len) + 8; ++i)
                if (std::fabs(out[i]) > std::fabs(out[best])) best = i;
            const auto delay = static_cast<int32_t>(best - at);
            shortest = std::min(shortest, delay);
            longest = std::max(longest, delay);
        }
        EXPECT_NEAR(shortest, 1, 2);
        EXPECT_NEAR(longest, 1.0f + 0.4f * static_cast<float>(c.len), 2.0f);
    }
}

TEST_F(WobblerBlock, TailsAfterDisableAndSilence) {
    const struct {
        float rate;
        // The line has to empty completely, so a partly filled batch counts: 1765 / 64 = 27.6
        // gives 28, and 1921 / 64 = 30.02 gives 31.
        int32_t silenceTail;  // ceil(len / 64)
    } kCases[] = {{44100.0f, 28}, {48000.0f, 31}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        // Silence after a wobble: the line rings out, then the block stops.
        {
            cWobblerBench bench({{"Depth", 0.5f}}, cSignal::noise(2, 0.5f, 40).then(cSignal::silence(2, 60)), c.rate);
            bench.rig.run(40);
            EXPECT_EQ(bench.ticks(), 40.0f);
            const cRunResult tail = bench.rig.run(60);
            // The 60 silent batches outlast either tail, so the counter must stop at 40 + 28 or 40
            // + 31. A block that kept running would reach 100.
            EXPECT_EQ(bench.ticks(), 40.0f + static_cast<float>(c.silenceTail));
            EXPECT_GT(rms(tail.slice(0, 0, 64 * 4)), 0.01);  // the delayed noise comes out
            for (int32_t b = c.silenceTail; b < 60; ++b) EXPECT_EQ(tail.gains[static_cast<size_t>(b)], 0.0f) << b;
        }
        // Disabling: exactly ten more batches with the wet part fading, then the dry input.
        {
            const cSignal noise = cSignal::noise(2, 0.5f, 80);
            cWobblerBench bench({{"Depth", 0.8f}, {"Mix", 1.0f}}, noise, c.rate);
            bench.rig.run(40);
            bench.rig.set("Blk_Enable", 0.0f);
            const cRunResult rest = bench.rig.run(40);
            EXPECT_EQ(bench.ticks(), 50.0f);
            EXPECT_GT(rms(rest.slice(0, 0, 64)), 0.1);
            for (int32_t b = 0; b < 40; ++b) {
                double difference = 0.0;
                for (int32_t i = 0; i < 64; ++i) {
                    const size_t n = static_cast<size_t>(b * 64 + i);
                    // The second run starts at batch 40 of the noise, hence the offset into the
                    // input.
                    difference = std::max<double>(difference, std::fabs(rest.channel(0)[n] - noise.channels[0][40 * 64 + n]));
                }
                // Batch 9 is the last of the ten fading ones and is left unchecked, as its wet
                // part may already be too small to tell. From batch 10 on the output must equal
                // the input bit for bit.
                if (b < 9) {
                    EXPECT_GT(difference, 1e-3) << b;  // still wet
                } else if (b >= 10) {
                    EXPECT_EQ(difference, 0.0) << b;  // untouched
                }
            }
        }
    }
}

TEST_F(WobblerBlock, StereoPhaseAndHistories) {
    // Depth 0.5 (d1 0.4), no fast LFO, 0.1 Hz: the first point after a start or a reset shows
    // the slow LFOs at their start phases: left 0.75 (-d1), right 0.75 + StereoPhase / 2.
    const struct {
        float stereoPhase;
        float right;
    } kCases[] = {{0.0f, -0.4f}, {0.5f, 0.0f}, {1.0f, 0.4f}};
    // The start phases wrap at 1: StereoPhase 0.5 puts the right LFO at 0.75 + 0.25 = 1, the zero
    // crossing, and StereoPhase 1 puts it at 1.25, that is 0.25, the positive peak.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stereoPhase);
        cWobblerBench bench({{"Depth", 0.5f}, {"Depth2", 0.0f}, {"Rate", 0.0f}, {"StereoPhase", c.stereoPhase}},
                            cSignal::noise(2, 0.5f, 1200), 44100.0f);
        bench.rig.run(1);
        EXPECT_NEAR(bench.lastPoint(1), -0.4f, 1e-3f);
        EXPECT_NEAR(bench.lastPoint(2), c.right, 2e-3f);
        bench.rig.run(1000);
        // 1000 batches last 1.45 s, or 0.145 of the 10 s cycle. The left phase is then about 0.895
        // and the point about -0.245, clearly away from the start value, so the return to -0.4
        // below can only come from the reset.
        EXPECT_GT(bench.lastPoint(1), -0.3f);  // moved on
        bench.rig.set("FX_ResetCounter", 1.0f);
        bench.rig.run(1);
        EXPECT_NEAR(bench.lastPoint(1), -0.4f, 1e-3f);
        EXPECT_NEAR(bench.lastPoint(2), c.right, 2e-3f);
    }
    // A mono block feeds only helper "1"; "2" ticks with silence.
    cWobblerBench mono({{"Depth", 0.5f}}, cSignal::noise(1, 0.5f, 40), 44100.0f, "mono,size,16");
    mono.rig.run(40);
    EXPECT_EQ(mono.rig.get("Blk_AudioVizNonSilenceTick_2"), 40.0f);
    // Points can be negative, so magnitudes are compared. The 40 batches exceed the 16 points, and
    // the slots of helper "2" must still hold exactly 0 although its counter advanced.
    float largest = 0.0f;
    for (int n = 1; n <= 16; ++n) {
        largest = std::max(largest, std::fabs(mono.rig.get("Blk_AudioVizHistory_1_" + std::to_string(n))));
        EXPECT_EQ(mono.rig.get("Blk_AudioVizHistory_2_" + std::to_string(n)), 0.0f);
    }
    EXPECT_GT(largest, 0.1f);
}

TEST_F(WobblerBlock, SizeArgument) {
    // A missing, unreadable, zero or negative size is tolerated and gives a block without
    // histories. Only a size above 10000 is refused, and the eleven-digit one shows that a number
    // too large for 32 bits does not wrap round into the accepted range.
    const struct {
        const char* args;
        bool histories;
        bool refused;
    } kCases[] = {
        {"", false, false},           {"size,16", true, false},      {"mono,size,10000", true, false},
        {"size", false, false},       {"size,abc", false, false},    {"size,-5", false, false},
        {"size,0", false, false},     {"size,10001", false, true},   {"mono,size,99999999999", false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig::cOptions options;
        options.maxObjects = 30000;  // two full histories
        cBlockRig rig(options);
        if (c.refused) {
            // Creation must throw, and the message must name both the argument and the class. If
            // create returns, the failure is recorded and the loop goes on to the next case.
            try {
                rig.create("cWobbler", c.args);
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("\"size\""), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("cWobbler"), std::string::npos) << e.what();
            }
            continue;
        }
        rig.create("cWobbler", c.args);
        EXPECT_EQ(rig.exists("Blk_AudioVizHistory_1"), c.histories);
        EXPECT_EQ(rig.exists("Blk_AudioVizNonSilenceTick_2"), c.histories);
        rig.feed("in", cSignal::noise(2, 0.5f, 8));
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(44100.0f);
        EXPECT_TRUE(rig.run(8).allFinite());
    }
}

TEST_F(WobblerBlock, NonFiniteBurstPasses) {
    cSignal burst = cSignal::noise(2, 0.5f, 2);
    // Every seventh frame is hit, with NaN on channel 0 and infinities on channel 1: negative at
    // even frames (0, 14), positive at odd ones (7, 21).
    for (size_t i = 0; i < burst.channels[0].size(); i += 7) {
        burst.channels[0][i] = NAN;
        burst.channels[1][i] = (i % 2) != 0 ? INFINITY : -INFINITY;
    }
    cWobblerBench bench({{"Depth", 0.8f}, {"Depth2", 1.0f}, {"LfoNoiseScaler", 1.0f}, {"LfoNoise", 0.5f}, {"Mix", 0.5f}},
                        cSignal::noise(2, 0.5f, 10).then(burst).then(cSignal::noise(2, 0.5f, 60)), 48000.0f);
    const cRunResult run = bench.rig.run(72);
    // The longest delay is len + 1 = 1922 frames (31 batches).
    const size_t from = static_cast<size_t>(12 + 31) * 64;
    for (int32_t ch = 0; ch < 2; ++ch)
        for (size_t i = from; i < run.channel(ch).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << ch << " " << i;
    EXPECT_GT(rms(run.slice(0, static_cast<int32_t>(from))), 0.01);
}

TEST_F(WobblerBlock, ParameterSweep) {
    // One and two points are the smallest histories, where the write position wraps soonest.
    for (const char* args : {"size,2", "mono,size,1"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cWobbler";
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        // A lower bound on the parameters found, so that a sweep which found none cannot pass for
        // lack of failures.
        EXPECT_GE(params, 9u);
    }
}

} // namespace
