// The blocks that play recordings of the sample store (audio player, noise, noise follower):
// nothing reaches a destroyed block and every usage count returns to 0; and the blocks play
// recordings that a sample store's loader thread makes resident while their "File" and
// "NoiseType" change from another thread, from a test store and from the real one with its
// loader thread streaming SOLK files (the ThreadSanitizer build runs the latter two).
#include "BlockTestFixture.h"
#include "AESOLKSample.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "SOLKTestEncoder.h"
#include "SampleManager.h"
#include "SampleScanAction.h"
#include "SampleStoreFakes.h"
#include "StringUtils.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace BlockTest;

TEST(SampleBlocksLifetime, NothingReachesADestroyedBlockAndUsageCountsReturnToZero) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("marzel-sample-lifetime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto manager = std::make_shared<cTestManager>();
    auto globals = std::make_shared<cTestGlobals>(manager);
    manager->fSamples["Rec"] = makeTestSample("Rec", dir / "Rec.wav", cSignal::noise(2, 0.5f, 100, 5).channels, 48000);
    cTestSample& sample = *manager->fSamples["Rec"];
    globals->addNoiseType(0, &sample);

    const struct {
        const char* className;
        const char* switchName;  // set to 1 to make the block use its recording
    } kCases[] = {{"cAudioPlayer", "X_Play"}, {"cNoise", "X_Enable"}, {"cNoiseFX", "X_Enable"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.className);
        cBlockRig::cOptions options;
        options.globals = globals;
        cBlockRig rig(options);
        rig.create(c.className, "", "X_");
        if (rig.exists("X_File")) rig.fStore->setString(rig.id("X_File"), "Rec", -1);
        if (std::string(c.className) != "cAudioPlayer") rig.feed("in", cSignal::noise(2, 0.5f, 20));
        rig.prepare(48000.0f);
        rig.set(c.switchName, 1.0f);
        rig.set("X_NoiseLevel", 1.0f);
        const cRunResult run = rig.run(10);
        EXPECT_GT(run.peak(), 0.0f);
        EXPECT_EQ(sample.fUsage.load(), 1);

        rig.release();
        EXPECT_EQ(sample.fUsage.load(), 0);
        // Every object the block listened to changes, both handles flush, the drive list
        // built at the last prepare is driven: nothing may call the destroyed block.
        for (const char* name : {"X_Enable", "X_Play", "X_Gain", "FX_ResetCounter", "X_NoiseType"})
            if (rig.exists(name)) {
                EXPECT_EQ(rig.notificationsFor(name), 0) << name;
            }
        if (rig.exists("X_File")) rig.fStore->setString(rig.id("X_File"), "Other", -1);
        rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle);
        rig.fStore->flushNotificationQueue(rig.fBlockParamHandle);
        rig.fDriveManager->driveAll(64 * 20);
        EXPECT_EQ(sample.fUsage.load(), 0);
    }
    std::filesystem::remove_all(dir);
}

