// The built VST3 bundle through JUCE's own host classes, per 512-frame stereo block at 48 kHz:
// what a host pays per frame for the product behind the VST3 layer, idle and with one
// parameter automated every block. MARZEL_BENCH_VST3 names another bundle (a build of the
// same product with other client options) to compare. Time per frame = time / 512.
#include "ScratchAccount.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kFrames = 512;
constexpr double kRate = 48000.0;

struct cHostedHalverd {
    juce::ScopedJuceInitialiser_GUI fJuce;
    juce::VST3PluginFormat fFormat;
    std::unique_ptr<juce::AudioPluginInstance> fInstance;
    juce::AudioBuffer<float> fInput{2, kFrames};
    juce::AudioBuffer<float> fBuffer{2, kFrames};
    juce::MidiBuffer fMidi;
    juce::AudioProcessorParameter* fLow = nullptr;

    cHostedHalverd() {
        BenchSupport::useScratchAccount("bm-hosted-vst3");
        const char* other = std::getenv("MARZEL_BENCH_VST3");
        juce::OwnedArray<juce::PluginDescription> types;
        fFormat.findAllTypesForFile(types, other != nullptr ? other : MARZEL_VST3_BUNDLE);
        if (types.isEmpty()) return;
        juce::String error;
        fInstance = fFormat.createInstanceFromDescription(*types[0], kRate, kFrames, error);
        if (!fInstance) return;
        for (auto* parameter : fInstance->getParameters())
            if (parameter->getName(100) == "Low") fLow = parameter;
        fInstance->prepareToPlay(kRate, kFrames);
        for (int i = 0; i < kFrames; ++i) {
            const float sample = 0.25f * std::sin(0.05f * static_cast<float>(i));
            fInput.setSample(0, i, sample);
            fInput.setSample(1, i, sample);
        }
    }
    // One host block of the same input (processed in place).
    void processBlock() {
        fBuffer.makeCopyOf(fInput, true);
        fInstance->processBlock(fBuffer, fMidi);
    }
    ~cHostedHalverd() {
        if (fInstance) fInstance->releaseResources();
        fInstance.reset();
    }
};

void BM_HostedVst3Block(benchmark::State& ioState) {
    cHostedHalverd host;
    if (!host.fInstance) {
        ioState.SkipWithError("the VST3 bundle did not load");
        return;
    }
    for (auto _ : ioState) {
        host.processBlock();
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    ioState.counters["parameters"] = static_cast<double>(host.fInstance->getParameters().size());
}
BENCHMARK(BM_HostedVst3Block)->Unit(benchmark::kMicrosecond);

void BM_HostedVst3BlockAutomated(benchmark::State& ioState) {
    cHostedHalverd host;
    if (!host.fInstance || host.fLow == nullptr) {
        ioState.SkipWithError("the VST3 bundle did not load");
        return;
    }
    int block = 0;
    for (auto _ : ioState) {
        host.fLow->setValue(0.25f + 0.5f * static_cast<float>(++block % 2));
        host.processBlock();
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    ioState.counters["parameters"] = static_cast<double>(host.fInstance->getParameters().size());
}
BENCHMARK(BM_HostedVst3BlockAutomated)->Unit(benchmark::kMicrosecond);

} // namespace
