/*
 * Turns a voice's filter and EQ settings into the coefficients its filters run on. AEFilterCutoff
 * folds the cutoff controls and one envelope value into a cutoff given as a fraction of the sample
 * rate. AEUpdateFilterParams takes such cutoffs for the start and end of a batch, computes the end
 * coefficients exactly and fills the steps before them by straight lines. The last entry of its
 * table doubles as memory: the next batch starts from it, so calls must follow each other in
 * playing order. AESetupEQ stands apart and designs the peaking bands for one playback rate.
 */
#include "AEVoiceFilter.h"

#include "AEKPSlotParams.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kMaxResonanceStep = 0.015f;  // per batch
constexpr float kMaxCutoff = 0.4999f;

using SV = cAEFilterParamBuffers::eStateVariable;
using OP = cAEFilterParamBuffers::eOnePole;

// iX limited to iLow .. iHigh; NaN gives iLow.
float limit(float iX, float iLow, float iHigh) noexcept { return iX >= iLow ? (iX <= iHigh ? iX : iHigh) : iLow; }

bool isStateVariable2(int32_t iType) noexcept { return iType >= 0 && iType <= 4; }
bool isStateVariable1(int32_t iType) noexcept { return iType >= 20 && iType <= 25; }
bool isOnePole(int32_t iType) noexcept { return iType == 30 || iType == 31; }

// The resonance target of types 0 .. 4: 1.4142 at R = 0 down to 0.065 (0.2 for type 1) at 1.
float resonanceTarget(int32_t iType, float iR) noexcept {
    // Type 1 bends the curve, while k = 0 makes it a straight line for the others: at iR = 0.5
    // type 0 gives 0.5 * 1.3492 + 0.065 = 0.74, type 1 gives 0.6666 * 1.2142 + 0.2 = 1.01.
    const bool cascade = iType == 1;
    const float t = cascade ? 0.6666f : 0.5f;
    const float k = cascade ? 0.3332f : 0.0f;
    const float m = cascade ? 1.2142135f : 1.3492136f;
    const float o = cascade ? 0.2f : 0.065f;
    const float r = 1.0f - iR;
    return t * r / (k * r + 1.0f - t) * m + o;
}

// Types 0 .. 4: the entry for cutoff iC and resonance iQ, its damping computed from its own
// previous damping; unchanged when both equal what it was computed for.
void stateVariable2(float* ioEntry, float iC, float iQ) noexcept {
    if (iC == ioEntry[SV::kSVCutoff] && iQ == ioEntry[SV::kSVResonance]) return;
    ioEntry[SV::kSVCutoff] = iC;
    ioEntry[SV::kSVResonance] = iQ;
    // iC must be above 0, since at 0 the quotient below becomes 0 / 0. The lowest note
    // AEFilterCutoff lets through keeps its result positive.
    const float w = kPi * iC;
    const float oneMinusCos = 1.0f - std::cos(w);
    const float sinW = std::sin(w);
    const float f = std::sqrt(2.0f * oneMinusCos * sinW / (oneMinusCos * ioEntry[SV::kSVDamping] + sinW));
    ioEntry[SV::kSVF] = f;
    ioEntry[SV::kSVTwoMinusF] = 2.0f - f;
    ioEntry[SV::kSVDamping] = std::min(iQ * f / sinW, 2.0f - f);
}

// Types 20 .. 25, damping input iD.
void stateVariable1(float* ioEntry, float iC, float iD) noexcept {
    const float c = limit(iC, 0.0f, ioEntry[SV::kSVMaxCutoff]);
    if (c != ioEntry[SV::kSVCutoff]) {
        ioEntry[SV::kSVCutoff] = c;
        const float f = 2.0f * std::sin(kPi * c);
        ioEntry[SV::kSVF] = f;
        ioEntry[SV::kSVTwoMinusF] = 2.0f - f;
        ioEntry[SV::kSVDamping] = std::min(ioEntry[SV::kSVResonance], 2.0f - f);
    }
    // Comes after the cutoff step because it relies on the 2 - f stored there; when both inputs
    // change, this second damping replaces the first.
    if (iD != ioEntry[SV::kSVResonance]) {
        ioEntry[SV::kSVResonance] = iD;
        ioEntry[SV::kSVDamping] = std::min(iD, ioEntry[SV::kSVTwoMinusF]);
    }
}

