// Per-step filter coefficients of one voice for the current batch, which the voice computes
// and ramps once per batch and the microphone chains read frame by frame (frame i uses step
// i >> shift, see FilterStepShift). Entry n - 1 of the last batch also starts the next ramp.
// Threads: audio thread; plain data owned by the voice.
#pragma once

#include <cstdint>

namespace Block {

struct cAEFilterParamBuffers {
    static constexpr int32_t kSteps = 32;

    // One-pole entries: cutoff computed for, highest cutoff, input gain a = 1 - e,
    // high-pass gain (1 + e) / 2, feedback e.
    enum eOnePole { kOPCutoff, kOPMaxCutoff, kOPGain, kOPHighGain, kOPFeedback, kOPSize };
    // State-variable entries: cutoff computed for, highest cutoff, resonance input of the
    // damping, 2 - f, frequency coefficient f, damping d.
    enum eStateVariable { kSVCutoff, kSVMaxCutoff, kSVResonance, kSVTwoMinusF, kSVF, kSVDamping, kSVSize };

    cAEFilterParamBuffers() noexcept {
        for (int32_t j = 0; j < kSteps; ++j) {
            const float onePole[kOPSize] = {-1.0f, 0.5f, 1.0f, 1.0f, 0.0f};
            const float stateVariable[kSVSize] = {-1.0f, 0.45f, 1.0f, 1.0f, 1.0f, 1.0f};
            for (int32_t k = 0; k < kOPSize; ++k) fOnePole[j][k] = onePole[k];
            for (int32_t k = 0; k < kSVSize; ++k) fStateVariable[j][k] = stateVariable[k];
        }
    }

    float fOnePole[kSteps][kOPSize];
    float fStateVariable[kSteps][kSVSize];
};

// The shift that maps frame i of a batch to its filter step for the filter update rate
// iRate (frames per step): 1 .. 6 for 2, 4 .. 64; every other rate uses step 0 for all 64
// frames, which shift 6 gives too.
inline int32_t FilterStepShift(int32_t iRate) noexcept {
    for (int32_t shift = 1; shift <= 6; ++shift) {
        if (iRate == (1 << shift)) return shift;
    }
    return 6;
}

} // namespace Block
