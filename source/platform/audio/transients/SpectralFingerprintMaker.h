// Spectral fingerprints: the timbre of 1024 (decimated) samples as nine unit-length
// octave-band magnitudes of their power spectrum, with the loudness beside them as a level,
// so that two hits compare by timbre whatever their loudness. The maker decimates by 2, 4 or
// 8 above 36 kHz with half-band stages, so a print covers a similar span at any rate.
// Threads: a maker belongs to one user on one thread. Construction and destruction allocate
// and take the FFT planner lock (not the audio thread); Prepare, StartPrint, the adders and
// FinishPrint run on the audio thread: no allocation, no lock, no I/O.
#pragma once

#include "FFT.h"

#include <cstdint>
#include <memory>

// One print. A plain value; assigning an invalid print keeps the target's bands.
class cSpectralFingerprint {
public:
    static constexpr int kBands = 9;

    cSpectralFingerprint() = default;
    cSpectralFingerprint(const cSpectralFingerprint&) = default;
    // Copies fValid, fLevel and fTag; copies fBand only from a valid print.
    cSpectralFingerprint& operator=(const cSpectralFingerprint& iOther) noexcept;

    // 1 - (Euclidean distance of the two band vectors), in [1 - sqrt(2), 1]; 0 when either
    // print is invalid.
    float Correlation(const cSpectralFingerprint& iOther) const noexcept;

    float fBand[kBands] = {};  // band m: bins 2^m .. 2^(m+1) - 1; length 1 when valid
    bool fValid = false;       // the analysed bins held power
    float fLevel = 0.0f;       // sqrt(power of bins 1..511) / 512
    int32_t fTag = 0;          // the tag of StartPrint
};

class cSpectralFingerprintMaker {
public:
    static constexpr int kSize = 1024;  // analysed samples per print

    using tAdder = void (cSpectralFingerprintMaker::*)(const float*, const float*, int) noexcept;

    // Plans the FFT and allocates the sample memory; decimation 1, no adder selected.
    // std::bad_alloc when memory is short.
    cSpectralFingerprintMaker();
    ~cSpectralFingerprintMaker();
    cSpectralFingerprintMaker(const cSpectralFingerprintMaker&) = delete;
    cSpectralFingerprintMaker& operator=(const cSpectralFingerprintMaker&) = delete;

    // audio thread: selects decimation and adder for the rate (below 36000 Hz: 1, below
    // 72000: 2, below 144000: 4, else 8; a rate that is not a number counts as low) and the
    // channel count (1: the mono adders, otherwise the stereo ones, which sum left and right
    // without halving), and clears the states of the stages in use.
    void Prepare(float iSampleRate, int iChannels) noexcept;
    // audio thread: the next sample goes to the start of the input area; keeps the tag.
    void StartPrint(int iTag) noexcept;

    // audio thread: the adders. Each consumes iFrames frames and appends iFrames / decimation
    // samples (rounded down; the frames left over are dropped). Appending stops at the end of
    // the input area: the frames beyond are dropped too. The mono adders do not read iRight;
    // a null input, or a frame count of 0 or below, appends nothing.
    void AddMonoSamples1x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddStereoSamples1x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddMonoSamples2x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddStereoSamples2x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddMonoSamples4x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddStereoSamples4x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddMonoSamples8x(const float* iLeft, const float* iRight, int iFrames) noexcept;
    void AddStereoSamples8x(const float* iLeft, const float* iRight, int iFrames) noexcept;

    // audio thread: windows the input area in place, transforms it and writes all of oPrint.
    // The samples the print did not receive since StartPrint count as zeros. Samples that
    // are no finite numbers give an invalid print with zero bands and level.
    void FinishPrint(cSpectralFingerprint& oPrint) noexcept;

    // audio thread: calls the selected adder (nothing before the first Prepare).
    void AddSamples(const float* iLeft, const float* iRight, int iFrames) noexcept {
        if (fAddSamples != nullptr) (this->*fAddSamples)(iLeft, iRight, iFrames);
    }
    int32_t GetDecimation() const noexcept { return fDecimation; }
    // Samples appended since StartPrint.
    int32_t GetAppendedCount() const noexcept { return static_cast<int32_t>(fWrite - fInput); }
    // The kSize samples of the input area (windowed after FinishPrint).
    const float* inputAreaForTest() const noexcept { return fInput; }

    tAdder fAddSamples = nullptr;  // selected by Prepare

private:
    // One half-band stage: two input samples (the earlier first) to one output, through the
    // symmetric 11-tap FIR [c3 0 c2 0 c1 c0 c1 0 c2 0 c3] in transposed form.
    struct sHalfBandStage {
        float fState[5] = {};
        float fCoefficient[4] = {0.5f, 0.30057803f, -0.06358381f, 0.01300578f};

        float step(float iX0, float iX1) noexcept;
    };

    template <int kStages, bool kStereo>
    void addSamples(const float* iLeft, const float* iRight, int iFrames) noexcept;
    template <int kStages>
    static float decimate(sHalfBandStage* ioStages, const float* iFrames) noexcept;

    struct sAlignedDelete {
        void operator()(float* iMemory) const noexcept;
    };

    float* fWrite = nullptr;  // next free slot of the input area
    // The input area (kSize floats), the spectrum area (kSize / 2 + 1 bins, real and imaginary
    // parts interleaved, padded to the alignment) and the window (kSize floats), aligned for
    // the FFT to run on them in place.
    std::unique_ptr<float[], sAlignedDelete> fMemory;
    float* fInput = nullptr;
    float* fSpectrum = nullptr;  // also the stereo adders' scratch for left + right
    float* fWindow = nullptr;
    int32_t fTag = 0;
    Dsp::cRealFFT fFFT;
    sHalfBandStage fStage[3];
    int32_t fDecimation = 1;
};
