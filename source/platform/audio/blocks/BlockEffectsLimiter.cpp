// The limiter block ("cLimiter"): a stateless cubic soft clipper around a threshold gain
// (scaled down, clipped to +-1 with a cubic knee, scaled back up), with a peak envelope of
// its input written as a 0..1 "Saturation" meter every sixteenth batch while the editor
// window is open. A silent answer is no longer pulled, which would freeze the meter: while the
// editor is open and the meter has not yet fallen to 0, a silent input is answered with zeros
// at gain 1, and the editor opening wakes the output.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <cfloat>
#include <cmath>

namespace Block {

namespace {

// The envelope below which the meter reads 0 (-6 dB of a squared peak).
constexpr float kMeterFloor = 0.25118864f;

class cLimiterBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cLimiterBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): the editor opened or closed.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the meter's envelope forgets the input.
    void restart() noexcept override;

private:
    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fThreshold;
    Model::cFloatWrap fSaturation;
    Model::cFloatWrap* fEditorOpen = nullptr;  // owned by the base
    int32_t fEditorOpenId = -1;
    int32_t fTimeStampId = -1;
    float fShown = 0.0f;  // the meter value last written
    float fEnvelope = 0.0f;
    float fRelease = 0.975f;
    float fAttack = 0.025f;
    float fInputGain = 0.72538453f;
    float fOutputGain = 1.0f;
    float fLastThreshold = -1.0f;  // -1: the gains are computed by the first batch
    cFeedbackCadence fMeterCadence;
};

cLimiterBlock::cLimiterBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fThreshold, fArgs, "Threshold", 0.5f);
    initWrapParam(fSaturation, fArgs, "Saturation", 0.0f, true);
    fEditorOpenId = Model::getOrCreate(fArgs.fModel, kGuiWindowIsOpenName, 0.0f, false);
    fEditorOpen = &addFloatView(fEditorOpenId);
    addModelListener(fEditorOpenId, 0, this);
    fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
}

void cLimiterBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId != fEditorOpenId || fArgs.fModel->getFloat(fEditorOpenId) == 0.0f) return;
    wakeUp(0, toIntSafe(fArgs.fModel->getFloat(fTimeStampId), 0));
}

void cLimiterBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    fEnvelope = 0.0f;
    fRelease = std::pow(0.975f, 44100.0f / fSampleRate);
    fAttack = 1.0f - fRelease;
    fMeterCadence = cFeedbackCadence();
}

void cLimiterBlock::restart() noexcept {
    abcFilter::restart();
    fEnvelope = 0.0f;
}

void cLimiterBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (static_cast<float>(fEnable) == 0.0f) return;

    const float threshold = sanitize(fThreshold, 0.0f, 1.0f, 0.5f);
    if (threshold != fLastThreshold) {
        fLastThreshold = threshold;
        const double b = static_cast<double>((threshold - 0.5f) * 20.0f);
        fInputGain = static_cast<float>(std::pow(10.0, -b / 20.0)) * 0.72538453f;
        fOutputGain = static_cast<float>(std::pow(10.0, b / 20.0));
    }

    float peak = 0.0f;
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (ioBuffer.fGain != 0.0f && channels > 0) {
        const float inputGain = fInputGain;
        const float outputGain = fOutputGain;
        for (int32_t ch = 0; ch < channels; ++ch) {
            float* samples = ioBuffer.channel(ch);
            for (int32_t n = 0; n < kBatchFrames; ++n) {
                const float x = samples[n];
                const float squared = x * x;
                // A non-finite sample would hold the envelope (and the meter) for good.
                if (squared > peak && squared <= FLT_MAX) peak = squared;
                float u = inputGain * x;
                u = (u + 8.0f) - 8.0f;
                float o = u > -1.0f ? u : -1.0f;  // NaN takes the lower bound
                o = o < 1.0f ? o : 1.0f;
                samples[n] = (1.54f * o + (o * o * o) * -0.54f) * outputGain;
            }
        }
    }

    if (peak > fEnvelope)
        fEnvelope = peak;
    else
        fEnvelope = peak * fAttack + fEnvelope * fRelease;

    const bool editorOpen = static_cast<float>(*fEditorOpen) != 0.0f;
    if (fMeterCadence.tick() && editorOpen) {
        const float m = fEnvelope > 2.5e-10f ? std::log10(fEnvelope) * 10.0f * (1.0f / 6.0f) + 1.0f : -15.0f;
        fShown = m < 0.0f ? 0.0f : (m < 1.0f ? m : 1.0f);
        fSaturation = fShown;
    }
    // The silence tail of the meter: pulled on until it has shown 0.
    if (ioBuffer.fGain == 0.0f && editorOpen && (fEnvelope > kMeterFloor || fShown != 0.0f)) {
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }
}

} // namespace

pBlock createLimiterBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cLimiterBlock>(iArgs, "Block::pBlock Block::createLimiterBlock(const Block::cCreateArguments &)");
}

} // namespace Block
