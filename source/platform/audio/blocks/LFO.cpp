#include "LFO.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A polynomial of cos(2 pi u) for |u| <= 0.25, evaluated in this order in single precision.
inline float C(float iU) {
    const float u2 = iU * iU;
    return ((57.341507f * u2 - 19.564743f) * u2 + 0.9988062f) * 1.0011952f;
}

// The stateless shapes as plain functions of the phase, so the batch loops can inline them.
inline float SineAt(float p) {
    if (p < 0.25f) return C(0.25f - p);
    if (p < 0.5f) return C(p - 0.25f);
    if (p < 0.75f) return -C(0.75f - p);
    return -C(p - 0.75f);
}

inline float CosineAt(float p) {
    if (p < 0.25f) return C(p);
    if (p < 0.5f) return -C(0.5f - p);
    if (p < 0.75f) return -C(p - 0.5f);
    return C(1.0f - p);
}

inline float CosineInvAt(float p) {
    if (p < 0.25f) return -C(p);
    if (p < 0.5f) return C(0.5f - p);
    if (p < 0.75f) return C(p - 0.5f);
    return -C(1.0f - p);
}

inline float Triangle90At(float p) { return p < 0.5f ? 4.0f * (0.25f - p) : 4.0f * (p - 0.75f); }
inline float Triangle270At(float p) { return p < 0.5f ? 4.0f * (p - 0.25f) : 4.0f * (0.75f - p); }
inline float SquareAt(float p) { return p < 0.5f ? 1.0f : -1.0f; }
inline float SquareInvAt(float p) { return p < 0.5f ? -1.0f : 1.0f; }
inline float SawtoothDownAt(float p) { return 2.0f * (0.5f - p); }
inline float SawtoothUpAt(float p) { return 2.0f * (p - 0.5f); }

inline float Steps3DownAt(float p) {
    if (p < 0.333f) return 1.0f;
    if (p < 0.667f) return 0.0f;
    return -1.0f;
}

inline float Steps3UpAt(float p) {
    if (p < 0.333f) return -1.0f;
    if (p < 0.667f) return 0.0f;
    return 1.0f;
}

inline float Steps4DownAt(float p) {
    if (p < 0.25f) return 1.0f;
    if (p < 0.5f) return 0.33f;
    if (p < 0.75f) return -0.33f;
    return -1.0f;
}

inline float Steps4UpAt(float p) {
    if (p < 0.25f) return -1.0f;
    if (p < 0.5f) return -0.33f;
    if (p < 0.75f) return 0.33f;
    return 1.0f;
}

inline float Steps6DownAt(float p) {
    if (p < 0.167f) return 1.0f;
    if (p < 0.333f) return 0.6f;
    if (p < 0.5f) return 0.2f;
    if (p < 0.667f) return -0.2f;
    if (p < 0.833f) return -0.6f;
    return -1.0f;
}

inline float Steps6UpAt(float p) {
    if (p < 0.167f) return -1.0f;
    if (p < 0.333f) return -0.6f;
    if (p < 0.5f) return -0.2f;
    if (p < 0.667f) return 0.2f;
    if (p < 0.833f) return 0.6f;
    return 1.0f;
}

} // namespace

float cLFO::Sine(float p, wavestate&) { return SineAt(p); }
float cLFO::Cosine(float p, wavestate&) { return CosineAt(p); }
float cLFO::CosineInv(float p, wavestate&) { return CosineInvAt(p); }
float cLFO::Triangle90(float p, wavestate&) { return Triangle90At(p); }
float cLFO::Triangle270(float p, wavestate&) { return Triangle270At(p); }
float cLFO::Square(float p, wavestate&) { return SquareAt(p); }
float cLFO::SquareInv(float p, wavestate&) { return SquareInvAt(p); }
float cLFO::SawtoothDown(float p, wavestate&) { return SawtoothDownAt(p); }
float cLFO::SawtoothUp(float p, wavestate&) { return SawtoothUpAt(p); }
float cLFO::Steps3Down(float p, wavestate&) { return Steps3DownAt(p); }
float cLFO::Steps3Up(float p, wavestate&) { return Steps3UpAt(p); }
float cLFO::Steps4Down(float p, wavestate&) { return Steps4DownAt(p); }
float cLFO::Steps4Up(float p, wavestate&) { return Steps4UpAt(p); }
float cLFO::Steps6Down(float p, wavestate&) { return Steps6DownAt(p); }
float cLFO::Steps6Up(float p, wavestate&) { return Steps6UpAt(p); }

