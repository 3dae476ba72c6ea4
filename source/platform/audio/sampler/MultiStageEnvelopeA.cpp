#include "MultiStageEnvelopeA.h"

#include <cmath>

void cMultiStageEnvelopeA::computeShape(float iCurve, float iStep) noexcept {
    fCachedStep = iStep;
    fCachedCurve = iCurve;
    // A curve of 0 or 1 would make the base infinite or 0; NaN is a straight line.
    const double c = std::isnan(iCurve) ? 0.5
                     : iCurve < kMinCurve ? kMinCurve
                     : iCurve > kMaxCurve ? kMaxCurve
                                          : iCurve;
    const double f = iStep;
    fCachedBase = std::pow(1.0 / c - 1.0, -2.0 * f);
    fCachedOffset = std::fabs(c - 0.5) < 0.0001 ? -f : (1.0 - fCachedBase) * c * c / (2.0 * c - 1.0);
}

float cMultiStageEnvelopeA::crossStages(int32_t iLast, int32_t iLoopStart, int32_t iLoopEnd, float iRateScale,
                                        const float* iLevels, const float* iRates, const float* iCurves,
                                        float iStep) noexcept {
    float step = iStep;
    for (int32_t crossings = 0; fPhase >= 1.0f; ++crossings) {
        if (crossings == kMaxCrossingsPerTick) {
            fPhase = 0.0f;  // a runaway phase (absurd rate ratios): the stage starts afresh
            break;
        }
        fPhase -= 1.0f;
        if (fStage >= iLast) {
            fPhase = 0.0f;
            fStage = iLast;
            fPosition = 1.0;
            break;
        }
        int32_t next = fStage + 1;
        if (fLooping && next >= iLoopEnd) next = iLoopStart;
        fStartLevel = iLevels[next];
        const float ratio = iRates[next] / iRates[fStage];  // the leftover at the new stage's speed
        fPhase = std::isfinite(ratio) && ratio > 0.0f ? fPhase * ratio : 0.0f;
        step = stepOf(iRates[next], iRateScale);
        fStage = next;
        if (fStage == iLast || std::fabs(iCurves[fStage] - 0.5f) < 0.0001f) {
            fPosition = 1.0 - static_cast<double>(fPhase);
        } else {
            updateShape(iCurves[fStage], step);
            const double b = fCachedBase;
            const double u = fCachedOffset;
            // The tick recursion in closed form at the leftover phase. A base of 1 (a step of
            // 0, or one too small to move the base) would divide 0 by 0: such a stage runs as
            // a straight line.
            fPosition = b == 1.0 ? 1.0 - static_cast<double>(fPhase)
                                 : ((b + u - 1.0) * std::pow(b, static_cast<double>(fPhase)) - u) / (b - 1.0);
        }
    }
    return step;
}
