#include "BlockTestFixture.h"
#include "ParamSweep.h"
#include "SoxRun.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

// A ramp from -0.9 to 0.9 over iBatches batches, on every channel.
cSignal ramp(int32_t iChannels, int32_t iBatches) {
    cSignal s;
    const int32_t n = iBatches * kFrames;
    s.channels.assign(static_cast<size_t>(iChannels), std::vector<float>(static_cast<size_t>(n)));
    for (auto& channel : s.channels)
        for (int32_t i = 0; i < n; ++i) channel[static_cast<size_t>(i)] = -0.9f + 1.8f * static_cast<float>(i) / static_cast<float>(n);
    return s;
}

float quantised(float iValue, float iLevels) { return std::trunc(iValue * iLevels) / iLevels; }

// Frames at which the output takes a new value (a held run starts).
std::vector<int32_t> refreshes(const std::vector<float>& iOut, int32_t iCount) {
    std::vector<int32_t> at;
    for (int32_t i = 0; i < iCount; ++i)
        if (i == 0 || iOut[static_cast<size_t>(i)] != iOut[static_cast<size_t>(i - 1)]) at.push_back(i);
    return at;
}

struct cDegraderRig {
    cBlockRig rig;
    explicit cDegraderRig(const std::string& iArgs = "") { rig.create("cSampleDegrader", iArgs); }
    void set(const char* iName, float iValue) { rig.set(std::string("Blk_") + iName, iValue); }
};

TEST(SampleDegraderBlock, BitDepthGivesLevels) {
    const struct {
        float bitDepth;
        float levels;
    } kCases[] = {{0.0f, 8.0f}, {0.5f, 128.0f}, {1.0f, 2048.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bitDepth);
        cDegraderRig d;
        d.set("SampleRateEnable", 0.0f);
        d.set("BitDepth", c.bitDepth);
        const cSignal input = ramp(2, 4);
        d.rig.feed("in", input);
        d.rig.prepare(48000.0f);
        const cRunResult run = d.rig.run(4);
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < input.channels[0].size(); i += 7)
                ASSERT_FLOAT_EQ(run.channel(ch)[i], quantised(input.channels[static_cast<size_t>(ch)][i], c.levels)) << i;
    }
    // Q(+-0.3) at 8 levels.
    cDegraderRig d;
    d.set("SampleRateEnable", 0.0f);
    d.set("BitDepth", 0.0f);
    cSignal input = cSignal::constant(2, 0.3f, 1);
    for (float& x : input.channels[1]) x = -0.3f;
    d.rig.feed("in", input);
    d.rig.prepare(48000.0f);
    const cRunResult run = d.rig.run(1);
    EXPECT_EQ(run.channel(0)[10], 0.25f);
    EXPECT_EQ(run.channel(1)[10], -0.25f);
}

TEST(SampleDegraderBlock, SoxSeesEightBits) {
    cDegraderRig d;
    d.set("SampleRateEnable", 0.0f);
    d.set("BitDepth", 0.5f);
    d.rig.feed("in", cSignal::noise(2, 0.7f, 40));
    d.rig.prepare(48000.0f);
    const cRunResult run = d.rig.run(40);
    MarzelTest::cScratchFolder scratch("degrader-wav");
    const auto path = scratch.path() / "out.wav";
    writeFloatWav(path, run.out, 48000);
    const auto log = scratch.path() / "stats.log";
    std::string text;
    ASSERT_EQ(MarzelTest::runSox({path.string(), "-n", "stats"}, log, &text), 0) << "sox (scripts/setup.sh)\n" << text;
    const std::string bits = MarzelTest::soxField(text, "Bit-depth");
    ASSERT_FALSE(bits.empty()) << text;
    EXPECT_EQ(std::atoi(bits.c_str()), 8) << text;
}

TEST(SampleDegraderBlock, SampleRateGivesHoldLengths) {
    const struct {
        float rate;
        float param;
        std::vector<int32_t> refreshAt;
    } kCases[] = {
        {48000.0f, 0.0f, {0, 64, 128}},
        {48000.0f, 0.5f, {0, 8, 16, 24, 32}},
        {1875.0f, 0.0f, {0, 3, 5, 8, 10, 13, 15}},  // a hold of 2.5 frames
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.param);
        cDegraderRig d;
        d.set("BitDepthEnable", 0.0f);
        d.set("SampleRate", c.param);
        d.rig.feed("in", ramp(2, 3));
        d.rig.prepare(c.rate);
        const cRunResult run = d.rig.run(3);
        const int32_t span = c.refreshAt.back() + 1;
        EXPECT_EQ(refreshes(run.channel(0), span), c.refreshAt);
        EXPECT_EQ(refreshes(run.channel(1), span), c.refreshAt);
    }
    // A hold of 1 frame leaves the signal as it is when the bit reduction is off.
    cDegraderRig d;
    d.set("BitDepthEnable", 0.0f);
    d.set("SampleRate", 1.0f);
    const cSignal input = ramp(2, 2);
    d.rig.feed("in", input);
    d.rig.prepare(48000.0f);
    EXPECT_EQ(d.rig.run(2).out, input.channels);
}

