// The chorus block ("cChorus"): the (optionally filtered) input is written into a short ring
// per channel and read back by up to eight voices at 13 ms plus an LFO-swept offset, with
// four-point cubic interpolation; the voice sum is mixed with the dry input by an
// equal-power law normalised for the voice count, and in two-channel use the voices can be
// spread between the channels.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "LFO.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace Block {

namespace {

// Sizes the LFO, weight and delay arrays. deriveSettings limits the voice count with a literal 8,
// so the two must change together.
constexpr int32_t kMaxVoices = 8;

// processAudio drives everything: it decides whether a silent batch still needs work, lets
// deriveSettings refresh what changed, then writes each input frame to the rings before the voices
// read them. Clearing fEnabled requests a full voice restart; a cached value of -1 requests one
// recomputation.
class cChorusBlock final : public abcFilter {
public:
    explicit cChorusBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: the rings and filters forget their input; the voices start again with the
    // next sound, as after a prepare, and the mix fades in.
    void restart() noexcept override;

private:
    // The ring size is a power of two and fMask is that size minus 1, so indices wrap by masking.
    // fWrite is the index of the newest sample, not of the next free slot.
    struct cChannel {
        std::vector<float> fRing;
        int32_t fMask = 0;
        int32_t fWrite = 0;
        float fHighCut = 0.0f;  // low-pass state
        float fLowCutX1 = 0.0f;
        float fLowCutY1 = 0.0f;
    };

    // Recomputes only the groups whose parameter differs from its cached value. The voice count
    // comes first because a change there invalidates the groups below it.
    void deriveSettings(float iXMod) noexcept;
    // audio thread, once per silent batch: whether the filters that are on still ring with
    // earlier input.
    bool filtersRing() noexcept;
    // The filtered input written into the ring.
    void write(cChannel& ioChannel, float iInput) noexcept;
    float read(const cChannel& iChannel, float iDelay) const noexcept;

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fVoices;
    Model::cFloatWrap fRateParam;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fMix;
    Model::cFloatWrap fXModMix;
    Model::cFloatWrap fFilterLo;
    Model::cFloatWrap fFilterHi;
    Model::cFloatWrap fAlternate;
    Model::cFloatWrap fStereoWidth;
    Model::cFloatWrap* fXMod = nullptr;  // owned by the base

    cLFO fLFOs[kMaxVoices];
    cChannel fChannels[2];
    float fLeftWeight[kMaxVoices] = {};
    float fRightWeight[kMaxVoices] = {};

    cLimitedStepOnePole fDepthSmoother;
    // Depth in samples reached at the end of the last processed batch; the next batch ramps from
    // here.
    float fPreviousDepth = 0.0f;
    cOnePoleCoeffs fGainSmoothing;
    cOnePoleCoeffs fHighCut;
    cOnePoleCoeffs fLowCut;
    // fDry and fWet are the gains the mix asks for; the two states below follow them smoothly and
    // are what the samples are multiplied by.
    float fDry = 0.0f;
    float fWet = 0.0f;
    float fDryState = 0.0f;
    float fWetState = 0.0f;

    int32_t fVoiceCount = 1;
    // Centre delay and largest sweep in samples, here for 44.1 kHz: 0.013 * 44100 = 573.3 and 0.01
    // * 44100 = 441. prepare sets both for the real rate.
    float fCentre = 573.3f;
    float fDepthScale = 441.0f;
    float fTargetDepth = 0.0f;

    float fCachedVoices = -1.0f;
    float fCachedRate = -1.0f;
    float fCachedDepth = -1.0f;
    float fCachedMix = -1.0f;
    float fCachedWidth = -1.0f;
    float fCachedLo = 0.0f;
    float fCachedHi = 1.0f;
    bool fEnabled = false;
    bool fAlternateOn = false;
    bool fHighCutOn = false;
    bool fLowCutOn = false;
    bool fSpread = false;
    cSilenceTail fTail;
    cRingWatch fFiltersRing;
    float fDelays[kMaxVoices] = {};
};

cChorusBlock::cChorusBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fVoices, fArgs, "Voices", 5.0f);
    initWrapParamAndState(fRateParam, fArgs, "Rate", 0.5f);
    initWrapParamAndState(fDepth, fArgs, "Depth", 0.5f);
    initWrapParamAndState(fMix, fArgs, "Mix", 0.5f);
    initWrapParamAndState(fXModMix, fArgs, "XMod2Mix", 0.0f);
    initWrapParamAndState(fFilterLo, fArgs, "FilterLo", 0.0f);
    initWrapParamAndState(fFilterHi, fArgs, "FilterHi", 1.0f);
    initWrapParamAndState(fAlternate, fArgs, "Alternate", 0.0f);
    initWrapParamAndState(fStereoWidth, fArgs, "StereoWidth", 0.5f);
    fXMod = &addFloatView(Model::getOrCreate(fArgs.fModel, kXModName, 0.0f, false));
}

void cChorusBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    const float sr = fSampleRate;
    // The sweep in samples and the LFO frequencies depend on the sample rate, so both are derived
    // again at the next processed batch.
    fCachedRate = -1.0f;
    fCachedDepth = -1.0f;
    fCentre = 0.013f * sr;
    fDepthScale = 0.01f * sr;
    // Longest delay, sweep plus centre, is 23 ms. At 44.1 kHz that is 1014 + 1 = 1015 entries,
    // rounded up to 1024, which also leaves room for the two older samples the interpolation
    // reads.
    const int32_t needed = static_cast<int32_t>(0.01f * sr + 0.013f * sr) + 1;
    int32_t size = 2;
    while (size < needed) size *= 2;
    for (cChannel& channel : fChannels) {
        channel.fRing.assign(static_cast<size_t>(size), 0.0f);
        channel.fMask = size - 1;
        channel.fWrite = 0;
    }
    for (cLFO& lfo : fLFOs) {
        lfo.setSampleRate(sr);
        lfo.fShape = &cLFO::Sine;
    }
    // The gain smoothers step on every second frame only, so the 20 Hz cutoff is normalised by
    // half the sample rate.
    fGainSmoothing.setCutoff(20.0f / (0.5f * sr));
    // The depth smoother steps once per batch, so its 10 ms are expressed in batches rather than
    // in samples.
    fDepthSmoother.setup(sr * 0.01f / static_cast<float>(kBatchFrames), 0.05f);
}

// Does nothing while the block is off; the start path in processAudio must therefore set fEnabled
// before calling this.
void cChorusBlock::resetSmoothing() {
    if (fEnabled) fDepthSmoother.reset();
}

void cChorusBlock::restart() noexcept {
    abcFilter::restart();
    fEnabled = false;  // the next batch takes the start path: voices, phases, smoothing
    for (cChannel& channel : fChannels) {
        std::fill(channel.fRing.begin(), channel.fRing.end(), 0.0f);
        channel.fHighCut = channel.fLowCutX1 = channel.fLowCutY1 = 0.0f;
    }
    fDryState = fWetState = fPreviousDepth = 0.0f;
    // A new tail is counted from the depth of the next sound, as after a prepare.
    fCachedRate = fCachedDepth = -1.0f;
    fTail.reset();
}

