// The stages that the drum sampler's microphone chains share: the 12-band EQ with enveloped
// gains, the filter's drive and the resonant filter (state-variable and one-pole), run on
// kLanes signals at once (1 for the close chain, 4 for an overhead/room chain) stored frame by
// frame (sample l of frame i at [i * kLanes + l]). kRound adds and subtracts 0.0001 after every
// EQ band and every state-variable pass, which flushes values below it to 0.
// Threads: audio thread; no allocation, no lock, no I/O.
#pragma once

#include "AEEQParamBuffers.h"
#include "AEFilterParamBuffers.h"
#include "BlockLimits.h"

#include <cmath>
#include <cstdint>
#include <functional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Block {

// The rounding offset and the denormal guard of the chains, read from memory at run time so
// that no optimizer folds x + c - c away.
extern const volatile float gChainRoundingOffset;  // 0.0001
extern const volatile float gChainDenormalGuard;   // 1e-9

// A pack of one lane (float) or four lanes: cAEPlain4 in plain code, cAESse4 in SSE2; each
// lane's arithmetic is the same single-precision operation in the same order in all three.
struct cAEPlain4 {
    float v[4];
    static cAEPlain4 load(const float* iP) noexcept { return {{iP[0], iP[1], iP[2], iP[3]}}; }
    static cAEPlain4 set1(float iX) noexcept { return {{iX, iX, iX, iX}}; }
    void store(float* oP) const noexcept {
        for (int l = 0; l < 4; ++l) oP[l] = v[l];
    }
    template <class tOp>
    static cAEPlain4 each(const cAEPlain4& a, const cAEPlain4& b, tOp iOp) noexcept {
        return {{iOp(a.v[0], b.v[0]), iOp(a.v[1], b.v[1]), iOp(a.v[2], b.v[2]), iOp(a.v[3], b.v[3])}};
    }
    friend cAEPlain4 operator+(const cAEPlain4& a, const cAEPlain4& b) noexcept {
        return each(a, b, std::plus<float>());
    }
    friend cAEPlain4 operator-(const cAEPlain4& a, const cAEPlain4& b) noexcept {
        return each(a, b, std::minus<float>());
    }
    friend cAEPlain4 operator*(const cAEPlain4& a, const cAEPlain4& b) noexcept {
        return each(a, b, std::multiplies<float>());
    }
    friend cAEPlain4 operator/(const cAEPlain4& a, const cAEPlain4& b) noexcept {
        return each(a, b, std::divides<float>());
    }
    friend cAEPlain4 abs(const cAEPlain4& a) noexcept {
        return {{std::fabs(a.v[0]), std::fabs(a.v[1]), std::fabs(a.v[2]), std::fabs(a.v[3])}};
    }
};

