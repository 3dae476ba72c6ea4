// The simple compressor block ("cSimpleComp"): a feed-forward compressor with a decibel gain
// computer. The detector follows the RMS (5 ms) or the peak of the input, or of the side-
// chain input (optionally through an 80 Hz high-pass) when the block has one; the excess
// over the threshold is smoothed in dB with attack and release time constants and turned
// into one gain for both channels, with an automatic make-up gain. While the editor is open
// the deepest reduction of the batch is reported as "GuiFeedback" every sixteenth batch.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "Filters.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr float kTiny = 1e-25f;
constexpr double kDbPerNeper = 8.6858896380650365;     // 20 / ln 10
constexpr double kNeperPerDb = 0.11512925464970229;    // ln 10 / 20

class cSimpleCompBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cSimpleCompBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    void objectChanged(int32_t, int32_t) override {}
    // audio thread: the detector and the side chain's high-pass forget their input, and the
    // reduction shown goes to none, as after a silent batch.
    void restart() noexcept override;

private:
    struct cFilterState {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };

    // audio thread: the side-chain batch for this batch, as true samples (silence as zeros),
    // high-passed when asked.
    void readSideChain(int32_t iBatchTime, bool iHighPass) noexcept;
    void writeFeedback(float iValue) noexcept;

    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fThreshold;
    Model::cFloatWrap fRatio;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fRelease;
    Model::cFloatWrap fAveraging;
    Model::cFloatWrap fGainComp;
    Model::cFloatWrap fHiPassSidechain;
    int32_t fFeedbackId = -1;
    Model::cFloatWrap* fEditorOpen = nullptr;  // owned by the base

    cAudioBatchBuffer fSideChainBatch;
    float fLastFeedback = 0.0f;
    float fLastAttack = -1.0f;
    float fLastRelease = -1.0f;
    cFeedbackCadence fMeterCadence;
    float fAttackCoefficient = 0.0f;
    float fReleaseCoefficient = 0.0f;
    float fEnvelope = kTiny;
    float fAveragingCoefficient = 0.0f;
    float fMeanSquare = kTiny;
    cFilterState fFilterState[2];
    Filters::BiQuadFilter::Params fFilter;
};

cSimpleCompBlock::cSimpleCompBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fThreshold, fArgs, "Threshold", 0.0f);
    initWrapParamAndState(fRatio, fArgs, "Ratio", 0.5f);
    initWrapParamAndState(fAttack, fArgs, "Attack", 0.11338410f);
    initWrapParamAndState(fRelease, fArgs, "Release", 0.16453017f);
    initWrapParamAndState(fAveraging, fArgs, "Averaging", 1.0f);
    initWrapParamAndState(fGainComp, fArgs, "GainComp", 1.0f);
    initWrapParamAndState(fHiPassSidechain, fArgs, "HiPassSidechain", 0.0f);
    if (fArgs.fModel)
        fFeedbackId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "GuiFeedback").c_str(), 0.5f, true);
    fEditorOpen = &addFloatView(Model::getOrCreate(fArgs.fModel, kGuiWindowIsOpenName, 0.0f, false));
    if (fHasSideChain) fSideChainBatch.setNumChannels(2);
    fSideChainBatch.fGain = 0.0f;
    fSideChainBatch.fBatchTime = -1;
}

void cSimpleCompBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    fMeterCadence = cFeedbackCadence();
    fLastAttack = fLastRelease = -1.0f;
    fEnvelope = fMeanSquare = kTiny;
    fAveragingCoefficient = static_cast<float>(std::exp(-1.0 / static_cast<double>(fSampleRate * 0.005f)));
    writeFeedback(0.0f);
    if (fHasSideChain) {
        if (fSideChainBatch.fCapacity < 2) fSideChainBatch.setNumChannels(2);
        fSideChainBatch.fNumChannels = 2;
        fSideChainBatch.clear();
        fFilter.Setup(Filters::BiQuadFilter::kHighPass, 80.0f / fSampleRate, 0.707f, 0.0f);
        for (cFilterState& state : fFilterState) state = cFilterState();
    }
}

void cSimpleCompBlock::restart() noexcept {
    abcFilter::restart();
    fEnvelope = fMeanSquare = kTiny;
    for (cFilterState& state : fFilterState) state = cFilterState();
    fSideChainBatch.fGain = 0.0f;
    if (fLastFeedback != 0.0f) writeFeedback(0.0f);
}

void cSimpleCompBlock::writeFeedback(float iValue) noexcept {
    fLastFeedback = iValue;
    if (fFeedbackId >= 0) fArgs.fModel->setFloat(fFeedbackId, iValue);
}

