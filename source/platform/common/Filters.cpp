/*
 * Computes biquad and crossover coefficients and generates smoothed random modulation values.
 * Setup stores the angle terms of a biquad and then derives its coefficients; ChangeGain reuses
 * those terms to redo the gain types alone. For the noise source, NoiseGen_Reset seeds the state
 * and NoiseGen_SetParams does the costly maths. NoiseGen_GetValue then only steps the integers,
 * shapes the result, applies the decay and runs two low-passes.
 */
#include "Filters.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kLn10 = 2.302585093f;
constexpr float kMaxFrequency = 0.49f;
// A q of 0 or below would divide by zero; a NaN q or frequency would poison every coefficient.
constexpr float kMinQ = 1e-4f;
// Gain factors outside this range overflow the shelf formulas in single precision (±600 dB).
constexpr float kMinGainFactor = 1e-15f;
constexpr float kMaxGainFactor = 1e15f;
// The update rate the noise shape is normalised to: one call per 64-frame batch at 44.1 kHz.
constexpr float kNoiseReferenceRate = 689.0625f;

float gainFactor(Filters::BiQuadFilter::eFilterType iType, float iGain) {
    // For decibel types this is 10^(dB / 40), the square root of the amplitude gain, since the
    // formulas apply it twice: 20 dB gives about 3.162, and its square is the factor 10.
    float a = iType == Filters::BiQuadFilter::kPeakingLinear ? iGain : std::exp(iGain * 0.025f * kLn10);
    // std::clamp would let a NaN through; 1 means no boost or cut.
    if (std::isnan(a)) return 1.0f;
    return std::clamp(a, kMinGainFactor, kMaxGainFactor);
}

// Steps 2 to 4 of the design for the gain types; the other types need q.
void designGainType(Filters::BiQuadFilter::Params& ioParams, Filters::BiQuadFilter::eFilterType iType, float iGain) {
    using F = Filters::BiQuadFilter;
    // Reads only fAlpha and fCosW0, so Setup must have stored them. With a = 1 the numerator
    // equals the denominator and the signal passes unchanged.
    const float alpha = ioParams.fAlpha;
    const float c = ioParams.fCosW0;
    const float a = gainFactor(iType, iGain);
    float b0, b1, b2, a0, a1, a2;
    if (iType == F::kPeakingDB || iType == F::kPeakingLinear) {
        b0 = 1 + alpha * a;
        b1 = -2 * c;
        b2 = 1 - alpha * a;
        a0 = 1 + alpha / a;
        a1 = -2 * c;
        a2 = 1 - alpha / a;
    } else {
        // Both shelves share this slope term. The low shelf reaches a squared at 0 Hz and 1 at
        // half the sample rate; the high shelf is its mirror.
        const float s = 2 * std::sqrt(a) * alpha;
        if (iType == F::kLowShelf) {
            b0 = a * ((a + 1) - (a - 1) * c + s);
            b1 = 2 * a * ((a - 1) - (a + 1) * c);
            b2 = a * ((a + 1) - (a - 1) * c - s);
            a0 = (a + 1) + (a - 1) * c + s;
            a1 = -2 * ((a - 1) + (a + 1) * c);
            a2 = (a + 1) + (a - 1) * c - s;
        } else {
            b0 = a * ((a + 1) + (a - 1) * c + s);
            b1 = -2 * a * ((a - 1) + (a + 1) * c);
            b2 = a * ((a + 1) + (a - 1) * c - s);
            a0 = (a + 1) - (a - 1) * c + s;
            a1 = 2 * ((a - 1) - (a + 1) * c);
            a2 = (a + 1) - (a - 1) * c - s;
        }
    }
    ioParams.fB0 = b0 / a0;
    ioParams.fB1 = b1 / a0;
    ioParams.fB2 = b2 / a0;
    ioParams.fA1 = a1 / a0;
    ioParams.fA2 = a2 / a0;
}

bool isGainType(Filters::BiQuadFilter::eFilterType iType) {
    // Relies on the four gain types having consecutive values, 4 to 7.
    return iType >= Filters::BiQuadFilter::kPeakingDB && iType <= Filters::BiQuadFilter::kHighShelf;
}

// The warp of the smooth and decay controls: w(x) = 0.9999x / (0.9998x + 1 - 0.9999).
float warp(float iX) { return 0.9999f * iX / (0.9998f * iX + (1.0f - 0.9999f)); }

