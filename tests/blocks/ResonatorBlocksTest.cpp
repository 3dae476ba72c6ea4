// The tuned resonator blocks "cReso12", "cResoX" and "cReso1": sizes, the loop laws measured
// on impulses (inverted loops, decay per second, pitch), the fades of "cReso12", the level
// report of "cReso1", and what they do with hostile input and after they are gone.
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "ResonatorTuning.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A block with its switches on and the given parameters ("Blk_" prefix), prepared at iRate
// and fed iInput.
struct cResoRig {
    cBlockRig rig;
    cResoRig(const std::string& iClass, const std::map<std::string, float>& iParams, const cSignal& iInput, float iRate,
             const std::string& iArgs = "") {
        rig.create(iClass, iArgs);
        rig.set("Blk_Enable", 1.0f);
        if (iClass == "cReso12") rig.set("Blk_HiddenEnable", 1.0f);
        for (const auto& [name, value] : iParams) rig.set(name.find('_') != std::string::npos ? name : "Blk_" + name, value);
        rig.feed("in", iInput);
        rig.prepare(iRate);
    }
};

// The batches a block needs before its loops take the full input ("cReso12" fades in).
int32_t settleBatches(const std::string& iClass, float iRate) {
    return iClass == "cReso12" ? static_cast<int32_t>(0.25f * iRate / 64.0f) + 2 : 0;
}

// Hann-windowed spectrum magnitude of iSamples at iHz.
double spectrumAt(const std::vector<float>& iSamples, double iHz, double iRate) {
    // Rotations by recurrence, in plain doubles (the sanitizer build runs unoptimised).
    const size_t n = iSamples.size();
    const double stepRe = std::cos(2.0 * kPi * iHz / iRate), stepIm = -std::sin(2.0 * kPi * iHz / iRate);
    const double windowRe = std::cos(2.0 * kPi / static_cast<double>(n)), windowIm = std::sin(2.0 * kPi / static_cast<double>(n));
    double re = 1.0, im = 0.0, wRe = 1.0, wIm = 0.0, sumRe = 0.0, sumIm = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(iSamples[i]) * (0.5 - 0.5 * wRe);
        sumRe += v * re;
        sumIm += v * im;
        const double nextRe = re * stepRe - im * stepIm;
        im = re * stepIm + im * stepRe;
        re = nextRe;
        const double nextWRe = wRe * windowRe - wIm * windowIm;
        wIm = wRe * windowIm + wIm * windowRe;
        wRe = nextWRe;
    }
    return std::sqrt(sumRe * sumRe + sumIm * sumIm);
}

// The frequency of the strongest peak within +-iSemitones of iHz.
double peakNear(const std::vector<float>& iSamples, double iHz, double iSemitones, double iRate) {
    constexpr int32_t kSteps = 40;
    double best = iHz, bestLevel = -1.0;
    double levels[kSteps + 1];
    for (int32_t s = 0; s <= kSteps; ++s) {
        const double hz = iHz * std::exp2(iSemitones * (2.0 * s / kSteps - 1.0) / 12.0);
        levels[s] = spectrumAt(iSamples, hz, iRate);
        if (levels[s] > bestLevel) {
            bestLevel = levels[s];
            best = s;
        }
    }
    const auto s = static_cast<int32_t>(best);
    double offset = 0.0;
    if (s > 0 && s < kSteps) {  // parabola through the three points around the maximum
        const double a = levels[s - 1], b = levels[s], c = levels[s + 1];
        offset = 0.5 * (a - c) / (a - 2.0 * b + c);
    }
    return iHz * std::exp2(iSemitones * (2.0 * (s + offset) / kSteps - 1.0) / 12.0);
}

