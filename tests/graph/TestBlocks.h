// Small blocks for the graph tests: an audio source, a scaler, MIDI sources and a MIDI
// sink, each following the port protocol and counting its calls.
#pragma once

#include "BlockBuffers.h"
#include "BlockContainer.h"
#include "BlockPorts.h"
#include "BlockSystem.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

// Gives the arguments that the test blocks share. The store and both handles are taken by value
// and moved on, and they stay null for blocks that need no model.
inline Block::cCreateArguments blockArgs(const std::string& iPath, const std::string& iArgString = "",
                                         Model::pStore iModel = nullptr, Model::ObserverHandle iObserver = nullptr,
                                         Model::ObserverHandle iParams = nullptr) {
    return Block::cCreateArguments{.fPath = iPath,
                                   .fClassName = "cTest",
                                   .fModel = std::move(iModel),
                                   .fBlockObserverHandle = std::move(iObserver),
                                   .fBlockParamHandle = std::move(iParams),
                                   .fArgString = iArgString,
                                   .fAddToStateSet = true,
                                   .fAddToParamSet = true};
}

// The cast is unchecked and relies on createContainerBlock making a cContainer.
inline std::shared_ptr<Block::cContainer> makeContainer(const std::string& iPath, const std::string& iArgs = "") {
    return std::static_pointer_cast<Block::cContainer>(Block::createContainerBlock(blockArgs(iPath, iArgs)));
}

// Output "out" (1000): every sample of channel c is fValue + c, with gain fGain (0: silent).
class cSourceBlock : public Block::abcBlock {
public:
    explicit cSourceBlock(const std::string& iPath, int32_t iChannels = 2) : abcBlock(blockArgs(iPath)) {
        fPortManager->registerPort(&fOut, "out", 1000, iChannels);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ++fCalls;
        ioBuffer.fGain = fGain;
        // Silence is told by the gain alone. The samples keep whatever the buffer held, so a
        // consumer must look at fGain before it reads them.
        if (fGain == 0.0f) return;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = fValue + static_cast<float>(c);
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(iBatchTime); }
    void wakeOutput(int32_t iBatchTime) {
        // Stopping at an awake connection also ends a wake-up that comes round a feedback loop.
        // For that, the flag has to be set before the call goes on; set afterwards, the loop would
        // recurse without end.
        if (fOut == nullptr || fOut->fAwake) return;
        fOut->fAwake = true;
        fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
    }

    Block::cConnection* fOut = nullptr;
    float fValue = 1.0f;
    float fGain = 1.0f;
    int fCalls = 0;
};

