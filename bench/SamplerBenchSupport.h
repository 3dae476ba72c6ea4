// Pieces of the drum sampler's benchmarks: a MIDI output that hands the sampler the events a
// benchmark puts into it for the batch, a quiet observer for the store's handles, and the
// preparation of both blocks.
// Threads: the benchmark's own thread.
#pragma once

#include "BlockLimits.h"
#include "BlockSystem.h"
#include "Model.h"

#include <string>
#include <vector>

namespace MarzelBench {

class cQuietObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Output "outMidi": fEvents in every pull; wakeUp wakes the sampler's input.
class cEventSource final : public Block::abcBlock {
public:
    cEventSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/events", .fClassName = "cEvents"}) {
        fPortManager->registerPort(&fOut, "outMidi", Block::kFirstOutputPortId, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        ioBuffer.fEvents = fEvents.empty() ? nullptr : fEvents.data();
        ioBuffer.fNumEvents = static_cast<int32_t>(fEvents.size());
    }
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { Block::wakeOutput(fOut, iBatchTime); }

    Block::cConnection* fOut = nullptr;
    std::vector<PlugWrap::cMidiEvent> fEvents;
};

// Prepares both blocks and the data of their ports at iRate.
inline void prepareBlocks(Block::iBlock& ioSource, Block::iBlock& ioSampler, float iRate) {
    for (Block::iBlock* block : {&ioSource, &ioSampler})
        for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(iRate);
    ioSampler.prepare(iRate);
}

} // namespace MarzelBench
