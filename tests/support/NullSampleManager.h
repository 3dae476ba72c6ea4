// A sample manager that knows no sample and ignores every job. Tests and benchmarks derive
// from it and override only what they serve.
#pragma once

#include "AESampleManager.h"

#include <string>

class cNullSampleManager : public iAESampleManager {
public:
    void ScanSampleFile(const std::string&, const std::string&, const iAESampleScanEntry&) override {}
    void PublishSamples() override {}
    iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* CreateSplicedSample(iAESampleDataSupplier*, int, iAESampleDataSupplier*, int) override {
        return nullptr;
    }
    iAESampleDataSupplier* CreateLoopedSample(iAESampleDataSupplier*, int, int) override { return nullptr; }
    void AddLoadJobs(int, const cAELoadJob*) override {}
    bool AddUnloadJob(iAESampleDataSupplier*, std::atomic<int>&) override { return false; }
    void PriorityDrop() override {}
    void StartManaging() override {}
    bool StopManaging() override { return true; }
    bool IsDoneLoading() const override { return true; }
};
