// Biquad plugs: measured response of the seven types against the cookbook response, the
// parameter names, the cutoff clamps, coefficient glides, transparency cross-fades and
// the ring-down while bypassed.
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

// The filter's coefficients in double precision, from the same formulas and clamps.
cDoubleBiQuad cookbook(int iType, double iFrequency, double iQ, double iGain, double iRate) {
    double f = iFrequency / iRate, q = iQ;
    if (f > 0.49) {
        f = 0.49;
    } else if (f < 4.2e-5) {
        q = iQ + 0.06 * (0.707 - iQ);
        if (f > 3.125e-5) q += (iQ - q) * (f - 3.125e-5) / 1.0749998e-5;
        f = 4.2e-5;
    }
    const double w = 2.0 * std::numbers::pi * f, s = std::sin(w), c = std::cos(w), alpha = 0.5 * s / q;
    const double A = std::pow(10.0, 0.025 * iGain), rA = std::sqrt(A);
    double b0, b1, b2, a0, a1 = -2.0 * c, a2 = 1.0 - alpha;
    a0 = 1.0 + alpha;
    switch (iType) {
        case 0: b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2; break;
        case 1: b0 = q * alpha; b1 = 0; b2 = -q * alpha; break;
        case 2: b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2; break;
        case 3: b0 = 1; b1 = -2 * c; b2 = 1; break;
        case 4: b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a2 = 1 - alpha / A; break;
        case 5:
            b0 = A * ((A + 1) - (A - 1) * c + 2 * rA * alpha);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - 2 * rA * alpha);
            a0 = (A + 1) + (A - 1) * c + 2 * rA * alpha;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - 2 * rA * alpha;
            break;
        default:
            b0 = A * ((A + 1) + (A - 1) * c + 2 * rA * alpha);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - 2 * rA * alpha);
            a0 = (A + 1) - (A - 1) * c + 2 * rA * alpha;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - 2 * rA * alpha;
            break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

struct cFilter {
    const char* name;
    int type;
    float q, db;
};
constexpr cFilter kFilters[] = {{"lp12", 0, 0.707f, 0}, {"bp12", 1, 2.0f, 0},    {"hp12", 2, 0.707f, 0},
                                {"notch12", 3, 0.707f, 0}, {"bpPeak", 4, 1.0f, 6}, {"lpShelf", 5, 0.707f, -9},
                                {"hpShelf", 6, 0.707f, 6}};

// Settings first: after the reset they apply without a glide.
pAEPlug makeFilter(const char* iName, float iFrequency, float iQ, float iDb, float iRate, bool iStereo = false) {
    pAEPlug plug = CreatePlug(iName, nullptr);
    plug->SetParam(0, iFrequency);
    plug->SetParam(1, iQ);
    plug->SetParam(2, iDb);
    plug->ResetAudio(iRate, kBatch, iStereo);
    return plug;
}

TEST(BiQuadPlug, ResponseMatchesTheCookbook) {
    EXPECT_NEAR(cookbook(0, 1000, 0.707, 0, 48000).magnitudeDb(1000, 48000), -3.01, 0.01);
    for (const cFilter& filter : kFilters) {
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            const cDoubleBiQuad reference = cookbook(filter.type, 1000, filter.q, filter.db, rate);
            for (double frequency : {250.0, 1000.0, 4000.0}) {
                if (filter.type == 3 && frequency == 1000.0) continue;  // the notch's zero
                SCOPED_TRACE(std::string(filter.name) + " " + std::to_string(rate) + " " + std::to_string(frequency));
                pAEPlug plug = makeFilter(filter.name, 1000, filter.q, filter.db, float(rate));
                EXPECT_NEAR(sineGainDb(*plug, frequency, rate), reference.magnitudeDb(frequency, rate), 0.1);
            }
        }
    }
}

TEST(BiQuadPlug, GainParameterOnlyForPeakAndShelves) {
    for (const cFilter& filter : kFilters) {
        pAEPlug plug = CreatePlug(filter.name, nullptr);
        EXPECT_EQ(plug->FindParam("freq"), 0) << filter.name;
        EXPECT_EQ(plug->FindParam("q"), 1) << filter.name;
        EXPECT_EQ(plug->FindParam("db"), filter.type >= 4 ? 2 : -1) << filter.name;
        EXPECT_EQ(plug->GetParamCount(), 3);
        std::string text;
        EXPECT_TRUE(plug->ConvertParamValueToText(0, 1234.4f, text));
        EXPECT_EQ(text, "1234");
        EXPECT_TRUE(plug->ConvertParamValueToText(1, 0.7071f, text));
        EXPECT_EQ(text, "0.71");
    }
}

