// The single resonator block ("cReso1"): one inverted feedback loop per channel, tuned six
// octaves around 55 Hz by "Tuning" and detuned between the channels by "StereoDetune", with a
// high-pass inside the loop and a low-pass on its output, mixed with the dry input by an
// equal-power law. Reports the smoothed peak of the ringing to "GR" for the editor.
// Invariant: the loops are sized in prepare only, for the lowest pitch of "Tuning".
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "FixedDelayLine.h"
#include "ResonatorFrame.h"
#include "ResonatorTuning.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

constexpr float kHalfPi = 1.57079637f;

struct cReso1Channel {
    cFixedDelayLine fLine;
    float fHighPassIn = 0.0f;
    float fHighPassOut = 0.0f;
    float fLoopLength = 0.0f;
    float fFeedback = 0.0f;
    float fLowPass = 0.0f;

    void clear() noexcept {
        fLine.Reset();
        fHighPassIn = fHighPassOut = fLowPass = 0.0f;
    }
};

// A two-pole state-variable low-pass stepped once per batch: smooths the reported level.
struct cLevelSmoother {
    float fFrequency = -1.0f;
    float fMaximum = 0.45f;
    float fDamping = 1.0f;
    float fTwoMinusC = 1.0f;
    float fC = 1.0f;
    float fEffectiveDamping = 1.0f;
    float fLow = 0.0f, fBand = 0.0f, fHigh = 0.0f, fLast = 0.0f;

    void setFrequency(float iFrequency) noexcept {
        if (iFrequency == fFrequency) return;
        float f = iFrequency;
        if (!(f >= 0.0f)) f = 0.0f;
        if (f > fMaximum) f = fMaximum;
        if (f == fFrequency) return;
        fFrequency = f;
        fC = 2.0f * std::sin(f * 3.14159265f);
        fTwoMinusC = 2.0f - fC;
        fEffectiveDamping = fDamping < fTwoMinusC ? fDamping : fTwoMinusC;
    }
    // audio thread: the level of silence.
    void clear() noexcept { fLow = fBand = fHigh = fLast = 0.0f; }
    float step(float iValue) noexcept {
        fLow = fLow + fC * fBand;
        fLast = iValue - fEffectiveDamping * fBand;
        fHigh = fLast - fLow;
        fBand = denormalGuard(fHigh * fC + fBand);
        return fLow;
    }
};

class cReso1Block final : public abcFilter {
public:
    explicit cReso1Block(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: the loops and filters forget their input, and the reported level falls
    // to 0 with them.
    void restart() noexcept override;

private:
    template <int32_t kChannels, bool kDamping, bool kSoftening>
    void run(cAudioBatchBuffer& ioBuffer) noexcept;

    Model::cFloatWrap fEnable, fDecay, fDampen, fSoften, fLevel, fTuning, fStereoDetune;
    int32_t fGRId = -1;

    cSampleRateGuard fRate;
    bool fPrepared = false;
    cReso1Channel fChannels[2];
    float fLastDecay = -1.0f, fLastLevel = -1.0f;
    float fLastTuning = -1.0f, fLastStereoDetune = -1.0f;
    cResonatorFrame fFrame;
    cResonatorFilters fFilters;
    cLevelSmoother fSmoother;
    float fPeak = 0.0f;
    int32_t fReportCounter = 0;
};

cReso1Block::cReso1Block(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fDecay, fArgs, "Decay", 0.8f);
    initWrapParamAndState(fDampen, fArgs, "Dampen", 0.3f);
    initWrapParamAndState(fSoften, fArgs, "Soften", 0.75f);
    initWrapParamAndState(fLevel, fArgs, "Level", 0.15f);
    initWrapParamAndState(fTuning, fArgs, "Tuning", 0.5f);
    initWrapParamAndState(fStereoDetune, fArgs, "StereoDetune", 0.5f);
    if (fArgs.fModel) fGRId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "GR").c_str(), 0.0f, true);
}

void cReso1Block::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fLastDecay = -1.0f;
    fFilters.invalidate();
    for (cReso1Channel& channel : fChannels) channel.fLine.Prepare(reso1Capacity(rate));
    fLastTuning = fLastStereoDetune = -1.0f;  // retune at the next batch
    fSmoother.setFrequency(1920.0f / rate);
    fFrame.resetTail();
    fPrepared = true;
}

void cReso1Block::restart() noexcept {
    abcFilter::restart();
    for (cReso1Channel& channel : fChannels) channel.clear();
    fPeak = 0.0f;
    fSmoother.clear();
    fLastDecay = -1.0f;  // a silent batch counts no tail, as after a prepare
    fFrame.resetTail();
    fFrame.restartRamp();
}

