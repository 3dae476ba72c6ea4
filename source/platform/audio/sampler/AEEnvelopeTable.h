// A stage table of the multi-stage envelope (cMultiStageEnvelopeA), as a kit-piece slot keeps
// one per envelope (pitch, EQ, amplitude, filter): the slot's parameters fill some entries,
// the voice the rest.
// Threads: written by the slot's parameter notices and read by the voices, both on the audio
// thread.
#pragma once

#include "MultiStageEnvelopeA.h"

#include <cstdint>

namespace Block {

struct cAEEnvelopeTable {
    int32_t fStageCount = 1;
    int32_t fLoopStart = 0;
    int32_t fLoopEnd = 0;
    float fRateScale = 1.0f;
    float fLevels[cMultiStageEnvelopeA::kMaxStages] = {1.0f};
    float fRates[cMultiStageEnvelopeA::kMaxStages] = {};  // per tick
    float fCurves[cMultiStageEnvelopeA::kMaxStages] = {};
};

} // namespace Block
