// Model store: named objects, dense ids in creation order. Invariant: nothing is deleted,
// so an id names one object for the store's life; keep ids, not pointers. Each object's
// kind and float value share one atomic word, so a float is read and written with a plain
// load or store; a string value lives in a two-slot snapshot (lock-free) that the word
// points to by its kind. A set reads an object's listener lists without a lock (adding and
// removing listeners change single entries; a removal waits for the sets that may have read
// the entry), and queued notices travel through one lock-free queue per observer handle.
#include "Model.h"

#include "LogUtils.h"
#include "PemLockFree.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace Model {

namespace {

constexpr const char* kStoreFull = "createObject() model store full (raise MaxModelObjects)";
constexpr const char* kNoFreeItems = "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)";
constexpr int32_t kQueuedCapacity = 16384;  // smallest power of two above the item count
constexpr int32_t kValueTextChars = 63;

// One step of a wait for another thread (a listener's remover or a relation rewrite; the audio
// thread never waits): spin briefly, then yield, then sleep. Yielding alone can keep a core
// from the very thread waited for when there are more busy threads than cores; a sleep gives
// it up.
void waitStep(int64_t iRound) {
    if (iRound < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (iRound < 128) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

} // namespace

//==== strings ====

class iRefCounted {
public:
    virtual ~iRefCounted() = default;
    virtual bool operator==(const iRefCounted& iOther) const = 0;
    virtual void incRef() = 0;
    virtual void decRef() = 0;
};

class iString : public iRefCounted {
public:
    virtual int32_t getStringSize() const = 0;
    virtual int32_t getStringData(char* oBuffer, int32_t iMax) const = 0;
    virtual void getStringData(std::string& oText) const = 0;
};

class cString final : public iString {
public:
    cString(const char* iData, int32_t iLength) : fBytes(iData, iData + iLength) {}

    bool operator==(const iRefCounted& iOther) const override {
        const auto* other = dynamic_cast<const cString*>(&iOther);
        return other != nullptr && other->fBytes == fBytes;
    }
    void incRef() override { fCount.fetch_add(1, std::memory_order_relaxed); }
    void decRef() override {
        if (fCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t getStringSize() const override { return static_cast<int32_t>(fBytes.size()); }
    int32_t getStringData(char* oBuffer, int32_t iMax) const override {
        const int32_t n = std::min(getStringSize(), iMax);
        if (n <= 0) return 0;
        std::memcpy(oBuffer, fBytes.data(), static_cast<size_t>(n));
        return n;
    }
    // Every byte, less the terminating zero of a text: binary values (arrays of integers,
    // event records) hold zeros anywhere and must come back whole.
    void getStringData(std::string& oText) const override {
        const auto zero = std::find(fBytes.begin(), fBytes.end(), '\0');
        const bool text = zero != fBytes.end() && zero + 1 == fBytes.end();
        oText.assign(fBytes.begin(), text ? zero : fBytes.end());
    }

private:
    std::atomic<int32_t> fCount{0};
    std::vector<char> fBytes;
};

namespace {

// The two shared constants: made once per process, their counts never reach 0.
cString* nullString() {
    static cString* const sString = [] {
        auto* s = new cString(nullptr, 0);
        s->incRef();
        return s;
    }();
    return sString;
}

cString* emptyString() {
    static cString* const sString = [] {
        const char zero = 0;
        auto* s = new cString(&zero, 1);
        s->incRef();
        return s;
    }();
    return sString;
}

} // namespace

//==== values ====

// One value: a float or a counted reference to a string. Copying a string takes a reference.
class cValue {
public:
    cValue() noexcept : fFloat(0.0f), fIsString(false) {}
    explicit cValue(float iValue) noexcept : fFloat(iValue), fIsString(false) {}
    explicit cValue(iString* iString) noexcept : fString(iString), fIsString(true) { fString->incRef(); }
    cValue(const cValue& iOther) noexcept : fIsString(iOther.fIsString) {
        if (fIsString) {
            fString = iOther.fString;
            fString->incRef();
        } else {
            fFloat = iOther.fFloat;
        }
    }
    cValue& operator=(const cValue& iOther) noexcept {
        if (this == &iOther) return *this;
        if (iOther.fIsString) iOther.fString->incRef();
        if (fIsString) fString->decRef();
        fIsString = iOther.fIsString;
        if (fIsString)
            fString = iOther.fString;
        else
            fFloat = iOther.fFloat;
        return *this;
    }
    ~cValue() {
        if (fIsString) fString->decRef();
    }

    bool equals(const cValue& iOther) const {
        if (fIsString != iOther.fIsString) return false;
        if (fIsString) return fString == iOther.fString || *fString == *iOther.fString;
        return fFloat == iOther.fFloat;  // a NaN never equals anything
    }

    union {
        float fFloat;
        iString* fString;
    };
    bool fIsString;
};

namespace {

// "%g" of a float; for a string its byte count, a blank and its first bytes, cut to 63
// characters and ending at the first zero byte.
std::string valueText(const cValue& iValue) {
    char buffer[kValueTextChars + 1];
    if (!iValue.fIsString) {
        std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(iValue.fFloat));
        return buffer;
    }
    std::string text = std::to_string(iValue.fString->getStringSize()) + " ";
    char bytes[kValueTextChars];
    const int32_t n = iValue.fString->getStringData(bytes, kValueTextChars);
    text.append(bytes, static_cast<size_t>(n));
    text = text.substr(0, std::min(text.find('\0'), static_cast<size_t>(kValueTextChars)));
    return text;
}

} // namespace

//==== notification data ====

class cInternalDataPerObserver;

// One registered listener. fState counts, in one word, what still holds the item besides its
// list entry, so that whichever of a removal and a delivery lets go of it last gives it back
// to the free list, decided in one atomic step:
// - pending: a notice of it waits in its handle's queue;
// - removed: it has been removed; no set makes it pending again and no call of it begins;
// - removers: removals still at work on it (the one that removed it waits for the sets that
//   may have read its entry, and every removal of it waits for the calls under way), and
//   removals made from inside a call of it, until that call has ended;
// - deliveries: calls of its observer under way in a flush, each counted, nested on one
//   thread or at once on several: a removal on another thread waits until the last of them
//   has returned, so the observer may be destroyed as soon as removeListener returns. A direct
//   call runs inside a set, which the object's reader counts cover (see cListenerReaders).
// An item goes back to the free list when its state falls to removed alone. A removed item held
// by a removal or a call is counted in its object (cStoreValueItem::fRemovedHeld) until the
// last of them lets go: a pending notice alone holds no call, and a flush takes the notice of
// a removed item without a delivery, so only these may still be under a call.
// One cache line each: the audio thread's flush and a message thread adding and removing
// other listeners of the same handle do not write to one line.
struct alignas(64) cNotificationItem {
    static constexpr uint32_t kPending = 1;
    static constexpr uint32_t kRemoved = 2;
    static constexpr uint32_t kRemover = 1u << 2;     // bits 2 to 15 count the removers
    static constexpr uint32_t kDelivery = 1u << 16;   // bits 16 to 31 count the calls under way

    static uint32_t deliveries(uint32_t iState) { return iState / kDelivery; }
    // Removed, and held by a removal or a call (beyond a pending notice).
    static bool heldRemoved(uint32_t iState) {
        return (iState & kRemoved) != 0 && (iState & ~(kRemoved | kPending)) != 0;
    }

    std::atomic<int32_t> fEnabled{1};
    std::atomic<uint32_t> fState{0};
    std::atomic<int32_t> fId{-1};
    std::atomic<int32_t> fUserId{0};
    std::atomic<iObserver*> fObserver{nullptr};
    cInternalDataPerObserver* fHandle = nullptr;
    std::atomic<uint32_t> fNextFree{0};  // on the free list: the next free item, as its index + 1
    // The object a removed item listened to (its id is -1 by then), until it is free again: a
    // later removal of its key, which finds the listener gone or added again, still waits for
    // its calls under way.
    std::atomic<int32_t> fRemovedFrom{-1};

    void clear() {
        fEnabled.store(1, std::memory_order_relaxed);
        fId.store(-1, std::memory_order_relaxed);
        fUserId.store(0, std::memory_order_relaxed);
        fObserver.store(nullptr, std::memory_order_relaxed);
        fRemovedFrom.store(-1, std::memory_order_relaxed);
        fState.store(0, std::memory_order_release);
    }
};

// Room for a fixed number of elements, reserved at once and each constructed only when it is
// first used: room never used is never written, so its pages are never touched. A store
// reserves far more objects than a product makes, a handle far more listener items than most
// owners take, and at boot every page touched costs a fault.
template <typename T>
class cLazyRoom {
public:
    explicit cLazyRoom(size_t iCapacity)
        : fRoom(static_cast<T*>(::operator new(sizeof(T) * iCapacity, std::align_val_t{alignof(T)}))) {}
    ~cLazyRoom() {
        for (size_t i = fMade.load(std::memory_order_acquire); i-- > 0;) fRoom[i].~T();
        ::operator delete(fRoom, std::align_val_t{alignof(T)});
    }
    cLazyRoom(const cLazyRoom&) = delete;
    cLazyRoom& operator=(const cLazyRoom&) = delete;

    T& operator[](size_t iIndex) const { return fRoom[iIndex]; }
    T* data() const { return fRoom; }
    // Constructs the element iIndex, the next one not made yet (one thread at a time).
    T& make(size_t iIndex) {
        T* element = new (fRoom + iIndex) T();
        fMade.store(iIndex + 1, std::memory_order_release);
        return *element;
    }
    // Elements 0 .. made() - 1 are constructed.
    size_t made() const { return fMade.load(std::memory_order_acquire); }

private:
    T* const fRoom;
    std::atomic<size_t> fMade{0};
};

class cStore;

// The free items of a handle: a stack linked through the items, pushed and popped with one
// compare-and-swap and no lock, so that neither adding nor removing a listener ever holds up
// a flush (which gives items back from the audio thread) and no flush holds them up. The
// head is the top item's index + 1 (0: empty) under a tag that every change counts up, so
// that a head popped and pushed again meanwhile is not mistaken for the one that was read.
// Items never used yet are not on the stack: once it is empty the next one is made, so items
// are taken in item order until the first comes back.
class cFreeItems {
public:
    cFreeItems(cInternalDataPerObserver* iHandle, int32_t iCount)
        : fHandle(iHandle), fItems(static_cast<size_t>(iCount)), fCount(iCount) {}

    // Any thread; null when no item is free.
    cNotificationItem* pop() {
        uint64_t head = fHead.load(std::memory_order_acquire);
        for (;;) {
            const auto top = static_cast<uint32_t>(head);
            if (top == 0) return makeItem();
            cNotificationItem* item = &fItems[top - 1];
            const uint32_t next = item->fNextFree.load(std::memory_order_relaxed);
            if (fHead.compare_exchange_weak(head, retagged(head, next), std::memory_order_acquire,
                                            std::memory_order_acquire))
                return item;
        }
    }

    // Any thread; the item's fields are written before it can be taken again.
    void push(cNotificationItem* iItem) {
        const auto index = static_cast<uint32_t>(iItem - fItems.data()) + 1;
        uint64_t head = fHead.load(std::memory_order_relaxed);
        do {
            iItem->fNextFree.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
        } while (!fHead.compare_exchange_weak(head, retagged(head, index), std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    // The items made so far, 0 .. made() - 1 (while no other thread adds listeners).
    int32_t made() const { return static_cast<int32_t>(fItems.made()); }
    cNotificationItem& operator[](int32_t iIndex) const { return fItems[static_cast<size_t>(iIndex)]; }

private:
    static uint64_t retagged(uint64_t iHead, uint32_t iTop) {
        return ((iHead >> 32) + 1) << 32 | iTop;
    }

    cNotificationItem* makeItem() {
        const std::lock_guard<std::mutex> lock(fMakeLock);  // threads adding listeners only
        const size_t next = fItems.made();
        if (next >= static_cast<size_t>(fCount)) return nullptr;
        cNotificationItem& item = fItems.make(next);
        item.fHandle = fHandle;
        return &item;
    }

    cInternalDataPerObserver* const fHandle;
    cLazyRoom<cNotificationItem> fItems;
    const int32_t fCount;
    alignas(64) std::atomic<uint64_t> fHead{0};  // written by whoever adds or removes: a line of its own
    alignas(64) std::mutex fMakeLock;
};

class cInternalDataPerObserver final : public iObserverHandle {
public:
    cInternalDataPerObserver(cStore* iStore, iObserver* iDefault, bool iQueued)
        : fStore(iStore), fDefaultObserver(iDefault), fQueued(iQueued),
          fFree(this, kMaxListenersPerHandle), fQueue(iQueued ? kQueuedCapacity : 1),
          fBatch(new cNotificationItem*[kMaxListenersPerHandle]) {}
    ~cInternalDataPerObserver() override;

    cStore* const fStore;
    iObserver* const fDefaultObserver;
    const bool fQueued;
    cFreeItems fFree;  // and the items themselves
    // Pushed by the setters, emptied by the flushes, both without a lock: no two flushes
    // take the same notice.
    PemThreads::Queue<cNotificationItem*> fQueue;
    std::unique_ptr<cNotificationItem*[]> fBatch;
    std::atomic<bool> fBatchBusy{false};
    // Flushes of this handle under way on any thread. The handle's end waits until those on
    // other threads have left; those on its own thread are inside the call it goes in.
    std::atomic<int32_t> fFlushes{0};
    // Calls of its listeners under way on any thread, direct or in a flush, whose listener was
    // removed inside them, on their own thread: each holds the removed item until it ends, then
    // lets go of it and, last, of this count. The handle's end waits for those on other threads
    // (its own removals wait for the other calls of its listeners there).
    std::atomic<int32_t> fHoldingCalls{0};
    // Its holders, to be read while a flush is counted: none left means the handle's end has
    // begun, on whatever thread, and a flush then begins no further call. Set once, at its
    // connection.
    std::weak_ptr<cInternalDataPerObserver> fSelf;

    // Any thread, without a lock: an item whose state fell to removed alone.
    void recycle(cNotificationItem* iItem) {
        iItem->clear();
        iItem->fHandle = this;
        fFree.push(iItem);
    }
};

namespace {

void letGo(cNotificationItem* iItem, uint32_t iHold);
void letGoOfCall(cNotificationItem* iItem, uint32_t iHold, bool iRemoved);

// One call of an item's observer under way on this thread; the calls of one thread nest,
// innermost first (an observer may flush its own handle or another, or set an object with
// direct listeners). A removal made on this thread from inside one of them does not wait for
// the listener's calls: it hands its hold on the item to the outermost of them, so the item
// goes back to the free list, and its handle's end on another thread returns, only once that
// call has ended. A queued call's delivery is counted in the item and ends with the frame.
struct cDeliveryFrame {
    static thread_local cDeliveryFrame* tTop;
    cNotificationItem* fItem;  // null once the item's handle has gone (see its destructor)
    const int32_t fId;         // the listener's key as the call began
    const int32_t fUserId;
    iObserver* const fObserver;
    const bool fCounted;
    uint32_t fRemovals = 0;  // holds handed over by removals on this thread
    cDeliveryFrame* const fOuter;
    cDeliveryFrame(cNotificationItem* iItem, int32_t iId, int32_t iUserId, iObserver* iObserver, bool iCounted)
        : fItem(iItem), fId(iId), fUserId(iUserId), fObserver(iObserver), fCounted(iCounted), fOuter(tTop) {
        tTop = this;
    }
    ~cDeliveryFrame() {
        tTop = fOuter;
        release();
    }
    // A removal on this thread hands its hold to this call.
    void takeRemoval() {
        if (fRemovals++ == 0) fItem->fHandle->fHoldingCalls.fetch_add(1, std::memory_order_acq_rel);
    }
    // Lets go of what this call holds of the item, at its end or as the item's handle goes.
    void release() {
        const uint32_t hold = (fCounted ? cNotificationItem::kDelivery : 0) + fRemovals * cNotificationItem::kRemover;
        if (fItem != nullptr && hold != 0) letGoOfCall(fItem, hold, fRemovals != 0);
        fItem = nullptr;
    }
    cDeliveryFrame(const cDeliveryFrame&) = delete;
    cDeliveryFrame& operator=(const cDeliveryFrame&) = delete;
};
thread_local cDeliveryFrame* cDeliveryFrame::tTop = nullptr;

// The outermost call of the item under way on this thread, or null.
cDeliveryFrame* outermostCallOnThisThread(const cNotificationItem* iItem) {
    cDeliveryFrame* outermost = nullptr;
    for (cDeliveryFrame* f = cDeliveryFrame::tTop; f != nullptr; f = f->fOuter)
        if (f->fItem == iItem) outermost = f;
    return outermost;
}

// Whether this thread is inside a call of a listener with this key (a null observer: any).
bool isCallingOnThisThread(const cInternalDataPerObserver* iHandle, int32_t iId, int32_t iUserId,
                           const iObserver* iObserver) {
    for (const cDeliveryFrame* f = cDeliveryFrame::tTop; f != nullptr; f = f->fOuter) {
        if (f->fItem != nullptr && f->fItem->fHandle == iHandle && f->fId == iId && f->fUserId == iUserId &&
            (iObserver == nullptr || f->fObserver == iObserver))
            return true;
    }
    return false;
}

// Returns once no flush is calling the item. The caller holds the item as one of its
// removers, so it stays off the free list, and it is removed: no flush calls it any more, so
// the wait is for the calls under way and ends however often its owner flushes.
void waitForCalls(const cNotificationItem* iItem) {
    for (int64_t round = 0;
         cNotificationItem::deliveries(iItem->fState.load(std::memory_order_acquire)) != 0; ++round)
        waitStep(round);
}

} // namespace

//==== the listener tables ====

// Who is reading one object's listener tables. A set that changes a value reads them on its
// own thread, the audio thread among them, and never waits: it counts itself in one of two
// reader counts (the one the epoch names as it enters) and leaves. Adding and removing
// listeners change single entries atomically (one writer at a time, under the object's
// writer mutex); a removal then waits, on its own thread, until every set that may have read
// the entry before it was cleared has left: it moves the epoch on and waits for the count of
// the old parity, and then once more for the other. A thread may remove listeners while it
// is itself reading (a direct observer removing itself): its own reads are not waited for.
class cListenerReaders {
public:
    cListenerReaders() = default;
    cListenerReaders(const cListenerReaders&) = delete;
    cListenerReaders& operator=(const cListenerReaders&) = delete;

    // The parity counted, for exitRead.
    uint32_t enterRead() {
        const uint32_t parity = fEpoch.load(std::memory_order_seq_cst) & 1u;
        // Pairs with the remover's clear then load: either it sees this reader or this reader
        // sees the cleared entry.
        fReaders[parity].fetch_add(1, std::memory_order_seq_cst);
        tReads.push(this, parity);
        return parity;
    }

    void exitRead(uint32_t iParity) {
        tReads.pop();
        fReaders[iParity].fetch_sub(1, std::memory_order_release);
    }

    // Returns once every read that began before the call has ended, but for this thread's own.
    void waitForReaders() {
        const ReadStack& reads = tReads;
        const uint32_t first = fEpoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
        waitForParity(first, reads.count(this, first));
        fEpoch.fetch_add(1, std::memory_order_seq_cst);
        waitForParity(first ^ 1u, reads.count(this, first ^ 1u));
    }

private:
    // The read holds of one thread, innermost last; holds are scoped, so they nest. A plain
    // record (zero-initialised per thread) so that reaching it costs no initialisation check.
    struct ReadStack {
        static constexpr int32_t kDepth = 256;
        struct Hold {
            const cListenerReaders* fReaders;
            uint32_t fParity;
        };
        Hold fHolds[kDepth];
        int32_t fDepth;
        int32_t fOverflow;  // holds beyond kDepth are counted, not recorded

        int32_t count(const cListenerReaders* iReaders, uint32_t iParity) const {
            int32_t n = 0;
            for (int32_t i = 0; i < fDepth; ++i)
                n += fHolds[i].fReaders == iReaders && fHolds[i].fParity == iParity ? 1 : 0;
            return n;
        }
        void push(const cListenerReaders* iReaders, uint32_t iParity) {
            if (fDepth < kDepth)
                fHolds[fDepth++] = Hold{iReaders, iParity};
            else
                ++fOverflow;
        }
        void pop() {
            if (fOverflow > 0)
                --fOverflow;
            else
                --fDepth;
        }
    };
    static thread_local ReadStack tReads;

    void waitForParity(uint32_t iParity, int32_t iOwn) const {
        for (int64_t round = 0; fReaders[iParity].load(std::memory_order_seq_cst) != iOwn; ++round)
            waitStep(round);
    }

    std::atomic<uint32_t> fEpoch{0};
    std::atomic<int32_t> fReaders[2] = {};
};

thread_local cListenerReaders::ReadStack cListenerReaders::tReads;

class cScopedRead {
public:
    explicit cScopedRead(cListenerReaders& iReaders) : fReaders(iReaders), fParity(iReaders.enterRead()) {}
    ~cScopedRead() { fReaders.exitRead(fParity); }
    cScopedRead(const cScopedRead&) = delete;
    cScopedRead& operator=(const cScopedRead&) = delete;

private:
    cListenerReaders& fReaders;
    const uint32_t fParity;
};

// One of an object's two listener lists (direct, queued), read by sets without a lock. The
// entries live in a table that is never moved: a full table is copied into one of twice the
// size, and the old one is kept with the list, since a set may still be reading it. A removed
// listener leaves a null entry, which the next added one takes. Changed only under the
// object's writer mutex.
class cListenerTable {
public:
    // Readers: the current number of entries and entry n (null for a hole).
    uint32_t size() const {
        const cSlab* slab = fCurrent.load(std::memory_order_seq_cst);
        return slab != nullptr ? slab->fSize.load(std::memory_order_seq_cst) : 0;
    }
    cNotificationItem* at(uint32_t iIndex) const {
        return fCurrent.load(std::memory_order_seq_cst)->fEntries[iIndex].load(std::memory_order_seq_cst);
    }

    // Writer: the first hole takes the entry, else it is appended.
    void add(cNotificationItem* iEntry) {
        cSlab* slab = fOwned.get();
        const uint32_t size = slab != nullptr ? slab->fSize.load(std::memory_order_relaxed) : 0;
        for (uint32_t n = 0; n < size; ++n) {
            if (slab->fEntries[n].load(std::memory_order_relaxed) == nullptr) {
                slab->fEntries[n].store(iEntry, std::memory_order_seq_cst);
                return;
            }
        }
        if (slab == nullptr || size == slab->fCapacity) {
            auto grown = std::make_unique<cSlab>(slab != nullptr ? 2 * slab->fCapacity : kFirstCapacity);
            for (uint32_t n = 0; n < size; ++n)
                grown->fEntries[n].store(slab->fEntries[n].load(std::memory_order_relaxed), std::memory_order_relaxed);
            grown->fSize.store(size, std::memory_order_relaxed);
            grown->fOlder = std::move(fOwned);
            fOwned = std::move(grown);
            slab = fOwned.get();
            fCurrent.store(slab, std::memory_order_seq_cst);
        }
        slab->fEntries[size].store(iEntry, std::memory_order_seq_cst);
        slab->fSize.store(size + 1, std::memory_order_seq_cst);
    }

    // Writer: the entry becomes a hole.
    void clear(uint32_t iIndex) { fOwned->fEntries[iIndex].store(nullptr, std::memory_order_seq_cst); }

private:
    static constexpr uint32_t kFirstCapacity = 4;
    struct cSlab {
        explicit cSlab(uint32_t iCapacity)
            : fCapacity(iCapacity), fEntries(new std::atomic<cNotificationItem*>[iCapacity]()) {}
        const uint32_t fCapacity;
        std::atomic<uint32_t> fSize{0};
        std::unique_ptr<std::atomic<cNotificationItem*>[]> fEntries;
        std::unique_ptr<cSlab> fOlder;  // outgrown, kept for sets that may still read it
    };
    std::atomic<const cSlab*> fCurrent{nullptr};
    std::unique_ptr<cSlab> fOwned;  // the current table, owning the older ones
};

//==== the store ====

// The value word: the kind in the high half, a float's bits in the low half. While the kind
// is string the value is the snapshot's; while it is float the snapshot may still hold the
// last string, which the next string write releases.
constexpr uint64_t kStringWord = uint64_t{1} << 32;

// File-local (and validId below inline), so that the float paths inline them also in a
// position-independent build.
static uint64_t floatWord(float iValue) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &iValue, sizeof bits);
    return bits;
}

static bool isStringWord(uint64_t iWord) noexcept { return (iWord >> 32) != 0; }

static float floatOfWord(uint64_t iWord) noexcept {
    const auto bits = static_cast<uint32_t>(iWord);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct cStoreValueItem {
    cStoreValueItem() { fValue.construct(2, cValue()); }
    std::atomic<uint64_t> fWord{0};               // float 0.0 until written
    PemThreads::Snapshot<cValue> fValue;          // the string value (see the word)
    cListenerReaders fReaders;                   // sets reading the two lists
    std::mutex fWriteLock;                       // adding and removing listeners
    cListenerTable fDirect;
    cListenerTable fQueued;
    std::atomic<int32_t> fListenerCount{0};      // lets a set skip the lists when nobody listens
    // Removed listeners of this object that a removal or a call still holds: while there are
    // none, a removal of one of its keys has no call of a removed registration to wait for.
    std::atomic<int32_t> fRemovedHeld{0};
};

class cMidiScratchPad final : public iMidiScratchPad {
public:
    cMidiScratchPad() : fQueue(kMidiScratchPadEvents) {}
    void clear() override { fQueue.pop(numEvents(), nullptr); }
    int32_t pushEvent(const cMidiFileEvent& iEvent) override { return fQueue.push(1, &iEvent); }
    bool popEvent(cMidiFileEvent& oEvent) override { return fQueue.pop(1, &oEvent) == 1; }
    int32_t numEvents() const override { return fQueue.count(); }

private:
    PemThreads::Queue<cMidiFileEvent> fQueue;
};

class cStore final : public iStore {
public:
    explicit cStore(int32_t iMaxObjects);
    ~cStore() override;

    int32_t createObject(const char* iName, eType iKind) override;
    int32_t nameToId(const char* iName) const override;
    int32_t getMaxObjectCount() const override { return fMaxObjects; }
    int32_t getObjectCount() const override { return fObjectCount.load(std::memory_order_acquire); }
    const char* getName(int32_t iId) const override;
    eType getType(int32_t iId) const override;
    void setFloat(int32_t iId, float iValue) override;
    float getFloat(int32_t iId) const override;
    void setString(int32_t iId, const char* iData, int32_t iLength) override;
    int32_t getString(int32_t iId, char* oBuffer, int32_t iMax) const override;
    std::string& getString(int32_t iId, std::string& oText) const override;
    int32_t getStringSize(int32_t iId) const override;

    void addListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId, iObserver* iObserver,
                     bool iDirect) override;
    bool removeListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId,
                        iObserver* iObserver) override;
    void enableListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId, bool iEnable,
                        iObserver* iObserver) override;
    void waitForSets(int32_t iId) override;
    int32_t flushNotificationQueue(const ObserverHandle& iHandle) override;
    ObserverHandle connectObserver(iObserver& iObserver, bool iDirect) override;

    int32_t getStoreCount() const override { return registeredCount().load(std::memory_order_acquire); }
    void fromAllStoresCollectFloat(int32_t iId, std::vector<float>& oValues) const override;
    void fromAllStoresCollectString(int32_t iId, std::vector<std::string>& oValues) const override;
    void toAllStoresSetFloat(int32_t iId, float iValue) override;
    void toAllStoresSetString(int32_t iId, const char* iText) override;

    void setTraceMonitor(bool iOn, const std::vector<std::string>* iNames) override;
    void setTraceMonitorEnable(bool iOn) override { fMonitorOn.store(iOn, std::memory_order_relaxed); }
    bool isTraceMonitorActive(int32_t iId) override;
    int32_t getMonitorSetCount() override { return fMonitorSetCount.load(); }
    int32_t getMonitorGetCount() override { return fMonitorGetCount.load(); }
    void clearMonitorSetCount() override { fMonitorSetCount.store(0); }
    void clearMonitorGetCount() override { fMonitorGetCount.store(0); }

    // Made on the first call: most stores never use their pad, and its 32768 events (with
    // the queue's marks) are half a megabyte to allocate and clear for every store.
    pMidiScratchPad getMidiScratchPad() const override {
        std::call_once(fMidiScratchPadMade, [this] { fMidiScratchPad = std::make_shared<cMidiScratchPad>(); });
        return fMidiScratchPad;
    }
    iAudioScratchPad* getAudioScratchPad() const override { return fAudioScratchPad.load(); }
    void setAudioScratchPad(iAudioScratchPad* iPad) override { fAudioScratchPad.store(iPad); }

    // The string write path: compare, publish, notify (setFloat has its own, without the snapshot).
    void setStringValue(int32_t iId, const cValue& iValue);
    bool removeListenerInternal(cInternalDataPerObserver* iHandle, int32_t iId, int32_t iUserId,
                                iObserver* iObserver);
    void waitForCallsOfRemoved(cInternalDataPerObserver* iHandle, int32_t iId, int32_t iUserId,
                               iObserver* iObserver);
    std::atomic<int32_t>& removedHeld(int32_t iId) { return fItems[iId].fRemovedHeld; }

private:
    bool validId(int32_t iId, const char* iWhere) const;
    void notify(int32_t iId);
    cNotificationItem* findListener(cStoreValueItem& iItem, cInternalDataPerObserver* iHandle, int32_t iId,
                                    int32_t iUserId, iObserver* iObserver, cListenerTable** oList,
                                    uint32_t* oIndex);
    std::string currentValueText(int32_t iId) const;
    int32_t createLocked(const char* iName, eType iKind);

    // Process-wide registry of live stores, never freed (stores may die during exit).
    struct Registry {
        juce::ReadWriteLock fLock;
        std::vector<cStore*> fStores;
        std::atomic<int32_t> fCount{0};
        std::atomic<int32_t> fNextInstanceId{0};
    };
    static Registry& registry() {
        static Registry* const sRegistry = new Registry;
        return *sRegistry;
    }
    static std::atomic<int32_t>& registeredCount() { return registry().fCount; }

    cLazyRoom<cStoreValueItem> fItems;  // made as objects are created
    std::atomic<int32_t> fObjectCount{0};
    // Looked up by the caller's text as it is: a name lookup allocates nothing.
    struct cNameHash {
        using is_transparent = void;
        size_t operator()(std::string_view iName) const noexcept { return std::hash<std::string_view>{}(iName); }
    };
    std::unordered_map<std::string, int32_t, cNameHash, std::equal_to<>> fNameIndex;
    juce::ReadWriteLock fStoreLock;  // name index and name table
    std::atomic<bool> fMonitorOn{false};
    std::mutex fMonitorLock;         // filter and memo; taken only while the monitor is on
    std::shared_ptr<std::vector<std::string>> fMonitorNames;
    std::shared_ptr<std::unordered_map<int32_t, bool>> fMonitorMemo;
    std::atomic<int32_t> fMonitorSetCount{0};
    std::atomic<int32_t> fMonitorGetCount{0};
    std::vector<const std::string*> fNameTable;
    const int32_t fMaxObjects;
    mutable std::once_flag fMidiScratchPadMade;
    mutable pMidiScratchPad fMidiScratchPad;
    std::atomic<iAudioScratchPad*> fAudioScratchPad{nullptr};
    int32_t fInstanceCountId = -1;
};

namespace {

// A removal, a call or a scan lets go of the item; the last to do so gives it back. Its handle
// and object are read while the hold keeps the item from the free list (the object stays until
// the item is free): once let go of, another thread may give it back.
void letGo(cNotificationItem* iItem, uint32_t iHold) {
    cInternalDataPerObserver* const handle = iItem->fHandle;
    uint32_t was = iItem->fState.load(std::memory_order_acquire);
    int32_t removedFrom = -1;
    do {
        if ((was & cNotificationItem::kRemoved) != 0 && removedFrom == -1)
            removedFrom = iItem->fRemovedFrom.load(std::memory_order_relaxed);
    } while (!iItem->fState.compare_exchange_weak(was, was - iHold, std::memory_order_acq_rel,
                                                  std::memory_order_acquire));
    const uint32_t now = was - iHold;
    if (cNotificationItem::heldRemoved(was) && !cNotificationItem::heldRemoved(now))
        handle->fStore->removedHeld(removedFrom).fetch_sub(1, std::memory_order_release);
    if (now == cNotificationItem::kRemoved) handle->recycle(iItem);
}

// A call lets go of the item; one whose listener was removed inside it then lets go of its
// handle's count of such calls, last: once it has, the handle may go at once.
void letGoOfCall(cNotificationItem* iItem, uint32_t iHold, bool iRemoved) {
    cInternalDataPerObserver* const handle = iItem->fHandle;
    letGo(iItem, iHold);
    if (iRemoved) handle->fHoldingCalls.fetch_sub(1, std::memory_order_release);
}

} // namespace

cStore::cStore(int32_t iMaxObjects)
    : fItems(static_cast<size_t>(std::max(iMaxObjects, 2))),
      fMaxObjects(std::max(iMaxObjects, 2)) {
    fNameTable.reserve(static_cast<size_t>(fMaxObjects));
    fNameIndex.reserve(static_cast<size_t>(std::min(fMaxObjects, 16384)));
    nullString();
    emptyString();
    // The count is read and sent under the registry lock (which admits this thread's reads):
    // two stores made or destroyed at once could otherwise send their counts in the wrong
    // order and leave every store with a stale one.
    Registry& r = registry();
    const juce::ScopedWriteLock lock(r.fLock);
    r.fStores.push_back(this);
    r.fCount.store(static_cast<int32_t>(r.fStores.size()), std::memory_order_release);
    const int32_t idId = createObject("InstanceId", kTypeFloat);
    setFloat(idId, static_cast<float>(r.fNextInstanceId.fetch_add(1)));
    fInstanceCountId = createObject("InstanceCount", kTypeFloat);
    toAllStoresSetFloat(fInstanceCountId, static_cast<float>(r.fStores.size()));
}

cStore::~cStore() {
    Registry& r = registry();
    const juce::ScopedWriteLock lock(r.fLock);
    r.fStores.erase(std::remove(r.fStores.begin(), r.fStores.end(), this), r.fStores.end());
    r.fCount.store(static_cast<int32_t>(r.fStores.size()), std::memory_order_release);
    toAllStoresSetFloat(fInstanceCountId, static_cast<float>(r.fStores.size()));
}

inline bool cStore::validId(int32_t iId, const char* iWhere) const {
    if (static_cast<uint32_t>(iId) < static_cast<uint32_t>(fObjectCount.load(std::memory_order_acquire)))
        return true;
    if (gLogUtilsTraceVerbose) Tavik::trace("Model %s: bad object id %d", iWhere, iId);
    return false;
}

int32_t cStore::createObject(const char* iName, eType iKind) {
    if (iName == nullptr) iName = "";
    const juce::ScopedWriteLock lock(fStoreLock);
    return createLocked(iName, iKind);
}

int32_t cStore::createLocked(const char* iName, eType iKind) {
    const auto found = fNameIndex.find(iName);
    int32_t id;
    if (found != fNameIndex.end()) {
        id = found->second;
    } else {
        id = fObjectCount.load(std::memory_order_relaxed);
        if (id >= fMaxObjects) MARZEL_THROW(std::runtime_error(kStoreFull));
        // Once, should a step below throw and the id be given again.
        if (fItems.made() <= static_cast<size_t>(id)) fItems.make(static_cast<size_t>(id));
        const auto inserted = fNameIndex.emplace(iName, id).first;
        fNameTable.push_back(&inserted->first);
        fObjectCount.store(id + 1, std::memory_order_release);  // last: the id is whole before it is valid
    }
    if (iKind == kTypeString) setStringValue(id, cValue(emptyString()));
    return id;
}

int32_t cStore::nameToId(const char* iName) const {
    if (iName == nullptr) return -1;
    const juce::ScopedReadLock lock(fStoreLock);
    const auto found = fNameIndex.find(std::string_view(iName));
    return found == fNameIndex.end() ? -1 : found->second;
}

const char* cStore::getName(int32_t iId) const {
    if (!validId(iId, "getName")) return "";
    const juce::ScopedReadLock lock(fStoreLock);
    return fNameTable[static_cast<size_t>(iId)]->c_str();
}

eType cStore::getType(int32_t iId) const {
    if (!validId(iId, "getType")) return kTypeFloat;
    return isStringWord(fItems[iId].fWord.load(std::memory_order_acquire)) ? kTypeString : kTypeFloat;
}

float cStore::getFloat(int32_t iId) const {
    if (!validId(iId, "getFloat")) return 0.0f;
    const uint64_t word = fItems[iId].fWord.load(std::memory_order_acquire);
    return isStringWord(word) ? 0.0f : floatOfWord(word);
}

int32_t cStore::getString(int32_t iId, char* oBuffer, int32_t iMax) const {
    if (!validId(iId, "getString")) return 0;
    if (oBuffer == nullptr || iMax <= 0) return 0;
    if (!isStringWord(fItems[iId].fWord.load(std::memory_order_acquire))) return 0;
    auto& snap = fItems[iId].fValue;
    const cValue* v = snap.lockCurrent();
    const int32_t n = v->fIsString ? v->fString->getStringData(oBuffer, iMax) : 0;
    snap.release(v);
    return n;
}

std::string& cStore::getString(int32_t iId, std::string& oText) const {
    oText.clear();
    if (!validId(iId, "getString")) return oText;
    if (!isStringWord(fItems[iId].fWord.load(std::memory_order_acquire))) return oText;
    auto& snap = fItems[iId].fValue;
    const cValue* v = snap.lockCurrent();
    if (v->fIsString) v->fString->getStringData(oText);
    snap.release(v);
    return oText;
}

int32_t cStore::getStringSize(int32_t iId) const {
    if (!validId(iId, "getStringSize")) return 0;
    if (!isStringWord(fItems[iId].fWord.load(std::memory_order_acquire))) return 0;
    auto& snap = fItems[iId].fValue;
    const cValue* v = snap.lockCurrent();
    const int32_t n = v->fIsString ? v->fString->getStringSize() : 0;
    snap.release(v);
    return n;
}

// any thread: a plain load and store, no read-modify-write. As with strings, the comparison
// and the store are separate steps: two threads writing one value at once may both notify.
void cStore::setFloat(int32_t iId, float iValue) {
    if (!validId(iId, "setFloat")) return;
    std::atomic<uint64_t>& word = fItems[iId].fWord;
    const uint64_t current = word.load(std::memory_order_acquire);
    if (!isStringWord(current) && floatOfWord(current) == iValue) return;  // a NaN never equals anything
    if (fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId)) {
        Tavik::trace("Model Monitor set:  %s = %s (was %s)", getName(iId), valueText(cValue(iValue)).c_str(),
                     currentValueText(iId).c_str());
    }
    word.store(floatWord(iValue), std::memory_order_release);
    if (fItems[iId].fListenerCount.load(std::memory_order_acquire) != 0) notify(iId);  // else a call for nothing
}

void cStore::setString(int32_t iId, const char* iData, int32_t iLength) {
    if (!validId(iId, "setString")) return;
    if (iData == nullptr && iLength != 0) {
        if (iLength > 0) {
            Tavik::trace("Model setString: no data for %d bytes of %s", iLength, getName(iId));
            return;
        }
        iData = "";
    }
    if (iLength == 0) {
        setStringValue(iId, cValue(nullString()));
        return;
    }
    if (iLength < 0) iLength = static_cast<int32_t>(std::strlen(iData)) + 1;
    if (iLength == 1 && iData[0] == 0) {
        setStringValue(iId, cValue(emptyString()));
        return;
    }
    setStringValue(iId, cValue(new cString(iData, iLength)));  // the value holds the only reference
}

std::string cStore::currentValueText(int32_t iId) const {
    const uint64_t word = fItems[iId].fWord.load(std::memory_order_acquire);
    if (!isStringWord(word)) return valueText(cValue(floatOfWord(word)));
    auto& snap = fItems[iId].fValue;
    const cValue* v = snap.lockCurrent();
    std::string text = valueText(*v);
    snap.release(v);
    return text;
}

void cStore::setStringValue(int32_t iId, const cValue& iValue) {
    cStoreValueItem& item = fItems[iId];
    if (isStringWord(item.fWord.load(std::memory_order_acquire))) {
        const cValue* current = item.fValue.lockCurrent();
        const bool equal = current->equals(iValue);
        item.fValue.release(current);
        if (equal) return;
    }
    if (fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId)) {
        Tavik::trace("Model Monitor set:  %s = %s (was %s)", getName(iId), valueText(iValue).c_str(),
                     currentValueText(iId).c_str());
    }
    // The string is whole in the snapshot before the word says string (release, paired with
    // the readers' acquire of the word).
    item.fValue.release(item.fValue.exchange(iValue));
    item.fWord.store(kStringWord, std::memory_order_release);
    notify(iId);
}

