// The tremolo block ("cTremolo"): an amplitude modulator, an optional resonant low-pass
// whose cutoff follows the same oscillator, and an auto-panner driven by a second oscillator
// at half the rate. The rate runs freely or locks to the host bar position.
#include "BarSync.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "LFO.h"

#include <cmath>

namespace Block {

namespace {

// Works one batch at a time through three stages in a fixed order: gain, low-pass, panning.
// processAudio() first settles whether the block is on, silent or ringing out, then sets the
// shape, phase and frequency of the oscillators, and only after that lets fillLFOs() write their
// values for the whole batch. The gain and filter stages read the first array, the panner the
// second. The depths reached are kept between batches, so each batch glides on from the last.
// prepare() has to come first, because the smoothers, ramps and oscillators get their
// rate-dependent settings there.
typedef float v4f __attribute__((vector_size(16)));

// The filter's normalised cutoff stays below Nyquist, where its coefficients are defined.
constexpr float kMaxFilterCutoff = 0.49f;

class cTremoloBlock final : public abcFilter {
public:
    explicit cTremoloBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: as after silence, the oscillators start again with the next sound and
    // the gains glide in from none; the filter forgets its input.
    void restart() noexcept override;

private:
    void filterStage(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iXMod) noexcept;
    void computeFilterCoefficients(float iCutoff, float iDamping) noexcept;
    // audio thread, once per silent batch: whether the filter is on and still rings.
    bool filterRings() noexcept;
    // Both oscillators' batches into fLFO1Values and fLFO2Values (LFO2 does not depend on
    // the stages between, so both run in one loop), smoothed for the stepped shapes.
    void fillLFOs() noexcept;

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fRateParam;
    Model::cFloatWrap fShape;
    Model::cFloatWrap fShapeInvert;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fXModDepth;
    Model::cFloatWrap fFilterEnable;
    Model::cFloatWrap fFilterCutoff;
    Model::cFloatWrap fFilterDepth;
    Model::cFloatWrap fXModFilterCutoff;
    Model::cFloatWrap fXModFilterDepth;
    Model::cFloatWrap fPannerDepth;
    Model::cFloatWrap fXModPannerDepth;
    Model::cFloatWrap* fXMod = nullptr;  // owned by the base

    cLFO fLFO1;
    cLFO fLFO2;
    cBarSync fBarSync;
    cLFOShapeChoice fShapeChoice;
    int32_t fShapeIndex = -1;
    float fCachedFrequency = -1.0f;

    cOnePoleCoeffs fLFO1Smoothing;
    float fLFO1State = 0.0f;
    cOnePoleCoeffs fLFO2Smoothing;
    float fLFO2State = 0.0f;

    cSteppedRamp fDepthRamp;
    cSteppedRamp fPanRamp;
    // Depth reached at the end of the last processed batch; the next one interpolates from here,
    // so a changed depth makes no step in the gain.
    float fPreviousDepth = 0.0f;
    float fPreviousPan = 0.0f;

    cLimitedStepOnePole fCutoffSmoother;     // S1
    cLimitedStepOnePole fFilterDepthSmoother;  // S2
    cLimitedStepOnePole fModCutoffSmoother;  // S3
    cLimitedStepOnePole fDampingSmoother;    // S4

    float fLastModCutoff = -1.0f;  // S3's output behind fModCutoffHz
    // Holds a fraction of the sample rate, not hertz: filterStage() multiplies by the sample
    // period before storing it. It is therefore stale as soon as the sample rate changes.
    float fModCutoffHz = 0.0f;
    float fLastCutoff = -1.0f;
    float fLastDamping = 1.0f;
    float fG = 1.0f;
    float fLimit = 1.0f;
    // Feeds back into the next fG in computeFilterCoefficients(), so this starting value shapes
    // the first coefficients; restart() puts the same 1 back.
    float fK = 1.0f;
    float fBand[2] = {0.0f, 0.0f};
    float fLow[2] = {0.0f, 0.0f};
    bool fFilterRinging = false;  // the filter heard sound since its memory last died away
    cRingWatch fFilterRings;

