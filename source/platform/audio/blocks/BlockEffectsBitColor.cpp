// The bit-colour degrader block ("cBitColor"): band-limits its input, holds it at a slowly
// modulated rate through a 32-entry feedback ring per channel, quantises the held values to a
// continuously variable bit depth with an adjustable rounding bias, smooths the steps with a
// slew limiter and a one-pole low-pass, and mixes the result with the dry signal. With "Focus"
// on only the band between the filters is degraded; with it off the whole signal is, through
// steeper filters with a make-up gain that open as the degradation becomes light.
// Invariant: ring entries hold the sample plus 1 (a ring of 1.0 is silence); a disabled block
// leaves every state untouched, and so does a silent input once what the block held of earlier
// sound has rung out.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

constexpr int32_t kRingSize = 32;  // a power of two: indices wrap by masking
constexpr int32_t kRingMask = kRingSize - 1;
constexpr float kMaxHoldIncrement = 8.0f;  // at most 8 entries per frame: the ring never laps in one
constexpr float kFloor = 1e-9f;
constexpr float kTwoPi = 6.2831855f;

// The three-point curve through (0, 0), (0.5, m) and (1, 1).
inline float curve3(float iX, float iM) noexcept { return iM * iX / ((1.0f - iM) + (2.0f * iM - 1.0f) * iX); }

// 0 below iLo, 1 above iHi, linear between.
inline float ramp(float iValue, float iLo, float iHi) noexcept {
    if (iValue < iLo) return 0.0f;
    if (iValue > iHi) return 1.0f;
    return (iValue - iLo) / (iHi - iLo);
}

// A parameter with a meta spec as this block reads it: the normalised value limited to 0..1
// (NaN: the spec's default), its scaled value, and whether a change notice arrived since the
// block last asked (the parameter's second cache flag, cleared by every notice).
struct cMetaParam {
    Model::cFloatParam fParam;
    float fDefault = 0.0f;

    void bind(const cCreateArguments& iArgs, const char* iName, const std::string& iSpec, float iDefault) {
        fDefault = iDefault;
        initParamAndState(fParam, iArgs, iName, iSpec);
    }
    float normalised() noexcept { return sanitize(fParam.get(), 0.0f, 1.0f, fDefault); }
    // The scale law at iNormalised, limited to [iLo, iHi] (NaN: iFallback).
    float scaled(float iNormalised, float iLo, float iHi, float iFallback) const noexcept {
        return sanitize(fParam.fMeta.fScaleData.scale(iNormalised), iLo, iHi, iFallback);
    }
    bool takeChanged() noexcept {
        const bool changed = !fParam.fDisplayValid;
        fParam.fDisplayValid = true;
        return changed;
    }
    // How far the degradation has opened: 0 up to the middle of the range, 1 at its light end.
    float open() noexcept {
        const Model::cScaleTypeData& data = fParam.fMeta.fScaleData;
        const float value = normalised();
        const float o = data.fMin < data.fMax ? value : 1.0f - value;
        if (o < 0.5f) return 0.0f;
        if (o > 1.0f) return 1.0f;
        return 2.0f * (o - 0.5f);
    }
};

// audio thread: 64 low-pass steps toward iTarget. Once a step leaves the state as it was, every
// later step would too (the same inputs), so the rest of the batch takes that value.
void smoothBatch(const cOnePoleCoeffs& iSection, float iTarget, float& ioState, float* oValues) noexcept {
    int32_t i = 0;
    for (; i < kBatchFrames; ++i) {
        const float before = ioState;
        oValues[i] = iSection.lowPass(iTarget, ioState);
        if (ioState == before) break;
    }
    for (++i; i < kBatchFrames; ++i) oValues[i] = ioState;
}

