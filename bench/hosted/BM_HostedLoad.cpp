// What a host pays to start the plug-in: the built VST3 and LV2 bundles loaded through JUCE's
// own host classes, from finding the plug-in in its bundle to the end of 0.1 s of audio
// (10 stereo blocks of 480 frames at 48 kHz, the instance prepared first). The format
// objects are made before the clock starts (a host makes them once; JUCE's LV2 format reads
// every bundle on the system's LV2 path then); the teardown is not timed. The first load of
// a process is reported apart ("first_ms", "first_cpu_ms" in the process's CPU time): it
// opens the shared library and builds the plug-in's process-wide state, as a host starting
// up does; later loads find both in place. An installed LV2 plug-in of another maker (Ardour's
// a-comp, when present) runs the same path as a peer.
#include "ScratchAccount.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr int kFrames = 480;
constexpr int kBlocks = 10;  // 0.1 s

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

struct cJuce {
    cJuce() { BenchSupport::useScratchAccount("bm-hosted-load"); }
    juce::ScopedJuceInitialiser_GUI fJuce;
};
// Kept to the end of the process: shut down among the other statics at exit, JUCE would
// meet plug-in libraries and singletons already gone.
cJuce& juceOnce() {
    static cJuce* const sJuce = new cJuce;
    return *sJuce;
}

// Finds, creates, prepares and runs the plug-in; false when it did not load.
bool loadAndRun(juce::AudioPluginFormat& ioFormat, const juce::String& iFileOrUri) {
    juce::OwnedArray<juce::PluginDescription> types;
    ioFormat.findAllTypesForFile(types, iFileOrUri);
    if (types.isEmpty()) return false;
    juce::String error;
    auto instance = ioFormat.createInstanceFromDescription(*types[0], kRate, kFrames, error);
    if (!instance) return false;
    instance->setPlayConfigDetails(2, 2, kRate, kFrames);
    instance->prepareToPlay(kRate, kFrames);
    juce::AudioBuffer<float> buffer(std::max(2, instance->getTotalNumInputChannels()),
                                    kFrames);
    juce::MidiBuffer midi;
    for (int block = 0; block < kBlocks; ++block) {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < kFrames; ++i)
                buffer.setSample(c, i, 0.25f * std::sin(0.05f * static_cast<float>(block * kFrames + i)));
        instance->processBlock(buffer, midi);
    }
    benchmark::DoNotOptimize(buffer.getReadPointer(0));
    instance->releaseResources();
    return true;
}

void runLoads(benchmark::State& ioState, juce::AudioPluginFormat& ioFormat, const juce::String& iFileOrUri) {
    std::vector<double> ms, cpuMs;
    for (auto _ : ioState) {
        const double cpuStart = processCpuMs();
        const auto start = std::chrono::steady_clock::now();
        if (!loadAndRun(ioFormat, iFileOrUri)) {
            ioState.SkipWithError("the plug-in did not load");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ioState.SetIterationTime(seconds);
        ms.push_back(seconds * 1e3);
        cpuMs.push_back(processCpuMs() - cpuStart);
    }
    ioState.counters["first_ms"] = ms.front();
    ioState.counters["first_cpu_ms"] = cpuMs.front();
    if (ms.size() > 1) {
        std::sort(ms.begin() + 1, ms.end());
        std::sort(cpuMs.begin() + 1, cpuMs.end());
        ioState.counters["later_median_ms"] = ms[1 + (ms.size() - 1) / 2];
        ioState.counters["later_median_cpu_ms"] = cpuMs[1 + (cpuMs.size() - 1) / 2];
    }
}

void BM_HostedVst3Load(benchmark::State& ioState) {
    juceOnce();
    juce::VST3PluginFormat format;
    runLoads(ioState, format, MARZEL_VST3_BUNDLE);
}

// The LV2 format reads the bundles of the LV2 path as it is made; the built bundle's folder
// is read as a host reads a folder it was told to search, before the clock starts.
void runLv2(benchmark::State& ioState, const char* iFolder, const char* iUri) {
    juceOnce();
    juce::LV2PluginFormat format;
    const auto uris = format.searchPathsForPlugins(juce::FileSearchPath(iFolder), false, false);
    if (!uris.contains(iUri)) {
        ioState.SkipWithError("the LV2 plug-in is not on the path");
        return;
    }
    runLoads(ioState, format, iUri);
}

void BM_HostedLv2Load(benchmark::State& ioState) {
    runLv2(ioState, MARZEL_LV2_FOLDER, MARZEL_LV2_URI);
}

void BM_HostedLv2LoadPeerACompStereo(benchmark::State& ioState) {
    runLv2(ioState, "/usr/lib/lv2", "urn:ardour:a-comp#stereo");
}

} // namespace

// The Halverd loads come first, so that each format's first load is the first of the process.
BENCHMARK(BM_HostedVst3Load)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_HostedLv2Load)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_HostedLv2LoadPeerACompStereo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
