// "magicDistort" per shape (tube pair, air pressure, transformer, blend) at 48 kHz stereo.
#include "PlugBenchSupport.h"

using namespace PlugBench;

static void BM_MagicDistort(benchmark::State& ioState) {
    pAEPlug plug = CreatePlug("magicDistort", nullptr);
    setByName(*plug, "shape", static_cast<float>(ioState.range(0)));
    setByName(*plug, "amount", 50.0f);
    setByName(*plug, "lowFreq", 100.0f);
    setByName(*plug, "highFreq", 5000.0f);
    plug->ResetAudio(kRate, kBatchFrames, true);
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
BENCHMARK(BM_MagicDistort)->ArgName("shape")->DenseRange(0, 3);
