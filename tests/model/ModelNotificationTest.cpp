// Change notices: direct and queued handles, coalescing, enabling, removal, capacity,
// re-entrant sets and an observer that throws during a flush.
#include "Model.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using tCalls = std::vector<std::pair<int32_t, int32_t>>;

struct cRecorder : Model::iObserver {
    tCalls fCalls;
    std::function<void(int32_t, int32_t)> fHook;
    void objectChanged(int32_t iId, int32_t iUserId) override {
        fCalls.emplace_back(iId, iUserId);
        if (fHook) fHook(iId, iUserId);
    }
};

struct cFixture : ::testing::Test {
    Model::pStore fStore = ModelStore_createInstance(100);
    cRecorder fDefault;
    Model::ObserverHandle fQueued = fStore->connectObserver(fDefault, false);
    int32_t fA = fStore->createObject("A", Model::kTypeFloat);
    int32_t fB = fStore->createObject("B", Model::kTypeFloat);
};

using ModelNotification = cFixture;

} // namespace

TEST_F(ModelNotification, QueuedNoticesCoalesceInOrderOfFirstChange) {
    cRecorder other;
    fStore->addListener(fQueued, fA, 7, nullptr, false);
    fStore->addListener(fQueued, fB, 8, &other, false);
    fStore->setFloat(fA, 0.1f);
    fStore->setFloat(fA, 0.2f);
    fStore->setFloat(fB, 0.3f);
    fStore->setFloat(fA, 0.4f);
    EXPECT_TRUE(fDefault.fCalls.empty());
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 2);
    EXPECT_EQ(fDefault.fCalls, (tCalls{{fA, 7}}));
    EXPECT_EQ(other.fCalls, (tCalls{{fB, 8}}));
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);

    // Order of first change: B before A this time.
    cRecorder order;
    auto handle = fStore->connectObserver(order, false);
    fStore->addListener(handle, fA, 1, nullptr, false);
    fStore->addListener(handle, fB, 2, nullptr, false);
    fStore->setFloat(fB, 1.0f);
    fStore->setFloat(fA, 1.0f);
    fStore->setFloat(fB, 2.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(handle), 2);
    EXPECT_EQ(order.fCalls, (tCalls{{fB, 2}, {fA, 1}}));
}

TEST_F(ModelNotification, TwoUserIdsOnOneObject) {
    fStore->addListener(fQueued, fA, 1, nullptr, false);
    fStore->addListener(fQueued, fA, 2, nullptr, false);
    fStore->setFloat(fA, 0.5f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 2);
    EXPECT_EQ(fDefault.fCalls, (tCalls{{fA, 1}, {fA, 2}}));
}

TEST_F(ModelNotification, DirectListenersRunInsideTheSet) {
    cRecorder direct;
    fStore->addListener(fQueued, fA, 3, &direct, true);  // direct listener on a queued handle
    fStore->setFloat(fA, 0.5f);
    EXPECT_EQ(direct.fCalls, (tCalls{{fA, 3}}));
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);

    cRecorder onDirect;
    auto directHandle = fStore->connectObserver(onDirect, true);
    fStore->addListener(directHandle, fB, 4, nullptr, false);  // direct whatever the flag says
    fStore->setFloat(fB, 0.5f);
    EXPECT_EQ(onDirect.fCalls, (tCalls{{fB, 4}}));  // the default observer
    EXPECT_EQ(fStore->flushNotificationQueue(directHandle), 0);
    EXPECT_EQ(onDirect.fCalls.size(), 1u);
}

TEST_F(ModelNotification, DisableDropsAndEnableResumes) {
    fStore->addListener(fQueued, fA, 1, nullptr, false);
    fStore->enableListener(fQueued, fA, 1, false, nullptr);
    fStore->setFloat(fA, 0.5f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);

    fStore->enableListener(fQueued, fA, 1, true, nullptr);
    fStore->setFloat(fA, 0.6f);  // queued, then disabled before the flush: dropped, not counted
    fStore->enableListener(fQueued, fA, 1, false, nullptr);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);
    fStore->enableListener(fQueued, fA, 1, true, nullptr);
    fStore->setFloat(fA, 0.7f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
    EXPECT_EQ(fDefault.fCalls, (tCalls{{fA, 1}}));
    fStore->enableListener(fQueued, fA, 99, false, nullptr);  // no match: nothing happens
}

