// Single-band distortion plug: band split, four wave shapes, smoothing and mix.
#include "AESingleBandDistortion.h"

#include "AENonLinearDsp.h"
#include "AEPlugCreators.h"

#include <algorithm>
#include <cmath>

using AENonLinear::flushGuard;

namespace {

// Splits the input into low, band and high parts, bends the band with one of four curves, smooths
// it and sums it with the untouched parts and the dry input. Process refreshes the derived gains
// and coefficients through CalcInternals when a parameter, the rate or the block length has
// changed, then picks a loop specialised for the shape and for mono or stereo. The loops carry the
// filter memory in fLeft and fRight from call to call, and FinishCall tidies it afterwards. Bypass
// and a fully decayed silent input clear that memory instead.
constexpr float kLn10 = 2.3025851f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxRelativeFreq = 0.49999f;

// Step size of a one-pole low-pass: 1000 Hz at 44100 Hz gives 1 - exp(-0.1425), about 0.133. The
// frequency cap holds the result below about 0.957.
float onePoleCoeff(float iFreq, float iRate) {
    return 1.0f - expf(-kTwoPi * std::min(iFreq / iRate, kMaxRelativeFreq));
}

} // namespace

// Filter memory is cleared on each call, but the derived values are merely marked stale; Process
// recomputes them before the next audio.
void cAESingleBandDistortion::ResetAudio(float iSampleRate, int iBlockSize, bool iStereo) {
    // A rate that is not a positive number keeps the last good one.
    const float rate = (std::isfinite(iSampleRate) && iSampleRate > 0.0f) ? iSampleRate : fSampleRate;
    if (rate != fSampleRate || iBlockSize != fBlockLength) {
        fSampleRate = rate;
        fBlockLength = iBlockSize;
        fRecalculate = true;
    }
    fStereo = iStereo;
    ClearStates();
}

void cAESingleBandDistortion::ClearStates() {
    fLeft = sChannel{};
    fRight = sChannel{};
}

// Reads the parameters and fSampleRate and writes the derived members, so it must run after any
// change to them and before the sample loops. It leaves fRecalculate alone; Process clears that.
void cAESingleBandDistortion::CalcInternals() {
    const float rate = fSampleRate;
    fDryGain = 1.0f - 0.01f * fMix;
    fDistGain = expf(0.05f * fDistDB * kLn10) * fMix * 0.01f;
    fPassGain = expf(0.05f * fPassDB * kLn10) * fMix * 0.01f;
    // The band is multiplied by r before shaping and the output gains divide by r again: a
    // reference of -20 dB gives r = 10, so a band level of 0.1 meets the curve at 1.
    const float r = expf(-0.05f * fRefLevel * kLn10);
    fReferenceGain = r;
    fLowCoeff = onePoleCoeff(fLowFreq, rate);
    // The upper split is never placed below the lower one: with fLowFreq 2000 and fHighFreq 500,
    // both filters use 2000.
    fHighCoeff = 1.0f - expf(-kTwoPi * std::min(std::max(fLowFreq / rate, fHighFreq / rate), kMaxRelativeFreq));
    fDistLPCoeff = onePoleCoeff(fDistLP, rate);

    const float a = fAmount;
    // Constants that the chosen shape does not set stay 0 rather than keeping values from the
    // previous shape.
    fDrive = fBias = fOutputGain = fOutputOffset = 0.0f;
    switch (fShape) {
        case kDriveClamp: {
            // An amount of 0 gives k = 0.5 and 100 gives 25. The level correction below starts at
            // k = 1, where the root is exactly 1, so the gain does not jump there.
            const float k = 0.5f * expf(0.01f * a * 3.912023f);
            fDrive = k;
            fOutputGain = k >= 1.0f ? sqrtf(k / (3.0f * k - 2.0f)) / r : 1.0f / r;
            break;
        }
        case kBiasedSoft: {
            const float h = expf(-0.013f * a * 4.6051702f);
            fDrive = h;
            fBias = h / 3.0f;
            const float g = 1.7320508f * ((1.0f + h) * (1.0f + h)) / (3.0f + h) / r;
            fOutputGain = g;
            // This is the curve's own value for a zero band, g / 4, which Shape subtracts so that
            // the bias adds no constant level to silence.
            fOutputOffset = g * (h / 3.0f) / (h / 3.0f + h);
            break;
        }
        case kSineFold:
            fDrive = 0.2f * expf(0.01f * a * 2.4849067f) * r;
            fOutputGain = 0.707f / r;
            break;
        case kQuantise: {
            // The number of steps up to the reference level halves repeatedly as the amount rises:
            // 64 at 0, 8 at 50 and 1 at 100.
            const float m = expf((6.0f - 0.06f * a) * 0.6931472f);
            fDrive = m * r;
            fOutputGain = sqrtf(2.0f * m * m / ((2.0f * m + 1.0f) * (m + 1.0f))) / m / r;
            break;
        }
        default: break;
    }
}

