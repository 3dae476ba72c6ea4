// "modernSoftComp" steady and gliding at 48 kHz stereo, next to JUCE's dsp::Compressor with
// the same threshold, ratio and times.
#include "PlugBenchSupport.h"

#include <juce_dsp/juce_dsp.h>

using namespace PlugBench;

namespace {
// Both plug benchmarks start from this one setup. Threshold, ratio, attack and release carry the
// same numbers as the JUCE peer below, so a change here has to be made there too or the comparison
// no longer holds.
pAEPlug makeCompressor() {
    pAEPlug plug = CreatePlug("modernSoftComp", nullptr);
    setByName(*plug, "Threshold", -20.0f);
    setByName(*plug, "Ratio", 4.0f);
    setByName(*plug, "Attack", 1.0f);
    setByName(*plug, "Release", 100.0f);
    setByName(*plug, "Make-up", 1.0f);
    plug->ResetAudio(kRate, kBatchFrames, true);
    return plug;
}
} // namespace

static void BM_ModernSoftCompSteady(benchmark::State& ioState) {
    pAEPlug plug = makeCompressor();
    cNoiseBatches noise;
    runPlug(ioState, *plug, noise);
}
BENCHMARK(BM_ModernSoftCompSteady);

// Threshold and ratio change before every batch, so the gains and the ratio always glide.
static void BM_ModernSoftCompGliding(benchmark::State& ioState) {
    pAEPlug plug = makeCompressor();
    cNoiseBatches noise;
    bool flip = false;
    for (auto _ : ioState) {
        // The first batch gets -30 and 8, the second -10 and 2, and so on, so the targets differ
        // from the previous batch each time. The two SetParam calls sit inside the timed loop and
        // count towards the result.
        flip = !flip;
        plug->SetParam(0, flip ? -30.0f : -10.0f);
        plug->SetParam(1, flip ? 8.0f : 2.0f);
        noise.next();
        bool silent = false;
        plug->Process(kBatchFrames, false, silent, noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}
BENCHMARK(BM_ModernSoftCompGliding);

static void BM_JuceCompressor(benchmark::State& ioState) {
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold(-20.0f);
    compressor.setRatio(4.0f);
    compressor.setAttack(1.0f);
    compressor.setRelease(100.0f);
    compressor.prepare({kRate, static_cast<juce::uint32>(kBatchFrames), 2});
    cNoiseBatches noise;
    // The block works through this array for the whole run, so channels must outlive it, and
    // noise.left and noise.right must keep their addresses across next(). The context is a
    // replacing one: the output overwrites the input in the same buffers.
    float* channels[2] = {noise.left, noise.right};
    juce::dsp::AudioBlock<float> block(channels, 2, kBatchFrames);
    juce::dsp::ProcessContextReplacing<float> context(block);
    for (auto _ : ioState) {
        noise.next();
        compressor.process(context);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceCompressor);
