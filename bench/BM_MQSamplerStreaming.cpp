// The drum sampler streaming from disk: 200 voices of ten-second SOLK samples from 201
// distinct files (67 strokes, each a close microphone and two stereo pairs) in the process's
// sample library, started two per batch once the loader thread has brought the kit's heads,
// while it streams the rest. Batches are paced in real time (one every 64 / 48000 s). Reports
// the rendering thread's share of one core ("load", target below 0.5), its median, 99.9th
// percentile and worst batch in microseconds, and the underruns (clusters the rendering thread
// did not find resident). Run pinned to one core.
// loader_stopped:1 is the forced-underrun run: the loader thread stops as soon as the heads are
// in, so every later cluster is missing; a batch reads at most kAEMaxAudioClusterReadsPerBatch
// of them itself and plays the others as silence, which bounds its worst batch.
#include "AEAudioReadBudget.h"
#include "AEMultiSample.h"
#include "AESampleManager.h"
#include "AESOLKSample.h"
#include "BlockFactory.h"
#include "BlockLimits.h"
#include "BlockSystem.h"
#include "DriveManager.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobals.h"
#include "Model.h"
#include "SOLKTestEncoder.h"
#include "SamplerBenchSupport.h"
#include "TestFolders.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSampleSeconds = 10;
constexpr int kStrokes = 67;  // keys 36 .. 102: 201 files
constexpr int kVoices = 200;
const char* const kMicrophones[] = {"CL", "OH", "RM"};

std::string strokeName(int iStroke) {
    char key[8];
    std::snprintf(key, sizeof(key), "%03d", 36 + iStroke);
    return key;
}

std::string samplerFile() {
    std::string text =
        "OutPortName\nMain\t2\tL\tR\nRoom\t2\tRoomL\tRoomR\n---\n"
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tRoom_L\tRoom_R\n"
        "Kit\tkit\tL\tL\tR\tRoomL\tRoomR\n---\n";
    for (int s = 0; s < kStrokes; ++s) text += std::to_string(36 + s) + "\tKit\t" + strokeName(s) + "\n";
    return text;
}

// A slowly decaying noisy tone, different per stroke and microphone.
std::vector<float> longHit(uint32_t iSeed) {
    std::vector<float> samples(static_cast<size_t>(kSampleSeconds) * kRate);
    uint32_t seed = iSeed * 2654435761u + 1u;
    for (size_t n = 0; n < samples.size(); ++n) {
        seed = seed * 1664525u + 1013904223u;
        const float t = static_cast<float>(n) / kRate;
        const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        samples[n] = 0.4f * (0.5f * std::sin(6.2831853f * (80.0f + 20.0f * iSeed) * t) + 0.5f * noise) * std::exp(-t / 3.0f);
    }
    return samples;
}

