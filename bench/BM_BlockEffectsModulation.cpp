// The tremolo, chorus, phaser, stereo width and limiter blocks per 64-frame stereo batch at
// 48 kHz, each beside the JUCE dsp processor doing the same job in the same run:
// StateVariableTPTFilter modulated per sample by an Oscillator (the tremolo's swept filter),
// Chorus, Phaser (six stages) and Limiter. The blocks run their processAudio on a batch
// refilled with noise before every call (the peers the same way; BM_BatchRefill is that
// copy alone); a silent batch of every block (after a sound and its tail) and the steady stereo
// width run without refill, as they leave the samples alone. Time per frame in the "per_frame" column.
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockFilter.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
constexpr int kBatches = 64;

using tParams = std::vector<std::pair<std::string, float>>;

void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] = benchmark::Counter(
        kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

class cNullObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// A stereo batch and the noise it is refilled from, batch after batch.
struct cBatch {
    // FTZ and DAZ as on the audio thread.
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);
    std::vector<float> fNoise = std::vector<float>(2 * kFrames * kBatches);
    int fIndex = 0;
    Block::cAudioBatchBuffer fBuffer;

    cBatch() {
        std::mt19937 generator(1234);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        for (float& v : fNoise) v = uniform(generator);
        fBuffer.setNumChannels(2);
    }
    void refill() {
        const float* batch = fNoise.data() + 2 * kFrames * fIndex;
        fIndex = (fIndex + 1) % kBatches;
        std::memcpy(fBuffer.fChannels[0], batch, sizeof(float) * kFrames);
        std::memcpy(fBuffer.fChannels[1], batch + kFrames, sizeof(float) * kFrames);
        fBuffer.fGain = 1.0f;
    }
    juce::dsp::AudioBlock<float> block() { return juce::dsp::AudioBlock<float>(fBuffer.fChannels, 2, kFrames); }
};

// One effect block of iClass with parameters (names without the prefix), prepared at iRate.
struct cEffectBench {
    cEffectBench(const char* iClass, const tParams& iParams, float iRate = kRate) {
        fStore = ModelStore_createInstance(1000);
        fParams = fStore->connectObserver(fObserver, false);
        fObservers = fStore->connectObserver(fObserver, false);
        fBlock = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/b",
                                                                            .fClassName = iClass,
                                                                            .fModel = fStore,
                                                                            .fBlockObserverHandle = fObservers,
                                                                            .fBlockParamHandle = fParams,
                                                                            .fModelPrefix = "B_"});
        fFilter = dynamic_cast<Block::abcFilter*>(fBlock.get());
        set(iParams);
        fFilter->prepare(iRate);
    }
    // Sets parameters and delivers them as the engine does before a batch.
    void set(const tParams& iParams) {
        for (const auto& [name, value] : iParams) fStore->setFloat(fStore->nameToId(("B_" + name).c_str()), value);
        fStore->flushNotificationQueue(fObservers);
        fStore->flushNotificationQueue(fParams);
    }
    void process() { fFilter->processAudio(fBatch.fBuffer); }

    cNullObserver fObserver;
    Model::pStore fStore;
    Model::ObserverHandle fParams, fObservers;
    Block::pBlock fBlock;
    Block::abcFilter* fFilter = nullptr;
    cBatch fBatch;
};

void runRefilled(benchmark::State& ioState, cEffectBench& ioBench) {
    for (auto _ : ioState) {
        ioBench.fBatch.refill();
        ioBench.process();
        benchmark::DoNotOptimize(ioBench.fBatch.fBuffer.fChannels[1][63]);
    }
    countFrames(ioState);
}

template <class tProcessor>
void runJuce(benchmark::State& ioState, tProcessor& ioProcessor) {
    cBatch batch;
    ioProcessor.prepare({kRate, kFrames, 2});
    for (auto _ : ioState) {
        batch.refill();
        auto block = batch.block();
        ioProcessor.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(batch.fBuffer.fChannels[1][63]);
    }
    countFrames(ioState);
}

