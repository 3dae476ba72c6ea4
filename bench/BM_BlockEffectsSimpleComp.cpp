// The simple compressor block with its RMS detector per 64-frame stereo batch at 48 kHz,
// beside JUCE's dsp::Compressor<float> with the same threshold, ratio and times on the same
// noise. Time per frame in "per_frame".
#include "BlockEffects.h"
#include "BlockPorts.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
constexpr int kBatches = 64;

void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] = benchmark::Counter(
        kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct cNoise {
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);  // FTZ and DAZ
    std::vector<float> fSamples = std::vector<float>(2 * kFrames * kBatches);
    int fIndex = 0;
    cNoise() {
        std::mt19937 generator(1234);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        for (float& v : fSamples) v = uniform(generator);
    }
    const float* next() {
        const float* batch = fSamples.data() + 2 * kFrames * fIndex;
        fIndex = (fIndex + 1) % kBatches;
        return batch;
    }
};

class cNoiseSource : public Block::abcBlock {
public:
    explicit cNoiseSource(cNoise& iNoise)
        : abcBlock(Block::cCreateArguments("Root/noise", "cNoise", nullptr, nullptr, nullptr, "", "", false, false,
                                           nullptr, nullptr)),
          fNoise(iNoise) {
        fPortManager->registerPort(&fOut, "out", 1000, 2);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        const float* batch = fNoise.next();
        std::memcpy(ioBuffer.fChannels[0], batch, sizeof(float) * kFrames);
        std::memcpy(ioBuffer.fChannels[1], batch + kFrames, sizeof(float) * kFrames);
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    cNoise& fNoise;
};

class cNullObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Threshold 0.5 (-24 dB), ratio 0.5 (2.83:1), attack 0.01 s, release 0.1 s (the defaults).
constexpr float kThresholdDb = -24.0f;
const float kRatio = std::pow(8.0f, 0.5f);

void BM_SimpleCompBlockRms(benchmark::State& ioState) {
    cNoise noise;
    cNullObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle params = store->connectObserver(observer, false);
    Model::ObserverHandle observers = store->connectObserver(observer, false);
    Block::pBlock block = Block::createSimpleCompBlock(Block::cCreateArguments(
        "Root/b", "cSimpleComp", store, observers, params, "", "", false, false, nullptr, nullptr));
    store->setFloat(store->nameToId("Threshold"), 0.5f);
    store->flushNotificationQueue(params);
    auto source = std::make_shared<cNoiseSource>(noise);
    Block::cConnection(source, "out", block, "in", true).connect();
    block->prepare(kRate);
    for (Block::iBlock* node : {block.get(), static_cast<Block::iBlock*>(source.get())})
        for (int32_t id : node->getPortManager()->getPortIds()) node->getPortManager()->getProcessor(id)->prepare(kRate);
    Block::cAudioBatchBuffer out;
    out.setNumChannels(2);
    int32_t time = 0;
    for (auto _ : ioState) {
        out.fBatchTime = time;
        time += kFrames;
        block->process(1000, out);
        benchmark::DoNotOptimize(out.fChannels[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_SimpleCompBlockRms);

void BM_JuceDspCompressor(benchmark::State& ioState) {
    cNoise noise;
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold(kThresholdDb);
    compressor.setRatio(kRatio);
    compressor.setAttack(10.0f);
    compressor.setRelease(100.0f);
    compressor.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    alignas(16) float samples[2][kFrames];
    float* channels[2] = {samples[0], samples[1]};
    juce::dsp::AudioBlock<float> block(channels, 2, kFrames);
    juce::dsp::ProcessContextReplacing<float> context(block);
    for (auto _ : ioState) {
        const float* batch = noise.next();
        std::memcpy(samples[0], batch, sizeof samples[0]);
        std::memcpy(samples[1], batch + kFrames, sizeof samples[1]);
        compressor.process(context);
        benchmark::DoNotOptimize(samples[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceDspCompressor);

} // namespace
