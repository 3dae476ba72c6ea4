#include "AudioPeakVisualizeHelper.h"

#include "BatchMagnitudes.h"
#include "BlockFactory.h"

#include <cmath>

namespace Block {

void AudioPeakVisualizeHelper::init(const cCreateArguments& iArgs, int32_t iPoints, float iMsPerPoint,
                                    const char* iSuffix, int32_t iMode) {
    fMode = iMode;
    fPointValue = iMode == 1 ? 1.0f : 0.0f;
    fSamplesInPoint = 0;
    fStore = iArgs.fModel;
    const std::string suffix = iSuffix;
    fTickId = Model::getOrCreate(fStore, (iArgs.fModelPrefix + "AudioVizNonSilenceTick_" + suffix).c_str(), 1.0f, false);
    fMsPerPoint = iMsPerPoint;
    fNumPoints = iPoints;
    const std::string historyName = iArgs.fModelPrefix + "AudioVizHistory_" + suffix;
    fHistory.init(fStore, historyName.c_str(), iPoints, 0.0f, true);
    fActive = true;
}

void AudioPeakVisualizeHelper::prepare(float iSampleRate) {
    const float frames = fMsPerPoint * iSampleRate * 0.001f;
    fSamplesPerPoint = frames >= 2147483520.0f ? 2147483520 : (frames >= 1.0f ? static_cast<int32_t>(frames) : 0);
}

// audio thread: no allocation, no blocking lock, no I/O
void AudioPeakVisualizeHelper::pushToRing(Model::iStore& ioStore, const Model::cCircularQueue& iRing, float iValue) noexcept {
    const int32_t size = static_cast<int32_t>(iRing.fIds.size());
    if (size < 1) return;
    // Another writer may have left anything in the index object: NaN and infinities count
    // as 0, and the remainder is taken non-negative.
    const float stored = ioStore.getFloat(iRing.fBaseId);
    const double last = std::isfinite(stored) ? std::trunc(static_cast<double>(stored)) : 0.0;
    double next = last + 1.0;
    if (!(next >= 0.0 && next < size)) {  // else the remainder is next itself
        next = std::fmod(next, static_cast<double>(size));
        if (next < 0) next += size;
    }
    const auto index = static_cast<int32_t>(next);
    // The element first, then the index that shows it.
    ioStore.setFloat(iRing.fIds[static_cast<size_t>(index)], iValue);
    ioStore.setFloat(iRing.fBaseId, static_cast<float>(index));
}

void AudioPeakVisualizeHelper::push(float iValue) { pushToRing(*fStore, fHistory, iValue); }

// audio thread: no allocation, no blocking lock, no I/O
void AudioPeakVisualizeHelper::process(const cAudioBatchBuffer& iBatch) {
    fTickCount = static_cast<int32_t>(static_cast<uint32_t>(fTickCount) + 1u);  // wraps, never overflows
    fStore->setFloat(fTickId, static_cast<float>(fTickCount));
    if (!fMarkerMode && iBatch.fGain != 0.0f) {  // a silent batch's samples are not defined
        float v = fPointValue;
        const int32_t channels = iBatch.fNumChannels;
        if (fMode == 1 || fMode == 2) {
            // The signed sample of smallest (mode 1) or largest (mode 2) magnitude, the earlier
            // one on a tie: the extreme magnitude m of the batch is found in any order, then,
            // when it beats the point so far, the first sample in fold order (frame by frame,
            // left before right) whose magnitude is m. NaN samples are passed over.
            const bool smallest = fMode == 1;
            float m = smallest ? INFINITY : 0.0f;
            for (int32_t c = 0; c < channels; ++c)
                m = smallest ? smallestMagnitude(iBatch.fChannels[c], m) : largestMagnitude(iBatch.fChannels[c], m);
            if (smallest ? std::fabs(v) > m : m > std::fabs(v)) {
                int32_t first = kBatchFrames;
                for (int32_t c = 0; c < channels; ++c) {
                    const int32_t k = firstOfMagnitude(iBatch.fChannels[c], m);
                    if (k < first) {  // an equal frame of a later channel comes later in fold order
                        first = k;
                        v = iBatch.fChannels[c][k];
                    }
                }
            }
        } else {
            // The largest magnitude is the same in any fold order (NaN samples are passed over,
            // as in the other modes).
            for (int32_t c = 0; c < channels; ++c) v = largestMagnitude(iBatch.fChannels[c], v);
        }
        fPointValue = v;
    }
    fSamplesInPoint += kBatchFrames;
    if (fSamplesInPoint < fSamplesPerPoint) return;
    if (fMarkerValue != 0.0f) {
        push(fMarkerValue);
        fMarkerValue = 0.0f;
    } else {
        push(fPointValue);
    }
    fPointValue = fMode == 1 ? 1.0f : 0.0f;
    // The excess carries into the next point, but stays below one point: with points shorter
    // than a batch (or a length of 0 before prepare) it would otherwise grow without bound.
    const int32_t length = fSamplesPerPoint > 0 ? fSamplesPerPoint : 1;
    fSamplesInPoint -= fSamplesPerPoint;
    if (fSamplesInPoint >= length) fSamplesInPoint %= length;
}

// audio thread: no allocation, no blocking lock, no I/O
void AudioPeakVisualizeHelper::clearHistory() {
    for (int32_t i = 0; i < fNumPoints; ++i) push(0.0f);
    fTickCount = static_cast<int32_t>(static_cast<uint32_t>(fTickCount) + 1u);  // wraps, never overflows
    fStore->setFloat(fTickId, static_cast<float>(fTickCount));
}

} // namespace Block
