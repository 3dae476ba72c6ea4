/*
 * Turns two stereo samples into 64-frame additions to four output buffers. RenderMix first renders
 * the players into four planes, then releases a player whose position has reached its end, so the
 * batch that gets there is still heard. With EQ or filter on, the planes are interleaved and pass
 * through runStages; otherwise they go straight to Mix, which applies envelope, output filter and
 * smoothed gains. The fZ states decide when the chain is silent: RenderMix and settle both test
 * them against 1e-6, and Trigger zeroes them.
 */
#include "AEOHRoomChain.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

// Renders a player alone when it has a supplier and has not passed its end.
bool playing(const cAESamplePlayer& iPlayer) noexcept {
    return iPlayer.Supplier() && iPlayer.Frame() < iPlayer.Supplier()->GetFrameCount();
}

// Without this release an ended player would keep its supplier, and settle would go on returning
// false.
void releaseWhenEnded(cAESamplePlayer& ioPlayer) noexcept {
    if (ioPlayer.Supplier() && ioPlayer.Frame() >= ioPlayer.Supplier()->GetFrameCount()) ioPlayer.Release();
}

} // namespace

void cAEOHRoomChain::Reset(float iSampleRate) noexcept {
    fPlayerA.Reset(iSampleRate);
    fPlayerB.Reset(iSampleRate);
    for (int32_t l = 0; l < 4; ++l) fY[l] = fZ[l] = fG1[l] = fG2[l] = 0.0f;
}

void cAEOHRoomChain::Trigger(iAESampleDataSupplier* iSupplierA, iAESampleDataSupplier* iSupplierB, double iRate,
                             int32_t iDelayFrames, const float* iGA, const float* iGB) noexcept {
    for (int32_t l = 0; l < 4; ++l) fY[l] = fZ[l] = 0.0f;
    fSettled = false;
    fStates.Clear();
    // Both players get the same rate and delay because RenderDouble reads B at A's position.
    fPlayerA.Start(iSupplierA, iRate, iDelayFrames);
    fPlayerB.Start(iSupplierB, iRate, iDelayFrames);
    // Regroups the matrices by output side: g1 holds the weights of the left outputs, g2 those of
    // the right ones, both in lane order. Mix builds its targets the same way.
    const float g1[4] = {iGA[0], iGA[1], iGB[0], iGB[1]};
    const float g2[4] = {iGA[2], iGA[3], iGB[2], iGB[3]};
    for (int32_t l = 0; l < 4; ++l) {
        fG1[l] = g1[l];
        fG2[l] = g2[l];
    }
}

bool cAEOHRoomChain::settle() noexcept {
    if (fPlayerA.Supplier() || fPlayerB.Supplier()) return false;
    // The negated comparison makes a NaN tail count as still sounding.
    for (int32_t l = 0; l < 4; ++l)
        if (!(std::fabs(fZ[l]) < 1e-6f)) return false;
    for (int32_t l = 0; l < 4; ++l) fY[l] = fZ[l] = 0.0f;
    fSettled = true;  // until the next trigger
    return true;
}

bool cAEOHRoomChain::RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk,
                               const float* iAmp, const float* iGA, const float* iGB, float iSmoothing, float* oOut1,
                               float* oOut2, float* oOut3, float* oOut4, bool iFilterOn, int32_t iFilterType,
                               float iDrive, const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate,
                               bool iEQOn, cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept {
    alignas(16) float planes[4][kBatchFrames];
    bool renderedA = false;
    bool renderedB = false;
    // Without iOk both players are dropped at once, and the batch carries nothing but the output
    // filter's tail.
    if (!iOk) {
        fPlayerA.Release();
        fPlayerB.Release();
    } else if (playing(fPlayerA) && playing(fPlayerB)) {
        cAESamplePlayer::RenderDouble(fPlayerA, fPlayerB, iRate, iPitch, planes[0], planes[1], planes[2], planes[3]);
        renderedA = renderedB = true;
    } else {
        if (playing(fPlayerA)) {
            fPlayerA.RenderStereo(iRate, iPitch, planes[0], planes[1]);
            renderedA = true;
        }
        if (playing(fPlayerB)) {
            fPlayerB.RenderStereo(iRate, iPitch, planes[2], planes[3]);
            renderedB = true;
        }
    }
    // Must follow the render, which moves the positions; renderedA and renderedB still record what
    // this batch produced.
    releaseWhenEnded(fPlayerA);
    releaseWhenEnded(fPlayerB);
    const bool rendered = renderedA || renderedB;
    if (!rendered && std::fabs(fZ[0]) < 1e-6f && std::fabs(fZ[1]) < 1e-6f && std::fabs(fZ[2]) < 1e-6f &&
        std::fabs(fZ[3]) < 1e-6f) {
        for (int32_t l = 0; l < 4; ++l) fY[l] = fZ[l] = 0.0f;
        return false;
    }
    // A player that did not render gives zeros.
    if (!renderedA) std::fill(&planes[0][0], &planes[2][0], 0.0f);
    // The end is plane 0 plus 4 x 64 = 256 floats, one past the last plane.
    if (!renderedB) std::fill(&planes[2][0], &planes[0][0] + 4 * kBatchFrames, 0.0f);
    if (std::isnan(iHighCut) || std::isnan(iLowCut)) iHighCut = 1.0f, iLowCut = 0.0f;  // NaN: the output filter is off
    // At 1 and 0 the filter would change nothing: fY would become the input itself and fZ would
    // stay at 0.
    const bool hiLo = !(iHighCut == 1.0f && iLowCut == 0.0f);
    // A batch with no player rendered skips the stages even when they are on, and just plays out
    // the one-poles.
    if (!rendered || (!iEQOn && !iFilterOn)) {  // no stage between the players and the mix
        if (hiLo)
            Mix<true, true>(&planes[0][0], iAmp, iHighCut, iLowCut, iGA, iGB, iSmoothing, oOut1, oOut2, oOut3, oOut4);
        else
            Mix<false, true>(&planes[0][0], iAmp, iHighCut, iLowCut, iGA, iGB, iSmoothing, oOut1, oOut2, oOut3, oOut4);
        return true;
    }
    alignas(16) float frames[kBatchFrames * 4];
    // The stages take the four lanes of a frame side by side: planes[2][5] goes to frames[5 * 4 +
    // 2] = frames[22].
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        for (int32_t l = 0; l < 4; ++l) frames[i * 4 + l] = planes[l][i];
    }
    if (cAESamplePlayer::scalarLoops())
        runStages<cAEPlain4>(iFilterOn, iFilterType, iDrive, iFilterParams, iFilterRate, iEQOn, ioEQ, iEQEnvelope,
                             frames);
    else
        runStages<cAEFast4>(iFilterOn, iFilterType, iDrive, iFilterParams, iFilterRate, iEQOn, ioEQ, iEQEnvelope,
                            frames);
    if (hiLo)
        Mix<true, false>(frames, iAmp, iHighCut, iLowCut, iGA, iGB, iSmoothing, oOut1, oOut2, oOut3, oOut4);
    else
        Mix<false, false>(frames, iAmp, iHighCut, iLowCut, iGA, iGB, iSmoothing, oOut1, oOut2, oOut3, oOut4);
    return true;
}

