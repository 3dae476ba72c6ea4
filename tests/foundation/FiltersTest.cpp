// Biquad and crossover coefficients (against JUCE's IIR designs and closed forms) and the
// noise generator (sequences, the linear case, bounds).
#include "AllocationChecker.h"
#include "Filters.h"

#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>
// JUCE's IIR designs serve as the oracle; juce_dsp is compiled for this test only.
#include <juce_dsp/processors/juce_IIRFilter.cpp>

#include <cmath>
#include <limits>

namespace {

using F = Filters::BiQuadFilter;

// The order b0, b1, b2, a1, a2 is the one JUCE uses for its normalized coefficients, so the two
// sets compare index by index. The helper fields fAlpha and fCosW0 are left out, because JUCE has
// no counterpart for them.
std::array<float, 5> coefficientsOf(const F::Params& iParams) {
    return {iParams.fB0, iParams.fB1, iParams.fB2, iParams.fA1, iParams.fA2};
}

// The tolerance is absolute for values up to 1 and relative above that. With 2e-4, a reference of
// 0.001 may be missed by 2e-4, and one of -1.98 by 3.96e-4.
void expectNear(const std::array<float, 5>& iOurs, const std::array<double, 5>& iTheirs, double iTolerance) {
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(iOurs[i], iTheirs[i], iTolerance * std::max(1.0, std::abs(iTheirs[i])));
    }
}

// Covers the two helper fields too, so a NaN in them is caught even where the five coefficients
// come out finite.
bool allFinite(const F::Params& iParams) {
    for (float c : coefficientsOf(iParams)) {
        if (!std::isfinite(c)) return false;
    }
    return std::isfinite(iParams.fAlpha) && std::isfinite(iParams.fCosW0);
}

// The generator's random step, written out from its definition.
struct cReferenceRandom {
    uint32_t a, b;
    // The seed is multiplied as an unsigned number, so large and negative seeds wrap around
    // without signed overflow. Seed 5 gives 5 * 1025 = 0x1405, and b starts at 0x90324072.
    explicit cReferenceRandom(int32_t iSeed) : a(0x67452301u), b((uint32_t(iSeed) * 1025u) ^ 0x90325477u) {}
    float nextUniform() {
        // The order matters: x comes from both old values, then replaces a, and b grows by the
        // same x.
        const uint32_t x = a ^ b;
        a = x;
        b += x;
        // Read as signed, b lies in -2^31 to 2^31 - 1. Scaling by 2^-32 and adding 0.5 maps that
        // to 0 to 1, and b = 0 gives 0.5. The upper end can be exactly 1, as the largest b rounds
        // up to 2^31 in float.
        return float(int32_t(b)) * (1.0f / 4294967296.0f) + 0.5f;
    }
};

} // namespace

TEST(BiQuad, CookbookExampleAndFrequencyLimit) {
    F::Params lowPass;
    // The frequency is a fraction of the sample rate, so 0.25 means w0 = pi/2 with a cosine of 0.
    // Alpha is then 1 / (2 * 0.7071) = 0.7071 and a0 is 1.7071, which gives b0 = 0.5 / 1.7071 =
    // 0.2929 and a2 = 0.2929 / 1.7071 = 0.1716.
    lowPass.Setup(F::kLowPass, 0.25f, 0.7071f, 0);
    EXPECT_NEAR(lowPass.fB0, 0.2929f, 1e-4f);
    EXPECT_NEAR(lowPass.fB1, 0.5858f, 1e-4f);
    EXPECT_NEAR(lowPass.fB2, 0.2929f, 1e-4f);
    EXPECT_NEAR(lowPass.fA1, 0.0f, 1e-6f);
    EXPECT_NEAR(lowPass.fA2, 0.1716f, 1e-4f);

    // A frequency of 0.6 lies above half the sample rate and must act as 0.49. The comparison is
    // exact, so the limit has to apply before anything is computed from the frequency.
    for (int type = 0; type < 8; ++type) {
        SCOPED_TRACE(type);
        F::Params above, limit;
        above.Setup(F::eFilterType(type), 0.6f, 2.0f, 6.0f);
        limit.Setup(F::eFilterType(type), 0.49f, 2.0f, 6.0f);
        EXPECT_EQ(coefficientsOf(above), coefficientsOf(limit));
    }
}

