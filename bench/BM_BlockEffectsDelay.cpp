// The delay block ("cDelay") per 64-frame stereo batch at 48 kHz at its default time (0.185 s)
// and level (0.67), with its feedback filters off and on, beside a stereo feedback echo on
// juce::dsp::DelayLine<float, None> (pop, push with feedback) at the same time and feedback;
// and a silent batch once the tail has run out. The "per_frame" counter is the time per
// stereo frame. Then "Time" moving on every batch at 192 kHz, timed batch by batch: swept
// across its range, or jumping between 0.43 and infinity (the longest rings); the median and
// the 99.9th percentile and the worst of 20,000 batches in thread CPU time against the budget
// of one batch (333 us).
#include "BlockBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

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
    for (int i = 0; i < 9000; ++i) bench.batch(nullptr);  // the tail (about 9.6 s, to the silence level) runs out
    bench.run(ioState, true);
}
BENCHMARK(BM_DelayBlockSilent);

double threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void BM_DelayBlockTimeMoving(benchmark::State& ioState) {
    constexpr float kHighRate = 192000.0f;
    constexpr int kBatches = 20000;
    const bool jumps = ioState.range(0) != 0;
    cEffectBench bench("cDelay", "", kHighRate);
    bench.set("Enable", 1.0f);
    cNoiseBatches noise;
    // The thread's CPU time per batch: on a loaded machine the wall-clock tail holds the
    // scheduler's preemptions, the CPU time only the block's own cost.
    std::vector<double> nanoseconds(kBatches);
    for (auto _ : ioState) {
        for (int b = 0; b < kBatches; ++b) {
            // The sweep covers 0 .. 2.8 (0 .. 7.8 s, up to the rings' capacity) every 2000 batches.
            const float time = jumps ? (b % 2 == 0 ? 0.43f : std::numeric_limits<float>::infinity())
                                     : 2.8f * static_cast<float>(b % 2000) / 2000.0f;
            bench.set("Time", time);
            const double start = threadCpuNanoseconds();
            bench.batch(&noise);
            nanoseconds[static_cast<size_t>(b)] = threadCpuNanoseconds() - start;
        }
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    ioState.counters["median_cpu_ns"] = nanoseconds[nanoseconds.size() / 2];
    ioState.counters["p999_cpu_ns"] = nanoseconds[static_cast<size_t>(0.999 * kBatches)];
    ioState.counters["worst_cpu_ns"] = nanoseconds.back();
    ioState.counters["budget_ns"] = kBatchFrames / static_cast<double>(kHighRate) * 1e9;
}
BENCHMARK(BM_DelayBlockTimeMoving)->ArgName("jumps_to_inf")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
