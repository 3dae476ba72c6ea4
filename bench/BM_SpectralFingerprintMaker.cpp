// The 1024-point real FFT through our layer (Dsp::cRealFFT: copy in, execute, lay the bins
// out) beside fftwf_execute called directly on an identical plan (single precision,
// FFTW_ESTIMATE, out of place), in ns per transform; and a whole print as the trigger block
// makes it: 1024 samples appended, windowed, transformed and summed into bands.
#include "FFT.h"
#include "SpectralFingerprintMaker.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr int kSize = 1024;

std::vector<float> noise(uint32_t iSeed) {
    std::mt19937 random(iSeed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(kSize);
    for (float& v : values) v = dist(random);
    return values;
}

void BM_RealFFT1024Layer(benchmark::State& ioState) {
    Dsp::cRealFFT fft(kSize);
    const std::vector<float> input = noise(1);
    std::vector<float> output(kSize);
    for (auto _ : ioState) {
        fft.forward(input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations());
}
BENCHMARK(BM_RealFFT1024Layer);

void BM_RealFFT1024FftwExecute(benchmark::State& ioState) {
    float* input = static_cast<float*>(fftwf_malloc(sizeof(float) * kSize));
    fftwf_complex* output = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (kSize / 2 + 1)));
    fftwf_plan plan;
    {
        std::lock_guard<std::mutex> lock(Dsp::fftPlannerMutex());
        plan = fftwf_plan_dft_r2c_1d(kSize, input, output, FFTW_ESTIMATE);
    }
    const std::vector<float> source = noise(1);
    std::copy(source.begin(), source.end(), input);
    for (auto _ : ioState) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations());
    {
        std::lock_guard<std::mutex> lock(Dsp::fftPlannerMutex());
        fftwf_destroy_plan(plan);
    }
    fftwf_free(output);
    fftwf_free(input);
}
BENCHMARK(BM_RealFFT1024FftwExecute);

// Appending refreshes the input area, which the print windows in place.
void BM_FingerprintAppendAndFinish(benchmark::State& ioState) {
    cSpectralFingerprintMaker maker;
    maker.Prepare(44100.0f, 1);
    const std::vector<float> input = noise(2);
    cSpectralFingerprint print;
    for (auto _ : ioState) {
        maker.StartPrint(0);
        maker.AddSamples(input.data(), nullptr, kSize);
        maker.FinishPrint(print);
        benchmark::DoNotOptimize(print);
    }
    ioState.SetItemsProcessed(ioState.iterations());
}
BENCHMARK(BM_FingerprintAppendAndFinish);

} // namespace