void onePole(float* ioEntry, float iC) noexcept {
    const float c = limit(iC, 0.0f, ioEntry[OP::kOPMaxCutoff]);
    if (c == ioEntry[OP::kOPCutoff]) return;
    ioEntry[OP::kOPCutoff] = c;
    // A cutoff of 0.1 gives a feedback of 0.534, a gain of 0.466 and a high gain of 0.767.
    const float e = std::exp(-2.0f * kPi * c);
    ioEntry[OP::kOPFeedback] = e;
    ioEntry[OP::kOPGain] = 1.0f - e;
    ioEntry[OP::kOPHighGain] = (1.0f + e) / 2.0f;
}

} // namespace

float AEFilterCutoff(const cAEFilterCutoffInputs& iIn, float iEnv) noexcept {
    // A setting of 0.5 is neutral, and the modulator is then not multiplied in at all.
    float x = (iIn.fXMod2Cutoff - 0.5f) * 2.0f;
    if (x != 0.0f) x *= iIn.fXMod;
    const float c = iIn.fCutoff;
    // Positive x moves the cutoff towards 1, negative x towards 0, so it stays in 0 .. 1 while x
    // is within -1 .. 1: from 0.5, x = 0.5 gives 0.75 and x = -0.5 gives 0.25.
    const float controlled = x > 0.0f ? c + (1.0f - c) * x : c * (1.0f + x);
    // The sum is in semitones. Key and velocity amounts are neutral at 0.5 and work downwards
    // below it; a key amount of 1 adds one semitone per stroke index above 84.
    const float note = 120.0f * controlled + 120.0f * iEnv * iIn.fEnvAmount +
                       static_cast<float>(iIn.fStrokeIndex - 84) * (2.0f * iIn.fKey2Cutoff - 1.0f) +
                       120.0f * iIn.fVelocity * (2.0f * iIn.fVel2Cutoff - 1.0f) + 12.0f;
    // Note 72 gives 523 Hz; the limits 12 and 132 stand for about 16 Hz and 16.7 kHz.
    const float frequency = 440.0f * std::exp2((limit(note, 12.0f, 132.0f) - 69.0f) / 12.0f);
    const float rate = std::isfinite(iIn.fSampleRate) && iIn.fSampleRate > 0.0f ? iIn.fSampleRate : 44100.0f;
    return std::min(kMaxCutoff, frequency / rate);
}

