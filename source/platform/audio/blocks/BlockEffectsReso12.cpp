// The twelve-resonator block ("cReso12"): twelve inverted feedback loops per channel, one per
// semitone from A (55 Hz) up, tuned by "Transpose" and the model's "Tuning_Master", with a
// high-pass inside every loop and a low-pass on their sum. Switching on fades the ringing in
// (0.25 s), switching off fades it out (0.67 s) and lets the loops run empty before the block
// goes idle.
// Invariant: the loops are sized in prepare only, for every reachable tuning; a retune that
// changes a loop's whole length empties that loop.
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

constexpr int32_t kResonators = 12;
constexpr float kQuarterPi = 0.785398163f;

struct cResonator {
    cFixedDelayLine fLine;
    float fHighPassIn = 0.0f;
    float fHighPassOut = 0.0f;
    float fLoopLength = 0.0f;
    float fFeedback = 0.0f;
};

struct cReso12Channel {
    cResonator fResonators[kResonators];
    float fLowPass = 0.0f;

    void clear() noexcept {
        for (cResonator& r : fResonators) {
            r.fLine.Reset();
            r.fHighPassIn = r.fHighPassOut = 0.0f;
        }
        fLowPass = 0.0f;
    }
};

class cReso12Block final : public abcFilter, public Model::iObserver {
public:
    explicit cReso12Block(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): a new master tuning retunes at
    // the next batch.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the loops forget their input and the ringing fades in again, as after a
    // prepare.
    void restart() noexcept override;

private:
    // audio thread: the fade gain of this batch; false when the block is idle.
    bool fadeStep(bool iOn, float& oGain) noexcept;
    void retune(float iTranspose) noexcept;
    template <bool kDamping, bool kSoftening>
    void run(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iFade) noexcept;

    Model::cFloatWrap fEnable, fDecay, fDampen, fSoften, fTranspose, fLevel;
    int32_t fHiddenEnableId = -1;
    int32_t fTuningMasterId = -1;

    cSampleRateGuard fRate;
    cReso12Channel fChannels[2];
    int32_t fFadeInBatches = 1;
    int32_t fFadeOutBatches = 1;
    float fLastDecay = -1.0f, fLastTranspose = -1.0f;
    float fLastLevel = -1.0f;
    bool fActive = false;
    int32_t fFadeDirection = 0;
    int32_t fFadePosition = 0;
    int32_t fRunEmpty = 0;
    cResonatorFrame fFrame;
    cResonatorFilters fFilters;
};

cReso12Block::cReso12Block(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fDecay, fArgs, "Decay", 0.8f);
    initWrapParamAndState(fDampen, fArgs, "Dampen", 0.3f);
    initWrapParamAndState(fSoften, fArgs, "Soften", 0.75f);
    initWrapParamAndState(fTranspose, fArgs, "Transpose", 0.5f);
    initWrapParamAndState(fLevel, fArgs, "Level", 0.15f);
    fHiddenEnableId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "HiddenEnable").c_str(), 0.0f, false);
    fTuningMasterId = Model::getOrCreate(fArgs.fModel, "Tuning_Master", 0.5f, false);
    addModelListener(fTuningMasterId, 0, this);
}

void cReso12Block::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fLastDecay = fLastTranspose = -1.0f;
    fFilters.invalidate();
    const int32_t fadeIn = static_cast<int32_t>(0.25f * rate * (1.0f / static_cast<float>(kBatchFrames)));
    const int32_t fadeOut = static_cast<int32_t>(0.67f * rate * (1.0f / static_cast<float>(kBatchFrames)));
    fFadeInBatches = fadeIn > 0 ? fadeIn : 1;
    fFadeOutBatches = fadeOut > 0 ? fadeOut : 1;
    for (cReso12Channel& channel : fChannels)
        for (int32_t k = 0; k < kResonators; ++k) channel.fResonators[k].fLine.Prepare(reso12Capacity(k, rate));
    fFrame.resetTail();
}

void cReso12Block::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fTuningMasterId) fLastTranspose = -1.0f;
}

void cReso12Block::restart() noexcept {
    abcFilter::restart();
    for (cReso12Channel& channel : fChannels) channel.clear();
    fActive = false;
    fFadeDirection = fFadePosition = fRunEmpty = 0;
    fLastDecay = -1.0f;  // a silent batch counts no tail, as after a prepare
    fFrame.resetTail();
    fFrame.restartRamp();
}

