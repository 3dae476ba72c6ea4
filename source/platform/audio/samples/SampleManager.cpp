// The sample store and its loader loop. The loader serves, pass by pass: unloads (first when
// no load work waits or their queue is over half full), the intake of queued jobs into one
// ordered map per priority, then a sweep through the most urgent non-empty map in key order
// (locality first, so files are read in disk order) from the last served key on, continuing
// each job until its supplier reports it finished; new work ends the sweep after the current
// Load call, and the next pass resumes at the last served key.
#include "SampleManager.h"

#include "AELoopedSample.h"
#include "AERawSample.h"
#include "AESOLKSample.h"
#include "AESplicedSample.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>

namespace {

constexpr const char* kMapPublished = "The sample map is published and can no longer change";
constexpr const char* kJobsDropped = "Sample manager job queue full: load jobs dropped";

// Keeps a job's priority in 1 to 4, the range with a pending map.
eAELoadPriority clampPriority(eAELoadPriority iPriority) {
    return static_cast<eAELoadPriority>(std::clamp<int32_t>(iPriority, kAELoadNow, kAELoadKitRest));
}

} // namespace

bool cSampleIdentityCompare::operator()(const std::string& iLeft, const std::string& iRight) const {
    return CompareByteStringsNoCase(iLeft, iRight) < 0;
}

// The loader thread: a fresh one per StartManaging, since a thread runs once.
class scAESampleManager::cLoaderThread final : public PemThreads::Thread {
public:
    explicit cLoaderThread(scAESampleManager& iOwner) : fOwner(iOwner) {}
    void run() override { fOwner.run(); }

private:
    scAESampleManager& fOwner;
};

scAESampleManager::scAESampleManager() : fScanningThread(std::this_thread::get_id()) {}

scAESampleManager::~scAESampleManager() {
    StopManaging();
    fLoader.reset();
    for (auto& entry : fSamples) delete entry.second;
}

//==== the map ====

void scAESampleManager::ScanSampleFile(const std::string& iFolder, const std::string& iName,
                                       const iAESampleScanEntry& iEntry) {
    if (iName.empty()) return;
    const size_t dot = iName.rfind('.');
    if (dot == std::string::npos) return;
    const std::string extension = iName.substr(dot);
    if (CompareByteStringsNoCase(extension, ".wav") != 0 && CompareByteStringsNoCase(extension, ".solk") != 0) return;
    if (!mayChangeMap()) MARZEL_THROW(xTQException(kMapPublished));
    const std::string key = iName.substr(0, dot);
    if (fSamples.count(key) != 0) return;  // the first file found under a name wins

    cAESampleSpec spec;
    spec.name = key;
    spec.file = iEntry.GetFile();
    int32_t high = 0;
    uint32_t low = 0;
    iEntry.GetLocation(high, low);
    spec.locality = AESampleLocalityKey(iFolder, high, low);
    const std::wstring entryName = spec.file->GetName();
    const size_t entryDot = entryName.rfind(L'.');
    if (entryDot != std::wstring::npos) {
        if (auto head = iEntry.FindSibling(entryName.substr(0, entryDot) + L".pre")) {
            spec.headFile = head->GetFile();
            head->GetLocation(high, low);
            spec.headLocality = AESampleLocalityKey(iFolder, high, low);
        }
    }
    std::unique_ptr<iAESampleDataSupplier> supplier = LoadSample(this, spec);
    fSamples.emplace(key, supplier.get());
    supplier.release();
}

void scAESampleManager::PublishSamples() { fPublished.store(true, std::memory_order_release); }

bool scAESampleManager::mayChangeMap() const { return !fPublished.load(std::memory_order_acquire); }

iAESampleDataSupplier* scAESampleManager::FindSample(const std::string& iName) {
    if (!fPublished.load(std::memory_order_acquire) && std::this_thread::get_id() != fScanningThread) return nullptr;
    const auto found = fSamples.find(iName);
    return found == fSamples.end() ? nullptr : found->second;
}