void cChorusBlock::deriveSettings(float iXMod) noexcept {
    const bool alternate = sanitize(fAlternate, 0.0f, 1.0f, 0.0f) >= 0.5f;
    // The mode decides both the start phases and the LFO frequencies, so a switch is handled like
    // a new voice count.
    if (alternate != fAlternateOn) {
        fAlternateOn = alternate;
        fCachedVoices = -1.0f;
    }

    float voices = fVoices;
    // NaN compares unequal to everything, itself included; left in place it would clear the rings
    // at every batch.
    if (std::isnan(voices)) voices = 5.0f;
    if (voices != fCachedVoices) {
        fCachedVoices = voices;
        const float rounded = voices + 0.5f;
        // Rounds to the nearest count within 1..8, limiting before the integer conversion: 4.6
        // gives 5, 0.2 gives 1 and 20 gives 8.
        fVoiceCount = rounded >= 1.0f ? toIntSafe(rounded < 8.0f ? rounded : 8.0f, 1) : 1;
        for (cChannel& channel : fChannels) {
            std::fill(channel.fRing.begin(), channel.fRing.end(), 0.0f);
            channel.fLowCutX1 = 0.0f;
            channel.fLowCutY1 = 0.0f;
        }
        // Four voices start at phases 0, 0.25, 0.5 and 0.75. In alternate mode all start at 0 and
        // drift apart because their frequencies differ.
        for (int32_t k = 0; k < fVoiceCount; ++k)
            fLFOs[k].fPhase = fAlternateOn ? 0.0f : static_cast<float>(k) / static_cast<float>(fVoiceCount);
        // The mix gains use the voice count and the spread weights its parity, so they must follow
        // it.
        fCachedRate = fCachedDepth = fCachedMix = fCachedWidth = fCachedLo = fCachedHi = -1.0f;
    }

    const float mix = applyXMod(sanitize(fMix, 0.0f, 1.0f, 0.5f), sanitize(fXModMix, 0.0f, 1.0f, 0.0f), iXMod);
    if (mix != fCachedMix) {
        fCachedMix = mix;
        const float w = mix * 1.5707964f;
        const float c = std::cos(w);
        const float s = std::sin(w);
        // Equals 1 / sqrt(voices * s + c). At mix 0 the dry gain is 1; at mix 1 with four voices
        // the wet gain is 0.5.
        const float norm = std::pow(10.0f, std::log10(static_cast<float>(fVoiceCount) * s + c) * -0.5f);
        fDry = c * norm;
        fWet = s * norm;
    }

    const float width = sanitize(fStereoWidth, 0.0f, 1.0f, 0.5f);
    if (width != fCachedWidth) {
        fCachedWidth = width;
        if (width == 0.0f) {
            fSpread = false;
        } else {
            fSpread = fNumChannels == 2;
            if (fSpread) {
                // Even-numbered voices lean right and odd-numbered ones left. An odd count gives
                // the right side one voice more, so t1 raises the left and t2 lowers the right. At
                // width 1 the far weight is 0 and the near one 1.35.
                const bool even = (fVoiceCount & 1) == 0;
                const float t1 = even ? 1.0f : 1.08f;
                const float t2 = even ? 1.0f : 0.84f;
                for (int32_t k = 0; k < kMaxVoices; ++k) {
                    const float far = 1.0f - width;
                    const float near = 1.0f + 0.35f * width;
                    fLeftWeight[k] = ((k & 1) == 0 ? far : near) * t1;
                    fRightWeight[k] = ((k & 1) == 0 ? near : far) * t2;
                }
            }
        }
    }

    const float depth = sanitize(fDepth, 0.0f, 1.0f, 0.5f);
    if (depth != fCachedDepth) {
        fCachedDepth = depth;
        // A curve that is fine at the low end: depth 0 gives 0, 0.5 gives a tenth of the full
        // sweep (44.1 samples at 44.1 kHz) and 1 gives all of it.
        fTargetDepth = 0.1f * depth / (depth * -0.8f + 1.0f - 0.1f) * fDepthScale;
    }

    const float rate = sanitize(fRateParam, 0.0f, 1.0f, 0.5f);
    if (rate != fCachedRate) {
        fCachedRate = rate;
        // Rate 0.5 gives 1.25 and rate 1 gives 32; the lowest settings are held at 0.1.
        float f = 0.0390625f * rate / (rate * -0.921875f + 1.0f - 0.0390625f) * 32.0f;
        if (!(f >= 0.1f)) f = 0.1f;
        // In alternate mode each voice runs at half the frequency of the one before: 1.25, 0.625,
        // 0.3125 and so on. The 0.1 floor applies before the halving, so later voices may run
        // slower.
        for (int32_t k = 0; k < kMaxVoices; ++k)
            fLFOs[k].setFrequency(fAlternateOn ? static_cast<float>(static_cast<double>(f) * std::pow(2.0, -k)) : f);
    }

    const float lo = sanitize(fFilterLo, 0.0f, 1.0f, 0.0f);
    if (lo != fCachedLo) {
        fCachedLo = lo;
        // At 0 the low cut is bypassed altogether, as is the high cut at 1.
        fLowCutOn = lo > 0.0f;
        if (fLowCutOn) fLowCut.setCutoff(cutoffFromParam(lo, fSampleRate));
    }
    const float hi = sanitize(fFilterHi, 0.0f, 1.0f, 1.0f);
    if (hi != fCachedHi) {
        fCachedHi = hi;
        fHighCutOn = hi < 1.0f;
        if (fHighCutOn) fHighCut.setCutoff(cutoffFromParam(hi, fSampleRate));
    }
}

// Only active filters count: write no longer updates the state of a bypassed one, so its leftover
// value would never decay.
bool cChorusBlock::filtersRing() noexcept {
    for (const cChannel& channel : fChannels) {
        if (fHighCutOn) fFiltersRing.add(channel.fHighCut);
        if (fLowCutOn) {
            fFiltersRing.add(channel.fLowCutX1);
            fFiltersRing.add(channel.fLowCutY1);
        }
    }
    return fFiltersRing.rings();
}

// Advances before storing, so that a delay of 0 in read means the sample just written.
void cChorusBlock::write(cChannel& ioChannel, float iInput) noexcept {
    float v = iInput;
    if (fHighCutOn) v = fHighCut.lowPass(v, ioChannel.fHighCut);
    if (fLowCutOn) v = fLowCut.highPass(v, ioChannel.fLowCutX1, ioChannel.fLowCutY1);
    ioChannel.fWrite = (ioChannel.fWrite + 1) & ioChannel.fMask;
    ioChannel.fRing[static_cast<size_t>(ioChannel.fWrite)] = v;
}

