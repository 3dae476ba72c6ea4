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

class ChorusBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

using tParams = std::map<std::string, float>;

cRunResult runChorus(const tParams& iParams, const cSignal& iInput, float iRate, const std::string& iArgs = "") {
    cBlockRig rig;
    rig.create("cChorus", iArgs);
    rig.feed("in", iInput);
    rig.set("Blk_Enable", 1.0f);
    for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
    rig.prepare(iRate);
    return rig.run(iInput.batches());
}

TEST_F(ChorusBlock, VoiceCountsScaleTheWetSum) {
    // Mix 1, Depth 0: each voice is the input delayed by 13 ms; on a constant input the
    // voice sum is count x input, normalised by 1 / sqrt(count).
    const struct {
        float voices;
        int count;
    } kCases[] = {{0.4f, 1}, {8.6f, 8}, {5.0f, 5}, {-3.0f, 1}, {100.0f, 8}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.voices);
        const cRunResult run = runChorus({{"Voices", c.voices}, {"Mix", 1.0f}, {"Depth", 0.0f}, {"StereoWidth", 0.0f}},
                                         cSignal::constant(2, 0.5f, 400), 48000.0f);
        EXPECT_NEAR(run.channel(0).back(), 0.5f * std::sqrt(static_cast<float>(c.count)), 1e-4f);
        EXPECT_NEAR(run.channel(1).back(), 0.5f * std::sqrt(static_cast<float>(c.count)), 1e-4f);
    }
}

TEST_F(ChorusBlock, DryAndWetEnds) {
    const cSignal noise = cSignal::noise(2, 0.5f, 800);
    // Mix 0: the dry signal once the gains have settled.
    const cRunResult dry = runChorus({{"Mix", 0.0f}}, noise, 48000.0f);
    for (size_t i = 700 * 64; i < dry.channel(0).size(); ++i) {
        // The smoothed dry gain settles a few units of the last place below 1.
        ASSERT_NEAR(dry.channel(0)[i], noise.channels[0][i], 2e-5f * std::fabs(noise.channels[0][i]) + 1e-7f) << i;
        ASSERT_NEAR(dry.channel(1)[i], noise.channels[1][i], 2e-5f * std::fabs(noise.channels[1][i]) + 1e-7f) << i;
    }
    // Mix 1, Depth 0, no spreading, five voices: the input 624 frames late, times 5 / sqrt 5.
    const cRunResult wet =
        runChorus({{"Mix", 1.0f}, {"Depth", 0.0f}, {"StereoWidth", 0.0f}, {"Voices", 5.0f}}, noise, 48000.0f);
    for (size_t i = 700 * 64; i < wet.channel(0).size(); ++i)
        ASSERT_NEAR(wet.channel(0)[i], noise.channels[0][i - 624] * std::sqrt(5.0f), 2e-4f) << i;
}

// The phase of a 1 kHz tone per millisecond (one cycle at 48 kHz), unwrapped.
std::vector<double> tonePhase(const std::vector<float>& iSamples, size_t iFrom) {
    std::vector<double> phases;
    double last = 0.0, offset = 0.0;
    for (size_t start = iFrom; start + 48 <= iSamples.size(); start += 48) {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < 48; ++j) {
            const double w = 2.0 * M_PI * static_cast<double>(start + j) / 48.0;
            re += iSamples[start + j] * std::cos(w);
            im += iSamples[start + j] * std::sin(w);
        }
        double p = std::atan2(im, re) + offset;
        if (!phases.empty()) {
            while (p - last > M_PI) p -= 2.0 * M_PI, offset -= 2.0 * M_PI;
            while (p - last < -M_PI) p += 2.0 * M_PI, offset += 2.0 * M_PI;
        }
        phases.push_back(p);
        last = p;
    }
    return phases;
}