std::string stackText(const std::string& iSample) {
    return "Version 5\n-\n-\n-\nLayers\n1\t20\n\n\n1\t20\n\n\n\n--- Layer 1 ---\n0\t-1\t-1\t-1\t" + iSample + ".wav\n";
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The sample library, written once for both runs.
const MarzelTest::cGlobalsTree& library() {
    static const auto tree = [] {
        auto made = std::make_unique<MarzelTest::cGlobalsTree>();
        const auto kits = made->sound() / "Kits";
        MarzelTest::writeTextFile(kits / "001234_Long.kpinfo", "");
        for (int s = 0; s < kStrokes; ++s) {
            const std::string key = strokeName(s);
            for (int m = 0; m < 3; ++m) {
                const std::vector<float> samples = longHit(static_cast<uint32_t>(s * 3 + m));
                MarzelTest::writeTextFile(kits / ("001234_" + key + "_" + kMicrophones[m] + "_long.solk"),
                                          MarzelTest::encodeSOLK(samples, samples).sample);
            }
            MarzelTest::writeTextFile(kits / ("001234_" + key + "_Long.stackv3"), stackText("001234_" + key + "_XX_long"));
        }
        return made;
    }();
    return *tree;
}

void BM_MQSamplerStreaming(benchmark::State& ioState) {
    const bool loaderStopped = ioState.range(0) != 0;
    library();
    flushMarzelGlobals();
    pMarzelGlobals globals = getMarzelGlobals();
    globals->scanAndManageSamples({"sound"});

    const int32_t batches = kSampleSeconds * kRate / Block::kBatchFrames;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(Block::kBatchFrames) / kRate));
    std::vector<double> batchSeconds, batchCpuSeconds;  // wall clock and the thread's CPU time
    batchSeconds.reserve(static_cast<size_t>(batches));
    batchCpuSeconds.reserve(static_cast<size_t>(batches));
    double load = 0.0;
    int underruns = 0;
    for (auto _ : ioState) {
        MarzelBench::cQuietObserver quiet;
        Model::pStore store = ModelStore_createInstance(16384);
        store->setFloat(store->createObject("SampleRate", Model::kTypeFloat), static_cast<float>(kRate));
        for (const char* count : {"Drum_TotalVoiceCount", "Drum_MinActiveVoiceCount", "Drum_MaxActiveVoiceCount"})
            store->setFloat(store->createObject(count, Model::kTypeFloat), static_cast<float>(kVoices));
        Model::ObserverHandle handle = store->connectObserver(quiet, false);
        auto drivers = std::make_shared<Block::cDriveManager>();
        Block::pBlock sampler = Block::cBlockFactory().createBlock(
            Block::cCreateArguments{.fPath = "Root/Drum", .fClassName = "cMQSampler", .fModel = store,
                                    .fBlockObserverHandle = handle, .fBlockParamHandle = handle,
                                    .fModelPrefix = "Drum_", .fArgString = samplerFile(), .fSampleStore = globals,
                                    .fDriveManager = drivers});
        auto source = std::make_shared<MarzelBench::cEventSource>();
        Block::cConnection(source, "outMidi", sampler, "inMidi", true).connect();
        MarzelBench::prepareBlocks(*source, *sampler, static_cast<float>(kRate));
        drivers->rebuildDriveList();
        store->setFloat(store->nameToId("Drum_Kit_KPSelection"), 1234.0f);
        store->flushNotificationQueue(handle);
        // The heads first: the idle ticks run until the loading progress reaches 1.
        const int32_t tick = store->nameToId("IdleTimerTick");
        const int32_t progress = store->nameToId("Drum_LoadingProgress");
        for (int i = 1; i < 20000 && store->getFloat(progress) < 1.0f; ++i) {
            store->setFloat(tick, static_cast<float>(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (loaderStopped) globals->getSampleManager()->StopManaging();

        Block::cAudioBatchBuffer main, room;
        main.setNumChannels(2);
        room.setNumChannels(2);
        source->fEvents.reserve(4);
        int started = 0;
        batchSeconds.clear();
        batchCpuSeconds.clear();
        const double cpuStart = threadSeconds();
        auto deadline = std::chrono::steady_clock::now();
        for (int32_t b = 0; b < batches; ++b) {
            std::this_thread::sleep_until(deadline);  // one batch per period, as a host would ask
            deadline += period;
            const auto batchStart = std::chrono::steady_clock::now();
            const double batchCpuStart = threadSeconds();
            const int32_t time = b * Block::kBatchFrames;
            source->fEvents.clear();
            for (int k = 0; k < 2 && started < kVoices; ++k, ++started) {
                PlugWrap::cMidiEvent event;
                event.fSampleOffset = 32 * k;
                event.fStatus = 0x90;
                event.fData1 = static_cast<uint8_t>(36 + started % kStrokes);
                event.fData2 = static_cast<uint8_t>(60 + started % 60);
                source->fEvents.push_back(event);
            }
            store->flushNotificationQueue(handle);
            if (!source->fEvents.empty()) source->wakeUp(0, time);
            drivers->driveAll(time);
            main.fBatchTime = room.fBatchTime = time;
            sampler->getPortManager()->getProcessor(1000)->process(1000, main);
            sampler->getPortManager()->getProcessor(1001)->process(1001, room);
            benchmark::DoNotOptimize(main.channel(0)[0]);
            batchSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count());
            batchCpuSeconds.push_back(threadSeconds() - batchCpuStart);
        }
        load = (threadSeconds() - cpuStart) / kSampleSeconds;
        ioState.counters["voices"] = store->getFloat(store->nameToId("Drum_VoiceCounter"));
        sampler.reset();
        source.reset();
    }
    for (int s = 0; s < kStrokes; ++s) {
        const pMultiSample stack = globals->getMultiSample(1234, 36 + s);
        iSampleDataLayer* layer = nullptr;
        if (!stack || !stack->GetAltByNormalized(1.0f, layer, nullptr, nullptr) || layer == nullptr) continue;
        for (iAESampleDataSupplier* supplier : layer->GetSuppliersNoAlts(0)->fSuppliers)
            if (auto* solk = dynamic_cast<cAESOLKSample*>(supplier)) underruns += solk->GetUnderrunCount();
    }
    std::sort(batchSeconds.begin(), batchSeconds.end());
    std::sort(batchCpuSeconds.begin(), batchCpuSeconds.end());
    const auto quantile = [](const std::vector<double>& iSorted, double iQ) {
        return iSorted.empty() ? 0.0 : iSorted[static_cast<size_t>(iQ * static_cast<double>(iSorted.size() - 1))] * 1e6;
    };
    // Wall-clock figures include the time other threads of the core (the loader's, too) took
    // from a batch; the CPU figures are the rendering thread's own work.
    ioState.counters["load"] = load;
    ioState.counters["median_batch_us"] = quantile(batchSeconds, 0.5);
    ioState.counters["p999_batch_us"] = quantile(batchSeconds, 0.999);
    ioState.counters["worst_batch_us"] = quantile(batchSeconds, 1.0);
    ioState.counters["p999_batch_cpu_us"] = quantile(batchCpuSeconds, 0.999);
    ioState.counters["worst_batch_cpu_us"] = quantile(batchCpuSeconds, 1.0);
    ioState.counters["period_us"] = static_cast<double>(Block::kBatchFrames) / kRate * 1e6;
    ioState.counters["underruns"] = underruns;
    ioState.counters["reads_per_batch"] = kAEMaxAudioClusterReadsPerBatch;
    globals.reset();
    flushMarzelGlobals();
}
BENCHMARK(BM_MQSamplerStreaming)->ArgName("loader_stopped")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
