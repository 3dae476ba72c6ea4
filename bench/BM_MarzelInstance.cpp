// The default product as a host runs it: one instance booted from the product's resources
// (engine, relations, scripts), prepared for 64-frame stereo blocks at 48 and 96 kHz and fed
// 100,000 of them, a host parameter moved every 16 blocks and delivered through the relation
// engine. Reported: the median time per frame, the real-time factor of the median, and the
// 99.9th percentile and worst block, both in wall time and in the thread's CPU time. Beside
// it, juce::dsp::Gain with its gain moved as often: the floor of what a JUCE processor costs
// per block. The default product through the host adapter, processing, bypassed and with the
// bypass toggled every block: bypassed it keeps running, so it costs about what processing
// does. And the boot: instance creation to the first processed block.
#include "JuceWrapFilter.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "PlugBenchSupport.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>
#include <sys/resource.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = PlugBench::kBatchFrames;
constexpr int kTimedBatches = 100000;
constexpr int kBatchesPerMove = 16;

class cBenchHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "VST"; }
    std::string getDescription() override { return "Benchmark Host"; }
    std::string getCommandLine() override { return ""; }
    void reboot(PlugWrap::eRebootStyle) override {}
    PlugWrap::iHost* getInnerHost() override { return this; }
};

// The account re-rooted into a scratch folder and the engine's binary folder pointed at the
// default product; every instance made meanwhile boots with fresh globals.
class cProductSetting {
public:
    cProductSetting() {
        setBinaryFolderForTesting(ConvertToWideStringFromUTF8(MARZEL_PRODUCT_BINARY_DIR) + L"/");
        fresh();
    }
    ~cProductSetting() {
        setBinaryFolderForTesting(L"");
        fresh();
    }
    cProductSetting(const cProductSetting&) = delete;
    cProductSetting& operator=(const cProductSetting&) = delete;

    static void fresh() {
        resetFileScanCache();
        flushMarzelGlobals();
    }

private:
    MarzelTest::cRerootedUser fUser;
};

double threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Times iBatch(n) for n = 0 .. 100,000 - 1, once in wall time and once in the thread's CPU
// time (the CPU clock is a system call, which would disturb the wall times; its own cost is
// taken off), and reports the counters.
template <typename Batch>
void timeBatches(benchmark::State& ioState, double iRate, Batch&& iBatch) {
    std::vector<double> wall(kTimedBatches), cpu(kTimedBatches);
    double clockCost = 1e30;
    for (int i = 0; i < 1000; ++i) {
        const double first = threadCpuNanoseconds();
        clockCost = std::min(clockCost, threadCpuNanoseconds() - first);
    }
    int n = 0;
    for (int i = 0; i < 2000; ++i) iBatch(n++);  // past first deliveries and smoothers
    for (auto _ : ioState) {
        for (double& ns : wall) {
            const auto start = std::chrono::steady_clock::now();
            iBatch(n++);
            ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        }
        for (double& ns : cpu) {
            const double start = threadCpuNanoseconds();
            iBatch(n++);
            ns = threadCpuNanoseconds() - start - clockCost;
        }
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const auto p999 = static_cast<size_t>(0.999 * kTimedBatches);
    const double median = wall[wall.size() / 2];
    ioState.counters["ns_per_frame"] = median / kFrames;
    ioState.counters["realtime_x"] = kFrames / iRate * 1e9 / median;
    ioState.counters["p999_ns"] = wall[p999];
    ioState.counters["worst_ns"] = wall.back();
    ioState.counters["cpu_median_ns"] = cpu[cpu.size() / 2];
    ioState.counters["p999_cpu_ns"] = cpu[p999];
    ioState.counters["worst_cpu_ns"] = cpu.back();
}

// The knob a user turns most: the low band's gain, a host parameter with a relation.
float movedValue(int iBatch) { return (iBatch / kBatchesPerMove) % 2 == 0 ? 0.3f : 0.7f; }

void BM_DefaultProduct(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
    const auto rate = static_cast<float>(ioState.range(0));
    cProductSetting setting;
    cBenchHost host;
    auto instance = std::make_unique<cMarzelInstance>(&host);
    if (!instance->isBooted()) {
        ioState.SkipWithError("the default product did not boot");
        return;
    }
    int32_t low = -1;
    for (int32_t i = 0; i < instance->getParamCount(); ++i)
        if (std::string(instance->getParamName(i)) == "Low") low = i;
    instance->prepare(2, 2, rate, kFrames);
    PlugBench::cNoiseBatches noise(0.3f);
    timeBatches(ioState, rate, [&](int iBatch) {
        noise.next();
        if (iBatch % kBatchesPerMove == 0) instance->setParam(low, movedValue(iBatch));
        float* channels[] = {noise.left, noise.right};
        instance->process(kFrames, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    });
    instance->idle();  // the editor side takes what the audio side queued
    instance.reset();
}

void BM_JuceGainFloor(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    const double rate = static_cast<double>(ioState.range(0));
    juce::dsp::Gain<float> gain;
    gain.prepare({rate, static_cast<juce::uint32>(kFrames), 2});
    gain.setRampDurationSeconds(0.01);
    PlugBench::cNoiseBatches noise(0.3f);
    timeBatches(ioState, rate, [&](int iBatch) {
        noise.next();
        if (iBatch % kBatchesPerMove == 0) gain.setGainLinear(2.0f * movedValue(iBatch));
        float* channels[] = {noise.left, noise.right};
        juce::dsp::AudioBlock<float> block(channels, 2, static_cast<size_t>(kFrames));
        gain.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(noise.left);
        benchmark::DoNotOptimize(noise.right);
    });
}

// The host's bypass through the adapter (JuceWrapFilter) in 64-frame stereo blocks at 48 kHz:
// off (mode 0), on (1), or toggled every block (2), which keeps an edge's fade going all the
// time. The plug-in runs in all three; the bypass adds the dry's delay lines and the fade.
void BM_DefaultProductBypass(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    const int mode = static_cast<int>(ioState.range(0));
    cProductSetting setting;
    juce::MessageManager::getInstance();
    auto filter = std::make_unique<JuceWrapFilter>();
    filter->prepareToPlay(PlugBench::kRate, kFrames);
    juce::AudioBuffer<float> buffer(2, kFrames);
    juce::MidiBuffer midi;
    PlugBench::cNoiseBatches noise(0.3f);
    auto* low = filter->getParameters()[0];
    timeBatches(ioState, PlugBench::kRate, [&](int iBatch) {
        noise.next();
        if (iBatch % kBatchesPerMove == 0) low->setValue(movedValue(iBatch));
        buffer.copyFrom(0, 0, noise.left, kFrames);
        buffer.copyFrom(1, 0, noise.right, kFrames);
        if (mode == 1 || (mode == 2 && iBatch % 2 == 1)) {
            filter->processBlockBypassed(buffer, midi);
        } else {
            filter->processBlock(buffer, midi);
        }
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::DoNotOptimize(buffer.getReadPointer(1));
    });
    filter.reset();
}

// Instance creation to the first processed block, with the globals (resource scan, shared
// state) made afresh each time; the instance's teardown is not timed. The first boot of the
// process is reported apart ("first_ms", and in the thread's CPU time "first_cpu_ms", which a
// loaded machine disturbs less): it meets every page of the instance's memory for the first
// time, as a host loading the plug-in does; its page faults are counted too, as on a virtual
// machine each costs microseconds. Registered first, so that no other
// instance of this process came before it.
void BM_DefaultProductBoot(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    cProductSetting setting;
    cBenchHost host;
    PlugBench::cNoiseBatches noise(0.3f);
    std::vector<double> ms, cpuMs, faults;
    for (auto _ : ioState) {
        cProductSetting::fresh();
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const double cpuStart = threadCpuNanoseconds();
        const auto start = std::chrono::steady_clock::now();
        auto instance = std::make_unique<cMarzelInstance>(&host);
        instance->prepare(2, 2, PlugBench::kRate, kFrames);
        float* channels[] = {noise.left, noise.right};
        instance->process(kFrames, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(noise.left);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ioState.SetIterationTime(seconds);
        ms.push_back(seconds * 1e3);
        cpuMs.push_back((threadCpuNanoseconds() - cpuStart) * 1e-6);
        getrusage(RUSAGE_THREAD, &after);
        faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
        instance.reset();
    }
    ioState.counters["first_ms"] = ms.front();
    ioState.counters["first_cpu_ms"] = cpuMs.front();
    ioState.counters["first_page_faults"] = faults.front();
    std::sort(ms.begin() + 1, ms.end());
    std::sort(cpuMs.begin() + 1, cpuMs.end());
    ioState.counters["later_median_ms"] = ms[1 + (ms.size() - 1) / 2];
    ioState.counters["later_median_cpu_ms"] = cpuMs[1 + (cpuMs.size() - 1) / 2];
    std::sort(faults.begin() + 1, faults.end());
    ioState.counters["later_median_page_faults"] = faults[1 + (faults.size() - 1) / 2];
}

} // namespace

BENCHMARK(BM_DefaultProductBoot)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_DefaultProduct)->ArgName("rate")->Arg(48000)->Arg(96000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultProductBypass)->ArgName("bypass")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JuceGainFloor)->ArgName("rate")->Arg(48000)->Arg(96000)->Iterations(1)->Unit(benchmark::kMillisecond);