std::vector<float> filtered(iAEPlug& ioPlug, uint32_t iSeed) {
    std::vector<float> audio = noise(200 * kBatch, iSeed, 0.5f);
    run(ioPlug, audio);
    return audio;
}

double maxDifference(const std::vector<float>& iA, const std::vector<float>& iB) {
    double most = 0.0;
    for (size_t i = 0; i < iA.size(); ++i) most = std::max(most, std::fabs(double(iA[i]) - iB[i]));
    return most;
}

// Cutoffs above 0.49 of the rate filter there; below 4.2e-5 of the rate (1.85 Hz at 44.1
// kHz) every cutoff filters at that limit with the same pulled Q.
TEST(BiQuadPlug, CutoffClamps) {
    const float rate = 44100.0f;
    auto output = [&](const char* iName, float iFrequency, float iQ) {
        pAEPlug plug = makeFilter(iName, iFrequency, iQ, 0, rate);
        return filtered(*plug, 11);
    };
    EXPECT_LT(maxDifference(output("lp12", 30000, 0.707f), output("lp12", 0.49f * rate, 0.707f)), 1e-4);
    EXPECT_LT(maxDifference(output("lp12", 40000, 1.0f), output("lp12", 0.49f * rate, 1.0f)), 1e-4);
    EXPECT_GT(maxDifference(output("lp12", 30000, 0.707f), output("lp12", 18000, 0.707f)), 1e-2);
    EXPECT_EQ(output("hp12", 0.5f, 2.0f), output("hp12", 1.0f, 2.0f));
    EXPECT_EQ(output("bp12", 0.5f, 5.0f), output("bp12", 1.3f, 5.0f));
    EXPECT_NE(output("bp12", 1.0f, 5.0f), output("bp12", 1.6f, 5.0f));  // blended Q
    EXPECT_NE(output("bp12", 1.0f, 5.0f), output("bp12", 1.9f, 5.0f));
    // Transparent only with Q within 0.02 of 0.707: the audio passes bit-identical.
    std::vector<float> in = noise(200 * kBatch, 11, 0.5f);
    EXPECT_EQ(output("lp12", 40000, 0.71f), in);
    EXPECT_EQ(output("notch12", 5, 0.7f), in);
    EXPECT_EQ(output("hp12", 5, 0.7f), in);
}

// Processes batch after batch of noise and recovers the coefficients each batch used.
struct cProbeRun {
    pAEPlug plug;
    uint32_t seed = 100;
    cDoubleBiQuad next(double* oResidual = nullptr) {
        std::vector<float> in = noise(kBatch, seed++, 0.5f), out = in;
        batch(*plug, out.data(), out.data());
        double residual = 0.0;
        const cDoubleBiQuad k = probe(in.data(), out.data(), residual);
        if (oResidual) *oResidual = residual;
        return k;
    }
};

// The glide runs for trunc(base * (2f)^0.1771) samples, base = trunc(0.075 * rate), and
// advances once per call: call k uses the fraction 64 (k + 1) / length.
TEST(BiQuadPlug, GlideLengthFollowsTheCutoff) {
    const struct { float to; int length; } kCases[] = {{1000.0f, 1912}, {30000.0f, 3295}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(int(3307 * std::pow(2.0 * std::min(c.to / 44100.0, 0.49), 0.1771)), c.length);
        cProbeRun probeRun{makeFilter("lp12", 500, 0.707f, 0, 44100.0f)};
        for (int i = 0; i < 4; ++i) probeRun.next();
        const double start = probeRun.next().a1;
        probeRun.plug->SetParam(0, c.to);
        std::vector<double> used;
        for (int k = 0; k < c.length / kBatch + 3; ++k) used.push_back(probeRun.next().a1);
        const double target = used.back();
        for (int k = 0; k < int(used.size()); ++k) {
            const double expected = std::min(1.0, 64.0 * (k + 1) / c.length);
            EXPECT_NEAR((used[size_t(k)] - start) / (target - start), expected, 1e-4) << "call " << k;
        }
    }
}