// Coefficient of a one-pole low-pass with its corner at 20000 × (1 − w(x)) Hz.
float onePoleCoefficient(float iX, float iRate) {
    // At iX = 0 the corner is 20000 Hz; at 0.5 it is already about 2 Hz, which gives a coefficient
    // near 0.018 at 689.0625 calls per second; at 1 it is about 0 Hz and the low-pass holds its
    // value.
    return 1.0f - std::exp(-2.0f * kPi * (20000.0f - 20000.0f * warp(iX)) / iRate);
}

} // namespace

namespace Filters {

void BiQuadFilter::Params::Setup(eFilterType iType, float iFrequency, float iQ, float iGain) {
    if (!(iFrequency >= 0)) iFrequency = 0;  // negative or NaN
    if (!(iQ >= kMinQ)) iQ = kMinQ;          // zero, negative, tiny or NaN
    // Radians per sample. The cap stays below half the sample rate, so the sine stays positive
    // there. Example: a low-pass at 0.25 with q 0.5 has cosine 0 and alpha 1, so b0, b1, b2 become
    // 0.25, 0.5, 0.25 and both feedback terms about 0.
    const float w0 = 2 * kPi * std::min(iFrequency, kMaxFrequency);
    fAlpha = std::sin(w0) * 0.5f / iQ;
    fCosW0 = std::cos(w0);
    if (isGainType(iType)) {
        designGainType(*this, iType, iGain);
        return;
    }
    const float c = fCosW0;
    const float alpha = fAlpha;
    // alpha is never negative here, so a0 is at least 1 and the divisions below are safe from
    // zero.
    const float a0 = 1 + alpha;
    const float a1 = -2 * c;
    const float a2 = 1 - alpha;
    float b0, b1, b2;
    switch (iType) {
    case kLowPass:
        b0 = b2 = (1 - c) / 2;
        b1 = 1 - c;
        break;
    case kBandPass:
        b0 = iQ * alpha;
        b1 = 0;
        b2 = -iQ * alpha;
        break;
    case kHighPass:
        b0 = b2 = (1 + c) / 2;
        b1 = -(1 + c);
        break;
    case kNotch:
        b0 = b2 = 1;
        b1 = -2 * c;
        break;
    default:
        return;  // an unknown type keeps its coefficients
    }
    fB0 = b0 / a0;
    fB1 = b1 / a0;
    fB2 = b2 / a0;
    fA1 = a1 / a0;
    fA2 = a2 / a0;
}

void BiQuadFilter::Params::ChangeGain(eFilterType iType, float iGain) {
    // Before the first Setup the defaults, alpha 0 and cosine 1, apply.
    if (isGainType(iType)) designGainType(*this, iType, iGain);
}

void BiQuadCrossOver::Params::Setup(float iFrequency, float iSampleRate) {
    const float wc = kPi * iFrequency;
    // Bilinear transform, with k scaled so that the analogue and digital responses meet at the
    // crossover frequency. At a quarter of the sample rate the tangent is 1 and k equals wc, so
    // the low band gets 0.25 and 0.5, the high band 0.25 and -0.5, and both feedback terms are
    // about 0.
    const double k = wc / std::tan(static_cast<double>(wc / iSampleRate));
    const double w2 = static_cast<double>(wc) * wc;
    const double k2 = k * k;
    const double d = k2 + w2 + 2 * k * wc;
    const float coefficients[6] = {
        static_cast<float>(w2 / d),          static_cast<float>(2 * w2 / d),
        static_cast<float>(k2 / d),          static_cast<float>(-2 * k2 / d),
        static_cast<float>((2 * w2 - 2 * k2) / d), static_cast<float>((k2 + w2 - 2 * k * wc) / d),
    };
    // All six are tested before the first is stored, so a rejected input cannot leave a mix of old
    // and new values.
    for (float coefficient : coefficients) {
        if (!std::isfinite(coefficient)) return;  // 0 Hz or a rate of 0: keep what was there
    }
    fLowB0 = coefficients[0];
    fLowB1 = coefficients[1];
    fHighB0 = coefficients[2];
    fHighB1 = coefficients[3];
    fA1 = coefficients[4];
    fA2 = coefficients[5];
}

} // namespace Filters

// Must run before the first NoiseGen_GetValue: two zero state words would stay zero for good.
// Gain, coefficients and shape are left as they are.
void NoiseGen_Reset(cNoiseGenData& ioData, int32_t iSeed) {
    ioData.fEnvelope = 0;
    ioData.fSmooth1 = 0;
    ioData.fSmooth2 = 0;
    ioData.fStateA = 0x67452301u;
    // The unsigned product wraps, and its odd factor keeps different seeds different.
    ioData.fStateB = (static_cast<uint32_t>(iSeed) * 1025u) ^ 0x90325477u;
}