TEST_F(ModelNotification, RemovalOfPendingAndNullObserverRemoval) {
    fStore->addListener(fQueued, fA, 1, nullptr, false);
    fStore->setFloat(fA, 0.5f);
    fStore->removeListener(fQueued, fA, 1, nullptr);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);  // the item returns to the free list
    fStore->setFloat(fA, 0.6f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);

    cRecorder x, y;
    fStore->addListener(fQueued, fB, 5, &x, false);
    fStore->addListener(fQueued, fB, 5, &y, true);
    fStore->removeListener(fQueued, fB, 5, &y);  // an observer must match when given
    fStore->setFloat(fB, 1.0f);
    EXPECT_TRUE(y.fCalls.empty());
    fStore->flushNotificationQueue(fQueued);
    EXPECT_EQ(x.fCalls.size(), 1u);
    fStore->addListener(fQueued, fB, 5, &y, false);
    fStore->removeListener(fQueued, fB, 5, nullptr);
    fStore->removeListener(fQueued, fB, 5, nullptr);
    fStore->setFloat(fB, 2.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);
}

TEST_F(ModelNotification, ListenerCapacityAndReuse) {
    for (int32_t i = 0; i < Model::kMaxListenersPerHandle; ++i) fStore->addListener(fQueued, fA, i, nullptr, false);
    EXPECT_THROW(fStore->addListener(fQueued, fB, 0, nullptr, false), std::runtime_error);
    fStore->setFloat(fB, 1.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);  // nothing was registered

    fStore->removeListener(fQueued, fA, 17, nullptr);
    fStore->addListener(fQueued, fB, 0, nullptr, false);
    fStore->setFloat(fA, 1.0f);
    fStore->setFloat(fB, 2.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), Model::kMaxListenersPerHandle);

    // A removed item that is still pending counts against the capacity until the flush.
    fStore->setFloat(fA, 2.0f);
    fStore->removeListener(fQueued, fA, 18, nullptr);
    EXPECT_THROW(fStore->addListener(fQueued, fB, 1, nullptr, false), std::runtime_error);
    fStore->flushNotificationQueue(fQueued);
    EXPECT_NO_THROW(fStore->addListener(fQueued, fB, 1, nullptr, false));
}

TEST_F(ModelNotification, SetInsideFlushQueuesForTheNextFlush) {
    fStore->addListener(fQueued, fA, 1, nullptr, false);
    fDefault.fHook = [&](int32_t iId, int32_t) { fStore->setFloat(iId, fStore->getFloat(iId) + 1.0f); };
    fStore->setFloat(fA, 1.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
    EXPECT_EQ(fStore->getFloat(fA), 2.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
    EXPECT_EQ(fStore->getFloat(fA), 3.0f);
    fDefault.fHook = nullptr;
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);
}

TEST_F(ModelNotification, DirectSetFromInsideADirectNotificationNests) {
    cRecorder direct;
    auto handle = fStore->connectObserver(direct, true);
    fStore->addListener(handle, fA, 1, nullptr, true);
    direct.fHook = [&](int32_t iId, int32_t) {
        if (fStore->getFloat(iId) < 3.0f) fStore->setFloat(iId, fStore->getFloat(iId) + 1.0f);
    };
    fStore->setFloat(fA, 1.0f);
    EXPECT_EQ(fStore->getFloat(fA), 3.0f);
    EXPECT_EQ(direct.fCalls.size(), 3u);
}

TEST_F(ModelNotification, ObserverThatThrowsLeavesTheRestQueued) {
    const int32_t c = fStore->createObject("C", Model::kTypeFloat);
    for (const int32_t id : {fA, fB, c}) fStore->addListener(fQueued, id, id, nullptr, false);
    bool armed = true;
    fDefault.fHook = [&](int32_t, int32_t) {
        if (armed) {
            armed = false;
            throw std::runtime_error("observer failed");
        }
    };
    fStore->setFloat(fA, 1.0f);
    fStore->setFloat(fB, 1.0f);
    fStore->setFloat(c, 1.0f);
    EXPECT_THROW(fStore->flushNotificationQueue(fQueued), std::runtime_error);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 2);
    EXPECT_EQ(fDefault.fCalls, (tCalls{{fA, fA}, {fB, fB}, {c, c}}));
    fStore->setFloat(fB, 2.0f);  // still listening: nothing went deaf
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
}

