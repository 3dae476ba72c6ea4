// Concurrent use of one store: two setters (one plays the audio thread), a flusher, a thread
// that churns listeners and creates objects, and readers; the relation engine beside a
// setter; stores built and destroyed on two threads at once. Run under ThreadSanitizer.
#include "Model.h"
#include "ModelSync.h"
#include "WaitingCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace {

constexpr int32_t kObjects = 64;
constexpr int32_t kOperations = 1000000;

// Remembers the value each object had when its notice arrived (flusher thread only).
struct cLastSeen : Model::iObserver {
    Model::pStore fStore;
    std::vector<std::string> fSeen = std::vector<std::string>(kObjects + 2);
    std::vector<int32_t> fIds;
    void objectChanged(int32_t iId, int32_t iUserId) override {
        Model::getDataAsText(fStore, iId, fSeen[static_cast<size_t>(iUserId)], -1);
    }
};

// A short wait on this thread's own core. Unlike a yield it keeps the core: on a busy machine a
// yield gives it up for a whole time slice, and thousands of rounds of yields then take minutes.
void spin(int32_t iPauses) {
    for (int32_t i = 0; i < iPauses; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
}

struct cCounting : Model::iObserver {
    std::atomic<int64_t> fCalls{0};
    void objectChanged(int32_t, int32_t) override { fCalls.fetch_add(1, std::memory_order_relaxed); }
};

// An observer that holds the first call it gets (inside the set on the setting thread when
// direct, inside the flush when queued) until released, once that call has done fFirst when
// one is given; later calls, nested in it or not, are only counted. fReturning is the first
// call's last step.
struct cHolder : Model::iObserver {
    std::function<void(cHolder& iSelf, int32_t iId, int32_t iUserId)> fFirst;
    std::atomic<int32_t> fLaterCalls{0};
    std::atomic<bool> fArmed{true}, fInside{false}, fRelease{false}, fReturning{false};
    void objectChanged(int32_t iId, int32_t iUserId) override {
        if (!fArmed.exchange(false)) {
            fLaterCalls.fetch_add(1);
            return;
        }
        if (fFirst) fFirst(*this, iId, iUserId);
        fInside = true;
        while (!fRelease.load()) std::this_thread::yield();
        fReturning = true;
    }
};

// Rounds of one queued holder each, listening to iId of iHandle under the round as user id:
// its first call, in a flush on a thread of its own, does iFirst and is held; meanwhile a
// removal of the listener runs on another thread. Returns how many of the removals returned
// while the call was under way.
int32_t removalsReturnedDuringTheHeldCall(const Model::pStore& iStore, const Model::ObserverHandle& iHandle,
                                          int32_t iId, int32_t iRounds,
                                          const std::function<void(cHolder&, int32_t, int32_t)>& iFirst) {
    int32_t early = 0;
    for (int32_t round = 0; round < iRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        cHolder holder;
        holder.fFirst = iFirst;
        iStore->addListener(iHandle, iId, round, &holder, false);
        std::thread audio([&] {
            iStore->setFloat(iId, -1.0f - float(round));
            iStore->flushNotificationQueue(iHandle);
        });
        while (!holder.fInside.load()) std::this_thread::yield();
        MarzelTest::cWaitingCall removal([&] { iStore->removeListener(iHandle, iId, round, &holder); }, holder.fRelease);
        removal.awaitReturnedOrWaiting();
        holder.fRelease = true;
        early += removal.joinReturnedEarly() ? 1 : 0;
        audio.join();
    }
    return early;
}

} // namespace

TEST(ModelStress, SettersFlusherListenerChurnAndReaders) {
    auto store = ModelStore_createInstance(40000);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kObjects; ++i)
        ids.push_back(store->createObject(("Obj" + std::to_string(i)).c_str(), Model::kTypeFloat));

    cLastSeen seen;
    seen.fStore = store;
    cCounting churned, direct;
    auto queued = store->connectObserver(seen, false);
    auto directHandle = store->connectObserver(direct, true);
    for (int32_t i = 0; i < kObjects; ++i) {
        store->addListener(queued, ids[static_cast<size_t>(i)], i, nullptr, false);
        store->addListener(directHandle, ids[static_cast<size_t>(i)], i, nullptr, true);
    }

    std::atomic<int> settersLeft{2};
    std::atomic<int64_t> sink{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the "audio thread": floats only
        for (int32_t n = 0; n < kOperations; ++n) store->setFloat(ids[static_cast<size_t>(n % kObjects)], float(n & 1023));
        settersLeft.fetch_sub(1);
    });
    threads.emplace_back([&] {  // floats and strings on the same objects
        for (int32_t n = 0; n < kOperations; ++n) {
            const int32_t id = ids[static_cast<size_t>((n * 7) % kObjects)];
            if (n % 3 == 0)
                store->setString(id, ("s" + std::to_string(n % 97)).c_str(), -1);
            else
                store->setFloat(id, -float(n % 511));
        }
        settersLeft.fetch_sub(1);
    });
    threads.emplace_back([&] {  // the owner of the queued handle
        int64_t rounds = 0;
        while (settersLeft.load() > 0 || rounds < kOperations) {
            store->flushNotificationQueue(queued);
            ++rounds;
        }
    });
    threads.emplace_back([&] {  // listeners come and go on the flushed handle; objects appear
        for (int32_t n = 0; n < kOperations; ++n) {
            const int32_t base = n - n % 4;  // one add, enable and remove per group of four
            const int32_t id = ids[static_cast<size_t>(base % kObjects)];
            const int32_t userId = 1000 + base % 8;
            switch (n % 4) {
                case 0: store->addListener(queued, id, userId, &churned, (base & 4) != 0); break;
                case 1: store->enableListener(queued, id, userId, (base & 8) != 0, nullptr); break;
                case 2: store->removeListener(queued, id, userId, &churned); break;
                default:
                    if (n % 64 == 3) store->createObject(("New" + std::to_string(n)).c_str(), Model::kTypeFloat);
                    break;
            }
        }
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            std::string text;
            char buffer[16];
            int64_t sum = 0;
            for (int32_t n = 0; n < kOperations; ++n) {
                const int32_t id = ids[static_cast<size_t>((n + r) % kObjects)];
                switch (n % 4) {
                    case 0: sum += int64_t(store->getFloat(id)); break;
                    case 1: sum += store->getString(id, buffer, sizeof buffer); break;
                    case 2: sum += int64_t(store->getString(id, text).size()) + store->getType(id); break;
                    default: sum += store->nameToId(store->getName(id)); break;
                }
            }
            sink.fetch_add(sum, std::memory_order_relaxed);
        });
    }
    for (auto& t : threads) t.join();

    store->flushNotificationQueue(queued);
    for (int32_t i = 0; i < kObjects; ++i) {
        std::string now;
        Model::getDataAsText(store, ids[static_cast<size_t>(i)], now, -1);
        EXPECT_EQ(seen.fSeen[static_cast<size_t>(i)], now) << "object " << i;
    }
    EXPECT_GT(direct.fCalls.load(), 0);
}

