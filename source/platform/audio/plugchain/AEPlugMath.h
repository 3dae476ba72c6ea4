// Small numeric helpers shared by the linear and utility plugs: parameter sanitising,
// the tiny-value guard of recursive state and checked float-to-int conversion.
// Threads: pure functions, safe anywhere; the audio thread uses them per batch.
#pragma once

#include <cmath>
#include <cstdint>

namespace AEPlugMath {

// A parameter as the plug may use it: NaN falls back to its default, anything else is
// held inside the plug's range (so infinities and absurd model values stay harmless).
inline float sanitizeParam(float iValue, float iMin, float iMax, float iDefault) {
    if (std::isnan(iValue)) return iDefault;
    return iValue < iMin ? iMin : (iValue > iMax ? iMax : iValue);
}

// (y + 0.0001) - 0.0001 in single precision, through memory so the compiler cannot fold
// it: rounds y to the float grid near 0.0001 and flushes magnitudes below ~3.6e-12.
inline float guardTiny(float iValue) {
    volatile float shifted = iValue + 0.0001f;
    return shifted - 0.0001f;
}

// Truncation towards zero that never meets an unrepresentable value (NaN gives 0).
inline int32_t truncToInt(float iValue) {
    if (!(iValue == iValue)) return 0;
    if (iValue >= 2147483520.0f) return INT32_MAX;
    if (iValue <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(iValue);
}

// A usable sample rate: a non-finite or non-positive rate keeps iFallback; absurdly high
// rates are held at 768 kHz so that nothing sized from the rate can explode.
inline float sanitizeRate(float iRate, float iFallback) {
    if (!std::isfinite(iRate) || iRate <= 0.0f) return iFallback;
    return iRate > 768000.0f ? 768000.0f : iRate;
}

constexpr float kTwoPi = 6.2831855f;
constexpr float kLn10 = 2.3025851f;
constexpr float kAlmostHalf = 0.49998999f;  // 0.49999 in single precision

} // namespace AEPlugMath
