#include "AEDirectChain.h"

#include <cmath>

namespace Block {

const volatile float gChainRoundingOffset = 0.0001f;
const volatile float gChainDenormalGuard = 1e-9f;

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

bool cAEDirectChain::RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk,
                               bool iConstantAmp, const float* iAmp, float iGainTarget, float iBalanceTarget,
                               float* oOut, bool iFilterOn, int32_t iFilterType, float iDrive,
                               const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate, bool iEQOn,
                               cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept {
    alignas(16) float buffer[kBatchFrames];
    bool sound = false;
    if (std::isnan(iHighCut) || std::isnan(iLowCut)) iHighCut = 1.0f, iLowCut = 0.0f;  // NaN: the output filter is off
    if (!iOk) {
        fPlayer.Release();
    } else if (iAESampleDataSupplier* supplier = fPlayer.Supplier();
               supplier && fPlayer.Frame() < supplier->GetFrameCount()) {
        if (!iEQOn && !iFilterOn && iConstantAmp && iHighCut == 1.0f && iLowCut == 0.0f) {
            // no stage after the player: its frames go straight into the output
            fPlayer.RenderMonoAdd(iRate, iPitch, oOut, iGainTarget, iBalanceTarget, fGainSmoothing);
            if (fPlayer.Frame() >= supplier->GetFrameCount()) fPlayer.Release();
            return true;
        }
        fPlayer.RenderMono(iRate, iPitch, buffer, iGainTarget, iBalanceTarget, fGainSmoothing);
        sound = true;
        if (fPlayer.Frame() >= supplier->GetFrameCount()) fPlayer.Release();
    }
    if (!sound) {
        if (std::fabs(fZ) < 1e-6f) {
            fY = fZ = 0.0f;
            return false;
        }
        for (float& x : buffer) x = 0.0f;  // the filters ring out
    }
    if (iEQOn) RunChainEQ<float, true>(fStates, ioEQ, iEQEnvelope, buffer);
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
