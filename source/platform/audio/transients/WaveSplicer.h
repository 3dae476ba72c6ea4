// The offline hit finder: splits a decoded buffer (a drum loop, typically) into its hits,
// each snapped to a zero crossing and described by its peak, onset strength, fingerprint,
// spectral centroid and energy, and condenses the buffer into two overview curves (peak
// level and onset strength per point). The results stay until the next analysis.
// Threads: the editor's thread only (the loop-splicing procedure); processAudio allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One hit. A stored format (the editor keeps hit lists as raw bytes): little-endian, 72 bytes.
struct hitpoint_s {
    int32_t samplePos = 0;         // frame of the hit, after the zero-crossing snap
    int32_t filler0 = 0;
    double samplePosFrac = 0.0;    // frame before the snap / frames of the buffer
    float fingerPrint[9] = {};     // the nine unit-length bands of the hit's fingerprint
    float spectralCentroid = 0.0f; // band-weighted centroid of the fingerprint, 0..1
    float fpEnergy = 0.0f;         // fingerprint level in dB relative to the loudest hit's
    float transVal = 0.0f;         // onset strength relative to the strongest hit's
    float peakVal = 0.0f;          // largest absolute sample in the 20 ms from samplePos
    int32_t filler1 = 0;
};
static_assert(sizeof(hitpoint_s) == 72, "hitpoint_s is a stored format");
static_assert(offsetof(hitpoint_s, samplePosFrac) == 8 && offsetof(hitpoint_s, fingerPrint) == 16 &&
                  offsetof(hitpoint_s, spectralCentroid) == 52 && offsetof(hitpoint_s, fpEnergy) == 56 &&
                  offsetof(hitpoint_s, transVal) == 60 && offsetof(hitpoint_s, peakVal) == 64,
              "hitpoint_s is a stored format");

class cWaveSplicer {
public:
    cWaveSplicer();
    cWaveSplicer(const cWaveSplicer&) = delete;
    cWaveSplicer& operator=(const cWaveSplicer&) = delete;

    // Analyses iFrames frames of iChannels (one pointer per channel; channels 0 and 1 are read
    // when there are more) and replaces all results. iPoints overview points are made; the
    // controls run from 0 to 1 (outside limited, not-a-number counts as 0): iCorner moves the
    // band filter's corner from 200 to 1200 Hz, iSensitivity lowers the onset threshold from
    // 0.8 to 0, iSpacing widens the minimum distance of kept hits from 20 to 100 ms. Samples
    // that are no finite numbers count as silence. The onset detection hears a recording
    // louder than full scale (a float file at integer scale, say) brought below it by a power
    // of two, so it finds the same hits at any such gain, and hears a sample beyond +60 dB over
    // full scale there as silence, so one huge click hides no hit (the peaks take the samples
    // as they are).
    // std::invalid_argument for a rate outside 1..768000 ("cWaveSplicer: bad sample rate"),
    // a point count outside 1..1000000 ("cWaveSplicer: bad point count"), a negative frame
    // count ("cWaveSplicer: bad frame count") or missing channels ("cWaveSplicer: bad
    // channels"); std::bad_alloc. On an error the previous results stay.
    void processAudio(float* const* iChannels, int iChannelCount, int iSampleRate, int iFrames, int iPoints,
                      float iCorner, float iSensitivity, float iSpacing);

    // Frames hit iIndex takes to decay to half its amplitude, from the peak overview (an
    // extrapolation when it stays above half until the next hit); 0 for an index out of range
    // or an empty overview.
    float getTransientHalfAmpPos(int iIndex) const;
    // ln(half-amplitude time in seconds + 0.000001).
    float getTransientLengthMeasure(int iIndex) const;

    const std::vector<hitpoint_s>& getHits() const { return fHits; }
    const std::vector<float>& getPeakOverview() const { return fPeakOverview; }
    const std::vector<float>& getOnsetOverview() const { return fOnsetOverview; }
    int32_t getFrames() const { return fFrames; }
    int32_t getSampleRate() const { return fSampleRate; }
    int32_t getPointCount() const { return fPointCount; }
    // The onset threshold of the last analysis: 0.8 x (1 - sensitivity).
    float getOnsetThreshold() const { return fThreshold; }

private:
    struct sFollower {
        float fState = 0.0f;
        float fCoefficient = 0.0f;
        float fRest = 1.0f;  // 1 - coefficient
    };
    struct sBandFilterState {
        float fLow = 0.0f;
        float fBand = 0.0f;
        float fHigh = 0.0f;
    };

    int overviewPoint(int32_t iFrame) const;

    std::vector<hitpoint_s> fHits;
    int32_t fFrames = 0;
    int32_t fSampleRate = 0;
    std::vector<float> fPeakOverview;
    std::vector<float> fOnsetOverview;
    int32_t fPointCount = 0;
    sFollower fFast;
    sFollower fSlow;
    sBandFilterState fFilter[2];
    float fCornerInUse = -1.0f;  // normalised; -1 makes the first analysis set f and q
    float fCornerLimit = 0.45f;
    float fDampingLimit = 1.0f;
    float fF = 0.0f;
    float fQ = 1.0f;
    float fCornerRange[2] = {200.0f, 1200.0f};
    std::vector<float> fScratch;  // |high| of one 64-frame block, both channels
    float fThresholdRange[2] = {0.8f, 1.0f};
    float fSpacingRange[2] = {0.02f, 0.1f};
    float fFollowerRates[2] = {1250.0f, 30.0f};
    float fThreshold = 0.0f;
};
