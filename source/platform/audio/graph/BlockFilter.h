// Base of the blocks that process one audio stream in place: ports "in", optionally
// "insidechain", and "out"; pulls its input by the port protocol, resets the smoothing of a
// block that was not pulled for a while, and leaves the batch to processAudio.
// Arguments: a leading "mono" gives one channel, a leading "sidechain" two channels and the
// side-chain input (id 1); anything else two channels.
// Threads: process and wakeUp on the audio thread (no allocation, no lock, no I/O).
#pragma once

#include "BlockSystem.h"

namespace Block {

class abcFilter : public abcBlock {
public:
    explicit abcFilter(const cCreateArguments& iArgs);

    // Keeps the rate in fSampleRate.
    void prepare(float iSampleRate) override;
    // audio thread: iPort is not looked at. An exception from the input or processAudio gives
    // silence and one deferred report.
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override {}
    void drive(int32_t iBatchTime) override {}
    // audio thread: any input's wake-up re-arms the output when it sleeps.
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread: the next batch resets the smoothing, as the first batch after a prepare
    // does. A filter that holds samples overrides this and calls it.
    void restart() noexcept override;

    // audio thread: before a batch that follows a gap; jump to the smoothing targets.
    virtual void resetSmoothing() {}
    // audio thread: turns the input batch into the output batch in place and sets its fGain
    // (0 when the output is silent too). Called also for a silent input, so tails ring out.
    virtual void processAudio(cAudioBatchBuffer& iBuffer) = 0;

protected:
    // The side chain is not pulled here; a block that uses it calls this in processAudio.
    void pullSideChain(cAudioBatchBuffer& iBuffer);

    cConnection fInConnection;
    cConnection* fIn = &fInConnection;
    cConnection fSideChainConnection;
    cConnection* fSideChain = &fSideChainConnection;
    cConnection* fOut = nullptr;
    int32_t fLastBatchTime = -1;
    int32_t fNumChannels = 2;
    float fSampleRate = 0.0f;
    bool fHasSideChain = false;
};

} // namespace Block
