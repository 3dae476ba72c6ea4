// The sample degrader block ("cSampleDegrader") per 64-frame stereo batch at 48 kHz at its
// defaults (128 levels, a hold of 8 frames: 8 bits at 6 kHz; LFO off, no transient analysis)
// beside swh-plugins' decimator at 8 bits and 6000 Hz; the block also with its transient
// analysis and LFO on; and a silent batch. The "per_frame" counter is the time per stereo
// frame.
#include "BlockBenchSupport.h"
#include "LadspaDecimator.h"

#include <benchmark/benchmark.h>

namespace {

using namespace BlockBench;

void BM_SampleDegraderBlock(benchmark::State& ioState) {
    cEffectBench bench("cSampleDegrader");
    if (ioState.range(0) != 0) {
        bench.set("LfoDepth", 0.5f);
        bench.set("AttackDepth", 0.8f);
        bench.set("DecayDepth", 0.3f);
    }
    bench.run(ioState, false);
}
BENCHMARK(BM_SampleDegraderBlock)->ArgName("modulated")->Arg(0)->Arg(1);

void BM_SampleDegraderBlockSilent(benchmark::State& ioState) {
    cEffectBench bench("cSampleDegrader");
    bench.run(ioState, true);
}
BENCHMARK(BM_SampleDegraderBlockSilent);

void BM_SwhDecimator(benchmark::State& ioState) {
    flushDenormals();
    cLadspaDecimator decimator(kRate);
    if (!decimator.ready()) {
        ioState.SkipWithError("decimator_1202.so not found (swh-plugins, scripts/setup.sh)");
        return;
    }
    decimator.set(static_cast<float>(ioState.range(0)), static_cast<float>(ioState.range(1)));
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        decimator.run(noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
// At the sample degrader's defaults.
BENCHMARK(BM_SwhDecimator)->ArgNames({"bits", "hz"})->Args({8, 6000});

} // namespace
