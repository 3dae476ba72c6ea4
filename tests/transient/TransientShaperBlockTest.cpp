// The in-place transient shaper ("cTransientShaper"), checked against a reference of its law
// written out in double precision, and at the settings where the law gives exact numbers.
#include "BlockTestFixture.h"
#include "DrumSignals.h"
#include "ParamSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace BlockTest;
using TransientTest::drums;

constexpr float kRate = 48000.0f;
constexpr int32_t kBatchesPerRamp = 30;  // (int)(48000 x 0.04 / 64)

// Curve from 0 to 1 over x in 0..1 that passes through k at the middle: x = 0.5 gives 0.5k / 0.5 =
// k, x = 1 gives k / k = 1, and k = 0.5 is the straight line.
double bend(double x, double k) { return x * k / ((2 * k - 1) * x + 1 - k); }

// The shaper's law, step by step as the block documents it, in double precision. Batches of
// gain 0 bypass and re-arm the reset; iAttack gives "Attack" per batch.
class cShaperReference {
public:
    // Only the rate-dependent detector filters are fixed here: the pole of an 80 Hz high-pass and
    // a peaking biquad of 12.3 dB at 3 kHz with Q 0.2. In that form the middle coefficients of
    // numerator and denominator are equal, hence fA1 = fB1.
    cShaperReference(double iRate, double iDecay, double iHoldTime) : fRate(iRate), fDecay(iDecay), fV(iHoldTime) {
        const double p = std::exp(-2 * M_PI * 80.0 / fRate);
        fP = p;
        const double A = std::pow(10.0, 12.3 / 40.0), w0 = 2 * M_PI * 3000.0 / fRate;
        const double alpha = std::sin(w0) / (2 * 0.2), a0 = 1 + alpha / A;
        fB0 = (1 + alpha * A) / a0;
        fB1 = -2 * std::cos(w0) / a0;
        fB2 = (1 - alpha * A) / a0;
        fA1 = fB1;
        fA2 = (1 - alpha / A) / a0;
    }

    // One gain per frame is derived from the sum of all channels and applied to each of them.
    // Detector, hold and ramp state live in members, so a second call on the same object would
    // continue where the first ended.
    std::vector<std::vector<float>> run(const cSignal& iIn, const std::function<double(int32_t)>& iAttack) {
        std::vector<std::vector<float>> out(iIn.channels.size(), std::vector<float>(iIn.channels[0].size(), 0.0f));
        for (int32_t b = 0; b < iIn.batches(); ++b) {
            // The output was filled with zeros, so skipping the batch leaves it silent. The gain
            // ramp and fHold keep their values, and fGains gets no entries.
            if (iIn.gainOf(b) == 0.0f) {
                fResetPending = true;
                continue;
            }
            if (fResetPending) {
                fX1 = fY1 = fPx1 = fPx2 = fPy1 = fPy2 = 0;
                // 1e-5 is also the floor that frame() adds to its input, so after a reset both
                // follower ratios start at exactly 1.
                std::fill(std::begin(fE), std::end(fE), 1e-5);
                fResetPending = false;
            }
            const double a = iAttack(b);
            coefficients(a);
            if (fV <= 0) fHold = 1;
            // Called once per working batch, so the static gain is constant over the 64 frames and
            // the ramp counts batches.
            const double G = ramp(fG);
            for (int32_t n = 0; n < 64; ++n) {
                const size_t i = static_cast<size_t>(b) * 64 + static_cast<size_t>(n);
                double x = 0;
                for (const auto& ch : iIn.channels) x += ch[i];
                // With both controls at 0.5 the detectors do not run at all. They stay at their
                // last state, so a later move of "Attack" starts them from there.
                const double gain = a == 0.5 && fDecay == 0.5 ? G : frame(x, G);
                fGains.push_back(gain);
                for (size_t c = 0; c < out.size(); ++c) out[c][i] = static_cast<float>(iIn.channels[c][i] * gain);
            }
        }
        return out;
    }