bool cReso12Block::fadeStep(bool iOn, float& oGain) noexcept {
    if (fFadeDirection == 0 && !fActive) {  // idle
        if (!iOn) return false;
        fFadeDirection = 1;
        fFadePosition = 0;
        fFrame.restartRamp();
    } else if (fFadeDirection == 0 && fRunEmpty == 0 && !iOn) {  // running, switched off
        fFadePosition = fFadeOutBatches;
        fFadeDirection = -1;
    }
    if (fFadeDirection > 0) {
        fFadePosition += 1;
        if (fFadePosition >= fFadeInBatches) {
            fActive = true;
            fFadeDirection = 0;
            oGain = 1.0f;
        } else {
            oGain = static_cast<float>(fFadePosition) / static_cast<float>(fFadeInBatches);
        }
    } else if (fFadeDirection < 0) {
        const int32_t p = fFadePosition;
        fFadePosition = p - 1;
        if (p > 1) {
            oGain = static_cast<float>(p - 1) / static_cast<float>(fFadeOutBatches);
        } else {
            // One pass of the longest loop, so every loop has written its zeros.
            fRunEmpty = static_cast<int32_t>(fChannels[0].fResonators[0].fLoopLength *
                                             (1.0f / static_cast<float>(kBatchFrames))) +
                        1;
            fFadeDirection = 0;
            oGain = 0.0f;
        }
    } else if (fRunEmpty > 0) {
        fRunEmpty -= 1;
        if (fRunEmpty == 0) fActive = false;
        oGain = 0.0f;
    } else {
        oGain = 1.0f;
    }
    return true;
}

void cReso12Block::retune(float iTranspose) noexcept {
    fLastTranspose = iTranspose;
    const int32_t semitones = static_cast<int32_t>((iTranspose - 0.5f) * 24.0f + 0.5f);
    const float master = fArgs.fModel ? sanitize(fArgs.fModel->getFloat(fTuningMasterId), 0.0f, 1.0f, 0.5f) : 0.5f;
    const float detune = (master - 0.5f) * 2.0f * 0.55f;
    for (int32_t k = 0; k < kResonators; ++k) {
        const float note = static_cast<float>(semitones + 33 + k) + detune;
        const float length = resonatorLoopLength(note, fSampleRate);
        for (cReso12Channel& channel : fChannels) {
            channel.fResonators[k].fLoopLength = length;
            channel.fResonators[k].fLine.SetLength(length, true, 0);
        }
    }
    fLastDecay = -1.0f;
}

template <bool kDamping, bool kSoftening>
void cReso12Block::run(cAudioBatchBuffer& ioBuffer, int32_t iChannels, float iFade) noexcept {
    for (int32_t c = 0; c < iChannels; ++c) {
        cReso12Channel& ch = fChannels[c];
        float* samples = ioBuffer.channel(c);
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            const float x = samples[i];
            float sum = 0.0f;
            for (cResonator& r : ch.fResonators) {
                float y = r.fLine.allPassGuarded(r.fLine.read());
                if constexpr (kDamping) y = fFilters.fDamping.highPass(y, r.fHighPassIn, r.fHighPassOut);
                r.fLine.write((x - r.fFeedback * y) * iFade);
                sum = sum + y;
            }
            if constexpr (kSoftening) sum = fFilters.fSoftening.lowPass(sum, ch.fLowPass);
            samples[i] = x * fFrame.fDry[i] + sum * fFrame.fWet[i];
        }
    }
}

void cReso12Block::processAudio(cAudioBatchBuffer& ioBuffer) {
    const bool on = sanitize(fEnable, 0.0f, 1.0f, 0.0f) > 0.5f && fArgs.fModel &&
                    sanitize(fArgs.fModel->getFloat(fHiddenEnableId), 0.0f, 1.0f, 0.0f) > 0.5f;
    float fade = 0.0f;
    if (!fadeStep(on, fade)) return;

    if (!fFrame.enterBatch(ioBuffer, fLastDecay, fSampleRate)) return;
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;

    const float level = sanitize(fLevel, 0.0f, 1.0f, 0.15f) * fade;
    if (level != fLastLevel) {
        fLastLevel = level;
        fFrame.fDryTarget = std::cos(level * kQuarterPi);
        fFrame.fWetTarget = std::sin(level * kQuarterPi) * 0.33f;
    }
    const float transpose = sanitize(fTranspose, 0.0f, 1.0f, 0.5f);
    if (transpose != fLastTranspose) retune(transpose);
    const float decay = sanitize(fDecay, 0.0f, 1.0f, 0.8f);
    if (decay != fLastDecay) {
        fLastDecay = decay;
        for (cReso12Channel& channel : fChannels)
            for (cResonator& r : channel.fResonators) r.fFeedback = resonatorFeedback(decay, fSampleRate, r.fLoopLength);
    }
    fFilters.follow(sanitize(fDampen, 0.0f, 1.0f, 0.3f), sanitize(fSoften, 0.0f, 1.0f, 0.75f), fSampleRate);
    fFrame.rampGains();

    fFilters.dispatch([&]<bool kDamping, bool kSoftening>() { run<kDamping, kSoftening>(ioBuffer, channels, fade); });

    // A non-finite input would ring in the loops for ever: empty them and answer zeros for
    // this batch (gain 1, so the consumer keeps pulling).
    if (!batchIsFinite(ioBuffer, channels)) {
        for (cReso12Channel& channel : fChannels) channel.clear();
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createReso12Block(const cCreateArguments& iArgs) {
    return createBlockOf<cReso12Block>(iArgs, "Block::pBlock Block::createReso12Block(const Block::cCreateArguments &)");
}

} // namespace Block
