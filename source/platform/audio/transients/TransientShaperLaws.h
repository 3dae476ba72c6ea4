// The gain laws of the transient shapers: the bend curve, the detection filter (an 80 Hz
// high-pass into a 3 kHz peak filter) that turns the summed input into the detector signal,
// the classic law's coefficients and its eight envelope followers (attack: a fast and a slow
// follower with peak holders, whose ratio rises on attacks; decay: two followers with
// overshoot, whose ratio lengthens or shortens tails), and the Natural law's look-ahead
// followers. The blocks hold these as plain values and combine them per frame.
// Threads: coefficients on the audio thread when a parameter changed; per-frame steps on the
// audio thread. Nothing here allocates or locks. Single precision in the order written.
#pragma once

#include "BlockEffectHelpers.h"
#include "Filters.h"

#include <cmath>
#include <cstdint>

namespace Transients {

// Adds and removes 0.0001, so values too small to matter become 0.
using Block::denormalGuard;

// x k / ((2k - 1) x + 1 - k): maps 0..1 onto 0..1; k = 0.5 is the straight line.
inline float bend(float iX, float iK) noexcept { return iX * iK / ((2.0f * iK - 1.0f) * iX + 1.0f - iK); }

// The one-pole coefficient 1 - exp(-2 pi f T) for f Hz.
inline float onePole(float iHz, float iT) noexcept { return 1.0f - std::exp(-6.2831855f * iHz * iT); }

// The follower rest value: every follower starts here after a reset.
constexpr float kFollowerRest = 0.00001f;

//==== detection ====

// The 80 Hz high-pass and the 12.3 dB peak at 3 kHz (Q 0.2) of the summed input.
struct cDetectionFilter {
    Block::cOnePoleCoeffs fHighPass;
    Filters::BiQuadFilter::Params fPeak;
    float fHpX = 0.0f, fHpY = 0.0f;
    float fX1 = 0.0f, fX2 = 0.0f, fY1 = 0.0f, fY2 = 0.0f;

    void setup(float iT) noexcept;
    void clear() noexcept { fHpX = fHpY = fX1 = fX2 = fY1 = fY2 = 0.0f; }
    bool isFinite() const noexcept {
        return std::isfinite(fHpX) && std::isfinite(fHpY) && std::isfinite(fX1) && std::isfinite(fX2) &&
               std::isfinite(fY1) && std::isfinite(fY2);
    }
    // audio thread: the detector signal z of one input value.
    float step(float iX) noexcept {
        const float y = fHighPass.highPass(iX, fHpX, fHpY);
        const Filters::BiQuadFilter::Params& f = fPeak;
        const float z = denormalGuard(f.fB0 * y + f.fB1 * fX1 + f.fB2 * fX2 - f.fA1 * fY1 - f.fA2 * fY2);
        fX2 = fX1;
        fX1 = y;
        fY2 = fY1;
        fY1 = z;
        return z;
    }
};

//==== classic law ====

// The frequencies a classic shaper scales its followers with.
struct cClassicTimes {
    float fAttackSoft;   // attack base frequency while softening (A <= 0.5)
    float fAttackBoost;  // ... while boosting
    float fReleaseSoft;  // attack release frequency while softening
    float fReleaseBoost;
    float fSustainTime;  // scales the decay base frequency
};

struct cClassicCoefficients {
    float fAttackFast = 0.0f;
    float fAttackSlow = 0.0f;
    float fAttackRelease = 0.0f;
    float fDecayAttack = 0.0f;
    float fDecaySlow = 0.0f;
    float fDecayFast = 0.0f;
    float fSign = 1.0f;  // +1 boosting attacks, -1 softening them
    float fStaticGain = 1.0f;

    // From attack A, decay D and hold time V, all 0..1.
    void compute(float iAttack, float iDecay, float iHoldTime, const cClassicTimes& iTimes, float iT) noexcept;
};

// The static gain that keeps the loudness level: 1.92 at t = 0, 1 at 0.5, 0.32 at 1.
float classicStaticGain(float iT) noexcept;

// The eight followers of the classic law.
struct cClassicFollowers {
    float fE[8] = {kFollowerRest, kFollowerRest, kFollowerRest, kFollowerRest,
                   kFollowerRest, kFollowerRest, kFollowerRest, kFollowerRest};