// For a delay of 10.25, y0 is 10 samples back, y1 is 11 back and f is 0.25; the cubic passes
// exactly through y0 at f = 0 and y1 at f = 1. The delay must be at least 1, or ym1 would wrap
// round to the oldest entry.
float cChorusBlock::read(const cChannel& iChannel, float iDelay) const noexcept {
    const int32_t i = static_cast<int32_t>(iDelay);
    const float f = iDelay - static_cast<float>(i);
    const float* ring = iChannel.fRing.data();
    // May be negative; masking still wraps it: -5 & 1023 is 1019.
    const int32_t at = iChannel.fWrite - i;
    const int32_t mask = iChannel.fMask;
    const float ym1 = ring[(at + 1) & mask];
    const float y0 = ring[at & mask];
    const float y1 = ring[(at - 1) & mask];
    const float y2 = ring[(at - 2) & mask];
    return y0 + 0.5f * f *
                    ((y1 - ym1) + f * ((2.0f * ym1 - 5.0f * y0 + 4.0f * y1 - y2) + f * (3.0f * y0 - 3.0f * y1 + y2 - ym1)));
}

void cChorusBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) {
        fEnabled = false;
        return;
    }
    if (!fEnabled) {
        fEnabled = true;
        resetSmoothing();
        // Forces deriveSettings to clear the rings, restart the phases and recompute every
        // setting, so no sound from before the pause is heard.
        fCachedVoices = -1.0f;
    }
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0 || fChannels[0].fRing.empty()) return;
    // The tail lasts as long as the longest current delay, 617 samples at 44.1 kHz and depth 0.5.
    // It is 0 while no depth has been derived since prepare or restart.
    if (!fTail.process(
            ioBuffer, [this] { return fCachedDepth >= 0.0f ? static_cast<int32_t>(fCentre + fTargetDepth) : 0; },
            [this] { return filtersRing(); }))
        return;
    // The ring keeps what it heard at the level it sounded: a lazy gain is applied first.
    normalizeBatchGain(ioBuffer);

    // A non-finite sample must not stay in the filters for good.
    for (cChannel& channel : fChannels)
        if (!std::isfinite(channel.fHighCut) || !std::isfinite(channel.fLowCutX1) || !std::isfinite(channel.fLowCutY1))
            channel.fHighCut = channel.fLowCutX1 = channel.fLowCutY1 = 0.0f;
    // These recursions would hold a non-finite value too; from 0 the mix fades in again.
    if (!std::isfinite(fDryState) || !std::isfinite(fWetState)) fDryState = fWetState = 0.0f;

    deriveSettings(sanitize(*fXMod, -1.0f, 1.0f, 0.0f));
    const float target = fDepthSmoother.next(fTargetDepth * 16384.0f) / 16384.0f;

    const bool spread = fSpread && channels == 2;
    float* left = ioBuffer.channel(0);
    float* right = channels >= 2 ? ioBuffer.channel(1) : nullptr;
    float dry = 0.0f;
    float wet = 0.0f;
    float depth = fPreviousDepth;
    // t counts down while n walks the samples forwards. The batch length is even, so the first t
    // is odd and the gains and depth are set before their first use. The depth ramps from the
    // previous value towards target.
    for (int32_t t = kBatchFrames - 1; t >= 0; --t) {
        const int32_t n = kBatchFrames - 1 - t;
        if ((t & 1) != 0) {
            fWetState = fGainSmoothing.lowPass(fWet, fWetState);
            fDryState = fGainSmoothing.lowPass(fDry, fDryState);
            wet = fWetState;
            dry = fDryState;
            depth = static_cast<float>(t) * (fPreviousDepth - target) / static_cast<float>(kBatchFrames) + target;
        }
        // Ticked once per frame, outside the channel loop, so both channels share the same delays
        // and the LFOs keep their speed whatever the channel count.
        for (int32_t k = 0; k < fVoiceCount; ++k) fDelays[k] = fLFOs[k].tick() * depth + fCentre;

        if (spread) {
            const float inL = left[n];
            const float inR = right[n];
            write(fChannels[0], inL);
            write(fChannels[1], inR);
            float sumL = 0.0f;
            float sumR = 0.0f;
            for (int32_t k = 0; k < fVoiceCount; ++k) {
                sumL += read(fChannels[0], fDelays[k]) * fLeftWeight[k];
                sumR += read(fChannels[1], fDelays[k]) * fRightWeight[k];
            }
            left[n] = inL * dry + sumL * wet;
            right[n] = inR * dry + sumR * wet;
        } else {
            // There are rings for two channels; further ones pass through unchanged. The input is
            // kept in a local because the output overwrites it in place.
            for (int32_t ch = 0; ch < channels && ch < 2; ++ch) {
                float* samples = ch == 0 ? left : right;
                const float in = samples[n];
                write(fChannels[ch], in);
                float sum = 0.0f;
                for (int32_t k = 0; k < fVoiceCount; ++k) sum += read(fChannels[ch], fDelays[k]);
                samples[n] = in * dry + sum * wet;
            }
        }
    }
    fPreviousDepth = target;
}

} // namespace

pBlock createChorusBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cChorusBlock>(iArgs, "Block::pBlock Block::createChorusBlock(const Block::cCreateArguments &)");
}

} // namespace Block
