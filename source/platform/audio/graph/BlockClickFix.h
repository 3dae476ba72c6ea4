// "cClickFix": hides the discontinuity of an abrupt change elsewhere. It passes its input on
// until the model object it watches changes; then, if the signal has been audible, one batch
// becomes a straight ramp from the last output sample towards zero and the following audio
// fades back in over 100 ms.
// Arguments: the watched object's name (also the filter's "mono"/"sidechain" flag); empty
// watches "GlobalClickFix", shared by every such block of an instance.
// Threads: processAudio and objectChanged on the audio thread (no allocation, no blocking
// lock, no I/O).
#pragma once

#include "BlockFilter.h"

namespace Block {

class cClickFixBlock : public abcFilter, public Model::iObserver {
public:
    explicit cClickFixBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void processAudio(cAudioBatchBuffer& iBuffer) override;
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: a pending ramp and a fade under way are dropped and the level measured
    // so far is forgotten, as after silence.
    void restart() noexcept override;

    int32_t getTriggerId() const { return fTriggerId; }

private:
    // audio thread: what a silent batch forgets: the fade and the measured level.
    void forgetLevel() noexcept;

    float fRunningPeak = 0.0f;
    float fLevel = 0.0f;
    int32_t fWindowCount = 0;
    int32_t fWindowLength = -1;
    float fLastSample[kMaxChannels] = {};
    float fFadeGain = 0.0f;
    float fFadeStep = 1.0f;
    bool fTriggered = false;
    bool fFadingIn = false;
    int32_t fTriggerId = -1;
};

pBlock createClickFixBlock(const cCreateArguments& iArgs);

} // namespace Block
