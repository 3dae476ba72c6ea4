// The simple compressor block with its RMS detector per 64-frame stereo batch at 48 kHz,
// beside JUCE's dsp::Compressor<float> with the same threshold, ratio and times on the same
// noise. Time per frame in "per_frame".
#include "BlockBenchSupport.h"
#include "BlockEffects.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

using namespace BlockBench;

// Threshold 0.5 (-24 dB), ratio 0.5 (2.83:1), attack 0.01 s, release 0.1 s (the defaults).
constexpr float kThresholdDb = -24.0f;
const float kRatio = std::pow(8.0f, 0.5f);

void BM_SimpleCompBlockRms(benchmark::State& ioState) {
    cBenchModel model;
    Block::pBlock block = Block::createSimpleCompBlock(model.arguments("Root/b", "cSimpleComp"));
    model.set("Threshold", 0.5f);
    cPulledBlock bench(block, std::make_shared<cNoiseSource>());
    bench.run(ioState);
}
BENCHMARK(BM_SimpleCompBlockRms);

void BM_JuceDspCompressor(benchmark::State& ioState) {
    flushDenormals();
    cNoiseBatches noise;
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold(kThresholdDb);
    compressor.setRatio(kRatio);
    compressor.setAttack(10.0f);
    compressor.setRelease(100.0f);
    compressor.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 2});
    float* channels[2] = {noise.left, noise.right};
    juce::dsp::AudioBlock<float> block(channels, 2, kBatchFrames);
    juce::dsp::ProcessContextReplacing<float> context(block);
    for (auto _ : ioState) {
        noise.next();
        compressor.process(context);
        benchmark::DoNotOptimize(noise.right[kBatchFrames - 1]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceDspCompressor);

} // namespace
