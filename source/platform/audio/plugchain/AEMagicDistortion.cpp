// Magic distortion plug: band split, analogue stage models (tube pair, air pressure, iron
// transformer) and a smoothed wet mix.
#include "AEMagicDistortion.h"

#include "AEAtanLanes.h"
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

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::tubePair::processBlock(int iFirst, int iFrames, const float* iIn,
                                                                              float* oOut) {
    float d[kChunk * kLanes], e[kChunk * kLanes], v[kChunk * kLanes], negated[kChunk * kLanes], s[kChunk * kLanes];
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            d[k] = drive.process(this->c, iFirst + c);
            e[k] = outputGain.process(g, iFirst + c);
            v[k] = iIn[k] * d[k];
            negated[k] = -v[k];
        }
    // Each stage inverts: one polarity passes linearly, the other is compressed. The
    // arctangent is formed for both polarities and chosen after, with no branch per sample.
    AEAtanLanes::scaledAtanSpan(1.0, negated, s, iFrames * kLanes);
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            const float stage1 = dc1.processFlushed((v[k] > 0.0f ? -v[k] : s[k]) * e[k], iFirst + c);
            v[k] = d[k] * stage1;
            negated[k] = -v[k];
        }
    AEAtanLanes::scaledAtanSpan(1.0, negated, s, iFrames * kLanes);
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            const float stage2 = dc2.processFlushed((v[k] > 0.0f ? -v[k] : s[k]) * e[k], iFirst + c);
            oOut[k] = output.process(stage2, iFirst + c);
        }
}

float cAEMagicDistortion::tubePair::process(float iInput, int iChannel) {
    float output;
    processBlock<1>(iChannel, 1, &iInput, &output);
    return output;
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

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::airPressure::processBlock(int iFirst, int iFrames,
                                                                                 const float* iIn, float* oOut) {
    const uint32_t whole = static_cast<uint32_t>(delay);
    const float f = delay - static_cast<float>(whole);
    float change[kChunk * kLanes], limited[kChunk * kLanes];
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            float* const line = ring[iFirst + c];
            const float v = iIn[k] * driveSmooth.process(drive, iFirst + c);
            const uint32_t pos = (position[iFirst + c] + 1) & mask;
            position[iFirst + c] = pos;
            line[pos] = v;

            const uint32_t r = pos - whole;
            const float p1 = line[r & mask];
            const float p2 = line[(r - 1) & mask];
            // Below one sample of delay there is no value newer than the one just written: the
            // first tap is extrapolated from the two newest instead of wrapping round to the oldest.
            const float p0 = whole > 0 ? line[(r + 1) & mask] : 2.0f * p1 - p2;
            const float p3 = line[(r - 2) & mask];
            const float w =
                p1 + 0.5f * f *
                         ((p2 - p0) +
                          f * (((4.0f * p2 - 5.0f * p1) + 2.0f * p0 - p3) + f * (3.0f * p1 - 3.0f * p2 + p3 - p0)));
            change[k] = v - w;
        }
    AEAtanLanes::scaledAtanSpan(static_cast<double>(inverseDelay), change, limited, iFrames * kLanes);
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            float integ = integrator[iFirst + c];
            integ = integ + limited[k];
            integ = leakSmooth.process(leak, iFirst + c) * integ;
            integrator[iFirst + c] = integ;
            const float y = outputGainSmooth.process(outputGain, iFirst + c) * integ;
            oOut[k] = dc.processFlushed(y, iFirst + c);
        }
}

float cAEMagicDistortion::airPressure::process(float iInput, int iChannel) {
    float output;
    processBlock<1>(iChannel, 1, &iInput, &output);
    return output;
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

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::ironTransformer::processBlock(int iFirst, int iFrames,
                                                                                     const float* iIn, float* oOut) {
    float fluxes[kChunk * kLanes], saturated[kChunk * kLanes];
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            const int ch = iFirst + c;
            flux[ch] = leakSmooth.process(leak, ch) * (driveSmooth.process(drive, ch) * iIn[k] + flux[ch]);
            fluxes[k] = flux[ch];
        }
    AEAtanLanes::scaledAtanSpan(1.0, fluxes, saturated, iFrames * kLanes);
    for (int i = 0, k = 0; i < iFrames; ++i)
        for (int c = 0; c < kLanes; ++c, ++k) {
            const int ch = iFirst + c;
            const float d = saturated[k] - previousSaturated[ch];
            previousSaturated[ch] = saturated[k];
            const float o = outputGainSmooth.process(outputGain, ch) * d;
            const float smoothed = highCut.process(o, ch);
            const float y = shelfPole * shelfY1[ch] + (shelfC1 * shelfX1[ch] + shelfC0 * smoothed);
            shelfY1[ch] = y;
            shelfX1[ch] = smoothed;
            oOut[k] = y;
        }
}

