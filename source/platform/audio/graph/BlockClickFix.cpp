/*
 * Masks a jump in the signal with a ramp down and a fade in. objectChanged only arms fTriggered;
 * the next processAudio call uses it up, writes the ramp and starts the fade, which runs over the
 * following batches. Each batch that passes through also updates the last samples and the peak
 * level, which supply the next ramp's start and decide whether the next change counts.
 */
#include "BlockClickFix.h"

#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"

#include <cmath>
#include <stdexcept>

namespace Block {

namespace {
constexpr const char* kNoStore = "cClickFix: no model store";
constexpr float kAudibleLevel = 0.001f;
constexpr int32_t kMeasureStride = 4;      // one sample in four
constexpr int32_t kMeasuredFrames = 57;    // samples 0, 4, ..., 56
} // namespace

cClickFixBlock::cClickFixBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    if (!fArgs.fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    const std::string name = fArgs.fArgString.empty() ? std::string("GlobalClickFix") : fArgs.fArgString;
    const int32_t id = Model::getOrCreate(fArgs.fModel, name.c_str(), 0.0f, false);
    addModelListener(id, 0, this);
    fTriggerId = id;
}

void cClickFixBlock::prepare(float iSampleRate) {
    abcFilter::prepare(iSampleRate);
    // At 48000 Hz the step is 1/4800, so the fade spans 4800 frames or 75 batches.
    fFadeStep = iSampleRate > 0.0f ? 1.0f / (0.1f * iSampleRate) : 1.0f;  // 100 ms; at once for no rate
    for (float& sample : fLastSample) sample = 0.0f;
    // The level window is 27 ms: 1296 frames at 48000 Hz. The count must exceed it, so a window
    // closes after 21 batches (1344 frames).
    fWindowLength = truncToInt32(static_cast<double>(iSampleRate * 27.0f / 1000.0f));
}

// audio thread (the engine's flush of the observer handle)
void cClickFixBlock::objectChanged(int32_t iId, int32_t iUserId) {
    // Changes during a fade are ignored, so a burst of them cannot restart the ramp. fLevel comes
    // from the last completed window, so a sound that has not yet filled one does not arm the
    // block.
    if (iId == fTriggerId && !fFadingIn && fLevel > kAudibleLevel) fTriggered = true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cClickFixBlock::forgetLevel() noexcept {
    fFadingIn = false;
    fRunningPeak = 0.0f;
    fLevel = 0.0f;
    fWindowCount = 0;
}

// audio thread: no allocation, no blocking lock, no I/O
void cClickFixBlock::restart() noexcept {
    abcFilter::restart();
    forgetLevel();
    fTriggered = false;
    fFadeGain = 0.0f;
    for (float& sample : fLastSample) sample = 0.0f;
}

// audio thread: no allocation, no blocking lock, no I/O
void cClickFixBlock::processAudio(cAudioBatchBuffer& iBuffer) {
    const int32_t channels = fNumChannels < iBuffer.fNumChannels ? fNumChannels : iBuffer.fNumChannels;
    // Tested before the silence check, so the ramp still goes out when the change has cut the
    // input to gain 0. This batch's input is dropped. A last sample of 0.64 gives 0.64 at k = 0,
    // 0.32 at k = 32 and 0.01 at k = 63.
    if (fTriggered) {
        for (int32_t c = 0; c < channels; ++c) {
            float* s = iBuffer.fChannels[c];
            for (int32_t k = 0; k < kBatchFrames; ++k)
                s[k] = fLastSample[c] * static_cast<float>(kBatchFrames - k) / static_cast<float>(kBatchFrames);
        }
        // Channels without a ramp are zeroed, since gain 1 makes their samples count.
        iBuffer.clear(channels);
        iBuffer.fGain = 1.0f;
        fFadeGain = 0.0f;
        fTriggered = false;
        fFadingIn = true;
        return;
    }
    if (iBuffer.fGain == 0.0f) {
        forgetLevel();
        return;
    }
    if (fFadingIn) {
        // Frames are the outer loop so that all channels share one gain per frame. Once the gain
        // reaches 1, the rest of the batch passes unchanged.
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            for (int32_t c = 0; c < channels; ++c) iBuffer.fChannels[c][k] *= fFadeGain;
            fFadeGain += fFadeStep;
            if (fFadeGain >= 1.0f) {
                fFadingIn = false;
                break;
            }
        }
    }
    const float g = iBuffer.fGain;
    float p = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
        const float* s = iBuffer.fChannels[c];
        // Stored with the gain applied, because the ramp is sent out at gain 1.
        fLastSample[c] = s[kBatchFrames - 1] * g;
        for (int32_t k = 0; k < kMeasuredFrames; k += kMeasureStride) {
            const float m = std::fabs(s[k]);
            if (m > p) p = m;
        }
    }
    const float level = g * p;
    if (level > fRunningPeak) fRunningPeak = level;
    fWindowCount += kBatchFrames;
    if (fWindowCount > fWindowLength) {
        // fLevel holds this peak until the next window closes or silence clears it.
        fLevel = fRunningPeak;
        fRunningPeak = 0.0f;
        fWindowCount = 0;
    }
}

pBlock createClickFixBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createClickFixBlock(const Block::cCreateArguments &)");
    return std::make_shared<cClickFixBlock>(iArgs);
}

} // namespace Block
