// "distort" per shape at 48 kHz stereo, next to a JUCE peer: a tanh wave shaper between two
// first-order TPT filters (the band edges), per 64-frame batch.
#include "PlugBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>

using namespace PlugBench;

static void BM_Distort(benchmark::State& ioState) {
    pAEPlug plug = CreatePlug("distort", nullptr);
    setByName(*plug, "shape", static_cast<float>(ioState.range(0)));
    setByName(*plug, "amount", 50.0f);
    setByName(*plug, "lowFreq", 100.0f);
    setByName(*plug, "highFreq", 5000.0f);
    setByName(*plug, "distLP", 8000.0f);
    plug->ResetAudio(kRate, kBatchFrames, true);
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
// DenseRange includes both ends, so this registers four runs, with shape 0, 1, 2 and 3.
BENCHMARK(BM_Distort)->ArgName("shape")->DenseRange(0, 3);

// The band edges repeat lowFreq and highFreq of BM_Distort, 100 and 5000 Hz, but the tanh gets no
// drive and nothing here stands in for distLP, so the two times compare similar work, not equal
// output.
static void BM_JuceTanhBetweenTPTFilters(benchmark::State& ioState) {
    juce::dsp::ProcessSpec spec{kRate, static_cast<juce::uint32>(kBatchFrames), 2};
    juce::dsp::FirstOrderTPTFilter<float> highPass, lowPass;
    highPass.setType(juce::dsp::FirstOrderTPTFilterType::highpass);
    highPass.setCutoffFrequency(100.0f);
    lowPass.setType(juce::dsp::FirstOrderTPTFilterType::lowpass);
    lowPass.setCutoffFrequency(5000.0f);
    juce::dsp::WaveShaper<float, float (*)(float)> shaper{[](float x) { return std::tanh(x); }};
    // The cutoffs were set before the filters knew the rate; prepare recomputes their coefficients
    // for kRate and sizes their state for two channels, so it must precede process.
    highPass.prepare(spec);
    lowPass.prepare(spec);
    shaper.prepare(spec);
    cNoiseBatches noise;
    float* channels[2] = {noise.left, noise.right};
    // The block only points at the noise buffers, so they must outlive it and stay in place.
    juce::dsp::AudioBlock<float> block(channels, 2, kBatchFrames);
    juce::dsp::ProcessContextReplacing<float> context(block);
    for (auto _ : ioState) {
        // The stages overwrite the batch, so without new noise each pass would process its own
        // output again. This call is inside the timed loop and counts towards the result.
        noise.next();
        highPass.process(context);
        shaper.process(context);
        lowPass.process(context);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceTanhBetweenTPTFilters);
