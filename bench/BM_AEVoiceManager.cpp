// The drum sampler's voices per 64-frame batch: 20 and 200 sounding voices of one kit-piece
// slot (a close microphone and two stereo pairs each) through the voice manager, with the
// filter and EQ off, and with the filter, its envelope and twelve EQ bands on.
#include "AEVoiceManager.h"
#include "VoiceTestSupport.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace Block;

void BM_VoicesRender(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const bool stages = state.range(1) != 0;
    MarzelTest::cVoiceRig rig(1 << 20);
    if (stages) {
        rig.set("EnvFiltersEnable", 1.0f);
        rig.set("Filter_Enable", 1.0f);
        rig.set("Filter_Cutoff", 0.6f);
        rig.set("Filter_Resonance", 0.5f);
        rig.set("EQ_Enable", 1.0f);
        for (int b = 1; b <= 12; ++b) {
            rig.set("EQ_Band" + std::to_string(b) + "_Freq", static_cast<float>(b) / 13.0f);
            rig.set("EQ_Band" + std::to_string(b) + "_Gain", 0.8f);
        }
        rig.set("EQ_Env_Enable", 1.0f);
    }
    cAEVoiceManager manager(rig.fEngine);
    manager.SetVoiceCounts(200, 200, 200, 44100.0f);
    const cAEMappedKey& key = rig.fRig.fGlobals->fKeymap[36][0];
    auto fill = [&] {
        while (manager.AliveVoiceCount() < voices)
            manager.Trigger(key, &rig.slot(), rig.fAlternate, 0.8f, 1.0f, rig.fGains, 0, nullptr, 1.0, kAEMainSound,
                            rig.fRecord);
    };
    fill();
    float out[MarzelTest::cVoiceRig::kOutputs][kBatchFrames];
    float* outputs[MarzelTest::cVoiceRig::kOutputs] = {out[0], out[1], out[2], out[3]};
    bool silent[MarzelTest::cVoiceRig::kOutputs];
    int batches = 0;
    for (auto _ : state) {
        manager.RenderForMixer(silent, MarzelTest::cVoiceRig::kOutputs, outputs);
        benchmark::DoNotOptimize(out[0][0] + out[3][63]);
        if (++batches % 8192 == 0) {  // the samples last 16384 batches
            state.PauseTiming();
            manager.ResetAllVoices(44100.0f);
            fill();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchFrames);
}
BENCHMARK(BM_VoicesRender)->ArgNames({"voices", "filterEQ"})->ArgsProduct({{20, 200}, {0, 1}});

} // namespace