// A hold of a frame or less leaves the signal as it is (bit reduction off) from the batch that
// moves it there on, whatever the hold before it left in its counter and its held values: no
// value held from before the move plays, in that batch or a later one.
TEST(SampleDegraderBlock, AJumpToAHoldOfOneFrameOrLessLeavesTheSignalAsItIs) {
    const struct {
        float rate;
        float from;  // "SampleRate" before the jump
        float to;
        int32_t before;     // batches played before the jump
        bool disabledJump;  // the jump made while the block is off, for one batch
    } kCases[] = {
        {48000.0f, 0.0f, 1.0f, 5, false},   // a hold of 64 frames to 1
        {48000.0f, 0.3f, 1.0f, 5, false},   // 18.4
        {48000.0f, 0.3f, 1.0f, 8, false},
        {48000.0f, 0.5f, 1.0f, 5, false},   // 8
        {48000.0f, 0.9f, 1.0f, 5, false},   // 1.5
        {44100.0f, 0.0f, 0.98f, 5, false},  // 58.8 to 0.998
        {44100.0f, 0.0f, 0.99f, 7, false},
        {44100.0f, 0.0f, 1.0f, 3, false},
        {44100.0f, 0.3f, 0.98f, 5, false},  // 16.9
        {44100.0f, 0.5f, 1.0f, 5, false},   // 7.35
        {44100.0f, 0.9f, 0.985f, 5, false}, // 1.39
        {44100.0f, 0.3f, 1.0f, 5, true},
        {48000.0f, 0.0f, 1.0f, 5, true},
    };
    constexpr int32_t kAfter = 4;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.from << " to " << c.to << " after " << c.before
                                        << (c.disabledJump ? ", off" : ""));
        cDegraderRig d;
        d.set("BitDepthEnable", 0.0f);
        d.set("SampleRate", c.from);
        const int32_t off = c.disabledJump ? 1 : 0;
        const cSignal input = cSignal::sine(2, 1000.0f, 0.5f, c.rate, c.before + off + kAfter);
        d.rig.feed("in", input);
        d.rig.prepare(c.rate);
        const cRunResult held = d.rig.run(c.before);
        const std::vector<float> heard(input.channels[0].begin(), input.channels[0].begin() + c.before * kFrames);
        ASSERT_NE(held.channel(0), heard) << "no hold before the jump";
        if (c.disabledJump) {
            d.set("Enable", 0.0f);
            d.rig.run(1);
        }
        d.set("SampleRate", c.to);
        d.set("Enable", 1.0f);
        const cRunResult run = d.rig.run(kAfter);
        EXPECT_EQ(run.allocations, 0);
        const size_t first = static_cast<size_t>((c.before + off) * kFrames);
        for (int32_t ch = 0; ch < 2; ++ch) {
            const std::vector<float>& in = input.channels[static_cast<size_t>(ch)];
            size_t wrong = 0;
            float error = 0.0f;
            for (size_t i = 0; i < run.channel(ch).size(); ++i) {
                const float e = std::fabs(run.channel(ch)[i] - in[first + i]);
                if (e != 0.0f) ++wrong;
                error = std::max(error, e);
            }
            EXPECT_EQ(wrong, 0u) << "channel " << ch << ": largest error " << error;
        }
    }
}