    std::vector<double> fGains;  // of the working frames

private:
    // Step size of a one-pole follower with cut-off f in Hz: the share of the remaining distance
    // covered in one frame.
    double coef(double f) const { return 1 - std::exp(-2 * M_PI * f / fRate); }
    void coefficients(double A) {
        const double D = fDecay;
        // The ratio of the two attack speeds: 0.0125 at A = 0, 1 at A = 0.5 from either side, 40
        // at A = 1. Below 0.5 it speeds up fAf, above it fAs. At A = 0 fAf is set for 80 x 17.424
        // = 1393.92 Hz and fAs for 17.424 Hz; at A = 1 fAs gets 40 x 8.712 = 348.48 Hz and fAf
        // 8.712 Hz.
        const double e = A < 0.5 ? 0.0125 + 0.9875 * bend(2 * A, 0.228450879) : 1 + 39 * bend(2 * A - 1, 0.0769230798);
        const double fa = A <= 0.5 ? 17.424 : 8.712, fr = A <= 0.5 ? 4.356 : 2.6136;
        fAf = coef(std::max(1.0, 1 / e) * fa);
        fAs = coef(std::max(1.0, e) * fa);
        fAr = coef(fr);
        fSign = A >= 0.5 ? 1 : -1;
        // The same scheme for the tails: 1/3 at D = 0, 1 at 0.5, 3.4 at 1. Above 0.5 the E[4]/E[5]
        // pair falls faster, which raises E[7]/E[5] and lengthens tails; below 0.5 the E[6]/E[7]
        // pair falls faster and shortens them.
        const double o = D < 0.5 ? 0.333333343 + 0.666666627 * bend(2 * D, 0.611111104)
                                 : 1 + 2.4 * bend(2 * D - 1, 0.333333313);
        const double fd = (3 - 0.18 * std::pow(2 * std::fabs(0.5 - D), 2.5)) * 0.49 * 1.24;
        fDa = coef(142.804977);
        fDs = coef(std::max(1.0, o) * fd);
        fDf = coef(std::max(1.0, 1 / o) * fd);
        const double t = A + fSign * 0.12 * fV;
        // The static gain runs against the attack control: 1.92 at t = 0, 1 at t = 0.5, 0.32 at t
        // = 1. The follower ratio in frame() works in the opposite direction, so the two together
        // shape the hit.
        fG = t < 0.5 ? 1.92 - 0.92 * bend(2 * t, 0.608695626) : 1 - 0.68 * bend(2 * t - 1, 0.661764681);
        // Per-frame factor for the held ratio. When boosting it shrinks to e^-2, about 0.135, in
        // fV seconds (24000 frames for fV = 0.5 at 48 kHz); when softening the sign flips and it
        // grows instead.
        fC = fV > 0 ? std::exp(-2 * fSign / (fV * fRate)) : 1;
    }
    // Moves the static gain towards g, one step per call. A new target during a ramp starts again
    // from the value reached so far, so the gain does not jump back.
    double ramp(double g) {
        // The first call takes its target directly. Settings made before the first batch therefore
        // cause no ramp.
        if (fCounter < 0) {
            fCurrent = fStart = fTarget = g;
            fSteps = fCounter = 0;
        } else if (g != fTarget) {
            fStart = fCurrent;
            fTarget = g;
            // Divided by 31, not 30: the 30 counted steps are followed by the batch that lands on
            // g itself, which also removes any rounding left by the steps.
            fInc = (g - fCurrent) / (kBatchesPerRamp + 1);
            fSteps = kBatchesPerRamp;
            fCounter = 0;
            // Steps below 0.0001, a change of less than about 0.0031 in total, are not ramped; g
            // applies in this same call.
            if (std::fabs(fInc) < 0.0001) fSteps = 0;
        }
        if (fCounter < fSteps) {
            ++fCounter;
            fCurrent = fStart + fCounter * fInc;
        } else {
            fCurrent = g;
        }
        return fCurrent;
    }
    // Returns the gain for one frame from the detector input x and the static gain G. The order
    // matters: E[1], E[3], E[5] and E[7] each read the follower before them after its update for
    // this frame.
    double frame(double x, double G) {
        const double y = fP * fY1 + (x - fX1) * (1 + fP) / 2;
        fX1 = x;
        fY1 = y;
        const double z = fB0 * y + fB1 * fPx1 + fB2 * fPx2 - fA1 * fPy1 - fA2 * fPy2;
        fPx2 = fPx1;
        fPx1 = y;
        fPy2 = fPy1;
        fPy1 = z;
        // The floor keeps every follower above zero, so the divisions below stay defined in
        // silence.
        const double v = std::fabs(z) + 1e-5;
        double* E = fE;
        E[0] += (v - E[0]) * (E[0] < v ? fAf : fAr);
        // Rises at once with E[0] and releases towards it, so E[1] is never below E[0]. E[3] does
        // the same for E[2].
        E[1] = E[1] < E[0] ? E[0] : E[1] + (E[0] - E[1]) * fAr;
        E[2] += (v - E[2]) * (E[2] < v ? fAs : fAr);
        E[3] = E[3] < E[2] ? E[2] : E[3] + (E[2] - E[3]) * fAr;
        // On an onset the faster pair leads: the ratio goes above 1 when boosting, where E[2] is
        // faster, and below 1 when softening, where E[0] is.
        const double r = E[3] / E[1];
        double h;
        if (fV > 0) {
            // Keeps the most extreme ratio in the direction of fSign. The current frame uses the
            // undamped value; the factor fC applies from the next frame on.
            if (fSign * (r - fHold) >= 0) fHold = r;
            h = fHold;
            fHold *= fC;
        } else {
            // Without a hold, h x G is max(1, G r) when boosting and min(1, G r) when softening.
            // With G = 0.32, r = 2 would give 0.64 and is replaced by 1, while r = 10 gives 3.2.
            h = fSign * (G * r - 1) < 0 ? 1 / G : r;
        }
        // The falling branch aims at 1.4 times the input, not at the input. At "Decay" 0.5 fDs
        // equals fDf, so both pairs move alike and E[7]/E[5] is exactly 1.
        E[4] = v >= E[4] ? E[4] + (v - E[4]) * fDa : E[4] + (1.4 * v - E[4]) * fDs;
        E[5] = E[4] >= E[5] ? E[4] : E[5] + (1.4 * E[4] - E[5]) * fDs;
        E[6] = v >= E[6] ? E[6] + (v - E[6]) * fDa : E[6] + (1.4 * v - E[6]) * fDf;
        E[7] = E[6] >= E[7] ? E[6] : E[7] + (1.4 * E[6] - E[7]) * fDf;
        return h * G * (E[7] / E[5]);
    }

