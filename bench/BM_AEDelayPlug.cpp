// The "delay" plug at 192 kHz stereo with a 10 s maximum, per 64-frame batch: plain batches,
// and batches that each begin with a new maximum or a new rounding step (a script following
// the host tempo). A change must cost no time that grows with the ring (16 MB here); the
// budget of one batch at 192 kHz is 333 us.
#include "PlugBenchSupport.h"

#include <benchmark/benchmark.h>

namespace {

using namespace PlugBench;

constexpr float kHighRate = 192000.0f;

pAEPlug makeLongDelay() {
    pAEPlug plug = CreatePlug("delay", nullptr);
    setByName(*plug, "maxTime", 10000.0f);
    setByName(*plug, "time", 250.0f);
    plug->ResetAudio(kHighRate, kBatchFrames, true);
    return plug;
}

void BM_DelayPlain(benchmark::State& ioState) {
    pAEPlug plug = makeLongDelay();
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
BENCHMARK(BM_DelayPlain);

// Sets iParam to iFirst and iSecond in turn before every batch.
void runDelayWithChangeEveryBatch(benchmark::State& ioState, const char* iParam, float iFirst, float iSecond) {
    pAEPlug plug = makeLongDelay();
    cNoiseBatches noise;
    float value = iSecond;
    for (auto _ : ioState) {
        value = value == iFirst ? iSecond : iFirst;
        setByName(*plug, iParam, value);
        noise.next();
        bool silent = false;
        plug->Process(kBatchFrames, false, silent, noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}

void BM_DelayNewRoundingStepEveryBatch(benchmark::State& ioState) {
    runDelayWithChangeEveryBatch(ioState, "roundTo", 96.0f, 0.0f);  // unrounded, the line spans the ring
}
BENCHMARK(BM_DelayNewRoundingStepEveryBatch);

void BM_DelayNewMaximumEveryBatch(benchmark::State& ioState) {
    runDelayWithChangeEveryBatch(ioState, "maxTime", 9990.0f, 10000.0f);
}
BENCHMARK(BM_DelayNewMaximumEveryBatch);

} // namespace
