// Number conversions the utility blocks share: model values and rates become integers or
// ranges without undefined behaviour (NaN gives a fallback, magnitudes saturate); and the
// one pseudo-random step of the graph and the engine.
// Threads: any; pure functions.
#pragma once

#include <cmath>
#include <cstdint>

namespace Block {

// Truncation towards zero, saturating at the int32 limits; NaN gives 0.
inline int32_t truncToInt32(double iValue) {
    if (!(iValue == iValue)) return 0;
    if (iValue >= 2147483647.0) return INT32_MAX;
    if (iValue <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(iValue);
}

// iValue limited to iLow .. iHigh; NaN gives iFallback.
inline float clampOr(float iValue, float iLow, float iHigh, float iFallback) {
    if (std::isnan(iValue)) return iFallback;
    return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}

// One step of xorshift32: advances ioState and returns it. No lock, unlike the C library's
// rand; a zero state stays zero, so seeds are never 0.
inline uint32_t xorshift32(uint32_t &ioState) noexcept {
    uint32_t x = ioState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ioState = x;
    return x;
}

} // namespace Block
