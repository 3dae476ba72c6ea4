// "cCrossover": splits its input into a low band ("lo") and a high band ("hi"). Parameter
// "Steepness" goes from one to four cascaded one-pole sections (0, 0.25, 0.5, 0.75, blending
// in between; the two bands then sum to the input) and above 0.8 to a second-order
// Linkwitz-Riley pair (flat summed magnitude); parameter "Freq" maps 0..1 to 20 Hz..20 kHz.
// Disabled (parameter "Enable" at 0), "lo" passes the input and "hi" is silent. The filters
// forget their input at prepare, at a restart, at a silent batch and when enabled.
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
    float fBiquadState[2][6] = {};  // x1, x2, low y1, low y2, high y1, high y2
    Filters::BiQuadCrossOver::Params fCoefs;
    int32_t fChannels = 2;
    int32_t fLastBatchTime = -1;
};

pBlock createCrossoverBlock(const cCreateArguments& iArgs);

} // namespace Block