template <class P>
void cAEOHRoomChain::runStages(bool iFilterOn, int32_t iFilterType, float iDrive,
                               const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate, bool iEQOn,
                               cAEEQParamBuffers& ioEQ, const float* iEQEnvelope, float* ioFrames) noexcept {
    // EQ comes before drive and filter. Drive belongs to the filter: with the filter off it does
    // not run either.
    if (iEQOn) RunChainEQ<P, false>(fStates, ioEQ, iEQEnvelope, ioFrames);
    if (iFilterOn) {
        RunChainDrive<P>(iDrive, ioFrames);
        RunChainFilter<P, false>(fStates, iFilterType, iFilterParams, iFilterRate, ioFrames);
    }
}

template <bool kHiLo, bool kPlanar>
void cAEOHRoomChain::Mix(const float* iFrames, const float* iAmp, float iHighCut, float iLowCut, const float* iGA,
                         const float* iGB, float iSmoothing, float* oOut1, float* oOut2, float* oOut3,
                         float* oOut4) noexcept {
    float t1[4] = {iGA[0], iGA[1], iGB[0], iGB[1]};
    float t2[4] = {iGA[2], iGA[3], iGB[2], iGB[3]};
    for (int32_t l = 0; l < 4; ++l) {  // NaN would stay in the gains for good: a NaN target holds
        if (std::isnan(t1[l])) t1[l] = fG1[l];
        if (std::isnan(t2[l])) t2[l] = fG2[l];
    }
    if (std::isnan(iSmoothing)) iSmoothing = 1.0f;
    // With iSmoothing 0.25, a gain of 0 heading for 1 becomes 0.25 after one group of four frames
    // and 0.4375 after the next.
    const float keep = 1.0f - iSmoothing;
    const float guard = gChainDenormalGuard;
    for (int32_t g = 0; g < kBatchFrames; g += 4) {
        for (int32_t l = 0; l < 4; ++l) {
            fG1[l] = fG1[l] * keep + iSmoothing * t1[l];
            fG2[l] = fG2[l] * keep + iSmoothing * t2[l];
        }
        for (int32_t i = g; i < g + 4; ++i) {
            float s[4];
            for (int32_t l = 0; l < 4; ++l) {
                // One envelope value covers two frames, so iAmp needs 32 values: frame 63 reads
                // iAmp[31].
                s[l] = (kPlanar ? iFrames[l * kBatchFrames + i] : iFrames[i * 4 + l]) * iAmp[i >> 1];
                if constexpr (kHiLo) {
                    // fY follows the input and drops the highs; fZ follows fY and collects the
                    // lows. Their difference is the band between.
                    fY[l] += iHighCut * (s[l] + guard - fY[l]);
                    fZ[l] += iLowCut * (fY[l] - fZ[l]);
                    s[l] = fY[l] - fZ[l];
                }
            }
            oOut1[i] += fG1[0] * s[0] + fG1[1] * s[1];
            oOut2[i] += fG2[0] * s[0] + fG2[1] * s[1];
            oOut3[i] += fG1[2] * s[2] + fG1[3] * s[3];
            oOut4[i] += fG2[2] * s[2] + fG2[3] * s[3];
        }
    }
    // An unused filter has no tail. Zero states let the next batch without a player return false,
    // and let the filter start from rest when it is switched on again.
    if constexpr (!kHiLo) {
        for (int32_t l = 0; l < 4; ++l) fY[l] = fZ[l] = 0.0f;
    }
    for (int32_t l = 0; l < 4; ++l) {
        // The ramp covers a share of the remaining distance per step, so it would creep towards
        // the target; close enough, it lands exactly.
        if (std::fabs(fG1[l] - t1[l]) < 0.0001f) fG1[l] = t1[l];
        if (std::fabs(fG2[l] - t2[l]) < 0.0001f) fG2[l] = t2[l];
    }
}

} // namespace Block