#if defined(__SSE2__)
struct cAESse4 {
    __m128 v;
    static cAESse4 load(const float* iP) noexcept { return {_mm_loadu_ps(iP)}; }
    static cAESse4 set1(float iX) noexcept { return {_mm_set1_ps(iX)}; }
    void store(float* oP) const noexcept { _mm_storeu_ps(oP, v); }
    friend cAESse4 operator+(cAESse4 a, cAESse4 b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
    friend cAESse4 operator-(cAESse4 a, cAESse4 b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
    friend cAESse4 operator*(cAESse4 a, cAESse4 b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
    friend cAESse4 operator/(cAESse4 a, cAESse4 b) noexcept { return {_mm_div_ps(a.v, b.v)}; }
    friend cAESse4 abs(cAESse4 a) noexcept { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
};
using cAEFast4 = cAESse4;
#else
using cAEFast4 = cAEPlain4;
#endif

template <class P>
struct cAEPack;
template <>
struct cAEPack<float> {
    static constexpr int32_t kLanes = 1;
    static float load(const float* iP) noexcept { return *iP; }
    static float set1(float iX) noexcept { return iX; }
    static void store(float iX, float* oP) noexcept { *oP = iX; }
    static float absOf(float iX) noexcept { return std::fabs(iX); }
};
template <class P>
struct cAEPack {
    static constexpr int32_t kLanes = 4;
    static P load(const float* iP) noexcept { return P::load(iP); }
    static P set1(float iX) noexcept { return P::set1(iX); }
    static void store(const P& iX, float* oP) noexcept { iX.store(oP); }
    static P absOf(const P& iX) noexcept { return abs(iX); }
};

template <int32_t kLanes>
struct cAEChainStates {
    struct cBand {
        float fX1[kLanes], fX2[kLanes], fY1[kLanes], fY2[kLanes];
    };
    struct cStateVariable {
        float fLow[kLanes], fBand[kLanes], fHigh[kLanes], fNotch[kLanes];
    };

    void Clear() noexcept { *this = cAEChainStates{}; }

    cBand fEQ[cAEEQParamBuffers::kBands] = {};
    cStateVariable fFilters[2] = {};  // the single filter, or the first and second in series
    float fOnePoleIn[kLanes] = {};    // previous input
    float fOnePoleOut[kLanes] = {};   // previous output
};

// audio thread: the EQ over 64 frames in 8 blocks of 8; before block k the band gains follow
// iEnvelope[k]. Each frame passes every band that is on, in order (direct form I).
template <class P, bool kRound>
void RunChainEQ(cAEChainStates<cAEPack<P>::kLanes>& ioStates, cAEEQParamBuffers& ioEQ, const float* iEnvelope,
                float* ioFrames) noexcept {
    using K = cAEPack<P>;
    constexpr int32_t kLanes = K::kLanes;
    const P r = K::set1(gChainRoundingOffset);
    for (int32_t k = 0; k < kBatchFrames / 8; ++k) {
        ioEQ.UpdateGains(iEnvelope[k]);
        for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) {
            if (!ioEQ.fBandOn[b]) continue;
            const Filters::BiQuadFilter::Params& p = ioEQ.fParams[b];
            const P b0 = K::set1(p.fB0), b1 = K::set1(p.fB1), b2 = K::set1(p.fB2);
            const P a1 = K::set1(p.fA1), a2 = K::set1(p.fA2);
            auto& s = ioStates.fEQ[b];
            P x1 = K::load(s.fX1), x2 = K::load(s.fX2), y1 = K::load(s.fY1), y2 = K::load(s.fY2);
            for (int32_t i = 8 * k; i < 8 * k + 8; ++i) {
                const P x = K::load(ioFrames + i * kLanes);
                P y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
                if constexpr (kRound) y = (y + r) - r;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                K::store(y, ioFrames + i * kLanes);
            }
            K::store(x1, s.fX1);
            K::store(x2, s.fX2);
            K::store(y1, s.fY1);
            K::store(y2, s.fY2);
        }
    }
}

// The drive's shaping factor k and level compensation for a drive setting (0 .. 1; NaN is 0).
struct cAEDrive {
    explicit cAEDrive(float iDrive) noexcept {
        const float D = iDrive > 0.0f ? (iDrive < 1.0f ? iDrive : 1.0f) : 0.0f;
        const float d = D < 0.99999f ? D : 0.99999f;
        fK = D / (1.0f - 0.9f * d / (0.79999995f * d + 1.0f - 0.9f));
        const float D2 = D * D;
        fCompensation = 0.15f + 0.85f * (1.0f - 0.9f * D2 / (0.79999995f * D2 + 1.0f - 0.9f));
    }

    float fK;
    float fCompensation;
};

template <class P>
void RunChainDrive(float iDrive, float* ioFrames) noexcept {
    using K = cAEPack<P>;
    const cAEDrive drive(iDrive);
    if (drive.fK == 0.0f) return;
    const P k = K::set1(drive.fK), k1 = K::set1(1.0f + drive.fK), one = K::set1(1.0f);
    const P compensation = K::set1(drive.fCompensation);
    for (int32_t i = 0; i < kBatchFrames * K::kLanes; i += K::kLanes) {
        const P x = K::load(ioFrames + i);
        K::store(k1 * x / (k * K::absOf(x) + one) * compensation, ioFrames + i);
    }
}

namespace ChainDetail {

template <class P>
struct cSV {
    P low, band, high, notch;
};

// One state-variable pass with coefficients f and d on input x.
template <class P, bool kRound>
inline void svfPass(cSV<P>& s, const P& x, const P& f, const P& d, const P& r) noexcept {
    s.low = s.low + f * s.band;
    s.notch = x - d * s.band;
    s.high = s.notch - s.low;
    s.band = s.band + f * s.high;
    if constexpr (kRound) s.band = (s.band + r) - r;
}

enum eOutput { kLow, kHigh, kBand, kNotch };

template <class P>
inline const P& outputOf(const cSV<P>& s, eOutput iOutput) noexcept {
    switch (iOutput) {
    case kLow: return s.low;
    case kHigh: return s.high;
    case kBand: return s.band;
    default: return s.notch;
    }
}

// iPasses passes per frame; with kSeries the output iOutput of the first filter feeds the
// second, whose same output is the result.
template <class P, bool kRound, bool kSeries>
void runStateVariable(cAEChainStates<cAEPack<P>::kLanes>& ioStates, const cAEFilterParamBuffers& iParams,
                      int32_t iShift, int32_t iPasses, eOutput iOutput, float* ioFrames) noexcept {
    using K = cAEPack<P>;
    constexpr int32_t kLanes = K::kLanes;
    const P r = K::set1(gChainRoundingOffset);
    cSV<P> sv[2];
    for (int32_t n = 0; n < 2; ++n) {
        auto& s = ioStates.fFilters[n];
        sv[n] = {K::load(s.fLow), K::load(s.fBand), K::load(s.fHigh), K::load(s.fNotch)};
    }
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float* step = iParams.fStateVariable[i >> iShift];
        const P f = K::set1(step[cAEFilterParamBuffers::kSVF]);
        const P d = K::set1(step[cAEFilterParamBuffers::kSVDamping]);
        const P x = K::load(ioFrames + i * kLanes);
        for (int32_t p = 0; p < iPasses; ++p) svfPass<P, kRound>(sv[0], x, f, d, r);
        P out = outputOf(sv[0], iOutput);
        if constexpr (kSeries) {
            for (int32_t p = 0; p < iPasses; ++p) svfPass<P, kRound>(sv[1], out, f, d, r);
            out = outputOf(sv[1], iOutput);
        }
        K::store(out, ioFrames + i * kLanes);
    }
    for (int32_t n = 0; n < 2; ++n) {
        auto& s = ioStates.fFilters[n];
        K::store(sv[n].low, s.fLow);
        K::store(sv[n].band, s.fBand);
        K::store(sv[n].high, s.fHigh);
        K::store(sv[n].notch, s.fNotch);
    }
}

template <class P, bool kHighPass>
void runOnePole(cAEChainStates<cAEPack<P>::kLanes>& ioStates, const cAEFilterParamBuffers& iParams, int32_t iShift,
                float* ioFrames) noexcept {
    using K = cAEPack<P>;
    P y = K::load(ioStates.fOnePoleOut);
    P previous = K::load(ioStates.fOnePoleIn);
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float* step = iParams.fOnePole[i >> iShift];
        const P e = K::set1(step[cAEFilterParamBuffers::kOPFeedback]);
        const P x = K::load(ioFrames + i * K::kLanes);
        if constexpr (kHighPass) {
            y = K::set1(step[cAEFilterParamBuffers::kOPHighGain]) * (x - previous) + e * y;
            previous = x;
        } else {
            y = K::set1(step[cAEFilterParamBuffers::kOPGain]) * x + e * y;
        }
        K::store(y, ioFrames + i * K::kLanes);
    }
    K::store(y, ioStates.fOnePoleOut);
    K::store(previous, ioStates.fOnePoleIn);
}

} // namespace ChainDetail

// audio thread: the filter of iType on 64 frames, frame i with the coefficients of step
// i >> FilterStepShift(iRate). Types: 0 .. 4 two state-variable passes per frame (low-pass,
// 24 dB low-pass in series, high-pass, band-pass, notch), 20 .. 25 one pass (the same, and 25
// a 24 dB high-pass in series), 30 and 31 one-pole low- and high-pass; any other type leaves
// the frames as they are.
template <class P, bool kRound>
void RunChainFilter(cAEChainStates<cAEPack<P>::kLanes>& ioStates, int32_t iType, const cAEFilterParamBuffers& iParams,
                    int32_t iRate, float* ioFrames) noexcept {
    using namespace ChainDetail;
    const int32_t shift = FilterStepShift(iRate);
    const int32_t passes = iType < 20 ? 2 : 1;
    switch (iType) {
    case 0:
    case 20: runStateVariable<P, kRound, false>(ioStates, iParams, shift, passes, kLow, ioFrames); break;
    case 1:
    case 21: runStateVariable<P, kRound, true>(ioStates, iParams, shift, passes, kLow, ioFrames); break;
    case 2:
    case 22: runStateVariable<P, kRound, false>(ioStates, iParams, shift, passes, kHigh, ioFrames); break;
    case 3:
    case 23: runStateVariable<P, kRound, false>(ioStates, iParams, shift, passes, kBand, ioFrames); break;
    case 4:
    case 24: runStateVariable<P, kRound, false>(ioStates, iParams, shift, passes, kNotch, ioFrames); break;
    case 25: runStateVariable<P, kRound, true>(ioStates, iParams, shift, passes, kHigh, ioFrames); break;
    case 30: runOnePole<P, false>(ioStates, iParams, shift, ioFrames); break;
    case 31: runOnePole<P, true>(ioStates, iParams, shift, ioFrames); break;
    default: break;
    }
}

// 1 - exp(-2 pi min(40 / rate, 0.49999)): the per-4-frames gain smoothing of the chains (a rate
// that is not finite and positive counts as 44100).
inline float ChainGainSmoothing(float iSampleRate) noexcept {
    const double rate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? iSampleRate : 44100.0;
    const double x = 40.0 / rate < 0.49999 ? 40.0 / rate : 0.49999;
    return static_cast<float>(1.0 - std::exp(-2.0 * M_PI * x));
}

} // namespace Block
