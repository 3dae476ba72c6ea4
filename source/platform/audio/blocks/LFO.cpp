#include "LFO.h"

#include <cmath>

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

// The loop of tick() with the shape known at compile time, so the call is inlined.
template <float (*tFunction)(float)>
void fillBatch(cLFO& ioLFO, float* oValues, int32_t iCount) noexcept {
    float phase = ioLFO.fPhase;
    const float increment = ioLFO.fIncrement;
    for (int32_t i = 0; i < iCount; ++i) {
        oValues[i] = tFunction(phase);
        const float next = phase + increment;
        phase = next >= 0.0f && next < 1.0f ? next : cLFO::wrapPhase(next);
    }
    ioLFO.fPhase = phase;
}

// Two oscillators of one shape in one loop.
template <float (*tFunction)(float)>
void fillBatchPair(cLFO& ioFirst, float* oFirst, cLFO& ioSecond, float* oSecond, int32_t iCount) noexcept {
    float phase1 = ioFirst.fPhase, phase2 = ioSecond.fPhase;
    const float increment1 = ioFirst.fIncrement, increment2 = ioSecond.fIncrement;
    for (int32_t i = 0; i < iCount; ++i) {
        oFirst[i] = tFunction(phase1);
        oSecond[i] = tFunction(phase2);
        const float next1 = phase1 + increment1;
        const float next2 = phase2 + increment2;
        phase1 = next1 >= 0.0f && next1 < 1.0f ? next1 : cLFO::wrapPhase(next1);
        phase2 = next2 >= 0.0f && next2 < 1.0f ? next2 : cLFO::wrapPhase(next2);
    }
    ioFirst.fPhase = phase1;
    ioSecond.fPhase = phase2;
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
