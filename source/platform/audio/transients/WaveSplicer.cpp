// The hit finder runs a band filter (a Chamberlin state-variable filter, 200..1200 Hz) over
// the buffer and follows the level of its high-pass output with a fast and a slow follower:
// their ratio is the onset strength. A hit starts where the strength passes the threshold
// while the held level is audible, outside the hold of the hit before; its position goes
// back to where the loudness-weighted strength rose (within 30 ms) and then to the next zero
// crossing. Afterwards hits closer than the minimum spacing keep only the loudest.
#include "WaveSplicer.h"

#include "LogUtils.h"
#include "SpectralFingerprintMaker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

constexpr const char* kBadSampleRate = "cWaveSplicer: bad sample rate";
constexpr const char* kBadPointCount = "cWaveSplicer: bad point count";
constexpr const char* kBadFrameCount = "cWaveSplicer: bad frame count";
constexpr const char* kBadChannels = "cWaveSplicer: bad channels";

constexpr int kMaxSampleRate = 768000;
constexpr int kMaxPoints = 1000000;
constexpr int kBlockFrames = 64;
constexpr int64_t kTailFrames = 1024;      // no hit is tested this close to the end
constexpr float kLevelGate = 0.01f;        // the held level a hit needs
constexpr float kLevelDecay = 0.998f;      // per frame, of the held level
constexpr float kLevelFloor = 0.00001f;    // also added to the onset input
constexpr float kRiseLevel = 0.005623f;    // loudness-weighted strength that marks a rise
constexpr float kEnergyFloor = -1000.0f;   // dB, for a print without level
constexpr float kDetectorCeiling = 1000.0f;  // +60 dB over full scale, at the detector's scale: no sound
constexpr size_t kLevelRank = 64;            // the recording's level: its 64th loudest frame

// A control limited to 0..1; not a number counts as 0.
float limitControl(float iValue) { return iValue >= 0.0f ? std::min(iValue, 1.0f) : 0.0f; }

float onsetPointValue(float iRunningMaximum) { return std::max(0.0f, std::min(1.0f, 0.25f * iRunningMaximum)); }

bool oppositeSigns(float iA, float iB) { return (iA > 0.0f && iB < 0.0f) || (iA < 0.0f && iB > 0.0f); }

// A sample that is no finite number counts as silence: it would otherwise stay in the band
// filter and the followers and hide every later hit.
float finiteOrSilence(float iSample) { return std::isfinite(iSample) ? iSample : 0.0f; }

// The recording's level: the kLevelRank-th largest magnitude of a frame (both channels when
// two), so that no click shorter than that, however huge, sets it.
float recordingLevel(const float* const* iIn, int iChannels, int64_t iFrames) {
    std::vector<float> loudest;  // a heap, the smallest of them in front
    loudest.reserve(kLevelRank);
    for (int64_t j = 0; j < iFrames; ++j) {
        float magnitude = std::fabs(finiteOrSilence(iIn[0][j]));
        if (iChannels == 2) magnitude = std::max(magnitude, std::fabs(finiteOrSilence(iIn[1][j])));
        if (loudest.size() < kLevelRank) {
            loudest.push_back(magnitude);
            std::push_heap(loudest.begin(), loudest.end(), std::greater<>());
        } else if (magnitude > loudest.front()) {
            std::pop_heap(loudest.begin(), loudest.end(), std::greater<>());
            loudest.back() = magnitude;
            std::push_heap(loudest.begin(), loudest.end(), std::greater<>());
        }
    }
    return loudest.empty() ? 0.0f : loudest.front();
}

// What the detector multiplies the samples by: 1 for a recording within full scale, which is
// analysed as it is; a louder one (a float file at integer scale, say) is brought to full scale
// exactly, its level to 1. Onsets are ratios of levels, and the level gates, the ceiling and the
// band filter's range then hear it as they hear it at full scale, so it gives the hits it gives
// there whatever its gain. (A scale that left its level anywhere below 1 would let the fixed
// gates lose the hits near them as the gain changes.) A double: the scale of a level near
// FLT_MAX is no normal float, and flushed to zero it would silence the whole recording.
double detectorScale(float iLevel) {
    if (!(iLevel > 1.0f)) return 1.0;
    return 1.0 / static_cast<double>(iLevel);
}

// The band filter's input: the sample brought to the detector's scale, where one beyond the
// ceiling is no sound any recording holds and counts as silence like one that is no number.
// The slow follower forgets a level only at its own rate, so one sample of 3e38 would hold it
// far above every later hit for seconds (and two of FLT_MAX overflow the filter). The peaks
// still see the sample as it is.
float detectorInput(float iSample, double iScale) {
    const float scaled = static_cast<float>(iSample * iScale);
    return std::fabs(scaled) <= kDetectorCeiling ? scaled : 0.0f;
}

} // namespace

