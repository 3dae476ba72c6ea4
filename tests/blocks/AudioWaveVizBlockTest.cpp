#include "BlockContainer.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class AudioWaveVizBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

struct cVizBench {
    explicit cVizBench(const cSignal& iInput, const std::string& iArgs = "") {
        rig.create("cAudioWaveViz", iArgs);
        rig.feed("in", iInput);
    }
    float index() const { return rig.get("Blk_AudioVizHistory"); }
    float element(int iNumber) const { return rig.get("Blk_AudioVizHistory_" + std::to_string(iNumber)); }
    float ticks() const { return rig.get("Blk_NonSilenceTick"); }
    cBlockRig rig;
};

TEST_F(AudioWaveVizBlock, PointsAndTheDroppedExcess) {
    // 512 frames at 44.1 kHz: 8 batches a point. 557 at 48 kHz: 9 batches, and the 19 frames
    // beyond are dropped, so 900 batches make exactly 100 points (carried, they would make 103).
    const struct {
        float rate;
        int32_t batchesPerPoint;
    } kCases[] = {{44100.0f, 8}, {48000.0f, 9}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const cSignal noise = cSignal::noise(2, 0.5f, 900);
        cVizBench bench(noise);
        bench.rig.prepare(c.rate);
        bench.rig.run(c.batchesPerPoint - 1);
        EXPECT_EQ(bench.index(), 0.0f);
        bench.rig.run(1);
        EXPECT_EQ(bench.index(), 1.0f);
        float peak = 0.0f;
        for (const auto& channel : noise.channels)
            for (size_t i = 0; i < static_cast<size_t>(c.batchesPerPoint) * 64; ++i) peak = std::max(peak, std::fabs(channel[i]));
        EXPECT_EQ(bench.element(2), peak);
        bench.rig.run(900 - c.batchesPerPoint);
        EXPECT_EQ(bench.index(), static_cast<float>(900 / c.batchesPerPoint));
        EXPECT_EQ(bench.ticks(), 900.0f);
    }
}

TEST_F(AudioWaveVizBlock, AudioPassesAndSilenceDoesNotTick) {
    const cSignal input = cSignal::noise(2, 0.5f, 4).then(cSignal::silence(2, 3)).then(cSignal::constant(2, 0.0f, 2));
    cVizBench bench(input);
    bench.rig.prepare(44100.0f);
    const cRunResult run = bench.rig.run(9);
    EXPECT_EQ(run.allocations, 0);
    EXPECT_EQ(bench.ticks(), 6.0f);  // the zero batches count, the silent ones do not
    for (int32_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < 4 * 64; ++i) ASSERT_EQ(run.channel(ch)[i], input.channels[static_cast<size_t>(ch)][i]);
}

TEST_F(AudioWaveVizBlock, OutputGainAndLimit) {
    const struct {
        float gain, limit, written;
    } kCases[] = {{2.0f, 0.0f, 1.5f}, {2.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 0.75f}, {-2.0f, 1.0f, 0.0f}, {NAN, 0.0f, 0.75f},
                  {INFINITY, 0.0f, 3.4028235e38f * 0.75f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.gain) + " " + std::to_string(c.limit));
        cSignal input = cSignal::constant(2, 0.25f, 8);
        input.channels[0][100] = -0.75f;
        cVizBench bench(input, "16");
        bench.rig.set("Blk_GainOutput", c.gain);
        bench.rig.set("Blk_LimitEnable", c.limit);
        bench.rig.prepare(44100.0f);
        bench.rig.run(8);
        EXPECT_EQ(bench.element(2), c.written);
    }
}

TEST_F(AudioWaveVizBlock, NewPointDurationRestartsTheCount) {
    // Three batches (the loudest sample in the first), then 256-frame points: the count starts
    // again, the peak so far stays, and the point ends four batches later.
    cSignal input = cSignal::constant(2, 0.1f, 12);
    input.channels[1][10] = 0.9f;
    cVizBench bench(input);
    bench.rig.prepare(44100.0f);
    bench.rig.run(3);
    bench.rig.set("Blk_AudioVizHistoryMsPP", 256.0f / 44.1f);
    bench.rig.run(3);
    EXPECT_EQ(bench.index(), 0.0f);
    bench.rig.run(1);
    EXPECT_EQ(bench.index(), 1.0f);
    EXPECT_EQ(bench.element(2), 0.9f);
    bench.rig.run(4);
    EXPECT_EQ(bench.index(), 2.0f);
    EXPECT_EQ(bench.element(3), 0.1f);
    // Values that are not a positive finite duration give the default, 512 frames.
    for (const float ms : {0.0f, -3.0f, NAN, INFINITY}) {
        SCOPED_TRACE(ms);
        cVizBench other(cSignal::constant(2, 0.1f, 16));
        other.rig.set("Blk_AudioVizHistoryMsPP", ms);
        other.rig.prepare(44100.0f);
        other.rig.run(7);
        EXPECT_EQ(other.index(), 0.0f);
        other.rig.run(1);
        EXPECT_EQ(other.index(), 1.0f);
    }
}

