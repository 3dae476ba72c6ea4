// PemThreads::Queue against boost::lockfree::queue and moodycamel::ConcurrentQueue (bounded
// and allocating), side by side: 1 producer/1 consumer and 4/4, batches of 1 and 64 elements. Each benchmark thread
// is a producer (first half) or a consumer (second half); every iteration moves one batch.
// items_per_second counts delivered elements. Also a snapshot read/release pair.
#include "PemLockFree.h"

#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>
#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr int kCapacity = 4096;
constexpr int kMaxBatch = 64;
using tItem = uint64_t;

// One shared queue per running benchmark: thread 0 makes it before the timed loop (the
// library starts all threads together, after every thread's set-up).
template <typename tQueue>
struct cShared {
    static inline std::unique_ptr<tQueue> sQueue;
};

struct cOurs {
    PemThreads::Queue<tItem> fQueue{kCapacity};
    int push(int iCount, const tItem* iItems) { return fQueue.push(iCount, iItems); }
    int pop(int iCount, tItem* oItems) { return fQueue.pop(iCount, oItems); }
};

struct cBoost {
    boost::lockfree::queue<tItem, boost::lockfree::capacity<kCapacity>> fQueue;
    int push(int iCount, const tItem* iItems) {
        int n = 0;
        while (n < iCount && fQueue.bounded_push(iItems[n])) ++n;
        return n;
    }
    int pop(int iCount, tItem* oItems) {
        int n = 0;
        while (n < iCount && fQueue.pop(oItems[n])) ++n;
        return n;
    }
};

// kMayAllocate: enqueue grows the queue (unbounded, allocates); otherwise try_enqueue, which
// never allocates and fails when the preallocated blocks are full, like a queue the audio
// thread may use.
template <bool kMayAllocate>
struct cMoodycamel {
    moodycamel::ConcurrentQueue<tItem> fQueue{kCapacity};
    int push(int iCount, const tItem* iItems) {
        const auto count = static_cast<size_t>(iCount);
        if constexpr (kMayAllocate) {
            if (iCount == 1) return fQueue.enqueue(*iItems) ? 1 : 0;
            return fQueue.enqueue_bulk(iItems, count) ? iCount : 0;
        } else {
            if (iCount == 1) return fQueue.try_enqueue(*iItems) ? 1 : 0;
            return fQueue.try_enqueue_bulk(iItems, count) ? iCount : 0;
        }
    }
    int pop(int iCount, tItem* oItems) {
        if (iCount == 1) return fQueue.try_dequeue(*oItems) ? 1 : 0;
        return static_cast<int>(fQueue.try_dequeue_bulk(oItems, static_cast<size_t>(iCount)));
    }
};

// Args: producers (= consumers), batch size. The benchmark runs 2 * producers threads.
template <typename tQueue>
void BM_Queue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    if (state.thread_index() == 0) cShared<tQueue>::sQueue = std::make_unique<tQueue>();
    tQueue* queue = nullptr;
    const bool isProducer = state.thread_index() < producers;
    tItem items[kMaxBatch];
    for (int i = 0; i < kMaxBatch; ++i) items[i] = static_cast<tItem>(i);
    int64_t delivered = 0;
    for (auto _ : state) {
        if (!queue) queue = cShared<tQueue>::sQueue.get();
        // Producers and consumers run the same number of iterations, so every batch pushed
        // is popped; a full or empty queue just means trying again.
        for (int done = 0; done < batch;) {
            const int n = isProducer ? queue->push(batch - done, items + done) : queue->pop(batch - done, items + done);
            if (n == 0) PemThreads::Thread::yield();  // full or empty: let the other side run
            done += n;
        }
        benchmark::DoNotOptimize(items[0]);
        if (!isProducer) delivered += batch;
    }
    state.SetItemsProcessed(delivered);
    // The queue stays until the next run replaces it: consumers may still be in their loops.
}

// The thread count must match the producers argument: register one benchmark per count.
#define MARZEL_QUEUE_BENCH(tQueue, name)                                                              \
    BENCHMARK_TEMPLATE(BM_Queue, tQueue)->Name(name "/1x1")->Args({1, 1})->Args({1, 64})->Threads(2)  \
        ->UseRealTime();                                                                              \
    BENCHMARK_TEMPLATE(BM_Queue, tQueue)->Name(name "/4x4")->Args({4, 1})->Args({4, 64})->Threads(8)  \
        ->UseRealTime()

MARZEL_QUEUE_BENCH(cOurs, "Queue/PemThreads");
MARZEL_QUEUE_BENCH(cBoost, "Queue/boost_lockfree");
MARZEL_QUEUE_BENCH(cMoodycamel<false>, "Queue/moodycamel_bounded");
MARZEL_QUEUE_BENCH(cMoodycamel<true>, "Queue/moodycamel_allocating");

// The model store's read path: pin the current value, read it, let it go.
void BM_SnapshotReadRelease(benchmark::State& state) {
    PemThreads::Snapshot<double> snapshot;
    snapshot.construct(2, 0.5);
    double sum = 0.0;
    for (auto _ : state) {
        const double* value = snapshot.lockCurrent();
        sum += *value;
        snapshot.release(value);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotReadRelease);

void BM_SnapshotExchange(benchmark::State& state) {
    PemThreads::Snapshot<double> snapshot;
    snapshot.construct(2, 0.5);
    double next = 1.0;
    for (auto _ : state) snapshot.release(snapshot.exchange(next += 1.0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotExchange);

} // namespace
