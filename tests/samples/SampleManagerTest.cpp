// The sample store: registration of the WAV and SOLK files of a resource scan (loose and in
// packages, with their head files), streaming of scanned samples through the loader thread,
// the order in which the loader serves jobs, its intake, stop and restart, the queues' limits
// and the hand-over of the map to other threads.
#include "AERawSample.h"
#include "AESOLKSample.h"
#include "BrelTestWriter.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "SampleManager.h"
#include "SampleScanAction.h"
#include "SampleStoreTestSupport.h"
#include "StringUtils.h"
#include "TestErrors.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace MarzelTest;

namespace {

//==== scanning ====

class SampleManagerScan : public ::testing::Test {
protected:
    void SetUp() override {
        resetFileScanCache();
        std::filesystem::create_directories(fRoot);
        fIO = createIOResourceInstance();
        fIO->setPath("user", ConvertToWideStringFromUTF8((fRoot.string() + "/").c_str()));
    }
    void TearDown() override { resetFileScanCache(); }

    void write(const std::string& iPath, const std::string& iBytes) { writeTextFile(fRoot / iPath, iBytes); }
    void scan(scAESampleManager& ioManager) {
        auto action = createSampleScanAction(&ioManager);
        auto scanner = createScanForResources();
        scanner->addScanAction(action.get(), nullptr);
        scanner->doScan(fIO.get(), "user", false, false, false);
    }
    cAESOLKSample* solk(scAESampleManager& iManager, const char* iName) {
        return dynamic_cast<cAESOLKSample*>(iManager.FindSample(iName));
    }