float cLFO::SampleNHold(float p, wavestate& ioState) {
    if (ioState.fLastPhase > p) ioState.fHeld = ioState.fRandom.nextBipolar();  // the phase wrapped
    ioState.fLastPhase = p;
    return ioState.fHeld;
}

float cLFO::Random(float, wavestate& ioState) { return ioState.fRandom.nextBipolar(); }

float cLFO::wrapPhase(float iPhase) noexcept {
    if (!std::isfinite(iPhase)) return 0.0f;
    const float wrapped = iPhase - std::floor(iPhase);
    // A tiny negative phase rounds up to exactly 1.
    return wrapped < 1.0f ? wrapped : 0.0f;
}

void cLFO::setSampleRate(float iSampleRate) noexcept {
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f) fSamplePeriod = 1.0f / iSampleRate;
}

void cLFO::prepareSine(float iSampleRate, float iPhase) noexcept {
    fShape = &Sine;
    setSampleRate(iSampleRate);
    fPhase = iPhase;
}

void cLFO::setFrequency(float iHz) noexcept {
    fFrequency = iHz;
    float increment = iHz * fSamplePeriod;
    if (std::isnan(increment)) increment = 0.0f;
    if (increment > 0.5f) increment = 0.5f;
    if (increment < -0.5f) increment = -0.5f;
    fIncrement = increment;
}

//==== batches ====

