// The crossover's second-order pair, its silent input once a tail has died away, and the gain
// block while it glides, per 64-frame stereo batch at 48 kHz, beside JUCE's
// dsp::LinkwitzRileyFilter<float> (both bands) and dsp::Gain<float> with a ramp doing the same
// jobs in the same run. Time per frame in the "per_frame" column.
#include "BlockBenchSupport.h"
#include "BlockCrossover.h"
#include "BlockGain.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace BlockBench;

// A block of iClass made by iCreate, with the switches the crossover reads on.
Block::pBlock makeBlock(cBenchModel& ioModel, const char* iClass, const std::string& iArgs,
                        Block::pBlock (*iCreate)(const Block::cCreateArguments&)) {
    ioModel.fStore->setFloat(Model::getOrCreate(ioModel.fStore, "Enable", 0.0f, false), 1.0f);
    ioModel.fStore->setFloat(Model::getOrCreate(ioModel.fStore, "Steepness", 0.0f, false), 0.9f);
    return iCreate(ioModel.arguments("Root/b", iClass, iArgs));
}

void BM_CrossoverPair(benchmark::State& ioState) {
    cBenchModel model;
    cPulledBlock bench(makeBlock(model, "cCrossover", "", &Block::createCrossoverBlock), std::make_shared<cNoiseSource>());
    for (auto _ : ioState) {
        bench.advance();
        bench.pull(1000, bench.fOut);
        bench.pull(1001, bench.fOut2);
        benchmark::DoNotOptimize(bench.fOut.fChannels[1][63] + bench.fOut2.fChannels[1][63]);
    }
    countFrames(ioState);
}

// A silent input after a sound whose ringing has died away (two seconds of silence pulled
// first): what a crossover costs that a consumer still pulls while its input is silent.
void BM_CrossoverSilenceAfterATail(benchmark::State& ioState) {
    cBenchModel model;
    auto source = std::make_shared<cNoiseSource>();
    cPulledBlock bench(makeBlock(model, "cCrossover", "", &Block::createCrossoverBlock), source);
    const auto pullBoth = [&bench] {
        bench.advance();
        bench.pull(1000, bench.fOut);
        bench.pull(1001, bench.fOut2);
    };
    for (int b = 0; b < 100; ++b) pullBoth();
    source->fSilent = true;
    for (int b = 0; b < 1500; ++b) pullBoth();
    for (auto _ : ioState) {
        pullBoth();
        benchmark::DoNotOptimize(bench.fOut.fGain + bench.fOut2.fGain);
    }
    countFrames(ioState);
}

void BM_JuceLinkwitzRiley(benchmark::State& ioState) {
    flushDenormals();
    cNoiseBatches noise;
    juce::dsp::LinkwitzRileyFilter<float> filter;
    filter.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 2});
    filter.setCutoffFrequency(632.46f);
    filter.reset();
    const float* in[2] = {noise.left, noise.right};
    alignas(16) float low[2][kBatchFrames], high[2][kBatchFrames];
    for (auto _ : ioState) {
        noise.next();
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < kBatchFrames; ++k) filter.processSample(c, in[c][k], low[c][k], high[c][k]);
        filter.snapToZero();
        benchmark::DoNotOptimize(low[1][63] + high[1][63]);
    }
    countFrames(ioState);
}

void BM_GainBlockGliding(benchmark::State& ioState) {
    cBenchModel model;
    cPulledBlock bench(makeBlock(model, "cGain", "Level", &Block::createGainBlock), std::make_shared<cNoiseSource>());
    auto& gain = static_cast<Block::cGainBlock&>(*bench.fBlock);
    const int32_t level = model.fStore->nameToId("Level");
    float target = 0.5f;
    bench.pull(1000, bench.fOut);  // the first batch jumps to 1
    int glides = 0;
    for (auto _ : ioState) {
        // Swap the target whenever the glide gets close, so every batch glides.
        if (std::fabs(gain.getCurrentGain() - target) < 0.01f || gain.getTargetGain() != target) {
            target = target > 1.0f ? 0.5f : 2.0f;
            model.setId(level, target);
        }
        bench.advance();
        const float before = gain.getCurrentGain();
        bench.pull(1000, bench.fOut);
        glides += gain.getCurrentGain() != before;
        benchmark::DoNotOptimize(bench.fOut.fChannels[1][63]);
    }
    ioState.counters["gliding"] = static_cast<double>(glides) / static_cast<double>(ioState.iterations());
    countFrames(ioState);
}

void BM_JuceGainGliding(benchmark::State& ioState) {
    flushDenormals();
    cNoiseBatches noise;
    juce::dsp::Gain<float> gain;
    gain.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 2});
    gain.setRampDurationSeconds(0.05);
    gain.setGainLinear(0.5f);
    gain.reset();
    float* channels[] = {noise.left, noise.right};
    juce::dsp::AudioBlock<float> block(channels, 2, kBatchFrames);
    bool high = false;
    for (auto _ : ioState) {
        if (!gain.isSmoothing()) {
            high = !high;
            gain.setGainLinear(high ? 2.0f : 0.5f);
        }
        noise.next();
        gain.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(noise.right[63]);
    }
    countFrames(ioState);
}

} // namespace

BENCHMARK(BM_CrossoverPair);
BENCHMARK(BM_CrossoverSilenceAfterATail);
BENCHMARK(BM_JuceLinkwitzRiley);
BENCHMARK(BM_GainBlockGliding);
BENCHMARK(BM_JuceGainGliding);