// Once removeListener returns, no setter thread may still be inside the removed observer.
TEST(ModelStress, RemovedDirectObserverIsNeverCalledAgain) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    struct cGuarded final : Model::iObserver {
        std::atomic<bool> fRemoved{false};
        std::atomic<int64_t> fLateCalls{0};
        void objectChanged(int32_t, int32_t) override {
            if (fRemoved.load(std::memory_order_relaxed)) fLateCalls.fetch_add(1);
        }
    };
    cCounting owner;
    auto handle = store->connectObserver(owner, true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 2; ++t) {
        setters.emplace_back([&, t] {
            // Unsigned counts: on a busy machine a setter may pass 2^31 sets before the rounds end.
            for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) store->setFloat(id, float(n * 2 + t));
        });
    }
    int64_t late = 0;
    for (int32_t round = 0; round < 5000; ++round) {
        auto guarded = std::make_unique<cGuarded>();
        store->addListener(handle, id, round, guarded.get(), true);
        spin(64);
        store->removeListener(handle, id, round, guarded.get());
        guarded->fRemoved = true;
        late += guarded->fLateCalls.load();
    }  // each observer dies right after its removal: a late call would touch freed memory
    stop = true;
    for (auto& t : setters) t.join();
    EXPECT_EQ(late, 0);
}

// The same for queued notices: a flush on another thread may be inside the observer when its
// removal starts; removeListener returns only once that call is over, so the observer may
// be destroyed at once (AddressSanitizer sees any late call).
TEST(ModelStress, RemovedQueuedObserverIsNeverCalledAfterRemovalReturns) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    struct cGuarded final : Model::iObserver {
        std::atomic<int32_t> fInside{0};
        std::vector<int32_t> fSeen = std::vector<int32_t>(16);
        void objectChanged(int32_t iId, int32_t iUserId) override {
            fInside.fetch_add(1);
            spin(256);
            fSeen[static_cast<size_t>(iUserId) % fSeen.size()] = iId;  // touches the heap
            fInside.fetch_sub(1);
        }
    };
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) store->setFloat(id, float(n));
    });
    std::thread flusher([&] {
        while (!stop.load(std::memory_order_relaxed)) store->flushNotificationQueue(handle);
    });
    int64_t stillInside = 0;
    for (int32_t round = 0; round < 5000; ++round) {
        auto guarded = std::make_unique<cGuarded>();
        store->addListener(handle, id, round, guarded.get(), false);
        spin(round % 4 * 64);
        store->removeListener(handle, id, round, guarded.get());
        stillInside += guarded->fInside.load();
    }
    stop = true;
    setter.join();
    flusher.join();
    EXPECT_EQ(stillInside, 0);
}

