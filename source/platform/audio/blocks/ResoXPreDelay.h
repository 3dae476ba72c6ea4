// The pre-delay stage of the resonator network block ("cResoX"): the input mixed into one or
// two power-of-two rings and read back after 0 .. 100 ms that follow "PreDelay" through a
// one-pole smoother (one step per batch, ramped linearly inside the batch), optionally
// wobbled by a slow sine whose rate is taken over only at its zero crossings. Reads between
// samples use four-point cubic interpolation; every index is wrapped with the ring's mask.
// Threads: prepare allocates (the block's prepare); everything else runs on the audio thread
// without allocating.
#pragma once

#include "BlockEffectHelpers.h"
#include "LFO.h"

#include <cstdint>
#include <vector>

namespace Block {

class cResoXPreDelay {
public:
    // Sizes and clears the rings for iSampleRate, sets the smoother, the depth follower and
    // the LFO (0.1 Hz from phase 0.75), and jumps to iPreDelayMs. The ring positions are kept.
    void prepare(float iSampleRate, float iPreDelayMs);
    // audio thread: the pre-delay jumps to iPreDelayMs, the depth follower at the next batch.
    void resetSmoothing(float iPreDelayMs) noexcept;
    // audio thread: the soft reset: the LFO restarts at phase 0.75 with 0.1 Hz.
    void restartWobble() noexcept;
    // audio thread: rings 0 .. iChannels - 1 become silent.
    void clear(int32_t iChannels) noexcept;

    // audio thread, once per batch before the frames: the depth follower's step for the raw
    // wobble amount ...
    void followDepth(float iAmount) noexcept;
    // ... then the rest of the setup: the wobble rate (Hz, limited to 0 .. 1) and the
    // pre-delay in ms (0 .. 100).
    void beginBatch(float iWobbleRate, float iPreDelayMs) noexcept;
    // audio thread, once per frame: stores the input frame (two rings with iDualMono, which
    // needs two channels) and reads the delayed signal into oDelayed0 (and oDelayed1 with
    // iDualMono).
    void step(float iIn0, float iIn1, int32_t iChannels, bool iDualMono, float& oDelayed0, float& oDelayed1) noexcept;
    // audio thread, after the frames.
    void endBatch() noexcept { fReadOffset = fNewOffset; }

    // What tests and the block look at.
    float readOffset() const noexcept { return fReadOffset; }
    float depthAmount() const noexcept { return fAmount; }
    int32_t ringSize() const noexcept { return fMask + 1; }
    int32_t neededLength() const noexcept { return fNeeded; }
    const cLFO& lfo() const noexcept { return fLFO; }

private:
    float read(const std::vector<float>& iRing, int32_t iPosition, float iDelay) const noexcept;

    float fSampleRate = 44100.0f;
    int32_t fWobbleSpan = 883;
    int32_t fNeeded = 0;
    std::vector<float> fRings[2];
    int32_t fMask = 0;
    int32_t fPositions[2] = {0, 0};
    cLimitedStepOnePole fDepthFollower;
    cLFO fLFO;
    float fPreviousDepth = 0.0f;
    float fReadOffset = 1.0f;
    float fSmoothed = 0.0f;
    cOnePoleCoeffs fSmoothing;

    // this batch
    float fAmount = 0.0f;
    float fWobbleRate = 0.0f;
    float fDepthStart = 0.0f, fDepthStep = 0.0f;
    float fNewOffset = 1.0f;
    float fOffsetStart = 1.0f, fOffsetStep = 0.0f;
    float fPreviousLFO = -2.0f;
    int32_t fFrame = 0;
};

} // namespace Block
