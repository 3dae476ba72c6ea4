// Reverb helpers: the OrvFilter types against their responses at DC, the corner and
// Nyquist, and the direct-form step against the all-pass's unit energy.
#include "Orv_CommonLib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

// Evaluates the biquad's transfer function at z = e^(j*iOmega), with iOmega in radians per sample:
// 0 is DC and pi is Nyquist. The denominator starts at a fixed 1.0 and a0() is not read, so the
// coefficients must already be normalised.
double magnitudeAt(const OrvFilter& iFilter, double iOmega) {
    const std::complex<double> z1 = std::polar(1.0, -iOmega), z2 = z1 * z1;
    const std::complex<double> num = double(iFilter.b0()) + double(iFilter.b1()) * z1 + double(iFilter.b2()) * z2;
    const std::complex<double> den = 1.0 + double(iFilter.a1()) * z1 + double(iFilter.a2()) * z2;
    return std::abs(num / den);
}

} // namespace

TEST(OrvFilter, CookbookTypesHaveTheirResponses) {
    constexpr double kRate = 44100.0, kFrequency = 1000.0;
    const double corner = 2.0 * M_PI * kFrequency / kRate;
    // Amplitude ratio, not power: 10^(24/20) is about 15.85.
    const double boost = std::pow(10.0, 24.0 / 20.0);  // 24 dB
    const double nan = std::nan("");
    const struct {
        int type;
        const char* name;
        double dc, atCorner, nyquist;  // NaN: not checked
    } kCases[] = {{1, "high-pass", 0, nan, 1},      {3, "low shelf", boost, nan, 1},  {4, "peaking", 1, boost, 1},
                  {5, "band-pass", 0, 1, 0},        {6, "notch", 1, 0, 1},            {7, "high shelf", 1, nan, boost},
                  {8, "low-pass", 1, nan, 0},       {10, "all-pass", 1, 1, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const OrvFilter filter(44100.0f, c.type, 1000.0f, 0.7071f, 24.0f);
        const double kOmegas[3] = {0.0, corner, M_PI};
        const double kExpected[3] = {c.dc, c.atCorner, c.nyquist};
        for (int i = 0; i < 3; ++i) {
            // A comparison with NaN fails for every magnitude, so these points must be skipped
            // first.
            if (std::isnan(kExpected[i])) continue;
            // The tolerance is absolute up to 1 and relative above it: 0.001 for an expected 0,
            // about 0.016 for the boost.
            EXPECT_NEAR(magnitudeAt(filter, kOmegas[i]), kExpected[i], 1e-3 * std::max(1.0, kExpected[i])) << i;
        }
    }
}

TEST(OrvFilter, OnePoleTypesAndUnknownTypes) {
    const OrvFilter onePole(44100.0f, 2, 441.0f, 1.0f, 24.0f);
    // 441 / 44100 = 0.01 gives the exponent, so a0 is about 0.9484.
    EXPECT_NEAR(onePole.a0(), std::pow(200.0, -0.01), 1e-6);
    EXPECT_EQ(onePole.b0(), 1.0f);
    const OrvFilter pair(44100.0f, 9, 441.0f, 1.0f, 24.0f);
    // Midpoint between the one-pole coefficient and 1, about 0.9742.
    EXPECT_NEAR(pair.a1(), (std::pow(200.0, -0.01) + 1.0) / 2.0, 1e-6);
    for (int type : {0, 11, -3}) {
        const OrvFilter unknown(44100.0f, type, 1000.0f, 1.0f, 24.0f);
        EXPECT_EQ(unknown.a0(), 1.0f);
        EXPECT_EQ(unknown.a1(), 1.0f);
        EXPECT_EQ(unknown.b2(), 1.0f);
    }
}

TEST(OrvFilter, AllPassStepKeepsTheEnergyOfAnImpulse) {
    // The plate's biquads: all-passes at 24 dB gain (which an all-pass ignores).
    for (float rate : {32000.0f, 44100.0f, 48000.0f}) {
        OrvFilter filter(44100.0f, 10, 1600.0f, 1.2f, 24.0f);
        filter.setSampleRate(rate);
        filter.reset();
        double energy = 0.0;
        // By Parseval, a unit-magnitude response keeps the impulse's energy of 1. The sum is cut
        // off at 20000 samples, so the tail must have decayed by then.
        for (int i = 0; i < 20000; ++i) {
            const double y = filter.step(i == 0 ? 1.0f : 0.0f);
            energy += y * y;
        }
        EXPECT_NEAR(energy, 1.0, 1e-4) << rate;
        filter.clearState();
        // Zero input on cleared state must give exactly zero, hence no tolerance.
        EXPECT_EQ(filter.step(0.0f), 0.0f);
    }
}