// A removal waits only for the call under way, however often the owner flushes: an observer
// that is slow and queues itself again from inside every call (it sets its own object) keeps
// a flusher on another thread delivering to it without pause. Once the removal has begun, only
// a call that began before it took hold may start (two where a busy machine holds the remover
// off its core for a call's length); a removal that waited for the observer to be idle would
// wait through call after call.
TEST(ModelStress, RemovalEndsWithTheCallUnderWayWhileTheOwnerFlushesWithoutPause) {
    constexpr int32_t kRounds = 4;
    constexpr int64_t kLater = 8;  // calls after the removal began: the flusher stops there
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    struct cSlowRequeuing final : Model::iObserver {
        Model::iStore* fStore = nullptr;
        int32_t fId = -1;
        std::atomic<int64_t> fCalls{0}, fCallsAfterRemovalBegan{0};
        std::atomic<bool> fRemovalBegan{false};
        float fNext = 1.0f;  // the flusher's thread only
        volatile float fSink = 0.0f;
        void objectChanged(int32_t, int32_t) override {
            fCalls.fetch_add(1);
            if (fRemovalBegan.load()) fCallsAfterRemovalBegan.fetch_add(1);
            // Some milliseconds of work: the gaps between two calls are a tiny part of the time.
            float work = fSink;
            for (int32_t n = 0; n < 10000000; ++n) work = work * 0.999f + 1.0f;
            fSink = work;
            fNext += 1.0f;
            fStore->setFloat(fId, fNext);  // queues the next call
        }
    };
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    for (int32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        cSlowRequeuing busy;
        busy.fStore = store.get();
        busy.fId = id;
        store->addListener(handle, id, round, &busy, false);
        std::atomic<bool> stop{false};
        std::thread flusher([&] {
            while (!stop.load() && busy.fCallsAfterRemovalBegan.load() < kLater) store->flushNotificationQueue(handle);
        });
        store->setFloat(id, -1.0f - float(round));
        while (busy.fCalls.load() == 0) std::this_thread::yield();
        busy.fRemovalBegan = true;
        store->removeListener(handle, id, round, &busy);
        const int64_t later = busy.fCallsAfterRemovalBegan.load();
        stop = true;
        flusher.join();
        EXPECT_LE(later, 2) << "the removal waited through " << later << " calls that began after it";
        EXPECT_EQ(busy.fCallsAfterRemovalBegan.load(), later) << "a call after the removal returned";
    }
}

// An observer that sets its own object and flushes its own handle from inside its call is
// called again, nested, on the same thread. A removal on another thread while the outer call is
// still inside the observer returns only once that call has ended, though the inner one has.
TEST(ModelStress, RemovalWaitsForTheOuterCallOfANestedDelivery) {
    constexpr int32_t kRounds = 10;
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    const auto nest = [&](cHolder& iSelf, int32_t, int32_t) {
        store->setFloat(id, store->getFloat(id) + 1.0f);  // queues this listener again
        store->flushNotificationQueue(handle);             // and takes that call here
        EXPECT_EQ(iSelf.fLaterCalls.load(), 1);
    };
    const int32_t early = removalsReturnedDuringTheHeldCall(store, handle, id, kRounds, nest);
    EXPECT_EQ(early, 0) << "removals that returned while the outer call was under way, of " << kRounds;
}

// An observer that, inside its queued call, removes itself and adds itself again under the same
// key gets a new item: the old one is held by the call. A removal of that key on another thread
// finds the new listener, which nothing calls, and returns only once the old registration's
// call has ended too.
TEST(ModelStress, RemovalWaitsForTheCallOfTheRegistrationItsObserverReplacedInsideIt) {
    constexpr int32_t kRounds = 10;
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    const auto replace = [&](cHolder& iSelf, int32_t iId, int32_t iUserId) {
        store->removeListener(handle, iId, iUserId, &iSelf);
        store->addListener(handle, iId, iUserId, &iSelf, false);
    };
    const int32_t early = removalsReturnedDuringTheHeldCall(store, handle, id, kRounds, replace);
    EXPECT_EQ(early, 0) << "removals that returned while the old registration's call was under way, of " << kRounds;
}

// Two removals of one listener at once on two threads while a call of it is under way, in a
// flush or in a set: the one that finds the listener waits for the call, and so does the one
// that comes second and finds it gone or, where another thread has added it again under the
// same key meanwhile, finds a new listener that nothing calls.
TEST(ModelStress, ConcurrentRemovalsOfOneListenerBothWaitForTheCallUnderWay) {
    struct cCase {
        bool fDirect, fAddedAgain;
    };
    for (const cCase c : {cCase{false, false}, cCase{false, true}, cCase{true, false}, cCase{true, true}}) {
        const bool direct = c.fDirect;
        SCOPED_TRACE(std::string(direct ? "direct" : "queued") + (c.fAddedAgain ? ", added again" : ""));
        auto store = ModelStore_createInstance(100);
        const int32_t id = store->createObject("Hot", Model::kTypeFloat);
        cCounting owner;
        cHolder holder;
        auto handle = store->connectObserver(owner, direct);
        store->addListener(handle, id, 7, &holder, direct);
        std::thread caller([&] {
            store->setFloat(id, 1.0f);
            store->flushNotificationQueue(handle);
        });
        while (!holder.fInside.load()) std::this_thread::yield();
        const auto remove = [&] { store->removeListener(handle, id, 7, &holder); };
        MarzelTest::cWaitingCall first(remove, holder.fRelease);
        first.awaitReturnedOrWaiting();
        if (c.fAddedAgain) store->addListener(handle, id, 7, &holder, direct);
        MarzelTest::cWaitingCall second(remove, holder.fRelease);
        second.awaitReturnedOrWaiting();
        holder.fRelease = true;
        EXPECT_FALSE(first.joinReturnedEarly());
        EXPECT_FALSE(second.joinReturnedEarly());
        caller.join();
    }
}

