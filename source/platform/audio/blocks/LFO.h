// Low-frequency oscillator of the modulating blocks (and of the drum sampler's vibrato):
// a phase in [0, 1) advanced by an increment per sample, read through one of seventeen wave
// shapes. The shapes are plain functions, so a block swaps them by pointer at any batch; the
// phase and the wave state persist across swaps.
// Threads: a record belongs to its block; tick and the shapes run on the audio thread and
// only compare, multiply and add (no allocation, no lock, no transcendental call).
#pragma once

#include "BlockEffectHelpers.h"

#include <cstdint>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(MARZEL_BLOCK_AVX_LOOPS)
#include <immintrin.h>
#endif

class cLFO {
public:
    // What a shape may remember: the phase of its previous call and a held value (read and
    // written only by SampleNHold), and the random source of the random shapes.
    struct wavestate {
        float fLastPhase = -0.5f;
        float fHeld = 0.0f;
        Block::cBlockRandom fRandom;
    };
    using tShape = float (*)(float iPhase, wavestate& ioState);

    // Shapes: a phase in [0, 1) to a value in [-1, 1]. A phase outside yields the formula's
    // value for that number.
    static float Sine(float iPhase, wavestate& ioState);
    static float Cosine(float iPhase, wavestate& ioState);
    static float CosineInv(float iPhase, wavestate& ioState);
    static float Triangle90(float iPhase, wavestate& ioState);
    static float Triangle270(float iPhase, wavestate& ioState);
    static float Square(float iPhase, wavestate& ioState);
    static float SquareInv(float iPhase, wavestate& ioState);
    static float SawtoothDown(float iPhase, wavestate& ioState);
    static float SawtoothUp(float iPhase, wavestate& ioState);
    static float Steps3Down(float iPhase, wavestate& ioState);
    static float Steps3Up(float iPhase, wavestate& ioState);
    static float Steps4Down(float iPhase, wavestate& ioState);
    static float Steps4Up(float iPhase, wavestate& ioState);
    static float Steps6Down(float iPhase, wavestate& ioState);
    static float Steps6Up(float iPhase, wavestate& ioState);
    // A new random value each time the phase wraps, held in between.
    static float SampleNHold(float iPhase, wavestate& ioState);
    // A new random value on every call.
    static float Random(float iPhase, wavestate& ioState);

    // The phase wrapped into [0, 1): x - floor(x); a phase that is not finite becomes 0.
    // Every owner that sets a phase directly wraps it with this.
    static float wrapPhase(float iPhase) noexcept;

    // A sine at iPhase for a block's prepare: the shape, the sample rate, the phase.
    void prepareSine(float iSampleRate, float iPhase) noexcept;
    // Seconds per sample = 1 / rate; a rate that is not finite and positive is ignored. The
    // increment follows at the next setFrequency.
    void setSampleRate(float iSampleRate) noexcept;
    // Increment = Hz x sample period, limited to [-0.5, 0.5] (NaN gives 0).
    void setFrequency(float iHz) noexcept;
    // audio thread: the value at the current phase, then the phase advances (and wraps).
    float tick() noexcept {
        const float value = fShape(fPhase, fState);
        const float next = fPhase + fIncrement;
        fPhase = next >= 0.0f && next < 1.0f ? next : wrapPhase(next);
        return value;
    }

    // audio thread: iCount values of tick() into oValues, with the same arithmetic; the known
    // shapes are called directly instead of through the pointer.
    void tickBatch(float* oValues, int32_t iCount) noexcept;
    // audio thread: the batches of two oscillators at once (their phase chains overlap in
    // time); the values are those of tickBatch on each.
    static void tickBatchPair(cLFO& ioFirst, float* oFirst, cLFO& ioSecond, float* oSecond, int32_t iCount) noexcept;
    // audio thread: the phases that iCount ticks would read, into oPhases, and the phase
    // advanced past them as iCount ticks advance it (the shape is not called).
    void advancePhases(float* oPhases, int32_t iCount) noexcept;
    // 0, 1, ... 63 as floats, for phases computed as base + j x step.
    alignas(32) static constexpr float kIndexes[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

#if defined(__SSE2__)
    // audio thread: Sine at four phases, with its results. The quarter-wave argument
    // (0.25 - p, p - 0.25, 0.75 - p or p - 0.75) enters the polynomial only squared, so
    // p - 0.25 or p - 0.75 serves for both of its quarters: negating a difference is exact.
    static __m128 sine4(__m128 iPhases) noexcept {
        const __m128 upper = _mm_cmpge_ps(iPhases, _mm_set1_ps(0.5f));  // the negative half wave
        const __m128 centre = _mm_add_ps(_mm_set1_ps(0.25f), _mm_and_ps(upper, _mm_set1_ps(0.5f)));
        const __m128 a = _mm_sub_ps(iPhases, centre);
        const __m128 u2 = _mm_mul_ps(a, a);
        __m128 c = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(57.341507f), u2), _mm_set1_ps(19.564743f));
        c = _mm_add_ps(_mm_mul_ps(c, u2), _mm_set1_ps(0.9988062f));
        c = _mm_mul_ps(c, _mm_set1_ps(1.0011952f));
        return _mm_xor_ps(c, _mm_and_ps(upper, _mm_set1_ps(-0.0f)));
    }
