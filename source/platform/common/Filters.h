// Biquad and crossover coefficient sets (computed here, applied by their users as
// y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2) and the smoothed random modulation source that
// the relation engine's noise relations drive. Out-of-range inputs never give NaN or infinite
// coefficients. Threads: plain values; NoiseGen_GetValue is audio-thread safe.
#pragma once

#include <cstdint>

namespace Filters {

struct BiQuadFilter {
    // Fixed underlying type: any integer is a valid value (unknown types change no coefficient).
    enum eFilterType : int32_t {
        kLowPass = 0,
        kBandPass = 1,       // constant skirt gain, peak gain q
        kHighPass = 2,
        kNotch = 3,
        kPeakingDB = 4,      // gain in decibels
        kPeakingLinear = 5,  // gain as a linear factor
        kLowShelf = 6,       // gain in decibels
        kHighShelf = 7,      // gain in decibels
    };

    struct Params {
        // Audio-cookbook design. iFrequency is normalised (cut-off / sample rate), limited to
        // 0 .. 0.49; q is limited to a small positive minimum. Any thread, no allocation.
        void Setup(eFilterType iType, float iFrequency, float iQ, float iGain);
        // Types 4 to 7 only: new gain, same frequency and q as the last Setup.
        void ChangeGain(eFilterType iType, float iGain);

        float fB0 = 1, fB1 = 0, fB2 = 0;  // feed-forward, divided by a0
        float fA1 = 0, fA2 = 0;           // feedback, divided by a0
        float fAlpha = 0;                 // sin(w0) / (2q), kept for ChangeGain
        float fCosW0 = 1;                 // cos(w0), kept for ChangeGain
    };
};

struct BiQuadCrossOver {
    // Second-order Linkwitz-Riley crossover: the low band is b0, b1, b0 over 1, a1, a2 and the
    // high band the same with its own b0 and b1.
    struct Params {
        // Crossover frequency and sample rate in Hz. Inputs that give no finite coefficients
        // (a frequency or sample rate of 0 or less) leave the coefficients as they were.
        void Setup(float iFrequency, float iSampleRate);

        float fLowB0 = 0, fLowB1 = 0;    // also the low band's b2 = b0
        float fHighB0 = 0, fHighB1 = 0;  // also the high band's b2 = b0
        float fA1 = 0, fA2 = 0;          // shared denominator, a0 = 1
    };
};

} // namespace Filters

// State of one smoothed random modulation source.
struct cNoiseGenData {
    float fEnvelope = 0;  // last magnitude after attack and decay
    float fSmooth1 = 0, fSmooth2 = 0;
    uint32_t fStateA = 0, fStateB = 0;
    bool fBipolar = false;  // output in -1..1 (true) or 0..1
    float fDecayCoef = 0;
    float fSmoothCoef = 0;
    float fShape = 0.5f;  // curve factor of the random values (0.5 is linear)
    float fOutGain = 0;
};

// Restarts the generator: same seed, same sequence.
void NoiseGen_Reset(cNoiseGenData& ioData, int32_t iSeed);
// All exponentials and powers happen here. iRate is calls of NoiseGen_GetValue per second; a
// rate that is not finite or not above 0 counts as 689.0625 (44100 / 64).
void NoiseGen_SetParams(cNoiseGenData& ioData, float iGain, float iChaos, float iSmooth, float iDecay, bool iBipolar,
                        float iRate);
// audio thread: no allocation, no blocking lock, no I/O. The next value, clamped to -1..1 (0..1
// for a unipolar generator with a positive gain); never NaN.
float NoiseGen_GetValue(cNoiseGenData& ioData) noexcept;