    double fRate, fDecay, fV;
    double fP, fB0, fB1, fB2, fA1, fA2;
    double fAf = 0, fAs = 0, fAr = 0, fDa = 0, fDs = 0, fDf = 0, fSign = 1, fG = 1, fC = 1;
    double fX1 = 0, fY1 = 0, fPx1 = 0, fPx2 = 0, fPy1 = 0, fPy2 = 0;
    double fE[8] = {};
    double fHold = 1;
    bool fResetPending = true;
    double fStart = 0, fTarget = 0, fCurrent = 0, fInc = 0;
    int32_t fSteps = 0, fCounter = -1;
};

// The largest difference of two runs, relative to the second where it exceeds 1. Single
// precision followers with time constants of thousands of frames drift from the double
// reference by up to about 2e-4 of the value.
double largestDifference(const std::vector<std::vector<float>>& iA, const std::vector<std::vector<float>>& iB) {
    // The loops follow the shape of iA, so iB needs at least as many channels and samples.
    double d = 0;
    for (size_t c = 0; c < iA.size(); ++c)
        for (size_t i = 0; i < iA[c].size(); ++i)
            d = std::max(d, std::fabs(double(iA[c][i]) - iB[c][i]) / std::max(1.0, std::fabs(double(iB[c][i]))));
    return d;
}

