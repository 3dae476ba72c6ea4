// Lock-free hand-over between threads: PemThreads::Queue, a bounded ring with any number of
// producers and consumers, and PemThreads::Snapshot, one value kept in a few slots so that
// readers always see a whole value while writers replace it.
// Threads: push/pop, lockCurrent/release and exchange from any thread, lock-free, no
// allocation (audio thread safe); constructors, construct, assign and swap are set-up only.
#pragma once

#include "PemThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace PemThreads {

namespace detail {
// Refuses a queue capacity that is not a power of two (the ring masks its indices).
[[noreturn]] void throwBadQueueCapacity(int iCapacity);
// Refuses a snapshot of fewer than 2 slots (a writer could never find a free slot).
[[noreturn]] void throwBadSnapshotSlots(int iSlots);

constexpr size_t kCacheLine = 64;
} // namespace detail

//==== Queue ====

// Bounded ring of plain records (copied bytewise, never constructed or destroyed by the
// queue). push and pop move as many elements as fit, or as are there, and return the count;
// they never wait for room or data, nor for each other.
//
// Indices count elements since the queue was made and wrap at 2^32; element k lives in slot
// k & (capacity - 1). Always: pop commit <= pop reservation <= push commit <= push
// reservation <= pop commit + capacity. A side reserves a range by compare-and-swap, copies
// without a lock, and commits ranges strictly in reservation order, so consumers never see a
// slot being filled and producers never reuse a slot being read. A range finished before an
// earlier one is left marked as done; whoever finishes the earlier range commits both, so a
// thread that is descheduled mid-copy holds up only the visibility of later ranges.
template <typename T>
class Queue {
    static_assert(std::is_trivially_copyable_v<T>, "Queue elements are copied bytewise");

public:
    Queue() : Queue(1) {}
    explicit Queue(int iCapacity);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    //==== any thread: lock-free, no allocation
    // Appends up to iCount elements, as many as there is room for; returns how many.
    int push(int iCount, const T* iItems);
    // Removes up to iCount of the oldest elements into oItems (dropped when null); returns how many.
    int pop(int iCount, T* oItems);
    // Elements available to consumers now; a moment's view, stale at once under traffic.
    int count() const;
    int capacity() const { return fCapacity; }

    //==== set-up only: no other thread may use either queue
    // Becomes a queue of iCapacity holding the elements available in iSource (the oldest
    // that fit, in order); iSource may be this queue.
    void assign(const Queue& iSource, int iCapacity);
    void swap(Queue& ioOther);

private:
    int32_t fCapacity;
    T* fItems;
    // Per slot and side: a range that starts at this slot is copied and waits for its
    // commit: kDone | its end index (low 31 bits); 0 otherwise.
    std::atomic<uint32_t>* fPushDone;
    std::atomic<uint32_t>* fPopDone;
    alignas(detail::kCacheLine) std::atomic<uint32_t> fPopReserve{0};
    std::atomic<uint32_t> fPushCommitSeen{0};  // consumers' last view of the push commit
    alignas(detail::kCacheLine) std::atomic<uint32_t> fPushCommit{0};
    alignas(detail::kCacheLine) std::atomic<uint32_t> fPopCommit{0};
    alignas(detail::kCacheLine) std::atomic<uint32_t> fPushReserve{0};  // the class's alignment pads this line
    std::atomic<uint32_t> fPopCommitSeen{0};  // producers' last view of the pop commit

    static constexpr uint32_t kDone = 0x80000000u;

    // Copies n elements between the ring (from index iFirst on) and a flat array.
    void copyIn(uint32_t iFirst, const T* iFrom, int iCount);
    void copyOut(uint32_t iFirst, T* iTo, int iCount) const;
    // Reserves up to iCount elements for one side, from its reservation index to the other
    // side's commit plus iOffset; returns the count (0: none) and the first index.
    int reserve(std::atomic<uint32_t>& ioReserve, std::atomic<uint32_t>& ioSeen, const std::atomic<uint32_t>& iOtherCommit,
                uint32_t iOffset, int iCount, uint32_t& oFirst);
    // Commits the copied range [iFirst, iEnd) of one side, and every done range after it.
    void commit(std::atomic<uint32_t>& ioCommit, std::atomic<uint32_t>* ioDone, uint32_t iFirst, uint32_t iEnd);
    static std::atomic<uint32_t>* makeMarks(int iCapacity);
};

//==== Snapshot ====

