// Magic distortion plug: band split, analogue stage models (tube pair, air pressure, iron
// transformer) and a smoothed wet mix.
#include "AEMagicDistortion.h"

#include "AENonLinearDsp.h"
#include "AEPlugCreators.h"

#include <algorithm>
#include <cmath>

using AENonLinear::flushGuard;
using AENonLinear::isFiniteAll;

namespace {

constexpr float kLn10 = 2.3025851f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxRelativeFreq = 0.49999f;
constexpr float kStageSmoothingHz = 50.0f;

// Pole of a corner frequency: the product and quotient in double, rounded to single, then
// the exponential in double, rounded to single.
float poleOf(float iFreq, float iRate) {
    const float limited = std::min(iFreq, 0.499f * iRate);
    const float scaled = static_cast<float>(6.2831852 * static_cast<double>(limited) / static_cast<double>(iRate));
    return static_cast<float>(std::exp(-static_cast<double>(scaled)));
}

float onePoleCoeff(float iFreq, float iRate) {
    return 1.0f - expf(-kTwoPi * std::min(iFreq / iRate, kMaxRelativeFreq));
}

float atanRounded(float iValue) { return static_cast<float>(std::atan(static_cast<double>(iValue))); }

} // namespace

//==== stage building blocks ====

void cAEMagicDistortion::sSmoother::setup(float iRate, float iFreq) {
    p = poleOf(iFreq, iRate);
    k = (1.0f - p) / 1.12f;
    k2 = 0.12f * k;
}

inline float cAEMagicDistortion::sSmoother::process(float iInput, int iChannel) {
    const float y = p * y1[iChannel] + (k2 * x1[iChannel] + k * iInput);
    y1[iChannel] = y;
    x1[iChannel] = iInput;
    return y;
}

void cAEMagicDistortion::sSmoother::clear() { y1[0] = y1[1] = x1[0] = x1[1] = 0.0f; }

bool cAEMagicDistortion::sSmoother::finite() const { return isFiniteAll({y1[0], y1[1], x1[0], x1[1]}); }

void cAEMagicDistortion::sDCBlocker::setup(float iRate, float iFreq) {
    p = poleOf(iFreq, iRate);
    h = (1.0f + p) * 0.5f;
    nh = -h;
}

inline float cAEMagicDistortion::sDCBlocker::processFlushed(float iInput, int iChannel) {
    const float y = flushGuard(p * y1[iChannel] + (h * iInput + nh * x1[iChannel]));
    y1[iChannel] = y;
    x1[iChannel] = iInput;
    return y;
}

void cAEMagicDistortion::sDCBlocker::clear() { y1[0] = y1[1] = x1[0] = x1[1] = 0.0f; }

bool cAEMagicDistortion::sDCBlocker::finite() const { return isFiniteAll({y1[0], y1[1], x1[0], x1[1]}); }

//==== tube pair ====

void cAEMagicDistortion::tubePair::setup(float iRate, float iAmount) {
    const double a = iAmount;
    c = static_cast<float>(std::exp(3.0 * a) * 30.0 * 0.01);
    g = static_cast<float>((a + 1.0) / static_cast<double>(c));
    dc1.setup(iRate, 25.0f);
    dc2.setup(iRate, 50.0f * iAmount + 7.0f);
    output.setup(iRate, 9000.0f - 5000.0f * iAmount);
    drive.setup(iRate, kStageSmoothingHz);
    outputGain.setup(iRate, kStageSmoothingHz);
}

float cAEMagicDistortion::tubePair::process(float iInput, int iChannel) {
    const float d = drive.process(c, iChannel);
    const float e = outputGain.process(g, iChannel);
    // Each stage inverts: one polarity passes linearly, the other is compressed.
    float v = iInput * d;
    float s = v > 0.0f ? -v : atanRounded(-v);
    const float stage1 = dc1.processFlushed(s * e, iChannel);
    v = d * stage1;
    s = v > 0.0f ? -v : atanRounded(-v);
    const float stage2 = dc2.processFlushed(s * e, iChannel);
    return output.process(stage2, iChannel);
}

void cAEMagicDistortion::tubePair::clear() {
    for (sDCBlocker* b : {&dc1, &dc2}) b->clear();
    for (sSmoother* s : {&output, &drive, &outputGain}) s->clear();
}

bool cAEMagicDistortion::tubePair::finite() const {
    return dc1.finite() && dc2.finite() && output.finite() && drive.finite() && outputGain.finite();
}

//==== air pressure ====

