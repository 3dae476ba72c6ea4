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

namespace Block {

// The rounding offset and the denormal guard of the chains, read from memory at run time so
// that no optimizer folds x + c - c away.
extern const volatile float gChainRoundingOffset;  // 0.0001
extern const volatile float gChainDenormalGuard;   // 1e-9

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
template <int32_t kLanes, bool kRound>
void RunChainEQ(cAEChainStates<kLanes>& ioStates, cAEEQParamBuffers& ioEQ, const float* iEnvelope,
                float* ioFrames) noexcept {
    const float r = gChainRoundingOffset;
    for (int32_t k = 0; k < kBatchFrames / 8; ++k) {
        ioEQ.UpdateGains(iEnvelope[k]);
        for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) {
            if (!ioEQ.fBandOn[b]) continue;
            const Filters::BiQuadFilter::Params& p = ioEQ.fParams[b];
            auto& s = ioStates.fEQ[b];
            for (int32_t i = 8 * k; i < 8 * k + 8; ++i) {
                float* x = ioFrames + i * kLanes;
                for (int32_t l = 0; l < kLanes; ++l) {
                    float y = p.fB0 * x[l] + p.fB1 * s.fX1[l] + p.fB2 * s.fX2[l] - p.fA1 * s.fY1[l] - p.fA2 * s.fY2[l];
                    if constexpr (kRound) y = (y + r) - r;
                    s.fX2[l] = s.fX1[l];
                    s.fX1[l] = x[l];
                    s.fY2[l] = s.fY1[l];
                    s.fY1[l] = y;
                    x[l] = y;
                }
            }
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
    float apply(float iX) const noexcept { return (1.0f + fK) * iX / (fK * std::fabs(iX) + 1.0f) * fCompensation; }

    float fK;
    float fCompensation;
};

template <int32_t kLanes>
void RunChainDrive(float iDrive, float* ioFrames) noexcept {
    const cAEDrive drive(iDrive);
    if (drive.fK == 0.0f) return;
    for (int32_t i = 0; i < kBatchFrames * kLanes; ++i) ioFrames[i] = drive.apply(ioFrames[i]);
}

namespace ChainDetail {

// One state-variable pass with coefficients f and d on input x.
template <int32_t kLanes, bool kRound>
inline void svfPass(typename cAEChainStates<kLanes>::cStateVariable& s, const float* x, float f, float d,
                    float r) noexcept {
    for (int32_t l = 0; l < kLanes; ++l) {
        s.fLow[l] += f * s.fBand[l];
        const float notch = x[l] - d * s.fBand[l];
        s.fHigh[l] = notch - s.fLow[l];
        s.fNotch[l] = notch;
        s.fBand[l] += f * s.fHigh[l];
        if constexpr (kRound) s.fBand[l] = (s.fBand[l] + r) - r;
    }
}

enum eOutput { kLow, kHigh, kBand, kNotch };

template <int32_t kLanes>
inline const float* outputOf(const typename cAEChainStates<kLanes>::cStateVariable& s, eOutput iOutput) noexcept {
    switch (iOutput) {
    case kLow: return s.fLow;
    case kHigh: return s.fHigh;
    case kBand: return s.fBand;
    default: return s.fNotch;
    }
}

// iPasses passes per frame; with kSeries the output iOutput of the first filter feeds the
// second, whose same output is the result.
template <int32_t kLanes, bool kRound, bool kSeries>
void runStateVariable(cAEChainStates<kLanes>& ioStates, const cAEFilterParamBuffers& iParams, int32_t iShift,
                      int32_t iPasses, eOutput iOutput, float* ioFrames) noexcept {
    const float r = gChainRoundingOffset;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float* step = iParams.fStateVariable[i >> iShift];
        const float f = step[cAEFilterParamBuffers::kSVF];
        const float d = step[cAEFilterParamBuffers::kSVDamping];
        float* x = ioFrames + i * kLanes;
        for (int32_t p = 0; p < iPasses; ++p) svfPass<kLanes, kRound>(ioStates.fFilters[0], x, f, d, r);
        const float* out = outputOf<kLanes>(ioStates.fFilters[0], iOutput);
        if constexpr (kSeries) {
            float between[kLanes];
            for (int32_t l = 0; l < kLanes; ++l) between[l] = out[l];
            for (int32_t p = 0; p < iPasses; ++p) svfPass<kLanes, kRound>(ioStates.fFilters[1], between, f, d, r);
            out = outputOf<kLanes>(ioStates.fFilters[1], iOutput);
        }
        for (int32_t l = 0; l < kLanes; ++l) x[l] = out[l];
    }
}

template <int32_t kLanes, bool kHighPass>
void runOnePole(cAEChainStates<kLanes>& ioStates, const cAEFilterParamBuffers& iParams, int32_t iShift,
                float* ioFrames) noexcept {
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float* step = iParams.fOnePole[i >> iShift];
        const float e = step[cAEFilterParamBuffers::kOPFeedback];
        float* x = ioFrames + i * kLanes;
        for (int32_t l = 0; l < kLanes; ++l) {
            float& y = ioStates.fOnePoleOut[l];
            if constexpr (kHighPass) {
                y = step[cAEFilterParamBuffers::kOPHighGain] * (x[l] - ioStates.fOnePoleIn[l]) + e * y;
                ioStates.fOnePoleIn[l] = x[l];
            } else {
                y = step[cAEFilterParamBuffers::kOPGain] * x[l] + e * y;
            }
            x[l] = y;
        }
    }
}

} // namespace ChainDetail

// audio thread: the filter of iType on 64 frames, frame i with the coefficients of step
// i >> FilterStepShift(iRate). Types: 0 .. 4 two state-variable passes per frame (low-pass,
// 24 dB low-pass in series, high-pass, band-pass, notch), 20 .. 25 one pass (the same, and 25
// a 24 dB high-pass in series), 30 and 31 one-pole low- and high-pass; any other type leaves
// the frames as they are.
template <int32_t kLanes, bool kRound>
void RunChainFilter(cAEChainStates<kLanes>& ioStates, int32_t iType, const cAEFilterParamBuffers& iParams,
                    int32_t iRate, float* ioFrames) noexcept {
    using namespace ChainDetail;
    const int32_t shift = FilterStepShift(iRate);
    const int32_t passes = iType < 20 ? 2 : 1;
    switch (iType) {
    case 0: case 20: runStateVariable<kLanes, kRound, false>(ioStates, iParams, shift, passes, kLow, ioFrames); break;
    case 1: case 21: runStateVariable<kLanes, kRound, true>(ioStates, iParams, shift, passes, kLow, ioFrames); break;
    case 2: case 22: runStateVariable<kLanes, kRound, false>(ioStates, iParams, shift, passes, kHigh, ioFrames); break;
    case 3: case 23: runStateVariable<kLanes, kRound, false>(ioStates, iParams, shift, passes, kBand, ioFrames); break;
    case 4: case 24: runStateVariable<kLanes, kRound, false>(ioStates, iParams, shift, passes, kNotch, ioFrames); break;
    case 25: runStateVariable<kLanes, kRound, true>(ioStates, iParams, shift, passes, kHigh, ioFrames); break;
    case 30: runOnePole<kLanes, false>(ioStates, iParams, shift, ioFrames); break;
    case 31: runOnePole<kLanes, true>(ioStates, iParams, shift, ioFrames); break;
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
