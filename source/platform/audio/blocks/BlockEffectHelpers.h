// Small records and rules that the effect and source blocks share: the one-pole coefficient
// set, the rate-limited one-pole smoother, the stepped per-batch ramp, cross-modulation, the
// denormal guard, the cutoff law, parameter sanitising, the sample-rate guard and the
// per-block random generator. All are plain values inside their block; none allocates.
// Threads: audio thread (prepare may run elsewhere); nothing here locks or allocates.
// The arithmetic below is single precision in the order written: it fixes the results.
#pragma once

#include "BlockLimits.h"
#include "BlockNumbers.h"
#include "VectorLoops.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

static_assert(FLT_EVAL_METHOD == 0, "the DSP relies on float arithmetic rounded at every step");

namespace Block {

//==== vector width ====

#if defined(__x86_64__) && defined(__GNUC__)
// Some loops also exist eight lanes wide for processors with AVX, chosen at run time (the
// build itself targets plain x86-64), with the same results as their four-lane SSE loops.
#define MARZEL_BLOCK_AVX_LOOPS 1
#endif
// Whether the eight-lane loops run: when the processor has AVX, unless tests switched the
// wider loops off (Tavik::allowWideVectorLoops).
using Tavik::useAvxLoops;

//==== parameters from the model ====

// A parameter read from outside: NaN gives iDefault, then the value is limited to
// [iLo, iHi] (infinities land on the bounds).
inline float sanitize(float iValue, float iLo, float iHi, float iDefault) noexcept {
    if (std::isnan(iValue)) iValue = iDefault;
    if (iValue < iLo) return iLo;
    if (iValue > iHi) return iHi;
    return iValue;
}

// A float truncated toward zero as an index or count: NaN and infinities give iDefault,
// anything else is limited to +-2^30 first, so the conversion is always defined.
inline int32_t toIntSafe(float iValue, int32_t iDefault) noexcept {
    constexpr float kLimit = 1073741824.0f;  // 2^30
    if (!std::isfinite(iValue)) return iDefault;
    if (iValue > kLimit) iValue = kLimit;
    if (iValue < -kLimit) iValue = -kLimit;
    return static_cast<int32_t>(iValue);
}

//==== sample rate ====

// The rate a block works at: a prepare rate that is not finite or lies outside the engine's
// limits keeps the last valid one (44100 before any).
class cSampleRateGuard {
public:
    // The rate to use after a prepare with iRequested.
    float accept(float iRequested) noexcept {
        if (std::isfinite(iRequested) && iRequested >= kMinSampleRate && iRequested <= kMaxSampleRate)
            fRate = iRequested;
        return fRate;
    }
    float get() const noexcept { return fRate; }

private:
    float fRate = kDefaultSampleRate;
};

// Samples in iSeconds at iRate, computed in 64 bits and limited to [iMin, iMax].
inline int32_t samplesFor(double iSeconds, float iRate, int32_t iMin, int32_t iMax) noexcept {
    const double n = std::ceil(iSeconds * static_cast<double>(iRate));
    if (!(n >= static_cast<double>(iMin))) return iMin;
    if (n > static_cast<double>(iMax)) return iMax;
    return static_cast<int32_t>(n);
}

//==== denormal guard and cutoff law ====

// Adds and removes 0.0001 through a 32-bit float in memory: the value is quantised to the
// spacing of floats near 0.0001 (about 7.3e-12), so magnitudes below about 3.6e-12 become 0.
// Plain float code: without fast-math the compiler may not fold the two steps, and with
// FLT_EVAL_METHOD 0 (SSE) every step is rounded to float.
inline float denormalGuard(float iValue) noexcept { return (iValue + 0.0001f) - 0.0001f; }
// The step the guard rounds small values to: the spacing of floats in [2^-14, 2^-13), where
// 0.0001 lies.
constexpr float kDenormalGuardStep = 0x1p-37f;

// The normalised cutoff (cycles per sample) of a 0..1 parameter: 20 Hz x 1000^v.
inline float cutoffFromParam(float iValue, float iSampleRate) noexcept {
    return std::exp(iValue * 6.9077554f) * 20.0f * (1.0f / iSampleRate);
}

//==== one-pole filters ====

// Coefficients of a one-pole low-pass and high-pass at a normalised cutoff. Each filter keeps
// its own state (y1 for the low-pass, x1 and y1 for the high-pass) beside the set.
struct cOnePoleCoeffs {
    float fCutoff = -1.0f;  // -1: not set yet
    float fUpperBound = 0.5f;
    float fA = 1.0f;  // 1 - p
    float fB = 1.0f;  // (1 + p) / 2
    float fP = 0.0f;  // exp(-2 pi f)

    // Recomputes only when the clamped cutoff changes.
    void setCutoff(float iCutoff) noexcept {
        float g = iCutoff;
        if (!(g >= 0.0f)) g = 0.0f;  // NaN as 0
        if (g > fUpperBound) g = fUpperBound;
        if (g == fCutoff) return;
        fCutoff = g;
        fP = std::exp(g * -6.2831855f);
        fA = 1.0f - fP;
        fB = (fP + 1.0f) * 0.5f;
    }
    float lowPass(float iIn, float& ioY1) const noexcept {
        const float y = denormalGuard(fP * ioY1 + fA * iIn);
        ioY1 = y;
        return y;
    }
    float highPass(float iIn, float& ioX1, float& ioY1) const noexcept {
        const float y = denormalGuard(fP * ioY1 + fB * (iIn - ioX1));
        ioX1 = iIn;
        ioY1 = y;
        return y;
    }
    // The state that the guard's rounding can hold against the decay in one filter whose input
    // is constant: a state stops moving once a step's decay, (1 - p) times the state, rounds
    // away. A filter in a feedback loop hears its own remainder again and can hold more.
    float roundingRemainder() const noexcept { return fA > 0.0f ? 0.5f * kDenormalGuardStep / fA : 0.0f; }
};

// Rate-limited one-pole smoother. Its owner feeds values scaled by kScale and scales the
// output back by 1 / kScale.
struct cLimitedStepOnePole {
    static constexpr float kScale = 16384.0f;

