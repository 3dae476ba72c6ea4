// The sample store as the sample-playing blocks see it, for their tests: samples read from WAV
// files the tests write, a manager that finds them by name, globals that hand out that
// manager and the noise multi-samples, and a store whose loader thread makes the recordings
// resident piece by piece after a Touch (as the real store does), for the threaded tests.
// Threads: cTestSample's counters are atomics; cLoadingSampleStore's suppliers are read on
// the audio thread while its loader thread fills them (lock-free, see the .cpp).
#pragma once

#include "AEMultiSample.h"
#include "AESampleManager.h"
#include "MarzelGlobals.h"
#include "NullMarzelGlobals.h"
#include "NullSampleManager.h"
#include "PemLockFree.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class cAERawSample;

namespace BlockTest {

// A sample read from a WAV file, with the store's side made observable: usage count, load
// requests, residency of the start, a rate that a WAV file cannot carry, and a source that
// stops delivering after some frames.
class cTestSample final : public iAESampleDataSupplier {
public:
    cTestSample(std::string iName, const std::filesystem::path& iWav);
    ~cTestSample() override;

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override;
    int GetFrameCount() const override;
    float GetSampleRate() const override { return fRate; }
    int Align(int iFrame) const override { return iFrame; }
    bool IsInMemory(int, int) const override { return fResident.load(); }
    void Touch(eAELoadPriority, int, int) override { ++fTouches; }
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override;
    float GetApproxRMS(int) const override { return 1.0f; }
    int GetApproxPeakOffset() const override { return 0; }
    void UpdateUsageCount(int iDelta) override { fUsage += iDelta; }
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

    std::string fName;
    std::unique_ptr<cAERawSample> fRaw;
    float fRate = 0.0f;
    std::atomic<bool> fResident{true};
    std::atomic<int> fUsage{0};
    std::atomic<int> fTouches{0};
    int fDeliverLimit = std::numeric_limits<int>::max();
};

class cTestManager final : public cNullSampleManager {
public:
    iAESampleDataSupplier* FindSample(const std::string& iName) override;

    std::map<std::string, std::unique_ptr<cTestSample>> fSamples;
};

// Globals that hand out a sample manager and multi-samples by (group, index); the rest is
// empty.
class cTestGlobals final : public cNullMarzelGlobals {
public:
    explicit cTestGlobals(pAESampleManager iManager) : fManager(std::move(iManager)) {}

    pAESampleManager getSampleManager() override { return fManager; }
    pMultiSample getMultiSample(int iGroup, int iIndex) override;

    // A noise type: a multi-sample of group 990101 whose one alternate holds iSupplier.
    void addNoiseType(int iType, iAESampleDataSupplier* iSupplier, float iChannelGain = 1.0f);

    pAESampleManager fManager;
    std::map<std::pair<int, int>, pMultiSample> fMultiSamples;
};

// Two channels of iFrames frames as a WAV file at iRate, read back as a test sample.
std::unique_ptr<cTestSample> makeTestSample(const std::string& iName, const std::filesystem::path& iWav,
                                            const std::vector<std::vector<float>>& iChannels, int32_t iRate);

// A sample store with a loader thread: Touch queues a request (dropped when the queue is
// full; the blocks ask again), the loader copies the recording into resident memory in
// pieces and publishes how far it got; reads deliver only resident frames (the rest as 0).
class cLoadingSampleStore final : public cNullSampleManager {
public:
    cLoadingSampleStore();
    ~cLoadingSampleStore() override;

    // Registers a recording (before StartManaging); not resident until touched.
    iAESampleDataSupplier* add(const std::string& iName, const std::vector<std::vector<float>>& iChannels, float iRate);

    iAESampleDataSupplier* FindSample(const std::string& iName) override;
    void AddLoadJobs(int iCount, const cAELoadJob* iJobs) override;
    void StartManaging() override;
    bool StopManaging() override;
    bool IsDoneLoading() const override;

    int usageOf(const std::string& iName) const;
    int loadsServed() const { return fServed.load(); }

private:
    class cSample;
    void loaderLoop();

    std::map<std::string, std::unique_ptr<cSample>> fSamples;
    PemThreads::Queue<cAELoadJob> fJobs{16};
    std::thread fLoader;
    std::atomic<bool> fRunning{false};
    std::atomic<int> fServed{0};
};

} // namespace BlockTest
