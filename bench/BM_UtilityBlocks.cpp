// The crossover's second-order pair and the gain block while it glides, per 64-frame stereo
// batch at 48 kHz, beside JUCE's dsp::LinkwitzRileyFilter<float> (both bands) and
// dsp::Gain<float> with a ramp doing the same jobs in the same run. Time per frame in the
// "per_frame" column.
#include "BlockCrossover.h"
#include "BlockGain.h"
#include "BlockPorts.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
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

// Stereo noise, one batch after the other, shared by both sides of each comparison.
struct cNoise {
    // FTZ and DAZ as on the audio thread.
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);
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

// The block's input: copies the next noise batch.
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

// A store, the two handles and one block of iClass fed by noise.
struct cBlockBench {
    cBlockBench(const char* iClass, const std::string& iArgs, Block::pBlock (*iCreate)(const Block::cCreateArguments&)) {
        fStore = ModelStore_createInstance(1000);
        fParams = fStore->connectObserver(fObserver, false);
        fObservers = fStore->connectObserver(fObserver, false);
        fStore->setFloat(Model::getOrCreate(fStore, "Enable", 0.0f, false), 1.0f);
        fStore->setFloat(Model::getOrCreate(fStore, "Steepness", 0.0f, false), 0.9f);
        fBlock = iCreate(Block::cCreateArguments("Root/b", iClass, fStore, fObservers, fParams, "", iArgs, false, false,
                                                 nullptr, nullptr));
        fSource = std::make_shared<cNoiseSource>(fNoise);
        Block::cConnection(fSource, "out", fBlock, "in", true).connect();
        fBlock->prepare(kRate);
        for (Block::iBlock* block : {fBlock.get(), fSource.get()})
            for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(kRate);
        for (auto* buffer : {&fOut, &fOut2}) buffer->setNumChannels(2);
    }
    void pull(int32_t iPort, Block::cAudioBatchBuffer& ioBuffer) {
        ioBuffer.fBatchTime = fTime;
        fBlock->process(iPort, ioBuffer);
    }

    cNoise fNoise;
    cNullObserver fObserver;
    Model::pStore fStore;
    Model::ObserverHandle fParams, fObservers;
    Block::pBlock fBlock, fSource;
    Block::cAudioBatchBuffer fOut, fOut2;
    int32_t fTime = 0;
};

void BM_CrossoverPair(benchmark::State& ioState) {
    cBlockBench bench("cCrossover", "", &Block::createCrossoverBlock);
    for (auto _ : ioState) {
        bench.fTime += kFrames;
        bench.pull(1000, bench.fOut);
        bench.pull(1001, bench.fOut2);
        benchmark::DoNotOptimize(bench.fOut.fChannels[1][63] + bench.fOut2.fChannels[1][63]);
    }
    countFrames(ioState);
}

void BM_JuceLinkwitzRiley(benchmark::State& ioState) {
    cNoise noise;
    juce::dsp::LinkwitzRileyFilter<float> filter;
    filter.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    filter.setCutoffFrequency(632.46f);
    filter.reset();
    alignas(16) float in[2][kFrames], low[2][kFrames], high[2][kFrames];
    for (auto _ : ioState) {
        const float* batch = noise.next();
        std::memcpy(in[0], batch, sizeof in[0]);
        std::memcpy(in[1], batch + kFrames, sizeof in[1]);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < kFrames; ++k) filter.processSample(c, in[c][k], low[c][k], high[c][k]);
        filter.snapToZero();
        benchmark::DoNotOptimize(low[1][63] + high[1][63]);
    }
    countFrames(ioState);
}

void BM_GainBlockGliding(benchmark::State& ioState) {
    cBlockBench bench("cGain", "Level", &Block::createGainBlock);
    auto& gain = static_cast<Block::cGainBlock&>(*bench.fBlock);
    const int32_t level = bench.fStore->nameToId("Level");
    float target = 0.5f;
    bench.pull(1000, bench.fOut);  // the first batch jumps to 1
    int glides = 0;
    for (auto _ : ioState) {
        // Swap the target whenever the glide gets close, so every batch glides.
        if (std::fabs(gain.getCurrentGain() - target) < 0.01f || gain.getTargetGain() != target) {
            target = target > 1.0f ? 0.5f : 2.0f;
            bench.fStore->setFloat(level, target);
            bench.fStore->flushNotificationQueue(bench.fParams);
        }
        bench.fTime += kFrames;
        const float before = gain.getCurrentGain();
        bench.pull(1000, bench.fOut);
        glides += gain.getCurrentGain() != before;
        benchmark::DoNotOptimize(bench.fOut.fChannels[1][63]);
    }
    ioState.counters["gliding"] = static_cast<double>(glides) / static_cast<double>(ioState.iterations());
    countFrames(ioState);
}

void BM_JuceGainGliding(benchmark::State& ioState) {
    cNoise noise;
    juce::dsp::Gain<float> gain;
    gain.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    gain.setRampDurationSeconds(0.05);
    gain.setGainLinear(0.5f);
    gain.reset();
    alignas(16) float left[kFrames], right[kFrames];
    float* channels[] = {left, right};
    juce::dsp::AudioBlock<float> block(channels, 2, kFrames);
    bool high = false;
    for (auto _ : ioState) {
        if (!gain.isSmoothing()) {
            high = !high;
            gain.setGainLinear(high ? 2.0f : 0.5f);
        }
        const float* batch = noise.next();
        std::memcpy(left, batch, sizeof left);
        std::memcpy(right, batch + kFrames, sizeof right);
        gain.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(right[63]);
    }
    countFrames(ioState);
}

} // namespace

BENCHMARK(BM_CrossoverPair);
BENCHMARK(BM_JuceLinkwitzRiley);
BENCHMARK(BM_GainBlockGliding);
BENCHMARK(BM_JuceGainGliding);