void cStore::notify(int32_t iId) {
    cStoreValueItem& item = fItems[iId];
    if (item.fListenerCount.load(std::memory_order_acquire) == 0) return;
    const bool monitor = fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId);
    // No lock: a listener added or removed meanwhile never holds up the set.
    const cScopedRead reading(item.fReaders);
    // The size is read again each round: a direct observer may add listeners to this object.
    for (uint32_t n = 0; n < item.fDirect.size(); ++n) {
        cNotificationItem* entry = item.fDirect.at(n);
        if (entry == nullptr || entry->fEnabled.load(std::memory_order_relaxed) == 0) continue;
        iObserver* observer = entry->fObserver.load(std::memory_order_relaxed);
        const int32_t userId = entry->fUserId.load(std::memory_order_relaxed);
        cDeliveryFrame call(entry, iId, userId, observer, false);
        if (monitor) {
            Tavik::cScopeTrace scope(true);
            scope("Model set direct notification nr %d", static_cast<int32_t>(n));
            observer->objectChanged(iId, userId);
        } else {
            observer->objectChanged(iId, userId);
        }
    }
    if (monitor && gLogUtilsTraceVerbose)
        Tavik::trace("Model set queued notifications (%d)", static_cast<int32_t>(item.fQueued.size()));
    for (uint32_t n = 0; n < item.fQueued.size(); ++n) {
        cNotificationItem* entry = item.fQueued.at(n);
        if (entry == nullptr || entry->fId.load(std::memory_order_relaxed) == -1 ||
            entry->fEnabled.load(std::memory_order_relaxed) == 0)
            continue;
        // A listener marked removed (this set may have read its entry just before the
        // removal cleared it) is never made pending again: its removal decided who frees it.
        // The pending bit is written also when it is set already: the flush that clears it
        // then reads the value this set stored.
        uint32_t state = entry->fState.load(std::memory_order_relaxed);
        while ((state & cNotificationItem::kRemoved) == 0) {
            if (entry->fState.compare_exchange_weak(state, state | cNotificationItem::kPending,
                                                    std::memory_order_acq_rel, std::memory_order_relaxed)) {
                if ((state & cNotificationItem::kPending) == 0) entry->fHandle->fQueue.push(1, &entry);
                break;
            }
        }
    }
}

