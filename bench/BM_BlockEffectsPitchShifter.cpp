// The pitch shifter block (both types, an octave up) per 64-frame stereo batch at 48 kHz,
// beside RubberBand's real-time stretcher (faster engine, pitch scale 2) on the same noise;
// and smbFft at 1024 points beside FFTW's single-precision plan made with FFTW_ESTIMATE,
// both through one forward and one inverse transform. Time per frame in "per_frame".
#include "BlockBenchSupport.h"
#include "BlockEffects.h"
#include "FFT.h"
#include "SmbPitchShift.h"

#include <rubberband/RubberBandStretcher.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace BlockBench;

void BM_PitchShifterBlock(benchmark::State& ioState) {
    cBenchModel model;
    Block::pBlock block = Block::createPitchShifterBlock(model.arguments("Root/b", "cPitchShifter"));
    model.set("Pitch", 2.0f);
    model.set("Mix", 1.0f);
    model.set("Type", static_cast<float>(ioState.range(0)));
    cPulledBlock bench(block, std::make_shared<cNoiseSource>());
    bench.run(ioState);
    ioState.SetLabel(ioState.range(0) == 0 ? "magnitudes" : "phase vocoder");
}
BENCHMARK(BM_PitchShifterBlock)->Arg(0)->Arg(1);

void BM_RubberBandPitchOctaveUp(benchmark::State& ioState) {
    flushDenormals();
    cNoiseBatches noise;
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher stretcher(static_cast<size_t>(kRate), 2,
                                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster,
                                  1.0, 2.0);
    stretcher.setMaxProcessSize(kBatchFrames);
    std::vector<float> out[2] = {std::vector<float>(8192), std::vector<float>(8192)};
    const float* inputs[2] = {noise.left, noise.right};
    float* outputs[2] = {out[0].data(), out[1].data()};
    for (auto _ : ioState) {
        noise.next();
        stretcher.process(inputs, kBatchFrames, false);
        const int available = stretcher.available();
        if (available > 0) stretcher.retrieve(outputs, static_cast<size_t>(std::min(available, 8192)));
        benchmark::DoNotOptimize(out[1][0]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_RubberBandPitchOctaveUp);

// 1024 complex points of noise (a fixed seed): the input of both transforms.
std::vector<float> fftInput() {
    std::vector<float> data(2048);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (float& v : data) v = uniform(generator);
    return data;
}

// One forward and one inverse transform of 1024 complex points per iteration.
void BM_SmbFft1024(benchmark::State& ioState) {
    std::vector<float> data = fftInput();
    for (auto _ : ioState) {
        cSmbPitchShift::smbFft(data.data(), 1024, -1);
        cSmbPitchShift::smbFft(data.data(), 1024, 1);
        for (float& v : data) v *= 1.0f / 1024.0f;
        benchmark::DoNotOptimize(data[5]);
    }
}
BENCHMARK(BM_SmbFft1024);

void BM_FftwfEstimate1024(benchmark::State& ioState) {
    std::vector<float> data = fftInput();
    Dsp::cComplexFFT forward(1024, -1);
    Dsp::cComplexFFT inverse(1024, 1);
    for (auto _ : ioState) {
        forward.transform(data.data());
        inverse.transform(data.data());
        for (float& v : data) v *= 1.0f / 1024.0f;
        benchmark::DoNotOptimize(data[5]);
    }
}
BENCHMARK(BM_FftwfEstimate1024);

} // namespace