// After a batch that held nothing, the next batch's samples come from its own input: a hold
// that starts again (moved back, switched on again, or raised above a frame by the LFO) takes a
// fresh sample, never one held before. Bit reduction off.
TEST(SampleDegraderBlock, AHoldThatStartsAgainTakesAFreshSample) {
    struct cStep {
        int32_t batch;
        const char* param;
        float to;
    };
    const struct {
        const char* name;
        std::vector<std::pair<const char*, float>> settings;
        std::vector<cStep> steps;
        int32_t batches;
    } kCases[] = {
        {"moved to a frame and back", {{"SampleRate", 0.3f}}, {{5, "SampleRate", 1.0f}, {8, "SampleRate", 0.3f}}, 12},
        {"moved to a frame and to a longer hold",
         {{"SampleRate", 0.3f}},
         {{5, "SampleRate", 1.0f}, {7, "SampleRate", 0.0f}},
         10},
        {"switched off and on",
         {{"SampleRate", 0.3f}},
         {{5, "SampleRateEnable", 0.0f}, {7, "SampleRateEnable", 1.0f}},
         10},
        // A hold of 8 frames swept by 1/16 to 16: below a frame at the start and around the
        // lowest point of each cycle of 62.5 batches.
        {"swept below a frame by the LFO", {{"SampleRate", 0.5f}, {"LfoDepth", -1.0f}, {"LfoRate", 1.0f}}, {}, 130},
        // A square of 0.01 bar at 120 bpm (15 batches), smoothed over a few batches: the hold
        // falls below a frame from a long hold, its counter not yet run out.
        {"swept below a frame by a fast square LFO",
         {{"SampleRate", 0.5f}, {"LfoDepth", -1.0f}, {"LfoTempoSync", 1.0f}, {"LfoRate", 0.0f}, {"LfoShape", 2.0f}},
         {},
         130},
    };
    const float rate = 48000.0f;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cDegraderRig d;
        d.set("BitDepthEnable", 0.0f);
        for (const auto& setting : c.settings) d.set(setting.first, setting.second);
        const cSignal input = cSignal::sine(2, 1000.0f, 0.5f, rate, c.batches);
        d.rig.feed("in", input);
        d.rig.prepare(rate);
        std::vector<std::vector<float>> out(2);
        for (int32_t b = 0; b < c.batches; ++b) {
            for (const cStep& step : c.steps)
                if (step.batch == b) d.set(step.param, step.to);
            const cRunResult run = d.rig.run(1);
            ASSERT_EQ(run.allocations, 0);
            for (int32_t ch = 0; ch < 2; ++ch)
                out[static_cast<size_t>(ch)].insert(out[static_cast<size_t>(ch)].end(), run.channel(ch).begin(),
                                                    run.channel(ch).end());
        }
        int32_t unheld = 0, restarts = 0;
        bool heldNothing = false;
        for (int32_t b = 0; b < c.batches; ++b) {
            bool same = true;
            int32_t stale = 0;
            for (int32_t ch = 0; ch < 2; ++ch) {
                const float* in = input.channels[static_cast<size_t>(ch)].data() + b * kFrames;
                const float* o = out[static_cast<size_t>(ch)].data() + b * kFrames;
                for (int32_t i = 0; i < kFrames; ++i) {
                    same = same && o[i] == in[i];
                    // Fresh: a sample this batch has already heard.
                    if (std::find(in, in + i + 1, o[i]) == in + i + 1) ++stale;
                }
            }
            if (heldNothing) {
                EXPECT_EQ(stale, 0) << "frames of batch " << b
                                    << " not from its own input, after a batch that held nothing";
            }
            if (heldNothing && !same) ++restarts;
            if (same) ++unheld;
            heldNothing = same;
        }
        EXPECT_GT(unheld, 0);
        EXPECT_GT(restarts, 0);
    }
}

// At the top of SampleRate the hold is a frame or less, but the LFO and the transient analysis
// still scale it above a frame: a steady setting there keeps being swept. Bit reduction off;
// noise, so a held frame is one that repeats the frame before it.
TEST(SampleDegraderBlock, AtTheTopOfSampleRateTheLfoAndTheAnalysisStillSweepTheHold) {
    const struct {
        const char* name;
        float rate;
        float sampleRate;
        float lfoDepth;
        float attackDepth;
    } kCases[] = {
        {"LFO 0.7 at 48 kHz", 48000.0f, 1.0f, 0.7f, 0.5f},
        {"LFO -1 at 48 kHz", 48000.0f, 1.0f, -1.0f, 0.5f},
        {"LFO 0.7 at 44.1 kHz, 0.98", 44100.0f, 0.98f, 0.7f, 0.5f},
        {"analysis at 48 kHz", 48000.0f, 1.0f, 0.0f, 1.0f},
    };
    constexpr int32_t kBatches = 300;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cDegraderRig d;
        d.set("BitDepthEnable", 0.0f);
        d.set("SampleRate", c.sampleRate);
        d.set("LfoDepth", c.lfoDepth);
        d.set("LfoRate", 0.5f);
        d.set("AttackDepth", c.attackDepth);
        const cSignal input = cSignal::noise(2, 0.5f, kBatches);
        d.rig.feed("in", input);
        d.rig.prepare(c.rate);
        const cRunResult run = d.rig.run(kBatches);
        EXPECT_EQ(run.allocations, 0);
        int32_t held = 0;
        for (size_t i = 1; i < run.channel(0).size(); ++i)
            if (run.channel(0)[i] == run.channel(0)[i - 1]) ++held;
        EXPECT_GT(held, kBatches * kFrames / 10) << held << " of " << kBatches * kFrames << " frames held";
    }
}

