// Helpers of the sampler engine tests: an engine over the slot rig's store and in-memory
// stacks (SlotTestSupport.h), prepared at 48 kHz, with its output buffers, the idle tick as
// the editor gives it, and MIDI events.
// Threads: one thread at a time.
#pragma once

#include "BlockLimits.h"
#include "BlockMidiFilter.h"
#include "SlotTestSupport.h"
#include "TQAudioEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

inline PlugWrap::cMidiEvent midiEvent(int iStatus, int iData1, int iData2, int iOffset = 0) {
    return Block::makeMidiEvent(iOffset, iStatus, iData1, iData2);
}

class cEngineRig {
public:
    explicit cEngineRig(const std::string& iFile = kSlotTestFile, float iSampleRate = 48000.0f) {
        fEngine = std::make_unique<Block::cTQAudioEngine>(std::make_shared<Block::scAEGlobals>(), fRig.args(iFile));
        fEngine->prepare(iSampleRate);
        const int32_t channels = fEngine->globals().GetOutputChannelCount();
        fSamples.assign(static_cast<size_t>(channels * Block::kBatchFrames), 0.0f);
        fSilent = std::make_unique<bool[]>(static_cast<size_t>(channels));
        for (int32_t c = 0; c < channels; ++c) fPointers.push_back(fSamples.data() + c * Block::kBatchFrames);
    }

    // One batch: the parameter notices, the events, then the rendering.
    void render(const std::vector<PlugWrap::cMidiEvent>& iEvents = {}) {
        fRig.flush();
        for (const auto& event : iEvents) fEngine->ParseMIDIMessage(event);
        fEngine->renderOneBatch(fSilent.get(), static_cast<int32_t>(fPointers.size()), fPointers.data());
    }
    // The editor's idle tick.
    void tick() { set("IdleTimerTick", get("IdleTimerTick") + 1.0f); }
    float get(const std::string& iName) const { return fRig.fStore->getFloat(fRig.id(iName)); }
    void set(const std::string& iName, float iValue) {
        fRig.fStore->setFloat(Model::getOrCreate(fRig.fStore, iName.c_str(), 0.0f, false), iValue);
        fRig.flush();
    }
    // Selects kit piece iKitPiece for Kick's main sound and switches it in.
    void selectKick(int iKitPiece, const char* iParam = "KPSelection") {
        set(kickParam(iParam), static_cast<float>(iKitPiece));
        tick();
    }

    cSlotRig fRig;
    std::unique_ptr<Block::cTQAudioEngine> fEngine;
    std::vector<float> fSamples;
    std::unique_ptr<bool[]> fSilent;
    std::vector<float*> fPointers;
};

} // namespace MarzelTest