void cAEMagicDistortion::airPressure::setup(float iRate, float iAmount) {
    const float a = iAmount;
    const float c0 = static_cast<float>(std::exp(2.0 * a * 2.5) * 30.0 * 0.01);
    drive = expf((10.0f * a + 20.0f) * 0.05f * kLn10) * c0;
    const float shaping = static_cast<float>((4.0 * a * a + (1.2 + a)) * 0.125 / c0);
    outputGain = expf((4.0f * a * a - 14.0f * a) * 0.05f * kLn10) * shaping;
    const float halfLives = (a * 4050.0f * 0.33f + 1.0f) / iRate;
    leak = static_cast<float>(std::pow(0.5, static_cast<double>(halfLives)));
    // One sample at 44.1 kHz; kept below 14 so that the four interpolation taps stay inside
    // the 16-value ring at any rate.
    delay = std::min(2.2675737e-5f * iRate, std::nextafter(14.0f, 0.0f));
    inverseDelay = 1.0f / delay;
    dc.setup(iRate, 20.0f);
    driveSmooth.setup(iRate, kStageSmoothingHz);
    outputGainSmooth.setup(iRate, kStageSmoothingHz);
    leakSmooth.setup(iRate, kStageSmoothingHz);
}

float cAEMagicDistortion::airPressure::process(float iInput, int iChannel) {
    float* const line = ring[iChannel];
    const float v = iInput * driveSmooth.process(drive, iChannel);
    const uint32_t pos = (position[iChannel] + 1) & mask;
    position[iChannel] = pos;
    line[pos] = v;

    const uint32_t whole = static_cast<uint32_t>(delay);
    const float f = delay - static_cast<float>(whole);
    const uint32_t r = pos - whole;
    const float p1 = line[r & mask];
    const float p2 = line[(r - 1) & mask];
    // Below one sample of delay there is no value newer than the one just written: the first
    // tap is extrapolated from the two newest instead of wrapping round to the oldest one.
    const float p0 = whole > 0 ? line[(r + 1) & mask] : 2.0f * p1 - p2;
    const float p3 = line[(r - 2) & mask];
    const float w =
        p1 + 0.5f * f *
                 ((p2 - p0) + f * (((4.0f * p2 - 5.0f * p1) + 2.0f * p0 - p3) + f * (3.0f * p1 - 3.0f * p2 + p3 - p0)));

    float integ = integrator[iChannel];
    integ = integ + static_cast<float>(static_cast<double>(inverseDelay) * std::atan(static_cast<double>(v - w)));
    integ = leakSmooth.process(leak, iChannel) * integ;
    integrator[iChannel] = integ;
    const float y = outputGainSmooth.process(outputGain, iChannel) * integ;
    return dc.processFlushed(y, iChannel);
}

void cAEMagicDistortion::airPressure::reset() {
    integrator[0] = integrator[1] = 0.0f;
    dc.clear();
    for (sSmoother* s : {&driveSmooth, &outputGainSmooth, &leakSmooth}) s->clear();
    for (auto& line : ring)
        for (float& value : line) value = 0.0f;
    mask = kRingSize - 1;
    position[0] = position[1] = 0;
}

bool cAEMagicDistortion::airPressure::finite() const {
    if (!isFiniteAll({integrator[0], integrator[1]})) return false;
    for (const auto& line : ring)
        for (float value : line)
            if (!std::isfinite(value)) return false;
    return dc.finite() && driveSmooth.finite() && outputGainSmooth.finite() && leakSmooth.finite();
}

//==== iron transformer ====

void cAEMagicDistortion::ironTransformer::setup(float iRate, float iAmount) {
    const float a = iAmount;
    highCut.setup(iRate, 20000.0f - 12000.0f * a);

    const float f = 350.0f * a + 5.0f;
    const float hh = static_cast<float>(std::pow(10.0, 9.0 * a / -20.0));
    const bool cut = 9.0f * a < 0.0f;
    const float zeroFreq = cut ? f : f / hh;
    const float poleFreq = cut ? f * hh : f;
    const float m = poleOf(zeroFreq, iRate);
    const float o = poleOf(poleFreq, iRate);
    shelfPole = o;
    shelfC0 = static_cast<float>((1.0 - static_cast<double>(o)) /
                                 (static_cast<double>(hh) * std::fabs(static_cast<double>(m) - 1.0)));
    shelfC1 = -m * shelfC0;

    driveSmooth.setup(iRate, kStageSmoothingHz);
    outputGainSmooth.setup(iRate, kStageSmoothingHz);
    leakSmooth.setup(iRate, kStageSmoothingHz);

    const float u = 0.5f * a;
    const float amp = static_cast<float>(std::exp(4.0 * u) * 3.0 * 0.01);
    const float ratio = iRate / 44100.0f;
    // The same half-life in seconds at every rate (equal to the 44.1 kHz value there).
    leak = static_cast<float>(std::pow(0.5, (50.0 * u + 1.0) / static_cast<double>(iRate)));
    drive = amp / ratio;
    outputGain = ratio * static_cast<float>((u + 1.2) / static_cast<double>(amp));
}