struct cBitColorChannel {
    float fHighPassIn[2] = {0.0f, 0.0f};
    float fHighPassOut[2] = {0.0f, 0.0f};
    float fLowPass[2] = {0.0f, 0.0f};
    float fCounter = 0.0f;
    int32_t fIndex = 0;
    float fRing[kRingSize] = {};
    float fSlew = 0.0f;
    float fSmooth = 0.0f;

    // What the filters and the smoothers hold of earlier sound, added to ioWatch.
    void addStates(cRingWatch& ioWatch) const noexcept {
        for (const float state : {fHighPassIn[0], fHighPassIn[1], fHighPassOut[0], fHighPassOut[1], fLowPass[0],
                                  fLowPass[1], fSlew, fSmooth})
            ioWatch.add(state);
    }
    // Whether the ring still rings: an entry that the quantiser does not take to 0 and that
    // the next write on a silent input (at iFeedback) would change. Entries only shrink
    // towards silence as they are written over; one that a write leaves as it is stands for
    // good (with a feedback of 1, or near 1 + 2^-23 where the feedback times a step rounds
    // back to the same entry), and a ring of such entries has ended.
    bool ringMoves(float iQuiet, float iFeedback) const noexcept {
        for (const float entry : fRing)
            if (!(std::fabs(entry - 1.0f) < iQuiet) && 1.0f + iFeedback * (entry - 1.0f) != entry) return true;
        return false;
    }

    void reset(float iCounter) noexcept {
        fHighPassIn[0] = fHighPassIn[1] = fHighPassOut[0] = fHighPassOut[1] = 0.0f;
        fLowPass[0] = fLowPass[1] = 0.0f;
        fCounter = iCounter;
        fIndex = 0;
        for (float& entry : fRing) entry = 1.0f;
        fSlew = 0.0f;
        fSmooth = 0.0f;
    }
};

// What the frames of one batch share.
struct cBatchSettings {
    float fHoldIncrement;  // h
    float fFeedback;
    float fCompensation;  // k
    float fLevels, fStep, fOutputLevel;  // levels, 1 / levels, L
    float fBias;  // r
    float fSpeed;  // interpolation speed
    float fSlewMax;
    float fSmoothing;
    float fFocus;
    const float* fMix;   // per frame
    const float* fGain;  // per frame
};

class cBitColorBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cBitColorBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): a reset counter change resets
    // the block at its next batch.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the soft reset, at once.
    void restart() noexcept override;

private:
    // audio thread: rings silent, counters, filters and smoothers to their start.
    void resetParams() noexcept;
    float bitDepthTarget() noexcept;
    // audio thread: the frames of one batch, the channels side by side in each frame.
    template <bool kSteep, int32_t kChannels>
    void runFrames(cAudioBatchBuffer& ioBuffer, const cBatchSettings& iSettings) noexcept;

    Model::cFloatWrap fEnable, fMix;
    cMetaParam fFilterLo, fFilterHi, fDegradeSR, fBitDepth, fRoundError, fStereo, fFocus;
    Model::cFloatWrap fDegradeModRate, fDegradeModDepth, fAliasSmoothing, fAA2, fAA3, fFeedback;

    cSampleRateGuard fRate;
    cOnePoleCoeffs fBitsSection, fRateSection, fGainSection, fMixSection;  // A, B, C, D
    float fBitsState = 5.0f, fRateState = 0.5f, fGainState = 1.0f, fMixState = 1.0f;
    cOnePoleCoeffs fLowSection, fHighSection;  // the high-pass and the low-pass stages
    cBitColorChannel fChannels[2];
    float fPreviousOpen = -1.0f;  // F of the previous batch
    float fLowPosition = 0.0f, fHighPosition = 1.0f;
    float fModPhase = 0.0f;
    // Values derived once per change of their inputs (-1: compute at the next batch).
    float fCachedRate = -1.0f, fCachedModDepth = -1.0f, fLo4 = 0.0f, fHi4 = 0.0f;
    float fCachedHoldBase = -1.0f, fHoldIncrement = 0.0f;
    float fCachedBits = -1.0f, fLevels = 1.0f, fStep = 1.0f, fOutputLevel = 1.0f;
    float fCachedCutoff = -1.0f, fSmoothing = 1.0f;
    int32_t fResetCounterId = -1;
    bool fResetPending = false;
    bool fRinging = false;  // processed sound since what it held last died away
    cRingWatch fStatesRing;
    float fBias = 0.5f;  // the quantiser's rounding bias in the last processed batch
};