    MarzelTest::cRerootedUser fUser;
    std::filesystem::path fRoot = fUser / "resources";
    pIOResourceInstance fIO;
};

TEST_F(SampleManagerScan, RegistersWavAndSOLKFilesByNameWithTheirHeadFiles) {
    const cEncodedSample snare(3 * 2048, 1, 1), tom(2 * 2048, 2, 1), ride(4 * 2048, 3, 2), hat(2 * 2048, 4);
    writeFloatWav(fRoot / "Kick.wav", std::vector<float>(100, 0.25f), {}, 44100);
    write("kick.SOLK", snare.file.sample);  // same name in other case: the WAV file came first
    write("Crash.pre", snare.file.head);     // a head file alone is no sample
    write("notes.txt", "x");
    write("Kits/Snare.solk", snare.file.sample);
    write("Kits/Snare.pre", snare.file.head);
    write("Kits/Tom.solk", tom.file.sample);
    write("Heads/Tom.pre", tom.file.head);  // in another folder: not Tom's head file
    write("Kits/Pack.brel", writeBrelPackage({{"Hat.solk", "", hat.file.sample},
                                              {"Ride.pre", "", ride.file.head},
                                              {"Ride.solk", "", ride.file.sample}}));
    scAESampleManager manager;
    scan(manager);
    EXPECT_EQ(manager.GetSampleCount(), 5);
    EXPECT_NE(dynamic_cast<cAERawSample*>(manager.FindSample("KICK")), nullptr);
    for (const char* absent : {"Crash", "notes", "Kick.wav", "Pack"}) EXPECT_EQ(manager.FindSample(absent), nullptr) << absent;

    const struct {
        const char* name;
        bool head;
        const char* folder;
    } kCases[] = {{"Snare", true, "Kits/"}, {"tom", false, "Kits/"}, {"Ride", true, "Kits/Pack.brel/"},
                  {"Hat", false, "Kits/Pack.brel/"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cAESOLKSample* sample = solk(manager, c.name);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->GetSpec().HasHeadFile(), c.head);
        EXPECT_EQ(sample->GetSpec().locality >> 32, AESampleLocalityKey(c.folder, 0) >> 32);
        EXPECT_FALSE(sample->IsOpen());  // nothing is opened by the scan
    }
    EXPECT_EQ(solk(manager, "Snare")->GetSpec().locality, AESampleLocalityKey("Kits/", 0));
    // package entries order by their place in the package, head file before its sample
    const cAESampleSpec& rideSpec = solk(manager, "Ride")->GetSpec();
    EXPECT_LT(solk(manager, "Hat")->GetSpec().locality, rideSpec.headLocality);
    EXPECT_LT(rideSpec.headLocality, rideSpec.locality);
}

TEST_F(SampleManagerScan, ScannedSamplesOpenOnFirstUseStreamAndAreFreedOnTheLastRelease) {
    const cEncodedSample loose(5 * 2048 + 100, 11, 2), packed(3 * 2048, 12);
    write("Kits/Loose.solk", loose.file.sample);
    write("Kits/Loose.pre", loose.file.head);
    write("Kits/Pack.brel", writeBrelPackage({{"Packed.solk", "", packed.file.sample}}));
    scAESampleManager manager;
    scan(manager);
    manager.PublishSamples();
    manager.StartManaging();
    for (const auto& [name, encoded] : {std::pair{"Loose", &loose}, std::pair{"Packed", &packed}}) {
        SCOPED_TRACE(name);
        cAESOLKSample* sample = solk(manager, name);
        ASSERT_NE(sample, nullptr);
        sample->UpdateUsageCount(1);
        EXPECT_FALSE(sample->IsInMemory(0, 0));
        sample->Touch(kAELoadKitHeads, 0, 32768);
        sample->Touch(kAELoadKitRest, 32768, -1);
        ASSERT_TRUE(eventually([&] { return sample->IsInMemory(0, sample->GetFrameCount()); }));
        const int frames = sample->GetFrameCount();
        std::vector<float> left(static_cast<size_t>(frames) + 64), right(left.size());
        for (int at = 0; at < frames;) at += sample->ReadStereo(at, frames - at, left.data() + at, right.data() + at);
        left.resize(static_cast<size_t>(frames)), right.resize(static_cast<size_t>(frames));
        EXPECT_EQ(left, std::vector<float>(encoded->left.begin(), encoded->left.begin() + frames));
        EXPECT_EQ(right, std::vector<float>(encoded->right.begin(), encoded->right.begin() + frames));
        EXPECT_EQ(sample->GetUnderrunCount(), 0);
        sample->UpdateUsageCount(-1);
        EXPECT_TRUE(eventually([&] { return !sample->IsOpen(); }));
    }
    EXPECT_TRUE(manager.StopManaging());
}

TEST_F(SampleManagerScan, AnInvalidWavFileEndsTheScanAndKeepsWhatWasRegistered) {
    const cEncodedSample a(2048, 1);
    write("A.solk", a.file.sample);
    write("B.wav", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
    write("C.solk", a.file.sample);
    scAESampleManager manager;
    EXPECT_EQ(errorOf([&] { scan(manager); }), "Invalid WAV file (missing format chunk)");
    EXPECT_NE(manager.FindSample("A"), nullptr);
    EXPECT_EQ(manager.FindSample("B"), nullptr);
    EXPECT_EQ(manager.FindSample("C"), nullptr);
}

TEST(SampleManager, OtherThreadsFindSamplesOnlyOnceTheMapIsPublished) {
    const cEncodedSample kick(2048, 3);
    auto catalog = std::make_shared<cMemoryScanEntry::cCatalog>();
    catalog->fFiles.push_back({std::make_shared<cMemorySampleFile>(L"Kick.solk", bytesOf(kick.file.sample)), 0});
    scAESampleManager manager;
    manager.ScanSampleFile("Kits/", "Kick.solk", cMemoryScanEntry(catalog, 0));
    iAESampleDataSupplier* source = manager.FindSample("kick");
    ASSERT_NE(source, nullptr);
    iAESampleDataSupplier* looped = manager.CreateLoopedSample(source, 100, 1000);
    EXPECT_EQ(manager.CreateLoopedSample(source, 100, 1000), looped);  // one object per name
    EXPECT_EQ(manager.FindSample("KICK|100..1000"), looped);

    auto fromAnotherThread = [&](const char* iName) {
        iAESampleDataSupplier* found = nullptr;
        std::thread([&] { found = manager.FindSample(iName); }).join();
        return found;
    };
    EXPECT_EQ(fromAnotherThread("Kick"), nullptr);
    EXPECT_EQ(fromAnotherThread("Kick|100..1000"), nullptr);
    manager.PublishSamples();
    EXPECT_EQ(fromAnotherThread("Kick"), source);
    EXPECT_EQ(fromAnotherThread("Kick|100..1000"), looped);
    EXPECT_EQ(errorOf([&] { manager.CreateSplicedSample(source, 10, source, 20); }),
              "The sample map is published and can no longer change");
}

//==== the loader thread ====

// Records every Load call as "<locality>/<priority>"; a supplier can hold its Load at a
// gate or raise.
class cLoadLog {
public:
    void record(const cAELoadJob& iJob) {
        std::lock_guard<std::mutex> lock(fMutex);
        fCalls.push_back(std::to_string(iJob.locality) + "/" + std::to_string(int(iJob.priority)));
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCalls;
    }
    size_t size() { return calls().size(); }
    void hold() {
        std::unique_lock<std::mutex> lock(fMutex);
        fHeld = true;
        fCondition.notify_all();
        fCondition.wait(lock, [&] { return fOpen; });
        fHeld = false;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(fMutex);
        return fCondition.wait_for(lock, std::chrono::seconds(20), [&] { return fHeld; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = true;
        fCondition.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    std::vector<std::string> fCalls;
    bool fHeld = false, fOpen = false;
};

class cScriptedSupplier final : public cStubSupplier {
public:
    enum eMode { kFinish, kHold, kRaise };
    cScriptedSupplier(cLoadLog& iLog, eMode iMode = kFinish) : fLog(iLog), fMode(iMode) {}
    int Load(const cAELoadJob& iJob, int) override {
        fLog.record(iJob);
        if (fMode == kHold) fLog.hold();
        if (fMode == kRaise) throw xTQException("cannot load");
        return iJob.count;
    }

private:
    cLoadLog& fLog;
    eMode fMode;
};

// A manager whose loader is held inside the Load of a first job, so that later jobs queue up.
struct cHeldLoader {
    cHeldLoader() {
        fManager.StartManaging();
        const cAELoadJob first{kAELoadSoon, 20, &fHolder, 0, 1};
        fManager.AddLoadJobs(1, &first);
        EXPECT_TRUE(fLog.waitUntilHeld());
    }
    ~cHeldLoader() { fLog.open(); }  // never leave the loader held: the store's end joins it
    void post(std::initializer_list<cAELoadJob> iJobs) {
        fManager.AddLoadJobs(static_cast<int>(iJobs.size()), iJobs.begin());
    }
    bool finish(size_t iCalls) {
        fLog.open();
        return eventually([&] { return fLog.size() >= iCalls && fManager.IsDoneLoading(); });
    }

    cLoadLog fLog;
    cScriptedSupplier fHolder{fLog, cScriptedSupplier::kHold};
    cScriptedSupplier fWorker{fLog};
    scAESampleManager fManager;
};

TEST(SampleManagerLoader, ServesTheMostUrgentJobsFirstInDiskOrderFromTheLastServedKey) {
    cHeldLoader rig;
    EXPECT_FALSE(rig.fManager.IsDoneLoading());  // a pass runs although the queue is empty
    cScriptedSupplier& s = rig.fWorker;
    rig.post({{kAELoadSoon, 10, &s, 0, 1}, {kAELoadSoon, 30, &s, 0, 1}, {kAELoadSoon, 50, &s, 0, 1},
              {kAELoadKitRest, 5, &s, 0, 1}, {kAELoadNow, 35, &s, 0, 1}});
    ASSERT_TRUE(rig.finish(6));
    // the held job; the urgent one; priority 2 from the first key not below 35, wrapping; then 4
    EXPECT_EQ(rig.fLog.calls(), (std::vector<std::string>{"20/2", "35/1", "50/2", "10/2", "30/2", "5/4"}));
}

TEST(SampleManagerLoader, TakesInJobsOncePerKeyAndPriorityAndClampsPriorities) {
    cHeldLoader rig;
    cScriptedSupplier& s = rig.fWorker;
    cScriptedSupplier raising(rig.fLog, cScriptedSupplier::kRaise);
    rig.post({{kAELoadKitHeads, 7, &s, 0, 1},
              {kAELoadKitHeads, 7, &s, 0, 1},  // the same job again: taken in once
              {kAELoadKitRest, 7, &s, 0, 1},   // only the priority differs: another job
              {kAELoadKitHeads, 1, &raising, 0, 1},  // raises: removed, the sweep goes on
              {static_cast<eAELoadPriority>(0), 9, &s, 0, 1},
              {static_cast<eAELoadPriority>(9), 9, &s, 0, 1}});
    ASSERT_TRUE(rig.finish(6));
    EXPECT_EQ(rig.fLog.calls(), (std::vector<std::string>{"20/2", "9/1", "1/3", "7/3", "7/4", "9/4"}));
}

TEST(SampleManagerLoader, StopEndsTheLoaderAfterTheLoadInProgressAndDropsQueuedWork) {
    cLoadLog log;
    cScriptedSupplier worker(log);
    {
        scAESampleManager never;
        const cAELoadJob job{kAELoadNow, 1, &worker, 0, 1};
        never.AddLoadJobs(1, &job);
        EXPECT_FALSE(never.StopManaging());  // never started: the job stays queued
        EXPECT_FALSE(never.IsDoneLoading());
        never.StartManaging();
        EXPECT_TRUE(eventually([&] { return log.size() == 1 && never.IsDoneLoading(); }));
    }
    cHeldLoader rig;
    std::vector<cAELoadJob> queued;
    for (int i = 0; i < 1000; ++i) queued.push_back({kAELoadKitRest, 100 + i, &rig.fWorker, 0, 1});
    rig.fManager.AddLoadJobs(1000, queued.data());
    std::atomic<bool> stopped{false};
    bool result = false;
    std::thread stopper([&] {
        result = rig.fManager.StopManaging();
        stopped = true;
    });
    // The stop refuses unloads from the moment it has asked the loader to stop; those taken
    // before are dropped with the queued loads (an unload of a stub does nothing).
    std::atomic<int> ticket{0};
    EXPECT_TRUE(eventually([&] { return !rig.fManager.AddUnloadJob(&rig.fWorker, ticket); }));
    EXPECT_FALSE(stopped.load());  // it waits for the Load in progress
    rig.fLog.open();
    stopper.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(rig.fLog.calls(), std::vector<std::string>{"20/2"});
    EXPECT_TRUE(rig.fManager.IsDoneLoading());
    rig.fManager.AddLoadJobs(1, queued.data());  // refused while stopped
    EXPECT_FALSE(rig.fManager.AddUnloadJob(&rig.fWorker, ticket));
    EXPECT_TRUE(rig.fManager.IsDoneLoading());
    // a fresh start serves again
    rig.fManager.StartManaging();
    rig.fManager.AddLoadJobs(1, queued.data());
    EXPECT_TRUE(eventually([&] { return rig.fLog.size() == 2 && rig.fManager.IsDoneLoading(); }));
    EXPECT_TRUE(rig.fManager.StopManaging());
}

TEST(SampleManagerLoader, AFullQueueDropsJobsOfAudioThreadsAndHoldsBackOtherPosters) {
    auto jobsFor = [](iAESampleDataSupplier* iSupplier) {
        std::vector<cAELoadJob> jobs;
        for (int i = 0; i < scAESampleManager::kQueueCapacity + 5; ++i) jobs.push_back({kAELoadKitRest, i, iSupplier, 0, 1});
        return jobs;
    };
    {
        cLoadLog log;
        cScriptedSupplier worker(log);
        const std::vector<cAELoadJob> jobs = jobsFor(&worker);
        scAESampleManager idle;  // no loader: nobody makes room
        {
            cAudioThreadMark audio;
            idle.AddLoadJobs(static_cast<int>(jobs.size()), jobs.data());
        }
        EXPECT_EQ(idle.GetDroppedJobCount(), 5);
        idle.AddLoadJobs(3, jobs.data());  // nor does another thread wait for a loader that does not run
        EXPECT_EQ(idle.GetDroppedJobCount(), 8);
    }
    cLoadLog probed;  // outlives the loader
    cScriptedSupplier prober(probed);
    cHeldLoader rig;
    const std::vector<cAELoadJob> jobs = jobsFor(&rig.fWorker);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        rig.fManager.AddLoadJobs(static_cast<int>(jobs.size()), jobs.data());
        posted = true;
    });
    // The queue is full once a job that an audio thread posts is dropped: the poster then
    // has jobs left and waits for room. Those posted before are loaded into a log of their own.
    const cAELoadJob probe{kAELoadKitRest, 0, &prober, 0, 1};
    EXPECT_TRUE(eventually([&] {
        cAudioThreadMark audio;
        rig.fManager.AddLoadJobs(1, &probe);
        return rig.fManager.GetDroppedJobCount() == 1;
    }));
    EXPECT_FALSE(posted.load());  // waits for room
    EXPECT_TRUE(rig.finish(jobs.size() + 1));
    poster.join();
    EXPECT_EQ(rig.fManager.GetDroppedJobCount(), 1);  // none of the poster's
    EXPECT_EQ(rig.fLog.size(), jobs.size() + 1);
}

} // namespace
