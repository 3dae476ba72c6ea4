// The arctangent of one or two single-precision values at once, each rounded to single
// precision exactly as static_cast<float>(std::atan(static_cast<double>(x))) (optionally
// scaled in double first): the saturating stages of the distortion plugs need that result
// bit for bit, but at a fraction of the library call's cost per sample.
// How: a branch-free double-precision evaluation (range reduction by pi/2 and pi/4 and a
// rational approximation, relative error a few 1e-16) runs on both values in one SSE2
// register. Its result lies within 2^-40 (relative) of the library's, so whenever both ends
// of that interval round to the same float, the library's result rounds to it too. Only when
// a float rounding boundary lies inside the interval (a few times in 100,000 values) or the
// input is not finite does the lane fall back to std::atan itself. Spans run four values per
// step on processors with AVX2.
// Threads: pure functions, audio-thread safe (no allocation, no lock).
#pragma once

#include "VectorLoops.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace AEAtanLanes {

#if defined(__SSE2__)

namespace Detail {

// atan of both lanes, branch-free (Cephes' atan: arguments above tan(3 pi / 8) reduce to
// pi/2 + atan(-1/x), above 0.66 to pi/4 + atan((x - 1) / (x + 1))).
inline __m128d atanApprox(__m128d iX) {
    const __m128d signMask = _mm_set1_pd(-0.0);
    const __m128d sign = _mm_and_pd(iX, signMask);
    const __m128d x = _mm_andnot_pd(signMask, iX);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d big = _mm_cmpgt_pd(x, _mm_set1_pd(2.41421356237309504880));
    const __m128d mid = _mm_andnot_pd(big, _mm_cmpgt_pd(x, _mm_set1_pd(0.66)));
    auto select = [](__m128d iMask, __m128d iYes, __m128d iNo) {
        return _mm_or_pd(_mm_and_pd(iMask, iYes), _mm_andnot_pd(iMask, iNo));
    };
    const __m128d numerator = select(big, _mm_set1_pd(-1.0), select(mid, _mm_sub_pd(x, one), x));
    const __m128d denominator = select(big, x, select(mid, _mm_add_pd(x, one), one));
    const __m128d r = _mm_div_pd(numerator, denominator);
    const __m128d base = select(big, _mm_set1_pd(1.57079632679489661923), select(mid, _mm_set1_pd(0.78539816339744830962), _mm_setzero_pd()));
    const __m128d moreBits = select(big, _mm_set1_pd(6.123233995736765886130E-17),
                                    select(mid, _mm_set1_pd(0.5 * 6.123233995736765886130E-17), _mm_setzero_pd()));
    // P(z) / Q(z) by Estrin's scheme: fewer dependent steps than Horner's, so more values
    // are in flight at once.
    const __m128d z = _mm_mul_pd(r, r);
    const __m128d z2 = _mm_mul_pd(z, z);
    const __m128d z4 = _mm_mul_pd(z2, z2);
    auto line = [](__m128d iX, double iA, double iB) {  // iA x + iB
        return _mm_add_pd(_mm_mul_pd(_mm_set1_pd(iA), iX), _mm_set1_pd(iB));
    };
    const __m128d p = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(-8.750608600031904122785E-1), z2),
                                                       line(z, -1.615753718733365076637E1, -7.500855792314704667340E1)),
                                            z2),
                                 line(z, -1.228866684490136173410E2, -6.485021904942025371773E1));
    const __m128d q = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(z, _mm_set1_pd(2.485846490142306297962E1)), z4),
                                            _mm_mul_pd(line(z, 1.650270098316988542046E2, 4.328810604912902668951E2), z2)),
                                 line(z, 4.853903996359136964868E2, 1.945506571482613964425E2));
    __m128d y = _mm_div_pd(_mm_mul_pd(z, p), q);
    y = _mm_add_pd(_mm_mul_pd(r, y), r);
    y = _mm_add_pd(base, _mm_add_pd(y, moreBits));
    return _mm_or_pd(y, sign);
}

// The lanes whose float rounding is certain: both ends of [v (1 - 2^-40), v (1 + 2^-40)]
// round to the same float. Non-finite values never qualify.
inline int certainLanes(__m128d iValue, __m128 iRounded) {
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(iValue, _mm_set1_pd(1.0 - 0x1p-40)));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(iValue, _mm_set1_pd(1.0 + 0x1p-40)));
    const __m128 same = _mm_and_ps(_mm_cmpeq_ps(low, high), _mm_cmpeq_ps(iRounded, iRounded));
    return _mm_movemask_ps(same) & 3;
}

#if defined(__x86_64__) && defined(__GNUC__)

// The same evaluation four lanes wide, for processors with AVX2 (chosen at run time; the
// build itself targets plain x86-64).
[[gnu::target("avx2")]] inline __m256d select4(__m256d iMask, __m256d iYes, __m256d iNo) {
    return _mm256_blendv_pd(iNo, iYes, iMask);
}

[[gnu::target("avx2")]] inline __m256d line4(__m256d iX, double iA, double iB) {  // iA x + iB
    return _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(iA), iX), _mm256_set1_pd(iB));
}