//==== listeners ====

ObserverHandle cStore::connectObserver(iObserver& iObserver, bool iDirect) {
    auto handle = std::make_shared<cInternalDataPerObserver>(this, &iObserver, !iDirect);
    handle->fSelf = handle;
    return handle;
}

void cStore::addListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId, iObserver* iObserver,
                         bool iDirect) {
    auto* handle = dynamic_cast<cInternalDataPerObserver*>(iHandle.get());
    if (handle == nullptr || handle->fStore != this || !validId(iId, "addListener")) return;
    const bool direct = iDirect || !handle->fQueued;
    if (fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId)) {
        Tavik::trace("Model Monitor:  %s   addListener() h = %p  userId = %d (value : %s) %s", getName(iId),
                     static_cast<void*>(handle), iUserId, currentValueText(iId).c_str(),
                     direct ? "direct" : "queued");
    }
    cNotificationItem* entry = handle->fFree.pop();
    if (entry == nullptr) MARZEL_THROW(std::runtime_error(kNoFreeItems));
    entry->fObserver.store(iObserver != nullptr ? iObserver : handle->fDefaultObserver, std::memory_order_relaxed);
    entry->fUserId.store(iUserId, std::memory_order_relaxed);
    entry->fId.store(iId, std::memory_order_relaxed);
    cStoreValueItem& item = fItems[iId];
    const std::lock_guard<std::mutex> lock(item.fWriteLock);
    (direct ? item.fDirect : item.fQueued).add(entry);
    item.fListenerCount.fetch_add(1, std::memory_order_release);
}