// One value in N slots. A slot's counter: 0 free; 1 being filled by a writer or emptied
// by its last holder; 2 or more readable = 1, +1 while current, +1 per reader holding it.
// Every lockCurrent is paired with one release; every exchange with one release of the
// pointer it returned.
template <typename T>
class Snapshot {
public:
    Snapshot() = default;
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Set-up, once: iSlots >= 2 slots, slot 0 holding a copy of iInitial as the current value.
    void construct(int iSlots, const T& iInitial);

    //==== any thread: lock-free, no allocation (exchange copies T: allocation-free only if T's copy is)
    // Pins the current slot and returns its value; never waits for writers.
    const T* lockCurrent();
    // Drops one hold on the slot of iValue; the last hold destroys the value and frees the slot.
    void release(const T* iValue);
    // Publishes a copy of iValue as current and returns the displaced value, still holding
    // its "current" hold for the caller to release. Waits (yielding) while no slot is free,
    // that is while readers still hold every other slot.
    const T* exchange(const T& iValue);

    int slots() const { return fSlots; }
    // The counter of one slot (diagnostics and tests).
    int32_t getSlotCounter(int iSlot) const { return fCounters[iSlot].load(std::memory_order_acquire); }

private:
    int32_t fSlots = 0;
    T* fValues = nullptr;
    std::atomic<int32_t>* fCounters = nullptr;
    std::atomic<int32_t> fCurrent{0};
    std::atomic<int32_t> fLastClaimed{0};

    int slotOf(const T* iValue) const { return static_cast<int>(iValue - fValues); }
};

//==== implementation details below ====

template <typename T>
std::atomic<uint32_t>* Queue<T>::makeMarks(int iCapacity) {
    return new std::atomic<uint32_t>[static_cast<size_t>(iCapacity)]();  // every mark 0
}

template <typename T>
Queue<T>::Queue(int iCapacity) : fCapacity(iCapacity), fItems(nullptr), fPushDone(nullptr), fPopDone(nullptr) {
    if (iCapacity < 1 || (iCapacity & (iCapacity - 1)) != 0) detail::throwBadQueueCapacity(iCapacity);
    const auto size = static_cast<size_t>(iCapacity);
    fItems = std::allocator<T>().allocate(size);
    try {
        fPushDone = makeMarks(iCapacity);
        fPopDone = makeMarks(iCapacity);
    } catch (...) {
        delete[] fPushDone;
        std::allocator<T>().deallocate(fItems, size);
        throw;
    }
}

template <typename T>
Queue<T>::~Queue() {
    delete[] fPopDone;
    delete[] fPushDone;
    std::allocator<T>().deallocate(fItems, static_cast<size_t>(fCapacity));
}

template <typename T>
void Queue<T>::copyIn(uint32_t iFirst, const T* iFrom, int iCount) {
    const uint32_t slot = iFirst & static_cast<uint32_t>(fCapacity - 1);
    const int head = std::min(iCount, fCapacity - static_cast<int>(slot));  // up to the ring's end
    std::memcpy(static_cast<void*>(fItems + slot), iFrom, sizeof(T) * static_cast<size_t>(head));
    std::memcpy(static_cast<void*>(fItems), iFrom + head, sizeof(T) * static_cast<size_t>(iCount - head));
}

template <typename T>
void Queue<T>::copyOut(uint32_t iFirst, T* iTo, int iCount) const {
    const uint32_t slot = iFirst & static_cast<uint32_t>(fCapacity - 1);
    const int head = std::min(iCount, fCapacity - static_cast<int>(slot));
    std::memcpy(static_cast<void*>(iTo), fItems + slot, sizeof(T) * static_cast<size_t>(head));
    std::memcpy(static_cast<void*>(iTo + head), fItems, sizeof(T) * static_cast<size_t>(iCount - head));
}

