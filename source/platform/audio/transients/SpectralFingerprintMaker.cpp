// The print: decimation by cascaded half-band stages, a window of (1 - cos)/2 over the 1024
// samples, a real FFT into the spectrum area (bins 0..512 as interleaved real and imaginary
// parts), and the power of bins 1..511 summed per octave band.
#include "SpectralFingerprintMaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

//==== cSpectralFingerprint ====

cSpectralFingerprint& cSpectralFingerprint::operator=(const cSpectralFingerprint& iOther) noexcept {
    if (iOther.fValid) std::memmove(fBand, iOther.fBand, sizeof fBand);
    fValid = iOther.fValid;
    fLevel = iOther.fLevel;
    fTag = iOther.fTag;
    return *this;
}

float cSpectralFingerprint::Correlation(const cSpectralFingerprint& iOther) const noexcept {
    if (!fValid || !iOther.fValid) return 0.0f;
    double sum = 0.0;
    for (int m = 0; m < kBands; ++m) {
        const double d = static_cast<double>(fBand[m]) - static_cast<double>(iOther.fBand[m]);
        sum += d * d;
    }
    return static_cast<float>(1.0 - std::sqrt(sum));
}

//==== cSpectralFingerprintMaker ====

namespace {

constexpr size_t kAlignedFloats = Dsp::kFFTAlignment / sizeof(float);
// kSize + 2 floats of spectrum, rounded up so that the window starts aligned too.
constexpr size_t kSpectrumFloats = (cSpectralFingerprintMaker::kSize + 2 + kAlignedFloats - 1) / kAlignedFloats * kAlignedFloats;
constexpr size_t kMemoryFloats = 2 * cSpectralFingerprintMaker::kSize + kSpectrumFloats;

} // namespace

void cSpectralFingerprintMaker::sAlignedDelete::operator()(float* iMemory) const noexcept {
    ::operator delete[](iMemory, std::align_val_t(Dsp::kFFTAlignment));
}

cSpectralFingerprintMaker::cSpectralFingerprintMaker()
    : fMemory(static_cast<float*>(::operator new[](sizeof(float) * kMemoryFloats, std::align_val_t(Dsp::kFFTAlignment)))),
      fFFT(kSize) {
    std::fill(fMemory.get(), fMemory.get() + kMemoryFloats, 0.0f);
    fInput = fMemory.get();
    fSpectrum = fInput + kSize;
    fWindow = fSpectrum + kSpectrumFloats;
    fWrite = fInput;
    const float step = static_cast<float>(2.0 * M_PI / 1025.0);  // the step in single precision
    for (int k = 0; k < kSize; ++k) fWindow[k] = (1.0f - std::cos(static_cast<float>(k + 1) * step)) * 0.5f;
}

cSpectralFingerprintMaker::~cSpectralFingerprintMaker() = default;

void cSpectralFingerprintMaker::Prepare(float iSampleRate, int iChannels) noexcept {
    const bool mono = iChannels == 1;
    int stages = 0;
    if (iSampleRate >= 144000.0f)
        stages = 3;
    else if (iSampleRate >= 72000.0f)
        stages = 2;
    else if (iSampleRate >= 36000.0f)
        stages = 1;
    static constexpr tAdder kAdders[4][2] = {
        {&cSpectralFingerprintMaker::AddStereoSamples1x, &cSpectralFingerprintMaker::AddMonoSamples1x},
        {&cSpectralFingerprintMaker::AddStereoSamples2x, &cSpectralFingerprintMaker::AddMonoSamples2x},
        {&cSpectralFingerprintMaker::AddStereoSamples4x, &cSpectralFingerprintMaker::AddMonoSamples4x},
        {&cSpectralFingerprintMaker::AddStereoSamples8x, &cSpectralFingerprintMaker::AddMonoSamples8x}};
    fAddSamples = kAdders[stages][mono ? 1 : 0];
    fDecimation = 1 << stages;
    for (int s = 0; s < stages; ++s) std::fill(std::begin(fStage[s].fState), std::end(fStage[s].fState), 0.0f);
}

void cSpectralFingerprintMaker::StartPrint(int iTag) noexcept {
    fWrite = fInput;
    fTag = iTag;
}

float cSpectralFingerprintMaker::sHalfBandStage::step(float iX0, float iX1) noexcept {
    float* s = fState;
    const float* c = fCoefficient;
    const float y = s[4] + c[3] * iX0;
    s[4] = s[3] + c[2] * iX0;
    s[3] = s[2] + c[1] * iX0;
    s[2] = s[1] + c[1] * iX0 + c[0] * iX1;
    s[1] = s[0] + c[2] * iX0;
    s[0] = c[3] * iX0;
    return y;
}