// Two threads flush one handle while the listener's observer queues itself again from inside
// every call, so the two often call it at the same time; the removals come from a third. Once a
// removal returns, no call of its observer is under way and none comes (the observer is
// poisoned at once), and its item is not taken by the next listener while a call still holds
// it: every call names its own listener, and afterwards the handle has every item back.
TEST(ModelStress, ConcurrentFlushersOfOneHandleNeverCallARemovedListener) {
    constexpr int32_t kRounds = 1000;
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    std::atomic<int32_t> nextValue{1};  // the object holds 0: a set of 0 would notify nobody
    struct cRequeuing final : Model::iObserver {
        Model::iStore* fStore = nullptr;
        std::atomic<int32_t>* fNextValue = nullptr;
        int32_t fId = -1, fUserId = -1;
        std::atomic<int32_t> fInside{0}, fLate{0}, fWrong{0};
        std::atomic<int64_t> fCalls{0};
        std::atomic<bool> fPoisoned{false};
        void objectChanged(int32_t iId, int32_t iUserId) override {
            if (fPoisoned.load()) fLate.fetch_add(1);
            if (iId != fId || iUserId != fUserId) fWrong.fetch_add(1);
            fInside.fetch_add(1);
            fCalls.fetch_add(1);
            fStore->setFloat(fId, float(fNextValue->fetch_add(1) % 1000000));  // the other flusher may take it now
            spin(256);
            fInside.fetch_sub(1);
        }
    };
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> flushers;
    for (int t = 0; t < 2; ++t)
        flushers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) store->flushNotificationQueue(handle);
        });
    std::vector<std::unique_ptr<cRequeuing>> removed;  // kept, poisoned, so a late call is counted
    int64_t stillInside = 0;
    for (int32_t round = 0; round < kRounds; ++round) {
        auto observer = std::make_unique<cRequeuing>();
        observer->fStore = store.get();
        observer->fNextValue = &nextValue;
        observer->fId = id;
        observer->fUserId = round;
        store->addListener(handle, id, round, observer.get(), false);
        store->setFloat(id, float(nextValue.fetch_add(1) % 1000000));
        // Removed once both flushers may have met it, or after a short spin on this core (where
        // they share it, or where the store lost the listener: the count of items below finds
        // that).
        for (int32_t k = 0; k < 1024 && observer->fCalls.load() < 2; ++k) spin(16);
        store->removeListener(handle, id, round, observer.get());
        stillInside += observer->fInside.load();
        observer->fPoisoned = true;
        removed.push_back(std::move(observer));
    }
    stop = true;
    for (auto& t : flushers) t.join();
    int64_t late = 0, wrong = 0;
    for (const auto& observer : removed) {
        late += observer->fLate.load();
        wrong += observer->fWrong.load();
    }
    EXPECT_EQ(stillInside, 0) << "calls under way when their removal returned, of " << kRounds << " removals";
    EXPECT_EQ(late, 0);
    EXPECT_EQ(wrong, 0);

    store->flushNotificationQueue(handle);
    int32_t added = 0;
    try {
        for (; added <= Model::kMaxListenersPerHandle; ++added) store->addListener(handle, id, added, nullptr, false);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(added, Model::kMaxListenersPerHandle);
}

// The last holder of a handle goes on another thread while a flush of the handle is inside a
// call, the flushing thread having let go of its own holder in that call: the handle's end
// waits for the call and for the flush to leave, and the flush ends with that call. Behind
// the call the flush's batch holds a listener still registered and many removed ones whose
// notices wait: a flush that read on while the handle went would walk them freed. Also where
// the call throws, and where it runs in a flush nested in another call of the handle.
TEST(ModelStress, ConcurrentLastHolderGoesOnAnotherThreadDuringAFlushCall) {
    constexpr int32_t kRounds = 100, kWaiting = 500;
    auto store = ModelStore_createInstance(kWaiting + 8);
    const int32_t lets = store->createObject("LetsGo", Model::kTypeFloat);
    const int32_t nests = store->createObject("Nests", Model::kTypeFloat);
    const int32_t behind = store->createObject("Behind", Model::kTypeFloat);
    std::vector<int32_t> waiting;
    for (int32_t k = 0; k < kWaiting; ++k)
        waiting.push_back(store->createObject(("Waiting" + std::to_string(k)).c_str(), Model::kTypeFloat));
    // Runs on the flushing thread (this one).
    struct cOwner final : Model::iObserver {
        Model::iStore* fStore = nullptr;
        int32_t fLets = -1, fNests = -1;
        bool fThrows = false;
        Model::ObserverHandle fHolder;  // the flushing thread's
        std::weak_ptr<Model::iObserverHandle> fWatch;
        std::atomic<bool> fLetGo{false};
        std::vector<int32_t> fCalls;
        int32_t fNestedFlushCalls = -1;
        void objectChanged(int32_t iId, int32_t) override {
            fCalls.push_back(iId);
            if (iId == fNests) {
                fStore->setFloat(fLets, fStore->getFloat(fLets) + 1.0f);
                fNestedFlushCalls = fStore->flushNotificationQueue(fHolder);
            } else if (iId == fLets) {
                fHolder.reset();
                fLetGo = true;
                while (!fWatch.expired()) std::this_thread::yield();  // the other thread has let go
                if (fThrows) throw std::runtime_error("observer");
            }
        }
    };
    const struct {
        const char* name;
        bool nested;
        bool throws;
    } kCases[] = {{"in the flush", false, false}, {"then throws", false, true}, {"in a nested flush", true, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int32_t round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            cOwner owner;
            owner.fStore = store.get();
            owner.fLets = lets;
            owner.fNests = c.nested ? nests : -1;
            owner.fThrows = c.throws;
            owner.fHolder = store->connectObserver(owner, false);
            owner.fWatch = owner.fHolder;
            const int32_t first = c.nested ? nests : lets;
            store->addListener(owner.fHolder, lets, 0, nullptr, false);
            store->addListener(owner.fHolder, nests, 0, nullptr, false);
            store->addListener(owner.fHolder, behind, 0, nullptr, false);
            for (const int32_t id : waiting) store->addListener(owner.fHolder, id, 0, nullptr, false);
            for (const int32_t id : {first, behind}) store->setFloat(id, store->getFloat(id) + 1.0f);
            for (const int32_t id : waiting) {
                store->setFloat(id, store->getFloat(id) + 1.0f);
                store->removeListener(owner.fHolder, id, 0, nullptr);  // its notice still waits
            }
            std::thread other([&owner, last = Model::ObserverHandle(owner.fHolder)]() mutable {
                while (!owner.fLetGo.load()) std::this_thread::yield();
                last.reset();
            });
            if (c.throws) {
                EXPECT_THROW(store->flushNotificationQueue(owner.fHolder), std::runtime_error);
            } else {
                EXPECT_EQ(store->flushNotificationQueue(owner.fHolder), 1);
            }
            other.join();
            EXPECT_TRUE(owner.fWatch.expired());
            EXPECT_EQ(owner.fCalls, c.nested ? (std::vector<int32_t>{nests, lets}) : (std::vector<int32_t>{lets}));
            if (c.nested) {
                EXPECT_EQ(owner.fNestedFlushCalls, 1);
            }
            for (const int32_t id : {lets, nests, behind}) store->setFloat(id, store->getFloat(id) + 1.0f);
            EXPECT_EQ(owner.fCalls.size(), c.nested ? 2u : 1u);
        }
    }
}