void AEUpdateFilterParams(cAEFilterParamBuffers& ioParams, cAEVoiceFilterState& ioState, int32_t iType,
                          float iResonance, float iFirstCutoff, float iLastCutoff, int32_t iSteps) noexcept {
    const int32_t n = iSteps < 1 ? 1 : iSteps > cAEFilterParamBuffers::kSteps ? cAEFilterParamBuffers::kSteps : iSteps;
    const float r = limit(iResonance, 0.0f, 1.0f);  // as given; above 1 the damping of types 0 .. 4 soon turns negative
    const bool first = ioState.fFirstBatch;
    ioState.fFirstBatch = false;
    // Every batch records its type, whatever its family: q restarts after any other type.
    const int32_t lastType = ioState.fResonanceType;
    ioState.fResonanceType = iType;
    if (isOnePole(iType)) {
        float* end = ioParams.fOnePole[n - 1];
        float startEntry[OP::kOPSize];
        // The old end must be copied before it is recomputed below, as it is where this batch
        // starts. On the first batch there is no earlier end to continue, so the start is computed
        // from iFirstCutoff.
        std::copy(end, end + OP::kOPSize, startEntry);
        if (first) onePole(startEntry, iFirstCutoff);
        onePole(end, iLastCutoff);
        const float e0 = startEntry[OP::kOPFeedback];
        const float e1 = end[OP::kOPFeedback];
        for (int32_t j = 0; j < n - 1; ++j) {
            // With n = 4 the entries sit at 0.25, 0.5 and 0.75 of the way, and the exact end entry
            // completes the ramp.
            const float t = static_cast<float>(j + 1) / static_cast<float>(n);
            const float e = e0 + (e1 - e0) * t;
            float* entry = ioParams.fOnePole[j];
            entry[OP::kOPFeedback] = e;
            entry[OP::kOPGain] = 1.0f - e;
            entry[OP::kOPHighGain] = (1.0f + e) / 2.0f;
        }
        return;
    }
    if (!isStateVariable2(iType) && !isStateVariable1(iType)) return;
    float* end = ioParams.fStateVariable[n - 1];
    float startEntry[SV::kSVSize];
    std::copy(end, end + SV::kSVSize, startEntry);
    if (isStateVariable2(iType)) {
        const float target = resonanceTarget(iType, r);
        float& q = ioState.fResonance;
        // A value of -1 means no resonance yet, so q jumps to its target; otherwise it creeps.
        // Going from 1.4142 to 0.065 takes 90 batches.
        if (iType != lastType || q == -1.0f || !std::isfinite(q))
            q = target;
        else
            q += limit(target - q, -kMaxResonanceStep, kMaxResonanceStep);
        if (first) stateVariable2(startEntry, iFirstCutoff, q);
        stateVariable2(end, iLastCutoff, q);
    } else {
        // Runs from 2 at r = 0 through 0.5 at r = 0.5 to 0 at r = 1, without the per-batch step
        // limit of the other family.
        const float d = 2.0f * (1.0f - r) * (1.0f - r);
        if (first) stateVariable1(startEntry, iFirstCutoff, d);
        stateVariable1(end, iLastCutoff, d);
    }
    const float f0 = startEntry[SV::kSVF], d0 = startEntry[SV::kSVDamping];
    const float f1 = end[SV::kSVF], d1 = end[SV::kSVDamping];
    for (int32_t j = 0; j < n - 1; ++j) {
        const float t = static_cast<float>(j + 1) / static_cast<float>(n);
        float* entry = ioParams.fStateVariable[j];
        entry[SV::kSVF] = f0 + (f1 - f0) * t;
        entry[SV::kSVDamping] = d0 + (d1 - d0) * t;
    }
}

void AESetupEQ(const cAEKPSlotParams& iSlot, double iRate, float iSampleRate, bool iNoise, cAEEQParamBuffers& oFirst,
               cAEEQParamBuffers& oSecond, bool& oSecondSet) noexcept {
    const double rate = std::isfinite(iSampleRate) && iSampleRate > 0.0f ? iSampleRate : 44100.0;
    const double base = std::isfinite(iRate) ? iRate / rate : 0.0;
    const float s1 = static_cast<float>(iNoise ? base : base * iSlot.fPitchRatioDirect);
    // A second set is needed only when the overhead/room pitch ratio differs from the direct one;
    // noises ignore both ratios. Without it every band of oSecond is switched off.
    oSecondSet = !iNoise && iSlot.fPitchRatioDirect != iSlot.fPitchRatioOHRoom;
    const float s2 = static_cast<float>(base * iSlot.fPitchRatioOHRoom);
    for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) {
        const float frequency = iSlot.fEQBandFreq[static_cast<size_t>(b)];
        // Relies on the slot parameters of successive bands lying three apart in the enum.
        const float gain = iSlot.value(static_cast<eTQKPSlotParam>(kSlotEQBand1Gain + 3 * b));
        const float q = iSlot.value(static_cast<eTQKPSlotParam>(kSlotEQBand1Q + 3 * b));
        const bool on = frequency > 0.0f;
        auto design = [&](cAEEQParamBuffers& oSet, float iScale) {
            oSet.fBandOn[b] = on;
            if (!on) return;
            oSet.fBaseGain[b] = oSet.fCurrentGain[b] = gain;
            // The frequency is passed as a fraction of the sample rate, capped at half of it: 1000
            // Hz at iRate 1, ratio 1 and 44100 gives 0.0227.
            oSet.fParams[b].Setup(Filters::BiQuadFilter::kPeakingDB, limit(frequency * iScale, 0.0f, 0.5f), q, gain);
        };
        design(oFirst, s1);
        if (oSecondSet)
            design(oSecond, s2);
        else
            oSecond.fBandOn[b] = false;
    }
}

} // namespace Block
