// A ten-plug chain of gain plugs per 64-frame stereo batch at 48 kHz, settled and with a
// linked model value changing every batch (time per frame = time / 64); and a realistic
// ten-plug chain as a product builds it, at 48, 96 and 192 kHz with every linked value moving
// each batch, timed batch by batch: the median, the 99.9th percentile and the worst batch of
// 100,000, and the real-time factor of the median.
#include "AEPlugChain.h"
#include "Model.h"
#include "PlugBenchSupport.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 64;

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

std::string tenPlugTable() {
    std::string table = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n";
    for (int i = 0; i < 5; ++i) {
        table += "gain\tdb\tlevel" + std::to_string(i) + "\t-12\t12\tsym\t0.4\n";
        table += "-\t[enabled]\ton\n";
        table += "tqgain\tx\tfader\t0\t1\n-\tk\t0.5\n";
    }
    return table;
}

void runChain(benchmark::State& ioState, bool iMoving) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    auto chain = scAEPlugChain::CreateFromString(L"bench", tenPlugTable(), true, "B_", store, handle, false, false);
    store->setFloat(store->nameToId("B_on"), 1.0f);
    store->setFloat(store->nameToId("B_fader"), 1.0f);
    for (int i = 0; i < 5; ++i) store->setFloat(store->nameToId(("B_level" + std::to_string(i)).c_str()), 0.5f);
    store->flushNotificationQueue(handle);
    chain->ResetAudio(48000.0f, kFrames, true);
    const int32_t level = store->nameToId("B_level0");
    std::vector<float> left(kFrames), right(kFrames);
    for (int i = 0; i < kFrames; ++i) left[i] = right[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    int batch = 0;
    for (auto _ : ioState) {
        if (iMoving) chain->UpdateParamFromTQParam(level, (++batch & 16) ? 0.2f : 0.8f);
        bool silent = false;
        chain->Process(kFrames, false, silent, left.data(), right.data());
        left[0] = right[0] = 0.1f;
        benchmark::ClobberMemory();
    }
    ioState.SetItemsProcessed(ioState.iterations() * kFrames);
}

void BM_TenPlugChainSettled(benchmark::State& ioState) { runChain(ioState, false); }
void BM_TenPlugChainMoving(benchmark::State& ioState) { runChain(ioState, true); }

// gain, lp12, hp6, satLimit, distort, magicDistort (blend), modernSoftComp, tapeSat (both
// sections), panWidth, hallVerb; seven values linked to the model.
constexpr const char* kRealisticTable =
    "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n"
    "gain\tdb\tinputGain\t-24\t24\tsym\t0.4\n"
    "lp12\tfreq\ttone\t200\t20000\tlog\n"
    "-\tq\t0.707\t0.1\t10\n"
    "hp6\tfreq\t40\t20\t20000\n"
    "satLimit\tthreshold\t-1\t-100\t100\n"
    "distort\tamount\tcrunch\t0\t100\n"
    "-\tshape\t1\t0\t3\n"
    "-\tlowFreq\t200\t20\t20000\n"
    "-\thighFreq\t4000\t20\t20000\n"
    "-\tmix\t50\t0\t100\n"
    "magicDistort\tamount\tmagic\t0\t100\n"
    "-\tshape\t3\t0\t3\n"
    "-\tlowFreq\t100\t20\t20000\n"
    "-\thighFreq\t5000\t20\t20000\n"
    "-\tmix\t60\t0\t100\n"
    "modernSoftComp\tThreshold\tcompThreshold\t-40\t0\n"
    "-\tRatio\t4\t1\t8\n"
    "-\tAttack\t5\t0.01\t10000\n"
    "-\tRelease\t80\t0.01\t10000\n"
    "tapeSat\tDrive\ttapeDrive\t0\t1\n"
    "-\tLowWarmth\t0.6\t0\t1\n"
    "-\tHighComp\t0.7\t0\t1\n"
    "panWidth\twidth\twidth\t-1\t1\n"
    "hallVerb\tDecay\tdecay\t0\t1\n"
    "-\tDamp\t0.5\t0\t1\n"
    "-\tDiffusion\t0.7\t0\t1\n";