cNotificationItem* cStore::findListener(cStoreValueItem& iItem, cInternalDataPerObserver* iHandle, int32_t iId,
                                        int32_t iUserId, iObserver* iObserver,
                                        cListenerTable** oList, uint32_t* oIndex) {
    for (auto* list : {&iItem.fQueued, &iItem.fDirect}) {
        for (uint32_t n = 0; n < list->size(); ++n) {
            cNotificationItem* entry = list->at(n);
            if (entry == nullptr || entry->fHandle != iHandle || entry->fId.load(std::memory_order_relaxed) != iId ||
                entry->fUserId.load(std::memory_order_relaxed) != iUserId)
                continue;
            if (iObserver != nullptr && entry->fObserver.load(std::memory_order_relaxed) != iObserver) continue;
            if (oList) *oList = list;
            if (oIndex) *oIndex = n;
            return entry;
        }
    }
    return nullptr;
}

bool cStore::removeListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId, iObserver* iObserver) {
    auto* handle = dynamic_cast<cInternalDataPerObserver*>(iHandle.get());
    if (handle == nullptr || handle->fStore != this || !validId(iId, "removeListener")) return false;
    return removeListenerInternal(handle, iId, iUserId, iObserver);
}

bool cStore::removeListenerInternal(cInternalDataPerObserver* iHandle, int32_t iId, int32_t iUserId,
                                    iObserver* iObserver) {
    if (fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId)) {
        Tavik::trace("Model Monitor:  %s   removeListener() h = %p (value : %s)", getName(iId),
                     static_cast<void*>(iHandle), currentValueText(iId).c_str());
    }
    cStoreValueItem& item = fItems[iId];
    cNotificationItem* removed = nullptr;
    cDeliveryFrame* own = nullptr;
    bool noticeDropped = false;
    {
        const std::lock_guard<std::mutex> lock(item.fWriteLock);
        cListenerTable* list = nullptr;
        uint32_t index = 0;
        removed = findListener(item, iHandle, iId, iUserId, iObserver, &list, &index);
        if (removed != nullptr) {
            // From inside a call of this listener on this thread, the call takes this removal's
            // hold (see below), counted in the handle before the item is marked: the handle's end
            // on another thread passes over a marked item and then waits for that count.
            own = outermostCallOnThisThread(removed);
            if (own != nullptr) own->takeRemoval();
            // Counted before it is marked: a removal of its key that comes after this one finds
            // the count (under this lock) for as long as a call may hold the item.
            item.fRemovedHeld.fetch_add(1, std::memory_order_relaxed);
            removed->fRemovedFrom.store(iId, std::memory_order_relaxed);
            // Marked at once, even while a call of it is under way: no flush calls it after
            // this and no set queues it, so the waits below are for the calls under way (in
            // the sets that may have read its entry, in the flushes counted in it), however
            // often the owner flushes. Held as its remover meanwhile: it is not free before
            // this removal has done with it.
            const uint32_t was = removed->fState.fetch_add(cNotificationItem::kRemoved + cNotificationItem::kRemover,
                                                           std::memory_order_acq_rel);
            removed->fId.store(-1, std::memory_order_release);
            list->clear(index);
            item.fListenerCount.fetch_sub(1, std::memory_order_release);
            noticeDropped = (was & cNotificationItem::kPending) != 0 &&
                            removed->fEnabled.load(std::memory_order_relaxed) != 0;
        }
    }
    if (removed == nullptr) {
        waitForCallsOfRemoved(iHandle, iId, iUserId, iObserver);
        return false;
    }
    // Sets on other threads that read the entry before it was cleared may still be calling
    // its observer or looking at the item: once they have left, the observer may go and the
    // item may be taken again. Only this thread waits; they do not.
    item.fReaders.waitForReaders();
    // A removal from inside a call of this listener on this thread (the observer removing
    // itself, also from a call nested in another of its calls) waits for no flush calling it:
    // its own call goes on after it returns whatever it waits for, and calls on two threads
    // that each removed the listener would wait for each other. The item stays held until the
    // outermost call on this thread has ended.
    if (own != nullptr) return noticeDropped;
    // The calls under way in flushes end, outside the lock (an observer may set values of
    // this very object).
    waitForCalls(removed);
    letGo(removed, cNotificationItem::kRemover);
    // The listener found may be its key added again while a registration of the key removed
    // before is still being called (the observer removed and added itself inside that call, or
    // another thread added it back after a removal): the observer is the same, so those calls
    // end first too. The item found is let go of first: free again, it is not looked through.
    waitForCallsOfRemoved(iHandle, iId, iUserId, iObserver);
    return noticeDropped;
}

