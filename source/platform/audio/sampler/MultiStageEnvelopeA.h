// Multi-stage envelope: the state of one envelope, advanced one tick at a time through a
// stage table that belongs to the caller (levels, rates, curves, loop points), so many voices
// can share one table. A stage runs from its start level to the next stage's level along a
// straight line (curve 0.5) or an exponential segment; a loop returns from the loop-end stage
// to the loop-start stage while looping is set, and a loop whose start equals its end is a
// sustain point. The owner starts, releases and stops the envelope by setting the fields.
// Threads: audio thread; render allocates nothing, takes no lock and runs in bounded time.
#pragma once

#include <cmath>
#include <cstdint>

class cMultiStageEnvelopeA {
public:
    // Room every table keeps: levels, rates and curves each hold this many entries.
    static constexpr int32_t kMaxStages = 8;
    // Stage crossings within one tick; beyond that the leftover phase is dropped (only a
    // table with absurd rate ratios gets there).
    static constexpr int32_t kMaxCrossingsPerTick = 1024;
    // Curves are limited to this range for the coefficients (0 and 1 have no finite shape).
    static constexpr double kMinCurve = 0.00001;
    static constexpr double kMaxCurve = 0.99999;

    // audio thread: advances one tick and writes the new level, phase and stage. The table:
    // iStageCount stages (limited to 1 .. kMaxStages), arrays of kMaxStages entries, curves
    // between 0 and 1 (limited to kMinCurve .. kMaxCurve); a loop start outside the table is
    // taken as its last stage. A rate x scale that is NaN or negative counts as 0 (the stage
    // holds), one above 16 as 16.
    void render(int32_t iStageCount, int32_t iLoopStart, int32_t iLoopEnd, float iRateScale, const float* iLevels,
                const float* iRates, const float* iCurves, float& oLevel, float& oPhase, int32_t& oStage) noexcept {
        oLevel = 0.0f;
        oPhase = 0.0f;
        oStage = 0;
        if (fStage < 0) {
            oLevel = fLevel;
            oPhase = fPhase;
            oStage = fStage;
            return;
        }
        const int32_t last = (iStageCount < 1 ? 1 : iStageCount > kMaxStages ? kMaxStages : iStageCount) - 1;
        const int32_t loopStart = iLoopStart < 0 ? 0 : iLoopStart > last ? last : iLoopStart;
        float step = 1.0f;
        if (fStage < last) {
            step = stepOf(iRates[fStage], iRateScale);
            fPhase += step;
        }
        if (fPhase >= 1.0f) step = crossStages(last, loopStart, iLoopEnd, iRateScale, iLevels, iRates, iCurves, step);
        if (fLooping && fStage >= iLoopEnd) {
            fStage = loopStart;
            fStartLevel = iLevels[loopStart];
        }
        if (fStage >= last || (fLooping && loopStart == iLoopEnd && fStage == loopStart)) {
            fPhase = 0.0f;
            fPosition = 1.0;
            fLevel = iLevels[fStage < last ? fStage : last];
        } else {
            updateShape(iCurves[fStage], step);
            const double x = fCachedBase * fPosition + fCachedOffset;
            fPosition = x > 0.0 ? x : 0.0;
            fLevel = fStartLevel + (iLevels[fStage + 1] - fStartLevel) * (1.0f - static_cast<float>(fPosition));
        }
        oLevel = fLevel;
        oPhase = fPhase;
        oStage = fStage;
    }

    float fPhase = 0.0f;        // within the current stage, in units of its length; 0 while holding
    int32_t fStage = -1;        // negative: idle (render returns the stored level)
    float fStartLevel = 0.0f;   // level at which the current stage began
    float fLevel = 0.0f;        // the last level returned
    float fCachedCurve = -1.0f;  // keys of the shape coefficients below
    float fCachedStep = -1.0f;
    double fCachedBase = 0.0;    // per tick: position = base * position + offset
    double fCachedOffset = 0.0;
    double fPosition = 1.0;  // remaining fraction of the stage's distance: 1 at its start, 0 at its target
    bool fLooping = false;   // the loop (or sustain point) is in force

private:
    static float stepOf(float iRate, float iRateScale) noexcept {
        const float f = iRate * iRateScale;
        return f > 0.0f ? (f < 16.0f ? f : 16.0f) : 0.0f;
    }
    // The coefficients of curve iCurve at per-tick step iStep, recomputed only when either changes.
    void updateShape(float iCurve, float iStep) noexcept {
        if (iStep == fCachedStep && iCurve == fCachedCurve) return;
        computeShape(iCurve, iStep);
    }
    void computeShape(float iCurve, float iStep) noexcept;
    // The transitions of a tick whose phase reached 1; returns the step of the stage reached.
    float crossStages(int32_t iLast, int32_t iLoopStart, int32_t iLoopEnd, float iRateScale, const float* iLevels,
                      const float* iRates, const float* iCurves, float iStep) noexcept;
};