// A long stay at the top of SampleRate, where each frame is taken as it comes, does not delay
// a longer hold once SampleRate moves down.
TEST(SampleDegraderBlock, ALongStayAtTheTopDoesNotDelayTheNextHold) {
    cDegraderRig d;
    d.set("BitDepthEnable", 0.0f);
    d.set("SampleRate", 1.0f);  // 0.92 frames at 44.1 kHz
    constexpr int32_t kTop = 2000;
    d.rig.feed("in", cSignal::noise(2, 0.5f, kTop + 1));
    d.rig.prepare(44100.0f);
    d.rig.run(kTop);
    d.set("SampleRate", 0.5f);  // 7.35 frames
    const cRunResult run = d.rig.run(1);
    EXPECT_LE(refreshes(run.channel(0), kFrames).size(), 9u);
}

// A hold switched off leaves nothing held behind: once the input turns silent the block sleeps.
TEST(SampleDegraderBlock, AHoldSwitchedOffSleepsInSilence) {
    cDegraderRig d;
    d.set("BitDepthEnable", 0.0f);
    d.set("SampleRate", 0.3f);
    cSignal input = cSignal::sine(2, 1000.0f, 0.5f, 48000.0f, 5);
    d.rig.feed("in", input.then(cSignal::silence(2, 4)));
    d.rig.prepare(48000.0f);
    d.rig.run(4);
    d.set("SampleRateEnable", 0.0f);
    d.rig.run(1);
    const cRunResult silent = d.rig.run(4);
    EXPECT_EQ(silent.gains, std::vector<float>(4, 0.0f));
}

