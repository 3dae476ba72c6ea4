/*
 * Wraps FFTW plans for complex and real single-precision transforms. Each constructor checks its
 * size, allocates zeroed aligned buffers and makes a plan bound to them; the transform calls then
 * copy a frame in, execute the plan and copy the result out. forwardInterleaved can skip the
 * copies when the caller's arrays suit the plan. Making and destroying plans goes through one
 * shared mutex, executing them does not.
 */
#include "FFT.h"

#include "LogUtils.h"

#include <fftw3.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace Dsp {

namespace {

// Both texts spell out kMaxFFTSize as a number, so they must change along with it.
constexpr const char* kBadComplexSize = "FFT: size must be 1 .. 1048576 and sign -1 or +1";
constexpr const char* kBadRealSize = "FFT: real size must be even and 2 .. 1048576";

float* allocateFloats(size_t iCount) {
    void* memory = fftwf_malloc(sizeof(float) * iCount);
    if (memory == nullptr) throw std::bad_alloc();
    std::memset(memory, 0, sizeof(float) * iCount);
    return static_cast<float*>(memory);
}

} // namespace

std::mutex& fftPlannerMutex() {
    // A function-local static is built on first use, thread-safely, so objects constructed during
    // static initialisation can lock it too.
    static std::mutex sMutex;
    return sMutex;
}

//==== complex ====

cComplexFFT::cComplexFFT(int32_t iSize, int32_t iSign) {
    // Checked before anything is allocated, so this throw leaves nothing to free.
    if (iSize < 1 || iSize > kMaxFFTSize || (iSign != -1 && iSign != 1)) MARZEL_THROW(std::invalid_argument(kBadComplexSize));
    fSize = iSize;
    fBuffer = allocateFloats(2 * static_cast<size_t>(iSize));
    fftwf_complex* data = reinterpret_cast<fftwf_complex*>(fBuffer);
    {
        std::lock_guard<std::mutex> lock(fftPlannerMutex());
        // Input and output are the same array, which makes this an in-place plan. FFTW_ESTIMATE
        // picks a plan without timing trial runs.
        fPlan = fftwf_plan_dft_1d(iSize, data, data, iSign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    // A constructor that throws never reaches its destructor, so the buffer is freed by hand here.
    if (fPlan == nullptr) {
        fftwf_free(fBuffer);
        throw std::bad_alloc();
    }
}

cComplexFFT::~cComplexFFT() {
    {
        std::lock_guard<std::mutex> lock(fftPlannerMutex());
        fftwf_destroy_plan(static_cast<fftwf_plan>(fPlan));
    }
    fftwf_free(fBuffer);
}

void cComplexFFT::transform(float* ioData) noexcept { transform(ioData, ioData); }

void cComplexFFT::transform(const float* iIn, float* oOut) noexcept {
    const size_t bytes = sizeof(float) * 2 * static_cast<size_t>(fSize);
    // The plan works on fBuffer alone, so even an in-place call copies the frame in and out again.
    if (iIn != fBuffer) std::memmove(fBuffer, iIn, bytes);
    fftwf_execute(static_cast<fftwf_plan>(fPlan));  // execution of a made plan is thread-safe
    if (oOut != fBuffer) std::memmove(oOut, fBuffer, bytes);
}

//==== real ====

cRealFFT::cRealFFT(int32_t iSize) {
    if (iSize < 2 || iSize > kMaxFFTSize || (iSize % 2) != 0) MARZEL_THROW(std::invalid_argument(kBadRealSize));
    fSize = iSize;
    fInput = allocateFloats(static_cast<size_t>(iSize));
    // If the second allocation throws, the first buffer would have no owner left to free it.
    try {
        fOutput = allocateFloats(2 * (static_cast<size_t>(iSize) / 2 + 1));
    } catch (...) {
        fftwf_free(fInput);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(fftPlannerMutex());
        fPlan = fftwf_plan_dft_r2c_1d(iSize, fInput, reinterpret_cast<fftwf_complex*>(fOutput), FFTW_ESTIMATE);
    }
    if (fPlan == nullptr) {
        fftwf_free(fOutput);
        fftwf_free(fInput);
        throw std::bad_alloc();
    }
}

cRealFFT::~cRealFFT() {
    {
        std::lock_guard<std::mutex> lock(fftPlannerMutex());
        fftwf_destroy_plan(static_cast<fftwf_plan>(fPlan));
    }
    fftwf_free(fOutput);
    fftwf_free(fInput);
}

void cRealFFT::forward(const float* iIn, float* oOut) noexcept {
    std::memcpy(fInput, iIn, sizeof(float) * static_cast<size_t>(fSize));
    fftwf_execute(static_cast<fftwf_plan>(fPlan));
    const int32_t half = fSize / 2;
    // For n = 8, half is 4: the real parts of bins 0 to 4 go to oOut[0..4], the imaginary parts of
    // bins 1 to 3 to oOut[5..7]. Bins 0 and 4 have imaginary parts of 0, which are left out. The
    // input was copied beforehand, so iIn may be oOut.
    for (int32_t k = 0; k <= half; ++k) oOut[k] = fOutput[2 * k];
    for (int32_t k = 1; k < half; ++k) oOut[half + k] = fOutput[2 * k + 1];
}

void cRealFFT::forwardInterleaved(const float* iIn, float* oOut) noexcept {
    float* in = const_cast<float*>(iIn);  // an out-of-place real transform leaves its input as it is
    // FFTW runs a plan on other arrays when they are aligned as the plan's own buffers are.
    if (in != oOut && fftwf_alignment_of(in) == fftwf_alignment_of(fInput) &&
        fftwf_alignment_of(oOut) == fftwf_alignment_of(fOutput)) {
        // The plan was made for separate input and output arrays and may only run on such, hence
        // the test for different arrays as well as for alignment.
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(fPlan), in, reinterpret_cast<fftwf_complex*>(oOut));
        return;
    }
    std::memcpy(fInput, iIn, sizeof(float) * static_cast<size_t>(fSize));
    fftwf_execute(static_cast<fftwf_plan>(fPlan));
    // n/2 + 1 complex bins are n + 2 floats, two more than the input; oOut needs that room even
    // when it is the input array.
    std::memcpy(oOut, fOutput, sizeof(float) * (static_cast<size_t>(fSize) + 2));
}

} // namespace Dsp