// A removal, whether it found a listener with the key or not, may come while one of the key
// removed just before (on another thread, or by the observer itself) is still being called:
// it returns only once no such call is under way either. The handle's items are looked
// through only while a removed listener of this object is held; a removed one whose notice
// merely waits for a flush is not, so a run of removals costs each the same whatever waits.
void cStore::waitForCallsOfRemoved(cInternalDataPerObserver* iHandle, int32_t iId, int32_t iUserId,
                                   iObserver* iObserver) {
    if (fItems[iId].fRemovedHeld.load(std::memory_order_acquire) == 0) return;
    if (isCallingOnThisThread(iHandle, iId, iUserId, iObserver)) return;  // as the removal of its own call
    bool setsWaitedFor = false;
    const int32_t made = iHandle->fFree.made();
    for (int32_t i = 0; i < made; ++i) {
        cNotificationItem* candidate = &iHandle->fFree[i];
        // Held as one more remover only while a removal or a call keeps it from the free list,
        // so it cannot be freed meanwhile; its key is read once it is held, when it can no
        // longer change.
        uint32_t state = candidate->fState.load(std::memory_order_acquire);
        bool held = false;
        while (cNotificationItem::heldRemoved(state) && !held)
            held = candidate->fState.compare_exchange_weak(state, state + cNotificationItem::kRemover,
                                                           std::memory_order_acq_rel, std::memory_order_acquire);
        if (!held) continue;
        if (candidate->fRemovedFrom.load(std::memory_order_relaxed) == iId &&
            candidate->fUserId.load(std::memory_order_relaxed) == iUserId &&
            (iObserver == nullptr || candidate->fObserver.load(std::memory_order_relaxed) == iObserver)) {
            // A direct call of it runs inside a set of its object that began before this.
            if (!setsWaitedFor) fItems[iId].fReaders.waitForReaders();
            setsWaitedFor = true;
            waitForCalls(candidate);
        }
        letGo(candidate, cNotificationItem::kRemover);
    }
}