// A call of a listener, held under way on a thread of its own (inside the set when direct,
// inside a flush when queued), removes its listener or not and lets go of its thread's holder
// of the handle. The last holder then goes on another thread, whose end returns only once that
// call has returned; or it goes inside the call, on the call's own thread, and the handle is
// destroyed there. Either way the call and its set or flush touch nothing of the handle after
// (AddressSanitizer sees what they would), and the set goes on to the object's next listener.
TEST(ModelStress, ConcurrentHandleEndWaitsForACallOfItsListenersOnAnotherThread) {
    constexpr int32_t kRounds = 10;
    const struct {
        const char* name;
        bool direct, removedInside, endsInCall;
    } kCases[] = {
        {"direct, removed inside, end on another thread", true, true, false},
        {"direct, still listening, end on another thread", true, false, false},
        {"direct, removed inside, end in the call", true, true, true},
        {"direct, still listening, end in the call", true, false, true},
        {"queued, removed inside, end on another thread", false, true, false},
        {"queued, removed inside, end in the call", false, true, true},
    };
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    cCounting next;
    const auto nextHandle = store->connectObserver(next, true);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int32_t round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            cCounting owner;
            cHolder holder;
            Model::ObserverHandle callers = store->connectObserver(owner, c.direct);  // the calling thread's
            Model::ObserverHandle last = c.endsInCall ? nullptr : callers;
            const std::weak_ptr<Model::iObserverHandle> watch = callers;
            store->addListener(callers, id, 7, &holder, c.direct);
            store->addListener(nextHandle, id, round, nullptr, true);  // after the holder's entry
            holder.fFirst = [&](cHolder& iSelf, int32_t iId, int32_t iUserId) {
                if (c.removedInside) store->removeListener(callers, iId, iUserId, &iSelf);
                callers.reset();
                if (c.endsInCall) {
                    EXPECT_TRUE(watch.expired());
                }
            };
            holder.fRelease = c.endsInCall;
            const int64_t nextCalls = next.fCalls.load();
            int32_t flushed = -1;
            std::thread caller([&] {
                store->setFloat(id, store->getFloat(id) + 1.0f);
                if (!c.direct) flushed = store->flushNotificationQueue(callers);
            });
            if (!c.endsInCall) {
                while (!holder.fInside.load()) std::this_thread::yield();
                MarzelTest::cWaitingCall end([&] { last.reset(); }, holder.fReturning);
                end.awaitReturnedOrWaiting();
                holder.fRelease = true;
                EXPECT_FALSE(end.joinReturnedEarly()) << "the handle's end returned before the call";
            }
            caller.join();
            EXPECT_TRUE(watch.expired());
            EXPECT_EQ(next.fCalls.load() - nextCalls, 1);
            if (!c.direct) {
                EXPECT_EQ(flushed, 1);
            }
            store->removeListener(nextHandle, id, round, nullptr);
        }
    }
    store->setFloat(id, -1.0f);
    EXPECT_EQ(next.fCalls.load(), int64_t{kRounds} * static_cast<int64_t>(std::size(kCases)));
}

