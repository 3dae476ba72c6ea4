#include "AEDirectChain.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Block {

const volatile float gChainRoundingOffset = 0.0001f;
const volatile float gChainDenormalGuard = 1e-9f;

namespace {

#if defined(__SSE2__)
template <int32_t kGroups>
void runPipeline(float (&ioTable)[9][12], int32_t iBands, float* ioFrames) noexcept;

// The EQ of the close chain when the band gains stay put for the whole batch (one EQ envelope
// value in all eight blocks): the bands that are on as a pipeline, four to a vector, band s
// working on frame t - s at step t. Each band sees the same inputs, coefficients and states in
// the same order as in RunChainEQ, so every value is the same. False (nothing done) when the
// envelope moves within the batch.

bool runSteadyEQ(cAEChainStates<1>& ioStates, cAEEQParamBuffers& ioEQ, const float* iEnvelope,
                 float* ioFrames) noexcept {
    constexpr int32_t kBlocks = kBatchFrames / 8;
    constexpr int32_t kGroups = (cAEEQParamBuffers::kBands + 3) / 4;
    for (int32_t k = 0; k < kBlocks; ++k)
        if (!(iEnvelope[k] == iEnvelope[0])) return false;  // also NaN
    ioEQ.UpdateGains(iEnvelope[0]);  // the later updates of the batch would change nothing
    int32_t bands[cAEEQParamBuffers::kBands];
    int32_t m = 0;
    for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b)
        if (ioEQ.fBandOn[b]) bands[m++] = b;
    if (m == 0) return true;
    alignas(16) float table[9][4 * kGroups] = {};  // b0 b1 b2 a1 a2, then x1 x2 y1 y2, per band
    for (int32_t n = 0; n < m; ++n) {
        const Filters::BiQuadFilter::Params& p = ioEQ.fParams[bands[n]];
        const auto& state = ioStates.fEQ[bands[n]];
        const float values[9] = {p.fB0, p.fB1, p.fB2, p.fA1, p.fA2,
                                 state.fX1[0], state.fX2[0], state.fY1[0], state.fY2[0]};
        for (int32_t v = 0; v < 9; ++v) table[v][n] = values[v];
    }
    switch ((m + 3) / 4) {
    case 1: runPipeline<1>(table, m, ioFrames); break;
    case 2: runPipeline<2>(table, m, ioFrames); break;
    default: runPipeline<3>(table, m, ioFrames); break;
    }
    for (int32_t n = 0; n < m; ++n) {
        auto& state = ioStates.fEQ[bands[n]];
        state.fX1[0] = table[5][n];
        state.fX2[0] = table[6][n];
        state.fY1[0] = table[7][n];
        state.fY2[0] = table[8][n];
    }
    return true;
}

// The pipeline of iBands bands in kGroups vectors over the batch; the states in ioTable are
// read and written back.
template <int32_t kGroups>
void runPipeline(float (&ioTable)[9][12], int32_t iBands, float* ioFrames) noexcept {
    float (&table)[9][12] = ioTable;
    constexpr int32_t groups = kGroups;
    const int32_t m = iBands;
    __m128 c[5][kGroups], x1[kGroups], x2[kGroups], y1[kGroups], y2[kGroups], out[kGroups];
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t v = 0; v < 5; ++v) c[v][g] = _mm_load_ps(&table[v][4 * g]);
        x1[g] = _mm_load_ps(&table[5][4 * g]);
        x2[g] = _mm_load_ps(&table[6][4 * g]);
        y1[g] = _mm_load_ps(&table[7][4 * g]);
        y2[g] = _mm_load_ps(&table[8][4 * g]);
        out[g] = _mm_setzero_ps();
    }
    const __m128 r = _mm_set1_ps(gChainRoundingOffset);
    const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);
    const __m128i frames = _mm_set1_epi32(kBatchFrames);
    const auto select = [](__m128 iMask, __m128 iNew, __m128 iOld) noexcept {
        return _mm_or_ps(_mm_and_ps(iMask, iNew), _mm_andnot_ps(iMask, iOld));
    };
    const int32_t lastBand = m - 1;
    for (int32_t t = 0; t < kBatchFrames + lastBand; ++t) {
        // band 0 takes frame t; band s the output of band s - 1 from the step before
        __m128 carry = _mm_set_ss(t < kBatchFrames ? ioFrames[t] : 0.0f);
#pragma GCC unroll 3
        for (int32_t g = 0; g < groups; ++g) {
            __m128 x = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(out[g]), 4));
            x = _mm_move_ss(x, carry);
            carry = _mm_shuffle_ps(out[g], out[g], _MM_SHUFFLE(3, 3, 3, 3));
            // band 4g + l works on frame t - 4g - l, while that is one of the batch
            const __m128i frame = _mm_sub_epi32(_mm_set1_epi32(t - 4 * g), lanes);
            const __m128 active = _mm_castsi128_ps(
                _mm_andnot_si128(_mm_cmplt_epi32(frame, _mm_setzero_si128()), _mm_cmplt_epi32(frame, frames)));
            __m128 y = _mm_add_ps(_mm_mul_ps(c[0][g], x), _mm_mul_ps(c[1][g], x1[g]));
            y = _mm_add_ps(y, _mm_mul_ps(c[2][g], x2[g]));
            y = _mm_sub_ps(y, _mm_mul_ps(c[3][g], y1[g]));
            y = _mm_sub_ps(y, _mm_mul_ps(c[4][g], y2[g]));
            y = _mm_sub_ps(_mm_add_ps(y, r), r);
            x2[g] = select(active, x1[g], x2[g]);
            x1[g] = select(active, x, x1[g]);
            y2[g] = select(active, y1[g], y2[g]);
            y1[g] = select(active, y, y1[g]);
            out[g] = y;
        }
        if (t >= lastBand) {
            alignas(16) float done[4];
            _mm_store_ps(done, out[kGroups - 1]);  // the last band is in the last vector
            ioFrames[t - lastBand] = done[lastBand % 4];
        }
    }
    for (int32_t g = 0; g < groups; ++g) {
        _mm_store_ps(&table[5][4 * g], x1[g]);
        _mm_store_ps(&table[6][4 * g], x2[g]);
        _mm_store_ps(&table[7][4 * g], y1[g]);
        _mm_store_ps(&table[8][4 * g], y2[g]);
    }
}
#else
bool runSteadyEQ(cAEChainStates<1>&, cAEEQParamBuffers&, const float*, float*) noexcept { return false; }
#endif

} // namespace