constexpr const char* kRealisticLinks[] = {"R_inputGain", "R_tone",      "R_crunch", "R_magic",
                                           "R_compThreshold", "R_tapeDrive", "R_width", "R_decay"};
constexpr int kTimedBatches = 100000;

double threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void BM_RealisticChain(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
    const float rate = static_cast<float>(ioState.range(0));
    cQuietObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    auto chain = scAEPlugChain::CreateFromString(L"realistic", kRealisticTable, true, "R_", store, handle, false, false);
    std::vector<int32_t> links;
    for (const char* name : kRealisticLinks) {
        links.push_back(store->nameToId(name));
        store->setFloat(links.back(), 0.5f);
    }
    store->flushNotificationQueue(handle);
    chain->ResetAudio(rate, kFrames, true);

    PlugBench::cNoiseBatches noise(0.3f);
    // Wall time per batch in one run of 100,000 batches; the thread's CPU time per batch in a
    // second run. On a loaded machine the wall-clock tail holds the scheduler's preemptions,
    // the CPU-time tail only the chain's own worst case. The CPU clock costs a system call,
    // which would disturb the wall times, hence the two runs; its own cost is taken off.
    std::vector<double> nanoseconds(kTimedBatches), cpuNanoseconds(kTimedBatches);
    int batch = 0;
    auto nextValues = [&](float (&oValues)[std::size(kRealisticLinks)]) {
        noise.next();
        // Automation: every linked value follows its own slow sine, a new value each batch.
        const double t = 0.002 * batch++;
        for (size_t i = 0; i < std::size(oValues); ++i)
            oValues[i] = static_cast<float>(0.5 + 0.45 * std::sin(t * (1.0 + 0.3 * static_cast<double>(i))));
    };
    auto process = [&](const float (&iValues)[std::size(kRealisticLinks)]) {
        for (size_t i = 0; i < links.size(); ++i) chain->UpdateParamFromTQParam(links[i], iValues[i]);
        bool silent = false;
        chain->Process(kFrames, false, silent, noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    };
    auto wallBatch = [&] {
        float values[std::size(kRealisticLinks)];
        nextValues(values);
        const auto start = std::chrono::steady_clock::now();
        process(values);
        const auto stop = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(stop - start).count();
    };
    double clockCost = 1e30;
    for (int i = 0; i < 1000; ++i) {
        const double first = threadCpuNanoseconds();
        clockCost = std::min(clockCost, threadCpuNanoseconds() - first);
    }
    auto cpuBatch = [&] {
        float values[std::size(kRealisticLinks)];
        nextValues(values);
        const double start = threadCpuNanoseconds();
        process(values);
        return threadCpuNanoseconds() - start - clockCost;
    };
    for (int i = 0; i < 2000; ++i) wallBatch();  // past the reverb's first fill and the smoothers
    for (auto _ : ioState) {
        for (double& ns : nanoseconds) ns = wallBatch();
        for (double& ns : cpuNanoseconds) ns = cpuBatch();
    }

    std::sort(nanoseconds.begin(), nanoseconds.end());
    std::sort(cpuNanoseconds.begin(), cpuNanoseconds.end());
    const size_t p999 = static_cast<size_t>(0.999 * static_cast<double>(kTimedBatches));
    const double median = nanoseconds[nanoseconds.size() / 2];
    const double batchSeconds = kFrames / static_cast<double>(rate);
    ioState.counters["ns_per_batch"] = median;
    ioState.counters["realtime_x"] = batchSeconds * 1e9 / median;
    ioState.counters["p999_ns"] = nanoseconds[p999];
    ioState.counters["worst_ns"] = nanoseconds.back();
    ioState.counters["p999_cpu_ns"] = cpuNanoseconds[p999];
    ioState.counters["worst_cpu_ns"] = cpuNanoseconds.back();
}

} // namespace

BENCHMARK(BM_TenPlugChainSettled);
BENCHMARK(BM_TenPlugChainMoving);
BENCHMARK(BM_RealisticChain)->ArgName("rate")->Arg(48000)->Arg(96000)->Arg(192000)->Iterations(1)->Unit(benchmark::kMillisecond);
