// The arctangent of one or two single-precision values at once, each rounded to single
// precision exactly as static_cast<float>(std::atan(static_cast<double>(x))) (optionally
// scaled in double first): the saturating stages of the distortion plugs need that result
// bit for bit, but at a fraction of the library call's cost per sample.
// How: a branch-free double-precision evaluation (range reduction by pi/2 and pi/4 and a
// rational approximation, relative error about 2e-16) runs on both values in one SSE2
// register. Its result lies within 2^-40 (relative) of the library's, so whenever both ends
// of that interval round to the same float, the library's result rounds to it too. Only when
// a float rounding boundary lies inside the interval (about once in 16,000 values) or the
// input is not finite does the lane fall back to std::atan itself.
// Threads: pure functions, audio-thread safe (no allocation, no lock).
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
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
    const __m128d z = _mm_mul_pd(r, r);
    __m128d p = _mm_set1_pd(-8.750608600031904122785E-1);
    p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(-1.615753718733365076637E1));
    p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(-7.500855792314704667340E1));
    p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(-1.228866684490136173410E2));
    p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(-6.485021904942025371773E1));
    __m128d q = _mm_add_pd(z, _mm_set1_pd(2.485846490142306297962E1));
    q = _mm_add_pd(_mm_mul_pd(q, z), _mm_set1_pd(1.650270098316988542046E2));
    q = _mm_add_pd(_mm_mul_pd(q, z), _mm_set1_pd(4.328810604912902668951E2));
    q = _mm_add_pd(_mm_mul_pd(q, z), _mm_set1_pd(4.853903996359136964868E2));
    q = _mm_add_pd(_mm_mul_pd(q, z), _mm_set1_pd(1.945506571482613964425E2));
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
    for (; i + 2 <= iCount; i += 2) scaledAtan<2>(iScale, iIn + i, oOut + i);
    if (i < iCount) scaledAtan<1>(iScale, iIn + i, oOut + i);
}

} // namespace AEAtanLanes
