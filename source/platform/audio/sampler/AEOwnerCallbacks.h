// What a kit-piece slot's parameters report to their owner, the sampler engine: solo changes,
// switched samples, and the filter envelope's step that their envelope rates depend on.
// Threads: soloChanged and getFilterEnvUpdateRate come from the slot's parameter notices (the
// audio thread once the block is built, the building thread before); sampleSetChanged from
// the idle work (message thread) and from building and destroying the slots.
#pragma once

#include <cstdint>

namespace Block {

class iOwnerCallbacks {
public:
    // A slot's solo flag changed: the owner recomputes whether any slot is soloed.
    virtual void soloChanged() = 0;
    // The filter envelope's step in samples (1 .. 64).
    virtual int32_t getFilterEnvUpdateRate() = 0;
    // A slot switched its samples: the owner starts a new loading cycle (once its objects
    // are bound; before that it does nothing).
    virtual void sampleSetChanged() = 0;
    // The owner's idle work.
    virtual void objectChanged(int32_t iId, int32_t iUserId) = 0;

protected:
    ~iOwnerCallbacks() = default;
};

} // namespace Block
