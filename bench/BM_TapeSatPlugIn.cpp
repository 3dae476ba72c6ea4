// "tapeSat" at 48 kHz stereo: the plain drive and clipper, both sections on with warmth and
// companding, and a silent batch after a sound once its ring and the zero run are over.
#include "PlugBenchSupport.h"

#include <algorithm>
#include <memory>

using namespace PlugBench;

namespace {

pAEPlug makeTapeSat(bool iSections) {
    pAEPlug plug = CreatePlug("tapeSat", nullptr);
    setByName(*plug, "Drive", 0.3f);
    setByName(*plug, "LowStatus", iSections ? 1.0f : 0.0f);
    setByName(*plug, "HighStatus", iSections ? 1.0f : 0.0f);
    setByName(*plug, "LowWarmth", 0.6f);
    setByName(*plug, "HighComp", 0.7f);
    plug->ResetAudio(kRate, kBatchFrames, true);
    return plug;
}

} // namespace

static void BM_TapeSat(benchmark::State& ioState) {
    pAEPlug plug = makeTapeSat(ioState.range(0) != 0);
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
BENCHMARK(BM_TapeSat)->ArgName("sections")->Arg(0)->Arg(1);

static void BM_TapeSatSilentAfterATail(benchmark::State& ioState) {
    pAEPlug plug = makeTapeSat(true);
    cNoiseBatches noise;
    for (int i = 0; i < 100; ++i) {
        noise.next();
        bool silent = false;
        plug->Process(kBatchFrames, false, silent, noise.left, noise.right);
    }
    float left[kBatchFrames] = {}, right[kBatchFrames] = {};
    for (int i = 0; i < 2000; ++i) {  // past the ring and the zero run; a silent input holds zeros
        std::fill(left, left + kBatchFrames, 0.0f);
        std::fill(right, right + kBatchFrames, 0.0f);
        bool silent = true;
        plug->Process(kBatchFrames, false, silent, left, right);
    }
    for (auto _ : ioState) {
        bool silent = true;
        plug->Process(kBatchFrames, false, silent, left, right);
        benchmark::DoNotOptimize(silent);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_TapeSatSilentAfterATail);
