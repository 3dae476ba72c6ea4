// The pitch shifter block ("cPitchShifter"): each channel is transposed by its own phase-
// vocoder shifter (magnitude-only or phase vocoder, by "Type"), the factor optionally swept
// by a sine LFO once per batch, and mixed with the dry input delayed to match: both paths
// are 1024 frames long, which is the latency the block reports.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "FixedDelayLine.h"
#include "LFO.h"
#include "SmbPitchShift.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Block {

namespace {

constexpr long kFrameLength = 1024;
constexpr long kOversampling = 8;
constexpr int32_t kDryRing = 1089;      // capacity; the ring in use holds 1088 samples
constexpr int32_t kPathFrames = 1024;   // both paths, and the reported latency
// Silent input: the shifted path rings for up to two frames after the last sound.
constexpr int32_t kTailFrames = 2 * kFrameLength + 2 * kBatchFrames;

// The dry ring read from the oldest slot on, after a batch has been written.
class cDryDelay final : public cFixedDelayLine {
public:
    // audio thread: the sample j slots after the position (0 on an unprepared line).
    float ahead(int32_t iOffset) const noexcept {
        if (fCurrent == nullptr || fLength <= 0) return 0.0f;
        auto slot = static_cast<int32_t>(fCurrent - fBuffer) + iOffset;
        while (slot >= fLength) slot -= fLength;
        return fBuffer[slot];
    }
};

class cPitchShifterBlock final : public abcFilter {
public:
    explicit cPitchShifterBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread: both paths forget their input (the shifters' buffers, the dry lines).
    void restart() noexcept override;

private:
    cSampleRateGuard fRate;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fPitch;
    Model::cFloatWrap fType;
    Model::cFloatWrap fPhase;
    Model::cFloatWrap fPhaseStereo;
    Model::cFloatWrap fLfoDepth;
    Model::cFloatWrap fLfoEnable;
    Model::cFloatWrap fLfoRate;
    Model::cFloatWrap fMix;
    Model::cFloatWrap fLatency;

    float fShifted[2][kBatchFrames] = {};
    cLFO fLFO;
    float fLastLfoRate = 0.0f;
    float fLastPitch = 1.0f;
    std::unique_ptr<cSmbPitchShift[]> fShifters;  // two; large, so on the heap
    cDryDelay fDry[2];
    cSilenceTail fTail;
};

cPitchShifterBlock::cPitchShifterBlock(const cCreateArguments& iArgs)
    : abcFilter(iArgs), fShifters(std::make_unique<cSmbPitchShift[]>(2)) {
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fPitch, fArgs, "Pitch", 1.0f);
    initWrapParamAndState(fType, fArgs, "Type", 0.0f);
    initWrapParamAndState(fPhase, fArgs, "Phase", 0.0f);
    initWrapParamAndState(fPhaseStereo, fArgs, "PhaseStereo", 0.0f);
    initWrapParamAndState(fLfoDepth, fArgs, "LfoDepth", 0.5f);
    initWrapParamAndState(fLfoEnable, fArgs, "LfoEnable", 0.0f);
    initWrapParamAndState(fLfoRate, fArgs, "LfoRate", 0.5f);
    initWrapParamAndState(fMix, fArgs, "Mix", 0.5f);
    initWrapParam(fLatency, fArgs, "Latency", 0.0f, false);
}

void cPitchShifterBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    int latency = 0;
    for (int32_t c = 0; c < 2; ++c) fShifters[c].prepare(kFrameLength, kOversampling, fSampleRate, latency);
    fLFO.setSampleRate(fSampleRate);
    fLFO.fPhase = 0.0f;
    fLastLfoRate = -1.0f;  // the increment follows the new period in the next batch
    // Both paths are 1024 frames long (the shifters' own figure, 1089, overstates it).
    fLatency = static_cast<float>(kPathFrames) / fSampleRate;
    for (cDryDelay& dry : fDry) {
        dry.Prepare(kDryRing);
        dry.SetLength(static_cast<float>(kDryRing), false, 0);
    }
    fTail.reset();
}

void cPitchShifterBlock::restart() noexcept {
    abcFilter::restart();
    for (int32_t c = 0; c < 2; ++c) fShifters[c].restart();
    for (cDryDelay& dry : fDry) dry.Reset();
    fTail.reset();
}

void cPitchShifterBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!fTail.process(ioBuffer, [] { return kTailFrames; })) return;
    normalizeBatchGain(ioBuffer);

    const int32_t channels = std::min(std::min(fNumChannels, ioBuffer.fNumChannels), 2);
    for (int32_t c = 0; c < channels; ++c) {
        const float* input = ioBuffer.channel(c);
        for (int32_t j = 0; j < kBatchFrames; ++j) fDry[c].write(input[j]);
    }

    if (sanitize(fEnable, 0.0f, 1.0f, 1.0f) != 1.0f) {
        for (int32_t c = 0; c < channels; ++c) {
            float* samples = ioBuffer.channel(c);
            for (int32_t j = 0; j < kBatchFrames; ++j) samples[j] = fDry[c].ahead(j);
        }
        return;
    }

    const float lfoRate = sanitize(fLfoRate, 0.0f, 1.0f, 0.5f);
    if (lfoRate != fLastLfoRate) {
        fLastLfoRate = lfoRate;
        fLFO.setFrequency(40.0f * lfoRate);
    }
    const float pitch = sanitize(fPitch, 0.0f, 16.0f, 1.0f);
    if (pitch != fLastPitch) {
        if (fLastPitch == 1.0f && pitch != 1.0f) fLFO.fPhase = 0.0f;
        fLastPitch = pitch;
    }
    float factor = pitch;
    if (sanitize(fLfoEnable, 0.0f, 1.0f, 0.0f) == 1.0f) {
        const float v = fLFO.tick();
        const float depth = sanitize(fLfoDepth, 0.0f, 4.0f, 0.5f);
        factor = std::exp2(2.0f * (0.0f + (v * depth + 1.0f) * 0.5f) - 1.0f);
    }

    const bool vocoder = sanitize(fType, 0.0f, 1.0f, 0.0f) >= 0.5f;
    const float phase = sanitize(fPhase, 0.0f, 1.0f, 0.0f);
    const float stereo = sanitize(fPhaseStereo, 0.0f, 1.0f, 0.0f);
    const float mix = sanitize(fMix, 0.0f, 1.0f, 0.5f);
    for (int32_t c = 0; c < channels; ++c) {
        float* samples = ioBuffer.channel(c);
        float* shifted = fShifted[c];
        if (vocoder) {
            fShifters[c].process(factor, kBatchFrames, samples, shifted);
        } else {
            const float s = c == 0 ? -1.0f : 1.0f;
            fShifters[c].process2(factor, (stereo * s + 1.0f) * phase, kBatchFrames, samples, shifted);
        }
        for (int32_t j = 0; j < kBatchFrames; ++j) samples[j] = shifted[j] * mix + fDry[c].ahead(j) * (1.0f - mix);
    }
}

} // namespace

pBlock createPitchShifterBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cPitchShifterBlock>(iArgs,
                                             "Block::pBlock Block::createPitchShifterBlock(const Block::cCreateArguments &)");
}

} // namespace Block