namespace {

constexpr int32_t kMaxRun = 64;  // phases computed per step of a batch

// 2^iExponent for exponents of normal doubles, built from its bits.
double powerOfTwo(int32_t iExponent) noexcept {
    const uint64_t bits = static_cast<uint64_t>(iExponent + 1023) << 52;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The one-by-one step of tick().
inline float nextPhase(float iPhase, float iIncrement) noexcept {
    const float next = iPhase + iIncrement;
    return next >= 0.0f && next < 1.0f ? next : cLFO::wrapPhase(next);
}

// While the phases stay inside one binade [2^e, 2^(e+1)) of [0, 1), every sum is a multiple of
// that binade's spacing u = 2^(e-23), so each addition of tick() adds the increment rounded to
// a multiple of u, the same for all of them: the phases are phase + j x that step, all exact
// (j x step stays below the binade's width, under 2^23 spacings). For a phase of that binade:
// the step, in spacings (oWhole) and as a float, the binade's edges, and the spacings from the
// phase to its top (oRoom); false where the additions differ (a rounding tie, a step of 2^23
// spacings or more, a negative increment, a phase of 0 or outside [0, 1)).
struct cBinadeRun {
    int64_t fWhole = 0;
    int64_t fRoom = 0;
    float fStep = 0.0f;
    float fBottom = 0.0f;
    float fTop = 0.0f;
};

bool binadeRun(float iPhase, float iIncrement, cBinadeRun& oRun) noexcept {
    if (!(iIncrement > 0.0f && iPhase >= FLT_MIN && iPhase < 1.0f)) return false;
    uint32_t bits;
    std::memcpy(&bits, &iPhase, sizeof bits);
    const auto exponent = static_cast<int32_t>(bits >> 23) - 127;  // phase in [2^exponent, 2^(exponent + 1))
    const double steps = static_cast<double>(iIncrement) * powerOfTwo(23 - exponent);  // = increment / u, exact
    if (!(steps < 8388608.0)) return false;  // leaves the binade at once
    const auto whole = static_cast<int64_t>(steps + 0.5);
    if (steps + 0.5 == static_cast<double>(whole)) return false;  // a tie
    oRun.fWhole = whole;
    // Exact in a double: both are multiples of u.
    oRun.fRoom = static_cast<int64_t>((powerOfTwo(exponent + 1) - static_cast<double>(iPhase)) * powerOfTwo(23 - exponent));
    oRun.fStep = static_cast<float>(static_cast<double>(whole) * powerOfTwo(exponent - 23));
    oRun.fBottom = static_cast<float>(powerOfTwo(exponent));
    oRun.fTop = static_cast<float>(powerOfTwo(exponent + 1));
    return true;
}

// The phases that iCount ticks read, from iPhase on, and the phase after them: the same
// additions and wraps as tick(). Runs inside a binade are written in closed form up to the
// binade's last phase; the addition that leaves it, and every phase binadeRun refuses, take
// the one-by-one step.
float fillPhases(float iPhase, float iIncrement, float* oPhases, int32_t iCount) noexcept {
    float phase = iPhase;
    int32_t i = 0;
    while (i < iCount) {
        const int32_t left = iCount - i;
        int32_t n = 0;        // phases from phase on that are phase + j x step
        bool leaves = false;  // whether the phase after them lies outside the binade
        cBinadeRun run;
        if (binadeRun(phase, iIncrement, run)) {
            // phase + j x step stays inside while j x whole < room (a step that rounds to 0
            // never leaves).
            if (run.fWhole == 0 || left * run.fWhole < run.fRoom) {
                n = left;
            } else if ((left - 1) * run.fWhole < run.fRoom) {
                n = left;
                leaves = true;
            } else {
                n = static_cast<int32_t>((run.fRoom + run.fWhole - 1) / run.fWhole);
                leaves = true;
            }
        }
        if (n == 0) {  // the one-by-one step
            oPhases[i++] = phase;
            phase = nextPhase(phase, iIncrement);
            continue;
        }
        const float step = run.fStep;
        int32_t j = 0;
#if defined(__SSE2__)
        // The indexes from a table, so that no step waits for the one before.
        const __m128 base = _mm_set1_ps(phase), step4 = _mm_set1_ps(step);
        for (; j + 4 <= n; j += 4)
            _mm_storeu_ps(oPhases + i + j, _mm_add_ps(base, _mm_mul_ps(_mm_load_ps(cLFO::kIndexes + j), step4)));
#endif
        for (; j < n; ++j) oPhases[i + j] = phase + static_cast<float>(j) * step;
        i += n;
        // Inside the binade the next phase is the closed form's; from the binade's last phase
        // the one-by-one step leaves it.
        phase = leaves ? nextPhase(oPhases[i - 1], iIncrement) : phase + static_cast<float>(n) * step;
    }
    return phase;
}

// The shape over a run of phases; the sine four at a time where SSE exists.
template <float (*tFunction)(float)>
void shapeOfPhases(const float* iPhases, float* oValues, int32_t iCount) noexcept {
    int32_t i = 0;
#if defined(__SSE2__)
    if constexpr (tFunction == &SineAt)
        for (; i + 4 <= iCount; i += 4) _mm_storeu_ps(oValues + i, cLFO::sine4(_mm_loadu_ps(iPhases + i)));
#endif
    for (; i < iCount; ++i) oValues[i] = tFunction(iPhases[i]);
}

// The loop of tick() with the shape known at compile time: the phases first, then the shape.
template <float (*tFunction)(float)>
void fillBatch(cLFO& ioLFO, float* oValues, int32_t iCount) noexcept {
    float phases[kMaxRun];
    for (int32_t done = 0; done < iCount; done += kMaxRun) {
        const int32_t n = iCount - done < kMaxRun ? iCount - done : kMaxRun;
        ioLFO.fPhase = fillPhases(ioLFO.fPhase, ioLFO.fIncrement, phases, n);
        shapeOfPhases<tFunction>(phases, oValues + done, n);
    }
}

// Two oscillators of one shape.
template <float (*tFunction)(float)>
void fillBatchPair(cLFO& ioFirst, float* oFirst, cLFO& ioSecond, float* oSecond, int32_t iCount) noexcept {
    fillBatch<tFunction>(ioFirst, oFirst, iCount);
    fillBatch<tFunction>(ioSecond, oSecond, iCount);
}

struct cBatchFiller {
    cLFO::tShape shape;
    void (*fill)(cLFO&, float*, int32_t) noexcept;
    void (*fillPair)(cLFO&, float*, cLFO&, float*, int32_t) noexcept;
};

constexpr cBatchFiller kFillers[] = {
    {&cLFO::Sine, &fillBatch<&SineAt>, &fillBatchPair<&SineAt>},
    {&cLFO::Cosine, &fillBatch<&CosineAt>, &fillBatchPair<&CosineAt>},
    {&cLFO::CosineInv, &fillBatch<&CosineInvAt>, &fillBatchPair<&CosineInvAt>},
    {&cLFO::Triangle90, &fillBatch<&Triangle90At>, &fillBatchPair<&Triangle90At>},
    {&cLFO::Triangle270, &fillBatch<&Triangle270At>, &fillBatchPair<&Triangle270At>},
    {&cLFO::Square, &fillBatch<&SquareAt>, &fillBatchPair<&SquareAt>},
    {&cLFO::SquareInv, &fillBatch<&SquareInvAt>, &fillBatchPair<&SquareInvAt>},
    {&cLFO::SawtoothDown, &fillBatch<&SawtoothDownAt>, &fillBatchPair<&SawtoothDownAt>},
    {&cLFO::SawtoothUp, &fillBatch<&SawtoothUpAt>, &fillBatchPair<&SawtoothUpAt>},
    {&cLFO::Steps3Down, &fillBatch<&Steps3DownAt>, &fillBatchPair<&Steps3DownAt>},
    {&cLFO::Steps3Up, &fillBatch<&Steps3UpAt>, &fillBatchPair<&Steps3UpAt>},
    {&cLFO::Steps4Down, &fillBatch<&Steps4DownAt>, &fillBatchPair<&Steps4DownAt>},
    {&cLFO::Steps4Up, &fillBatch<&Steps4UpAt>, &fillBatchPair<&Steps4UpAt>},
    {&cLFO::Steps6Down, &fillBatch<&Steps6DownAt>, &fillBatchPair<&Steps6DownAt>},
    {&cLFO::Steps6Up, &fillBatch<&Steps6UpAt>, &fillBatchPair<&Steps6UpAt>},
};

} // namespace

void cLFO::advancePhases(float* oPhases, int32_t iCount) noexcept {
    for (int32_t done = 0; done < iCount; done += kMaxRun) {
        const int32_t n = iCount - done < kMaxRun ? iCount - done : kMaxRun;
        fPhase = fillPhases(fPhase, fIncrement, oPhases + done, n);
    }
}

void cLFO::tickBatch(float* oValues, int32_t iCount) noexcept {
    for (const cBatchFiller& filler : kFillers)
        if (filler.shape == fShape) {
            filler.fill(*this, oValues, iCount);
            return;
        }
    for (int32_t i = 0; i < iCount; ++i) oValues[i] = tick();
}

void cLFO::tickBatchPair(cLFO& ioFirst, float* oFirst, cLFO& ioSecond, float* oSecond, int32_t iCount) noexcept {
    if (ioFirst.fShape == ioSecond.fShape)
        for (const cBatchFiller& filler : kFillers)
            if (filler.shape == ioFirst.fShape) {
                filler.fillPair(ioFirst, oFirst, ioSecond, oSecond, iCount);
                return;
            }
    ioFirst.tickBatch(oFirst, iCount);
    ioSecond.tickBatch(oSecond, iCount);
}

bool cLFOPhaseRamp::take(cLFO& ioLFO, int32_t iCount, float& oBase, float& oStep) noexcept {
    const float phase = ioLFO.fPhase;
    if (!(ioLFO.fIncrement == fIncrement && phase >= fBottom && phase < fTop)) {
        cBinadeRun run;
        if (!binadeRun(phase, ioLFO.fIncrement, run)) {
            fIncrement = 0.0f;
            return false;
        }
        fIncrement = ioLFO.fIncrement;
        fBottom = run.fBottom;
        fTop = run.fTop;
        fStep = run.fStep;
    }
    // Exact while it stays below the top (a multiple of the spacing inside the binade); at or
    // past the top the rounded sum is at or past it too.
    const float next = phase + static_cast<float>(iCount) * fStep;
    if (!(iCount > 0 && next < fTop)) return false;
    oBase = phase;
    oStep = fStep;
    ioLFO.fPhase = next;
    return true;
}

//==== shape choice ====

cLFO::tShape cLFOShapeChoice::shapeOf(int32_t iIndex, bool iInverted, int32_t iRows, cLFO::tShape iRow7) noexcept {
    static constexpr cLFO::tShape kRows[7][2] = {
        {&cLFO::Triangle90, &cLFO::Triangle270}, {&cLFO::Cosine, &cLFO::CosineInv},
        {&cLFO::Square, &cLFO::SquareInv},       {&cLFO::SawtoothDown, &cLFO::SawtoothUp},
        {&cLFO::Steps3Down, &cLFO::Steps3Up},    {&cLFO::Steps4Down, &cLFO::Steps4Up},
        {&cLFO::Steps6Down, &cLFO::Steps6Up},
    };
    if (iIndex < 0 || iIndex >= iRows || iIndex > 7) return nullptr;
    if (iIndex == 7) return iRow7;
    return kRows[iIndex][iInverted ? 1 : 0];
}

int32_t cLFOShapeChoice::update(cLFO& ioLFO, float iShapeParam, float iInvertParam, int32_t iRows,
                                cLFO::tShape iRow7) noexcept {
    if (iShapeParam == fLastShape && iInvertParam == fLastInvert) return fIndex;
    fLastShape = iShapeParam;
    fLastInvert = iInvertParam;
    fIndex = Block::toIntSafe(iShapeParam, -1);
    if (cLFO::tShape shape = shapeOf(fIndex, iInvertParam >= 0.5f, iRows, iRow7)) ioLFO.fShape = shape;
    return fIndex;
}
