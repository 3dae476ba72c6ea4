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

namespace {

// Each tube stage inverts: one polarity passes linearly (-v for v > 0), the other is
// compressed (atan(-v)). ioShaped holds -v on entry; only the compressed values (v <= 0, or
// NaN) are gathered, their arctangents evaluated together and put back.
void compressNonPositive(const float* iDriven, float* ioShaped, int iCount) {
    float gathered[cAEMagicDistortion::kChunk * 2] = {}, limited[cAEMagicDistortion::kChunk * 2];
    int picked[cAEMagicDistortion::kChunk * 2];
    int count = 0;
    for (int k = 0; k < iCount; ++k) {
        picked[count] = k;
        gathered[count] = ioShaped[k];
        count += iDriven[k] > 0.0f ? 0 : 1;
    }
    AEAtanLanes::scaledAtanSpan(1.0, gathered, limited, count);
    for (int j = 0; j < count; ++j) ioShaped[picked[j]] = limited[j];
}

} // namespace

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::tubePair::inputStep(int iFirst, const float* iIn, float* oDrive,
                                                                           float* oGain, float* oDriven, float* oShaped) {
    for (int c = 0; c < kLanes; ++c) {
        oDrive[c] = drive.process(this->c, iFirst + c);
        oGain[c] = outputGain.process(g, iFirst + c);
        oDriven[c] = iIn[c] * oDrive[c];
        oShaped[c] = -oDriven[c];
    }
}

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::tubePair::firstStageStep(int iFirst, const float* iShaped,
                                                                                const float* iDrive, const float* iGain,
                                                                                float* oDriven, float* oShaped) {
    for (int c = 0; c < kLanes; ++c) {
        const float stage1 = dc1.processFlushed(iShaped[c] * iGain[c], iFirst + c);
        oDriven[c] = iDrive[c] * stage1;
        oShaped[c] = -oDriven[c];
    }
}

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::tubePair::secondStageStep(int iFirst, const float* iShaped,
                                                                                 const float* iGain, float* oOut) {
    for (int c = 0; c < kLanes; ++c) {
        const float stage2 = dc2.processFlushed(iShaped[c] * iGain[c], iFirst + c);
        oOut[c] = output.process(stage2, iFirst + c);
    }
}

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::tubePair::processBlock(int iFirst, int iFrames, const float* iIn,
                                                                              float* oOut) {
    float d[kChunk * kLanes], e[kChunk * kLanes], v[kChunk * kLanes], s[kChunk * kLanes];
    for (int k = 0; k < iFrames * kLanes; k += kLanes) inputStep<kLanes>(iFirst, iIn + k, d + k, e + k, v + k, s + k);
    compressNonPositive(v, s, iFrames * kLanes);
    for (int k = 0; k < iFrames * kLanes; k += kLanes) firstStageStep<kLanes>(iFirst, s + k, d + k, e + k, v + k, s + k);
    compressNonPositive(v, s, iFrames * kLanes);
    for (int k = 0; k < iFrames * kLanes; k += kLanes) secondStageStep<kLanes>(iFirst, s + k, e + k, oOut + k);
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
[[gnu::always_inline]] inline void cAEMagicDistortion::airPressure::inputStep(int iFirst, const float* iIn,
                                                                              float* oChange,
                                                                              float (*ioRings)[kRingSize]) {
    const uint32_t whole = static_cast<uint32_t>(delay);
    const float f = delay - static_cast<float>(whole);
    for (int c = 0; c < kLanes; ++c) {
        float* const line = ioRings[iFirst + c];
        const float v = iIn[c] * driveSmooth.process(drive, iFirst + c);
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
        oChange[c] = v - w;
    }
}

// iLimited: float(1/D * atan(change)), the change the driven signal may make per sample.
template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::airPressure::outputStep(int iFirst, const float* iLimited,
                                                                               float* oOut) {
    for (int c = 0; c < kLanes; ++c) {
        float integ = integrator[iFirst + c];
        integ = integ + iLimited[c];
        integ = leakSmooth.process(leak, iFirst + c) * integ;
        integrator[iFirst + c] = integ;
        const float y = outputGainSmooth.process(outputGain, iFirst + c) * integ;
        oOut[c] = dc.processFlushed(y, iFirst + c);
    }
}

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::airPressure::processBlock(int iFirst, int iFrames,
                                                                                 const float* iIn, float* oOut) {
    float change[kChunk * kLanes], limited[kChunk * kLanes];
    for (int k = 0; k < iFrames * kLanes; k += kLanes) inputStep<kLanes>(iFirst, iIn + k, change + k, ring);
    AEAtanLanes::scaledAtanSpan(static_cast<double>(inverseDelay), change, limited, iFrames * kLanes);
    for (int k = 0; k < iFrames * kLanes; k += kLanes) outputStep<kLanes>(iFirst, limited + k, oOut + k);
}

float cAEMagicDistortion::airPressure::process(float iInput, int iChannel) {
    float output;
    processBlock<1>(iChannel, 1, &iInput, &output);
    return output;
}

inline void cAEMagicDistortion::airPressure::takeStateFrom(const airPressure& iCopy) {
    integrator[0] = iCopy.integrator[0];
    integrator[1] = iCopy.integrator[1];
    drive = iCopy.drive;
    outputGain = iCopy.outputGain;
    leak = iCopy.leak;
    dc = iCopy.dc;
    driveSmooth = iCopy.driveSmooth;
    outputGainSmooth = iCopy.outputGainSmooth;
    leakSmooth = iCopy.leakSmooth;
    mask = iCopy.mask;
    position[0] = iCopy.position[0];
    position[1] = iCopy.position[1];
    delay = iCopy.delay;
    inverseDelay = iCopy.inverseDelay;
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
[[gnu::always_inline]] inline void cAEMagicDistortion::ironTransformer::fluxStep(int iFirst, const float* iIn,
                                                                                 float* oFlux) {
    for (int c = 0; c < kLanes; ++c) {
        const int ch = iFirst + c;
        flux[ch] = leakSmooth.process(leak, ch) * (driveSmooth.process(drive, ch) * iIn[c] + flux[ch]);
        oFlux[c] = flux[ch];
    }
}

// iSaturated: float(atan(flux)).
template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::ironTransformer::outputStep(int iFirst, const float* iSaturated,
                                                                                   float* oOut) {
    for (int c = 0; c < kLanes; ++c) {
        const int ch = iFirst + c;
        const float d = iSaturated[c] - previousSaturated[ch];
        previousSaturated[ch] = iSaturated[c];
        const float o = outputGainSmooth.process(outputGain, ch) * d;
        const float smoothed = highCut.process(o, ch);
        const float y = shelfPole * shelfY1[ch] + (shelfC1 * shelfX1[ch] + shelfC0 * smoothed);
        shelfY1[ch] = y;
        shelfX1[ch] = smoothed;
        oOut[c] = y;
    }
}

template <int kLanes>
[[gnu::always_inline]] inline void cAEMagicDistortion::ironTransformer::processBlock(int iFirst, int iFrames,
                                                                                     const float* iIn, float* oOut) {
    float fluxes[kChunk * kLanes], saturated[kChunk * kLanes];
    for (int k = 0; k < iFrames * kLanes; k += kLanes) fluxStep<kLanes>(iFirst, iIn + k, fluxes + k);
    AEAtanLanes::scaledAtanSpan(1.0, fluxes, saturated, iFrames * kLanes);
    for (int k = 0; k < iFrames * kLanes; k += kLanes) outputStep<kLanes>(iFirst, saturated + k, oOut + k);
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

    // Frames of kLanes interleaved channels (index k = frame * kLanes + channel), in passes:
    // each pass runs the parts of the stages that depend only on earlier passes, so its
    // recursions run side by side, and the arctangents between passes are evaluated together.
    float band[kChunk * kLanes], upper[kChunk * kLanes], lower[kChunk * kLanes], y[kChunk * kLanes];
    auto split = [&](int iStart, int iFrame, int k) {
        for (int c = 0; c < kLanes; ++c) {
            const float x = buffers[c][iStart + iFrame];
            const float lowStep = x - low[c];
            low[c] = low[c] + lowCoeff * (kStereo ? flushGuard(lowStep) : lowStep);
            const float withoutLow = x - low[c];
            const float highStep = withoutLow - high[c];
            high[c] = high[c] + highCoeff * (kStereo ? flushGuard(highStep) : highStep);
            band[k + c] = high[c];
            upper[k + c] = withoutLow - band[k + c];
            lower[k + c] = low[c];
        }
    };
    auto mix = [&](int iStart, int iFrame, int k) {
        const float share = wet.process(wetShare, 0);  // shared by both channels
        for (int c = 0; c < kLanes; ++c) {
            const float x = buffers[c][iStart + iFrame];
            const float z = distState[c] + flushGuard(y[k + c] - distState[c]) * distCoeff;
            distState[c] = z;
            buffers[c][iStart + iFrame] =
                (1.0f - share) * x + (share * distGain * z + (upper[k + c] + lower[k + c]) * (passGain * share));
        }
    };
    for (int start = 0; start < iFrames; start += kChunk) {
        const int frames = std::min(kChunk, iFrames - start);
        const int count = frames * kLanes;
        if constexpr (kShapeIndex == kBlend) {
            // 0.5 * (tube pair of (transformer of band) + air pressure of band)
            float flux[kChunk * kLanes], change[kChunk * kLanes], saturated[kChunk * kLanes], limited[kChunk * kLanes];
            float transformed[kChunk * kLanes], pressured[kChunk * kLanes];
            float d[kChunk * kLanes], e[kChunk * kLanes], v[kChunk * kLanes], s[kChunk * kLanes];
            for (int i = 0, k = 0; i < frames; ++i, k += kLanes) split(start, i, k);
            for (int k = 0; k < count; k += kLanes) {
                transformer.fluxStep<kLanes>(0, band + k, flux + k);
                air.inputStep<kLanes>(0, band + k, change + k, airMember.ring);
            }
            AEAtanLanes::scaledAtanSpan(1.0, flux, saturated, count);
            AEAtanLanes::scaledAtanSpan(static_cast<double>(air.inverseDelay), change, limited, count);
            for (int k = 0; k < count; k += kLanes) {
                transformer.outputStep<kLanes>(0, saturated + k, transformed + k);
                tube.inputStep<kLanes>(0, transformed + k, d + k, e + k, v + k, s + k);
                air.outputStep<kLanes>(0, limited + k, pressured + k);
            }
            compressNonPositive(v, s, count);
            for (int k = 0; k < count; k += kLanes) tube.firstStageStep<kLanes>(0, s + k, d + k, e + k, v + k, s + k);
            compressNonPositive(v, s, count);
            for (int i = 0, k = 0; i < frames; ++i, k += kLanes) {
                tube.secondStageStep<kLanes>(0, s + k, e + k, y + k);
                for (int c = 0; c < kLanes; ++c) y[k + c] = 0.5f * (y[k + c] + pressured[k + c]);
                mix(start, i, k);
            }
        } else {
            for (int i = 0, k = 0; i < frames; ++i, k += kLanes) split(start, i, k);
            if constexpr (kShapeIndex == kTubePair) tube.processBlock<kLanes>(0, frames, band, y);
            if constexpr (kShapeIndex == kAirPressure) air.processBlock<kLanes>(0, frames, band, y);
            if constexpr (kShapeIndex == kIronTransformer) transformer.processBlock<kLanes>(0, frames, band, y);
            for (int i = 0, k = 0; i < frames; ++i, k += kLanes) mix(start, i, k);
        }
    }

    fWet = wet;
    for (int c = 0; c < kLanes; ++c) {
        fLow[c] = low[c];
        fHigh[c] = high[c];
        fDistLPState[c] = distState[c];
    }
    if constexpr (kTube) tubeMember = tube;
    if constexpr (kShapeIndex == kBlend)
        airMember.takeStateFrom(air);  // the blend ran on the member's rings
    else if constexpr (kAir)
        airMember = air;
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
    // Only the stages of the shape that ran can have changed; the others were checked after
    // the last call that ran them.
    switch (fShape) {
        case kTubePair:
            if (!fTubeA.finite()) fTubeA.clear();
            break;
        case kAirPressure:
            if (!fAirA.finite()) fAirA.reset();
            break;
        case kIronTransformer:
            if (!fTransformerA.finite()) fTransformerA.clear();
            break;
        case kBlend:
            if (!fTubeB.finite()) fTubeB.clear();
            if (!fTransformerB.finite()) fTransformerB.clear();
            if (!fAirB.finite()) fAirB.reset();
            break;
        default: break;
    }
    ioSilent = false;
}

pAEPlug AEPlugs::createMagicDistortion() { return std::make_shared<cAEMagicDistortion>(); }
