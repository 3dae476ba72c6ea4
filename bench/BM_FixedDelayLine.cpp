// cFixedDelayLine per 64-frame stereo batch at 48 kHz (one line per channel, 25.3 samples
// with the all-pass, as the resonators use it, plain and with their denormal guard), beside juce::dsp::DelayLine<float, Thiran>
// at the same delay. The "per_frame" counter is the time per stereo frame.
#include "FixedDelayLine.h"
#include "PlugBenchSupport.h"

#include <juce_dsp/juce_dsp.h>
// The JUCE delay line has compiled parts; the engine does not link juce_dsp.
#include <juce_dsp/processors/juce_DelayLine.cpp>

#include <benchmark/benchmark.h>

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using PlugBench::cNoiseBatches;
using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

constexpr float kDelay = 25.3f;

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

// Frame by frame, both channels in each frame, as a stereo block runs its lines.
template <bool kGuarded>
void runFixedDelayLine(benchmark::State& ioState) {
    flushDenormals();
    cFixedDelayLine line[2];
    for (auto& l : line) {
        l.Prepare(256);
        l.SetLength(kDelay, true, 0);
    }
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        float* __restrict left = noise.left;
        float* __restrict right = noise.right;
        for (int i = 0; i < kBatchFrames; ++i) {
            const float yl = kGuarded ? line[0].allPassGuarded(line[0].read()) : line[0].allPass(line[0].read());
            line[0].write(left[i]);
            left[i] = yl;
            const float yr = kGuarded ? line[1].allPassGuarded(line[1].read()) : line[1].allPass(line[1].read());
            line[1].write(right[i]);
            right[i] = yr;
        }
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}

void BM_FixedDelayLineAllPass(benchmark::State& ioState) { runFixedDelayLine<false>(ioState); }
BENCHMARK(BM_FixedDelayLineAllPass);

// With the denormal guard that the resonators put on the all-pass output.
void BM_FixedDelayLineAllPassGuarded(benchmark::State& ioState) { runFixedDelayLine<true>(ioState); }
BENCHMARK(BM_FixedDelayLineAllPassGuarded);

void BM_JuceDelayLineThiran(benchmark::State& ioState) {
    flushDenormals();
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Thiran> line(256);
    line.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 2});
    line.setDelay(kDelay);
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        float* __restrict left = noise.left;
        float* __restrict right = noise.right;
        for (int i = 0; i < kBatchFrames; ++i) {
            line.pushSample(0, left[i]);
            left[i] = line.popSample(0);
            line.pushSample(1, right[i]);
            right[i] = line.popSample(1);
        }
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceDelayLineThiran);

} // namespace
