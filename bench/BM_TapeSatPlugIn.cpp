// "tapeSat" at 48 kHz stereo: the plain drive and clipper, and both sections on with warmth
// and companding.
#include "PlugBenchSupport.h"

using namespace PlugBench;

static void BM_TapeSat(benchmark::State& ioState) {
    const bool sections = ioState.range(0) != 0;
    pAEPlug plug = CreatePlug("tapeSat", nullptr);
    setByName(*plug, "Drive", 0.3f);
    setByName(*plug, "LowStatus", sections ? 1.0f : 0.0f);
    setByName(*plug, "HighStatus", sections ? 1.0f : 0.0f);
    setByName(*plug, "LowWarmth", 0.6f);
    setByName(*plug, "HighComp", 0.7f);
    plug->ResetAudio(kRate, kBatchFrames, true);
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
BENCHMARK(BM_TapeSat)->ArgName("sections")->Arg(0)->Arg(1);