// An audio player and a noise follower play "A" and "B" of iStore on two threads while a
// third switches between them; the store's loader makes them resident meanwhile.
void playWhileTheLoaderLoads(const std::shared_ptr<iAESampleManager>& iStore) {
    auto globals = std::make_shared<cTestGlobals>(iStore);
    globals->addNoiseType(0, iStore->FindSample("A"));
    globals->addNoiseType(1, iStore->FindSample("B"));
    iStore->StartManaging();

    cBlockRig::cOptions options;
    options.globals = globals;
    cBlockRig player(options), follower(options);
    player.create("cAudioPlayer", "", "P_");
    player.fStore->setString(player.id("P_File"), "A", -1);
    player.set("P_Loop", 1.0f);
    player.prepare(48000.0f);
    player.set("P_Play", 1.0f);
    follower.create("cNoiseFX", "types,2", "F_");
    follower.feed("in", cSignal::noise(2, 0.5f, 2000));
    follower.prepare(48000.0f);
    follower.set("F_Enable", 1.0f);
    follower.set("F_NoiseLevel", 1.0f);
    follower.set("F_Follow", 0.0f);
    follower.setHost(120.0f, 0.0f, 0.0f, true);

    const int32_t fileId = player.id("P_File");
    const int32_t typeId = follower.id("F_NoiseType");
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; !done.load(); ++i) {
            player.fStore->setString(fileId, i % 2 == 0 ? "B" : "A", -1);
            follower.fStore->setFloat(typeId, float(i % 3 == 0 ? 1 : 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // At least 60 pieces of 8 batches, and on (for at most 20 s) until the block has sounded:
    // on a loaded machine the loader may take a while to make the first frames resident.
    auto play = [](cBlockRig& ioRig, float& oPeak, bool& oFinite) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int step = 0; step < 60 || (oPeak == 0.0f && std::chrono::steady_clock::now() < deadline); ++step) {
            const cRunResult run = ioRig.run(8);
            oFinite = oFinite && run.allFinite();
            oPeak = std::max(oPeak, run.peak());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    float playerPeak = 0.0f, followerPeak = 0.0f;
    bool playerFinite = true, followerFinite = true;
    std::thread a([&] { play(player, playerPeak, playerFinite); });
    std::thread b([&] { play(follower, followerPeak, followerFinite); });
    a.join();
    b.join();
    done = true;
    control.join();

    EXPECT_TRUE(playerFinite);
    EXPECT_TRUE(followerFinite);
    EXPECT_GT(playerPeak, 0.0f);
    EXPECT_GT(followerPeak, 0.0f);
    player.release();
    follower.release();
}

TEST(SampleBlocksConcurrent, PlayerAndFollowerPlayWhileTheLoaderThreadLoads) {
    auto store = std::make_shared<cLoadingSampleStore>();
    store->add("A", cSignal::noise(2, 0.5f, 750, 11).channels, 48000.0f);
    store->add("B", cSignal::noise(2, 0.5f, 375, 12).channels, 44100.0f);
    playWhileTheLoaderLoads(store);
    EXPECT_GT(store->loadsServed(), 0);
    store->StopManaging();
    EXPECT_EQ(store->usageOf("A"), 0);
    EXPECT_EQ(store->usageOf("B"), 0);
}

TEST(SampleBlocksConcurrent, PlayerAndFollowerPlayStreamedSamplesOfTheSampleStore) {
    resetFileScanCache();
    MarzelTest::cRerootedUser user;
    const std::filesystem::path root = user / "resources";
    const struct {
        const char* name;
        uint32_t seed;
        int batches;
        float rate;
    } kFiles[] = {{"A", 11, 750, 48000.0f}, {"B", 12, 375, 44100.0f}};
    for (const auto& f : kFiles) {
        MarzelTest::cSOLKTestOptions options;
        options.sampleRate = f.rate;
        const auto channels = cSignal::noise(2, 0.5f, f.batches, f.seed).channels;
        MarzelTest::writeTextFile(root / (std::string(f.name) + ".solk"),
                                  MarzelTest::encodeSOLK(channels[0], channels[1], options).sample);
    }
    auto store = std::make_shared<scAESampleManager>();
    {
        pIOResourceInstance io = createIOResourceInstance();
        io->setPath("user", ConvertToWideStringFromUTF8((root.string() + "/").c_str()));
        auto action = createSampleScanAction(store.get());
        auto scanner = createScanForResources();
        scanner->addScanAction(action.get(), nullptr);
        scanner->doScan(io.get(), "user", false, false, false);
    }
    store->PublishSamples();
    playWhileTheLoaderLoads(store);
    EXPECT_TRUE(store->StopManaging());
    for (const char* name : {"A", "B"}) EXPECT_EQ(dynamic_cast<cAESOLKSample&>(*store->FindSample(name)).GetUsageCount(), 0);
    resetFileScanCache();
}

} // namespace