// The editor's way with the audio side's handle: each round builds a graph of observers that
// listen to a few objects, hands it over and at once removes and destroys the previous one,
// while the audio thread sets those objects and flushes the handle. A removed observer is
// never called once its removal returned, every call names an object and user id its
// observer registered, and afterwards the handle still has every one of its items.
TEST(ModelStress, ConcurrentGraphHandOverWhileTheAudioThreadFlushes) {
    constexpr int32_t kHot = 8, kObserversPerGraph = 6, kRounds = 3000;
    auto store = ModelStore_createInstance(100);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kHot; ++i)
        ids.push_back(store->createObject(("Hot" + std::to_string(i)).c_str(), Model::kTypeFloat));
    struct cBlock final : Model::iObserver {
        int32_t fFirst = 0;  // listens to fFirst and fFirst + 1 with user ids 10 and 11
        const std::vector<int32_t>* fIds = nullptr;
        std::atomic<bool> fRemoved{false};
        std::atomic<int32_t> fLate{0}, fWrong{0};
        int32_t at(int32_t iK) const { return (*fIds)[static_cast<size_t>((fFirst + iK) % kHot)]; }
        void objectChanged(int32_t iId, int32_t iUserId) override {
            if (fRemoved.load()) fLate.fetch_add(1);
            const int32_t k = iUserId - 10;
            if (k < 0 || k > 1 || iId != at(k)) fWrong.fetch_add(1);
        }
    };
    cCounting owner;
    auto handle = store->connectObserver(owner, false);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            store->setFloat(ids[static_cast<size_t>(n % kHot)], float(n));
            if (n % 4 == 0) store->flushNotificationQueue(handle);
        }
    });
    auto build = [&](int32_t iRound) {
        std::vector<std::unique_ptr<cBlock>> graph;
        for (int32_t b = 0; b < kObserversPerGraph; ++b) {
            auto block = std::make_unique<cBlock>();
            block->fFirst = (iRound + b) % kHot;
            block->fIds = &ids;
            for (int32_t k = 0; k < 2; ++k) store->addListener(handle, block->at(k), 10 + k, block.get(), false);
            graph.push_back(std::move(block));
        }
        return graph;
    };
    int64_t late = 0, wrong = 0;
    auto release = [&](std::vector<std::unique_ptr<cBlock>>& ioGraph) {
        for (auto& block : ioGraph) {
            for (int32_t k = 0; k < 2; ++k) store->removeListener(handle, block->at(k), 10 + k, block.get());
            block->fRemoved = true;
            late += block->fLate.load();
            wrong += block->fWrong.load();
            block.reset();  // a late call would touch freed memory
        }
    };
    auto current = build(0);
    for (int32_t round = 1; round < kRounds; ++round) {
        auto next = build(round);
        release(current);
        current = std::move(next);
    }
    release(current);
    stop = true;
    audio.join();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(wrong, 0);

    // Removed items still queued go back with the next flush; then all of them are free.
    store->flushNotificationQueue(handle);
    int32_t added = 0;
    try {
        for (; added <= Model::kMaxListenersPerHandle; ++added)
            store->addListener(handle, ids[0], added, nullptr, false);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(added, Model::kMaxListenersPerHandle);
}

// The audio thread sets an object while another thread is inside a set of the same object
// (held in a direct observer) and the message thread adds or removes a listener of it. The
// message thread may wait for the held set; the audio thread's set must not wait for the
// message thread.
TEST(ModelStress, ConcurrentSetNeverWaitsForAListenerChangeInProgress) {
    for (const bool removing : {false, true}) {
        SCOPED_TRACE(removing ? "removing" : "adding");
        auto store = ModelStore_createInstance(100);
        const int32_t id = store->createObject("Hot", Model::kTypeFloat);
        cHolder holder;
        cCounting owner;
        auto direct = store->connectObserver(holder, true);
        auto queued = store->connectObserver(owner, false);
        store->addListener(direct, id, 0, nullptr, true);
        store->addListener(queued, id, 1, nullptr, false);

        std::thread held([&] { store->setFloat(id, 1.0f); });
        while (!holder.fInside.load()) std::this_thread::yield();
        MarzelTest::cWaitingCall message(
            [&] {
                if (removing)
                    store->removeListener(queued, id, 1, nullptr);
                else
                    store->addListener(queued, id, 2, nullptr, false);
            },
            holder.fRelease);
        // A removal waits for the held set (it may have read the entry): the audio thread sets
        // while it is under way. An addition waits for nothing: the audio thread sets after it
        // (the bound is met only where it hangs).
        if (removing)
            message.awaitReturnedOrWaiting();
        else
            for (int i = 0; i < 2000 && !message.returned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(message.returned(), !removing);
        std::atomic<bool> audioDone{false};
        std::thread audio([&] {
            store->setFloat(id, 2.0f);
            audioDone = true;
        });
        for (int i = 0; i < 1000 && !audioDone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool audioFinishedWhileHeld = audioDone.load();
        holder.fRelease = true;  // frees whoever waits, also when the audio thread was stuck
        held.join();
        EXPECT_EQ(message.joinReturnedEarly(), !removing);
        audio.join();
        EXPECT_TRUE(audioFinishedWhileHeld);
    }
}

// Many listeners of one object come and go (its lists outgrow their tables and leave holes)
// while the audio thread sets the object and flushes: every removed observer is destroyed at
// once, none is called late, and no listener item is lost.
TEST(ModelStress, ConcurrentListenersOfOneObjectGrowAndShrinkWhileItIsSet) {
    constexpr int32_t kListeners = 40, kRounds = 400;
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Hot", Model::kTypeFloat);
    struct cGuarded final : Model::iObserver {
        std::atomic<bool> fRemoved{false};
        std::atomic<int32_t> fLate{0};
        void objectChanged(int32_t, int32_t) override {
            if (fRemoved.load()) fLate.fetch_add(1);
        }
    };
    cCounting owner;
    auto queued = store->connectObserver(owner, false);
    auto direct = store->connectObserver(owner, true);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            store->setFloat(id, float(n));
            store->flushNotificationQueue(queued);
        }
    });
    int64_t late = 0;
    for (int32_t round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<cGuarded>> observers;
        for (int32_t k = 0; k < kListeners; ++k) {
            observers.push_back(std::make_unique<cGuarded>());
            const bool isDirect = (k + round) % 3 == 0;
            store->addListener(isDirect ? direct : queued, id, k, observers.back().get(), isDirect);
        }
        // Removed in an order that leaves holes for the next round's listeners to take.
        for (int32_t j = 0; j < kListeners; ++j) {
            const int32_t k = (j * 7 + round) % kListeners;
            cGuarded& observer = *observers[static_cast<size_t>(k)];
            store->removeListener((k + round) % 3 == 0 ? direct : queued, id, k, &observer);
            observer.fRemoved = true;
            late += observer.fLate.load();
            observers[static_cast<size_t>(k)].reset();  // a late call would touch freed memory
        }
    }
    stop = true;
    audio.join();
    EXPECT_EQ(late, 0);

    store->flushNotificationQueue(queued);
    int32_t added = 0;
    try {
        for (; added <= Model::kMaxListenersPerHandle; ++added) store->addListener(queued, id, added, nullptr, false);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(added, Model::kMaxListenersPerHandle);
}