void cStore::waitForSets(int32_t iId) {
    if (validId(iId, "waitForSets")) fItems[iId].fReaders.waitForReaders();
}

void cStore::enableListener(const ObserverHandle& iHandle, int32_t iId, int32_t iUserId, bool iEnable,
                            iObserver* iObserver) {
    auto* handle = dynamic_cast<cInternalDataPerObserver*>(iHandle.get());
    if (handle == nullptr || handle->fStore != this || !validId(iId, "enableListener")) return;
    if (fMonitorOn.load(std::memory_order_relaxed) && isTraceMonitorActive(iId)) {
        Tavik::trace("Model Monitor:  %s   enableListener(%s) h = %p (value : %s)", getName(iId),
                     iEnable ? "true" : "false", static_cast<void*>(handle), currentValueText(iId).c_str());
    }
    cStoreValueItem& item = fItems[iId];
    const cScopedRead reading(item.fReaders);
    cNotificationItem* entry = findListener(item, handle, iId, iUserId, iObserver, nullptr, nullptr);
    if (entry != nullptr) entry->fEnabled.store(iEnable ? 1 : 0, std::memory_order_relaxed);
}

int32_t cStore::flushNotificationQueue(const ObserverHandle& iHandle) {
    auto* handle = dynamic_cast<cInternalDataPerObserver*>(iHandle.get());
    if (handle == nullptr || handle->fStore != this || !handle->fQueued) return 0;
    if (handle->fQueue.count() <= 0) return 0;

    // Counted from here while it may touch the handle: the caller's holder keeps the handle
    // until this count is seen, and its end, on whatever thread the last holder goes, then
    // waits for this flush to leave. A flush on the thread where the handle goes is inside the
    // call it goes in, and touches nothing of it once that call has returned.
    handle->fFlushes.fetch_add(1, std::memory_order_acq_rel);
    // The handle's batch serves one flush at a time; a nested or concurrent flush of the same
    // handle takes a batch of its own.
    const bool useShared = !handle->fBatchBusy.exchange(true, std::memory_order_acquire);
    struct cUnderWay {
        cInternalDataPerObserver* fHandle;
        bool fSharedBatch;
        bool fGone = false;  // the handle went on this thread, inside a call of this flush
        ~cUnderWay() {
            if (fGone) return;
            if (fSharedBatch) fHandle->fBatchBusy.store(false, std::memory_order_release);
            fHandle->fFlushes.fetch_sub(1, std::memory_order_acq_rel);  // last: the handle may go now
        }
    } underWay{handle, useShared};
    std::unique_ptr<cNotificationItem*[]> ownBatch;
    if (!useShared) ownBatch.reset(new cNotificationItem*[kMaxListenersPerHandle]);
    cNotificationItem** batch = useShared ? handle->fBatch.get() : ownBatch.get();

    // No lock: a listener added or removed meanwhile never holds up the flush.
    int32_t taken = 0;
    while (taken < kMaxListenersPerHandle) {
        const int n = handle->fQueue.pop(kMaxListenersPerHandle - taken, batch + taken);
        if (n == 0) break;
        taken += n;
    }
    int32_t calls = 0;
    for (int32_t i = 0; i < taken; ++i) {
        // The last holder has gone on another thread (during the call before this turn, or
        // meanwhile): the handle's end is under way and waits for this flush to leave, so the
        // flush ends here and its other notices go with the handle.
        if (handle->fSelf.expired()) break;
        cNotificationItem* entry = batch[i];
        // Read while the pending bit holds the item: a removal cannot recycle it meanwhile.
        iObserver* observer = entry->fObserver.load(std::memory_order_relaxed);
        const int32_t id = entry->fId.load(std::memory_order_relaxed);
        const int32_t userId = entry->fUserId.load(std::memory_order_relaxed);
        const bool enabled = entry->fEnabled.load(std::memory_order_relaxed) != 0;
        // One step takes the notice and counts a delivery (the pending bit is set: this flush
        // popped it), so the item is held all along; a removal that comes after this waits
        // until the observer has returned. A removed item's notice is taken without one: no
        // call of it begins, so it never holds a removed item (see fRemovedHeld).
        constexpr uint32_t kPending = cNotificationItem::kPending;
        uint32_t was = entry->fState.load(std::memory_order_acquire);
        bool call = false;
        do {
            call = (was & cNotificationItem::kRemoved) == 0 && enabled;
        } while (!entry->fState.compare_exchange_weak(was, call ? was + cNotificationItem::kDelivery - kPending
                                                                : was - kPending,
                                                      std::memory_order_acq_rel, std::memory_order_acquire));
        if (!call) {
            if (was - kPending == cNotificationItem::kRemoved) handle->recycle(entry);
            continue;
        }
        // The handle may go inside the call on this thread (its owner's observer letting go of
        // the last holder): its destructor clears the frame's item, and the batch, the notices in
        // it and the handle are gone, so this flush ends there without touching them. Where it
        // goes on another thread meanwhile, it waits for this flush, which ends at the next turn.
        {
            cDeliveryFrame frame(entry, id, userId, observer, true);
            try {
                observer->objectChanged(id, userId);
            } catch (...) {
                // The rest of the batch is still pending: put it back so the next flush delivers
                // it, unless no flush will come.
                underWay.fGone = frame.fItem == nullptr;
                if (!underWay.fGone && !handle->fSelf.expired())
                    for (int32_t k = i + 1; k < taken; ++k) handle->fQueue.push(1, &batch[k]);
                throw;
            }
            underWay.fGone = frame.fItem == nullptr;
        }
        ++calls;
        if (underWay.fGone) break;
    }
    return calls;
}