TEST_F(AudioWaveVizBlock, ResetTriggerClearsAndTicksOnce) {
    cVizBench bench(cSignal::constant(2, 0.5f, 200), "10");
    bench.rig.prepare(44100.0f);
    bench.rig.run(8 * 13);
    EXPECT_EQ(bench.index(), 3.0f);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(bench.element(n), 0.5f);
    // Disabled, so only the trigger moves the tick.
    bench.rig.set("Blk_Enable", 0.0f);
    bench.rig.set("Blk_ResetVizVectorTrig", 1.0f);
    bench.rig.run(1);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(bench.element(n), 0.0f);
    EXPECT_EQ(bench.index(), 3.0f);
    EXPECT_EQ(bench.rig.get("Blk_ResetVizVectorTrig"), 0.0f);
    EXPECT_EQ(bench.ticks(), 105.0f);
    bench.rig.run(2);  // the trigger's return to 0 does nothing
    EXPECT_EQ(bench.ticks(), 105.0f);
}

// A host's restart in the middle of a point: the points that follow are those of a block that
// heard only silence before (a loud sound before the restart neither shows in the first point
// after it nor shortens it); the points published before it stay in the history.
TEST_F(AudioWaveVizBlock, ARestartStartsTheNextPointAfresh) {
    const auto points = [](bool iLoudBefore) {
        // 512-frame points: a point and 3 batches of the next before the restart, loud or silent.
        cSignal input = cSignal::constant(2, 0.5f, 8);
        input.then(iLoudBefore ? cSignal::noise(2, 0.9f, 3) : cSignal::silence(2, 3));
        input.then(cSignal::constant(2, 0.1f, 16));
        cVizBench bench(input, "4");
        bench.rig.prepare(44100.0f);
        bench.rig.run(11);
        bench.rig.onAudioThread([&] { Block::restartWithPorts(*bench.rig.fBlock); });
        std::vector<std::vector<float>> published;  // index and elements, after each batch
        for (int32_t b = 0; b < 16; ++b) {
            bench.rig.run(1);
            published.push_back({bench.index()});
            for (int n = 1; n <= 4; ++n) published.back().push_back(bench.element(n));
        }
        return published;
    };
    const std::vector<std::vector<float>> silent = points(false);
    EXPECT_EQ(silent[6], (std::vector<float>{1.0f, 0.0f, 0.5f, 0.0f, 0.0f}));  // the point from before stays
    EXPECT_EQ(silent[7], (std::vector<float>{2.0f, 0.0f, 0.5f, 0.1f, 0.0f}));
    EXPECT_EQ(points(true), silent);
}

TEST_F(AudioWaveVizBlock, IndexLeftOutsideTheRing) {
    const struct {
        float index;
        int element;
    } kCases[] = {{-6.0f, 4}, {2.9f, 4}, {NAN, 1 + 1}, {7.0f, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.index);
        cVizBench bench(cSignal::constant(2, 0.5f, 8), "4");
        bench.rig.set("Blk_AudioVizHistory", c.index);
        bench.rig.prepare(44100.0f);
        bench.rig.run(8);
        for (int n = 1; n <= 4; ++n) EXPECT_EQ(bench.element(n), n == c.element ? 0.5f : 0.0f) << n;
        EXPECT_EQ(bench.index(), static_cast<float>(c.element - 1));
    }
}

TEST_F(AudioWaveVizBlock, Arguments) {
    const struct {
        const char* args;
        int size;  // 0: refused
    } kCases[] = {{"", 300}, {"7", 7}, {" 12abc", 12}, {"10000", 10000}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"10001", 0},
                  {"99999999999", 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig::cOptions options;
        options.maxObjects = 20000;  // a full history beside the engine's objects
        cBlockRig rig(options);
        if (c.size == 0) {
            try {
                rig.create("cAudioWaveViz", c.args);
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("cAudioWaveViz() History size outside 1..10000: \"") + c.args + "\"");
            }
            EXPECT_FALSE(rig.exists("Blk_AudioVizHistory"));
            continue;
        }
        rig.create("cAudioWaveViz", c.args);
        EXPECT_TRUE(rig.exists("Blk_AudioVizHistory_" + std::to_string(c.size)));
        EXPECT_FALSE(rig.exists("Blk_AudioVizHistory_" + std::to_string(c.size + 1)));
        EXPECT_EQ(rig.get("Blk_AudioVizHistory.SizeMax"), static_cast<float>(c.size));
    }
}

TEST_F(AudioWaveVizBlock, ParameterSweep) {
    for (const char* args : {"3"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cAudioWaveViz";
        sweep.args = args;
        for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
    }
}

} // namespace