// "in" (0) to "out" (1000): the input's samples times fFactor, applied to the samples.
class cScaleBlock : public Block::abcBlock {
public:
    explicit cScaleBlock(const std::string& iPath, float iFactor = 0.5f, int32_t iChannels = 2)
        : abcBlock(blockArgs(iPath)), fFactor(iFactor) {
        fPortManager->registerPort(&fIn, "in", 0, iChannels);
        fPortManager->registerPort(&fOut, "out", 1000, iChannels);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ++fCalls;
        // The input writes straight into ioBuffer, so no second buffer is needed. A sleeping input
        // is not asked at all and counts as silence.
        if (fIn->fAwake && fIn->fFrom != nullptr) {
            fIn->fFrom->process(fIn->fFromPort, ioBuffer);
            // Stays asleep until a wake-up arrives, so a source that turns from silence to sound
            // has to announce it.
            if (ioBuffer.fGain == 0.0f) fIn->fAwake = false;
        } else {
            ioBuffer.fGain = 0.0f;
        }
        if (ioBuffer.fGain != 0.0f) ioBuffer.multiplyConst(fFactor);
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // Leaves fIn alone: the sender marks a connection awake before it calls the receiver, just as
    // is done here for fOut.
    void wakeUp(int32_t, int32_t iBatchTime) override {
        if (fOut == nullptr || fOut->fAwake) return;
        fOut->fAwake = true;
        fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
    }

    Block::cConnection fInRecord;
    // Has to point at the record before the constructor body passes its address to registerPort.
    Block::cConnection* fIn = &fInRecord;
    Block::cConnection* fOut = nullptr;
    float fFactor;
    int fCalls = 0;
};

// Output "outMidi" (1000, 0 channels): answers fEvents in every pull.
class cMidiSourceBlock : public Block::abcBlock {
public:
    explicit cMidiSourceBlock(const std::string& iPath, std::vector<PlugWrap::cMidiEvent> iEvents = {})
        : abcBlock(blockArgs(iPath)), fEvents(std::move(iEvents)) {
        fPortManager->registerPort(&fOut, "outMidi", 1000, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        ++fCalls;
        // Lends the block's own vector instead of copying, so the pointer holds only while the
        // block lives and fEvents is unchanged. An empty vector is turned into nullptr explicitly,
        // as data() need not be null then.
        ioBuffer.fEvents = fEvents.empty() ? nullptr : fEvents.data();
        ioBuffer.fNumEvents = static_cast<int32_t>(fEvents.size());
    }
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override {
        if (fOut == nullptr || fOut->fAwake) return;
        fOut->fAwake = true;
        fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
    }

    Block::cConnection* fOut = nullptr;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    int fCalls = 0;
};

// Input "inMidi" (0): pulls its MIDI by the protocol into fLast.
class cMidiSinkBlock : public Block::abcBlock {
public:
    explicit cMidiSinkBlock(const std::string& iPath) : abcBlock(blockArgs(iPath)) {
        fPortManager->registerPort(&fIn, "inMidi", 0, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // The sink ends the chain, so there is nothing to pass on; fInRecord is marked awake by the
    // port data that calls this.
    void wakeUp(int32_t, int32_t) override {}
    // The events of this batch, or none when the input sleeps.
    int32_t pull(int32_t iBatchTime) {
        // Starts from an empty buffer, so a pull that finds the input asleep does not leave the
        // previous batch's events in fLast.
        fLast = Block::cMidiBatchBuffer();
        fLast.fBatchTime = iBatchTime;
        if (!fIn->fAwake || fIn->fFrom == nullptr) return 0;
        fIn->fFrom->processMidi(fIn->fFromPort, fLast);
        // Unconditional, unlike the audio rule in cScaleBlock: whether events came or not, the
        // next pull needs a wake-up first.
        fIn->fAwake = false;
        return fLast.fNumEvents;
    }

    Block::cConnection fInRecord;
    Block::cConnection* fIn = &fInRecord;
    Block::cMidiBatchBuffer fLast;
};

// Pulls output port iPort of a block's (or container's) port manager into ioBuffer.
inline void pullPort(Block::iBlock& iBlock, int32_t iPort, Block::cAudioBatchBuffer& ioBuffer, int32_t iBatchTime) {
    // The batch time must be set before the call, because the port compares it to decide whether
    // the block has to run again. Two pulls of one batch therefore need the same value.
    ioBuffer.fBatchTime = iBatchTime;
    ioBuffer.fGain = 0.0f;
    // The port must be registered, as getProcessor answers nullptr otherwise.
    iBlock.getPortManager()->getProcessor(iPort)->process(iPort, ioBuffer);
}

// Prepares the data of every port of each block, as a container's prepare does.
inline void preparePorts(std::initializer_list<Block::iBlock*> iBlocks) {
    for (Block::iBlock* block : iBlocks)
        for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(48000.0f);
}

inline Block::cAudioBatchBuffer makeBuffer(int32_t iChannels) {
    Block::cAudioBatchBuffer buffer;
    // A new buffer has no storage; this call provides it, and fChannels may be written only
    // afterwards.
    buffer.setNumChannels(iChannels);
    return buffer;
}

} // namespace MarzelTest
