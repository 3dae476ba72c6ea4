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

// Where iValues crosses iLevel (either way), in samples, interpolated between neighbours.
// With iInput the values are the gain out / in, taken only where |in| >= 0.5 (the envelope
// of a tone under the tremolo).
std::vector<double> crossings(const std::vector<float>& iValues, float iLevel,
                              const std::vector<float>* iInput = nullptr) {
    std::vector<double> times;
    double lastTime = -1.0, lastValue = 0.0;
    for (size_t i = 0; i < iValues.size(); ++i) {
        double value = iValues[i];
        if (iInput != nullptr) {
            const float in = (*iInput)[i];
            if (std::fabs(in) < 0.5f) continue;
            value /= in;
        }
        const double t = static_cast<double>(i);
        if (lastTime >= 0.0 && (lastValue < iLevel) != (value < iLevel))
            times.push_back(lastTime + (t - lastTime) * (iLevel - lastValue) / (value - lastValue));
        lastTime = t;
        lastValue = value;
    }
    return times;
}

// The frequency of a wave whose crossings are half a cycle apart.
double frequencyOf(const std::vector<double>& iCrossings, double iRate) {
    if (iCrossings.size() < 2) return 0.0;
    return static_cast<double>(iCrossings.size() - 1) / (2.0 * (iCrossings.back() - iCrossings.front()) / iRate);
}

