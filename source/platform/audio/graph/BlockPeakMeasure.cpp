/*
 * Finds the largest absolute sample of up to two channels over a window of batches and writes it
 * to two model values, leaving the audio itself untouched. The constructor obtains the model ids,
 * prepare turns the window time into frames, and processAudio gathers peaks batch by batch until
 * the window is over, then hands them to publish. A restart empties the window without publishing.
 */
#include "BlockPeakMeasure.h"

#include "BlockNumbers.h"
#include "DebugUtils.h"
#include "LogUtils.h"

#include <stdexcept>

namespace Block {

namespace {
constexpr const char* kNoStore = "cPeakMeasure: no model store";
constexpr float kAverageFactor = 0.67f;
} // namespace

cPeakMeasureBlock::cPeakMeasureBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    if (!fArgs.fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    fChannelAverage = fArgs.fArgString == "chaverage";
    fPeakLId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "MeasuredPeakL").c_str(), 0.0f, true);
    fPeakRId = Model::getOrCreate(fArgs.fModel, (fArgs.fModelPrefix + "MeasuredPeakR").c_str(), 0.0f, true);
    fGuiOpen = &addFloatView(Model::getOrCreate(fArgs.fModel, "GuiWindowIsOpen", 0.0f, false));
}

void cPeakMeasureBlock::prepare(float iSampleRate) {
    abcFilter::prepare(iSampleRate);
    // At 48000 Hz this gives 48000 * 27 / 1000 = 1296 frames; the frame count must exceed it
    // before a publish.
    fWindowLength = truncToInt32(static_cast<double>(iSampleRate * fWindowMs / 1000.0f));
}

void cPeakMeasureBlock::publish(float iLeft, float iRight) {
    fShownPeak[0] = iLeft;
    fShownPeak[1] = iRight;
    fArgs.fModel->setFloat(fPeakLId, iLeft);
    fArgs.fModel->setFloat(fPeakRId, iRight);
}

// audio thread: no allocation, no blocking lock, no I/O
void cPeakMeasureBlock::restart() noexcept {
    abcFilter::restart();
    fPeak[0] = fPeak[1] = 0.0f;
    fWindowCount = 0;
}

// audio thread: no allocation, no blocking lock, no I/O
void cPeakMeasureBlock::processAudio(cAudioBatchBuffer& iBuffer) {
    if (*fGuiOpen == 0.0f) return;
    if (iBuffer.fGain == 0.0f) {
        publish(0.0f, 0.0f);
        fWindowCount = 0;
        return;
    }
    const int32_t channels = fNumChannels < iBuffer.fNumChannels ? fNumChannels : iBuffer.fNumChannels;
    for (int32_t c = 0; c < channels && c < 2; ++c) {
        const float* s = iBuffer.fChannels[c];
        // Both start at zero, so samples 0.2 and -0.7 give a peak of 0.7. NaN fails both
        // comparisons and is skipped.
        float high = 0.0f, low = 0.0f;
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            if (s[k] > high) high = s[k];
            if (s[k] < low) low = s[k];
        }
        const float p = high > -low ? high : -low;
        // The gain is kept apart from the samples, so it is applied here: 0.7 at gain 0.5 competes
        // as 0.35.
        if (p * iBuffer.fGain > fPeak[c]) fPeak[c] = p * iBuffer.fGain;
    }
    fWindowCount += kBatchFrames;
    if (fWindowCount <= fWindowLength) return;
    float left = fPeak[0];
    float right = fNumChannels == 1 ? fPeak[0] : fPeak[1];
    fPeak[0] = fPeak[1] = 0.0f;
    fWindowCount = 0;
    // Peaks 0.5 and 0.3 put 0.536 on both sides.
    if (fChannelAverage) left = right = (left + right) * kAverageFactor;
    publish(left, right);
}

pBlock createPeakMeasureBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createPeakMeasureBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPeakMeasureBlock>(iArgs);
}

} // namespace Block