void cSimpleCompBlock::readSideChain(int32_t iBatchTime, bool iHighPass) noexcept {
    fSideChainBatch.fBatchTime = iBatchTime;
    pullSideChain(fSideChainBatch);
    // A silent or sleeping key reads as zeros: its arrays hold whatever the last pull left.
    normalizeBatchGain(fSideChainBatch);
    if (!iHighPass) return;
    const Filters::BiQuadFilter::Params& f = fFilter;
    const int32_t channels = std::min(fNumChannels, fSideChainBatch.fNumChannels);
    for (int32_t c = 0; c < channels; ++c) {
        cFilterState& s = fFilterState[c];
        float* samples = fSideChainBatch.channel(c);
        for (int32_t n = 0; n < kBatchFrames; ++n) {
            const float x = samples[n];
            float y = f.fB0 * x + f.fB1 * s.x1 + f.fB2 * s.x2 - f.fA1 * s.y1 - f.fA2 * s.y2;
            y = denormalGuard(y);
            if (!std::isfinite(y)) y = 0.0f;  // a non-finite key would hold the filter for good
            s.x2 = s.x1;
            s.x1 = std::isfinite(x) ? x : 0.0f;
            s.y2 = s.y1;
            s.y1 = y;
            samples[n] = y;
        }
    }
}

void cSimpleCompBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (fHasSideChain && fSideChainBatch.fNumChannels >= 2)
        readSideChain(ioBuffer.fBatchTime, sanitize(fHiPassSidechain, 0.0f, 1.0f, 0.0f) != 0.0f);

    if (ioBuffer.fGain == 0.0f || sanitize(fEnable, 0.0f, 1.0f, 1.0f) != 1.0f) {
        fEnvelope = fMeanSquare = kTiny;
        if (fLastFeedback != 0.0f) writeFeedback(0.0f);
        return;
    }
    normalizeBatchGain(ioBuffer);

    const float sampleRate = fSampleRate;
    const float attack = sanitize(fAttack, 0.0f, 1.0f, 0.11338410f);
    if (attack != fLastAttack) {
        fLastAttack = attack;
        const float t = attack * 0.68474609f + 0.02236068f;
        fAttackCoefficient = static_cast<float>(std::exp(static_cast<double>(-1.0f / (std::fabs(t) * t * sampleRate))));
    }
    const float release = sanitize(fRelease, 0.0f, 1.0f, 0.16453017f);
    if (release != fLastRelease) {
        fLastRelease = release;
        const float t = release * 1.3142135f + 0.1f;
        fReleaseCoefficient = static_cast<float>(std::exp(static_cast<double>(-1.0f / (std::fabs(t) * t * sampleRate))));
    }

    const float threshold = sanitize(fThreshold, 0.0f, 1.0f, 0.0f) * -48.0f;
    const float slope = 1.0f / std::exp(sanitize(fRatio, 0.0f, 1.0f, 0.5f) * 2.0794415f) - 1.0f;
    const float makeUp = sanitize(fGainComp, 0.0f, 1.0f, 1.0f) > 0.0f ? 0.25f * threshold * slope : 0.0f;
    const bool rms = sanitize(fAveraging, 0.0f, 1.0f, 1.0f) != 0.0f;

    const bool stereo = fNumChannels >= 2 && ioBuffer.fNumChannels >= 2;
    const cAudioBatchBuffer& source = fHasSideChain ? fSideChainBatch : ioBuffer;
    const float* x0 = source.channel(0);
    const float* x1 = stereo ? source.channel(1) : nullptr;
    float* out0 = ioBuffer.channel(0);
    float* out1 = stereo ? ioBuffer.channel(1) : nullptr;

    float deepest = 0.0f;
    float envelope = fEnvelope;
    float meanSquare = fMeanSquare;
    const float averaging = fAveragingCoefficient;
    for (int32_t n = 0; n < kBatchFrames; ++n) {
        float level;
        if (rms) {
            float d = x0[n] * x0[n];
            if (x1 != nullptr) d = d + x1[n] * x1[n];
            d = d + kTiny;
            meanSquare = d + (meanSquare - d) * averaging;
            level = std::sqrt(meanSquare) + kTiny;
        } else {
            float a = std::fabs(x0[n]);
            if (x1 != nullptr) a = std::max(a, std::fabs(x1[n]));
            level = a + kTiny;
        }
        // 20 log10 and 10^(x / 20) through the natural logarithm and exponential, in double.
        const auto dB = static_cast<float>(std::log(static_cast<double>(level)) * kDbPerNeper);
        const float excess = std::max(0.0f, dB - threshold) + kTiny;
        const float k = excess > envelope ? fAttackCoefficient : fReleaseCoefficient;
        envelope = excess + (envelope - excess) * k;
        const float reduction = (envelope - kTiny) * slope;
        const auto gain = static_cast<float>(std::exp(static_cast<double>(makeUp + reduction) * kNeperPerDb));
        out0[n] *= gain;
        if (out1 != nullptr) out1[n] *= gain;
        deepest = std::min(deepest, reduction);
    }
    // A non-finite sample would hold the detector (and so the gain) for good.
    fEnvelope = std::isfinite(envelope) ? envelope : kTiny;
    fMeanSquare = std::isfinite(meanSquare) ? meanSquare : kTiny;

    if (fMeterCadence.tick() && static_cast<float>(*fEditorOpen) != 0.0f) {
        float f = deepest / -36.0f;
        f = f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f;
        if (f != fLastFeedback) writeFeedback(f);
    }
}

} // namespace

pBlock createSimpleCompBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cSimpleCompBlock>(iArgs, "Block::pBlock Block::createSimpleCompBlock(const Block::cCreateArguments &)");
}

} // namespace Block