TEST_F(TremoloBlock, RateLaw) {
    // Square shape, Depth 1, a 1 kHz sine: the gain envelope crosses 1/2 twice a cycle.
    // Rate 0 (0.01 Hz) holds the square's first half for 50 s, so it runs 101 s at 8 kHz.
    const struct {
        float rate, sampleRate, seconds;
        double hz, tolerance;
    } kCases[] = {
        {0.0f, 8000.0f, 101.0f, 0.01, 1e-4},
        {0.4f, 44100.0f, 10.0f, 4.806, 1e-2},
        {1.0f, 44100.0f, 10.0f, 12.0, 2e-2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const int32_t batches = static_cast<int32_t>(c.sampleRate * c.seconds / 64.0f);
        const cSignal input = cSignal::sine(1, 1000.0f, 1.0f, c.sampleRate, batches);
        const cRunResult run =
            runTremolo({{"Rate", c.rate}, {"Shape", 2.0f}, {"Depth", 1.0f}}, input, c.sampleRate, "mono");
        const std::vector<double> times = crossings(run.channel(0), 0.5f, &input.channels[0]);
        EXPECT_GE(times.size(), 2u);
        EXPECT_NEAR(frequencyOf(times, c.sampleRate), c.hz, c.tolerance);
    }
}

// 10 % to 90 % of a glide that starts at or after iFrom, in samples (either direction).
double glideTime(const std::vector<float>& iGain, size_t iFrom, bool iRising) {
    size_t t10 = 0, t90 = 0;
    for (size_t i = iFrom; i < iGain.size() && (t10 == 0 || t90 == 0); ++i) {
        const float g = iRising ? iGain[i] : 1.0f - iGain[i];
        if (t10 == 0 && g > 0.1f) t10 = i;
        if (t90 == 0 && g > 0.9f) t90 = i;
    }
    return static_cast<double>(t90) - static_cast<double>(t10);
}

TEST_F(TremoloBlock, DepthOneDipsToSilenceAndTheSquareGlides) {
    // Square at 4.806 Hz: each step follows the 88.2 Hz one-pole, 10 % to 90 % in
    // ln 9 / (2 pi 88.2) s.
    const float rate = 44100.0f;
    const cRunResult run = runTremolo({{"Rate", 0.4f}, {"Shape", 2.0f}, {"Depth", 1.0f}}, cSignal::constant(1, 1.0f, 200),
                                      rate, "mono");
    const std::vector<float>& g = run.channel(0);
    const double period = rate / (0.4 * 11.99 + 0.01);
    const size_t drop = static_cast<size_t>(std::ceil(period / 2.0));
    const size_t rise = static_cast<size_t>(std::ceil(period));
    const double expected = std::log(9.0) / (2.0 * M_PI * 88.2) * rate;
    EXPECT_NEAR(g[drop - 3], 1.0f, 1e-4f);
    EXPECT_NEAR(glideTime(g, drop - 3, false), expected, 9.0);
    EXPECT_LT(g[rise - 3], 1e-4f);  // full swing reaches about 0
    EXPECT_NEAR(glideTime(g, rise - 3, true), expected, 9.0);
    EXPECT_GT(g[rise + 3000], 0.9999f);

    // Cosine runs unsmoothed: the gain is (1 + cos) / 2 from the first sample on.
    const cRunResult cosine = runTremolo({{"Rate", 1.0f}, {"Shape", 1.0f}, {"Depth", 1.0f}},
                                         cSignal::constant(1, 1.0f, 30), rate, "mono");
    for (size_t i : {0u, 100u, 919u, 1837u}) {
        const double gain = 0.5 + 0.5 * std::cos(2.0 * M_PI * 12.0 * static_cast<double>(i) / rate);
        EXPECT_NEAR(cosine.channel(0)[i], gain, 1e-4) << i;
    }

    // Shape 7 keeps the sine it starts with: early in the cycle the gain is near 0.5, where
    // every shape of the table would give 1 or 0.
    const cRunResult seven = runTremolo({{"Rate", 0.0f}, {"Shape", 7.0f}, {"Depth", 1.0f}},
                                        cSignal::constant(1, 1.0f, 10), rate, "mono");
    EXPECT_NEAR(seven.channel(0)[639], 0.5f + 0.5f * std::sin(2.0 * M_PI * 0.01 * 639 / rate), 1e-3f);

    // ... and a square chosen before stays, still smoothed: the same output as the square.
    std::vector<float> outputs[2];
    for (int32_t later : {2, 7}) {
        cBlockRig rig;
        rig.create("cTremolo", "mono");
        rig.feed("in", cSignal::constant(1, 1.0f, 220));
        for (const auto& [name, value] : tParams{{"Enable", 1.0f}, {"Rate", 0.4f}, {"Shape", 2.0f}, {"Depth", 1.0f}})
            rig.set("Blk_" + name, value);
        rig.prepare(rate);
        std::vector<float>& out = outputs[later == 2 ? 0 : 1];
        out = rig.run(20).channel(0);
        rig.set("Blk_Shape", static_cast<float>(later));
        const std::vector<float> rest = rig.run(200).channel(0);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(outputs[0], outputs[1]);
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
        {0.4f, 0.0f, -1.0f, 0.0f},  // a negative XMod turns the amount round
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
    // 120 bpm, Rate 0.25 bar per cycle: LFO1 at 2 Hz, LFO2 at 1 Hz. The host at half a beat
    // (1/8 bar) puts LFO1's cosine at half its cycle and LFO2's at a quarter.
    cBlockRig rig;
    rig.create("cTremolo", "");
    const int32_t batches = 44100 * 4 / 64;
    rig.feed("in", cSignal::constant(2, 1.0f, 3 * batches));
    for (const auto& [name, value] : tParams{{"Enable", 1.0f}, {"TempoSync", 1.0f}, {"Rate", 0.25f}, {"Shape", 1.0f},
                                              {"Depth", 1.0f}})
        rig.set("Blk_" + name, value);
    rig.setHost(120.0f, 0.0f, 0.5f, true);
    rig.prepare(44100.0f);
    const cRunResult run = rig.run(batches);
    // The first batch glides from the depth applied before (0); the phase shows after it.
    EXPECT_NEAR(run.channel(0)[64], 0.0f, 1e-3f);
    EXPECT_NEAR(frequencyOf(crossings(run.slice(0, 64), 0.5f), 44100.0), 2.0, 2e-3);

    // The host jumps to bar 0.75 (three whole cycles): the next batch starts at phase 0.
    rig.setHost(120.0f, 3.0f, 0.0f, true);
    EXPECT_NEAR(rig.run(1).channel(0)[0], 1.0f, 1e-6f);

    // The panner alone: channel 1 - channel 0 = 4/3 LFO2, at 1 Hz and a quarter cycle ahead
    // after a jump back to half a beat.
    rig.set("Blk_Depth", 0.0f);
    rig.set("Blk_PannerDepth", 1.0f);
    rig.setHost(120.0f, 0.0f, 0.5f, true);
    const cRunResult pan = rig.run(batches);
    std::vector<float> lfo2(pan.channel(0).size());
    for (size_t i = 0; i < lfo2.size(); ++i) lfo2[i] = 0.75f * (pan.channel(1)[i] - pan.channel(0)[i]);
    EXPECT_NEAR(lfo2[0], 0.0f, 1e-3f);
    EXPECT_LT(lfo2[44100 / 4], -0.99f);
    EXPECT_NEAR(frequencyOf(crossings(lfo2, 0.0f), 44100.0), 1.0, 2e-3);
}

TEST_F(TremoloBlock, PannerAtFullDepth) {
    // Rate 0: LFO2 stays at the top of its cosine. After the ramp's first batch, channel 0
    // is silent and channel 1 gets 4/3.
    const cRunResult run = runTremolo({{"Rate", 0.0f}, {"Shape", 1.0f}, {"Depth", 0.0f}, {"PannerDepth", 1.0f}},
                                      cSignal::constant(2, 1.0f, 4), 44100.0f);
    EXPECT_NEAR(run.channel(0)[200], 0.0f, 1e-5f);
    EXPECT_NEAR(run.channel(1)[200], 4.0f / 3.0f, 1e-5f);

    // LFO2 runs at half the rate: 6 Hz at Rate 1 (channel 1 - channel 0 = 4/3 LFO2).
    const cRunResult fast = runTremolo({{"Rate", 1.0f}, {"Shape", 1.0f}, {"Depth", 0.0f}, {"PannerDepth", 1.0f}},
                                       cSignal::constant(2, 1.0f, 44100 * 2 / 64), 44100.0f);
    std::vector<float> lfo2(fast.channel(0).size());
    for (size_t i = 0; i < lfo2.size(); ++i) lfo2[i] = 0.75f * (fast.channel(1)[i] - fast.channel(0)[i]);
    EXPECT_NEAR(frequencyOf(crossings(lfo2, 0.0f), 44100.0), 6.0, 1e-2);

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

    // Switched off and on again: phase 0, and the new depth (0.6, so D = 0.3) after one
    // batch instead of the ramp's 21.
    cBlockRig rig;
    rig.create("cTremolo", "mono");
    rig.feed("in", cSignal::constant(1, 1.0f, 20));
    for (const auto& [name, value] : tParams{{"Enable", 1.0f}, {"Rate", 1.0f}, {"Shape", 0.0f}, {"ShapeInvert", 1.0f},
                                              {"Depth", 1.0f}})
        rig.set("Blk_" + name, value);
    rig.prepare(44100.0f);
    EXPECT_GT(rig.run(10).channel(0)[639], 0.1f);
    rig.set("Blk_Enable", 0.0f);
    EXPECT_EQ(rig.run(2).channel(0), std::vector<float>(128, 1.0f));
    rig.set("Blk_Enable", 1.0f);
    rig.set("Blk_Depth", 0.6f);
    const cRunResult on = rig.run(2);
    EXPECT_EQ(on.channel(0)[0], 0.0f);  // D still 0.5 from before, the LFO at -1
    EXPECT_NEAR(on.channel(0)[64], 0.3f * (-1.0f + 4.0f * 64.0f * 12.0f / 44100.0f) + 0.7f, 1e-5f);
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
