// Overhead/room chain of a drum-sampler voice: plays two stereo suppliers A and B in lockstep,
// runs the four signals (A left, A right, B left, B right) through EQ, drive and filter as one
// four-lane signal, applies the amplitude envelope and the high-cut/low-cut one-poles, and adds
// them into four slot-channel buffers through two smoothed 2 x 2 gain matrices (never clears
// them). A gain matrix (M0, M1, M2, M3): left out += M0 x left + M1 x right, right out +=
// M2 x left + M3 x right.
// Threads: audio thread (Trigger, RenderMix: no allocation, no lock, no I/O); Reset while no
// audio runs.
#pragma once

#include "AEChainStages.h"
#include "AESamplePlayer.h"

namespace Block {

class cAEOHRoomChain {
public:
    // The voice's reset: releases both suppliers, takes the sample rate, clears the output
    // filter and the current gains.
    void Reset(float iSampleRate) noexcept;
    // audio thread: clears every state, starts player A on iSupplierA and player B on iSupplierB
    // (a null supplier releases the player's), and sets the current gains to iGA and iGB at once.
    void Trigger(iAESampleDataSupplier* iSupplierA, iAESampleDataSupplier* iSupplierB, double iRate,
                 int32_t iDelayFrames, const float* iGA, const float* iGB) noexcept;
    // audio thread: true when neither player has a supplier and the tails are below 1e-6, as
    // RenderMix would find them before adding nothing; then the tails become 0.
    bool Settled() noexcept { return fSettled || settle(); }
    // audio thread: renders 64 frames and adds them into the four outputs; false when nothing
    // was added (both samples have ended and the tails are below 1e-6). iGA, iGB: the target
    // matrices, reached by iSmoothing of the distance per 4 frames. The other arguments as the
    // close chain's.
    bool RenderMix(double iRate, const float* iPitch, float iHighCut, float iLowCut, bool iOk, const float* iAmp,
                   const float* iGA, const float* iGB, float iSmoothing, float* oOut1, float* oOut2, float* oOut3,
                   float* oOut4, bool iFilterOn, int32_t iFilterType, float iDrive,
                   const cAEFilterParamBuffers& iFilterParams, int32_t iFilterRate, bool iEQOn, cAEEQParamBuffers& ioEQ,
                   const float* iEQEnvelope) noexcept;

    float fY[4] = {};   // high-cut states: A left, A right, B left, B right
    float fZ[4] = {};   // low-cut states
    float fG1[4] = {};  // current (GA0, GA1, GB0, GB1)
    float fG2[4] = {};  // current (GA2, GA3, GB2, GB3)
    cAESamplePlayer fPlayerA;
    cAESamplePlayer fPlayerB;
    cAEChainStates<4> fStates;
    bool fSettled = false;  // Settled found the chain so: no supplier, tails 0, until Trigger

private:
    // Settled of a chain not yet found settled.
    bool settle() noexcept;
    // EQ, drive and filter on the four signals, four lanes at once.
    template <class P>
    void runStages(bool iFilterOn, int32_t iFilterType, float iDrive, const cAEFilterParamBuffers& iFilterParams,
                   int32_t iFilterRate, bool iEQOn, cAEEQParamBuffers& ioEQ, const float* iEQEnvelope,
                   float* ioFrames) noexcept;
    // The output stage: gains smoothed per 4 frames, with or without the high/low filter;
    // iFrames frame by frame (4 lanes each) or, kPlanar, lane by lane (64 frames each).
    template <bool kHiLo, bool kPlanar>
    void Mix(const float* iFrames, const float* iAmp, float iHighCut, float iLowCut, const float* iGA, const float* iGB,
             float iSmoothing, float* oOut1, float* oOut2, float* oOut3, float* oOut4) noexcept;
};

} // namespace Block
