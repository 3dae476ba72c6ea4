// Model store value paths against standard peers: a set that notifies direct observers
// against boost::signals2 emitting to as many slots, and reads and writes against the same
// value guarded by a std::shared_mutex.
#include "Model.h"

#include <benchmark/benchmark.h>
#include <boost/signals2.hpp>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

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

} // namespace
