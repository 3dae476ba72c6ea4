// The wobbler block ("cWobbler"): a pitch wobble from a short delay line per channel whose
// length is swept by a slow and a fast sine LFO and by an outside noise value, mixed with
// the dry signal. Two peak histories ("1" left, "2" right) show the modulation curve.
// Invariant: the delay rings are sized in prepare only, at least len + 1 frames, and every
// index is masked, so reads never leave them.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "LFO.h"
#include "PeakHistoryPair.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Block {

namespace {

constexpr float kPointMs = 1.4512471f;  // 64 frames at 44.1 kHz
constexpr float kBoostDb = 3.0f;
constexpr int32_t kDisableTail = 10;    // batches of wet fade-out after "Enable" turns off
constexpr float kSteerLimit = 1.0e9f;   // outside values only made finite

float limit(float iValue, float iLo, float iHi) noexcept { return iValue < iLo ? iLo : (iValue > iHi ? iHi : iValue); }

// The scaled value of a meta-spec parameter: the normalised value clamped to [0, 1] (NaN the
// default), through the spec's law; a law that gives no finite value gives iFallback.
float scaled(Model::cFloatParam& iParam, float iDefault, float iFallback) noexcept {
    const float v = iParam.fMeta.fScaleData.scale(sanitize(iParam.get(), 0.0f, 1.0f, iDefault));
    return std::isfinite(v) ? v : iFallback;
}

class cWobblerBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cWobblerBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): "FX_ResetCounter" clears the
    // delay lines and restarts the LFOs.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the delay lines forget their input; the LFOs, which run on through a
    // silent block's tail, keep their phases.
    void restart() noexcept override;

private:
    // audio thread: both delay lines silent.
    void clearLines() noexcept;
    struct cChannel {
        std::vector<float> fRing;
        int32_t fMask = 0;
        int32_t fWrite = 0;
        float fDelay = 0.0f;  // smoothed delay time, frames
        cLFO fSlow;           // A (left), B (right)
        cLFO fFast;           // C (left), D (right)
    };

    // audio thread
    void resetLfoPhase() noexcept;
    void restartCrossfade(float iD1) noexcept;
    float stereoPhase() const noexcept { return sanitize(fStereoPhase, 0.0f, 1.0f, 0.0f); }

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatParam fDepth;
    Model::cFloatParam fDepth2;
    Model::cFloatParam fRateParam;
    Model::cFloatParam fRate2;
    Model::cFloatWrap fLfoNoise;
    Model::cFloatWrap fLfoNoiseScaler;
    Model::cFloatWrap fStereoPhase;
    Model::cFloatWrap fMix;

    cChannel fChannels[2];
    cOnePoleCoeffs fDelaySmoothing;
    cLimitedStepOnePole fS1, fS2, fS3, fS4, fS5, fS6;
    int32_t fLength = 1765;  // len, frames
    int32_t fFadeBatches = 344;  // N

    cLFORate fSlowRate;  // of both slow LFOs
    cLFORate fFastRate;  // of both fast LFOs
    bool fInitialised = false;
    bool fWet = false;
    bool fWasOn = false;  // "Enable" at the previous batch
    int32_t fCrossfade = 0;
    bool fSilent = false;
    int32_t fSilentTail = 0;
    int32_t fDisableTail = 0;
    float fPreviousNoise = 0.0f;
    float fPreviousHeadroom = 0.0f;
    float fPreviousMix = 0.0f;
    float fPreviousGain = 0.0f;
    float fLastStereoPhase = 0.0f;

    cPeakHistoryPair fHistories;  // "1" the left modulation curve, "2" the right
    int32_t fResetCounterId = -1;
};

cWobblerBlock::cWobblerBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    const int32_t size = historySizeArgument(fArgs.fArgString, "cWobbler");
    fHistories.init(fArgs, size, kPointMs, 2);
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initParamAndState(fDepth, fArgs, "Depth", Model::metaSpecFit3(0.0f, 0.4f, 0.8f, 0.2f, nullptr));
    // The middle of its range: 0.1.
    initParamAndState(fDepth2, fArgs, "Depth2", Model::metaSpecFit3(0.0f, 0.1f, 0.2f, 0.5f, nullptr));
    initParamAndState(fRateParam, fArgs, "Rate", Model::metaSpecFit3(0.1f, 4.0f, 8.0f, 0.2f, nullptr));
    // The middle of its range: 8 Hz.
    initParamAndState(fRate2, fArgs, "Rate2", Model::metaSpecFit3(4.0f, 8.0f, 16.0f, 0.5f, nullptr));
    initWrapParamAndState(fLfoNoise, fArgs, "LfoNoise", 0.0f);
    initWrapParamAndState(fLfoNoiseScaler, fArgs, "LfoNoiseScaler", 0.0f);
    initWrapParamAndState(fStereoPhase, fArgs, "StereoPhase", 0.0f);
    initWrapParamAndState(fMix, fArgs, "Mix", 1.0f);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

void cWobblerBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    const float sr = fSampleRate;
    fSlowRate.invalidate();
    fFastRate.invalidate();
    fLength = 2 * static_cast<int32_t>(0.02f * sr) + 1;
    int32_t size = 2;
    while (size < fLength) size *= 2;
    for (cChannel& channel : fChannels) {
        channel.fRing.assign(static_cast<size_t>(size), 0.0f);
        channel.fMask = size - 1;
        channel.fWrite = 0;
        for (cLFO* lfo : {&channel.fSlow, &channel.fFast}) lfo->prepareSine(sr, 0.75f);
    }
    fDelaySmoothing.setCutoff(10.0f / sr);
    resetLfoPhase();
    for (cLimitedStepOnePole *s : {&fS1, &fS2, &fS3, &fS4, &fS5, &fS6})
        s->setup(0.000005f * sr * (1.0f / static_cast<float>(kBatchFrames)), 0.001f);
    fFadeBatches = static_cast<int32_t>(sr * 0.5f / static_cast<float>(kBatchFrames));
    fHistories.prepare(sr);
}

void cWobblerBlock::resetLfoPhase() noexcept {
    for (cChannel& channel : fChannels) {
        channel.fDelay = 0.0f;
        channel.fSlow.fPhase = 0.75f;
        channel.fFast.fPhase = 0.75f;
    }
    // The offset applied here is the one the stereo-phase step compares against next, so it
    // is not added a second time.
    const float sp = stereoPhase();
    fChannels[1].fSlow.fPhase = cLFO::wrapPhase(fChannels[0].fSlow.fPhase + 0.5f * sp);
    fLastStereoPhase = sp;
}

void cWobblerBlock::resetSmoothing() {
    if (!fInitialised) return;
    for (cLimitedStepOnePole* s : {&fS1, &fS2, &fS3, &fS4, &fS5, &fS6}) s->reset();
}

void cWobblerBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId != fResetCounterId) return;
    clearLines();
    resetLfoPhase();
}

void cWobblerBlock::clearLines() noexcept {
    for (cChannel& channel : fChannels) std::fill(channel.fRing.begin(), channel.fRing.end(), 0.0f);
}

void cWobblerBlock::restart() noexcept {
    abcFilter::restart();
    clearLines();
}

void cWobblerBlock::restartCrossfade(float iD1) noexcept {
    if (iD1 != 0.0f) {
        fCrossfade = -fFadeBatches;  // the noise fades in
        fPreviousNoise = 0.0f;
        fPreviousHeadroom = 0.0f;
    } else {
        fCrossfade = fFadeBatches;
    }
}

void cWobblerBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    // 1. Enable, with a fade-out tail when it turns off.
    const bool on = sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f;
    if (on != fWasOn) {
        fWasOn = on;
        fDisableTail = on ? 0 : kDisableTail;
    }
    if (!on && fDisableTail == 0) {
        fInitialised = false;
        return;
    }
    const int32_t channels = std::min(std::min(fNumChannels, ioBuffer.fNumChannels), 2);
    if (channels <= 0 || fChannels[0].fRing.empty()) return;

    // 2. Smoothed depths and noise amount.
    constexpr float kScale = cLimitedStepOnePole::kScale;
    const float depthMax = limit(std::isfinite(fDepth.fMeta.fScaleData.fMax) ? fDepth.fMeta.fScaleData.fMax : 0.8f, 0.0f, 1.0f);
    const float d1 = fS1.next(limit(scaled(fDepth, 0.2f, 0.16f), 0.0f, depthMax) * kScale) / kScale;
    const float d2 = fS2.next(limit(scaled(fDepth2, 0.5f, 0.1f), 0.0f, 1.0f) * kScale) / kScale;
    const float ns = fS4.next(sanitize(fLfoNoiseScaler, 0.0f, 1.0f, 0.0f) * kScale) / kScale;

    // 3. and 4. Start, and the noise crossfade when the wet state flips.
    if (!fInitialised) {
        fInitialised = true;
        resetSmoothing();
        resetLfoPhase();
        restartCrossfade(d1);
    }
    if ((d1 != 0.0f) != fWet && fCrossfade == 0) restartCrossfade(d1);

    // 5. Silence: the delay line rings out for len frames.
    if (ioBuffer.fGain == 0.0f) {
        if (!fSilent) {
            fSilent = true;
            fSilentTail = d1 != 0.0f ? fLength : 0;
        }
        if (fSilentTail <= 0) return;
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
        fSilentTail = fSilentTail > kBatchFrames ? fSilentTail - kBatchFrames : 0;
    } else {
        if (fSilent) {
            fSilent = false;
            fSilentTail = 0;
            resetSmoothing();
            restartCrossfade(d1);
        }
        normalizeBatchGain(ioBuffer);
    }

    // 6. Rates.
    const float rate = limit(scaled(fRateParam, 0.2f, 1.68f), 0.0f, 1000.0f);
    fSlowRate.follow(rate, {&fChannels[0].fSlow, &fChannels[1].fSlow});
    const float rate2 = limit(scaled(fRate2, 0.5f, 8.0f), 0.0f, 1000.0f);
    fFastRate.follow(rate2, {&fChannels[0].fFast, &fChannels[1].fFast});

    // 7. Stereo phase of the right slow LFO.
    const float sp = fS3.next(stereoPhase() * kScale) / kScale;
    if (sp != fLastStereoPhase) {
        cLFO& right = fChannels[1].fSlow;
        if (sp == 0.0f)
            right.fPhase = fChannels[0].fSlow.fPhase;
        else
            right.fPhase = cLFO::wrapPhase(right.fPhase + 0.5f * (sp - fLastStereoPhase));
        fLastStereoPhase = sp;
    }

    // 8. Noise offset, faded by the crossfade counter.
    float g = 1.0f;
    if (fCrossfade > 0) {
        --fCrossfade;
        g = static_cast<float>(fCrossfade) / static_cast<float>(fFadeBatches);
    } else if (fCrossfade < 0) {
        const int32_t old = fCrossfade++;
        g = static_cast<float>(old + fFadeBatches) / static_cast<float>(fFadeBatches);
    }
    const float noise = sanitize(fLfoNoise, -kSteerLimit, kSteerLimit, 0.0f) * ns * g;
    const float headroom = (depthMax - d1) * 0.5f * g * ns;

    // 9. Mix and the 3 dB boost of the mixed middle.
    const float mix = fS5.next(sanitize(fMix, 0.0f, 1.0f, 1.0f) * kScale) / kScale;
    const float gate = fS6.next(d1 + d2 > 0.0f ? kScale : 0.0f) / kScale;
    const float boost = kBoostDb * gate * (mix < 0.5f ? 2.0f * mix : 2.0f - 2.0f * mix);
    const float gain = static_cast<float>(std::pow(10.0, static_cast<double>(boost) / 20.0));
    const float anyDepth = d1 != 0.0f || d2 != 0.0f ? 1.0f : 0.0f;
    const bool glideMix = mix != fPreviousMix;
    const bool noNoise = (ns == 0.0f || d1 == 0.0f) && fCrossfade == 0;
    const float length = static_cast<float>(fLength);

    // 10. The frames.
    float* viz[2] = {fHistories.values(0), fHistories.values(1)};
    float slowValues[2][kBatchFrames];
    float fastValues[2][kBatchFrames];
    for (int32_t c = 0; c < channels; ++c)
        cLFO::tickBatchPair(fChannels[c].fSlow, slowValues[c], fChannels[c].fFast, fastValues[c], kBatchFrames);
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        const float k = static_cast<float>(kBatchFrames - 1 - i);
        float nk = 0.0f;
        float offset = 0.0f;
        if (noNoise) {
            nk = 0.0f;
        } else {
            nk = noise + k * (fPreviousNoise - noise) / static_cast<float>(kBatchFrames);
            offset =
                headroom + k * (fPreviousHeadroom - headroom) / static_cast<float>(kBatchFrames) + (d1 + depthMax) * nk;
        }
        const float mixK = glideMix ? mix + k * (fPreviousMix - mix) / static_cast<float>(kBatchFrames) : mix;
        const float gainK = glideMix ? gain + k * (fPreviousGain - gain) / static_cast<float>(kBatchFrames) : gain;
        for (int32_t c = 0; c < channels; ++c) {
            cChannel& channel = fChannels[c];
            const float vA = slowValues[c][i];
            const float vC = fastValues[c][i];
            const float pos = limit((vA + 1.0f) / 2.0f * d1 + offset, 0.0f, depthMax);
            const float t = limit((vC + 1.0f) / 2.0f * d2 + pos, 0.0f, 1.0f);
            const float target = t * length + anyDepth;
            const float delay = fDelaySmoothing.lowPass(target, channel.fDelay);

            float* samples = ioBuffer.channel(c);
            const float x = samples[i];
            float* ring = channel.fRing.data();
            const int32_t mask = channel.fMask;
            channel.fWrite = (channel.fWrite + 1) & mask;
            ring[channel.fWrite] = x;
            viz[c][i] = limit(limit(vA * d1 + nk, -depthMax, depthMax) + vC * d2, -1.0f, 1.0f);

            const int32_t i0 = static_cast<int32_t>(delay);
            const float f = delay - static_cast<float>(i0);
            const int32_t b = channel.fWrite - i0;
            float wet;
            if (delay < 1.0f || fDisableTail > 0) {
                const float y0 = ring[b & mask];
                wet = y0 + (ring[(b - 1) & mask] - y0) * f;
            } else {
                const float ym1 = ring[(b + 1) & mask];
                const float y0 = ring[b & mask];
                const float y1 = ring[(b - 1) & mask];
                const float y2 = ring[(b - 2) & mask];
                wet = y0 + 0.5f * f *
                               ((y1 - ym1) + f * ((2.0f * ym1 - 5.0f * y0 + 4.0f * y1 - y2) +
                                                  f * (3.0f * (y0 - y1) + y2 - ym1)));
            }
            float m = mixK;
            if (fDisableTail > 0)
                m = (static_cast<float>(fDisableTail - 1) + (k + 1.0f) / static_cast<float>(kBatchFrames)) /
                    static_cast<float>(kDisableTail) * fPreviousMix;
            samples[i] = (x * (1.0f - m) + wet * m) * gainK;
        }
    }

    // 11. Tail count, histories and the memory of this batch.
    if (fDisableTail > 0) --fDisableTail;
    fHistories.process(0, 1);
    fPreviousNoise = noise;
    fPreviousHeadroom = headroom;
    fPreviousMix = mix;
    fPreviousGain = gain;
    fWet = d1 != 0.0f;
}

} // namespace

pBlock createWobblerBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cWobblerBlock>(iArgs, "Block::pBlock Block::createWobblerBlock(const Block::cCreateArguments &)");
}

} // namespace Block