cInternalDataPerObserver::~cInternalDataPerObserver() {
    for (int32_t i = 0; i < fFree.made(); ++i) {
        cNotificationItem& entry = fFree[i];
        const int32_t id = entry.fId.load(std::memory_order_acquire);
        if (id == -1) continue;
        fStore->removeListenerInternal(this, id, entry.fUserId.load(), entry.fObserver.load());
    }
    // The handle may go from inside a call of one of its listeners (an owner destroyed by its
    // own observer), direct or queued: that call lets go of its item now and must not touch it
    // once it returns, and a flush of this handle making that call ends with it (it sees the
    // item cleared). This thread waits for none of its own calls: it is inside them.
    int32_t flushesOnThisThread = 0;
    for (cDeliveryFrame* f = cDeliveryFrame::tTop; f != nullptr; f = f->fOuter) {
        if (f->fItem == nullptr || f->fItem->fHandle != this) continue;
        if (f->fCounted) ++flushesOnThisThread;  // a flush's call, one per flush under way
        f->release();
    }
    // On other threads, calls of its listeners may still be under way that the removals above
    // did not wait for: a call whose listener was removed inside it (the observer removing
    // itself) holds its item, and a flush may still be at work, the last holder having gone
    // during one of its calls. The end waits until those calls have let go of their items and
    // those flushes have left, and so for their observers to return, however long they take.
    // No flush begins a call of this handle meanwhile, and such a flush ends at its next turn.
    // A direct call may still begin: a set on a third thread that read the entry of a listener
    // that removed itself, before that removal cleared it, calls its observer (a set looks only
    // at whether the entry is there and enabled, not at the removed mark). The end waits for
    // that call too: the removal, inside the call that holds the item, returns only once every
    // set that may have read the entry has left, so that hold outlasts such a call.
    for (int64_t round = 0; fHoldingCalls.load(std::memory_order_acquire) != 0 ||
                            fFlushes.load(std::memory_order_acquire) != flushesOnThisThread;
         ++round)
        waitStep(round);
}