TEST(BiQuad, TransparentPeakAndGainChanges) {
    for (F::eFilterType type : {F::kPeakingDB, F::kPeakingLinear}) {
        F::Params peak;
        // The neutral gain is 0 for the decibel type and 1 for the linear type. The numerator then
        // equals the denominator, and the filter passes its input unchanged.
        peak.Setup(type, 0.1f, 1.5f, type == F::kPeakingDB ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(peak.fB0, 1.0f);
        EXPECT_FLOAT_EQ(peak.fB1, peak.fA1);
        EXPECT_FLOAT_EQ(peak.fB2, peak.fA2);
    }
    F::Params lowPass;
    lowPass.Setup(F::kLowPass, 0.1f, 0.8f, 0);
    const auto before = coefficientsOf(lowPass);
    // A low pass has no gain term, so the call must leave the coefficients bit for bit as they
    // were.
    lowPass.ChangeGain(F::kLowPass, 12.0f);
    EXPECT_EQ(coefficientsOf(lowPass), before);

    // ChangeGain keeps frequency and q: the same as a fresh Setup with the new gain.
    for (F::eFilterType type : {F::kPeakingDB, F::kPeakingLinear, F::kLowShelf, F::kHighShelf}) {
        F::Params changed, fresh;
        changed.Setup(type, 0.05f, 0.9f, 3.0f);
        changed.ChangeGain(type, 9.0f);
        fresh.Setup(type, 0.05f, 0.9f, 9.0f);
        EXPECT_EQ(coefficientsOf(changed), coefficientsOf(fresh));
    }

    F::Params unknown;
    unknown.Setup(F::kLowPass, 0.1f, 0.8f, 0);
    const auto lowPassSet = coefficientsOf(unknown);
    // Type 9 is no known filter. The five coefficients of the low pass stay, but fCosW0 already
    // follows the new frequency of 0.2, so an unknown type does not leave the whole object
    // untouched.
    unknown.Setup(F::eFilterType(9), 0.2f, 2.0f, 0);
    EXPECT_EQ(coefficientsOf(unknown), lowPassSet);
    EXPECT_FLOAT_EQ(unknown.fCosW0, std::cos(2 * 3.14159265f * 0.2f));
}

TEST(BiQuad, EveryTypeMatchesJuceDesigns) {
    using tCoefficients = juce::dsp::IIR::Coefficients<double>;
    const double rate = 48000;
    for (double hz : {100.0, 1000.0, 9000.0}) {
        for (double q : {0.5, 0.7071, 4.0}) {
            for (double db : {-12.0, 0.0, 7.5}) {
                SCOPED_TRACE(testing::Message() << hz << " Hz, q " << q << ", " << db << " dB");
                // JUCE takes hertz and a rate, while Setup takes their quotient: 1000 Hz at 48000
                // is about 0.0208.
                const float f = float(hz / rate);
                const double factor = std::pow(10.0, db / 20.0);  // JUCE's gain factor is A squared
                // kPeakingLinear takes A itself, hence the square root of JUCE's factor: 7.5 dB is
                // a factor of 2.371 and an A of 1.540. The decibel types take the value in dB as
                // it is.
                const struct { F::eFilterType type; float gain; tCoefficients::Ptr juce; double scale; } kCases[] = {
                    {F::kLowPass, 0, tCoefficients::makeLowPass(rate, hz, q), 1},
                    {F::kBandPass, 0, tCoefficients::makeBandPass(rate, hz, q), q},  // ours = JUCE's × q
                    {F::kHighPass, 0, tCoefficients::makeHighPass(rate, hz, q), 1},
                    {F::kNotch, 0, tCoefficients::makeNotch(rate, hz, q), 1},
                    {F::kPeakingDB, float(db), tCoefficients::makePeakFilter(rate, hz, q, factor), 1},
                    {F::kPeakingLinear, float(std::sqrt(factor)), tCoefficients::makePeakFilter(rate, hz, q, factor), 1},
                    {F::kLowShelf, float(db), tCoefficients::makeLowShelf(rate, hz, q, factor), 1},
                    {F::kHighShelf, float(db), tCoefficients::makeHighShelf(rate, hz, q, factor), 1},
                };
                for (const auto& c : kCases) {
                    SCOPED_TRACE(int(c.type));
                    F::Params ours;
                    ours.Setup(c.type, f, float(q), c.gain);
                    // JUCE has divided a0 out and does not store it, so j[3] and j[4] are a1 and
                    // a2.
                    const double* j = c.juce->coefficients.begin();
                    // The band pass differs from JUCE's by a constant gain of q. That gain scales
                    // only the numerator j[0] to j[2]; the poles in j[3] and j[4] are the same in
                    // both.
                    const bool scaled = c.type == F::kBandPass;
                    expectNear(coefficientsOf(ours),
                               {j[0] * (scaled ? c.scale : 1), j[1] * (scaled ? c.scale : 1),
                                j[2] * (scaled ? c.scale : 1), j[3], j[4]},
                               2e-4);
                }
            }
        }
    }
}

TEST(BiQuad, DegenerateInputsGiveFiniteCoefficients) {
    // Each row runs through all eight types, including those that have no use for the gain. As a
    // decibel value, 1e9 would overflow a float power of ten to infinity and -1e9 would underflow
    // to 0, which is why both signs are here.
    const struct { float frequency; float q; float gain; } kCases[] = {
        {0.1f, 0.0f, 6.0f},
        {0.1f, -1.0f, 6.0f},
        {0.1f, std::numeric_limits<float>::quiet_NaN(), 6.0f},
        {-0.2f, 0.7f, 6.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.7f, 6.0f},
        {0.0f, 0.7f, 6.0f},
        {0.1f, 0.7f, std::numeric_limits<float>::quiet_NaN()},
        {0.1f, 0.7f, 1e9f},
        {0.1f, 0.7f, -1e9f},
        {0.1f, 0.7f, 0.0f},  // a linear gain of 0 for type 5
    };
    for (const auto& c : kCases) {
        for (int type = 0; type < 8; ++type) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", f " << c.frequency << ", q " << c.q << ", gain "
                                            << c.gain);
            F::Params params;
            params.Setup(F::eFilterType(type), c.frequency, c.q, c.gain);
            // Only finiteness is asked for here; the values themselves are not compared with a
            // reference.
            EXPECT_TRUE(allFinite(params));
        }
    }
    // A negative frequency is a frequency of 0.
    F::Params negative, zero;
    negative.Setup(F::kHighPass, -0.3f, 0.7f, 0);
    zero.Setup(F::kHighPass, 0.0f, 0.7f, 0);
    EXPECT_EQ(coefficientsOf(negative), coefficientsOf(zero));
}