// 2^kStages consecutive frames to one sample: stage 1 on input pairs, each later stage on
// pairs of the outputs of the stage before.
template <int kStages>
float cSpectralFingerprintMaker::decimate(sHalfBandStage* ioStages, const float* iFrames) noexcept {
    if constexpr (kStages == 1) {
        return ioStages[0].step(iFrames[0], iFrames[1]);
    } else {
        const float earlier = decimate<kStages - 1>(ioStages, iFrames);
        const float later = decimate<kStages - 1>(ioStages, iFrames + (1 << (kStages - 1)));
        return ioStages[kStages - 1].step(earlier, later);
    }
}

template <int kStages, bool kStereo>
void cSpectralFingerprintMaker::addSamples(const float* iLeft, const float* iRight, int iFrames) noexcept {
    constexpr int kDecimation = 1 << kStages;
    if (iLeft == nullptr || (kStereo && iRight == nullptr) || iFrames <= 0) return;
    const int room = static_cast<int>(fInput + kSize - fWrite);
    int frames = std::min(iFrames / kDecimation, room) * kDecimation;
    while (frames > 0) {
        // A stereo sum goes through the spectrum area (or, undecimated, straight into the
        // input area), which holds kSize frames: longer inputs go through it in pieces.
        const int piece = kStereo ? std::min(frames, kSize) : frames;
        const float* source = iLeft;
        if constexpr (kStereo) {
            float* sum = kStages == 0 ? fWrite : fSpectrum;
            for (int i = 0; i < piece; ++i) sum[i] = iLeft[i] + iRight[i];
            source = sum;
            iRight += piece;
        }
        if constexpr (kStages == 0) {
            if (source != fWrite) std::memcpy(fWrite, source, sizeof(float) * static_cast<size_t>(piece));
            fWrite += piece;
        } else {
            // The stages work on a local copy, which the compiler keeps in registers (the
            // members might alias the samples written).
            sHalfBandStage stages[kStages];
            std::copy(fStage, fStage + kStages, stages);
            float* write = fWrite;
            for (int i = 0; i < piece; i += kDecimation) *write++ = decimate<kStages>(stages, source + i);
            fWrite = write;
            std::copy(stages, stages + kStages, fStage);
        }
        iLeft += piece;
        frames -= piece;
    }
}

void cSpectralFingerprintMaker::AddMonoSamples1x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<0, false>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddStereoSamples1x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<0, true>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddMonoSamples2x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<1, false>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddStereoSamples2x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<1, true>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddMonoSamples4x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<2, false>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddStereoSamples4x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<2, true>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddMonoSamples8x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<3, false>(iLeft, iRight, iFrames);
}
void cSpectralFingerprintMaker::AddStereoSamples8x(const float* iLeft, const float* iRight, int iFrames) noexcept {
    addSamples<3, true>(iLeft, iRight, iFrames);
}

void cSpectralFingerprintMaker::FinishPrint(cSpectralFingerprint& oPrint) noexcept {
    std::fill(fWrite, fInput + kSize, 0.0f);  // what the print did not receive
    for (int k = 0; k < kSize; ++k) fInput[k] *= fWindow[k];
    fFFT.forwardInterleaved(fInput, fSpectrum);
    double total = 0.0;
    double band[cSpectralFingerprint::kBands];
    for (int m = 0; m < cSpectralFingerprint::kBands; ++m) {
        double energy = 0.0;
        for (int k = 1 << m; k < (2 << m); ++k) {
            const double re = fSpectrum[2 * k];
            const double im = fSpectrum[2 * k + 1];
            energy += re * re + im * im;
        }
        band[m] = energy;
        total += energy;
    }
    // Samples that were no finite numbers leave no usable spectrum: such a print counts as
    // silence, so it neither shows nor becomes a target with bands that match nothing.
    const bool finite = std::isfinite(total);
    oPrint.fValid = finite && total > 0.0;
    const double scale = oPrint.fValid ? 1.0 / std::sqrt(total) : 1.0;
    for (int m = 0; m < cSpectralFingerprint::kBands; ++m)
        oPrint.fBand[m] = finite ? static_cast<float>(std::sqrt(band[m]) * scale) : 0.0f;
    oPrint.fLevel = finite ? static_cast<float>(std::sqrt(total) * 0.001953125) : 0.0f;
    oPrint.fTag = fTag;
}
