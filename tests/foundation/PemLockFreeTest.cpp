// Lock-free queue and snapshot: capacity, order, index wrap, set-up operations, slot
// counters, and many producers/consumers and readers/writers at once.
#include "PemLockFree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kLoadScale = 2;  // sanitizers slow every atomic: keep the run to seconds
#else
constexpr int kLoadScale = 4;
#endif

std::vector<int> popAll(PemThreads::Queue<int>& ioQueue, int iMax = 1000) {
    std::vector<int> out(static_cast<size_t>(iMax));
    out.resize(static_cast<size_t>(ioQueue.pop(iMax, out.data())));
    return out;
}

// A value with a heap part, so that a torn or dead value shows up as a mismatch or under ASan.
struct cRecord {
    uint64_t fWriter = 0;
    uint64_t fSeq = 0;
    uint64_t fWords[12] = {};
    std::string fText;

    cRecord() = default;
    cRecord(uint64_t iWriter, uint64_t iSeq) : fWriter(iWriter), fSeq(iSeq), fText(makeText(iWriter, iSeq)) {
        std::fill(std::begin(fWords), std::end(fWords), iWriter * 0x9E3779B97F4A7C15ull + iSeq);
    }
    static std::string makeText(uint64_t iWriter, uint64_t iSeq) {
        return "record of writer " + std::to_string(iWriter) + ", number " + std::to_string(iSeq);
    }
    bool isWhole() const {
        const uint64_t word = fWriter * 0x9E3779B97F4A7C15ull + fSeq;
        return std::all_of(std::begin(fWords), std::end(fWords), [&](uint64_t w) { return w == word; }) &&
               fText == makeText(fWriter, fSeq);
    }
};

// Counts live values, so that every slot's value is shown to be destroyed exactly once.
struct cCounted {
    static inline int sLive = 0;
    int fValue;
    explicit cCounted(int iValue) : fValue(iValue) { ++sLive; }
    cCounted(const cCounted& iOther) : fValue(iOther.fValue) { ++sLive; }
    ~cCounted() { --sLive; }
};

} // namespace

//==== Queue

TEST(Queue, PushMovesOnlyWhatFitsAndPopKeepsOrder) {
    PemThreads::Queue<int> queue(4);
    const int items[6] = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(queue.capacity(), 4);
    EXPECT_EQ(queue.push(6, items), 4);
    EXPECT_EQ(queue.count(), 4);
    EXPECT_EQ(queue.push(1, items), 0);  // full
    int out[10] = {};
    ASSERT_EQ(queue.pop(10, out), 4);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_EQ(queue.pop(10, out), 0);  // empty
    EXPECT_EQ(queue.count(), 0);

    // Wrap around the ring's end: 3 in, 2 out, 3 in straddle slot 3 -> 0.
    EXPECT_EQ(queue.push(3, items), 3);
    EXPECT_EQ(queue.pop(2, out), 2);
    EXPECT_EQ(queue.push(3, items + 3), 3);
    EXPECT_EQ(popAll(queue), (std::vector<int>{12, 13, 14, 15}));
}

TEST(Queue, ZeroAndNegativeCountsChangeNothing) {
    PemThreads::Queue<int> queue(8);
    const int items[2] = {1, 2};
    int out[2] = {-1, -1};
    ASSERT_EQ(queue.push(2, items), 2);
    for (int n : {0, -1, -100}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(queue.push(n, items), 0);
        EXPECT_EQ(queue.pop(n, out), 0);
        EXPECT_EQ(queue.count(), 2);
    }
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(popAll(queue), (std::vector<int>{1, 2}));
}

TEST(Queue, PopIntoNullDropsTheElements) {
    PemThreads::Queue<int> queue(16);
    const std::vector<int> items{1, 2, 3, 4, 5};
    queue.push(5, items.data());
    EXPECT_EQ(queue.pop(queue.count(), nullptr), 5);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(queue.push(5, items.data()), 5);
    EXPECT_EQ(popAll(queue), items);
}

TEST(Queue, CapacityOfOneHoldsOneElement) {
    PemThreads::Queue<int> queue;
    const int items[3] = {7, 8, 9};
    EXPECT_EQ(queue.capacity(), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queue.push(3, items + i), 1);
        EXPECT_EQ(queue.push(1, items), 0);
        EXPECT_EQ(popAll(queue), std::vector<int>{items[i]});
    }
}

TEST(Queue, CapacityThatIsNoPowerOfTwoIsRefused) {
    for (int capacity : {0, -4, 3, 6, 1000}) {
        SCOPED_TRACE(capacity);
        try {
            PemThreads::Queue<int> queue(capacity);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Queue capacity must be a power of two: " + std::to_string(capacity));
        }
    }
    PemThreads::Queue<int> queue(2);
    EXPECT_THROW(queue.assign(queue, 12), std::invalid_argument);
    EXPECT_EQ(queue.capacity(), 2);  // a refused assign leaves the queue as it was
}

