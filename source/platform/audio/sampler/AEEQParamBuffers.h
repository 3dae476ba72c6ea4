// One 12-band EQ set of a voice: the bands designed at trigger (peak filters that follow the
// sample's pitch) and their gains, which the chains move with the EQ envelope.
// Threads: audio thread; plain data owned by the voice, shared by its chains in turn.
#pragma once

#include "Filters.h"

#include <cstdint>

namespace Block {

struct cAEEQParamBuffers {
    static constexpr int32_t kBands = 12;

    // audio thread: the gain of every band that is on becomes -(base gain x iEnvelope); a band
    // whose gain changes gets new coefficients (frequency and q stay).
    void UpdateGains(float iEnvelope) noexcept {
        for (int32_t b = 0; b < kBands; ++b) {
            if (!fBandOn[b]) continue;
            const float gain = -(fBaseGain[b] * iEnvelope);
            if (gain == fCurrentGain[b]) continue;
            fParams[b].ChangeGain(Filters::BiQuadFilter::kPeakingDB, gain);
            fCurrentGain[b] = gain;
        }
    }

    bool fBandOn[kBands] = {};
    Filters::BiQuadFilter::Params fParams[kBands];
    float fBaseGain[kBands] = {};
    float fCurrentGain[kBands] = {};
};

} // namespace Block