TEST(SampleDegraderBlock, LfoDepthScalesByUpToSixteen) {
    // Shape 0 (a triangle) starts at +1: depth 1 multiplies, depth -1 divides.
    const struct {
        float depth;
        float bitDepth;
        float levels;
    } kCases[] = {{1.0f, 0.0f, 128.0f}, {-1.0f, 0.5f, 8.0f}, {-1.0f, 0.0f, 4.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.depth);
        cDegraderRig d;
        d.set("SampleRateEnable", 0.0f);
        d.set("BitDepth", c.bitDepth);
        d.set("LfoDepth", c.depth);
        const cSignal input = ramp(1, 1);
        cSignal twice = input;
        d.rig.feed("in", twice.then(input));
        d.rig.prepare(48000.0f);
        const cRunResult run = d.rig.run(1);
        for (size_t i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(run.channel(0)[i], quantised(input.channels[0][i], c.levels)) << i;
    }
    // The hold length: 8 frames x 16 = 128.
    cDegraderRig d;
    d.set("BitDepthEnable", 0.0f);
    d.set("SampleRate", 0.5f);
    d.set("LfoDepth", 1.0f);
    d.rig.feed("in", ramp(2, 1));
    d.rig.prepare(48000.0f);
    EXPECT_EQ(refreshes(d.rig.run(1).channel(0), 64), std::vector<int32_t>{0});
}

// The level count of the first batch, read from a ramp 0, 1/64, ... 63/64 as the inverse of
// its smallest quantised step (exact while the count stays below 64).
float firstBatchLevels(float iLfoDepth, float iAttackDepth) {
    cDegraderRig d;
    d.set("SampleRateEnable", 0.0f);
    d.set("BitDepth", 0.0f);  // 8 levels
    d.set("LfoDepth", iLfoDepth);
    d.set("AttackDepth", iAttackDepth);
    cSignal input = cSignal::constant(1, 0.0f, 1);
    for (int32_t i = 0; i < kFrames; ++i) input.channels[0][static_cast<size_t>(i)] = static_cast<float>(i) / 64.0f;
    d.rig.feed("in", input);
    d.rig.prepare(48000.0f);
    const cRunResult run = d.rig.run(1);
    float step = 1.0f;
    for (float v : run.channel(0))
        if (v > 0.0f) step = std::min(step, v);
    return 1.0f / step;
}

TEST(SampleDegraderBlock, LfoFloorHoldsBeforeTheTransientFactor) {
    // The LFO takes 8 levels to 0.5, which is raised to 4 before the attack factor T applies:
    // 4 T, half of the 8 T without the LFO (one floor after both steps gave max(0.5 T, 4)).
    const float withoutLfo = firstBatchLevels(0.0f, 0.625f);
    ASSERT_GT(withoutLfo, 16.0f);  // T above 2
    ASSERT_LT(withoutLfo, 64.0f);
    EXPECT_NEAR(firstBatchLevels(-1.0f, 0.625f), withoutLfo / 2.0f, withoutLfo * 1e-4f);
    EXPECT_EQ(firstBatchLevels(-1.0f, 0.5f), 4.0f);  // no analysis: the floor alone
}

TEST(SampleDegraderBlock, DisabledBatchClearsHeldValues) {
    // A hold of 100 frames: the second refresh falls at frame 36 of the third batch.
    cDegraderRig d;
    d.set("BitDepthEnable", 0.0f);
    d.set("SampleRate", 0.0f);
    d.rig.feed("in", cSignal::constant(2, 0.5f, 3));
    d.rig.prepare(75000.0f);
    EXPECT_EQ(d.rig.run(1).channel(0)[63], 0.5f);
    d.set("Enable", 0.0f);
    EXPECT_EQ(d.rig.run(1).channel(0)[5], 0.5f);  // passes through
    d.set("Enable", 1.0f);
    const cRunResult run = d.rig.run(1);
    EXPECT_EQ(run.channel(0)[35], 0.0f);
    EXPECT_EQ(run.channel(0)[36], 0.5f);
}

// The left channel's output in the batch of a burst on the right, after 40 steady batches.
float probeWithBurstOnRight(const std::string& iArgs) {
    cBlockRig rig;
    rig.set("NumInChannels", 1.0f);
    rig.create("cSampleDegrader", iArgs);
    rig.set("Blk_SampleRateEnable", 0.0f);
    rig.set("Blk_BitDepth", 0.0f);
    rig.set("Blk_AttackDepth", 1.0f);
    cSignal input = cSignal::constant(2, 0.3f, 41);
    for (size_t i = 0; i < 40 * 64; ++i) input.channels[1][i] = 0.0f;
    rig.feed("in", input);
    rig.prepare(48000.0f);
    const cRunResult run = rig.run(41);
    EXPECT_TRUE(run.allFinite());
    return run.channel(0)[40 * 64 + 32];
}

TEST(SampleDegraderBlock, TransientAnalysisFollowsChannelArgument) {
    // An attack depth raises the levels when the right channel is analysed; otherwise the
    // left channel gives what an analysis of the left alone gives.
    const float leftOnly = probeWithBurstOnRight("ch,1");
    const struct {
        std::string args;
        bool right;
    } kCases[] = {{"", true},
                  {"ch,2", true},
                  {"ch,x", false},
                  {"ch,in", false},  // "NumInChannels" 1
                  {"ch,99999999999", false},
                  {"mono", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const float probe = probeWithBurstOnRight(c.args);
        if (c.right) {
            EXPECT_GT(probe, leftOnly);
        } else {
            EXPECT_EQ(probe, leftOnly);
        }
    }
}

TEST(SampleDegraderBlock, NanBurstClearsWithinOneBatch) {
    for (float holdOn : {0.0f, 1.0f}) {
        SCOPED_TRACE(holdOn);
        cDegraderRig d;
        d.set("SampleRateEnable", holdOn);
        d.set("SampleRate", 0.2f);
        d.set("LfoDepth", 0.5f);
        d.set("LfoShape", 4.0f);
        d.set("AttackDepth", 0.8f);
        d.set("DecayDepth", 0.2f);
        cSignal input = cSignal::noise(2, 0.5f, 6);
        input.channels[0][130] = std::numeric_limits<float>::quiet_NaN();
        input.channels[1][140] = std::numeric_limits<float>::infinity();
        d.rig.feed("in", input);
        d.rig.prepare(48000.0f);
        const cRunResult run = d.rig.run(6);
        // The quantiser passes the NaN on: that batch answers zeros. The hold may skip it.
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 128; i < 192; ++i) {
                ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << i;
                if (holdOn == 0.0f) {
                    ASSERT_EQ(run.channel(ch)[i], 0.0f) << i;
                }
            }
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 192; i < 384; ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << i;
        EXPECT_GT(rms(run.slice(0, 192)), 0.05);
    }
}

TEST(SampleDegraderBlock, ParameterSweep) {
    for (const char* args : {"", "mono", "ch,in", "sidechain,ch,1"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cSampleDegrader";
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        EXPECT_EQ(params, 12u);
    }
}

} // namespace