cWaveSplicer::cWaveSplicer() : fScratch(2 * kBlockFrames, 0.0f) {}

void cWaveSplicer::processAudio(float* const* iChannels, int iChannelCount, int iSampleRate, int iFrames, int iPoints,
                                float iCorner, float iSensitivity, float iSpacing) {
    if (iSampleRate < 1 || iSampleRate > kMaxSampleRate) MARZEL_THROW(std::invalid_argument(kBadSampleRate));
    if (iPoints < 1 || iPoints > kMaxPoints) MARZEL_THROW(std::invalid_argument(kBadPointCount));
    if (iFrames < 0) MARZEL_THROW(std::invalid_argument(kBadFrameCount));
    const int channels = std::min(iChannelCount, 2);
    if (iFrames > 0 && (iChannels == nullptr || channels < 1 || iChannels[0] == nullptr ||
                        (channels == 2 && iChannels[1] == nullptr)))
        MARZEL_THROW(std::invalid_argument(kBadChannels));
    const float corner = limitControl(iCorner);
    const float sensitivity = limitControl(iSensitivity);
    const float spacing = limitControl(iSpacing);

    // The results are built aside and taken over at the end, so a failure keeps the old ones.
    std::vector<hitpoint_s> hits;
    std::vector<float> peaks;
    std::vector<float> onsets;
    peaks.reserve(static_cast<size_t>(iPoints) + 1);
    onsets.reserve(static_cast<size_t>(iPoints) + 1);
    const float rate = static_cast<float>(iSampleRate);
    cSpectralFingerprintMaker maker;
    maker.Prepare(rate, 1);  // prints come from the first channel
    const int64_t printFrames = int64_t{cSpectralFingerprintMaker::kSize} * maker.GetDecimation();
    cSpectralFingerprint print;
    std::vector<float> printInput(static_cast<size_t>(printFrames));  // a hit's frames, made finite

    fFast.fCoefficient = std::exp(-fFollowerRates[0] / rate);
    fFast.fRest = 1.0f - fFast.fCoefficient;
    fSlow.fCoefficient = std::exp(-fFollowerRates[1] / rate);
    fSlow.fRest = 1.0f - fSlow.fCoefficient;
    const float cornerHz = fCornerRange[0] + (fCornerRange[1] - fCornerRange[0]) * corner;
    const float normalised = std::clamp(cornerHz / rate, 0.0f, fCornerLimit);
    if (normalised != fCornerInUse) {
        fCornerInUse = normalised;
        fF = 2.0f * std::sin(static_cast<float>(M_PI) * normalised);
        fQ = std::min(2.0f - fF, fDampingLimit);
    }
    fFast.fState = 0.0f;
    fSlow.fState = 0.0f;
    fFilter[0] = sBandFilterState();
    fFilter[1] = sBandFilterState();
    const float threshold = 4.0f * (1.0f - (fThresholdRange[0] + (fThresholdRange[1] - fThresholdRange[0]) * sensitivity));

    const int64_t frames = iFrames;
    const double framesPerPoint = static_cast<double>(iFrames) / iPoints;  // double: exact for any length
    double peakCountdown = framesPerPoint;
    double onsetCountdown = framesPerPoint;
    const int64_t peakWindow = static_cast<int64_t>(0.02f * rate);
    const int holdFrames = static_cast<int>(0.02f * rate + 0.5f);
    const float lookBack = 0.03f * rate;
    const int64_t reach = static_cast<int64_t>(0.01f * rate);

    const float* in[2] = {iFrames > 0 ? iChannels[0] : nullptr, channels == 2 && iFrames > 0 ? iChannels[1] : nullptr};
    const double scale = detectorScale(recordingLevel(in, channels, frames));
    float levelHold = 0.0f;
    float previousWeighted = 0.0f;
    float runningPeak = 0.0f;
    float runningOnset = 0.0f;
    int64_t riseFrame = 0;
    int holdCounter = 0;
    float* scratch = fScratch.data();

    for (int64_t block = 0; block < frames; block += kBlockFrames) {
        const int count = static_cast<int>(std::min<int64_t>(kBlockFrames, frames - block));
        for (int c = 0; c < channels; ++c) {
            sBandFilterState& s = fFilter[c];
            const float* x = in[c] + block;
            for (int i = 0; i < count; ++i) {
                s.fLow = s.fLow + fF * s.fBand;
                s.fHigh = detectorInput(x[i], scale) - fQ * s.fBand - s.fLow;
                s.fBand = (fF * s.fHigh + s.fBand + 0.0001f) - 0.0001f;  // flushes tiny values to 0
                scratch[2 * i + c] = std::fabs(s.fHigh);
            }
        }
        for (int i = 0; i < count; ++i) {
            const int64_t j = block + i;
            const float u = channels == 2 ? std::max(scratch[2 * i], scratch[2 * i + 1]) : scratch[2 * i];

            float magnitude = std::fabs(finiteOrSilence(in[0][j]));
            if (channels == 2) magnitude = std::max(magnitude, std::fabs(finiteOrSilence(in[1][j])));
            runningPeak = std::max(runningPeak, magnitude);
            peakCountdown -= 1.0;
            if (peakCountdown < 0.0) {
                peaks.push_back(runningPeak);
                runningPeak = 0.0f;
                peakCountdown += framesPerPoint;
            }

            const float v = u + kLevelFloor;
            fFast.fState = fFast.fCoefficient * fFast.fState + fFast.fRest * v;
            fSlow.fState = fSlow.fCoefficient * fSlow.fState + fSlow.fRest * v;
            const float onset = std::sqrt(fFast.fState / fSlow.fState) - 1.0f;

            if (v > levelHold) {
                levelHold = v;
            } else {
                levelHold *= kLevelDecay;
                if (levelHold < kLevelFloor) levelHold = 0.0f;
            }

            runningOnset = std::max(runningOnset, std::max(onset, 0.0f));
            onsetCountdown -= 1.0;
            if (onsetCountdown < 0.0) {
                onsets.push_back(onsetPointValue(runningOnset));
                runningOnset = 0.0f;
                onsetCountdown += framesPerPoint;
            }

            if (levelHold > kLevelGate && j + kTailFrames < frames && holdCounter == 0 && onset > threshold) {
                const int64_t rough = static_cast<float>(j - riseFrame) < lookBack ? riseFrame : j;
                int64_t position = rough;
                const int64_t tries = std::min(reach, rough + 1);
                bool snapped = false;
                for (int64_t k = 0; k < tries && !snapped; ++k) {
                    const int64_t a = rough + 1 - k;
                    for (int c = 0; c < channels && !snapped; ++c) {
                        snapped = oppositeSigns(finiteOrSilence(in[c][a]), finiteOrSilence(in[c][a + 1]));
                        if (snapped) position = a + 1;
                    }
                }
                if (frames - position > printFrames) {
                    hitpoint_s hit;
                    hit.samplePos = static_cast<int32_t>(position);
                    hit.samplePosFrac = static_cast<double>(rough) / static_cast<double>(frames);
                    hit.transVal = std::fabs(onset);
                    maker.StartPrint(static_cast<int>(position));
                    // At the detector's scale, so that no print of a loud recording overflows;
                    // the bands have length 1 and the energies are relative, so none changes.
                    std::transform(in[0] + position, in[0] + position + printFrames, printInput.begin(),
                                   [scale](float iSample) {
                                       return static_cast<float>(finiteOrSilence(iSample) * scale);
                                   });
                    maker.AddSamples(printInput.data(), printInput.data(), static_cast<int>(printFrames));
                    maker.FinishPrint(print);
                    std::copy(std::begin(print.fBand), std::end(print.fBand), std::begin(hit.fingerPrint));
                    hit.fpEnergy = std::max(kEnergyFloor, 20.0f * std::log10(print.fLevel));
                    const int64_t peakEnd = position + std::min(peakWindow, frames - position);
                    for (int64_t p = position; p < peakEnd; ++p) {
                        hit.peakVal = std::max(hit.peakVal, std::fabs(finiteOrSilence(in[0][p])));
                        if (channels == 2) hit.peakVal = std::max(hit.peakVal, std::fabs(finiteOrSilence(in[1][p])));
                    }
                    hits.push_back(hit);
                    holdCounter = holdFrames;
                }
            }
            if (holdCounter != 0) hits.back().transVal = std::max(hits.back().transVal, onset);

            const float loudness = 20.0f * std::log10(levelHold);
            const float weight = loudness < -50.0f ? 0.0f : (std::min(loudness, 10.0f) + 50.0f) / 50.0f;
            const float weighted = std::max(0.25f * onset, 0.0f) * weight;
            if (previousWeighted <= kRiseLevel && weighted > kRiseLevel) riseFrame = j;
            previousWeighted = weighted;
            if (holdCounter != 0) --holdCounter;
        }
    }

    if (static_cast<int>(peaks.size()) != iPoints) peaks.push_back(runningPeak);
    if (static_cast<int>(onsets.size()) != iPoints) onsets.push_back(onsetPointValue(runningOnset));

    hits.erase(std::unique(hits.begin(), hits.end(),
                           [](const hitpoint_s& a, const hitpoint_s& b) { return a.samplePos == b.samplePos; }),
               hits.end());

    // Minimum spacing: of hits closer than D to hit i, the one with the largest peak stays.
    // A later hit lies at most the look-back plus the snap reach before an earlier one, so
    // the search stops once hits are that far beyond D.
    const int64_t minSpacing =
        static_cast<int64_t>((fSpacingRange[0] + (fSpacingRange[1] - fSpacingRange[0]) * spacing) * rate);
    const int64_t searchEnd = minSpacing + static_cast<int64_t>(std::ceil(lookBack)) + reach + 2;
    for (size_t i = 0; i < hits.size(); ++i) {
        if (hits[i].peakVal == 0.0f) continue;
        size_t winner = i;
        for (size_t k = i + 1; k < hits.size(); ++k) {
            const int64_t distance = int64_t{hits[k].samplePos} - hits[i].samplePos;
            if (distance >= searchEnd) break;
            if (distance >= minSpacing) continue;
            if (hits[k].peakVal > hits[winner].peakVal) {
                hits[winner].peakVal = 0.0f;
                winner = k;
            } else {
                hits[k].peakVal = 0.0f;
            }
        }
    }
    hits.erase(std::remove_if(hits.begin(), hits.end(), [](const hitpoint_s& h) { return h.peakVal == 0.0f; }),
               hits.end());

    float strongest = 0.0f;
    float loudest = kEnergyFloor;
    for (const hitpoint_s& h : hits) {
        strongest = std::max(strongest, h.transVal);
        loudest = std::max(loudest, h.fpEnergy);
    }
    for (hitpoint_s& h : hits) {
        if (strongest > 0.0f) h.transVal /= strongest;
        float sum = 0.0f;
        float moment = 0.0f;
        for (int m = 0; m < cSpectralFingerprint::kBands; ++m) {
            sum += h.fingerPrint[m];
            moment += static_cast<float>(m) * h.fingerPrint[m];
        }
        h.spectralCentroid = sum > 0.0f ? moment / (8.0f * sum) : 0.0f;
        h.fpEnergy -= loudest;
    }

    fHits.swap(hits);
    fPeakOverview.swap(peaks);
    fOnsetOverview.swap(onsets);
    fFrames = iFrames;
    fSampleRate = iSampleRate;
    fPointCount = iPoints;
    fThreshold = threshold;
}

