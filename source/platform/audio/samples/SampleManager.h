// The process-wide sample store: every WAV and SOLK file of the scanned domains under its
// name (case ignored), the derived samples made from them, and the one loader thread that
// serves the suppliers' load jobs by urgency and then in disk order, and their unloads.
// Threads: the map is built on the scanning thread (the one that made the store) and handed
// to the others once, by PublishSamples. Jobs arrive from any thread through two lock-free
// queues; the pending jobs belong to the loader thread. Start and Stop on one control thread
// at a time (they take a mutex; never on the audio thread).
#pragma once

#include "AESampleManager.h"
#include "AESampleSpec.h"
#include "PemLockFree.h"
#include "PemThreads.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

// Orders sample names ignoring ASCII letter case.
struct cSampleIdentityCompare {
    bool operator()(const std::string& iLeft, const std::string& iRight) const;
};

class scAESampleManager final : public iAESampleManager {
public:
    static constexpr int kQueueCapacity = 65536;
    static constexpr int kIntakeBatch = 256;
    static constexpr int kIdleWaitMs = 250;
    static constexpr int kMaxWakeDrain = 64;  // wake signals one idle pass takes in at most

    scAESampleManager();
    // Stops the loader thread, then deletes every supplier in map order.
    ~scAESampleManager() override;
    scAESampleManager(const scAESampleManager&) = delete;
    scAESampleManager& operator=(const scAESampleManager&) = delete;

    void ScanSampleFile(const std::string& iFolder, const std::string& iName,
                        const iAESampleScanEntry& iEntry) override;
    void PublishSamples() override;
    iAESampleDataSupplier* FindSample(const std::string& iName) override;
    iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA, iAESampleDataSupplier* iB,
                                               int iFrameB) override;
    iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier* iSource, int iLoopStart, int iLoopEnd) override;
    // Priorities outside 1 to 4 are clamped. After StopManaging the jobs are dropped.
    void AddLoadJobs(int iCount, const cAELoadJob* iJobs) override;
    bool AddUnloadJob(iAESampleDataSupplier* iSupplier, std::atomic<int>& ioTicket) override;
    void PriorityDrop() override;
    // Starts a fresh loader thread (at priority 0) unless one runs.
    void StartManaging() override;
    // False when no loader thread runs (queued jobs then stay). Otherwise drops the queued
    // jobs and unloads, refuses new ones and returns once the thread has ended (after at most
    // one more Load call or one idle wait). Pending jobs stay for a later start.
    bool StopManaging() override;
    bool IsDoneLoading() const override;

    // Jobs that a thread rendering audio could not queue (the queue was full), or that came
    // while no loader ran and could not be queued.
    int GetDroppedJobCount() const { return fDroppedJobs.load(std::memory_order_relaxed); }
    // Samples registered (the scanning thread's view).
    int GetSampleCount() const { return static_cast<int>(fSamples.size()); }

private:
    class cLoaderThread;
    using cSampleMap = std::map<std::string, iAESampleDataSupplier*, cSampleIdentityCompare>;
    using cPendingJobs = std::map<cAELoadJob, int>;

    // Registers a new derived sample under its name, or returns the one registered before.
    iAESampleDataSupplier* adopt(std::unique_ptr<iAESampleDataSupplier> iSample);
    bool mayChangeMap() const;
    // loader thread
    void run();
    void serveUnloads();
    void takeInJobs();
    void servePending(cPendingJobs& ioJobs);

    cSampleMap fSamples;  // owns its suppliers
    std::atomic<bool> fPublished{false};
    std::thread::id fScanningThread;
    PemThreads::Queue<cAELoadJob> fLoadQueue{kQueueCapacity};
    PemThreads::Queue<cAEUnloadJob> fUnloadQueue{kQueueCapacity};
    cPendingJobs fPending[4];  // priorities 1 to 4; loader thread only
    cAELoadJob fLastServed{};  // loader thread only
    std::atomic<bool> fStop{false};
    std::atomic<bool> fRunning{false};  // a loader thread was started and not stopped
    // Signalled by AddLoadJobs; a semaphore, since a thread rendering audio may not take
    // the event's mutex.
    std::counting_semaphore<> fWake{0};
    std::atomic<int> fUnloadCounter{0};
    std::atomic<bool> fPriorityDrop{false};
    std::atomic<bool> fBusy{false};
    std::atomic<int> fDroppedJobs{0};
    std::mutex fControl;  // StartManaging, StopManaging, the destructor
    std::unique_ptr<cLoaderThread> fLoader;
};

// A new store without a running loader thread.
std::shared_ptr<iAESampleManager> createSampleManager();

// The supplier of a found sample file, owned by the caller: a streamed SOLK sample (nothing
// opened yet) for the extension ".solk" (case ignored), else the file read whole as WAV.
// Raises "Could not open file (<name>)" and the WAV reader's errors.
std::unique_ptr<iAESampleDataSupplier> LoadSample(iAESampleManager* iManager, const cAESampleSpec& iSpec);