    bool fEnabled = false;
    float fLFO1Values[kBatchFrames] = {};
    float fLFO2Values[kBatchFrames] = {};
};

cTremoloBlock::cTremoloBlock(const cCreateArguments& iArgs) : abcFilter(iArgs), fBarSync(iArgs.fModel) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fRateParam, fArgs, "Rate", 0.4f);
    initWrapParamAndState(fShape, fArgs, "Shape", 0.0f);
    initWrapParamAndState(fShapeInvert, fArgs, "ShapeInvert", 0.0f);
    initWrapParamAndState(fTempoSync, fArgs, "TempoSync", 0.0f);
    initWrapParamAndState(fDepth, fArgs, "Depth", 0.5f);
    initWrapParamAndState(fXModDepth, fArgs, "XMod2Depth", 0.6f);
    initWrapParamAndState(fFilterEnable, fArgs, "FilterEnable", 0.0f);
    initWrapParamAndState(fFilterCutoff, fArgs, "FilterCutoff", 0.46875f);
    initWrapParamAndState(fFilterDepth, fArgs, "FilterDepth", 0.6f);
    initWrapParamAndState(fXModFilterCutoff, fArgs, "XMod2FilterCutoff", 0.5f);
    initWrapParamAndState(fXModFilterDepth, fArgs, "XMod2FilterDepth", 0.8f);
    initWrapParamAndState(fPannerDepth, fArgs, "PannerDepth", 0.0f);
    initWrapParamAndState(fXModPannerDepth, fArgs, "XMod2PannerDepth", 0.5f);
    fXMod = &addFloatView(Model::getOrCreate(fArgs.fModel, kXModName, 0.0f, false));
}

void cTremoloBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    const float sr = fSampleRate;
    fLFO1.setSampleRate(sr);
    // Told twice the real rate, LFO2 runs at half speed from the same setFrequency() value. The
    // tempo-synced phase has to halve its cycles separately to match.
    fLFO2.setSampleRate(sr * 2.0f);
    // The free rate is never below 0.01, so -1 cannot equal it and the next free-running batch
    // sets both frequencies again for the new sample rate.
    fCachedFrequency = -1.0f;
    for (cSteppedRamp* ramp : {&fDepthRamp, &fPanRamp}) {
        // The ramps advance once per batch, so 30 ms is counted in whole batches, rounded down.
        // The step limit below is 0.05 at 44.1 kHz.
        ramp->fStepsPerChange = static_cast<int32_t>(0.03f * sr / static_cast<float>(kBatchFrames));
        ramp->fMaxStep = 2205.0f / sr;
    }
    fCutoffSmoother.setup(8.82f / sr, 0.1f);
    // Stepped once per batch, while the cutoff smoother above is stepped per frame; its first
    // argument is 64 times as large for that reason.
    fFilterDepthSmoother.setup(564.48f / sr, 0.1f);
    fModCutoffSmoother.setup(441.0f / sr, 0.1f);
    fDampingSmoother.setup(441.0f / sr, 0.1f);
    fLFO1State = 0.0f;
    fLFO2State = 0.0f;
    fLFO1Smoothing.setCutoff(88.2f / sr);
    fLFO2Smoothing.setCutoff(44.1f / sr);
    fBarSync.setSampleRate(sr);
    // Makes the next filtered frame work out fModCutoffHz again, which still belongs to the old
    // sample period.
    fLastModCutoff = -1.0f;
}

void cTremoloBlock::resetSmoothing() {
    if (!fEnabled) return;
    fDepthRamp.reset();
    fPanRamp.reset();
    fCutoffSmoother.reset();
    fFilterDepthSmoother.reset();
    fModCutoffSmoother.reset();
    fDampingSmoother.reset();
}

void cTremoloBlock::restart() noexcept {
    abcFilter::restart();
    fEnabled = false;  // the next batch takes the start path: phases, their smoothing, the ramps
    fPreviousDepth = fPreviousPan = 0.0f;
    for (int32_t ch = 0; ch < 2; ++ch) fBand[ch] = fLow[ch] = 0.0f;
    fFilterRinging = false;
    // The coefficients are derived from their own last values: they start where a new block's do.
    fLastModCutoff = fLastCutoff = -1.0f;
    fLastDamping = fG = fLimit = fK = 1.0f;
}

bool cTremoloBlock::filterRings() noexcept {
    // With the filter off nothing is left to ring out, so turning it off during silence ends the
    // tail at once.
    if (!(sanitize(fFilterEnable, 0.0f, 1.0f, 0.0f) > 0.5f)) return false;
    for (int32_t ch = 0; ch < 2; ++ch) {
        fFilterRings.add(fBand[ch]);
        fFilterRings.add(fLow[ch]);
    }
    return fFilterRings.rings();
}