float cAEMagicDistortion::ironTransformer::process(float iInput, int iChannel) {
    float output;
    processBlock<1>(iChannel, 1, &iInput, &output);
    return output;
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

// One call of a shape over kLanes channels (1: the mono buffer, 2: left and right side by
// side). Every state the passes touch is a local copy, written back at the end: stores to
// the audio buffers cannot alias locals, so the states stay in registers.
template <int kShapeIndex, int kLanes>
void cAEMagicDistortion::RunShape(float* ioLeft, float* ioRight, int iFrames) {
    constexpr bool kStereo = kLanes == 2;
    tubePair& tubeMember = kShapeIndex == kTubePair ? fTubeA : fTubeB;
    airPressure& airMember = kShapeIndex == kAirPressure ? fAirA : fAirB;
    ironTransformer& transformerMember = kShapeIndex == kIronTransformer ? fTransformerA : fTransformerB;
    constexpr bool kTube = kShapeIndex == kTubePair || kShapeIndex == kBlend;
    constexpr bool kAir = kShapeIndex == kAirPressure || kShapeIndex == kBlend;
    constexpr bool kTransformer = kShapeIndex == kIronTransformer || kShapeIndex == kBlend;
    tubePair tube;
    airPressure air;
    ironTransformer transformer;
    if constexpr (kTube) tube = tubeMember;
    if constexpr (kAir) air = airMember;
    if constexpr (kTransformer) transformer = transformerMember;

    sSmoother wet = fWet;
    float low[kLanes], high[kLanes], distState[kLanes];
    for (int c = 0; c < kLanes; ++c) {
        low[c] = fLow[c];
        high[c] = fHigh[c];
        distState[c] = fDistLPState[c];
    }
    const float lowCoeff = fLowCoeff, highCoeff = fHighCoeff, distCoeff = fDistLPCoeff;
    const float wetShare = fWetShare, distGain = fDistGain, passGain = fPassGain;
    float* const buffers[2] = {ioLeft, ioRight};

    // Frames of kLanes interleaved channels: the split, then the stages pass by pass, then the mix.
    float band[kChunk * kLanes], upper[kChunk * kLanes], lower[kChunk * kLanes], y[kChunk * kLanes];
    for (int start = 0; start < iFrames; start += kChunk) {
        const int frames = std::min(kChunk, iFrames - start);
        for (int i = 0, k = 0; i < frames; ++i)
            for (int c = 0; c < kLanes; ++c, ++k) {
                const float x = buffers[c][start + i];
                const float lowStep = x - low[c];
                low[c] = low[c] + lowCoeff * (kStereo ? flushGuard(lowStep) : lowStep);
                const float withoutLow = x - low[c];
                const float highStep = withoutLow - high[c];
                high[c] = high[c] + highCoeff * (kStereo ? flushGuard(highStep) : highStep);
                band[k] = high[c];
                upper[k] = withoutLow - band[k];
                lower[k] = low[c];
            }
        if constexpr (kShapeIndex == kTubePair) {
            tube.processBlock<kLanes>(0, frames, band, y);
        } else if constexpr (kShapeIndex == kAirPressure) {
            air.processBlock<kLanes>(0, frames, band, y);
        } else if constexpr (kShapeIndex == kIronTransformer) {
            transformer.processBlock<kLanes>(0, frames, band, y);
        } else {
            float transformed[kChunk * kLanes], pressured[kChunk * kLanes];
            transformer.processBlock<kLanes>(0, frames, band, transformed);
            tube.processBlock<kLanes>(0, frames, transformed, y);
            air.processBlock<kLanes>(0, frames, band, pressured);
            for (int k = 0; k < frames * kLanes; ++k) y[k] = 0.5f * (y[k] + pressured[k]);
        }
        for (int i = 0, k = 0; i < frames; ++i) {
            const float share = wet.process(wetShare, 0);  // shared by both channels
            for (int c = 0; c < kLanes; ++c, ++k) {
                const float x = buffers[c][start + i];
                const float z = distState[c] + flushGuard(y[k] - distState[c]) * distCoeff;
                distState[c] = z;
                buffers[c][start + i] =
                    (1.0f - share) * x + (share * distGain * z + (upper[k] + lower[k]) * (passGain * share));
            }
        }
    }

    fWet = wet;
    for (int c = 0; c < kLanes; ++c) {
        fLow[c] = low[c];
        fHigh[c] = high[c];
        fDistLPState[c] = distState[c];
    }
    if constexpr (kTube) tubeMember = tube;
    if constexpr (kAir) airMember = air;
    if constexpr (kTransformer) transformerMember = transformer;
}

template <int kShapeIndex>
void cAEMagicDistortion::ShapeMono(float* ioBuffer, int iFrames) {
    RunShape<kShapeIndex, 1>(ioBuffer, ioBuffer, iFrames);
}

template <int kShapeIndex>
void cAEMagicDistortion::ShapeStereo(float* ioLeft, float* ioRight, int iFrames) {
    RunShape<kShapeIndex, 2>(ioLeft, ioRight, iFrames);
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
