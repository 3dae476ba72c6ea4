/*
 * Registers driver blocks with a drive manager and checks which of them driveAll reaches, in what
 * order, and what happens when one withdraws, even in the middle of a drive. Registration only
 * enters a block in the driver map; rebuildDriveList makes the list that driveAll walks and that
 * the enable switches act on, so it has to run first. The last test covers the block factory's
 * refusals and its list of class names.
 */
#include "BlockFactory.h"
#include "DriveManager.h"
#include "TestBlocks.h"
#include "WaitingCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Records the order in which it is driven.
class cDriverBlock : public Block::abcBlock {
public:
    cDriverBlock(const Block::pDriveManager &iManager, std::vector<int> *iLog, int iTag, int32_t iBase,
                 bool iThrowAfterRegistering = false)
        : abcBlock(Block::cCreateArguments{.fPath = "Root/D", .fClassName = "cTest", .fDriveManager = iManager}),
          fLog(iLog), fTag(iTag) {
        fKey = registerAsDriver(iBase);
        // The destructor of cDriverBlock does not run when its constructor throws, so the
        // registration just made has to be undone by the base class, which is already built.
        if (iThrowAfterRegistering) throw std::runtime_error("refused");
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer&) override {}
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override { fLog->push_back(fTag); }
    void wakeUp(int32_t, int32_t) override {}
    using abcBlock::isDriverEnabled;
    using abcBlock::setDriverEnabled;

    std::vector<int>* fLog;
    int fTag;
    int32_t fKey = -1;
};

TEST(DriveManager, DrivesInDescendingKeyOrderAndSwitchesByIndex) {
    auto manager = std::make_shared<Block::cDriveManager>();
    std::vector<int> log;
    // Each key is the base plus the number of earlier registrations: 60001 + 1, 80001 + 2, 40001 +
    // 3. Equal bases thus still give distinct keys, and of a and d the later one is driven first.
    cDriverBlock a(manager, &log, 1, 40001), b(manager, &log, 2, 60001), c(manager, &log, 3, 80001),
        d(manager, &log, 4, 40001);
    EXPECT_EQ(a.fKey, 40001);
    EXPECT_EQ(b.fKey, 60002);
    EXPECT_EQ(c.fKey, 80003);
    EXPECT_EQ(d.fKey, 40004);
    EXPECT_FALSE(a.isDriverEnabled());  // no list yet
    manager->rebuildDriveList();
    manager->driveAll(0);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 4, 1}));

    log.clear();
    b.setDriverEnabled(false);
    EXPECT_FALSE(b.isDriverEnabled());
    manager->driveAll(64);
    EXPECT_EQ(log, (std::vector<int>{3, 4, 1}));
    // Index 1 is b: the list in descending key order is c, b, d, a. Disabling kept its place, so
    // the index still fits.
    manager->setEnabledAt(1, true);
    manager->setEnabledAt(99, false);  // out of range: nothing
    log.clear();
    manager->driveAll(128);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 4, 1}));
}

TEST(DriveManager, AWithdrawnDriverIsNeverDrivenAgain) {
    auto manager = std::make_shared<Block::cDriveManager>();
    std::vector<int> log;
    auto kept = std::make_unique<cDriverBlock>(manager, &log, 1, 60001);
    auto gone = std::make_unique<cDriverBlock>(manager, &log, 2, 60001);
    manager->rebuildDriveList();
    gone.reset();  // the list built at the last prepare still has its entry
    // The stale entry must be skipped, since the block behind it has been destroyed.
    manager->driveAll(0);
    EXPECT_EQ(log, (std::vector<int>{1}));
    EXPECT_EQ(manager->getDriverMap().size(), 1u);

    EXPECT_THROW(cDriverBlock(manager, &log, 3, 80001, true), std::runtime_error);
    EXPECT_EQ(manager->getDriverMap().size(), 1u);

    // The list can be limited to the blocks of one graph.
    cDriverBlock other(manager, &log, 4, 80001);
    manager->rebuildDriveList([&](Block::iProcessor* p) { return p == &other; });
    log.clear();
    manager->driveAll(64);
    EXPECT_EQ(log, (std::vector<int>{4}));
    // A driver left out of the rebuilt list reads as disabled, although it is still registered.
    EXPECT_FALSE(kept->isDriverEnabled());
}

// Holds its drive until released, so that a withdrawal meets a drive in progress.
class cHeldDriver : public Block::abcBlock {
public:
    explicit cHeldDriver(const Block::pDriveManager &iManager)
        : abcBlock(Block::cCreateArguments{.fPath = "Root/H", .fClassName = "cTest", .fDriveManager = iManager}) {
        registerAsDriver(80001);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer&) override {}
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    // Sets fEntered first, so the test can tell that the drive has begun, then spins until
    // fRelease is set.
    void drive(int32_t) override {
        fEntered = true;
        while (!fRelease.load()) std::this_thread::yield();
    }
    void wakeUp(int32_t, int32_t) override {}

    std::atomic<bool> fEntered{false};
    std::atomic<bool> fRelease{false};
};

// Waiting for fEntered makes sure the withdrawal starts while driveAll is inside the block. The
// release has to come before the joins, because the drive waits for it and the withdrawal waits
// for the drive.
TEST(DriveManagerConcurrent, AWithdrawalWaitsForTheDriveRunningOnAnotherThread) {
    auto manager = std::make_shared<Block::cDriveManager>();
    cHeldDriver driver(manager);
    manager->rebuildDriveList();
    std::thread audio([&] { manager->driveAll(0); });
    while (!driver.fEntered.load()) std::this_thread::yield();
    MarzelTest::cWaitingCall withdrawal([&] { driver.withdrawRegistrations(); }, driver.fRelease);
    withdrawal.awaitReturnedOrWaiting();
    driver.fRelease = true;
    EXPECT_FALSE(withdrawal.joinReturnedEarly());  // the block may not go while its drive runs
    audio.join();
    EXPECT_TRUE(manager->getDriverMap().empty());
}

TEST(BlockFactory, UnknownAndUnbuiltClassesAreRefused) {
    Block::cBlockFactory factory;
    Block::cCreateArguments args{.fPath = "Root/X", .fClassName = "cNoSuchBlock"};
    try {
        factory.createBlock(args);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown block class: cNoSuchBlock");
    }
    // Adding a class to the vocabulary changes this count, and the first and last names pin its
    // ends.
    EXPECT_EQ(Block::getBlockClassVocabulary().size(), 51u);
    EXPECT_EQ(Block::getBlockClassVocabulary().front(), "cContainer");
    EXPECT_EQ(Block::getBlockClassVocabulary().back(), "cMidiToParam");
    args.fClassName = "cContainer";
    EXPECT_EQ(factory.createBlock(args)->getClassName(), "cContainer");
}

} // namespace