void cTremoloBlock::fillLFOs() noexcept {
    cLFO::tickBatchPair(fLFO1, fLFO1Values, fLFO2, fLFO2Values, kBatchFrames);
    // Shapes 0 and 1 go out as generated. The smoothing states stand still meanwhile and carry on
    // from their old values when another shape is chosen.
    if (fShapeIndex == 0 || fShapeIndex == 1) return;
    for (float& value : fLFO1Values) value = fLFO1Smoothing.lowPass(value, fLFO1State);
    for (float& value : fLFO2Values) value = fLFO2Smoothing.lowPass(value, fLFO2State);
}

void cTremoloBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) {
        fEnabled = false;
        return;
    }
    if (!fEnabled) {
        // Must be set before resetSmoothing() is called below, which returns at once while
        // fEnabled is false.
        fEnabled = true;
        fLFO1.fPhase = 0.0f;
        fLFO2.fPhase = 0.0f;
        fLFO1State = 0.0f;
        fLFO2State = 0.0f;
        resetSmoothing();
    }
    if (ioBuffer.fGain == 0.0f) {
        // The filter rings out what it heard, through the stages as sound would and with the
        // oscillators running on, until its memory has died away; then the batch stays silent
        // and the oscillators start again with the next sound.
        fFilterRinging = fFilterRinging && filterRings();
        if (!fFilterRinging) {
            fLFO1.fPhase = 0.0f;
            fLFO2.fPhase = 0.0f;
            return;
        }
        // From here the batch is processed like sound, so its samples must be real zeros before
        // the gain goes to 1; otherwise whatever the buffer held would enter the filter.
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    } else {
        normalizeBatchGain(ioBuffer);  // the filter keeps what it heard at the level it sounded
    }
    // Neither the block's nor the buffer's channel count may be exceeded. A mono batch gets the
    // gain and filter stages but no panning, and channels past the second pass unchanged.
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    fShapeIndex = fShapeChoice.update(fLFO1, fShape, sanitize(fShapeInvert, 0.0f, 1.0f, 0.0f), 4);
    fLFO2.fShape = fLFO1.fShape;

    const float rate = sanitize(fRateParam, 0.0f, 1.0f, 0.4f);
    float frequency;
    if (sanitize(fTempoSync, 0.0f, 1.0f, 0.0f) >= 0.5f) {
        const double position = fBarSync.advance();
        // In sync the rate is the length of a cycle in bars, so a higher value is slower, the
        // reverse of the free mode. With rate 0.25 at position 1.3, LFO1 has done 5.2 cycles and
        // gets phase 0.2; LFO2 has done 2.6 and gets 0.6. The floor of 0.01 keeps the division
        // finite, and the whole cycles are removed in double so that a long position does not cost
        // phase precision.
        const double bars = static_cast<double>(rate > 0.01f ? rate : 0.01f);
        const double cycles1 = position / bars;
        const double cycles2 = position / bars * 0.5;
        fLFO1.fPhase = cLFO::wrapPhase(static_cast<float>(cycles1 - std::floor(cycles1)));
        fLFO2.fPhase = cLFO::wrapPhase(static_cast<float>(cycles2 - std::floor(cycles2)));
        frequency = static_cast<float>(fBarSync.getBarsPerSecond() / bars);
    } else {
        // Spans 0.01 to 12 Hz; the default 0.4 gives about 4.8 Hz.
        frequency = rate * 11.99f + 0.01f;
    }
    if (frequency != fCachedFrequency) {
        fCachedFrequency = frequency;
        fLFO1.setFrequency(frequency);
        fLFO2.setFrequency(frequency);
    }

    const float x = sanitize(*fXMod, -1.0f, 1.0f, 0.0f);

    // Amplitude.
    fillLFOs();
    // Halved because the oscillator swings both ways: the gain is d * lfo + (1 - d), which peaks
    // at 1 and falls to 1 - 2d. A full depth gives d = 0.5 and reaches silence at lfo = -1; a
    // depth of 0.5 gives d = 0.25 and dips to 0.5.
    const float depth =
        applyXMod(sanitize(fDepth, 0.0f, 1.0f, 0.5f), sanitize(fXModDepth, 0.0f, 1.0f, 0.6f), x) * 0.5f;
    const float b = fDepthRamp.next(depth);
    // The previous depth is tested too, so that the batch in which the depth reaches zero still
    // glides down to it. After that the stage is skipped, as its gain would be 1.
    if (b > 0.0f || fPreviousDepth > 0.0f) {
        const float previous = fPreviousDepth;
        float gains[kBatchFrames];
        if (b == previous) {
            const float rest = 1.0f - b;
            for (int32_t i = 0; i < kBatchFrames; ++i) gains[i] = b * fLFO1Values[i] + rest;
        } else {
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                const float d = batchInterpolate(previous, b, i);
                gains[i] = d * fLFO1Values[i] + (1.0f - d);
            }
        }
        for (int32_t ch = 0; ch < channels && ch < 2; ++ch) {
            float* samples = ioBuffer.channel(ch);
            for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] *= gains[i];
        }
        fPreviousDepth = b;
    } else {
        fPreviousDepth = 0.0f;
    }

    // Uses the same strict comparison as filterRings(), and the two must agree or a tail would be
    // cut or kept wrongly. Enable and TempoSync, unlike this, count exactly 0.5 as on.
    if (sanitize(fFilterEnable, 0.0f, 1.0f, 0.0f) > 0.5f) {
        filterStage(ioBuffer, channels, x);
        fFilterRinging = true;
    }

    // Panner.
    const float pan = applyXMod(sanitize(fPannerDepth, 0.0f, 1.0f, 0.0f),
                                sanitize(fXModPannerDepth, 0.0f, 1.0f, 0.5f), x);
    const float p = fPanRamp.next(pan);
    if (p > 0.0f || fPreviousPan > 0.0f) {
        if (channels >= 2) {
            const float previous = fPreviousPan;
            float depths[kBatchFrames];
            if (p == previous) {
                for (float& depth : depths) depth = p;
            } else {
                for (int32_t i = 0; i < kBatchFrames; ++i) depths[i] = batchInterpolate(previous, p, i);
            }
            // Four frames at a time, each lane in the scalar order of operations.
            const v4f one = {1.0f, 1.0f, 1.0f, 1.0f};
            const v4f top = {1.3333334f, 1.3333334f, 1.3333334f, 1.3333334f};
            const v4f third = {0.33333334f, 0.33333334f, 0.33333334f, 0.33333334f};
            float* left = ioBuffer.channel(0);
            float* right = ioBuffer.channel(1);
            // Steps by four whole frames, so kBatchFrames has to be a multiple of 4 or the last
            // copy would run past the arrays. Going through memcpy means the channel pointers need
            // no 16-byte alignment.
            for (int32_t i = 0; i < kBatchFrames; i += 4) {
                v4f lfo, depth, l, r;
                __builtin_memcpy(&lfo, fLFO2Values + i, sizeof lfo);
                __builtin_memcpy(&depth, depths + i, sizeof depth);
                __builtin_memcpy(&l, left + i, sizeof l);
                __builtin_memcpy(&r, right + i, sizeof r);
                const v4f s = lfo * depth;
                const v4f up = one + s;
                const v4f down = one - s;
                // Left gain is 4/3 - (1 + s)² / 3 and right gain 4/3 - (1 - s)² / 3. At s = 0 both
                // are 1; at s = 0.5 they are about 0.58 and 1.25; at s = 1 the left is silent and
                // the right at 4/3.
                l = l * (top - up * up * third);
                r = r * (top - down * down * third);
                __builtin_memcpy(left + i, &l, sizeof l);
                __builtin_memcpy(right + i, &r, sizeof r);
            }
        }
        // Also updated for mono batches, where nothing was panned, so a later stereo batch starts
        // from the current depth.
        fPreviousPan = p;
    } else {
        fPreviousPan = 0.0f;
    }
}