//==== all stores ====

void cStore::fromAllStoresCollectFloat(int32_t iId, std::vector<float>& oValues) const {
    if (!validId(iId, "fromAllStoresCollectFloat")) return;
    Registry& r = registry();
    const juce::ScopedReadLock lock(r.fLock);
    const std::string name = getName(iId);
    oValues.assign(r.fStores.size(), 0.0f);
    for (size_t i = 0; i < r.fStores.size(); ++i) {
        const int32_t j = r.fStores[i]->nameToId(name.c_str());
        if (j >= 0) oValues[i] = r.fStores[i]->getFloat(j);
    }
}

void cStore::fromAllStoresCollectString(int32_t iId, std::vector<std::string>& oValues) const {
    if (!validId(iId, "fromAllStoresCollectString")) return;
    Registry& r = registry();
    const juce::ScopedReadLock lock(r.fLock);
    const std::string name = getName(iId);
    oValues.assign(r.fStores.size(), std::string());
    for (size_t i = 0; i < r.fStores.size(); ++i) {
        const int32_t j = r.fStores[i]->nameToId(name.c_str());
        if (j >= 0) r.fStores[i]->getString(j, oValues[i]);
    }
}

void cStore::toAllStoresSetFloat(int32_t iId, float iValue) {
    if (!validId(iId, "toAllStoresSetFloat")) return;
    Registry& r = registry();
    const juce::ScopedReadLock lock(r.fLock);
    const std::string name = getName(iId);
    for (cStore* store : r.fStores) {
        const int32_t j = store->nameToId(name.c_str());
        if (j >= 0) store->setFloat(j, iValue);
    }
}

void cStore::toAllStoresSetString(int32_t iId, const char* iText) {
    if (!validId(iId, "toAllStoresSetString")) return;
    Registry& r = registry();
    const juce::ScopedReadLock lock(r.fLock);
    const std::string name = getName(iId);
    for (cStore* store : r.fStores) {
        const int32_t j = store->nameToId(name.c_str());
        if (j >= 0) store->setString(j, iText, -1);
    }
}

//==== trace monitor ====

void cStore::setTraceMonitor(bool iOn, const std::vector<std::string>* iNames) {
    const std::lock_guard<std::mutex> lock(fMonitorLock);
    if (iOn && iNames != nullptr) {
        fMonitorMemo = std::make_shared<std::unordered_map<int32_t, bool>>();
        fMonitorNames = std::make_shared<std::vector<std::string>>(*iNames);
    } else {
        fMonitorMemo.reset();
        fMonitorNames.reset();
    }
    fMonitorOn.store(iOn, std::memory_order_relaxed);
}

bool cStore::isTraceMonitorActive(int32_t iId) {
    if (!fMonitorOn.load(std::memory_order_relaxed) || !validId(iId, "isTraceMonitorActive")) return false;
    std::shared_ptr<std::vector<std::string>> names;
    std::shared_ptr<std::unordered_map<int32_t, bool>> memo;
    {
        const std::lock_guard<std::mutex> lock(fMonitorLock);
        if (!fMonitorNames) return true;
        names = fMonitorNames;
        memo = fMonitorMemo;
        const auto found = memo->find(iId);
        if (found != memo->end()) return found->second;
    }
    // The name is read without the monitor lock: createObject holds the store lock while it
    // asks the monitor, so the two locks must never nest the other way.
    const std::string name = getName(iId);
    bool active = false;
    for (const std::string& fragment : *names) {
        if (name.find(fragment) != std::string::npos) {
            active = true;
            break;
        }
    }
    const std::lock_guard<std::mutex> lock(fMonitorLock);
    (*memo)[iId] = active;
    return active;
}

} // namespace Model

Model::pStore ModelStore_createInstance(int32_t iMaxObjects) {
    return std::make_shared<Model::cStore>(iMaxObjects);
}
