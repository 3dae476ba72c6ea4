#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class PhaserBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

using tParams = std::map<std::string, float>;

cRunResult runPhaser(const tParams& iParams, const cSignal& iInput, float iRate, const std::string& iArgs = "") {
    cBlockRig rig;
    rig.create("cPhaser", iArgs);
    rig.feed("in", iInput);
    rig.set("Blk_Enable", 1.0f);
    for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
    rig.prepare(iRate);
    return rig.run(iInput.batches());
}

// The analytic magnitude of c all-pass sections (coefficient a) with feedback fb around
// them, mixed by the dry/wet law at level L.
double analyticGain(double iHz, double iRate, int iSections, double iA, double iFb, double iLevel) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * iHz / iRate);
    const std::complex<double> section = (iA + z1) / (1.0 + iA * z1);
    const std::complex<double> chain = std::pow(section, iSections);
    const std::complex<double> wet = chain / (1.0 - iFb * z1 * chain);
    const double norm = std::pow(1.0 + iFb * iLevel, -0.2);
    return std::abs(std::sqrt(1.0 - iLevel) * norm + std::sqrt(iLevel) * norm * wet);
}

TEST_F(PhaserBlock, TimeInvariantResponseMatchesTheAnalyticChain) {
    // ModDepth 0: the sweep is the phase term alone, Phase x 32 / n.
    for (float rate : {44100.0f, 96000.0f}) {
        const int sections = static_cast<int>(rate / 44110.0f * 6.0f + 0.5f);
        const double s = 0.5 * 32.0 / 6.0;
        const double a = (1.0 - s) / (1.0 + s);
        for (double hz : {100.0, 300.0, 700.0, 1500.0, 3000.0, 6000.0, 10000.0, 15000.0}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(hz));
            const int32_t batches = static_cast<int32_t>(rate * 0.5f / 64.0f);
            const cSignal input = cSignal::sine(1, static_cast<float>(hz), 0.2f, rate, batches);
            const cRunResult run = runPhaser(
                {{"Stages", 6.0f}, {"Phase", 0.5f}, {"ModDepth", 0.0f}, {"Feedback", 0.5f}, {"Level", 0.5f}}, input, rate,
                "mono");
            const std::vector<float> settled = run.slice(0, static_cast<int32_t>(rate * 0.25f));
            const std::vector<float> in(input.channels[0].begin() + static_cast<long>(rate * 0.25f), input.channels[0].end());
            const double measured = toDb(toneLevel(settled, hz, rate) / toneLevel(in, hz, rate));
            EXPECT_NEAR(measured, toDb(analyticGain(hz, rate, sections, a, 0.5, 0.5)), 0.2);
        }
    }
}

TEST_F(PhaserBlock, SectionCounts) {
    // A sweep of exactly 1 (Phase = Stages / 32, no modulation) gives coefficient 0: every
    // section delays by one sample, so an impulse comes out c samples late.
    const struct {
        float rate, stages;
        int sections;
    } kCases[] = {{44100.0f, 20.0f, 20}, {48000.0f, 20.0f, 22}, {192000.0f, 30.0f, 104}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const cRunResult run = runPhaser({{"Stages", c.stages}, {"Phase", c.stages / 32.0f}, {"ModDepth", 0.0f},
                                          {"Feedback", 0.0f}, {"Level", 1.0f}},
                                         cSignal::impulse(1, 4, 10), c.rate, "mono");
        EXPECT_EQ(onset(run.channel(0), 0.5f), 10 + c.sections);
    }
}

// Level of a signal in windows of iWindow samples.
std::vector<double> windowLevels(const std::vector<float>& iSamples, size_t iWindow) {
    std::vector<double> level;
    for (size_t i = 0; i + iWindow <= iSamples.size(); i += iWindow)
        level.push_back(rms(std::vector<float>(iSamples.begin() + static_cast<long>(i),
                                               iSamples.begin() + static_cast<long>(i + iWindow))));
    return level;
}

TEST_F(PhaserBlock, FreeRunningRateLaw) {
    // One section at 8 kHz, Phase 0, cosine (unsmoothed) at full depth: the level of the
    // dry/wet mix of a 1 kHz tone swings once per LFO cycle.
    const struct {
        float rate;
        double hz, tolerance;
    } kCases[] = {{0.0f, 0.01, 0.05}, {0.5f, 0.9, 0.03}, {1.0f, 12.0, 0.03}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const double seconds = std::max(2.1 / c.hz, 2.0);
        const int32_t batches = static_cast<int32_t>(8000.0 * seconds / 64.0);
        const cRunResult run = runPhaser({{"Stages", 1.0f}, {"Phase", 0.0f}, {"ModShape", 1.0f}, {"ModRate", c.rate},
                                          {"ModDepth", 1.0f}, {"Feedback", 0.0f}, {"Level", 0.5f}},
                                         cSignal::sine(1, 1000.0f, 0.5f, 8000.0f, batches), 8000.0f, "mono");
        const std::vector<double> level = windowLevels(run.channel(0), 16);
        const auto [lo, hi] = std::minmax_element(level.begin(), level.end());
        const double mid = (*lo + *hi) * 0.5;
        std::vector<double> ups;
        for (size_t i = 1; i < level.size(); ++i)
            if (level[i - 1] < mid && level[i] >= mid) ups.push_back(static_cast<double>(i));
        ASSERT_GE(ups.size(), 2u);
        const double hz = static_cast<double>(ups.size() - 1) / ((ups.back() - ups.front()) * 16.0 / 8000.0);
        EXPECT_NEAR(hz, c.hz, c.hz * c.tolerance);
    }
}

