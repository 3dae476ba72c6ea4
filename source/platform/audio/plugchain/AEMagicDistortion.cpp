// Magic distortion plug: band split, analogue stage models (tube pair, air pressure, iron
// transformer) and a smoothed wet mix.
#include "AEMagicDistortion.h"

#include "AEAtanLanes.h"
#include "AENonLinearDsp.h"
#include "AEPlugCreators.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void cAEMagicDistortion::sSmoother::clear() { y1[0] = y1[1] = x1[0] = x1[1] = 0.0f; }

bool cAEMagicDistortion::sSmoother::finite() const { return isFiniteAll({y1[0], y1[1], x1[0], x1[1]}); }

void cAEMagicDistortion::sDCBlocker::setup(float iRate, float iFreq) {
    p = poleOf(iFreq, iRate);
    h = (1.0f + p) * 0.5f;
    nh = -h;
}

void cAEMagicDistortion::sDCBlocker::clear() { y1[0] = y1[1] = x1[0] = x1[1] = 0.0f; }

bool cAEMagicDistortion::sDCBlocker::finite() const { return isFiniteAll({y1[0], y1[1], x1[0], x1[1]}); }

//==== the stages, both channels side by side ====
// The stages' states are loaded into vectors of four floats, channel c in lane c (lanes
// beyond the channels hold zeros, which stay zero), and each step runs the scalar formula
// lane by lane: single-precision operations in the same order, so every channel's result is
// bit for bit the scalar one.

namespace {

using tLanes = float __attribute__((vector_size(16)));

inline tLanes splat(float iValue) { return tLanes{iValue, iValue, iValue, iValue}; }

// flushGuard of every lane.
inline tLanes flushLanes(tLanes iValue) { return AENonLinear::flushGuardOf(iValue); }

// Channels iFirst .. iFirst + kLanes - 1 of a two-channel state, in lanes 0 .. kLanes - 1.
template <int kLanes>
inline tLanes gather(const float (&iState)[2], int iFirst) {
    if constexpr (kLanes == 2) return tLanes{iState[0], iState[1], 0.0f, 0.0f};
    return tLanes{iState[iFirst], 0.0f, 0.0f, 0.0f};
}

template <int kLanes>
inline void scatter(float (&oState)[2], int iFirst, tLanes iValue) {
    for (int c = 0; c < kLanes; ++c) oState[iFirst + c] = iValue[c];
}

// One frame of kLanes interleaved values.
template <int kLanes>
inline tLanes loadFrame(const float* iFrom) {
#if defined(__SSE2__)
    // One load of the lanes that exist (a wider load after a narrower store would stall).
    if constexpr (kLanes == 2) return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(iFrom)));
    return _mm_load_ss(iFrom);
#else
    tLanes v = {};
    std::memcpy(&v, iFrom, sizeof(float) * kLanes);
    return v;
#endif
}

template <int kLanes>
inline void storeFrame(float* oTo, tLanes iValue) {
    std::memcpy(oTo, &iValue, sizeof(float) * kLanes);
}

struct cSmootherLanes {
    tLanes p, k, k2, y1, x1;
    template <int kLanes> void load(const cAEMagicDistortion::sSmoother& iFrom, int iFirst) {
        p = splat(iFrom.p);
        k = splat(iFrom.k);
        k2 = splat(iFrom.k2);
        y1 = gather<kLanes>(iFrom.y1, iFirst);
        x1 = gather<kLanes>(iFrom.x1, iFirst);
    }
    template <int kLanes> void store(cAEMagicDistortion::sSmoother& oTo, int iFirst) const {
        scatter<kLanes>(oTo.y1, iFirst, y1);
        scatter<kLanes>(oTo.x1, iFirst, x1);
    }
    tLanes step(tLanes iInput) {
        const tLanes y = p * y1 + (k2 * x1 + k * iInput);
        y1 = y;
        x1 = iInput;
        return y;
    }
};

struct cDCBlockerLanes {
    tLanes p, h, nh, y1, x1;
    template <int kLanes> void load(const cAEMagicDistortion::sDCBlocker& iFrom, int iFirst) {
        p = splat(iFrom.p);
        h = splat(iFrom.h);
        nh = splat(iFrom.nh);
        y1 = gather<kLanes>(iFrom.y1, iFirst);
        x1 = gather<kLanes>(iFrom.x1, iFirst);
    }
    template <int kLanes> void store(cAEMagicDistortion::sDCBlocker& oTo, int iFirst) const {
        scatter<kLanes>(oTo.y1, iFirst, y1);
        scatter<kLanes>(oTo.x1, iFirst, x1);
    }
    tLanes step(tLanes iInput) {  // the flushed output is also the state
        const tLanes y = flushLanes(p * y1 + (h * iInput + nh * x1));
        y1 = y;
        x1 = iInput;
        return y;
    }
};