TEST(BiQuad, CrossoverMatchesItsClosedForm) {
    for (double rate : {44100.0, 96000.0}) {
        for (double hz : {80.0, 1000.0, 12000.0}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz at " << rate);
            Filters::BiQuadCrossOver::Params params;
            params.Setup(float(hz), float(rate));
            // Linkwitz-Riley in the form of the bilinear transform with prewarping:
            // K = tan(pi f / fs); both bands share a0 = K^2 + 2K + 1.
            const double k = std::tan(M_PI * hz / rate);
            // For 12000 Hz at 96000, K = tan(pi/8) = 0.4142 and a0 = 0.1716 + 0.8284 + 1 = 2. That
            // gives fLowB0 = 0.0858, fHighB0 = 0.5, fA1 = -0.8284 and fA2 = 0.1716.
            const double a0 = k * k + 2 * k + 1;
            EXPECT_NEAR(params.fLowB0, k * k / a0, 1e-5);
            EXPECT_NEAR(params.fLowB1, 2 * k * k / a0, 1e-5);
            EXPECT_NEAR(params.fHighB0, 1 / a0, 1e-5);
            EXPECT_NEAR(params.fHighB1, -2 / a0, 1e-5);
            EXPECT_NEAR(params.fA1, 2 * (k * k - 1) / a0, 1e-5);
            EXPECT_NEAR(params.fA2, (k * k - 2 * k + 1) / a0, 1e-5);
        }
    }
    Filters::BiQuadCrossOver::Params kept;
    kept.Setup(1000, 48000);
    const float lowB0 = kept.fLowB0;
    // A frequency or a rate of 0 makes Setup keep the earlier coefficients. The check below
    // follows both calls, so it fails if either of them changes fLowB0.
    kept.Setup(0, 48000);
    kept.Setup(1000, 0);
    EXPECT_EQ(kept.fLowB0, lowB0);
}

TEST(NoiseGen, SeedsAndSequences) {
    cNoiseGenData a, b, c;
    NoiseGen_Reset(a, 0);
    NoiseGen_Reset(b, 0);
    NoiseGen_Reset(c, 1);
    for (cNoiseGenData* data : {&a, &b, &c}) NoiseGen_SetParams(*data, 1.0f, 0.3f, 0.2f, 0.4f, true, 689.0625f);
    EXPECT_NE(NoiseGen_GetValue(a), NoiseGen_GetValue(c));
    // The comparison above has already drawn one value from a, so b must draw one as well before
    // the two can run in step.
    NoiseGen_GetValue(b);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(NoiseGen_GetValue(a), NoiseGen_GetValue(b)) << i;

    // A reset starts the same sequence again.
    NoiseGen_Reset(a, 7);
    const float first = NoiseGen_GetValue(a);
    // The parameters are not set again: a reset restarts the random sequence and keeps what
    // NoiseGen_SetParams stored.
    NoiseGen_Reset(a, 7);
    EXPECT_EQ(NoiseGen_GetValue(a), first);
}