float cAEMagicDistortion::ironTransformer::process(float iInput, int iChannel) {
    float fl = flux[iChannel];
    fl = leakSmooth.process(leak, iChannel) * (driveSmooth.process(drive, iChannel) * iInput + fl);
    flux[iChannel] = fl;
    const float s = atanRounded(fl);
    const float d = s - previousSaturated[iChannel];
    previousSaturated[iChannel] = s;
    const float o = outputGainSmooth.process(outputGain, iChannel) * d;
    const float smoothed = highCut.process(o, iChannel);
    const float y = shelfPole * shelfY1[iChannel] + (shelfC1 * shelfX1[iChannel] + shelfC0 * smoothed);
    shelfY1[iChannel] = y;
    shelfX1[iChannel] = smoothed;
    return y;
}

void cAEMagicDistortion::ironTransformer::clear() {
    flux[0] = flux[1] = previousSaturated[0] = previousSaturated[1] = 0.0f;
    shelfY1[0] = shelfY1[1] = shelfX1[0] = shelfX1[1] = 0.0f;
    for (sSmoother* s : {&highCut, &driveSmooth, &outputGainSmooth, &leakSmooth}) s->clear();
}

bool cAEMagicDistortion::ironTransformer::finite() const {
    return isFiniteAll({flux[0], flux[1], previousSaturated[0], previousSaturated[1], shelfY1[0], shelfY1[1],
                        shelfX1[0], shelfX1[1]}) &&
           highCut.finite() && driveSmooth.finite() && outputGainSmooth.finite() && leakSmooth.finite();
}

//==== the plug ====

void cAEMagicDistortion::CalcInternals() {
    const float rate = fSampleRate;
    fWetShare = 0.01f * fMix;
    fDistGain = expf(0.05f * fDistDB * kLn10);
    fPassGain = expf(0.05f * fPassDB * kLn10);
    fLowCoeff = onePoleCoeff(fLowFreq, rate);
    fHighCoeff = 1.0f - expf(-kTwoPi * std::min(std::max(fLowFreq / rate, fHighFreq / rate), kMaxRelativeFreq));
    fDistLPCoeff = onePoleCoeff(fDistLP, rate);

    const float a = 0.01f * fAmount;
    switch (fShape) {
        case kTubePair: fTubeA.setup(rate, a); break;
        case kAirPressure: fAirA.setup(rate, a); break;
        case kIronTransformer: fTransformerA.setup(rate, a); break;
        case kBlend:
            fAirB.setup(rate, 0.33f * a);
            fTransformerB.setup(rate, a);
            fTubeB.setup(rate, a);
            break;
        default: break;
    }
}

void cAEMagicDistortion::ClearSplitStates() {
    for (int c = 0; c < 2; ++c) fLow[c] = fHigh[c] = fDistLPState[c] = 0.0f;
}

void cAEMagicDistortion::ClearStageStates() {
    fTransformerA.clear();
    fTransformerB.clear();
    fTubeA.clear();
    fTubeB.clear();
    fAirA.reset();
    fAirB.reset();
}

void cAEMagicDistortion::ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) {
    // A rate that is not a positive number keeps the last good one.
    const float rate = (std::isfinite(iSampleRate) && iSampleRate > 0.0f) ? iSampleRate : fSampleRate;
    if (rate != fSampleRate || iBlockSize != fBlockLength) {
        fSampleRate = rate;
        fBlockLength = iBlockSize;
        fRecalculate = true;
    }
    fWet.setup(rate, kStageSmoothingHz);
    fWet.clear();
    fStereo = iStereo;
    ClearSplitStates();
    ClearStageStates();
}

void cAEMagicDistortion::SoftResetAudio() {
    fWet.clear();
    ClearSplitStates();
    ClearStageStates();
}

template <int kShapeIndex>
inline float cAEMagicDistortion::Stages(float iBand, int iChannel) {
    if constexpr (kShapeIndex == kTubePair) {
        return fTubeA.process(iBand, iChannel);
    } else if constexpr (kShapeIndex == kAirPressure) {
        return fAirA.process(iBand, iChannel);
    } else if constexpr (kShapeIndex == kIronTransformer) {
        return fTransformerA.process(iBand, iChannel);
    } else {
        const float tubed = fTubeB.process(fTransformerB.process(iBand, iChannel), iChannel);
        return 0.5f * (tubed + fAirB.process(iBand, iChannel));
    }
}

