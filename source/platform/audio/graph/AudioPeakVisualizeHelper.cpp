#include "AudioPeakVisualizeHelper.h"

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
    initWrapParam(fTick, iArgs, ("AudioVizNonSilenceTick_" + suffix).c_str(), 1.0f, false);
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
void AudioPeakVisualizeHelper::push(float iValue) {
    const int32_t size = static_cast<int32_t>(fHistory.fIds.size());
    if (size < 1) return;
    // Another writer may have left anything in the index object: NaN and infinities count
    // as 0, and the remainder is taken non-negative.
    const float stored = fStore->getFloat(fHistory.fBaseId);
    const double last = std::isfinite(stored) ? std::trunc(static_cast<double>(stored)) : 0.0;
    double next = std::fmod(last + 1.0, static_cast<double>(size));
    if (next < 0) next += size;
    const auto index = static_cast<int32_t>(next);
    fStore->setFloat(fHistory.fIds[static_cast<size_t>(index)], iValue);
    fStore->setFloat(fHistory.fBaseId, static_cast<float>(index));
}

// audio thread: no allocation, no blocking lock, no I/O
void AudioPeakVisualizeHelper::process(const cAudioBatchBuffer& iBatch) {
    fTickCount = static_cast<int32_t>(static_cast<uint32_t>(fTickCount) + 1u);  // wraps, never overflows
    fTick = static_cast<float>(fTickCount);
    if (!fMarkerMode && iBatch.fGain != 0.0f) {  // a silent batch's samples are not defined
        float v = fPointValue;
        const int32_t channels = iBatch.fNumChannels;
        if (fMode == 1 || fMode == 2) {
            // The signed sample of smallest (mode 1) or largest (mode 2) magnitude, the earlier
            // one on a tie: the extreme magnitude m of the batch is found in any order, then,
            // when it beats the point so far, the first sample in fold order whose magnitude
            // is m. NaN samples are passed over.
            const bool smallest = fMode == 1;
            float m = smallest ? INFINITY : 0.0f;
            for (int32_t c = 0; c < channels; ++c) {
                const float* samples = iBatch.fChannels[c];
                float lanes[4] = {m, m, m, m};
                for (int32_t k = 0; k < kBatchFrames; k += 4)
                    for (int32_t j = 0; j < 4; ++j) {
                        const float x = std::fabs(samples[k + j]);
                        lanes[j] = smallest ? (x < lanes[j] ? x : lanes[j]) : (x > lanes[j] ? x : lanes[j]);
                    }
                for (const float lane : lanes) m = smallest ? (lane < m ? lane : m) : (lane > m ? lane : m);
            }
            if (smallest ? std::fabs(v) > m : m > std::fabs(v)) {
                bool found = false;
                for (int32_t k = 0; k < kBatchFrames && !found; ++k)
                    for (int32_t c = 0; c < channels && !found; ++c)
                        if (std::fabs(iBatch.fChannels[c][k]) == m) {
                            v = iBatch.fChannels[c][k];
                            found = true;
                        }
            }
        } else {
            // The largest magnitude is the same in any fold order, so each channel is folded
            // in four independent lanes. NaN samples are passed over, as in the other modes.
            for (int32_t c = 0; c < channels; ++c) {
                const float* samples = iBatch.fChannels[c];
                float lanes[4] = {v, v, v, v};
                for (int32_t k = 0; k < kBatchFrames; k += 4)
                    for (int32_t j = 0; j < 4; ++j) {
                        const float x = std::fabs(samples[k + j]);
                        lanes[j] = x > lanes[j] ? x : lanes[j];
                    }
                for (const float lane : lanes) v = lane > v ? lane : v;
            }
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
    fTick = static_cast<float>(fTickCount);
}

} // namespace Block