// iSamples through four one-pole low-passes at iHz (double precision).
std::vector<float> lowPassed(const std::vector<float>& iSamples, double iHz, double iRate) {
    const double p = std::exp(-2.0 * kPi * iHz / iRate);
    double y[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<float> out(iSamples.size());
    for (size_t i = 0; i < iSamples.size(); ++i) {
        double x = iSamples[i];
        for (double& state : y) x = state = (1.0 - p) * x + p * state;
        out[i] = static_cast<float>(x);
    }
    return out;
}

// Batch b of a run equals batch b of the input, sample for sample, on every channel.
bool batchUnchanged(const cRunResult& iRun, const cSignal& iInput, int32_t iBatch) {
    for (size_t c = 0; c < iRun.out.size(); ++c)
        for (int32_t i = iBatch * kFrames; i < (iBatch + 1) * kFrames; ++i)
            if (iRun.out[c][static_cast<size_t>(i)] != iInput.channels[c][static_cast<size_t>(i)]) return false;
    return true;
}

TEST(ResonatorBlocks, LengthsAndCapacities) {
    using namespace Block;
    const struct {
        const char* what;
        float rate;
        int32_t got, expected;
    } kSizes[] = {
        {"cReso12 capacity 0", 44100.0f, reso12Capacity(0, 44100.0f), 1604},
        {"cReso12 capacity 11", 44100.0f, reso12Capacity(11, 44100.0f), 850},
        {"cResoX capacity 0", 44100.0f, resoXLineCapacity(0, 44100.0f), 1514},
        {"cResoX capacity 11", 44100.0f, resoXLineCapacity(11, 44100.0f), 802},
        {"cReso1 capacity", 44100.0f, reso1Capacity(44100.0f), 6415},
        {"pre-delay needs", 44100.0f, resoXPreDelayNeeded(44100.0f), 5294},
        {"pre-delay holds", 44100.0f, powerOfTwoAtLeast(resoXPreDelayNeeded(44100.0f)), 8192},
        {"wobble span", 44100.0f, resoXWobbleSpan(44100.0f), 883},
        {"reverb pre-delay 44.1", 44100.0f, simpleReverbPreDelayCapacity(44100.0f), 22050},
        {"reverb pre-delay 48", 48000.0f, simpleReverbPreDelayCapacity(48000.0f), 24000},
        // At 48 kHz the capacities grow with the rate.
        {"cReso12 capacity 0 at 48", 48000.0f, reso12Capacity(0, 48000.0f), 1746},
        {"cResoX capacity 0 at 48", 48000.0f, resoXLineCapacity(0, 48000.0f), 1648},
        {"cReso1 capacity at 48", 48000.0f, reso1Capacity(48000.0f), 6982},
    };
    for (const auto& s : kSizes) EXPECT_EQ(s.got, s.expected) << s.what;

    // Loop lengths of "cReso12" resonators 0 and 11 (and of "cReso1" at its centre).
    EXPECT_NEAR(resonatorLoopLength(33.0, 44100.0f), 801.8182f, 1e-3f);
    EXPECT_NEAR(resonatorLoopLength(44.0, 44100.0f), 424.7484f, 1e-3f);
    EXPECT_NEAR(resonatorLoopLength(33.0, 48000.0f), 872.7273f, 1e-3f);
    EXPECT_NEAR(resonatorFeedback(0.8f, 44100.0f, resonatorLoopLength(33.0, 44100.0f)), 0.98011f, 1e-5f);

    const int32_t kPrepared[4] = {568, 453, 353, 236};
    const int32_t kPlain[4] = {556, 441, 341, 225};
    const int32_t kSpread[2][4] = {{545, 429, 330, 214}, {568, 453, 353, 236}};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(resoXAllPassPrepareLength(i, 44100.0f), kPrepared[i]);
        for (int32_t lane = 0; lane < 2; ++lane) {
            EXPECT_EQ(resoXAllPassLength(i, lane, 0.0f, 44100.0f), kPlain[i]);
            EXPECT_EQ(resoXAllPassLength(i, lane, kResoXSpread, 44100.0f), kSpread[lane][i]);
        }
    }

    const int32_t kCombs[2][2][8] = {
        {{1105, 1177, 1266, 1345, 1411, 1480, 1546, 1606}, {1128, 1200, 1289, 1367, 1434, 1503, 1569, 1628}},
        {{1202, 1281, 1377, 1463, 1535, 1610, 1682, 1747}, {1227, 1306, 1402, 1488, 1560, 1635, 1707, 1773}}};
    const int32_t kAllPasses[2][2][4] = {{{545, 429, 330, 214}, {568, 453, 353, 236}},
                                         {{593, 467, 359, 232}, {618, 493, 384, 257}}};
    const float kRates[2] = {44100.0f, 48000.0f};
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t side = 0; side < 2; ++side) {
            SCOPED_TRACE(testing::Message() << kRates[r] << " side " << side);
            for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(simpleReverbCombLength(k, side, kRates[r]), kCombs[r][side][k]);
            for (int32_t k = 0; k < 4; ++k)
                EXPECT_EQ(simpleReverbAllPassLength(k, side, kRates[r]), kAllPasses[r][side][k]);
        }
}