// The indices count elements and wrap at 2^32; drive a byte queue past that point and check
// that a batch straddling the wrap, and the count, stay right.
TEST(Queue, IndicesKeepWorkingPastTwoToThe32) {
    constexpr int kCapacity = 1 << 20;
    PemThreads::Queue<uint8_t> queue(kCapacity);
    const std::vector<uint8_t> filler(kCapacity, 0);
    const uint64_t target = (uint64_t{1} << 32) - 3;  // stop 3 elements short of the wrap
    uint64_t moved = 0;
    while (moved < target) {
        const int n = static_cast<int>(std::min<uint64_t>(kCapacity - 5, target - moved));  // odd steps: slots move
        ASSERT_EQ(queue.push(n, filler.data()), n);
        ASSERT_EQ(queue.pop(n, nullptr), n);
        moved += static_cast<uint64_t>(n);
    }
    std::vector<uint8_t> ramp(300);
    std::iota(ramp.begin(), ramp.end(), uint8_t{1});
    ASSERT_EQ(queue.push(300, ramp.data()), 300);  // indices 2^32 - 3 .. 2^32 + 296
    EXPECT_EQ(queue.count(), 300);
    std::vector<uint8_t> out(300);
    ASSERT_EQ(queue.pop(2, out.data()), 2);
    ASSERT_EQ(queue.pop(298, out.data() + 2), 298);
    EXPECT_EQ(out, ramp);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(queue.push(kCapacity, filler.data()), kCapacity);  // the full room is back after the wrap
    EXPECT_EQ(queue.push(1, filler.data()), 0);
}