void NoiseGen_SetParams(cNoiseGenData& ioData, float iGain, float iChaos, float iSmooth, float iDecay, bool iBipolar,
                        float iRate) {
    if (!(std::isfinite(iRate) && iRate > 0)) iRate = kNoiseReferenceRate;  // a rate of 0 would divide by zero
    ioData.fBipolar = iBipolar;
    ioData.fSmoothCoef = onePoleCoefficient(iSmooth, iRate);
    ioData.fDecayCoef = onePoleCoefficient(iDecay, iRate);

    // t falls from 1 at chaos 0 to 0 from chaos 1/6 upwards, and so fades in the rate correction
    // of fShape. At chaos 0 the shape is 0.5 at any rate; from 1/6 on, doubling the rate halves
    // it, which makes high values rarer per call.
    const float t = (6 * iChaos < 0) ? 1.0f : 1.0f - std::min(1.0f, 6 * iChaos);
    const double chaosFactor = std::pow(1.0 - static_cast<double>(iChaos), 8.0);
    ioData.fShape = static_cast<float>(((kNoiseReferenceRate / iRate - 1) * (1 - t * t * t) + 1) * 0.5f * chaosFactor);

    // Makes up for the lower values that chaos brings: 0.0625 at chaos 0, about 0.2 at 0.5, and
    // the limit of 1 from roughly 0.8.
    const float g = std::clamp(0.0625f * std::pow(1.0f - iChaos, -1.7f), 0.0f, 1.0f);
    const float d = (1 - iDecay) * (1 - iDecay) * (1 - iDecay) * iChaos * iSmooth;
    float m;
    if (iBipolar) {
        const float s = ioData.fSmoothCoef;
        // Smoothing averages bipolar values towards 0, and the divisor counters that: it is 1 at
        // smooth 0 and 0.02 at smooth 1, a fiftyfold gain.
        m = (11 * d + 1) / ((((0.02f - s) * iSmooth * iSmooth * iSmooth + s - 1) * std::pow(iSmooth, 0.05f)) + 1);
    } else {
        m = 21 * d + 1;
    }
    ioData.fOutGain = g * m * iGain;
}

float NoiseGen_GetValue(cNoiseGenData& ioData) noexcept {
    // The step can be undone, so a state that is not all zero never becomes so. With seed 0 the
    // first fStateB is 0x87A9CBED, or about -0.47 once read as signed and scaled; the unipolar
    // branch turns this into 0.03.
    const uint32_t x = ioData.fStateA ^ ioData.fStateB;
    ioData.fStateA = x;
    ioData.fStateB += x;
    const float r = static_cast<float>(static_cast<int32_t>(ioData.fStateB));
    constexpr float kScale = 1.0f / 4294967296.0f;  // 2^-32
    const float shape = ioData.fShape;
    // Keeps 0 and 1 in place and bends what lies between: shape 0.5 is a straight line, while
    // shape 0.1 takes 0.5 down to 0.1.
    const auto curve = [shape](float u) { return u * shape / ((2 * shape - 1) * u + 1 - shape); };

    float v;
    float sign = 1;
    if (ioData.fBipolar) {
        v = std::clamp(curve(2 * r * kScale), -1.0f, 1.0f);
        if (v < 0) sign = -1, v = -v;
    } else {
        v = std::clamp(curve(r * kScale + 0.5f), 0.0f, 1.0f);
    }
    // A higher value is taken at once. With an envelope of 0.8, a new value of 0.2 and a
    // coefficient of 0.25, the result is 0.65.
    if (ioData.fEnvelope > v) v = ioData.fEnvelope + (v - ioData.fEnvelope) * ioData.fDecayCoef;  // falling: decay
    ioData.fEnvelope = v;
    v *= sign;

    // The second stage uses the first one's new value, so a coefficient of 1 passes v through
    // within the same call. From rest, v = 1 with 0.5 gives 0.5 and then 0.25.
    ioData.fSmooth1 += (v - ioData.fSmooth1) * ioData.fSmoothCoef;
    ioData.fSmooth2 += (ioData.fSmooth1 - ioData.fSmooth2) * ioData.fSmoothCoef;
    const float out = ioData.fSmooth2 * ioData.fOutGain;
    // Tested before the clamp, which would return a NaN unchanged. If only the gain is at fault,
    // the smoothing state is kept.
    if (std::isnan(out)) {
        // Keeps NaN out of the model; state poisoned by bad parameters starts afresh.
        if (std::isnan(ioData.fSmooth2)) ioData.fEnvelope = ioData.fSmooth1 = ioData.fSmooth2 = 0;
        return 0.0f;
    }
    return std::clamp(out, -1.0f, 1.0f);
}