TEST(ResonatorBlocks, InvertedLoopRingsAtOddMultiples) {
    // A 55 Hz loop that inverts on each pass: peaks at 27.5 and 82.5 Hz, a trough at 55 Hz.
    const float rate = 44100.0f;
    cResoRig r("cReso1", {{"Dampen", 0.0f}, {"Soften", 0.0f}, {"Level", 1.0f}}, cSignal::impulse(2, 1400), rate);
    const cRunResult run = r.rig.run(1400);
    const std::vector<float> out = run.channel(0);
    const double at55 = spectrumAt(out, 55.0, rate);
    for (double hz : {27.5, 82.5}) {
        SCOPED_TRACE(hz);
        EXPECT_GT(toDb(spectrumAt(out, hz, rate)) - toDb(at55), 20.0);
        EXPECT_NEAR(peakNear(out, hz, 0.3, rate), hz, hz * 0.002);
    }
}

TEST(ResonatorBlocks, EnergyDecaysAtTheDecayLaw) {
    const struct {
        const char* className;
        std::map<std::string, float> params;
    } kClasses[] = {
        {"cReso1", {{"Dampen", 0.0f}, {"Soften", 0.0f}, {"Level", 1.0f}}},
        {"cReso12", {{"Dampen", 0.0f}, {"Soften", 0.0f}, {"Level", 1.0f}}},
        {"cResoX", {{"Dampen", 0.0f}, {"Soften", 0.0f}, {"Level", 1.0f}, {"ReverbMode", 0.0f}}},
    };
    for (const auto& c : kClasses)
        for (float rate : {44100.0f, 96000.0f})
            for (float decay : {0.8f, 0.5f}) {
                SCOPED_TRACE(testing::Message() << c.className << " " << rate << " Decay " << decay);
                const int32_t settle = settleBatches(c.className, rate);
                const auto batches = static_cast<int32_t>(2.6 * rate / kFrames);
                std::map<std::string, float> params = c.params;
                params["Decay"] = decay;
                cResoRig r(c.className, params, cSignal::impulse(2, settle + batches, settle * kFrames), rate);
                const cRunResult run = r.rig.run(settle + batches);
                // The lowest modes only: the network's partial low-pass inside its loops takes
                // more from the high ones.
                const std::vector<float> out = lowPassed(run.slice(0, settle * kFrames), 150.0, rate);
                const double expected = -(1.0 - decay) * 48.0;
                EXPECT_NEAR(energySlope(out, rate, 0.4, 2.5), expected, std::fabs(expected) * 0.05);
            }
}