// Each tube stage inverts: one polarity passes linearly (-v for v > 0), the other is
// compressed (atan(-v)). ioShaped holds the shaped values -v: only those not below zero
// (v <= 0, or NaN) are gathered, their arctangents evaluated together and put back.
void compressNonNegative(float* ioShaped, int iCount) {
    float gathered[cAEMagicDistortion::kChunk * 2] = {}, limited[cAEMagicDistortion::kChunk * 2];
    int picked[cAEMagicDistortion::kChunk * 2];
    int count = 0;
    for (int k = 0; k < iCount; ++k) {
        picked[count] = k;
        gathered[count] = ioShaped[k];
        count += ioShaped[k] < 0.0f ? 0 : 1;
    }
    AEAtanLanes::scaledAtanSpan(1.0, gathered, limited, count);
    for (int j = 0; j < count; ++j) ioShaped[picked[j]] = limited[j];
}

// The tube pair in three steps, with the compression of each tube stage between them.
struct cTubeLanes {
    cDCBlockerLanes dc1, dc2;
    cSmootherLanes output, drive, outputGain;
    tLanes c, g;
    template <int kLanes> void load(const cAEMagicDistortion::tubePair& iFrom, int iFirst) {
        dc1.load<kLanes>(iFrom.dc1, iFirst);
        dc2.load<kLanes>(iFrom.dc2, iFirst);
        output.load<kLanes>(iFrom.output, iFirst);
        drive.load<kLanes>(iFrom.drive, iFirst);
        outputGain.load<kLanes>(iFrom.outputGain, iFirst);
        c = splat(iFrom.c);
        g = splat(iFrom.g);
    }
    template <int kLanes> void store(cAEMagicDistortion::tubePair& oTo, int iFirst) const {
        dc1.store<kLanes>(oTo.dc1, iFirst);
        dc2.store<kLanes>(oTo.dc2, iFirst);
        output.store<kLanes>(oTo.output, iFirst);
        drive.store<kLanes>(oTo.drive, iFirst);
        outputGain.store<kLanes>(oTo.outputGain, iFirst);
    }
    // oShaped: the first stage's input before its compression.
    void input(tLanes iInput, tLanes& oDrive, tLanes& oGain, tLanes& oShaped) {
        oDrive = drive.step(c);
        oGain = outputGain.step(g);
        oShaped = -(iInput * oDrive);
    }
    // The first stage's output, and the second stage's input before its compression.
    tLanes firstStage(tLanes iShaped, tLanes iDrive, tLanes iGain) {
        const tLanes stage1 = dc1.step(iShaped * iGain);
        return -(iDrive * stage1);
    }
    tLanes secondStage(tLanes iShaped, tLanes iGain) {
        const tLanes stage2 = dc2.step(iShaped * iGain);
        return output.step(stage2);
    }
};

// The ring of the air pressure's delay, both channels side by side: a local copy rotated so
// that both channels' write positions are the same (slot j holds the channel's slot
// position + j).
struct cAirRing {
    static constexpr uint32_t kMask = cAEMagicDistortion::airPressure::kRingSize - 1;
    tLanes slots[cAEMagicDistortion::airPressure::kRingSize];
    template <int kLanes> void load(const cAEMagicDistortion::airPressure& iFrom, int iFirst) {
        for (uint32_t j = 0; j <= kMask; ++j) {
            tLanes slot = {};
            for (int c = 0; c < kLanes; ++c) slot[c] = iFrom.ring[iFirst + c][(iFrom.position[iFirst + c] + j) & kMask];
            slots[j] = slot;
        }
    }
    // iAdvance: how far the local write position has moved.
    template <int kLanes> void store(cAEMagicDistortion::airPressure& oTo, int iFirst, uint32_t iAdvance) const {
        for (int c = 0; c < kLanes; ++c) {
            const uint32_t start = oTo.position[iFirst + c];
            for (uint32_t j = 0; j <= kMask; ++j) oTo.ring[iFirst + c][(start + j) & kMask] = slots[j][c];
            oTo.position[iFirst + c] = (start + iAdvance) & kMask;
        }
    }
};

