/*
 * Checks the compressor block against numbers worked out from its parameter curves. Most tests go
 * through runComp, which builds a new rig, feeds the input and an optional key, sets the
 * parameters, runs a number of 64-frame batches and checks that nothing was allocated. gainDb then
 * turns output against a constant input into a gain, and timeTo63 turns a gain curve into a time
 * constant. The meter and listener tests drive a rig directly because they need steps between
 * batches, and the last test hands the block to the shared parameter sweep.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "SoxRun.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 48000.0f;

class SimpleCompBlock : public ::testing::Test {
protected:
    // Loops until the call returns false, so alerts from one test don't reach the next.
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

// Amplitude decibels: -20 dB gives 0.1.
float fromDb(double iDb) { return static_cast<float>(std::pow(10.0, iDb / 20.0)); }

cRunResult runComp(const std::string& iArgs, const cSignal& iInput, const std::map<std::string, float>& iParams,
                   int32_t iBatches, const cSignal* iKey = nullptr) {
    cBlockRig rig;
    rig.create("cSimpleComp", iArgs);
    rig.feed("in", iInput);
    if (iKey != nullptr) rig.feed("insidechain", *iKey);
    // Parameter names come without the block prefix. Input, key and parameters are all in place
    // before prepare, so no detector state from other settings enters the run.
    for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
    rig.prepare(kRate);
    cRunResult run = rig.run(iBatches);
    EXPECT_EQ(run.allocations, 0);
    return run;
}

// The gain in dB of sample i of a channel fed the constant iIn.
double gainDb(const cRunResult& iRun, int32_t iChannel, size_t iAt, float iIn) {
    // iIn must not be 0. The absolute values make the result independent of sign: 0.05 out for 0.1
    // in is -6.02 dB.
    return toDb(std::fabs(iRun.channel(iChannel)[iAt]) / std::fabs(iIn));
}

TEST_F(SimpleCompBlock, DefaultsAndBypassPassAtUnity) {
    const cSignal input = cSignal::sine(2, 997.0f, 0.5f, kRate, 20);
    const struct {
        std::map<std::string, float> params;
        float tolerance;
    } kCases[] = {{{}, 1e-6f}, {{{"Enable", 0.99f}, {"Threshold", 1.0f}}, 0.0f}, {{{"Enable", 0.0f}, {"Ratio", 1.0f}}, 0.0f}};
    // Defaults may differ by rounding, while the two disabled cases must match exactly. Enable at
    // 0.99 counts as off, so the extreme threshold or ratio beside it must have no effect.
    for (const auto& c : kCases) {
        const cRunResult run = runComp("", input, c.params, 20);
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < run.channel(ch).size(); ++i)
                ASSERT_NEAR(run.channel(ch)[i], input.channels[static_cast<size_t>(ch)][i], c.tolerance) << i;
    }
}

TEST_F(SimpleCompBlock, SlopeAndMakeUp) {
    // Threshold -24 dB, ratio 8^0.5: slope 1/2^1.5 - 1 = -0.6464466, make-up 0.25 x -24 x slope
    // = 3.8787 dB. Below the threshold only the make-up applies; above it every dB over the
    // threshold takes the slope off.
    const struct {
        double levelDb, gain;
    } kCases[] = {{-40.0, 3.8787}, {-14.0, 3.8787 - 6.4645}, {-4.0, 3.8787 - 12.9289}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.levelDb);
        const float level = fromDb(c.levelDb);
        const cRunResult run =
            runComp("mono", cSignal::constant(1, level, 150), {{"Threshold", 0.5f}, {"Ratio", 0.5f}, {"Averaging", 0.0f}}, 150);
        // The last of 150 batches lies 0.2 s in, about 20 times the default attack of 0.01 s, so
        // the gain has settled. At -14 dB the input is 10 dB over and 6.4645 dB come off; at -4 dB
        // it is 20 dB over and twice that comes off.
        EXPECT_NEAR(gainDb(run, 0, run.channel(0).size() - 1, level), c.gain, 2e-3);
    }
}

TEST_F(SimpleCompBlock, DetectorSeesTheBatchGain) {
    // The same true signal, once as samples of 0.5 and once as samples of 1 with gain 0.5.
    const std::map<std::string, float> params = {{"Threshold", 0.5f}, {"Ratio", 1.0f}, {"Averaging", 0.0f}};
    // A detector that ignored the batch gain would see 0 dB instead of -6.02 dB and, at 8:1, take
    // about 5.3 dB too much off.
    cSignal halfGain = cSignal::constant(2, 1.0f, 40);
    halfGain.gains.assign(40, 0.5f);
    const cRunResult plain = runComp("", cSignal::constant(2, 0.5f, 40), params, 40);
    const cRunResult lazy = runComp("", halfGain, params, 40);
    for (size_t i = 0; i < plain.channel(0).size(); ++i) ASSERT_FLOAT_EQ(lazy.channel(0)[i], plain.channel(0)[i]) << i;
}

TEST_F(SimpleCompBlock, StaticCurveOnAFullScaleSine) {
    // Threshold -12 dB, 8:1, no make-up: the sine's RMS of -3.01 dB is 8.99 dB over, so
    // 7.87 dB come off.
    const cRunResult run = runComp("mono", cSignal::sine(1, 1000.0f, 1.0f, kRate, 750),
                                   {{"Threshold", 0.25f}, {"Ratio", 1.0f}, {"GainComp", 0.0f}}, 750);
    // The first 375 batches, half of the one-second run, are left out so that the attack doesn't
    // enter the RMS.
    const std::vector<float> settled = run.slice(0, 375 * 64);
    EXPECT_NEAR(toDb(rms(settled)), -10.9, 0.3);

    MarzelTest::cScratchFolder scratch("comp-sox");
    const auto path = scratch.path() / "out.wav";
    // The same samples are measured a second time by SoX, so an error in the test's own rms or
    // toDb can't confirm itself.
    writeFloatWav(path, {settled}, static_cast<int32_t>(kRate));
    const auto log = scratch.path() / "stats.log";
    std::string text;
    ASSERT_EQ(MarzelTest::runSox({path.string(), "-n", "stats"}, log, &text), 0) << "sox (scripts/setup.sh)\n" << text;
    const std::string level = MarzelTest::soxField(text, "RMS lev dB");
    // Checked before the conversion, because atof turns an empty string into 0 and would report a
    // wrong level instead of a missing field.
    ASSERT_FALSE(level.empty()) << text;
    EXPECT_NEAR(std::atof(level.c_str()), -10.9, 0.3) << text;
}

// Detector updates (interpolated) until the gain has moved 63.2 % of the way from iFrom dB
// to iTo dB; frame iStart is the first with the new level, so it has had one update.
double timeTo63(const cRunResult& iRun, float iIn, size_t iStart, double iFrom, double iTo) {
    // One time constant covers 1 - 1/e of the way: from 0 to -12.25 dB the target is -7.74 dB.
    const double target = iFrom + (iTo - iFrom) * (1.0 - std::exp(-1.0));
    double previous = iFrom;
    for (size_t i = iStart; i < iRun.channel(0).size(); ++i) {
        const double g = gainDb(iRun, 0, i, iIn);
        // The crossing is tested in the direction of travel and then interpolated between two
        // frames. If frame iStart + 10 reads -8 dB after -7 dB, a target of -7.74 dB gives 10.74
        // updates.
        if ((iTo < iFrom && g <= target) || (iTo > iFrom && g >= target))
            return static_cast<double>(i - iStart) + (target - previous) / (g - previous);
        previous = g;
    }
    // The target was not reached. The callers expect at least 24 frames within 5 %, so -1 fails
    // there.
    return -1.0;
}

TEST_F(SimpleCompBlock, AttackAndReleaseTimeConstants) {
    // Peak detector on DC: -30 dB is below the -24 dB threshold, -10 dB is 14 dB over,
    // which at 8:1 takes 12.25 dB off.
    const float quiet = fromDb(-30.0);
    const float loud = fromDb(-10.0);
    const std::map<std::string, float> base = {{"Threshold", 0.5f}, {"Ratio", 1.0f}, {"GainComp", 0.0f}, {"Averaging", 0.0f}};
    for (float attack : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "attack " << attack);
        // The attack curve is quadratic: 0 gives 0.0005 s or 24 frames, 0.5 gives 0.133 s or about
        // 6385, and 1 gives 0.5 s or 24000.
        const double t = attack * 0.68474609 + 0.02236068;
        const double tau = t * t * kRate;
        auto params = base;
        params["Attack"] = attack;
        // Three time constants are well past the 63 % point; the extra 4 batches matter at attack
        // 0, where 3 x 24 / 64 rounds down to 1.
        const auto batches = static_cast<int32_t>(3.0 * tau / 64.0) + 4;
        const cRunResult run = runComp("mono", cSignal::constant(1, quiet, 4).then(cSignal::constant(1, loud, batches)),
                                       params, batches + 4);
        // The 4 quiet batches put the step at frame 4 x 64 = 256.
        const double frames = timeTo63(run, loud, 256, 0.0, -12.25);
        EXPECT_NEAR(frames, tau, 0.05 * tau);
    }
    for (float release : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "release " << release);
        // Release follows the same form with a longer range: 0 gives 0.01 s or 480 frames, and 1
        // gives 2 s or 96000.
        const double t = release * 1.3142135 + 0.1;
        const double tau = t * t * kRate;
        auto params = base;
        params["Release"] = release;
        const int32_t settle = 100;  // 0.13 s at the default attack of 0.01 s
        const auto batches = static_cast<int32_t>(2.0 * tau / 64.0) + 4;
        const cRunResult run = runComp("mono", cSignal::constant(1, loud, settle).then(cSignal::constant(1, quiet, batches)),
                                       params, settle + batches);
        const size_t step = static_cast<size_t>(settle) * 64;
        // The last loud frame supplies the starting gain. After the step the gain has to be taken
        // against the quiet level, since the input itself has changed.
        const double settled = gainDb(run, 0, step - 1, loud);
        EXPECT_NEAR(settled, -12.25, 0.01);
        const double frames = timeTo63(run, quiet, step, settled, 0.0);
        EXPECT_NEAR(frames, tau, 0.05 * tau);
    }
}

TEST_F(SimpleCompBlock, PeakDetectorFollowsTheLouderChannel) {
    const float loud = fromDb(-10.0);
    const float quiet = fromDb(-40.0);
    for (int32_t loudChannel : {0, 1}) {
        SCOPED_TRACE(loudChannel);
        cSignal input = cSignal::constant(2, quiet, 100);
        // With the loud signal on either side, a detector that read just one channel would miss it
        // in one of the two rounds.
        input.channels[static_cast<size_t>(loudChannel)].assign(input.channels[0].size(), loud);
        const cRunResult run =
            runComp("", input, {{"Threshold", 0.5f}, {"Ratio", 1.0f}, {"GainComp", 0.0f}, {"Averaging", 0.0f}}, 100);
        const size_t last = run.channel(0).size() - 1;
        EXPECT_NEAR(gainDb(run, loudChannel, last, loud), -12.25, 0.01);
        // Both channels must get the same gain during the attack too, not just at the end. A
        // stride of 37 shares no factor with 64, so the checks fall on changing positions within
        // the batch.
        for (size_t i = 0; i <= last; i += 37)
            ASSERT_NEAR(run.channel(1 - loudChannel)[i] / quiet, run.channel(loudChannel)[i] / loud, 1e-5) << i;
    }
}

TEST_F(SimpleCompBlock, SideChainHighPassAndSilencedKey) {
    // -20 dB is itself 4 dB over the threshold and would cost 3.5 dB at 8:1. The limits below
    // therefore also fail if the block listens to its main input instead of the key.
    const float main = 0.1f;
    const std::map<std::string, float> params = {
        {"Threshold", 0.5f}, {"Ratio", 1.0f}, {"GainComp", 0.0f}, {"HiPassSidechain", 1.0f}, {"Release", 0.0f}};
    auto reductionWith = [&](float iKeyHz) {
        const cSignal key = cSignal::sine(2, iKeyHz, 0.5f, kRate, 150).then(cSignal::silence(2, 150));
        const cRunResult run = runComp("sidechain", cSignal::constant(2, main, 300), params, 300, &key);
        // The least gain over the last 50 keyed batches, and the gain after the key stops.
        double least = 0.0;
        // Starts after 100 keyed batches, when the attack has settled. The minimum starts at 0 dB,
        // so a gain above unity doesn't show.
        for (size_t i = 100 * 64; i < 150 * 64; ++i) least = std::min(least, gainDb(run, 0, i, main));
        return std::make_pair(least, gainDb(run, 1, run.channel(1).size() - 1, main));
    };
    const auto [high, highAfter] = reductionWith(1000.0f);
    const auto [low, lowAfter] = reductionWith(20.0f);
    EXPECT_LT(high, -12.0);  // -6 dB of key is 18 dB over: 15.75 dB off
    EXPECT_GT(low, -3.0);
    // A silent key releases the compression instead of holding its last batch.
    EXPECT_NEAR(highAfter, 0.0, 0.01);
    EXPECT_NEAR(lowAfter, 0.0, 0.01);
}

TEST_F(SimpleCompBlock, MeterReadsTheDeepestReductionWhileTheEditorIsOpen) {
    // 18 dB off at 8:1 needs 20.571 dB over the -24 dB threshold.
    const float level = fromDb(-24.0 + 18.0 / 0.875);
    for (float open : {1.0f, 0.0f}) {
        SCOPED_TRACE(open);
        cBlockRig rig;
        rig.create("cSimpleComp", "mono");
        // The level lasts exactly as long as the first run, so the single batch run later is the
        // first silent one.
        rig.feed("in", cSignal::constant(1, level, 160).then(cSignal::silence(1, 4)));
        rig.set("Blk_Threshold", 0.5f);
        rig.set("Blk_Ratio", 1.0f);
        rig.set("Blk_Averaging", 0.0f);
        rig.prepare(kRate);
        EXPECT_EQ(rig.get("Blk_GuiFeedback"), 0.0f);
        rig.set("GuiWindowIsOpen", open);
        rig.run(160);
        // The meter shows 18 dB of reduction as 0.5. With the editor closed it must stay at 0
        // although the compression is the same.
        EXPECT_NEAR(rig.get("Blk_GuiFeedback"), open != 0.0f ? 0.5f : 0.0f, 1e-4f);
        rig.set("Blk_GuiFeedback", 0.25f);  // the block writes only on change
        rig.run(1);                         // silent: the meter drops at once
        // With the editor open the block replaces the planted 0.25 by 0; with it closed the 0.25
        // survives, which shows that the block wrote nothing.
        EXPECT_EQ(rig.get("Blk_GuiFeedback"), open != 0.0f ? 0.0f : 0.25f);
    }
}

TEST_F(SimpleCompBlock, ReleasedBlockLeavesNoEditorView) {
    cBlockRig rig;
    rig.create("cSimpleComp", "sidechain");
    rig.prepare(kRate);
    // Makes sure there is a listener to begin with, as the 0 after release would otherwise hold
    // trivially.
    EXPECT_GE(rig.notificationsFor("GuiWindowIsOpen"), 1);
    rig.release();
    EXPECT_EQ(rig.notificationsFor("GuiWindowIsOpen"), 0);
}

TEST_F(SimpleCompBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cSimpleComp";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // Keeps a sweep that found no parameters, and so had no failures, from passing.
    EXPECT_GE(params, 8u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
    sweep.args = "sidechain";
    // The side-chain variant has a second audio input, which the sweep has to be told about; the
    // two sweeps above keep the default inputs.
    sweep.audioInputs = {"in", "insidechain"};
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