TEST_F(ModelNotification, DestroyingAHandleUnregistersItsListeners) {
    cRecorder direct, queued;
    auto directHandle = fStore->connectObserver(direct, true);
    auto queuedHandle = fStore->connectObserver(queued, false);
    fStore->addListener(directHandle, fA, 1, nullptr, true);
    fStore->addListener(queuedHandle, fA, 1, nullptr, false);
    fStore->setFloat(fA, 1.0f);  // leaves a pending notice on the queued handle
    directHandle.reset();
    queuedHandle.reset();
    fStore->setFloat(fA, 2.0f);
    EXPECT_EQ(direct.fCalls.size(), 1u);
    EXPECT_TRUE(queued.fCalls.empty());
}

TEST_F(ModelNotification, ForeignHandleIsIgnored) {
    auto other = ModelStore_createInstance(10);
    cRecorder r;
    auto foreign = other->connectObserver(r, true);
    fStore->addListener(foreign, fA, 1, nullptr, true);
    fStore->setFloat(fA, 1.0f);
    EXPECT_TRUE(r.fCalls.empty());
    EXPECT_EQ(fStore->flushNotificationQueue(Model::ObserverHandle()), 0);
}

TEST_F(ModelNotification, DirectObserverMayChangeListenersOfItsObject) {
    cRecorder direct, late;
    auto handle = fStore->connectObserver(direct, true);
    fStore->addListener(handle, fA, 1, nullptr, true);
    direct.fHook = [&](int32_t iId, int32_t) {
        if (late.fCalls.empty() && direct.fCalls.size() == 1) fStore->addListener(handle, iId, 2, &late, true);
        if (direct.fCalls.size() == 2) fStore->removeListener(handle, iId, 1, nullptr);  // itself
    };
    fStore->setFloat(fA, 1.0f);  // adds "late", which is called in the same pass
    fStore->setFloat(fA, 2.0f);  // removes itself
    fStore->setFloat(fA, 3.0f);
    EXPECT_EQ(direct.fCalls.size(), 2u);
    EXPECT_EQ(late.fCalls.size(), 3u);
}

// A queued observer that removes itself (and a re-queued notice of its own) while being
// told: no wait on its own delivery, and its item goes back to the free list once done.
TEST_F(ModelNotification, QueuedObserverMayRemoveItselfWhileBeingTold) {
    for (int32_t i = 0; i < Model::kMaxListenersPerHandle - 1; ++i) fStore->addListener(fQueued, fB, i, nullptr, false);
    cRecorder self;
    fStore->addListener(fQueued, fA, 1, &self, false);
    self.fHook = [&](int32_t, int32_t) {
        fStore->setFloat(fA, 5.0f);  // queued again while being delivered
        fStore->removeListener(fQueued, fA, 1, &self);
    };
    fStore->setFloat(fA, 1.0f);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 1);
    EXPECT_EQ(fStore->flushNotificationQueue(fQueued), 0);  // the re-queued notice is dropped
    EXPECT_EQ(self.fCalls.size(), 1u);
    EXPECT_NO_THROW(fStore->addListener(fQueued, fA, 2, nullptr, false));  // the item was given back
}