int cWaveSplicer::overviewPoint(int32_t iFrame) const {
    const float n = static_cast<float>(fPeakOverview.size());
    return static_cast<int>(static_cast<float>(iFrame) * n / static_cast<float>(fFrames) + 0.5f);
}

float cWaveSplicer::getTransientHalfAmpPos(int iIndex) const {
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= fHits.size() || fPeakOverview.empty()) return 0.0f;
    const int n = static_cast<int>(fPeakOverview.size());
    const float* a = fPeakOverview.data();
    const int p0 = overviewPoint(fHits[static_cast<size_t>(iIndex)].samplePos);
    int e = n - 1;
    if (static_cast<size_t>(iIndex) + 1 < fHits.size()) {
        const int p1 = overviewPoint(fHits[static_cast<size_t>(iIndex) + 1].samplePos);
        if (p1 > p0) e = p1 < n ? p1 - 1 : n - 1;
    }
    if (e < p0) return 0.0f;

    int f = p0;
    float c = a[p0];
    float max = c;
    float half = c / 2.0f;
    bool endedAtLast = false;
    for (;;) {
        if (c <= half) {
            const bool nextLow = f + 1 >= n || a[f + 1] <= half;
            const bool afterLow = f + 2 >= n || a[f + 2] <= half;
            if (nextLow && afterLow) break;
        }
        if (c > max) {
            max = c;
            half = c / 2.0f;
        }
        const int left = f++;
        if (left == e) {
            endedAtLast = true;
            break;
        }
        c = a[f];
    }
    float count = static_cast<float>(f - p0);
    if (endedAtLast && c > half && max > c) count = count * (max - half) / (max - c);  // still decaying: extrapolate
    return count * static_cast<float>(fFrames) / static_cast<float>(n);
}

float cWaveSplicer::getTransientLengthMeasure(int iIndex) const {
    const float frames = getTransientHalfAmpPos(iIndex);
    const float seconds = fSampleRate > 0 ? frames / static_cast<float>(fSampleRate) : 0.0f;
    return std::log(seconds + 0.000001f);
}
