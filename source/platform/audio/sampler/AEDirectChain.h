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

// Scratch memory of the side-by-side stages below (about 20 KB, rows of 32 bytes), owned by their caller so that
// the audio thread's stack stays small.
struct cAELaneWorkspace {
    static constexpr int32_t kMaxLanes = 8;
    alignas(32) float fCoefficients[kBatchFrames / 8][cAEEQParamBuffers::kBands][5][kMaxLanes];
    alignas(32) float fRing[cAEEQParamBuffers::kBands + 1][4][kMaxLanes];
    alignas(32) int32_t fMasks[cAEEQParamBuffers::kBands][kMaxLanes];
    alignas(32) float fFrames[kBatchFrames][kMaxLanes];
    alignas(32) float fSteps[cAEFilterParamBuffers::kSteps][2][kMaxLanes];
};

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
    // audio thread: RenderMix in its three steps, so that the stages of several voices' chains
    // can run side by side between the first and the last. StartMix renders the player into
    // fStage (silence while a tail rings); false when the chain adds nothing this batch, and
    // then the other steps are skipped. RunEQ and RunDriveAndFilter are the stages of this
    // chain alone; FinishMix adds fStage into oOut through the amplitude and the output filter.
    bool StartMix(double iRate, const float* iPitch, bool iOk, float iGainTarget, float iBalanceTarget) noexcept;
    void RunEQ(cAEEQParamBuffers& ioEQ, const float* iEQEnvelope) noexcept;
    void RunDriveAndFilter(int32_t iFilterType, float iDrive, const cAEFilterParamBuffers& iFilterParams,
                           int32_t iFilterRate) noexcept;
    void FinishMix(float iHighCut, float iLowCut, bool iConstantAmp, const float* iAmp, float* oOut) noexcept;

    // audio thread: the EQ of iCount chains (2 .. 8), lane l running chain iChains[l] with the
    // EQ set iEQ[l] and the envelope values iEnvelopes[l], on their fStage, with the same
    // results as each chain's RunEQ. Five or more chains run in one AVX vector where the
    // processor has it and the wider loops are allowed (VectorLoops.h), otherwise as two
    // groups of four. False, with nothing done, when this build has no vector lanes or a
    // chain's band states are not the chained ones that RunEQ leaves.
    static bool RunEQSideBySide(cAEDirectChain* const* iChains, cAEEQParamBuffers* const* iEQ,
                                const float* const* iEnvelopes, int32_t iCount, cAELaneWorkspace& ioWork) noexcept;
    // audio thread: the state-variable filter of iType (0 .. 4, 20 .. 25) of iCount chains
    // (2 .. 8) side by side, each with its own parameters, after their drive, with the same
    // results as each chain's RunDriveAndFilter. False, with nothing done, for another type or
    // a build without vector lanes.
    static bool RunFilterSideBySide(cAEDirectChain* const* iChains, const cAEFilterParamBuffers* const* iParams,
                                    const float* iDrives, int32_t iType, int32_t iFilterRate, int32_t iCount,
                                    cAELaneWorkspace& ioWork) noexcept;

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
    alignas(16) float fStage[kBatchFrames] = {};  // the batch between StartMix and FinishMix
};

} // namespace Block
