// "cCrossover": splits its input into a low band ("lo") and a high band ("hi"). Parameter
// "Steepness" goes from one to four cascaded one-pole sections (0, 0.25, 0.5, 0.75, blending
// in between; the two bands then sum to the input) and above 0.8 to a second-order
// Linkwitz-Riley pair (flat summed magnitude); parameter "Freq" maps 0..1 to 20 Hz..20 kHz.
// Disabled (parameter "Enable" at 0), "lo" passes the input and "hi" is silent. When the
// input turns silent the filters ring out: both bands go on sounding, their outputs awake,
// following every parameter as with sound, until what the filters hold has fallen below the
// silence level; then the block answers silence and its outputs sleep. The filters forget
// their input at prepare, at a restart, once their ringing has died away and when enabled.
// Threads: process, wakeUp and objectChanged on the audio thread (no allocation, no blocking
// lock, no I/O).
#pragma once

#include "BlockSystem.h"
#include "Filters.h"

namespace Block {

class cCrossoverBlock : public abcBlock, public Model::iObserver {
public:
    explicit cCrossoverBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override {}
    void drive(int32_t iBatchTime) override {}
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: both kinds of filter state start from silence.
    void restart() noexcept override;
    void objectChanged(int32_t iId, int32_t iUserId) override;

    // audio thread: splits the first two channels of iInput into ioLo and ioHi.
    void processCrossover(const cAudioBatchBuffer& iInput, cAudioBatchBuffer& ioLo, cAudioBatchBuffer& ioHi);

    // True while the filters hold a ringing above the silence level, from sound they heard.
    bool isRinging() const { return fRinging; }

    // The pole of the one-pole sections (e^(-2 pi f / rate)).
    float getOnePolePole() const { return fOnePole.fPole; }

private:
    struct cOnePole {
        float fNormFreq = -1.0f;
        float fMaxNormFreq = 0.5f;
        float fA = 0.0f;      // 1 - f
        float fPole = 0.0f;   // f
        float fState[2][4] = {};
    };

    void wakeOutputs(int32_t iBatchTime);
    // The one-pole sections' and the pair's memory of earlier input, both: whichever
    // steepness plays next must not start from what the input was before.
    void clearFilterState() noexcept;
    // audio thread: the bands of a batch of exact zeros while the filters still ring from
    // earlier sound; once the ring has died away the filters are cleared (the batch still
    // plays what was left).
    void ringOut();
    // The filters' coefficients for "Freq" as it stands, worked out again only when it moved.
    void followFreq() noexcept;
    // Whether the filters that played last hold more than the silence level.
    bool holdsSound() const noexcept;
    template <bool tSilentInput>
    void splitChannel(const float* iIn, float* oLo, float* oHi, int32_t iChannel, float iSteepness) noexcept;

    cConnection fInRecord;
    cConnection* fIn = &fInRecord;
    cConnection* fOutLo = nullptr;
    cConnection* fOutHi = nullptr;
    int32_t fEnableId = -1;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fFreq;
    Model::cFloatWrap fSteepness;
    int32_t fTimeStampId = -1;
    float fLastFreq = -1.0f;
    float fSampleRate = 0.0f;
    cAudioBatchBuffer fLo;
    cAudioBatchBuffer fHi;
    cOnePole fOnePole;
    // x1, x2, low y1, low y2, high y1, high y2. In double precision: at low crossovers the
    // pair's recursion amplifies its own rounding a hundred thousand times, which in float is
    // 1e-5 of the signal, and its flush's rounding would hold a ring standing (up to 6e-5 at
    // 20 Hz and 384 kHz) instead of letting it die away.
    double fBiquadState[2][6] = {};
    Filters::BiQuadCrossOver::Params fCoefs;
    int32_t fChannels = 2;
    int32_t fLastBatchTime = -1;
    int32_t fChannelsSplit = 0;  // channels the last split ran on
    bool fPairPlayed = false;    // the last split ran the second-order pair
    int32_t fOnePoleStages = 0;  // ... or this many of the one-pole states
    bool fRinging = false;       // the filters hold earlier sound that has not died away
    int32_t fRingFrames = 0;     // frames rung out since the input turned silent
};

pBlock createCrossoverBlock(const cCreateArguments& iArgs);

} // namespace Block
