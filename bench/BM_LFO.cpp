// The LFO per 64-frame stereo batch at 48 kHz (one oscillator per channel, 5 Hz): cLFO::tick
// with the polynomial sine and with a stepped shape, beside juce::dsp::Oscillator<float>
// reading a 128-point sine table. The "per_frame" counter is the time per stereo frame.
#include "LFO.h"
#include "PlugBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

void runLFO(benchmark::State& ioState, cLFO::tShape iShape) {
    flushDenormals();
    cLFO lfo[2];
    for (int c = 0; c < 2; ++c) {
        lfo[c].fShape = iShape;
        lfo[c].setSampleRate(kRate);
        lfo[c].setFrequency(5.0f);
        lfo[c].fPhase = 0.25f * static_cast<float>(c);
    }
    alignas(16) float out[2][kBatchFrames];
    for (auto _ : ioState) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBatchFrames; ++i) out[c][i] = lfo[c].tick();
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void BM_LFOSine(benchmark::State& ioState) { runLFO(ioState, &cLFO::Sine); }
BENCHMARK(BM_LFOSine);

void BM_LFOSteps6(benchmark::State& ioState) { runLFO(ioState, &cLFO::Steps6Down); }
BENCHMARK(BM_LFOSteps6);

void BM_JuceOscillator128(benchmark::State& ioState) {
    flushDenormals();
    juce::dsp::Oscillator<float> oscillator[2];
    for (auto& o : oscillator) {
        o.initialise([](float x) { return std::sin(x); }, 128);
        o.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 1});
        o.setFrequency(5.0f, true);
    }
    alignas(16) float out[2][kBatchFrames];
    for (auto _ : ioState) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBatchFrames; ++i) out[c][i] = oscillator[c].processSample(0.0f);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceOscillator128);

} // namespace
