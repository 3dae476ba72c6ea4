#include "LFO.h"

#include <cmath>

namespace {

// A polynomial of cos(2 pi u) for |u| <= 0.25, evaluated in this order in single precision.
inline float C(float iU) {
    const float u2 = iU * iU;
    return ((57.341507f * u2 - 19.564743f) * u2 + 0.9988062f) * 1.0011952f;
}

} // namespace

float cLFO::Sine(float p, wavestate&) {
    if (p < 0.25f) return C(0.25f - p);
    if (p < 0.5f) return C(p - 0.25f);
    if (p < 0.75f) return -C(0.75f - p);
    return -C(p - 0.75f);
}

float cLFO::Cosine(float p, wavestate&) {
    if (p < 0.25f) return C(p);
    if (p < 0.5f) return -C(0.5f - p);
    if (p < 0.75f) return -C(p - 0.5f);
    return C(1.0f - p);
}

float cLFO::CosineInv(float p, wavestate&) {
    if (p < 0.25f) return -C(p);
    if (p < 0.5f) return C(0.5f - p);
    if (p < 0.75f) return C(p - 0.5f);
    return -C(1.0f - p);
}

float cLFO::Triangle90(float p, wavestate&) { return p < 0.5f ? 4.0f * (0.25f - p) : 4.0f * (p - 0.75f); }
float cLFO::Triangle270(float p, wavestate&) { return p < 0.5f ? 4.0f * (p - 0.25f) : 4.0f * (0.75f - p); }
float cLFO::Square(float p, wavestate&) { return p < 0.5f ? 1.0f : -1.0f; }
float cLFO::SquareInv(float p, wavestate&) { return p < 0.5f ? -1.0f : 1.0f; }
float cLFO::SawtoothDown(float p, wavestate&) { return 2.0f * (0.5f - p); }
float cLFO::SawtoothUp(float p, wavestate&) { return 2.0f * (p - 0.5f); }

float cLFO::Steps3Down(float p, wavestate&) {
    if (p < 0.333f) return 1.0f;
    if (p < 0.667f) return 0.0f;
    return -1.0f;
}

float cLFO::Steps3Up(float p, wavestate&) {
    if (p < 0.333f) return -1.0f;
    if (p < 0.667f) return 0.0f;
    return 1.0f;
}

float cLFO::Steps4Down(float p, wavestate&) {
    if (p < 0.25f) return 1.0f;
    if (p < 0.5f) return 0.33f;
    if (p < 0.75f) return -0.33f;
    return -1.0f;
}

float cLFO::Steps4Up(float p, wavestate&) {
    if (p < 0.25f) return -1.0f;
    if (p < 0.5f) return -0.33f;
    if (p < 0.75f) return 0.33f;
    return 1.0f;
}

float cLFO::Steps6Down(float p, wavestate&) {
    if (p < 0.167f) return 1.0f;
    if (p < 0.333f) return 0.6f;
    if (p < 0.5f) return 0.2f;
    if (p < 0.667f) return -0.2f;
    if (p < 0.833f) return -0.6f;
    return -1.0f;
}

float cLFO::Steps6Up(float p, wavestate&) {
    if (p < 0.167f) return -1.0f;
    if (p < 0.333f) return -0.6f;
    if (p < 0.5f) return -0.2f;
    if (p < 0.667f) return 0.2f;
    if (p < 0.833f) return 0.6f;
    return 1.0f;
}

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