TEST_F(ChorusBlock, RateLawFromThePhaseModulation) {
    const struct {
        float rate;
        double hz;
        double seconds;
    } kCases[] = {{0.0f, 0.1, 25.0}, {0.5f, 1.25, 4.0}, {1.0f, 32.0, 1.0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const int32_t batches = static_cast<int32_t>(48000.0 * c.seconds / 64.0);
        const cRunResult run =
            runChorus({{"Voices", 1.0f}, {"Mix", 1.0f}, {"Depth", 0.1f}, {"Rate", c.rate}, {"StereoWidth", 0.0f}},
                      cSignal::sine(1, 1000.0f, 0.5f, 48000.0f, batches), 48000.0f, "mono");
        const std::vector<double> phase = tonePhase(run.channel(0), 4800);
        const auto [lo, hi] = std::minmax_element(phase.begin(), phase.end());
        const double mid = (*lo + *hi) * 0.5;
        std::vector<double> ups;
        for (size_t i = 1; i < phase.size(); ++i)
            if (phase[i - 1] < mid && phase[i] >= mid) ups.push_back(static_cast<double>(i));
        ASSERT_GE(ups.size(), 2u);
        const double hz = static_cast<double>(ups.size() - 1) / ((ups.back() - ups.front()) / 1000.0);
        EXPECT_NEAR(hz, c.hz, c.hz * 0.02);
    }
}

TEST_F(ChorusBlock, StereoWidthWeightsPerOutput) {
    // Constant input on both channels, Mix 1, Depth 0: each output is the sum of its weights
    // over sqrt(count). Even voices lean right, odd voices left; odd counts scale left by
    // 1.08 and right by 0.84.
    const struct {
        float voices, width;
        float left, right;
    } kCases[] = {
        {4.0f, 1.0f, 2.0f * 1.35f / 2.0f, 2.0f * 1.35f / 2.0f},
        {5.0f, 1.0f, 2.0f * 1.35f * 1.08f / std::sqrt(5.0f), 3.0f * 1.35f * 0.84f / std::sqrt(5.0f)},
        {4.0f, 0.0f, 4.0f / 2.0f, 4.0f / 2.0f},  // no spreading: every voice unweighted
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.voices) + " " + std::to_string(c.width));
        const cRunResult run = runChorus({{"Voices", c.voices}, {"Mix", 1.0f}, {"Depth", 0.0f}, {"StereoWidth", c.width}},
                                         cSignal::constant(2, 1.0f, 400), 48000.0f);
        EXPECT_NEAR(run.channel(0).back(), c.left, 1e-4f);
        EXPECT_NEAR(run.channel(1).back(), c.right, 1e-4f);
    }
    // Voices 0 and 2 of four feed only the right output: a left-only input reaches the left
    // output through voices 1 and 3, the right through none.
    cSignal leftOnly = cSignal::constant(2, 1.0f, 400);
    std::fill(leftOnly.channels[1].begin(), leftOnly.channels[1].end(), 0.0f);
    const cRunResult run = runChorus({{"Voices", 4.0f}, {"Mix", 1.0f}, {"Depth", 0.0f}, {"StereoWidth", 1.0f}}, leftOnly,
                                     48000.0f);
    EXPECT_NEAR(run.channel(0).back(), 1.35f, 1e-4f);
    EXPECT_NEAR(run.channel(1).back(), 0.0f, 1e-6f);
}

TEST_F(ChorusBlock, AlternateStartsInPhaseAtHalvingRates) {
    // Three voices at 1 kHz, Depth 0.5: spread over the cycle they partly cancel; after
    // 4 / 1.25 s the alternate voices (1.25, 0.625, 0.3125 Hz, all from phase 0) are in
    // phase again and add up coherently.
    auto levelAt = [](const cRunResult& iRun, double iSeconds) {
        const size_t at = static_cast<size_t>(iSeconds * 48000.0);
        return toneLevel(std::vector<float>(iRun.channel(0).begin() + static_cast<long>(at),
                                            iRun.channel(0).begin() + static_cast<long>(at + 480)),
                         1000.0, 48000.0);
    };
    const cSignal tone = cSignal::sine(1, 1000.0f, 0.5f, 48000.0f, 48000 * 4 / 64);
    const tParams params = {{"Voices", 3.0f}, {"Mix", 1.0f}, {"Depth", 0.5f}, {"Rate", 0.5f}};
    tParams alternate = params;
    alternate["Alternate"] = 1.0f;
    const cRunResult together = runChorus(alternate, tone, 48000.0f, "mono");
    const cRunResult spread = runChorus(params, tone, 48000.0f, "mono");
    const double full = 0.5 * 3.0 / std::sqrt(3.0);
    EXPECT_GT(levelAt(together, 3.2 + 0.0135), full * 0.93);
    EXPECT_LT(levelAt(spread, 0.2 + 0.0135), full * 0.9);
    EXPECT_LT(levelAt(together, 0.4 + 0.0135), full * 0.9);
}

TEST_F(ChorusBlock, TailRingsTenBatchesAt44k) {
    cBlockRig rig;
    rig.create("cChorus", "");
    rig.feed("in", cSignal::noise(2, 0.5f, 20).then(cSignal::silence(2, 20)));
    rig.set("Blk_Enable", 1.0f);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(40);
    std::vector<float> expected(40, 1.0f);
    std::fill(expected.begin() + 30, expected.end(), 0.0f);
    EXPECT_EQ(run.gains, expected);
    EXPECT_GT(rms(run.slice(0, 20 * 64, 640)), 0.01);  // the voices ring on
    EXPECT_EQ(run.allocations, 0);
}

TEST_F(ChorusBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cChorus";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_EQ(params, 10u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