// The engine's owner syncs and now and then rewrites a spec while another thread sets the
// sources of direct noise relations and direct copies.
TEST(ModelStress, RelationEngineWithDirectRelations) {
    auto store = ModelStore_createInstance(200);
    auto sync = std::make_unique<cModelSync>();
    sync->init(store);
    std::vector<int32_t> ids;
    for (const char* name : {"Dst", "Gain", "Chaos", "Smooth", "Decay", "Reset", "Src", "Copy", "Q", "Dst2"})
        ids.push_back(store->createObject(name, Model::kTypeFloat));
    const int32_t spec = store->createObject("Spec", Model::kTypeString);
    sync->hookRelationSpecParam(spec);
    auto text = [&](int32_t iVariant) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "DN %X %X %X %X %X %X Dc %X %X c %X %X ", ids[0], ids[1], ids[2], ids[3],
                      ids[4], ids[5], ids[6], ids[7], ids[7], ids[8]);
        std::string spec = buffer;
        if (iVariant % 2) {  // a second, bipolar noise relation on the same sources
            std::snprintf(buffer, sizeof buffer, "DO %X %X %X %X %X %X ", ids[9], ids[1], ids[2], ids[3], ids[4], ids[5]);
            spec += buffer;
        }
        return spec;
    };
    // In force before the setter starts: a relation without "I" takes only the changes made
    // while it listens, so a set before the first text would never reach Copy.
    store->setString(spec, text(0).c_str(), -1);
    sync->doSync(689.0625f, true);
    std::atomic<bool> stop{false}, started{false};
    std::thread setter([&] {
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            store->setFloat(ids[1], float(n % 7) * 0.1f);   // GAIN
            store->setFloat(ids[5], float(n % 3));          // RESET
            store->setFloat(ids[6], float(n % 11) * 0.05f); // copy source
            started = true;
        }
    });
    while (!started.load()) std::this_thread::yield();  // the rewrites below meet its sets
    // While the setter never pauses, every flush pass may find fresh notices, so a sync may
    // end with the loop error; that is the engine's bound at work, not a fault.
    for (int32_t n = 0; n < 20000; ++n) {
        try {
            sync->doSync(689.0625f, true);
        } catch (const char* e) {
            EXPECT_STREQ(e, "cModelSync::doSync() stuck in loop?");
        }
        if (n % 100 == 0) store->setString(spec, text(n / 100).c_str(), -1);
    }
    stop = true;
    setter.join();
    sync->doSync(689.0625f, true);
    EXPECT_TRUE(std::isfinite(store->getFloat(ids[0])));
    EXPECT_EQ(store->getFloat(ids[7]), store->getFloat(ids[6]));
    EXPECT_EQ(store->getFloat(ids[8]), store->getFloat(ids[7]));

    // Every listener item of the rewritten relations came back: once the text is cleared, the
    // handle takes as many listeners as it has items, less the spec object's own.
    store->setString(spec, "", -1);
    sync->doSync(689.0625f, true);
    cCounting nobody;
    int32_t added = 0;
    try {
        for (; added < Model::kMaxListenersPerHandle; ++added)
            store->addListener(sync->fHandle, ids[9], added, &nobody, false);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(added, Model::kMaxListenersPerHandle - 1);
    for (int32_t k = 0; k < added; ++k) store->removeListener(sync->fHandle, ids[9], k, &nobody);
}

