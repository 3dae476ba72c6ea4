#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class TremoloBlock : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

using tParams = std::map<std::string, float>;

// A switched-on tremolo (filter and panner off unless asked) run over iInput.
cRunResult runTremolo(const tParams& iParams, const cSignal& iInput, float iRate, const std::string& iArgs = "") {
    cBlockRig rig;
    rig.create("cTremolo", iArgs);
    rig.feed("in", iInput);
    rig.set("Blk_Enable", 1.0f);
    for (const auto& [name, value] : iParams) rig.set(name == "XMod" ? name : "Blk_" + name, value);
    rig.prepare(iRate);
    return rig.run(iInput.batches());
}

// The LFO frequency from the gain on a constant input with the cosine shape at depth 1
// (gain = (1 + cos) / 2): zero crossings of the cosine, or its angle when under one cycle.
double measuredRate(const std::vector<float>& iGain, double iRate) {
    std::vector<double> ups;
    for (size_t i = 1; i < iGain.size(); ++i)
        if (iGain[i - 1] < 0.5f && iGain[i] >= 0.5f) ups.push_back(static_cast<double>(i));
    if (ups.size() >= 3) return static_cast<double>(ups.size() - 1) / ((ups.back() - ups.front()) / iRate);
    const double t = static_cast<double>(iGain.size() - 1) / iRate;
    return std::acos(2.0 * iGain.back() - 1.0) / (2.0 * M_PI * t);
}

TEST_F(TremoloBlock, RateLaw) {
    const struct {
        float rate;
        double hz, tolerance;
    } kCases[] = {
        // 0.01 Hz: the float phase advances by about 30 units of its last place per sample,
        // so its rounding shows at the per cent level.
        {0.0f, 0.01, 3e-2},
        {0.4f, 4.806, 2e-3},
        {1.0f, 12.0, 2e-3},
    };
    const int32_t batches = 44100 * 10 / 64;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const cRunResult run =
            runTremolo({{"Rate", c.rate}, {"Shape", 1.0f}, {"Depth", 1.0f}}, cSignal::constant(1, 1.0f, batches), 44100.0f,
                       "mono");
        EXPECT_NEAR(measuredRate(run.channel(0), 44100.0), c.hz, c.hz * c.tolerance);
    }
    // The square (smoothed) over a 1 kHz sine gives the same rate from its envelope.
    const cRunResult square =
        runTremolo({{"Rate", 0.4f}, {"Shape", 2.0f}, {"Depth", 1.0f}}, cSignal::sine(1, 1000.0f, 1.0f, 44100.0f, batches),
                   44100.0f, "mono");
    std::vector<float> envelope;
    const std::vector<float>& out = square.channel(0);
    for (size_t i = 0; i + 441 <= out.size(); i += 441) {  // 10 ms windows, ten sine cycles
        float p = 0.0f;
        for (size_t j = i; j < i + 441; ++j) p = std::max(p, std::fabs(out[j]));
        envelope.push_back(p);
    }
    EXPECT_NEAR(measuredRate(envelope, 100.0), 4.806, 0.05);
}

TEST_F(TremoloBlock, DepthOneDipsToSilenceAndTheSquareGlides) {
    // Square at 4.806 Hz: the drop at half a cycle follows the 88.2 Hz one-pole.
    const float rate = 44100.0f;
    const cRunResult run = runTremolo({{"Rate", 0.4f}, {"Shape", 2.0f}, {"Depth", 1.0f}}, cSignal::constant(1, 1.0f, 200),
                                      rate, "mono");
    const std::vector<float>& g = run.channel(0);
    const double half = 0.5 / (0.4 * 11.99 + 0.01) * rate;
    const size_t drop = static_cast<size_t>(std::ceil(half));
    EXPECT_NEAR(g[drop - 3], 1.0f, 1e-4f);
    // 10 % to 90 % of the glide: ln 9 / (2 pi 88.2) s.
    size_t t90 = 0, t10 = 0;
    for (size_t i = drop; i < drop + 2000; ++i) {
        if (t90 == 0 && g[i] < 0.9f) t90 = i;
        if (t10 == 0 && g[i] < 0.1f) t10 = i;
    }
    EXPECT_NEAR(static_cast<double>(t10 - t90) / rate, std::log(9.0) / (2.0 * M_PI * 88.2), 2e-4);
    EXPECT_LT(g[drop + 3000], 1e-4f);  // full swing reaches about 0

    // Cosine runs unsmoothed: the gain is (1 + cos) / 2 from the first sample on.
    const cRunResult cosine = runTremolo({{"Rate", 1.0f}, {"Shape", 1.0f}, {"Depth", 1.0f}},
                                         cSignal::constant(1, 1.0f, 30), rate, "mono");
    for (size_t i : {0u, 100u, 919u, 1837u}) {
        const double expected = 0.5 + 0.5 * std::cos(2.0 * M_PI * 12.0 * static_cast<double>(i) / rate);
        EXPECT_NEAR(cosine.channel(0)[i], expected, 1e-4) << i;
    }

    // Shape 7 keeps the sine (smoothed): early in the cycle the gain is near 0.5, where the
    // square would be at 1.
    const cRunResult seven = runTremolo({{"Rate", 0.0f}, {"Shape", 7.0f}, {"Depth", 1.0f}},
                                        cSignal::constant(1, 1.0f, 10), rate, "mono");
    EXPECT_NEAR(seven.channel(0)[639], 0.5f + 0.5f * std::sin(2.0 * M_PI * 0.01 * 639 / rate), 1e-3f);
    EXPECT_LT(seven.channel(0)[639], 0.6f);
}