cBitColorBlock::cBitColorBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fMix, fArgs, "Mix", 1.0f);
    fFilterLo.bind(fArgs, "FilterLo", Model::metaSpec(0.0f, Model::kScale_Log, 20.0f, 20000.0f, 0.5f, nullptr), 0.0f);
    fFilterHi.bind(fArgs, "FilterHi", Model::metaSpec(1.0f, Model::kScale_Log, 20.0f, 20000.0f, 0.5f, nullptr), 1.0f);
    fDegradeSR.bind(fArgs, "DegradeSR", Model::metaSpecFit3(10.0f, 200.0f, 44100.0f, 0.5f, nullptr), 0.5f);
    fBitDepth.bind(fArgs, "BitDepth", Model::metaSpecFit3(1.0f, 5.0f, 24.0f, 0.5f, nullptr), 0.5f);
    fRoundError.bind(fArgs, "RoundError", Model::metaSpec(0.5f, Model::kScale_Bipolar, 0.0f, 1.0f, 0.5f, nullptr),
                     0.5f);
    fStereo.bind(fArgs, "Stereo", Model::metaSpec(1.0f, Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr), 1.0f);
    fFocus.bind(fArgs, "Focus", Model::metaSpec(1.0f, Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr), 1.0f);
    initWrapParamAndState(fDegradeModRate, fArgs, "DegradeModRate", 0.1f);
    initWrapParamAndState(fDegradeModDepth, fArgs, "DegradeModDepth", 0.1f);
    initWrapParamAndState(fAliasSmoothing, fArgs, "AliasSmoothing", 0.0f);
    initWrapParamAndState(fAA2, fArgs, "AA2", 0.5f);
    initWrapParamAndState(fAA3, fArgs, "AA3", 0.5f);
    initWrapParamAndState(fFeedback, fArgs, "Feedback", 0.5f);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

void cBitColorBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fBitsSection.setCutoff(320.0f / rate);
    fRateSection.setCutoff(320.0f / rate);
    fGainSection.setCutoff(10.0f / rate);
    fMixSection.setCutoff(10.0f / rate);
    fCachedRate = fCachedModDepth = fCachedHoldBase = fCachedBits = fCachedCutoff = -1.0f;  // the rate changed
    resetParams();
    fResetPending = false;
}

void cBitColorBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fResetCounterId) fResetPending = true;
}

void cBitColorBlock::restart() noexcept {
    abcFilter::restart();
    resetParams();
    fResetPending = false;
}

// The scaled bit depth, kept inside the meta spec's range: a script may rewrite the spec, and
// the level count is defined only there.
float cBitColorBlock::bitDepthTarget() noexcept { return fBitDepth.scaled(fBitDepth.normalised(), 1.0f, 24.0f, 5.0f); }

void cBitColorBlock::resetParams() noexcept {
    fChannels[0].reset(0.0f);
    fChannels[1].reset(0.5f);
    fPreviousOpen = -1.0f;
    fLowPosition = 0.0f;
    fHighPosition = 1.0f;
    fModPhase = 0.0f;
    fBitsState = bitDepthTarget();
    fRateState = fDegradeSR.normalised();
    fGainState = 1.0f;
    fMixState = sanitize(fMix, 0.0f, 1.0f, 1.0f);
    fRinging = false;
}