// A spec is rewritten while its relations' source is set on another thread: the rewrite
// removes the old relations' listeners, then parses the text and adds the new ones. Here the
// source is set between the two (the rewrite is held in its removal, which waits for a set
// of the source already in progress): the new relation, direct or queued, still takes the
// change.
TEST(ModelStress, ConcurrentSetDuringASpecRewriteReachesTheNewRelations) {
    for (const char* opcode : {"Dc", "c"}) {
        SCOPED_TRACE(opcode);
        auto store = ModelStore_createInstance(100);
        cModelSync sync;
        sync.init(store);
        const int32_t src = store->createObject("Src", Model::kTypeFloat);
        const int32_t copy = store->createObject("Copy", Model::kTypeFloat);
        const int32_t other = store->createObject("Other", Model::kTypeFloat);  // a new relation first
        const int32_t spec = store->createObject("Spec", Model::kTypeString);
        char relation[64], rewritten[96];
        std::snprintf(relation, sizeof relation, "%s %X %X ", opcode, src, copy);
        std::snprintf(rewritten, sizeof rewritten, "c %X %X %s", src, other, relation);
        store->setString(spec, relation, -1);
        sync.hookRelationSpecParam(spec);

        cHolder holder;
        auto held = store->connectObserver(holder, true);
        store->addListener(held, src, 0, nullptr, true);
        std::thread first([&] { store->setFloat(src, 1.0f); });
        while (!holder.fInside.load()) std::this_thread::yield();
        store->setString(spec, rewritten, -1);
        // Held in the removal; a set that came before it would meet the old relation.
        MarzelTest::cWaitingCall owner([&] { sync.doSync(689.0625f, false); }, holder.fRelease);
        owner.awaitReturnedOrWaiting();
        EXPECT_FALSE(owner.returned());
        store->setFloat(src, 2.0f);
        holder.fRelease = true;
        first.join();
        EXPECT_FALSE(owner.joinReturnedEarly());
        sync.doSync(689.0625f, false);
        EXPECT_EQ(store->getFloat(copy), 2.0f);
        store->removeListener(held, src, 0, nullptr);
    }
}

// A set reads an object's listeners one entry after another. Here it passes the place a
// rewrite's new relation is about to take (empty: the old relation has gone) and is held
// further on, while the rewrite adds the new relation there and ends: the set must still
// reach the new relation, through the guard the rewrite keeps until that set has ended.
TEST(ModelStress, ConcurrentSetThatPassedTheNewRelationsPlaceStillReachesIt) {
    auto store = ModelStore_createInstance(100);
    cModelSync sync;
    sync.init(store);
    const int32_t src = store->createObject("Src", Model::kTypeFloat);
    const int32_t copy = store->createObject("Copy", Model::kTypeFloat);
    const int32_t other = store->createObject("Other", Model::kTypeFloat);
    const int32_t x = store->createObject("X", Model::kTypeFloat);
    const int32_t spec = store->createObject("Spec", Model::kTypeString);
    char text[64], rewritten[64];
    std::snprintf(text, sizeof text, "Dc %X %X Dc %X %X ", src, copy, other, x);
    std::snprintf(rewritten, sizeof rewritten, "Dc %X %X Dc %X %X ", other, x, src, copy);
    store->setString(spec, text, -1);
    sync.hookRelationSpecParam(spec);

    // Listed after the relations: a held set has read the relations' places already.
    cHolder otherHolder, srcHolder;
    auto otherHeld = store->connectObserver(otherHolder, true);
    auto srcHeld = store->connectObserver(srcHolder, true);
    store->addListener(otherHeld, other, 0, nullptr, true);
    store->addListener(srcHeld, src, 0, nullptr, true);
    std::thread first([&] { store->setFloat(other, 1.0f); });
    while (!otherHolder.fInside.load()) std::this_thread::yield();
    store->setString(spec, rewritten, -1);
    // Held where the rewrite waits for the set of Other: the old relation of Src has gone.
    MarzelTest::cWaitingCall owner([&] { sync.doSync(689.0625f, false); }, otherHolder.fRelease);
    owner.awaitReturnedOrWaiting();
    EXPECT_FALSE(owner.returned());
    std::thread second([&] { store->setFloat(src, 2.0f); });
    while (!srcHolder.fInside.load()) std::this_thread::yield();
    otherHolder.fRelease = true;  // the rewrite goes on: the new relation of Src listens
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    srcHolder.fRelease = true;
    first.join();
    second.join();
    EXPECT_FALSE(owner.joinReturnedEarly());
    sync.doSync(689.0625f, false);
    EXPECT_EQ(store->getFloat(copy), 2.0f);
    EXPECT_EQ(store->getFloat(x), 1.0f);
    store->removeListener(otherHeld, other, 0, nullptr);
    store->removeListener(srcHeld, src, 0, nullptr);
}

// Stores built and destroyed at the same moments on two threads: once construction or
// destruction returns, every live store's "InstanceCount" holds the number of live stores.
TEST(ModelStress, InstanceCountsHoldWhileStoresComeAndGoOnTwoThreads) {
    auto keeper = ModelStore_createInstance(8);
    const int32_t base = keeper->getStoreCount();
    constexpr int kRounds = 1000;
    constexpr int kStoresPerThread = 4;
    std::barrier step(2);
    std::atomic<int> wrong{0};
    auto worker = [&] {
        std::vector<Model::pStore> stores;
        for (int round = 0; round < kRounds; ++round) {
            step.arrive_and_wait();
            for (int k = 0; k < kStoresPerThread; ++k) stores.push_back(ModelStore_createInstance(8));
            step.arrive_and_wait();  // all built
            for (const auto& store : stores)
                if (store->getFloat(1) != float(base + 2 * kStoresPerThread)) ++wrong;
            if (keeper->getFloat(1) != float(base + 2 * kStoresPerThread)) ++wrong;
            step.arrive_and_wait();
            while (!stores.empty()) stores.pop_back();
            step.arrive_and_wait();  // all destroyed
            if (keeper->getFloat(1) != float(base)) ++wrong;
        }
    };
    std::thread other(worker);
    worker();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}