TEST(ResonatorBlocks, TuningMovesThePeaks) {
    const float rate = 44100.0f;
    const struct {
        const char* what;
        const char* className;
        std::map<std::string, float> params;
        int32_t channel;
        double note;      // of the loop whose peak is measured
        double harmonic;  // which odd multiple of its lowest peak (the twelve resonators' lowest
                          // peaks lie too close together; their third ones are three times apart)
    } kCases[] = {
        {"cReso1 Tuning 0", "cReso1", {{"Tuning", 0.0f}}, 0, -3.0, 1.0},
        {"cReso1 Tuning 1", "cReso1", {{"Tuning", 1.0f}}, 1, 69.0, 1.0},
        {"cReso1 StereoDetune 1 left", "cReso1", {{"StereoDetune", 1.0f}}, 0, 27.0, 1.0},
        {"cReso1 StereoDetune 1 right", "cReso1", {{"StereoDetune", 1.0f}}, 1, 39.0, 1.0},
        {"cReso1 StereoDetune 0 left", "cReso1", {{"StereoDetune", 0.0f}}, 0, 39.0, 1.0},
        {"cReso12 centre", "cReso12", {}, 0, 33.0, 3.0},
        {"cReso12 Transpose 0", "cReso12", {{"Transpose", 0.0f}}, 0, 22.0, 3.0},
        {"cReso12 Transpose 1", "cReso12", {{"Transpose", 1.0f}}, 1, 45.0, 3.0},
        {"cReso12 Tuning_Master 0", "cReso12", {{"Tuning_Master", 0.0f}}, 0, 32.45, 3.0},
        {"cReso12 Tuning_Master 1", "cReso12", {{"Tuning_Master", 1.0f}}, 0, 33.55, 3.0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, float> params = c.params;
        params["Decay"] = 1.0f;
        params["Dampen"] = 0.0f;
        params["Soften"] = 0.0f;
        params["Level"] = 1.0f;
        const int32_t settle = settleBatches(c.className, rate);
        const auto batches = static_cast<int32_t>(4.0 * rate / kFrames);
        cResoRig r(c.className, params, cSignal::impulse(2, settle + batches, settle * kFrames), rate);
        const cRunResult run = r.rig.run(settle + batches);
        const double expected = c.harmonic * rate / (2.0 * Block::resonatorLoopLength(c.note, rate));
        EXPECT_NEAR(peakNear(run.slice(c.channel, settle * kFrames), expected, 0.3, rate), expected, expected * 0.003);
    }
}

TEST(ResonatorBlocks, Reso12FadesInAndOutThenRunsEmpty) {
    // 44.1 kHz: 172 batches in, 461 out (the last of them at gain 0), then 13 batches of one
    // 801.8-sample loop running empty, then idle. "Enable" goes off during the fade-in and on
    // again while the loops run empty: neither takes effect early.
    const cSignal input = cSignal::noise(2, 0.3f, 700);
    cResoRig r("cReso12", {{"Level", 1.0f}}, input, 44100.0f);
    cRunResult run = r.rig.run(10);
    r.rig.set("Blk_Enable", 0.0f);
    const cRunResult middle = r.rig.run(630);
    r.rig.set("Blk_Enable", 1.0f);
    const cRunResult last = r.rig.run(60);
    for (size_t c = 0; c < 2; ++c) {
        run.out[c].insert(run.out[c].end(), middle.out[c].begin(), middle.out[c].end());
        run.out[c].insert(run.out[c].end(), last.out[c].begin(), last.out[c].end());
    }
    for (int32_t b = 0; b <= 632; ++b) ASSERT_FALSE(batchUnchanged(run, input, b)) << b;
    for (int32_t b = 633; b <= 645; ++b) ASSERT_TRUE(batchUnchanged(run, input, b)) << b;
    EXPECT_FALSE(batchUnchanged(run, input, 646));  // idle, then the new fade-in
    EXPECT_TRUE(run.allFinite());
}

TEST(ResonatorBlocks, Reso12StaysIdleWithoutHiddenEnable) {
    const cSignal input = cSignal::noise(2, 0.3f, 20);
    cResoRig r("cReso12", {{"Level", 1.0f}, {"HiddenEnable", 0.0f}}, input, 44100.0f);
    const cRunResult run = r.rig.run(20);
    EXPECT_EQ(run.out, input.channels);
}

TEST(ResonatorBlocks, Reso1ReportsLevelEveryEighthBatch) {
    cBlockRig rig;
    rig.create("cReso1", "");
    rig.set("Blk_Enable", 1.0f);
    rig.set("Blk_Level", 1.0f);
    rig.set("Blk_Decay", 0.2f);
    rig.set("Blk_Tuning", 1.0f);  // a loop of 100 samples rings from the second batch on
    rig.feed("in", cSignal::noise(2, 0.5f, 64).then(cSignal::constant(2, 0.0f, 2000)));
    rig.prepare(44100.0f);
    std::vector<float> reports;
    for (int32_t b = 0; b < 64; ++b) {
        rig.set("Blk_GR", -1.0f);
        rig.run(1);
        reports.push_back(rig.get("Blk_GR"));
    }
    for (int32_t b = 0; b < 64; ++b) {
        SCOPED_TRACE(b);
        if ((b + 1) % 8 == 0) {
            EXPECT_GE(reports[static_cast<size_t>(b)], 0.01f);
            EXPECT_LE(reports[static_cast<size_t>(b)], 1.0f);
        } else {
            EXPECT_EQ(reports[static_cast<size_t>(b)], -1.0f);
        }
    }
    EXPECT_TRUE(rig.exists("Blk_GR.AudioToGui"));
    // Silent input: the ringing dies away and the report settles on exactly 0.
    rig.run(2000);
    EXPECT_EQ(rig.get("Blk_GR"), 0.0f);
}

TEST(ResonatorBlocks, AlmostEndlessDecayKeepsRinging) {
    // Decay just below 1 asks for a tail of about 1e12 samples: no limit, no overflow.
    for (const char* className : {"cReso1", "cReso12", "cResoX"}) {
        SCOPED_TRACE(className);
        const int32_t settle = settleBatches(className, 44100.0f);
        cResoRig r(className, {{"Decay", 0.9999999f}, {"Level", 1.0f}},
                   cSignal::noise(2, 0.5f, settle + 4).then(cSignal::silence(2, 400)), 44100.0f);
        const cRunResult run = r.rig.run(settle + 404);
        EXPECT_TRUE(run.allFinite());
        for (size_t b = 0; b < run.gains.size(); ++b) ASSERT_NE(run.gains[b], 0.0f) << b;
        EXPECT_GT(rms(run.slice(0, (settle + 300) * kFrames)), 1e-4);
    }
}

TEST(ResonatorBlocks, SilentTailEndsAfterTheDecayTime) {
    // Decay 0.5: 2.5 s / 0.5 = 5 s of tail, then the batches stay silent.
    for (const char* className : {"cReso1", "cReso12", "cResoX"}) {
        SCOPED_TRACE(className);
        const float rate = 8000.0f;
        const int32_t settle = settleBatches(className, rate);
        const int32_t tail = Block::resonatorTailSamples(0.5f, rate);
        EXPECT_NEAR(tail, 40000, 1);
        cResoRig r(className, {{"Decay", 0.5f}}, cSignal::noise(2, 0.5f, settle + 2).then(cSignal::silence(2, 700)),
                   rate);
        const cRunResult run = r.rig.run(settle + 702);
        const int32_t firstSilent = settle + 2 + (tail + kFrames - 1) / kFrames;
        EXPECT_NE(run.gains[static_cast<size_t>(firstSilent - 1)], 0.0f);
        EXPECT_EQ(run.gains[static_cast<size_t>(firstSilent)], 0.0f);
    }
}

TEST(ResonatorBlocks, DampingFollowsANewRate) {
    // Prepared at 44.1 kHz, then at 96 kHz: the same output as a block prepared at 96 kHz
    // only, so the damping cutoff was recomputed for the new rate.
    for (const char* className : {"cReso1", "cReso12"}) {
        SCOPED_TRACE(className);
        const int32_t quiet = 400;  // zeros with gain 1: the fades finish, the loops stay empty
        const cSignal tailInput = cSignal::impulse(2, 300);
        cResoRig moved(className, {{"Dampen", 0.6f}, {"Level", 1.0f}}, cSignal::constant(2, 0.0f, quiet), 44100.0f);
        moved.rig.run(quiet);
        moved.rig.refeed("in", cSignal::constant(2, 0.0f, quiet).then(tailInput));
        moved.rig.prepare(96000.0f);
        const cRunResult a = moved.rig.run(quiet + 300);
        cResoRig fresh(className, {{"Dampen", 0.6f}, {"Level", 1.0f}},
                       cSignal::constant(2, 0.0f, quiet).then(tailInput), 96000.0f);
        const cRunResult b = fresh.rig.run(quiet + 300);
        EXPECT_GT(rms(b.slice(0, quiet * kFrames)), 1e-4);
        EXPECT_EQ(a.slice(0, quiet * kFrames), b.slice(0, quiet * kFrames));
    }
}

TEST(ResonatorBlocks, NanBurstClearsWithinOneBatch) {
    MarzelTest::cTraceCapture quiet{false};
    for (const char* className : {"cReso1", "cReso12", "cResoX"}) {
        SCOPED_TRACE(className);
        const int32_t settle = settleBatches(className, 48000.0f);
        cSignal burst = cSignal::noise(2, 0.5f, 2);
        for (size_t i = 0; i < burst.channels[0].size(); i += 7) {
            burst.channels[0][i] = std::numeric_limits<float>::quiet_NaN();
            burst.channels[1][i] = (i % 2) != 0 ? std::numeric_limits<float>::infinity()
                                                : -std::numeric_limits<float>::infinity();
        }
        cResoRig r(className, {{"Decay", 1.0f}, {"Level", 1.0f}},
                   cSignal::noise(2, 0.5f, settle + 10).then(burst).then(cSignal::noise(2, 0.5f, 40)), 48000.0f);
        const cRunResult run = r.rig.run(settle + 52);
        const auto from = static_cast<size_t>((settle + 12) * kFrames);
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = from; i < run.channel(ch).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << ch << " " << i;
        EXPECT_GT(rms(run.slice(0, static_cast<int32_t>(from))), 0.01);
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
}

TEST(ResonatorBlocks, GoneBlocksHearNothing) {
    for (const char* className : {"cReso12", "cResoX", "cReso1"}) {
        SCOPED_TRACE(className);
        cResoRig r(className, {}, cSignal::noise(2, 0.5f, 4), 44100.0f);
        r.rig.run(4);
        if (std::string(className) == "cReso12") {
            EXPECT_GT(r.rig.notificationsFor("Tuning_Master"), 0);
        }
        if (std::string(className) == "cResoX") {
            EXPECT_GT(r.rig.notificationsFor("FX_ResetCounter"), 0);
        }
        r.rig.release();
        r.rig.set("Tuning_Master", 0.2f);
        r.rig.set("FX_ResetCounter", 7.0f);
        EXPECT_EQ(r.rig.notificationsFor("Tuning_Master"), 0);
        EXPECT_EQ(r.rig.notificationsFor("FX_ResetCounter"), 0);
    }
}

// Every parameter (the network's meters included) at hostile values, rates and prepares.
void sweepClass(const char* iClassName, size_t iParams) {
    for (const char* args : {"", "mono"}) {
        SCOPED_TRACE(testing::Message() << iClassName << " " << args);
        cSweepCase sweep;
        sweep.className = iClassName;
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        EXPECT_EQ(params, iParams);
    }
}

TEST(ResonatorBlocks, ParameterSweepReso12) { sweepClass("cReso12", 7); }
TEST(ResonatorBlocks, ParameterSweepResoX) { sweepClass("cResoX", 14 + 24); }
TEST(ResonatorBlocks, ParameterSweepReso1) { sweepClass("cReso1", 8); }

} // namespace