// "AttackDecayEnvTime" 1 at neutral: t = 0.5 + 0.12 = 0.62, g = 1 - 0.68 bend(2t - 1, 0.661764681),
// in single precision in that order.
float staticGainAtHoldTimeOne() {
    const float t = 0.5f + 1.0f * 0.12f * 1.0f;
    const float x = 2.0f * t - 1.0f, k = 0.661764681f;
    // With x = 0.24 the bend is about 0.3819, which gives 1 - 0.68 x 0.3819 = 0.7403.
    return 1.0f - 0.68f * (x * k / ((2.0f * k - 1.0f) * x + 1.0f - k));
}

// Gives an enabled block, prepared but not yet run. Callers set their controls before the first
// run, so that the static gain starts at its target without a ramp.
std::unique_ptr<cBlockRig> shaper(const cSignal& iIn, const std::string& iArgs = "") {
    auto rig = std::make_unique<cBlockRig>();
    rig->create("cTransientShaper", iArgs);
    rig->feed("in", iIn);
    rig->set("Blk_Enable", 1.0f);
    rig->prepare(kRate);
    return rig;
}

TEST(TransientShaper, FollowsItsLawOnDrumsForEveryShape) {
    const struct {
        const char* name;
        float attack, decay, hold;
        int32_t channels;
    } kCases[] = {
        {"boost attack", 1.0f, 0.5f, 0.0f, 2},  {"soften attack", 0.0f, 0.5f, 0.0f, 2},
        {"longer tails", 0.5f, 1.0f, 0.0f, 1},  {"shorter tails", 0.3f, 0.0f, 0.0f, 2},
        {"held boost", 0.8f, 0.6f, 0.3f, 2},    {"held softening", 0.2f, 0.5f, 0.5f, 1},
    };
    const cSignal in = drums(2, kRate, 600);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cSignal input = in;
        input.channels.resize(static_cast<size_t>(c.channels));
        auto rig = shaper(input, c.channels == 1 ? "mono" : "");
        rig->set("Blk_Attack", c.attack);
        rig->set("Blk_Decay", c.decay);
        rig->set("Blk_AttackDecayEnvTime", c.hold);
        const cRunResult run = rig->run(600);
        cShaperReference reference(kRate, c.decay, c.hold);
        const auto expected = reference.run(input, [&](int32_t) { return double(c.attack); });
        EXPECT_LT(largestDifference(run.out, expected), 5e-4);
        // The shape is far larger than that tolerance.
        EXPECT_GT(largestDifference(run.out, input.channels), 0.05);
        // Both channels got the same gain (from their sum).
        if (c.channels == 2) {
            // A stride of 97 shares no factor with the batch length of 64, so the checks fall on
            // changing positions within the batches.
            for (size_t i = 0; i < run.channel(0).size(); i += 97) {
                // The gain is recovered by dividing by the input, which is too inexact near zero.
                if (std::fabs(input.channels[0][i]) < 1e-3f || std::fabs(input.channels[1][i]) < 1e-3f) continue;
                ASSERT_NEAR(run.channel(0)[i] / input.channels[0][i], run.channel(1)[i] / input.channels[1][i], 1e-4)
                    << i;
            }
        }
    }
}

TEST(TransientShaper, NeutralPassesBitForBitAndAHoldTimeScalesByTheStaticGain) {
    const cSignal in = drums(2, kRate, 100);
    const float g = staticGainAtHoldTimeOne();
    EXPECT_NEAR(g, 0.7403, 1e-4);
    for (const float hold : {0.0f, 1.0f}) {
        SCOPED_TRACE(hold);
        auto rig = shaper(in);
        rig->set("GuiWindowIsOpen", 1.0f);
        rig->set("Blk_AttackDecayEnvTime", hold);
        const cRunResult run = rig->run(100);
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < run.channel(0).size(); ++i)
                ASSERT_EQ(run.channel(c)[i], hold == 0.0f ? in.channels[c][i] : in.channels[c][i] * g) << i;
        // The report maps gain 1 to 0.5. For g = 0.7403 it is 0.5 + 0.2 x (-0.3007), about 0.4399.
        EXPECT_NEAR(rig->get("Blk_GuiFeedback"), hold == 0.0f ? 0.5f : 0.5f + 0.2f * std::log(g), 1e-6);
    }
}

