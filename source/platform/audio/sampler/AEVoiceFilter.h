// How a drum-sampler voice turns its slot's filter and EQ settings, the filter envelope, the
// note's velocity and stroke into the coefficients its microphone chains apply: once per batch
// the filter's coefficients for the end of the batch, ramped linearly across the batch's
// filter steps; the twelve EQ bands designed once at trigger (following the sample's pitch),
// of which only the gains follow the EQ envelope afterwards.
// Threads: audio thread; no allocation, no lock, no I/O. Plain functions over the voice's data.
#pragma once

#include "AEEQParamBuffers.h"
#include "AEFilterParamBuffers.h"
#include "MultiStageEnvelopeA.h"

#include <cstdint>

namespace Block {

class cAEKPSlotParams;

// The voice's filter state besides its coefficient tables.
struct cAEVoiceFilterState {
    cMultiStageEnvelopeA fEnv;
    float fAmount = 0.0f;        // the voice's filter envelope amount
    float fAttackRate = 100.0f;  // per filter step
    bool fFirstBatch = true;     // the next ramp starts from the note's own first step
    float fResonance = -1.0f;    // smoothed q of types 0 .. 4; -1: not yet set
    int32_t fResonanceType = -1;  // the filter type of the last batch
};

// What the cutoff of one filter step depends on besides the envelope value.
struct cAEFilterCutoffInputs {
    float fCutoff = 0.0f;        // Filter_Cutoff
    float fXMod2Cutoff = 0.5f;   // Filter_XMod2Cutoff
    float fKey2Cutoff = 0.5f;    // Filter_Key2Cutoff
    float fVel2Cutoff = 0.5f;    // Filter_Vel2Cutoff
    float fEnvAmount = 0.0f;     // FilterEnv_Amount x the voice's envelope amount
    float fVelocity = 0.0f;      // 0 .. 1
    int32_t fStrokeIndex = 84;
    float fXMod = 0.0f;          // the engine's smoothed cross-modulation, 0 .. 1
    float fSampleRate = 44100.0f;
};

// The filter update rate in frames per step that fits the 32-step tables: 1 (and anything
// below) is 2, above 64 is 64.
inline int32_t AEUsableFilterRate(int32_t iRate) noexcept {
    return iRate < 2 ? 2 : iRate > 64 ? 64 : iRate;
}

// The normalized cutoff (cycles per sample, at most 0.4999) of filter-envelope value iEnv:
// note 12 .. 132 from the cutoff, cross-modulation, envelope, key and velocity.
float AEFilterCutoff(const cAEFilterCutoffInputs& iIn, float iEnv) noexcept;

// audio thread: the coefficients of the batch's iSteps filter steps (1 .. 32) of filter type
// iType from the cutoffs of the first and the last step and the resonance setting
// (Filter_Resonance, 0 .. 1): entry iSteps - 1 for the end of the batch (iLastCutoff), the
// entries before it ramped from the previous batch's end or, in the first batch of a note,
// from the note's own first step (iFirstCutoff, read only then). Types other than 0 .. 4,
// 20 .. 25, 30, 31 change nothing.
void AEUpdateFilterParams(cAEFilterParamBuffers& ioParams, cAEVoiceFilterState& ioState, int32_t iType,
                          float iResonance, float iFirstCutoff, float iLastCutoff, int32_t iSteps) noexcept;

// audio thread: designs the two EQ sets of a note played at ratio iRate: band b is on when
// its frequency is above 0; the first set follows the close pitch, the second (oSecondSet)
// the overhead/room pitch when the two differ and the note is no noise.
void AESetupEQ(const cAEKPSlotParams& iSlot, double iRate, float iSampleRate, bool iNoise, cAEEQParamBuffers& oFirst,
               cAEEQParamBuffers& oSecond, bool& oSecondSet) noexcept;

} // namespace Block
