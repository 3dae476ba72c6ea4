// A sample manager that knows no sample and ignores every job. Tests and benchmarks derive
// from it and override only what they serve.
#pragma once

#include "AESampleManager.h"

#include <string>

class cNullSampleManager : public iAESampleManager {
public:
    iScanForResourcesAction* GetSampleScanAction() override { return nullptr; }
    iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier*, int, iAESampleDataSupplier*, int) override {
        return nullptr;
    }
    iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier*, int, int) override { return nullptr; }
    void AddLoadJobs(int, const cAELoadJob*) override {}
    bool AddUnloadJob(iAESampleDataSupplier*, int&) override { return false; }
    void PriorityDrop() override {}
    void StartManaging() override {}
    bool StopManaging() override { return true; }
    bool IsDoneLoading() const override { return true; }
};
