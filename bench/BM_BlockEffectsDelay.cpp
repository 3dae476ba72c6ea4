// The delay block ("cDelay") per 64-frame stereo batch at 48 kHz at its default time (0.185 s)
// and level (0.67), with its feedback filters off and on, beside a stereo feedback echo on
// juce::dsp::DelayLine<float, None> (pop, push with feedback) at the same time and feedback;
// and a silent batch once the tail has run out. The "per_frame" counter is the time per
// stereo frame.
#include "BlockBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

namespace {

using namespace BlockBench;

constexpr float kTime = 0.43f * 0.43f;      // seconds
constexpr float kFeedback = 0.67f * 0.67f;  // Level squared

void BM_DelayBlock(benchmark::State& ioState) {
    cEffectBench bench("cDelay");
    bench.set("Enable", 1.0f);
    if (ioState.range(0) != 0) {
        bench.set("Filter_Hi", 0.8f);
        bench.set("Filter_Lo", 0.2f);
    }
    bench.run(ioState, false);
}
BENCHMARK(BM_DelayBlock)->ArgName("filters")->Arg(0)->Arg(1);

void BM_DelayBlockSilent(benchmark::State& ioState) {
    cEffectBench bench("cDelay");
    bench.set("Enable", 1.0f);
    cNoiseBatches noise;
    bench.batch(&noise);
    for (int i = 0; i < 8000; ++i) bench.batch(nullptr);  // the tail (about 6.5 s) runs out
    bench.run(ioState, true);
}
BENCHMARK(BM_DelayBlockSilent);

void BM_JuceDelayLineEcho(benchmark::State& ioState) {
    flushDenormals();
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::None> line(static_cast<int>(4.0f * kRate));
    line.prepare({static_cast<double>(kRate), static_cast<juce::uint32>(kBatchFrames), 2});
    line.setDelay(kTime * kRate);
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        float* channels[2] = {noise.left, noise.right};
        for (int c = 0; c < 2; ++c) {
            float* samples = channels[c];
            for (int i = 0; i < kBatchFrames; ++i) {
                const float echo = line.popSample(c);
                line.pushSample(c, samples[i] + kFeedback * echo);
                samples[i] = echo;
            }
        }
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceDelayLineEcho);

} // namespace
