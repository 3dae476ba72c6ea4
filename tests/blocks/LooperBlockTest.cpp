/*
 * Checks a sample-playing block by handing it sample data under a token and comparing the rendered
 * frames exactly with known ramps. A test builds a rig, creates the block, prepares it, publishes
 * samples and then runs batches of 64 frames. A hand-over takes effect at the next batch, and the
 * block acknowledges it in "Blk_SampleSourcePtrCount". That counter and the play position carry on
 * from one run to the next, so the order of runs and hand-overs within a test matters.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "SampleHandOver.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class LooperBlock : public ::testing::Test {
protected:
    // Drains the queued alerts until none was delivered, so that one test's alerts do not reach
    // the next. The capture below is a member and outlives this call, so it is still in place
    // while they are delivered.
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

// Both ends of a range are included and the ranges are joined in order: {{64, 99}, {0, 27}} gives
// 36 + 28 = 64 frames, one batch across a loop end. Indexes are not checked against the size.
std::vector<float> framesOf(const std::vector<float>& iSamples, std::vector<std::pair<int32_t, int32_t>> iRanges) {
    std::vector<float> result;
    for (const auto& [first, last] : iRanges)
        for (int32_t i = first; i <= last; ++i) result.push_back(iSamples[static_cast<size_t>(i)]);
    return result;
}

TEST_F(LooperBlock, PlaysFrameExactAcrossTheLoopEnd) {
    cSampleHandOver samples;
    cBlockRig rig;
    rig.create("cLooper", "");
    rig.prepare(48000.0f);
    samples.publishTo(rig, {rampSamples(100), rampSamples(100, 1000.0f)});
    const cRunResult run = rig.run(2);
    const std::vector<float> left = rampSamples(100);
    const std::vector<float> right = rampSamples(100, 1000.0f);
    EXPECT_EQ(run.slice(0, 0, 64), framesOf(left, {{0, 63}}));
    EXPECT_EQ(run.slice(0, 64, 64), framesOf(left, {{64, 99}, {0, 27}}));
    EXPECT_EQ(run.slice(1, 64, 64), framesOf(right, {{64, 99}, {0, 27}}));
    EXPECT_EQ(run.gains, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(run.allocations, 0);
}

TEST_F(LooperBlock, ChannelCases) {
    // The expected batch of 64 frames spells out the wraps: a 40-frame loop gives 40 + 24, and 50
    // against 30 frames gives 30 + 30 + 4 on both sides.
    const struct {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::vector<float> left, right;  // the first batch
    } kCases[] = {
        {"mono feeds both sides", {rampSamples(40)}, framesOf(rampSamples(40), {{0, 39}, {0, 23}}),
         framesOf(rampSamples(40), {{0, 39}, {0, 23}})},
        {"a shorter right channel gives the shorter loop", {rampSamples(50), rampSamples(30, 500.0f)},
         framesOf(rampSamples(50), {{0, 29}, {0, 29}, {0, 3}}), framesOf(rampSamples(30, 500.0f), {{0, 29}, {0, 29}, {0, 3}})},
        {"a third channel is not played", {rampSamples(64), rampSamples(64, 100.0f), rampSamples(64, 200.0f)},
         rampSamples(64), rampSamples(64, 100.0f)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cSampleHandOver samples;
        cBlockRig rig;
        rig.create("cLooper", "");
        rig.prepare(44100.0f);
        samples.publishTo(rig, c.channels);
        const cRunResult run = rig.run(1);
        EXPECT_EQ(run.channel(0), c.left);
        EXPECT_EQ(run.channel(1), c.right);
    }
}

TEST_F(LooperBlock, TheSameTokenDoesNotRestartANewOneDoes) {
    cSampleHandOver samples;
    cBlockRig rig;
    rig.create("cLooper", "");
    rig.feedMidi("inMidi", {{1, 0, 0x90, 60, 100}, {1, 3, 0x80, 60, 0}});  // discarded
    rig.prepare(44100.0f);
    const uint64_t first = samples.publishTo(rig, {rampSamples(100)});
    rig.run(1);
    // The same token again: the count stays at 1 and play goes on at frame 64, where the first
    // batch ended.
    cSampleHandOver::handTo(rig, first);
    EXPECT_EQ(rig.run(1).slice(0, 0, 64), framesOf(rampSamples(100), {{64, 99}, {0, 27}}));
    EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 1.0f);

    samples.publishTo(rig, {rampSamples(100, 7.0f)});
    EXPECT_EQ(rig.run(1).slice(0, 0, 64), rampSamples(64, 7.0f));
    EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 2.0f);

    // A record that names nothing is an empty list: silence, acknowledged like a sample.
    cSampleHandOver::writeBytes(rig, "");
    EXPECT_EQ(rig.run(1).gains, std::vector<float>{0.0f});
    EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 3.0f);
}

TEST_F(LooperBlock, SampleHandedOverWhileSilentPlaysInTheNextBatch) {
    // The usual order: the graph runs silent (and so is no longer pulled) before the editor
    // hands a sample over; the hand-over wakes the block.
    cSampleHandOver samples;
    cBlockRig rig;
    rig.create("cLooper", "");
    rig.prepare(48000.0f);
    EXPECT_EQ(rig.run(4).gains, std::vector<float>(4, 0.0f));
    samples.publishTo(rig, {rampSamples(100, 1.0f)});
    const cRunResult run = rig.run(1);
    EXPECT_EQ(run.gains, std::vector<float>{1.0f});
    EXPECT_EQ(run.channel(0), rampSamples(64, 1.0f));
    EXPECT_EQ(rig.get("Blk_SampleSourcePtrCount"), 1.0f);
}

TEST_F(LooperBlock, JoinsTheParameterSweep) {
    cSampleHandOver samples;
    // Published without a rig, since the sweep supplies its own through the afterCreate hook,
    // which hands over this one token.
    const uint64_t token = samples.publish({sineSamples(1000, 100.0f), sineSamples(700, 70.0f)});
    cSweepCase sweep;
    sweep.className = "cLooper";
    sweep.audioInputs = {};
    sweep.midiInputs = {"inMidi"};
    sweep.afterCreate = [token](cBlockRig& ioRig) { cSampleHandOver::handTo(ioRig, token); };
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
