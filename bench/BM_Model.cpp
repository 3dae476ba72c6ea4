// Model store value paths against standard peers: a set that notifies direct observers
// against boost::signals2 emitting to as many slots, and reads and writes against the same
// value guarded by a std::shared_mutex; the flush of a queued handle while listeners come and
// go on it.
#include "Model.h"

#include <benchmark/benchmark.h>
#include <boost/signals2.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct cSink : Model::iObserver {
    int64_t fCalls = 0;
    void objectChanged(int32_t, int32_t) override { ++fCalls; }
};

void BM_SetFloatDirectObservers(benchmark::State& state) {
    auto store = ModelStore_createInstance(100);
    cSink sink;
    auto handle = store->connectObserver(sink, true);
    const int32_t id = store->createObject("Gain", Model::kTypeFloat);
    for (int i = 0; i < state.range(0); ++i) store->addListener(handle, id, i, nullptr, true);
    float v = 0.0f;
    for (auto _ : state) {
        v += 1.0f;
        store->setFloat(id, v);
    }
    benchmark::DoNotOptimize(sink.fCalls);
}
BENCHMARK(BM_SetFloatDirectObservers)->Arg(1)->Arg(8);

void BM_Signals2Emit(benchmark::State& state) {
    boost::signals2::signal<void(int32_t, int32_t)> signal;
    cSink sink;
    for (int i = 0; i < state.range(0); ++i)
        signal.connect([&sink, i](int32_t iId, int32_t) { sink.objectChanged(iId, i); });
    // The peer keeps its value as the other peers here do, under a std::shared_mutex.
    std::shared_mutex lock;
    float value = 0.0f;
    for (auto _ : state) {
        {
            std::unique_lock guard(lock);
            value += 1.0f;
        }
        signal(0, 0);
    }
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(sink.fCalls);
}
BENCHMARK(BM_Signals2Emit)->Arg(1)->Arg(8);

// Reads while another thread keeps setting the same object.
void BM_GetFloatContended(benchmark::State& state) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Gain", Model::kTypeFloat);
    std::atomic<bool> stop{false}, started{false};
    std::atomic<int64_t> writes{0};  // the writer's progress: a lock that starves it looks fast
    std::thread writer([&] {
        started = true;
        for (float v = 0.0f; !stop.load(std::memory_order_relaxed); v += 1.0f) {
            store->setFloat(id, v);
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (!started) std::this_thread::yield();  // measure only while the writer runs
    for (auto _ : state) benchmark::DoNotOptimize(store->getFloat(id));
    stop = true;
    writer.join();
    state.counters["writesPerRead"] = double(writes.load()) / double(state.iterations());
}
BENCHMARK(BM_GetFloatContended)->UseRealTime();

void BM_SharedMutexGetContended(benchmark::State& state) {
    std::shared_mutex lock;
    float value = 0.0f;
    std::atomic<bool> stop{false}, started{false};
    std::atomic<int64_t> writes{0};  // the writer's progress: a lock that starves it looks fast
    std::thread writer([&] {
        started = true;
        for (float v = 0.0f; !stop.load(std::memory_order_relaxed); v += 1.0f) {
            std::unique_lock guard(lock);
            value = v;
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (!started) std::this_thread::yield();
    for (auto _ : state) {
        std::shared_lock guard(lock);
        benchmark::DoNotOptimize(value);
    }
    stop = true;
    writer.join();
    state.counters["writesPerRead"] = double(writes.load()) / double(state.iterations());
}
BENCHMARK(BM_SharedMutexGetContended)->UseRealTime();

void BM_GetSetFloatUncontended(benchmark::State& state) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Gain", Model::kTypeFloat);
    for (auto _ : state) store->setFloat(id, store->getFloat(id) + 1.0f);
}
BENCHMARK(BM_GetSetFloatUncontended);

void BM_SharedMutexGetSetUncontended(benchmark::State& state) {
    std::shared_mutex lock;
    float value = 0.0f;
    for (auto _ : state) {
        float v;
        {
            std::shared_lock guard(lock);
            v = value;
        }
        std::unique_lock guard(lock);
        value = v + 1.0f;
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SharedMutexGetSetUncontended);

// The audio thread's flush of its queued handle (one parameter changed before each) while
// another thread keeps adding and removing listeners on the same handle, as the editor does
// when it builds a graph and releases the old one. Each flush is timed, and the thread's
// context switches are read around it: a flush in which the thread was preempted is left out
// of the times (on a loaded machine the scheduler's slices would swamp them) and counted; one
// in which it gave up the processor itself waited for a lock ("waits"). Reported: the median,
// the 99.9th percentile and the worst of the flushes left, the worst over the median, and how
// many took more than three times the median.
void BM_FlushWhileListenersChange(benchmark::State& state) {
    constexpr int kFlushes = 200000;
    constexpr int kChurned = 32;
    auto store = ModelStore_createInstance(200);
    cSink sink, churned;
    auto handle = store->connectObserver(sink, false);
    const int32_t param = store->createObject("Param", Model::kTypeFloat);
    store->addListener(handle, param, 0, nullptr, false);
    std::vector<int32_t> others;
    for (int i = 0; i < kChurned; ++i)
        others.push_back(store->createObject(("Other" + std::to_string(i)).c_str(), Model::kTypeFloat));
    const bool churn = state.range(0) != 0;
    std::atomic<bool> stop{false}, started{false};
    std::atomic<int64_t> changes{0};
    std::thread lister([&] {
        started = true;
        while (churn && !stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < kChurned; ++i) store->addListener(handle, others[size_t(i)], i, &churned, false);
            for (int i = 0; i < kChurned; ++i) store->removeListener(handle, others[size_t(i)], i, &churned);
            changes.fetch_add(2 * kChurned, std::memory_order_relaxed);
        }
    });
    while (!started) std::this_thread::yield();
    std::vector<double> ns;
    ns.reserve(kFlushes);
    int64_t waits = 0, preempted = 0;
    float v = 0.0f;
    for (auto _ : state) {
        for (int n = 0; n < kFlushes; ++n) {
            store->setFloat(param, v += 1.0f);
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(store->flushNotificationQueue(handle));
            const auto stop = std::chrono::steady_clock::now();
            getrusage(RUSAGE_THREAD, &after);
            waits += after.ru_nvcsw - before.ru_nvcsw;
            if (after.ru_nivcsw != before.ru_nivcsw)
                ++preempted;
            else
                ns.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
        }
    }
    stop = true;
    lister.join();
    std::sort(ns.begin(), ns.end());
    const double median = ns[ns.size() / 2];
    state.counters["median_ns"] = median;
    state.counters["p999_ns"] = ns[size_t(0.999 * double(ns.size()))];
    state.counters["worst_ns"] = ns.back();
    state.counters["worst_x_median"] = ns.back() / median;
    // Flushes beyond three times the median: interrupts alone make a few, a writer's lock more.
    state.counters["over_3x_median"] =
        double(ns.end() - std::upper_bound(ns.begin(), ns.end(), 3.0 * median));
    state.counters["waits"] = double(waits);
    state.counters["preempted"] = double(preempted);
    state.counters["listener_changes"] = double(changes.load());
}
BENCHMARK(BM_FlushWhileListenersChange)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

} // namespace