template <typename T>
void Queue<T>::commit(std::atomic<uint32_t>& ioCommit, std::atomic<uint32_t>* ioDone, uint32_t iFirst, uint32_t iEnd) {
    const uint32_t mask = static_cast<uint32_t>(fCapacity - 1);
    // Only the owner of the range that starts at the commit index may move the commit; a
    // range's owner is its copier until it marks the range done, then whoever claims the mark.
    uint32_t at = iFirst;
    if (ioCommit.compare_exchange_strong(at, iEnd, std::memory_order_seq_cst)) {
        at = iEnd;  // we were next in line: no mark needed
    } else {
        ioDone[iFirst & mask].store(kDone | (iEnd & ~kDone), std::memory_order_seq_cst);
        at = ioCommit.load(std::memory_order_seq_cst);
    }
    // Commit the done ranges that follow. The marks and the commit index are seq_cst: a
    // thread that marks its range and then reads the commit, and one that moves the commit
    // and then reads the mark, cannot both miss the other, so no done range is left behind.
    for (;;) {
        uint32_t mark = ioDone[at & mask].load(std::memory_order_seq_cst);
        // A mark for the range at `at` ends 1..capacity beyond it; anything else is a range
        // of a later lap (seen through a stale `at`), or none. Marks are cleared when claimed,
        // so a mark never outlives its range.
        const uint32_t length = (mark - at) & ~kDone;
        if ((mark & kDone) == 0 || length - 1u >= static_cast<uint32_t>(fCapacity)) return;
        if (!ioDone[at & mask].compare_exchange_strong(mark, 0, std::memory_order_seq_cst)) {
            at = ioCommit.load(std::memory_order_seq_cst);  // another thread claimed it
            continue;
        }
        at += length;
        ioCommit.store(at, std::memory_order_seq_cst);
    }
}

template <typename T>
int Queue<T>::reserve(std::atomic<uint32_t>& ioReserve, std::atomic<uint32_t>& ioSeen,
                      const std::atomic<uint32_t>& iOtherCommit, uint32_t iOffset, int iCount, uint32_t& oFirst) {
    const uint32_t capacity = static_cast<uint32_t>(fCapacity);
    const uint32_t wanted = static_cast<uint32_t>(iCount);
    uint32_t first = ioReserve.load(std::memory_order_relaxed);
    // The other side's commit as some thread of this side last read it: never ahead of the
    // real one, and on this side's own cache line. The acquire chain (commit -> seen -> us)
    // orders the other side's copies before ours, as reading the commit itself would.
    uint32_t limit = ioSeen.load(std::memory_order_acquire) + iOffset;
    bool fresh = false;
    for (;;) {
        const uint32_t available = limit - first;
        if (available > capacity || available < wanted) {
            if (!fresh) {
                const uint32_t commit = iOtherCommit.load(std::memory_order_acquire);
                ioSeen.store(commit, std::memory_order_release);
                limit = commit + iOffset;
                fresh = true;
                continue;
            }
            if (available > capacity) {
                // Our reservation index is stale (or older than the limit): read both again.
                first = ioReserve.load(std::memory_order_relaxed);
                fresh = false;
                continue;
            }
        }
        const uint32_t n = std::min(wanted, available);
        if (n == 0) return 0;
        if (ioReserve.compare_exchange_weak(first, first + n, std::memory_order_relaxed, std::memory_order_relaxed)) {
            oFirst = first;
            return static_cast<int>(n);
        }
        fresh = false;  // first now holds another thread's reservation: count again
    }
}

template <typename T>
int Queue<T>::push(int iCount, const T* iItems) {
    if (iCount <= 0) return 0;
    // Room: up to the pop commit plus the capacity, so a slot is reused only after the
    // consumer that took it has copied it out.
    uint32_t first = 0;
    const int n = reserve(fPushReserve, fPopCommitSeen, fPopCommit, static_cast<uint32_t>(fCapacity), iCount, first);
    if (n == 0) return 0;
    copyIn(first, iItems, n);
    commit(fPushCommit, fPushDone, first, first + static_cast<uint32_t>(n));
    return n;
}

template <typename T>
int Queue<T>::pop(int iCount, T* oItems) {
    if (iCount <= 0) return 0;
    // Available: up to the push commit, so a slot is read only after its producer filled it.
    uint32_t first = 0;
    const int n = reserve(fPopReserve, fPushCommitSeen, fPushCommit, 0, iCount, first);
    if (n == 0) return 0;
    if (oItems) copyOut(first, oItems, n);
    commit(fPopCommit, fPopDone, first, first + static_cast<uint32_t>(n));
    return n;
}

template <typename T>
int Queue<T>::count() const {
    const uint32_t first = fPopReserve.load(std::memory_order_acquire);
    const int32_t n = static_cast<int32_t>(fPushCommit.load(std::memory_order_acquire) - first);
    return std::max(n, 0);
}

template <typename T>
void Queue<T>::assign(const Queue& iSource, int iCapacity) {
    Queue local(iCapacity);
    const uint32_t end = iSource.fPushCommit.load(std::memory_order_acquire);
    for (uint32_t index = iSource.fPopReserve.load(std::memory_order_acquire); index != end; ++index) {
        if (local.push(1, iSource.fItems + (index & static_cast<uint32_t>(iSource.fCapacity - 1))) == 0) break;
    }
    swap(local);  // local now holds the old storage and frees it
}