TEST_F(TremoloBlock, CrossModulationOfDepth) {
    const struct {
        float depth, amount, xmod, lowestGain;
    } kCases[] = {
        {0.0f, 1.0f, 1.0f, 0.0f},   // full upward: depth 1 whatever "Depth" says
        {0.4f, 0.5f, 1.0f, 0.6f},   // amount 0.5 ignores XMod
        {0.4f, 0.0f, 1.0f, 1.0f},   // full downward: depth 0
        {0.4f, 1.0f, 0.0f, 0.6f},   // no XMod
        {0.4f, 1.0f, 0.5f, 0.3f},   // halfway up: 0.4 + 0.6 x 0.5
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.depth) + " " + std::to_string(c.amount) + " " + std::to_string(c.xmod));
        const cRunResult run =
            runTremolo({{"Rate", 1.0f}, {"Shape", 1.0f}, {"Depth", c.depth}, {"XMod2Depth", c.amount}, {"XMod", c.xmod}},
                       cSignal::constant(1, 1.0f, 100), 44100.0f, "mono");
        float lowest = 2.0f;
        for (float v : run.channel(0)) lowest = std::min(lowest, v);
        EXPECT_NEAR(lowest, c.lowestGain, 2e-3f);
    }
}

TEST_F(TremoloBlock, TempoSyncLocksToTheBar) {
    // 120 bpm, Rate 0.25 bar per cycle: 2 Hz; the host at half a beat (1/8 bar) puts the
    // cosine at half its cycle, so the first sample is silent.
    cBlockRig rig;
    rig.create("cTremolo", "mono");
    const int32_t batches = 44100 * 4 / 64;
    rig.feed("in", cSignal::constant(1, 1.0f, batches));
    rig.set("Blk_Enable", 1.0f);
    rig.set("Blk_TempoSync", 1.0f);
    rig.set("Blk_Rate", 0.25f);
    rig.set("Blk_Shape", 1.0f);
    rig.set("Blk_Depth", 1.0f);
    rig.setHost(120.0f, 0.0f, 0.5f, true);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(batches);
    EXPECT_NEAR(run.channel(0)[22050], 0.0f, 1e-3f);  // the first batch ramps the depth in
    EXPECT_NEAR(measuredRate(run.channel(0), 44100.0), 2.0, 2e-3);
}

TEST_F(TremoloBlock, PannerAtFullDepth) {
    // Rate 0: LFO2 stays at the top of its cosine. After the ramp's first batch, channel 0
    // is silent and channel 1 gets 4/3.
    const cRunResult run = runTremolo({{"Rate", 0.0f}, {"Shape", 1.0f}, {"Depth", 0.0f}, {"PannerDepth", 1.0f}},
                                      cSignal::constant(2, 1.0f, 4), 44100.0f);
    EXPECT_NEAR(run.channel(0)[200], 0.0f, 1e-5f);
    EXPECT_NEAR(run.channel(1)[200], 4.0f / 3.0f, 1e-5f);
    EXPECT_EQ(run.channel(0)[0], 1.0f);  // the ramp starts at depth 0

    // One channel is never panned.
    const cSignal noise = cSignal::noise(1, 0.5f, 8);
    const cRunResult mono =
        runTremolo({{"Rate", 0.0f}, {"Shape", 1.0f}, {"Depth", 0.0f}, {"PannerDepth", 1.0f}}, noise, 44100.0f, "mono");
    EXPECT_EQ(mono.out, noise.channels);
}

