// The values the sampler engine keeps for its voices, the small interface through which the
// voice manager and the voices read them, and the binding convention of the engine's and the
// slots' float objects. The engine holds one cAEEngineValues and implements iAEEngineValues
// over it; tests use a double that fills the values by hand.
// Threads: the per-batch values are written by the engine on the audio thread at the start
// of every batch, before any voice renders, and read by the voices of that batch.
#pragma once

#include "AEGlobals.h"
#include "Model.h"

#include <cstdint>
#include <memory>

namespace Block {

struct cAEEngineValues {
    float fSampleRate = -1.0f;          // -1 until the block is prepared
    int32_t fFilterEnvUpdateRate = 2;   // filter envelope step in samples
    float fVibratoRateHz = 0.1f;        // this batch's vibrato rate, at least 0.1
    float fVibratoDepth = 0.0f;         // this batch's vibrato depth 0 .. 1; 0 is no vibrato
    float fXModSmoothed = 0.0f;         // "XMod" after the engine's ramp, 0 .. 1
    int32_t fHostTempoId = -1;          // "HostTempo" (beats per minute), -1 when absent
    int32_t fHostPositionId = -1;       // "HostPosition" (ticks at 1920 per quarter), -1 when absent
    Model::pStore fStore;               // where the host objects are read
    std::shared_ptr<const scAEGlobals> fGlobals;  // the sampler file: slots and keymap
};

// What the voice manager and the voices read of their engine; they never write it.
class iAEEngineValues {
public:
    // audio thread: the values of the current batch (the per-batch ones are written before any
    // voice renders, the sampler file before the voice manager is made).
    virtual const cAEEngineValues& GetEngineValues() const noexcept = 0;
    // audio thread: the host's tempo (beats per minute) and song position (ticks at 1920 per
    // quarter note) from "HostTempo" and "HostPosition"; false when either object is absent.
    virtual bool GetHostTimeline(float& oTempo, float& oPosition) const noexcept = 0;

protected:
    ~iAEEngineValues() = default;
};

// audio thread: GetHostTimeline over the values' store and ids, for the engine's use.
inline bool AEReadHostTimeline(const cAEEngineValues& iValues, float& oTempo, float& oPosition) noexcept {
    if (!iValues.fStore || iValues.fHostTempoId < 0 || iValues.fHostPositionId < 0) return false;
    oTempo = iValues.fStore->getFloat(iValues.fHostTempoId);
    oPosition = iValues.fStore->getFloat(iValues.fHostPositionId);
    return true;
}

// Binding by get-or-create: the id of float object iName; an absent one is created with
// iDefault, an existing one keeps its value. -1 without a store or when the store is full.
inline int32_t AEBindFloat(const Model::pStore& iStore, const std::string& iName, float iDefault) {
    return Model::getOrCreate(iStore, iName.c_str(), iDefault, false);
}

} // namespace Block