template <int kShapeIndex>
inline float cAESingleBandDistortion::Shape(float iBand) const {
    if constexpr (kShapeIndex == kDriveClamp) {
        const float u = iBand * fReferenceGain;
        const float d = 1.0f - fabsf(u);
        // The boost fades out as the level nears 1: with fDrive 0.5, u = 0.5 becomes 0.5 * 1.125 =
        // 0.5625, while u = 1 stays 1. Strong drive overshoots, hence the clamp.
        return std::clamp(u * (1.0f + fDrive * (d * d)), -1.0f, 1.0f) * fOutputGain;
    } else if constexpr (kShapeIndex == kBiasedSoft) {
        const float o = iBand * fReferenceGain + fBias;
        return fOutputGain * o / (fabsf(o) + fDrive) - fOutputOffset;
    } else if constexpr (kShapeIndex == kSineFold) {
        // The quarter-turn offset puts silence on a zero of the polynomial: t = -0.25 gives (8 -
        // 24) * 0.0625 + 1 = 0. The curve swings between -1 at t = -0.5 and 1 at t = 0, so louder
        // bands fold back.
        const float phase = iBand * fDrive + 0.25f;
        const float t = fabsf(phase - truncf(phase)) - 0.5f;
        return ((fabsf(32.0f * t) - 24.0f) * (t * t) + 1.0f) * fOutputGain;
    } else {
        // truncf keeps a huge band value in float, where an integer conversion would overflow.
        return truncf(iBand * fDrive + copysignf(0.999f, iBand)) * fOutputGain;
    }
}

template <int kShapeIndex>
inline float cAESingleBandDistortion::ProcessSample(float iInput, sChannel& ioState) const {
    const float x = iInput;
    // The order matters: the second filter works on what the first leaves over, so low, band and
    // high add up to the input again.
    ioState.low = ioState.low + fLowCoeff * flushGuard(x - ioState.low);
    const float low = ioState.low;
    const float withoutLow = x - low;
    ioState.high = ioState.high + fHighCoeff * flushGuard(withoutLow - ioState.high);
    const float band = ioState.high;
    const float high = withoutLow - band;
    const float y = Shape<kShapeIndex>(band);
    const float z = ioState.distLP + (y - ioState.distLP) * fDistLPCoeff;
    ioState.distLP = flushGuard(z);
    return x * fDryGain + (z * fDistGain + (high + low) * fPassGain);
}

template <int kShapeIndex>
void cAESingleBandDistortion::ShapeMono(float* ioBuffer, int iFrames) {
    // Working on a local copy spares the loop from reloading members that a write through the
    // float buffer might otherwise have changed.
    sChannel state = fLeft;
    for (int i = 0; i < iFrames; ++i) ioBuffer[i] = ProcessSample<kShapeIndex>(ioBuffer[i], state);
    fLeft = state;
}

template <int kShapeIndex>
void cAESingleBandDistortion::ShapeStereo(float* ioLeft, float* ioRight, int iFrames) {
    sChannel left = fLeft, right = fRight;
    for (int i = 0; i < iFrames; ++i) {
        ioLeft[i] = ProcessSample<kShapeIndex>(ioLeft[i], left);
        ioRight[i] = ProcessSample<kShapeIndex>(ioRight[i], right);
    }
    fLeft = left;
    fRight = right;
}

void cAESingleBandDistortion::FinishCall(bool iMono) {
    for (sChannel* channel : {&fLeft, &fRight}) {
        channel->low = flushGuard(channel->low);
        channel->high = flushGuard(channel->high);
        // A non-finite input leaves non-finite states; start the next call from silence.
        if (!AENonLinear::isFiniteAll({channel->low, channel->high, channel->distLP})) *channel = sChannel{};
        if (iMono) break;
    }
    // Mono advances just the left state; copying it lets a later stereo call continue without a
    // jump on the right.
    if (iMono) fRight = fLeft;
}

void cAESingleBandDistortion::Process(int iFrames, bool iBypass, bool& ioSilent, float* ioLeft, float* ioRight) {
    if (iFrames <= 0) return;
    if (iFrames != fBlockLength) {
        fBlockLength = iFrames;
        CalcInternals();
    } else if (fRecalculate) {
        CalcInternals();
    }
    fRecalculate = false;

    if (iBypass) {
        ClearStates();
        return;
    }
    if (ioSilent) {
        bool decayed = true;
        // The tail must fade in both channels before work stops. A NaN state fails this test too,
        // so it goes on to FinishCall, which resets it.
        for (float s : {fLeft.low, fLeft.high, fLeft.distLP, fRight.low, fRight.high, fRight.distLP})
            decayed = decayed && fabsf(s) <= 1e-6f;
        if (decayed) {
            ClearStates();
            return;
        }
    }

    // Identical pointers mean mono. Running the stereo loop on them would distort the same buffer
    // twice.
    const bool mono = ioLeft == ioRight;
    switch (fShape) {
        // The template numbers must match the eShape values. Choosing here, once per block, keeps
        // the choice out of the sample loop.
        case kDriveClamp: mono ? ShapeMono<0>(ioLeft, iFrames) : ShapeStereo<0>(ioLeft, ioRight, iFrames); break;
        case kBiasedSoft: mono ? ShapeMono<1>(ioLeft, iFrames) : ShapeStereo<1>(ioLeft, ioRight, iFrames); break;
        case kSineFold: mono ? ShapeMono<2>(ioLeft, iFrames) : ShapeStereo<2>(ioLeft, ioRight, iFrames); break;
        case kQuantise: mono ? ShapeMono<3>(ioLeft, iFrames) : ShapeStereo<3>(ioLeft, ioRight, iFrames); break;
        default: return;
    }
    FinishCall(mono);
    ioSilent = false;
}

pAEPlug AEPlugs::createSingleBandDistortion() { return std::make_shared<cAESingleBandDistortion>(); }
