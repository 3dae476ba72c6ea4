// The gain stage per 64-frame stereo batch at 48 kHz, settled and gliding, beside JUCE's
// dsp::Gain<float> doing the same job in the same run. Time per frame = time / 64.
#include "AEGainPlugs.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;

struct cStereoBatch {
    // FTZ and DAZ as on the audio thread, so decaying samples never turn denormal.
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    cStereoBatch() {
        for (int i = 0; i < kFrames; ++i) left[i] = right[i] = std::sin(0.05f * static_cast<float>(i));
    }
};

const float kRamp = 1.0f - std::exp(-6.2831855f * (40.0f / kRate));
const float kIdle = 1.0f - std::exp(-6.2831855f * (10.0f * kFrames / kRate));

void BM_ProcessGainSettled(benchmark::State& ioState) {
    cStereoBatch batch;
    float current = 0.5f;
    for (auto _ : ioState) {
        bool silent = false;
        ProcessGain(kFrames, false, silent, batch.left.data(), batch.right.data(), current, 0.5f, kRamp, kIdle);
        batch.left[0] = batch.right[0] = 0.25f;  // keep the values from running to zero
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}

void BM_ProcessGainGliding(benchmark::State& ioState) {
    cStereoBatch batch;
    float current = 0.5f;
    float target = 2.0f;
    for (auto _ : ioState) {
        bool silent = false;
        // Swap the target whenever the glide gets close, so every batch glides.
        if (std::fabs(current - target) < 0.01f) target = target > 1.0f ? 0.5f : 2.0f;
        ProcessGain(kFrames, false, silent, batch.left.data(), batch.right.data(), current, target, kRamp, kIdle);
        batch.left[0] = batch.right[0] = 0.25f;
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}

void runJuceGain(benchmark::State& ioState, bool iGliding) {
    cStereoBatch batch;
    juce::dsp::Gain<float> gain;
    gain.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    gain.setRampDurationSeconds(0.02);
    gain.setGainLinear(0.5f);
    gain.reset();
    float* channels[] = {batch.left.data(), batch.right.data()};
    juce::dsp::AudioBlock<float> block(channels, 2, kFrames);
    bool high = false;
    int batches = 0;
    for (auto _ : ioState) {
        if (iGliding && ++batches % 16 == 0) {
            high = !high;
            gain.setGainLinear(high ? 2.0f : 0.5f);
        }
        gain.process(juce::dsp::ProcessContextReplacing<float>(block));
        batch.left[0] = batch.right[0] = 0.25f;
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}

void BM_JuceGainSettled(benchmark::State& ioState) { runJuceGain(ioState, false); }
void BM_JuceGainGliding(benchmark::State& ioState) { runJuceGain(ioState, true); }

} // namespace

BENCHMARK(BM_ProcessGainSettled);
BENCHMARK(BM_JuceGainSettled);
BENCHMARK(BM_ProcessGainGliding);
BENCHMARK(BM_JuceGainGliding);