// The filter's reference: the same two-pass state-variable filter in double, from the
// coefficients computed once with the initial damping 1 (the smoothers jump on switch-on).
std::vector<double> referenceFilter(const std::vector<float>& iInput, double iCutoff, double iDamping) {
    const double w = iCutoff * M_PI;
    const double s = std::sin(w), c = std::cos(w);
    const double g = std::sqrt((1.0 - c) * 2.0 * s / ((1.0 - c) * 1.0 + s));
    double k = iDamping * 2.0 * s / (s * s * 2.0) * g;
    if (!(2.0 - g > k)) k = 2.0 - g;
    double b1 = 0.0, l1 = 0.0;
    std::vector<double> out;
    for (float v : iInput) {
        const double l0 = g * b1 + l1;
        const double b = (v - k * b1 - l0) * g + b1;
        const double l = g * b + l0;
        l1 = l;
        b1 = (v - k * b - l) * g + b;
        out.push_back(l);
    }
    return out;
}

TEST_F(TremoloBlock, StaticFilterMatchesTheStateVariableFilter) {
    for (float rate : {44100.0f, 96000.0f}) {
        const double cutoffHz = 20.0 * std::pow(1000.0, 0.46875);
        for (double hz : {cutoffHz / 4.0, cutoffHz, cutoffHz * 4.0}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(hz));
            const int32_t batches = static_cast<int32_t>(rate * 0.5f / 64.0f);
            const cSignal input = cSignal::sine(1, static_cast<float>(hz), 0.5f, rate, batches);
            const cRunResult run = runTremolo(
                {{"Rate", 1.0f}, {"Depth", 0.0f}, {"FilterEnable", 1.0f}, {"FilterDepth", 0.5f}}, input, rate, "mono");
            const std::vector<double> reference = referenceFilter(input.channels[0], cutoffHz / rate, 0.625);
            const size_t from = run.channel(0).size() / 2;
            const std::vector<float> measured = run.slice(0, static_cast<int32_t>(from));
            std::vector<float> expected(reference.begin() + static_cast<long>(from), reference.end());
            EXPECT_NEAR(toDb(toneLevel(measured, hz, rate)), toDb(toneLevel(expected, hz, rate)), 0.3);
        }
    }
    // At 8 kHz the cutoff law passes Nyquist; the filter stays finite.
    const cRunResult high = runTremolo({{"FilterEnable", 1.0f}, {"FilterCutoff", 1.0f}, {"FilterDepth", 0.9f}},
                                       cSignal::noise(2, 0.5f, 50), 8000.0f);
    EXPECT_TRUE(high.allFinite());
    EXPECT_GT(high.peak(), 0.01f);
}

TEST_F(TremoloBlock, EnableAndSilenceRestartThePhases) {
    const cSignal noise = cSignal::noise(2, 0.5f, 6);
    cBlockRig off;
    off.create("cTremolo", "");
    off.feed("in", noise);
    off.set("Blk_Enable", 0.49f);
    off.set("Blk_Depth", 1.0f);
    off.set("Blk_PannerDepth", 1.0f);
    off.set("Blk_FilterEnable", 1.0f);
    off.prepare(44100.0f);
    EXPECT_EQ(off.run(6).out, noise.channels);

    // Triangle270 starts at -1: gain 0 at phase 0, after switch-on and after a silent batch.
    const cSignal input = cSignal::constant(1, 1.0f, 10).then(cSignal::silence(1, 1)).then(cSignal::constant(1, 1.0f, 3));
    const cRunResult run = runTremolo({{"Rate", 1.0f}, {"Shape", 0.0f}, {"ShapeInvert", 1.0f}, {"Depth", 1.0f}}, input,
                                      44100.0f, "mono");
    EXPECT_GT(run.channel(0)[639], 0.1f);  // mid-cycle before the pause
    EXPECT_EQ(run.gains[10], 0.0f);
    EXPECT_NEAR(run.channel(0)[11 * 64], 0.0f, 1e-6f);
    EXPECT_NEAR(run.channel(0)[11 * 64 + 1], 2.0f * 12.0f / 44100.0f, 1e-5f);
}

TEST_F(TremoloBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cTremolo";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    EXPECT_EQ(params, 14u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