[[gnu::target("avx2")]] inline __m256d atanApprox4(__m256d iX) {
    const __m256d signMask = _mm256_set1_pd(-0.0);
    const __m256d sign = _mm256_and_pd(iX, signMask);
    const __m256d x = _mm256_andnot_pd(signMask, iX);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d big = _mm256_cmp_pd(x, _mm256_set1_pd(2.41421356237309504880), _CMP_GT_OQ);
    const __m256d mid = _mm256_andnot_pd(big, _mm256_cmp_pd(x, _mm256_set1_pd(0.66), _CMP_GT_OQ));
    const __m256d numerator = select4(big, _mm256_set1_pd(-1.0), select4(mid, _mm256_sub_pd(x, one), x));
    const __m256d denominator = select4(big, x, select4(mid, _mm256_add_pd(x, one), one));
    const __m256d r = _mm256_div_pd(numerator, denominator);
    const __m256d base = select4(big, _mm256_set1_pd(1.57079632679489661923),
                                select4(mid, _mm256_set1_pd(0.78539816339744830962), _mm256_setzero_pd()));
    const __m256d moreBits = select4(big, _mm256_set1_pd(6.123233995736765886130E-17),
                                    select4(mid, _mm256_set1_pd(0.5 * 6.123233995736765886130E-17), _mm256_setzero_pd()));
    const __m256d z = _mm256_mul_pd(r, r);
    const __m256d z2 = _mm256_mul_pd(z, z);
    const __m256d z4 = _mm256_mul_pd(z2, z2);
    const __m256d p = _mm256_add_pd(
        _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-8.750608600031904122785E-1), z2),
                                    line4(z, -1.615753718733365076637E1, -7.500855792314704667340E1)),
                      z2),
        line4(z, -1.228866684490136173410E2, -6.485021904942025371773E1));
    const __m256d q = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(z, _mm256_set1_pd(2.485846490142306297962E1)), z4),
                      _mm256_mul_pd(line4(z, 1.650270098316988542046E2, 4.328810604912902668951E2), z2)),
        line4(z, 4.853903996359136964868E2, 1.945506571482613964425E2));
    __m256d y = _mm256_div_pd(_mm256_mul_pd(z, p), q);
    y = _mm256_add_pd(_mm256_mul_pd(r, y), r);
    y = _mm256_add_pd(base, _mm256_add_pd(y, moreBits));
    return _mm256_or_pd(y, sign);
}

// Four values at a time while four remain; returns how many it did.
[[gnu::target("avx2")]] inline int scaledAtanSpanAvx2(double iScale, const float* iIn, float* oOut, int iCount) {
    int i = 0;
    for (; i + 4 <= iCount; i += 4) {
        const __m256d scaled = _mm256_mul_pd(_mm256_set1_pd(iScale), atanApprox4(_mm256_cvtps_pd(_mm_loadu_ps(iIn + i))));
        const __m128 rounded = _mm256_cvtpd_ps(scaled);
        const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(scaled, _mm256_set1_pd(1.0 - 0x1p-40)));
        const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(scaled, _mm256_set1_pd(1.0 + 0x1p-40)));
        const int certain = _mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(low, high), _mm_cmpeq_ps(rounded, rounded)));
        _mm_storeu_ps(oOut + i, rounded);
        if (__builtin_expect(certain != 15, 0))
            for (int c = 0; c < 4; ++c)
                if (!((certain >> c) & 1))
                    oOut[i + c] = static_cast<float>(iScale * std::atan(static_cast<double>(iIn[i + c])));
    }
    return i;
}

#endif

} // namespace Detail

// oOut[c] = float(iScale * atan(double(iIn[c]))) for c < kLanes (1 or 2), the product in
// double; with iScale 1 that is float(atan(double(x))).
template <int kLanes>
inline void scaledAtan(double iScale, const float* iIn, float* oOut) {
    static_assert(kLanes == 1 || kLanes == 2);
    const __m128 in = kLanes == 2 ? _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(iIn)))
                                  : _mm_set1_ps(iIn[0]);
    const __m128d scaled = _mm_mul_pd(_mm_set1_pd(iScale), Detail::atanApprox(_mm_cvtps_pd(in)));
    const __m128 rounded = _mm_cvtpd_ps(scaled);
    const int certain = Detail::certainLanes(scaled, rounded);
    if (__builtin_expect(certain == 3, 1)) {
        if constexpr (kLanes == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(oOut), _mm_castps_si128(rounded));
        else
            oOut[0] = _mm_cvtss_f32(rounded);
        return;
    }
    float result[4];
    _mm_storeu_ps(result, rounded);
    for (int c = 0; c < kLanes; ++c)
        oOut[c] = ((certain >> c) & 1) ? result[c] : static_cast<float>(iScale * std::atan(static_cast<double>(iIn[c])));
}

#else

template <int kLanes>
inline void scaledAtan(double iScale, const float* iIn, float* oOut) {
    for (int c = 0; c < kLanes; ++c) oOut[c] = static_cast<float>(iScale * std::atan(static_cast<double>(iIn[c])));
}

#endif

// oOut[c] = float(atan(double(iIn[c]))) for c < kLanes.
template <int kLanes>
inline void atan(const float* iIn, float* oOut) {
    scaledAtan<kLanes>(1.0, iIn, oOut);
}

// oOut[i] = float(iScale * atan(double(iIn[i]))) for i < iCount, two at a time. The values
// are independent, so the evaluations overlap in the processor instead of waiting in turn.
inline void scaledAtanSpan(double iScale, const float* iIn, float* oOut, int iCount) {
    int i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (Tavik::useAvx2Loops()) i = Detail::scaledAtanSpanAvx2(iScale, iIn, oOut, iCount);
#endif
    for (; i + 2 <= iCount; i += 2) scaledAtan<2>(iScale, iIn + i, oOut + i);
    if (i < iCount) scaledAtan<1>(iScale, iIn + i, oOut + i);
}

} // namespace AEAtanLanes