TEST(BiQuadPlug, TwoChangesInOneBatchGlideFromTheFirst) {
    cProbeRun probeRun{makeFilter("lp12", 500, 0.707f, 0, 44100.0f)};
    for (int i = 0; i < 4; ++i) probeRun.next();
    probeRun.plug->SetParam(0, 1000.0f);
    probeRun.plug->SetParam(0, 2000.0f);
    const int length = int(3307 * std::pow(2.0 * 2000.0 / 44100.0, 0.1771));
    const double g = 64.0 / length;
    const cDoubleBiQuad from = cookbook(0, 1000, 0.707, 0, 44100), to = cookbook(0, 2000, 0.707, 0, 44100);
    const cDoubleBiQuad used = probeRun.next();
    EXPECT_NEAR(used.a1, from.a1 + g * (to.a1 - from.a1), 1e-4);
    EXPECT_NEAR(used.a2, from.a2 + g * (to.a2 - from.a2), 1e-4);
    EXPECT_NEAR(used.b0, from.b0 + g * (to.b0 - from.b0), 1e-4);
}

// A peak set to 0 dB fades out over the cross-fade length (10 ms in whole batches, at
// least one) and then passes the audio bit-identical; any other gain fades it back in.
TEST(BiQuadPlug, CrossFadesToTransparentAndBack) {
    // Below 6400 Hz ten milliseconds hold no whole batch; the fade still takes one.
    const struct { float rate; int length; } kCases[] = {
        {44100.0f, 384}, {48000.0f, 448}, {8000.0f, 64}, {4000.0f, 64}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        pAEPlug plug = makeFilter("bpPeak", 1000, 1.0f, 6, c.rate);
        for (uint32_t seed = 0; seed < 20; ++seed) {
            std::vector<float> audio = noise(kBatch, seed);
            batch(*plug, audio.data(), audio.data());
        }
        plug->SetParam(2, 0.0f);
        const int calls = c.length / kBatch;
        for (int k = 0; k < calls + 5; ++k) {
            std::vector<float> audio = noise(kBatch, 50 + k), in = audio;
            batch(*plug, audio.data(), audio.data());
            EXPECT_EQ(audio == in, k >= calls) << "fading out, call " << k;
        }
        plug->SetParam(2, 6.0f);
        cProbeRun probeRun{plug, 200};
        for (int k = 0; k < calls + 5; ++k) {
            if (k == 0) {
                std::vector<float> audio = noise(kBatch, 300), in = audio;
                batch(*plug, audio.data(), audio.data());
                EXPECT_TRUE(std::equal(in.begin(), in.begin() + 4, audio.begin())) << "starts dry";
                EXPECT_NE(audio, in);
                continue;
            }
            double residual = 0.0;
            probeRun.next(&residual);
            // A mix of dry and wet within one batch is no biquad: the fit leaves a residual.
            if (k < calls) {
                EXPECT_GT(residual, 1e-5) << "mixing, call " << k;
            } else {
                EXPECT_LT(residual, 1e-6) << "filtering, call " << k;
            }
        }
    }
}

// Bypassed by the chain, a ringing filter leaves the buffers alone but reports sound until
// its state has decayed.
TEST(BiQuadPlug, RingsDownWhileBypassed) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo);
        pAEPlug plug = makeFilter("lp12", 1000, 5.0f, 0, 44100.0f, stereo);
        std::vector<float> left = noise(20 * kBatch, 1), right = noise(20 * kBatch, 2);
        run(*plug, left, stereo ? &right : nullptr);
        std::vector<float> loudLeft = noise(kBatch, 3), loudRight = noise(kBatch, 4);
        const std::vector<float> inLeft = loudLeft, inRight = loudRight;
        EXPECT_FALSE(batch(*plug, loudLeft.data(), stereo ? loudRight.data() : loudLeft.data(), true));
        EXPECT_EQ(loudLeft, inLeft);
        EXPECT_EQ(loudRight, inRight);
        std::vector<float> quietLeft(size_t(44100), 0.0f), quietRight = quietLeft;
        const std::vector<bool> flags = run(*plug, quietLeft, stereo ? &quietRight : nullptr, true);
        EXPECT_FALSE(flags.front());
        EXPECT_TRUE(flags.back());
        EXPECT_TRUE(zeros(quietLeft.data(), int(quietLeft.size())));
        EXPECT_TRUE(zeros(quietRight.data(), int(quietRight.size())));
    }
}

} // namespace