TEST(NoiseGen, LinearCaseIsTheUniformValueScaled) {
    for (float gain : {1.0f, 3.0f, 10.0f}) {
        cNoiseGenData data;
        NoiseGen_Reset(data, 5);
        // With chaos, smooth and decay at 0 and unipolar output, both coefficients are 1 and the
        // shape is 0.5, so each output depends on the current random value alone.
        NoiseGen_SetParams(data, gain, 0, 0, 0, false, 689.0625f);
        EXPECT_EQ(data.fSmoothCoef, 1.0f);
        EXPECT_EQ(data.fDecayCoef, 1.0f);
        EXPECT_EQ(data.fShape, 0.5f);
        // The reference needs the seed given to NoiseGen_Reset and takes exactly one step per
        // output value.
        cReferenceRandom random(5);
        for (int i = 0; i < 200; ++i) {
            // At the largest gain the product reaches at most 1 * 0.0625 * 10 = 0.625, so the
            // limit of 1 does not act for these three gains.
            const float expected = std::min(1.0f, random.nextUniform() * 0.0625f * gain);
            ASSERT_NEAR(NoiseGen_GetValue(data), expected, 1e-6f) << i;
        }
    }
}

TEST(NoiseGen, OutputStaysInRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows mix huge and negative gains with rates that are zero, negative or NaN. All of them
    // must still yield parameters that keep 2000 outputs in range.
    const struct { float gain, chaos, smooth, decay, rate; } kCases[] = {
        {1e6f, 0.5f, 0.5f, 0.5f, 689.0625f}, {1e6f, 0.9f, 0.1f, 0.9f, 44100.0f}, {1e6f, 0.2f, 0.8f, 0.1f, 0.0f},
        {1.0f, 1.0f, 1.0f, 1.0f, 0.0f},      {-1e6f, 0.5f, 0.5f, 0.0f, 10.0f},   {1.0f, 0.5f, 0.5f, 0.5f, nan},
        {1.0f, 2.0f, 0.5f, 0.5f, -5.0f},     {nan, nan, nan, nan, 689.0625f},
    };
    for (bool bipolar : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << "gain " << c.gain << " chaos " << c.chaos << " rate " << c.rate
                                            << (bipolar ? " bipolar" : " unipolar"));
            cNoiseGenData data;
            NoiseGen_Reset(data, 3);
            NoiseGen_SetParams(data, c.gain, c.chaos, c.smooth, c.decay, bipolar, c.rate);
            for (int i = 0; i < 2000; ++i) {
                const float v = NoiseGen_GetValue(data);
                ASSERT_FALSE(std::isnan(v));
                // The lower bound is that of bipolar output and is used for both modes, so a
                // negative unipolar value would not be noticed here.
                ASSERT_GE(v, -1.0f);
                ASSERT_LE(v, 1.0f);
            }
        }
    }
    // A rate of 0 gives the same generator as the reference rate.
    cNoiseGenData zero, reference;
    // Only values derived by NoiseGen_SetParams are compared, so neither generator needs a seed.
    NoiseGen_SetParams(zero, 1, 0.4f, 0.3f, 0.2f, true, 0);
    NoiseGen_SetParams(reference, 1, 0.4f, 0.3f, 0.2f, true, 689.0625f);
    EXPECT_EQ(zero.fShape, reference.fShape);
    EXPECT_EQ(zero.fSmoothCoef, reference.fSmoothCoef);
    EXPECT_EQ(zero.fOutGain, reference.fOutGain);
}

TEST(NoiseGen, GetValueAllocatesNothing) {
    cNoiseGenData data;
    NoiseGen_Reset(data, 11);
    NoiseGen_SetParams(data, 2.0f, 0.6f, 0.4f, 0.3f, true, 689.0625f);
    // Declared after the setup, so that the guard's lifetime covers the drawing of values but not
    // NoiseGen_Reset and NoiseGen_SetParams.
    cFailOnAllocation guard;
    float sum = 0;
    for (int i = 0; i < 10000; ++i) sum += NoiseGen_GetValue(data);
    EXPECT_TRUE(std::isfinite(sum));
}