#endif
#if defined(MARZEL_BLOCK_AVX_LOOPS)
    // The same at eight phases, for processors with AVX.
    [[gnu::target("avx")]] static __m256 sine8(__m256 iPhases) noexcept {
        const __m256 upper = _mm256_cmp_ps(iPhases, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
        const __m256 centre = _mm256_add_ps(_mm256_set1_ps(0.25f), _mm256_and_ps(upper, _mm256_set1_ps(0.5f)));
        const __m256 a = _mm256_sub_ps(iPhases, centre);
        const __m256 u2 = _mm256_mul_ps(a, a);
        __m256 c = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(57.341507f), u2), _mm256_set1_ps(19.564743f));
        c = _mm256_add_ps(_mm256_mul_ps(c, u2), _mm256_set1_ps(0.9988062f));
        c = _mm256_mul_ps(c, _mm256_set1_ps(1.0011952f));
        return _mm256_xor_ps(c, _mm256_and_ps(upper, _mm256_set1_ps(-0.0f)));
    }
#endif

    tShape fShape = &Sine;
    wavestate fState;
    float fPhase = 0.0f;
    float fIncrement = 20.0f / 44100.0f;
    float fFrequency = 20.0f;
    float fSamplePeriod = 1.0f / 44100.0f;
};

// A batch's phases in closed form, for loops that compute them where they use them: inside
// one binade of [0, 1) the phases of tick() are phase + j x step (see advancePhases). The
// binade and step last met are remembered, so a batch inside the same binade costs a
// comparison and a multiplication.
class cLFOPhaseRamp {
public:
    // audio thread: when the next iCount phases of ioLFO are oBase + j x oStep (j = 0 ..
    // iCount - 1) and the phase after them is still inside their binade, advances the LFO to
    // that phase and returns true; otherwise returns false and leaves the LFO as it is.
    bool take(cLFO& ioLFO, int32_t iCount, float& oBase, float& oStep) noexcept;

private:
    float fIncrement = 0.0f;  // 0: nothing remembered
    float fBottom = 0.0f;
    float fTop = 0.0f;
    float fStep = 0.0f;
};

// The frequency of a group of LFOs that share one rate, set only when the rate differs from
// the one set last (and always after invalidate, as after a new sample rate).
class cLFORate {
public:
    void invalidate() noexcept { fHz = -1.0f; }
    // audio thread
    void follow(float iHz, std::initializer_list<cLFO*> iLFOs) noexcept {
        if (iHz == fHz) return;
        fHz = iHz;
        for (cLFO* lfo : iLFOs) lfo->setFrequency(iHz);
    }

private:
    float fHz = -1.0f;
};

// The shape choice of a block: index and invert switch read from parameters, the table row
// looked up only when either differs from the previous evaluation (both start at -1).
// Rows 0..6 are the fixed pairs; row 7, when a block offers it, is the block's own shape
// for both switch positions. An index outside the block's rows leaves the shape as it is.
class cLFOShapeChoice {
public:
    // iRows: how many rows the block offers (4 for the tremolo, 8 with a row 7); iRow7: the
    // shape of row 7. Returns the index in use (the truncated parameter, also when it lies
    // outside the table).
    int32_t update(cLFO& ioLFO, float iShapeParam, float iInvertParam, int32_t iRows,
                   cLFO::tShape iRow7 = nullptr) noexcept;
    // The shape of a row, or null outside rows 0 .. iRows - 1.
    static cLFO::tShape shapeOf(int32_t iIndex, bool iInverted, int32_t iRows, cLFO::tShape iRow7) noexcept;
    void invalidate() noexcept { fLastShape = fLastInvert = -1.0f; }

private:
    float fLastShape = -1.0f;
    float fLastInvert = -1.0f;
    int32_t fIndex = -1;
};