TEST(TransientShaper, AStaticGainChangeRampsInEqualStepsOverFortyMilliseconds) {
    // At neutral the gain is the ramp itself: 1 to g(0.62) in 31 equal steps.
    const cSignal in = cSignal::constant(1, 0.5f, 60);
    auto rig = shaper(in, "mono");
    // These batches settle the gain at 1 first; a hold time set before the first batch would apply
    // without a ramp.
    rig->run(10);
    rig->set("Blk_AttackDecayEnvTime", 1.0f);
    const cRunResult run = rig->run(40);
    const float g = staticGainAtHoldTimeOne();
    for (int32_t b = 0; b < 40; ++b) {
        // Batch 0 already has the first step, about 0.9916, and batch 30 is the first at g.
        const double expected = b < kBatchesPerRamp + 1 ? 1.0 + (b + 1) * (g - 1.0) / (kBatchesPerRamp + 1) : g;
        EXPECT_NEAR(run.channel(0)[static_cast<size_t>(b) * 64 + 5] / 0.5f, expected, 1e-6) << b;
    }

    // "Attack" 0.5 -> 1 on drums: the static gain ramps from 1 to 0.32 while the law works.
    const cSignal hits = drums(2, kRate, 400);
    cShaperReference reference(kRate, 0.5, 0.0);
    // The switch at batch 150 must match the split between the two runs of the block below.
    const auto expected = reference.run(hits, [](int32_t b) { return b < 150 ? 0.5 : 1.0; });
    cBlockRig again;
    again.create("cTransientShaper", "");
    again.feed("in", hits);
    again.set("Blk_Enable", 1.0f);
    again.prepare(kRate);
    cRunResult first = again.run(150);
    again.set("Blk_Attack", 1.0f);
    const cRunResult second = again.run(250);
    for (size_t c = 0; c < 2; ++c) first.out[c].insert(first.out[c].end(), second.out[c].begin(), second.out[c].end());
    EXPECT_LT(largestDifference(first.out, expected), 5e-4);
}