// Reads fLFO1Values, so fillLFOs() must already have run for this batch. Depth and damping targets
// are fixed once per batch, while cutoff, sweep and damping are smoothed on every frame.
void cTremoloBlock::filterStage(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iXMod) noexcept {
    // A non-finite sample must not stay in the filter for good.
    for (int32_t ch = 0; ch < 2; ++ch) {
        if (!std::isfinite(fBand[ch]) || !std::isfinite(fLow[ch])) {
            fBand[ch] = 0.0f;
            fLow[ch] = 0.0f;
        }
    }
    const float cutoff = applyXMod(sanitize(fFilterCutoff, 0.0f, 1.0f, 0.46875f),
                                   sanitize(fXModFilterCutoff, 0.0f, 1.0f, 0.5f), iXMod);
    const float fdepth = applyXMod(sanitize(fFilterDepth, 0.0f, 1.0f, 0.6f),
                                   sanitize(fXModFilterDepth, 0.0f, 1.0f, 0.8f), iXMod);
    const float g = fFilterDepthSmoother.next(fdepth * 16384.0f) * (1.0f / 16384.0f);

    // The sweep amount m is largest at both ends of the depth range and zero in the middle: g = 0
    // or 1 gives h = 1 and m = 0.5, g = 0.25 gives h = 1/3 and m of about 0.056, and from 0.375 to
    // 0.625 h is clamped to 0, so the oscillator does not move the cutoff.
    const float t = g < 0.5f ? g * 2.0f : 1.0f - (g - 0.5f) * 2.0f;
    float h = t * -1.3333334f + 1.0f;
    if (h > 1.0f) h = 1.0f;
    if (h < 0.0f) h = 0.0f;
    const float m = 0.5f * (h * h);

    // What separates the two halves is the damping: it stays at 1.1 up to g = 0.375, falls in a
    // line through 0.625 at g = 0.5, and stays at 0.15 from g = 0.625. Equal sweeps are thus soft
    // at the low end and resonant at the high end.
    const float e = 4.0f * (g - 0.5f) + 0.5f;
    const float r = e < 0.0f ? 1.1f : (e < 1.0f ? e : 1.0f) * -0.95f + 1.1f;

    const float period = 1.0f / fSampleRate;
    float* channel0 = ioBuffer.channel(0);
    float* channel1 = iChannels >= 2 ? ioBuffer.channel(1) : nullptr;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float hv = fCutoffSmoother.next(cutoff * 16384.0f);
        // The oscillator only pulls the cutoff down from its set value: lfo = 1 leaves it alone,
        // and with m = 0.5 lfo = 0 halves it and lfo = -1 brings it to 0. This acts on the scaled
        // control value, before the exponential law, so the sweep is even in pitch.
        const float iv = (1.0f - (1.0f - fLFO1Values[i]) * m) * (hv / 16384.0f) * 16384.0f;
        const float j = fModCutoffSmoother.next(iv);
        if (j != fLastModCutoff) {  // settled, the law needs no exp per sample
            fLastModCutoff = j;
            // The exponent is ln 1000, so 0 to 16384 covers 20 Hz to 20 kHz, with 8192 at about
            // 632 Hz. At 44.1 kHz the top is 0.454 of the sample rate; at 32 kHz it would be
            // 0.625, and the cap below takes over.
            fModCutoffHz = std::exp(j / 16384.0f * 6.9077554f) * 20.0f * period;
            if (fModCutoffHz > kMaxFilterCutoff) fModCutoffHz = kMaxFilterCutoff;
        }
        const float f = fModCutoffHz;
        const float l = fDampingSmoother.next(r * 16384.0f) / 16384.0f;
        if (f != fLastCutoff || l != fLastDamping) computeFilterCoefficients(f, l);

        const float gc = fG;
        const float k = fK;
        for (int32_t ch = 0; ch < 2; ++ch) {
            float* samples = ch == 0 ? channel0 : channel1;
            if (samples == nullptr) break;
            const float v = samples[i];
            const float b1 = fBand[ch];
            // The band memory moves in two halves, one before the low-pass value is updated and
            // one after, and the low-pass value adds gc times the band from both sides. The order
            // of these lines is therefore part of the filter. For a constant input band settles at
            // 0 and low at the input, so the gain there is 1.
            const float l0 = gc * b1 + fLow[ch];
            const float band = denormalGuard((v - k * b1 - l0) * gc + b1);
            const float low = gc * band + l0;
            fLow[ch] = low;
            const float hp = v - k * band - low;
            fBand[ch] = denormalGuard(hp * gc + band);
            samples[i] = low;
        }
    }
}

void cTremoloBlock::computeFilterCoefficients(float iCutoff, float iDamping) noexcept {
    fLastCutoff = iCutoff;
    fLastDamping = iDamping;
    const float w = iCutoff * 3.1415927f;
    const float s = std::sin(w);
    const float c = std::cos(w);
    // Uses fK as the previous call left it, so the result depends on earlier calls, and computing
    // fK first would change the filter. For a cutoff of 0.25 and fK = 1, fG is 1 and fLimit is 1;
    // a damping of 1.1 then gives fK = 1.1, which is held to 1, while 0.15 stays 0.15.
    fG = std::sqrt((1.0f - c) * 2.0f * s / ((1.0f - c) * fK + s));
    fLimit = 2.0f - fG;
    fK = iDamping * 2.0f * s / (s * s * 2.0f) * fG;
    if (!(fLimit > fK)) fK = fLimit;
}

} // namespace

pBlock createTremoloBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cTremoloBlock>(iArgs, "Block::pBlock Block::createTremoloBlock(const Block::cCreateArguments &)");
}

} // namespace Block
