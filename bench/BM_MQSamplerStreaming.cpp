// The drum sampler streaming from disk: 200 voices of ten-second SOLK samples (a close
// microphone and two stereo pairs each) from the process's sample library, started as soon as
// the loader thread has brought their heads, while it streams the rest. Reports the rendering
// thread's share of one core ("load", target below 0.5), the worst batch in microseconds and
// the underruns (clusters the audio thread had to read itself; target 0). Run pinned to one core.
#include "AEMultiSample.h"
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
constexpr int kStrokes = 8;  // keys 36 .. 43
constexpr int kVoices = 200;
const char* const kMicrophones[] = {"CL", "OH", "RM"};

const std::string kSamplerFile =
    "OutPortName\nMain\t2\tL\tR\nRoom\t2\tRoomL\tRoomR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tRoom_L\tRoom_R\n"
    "Kit\tkit\tL\tL\tR\tRoomL\tRoomR\n---\n"
    "36\tKit\t036\n37\tKit\t037\n38\tKit\t038\n39\tKit\t039\n40\tKit\t040\n41\tKit\t041\n42\tKit\t042\n43\tKit\t043\n";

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

void BM_MQSamplerStreaming(benchmark::State& ioState) {
    MarzelTest::cGlobalsTree tree;
    const auto kits = tree.sound() / "Kits";
    MarzelTest::writeTextFile(kits / "001234_Long.kpinfo", "");
    for (int s = 0; s < kStrokes; ++s) {
        char key[8];
        std::snprintf(key, sizeof(key), "%03d", 36 + s);
        for (int m = 0; m < 3; ++m) {
            const std::vector<float> samples = longHit(static_cast<uint32_t>(s * 3 + m));
            MarzelTest::writeTextFile(kits / ("001234_" + std::string(key) + "_" + kMicrophones[m] + "_long.solk"),
                                      MarzelTest::encodeSOLK(samples, samples).sample);
        }
        MarzelTest::writeTextFile(kits / ("001234_" + std::string(key) + "_Long.stackv3"),
                                  stackText("001234_" + std::string(key) + "_XX_long"));
    }
    flushMarzelGlobals();
    pMarzelGlobals globals = getMarzelGlobals();
    globals->scanAndManageSamples({"sound"});

    double load = 0.0, worstBatch = 0.0;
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
                                    .fModelPrefix = "Drum_", .fArgString = kSamplerFile, .fSampleStore = globals,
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

        Block::cAudioBatchBuffer main, room;
        main.setNumChannels(2);
        room.setNumChannels(2);
        source->fEvents.reserve(4);
        const int32_t batches = kSampleSeconds * kRate / Block::kBatchFrames;
        int started = 0;
        worstBatch = 0.0;
        const double cpuStart = threadSeconds();
        for (int32_t b = 0; b < batches; ++b) {
            const auto batchStart = std::chrono::steady_clock::now();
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
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count();
            worstBatch = std::max(worstBatch, seconds);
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
    ioState.counters["load"] = load;
    ioState.counters["worst_batch_us"] = worstBatch * 1e6;
    ioState.counters["underruns"] = underruns;
    globals.reset();
    flushMarzelGlobals();
}
BENCHMARK(BM_MQSamplerStreaming)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