TEST(TransientShaper, SilenceAndTheResetCounterRestartTheDetectorsFromRest) {
    const cSignal a = drums(2, kRate, 300, 11);
    const cSignal b = drums(2, kRate, 300, 12);
    // What a fresh block makes of the second passage.
    auto fresh = shaper(b);
    fresh->set("Blk_Attack", 0.9f);
    fresh->set("Blk_Decay", 0.2f);
    const cRunResult alone = fresh->run(300);

    const struct {
        const char* name;
        bool silentBatch, resetCounter;
        bool sameAsFresh;
    } kCases[] = {{"silent batch", true, false, true}, {"reset counter", false, true, true}, {"neither", false, false, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cSignal in = a;
        if (c.silentBatch) in.then(cSignal::silence(2, 1));
        in.then(b);
        auto rig = shaper(in);
        rig->set("Blk_Attack", 0.9f);
        rig->set("Blk_Decay", 0.2f);
        // Leaves exactly the second passage for the next run, whether or not the silent batch was
        // put in between.
        rig->run(in.batches() - 300);
        if (c.resetCounter) rig->set("FX_ResetCounter", rig->get("FX_ResetCounter") + 1.0f);
        const cRunResult after = rig->run(300);
        // The "neither" case shows that detector state does carry over, without which the two
        // equalities would prove nothing about the reset.
        if (c.sameAsFresh)
            EXPECT_EQ(after.out, alone.out);
        else
            EXPECT_NE(after.out, alone.out);
    }
}

TEST(TransientShaper, ReportsTheExtremeGainEverySixteenthBatchOnlyWhileTheEditorIsOpen) {
    const cSignal in = drums(2, kRate, 200);
    auto rig = shaper(in);
    rig->set("Blk_Attack", 1.0f);
    rig->run(40);
    EXPECT_EQ(rig->get("Blk_GuiFeedback"), 0.5f);  // closed: nothing written
    rig->set("GuiWindowIsOpen", 1.0f);
    rig->run(7);  // batch 47: no report due
    EXPECT_EQ(rig->get("Blk_GuiFeedback"), 0.5f);
    rig->run(1);  // batch 48: the extreme since the start, as 0.5 + 0.2 ln(gain)
    cShaperReference reference(kRate, 0.5, 0.0);
    cSignal first = in;
    for (auto& ch : first.channels) ch.resize(48 * 64);
    // Only fGains is wanted here. The input was cut to 48 batches so that the search covers the
    // same span as the report, including the batches run while the editor was closed.
    reference.run(first, [](int32_t) { return 1.0; });
    double extreme = 0;
    for (double gain : reference.fGains)
        if (std::fabs(std::log(gain)) > std::fabs(extreme)) extreme = std::log(gain);
    EXPECT_GT(std::fabs(extreme), 0.1);
    // The clamp is reached at a gain of e^2.5, about 12.2, where 0.2 x 2.5 + 0.5 = 1.
    EXPECT_NEAR(rig->get("Blk_GuiFeedback"), std::clamp(0.2 * extreme + 0.5, 0.0, 1.0), 1e-4);
    // Bypassed: back to neutral at once.
    rig->set("Blk_Enable", 0.0f);
    // Batch 49 is not a multiple of 16, so the neutral value cannot come from the regular report.
    rig->run(1);
    EXPECT_EQ(rig->get("Blk_GuiFeedback"), 0.5f);
}

TEST(TransientShaper, ANonFiniteBurstLeavesTheDetectorsUsableAgain) {
    // Finite output once the input is finite again, with and without the hold; a huge but
    // finite burst only has to leave finite output.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const float hold : {0.0f, 0.5f}) {
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e30f}) {
            SCOPED_TRACE(testing::Message() << hold << " " << bad);
            cSignal in = cSignal::constant(2, bad, 2);
            in.then(drums(2, kRate, 300));
            auto rig = shaper(in);
            rig->set("Blk_Attack", 1.0f);
            rig->set("Blk_AttackDecayEnvTime", hold);
            rig->run(2);
            const cRunResult after = rig->run(300);
            EXPECT_TRUE(after.allFinite());
            // A block stuck at zero would also be finite, so the output must be audible as well.
            if (std::isinf(bad) || std::isnan(bad)) {
                EXPECT_GT(after.peak(), 0.1f);
            }
        }
    }
}

TEST(TransientShaper, NothingIsAllocatedPerBatchAndNothingListensAfterRelease) {
    auto rig = shaper(drums(2, kRate, 100));
    rig->set("Blk_Attack", 0.8f);
    rig->set("GuiWindowIsOpen", 1.0f);
    EXPECT_EQ(rig->run(100).allocations, 0);
    // The names are collected while the block is alive, because they are needed for the checks
    // after its release.
    const std::vector<std::string> names = rig->parameterNames("Blk_");
    EXPECT_GE(names.size(), 4u);
    // Shows that a listener was counted before the release, so the zero afterwards means
    // something.
    EXPECT_GT(rig->notificationsFor("FX_ResetCounter"), 0);
    rig->release();
    for (const std::string& name : names) EXPECT_EQ(rig->notificationsFor(name), 0) << name;
    EXPECT_EQ(rig->notificationsFor("FX_ResetCounter"), 0);
    EXPECT_EQ(rig->notificationsFor("GuiWindowIsOpen"), 0);
}

TEST(TransientShaper, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cTransientShaper";
    sweep.afterCreate = [](cBlockRig& ioRig) { ioRig.set("Blk_Enable", 1.0f); };
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // Guards against a sweep that finds no parameters and so reports no failures.
    EXPECT_GE(params, 4u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
