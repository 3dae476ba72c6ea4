// Magnitude scans over one 64-frame channel for the peak histories: the largest or smallest
// magnitude folded into a running value, and the first sample of a given magnitude. NaN
// samples are passed over. The results do not depend on the scan order (a largest or
// smallest value is the same in any order), so SSE runs four lanes where it exists and the
// plain loops give the same values elsewhere.
// Threads: pure functions, audio-thread safe (no allocation, no lock).
#pragma once

#include "BlockLimits.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Block {

namespace Detail {

#if defined(__SSE2__)
inline __m128 magnitudes(const float* iSamples) {
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(iSamples));
}

// The largest (kLargest) or smallest of iStart and the lanes. The lanes are never NaN (they
// start from the running value, which never is, and min/max keep their second operand when
// the first is NaN), and magnitudes are never -0, so the extreme is the same in any order:
// the lanes are folded pairwise in registers.
template <bool kLargest>
inline float foldLanes(__m128 iLanes, float iStart) {
    auto pick = [](__m128 a, __m128 b) { return kLargest ? _mm_max_ps(a, b) : _mm_min_ps(a, b); };
    __m128 v = pick(iLanes, _mm_movehl_ps(iLanes, iLanes));         // lanes 0 and 2, 1 and 3
    v = pick(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));    // and those two
    const float lane = _mm_cvtss_f32(v);
    return kLargest ? (lane > iStart ? lane : iStart) : (lane < iStart ? lane : iStart);
}
#endif

} // namespace Detail

// The largest (kLargest) or smallest of iStart and the magnitudes of kBatchFrames samples.
template <bool kLargest>
inline float extremeMagnitude(const float* iSamples, float iStart) noexcept {
#if defined(__SSE2__)
    // Four running lanes, so that no step waits for the one before; none is ever NaN.
    auto pick = [](__m128 a, __m128 b) { return kLargest ? _mm_max_ps(a, b) : _mm_min_ps(a, b); };
    __m128 a = _mm_set1_ps(iStart), b = a, c = a, d = a;
    static_assert(kBatchFrames % 16 == 0);
    for (int32_t k = 0; k < kBatchFrames; k += 16) {
        a = pick(Detail::magnitudes(iSamples + k), a);
        b = pick(Detail::magnitudes(iSamples + k + 4), b);
        c = pick(Detail::magnitudes(iSamples + k + 8), c);
        d = pick(Detail::magnitudes(iSamples + k + 12), d);
    }
    return Detail::foldLanes<kLargest>(pick(pick(a, b), pick(c, d)), iStart);
#else
    float v = iStart;
    for (int32_t k = 0; k < kBatchFrames; ++k) {
        const float x = std::fabs(iSamples[k]);
        v = kLargest ? (x > v ? x : v) : (x < v ? x : v);
    }
    return v;
#endif
}

inline float largestMagnitude(const float* iSamples, float iStart) noexcept { return extremeMagnitude<true>(iSamples, iStart); }
inline float smallestMagnitude(const float* iSamples, float iStart) noexcept { return extremeMagnitude<false>(iSamples, iStart); }

// The index of the first sample whose magnitude is iMagnitude, or kBatchFrames when none is.
inline int32_t firstOfMagnitude(const float* iSamples, float iMagnitude) noexcept {
#if defined(__SSE2__)
    const __m128 m = _mm_set1_ps(iMagnitude);
    for (int32_t k = 0; k < kBatchFrames; k += 4) {
        const int bits = _mm_movemask_ps(_mm_cmpeq_ps(Detail::magnitudes(iSamples + k), m));
        if (bits != 0) return k + __builtin_ctz(static_cast<unsigned>(bits));
    }
    return kBatchFrames;
#else
    for (int32_t k = 0; k < kBatchFrames; ++k)
        if (std::fabs(iSamples[k]) == iMagnitude) return k;
    return kBatchFrames;
#endif
}

} // namespace Block
