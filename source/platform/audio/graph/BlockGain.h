// "cGain": multiplies its input by the product of model values, gliding to a new gain within
// one batch. With an argument string it is also a driver, so that the branch before it keeps
// running while it is muted (and stops once that branch falls silent).
// Arguments: empty binds the parameter "Gain"; otherwise an optional width head ("#i": the
// host's input count at prepare, "#<n>": n channels, 1 to 32), an optional ":", then modifier
// names joined by "*", each with "!" (use 1 - value) or "$" (a value of 0.5 or more flips the
// polarity) anywhere in it.
// Threads: built on the graph thread; process, drive, wakeUp and objectChanged on the audio
// thread (no allocation, no blocking lock, no I/O).
#pragma once

#include "BlockSystem.h"

#include <memory>
#include <vector>

namespace Block {

struct cModelModifiers {
    bool fInvert = false;
    bool fSwitch = false;
    std::shared_ptr<Model::cFloatWrap> fValue;
};

class cGainBlock : public abcBlock, public Model::iObserver {
public:
    explicit cGainBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override {}
    void drive(int32_t iBatchTime) override;
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: as after a silent batch, the next sound starts at the target gain.
    void restart() noexcept override;

    // audio thread: the product of the modifiers, when a modifier changed since the last call.
    void validateGain();
    void objectChanged(int32_t iId, int32_t iUserId) override;

    bool isDriver() const { return fDriverKey != -1; }
    float getCurrentGain() const { return fCurrentGain; }
    float getTargetGain() const { return fTargetGain; }
    int32_t getChannels() const { return fChannels; }

private:
    Model::pStore fStore;
    float fTargetGain = 1.0f;
    std::vector<cModelModifiers> fModifiers;
    bool fGainValid = false;
    bool fInputWasSilent = true;
    cConnection fInRecord;
    cConnection* fIn = &fInRecord;
    cConnection* fOut = nullptr;
    float fCurrentGain = 0.0f;
    float fSmoothCoef = 1.0f;
    int32_t fDriverKey = -1;
    int32_t fTimeStampId = -1;
    int32_t fLastBatchTime = -1;
    int32_t fInChannelsId = -1;
    bool fDriverOn = false;
    cAudioBatchBuffer fDriveBuffer;
    int32_t fChannels = 2;
    bool fBusy = false;
};

pBlock createGainBlock(const cCreateArguments& iArgs);

} // namespace Block
