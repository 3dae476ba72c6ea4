// Model store value paths against standard peers: a set that notifies direct observers
// against boost::signals2 emitting to as many slots, and reads and writes against the same
// value guarded by a std::shared_mutex; the flush of a queued handle while listeners come and
// go on it; many removals on one handle, one by one and through the handle's end.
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

// The audio thread's batch step while another thread keeps adding and removing listeners on
// the same handle and the same objects, as the editor does when it builds a graph and
// releases the old one: a set of an object whose listeners come and go, then the flush of the
// handle (one parameter changed before it). The set and the flush are timed apart, and the
// thread's context switches are read around each: one during which the thread was switched
// out (preempted by the scheduler, or giving up the processor while it waited for a lock whose
// holder was itself switched out) is left out of the times and counted ("set_switched",
// "switched"). Reported for each: the median, the 99.9th percentile and the worst of the rest,
// the worst over the median, and how many took more than three times the median. Timer
// interrupts land in a few steps whatever the code does: churn 0 shows that floor.
struct cTimes {
    std::vector<double> fNs;
    void report(benchmark::State& ioState, const std::string& iPrefix) {
        std::sort(fNs.begin(), fNs.end());
        const double median = fNs[fNs.size() / 2];
        ioState.counters[iPrefix + "median_ns"] = median;
        ioState.counters[iPrefix + "p999_ns"] = fNs[size_t(0.999 * double(fNs.size()))];
        ioState.counters[iPrefix + "worst_ns"] = fNs.back();
        ioState.counters[iPrefix + "worst_x_median"] = fNs.back() / median;
        ioState.counters[iPrefix + "over_3x_median"] =
            double(fNs.end() - std::upper_bound(fNs.begin(), fNs.end(), 3.0 * median));
    }
};

void BM_FlushWhileListenersChange(benchmark::State& state) {
    constexpr int kFlushes = 200000;
    constexpr int kChurned = 32;
    auto store = ModelStore_createInstance(200);
    cSink sink, churned;
    auto handle = store->connectObserver(sink, false);
    const int32_t param = store->createObject("Param", Model::kTypeFloat);
    store->addListener(handle, param, 0, nullptr, false);
    std::vector<int32_t> others;
    for (int i = 0; i < kChurned; ++i) {
        others.push_back(store->createObject(("Other" + std::to_string(i)).c_str(), Model::kTypeFloat));
        store->addListener(handle, others.back(), 100, nullptr, false);  // stays: the set always notifies
    }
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
    cTimes sets, flushes;
    sets.fNs.reserve(kFlushes);
    flushes.fNs.reserve(kFlushes);
    float v = 0.0f;
    using clock = std::chrono::steady_clock;
    int64_t setSwitched = 0, flushSwitched = 0;
    auto switches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw + usage.ru_nivcsw;
    };
    for (auto _ : state) {
        for (int n = 0; n < kFlushes; ++n) {
            const auto before = switches();
            const auto start = clock::now();
            store->setFloat(others[size_t(n % kChurned)], v += 1.0f);
            const auto set = clock::now();
            const auto between = switches();
            store->setFloat(param, v);
            const auto flushStart = clock::now();
            benchmark::DoNotOptimize(store->flushNotificationQueue(handle));
            const auto end = clock::now();
            const auto after = switches();
            if (between != before)
                ++setSwitched;
            else
                sets.fNs.push_back(std::chrono::duration<double, std::nano>(set - start).count());
            if (after != between)
                ++flushSwitched;
            else
                flushes.fNs.push_back(std::chrono::duration<double, std::nano>(end - flushStart).count());
        }
    }
    stop = true;
    lister.join();
    flushes.report(state, "");
    sets.report(state, "set_");
    state.counters["set_switched"] = double(setSwitched);
    state.counters["switched"] = double(flushSwitched);
    state.counters["listener_changes"] = double(changes.load());
}
BENCHMARK(BM_FlushWhileListenersChange)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

// Many removals on one handle, as an owner withdrawing its listeners does, one by one and
// through the handle's end: with one removed listener whose notice waits in the queue for a
// flush that has not come ("waiting" 1), and without. Each removal costs the same either way;
// the time is for all 8,000.
constexpr int32_t kRemovals = 8000;

struct cRemovalFixture {
    Model::pStore fStore = ModelStore_createInstance(kRemovals + 16);
    cSink fSink;
    std::vector<int32_t> fIds;
    cRemovalFixture() {
        for (int32_t i = 0; i <= kRemovals; ++i)
            fIds.push_back(fStore->createObject(("Removed" + std::to_string(i)).c_str(), Model::kTypeFloat));
    }
    // The listeners, and with iWaiting one removed listener whose notice is still queued.
    void listen(const Model::ObserverHandle& iHandle, bool iWaiting) {
        fStore->addListener(iHandle, fIds[0], 0, nullptr, false);
        if (iWaiting) fStore->setFloat(fIds[0], fStore->getFloat(fIds[0]) + 1.0f);
        fStore->removeListener(iHandle, fIds[0], 0, nullptr);
        for (int32_t i = 1; i <= kRemovals; ++i) fStore->addListener(iHandle, fIds[size_t(i)], 0, nullptr, false);
    }
};

void BM_RemovalsOnOneHandle(benchmark::State& state) {
    cRemovalFixture fixture;
    auto handle = fixture.fStore->connectObserver(fixture.fSink, false);
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        fixture.listen(handle, state.range(0) != 0);
        const auto start = clock::now();
        for (int32_t i = 1; i <= kRemovals; ++i)
            fixture.fStore->removeListener(handle, fixture.fIds[size_t(i)], 0, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(clock::now() - start).count());
        fixture.fStore->flushNotificationQueue(handle);  // the waiting item goes back
    }
}
BENCHMARK(BM_RemovalsOnOneHandle)->ArgName("waiting")->Arg(0)->Arg(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_HandleEndWithManyListeners(benchmark::State& state) {
    cRemovalFixture fixture;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto handle = fixture.fStore->connectObserver(fixture.fSink, false);
        fixture.listen(handle, state.range(0) != 0);
        const auto start = clock::now();
        handle.reset();
        state.SetIterationTime(std::chrono::duration<double>(clock::now() - start).count());
    }
}
BENCHMARK(BM_HandleEndWithManyListeners)->ArgName("waiting")->Arg(0)->Arg(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace
