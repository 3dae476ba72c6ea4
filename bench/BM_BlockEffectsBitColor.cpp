// The bit-colour block ("cBitColor") per 64-frame stereo batch at 48 kHz at its defaults
// (5 bits, degrade rate 200 Hz swept by its modulation, ring feedback 0.5, focus on), with
// focus off (two filter stages each side) and with alias smoothing; and a silent batch. Its
// peer, swh-plugins' decimator at 5 bits and 200 Hz, runs in BM_BlockEffectsSampleDegrader.
// The "per_frame" counter is the time per stereo frame.
#include "BlockBenchSupport.h"
#include "LadspaDecimator.h"

#include <benchmark/benchmark.h>

namespace {

using namespace BlockBench;

void BM_BitColorBlock(benchmark::State& ioState) {
    cEffectBench bench("cBitColor");
    bench.set("Enable", 1.0f);
    if (ioState.range(0) == 1) bench.set("Focus", 0.0f);
    if (ioState.range(0) == 2) {
        bench.set("AliasSmoothing", 1.0f);
        bench.set("BitDepth", 0.2f);  // slew limiting and smoothing at work
    }
    bench.run(ioState, false);
}
// 0: defaults, 1: focus off, 2: alias smoothing at 2 bits.
BENCHMARK(BM_BitColorBlock)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2);

void BM_BitColorBlockSilent(benchmark::State& ioState) {
    cEffectBench bench("cBitColor");
    bench.set("Enable", 1.0f);
    bench.run(ioState, true);
}
BENCHMARK(BM_BitColorBlockSilent);

void BM_SwhDecimatorAsBitColor(benchmark::State& ioState) {
    flushDenormals();
    cLadspaDecimator decimator(kRate);
    if (!decimator.ready()) {
        ioState.SkipWithError("decimator_1202.so not found (swh-plugins, scripts/setup.sh)");
        return;
    }
    decimator.set(5.0f, 200.0f);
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
BENCHMARK(BM_SwhDecimatorAsBitColor);

} // namespace
