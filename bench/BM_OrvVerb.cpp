// Reverb plug: cost per stereo frame of each network in 64-frame batches with mid-range
// parameters, beside juce::Reverb (Freeverb) at the same block size; at 48, 96 and 192 kHz;
// and a silent batch after the silence cut.
#include "OrvVerb.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <xmmintrin.h>
#include <pmmintrin.h>

#include <random>
#include <vector>

namespace {

constexpr int kBatch = 64;

void flushDenormals() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// A second of noise, played in a loop so the input is never silent.
struct cNoise {
    std::vector<float> fLeft, fRight;
    cNoise() : fLeft(48000), fRight(48000) {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (size_t i = 0; i < fLeft.size(); ++i) fLeft[i] = noise(random), fRight[i] = noise(random);
    }
};

// Arguments: algorithm, host rate.
void BM_OrvVerbNetwork(benchmark::State& ioState) {
    flushDenormals();
    const int algorithm = static_cast<int>(ioState.range(0));
    const float rate = static_cast<float>(ioState.range(1));
    OrvVerbPlugIn verb(algorithm);
    verb.SetParam(1, 0.5f);
    verb.SetParam(2, 0.5f);
    verb.SetParam(3, 0.5f);
    verb.ResetAudio(rate, kBatch, true);
    const cNoise noise;
    float left[kBatch], right[kBatch];
    size_t at = 0;
    for (auto _ : ioState) {
        std::copy_n(noise.fLeft.data() + at, kBatch, left);
        std::copy_n(noise.fRight.data() + at, kBatch, right);
        at = (at + kBatch) % (noise.fLeft.size() - kBatch);
        bool silent = false;
        verb.Process(kBatch, false, silent, left, right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
    }
    ioState.SetItemsProcessed(ioState.iterations() * kBatch);
    // Seconds of one core that a second of audio costs (0.01 is 1 % of a core).
    ioState.counters["core_per_audio_s"] = benchmark::Counter(
        ioState.iterations() * kBatch / rate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrvVerbNetwork)
    ->ArgNames({"algorithm", "rate"})
    ->ArgsProduct({{kOrvAmbience, kOrvRoom, kOrvHall, kOrvPlate}, {48000, 96000, 192000}});

// The peer: JUCE's Freeverb with its default parameters, stereo, same batches.
void BM_JuceReverb(benchmark::State& ioState) {
    flushDenormals();
    juce::Reverb reverb;
    reverb.setSampleRate(48000.0);
    juce::Reverb::Parameters parameters;
    parameters.roomSize = 0.5f;
    parameters.damping = 0.5f;
    reverb.setParameters(parameters);
    const cNoise noise;
    float left[kBatch], right[kBatch];
    size_t at = 0;
    for (auto _ : ioState) {
        std::copy_n(noise.fLeft.data() + at, kBatch, left);
        std::copy_n(noise.fRight.data() + at, kBatch, right);
        at = (at + kBatch) % (noise.fLeft.size() - kBatch);
        reverb.processStereo(left, right, kBatch);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
    }
    ioState.SetItemsProcessed(ioState.iterations() * kBatch);
}
BENCHMARK(BM_JuceReverb);

// After the tail has ended, a silent batch returns at once.
void BM_OrvVerbSilentBatch(benchmark::State& ioState) {
    flushDenormals();
    OrvVerbPlugIn verb(static_cast<int>(ioState.range(0)));
    verb.ResetAudio(48000.0f, kBatch, true);
    float left[kBatch] = {}, right[kBatch] = {};
    bool silent = true;
    verb.Process(kBatch, false, silent, left, right);
    for (auto _ : ioState) {
        silent = true;
        verb.Process(kBatch, false, silent, left, right);
        benchmark::DoNotOptimize(silent);
    }
    ioState.SetItemsProcessed(ioState.iterations() * kBatch);
}
BENCHMARK(BM_OrvVerbSilentBatch)->Arg(kOrvAmbience)->Arg(kOrvRoom)->Arg(kOrvHall)->Arg(kOrvPlate);

} // namespace
