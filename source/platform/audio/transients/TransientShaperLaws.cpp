/*
 * Turns control settings and the sample period iT into the coefficients that the per-frame steps
 * of the header use. Settings pass through bend, then mostly onePole. Both compute functions leave
 * follower state alone, so they can run mid-signal; the detection filter's setup restarts its
 * filter.
 */
#include "TransientShaperLaws.h"

#include <algorithm>
#include <cmath>

namespace Transients {

void cDetectionFilter::setup(float iT) noexcept {
    fHighPass.setCutoff(80.0f * iT);
    fPeak.Setup(Filters::BiQuadFilter::kPeakingDB, 3000.0f * iT, 0.2f, 12.3f);
    clear();
}

float classicStaticGain(float iT) noexcept {
    if (iT < 0.5f) return 1.92f - 0.92f * bend(2.0f * iT, 0.608695626f);
    return 1.0f - 0.68f * bend(2.0f * iT - 1.0f, 0.661764681f);
}

void cClassicCoefficients::compute(float iAttack, float iDecay, float iHoldTime, const cClassicTimes& iTimes,
                                   float iT) noexcept {
    const float a = iAttack;
    const float d = iDecay;
    const float e = a < 0.5f ? 0.0125f + 0.9875f * bend(2.0f * a, 0.228450879f)
                             : 1.0f + 39.0f * bend(2.0f * a - 1.0f, 0.0769230798f);
    const float fa = a <= 0.5f ? iTimes.fAttackSoft : iTimes.fAttackBoost;
    const float fr = a <= 0.5f ? iTimes.fReleaseSoft : iTimes.fReleaseBoost;
    // One factor is always 1, so e speeds a single follower: a = 0 (e = 0.0125) runs the fast one
    // at 80 fa, a = 1 the slow one at 40 fa; at 0.5 both match.
    fAttackFast = onePole(std::max(1.0f, 1.0f / e) * fa, iT);
    fAttackSlow = onePole(std::max(1.0f, e) * fa, iT);
    fAttackRelease = onePole(fr, iT);
    fSign = a >= 0.5f ? 1.0f : -1.0f;

    const float o = d < 0.5f ? 0.333333343f + 0.666666627f * bend(2.0f * d, 0.611111104f)
                             : 1.0f + 2.4f * bend(2.0f * d - 1.0f, 0.333333313f);
    const float fd = (3.0f - 0.18f * std::pow(2.0f * std::fabs(0.5f - d), 2.5f)) * iTimes.fSustainTime * 1.24f;
    fDecayAttack = onePole(142.804977f, iT);
    // Above d = 0.5 this pair, the ratio's divisor, falls faster, which raises the tail.
    fDecaySlow = onePole(std::max(1.0f, o) * fd, iT);
    fDecayFast = onePole(std::max(1.0f, 1.0f / o) * fd, iT);

    // Hold moves the argument away from the centre, even past 0..1: a = 1 with full hold gives
    // 1.12.
    fStaticGain = classicStaticGain(a + fSign * 0.12f * iHoldTime);
}

void cNaturalLaw::compute(const cNaturalSettings& iS, float iT) noexcept {
    fAttackPower = 1.0f - 2.0f * iS.fAttack;
    // Neutral at 0.5, where bend returns its k: 1.2 * 0.41667 - 0.5 = 0.
    fSustainPower = 1.2f * bend(iS.fSustain, 0.416666657f) - 0.5f;
    // The added 0.00001 keeps the reciprocal finite at setting 0.
    const float riseTime = 0.999989986f * bend(iS.fAttackTime, 0.0454450026f) + 0.00001f;
    const float fallTime = 100000.0f * bend(iS.fSustainTime, 0.0000199998995f) + 0.00001f;
    fRise = onePole(1.0f / riseTime, iT);
    fFall = onePole(1.0f / fallTime, iT);
    fFollowRise = onePole(4.0f + 19996.0f * bend(iS.fF1, 0.0148029607f), iT);
    fFollowFall = onePole(1.0f + 19999.0f * bend(iS.fD1, 0.00045002249f), iT);
    fSmooth = onePole(4.0f + 19996.0f * bend(iS.fF2, 0.0148029607f), iT);
    fOvershoot = 1.0f + 6.0f * bend(iS.fSm, 0.0666666627f);
    fOutput.setCutoff((4.0f + 19996.0f * bend(iS.fF3, 0.0998199657f)) * iT);
}

} // namespace Transients