iAESampleDataSupplier* scAESampleManager::adopt(std::unique_ptr<iAESampleDataSupplier> iSample) {
    const auto found = fSamples.find(iSample->GetName());
    if (found != fSamples.end()) return found->second;
    iAESampleDataSupplier* sample = iSample.get();
    fSamples.emplace(sample->GetName(), sample);
    iSample.release();
    return sample;
}

iAESampleDataSupplier* scAESampleManager::CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA,
                                                              iAESampleDataSupplier* iB, int iFrameB) {
    if (!iA) return nullptr;
    if (!mayChangeMap()) MARZEL_THROW(xTQException(kMapPublished));
    return adopt(std::make_unique<cAESplicedSample>(iA, iFrameA, iB, iFrameB));
}

iAESampleDataSupplier* scAESampleManager::CreateLoopedSample(iAESampleDataSupplier* iSource, int iLoopStart,
                                                             int iLoopEnd) {
    if (!iSource) return nullptr;
    if (!mayChangeMap()) MARZEL_THROW(xTQException(kMapPublished));
    return adopt(std::make_unique<cAELoopedSample>(iSource, iLoopStart, iLoopEnd));
}

//==== requests ====

void scAESampleManager::AddLoadJobs(int iCount, const cAELoadJob* iJobs) {
    if (iCount <= 0 || fStop.load(std::memory_order_acquire)) return;
    const bool rendersAudio = Tavik::isAudioThread();
    int queued = 0;
    for (;;) {
        queued += fLoadQueue.push(iCount - queued, iJobs + queued);
        fWake.release();
        if (queued == iCount) return;
        if (!rendersAudio && gLogUtilsTraceVerbose)
            Tavik::trace("Warning! Sample manager job queue overloaded (causing a wait). Pushed %d out of %d.", queued,
                         iCount);
        // A thread that renders audio never waits: its callers ask again at their next
        // refill or trigger. Nor does anyone wait for a loader that does not run.
        const bool loaderRuns = fRunning.load(std::memory_order_acquire);
        if (rendersAudio || !loaderRuns || fStop.load(std::memory_order_acquire)) {
            fDroppedJobs.fetch_add(iCount - queued, std::memory_order_relaxed);
            if (rendersAudio) Tavik::reportFromAudioThread(kJobsDropped, false);
            return;
        }
        PemThreads::Thread::yield();
    }
}

bool scAESampleManager::AddUnloadJob(iAESampleDataSupplier* iSupplier, std::atomic<int>& ioTicket) {
    if (fStop.load(std::memory_order_acquire)) return false;
    const int ticket = fUnloadCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The ticket is in place before the loader can meet the request.
    const int previous = ioTicket.exchange(ticket, std::memory_order_acq_rel);
    const cAEUnloadJob job{iSupplier, ticket};
    if (fUnloadQueue.push(1, &job) == 1) return true;
    int expected = ticket;  // not queued: give the earlier request its say back
    ioTicket.compare_exchange_strong(expected, previous, std::memory_order_acq_rel);
    return false;
}

void scAESampleManager::PriorityDrop() { fPriorityDrop.store(true, std::memory_order_release); }

bool scAESampleManager::IsDoneLoading() const {
    // The queue first: the loader marks itself busy before it empties the queue.
    if (fLoadQueue.count() != 0) return false;
    return !fBusy.load(std::memory_order_seq_cst);
}

//==== the loader thread ====

void scAESampleManager::StartManaging() {
    std::lock_guard<std::mutex> lock(fControl);
    if (fLoader && fLoader->isRunning()) return;
    if (fLoader) fLoader->join();
    fLoader.reset();
    fStop.store(false, std::memory_order_release);
    fLoader = std::make_unique<cLoaderThread>(*this);
    fLoader->setPriority(0);
    fRunning.store(true, std::memory_order_release);
    fLoader->start();
}

bool scAESampleManager::StopManaging() {
    std::lock_guard<std::mutex> lock(fControl);
    if (!fLoader || !fLoader->isRunning()) return false;
    fStop.store(true, std::memory_order_release);
    while (fLoadQueue.pop(kQueueCapacity, nullptr) > 0) {
    }
    while (fUnloadQueue.pop(kQueueCapacity, nullptr) > 0) {
    }
    fWake.release();
    const bool joined = fLoader->join();
    fRunning.store(false, std::memory_order_release);
    return joined;
}

