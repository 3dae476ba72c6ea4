// Close-microphone chain of a drum-sampler voice: plays the close microphone's supplier as one
// mono blend of its two channels, then EQ, drive and filter, the amplitude envelope with the
// high-cut/low-cut one-poles, and adds the result into one slot-channel buffer (never clears
// it). The recursive stages round tiny values to 0 and ring out after the sample ends.
// Threads: audio thread (Trigger, RenderMix: no allocation, no lock, no I/O); Reset while no
// audio runs.
#pragma once

#include "AEChainStages.h"
#include "AESamplePlayer.h"

#include <cmath>

namespace Block {

class cAEDirectChain {
public:
    cAEDirectChain() noexcept {
        fPlayer.fGain = 1.0f;
        fPlayer.fBalance = 1.0f;
    }
    // The voice's reset: releases the supplier, takes the sample rate, clears the output
    // filter and sets the gain smoothing for the rate.
    void Reset(float iSampleRate) noexcept;
    // audio thread: the voice's trigger: gain and balance at once, every state cleared, the
    // player started on iSupplier.
    void Trigger(iAESampleDataSupplier* iSupplier, double iRate, int32_t iDelayFrames, float iGain,
                 float iBalance) noexcept;
    // audio thread: renders 64 frames and adds them into oOut; false when nothing was added
    // (the sample has ended and the tail is below 1e-6). iPitch: 8 values, one per 8 frames;
    // iAmp: 32 values, one per 2 frames; iEQEnvelope: 8 values. iHighCut 1 and iLowCut 0
    // switch the output filter off. iOk false releases the supplier.
    bool RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk, bool iConstantAmp,
                   const float* iAmp, float iGainTarget, float iBalanceTarget, float* oOut, bool iFilterOn,
                   int32_t iFilterType, float iDrive, const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate,
                   bool iEQOn, cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept;
    // audio thread: RenderMix with iOk true, EQ, filter and output filter off and every
    // amplitude value 1: the player's frames go straight into oOut.
    bool RenderPlain(double iRate, const float* iPitch, float iGainTarget, float iBalanceTarget, float* oOut) noexcept;
    // True when RenderMix takes the output filter as off (a NaN coefficient switches it off).
    static bool OutputFilterOff(float iHighCut, float iLowCut) noexcept {
        return std::isnan(iHighCut) || std::isnan(iLowCut) || (iHighCut == 1.0f && iLowCut == 0.0f);
    }

    cAESamplePlayer fPlayer;
    float fY = 0.0f;  // high-cut state
    float fZ = 0.0f;  // low-cut state
    cAEChainStates<1> fStates;
    float fGainSmoothing = ChainGainSmoothing(44100.0f);
};

} // namespace Block