TEST_F(PhaserBlock, FeedbackLimitAndLevelZero) {
    const cSignal noise = cSignal::noise(2, 0.5f, 100);
    // Level 0: dry only, scaled by (1 + 0)^-0.2 = 1.
    const cRunResult dry = runPhaser({{"Level", 0.0f}}, noise, 44100.0f);
    for (size_t i = 0; i < dry.channel(0).size(); ++i) ASSERT_EQ(dry.channel(0)[i], noise.channels[0][i]) << i;
    // Feedback 1 runs as 0.97 (the same output as 0.97 itself), 0 as 0.01.
    const tParams base = {{"ModDepth", 0.0f}, {"Level", 1.0f}};
    for (const auto& [asked, used] : std::vector<std::pair<float, float>>{{1.0f, 0.97f}, {0.0f, 0.01f}}) {
        tParams a = base, b = base;
        a["Feedback"] = asked;
        b["Feedback"] = used;
        EXPECT_EQ(runPhaser(a, noise, 44100.0f).out, runPhaser(b, noise, 44100.0f).out) << asked;
    }
}

TEST_F(PhaserBlock, StereoOffsetsByShape) {
    // Both channels get the same tone; their level envelopes differ only by the LFO offset.
    // Channel 1 is ahead by the offset: its envelope matches channel 0's that many windows
    // later. The sawtooth also halves the frequency (6 Hz), the cosine keeps 12 Hz.
    const struct {
        float shape;
        double lagCycles, hz;
    } kCases[] = {{3.0f, 0.5, 6.0}, {1.0f, 0.25, 12.0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.shape);
        const float sr = 8000.0f;
        const cRunResult run =
            runPhaser({{"Stages", 1.0f}, {"Phase", 0.0f}, {"ModShape", c.shape}, {"ModRate", 1.0f}, {"ModDepth", 1.0f},
                       {"Feedback", 0.0f}, {"Level", 0.5f}, {"ModStereo", 1.0f}},
                      cSignal::sine(2, 1000.0f, 0.5f, sr, 250), sr);
        const std::vector<double> l0 = windowLevels(run.channel(0), 16);
        const std::vector<double> l1 = windowLevels(run.channel(1), 16);
        const double period = sr / 16.0 / c.hz;  // windows per LFO cycle
        int best = -1;
        double bestDiff = 1e30;
        for (int lag = 0; lag < static_cast<int>(period); ++lag) {
            double d = 0.0;
            for (size_t i = 100; i + static_cast<size_t>(lag) < l0.size(); ++i)
                d += std::pow(l1[i] - l0[i + static_cast<size_t>(lag)], 2);
            if (d < bestDiff) bestDiff = d, best = lag;
        }
        EXPECT_NEAR(best, c.lagCycles * period, 1.5);
    }
}

TEST_F(PhaserBlock, GrowingStagesCopiesTheLastSection) {
    // Raising Stages while sound plays continues smoothly: the new sections start from the
    // last one's state, so no step appears.
    cBlockRig rig;
    rig.create("cPhaser", "mono");
    rig.feed("in", cSignal::constant(1, 0.5f, 200));
    rig.set("Blk_Enable", 1.0f);
    rig.set("Blk_Stages", 10.0f);
    rig.set("Blk_ModDepth", 0.0f);
    rig.set("Blk_Level", 1.0f);
    rig.prepare(44100.0f);
    const cRunResult before = rig.run(150);
    rig.set("Blk_Stages", 20.0f);
    const cRunResult after = rig.run(50);
    // A settled constant passes every section unchanged; copied states keep it there.
    EXPECT_NEAR(after.channel(0)[0], before.channel(0).back(), 1e-4f);
    EXPECT_NEAR(after.channel(0).back(), before.channel(0).back(), 1e-4f);
}

TEST_F(PhaserBlock, TailAndFirstSilentBatch) {
    cBlockRig rig;
    rig.create("cPhaser", "");
    rig.feed("in", cSignal::silence(2, 1).then(cSignal::noise(2, 0.5f, 3)));
    rig.set("Blk_Enable", 1.0f);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(400);
    // The first batch after switching on is silent. After the sound the chain rings out (the
    // tail tests compare it), every batch sounding, and then the block answers silence.
    EXPECT_EQ(run.gains[0], 0.0f);
    size_t last = 0;
    for (size_t b = 0; b < run.gains.size(); ++b)
        if (run.gains[b] != 0.0f) last = b;
    EXPECT_GT(last, 4u);
    EXPECT_LT(last, run.gains.size() - 100);
    for (size_t b = 1; b <= last; ++b) EXPECT_EQ(run.gains[b], 1.0f) << b;
}

TEST_F(PhaserBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cPhaser";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_EQ(params, 13u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