    void reset() noexcept {
        for (float& e : fE) e = kFollowerRest;
    }
    bool isFinite() const noexcept {
        for (float e : fE)
            if (!std::isfinite(e)) return false;
        return true;
    }
    // audio thread: the attack ratio E4 / E2 for detector magnitude iV.
    float attack(float iV, const cClassicCoefficients& iC) noexcept {
        float* e = fE;
        e[0] = e[0] + (iV - e[0]) * (e[0] < iV ? iC.fAttackFast : iC.fAttackRelease);
        e[1] = e[1] < e[0] ? e[0] : e[1] + (e[0] - e[1]) * iC.fAttackRelease;
        e[2] = e[2] + (iV - e[2]) * (e[2] < iV ? iC.fAttackSlow : iC.fAttackRelease);
        e[3] = e[3] < e[2] ? e[2] : e[3] + (e[2] - e[3]) * iC.fAttackRelease;
        return e[3] / e[1];
    }
    // audio thread: the decay ratio E8 / E6 for detector magnitude iV.
    float decay(float iV, const cClassicCoefficients& iC) noexcept {
        float* e = fE;
        e[4] = iV >= e[4] ? e[4] + (iV - e[4]) * iC.fDecayAttack : e[4] + (1.4f * iV - e[4]) * iC.fDecaySlow;
        e[5] = e[4] >= e[5] ? e[4] : e[5] + (1.4f * e[4] - e[5]) * iC.fDecaySlow;
        e[6] = iV >= e[6] ? e[6] + (iV - e[6]) * iC.fDecayAttack : e[6] + (1.4f * iV - e[6]) * iC.fDecayFast;
        e[7] = e[6] >= e[7] ? e[6] : e[7] + (1.4f * e[6] - e[7]) * iC.fDecayFast;
        return e[7] / e[5];
    }
};

//==== Natural law ====

// The largest gain of the Natural law (+40 dB).
constexpr float kMaxNaturalGain = 100.0f;

// Natural law parameters, all 0..1: w attack, S sustain, AT and ST the slow rise and fall
// times, F1, F2, F3, D1 and Sm the follower settings.
struct cNaturalSettings {
    float fAttack, fSustain, fAttackTime, fSustainTime, fF1, fF2, fF3, fD1, fSm;
};

struct cNaturalLaw {
    float fAttackPower = 0.0f;   // qa
    float fSustainPower = 0.0f;  // qs
    float fRise = 0.0f;          // c1
    float fFall = 0.0f;          // c2
    float fFollowRise = 0.0f;    // cF1
    float fFollowFall = 0.0f;    // cD1
    float fSmooth = 0.0f;        // cF2
    float fOvershoot = 1.4f;     // sm
    Block::cOnePoleCoeffs fOutput;  // the two output low-passes
    float fN[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fP0 = 0.001f, fP1 = 0.001f;
    float fL1 = 1.0f, fL2 = 1.0f;

    void compute(const cNaturalSettings& iS, float iT) noexcept;
    void reset() noexcept {
        for (float& n : fN) n = 0.0f;
        fP0 = fP1 = 0.001f;
        fL1 = fL2 = 1.0f;
    }
    bool isFinite() const noexcept {
        return std::isfinite(fN[0]) && std::isfinite(fN[1]) && std::isfinite(fN[2]) && std::isfinite(fN[3]) &&
               std::isfinite(fP0) && std::isfinite(fP1) && std::isfinite(fL1) && std::isfinite(fL2);
    }
    // audio thread: the gain of one frame for detector magnitude iV.
    float step(float iV) noexcept {
        float* n = fN;
        n[0] = iV >= n[0] ? n[0] + (iV - n[0]) * fFollowRise : n[0] + (fOvershoot * iV - n[0]) * fFollowFall;
        n[1] = n[0] >= n[1] ? n[0] : n[1] + (fOvershoot * n[0] - n[1]) * fFollowFall;
        n[2] = n[2] + (n[1] - n[2]) * fSmooth;
        n[3] = n[3] + (n[2] - n[3]) * fSmooth;
        fP1 = n[3] >= fP1 ? n[3] : fP1 + (n[3] - fP1) * fFall;
        fP0 = n[3] <= fP0 ? n[3] : fP0 + (n[3] - fP0) * fRise;
        float g = std::pow(fP1 / n[3], fSustainPower) * std::pow(fP0 / n[3], fAttackPower);
        // Sound after silence starts the slow-rise value from almost nothing: with the
        // strongest attack the ratio would boost the first frames by up to 100 dB.
        if (g > kMaxNaturalGain) g = kMaxNaturalGain;
        fOutput.lowPass(g, fL1);
        fOutput.lowPass(fL1, fL2);
        return fL2;
    }
};

} // namespace Transients