TEST(Queue, AssignCopiesWhatFitsIntoTheNewCapacity) {
    PemThreads::Queue<int> fresh;
    fresh.assign(fresh, 8);
    EXPECT_EQ(fresh.capacity(), 8);
    EXPECT_EQ(fresh.count(), 0);

    const int items[5] = {1, 2, 3, 4, 5};
    const struct {
        int capacity;
        bool self;
        std::vector<int> expected;
    } kCases[] = {
        {4, true, {1, 2, 3, 4}},  {4, false, {1, 2, 3, 4}},     {16, true, {1, 2, 3, 4, 5}},
        {8, false, {1, 2, 3, 4, 5}}, {1, true, {1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.capacity << (c.self ? " self" : " other"));
        PemThreads::Queue<int> source(8);
        source.push(3, items);
        source.pop(3, nullptr);  // the elements now start at slot 3 and wrap
        source.push(5, items);
        PemThreads::Queue<int> other(2);
        PemThreads::Queue<int>& target = c.self ? source : other;
        target.assign(source, c.capacity);
        EXPECT_EQ(target.capacity(), c.capacity);
        EXPECT_EQ(source.count(), c.self ? static_cast<int>(c.expected.size()) : 5);
        EXPECT_EQ(popAll(target), c.expected);
    }
}

TEST(Queue, SwapExchangesCapacityElementsAndIndices) {
    PemThreads::Queue<int> a(4);
    PemThreads::Queue<int> b(8);
    const int items[3] = {1, 2, 3};
    a.push(3, items);
    a.pop(1, nullptr);
    b.push(1, items + 2);
    a.swap(b);
    EXPECT_EQ(a.capacity(), 8);
    EXPECT_EQ(b.capacity(), 4);
    EXPECT_EQ(b.push(3, items), 2);  // 2 held, 2 free
    EXPECT_EQ(popAll(a), std::vector<int>{3});
    EXPECT_EQ(popAll(b), (std::vector<int>{2, 3, 1, 2}));
}

// Two producers push batches of 3 at once: every element arrives once, each batch in
// consecutive places, in its order.
TEST(Queue, ConcurrentPushesKeepEachBatchTogether) {
    constexpr int kBatches = 20000;
    PemThreads::Queue<int> queue(1 << 17);
    auto produce = [&](int iTag) {
        for (int b = 0; b < kBatches; ++b) {
            const int batch[3] = {iTag + 3 * b, iTag + 3 * b + 1, iTag + 3 * b + 2};
            while (queue.push(3, batch) == 0) PemThreads::Thread::yield();
        }
    };
    std::thread first(produce, 0);
    std::thread second(produce, 1 << 20);
    first.join();
    second.join();
    std::vector<int> out(static_cast<size_t>(queue.count()));
    ASSERT_EQ(queue.pop(static_cast<int>(out.size()), out.data()), 6 * kBatches);
    int next[2] = {0, 1 << 20};
    for (size_t i = 0; i < out.size(); i += 3) {
        const int tag = out[i] >> 20;
        ASSERT_EQ(out[i], next[tag]) << "at " << i;
        ASSERT_EQ(out[i + 1], out[i] + 1);
        ASSERT_EQ(out[i + 2], out[i] + 2);
        next[tag] += 3;
    }
    EXPECT_EQ(next[0], 3 * kBatches);
    EXPECT_EQ(next[1], (1 << 20) + 3 * kBatches);
}

// Four producers and four consumers with varying batch sizes through a small ring: every
// element is delivered exactly once, and each consumer sees each producer's elements in
// the order they were pushed.
TEST(Queue, StressManyProducersAndConsumers) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    const int perProducer = 250000 * kLoadScale;
    PemThreads::Queue<uint32_t> queue(256);
    std::atomic<int> producersLeft{kProducers};
    std::vector<std::vector<uint32_t>> received(kConsumers);

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            uint32_t batch[16];
            int sent = 0;
            for (int round = 0; sent < perProducer; ++round) {
                const int n = std::min(1 + (round * 7 + p) % 16, perProducer - sent);
                for (int i = 0; i < n; ++i) batch[i] = static_cast<uint32_t>(p) << 24 | static_cast<uint32_t>(sent + i);
                for (int done = 0; done < n;) {
                    const int pushed = queue.push(n - done, batch + done);
                    if (pushed == 0) PemThreads::Thread::yield();
                    done += pushed;
                }
                sent += n;
            }
            producersLeft.fetch_sub(1, std::memory_order_release);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<uint32_t>& mine = received[static_cast<size_t>(c)];
            mine.reserve(static_cast<size_t>(perProducer) * kProducers / kConsumers * 2);
            uint32_t batch[16];
            for (int round = 0;; ++round) {
                const int n = queue.pop(1 + (round * 5 + c) % 16, batch);
                mine.insert(mine.end(), batch, batch + n);
                if (n == 0) {
                    if (producersLeft.load(std::memory_order_acquire) == 0 && queue.count() == 0) break;
                    PemThreads::Thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    std::vector<uint8_t> seen(static_cast<size_t>(perProducer) * kProducers, 0);
    size_t total = 0;
    for (const auto& mine : received) {
        int64_t last[kProducers] = {-1, -1, -1, -1};
        for (uint32_t item : mine) {
            const uint32_t p = item >> 24;
            const int64_t seq = item & 0xFFFFFF;
            ASSERT_LT(p, static_cast<uint32_t>(kProducers));
            ASSERT_LT(seq, perProducer);
            ASSERT_GT(seq, last[p]) << "producer " << p << " out of order";
            last[p] = seq;
            ASSERT_EQ(seen[p * static_cast<size_t>(perProducer) + static_cast<size_t>(seq)]++, 0) << "delivered twice";
        }
        total += mine.size();
    }
    EXPECT_EQ(total, seen.size());  // with no duplicates, every element arrived
    EXPECT_EQ(queue.count(), 0);
}

//==== Snapshot

TEST(Snapshot, ReadersPinTheCurrentSlot) {
    PemThreads::Snapshot<std::string> snapshot;
    EXPECT_EQ(snapshot.slots(), 0);
    snapshot.construct(2, "A");
    EXPECT_EQ(snapshot.getSlotCounter(0), 2);
    EXPECT_EQ(snapshot.getSlotCounter(1), 0);
    const std::string* first = snapshot.lockCurrent();
    const std::string* second = snapshot.lockCurrent();
    EXPECT_EQ(*first, "A");
    EXPECT_EQ(first, second);
    EXPECT_EQ(snapshot.getSlotCounter(0), 4);
    snapshot.release(second);
    EXPECT_EQ(snapshot.getSlotCounter(0), 3);
    snapshot.release(first);
    EXPECT_EQ(snapshot.getSlotCounter(0), 2);
}

TEST(Snapshot, ExchangeClaimsAFreeSlotAndTheLastHoldFreesTheOld) {
    cCounted::sLive = 0;
    {
        PemThreads::Snapshot<cCounted> snapshot;
        snapshot.construct(2, cCounted(1));
        EXPECT_EQ(cCounted::sLive, 1);

        const cCounted* old = snapshot.exchange(cCounted(2));
        EXPECT_EQ(old->fValue, 1);
        EXPECT_EQ(snapshot.getSlotCounter(1), 2);  // B claimed slot 1 and is current
        EXPECT_EQ(snapshot.getSlotCounter(0), 2);  // A keeps its "current" hold for the caller
        const cCounted* now = snapshot.lockCurrent();
        EXPECT_EQ(now->fValue, 2);
        snapshot.release(now);
        snapshot.release(old);
        EXPECT_EQ(snapshot.getSlotCounter(0), 0);  // emptied and free
        EXPECT_EQ(snapshot.getSlotCounter(1), 2);
        EXPECT_EQ(cCounted::sLive, 1);             // A destroyed, B lives

        old = snapshot.exchange(cCounted(3));
        EXPECT_EQ(old->fValue, 2);
        EXPECT_EQ(snapshot.getSlotCounter(0), 2);  // C went to slot 0 again
        snapshot.release(old);
        EXPECT_EQ(snapshot.getSlotCounter(1), 0);
        EXPECT_EQ(cCounted::sLive, 1);
    }
    EXPECT_EQ(cCounted::sLive, 0);  // the destructor destroyed the current value
}

TEST(Snapshot, FewerThanTwoSlotsAreRefused) {
    for (int slots : {1, 0, -3}) {
        PemThreads::Snapshot<int> snapshot;
        try {
            snapshot.construct(slots, 5);
            FAIL() << "accepted " << slots;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Snapshot needs at least 2 slots: " + std::to_string(slots));
        }
        EXPECT_EQ(snapshot.slots(), 0);
    }
}

// A reader that holds A keeps it whole through the exchange of B; A goes only when the
// reader lets go, and until then the exchange of C (2 slots) waits.
TEST(Snapshot, ConcurrentReaderHoldsTheOldValueWhileWritersWait) {
    PemThreads::Snapshot<cRecord> snapshot;
    snapshot.construct(2, cRecord(0, 1));
    const cRecord* held = snapshot.lockCurrent();

    const cRecord* displaced = snapshot.exchange(cRecord(0, 2));
    EXPECT_EQ(displaced, held);
    snapshot.release(displaced);  // the "current" hold of A goes; the reader's stays
    EXPECT_EQ(snapshot.getSlotCounter(0), 2);
    EXPECT_TRUE(held->isWhole());
    EXPECT_EQ(held->fSeq, 1u);

    std::atomic<bool> exchanged{false};
    std::thread writer([&] {
        snapshot.release(snapshot.exchange(cRecord(0, 3)));
        exchanged.store(true);
    });
    PemThreads::Thread::sleep(50);
    EXPECT_FALSE(exchanged.load());  // no free slot while the reader holds A
    EXPECT_TRUE(held->isWhole());
    snapshot.release(held);
    writer.join();
    EXPECT_TRUE(exchanged.load());
    const cRecord* now = snapshot.lockCurrent();
    EXPECT_EQ(now->fSeq, 3u);
    snapshot.release(now);
}

// Readers and writers at once, for 2, 3 and 4 slots: every value a reader pins is whole and
// was published. (A reader may pin a value a moment before its writer makes it current, so
// successive reads need not be in publication order.)
TEST(Snapshot, StressReadersAlwaysSeeWholeValues) {
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    const int perWriter = 20000 * kLoadScale;
    for (int slots : {2, 3, 4}) {
        SCOPED_TRACE(slots);
        PemThreads::Snapshot<cRecord> snapshot;
        snapshot.construct(slots, cRecord(0, 0));
        std::atomic<int> writersLeft{kWriters};
        std::atomic<int> torn{0};
        std::atomic<int> unknown{0};
        std::atomic<int64_t> reads{0};
        std::atomic<int> readersStarted{0};  // writers wait for every reader, so a loaded machine still overlaps them
        std::vector<std::thread> threads;
        for (int w = 1; w <= kWriters; ++w) {
            threads.emplace_back([&, w] {
                while (readersStarted.load() < kReaders) PemThreads::Thread::yield();
                for (int seq = 1; seq <= perWriter; ++seq) snapshot.release(snapshot.exchange(cRecord(w, seq)));
                writersLeft.fetch_sub(1);
            });
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&] {
                int64_t count = 0;
                readersStarted.fetch_add(1);
                while (writersLeft.load() > 0) {
                    const cRecord* value = snapshot.lockCurrent();
                    if (!value->isWhole()) torn.fetch_add(1);
                    if (value->fWriter > kWriters || value->fSeq > static_cast<uint64_t>(perWriter)) unknown.fetch_add(1);
                    snapshot.release(value);
                    if (++count % 8 == 0) PemThreads::Thread::yield();  // with 2 slots, let writers find the old slot free
                }
                reads.fetch_add(count);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(unknown.load(), 0);
        EXPECT_GT(reads.load(), 0);
        int readable = 0;
        for (int i = 0; i < slots; ++i) readable += snapshot.getSlotCounter(i) >= 2 ? 1 : 0;
        EXPECT_EQ(readable, 1);  // every displaced value was freed; only the current one lives
    }
}