void BM_BatchRefill(benchmark::State& ioState) {
    cBatch batch;
    for (auto _ : ioState) {
        batch.refill();
        benchmark::DoNotOptimize(batch.fBuffer.fChannels[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_BatchRefill);

//==== tremolo ====

const tParams kTremolo = {{"Enable", 1.0f}, {"Rate", 0.4f}, {"Shape", 1.0f}, {"Depth", 0.7f}, {"PannerDepth", 0.5f}};

// The filter swept by the LFO (FilterDepth 0.9: full sweep, strong resonance), with the
// amplitude and pan stages.
void BM_TremoloWithFilter(benchmark::State& ioState) {
    cEffectBench bench("cTremolo", kTremolo);
    bench.set({{"FilterEnable", 1.0f}, {"FilterDepth", 0.9f}});
    runRefilled(ioState, bench);
}
BENCHMARK(BM_TremoloWithFilter);

// The peer: a resonant TPT state-variable low-pass whose cutoff an oscillator sets every
// sample, on the same log scale the tremolo sweeps (1 kHz x 4^lfo).
void BM_JuceSVFSweptByOscillator(benchmark::State& ioState) {
    cBatch batch;
    juce::dsp::StateVariableTPTFilter<float> filter;
    juce::dsp::Oscillator<float> lfo([](float x) { return std::sin(x); }, 128);
    const juce::dsp::ProcessSpec spec{kRate, kFrames, 2};
    filter.prepare(spec);
    filter.setType(juce::dsp::StateVariableTPTFilterType::lowpass);
    filter.setResonance(3.0f);
    lfo.prepare(spec);
    lfo.setFrequency(4.806f, true);
    for (auto _ : ioState) {
        batch.refill();
        float* left = batch.fBuffer.fChannels[0];
        float* right = batch.fBuffer.fChannels[1];
        for (int i = 0; i < kFrames; ++i) {
            filter.setCutoffFrequency(1000.0f * std::exp2(2.0f * lfo.processSample(0.0f)));
            left[i] = filter.processSample(0, left[i]);
            right[i] = filter.processSample(1, right[i]);
        }
        filter.snapToZero();
        benchmark::DoNotOptimize(right[63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceSVFSweptByOscillator);

// The amplitude and pan stages alone.
void BM_TremoloAmplitudeAndPan(benchmark::State& ioState) {
    cEffectBench bench("cTremolo", kTremolo);
    runRefilled(ioState, bench);
}
BENCHMARK(BM_TremoloAmplitudeAndPan);

//==== chorus ====

void BM_ChorusOneVoice(benchmark::State& ioState) {
    cEffectBench bench("cChorus", {{"Enable", 1.0f}, {"Voices", 1.0f}});
    runRefilled(ioState, bench);
}
BENCHMARK(BM_ChorusOneVoice);

void BM_JuceChorus(benchmark::State& ioState) {
    juce::dsp::Chorus<float> chorus;
    chorus.setRate(1.25f);
    chorus.setDepth(0.25f);
    chorus.setCentreDelay(13.0f);
    chorus.setFeedback(0.0f);
    chorus.setMix(0.5f);
    runJuce(ioState, chorus);
}
BENCHMARK(BM_JuceChorus);

void BM_ChorusEightSpreadVoices(benchmark::State& ioState) {
    cEffectBench bench("cChorus", {{"Enable", 1.0f}, {"Voices", 8.0f}, {"StereoWidth", 1.0f}});
    runRefilled(ioState, bench);
}
BENCHMARK(BM_ChorusEightSpreadVoices);

//==== phaser ====

// Stages 6: seven sections at 48 kHz.
void BM_PhaserStages6(benchmark::State& ioState) {
    cEffectBench bench("cPhaser", {{"Enable", 1.0f}, {"Stages", 6.0f}});
    runRefilled(ioState, bench);
}
BENCHMARK(BM_PhaserStages6);

void BM_JucePhaser(benchmark::State& ioState) {
    juce::dsp::Phaser<float> phaser;
    phaser.setRate(0.9f);
    phaser.setDepth(0.7f);
    phaser.setCentreFrequency(1000.0f);
    phaser.setFeedback(0.75f);
    phaser.setMix(0.5f);
    runJuce(ioState, phaser);
}
BENCHMARK(BM_JucePhaser);

// The worst case: Stages 30 at 192 kHz gives 104 sections (the time is per 192 kHz frame).
void BM_Phaser104SectionsAt192k(benchmark::State& ioState) {
    cEffectBench bench("cPhaser", {{"Enable", 1.0f}, {"Stages", 30.0f}}, 192000.0f);
    runRefilled(ioState, bench);
}
BENCHMARK(BM_Phaser104SectionsAt192k);

//==== limiter ====

void BM_Limiter(benchmark::State& ioState) {
    cEffectBench bench("cLimiter", {{"Threshold", 0.5f}});
    runRefilled(ioState, bench);
}
BENCHMARK(BM_Limiter);

void BM_JuceLimiter(benchmark::State& ioState) {
    juce::dsp::Limiter<float> limiter;
    limiter.setThreshold(-6.0f);
    limiter.setRelease(100.0f);
    runJuce(ioState, limiter);
}
BENCHMARK(BM_JuceLimiter);

//==== stereo width ====

// Kept moving: the target swings between 0.1 and 0.9 every twelve batches, before the
// slew arrives (the delivery of the change is counted too).
void BM_StereoWidthMoving(benchmark::State& ioState) {
    cEffectBench bench("cStereoWidth", {{"Width", 0.1f}});
    int count = 0;
    bool wide = true;
    for (auto _ : ioState) {
        if (++count == 12) {
            count = 0;
            bench.set({{"Width", wide ? 0.9f : 0.1f}});
            wide = !wide;
        }
        bench.fBatch.refill();
        bench.process();
        benchmark::DoNotOptimize(bench.fBatch.fBuffer.fChannels[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_StereoWidthMoving);

// Steady at 0.5 the block leaves the batch alone, so no refill.
void BM_StereoWidthSteady(benchmark::State& ioState) {
    cEffectBench bench("cStereoWidth", {{"Width", 0.5f}});
    for (auto _ : ioState) {
        bench.process();
        benchmark::DoNotOptimize(bench.fBatch.fBuffer.fChannels[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_StereoWidthSteady);

//==== silence ====

// A silent batch (gain 0) into a switched-on block after a sound, once its tail has rung out.
void BM_SilentBatch(benchmark::State& ioState, const char* iClass, tParams iParams) {
    cEffectBench bench(iClass, iParams);
    for (int i = 0; i < 100; ++i) {
        bench.fBatch.refill();
        bench.process();
    }
    for (int i = 0; i < 1000; ++i) {  // past every tail
        bench.fBatch.fBuffer.fGain = 0.0f;
        bench.process();
    }
    for (auto _ : ioState) {
        bench.fBatch.fBuffer.fGain = 0.0f;
        bench.process();
        benchmark::DoNotOptimize(bench.fBatch.fBuffer.fGain);
    }
    countFrames(ioState);
}
BENCHMARK_CAPTURE(BM_SilentBatch, tremolo, "cTremolo",
                  tParams{{"Enable", 1.0f}, {"FilterEnable", 1.0f}, {"PannerDepth", 0.5f}});
BENCHMARK_CAPTURE(BM_SilentBatch, chorus, "cChorus", tParams{{"Enable", 1.0f}, {"Voices", 8.0f}});
BENCHMARK_CAPTURE(BM_SilentBatch, phaser, "cPhaser", tParams{{"Enable", 1.0f}});
BENCHMARK_CAPTURE(BM_SilentBatch, limiter, "cLimiter", tParams{});
BENCHMARK_CAPTURE(BM_SilentBatch, stereowidth, "cStereoWidth", tParams{{"Width", 0.8f}});

} // namespace