template <bool kSteep, int32_t kChannels>
void cBitColorBlock::runFrames(cAudioBatchBuffer& ioBuffer, const cBatchSettings& iSettings) noexcept {
    // Everything the frames touch is copied into locals first: the output pointers may alias
    // any float the compiler cannot see, and reloading the states after every store would
    // lengthen each recursion.
    const cBatchSettings s = iSettings;
    const cOnePoleCoeffs low = fLowSection;
    const cOnePoleCoeffs high = fHighSection;
    cBitColorChannel state[kChannels];
    float* samples[kChannels];
    float previous[kChannels];
    float current[kChannels];
    auto quantise = [&s](float iValue) noexcept {
        // truncf keeps the conversion defined for any magnitude; inside the int range it
        // gives what a conversion to int gives.
        return std::trunc(iValue * s.fLevels + (iValue >= 0.0f ? s.fBias : -s.fBias)) * s.fStep * s.fOutputLevel;
    };
    for (int32_t ch = 0; ch < kChannels; ++ch) {
        state[ch] = fChannels[ch];
        samples[ch] = ioBuffer.channel(ch);
        previous[ch] = quantise(state[ch].fRing[(state[ch].fIndex + kRingMask) & kRingMask] - 1.0f);
        current[ch] = quantise(state[ch].fRing[state[ch].fIndex] - 1.0f);
    }
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float mix = s.fMix[i];
        const float gain = s.fGain[i];
#pragma GCC unroll 2
        for (int32_t ch = 0; ch < kChannels; ++ch) {
            cBitColorChannel& c = state[ch];
            const float dry = samples[ch][i];
            float v = low.highPass(dry * gain, c.fHighPassIn[0], c.fHighPassOut[0]);
            if constexpr (kSteep) v = low.highPass(v, c.fHighPassIn[1], c.fHighPassOut[1]);
            v = high.lowPass(v, c.fLowPass[0]);
            if constexpr (kSteep) v = high.lowPass(v, c.fLowPass[1]);

            c.fCounter += s.fHoldIncrement;
            const auto n = static_cast<int32_t>(c.fCounter);  // 0 .. 8: the counter stays below 9
            if (n > 0) {
                const float g = s.fCompensation * v + 1.0f;
                for (int32_t j = 1; j <= n; ++j) {
                    float& entry = c.fRing[(c.fIndex + j) & kRingMask];
                    entry = g + s.fFeedback * (entry - g);
                }
                c.fIndex = (c.fIndex + n) & kRingMask;
                c.fCounter -= static_cast<float>(n);
                previous[ch] = quantise(c.fRing[(c.fIndex + kRingMask) & kRingMask] - 1.0f);
                current[ch] = quantise(c.fRing[c.fIndex] - 1.0f);
            }
            float t = c.fCounter * s.fSpeed;
            if (t > 1.0f) t = 1.0f;
            if (t < 0.0f) t = 0.0f;
            // Written as selections, not branches: the hold makes them unpredictable.
            float out = previous[ch] + (current[ch] - previous[ch]) * t;
            out = std::fabs(out) < kFloor ? 0.0f : out;

            const float d = out - c.fSlew;
            const float step = d > s.fSlewMax ? s.fSlewMax : (d < -s.fSlewMax ? -s.fSlewMax : d);
            c.fSlew = std::fabs(d) >= 0.000001f ? c.fSlew + step : out;
            c.fSmooth = denormalGuard(c.fSmooth + (c.fSlew - c.fSmooth) * s.fSmoothing);

            samples[ch][i] = dry + mix * ((dry - v) * s.fFocus + c.fSmooth - dry);
        }
    }
    for (int32_t ch = 0; ch < kChannels; ++ch) fChannels[ch] = state[ch];
}

void cBitColorBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (fResetPending) {
        resetParams();
        fResetPending = false;
    }
    if (sanitize(fEnable, 0.0f, 1.0f, 0.0f) < 0.5f) return;
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;
    if (ioBuffer.fGain == 0.0f) {
        // What the block holds of earlier sound rings out, as into a bed far below hearing;
        // once it has died away the batch stays silent.
        if (fRinging) {
            fChannels[0].addStates(fStatesRing);
            fChannels[1].addStates(fStatesRing);
            // Q(e) is 0 where |e| < (1 - r) / levels.
            const float quiet = (1.0f - fBias) / fLevels;
            const float feedback = sanitize(fFeedback, 0.0f, 1.0f, 0.5f);
            fRinging = fStatesRing.rings() || fChannels[0].ringMoves(quiet, feedback) ||
                       fChannels[1].ringMoves(quiet, feedback);
        }
        if (!fRinging) return;
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
    fRinging = true;
    // The quantiser is not linear: work on true samples.
    normalizeBatchGain(ioBuffer);
    const float sampleRate = fSampleRate;

    cBatchSettings s{};
    s.fFeedback = sanitize(fFeedback, 0.0f, 1.0f, 0.5f);
    s.fCompensation = 1.0f / (1.0f - 0.77f * s.fFeedback);

    // Degrade rate and hold increment.
    const float srSmooth = fRateSection.lowPass(fDegradeSR.normalised(), fRateState);
    const float rate = fDegradeSR.scaled(srSmooth, 10.0f, 44100.0f, 200.0f);
    const float modDepth = sanitize(fDegradeModDepth, 0.0f, 1.0f, 0.1f);
    if (rate != fCachedRate || modDepth != fCachedModDepth) {
        fCachedRate = rate;
        fCachedModDepth = modDepth;
        fLo4 = std::pow((1.0f - modDepth) * rate * 32.0f / sampleRate, 0.25f);
        fHi4 = std::pow((1.0f + modDepth) * rate * 32.0f / sampleRate, 0.25f);
    }

    // Bit depth and output level.
    const float bits = fBitsSection.lowPass(bitDepthTarget(), fBitsState);
    if (bits != fCachedBits) {
        fCachedBits = bits;
        fLevels = std::exp2(bits - 1.0f);
        fStep = 1.0f / fLevels;
        float y = 1.0f - std::pow(fStep, 0.57f);
        y = y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
        fOutputLevel = 1.0f - 0.8f * (1.0f - std::pow(y, 1.5f));
    }
    s.fLevels = fLevels;
    s.fStep = fStep;
    s.fOutputLevel = fOutputLevel;

    // Modulation of the degrade rate.
    const float modRate = sanitize(fDegradeModRate, 0.0f, 1.0f, 0.1f);
    fModPhase += 440.0f * curve3(modRate, 0.0005681818f) * static_cast<float>(kBatchFrames) / sampleRate;
    fModPhase -= std::floor(fModPhase);
    const float w = 2.0f * fModPhase - 1.0f;
    const float u = (std::fabs(w) - 0.5f) * 3.1415927f;
    const float u2 = u * u;
    const float c = (0.03679168f * u2 - 0.49558073f) * u2 + 0.99880618f;
    const float m = 0.5f + 0.5f * (w <= 0.0f ? c : -c);
    const float holdBase = fLo4 + (fHi4 - fLo4) * m;
    if (holdBase != fCachedHoldBase) {
        fCachedHoldBase = holdBase;
        float h = std::pow(holdBase, 4.0f);
        if (h > kMaxHoldIncrement) h = kMaxHoldIncrement;
        if (!(h >= 0.0f)) h = 0.0f;  // negative or NaN
        fHoldIncrement = h;
    }
    s.fHoldIncrement = fHoldIncrement;

    // Anti-alias amounts.
    const float aliasSmoothing = sanitize(fAliasSmoothing, 0.0f, 1.0f, 0.0f);
    const float aliasAmount = aliasSmoothing * curve3(ramp(rate, 20.0f, 190.0f), 0.8f);
    const float b1 = ramp(bits, 1.0f, 4.0f);
    const float c1 = ramp(bits, 4.0f, 10.0f);
    const float d1 = ramp(rate, 20000.0f, 44098.0f);
    const float e1 = ramp(bits, 21.0f, 23.5f);
    const float aa2 = sanitize(fAA2, 0.0f, 1.0f, 0.5f) * (1.0f - b1) * aliasAmount;
    s.fSlewMax = aa2 < 0.00001f ? 10000.0f : 1.0f / (0.008f * sampleRate * (aa2 * aa2));
    const float aa3 = sanitize(fAA3, 0.0f, 1.0f, 0.5f) * b1 * (1.0f - c1) * aliasAmount;
    const float cutoff = 200.0f + 19800.0f * curve3(1.0f - aa3, 0.04f);
    if (cutoff != fCachedCutoff) {
        fCachedCutoff = cutoff;
        fSmoothing = 1.0f - std::exp(-kTwoPi * cutoff / sampleRate);
    }
    s.fSmoothing = fSmoothing;

    const float mixTarget = sanitize(fMix, 0.0f, 1.0f, 1.0f) * (1.0f - d1 * e1);
    s.fSpeed = 1.0f / (aliasSmoothing + 0.00001f);
    s.fBias = 0.5f - 0.499f * fRoundError.scaled(fRoundError.normalised(), -1.0f, 1.0f, 0.0f);
    fBias = s.fBias;

    // Focus and the band sections.
    const float focus = fFocus.normalised();
    s.fFocus = focus;
    const bool focusChanged = fFocus.takeChanged();
    const bool highChanged = fFilterHi.takeChanged();
    const bool lowChanged = fFilterLo.takeChanged();
    float open = 0.0f;
    if (!focusChanged) {
        const float openRate = fDegradeSR.open();
        const float openBits = fBitDepth.open();
        open = openRate < openBits ? openRate : openBits;
    }
    if (open != fPreviousOpen || focusChanged || highChanged) {
        const float h0 = fFilterHi.normalised();
        fHighPosition = focus != 0.0f ? h0 : h0 + (1.0f - h0) * open;
        fHighSection.setCutoff(fFilterHi.scaled(fHighPosition, 0.0f, 1e9f, 20000.0f) / sampleRate);
    }
    if (open != fPreviousOpen || focusChanged || lowChanged) {
        const float l0 = fFilterLo.normalised();
        fLowPosition = focus != 0.0f ? l0 : l0 * (1.0f - open);
        fLowSection.setCutoff(fFilterLo.scaled(fLowPosition, 0.0f, 1e9f, 20.0f) / sampleRate);
    }
    float makeUp = 1.0f;
    if (focus == 0.0f) {
        const float spread = (1.0f - fHighPosition) + fLowPosition;
        makeUp = 1.0f + 3.0f * (spread * spread);
    }
    fPreviousOpen = open;

    if (channels == 2 && fChannels[0].fCounter < 0.49f)
        fChannels[1].fCounter = fChannels[0].fCounter + 0.5f * fStereo.normalised();

    // The smoothers run once per frame, whatever the channel count.
    float mix[kBatchFrames];
    float gain[kBatchFrames];
    smoothBatch(fMixSection, mixTarget, fMixState, mix);
    smoothBatch(fGainSection, makeUp, fGainState, gain);
    s.fMix = mix;
    s.fGain = gain;

    if (channels == 2) {
        if (focus == 0.0f)
            runFrames<true, 2>(ioBuffer, s);
        else
            runFrames<false, 2>(ioBuffer, s);
    } else {
        if (focus == 0.0f)
            runFrames<true, 1>(ioBuffer, s);
        else
            runFrames<false, 1>(ioBuffer, s);
    }

    // A non-finite input would stick in the rings, filters and smoothers: reset them and
    // answer zeros for this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels)) {
        resetParams();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createBitColorBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cBitColorBlock>(iArgs,
                                         "Block::pBlock Block::createBitColorBlock(const Block::cCreateArguments &)");
}

} // namespace Block
