// Fast Fourier transforms of single-precision data, through FFTW. A transform object plans
// once, at construction, into buffers of its own, and then transforms any number of frames
// without allocating. FFTW's planner is neither real-time safe nor thread-safe: every plan
// is made and destroyed under the one process-wide planner lock below.
// Threads: construction and destruction on any thread but the audio thread (they take the
// planner lock and allocate); transform and forward are audio-thread safe (no allocation,
// no lock, no I/O), one caller per object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Dsp {

// The lock around every FFTW planner call of the process (plan creation and destruction).
std::mutex& fftPlannerMutex();

// The largest transform the objects accept.
constexpr int32_t kMaxFFTSize = 1 << 20;
// An alignment in bytes that suits FFTW's vector code on every instruction set.
constexpr size_t kFFTAlignment = 64;

// A complex transform of n points, forward (sign -1: X[k] = sum x[j] e^(-2 pi i jk / n)) or
// inverse (sign +1), unscaled.
class cComplexFFT {
public:
    // std::invalid_argument for a size outside 1 .. kMaxFFTSize or a sign other than -1 and
    // +1; std::bad_alloc when FFTW finds no memory.
    cComplexFFT(int32_t iSize, int32_t iSign);
    ~cComplexFFT();
    cComplexFFT(const cComplexFFT&) = delete;
    cComplexFFT& operator=(const cComplexFFT&) = delete;

    // audio thread: n complex values, real and imaginary parts interleaved, transformed in
    // place.
    void transform(float* ioData) noexcept;
    // audio thread: iIn to oOut (2n floats each; they may be the same array).
    void transform(const float* iIn, float* oOut) noexcept;

    int32_t size() const noexcept { return fSize; }

private:
    int32_t fSize = 0;
    float* fBuffer = nullptr;  // FFTW-aligned, 2n floats
    void* fPlan = nullptr;
};

// The forward transform of n real points (n even), unscaled, laid out as the real parts of
// bins 0 .. n/2 followed by the imaginary parts of bins 1 .. n/2 - 1 (n floats in all).
class cRealFFT {
public:
    // std::invalid_argument for an odd size or one outside 2 .. kMaxFFTSize; std::bad_alloc.
    explicit cRealFFT(int32_t iSize);
    ~cRealFFT();
    cRealFFT(const cRealFFT&) = delete;
    cRealFFT& operator=(const cRealFFT&) = delete;

    // audio thread: n real samples to n floats of the layout above (different arrays or the
    // same one).
    void forward(const float* iIn, float* oOut) noexcept;
    // audio thread: n real samples to the n/2 + 1 bins, real and imaginary parts interleaved
    // (n + 2 floats; the imaginary parts of bins 0 and n/2 are 0). Two different arrays both
    // aligned to kFFTAlignment are transformed where they are, without a copy; others go
    // through the object's own buffers.
    void forwardInterleaved(const float* iIn, float* oOut) noexcept;

    int32_t size() const noexcept { return fSize; }

private:
    int32_t fSize = 0;
    float* fInput = nullptr;   // FFTW-aligned, n floats
    float* fOutput = nullptr;  // FFTW-aligned, n/2 + 1 complex values
    void* fPlan = nullptr;
};

} // namespace Dsp