    float fMinDelta = 0.016384f;
    float fCurrent = 0.0f;
    float fCoefficient = 1.0f;
    float fMaxStep = 1.0f;
    bool fReset = true;

    // Prepare: a block-specific rate (units per second before scaling) and time constant.
    void setup(float iRate, float iTau) noexcept {
        fMinDelta = 0.016384f;
        fMaxStep = iRate * kScale;
        fCoefficient = 1.0f - std::exp(fMaxStep * -3.1415927f / iTau);
    }
    float next(float iTarget) noexcept {
        if (fReset) {
            fReset = false;
            fCurrent = iTarget;
        } else if (iTarget != fCurrent) {
            const float d = (iTarget - fCurrent) * fCoefficient;
            const float s = d < 0.0f ? -1.0f : 1.0f;
            const float magnitude = d * s;
            if (fMinDelta > magnitude)
                fCurrent = iTarget;
            else
                fCurrent = fCurrent + s * (fMaxStep < magnitude ? fMaxStep : magnitude);
        }
        return fCurrent;
    }
    void reset() noexcept { fReset = true; }
};

// A per-batch ramp that reaches a new value in N + 1 batches, at most fMaxStep per batch.
struct cSteppedRamp {
    float fStart = 0.0f;
    float fTarget = 0.0f;
    float fCurrent = 0.0f;
    float fStep = 0.0f;
    float fMaxStep = 1000000.0f;
    float fMinStep = 0.0001f;
    int32_t fStepsPerChange = 64;
    int32_t fStepCount = 0;
    int32_t fStepIndex = -1;  // -1: the next value is taken at once

    float next(float iValue) noexcept {
        if (fStepIndex < 0) {
            fStart = fTarget = fCurrent = iValue;
            fStepCount = 0;
            fStepIndex = 0;
            return fCurrent;
        }
        if (iValue != fTarget) {
            fStart = fCurrent;
            fTarget = iValue;
            const float d = iValue - fStart;
            if (d == 0.0f) {
                fStepCount = 0;
                fStepIndex = 0;
            } else {
                fStepCount = fStepsPerChange;
                fStep = d / static_cast<float>(fStepsPerChange + 1);
                if (std::fabs(fStep) > fMaxStep) {
                    fStep = fStep > 0.0f ? fMaxStep : -fMaxStep;
                    fStepCount = toIntSafe(std::floor(d / fStep), 0);
                }
                fStepIndex = 0;
                if (fMinStep > std::fabs(fStep)) {
                    fStepCount = 0;
                } else if (fStepCount > 0) {
                    fStepIndex = 1;
                    fCurrent = 1.0f * fStep + fStart;
                    return fCurrent;
                }
            }
        } else if (fStepIndex < fStepCount) {
            fStepIndex += 1;
            fCurrent = static_cast<float>(fStepIndex) * fStep + fStart;
            return fCurrent;
        }
        fCurrent = iValue;
        return fCurrent;
    }
    void reset() noexcept { fStepIndex = -1; }
    // Whether next(iValue) gives iValue, with no step of a change still to come.
    bool restsAt(float iValue) const noexcept { return fStepIndex < 0 || (fTarget == iValue && fCurrent == iValue); }
};

// Cross-modulation of a 0..1 parameter v by x with amount a (0.5: none, 1 full upward,
// 0 full downward).
inline float applyXMod(float iValue, float iAmount, float iXMod) noexcept {
    if (iXMod == 0.0f || iAmount == 0.5f) return iValue;
    const float m = (iAmount - 0.5f) * (iXMod + iXMod);
    if (m > 0.0f) return iValue + (1.0f - iValue) * m;
    return iValue * (m + 1.0f);
}

// Linear interpolation of a per-batch value across a batch: sample i of 64.
inline float batchInterpolate(float iPrevious, float iNew, int32_t iIndex) noexcept {
    return iPrevious + (iNew - iPrevious) * static_cast<float>(iIndex) / static_cast<float>(kBatchFrames);
}

//==== random numbers ====

// The random source of a block's random shapes and noise: xorshift32, values 0 .. 2^31 - 1.
// Each generator starts from its own seed, taken from a process-wide counter; tests seed it.
class cBlockRandom {
public:
    cBlockRandom() noexcept { seed(nextSeed()); }
    // A zero seed (xorshift's fixed point) counts as 1.
    void seed(uint32_t iSeed) noexcept { fState = iSeed != 0 ? iSeed : 1u; }
    // The next value in [0, 2^31).
    uint32_t next() noexcept { return xorshift32(fState) >> 1; }
    // The next value as 2 g 2^-31 - 1, in [-1, 1).
    float nextBipolar() noexcept {
        const float r = 2.0f * static_cast<float>(next()) * 4.656612873077392578125e-10f - 1.0f;
        return r < 1.0f ? r : 0.99999994f;  // the top values round to 2^31 as floats
    }

private:
    static uint32_t nextSeed() noexcept;
    uint32_t fState = 1;
};

} // namespace Block
