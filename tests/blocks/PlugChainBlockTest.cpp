/*
 * Runs the block "cPlugChain" batch by batch in a test rig and checks what comes out: samples,
 * batch gains, parameter values and listeners. A tab-separated text table describes the chain, and
 * names in it become raw parameters under the prefix "Blk_". The usual order is to create the
 * block, feed its port "in", prepare it at a sample rate and run it, with parameter changes made
 * between runs. A batch holds 64 frames, so expected positions and times are worked out in steps
 * of 64. The fixture keeps a trace capture open around each test and empties the pending alerts
 * afterwards.
 */
#include "AEPlugChain.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TQExceptions.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace BlockTest;

namespace {

const std::string kHead = "plug\tparam\tvalue\tmin\tmax\tscale\n";
// Three plugs: a gain, a low-pass and a saturating limiter with its meter.
const std::string kThreePlugs = kHead +
                                "gain\tgain\tvol\t0\t2\n"
                                "lp6\tfreq\ttone\t20\t20000\tlog\n"
                                "satLimit\tthreshold\tthresh\t-24\t0\n"
                                "-\t<0\tmeter\t-60\t0\n";
// Both values are numbers, so the delay is fixed at 10 ms and has no "Blk_" parameter. The "-" row
// goes on with the plug of the row above.
const std::string kDelay = kHead + "delay\tmaxTime\t100\n-\ttime\t10\n";

class PlugChainBlock : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so alerts delivered here still fall within
    // the lifetime of fQuiet.
    void TearDown() override {
        // One call may not be enough, so it repeats until the function returns false; leftovers
        // could otherwise surface in a later test.
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

TEST_F(PlugChainBlock, HeadsChooseChannelsAndTable) {
    const std::string table = kHead + "gain\tgain\t0.5\n";
    const struct {
        std::string args;
        int32_t channels;
    } kCases[] = {
        {"mono," + table, 1},
        {"stereo," + table, 2},
        {table, 2},
        // A heading that begins with "mono" but not "mono,": one channel, the whole text is the table.
        {"monoplug\tparam\tvalue\ngain\tgain\t0.5\n", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args.substr(0, 12));
        cBlockRig rig;
        Block::pBlock block = rig.create("cPlugChain", c.args);
        EXPECT_EQ(block->getClassName(), "cPlugChain");
        const Block::pPortManager ports = block->getPortManager();
        // The port ids are the same for one and two channels; the heading changes just the channel
        // count.
        EXPECT_EQ(ports->getPortIds(), (std::vector<int32_t>{0, 1000}));
        EXPECT_EQ(ports->getPortChannels(ports->getPortId("out")), c.channels);
        rig.feed("in", cSignal::constant(c.channels, 0.8f, 2));
        rig.prepare(48000.0f);
        const cRunResult run = rig.run(2);
        // Frame 70 is frame 6 of the second batch: 0.8 x 0.5 = 0.4, compared exactly.
        for (int32_t ch = 0; ch < c.channels; ++ch) EXPECT_EQ(run.channel(ch)[70], 0.4f);
    }
}

TEST_F(PlugChainBlock, CreationFunctionTracesItsSignature) {
    // Opened before the block is created, because the expected lines are traced during creation.
    MarzelTest::cTraceCapture trace(true);
    cBlockRig rig;
    rig.create("cPlugChain", kHead + "gain\tgain\t1\n");
    EXPECT_TRUE(trace.saw("Creating block: cPlugChain"));
    EXPECT_TRUE(trace.saw("Block::pBlock Block::createPlugChainBlock(const Block::cCreateArguments &)"));
    EXPECT_TRUE(trace.saw("{"));
    EXPECT_TRUE(trace.saw("}"));
}

TEST_F(PlugChainBlock, BatchGainsAreAppliedFirst) {
    cBlockRig rig;
    rig.create("cPlugChain", kHead + "gain\tgain\t1\n");
    cSignal input = cSignal::constant(2, 0.8f, 4);
    // One gain per batch. Batch 1 (frames 64 to 127) becomes 0.8 x 0.5 = 0.4 and leaves with gain
    // 1, as the factor is already in its samples. Gain 0 stays 0 and marks a silent batch.
    input.gains = {0.0f, 0.5f, 1.0f, 0.0f};
    rig.feed("in", input);
    rig.prepare(48000.0f);
    const cRunResult run = rig.run(4);
    EXPECT_EQ(run.gains, (std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(run.channel(0)[64], 0.4f);
    EXPECT_EQ(run.channel(1)[127], 0.4f);
    EXPECT_EQ(run.channel(0)[128], 0.8f);
    EXPECT_EQ(run.allocations, 0);
}

// A chain that mutes a sounding input keeps being pulled: opened again, it is heard.
TEST_F(PlugChainBlock, MutedChainIsHeardAgainOnceOpened) {
    cBlockRig rig;
    rig.create("cPlugChain", kHead + "gain\tgain\tvol\t0\t2\n");
    rig.feed("in", cSignal::constant(2, 0.8f, 400));
    rig.set("Blk_vol", 0.0f);
    rig.prepare(48000.0f);
    const cRunResult muted = rig.run(8);
    EXPECT_EQ(muted.peak(), 0.0f);
    rig.set("Blk_vol", 0.5f);
    // 300 batches are 19200 frames, or 0.4 s at 48 kHz. Only the last sample is checked, with a
    // tolerance, so the gain has time to reach 1. The 400 batches fed outlast both runs.
    const cRunResult opened = rig.run(300);
    EXPECT_NEAR(opened.channel(0).back(), 0.8f, 1e-3f);
    EXPECT_NEAR(opened.channel(1).back(), 0.8f, 1e-3f);
}

TEST_F(PlugChainBlock, FeedbackEverySixteenthBatchWhileTheEditorIsOpen) {
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        cBlockRig rig;
        rig.create("cPlugChain", kThreePlugs);
        rig.feed("in", cSignal::noise(2, 0.5f, 64));
        rig.prepare(48000.0f);
        rig.set("GuiWindowIsOpen", open ? 1.0f : 0.0f);
        std::vector<int> written;
        for (int batch = 1; batch <= 40; ++batch) {
            // -1 lies outside the raw range 0 to 1, so any value the block publishes replaces it
            // visibly. It is set again before each batch to catch every write.
            rig.set("Blk_meter", -1.0f);
            const cRunResult run = rig.run(1);
            EXPECT_EQ(run.allocations, 0);
            if (rig.get("Blk_meter") != -1.0f) written.push_back(batch);
        }
        // The next report would come at batch 48, beyond the 40 run here.
        EXPECT_EQ(written, open ? (std::vector<int>{16, 32}) : std::vector<int>{});
    }
}

TEST_F(PlugChainBlock, MeterFallsWhenTheInputStops) {
    // The limiter's meter decays 48 dB per 500 ms on silence. The block is pulled on through
    // true silence (zeros at gain 1) while the meter moves, down through its range to the
    // bottom; then it answers silence again. Closed, the editor lets it sleep; opened again,
    // it wakes the block.
    cBlockRig rig;
    rig.create("cPlugChain", kHead + "satLimit\tthreshold\tthresh\t-24\t0\n-\t<0\tmeter\t-60\t0\n");
    rig.feed("in", cSignal::noise(2, 0.5f, 32));
    rig.set("Blk_thresh", 0.0f);  // -24 dB: the noise saturates
    rig.prepare(48000.0f);
    rig.set("GuiWindowIsOpen", 1.0f);
    // Uses up all the noise and ends on a reporting batch, so each later round of 16 batches holds
    // exactly one report.
    rig.run(32);
    float previous = rig.get("Blk_meter");
    ASSERT_EQ(previous, 1.0f);
    int32_t inRange = 0;
    // A round is 1024 frames, about 21.3 ms, in which the meter falls about 2 dB. Its 60 dB range
    // therefore takes about 30 of the 60 rounds.
    for (int32_t round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(rig.run(16).peak(), 0.0f);
        const float now = rig.get("Blk_meter");
        EXPECT_LE(now, previous);
        // Counts the reports strictly between top and bottom, which shows a gradual fall and not a
        // single jump to 0.
        inRange += now > 0.0f && now < 1.0f;
        previous = now;
    }
    EXPECT_GT(inRange, 10);
    EXPECT_EQ(previous, 0.0f);
    rig.run(32);
    EXPECT_EQ(rig.run(32).gains, std::vector<float>(32, 0.0f));

    rig.refeed("in", cSignal::noise(2, 0.5f, 32));
    rig.run(32);
    rig.set("GuiWindowIsOpen", 0.0f);
    EXPECT_EQ(rig.run(48).gains, std::vector<float>(48, 0.0f));
    // The meter must still stand at the top after the silent batches; otherwise the final 0 would
    // not prove that opening the editor woke the block.
    ASSERT_EQ(rig.get("Blk_meter"), 1.0f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.run(60 * 16);
    EXPECT_EQ(rig.get("Blk_meter"), 0.0f);
}

TEST_F(PlugChainBlock, ResetCounterClearsTheDelayByTheNextBatch) {
    // An impulse at frame 0 comes out 10 ms (480 frames, batch 7) later, unless the counter
    // changes in between; setting it to its current value does nothing.
    const struct {
        const char* name;
        float counterAfterBatch2;
        bool impulseOut;
    } kCases[] = {{"no change", 0.0f, true}, {"new value", 3.0f, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cBlockRig rig;
        // Set before creation so that the block starts from a known counter, and writing 0 again
        // later is truly no change.
        rig.set("FX_ResetCounter", 0.0f);
        rig.create("cPlugChain", kDelay);
        rig.feed("in", cSignal::impulse(2, 12, 0, 1.0f));
        rig.prepare(48000.0f);
        cRunResult first = rig.run(2);
        rig.set("FX_ResetCounter", c.counterAfterBatch2);
        cRunResult rest = rig.run(10);
        EXPECT_EQ(onset(first.channel(0), 0.5f), -1);
        // The second run starts 128 frames in, so the impulse due at frame 480 is found at 352. A
        // result of -1 means that nothing reached the threshold.
        EXPECT_EQ(onset(rest.channel(0), 0.5f), c.impulseOut ? 480 - 128 : -1);
        EXPECT_EQ(rest.allocations, 0);
    }
}

TEST_F(PlugChainBlock, TableErrorLeavesCreateBlockWithTheChainsText) {
    cBlockRig rig;
    const std::string table = kHead + "gain\tgain\tvol\t0\t2\nnosuch\tx\t1\n";
    try {
        rig.create("cPlugChain", table);
        FAIL() << "no error";
    } catch (const xTQFormatException& e) {
        // The heading counts as row 1, which puts "nosuch" in row 3. The valid gain row comes
        // before it, so "Blk_vol" has already been made when creation fails.
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: proc (cannot find plug: nosuch) (row 3, column 1)");
    }
    // Nothing of the failed block listens any more.
    EXPECT_TRUE(rig.exists("Blk_vol"));
    EXPECT_EQ(rig.notificationsFor("Blk_vol"), 0);
    EXPECT_FALSE(rig.exists("FX_ResetCounter"));  // made after the chain
}

TEST_F(PlugChainBlock, OutputIsTheChainsOwnProcess) {
    const float gains[] = {1.0f, 1.0f, 0.5f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    cBlockRig rig;
    rig.create("cPlugChain", kThreePlugs);
    cSignal input = cSignal::noise(2, 0.9f, 8, 3);
    input.gains.assign(std::begin(gains), std::end(gains));
    rig.feed("in", input);
    rig.set("Blk_vol", 0.7f);
    rig.set("Blk_tone", 0.6f);
    rig.set("Blk_thresh", 0.3f);
    rig.prepare(48000.0f);
    const cRunResult run = rig.run(8);

    // The same chain on its own, fed the same samples with the gains applied first.
    cBlockRig other;
    // A second rig supplies a separate store, so the reference chain shares no parameters with the
    // block under test.
    Model::pStore store = other.fStore;
    auto chain =
        scAEPlugChain::CreateFromString(L"proc", kThreePlugs, true, "P_", store, other.fBlockParamHandle, false, false);
    // As in the block: prepared first, the values arrive with the first batch's flush.
    chain->ResetAudio(48000.0f, 64, true);
    other.set("P_vol", 0.7f);
    other.set("P_tone", 0.6f);
    other.set("P_thresh", 0.3f);
    store->flushNotificationQueue(other.fBlockParamHandle);
    for (int b = 0; b < 8; ++b) {
        float left[64], right[64];
        for (int i = 0; i < 64; ++i) {
            // Gain 0 writes a plain 0 instead of multiplying, since a negative sample times 0
            // would give -0.
            left[i] = gains[b] == 0.0f ? 0.0f : input.channels[0][static_cast<size_t>(b * 64 + i)] * gains[b];
            right[i] = gains[b] == 0.0f ? 0.0f : input.channels[1][static_cast<size_t>(b * 64 + i)] * gains[b];
        }
        bool silent = gains[b] == 0.0f;
        chain->Process(64, false, silent, left, right);
        // The flag is read after Process, and a sounding batch is expected at gain 1 even where
        // the input gain was 0.5.
        EXPECT_EQ(run.gains[static_cast<size_t>(b)], silent ? 0.0f : 1.0f) << b;
        if (silent) continue;
        for (int i = 0; i < 64; ++i) {
            // Process works in place, so left and right now hold the reference output. Equality is
            // exact: the block may add no arithmetic of its own beyond the batch gain.
            ASSERT_EQ(run.channel(0)[static_cast<size_t>(b * 64 + i)], left[i]) << b << " " << i;
            ASSERT_EQ(run.channel(1)[static_cast<size_t>(b * 64 + i)], right[i]) << b << " " << i;
        }
    }
    dumpWav("plugchain-three-plugs", run, 48000);
}

TEST_F(PlugChainBlock, DestroyedBlockLeavesNoListener) {
    cBlockRig rig;
    rig.create("cPlugChain", kThreePlugs);
    rig.feed("in", cSignal::noise(2, 0.5f, 4));
    rig.prepare(48000.0f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.run(4);
    // These counts must be above 0 first, or the zeros after the release would prove nothing.
    EXPECT_GT(rig.notificationsFor("Blk_vol"), 0);
    EXPECT_GT(rig.notificationsFor("FX_ResetCounter"), 0);
    EXPECT_GT(rig.notificationsFor("GuiWindowIsOpen"), 0);
    rig.release();
    for (const char* name : {"Blk_vol", "Blk_tone", "Blk_thresh", "FX_ResetCounter", "GuiWindowIsOpen"})
        EXPECT_EQ(rig.notificationsFor(name), 0) << name;
    EXPECT_TRUE(rig.fDriveManager->getDriverMap().empty());
}

TEST_F(PlugChainBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cPlugChain";
    // The extra row adds a fifth parameter, a delay time that can move while the chain runs.
    sweep.args = kThreePlugs + "delay\ttime\tdtime\t0\t500\n";
    size_t params = 0;
    const std::vector<std::string> failures = sweepParameters(sweep, &params);
    EXPECT_EQ(params, 5u);  // vol, tone, thresh, meter, dtime
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    cSweepCase mono = sweep;
    // The arguments begin with the table heading, so "mono," in front of them selects one channel
    // and leaves the table as it was.
    mono.args = "mono," + sweep.args;
    for (const std::string& failure : sweepParameters(mono)) ADD_FAILURE() << failure;
}

} // namespace