template <typename T>
void Queue<T>::swap(Queue& ioOther) {
    std::swap(fCapacity, ioOther.fCapacity);
    std::swap(fItems, ioOther.fItems);
    std::swap(fPushDone, ioOther.fPushDone);
    std::swap(fPopDone, ioOther.fPopDone);
    auto exchange = [](std::atomic<uint32_t>& a, std::atomic<uint32_t>& b) {
        b.store(a.exchange(b.load(std::memory_order_acquire), std::memory_order_acq_rel), std::memory_order_release);
    };
    exchange(fPopReserve, ioOther.fPopReserve);
    exchange(fPushCommit, ioOther.fPushCommit);
    exchange(fPopCommit, ioOther.fPopCommit);
    exchange(fPushReserve, ioOther.fPushReserve);
    exchange(fPushCommitSeen, ioOther.fPushCommitSeen);
    exchange(fPopCommitSeen, ioOther.fPopCommitSeen);
}

template <typename T>
void Snapshot<T>::construct(int iSlots, const T& iInitial) {
    if (iSlots < 2) detail::throwBadSnapshotSlots(iSlots);
    std::allocator<T> allocator;
    T* values = allocator.allocate(static_cast<size_t>(iSlots));
    std::atomic<int32_t>* counters = nullptr;
    try {
        counters = new std::atomic<int32_t>[static_cast<size_t>(iSlots)];
        ::new (static_cast<void*>(values)) T(iInitial);
    } catch (...) {
        delete[] counters;
        allocator.deallocate(values, static_cast<size_t>(iSlots));
        throw;
    }
    for (int i = 0; i < iSlots; ++i) counters[i].store(0, std::memory_order_relaxed);
    counters[0].store(2, std::memory_order_relaxed);  // readable and current
    fValues = values;
    fCounters = counters;
    fCurrent.store(0, std::memory_order_relaxed);
    fLastClaimed.store(0, std::memory_order_relaxed);
    fSlots = iSlots;  // other threads get the snapshot through the owner's own hand-over
}

template <typename T>
Snapshot<T>::~Snapshot() {
    if (fSlots == 0) return;
    // No thread is active: a value lives in every slot that is readable (the current one,
    // and any the owner failed to release).
    for (int i = 0; i < fSlots; ++i) {
        if (fCounters[i].load(std::memory_order_acquire) >= 2) std::destroy_at(fValues + i);
    }
    delete[] fCounters;
    std::allocator<T>().deallocate(fValues, static_cast<size_t>(fSlots));
}

template <typename T>
const T* Snapshot<T>::lockCurrent() {
    for (;;) {
        const int slot = fCurrent.load(std::memory_order_acquire);
        int32_t counter = fCounters[slot].load(std::memory_order_relaxed);
        // Below 2 the slot has just been replaced and its last hold is going: look again.
        // No yield: that window is a writer's few instructions between publishing and release.
        if (counter < 2) continue;
        // The acquire pairs with the writer's release of 2: the value is completely written.
        if (fCounters[slot].compare_exchange_weak(counter, counter + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
            return fValues + slot;
    }
}

template <typename T>
void Snapshot<T>::release(const T* iValue) {
    const int slot = slotOf(iValue);
    // Release: our reads of the value are done before the hold goes. Acquire: the last
    // holder sees every other holder's reads done before it destroys the value.
    if (fCounters[slot].fetch_sub(1, std::memory_order_acq_rel) - 1 == 1) {
        std::destroy_at(fValues + slot);
        fCounters[slot].store(0, std::memory_order_release);  // free for the next writer
    }
}

template <typename T>
const T* Snapshot<T>::exchange(const T& iValue) {
    int start = fLastClaimed.load(std::memory_order_relaxed) + 2;
    if (start >= fSlots) start = 0;
    int slot = start;
    for (;;) {
        int32_t expected = 0;
        // The acquire pairs with the release that freed the slot: the old value is gone.
        if (fCounters[slot].compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
            break;
        if (++slot == fSlots) slot = 0;
        if (slot == start) Thread::yield();  // every slot is held by readers: let them finish
    }
    fLastClaimed.store(slot, std::memory_order_relaxed);
    try {
        ::new (static_cast<void*>(fValues + slot)) T(iValue);
    } catch (...) {
        fCounters[slot].store(0, std::memory_order_release);  // the slot stays free, the old value current
        throw;
    }
    fCounters[slot].store(2, std::memory_order_release);  // readable and current
    const int previous = fCurrent.exchange(slot, std::memory_order_acq_rel);
    return fValues + previous;
}

} // namespace PemThreads