// The air pressure before and after its arctangent, on a ring of its own (kept apart so
// that the rest of the state can live in registers).
struct cAirLanes {
    static constexpr uint32_t kMask = cAEMagicDistortion::airPressure::kRingSize - 1;
    tLanes integrator, drive, outputGain, leak;
    cDCBlockerLanes dc;
    cSmootherLanes driveSmooth, outputGainSmooth, leakSmooth;
    tLanes* ring = nullptr;
    uint32_t position = 0;
    uint32_t whole = 0;
    float f = 0.0f;
    template <int kLanes> void load(const cAEMagicDistortion::airPressure& iFrom, int iFirst, cAirRing& ioRing) {
        ioRing.load<kLanes>(iFrom, iFirst);
        ring = ioRing.slots;
        integrator = gather<kLanes>(iFrom.integrator, iFirst);
        drive = splat(iFrom.drive);
        outputGain = splat(iFrom.outputGain);
        leak = splat(iFrom.leak);
        dc.load<kLanes>(iFrom.dc, iFirst);
        driveSmooth.load<kLanes>(iFrom.driveSmooth, iFirst);
        outputGainSmooth.load<kLanes>(iFrom.outputGainSmooth, iFirst);
        leakSmooth.load<kLanes>(iFrom.leakSmooth, iFirst);
        position = 0;
        whole = static_cast<uint32_t>(iFrom.delay);
        f = iFrom.delay - static_cast<float>(whole);
    }
    template <int kLanes> void store(cAEMagicDistortion::airPressure& oTo, int iFirst, const cAirRing& iRing) const {
        iRing.store<kLanes>(oTo, iFirst, position);
        scatter<kLanes>(oTo.integrator, iFirst, integrator);
        dc.store<kLanes>(oTo.dc, iFirst);
        driveSmooth.store<kLanes>(oTo.driveSmooth, iFirst);
        outputGainSmooth.store<kLanes>(oTo.outputGainSmooth, iFirst);
        leakSmooth.store<kLanes>(oTo.leakSmooth, iFirst);
    }
    // The change of the driven signal against its value one delay ago (four-point
    // interpolation in the ring).
    tLanes input(tLanes iInput) {
        const tLanes v = iInput * driveSmooth.step(drive);
        position = (position + 1) & kMask;
        ring[position] = v;
        const uint32_t r = position - whole;
        const tLanes p1 = ring[r & kMask];
        const tLanes p2 = ring[(r - 1) & kMask];
        // Below one sample of delay there is no value newer than the one just written: the
        // first tap is extrapolated from the two newest instead of wrapping round to the oldest.
        const tLanes p0 = whole > 0 ? ring[(r + 1) & kMask] : 2.0f * p1 - p2;
        const tLanes p3 = ring[(r - 2) & kMask];
        const tLanes w =
            p1 + 0.5f * f *
                     ((p2 - p0) +
                      f * (((4.0f * p2 - 5.0f * p1) + 2.0f * p0 - p3) + f * (3.0f * p1 - 3.0f * p2 + p3 - p0)));
        return v - w;
    }
    // iLimited: float(1/D * atan(change)), the change the driven signal may make per sample.
    tLanes output(tLanes iLimited) {
        integrator = integrator + iLimited;
        integrator = leakSmooth.step(leak) * integrator;
        const tLanes y = outputGainSmooth.step(outputGain) * integrator;
        return dc.step(y);
    }
};