template <int32_t kChannels, bool kDamping, bool kSoftening>
void cReso1Block::run(cAudioBatchBuffer& ioBuffer) noexcept {
    // Frames outer, channels inner: the two loops' recursions interleave.
    float* samples[2] = {ioBuffer.channel(0), kChannels > 1 ? ioBuffer.channel(1) : nullptr};
    float peak[2] = {0.0f, 0.0f};
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        for (int32_t c = 0; c < kChannels; ++c) {
            cReso1Channel& ch = fChannels[c];
            float* slot = ch.fLine.current();
            const float x = samples[c][i];
            float y = ch.fLine.allPassGuarded(*slot);
            if constexpr (kDamping) y = fFilters.fDamping.highPass(y, ch.fHighPassIn, ch.fHighPassOut);
            *slot = x - ch.fFeedback * y;
            ch.fLine.advance();
            const float energy = y * y;
            peak[c] = energy > peak[c] ? energy : peak[c];
            float z = y;
            if constexpr (kSoftening) z = fFilters.fSoftening.lowPass(z, ch.fLowPass);
            samples[c][i] = x * fFrame.fDry[i] + z * fFrame.fWet[i];
        }
    }
    fPeak = peak[0] > peak[1] ? peak[0] : peak[1];
}

void cReso1Block::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) > 0.5f) || !fPrepared) return;

    if (!fFrame.enterBatch(ioBuffer, fLastDecay, fSampleRate)) return;
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (channels <= 0) return;

    const float level = sanitize(fLevel, 0.0f, 1.0f, 0.15f);
    if (level != fLastLevel) {
        fLastLevel = level;
        fFrame.fDryTarget = std::cos(level * kHalfPi);
        fFrame.fWetTarget = std::sin(level * kHalfPi);
    }
    const float tuning = sanitize(fTuning, 0.0f, 1.0f, 0.5f);
    const float stereoDetune = sanitize(fStereoDetune, 0.0f, 1.0f, 0.5f);
    if (tuning != fLastTuning || stereoDetune != fLastStereoDetune) {
        fLastTuning = tuning;
        fLastStereoDetune = stereoDetune;
        const float note = (tuning - 0.5f) * 2.0f * 36.0f + 33.0f;
        const float detune = (stereoDetune - 0.5f) * 2.0f * 6.0f;
        const bool split = fNumChannels == 2 && detune != 0.0f;
        for (int32_t c = 0; c < 2; ++c) {
            const float n = split ? (c == 0 ? note - detune : note + detune) : note;
            fChannels[c].fLoopLength = resonatorLoopLength(n, fSampleRate);
            fChannels[c].fLine.SetLength(fChannels[c].fLoopLength, true, 0);
        }
        fLastDecay = -1.0f;
    }
    const float decay = sanitize(fDecay, 0.0f, 1.0f, 0.8f);
    if (decay != fLastDecay) {
        fLastDecay = decay;
        for (cReso1Channel& channel : fChannels)
            channel.fFeedback = resonatorFeedback(decay, fSampleRate, channel.fLoopLength);
    }
    fFilters.follow(sanitize(fDampen, 0.0f, 1.0f, 0.3f), sanitize(fSoften, 0.0f, 1.0f, 0.75f), fSampleRate);
    fFrame.rampGains();

    if (channels > 1)
        fFilters.dispatch([&]<bool kDamping, bool kSoftening>() { run<2, kDamping, kSoftening>(ioBuffer); });
    else
        fFilters.dispatch([&]<bool kDamping, bool kSoftening>() { run<1, kDamping, kSoftening>(ioBuffer); });

    // A non-finite input would ring in the loops for ever: empty them and answer zeros for
    // this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels) || !std::isfinite(fPeak)) {
        for (cReso1Channel& channel : fChannels) channel.clear();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
        fPeak = 0.0f;
    }

    fReportCounter = (fReportCounter + 1) & 7;
    float v = fPeak > 0.0f ? (10.0f * std::log10(fPeak) + 42.0f) / 54.0f : 0.0f;
    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    const float low = fSmoother.step(v);
    if (fReportCounter == 0 && fGRId >= 0) fArgs.fModel->setFloat(fGRId, low < 0.01f ? 0.0f : low);
}

} // namespace

pBlock createReso1Block(const cCreateArguments& iArgs) {
    return createBlockOf<cReso1Block>(iArgs, "Block::pBlock Block::createReso1Block(const Block::cCreateArguments &)");
}

} // namespace Block