void cAEDirectChain::Reset(float iSampleRate) noexcept {
    fPlayer.Reset(iSampleRate);
    fY = fZ = 0.0f;
    fGainSmoothing = ChainGainSmoothing(iSampleRate);
}

void cAEDirectChain::Trigger(iAESampleDataSupplier* iSupplier, double iRate, int32_t iDelayFrames, float iGain,
                             float iBalance) noexcept {
    fPlayer.fGain = iGain;
    fPlayer.fBalance = iBalance;
    fY = fZ = 0.0f;
    fStates.Clear();
    fPlayer.Start(iSupplier, iRate, iDelayFrames);
}

bool cAEDirectChain::RenderPlain(double iRate, const float* iPitch, float iGainTarget, float iBalanceTarget,
                                 float* oOut) noexcept {
    if (iAESampleDataSupplier* supplier = fPlayer.Supplier()) {
        const int32_t frames = supplier->GetFrameCount();
        if (fPlayer.Frame() < frames) {
            // no stage after the player: its frames go straight into the output
            fPlayer.RenderMonoAdd(iRate, iPitch, oOut, iGainTarget, iBalanceTarget, fGainSmoothing);
            if (fPlayer.Frame() >= frames) fPlayer.Release();
            return true;
        }
    }
    if (std::fabs(fZ) < 1e-6f) {
        fY = fZ = 0.0f;
        return false;
    }
    for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += 0.0f;  // the silence of a tail whose filter is off
    return true;
}

bool cAEDirectChain::RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk,
                               bool iConstantAmp, const float* iAmp, float iGainTarget, float iBalanceTarget,
                               float* oOut, bool iFilterOn, int32_t iFilterType, float iDrive,
                               const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate, bool iEQOn,
                               cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept {
    alignas(16) float buffer[kBatchFrames];
    bool sound = false;
    if (std::isnan(iHighCut) || std::isnan(iLowCut)) iHighCut = 1.0f, iLowCut = 0.0f;  // NaN: the output filter is off
    if (iOk && !iEQOn && !iFilterOn && iConstantAmp && iHighCut == 1.0f && iLowCut == 0.0f)
        return RenderPlain(iRate, iPitch, iGainTarget, iBalanceTarget, oOut);
    iAESampleDataSupplier* const supplier = fPlayer.Supplier();
    if (!iOk) {
        fPlayer.Release();
    } else if (const int32_t frames = supplier ? supplier->GetFrameCount() : 0; supplier && fPlayer.Frame() < frames) {
        fPlayer.RenderMono(iRate, iPitch, buffer, iGainTarget, iBalanceTarget, fGainSmoothing);
        sound = true;
        if (fPlayer.Frame() >= frames) fPlayer.Release();
    }
    if (!sound) {
        if (std::fabs(fZ) < 1e-6f) {
            fY = fZ = 0.0f;
            return false;
        }
        for (float& x : buffer) x = 0.0f;  // the filters ring out
    }
    if (iEQOn && (cAESamplePlayer::scalarLoops() || !runSteadyEQ(fStates, ioEQ, iEQEnvelope, buffer)))
        RunChainEQ<float, true>(fStates, ioEQ, iEQEnvelope, buffer);
    if (iFilterOn) {
        RunChainDrive<float>(iDrive, buffer);
        RunChainFilter<float, true>(fStates, iFilterType, iFilterParams, iFilterRate, buffer);
    }
    if (iHighCut == 1.0f && iLowCut == 0.0f) {
        if (iConstantAmp) {
            for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += buffer[i];
        } else {
            for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += buffer[i] * iAmp[i >> 1];
        }
        return true;
    }
    const float guard = gChainDenormalGuard;
    float y = fY;
    float z = fZ;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        y += iHighCut * (buffer[i] * iAmp[i >> 1] + guard - y);
        z += iLowCut * (y - z);
        oOut[i] += y - z;
    }
    fY = y;
    fZ = z;
    return true;
}

} // namespace Block
