// The lengths, capacities and loop laws of the ringing blocks: the tuned resonators
// ("cReso12", "cResoX", "cReso1", the network's pre-delay) and the simple reverb's combs and
// all-passes. Plain functions of the sample rate, shared by the blocks, their tests and
// benchmarks, so every size is computed in one place; and the finiteness probe with which
// these blocks keep a NaN out of their loops.
// Threads: any; pure arithmetic. The single-precision steps are written in the order that
// fixes their results.
#pragma once

#include "BlockBuffers.h"
#include "BlockEffects.h"

#include <cmath>
#include <cstdint>

namespace Block {

//==== the tuned loops ====

// Hz of a MIDI note (double precision): 440 x 2^((note - 69) / 12).
inline double noteFrequency(double iNote) noexcept { return 440.0 * std::exp2((iNote - 69.0) / 12.0); }

// The loop length in samples of a note: 1 / (frequency / rate), the quotient and the
// reciprocal in single precision. An inverted loop of this length rings at odd multiples of
// half the note's frequency.
inline float resonatorLoopLength(double iNote, float iSampleRate) noexcept {
    const float ratio = static_cast<float>(noteFrequency(iNote) / static_cast<double>(iSampleRate));
    return 1.0f / ratio;
}

// Slots of a loop that must reach down to iLowestNote: int(1 / (frequency / rate)) + 1,
// at least 1.
inline int32_t resonatorCapacity(double iLowestNote, float iSampleRate) noexcept {
    const int32_t n = static_cast<int32_t>(resonatorLoopLength(iLowestNote, iSampleRate)) + 1;
    return n > 1 ? n : 1;
}

// The loop gain per pass that loses (1 - Decay) x 48 dB per second: powf in single precision.
inline float resonatorFeedback(float iDecay, float iSampleRate, float iLoopLength) noexcept {
    return std::pow(10.0f, ((iDecay - 1.0f) * 48.0f) / (iSampleRate / iLoopLength) / 20.0f);
}

// Samples a resonator bank rings on with silent input: 2.5 s / (1 - Decay), the time to fall
// by 120 dB, computed in double. A negative (unknown) Decay gives 0; Decay 1 and tails longer
// than kEndlessTail give kEndlessTail, which the blocks treat as no limit.
constexpr int32_t kEndlessTail = 1073741824;  // 2^30
inline int32_t resonatorTailSamples(float iLastDecay, float iSampleRate) noexcept {
    if (iLastDecay < 0.0f) return 0;
    if (!(iLastDecay < 1.0f)) return kEndlessTail;
    const double tail = static_cast<double>(iSampleRate) * static_cast<double>(0.41666666f) * -6.0 /
                        (static_cast<double>(iLastDecay) - 1.0);
    return tail < static_cast<double>(kEndlessTail) ? static_cast<int32_t>(tail) : kEndlessTail;
}

// "cReso12": resonator k (0 .. 11) reaches down one octave below its note 33 + k.
inline int32_t reso12Capacity(int32_t iResonator, float iSampleRate) noexcept {
    return resonatorCapacity(21.0 + iResonator, iSampleRate);
}
// "cResoX": line k (0 .. 11) reaches down one semitone below its note 23 + k.
inline int32_t resoXLineCapacity(int32_t iLine, float iSampleRate) noexcept {
    return resonatorCapacity(22.0 + iLine, iSampleRate);
}
// "cReso1": down to note -3 (6.875 Hz), the lowest pitch of "Tuning".
inline int32_t reso1Capacity(float iSampleRate) noexcept {
    const int32_t n = static_cast<int32_t>(1.0f / (6.875f / iSampleRate)) + 1;
    return n > 1 ? n : 1;
}

//==== the network's all-passes and pre-delay ====

// The all-pass times of the network (seconds) as allocated by prepare (the widest spread)
// and as tuned (the centre of the spread).
constexpr float kResoXAllPassPrepareTimes[4] = {0.0128684808f, 0.010260771f, 0.00799319707f, 0.0053628115f};
constexpr float kResoXAllPassTimes[4] = {0.0126077095f, 0.01f, 0.00773242628f, 0.00510204071f};
constexpr float kResoXSpread = 0.000521541922f;  // seconds, in stereo reverb mode

inline int32_t resoXAllPassPrepareLength(int32_t iIndex, float iSampleRate) noexcept {
    return static_cast<int32_t>(kResoXAllPassPrepareTimes[iIndex] * iSampleRate + 0.5f);
}
// iLane 0 takes half the spread off, lane 1 adds it; iSpread 0 without stereo reverb.
inline int32_t resoXAllPassLength(int32_t iIndex, int32_t iLane, float iSpread, float iSampleRate) noexcept {
    const float half = iLane == 0 ? -0.5f : 0.5f;
    return static_cast<int32_t>((half * iSpread + kResoXAllPassTimes[iIndex]) * iSampleRate + 0.5f);
}

// The wobble's span in samples: 2 x int(0.01 rate) + 1.
inline int32_t resoXWobbleSpan(float iSampleRate) noexcept {
    return 2 * static_cast<int32_t>(0.01f * iSampleRate) + 1;
}
// Samples the pre-delay rings must hold: the wobble span plus 100 ms.
inline int32_t resoXPreDelayNeeded(float iSampleRate) noexcept {
    return static_cast<int32_t>(static_cast<float>(resoXWobbleSpan(iSampleRate)) + (iSampleRate * 0.1f + 0.5f) + 0.5f);
}
// The smallest power of two, at least 2, not below iNeeded.
inline int32_t powerOfTwoAtLeast(int32_t iNeeded) noexcept {
    int32_t size = 2;
    while (size < iNeeded && size < (1 << 30)) size <<= 1;
    return size;
}

//==== the simple reverb ====

// Comb and all-pass times in seconds (the classic tunings at 44.1 kHz) and the stereo spread.
constexpr float kSimpleReverbCombTimes[8] = {0.025306122f, 0.026938776f, 0.028956916f, 0.030748298f,
                                             0.0322449f,   0.033809524f, 0.035306122f, 0.036666665f};
constexpr float kSimpleReverbAllPassTimes[4] = {0.0126077095f, 0.01f, 0.0077324263f, 0.0051020407f};
constexpr float kSimpleReverbSpread = 0.00026077096f;  // seconds, taken off the left, added to the right

// trunc((t + spread) x rate + 0.5), single precision; iSide 0 left, 1 right.
inline int32_t simpleReverbLength(float iSeconds, int32_t iSide, float iSampleRate) noexcept {
    const float spread = iSide == 0 ? -kSimpleReverbSpread : kSimpleReverbSpread;
    const int32_t n = static_cast<int32_t>((iSeconds + spread) * iSampleRate + 0.5f);
    return n > 1 ? n : 1;
}
inline int32_t simpleReverbCombLength(int32_t iComb, int32_t iSide, float iSampleRate) noexcept {
    return simpleReverbLength(kSimpleReverbCombTimes[iComb], iSide, iSampleRate);
}
inline int32_t simpleReverbAllPassLength(int32_t iAllPass, int32_t iSide, float iSampleRate) noexcept {
    return simpleReverbLength(kSimpleReverbAllPassTimes[iAllPass], iSide, iSampleRate);
}
// Half a second of pre-delay: max(1, trunc(0.5 rate + 0.5)).
inline int32_t simpleReverbPreDelayCapacity(float iSampleRate) noexcept {
    const int32_t n = static_cast<int32_t>(0.5f * iSampleRate + 0.5f);
    return n > 1 ? n : 1;
}
// The comb constants: feedback 0.28 RoomSize + 0.7, damp1 0.4 Dampening (damp2 = 1 - damp1).
inline float simpleReverbFeedback(float iRoomSize) noexcept { return 0.28f * iRoomSize + 0.7f; }
inline float simpleReverbDamp1(float iDampening) noexcept { return 0.4f * iDampening; }

} // namespace Block