// An observer called again from inside its own call (it sets its object, and flushes its own
// handle when queued) removes itself in the inner call: neither call waits for the other, and
// its item, the handle's last, comes back only once the outer call has ended too.
TEST_F(ModelNotification, ObserverMayRemoveItselfFromACallNestedInAnother) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "queued");
        cRecorder owner, self, spare;
        auto handle = fStore->connectObserver(owner, direct);
        for (int32_t i = 0; i < Model::kMaxListenersPerHandle - 1; ++i)
            fStore->addListener(handle, fB, i, nullptr, direct);
        fStore->addListener(handle, fA, 1, &self, direct);
        bool freeInsideTheOuterCall = false;
        self.fHook = [&](int32_t iId, int32_t) {
            if (self.fCalls.size() == 1) {
                fStore->setFloat(iId, fStore->getFloat(iId) + 1.0f);
                fStore->flushNotificationQueue(handle);  // the inner call, when queued
                EXPECT_EQ(self.fCalls.size(), 2u);
                try {
                    fStore->addListener(handle, fB, -1, &spare, direct);
                    freeInsideTheOuterCall = true;
                } catch (const std::runtime_error&) {
                }
            } else {
                fStore->removeListener(handle, iId, 1, &self);
            }
        };
        fStore->setFloat(fA, fStore->getFloat(fA) + 1.0f);
        fStore->flushNotificationQueue(handle);  // the outer call, when queued
        EXPECT_EQ(self.fCalls.size(), 2u);
        EXPECT_FALSE(freeInsideTheOuterCall);
        EXPECT_NO_THROW(fStore->addListener(handle, fB, -1, &spare, direct));  // the item was given back
        fStore->setFloat(fA, fStore->getFloat(fA) + 1.0f);
        fStore->flushNotificationQueue(handle);
        EXPECT_EQ(self.fCalls.size(), 2u);
    }
}

// An owner flushes through its own member handle and its observer drops that member inside a
// call (the owner going with it): the flush ends with that call, the notices left in its batch
// go with the handle, and no later set reaches the owner. Also when the handle goes in a flush
// nested in the owner's, and when the call then throws.
TEST_F(ModelNotification, HandleDroppedInsideItsOwnFlushEndsThatFlush) {
    const struct {
        const char* name;
        bool nested;
        bool throws;
    } kCases[] = {{"in the flush", false, false}, {"in a nested flush", true, false}, {"then throws", false, true}};
    const int32_t c = fStore->createObject("C", Model::kTypeFloat);
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        struct {
            Model::ObserverHandle fHandle;
            cRecorder fObserver;
        } owner;
        owner.fHandle = fStore->connectObserver(owner.fObserver, false);
        for (const int32_t id : {fA, fB, c}) fStore->addListener(owner.fHandle, id, id, nullptr, false);
        owner.fObserver.fHook = [&](int32_t iId, int32_t) {
            if (test.nested && iId == fA) {
                fStore->setFloat(c, fStore->getFloat(c) + 1.0f);
                EXPECT_EQ(fStore->flushNotificationQueue(owner.fHandle), 1);
                return;
            }
            owner.fHandle.reset();
            if (test.throws) throw std::runtime_error("observer");
        };
        fStore->setFloat(fA, fStore->getFloat(fA) + 1.0f);
        fStore->setFloat(fB, fStore->getFloat(fB) + 1.0f);
        if (test.throws)
            EXPECT_THROW(fStore->flushNotificationQueue(owner.fHandle), std::runtime_error);
        else
            EXPECT_EQ(fStore->flushNotificationQueue(owner.fHandle), 1);
        EXPECT_EQ(owner.fHandle, nullptr);
        EXPECT_EQ(owner.fObserver.fCalls, test.nested ? (tCalls{{fA, fA}, {c, c}}) : (tCalls{{fA, fA}}));
        for (const int32_t id : {fA, fB, c}) fStore->setFloat(id, fStore->getFloat(id) + 1.0f);
        EXPECT_EQ(owner.fObserver.fCalls.size(), test.nested ? 2u : 1u);
    }
}