template <int kShapeIndex, bool kStereo>
inline float cAEMagicDistortion::ProcessSample(float iInput, int iChannel, float iWet) {
    const float x = iInput;
    const float lowStep = x - fLow[iChannel];
    fLow[iChannel] = fLow[iChannel] + fLowCoeff * (kStereo ? flushGuard(lowStep) : lowStep);
    const float low = fLow[iChannel];
    const float withoutLow = x - low;
    const float highStep = withoutLow - fHigh[iChannel];
    fHigh[iChannel] = fHigh[iChannel] + fHighCoeff * (kStereo ? flushGuard(highStep) : highStep);
    const float band = fHigh[iChannel];
    const float high = withoutLow - band;

    const float y = Stages<kShapeIndex>(band, iChannel);
    const float z = fDistLPState[iChannel] + flushGuard(y - fDistLPState[iChannel]) * fDistLPCoeff;
    fDistLPState[iChannel] = z;
    return (1.0f - iWet) * x + (iWet * fDistGain * z + (high + low) * (fPassGain * iWet));
}

template <int kShapeIndex>
void cAEMagicDistortion::ShapeMono(float* ioBuffer, int iFrames) {
    for (int i = 0; i < iFrames; ++i) {
        const float wet = fWet.process(fWetShare, 0);
        ioBuffer[i] = ProcessSample<kShapeIndex, false>(ioBuffer[i], 0, wet);
    }
}

template <int kShapeIndex>
void cAEMagicDistortion::ShapeStereo(float* ioLeft, float* ioRight, int iFrames) {
    for (int i = 0; i < iFrames; ++i) {
        const float wet = fWet.process(fWetShare, 0);
        ioLeft[i] = ProcessSample<kShapeIndex, true>(ioLeft[i], 0, wet);
        ioRight[i] = ProcessSample<kShapeIndex, true>(ioRight[i], 1, wet);
    }
}

void cAEMagicDistortion::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) {
    if (iFrames <= 0) return;
    if (iFrames != fBlockLength) {
        fBlockLength = iFrames;
        fRecalculate = true;
    }
    if (iBypass) {
        ClearSplitStates();
        return;
    }
    if (ioSilent) {
        bool decayed = true;
        for (int c = 0; c < 2; ++c)
            decayed = decayed && fabsf(fLow[c]) <= 1e-6f && fabsf(fHigh[c]) <= 1e-6f && fabsf(fDistLPState[c]) <= 1e-6f;
        if (decayed) {
            ClearSplitStates();
            return;
        }
    }
    if (fRecalculate) {
        fRecalculate = false;
        CalcInternals();
    }

    const bool mono = ioLeft == ioRight;
    switch (fShape) {
        case kTubePair: mono ? ShapeMono<0>(ioLeft, iFrames) : ShapeStereo<0>(ioLeft, ioRight, iFrames); break;
        case kAirPressure: mono ? ShapeMono<1>(ioLeft, iFrames) : ShapeStereo<1>(ioLeft, ioRight, iFrames); break;
        case kIronTransformer:
            mono ? ShapeMono<2>(ioLeft, iFrames) : ShapeStereo<2>(ioLeft, ioRight, iFrames);
            break;
        case kBlend: mono ? ShapeMono<3>(ioLeft, iFrames) : ShapeStereo<3>(ioLeft, ioRight, iFrames); break;
        default: return;
    }

    for (int c = 0; c < (mono ? 1 : 2); ++c) {
        fLow[c] = flushGuard(fLow[c]);
        fHigh[c] = flushGuard(fHigh[c]);
        fDistLPState[c] = flushGuard(fDistLPState[c]);
    }
    if (mono) {
        fLow[1] = fLow[0];
        fHigh[1] = fHigh[0];
        fDistLPState[1] = fDistLPState[0];
    }
    // A non-finite input leaves non-finite states; the next call starts those parts afresh.
    if (!isFiniteAll({fLow[0], fLow[1], fHigh[0], fHigh[1], fDistLPState[0], fDistLPState[1]})) ClearSplitStates();
    if (!fWet.finite()) fWet.clear();
    for (tubePair* t : {&fTubeA, &fTubeB})
        if (!t->finite()) t->clear();
    for (ironTransformer* t : {&fTransformerA, &fTransformerB})
        if (!t->finite()) t->clear();
    for (airPressure* a : {&fAirA, &fAirB})
        if (!a->finite()) a->reset();
    ioSilent = false;
}

pAEPlug AEPlugs::createMagicDistortion() { return std::make_shared<cAEMagicDistortion>(); }