// The iron transformer before and after its arctangent.
struct cTransformerLanes {
    tLanes flux, previousSaturated, drive, outputGain, leak;
    cSmootherLanes highCut, driveSmooth, outputGainSmooth, leakSmooth;
    tLanes shelfPole, shelfC0, shelfC1, shelfY1, shelfX1;
    template <int kLanes> void load(const cAEMagicDistortion::ironTransformer& iFrom, int iFirst) {
        flux = gather<kLanes>(iFrom.flux, iFirst);
        previousSaturated = gather<kLanes>(iFrom.previousSaturated, iFirst);
        drive = splat(iFrom.drive);
        outputGain = splat(iFrom.outputGain);
        leak = splat(iFrom.leak);
        highCut.load<kLanes>(iFrom.highCut, iFirst);
        driveSmooth.load<kLanes>(iFrom.driveSmooth, iFirst);
        outputGainSmooth.load<kLanes>(iFrom.outputGainSmooth, iFirst);
        leakSmooth.load<kLanes>(iFrom.leakSmooth, iFirst);
        shelfPole = splat(iFrom.shelfPole);
        shelfC0 = splat(iFrom.shelfC0);
        shelfC1 = splat(iFrom.shelfC1);
        shelfY1 = gather<kLanes>(iFrom.shelfY1, iFirst);
        shelfX1 = gather<kLanes>(iFrom.shelfX1, iFirst);
    }
    template <int kLanes> void store(cAEMagicDistortion::ironTransformer& oTo, int iFirst) const {
        scatter<kLanes>(oTo.flux, iFirst, flux);
        scatter<kLanes>(oTo.previousSaturated, iFirst, previousSaturated);
        highCut.store<kLanes>(oTo.highCut, iFirst);
        driveSmooth.store<kLanes>(oTo.driveSmooth, iFirst);
        outputGainSmooth.store<kLanes>(oTo.outputGainSmooth, iFirst);
        leakSmooth.store<kLanes>(oTo.leakSmooth, iFirst);
        scatter<kLanes>(oTo.shelfY1, iFirst, shelfY1);
        scatter<kLanes>(oTo.shelfX1, iFirst, shelfX1);
    }
    tLanes fluxStep(tLanes iInput) {
        flux = leakSmooth.step(leak) * (driveSmooth.step(drive) * iInput + flux);
        return flux;
    }
    // iSaturated: float(atan(flux)).
    tLanes output(tLanes iSaturated) {
        const tLanes d = iSaturated - previousSaturated;
        previousSaturated = iSaturated;
        const tLanes o = outputGainSmooth.step(outputGain) * d;
        const tLanes smoothed = highCut.step(o);
        const tLanes y = shelfPole * shelfY1 + (shelfC1 * shelfX1 + shelfC0 * smoothed);
        shelfY1 = y;
        shelfX1 = smoothed;
        return y;
    }
};

} // namespace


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
    cTubeLanes lanes;
    lanes.load<1>(*this, iChannel);
    tLanes drive, gain, shaped;
    lanes.input(tLanes{iInput, 0.0f, 0.0f, 0.0f}, drive, gain, shaped);
    float value = shaped[0];
    compressNonNegative(&value, 1);
    shaped = lanes.firstStage(tLanes{value, 0.0f, 0.0f, 0.0f}, drive, gain);
    value = shaped[0];
    compressNonNegative(&value, 1);
    const float y = lanes.secondStage(tLanes{value, 0.0f, 0.0f, 0.0f}, gain)[0];
    lanes.store<1>(*this, iChannel);
    return y;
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
    cAirRing ring;
    cAirLanes lanes;
    lanes.load<1>(*this, iChannel, ring);
    const float change = lanes.input(tLanes{iInput, 0.0f, 0.0f, 0.0f})[0];
    float limited;
    AEAtanLanes::scaledAtan<1>(static_cast<double>(inverseDelay), &change, &limited);
    const float y = lanes.output(tLanes{limited, 0.0f, 0.0f, 0.0f})[0];
    lanes.store<1>(*this, iChannel, ring);
    return y;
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
    cTransformerLanes lanes;
    lanes.load<1>(*this, iChannel);
    const float flux = lanes.fluxStep(tLanes{iInput, 0.0f, 0.0f, 0.0f})[0];
    float saturated;
    AEAtanLanes::atan<1>(&flux, &saturated);
    const float y = lanes.output(tLanes{saturated, 0.0f, 0.0f, 0.0f})[0];
    lanes.store<1>(*this, iChannel);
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

