// The sample store's interface: registers the sample files of a resource scan, finds
// suppliers by name, makes derived samples, and takes the load and unload requests that its
// loader thread serves.
// Threads: ScanSampleFile, the Create calls and PublishSamples on the scanning thread;
// FindSample there while it builds, on any thread once published; AddLoadJobs, AddUnloadJob
// and PriorityDrop from the audio thread and the others (lock-free queues).
#pragma once

#include "AESampleDataSupplier.h"

#include <atomic>
#include <string>

class iAESampleScanEntry;

class iAESampleManager {
public:
    // The scan action: registers the file iName (a ".wav" or ".solk" file; others are
    // ignored) found in iFolder of the scanned domain. A WAV file is read whole now.
    virtual void ScanSampleFile(const std::string& iFolder, const std::string& iName,
                                const iAESampleScanEntry& iEntry) = 0;
    // Hands the samples registered so far, derived ones included, to every thread at once;
    // the map does not change afterwards.
    virtual void PublishSamples() = 0;
    // The supplier registered under iName (case ignored), or null. Other threads than the
    // scanning one find nothing before PublishSamples.
    virtual iAESampleDataSupplier* FindSample(const std::string& iName) = 0;
    virtual iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA,
                                                       iAESampleDataSupplier* iB, int iFrameB) = 0;
    virtual iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier* iSource, int iLoopStart,
                                                      int iLoopEnd) = 0;
    // any thread: queues the jobs. On a thread that renders audio it queues what fits and
    // drops the rest; elsewhere it waits for room while the loader thread runs.
    virtual void AddLoadJobs(int iCount, const cAELoadJob* iJobs) = 0;
    // any thread: queues an unload request and stores its ticket in ioTicket before the
    // loader can see the request; false (ticket untouched) when it cannot be queued.
    virtual bool AddUnloadJob(iAESampleDataSupplier* iSupplier, std::atomic<int>& ioTicket) = 0;
    virtual void PriorityDrop() = 0;
    virtual void StartManaging() = 0;
    virtual bool StopManaging() = 0;
    virtual bool IsDoneLoading() const = 0;
    virtual ~iAESampleManager() = default;
};
