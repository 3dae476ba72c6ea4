// The 1024-point real FFT through our layer (Dsp::cRealFFT::forwardInterleaved on aligned
// arrays, as the fingerprint runs it; and forward, which copies and reorders) beside
// fftwf_execute called directly on an identical plan (single precision, FFTW_ESTIMATE, out of
// place), in ns per transform; and a whole print as the trigger block makes it: 1024 samples
// appended, windowed, transformed and summed into bands.
#include "FFT.h"
#include "SpectralFingerprintMaker.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>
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

// Through the layer as the fingerprint uses it: aligned arrays, bins interleaved.
void BM_RealFFT1024Layer(benchmark::State& ioState) {
    Dsp::cRealFFT fft(kSize);
    auto* memory = static_cast<float*>(::operator new[](sizeof(float) * 3 * kSize, std::align_val_t(Dsp::kFFTAlignment)));
    const std::vector<float> source = noise(1);
    std::copy(source.begin(), source.end(), memory);
    float* output = memory + kSize;
    for (auto _ : ioState) {
        fft.forwardInterleaved(memory, output);
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations());
    ::operator delete[](memory, std::align_val_t(Dsp::kFFTAlignment));
}
BENCHMARK(BM_RealFFT1024Layer);

// The layer's other layout (real parts, then imaginary parts), which copies and reorders.
void BM_RealFFT1024LayerSplitLayout(benchmark::State& ioState) {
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
BENCHMARK(BM_RealFFT1024LayerSplitLayout);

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

// A whole print: appending refreshes the input area, which the print windows in place. At
// 32000 Hz the samples are copied as they come; at 48000 Hz they pass a half-band stage, in
// the 64-frame calls of the trigger block.
void BM_FingerprintAppendAndFinish(benchmark::State& ioState) {
    const float rate = static_cast<float>(ioState.range(0));
    cSpectralFingerprintMaker maker;
    maker.Prepare(rate, 1);
    const int frames = kSize * maker.GetDecimation();
    std::vector<float> input;
    for (int d = 0; d < maker.GetDecimation(); ++d) {
        const std::vector<float> part = noise(2 + static_cast<uint32_t>(d));
        input.insert(input.end(), part.begin(), part.end());
    }
    cSpectralFingerprint print;
    for (auto _ : ioState) {
        maker.StartPrint(0);
        for (int at = 0; at < frames; at += 64) maker.AddSamples(input.data() + at, nullptr, 64);
        maker.FinishPrint(print);
        benchmark::DoNotOptimize(print);
    }
    ioState.SetItemsProcessed(ioState.iterations());
}
BENCHMARK(BM_FingerprintAppendAndFinish)->Arg(32000)->Arg(48000);

} // namespace
