// The sample store's interface: finds suppliers by name, makes derived samples, and takes the
// load and unload requests that its loader thread serves.
// Threads: FindSample and the Create calls on the message thread; AddLoadJobs and
// AddUnloadJob from the audio thread and the message thread (lock-free queues).
#pragma once

#include "AESampleDataSupplier.h"

#include <string>

class iScanForResourcesAction;

class iAESampleManager {
public:
    virtual iScanForResourcesAction* GetSampleScanAction() = 0;
    // The supplier registered under iName, or null.
    virtual iAESampleDataSupplier* FindSample(const std::string& iName) = 0;
    virtual iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier* iA, int iFrameA,
                                                       iAESampleDataSupplier* iB, int iFrameB) = 0;
    virtual iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier* iSource, int iLoopStart,
                                                      int iLoopEnd) = 0;
    virtual void AddLoadJobs(int iCount, const cAELoadJob* iJobs) = 0;
    virtual bool AddUnloadJob(iAESampleDataSupplier* iSupplier, int& oTicket) = 0;
    virtual void PriorityDrop() = 0;
    virtual void StartManaging() = 0;
    virtual bool StopManaging() = 0;
    virtual bool IsDoneLoading() const = 0;
    virtual ~iAESampleManager() = default;
};
