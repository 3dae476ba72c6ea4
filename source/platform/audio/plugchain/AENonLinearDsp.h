// Small helpers shared by the non-linear plugs (distortions, compressor, tape): the tiny-value
// flush guard, parameter sanitising and value-to-text formatting.
// Threads: flushGuard and sanitizeParam are audio-thread safe (no allocation, no lock);
// formatParamText allocates (message thread only).
#pragma once

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace AENonLinear {

// (v + 1e-4) - 1e-4 in single precision: magnitudes below about 3.6e-12 become 0. The barrier
// keeps the compiler from folding the pair away, as a round trip through memory would.
// T is float or a vector of floats (every lane guarded alike).
template <class T>
inline T flushGuardOf(T iValue) {
    T v = iValue + 0.0001f;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__ volatile("" : "+x"(v));
#else
    volatile T stored = v;
    v = stored;
#endif
    return v - 0.0001f;
}

inline float flushGuard(float iValue) { return flushGuardOf(iValue); }

// A parameter value as the plug accepts it: NaN gives the default, anything else is clamped.
inline float sanitizeParam(float iValue, float iMin, float iMax, float iDefault) {
    if (std::isnan(iValue)) return iDefault;
    return iValue < iMin ? iMin : (iValue > iMax ? iMax : iValue);
}

inline bool isFiniteAll(std::initializer_list<float> iValues) {
    for (float v : iValues)
        if (!std::isfinite(v)) return false;
    return true;
}

// Prints one value with a fixed numeric format ("%.0f", "%.2f : 1") into oText.
inline void formatParamText(const char* iFormat, float iValue, std::string& oText) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, iFormat, static_cast<double>(iValue));
    oText = buffer;
}

} // namespace AENonLinear