// One call of a shape over kLanes channels (1: the mono buffer, 2: left and right side by
// side in the lanes of one vector). Every state the passes touch is a local copy, written
// back at the end: stores to the audio buffers cannot alias locals, so the states stay in
// registers.
template <int kShapeIndex, int kLanes>
void cAEMagicDistortion::RunShape(float* ioLeft, float* ioRight, int iFrames) {
    constexpr bool kStereo = kLanes == 2;
    tubePair& tubeMember = kShapeIndex == kTubePair ? fTubeA : fTubeB;
    airPressure& airMember = kShapeIndex == kAirPressure ? fAirA : fAirB;
    ironTransformer& transformerMember = kShapeIndex == kIronTransformer ? fTransformerA : fTransformerB;
    constexpr bool kTube = kShapeIndex == kTubePair || kShapeIndex == kBlend;
    constexpr bool kAir = kShapeIndex == kAirPressure || kShapeIndex == kBlend;
    constexpr bool kTransformer = kShapeIndex == kIronTransformer || kShapeIndex == kBlend;
    cTubeLanes tube;
    cAirRing airRing;
    cAirLanes air;
    cTransformerLanes transformer;
    if constexpr (kTube) tube.load<kLanes>(tubeMember, 0);
    if constexpr (kAir) air.load<kLanes>(airMember, 0, airRing);
    if constexpr (kTransformer) transformer.load<kLanes>(transformerMember, 0);

    // The wet share's smoother is shared by both channels.
    const float wetP = fWet.p, wetK = fWet.k, wetK2 = fWet.k2;
    float wetY1 = fWet.y1[0], wetX1 = fWet.x1[0];
    tLanes low = gather<kLanes>(fLow, 0), high = gather<kLanes>(fHigh, 0), distState = gather<kLanes>(fDistLPState, 0);
    const float lowCoeff = fLowCoeff, highCoeff = fHighCoeff, distCoeff = fDistLPCoeff;
    const float wetShare = fWetShare, distGain = fDistGain, passGain = fPassGain;

    auto readFrame = [&](int iAt) {
        if constexpr (kStereo) return tLanes{ioLeft[iAt], ioRight[iAt], 0.0f, 0.0f};
        return tLanes{ioLeft[iAt], 0.0f, 0.0f, 0.0f};
    };
    // The band for the stages; oPassing: the parts outside it, mixed back unchanged.
    auto split = [&](tLanes iX, tLanes& oPassing) {
        const tLanes lowStep = iX - low;
        low = low + lowCoeff * (kStereo ? flushLanes(lowStep) : lowStep);
        const tLanes withoutLow = iX - low;
        const tLanes highStep = withoutLow - high;
        high = high + highCoeff * (kStereo ? flushLanes(highStep) : highStep);
        const tLanes upper = withoutLow - high;
        oPassing = upper + low;
        return high;
    };
    auto mix = [&](int iAt, tLanes iDistorted, tLanes iPassing) {
        const float share = wetP * wetY1 + (wetK2 * wetX1 + wetK * wetShare);
        wetY1 = share;
        wetX1 = wetShare;
        const tLanes x = readFrame(iAt);
        const tLanes z = distState + flushLanes(iDistorted - distState) * distCoeff;
        distState = z;
        const tLanes y = (1.0f - share) * x + (share * distGain * z + iPassing * (passGain * share));
        ioLeft[iAt] = y[0];
        if constexpr (kStereo) ioRight[iAt] = y[1];
    };

    // Passes over a chunk: each runs the parts of the stages that depend only on earlier
    // passes, so its recursions run side by side, and the arctangents between passes (kLanes
    // interleaved values per frame) are evaluated together.
    tLanes passing[kChunk], drive[kChunk], gain[kChunk], pressured[kChunk];
    float first[kChunk * kLanes], firstOut[kChunk * kLanes];
    for (int start = 0; start < iFrames; start += kChunk) {
        const int frames = std::min(kChunk, iFrames - start);
        const int count = frames * kLanes;
        if constexpr (kShapeIndex == kBlend) {
            // 0.5 * (tube pair of (transformer of band) + air pressure of band), in four
            // passes with arctangents between them. The chunk runs as two halves a pass
            // apart: the second half's pass n runs in one loop with the first half's pass
            // n + 1, so two passes' recursions are in flight at once. Every stage still sees
            // its frames in order. The passes are forced inline, so that the states stay in
            // registers.
            float flux[kChunk * kLanes], saturated[kChunk * kLanes], change[kChunk * kLanes];
            float limited[kChunk * kLanes], shaped[kChunk * kLanes];
            auto pass1 = [&](int i) __attribute__((always_inline)) {
                const tLanes band = split(readFrame(start + i), passing[i]);
                storeFrame<kLanes>(flux + i * kLanes, transformer.fluxStep(band));
                storeFrame<kLanes>(change + i * kLanes, air.input(band));
            };
            auto limit = [&](int iFrom, int iTo) {
                const int at = iFrom * kLanes, values = (iTo - iFrom) * kLanes;
                AEAtanLanes::scaledAtanSpan(1.0, flux + at, saturated + at, values);
                AEAtanLanes::scaledAtanSpan(static_cast<double>(airMember.inverseDelay), change + at, limited + at,
                                            values);
            };
            auto pass2 = [&](int i) __attribute__((always_inline)) {
                const tLanes transformed = transformer.output(loadFrame<kLanes>(saturated + i * kLanes));
                tLanes toTube;
                tube.input(transformed, drive[i], gain[i], toTube);
                storeFrame<kLanes>(shaped + i * kLanes, toTube);
                pressured[i] = air.output(loadFrame<kLanes>(limited + i * kLanes));
            };
            auto compress = [&](int iFrom, int iTo) {
                compressNonNegative(shaped + iFrom * kLanes, (iTo - iFrom) * kLanes);
            };
            auto pass3 = [&](int i) __attribute__((always_inline)) {
                storeFrame<kLanes>(shaped + i * kLanes,
                                   tube.firstStage(loadFrame<kLanes>(shaped + i * kLanes), drive[i], gain[i]));
            };
            auto pass4 = [&](int i) __attribute__((always_inline)) {
                const tLanes y = tube.secondStage(loadFrame<kLanes>(shaped + i * kLanes), gain[i]);
                mix(start + i, 0.5f * (y + pressured[i]), passing[i]);
            };
            const int half = frames / 2;  // the second half has the odd frame
            auto together = [&](auto&& iFirstHalfPass, auto&& iSecondHalfPass) __attribute__((always_inline)) {
                for (int i = 0; i < half; ++i) {
                    iFirstHalfPass(i);
                    iSecondHalfPass(half + i);
                }
                if (frames - half > half) iSecondHalfPass(frames - 1);
            };
            for (int i = 0; i < half; ++i) pass1(i);
            limit(0, half);
            together(pass2, pass1);
            compress(0, half);
            limit(half, frames);
            together(pass3, pass2);
            compress(0, half);
            compress(half, frames);
            together(pass4, pass3);
            compress(half, frames);
            for (int i = half; i < frames; ++i) pass4(i);
        } else if constexpr (kShapeIndex == kTubePair) {
            for (int i = 0; i < frames; ++i) {
                const tLanes band = split(readFrame(start + i), passing[i]);
                tLanes shaped;
                tube.input(band, drive[i], gain[i], shaped);
                storeFrame<kLanes>(first + i * kLanes, shaped);
            }
        } else if constexpr (kShapeIndex == kAirPressure) {
            for (int i = 0; i < frames; ++i)
                storeFrame<kLanes>(first + i * kLanes, air.input(split(readFrame(start + i), passing[i])));
            AEAtanLanes::scaledAtanSpan(static_cast<double>(airMember.inverseDelay), first, firstOut, count);
            for (int i = 0; i < frames; ++i)
                mix(start + i, air.output(loadFrame<kLanes>(firstOut + i * kLanes)), passing[i]);
        } else {
            for (int i = 0; i < frames; ++i)
                storeFrame<kLanes>(first + i * kLanes, transformer.fluxStep(split(readFrame(start + i), passing[i])));
            AEAtanLanes::scaledAtanSpan(1.0, first, firstOut, count);
            for (int i = 0; i < frames; ++i)
                mix(start + i, transformer.output(loadFrame<kLanes>(firstOut + i * kLanes)), passing[i]);
        }
        if constexpr (kShapeIndex == kTubePair) {
            compressNonNegative(first, count);
            for (int i = 0; i < frames; ++i)
                storeFrame<kLanes>(first + i * kLanes,
                                   tube.firstStage(loadFrame<kLanes>(first + i * kLanes), drive[i], gain[i]));
            compressNonNegative(first, count);
            for (int i = 0; i < frames; ++i)
                mix(start + i, tube.secondStage(loadFrame<kLanes>(first + i * kLanes), gain[i]), passing[i]);
        }
    }

    fWet.y1[0] = wetY1;
    fWet.x1[0] = wetX1;
    scatter<kLanes>(fLow, 0, low);
    scatter<kLanes>(fHigh, 0, high);
    scatter<kLanes>(fDistLPState, 0, distState);
    if constexpr (kTube) tube.store<kLanes>(tubeMember, 0);
    if constexpr (kAir) air.store<kLanes>(airMember, 0, airRing);
    if constexpr (kTransformer) transformer.store<kLanes>(transformerMember, 0);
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