void scAESampleManager::run() {
    Tavik::cScopeTrace scope(true);
    scope("virtual void scAESampleManager::run()");
    while (!fStop.load(std::memory_order_acquire)) {
        try {
            serveUnloads();
            fBusy.store(true, std::memory_order_seq_cst);
            takeInJobs();
            cPendingJobs* jobs = nullptr;
            for (cPendingJobs& candidate : fPending)
                if (!candidate.empty()) {
                    jobs = &candidate;
                    break;
                }
            if (jobs) servePending(*jobs);
            fBusy.store(false, std::memory_order_seq_cst);
            if (!jobs) {
                fWake.try_acquire_for(std::chrono::milliseconds(kIdleWaitMs));
                // One pass answers every signal given so far, but the drain is bounded: a failing
                // try_acquire spins and yields before it says no, and a requester that signals
                // every batch would keep a loader that shares its core in an endless drain.
                for (int drained = 0; drained < kMaxWakeDrain && fWake.try_acquire(); ++drained) {
                }
            }
        } catch (...) {
            fBusy.store(false, std::memory_order_seq_cst);
            Tavik::trace("scAESampleManager::run unknown exception");
        }
    }
}

void scAESampleManager::serveUnloads() {
    while (!fStop.load(std::memory_order_acquire) && fUnloadQueue.count() > 0) {
        if (fLoadQueue.count() > 0 && fUnloadQueue.count() <= kQueueCapacity / 2) return;  // loads first
        cAEUnloadJob job;
        if (fUnloadQueue.pop(1, &job) != 1) return;
        job.supplier->Unload(job.ticket);
    }
}

void scAESampleManager::takeInJobs() {
    cAELoadJob batch[kIntakeBatch];
    while (!fStop.load(std::memory_order_acquire)) {
        const int count = fLoadQueue.pop(kIntakeBatch, batch);
        if (count == 0) return;
        for (int i = 0; i < count; ++i) {
            cAELoadJob job = batch[i];
            job.priority = clampPriority(job.priority);
            fPending[job.priority - 1].emplace(job, 0);  // a job pending already keeps its progress
        }
    }
}

void scAESampleManager::servePending(cPendingJobs& ioJobs) {
    auto job = ioJobs.lower_bound(fLastServed);
    if (job == ioJobs.end()) job = ioJobs.begin();
    for (;;) {
        if (fPriorityDrop.exchange(false, std::memory_order_acq_rel)) PemThreads::Thread::yield();
        const cAELoadJob& key = job->first;
        fLastServed = key;
        int progress = 0;
        try {
            progress = key.supplier->Load(key, job->second);
        } catch (...) {
            if (gLogUtilsTraceVerbose)
                Tavik::trace("Warning! Exception caught when executing load job %s %d:%d (removing job)",
                             key.supplier->GetName().c_str(), key.first, key.count);
            progress = key.count;
        }
        if (progress < key.count) {
            job->second = progress;
        } else {
            job = ioJobs.erase(job);
            if (job == ioJobs.end()) job = ioJobs.begin();
        }
        if (ioJobs.empty() || fLoadQueue.count() > 0 || fUnloadQueue.count() > 0 ||
            fStop.load(std::memory_order_acquire))
            return;
    }
}

//==== factories ====

std::shared_ptr<iAESampleManager> createSampleManager() { return std::make_shared<scAESampleManager>(); }

std::unique_ptr<iAESampleDataSupplier> LoadSample(iAESampleManager* iManager, const cAESampleSpec& iSpec) {
    const std::wstring name = iSpec.file->GetName();
    if (AEIsSOLKFileName(name)) return std::make_unique<cAESOLKSample>(iManager, iSpec);
    const pAESampleInputStream stream = iSpec.file->OpenFile();
    if (!stream) MARZEL_THROW(xTQException("Could not open file (" + ConvertToUTF8(name) + ")"));
    return cAERawSample::LoadWAV(*stream);
}
