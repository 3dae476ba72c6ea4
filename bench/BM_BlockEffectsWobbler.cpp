// The blocks that keep peak histories, per 64-frame stereo batch at 48 kHz: the wobbler
// (beside a juce::dsp::DelayLine with third-order Lagrange reads at a per-sample delay swept
// by two juce::dsp::Oscillator sines), the flutter (no peer), the audio wave history, and one
// process call of the peak history helper. The "per_frame" counter is the time per stereo
// frame; the helper's time is per batch.
#include "AudioPeakVisualizeHelper.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockFilter.h"
#include "PlugBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using PlugBench::cNoiseBatches;
using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// One block of a class with its parameters set, driven through processAudio as its base does.
struct cBlockBench {
    cBlockBench(const char* iClass, const std::string& iArgs, const std::vector<std::pair<const char*, float>>& iParams) {
        first = store->connectObserver(observer, false);
        second = store->connectObserver(observer, false);
        block = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/fx",
                                                                           .fClassName = iClass,
                                                                           .fModel = store,
                                                                           .fBlockObserverHandle = first,
                                                                           .fBlockParamHandle = second,
                                                                           .fModelPrefix = "B_",
                                                                           .fArgString = iArgs});
        filter = dynamic_cast<Block::abcFilter*>(block.get());
        block->prepare(kRate);
        for (const auto& [name, value] : iParams) store->setFloat(store->nameToId((std::string("B_") + name).c_str()), value);
        store->flushNotificationQueue(first);
        store->flushNotificationQueue(second);
        buffer.setNumChannels(2);
        buffer.fGain = 1.0f;
    }
    // One batch of fresh noise.
    void run(benchmark::State& ioState, bool iRefresh) {
        flushDenormals();
        for (auto _ : ioState) {
            if (iRefresh) {
                noise.next();
                std::memcpy(buffer.fChannels[0], noise.left, sizeof(noise.left));
                std::memcpy(buffer.fChannels[1], noise.right, sizeof(noise.right));
            }
            buffer.fGain = 1.0f;
            filter->processAudio(buffer);
            benchmark::DoNotOptimize(buffer.fChannels[0]);
            benchmark::ClobberMemory();
        }
        countFrames(ioState);
    }

    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(2000);
    Model::ObserverHandle first, second;
    Block::pBlock block;
    Block::abcFilter* filter = nullptr;
    Block::cAudioBatchBuffer buffer;
    cNoiseBatches noise;
};

void BM_WobblerBlock(benchmark::State& ioState) {
    cBlockBench bench("cWobbler", "size,300",
                      {{"Enable", 1.0f}, {"Depth", 0.5f}, {"Depth2", 0.5f}, {"Mix", 0.5f}, {"LfoNoiseScaler", 0.5f}, {"LfoNoise", 0.3f}});
    bench.run(ioState, true);
}
BENCHMARK(BM_WobblerBlock);

// The peer: per channel a Lagrange-read delay line whose delay is set per sample from two sine
// oscillators (slow and fast), mixed with the dry signal.
void BM_JuceModulatedDelayLagrange(benchmark::State& ioState) {
    flushDenormals();
    using tLine = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd>;
    const juce::dsp::ProcessSpec spec{kRate, static_cast<juce::uint32>(kBatchFrames), 2};
    tLine line(2048);
    line.prepare(spec);
    juce::dsp::Oscillator<float> slow[2], fast[2];
    for (int c = 0; c < 2; ++c) {
        for (juce::dsp::Oscillator<float>* osc : {&slow[c], &fast[c]}) {
            osc->initialise([](float x) { return std::sin(x); }, 128);
            osc->prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 1});
        }
        slow[c].setFrequency(4.0f, true);
        fast[c].setFrequency(8.0f, true);
    }
    constexpr float kLength = 1921.0f;
    const float d1 = 0.4f * kLength * 0.5f, d2 = 0.1f * kLength * 0.5f;
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        float* channels[2] = {noise.left, noise.right};
        for (int i = 0; i < kBatchFrames; ++i)
            for (int c = 0; c < 2; ++c) {
                const float delay = 1.0f + d1 + d2 + d1 * slow[c].processSample(0.0f) + d2 * fast[c].processSample(0.0f);
                const float x = channels[c][i];
                line.pushSample(c, x);
                line.setDelay(delay);
                const float wet = line.popSample(c);
                channels[c][i] = (x * 0.5f + wet * 0.5f) * 1.4125375f;
            }
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceModulatedDelayLagrange);

void BM_FlutterBlock(benchmark::State& ioState) {
    cBlockBench bench("cFlutter", "size,300",
                      {{"Depth", 1.0f}, {"DepthSteerSig", 0.2f}, {"WearPanEnable", 1.0f}, {"WearPan", -0.3f},
                       {"DropOutsAmount", 1.0f}, {"DropOutSteerSig", 0.5f}, {"DropOutsMin", 0.2f}, {"DropOutsMax", 0.8f}});
    bench.run(ioState, true);
}
BENCHMARK(BM_FlutterBlock);

void BM_AudioWaveVizBlock(benchmark::State& ioState) {
    cBlockBench bench("cAudioWaveViz", "", {});
    bench.noise.next();
    std::memcpy(bench.buffer.fChannels[0], bench.noise.left, sizeof(bench.noise.left));
    std::memcpy(bench.buffer.fChannels[1], bench.noise.right, sizeof(bench.noise.right));
    bench.run(ioState, false);  // the block never changes its audio
}
BENCHMARK(BM_AudioWaveVizBlock);

// One helper call per batch, in each fold mode, on a mono batch as the wobbler and flutter
// hand it (64 frames per point: a push on every call).
void BM_PeakHistoryHelperProcess(benchmark::State& ioState) {
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(2000);
    Model::ObserverHandle first = store->connectObserver(observer, false);
    Model::ObserverHandle second = store->connectObserver(observer, false);
    const Block::cCreateArguments args{.fPath = "Root/h",
                                       .fClassName = "cTest",
                                       .fModel = store,
                                       .fBlockObserverHandle = first,
                                       .fBlockParamHandle = second,
                                       .fModelPrefix = "B_"};
    Block::AudioPeakVisualizeHelper helper;
    helper.init(args, 300, 1.4512471f, "1", static_cast<int32_t>(ioState.range(0)));
    helper.prepare(44100.0f);
    Block::cAudioBatchBuffer batch;
    batch.setNumChannels(1);
    batch.fGain = 1.0f;
    cNoiseBatches noise;
    noise.next();
    std::memcpy(batch.fChannels[0], noise.left, sizeof(noise.left));
    for (auto _ : ioState) {
        helper.process(batch);
        benchmark::ClobberMemory();
    }
    store->flushNotificationQueue(second);
}
BENCHMARK(BM_PeakHistoryHelperProcess)->Arg(0)->Arg(1)->Arg(2);

} // namespace
