/*
 * Stands in for the sample store in block tests, in two ways. cTestSample reads a WAV file whole
 * at construction, and tests steer its rate, residency and delivery limit through public fields.
 * cLoadingSampleStore imitates background loading: Touch queues a job, loaderLoop pops it and
 * calls Load until the job is done, and ReadStereo on another thread sees frames up to the
 * published fResident. The sample map has no lock, so recordings are added before StartManaging,
 * and StopManaging joins the loader before the map is destroyed.
 */
#include "SampleStoreFakes.h"

#include "AERawSample.h"
#include "BlockTestFixture.h"
#include "MemorySampleStream.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace BlockTest {

//==== cTestSample ====

cTestSample::cTestSample(std::string iName, const std::filesystem::path& iWav) : fName(std::move(iName)) {
    std::ifstream in(iWav, std::ios::binary);
    MarzelTest::cMemorySampleStream stream(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    fRaw = cAERawSample::LoadWAV(stream);
    // Copied into a field of its own so that a test can replace it with a rate the file does not
    // have.
    fRate = fRaw->GetSampleRate();
}

// Defined here because the header only forward-declares cAERawSample, and destroying the
// unique_ptr needs the complete type.
cTestSample::~cTestSample() = default;

bool cTestSample::IsMono() const { return fRaw->IsMono(); }
int cTestSample::GetFrameCount() const { return fRaw->GetFrameCount(); }

int cTestSample::ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) {
    // The buffers are filled for the whole request whatever the limit; just the returned count is
    // cut. With a limit of 100, reading 20 frames from 90 returns 10, and reading from 100 on
    // returns 0. At the default limit the full count comes back.
    fRaw->ReadStereo(iFirst, iCount, oLeft, oRight);
    if (iFirst + iCount <= fDeliverLimit) return iCount;
    return iFirst >= fDeliverLimit ? 0 : fDeliverLimit - iFirst;
}

iAESampleDataSupplier* cTestManager::FindSample(const std::string& iName) {
    auto found = fSamples.find(iName);
    return found == fSamples.end() ? nullptr : found->second.get();
}

std::unique_ptr<cTestSample> makeTestSample(const std::string& iName, const std::filesystem::path& iWav,
                                            const std::vector<std::vector<float>>& iChannels, int32_t iRate) {
    // The file has to be written first, since the constructor reads it at once. It stays on disk
    // afterwards.
    writeFloatWav(iWav, iChannels, iRate);
    return std::make_unique<cTestSample>(iName, iWav);
}

//==== cTestGlobals ====

pMultiSample cTestGlobals::getMultiSample(int iGroup, int iIndex) {
    auto found = fMultiSamples.find({iGroup, iIndex});
    return found == fMultiSamples.end() ? nullptr : found->second;
}

void cTestGlobals::addNoiseType(int iType, iAESampleDataSupplier* iSupplier, float iChannelGain) {
    // A second call with the same type replaces the earlier entry. The supplier goes in as a raw
    // pointer, so this function takes no ownership of it.
    fMultiSamples[{kAENoiseMultiSampleGroup, iType}] = std::make_shared<cAEMemoryMultiSample>(
        std::vector<iAESampleDataSupplier*>{iSupplier}, std::vector<float>{iChannelGain, 1.0f});
}

//==== cLoadingSampleStore ====

// The recording lies "on disk" (fDisk); resident memory is allocated whole up front and filled
// by the loader only above fResident, which it publishes with release order after each piece.
// Readers take fResident with acquire order and touch nothing above it.
class cLoadingSampleStore::cSample final : public iAESampleDataSupplier {
public:
    // iChannels needs two channels, and the second must be at least as long as the first: the
    // frame count comes from channel 0, and Load copies that many frames from both.
    cSample(cLoadingSampleStore& iStore, std::string iName, const std::vector<std::vector<float>>& iChannels, float iRate)
        : fStore(iStore), fName(std::move(iName)), fRate(iRate), fDisk(iChannels) {
        fFrames = static_cast<int>(fDisk[0].size());
        // Sized once here, because a later reallocation would move the memory under a reader on
        // the audio thread.
        for (auto& channel : fMemory) channel.assign(static_cast<size_t>(fFrames), 0.0f);
    }

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return false; }
    int GetFrameCount() const override { return fFrames; }
    float GetSampleRate() const override { return fRate; }
    int Align(int iFrame) const override { return iFrame; }
    bool IsInMemory(int iFirst, int iCount) const override {
        // Residency is a prefix that starts at frame 0, so checking the end of the range is
        // enough. With 2048 frames resident, 48 frames from 2000 are in memory and 49 are not.
        return iFirst >= 0 && iCount >= 0 && iFirst + iCount <= fResident.load(std::memory_order_acquire);
    }
    void Touch(eAELoadPriority iPriority, int iFirst, int iCount) override {
        cAELoadJob job;
        job.priority = iPriority;
        job.supplier = this;
        job.first = iFirst;
        job.count = iCount < 0 ? cAELoadJob::kToTheEnd : iCount;
        fStore.AddLoadJobs(1, &job);
    }
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override {
        // Loaded once per call, so all frames of the call are judged by the same bound even if the
        // loader advances meanwhile. Frames before 0 or past the bound read as 0 and still count
        // in the return value.
        const int resident = fResident.load(std::memory_order_acquire);
        for (int i = 0; i < iCount; ++i) {
            const int f = iFirst + i;
            const bool in = f >= 0 && f < resident;
            oLeft[i] = in ? fMemory[0][static_cast<size_t>(f)] : 0.0f;
            // A caller that wants one channel passes null or the left buffer again; without the
            // second test the right channel would overwrite the left.
            if (oRight != nullptr && oRight != oLeft) oRight[i] = in ? fMemory[1][static_cast<size_t>(f)] : 0.0f;
        }
        return iCount;
    }
    float GetApproxRMS(int) const override { return 1.0f; }
    int GetApproxPeakOffset() const override { return 0; }
    void UpdateUsageCount(int iDelta) override { fUsage.fetch_add(iDelta); }
    // loader thread: one piece of up to kPiece frames; the new progress.
    int Load(const cAELoadJob&, int iProgress) override {
        // Relaxed order is enough because the loader thread is the one that stores this value. The
        // job's range is not consulted: each call extends the prefix, so 5000 frames become
        // resident at 2048, 4096 and 5000.
        const int from = fResident.load(std::memory_order_relaxed);
        const int to = from + kPiece < fFrames ? from + kPiece : fFrames;
        for (int c = 0; c < 2; ++c)
            std::memcpy(fMemory[c].data() + from, fDisk[static_cast<size_t>(c)].data() + from,
                        static_cast<size_t>(to - from) * sizeof(float));
        // Must come after both copies: a reader that sees the new bound is then sure to see the
        // samples below it.
        fResident.store(to, std::memory_order_release);
        return to >= fFrames ? cAELoadJob::kToTheEnd : iProgress + 1;
    }
    void Unload(int) override {}

    static constexpr int kPiece = 2048;
    cLoadingSampleStore& fStore;
    std::string fName;
    float fRate;
    int fFrames = 0;
    std::vector<std::vector<float>> fDisk;
    std::vector<float> fMemory[2];
    std::atomic<int> fResident{0};
    std::atomic<int> fUsage{0};
};

cLoadingSampleStore::cLoadingSampleStore() = default;

// The loader uses fSamples and fJobs, so it has to be joined before they go; destroying a thread
// that is still joinable would also terminate the program.
cLoadingSampleStore::~cLoadingSampleStore() { StopManaging(); }

iAESampleDataSupplier* cLoadingSampleStore::add(const std::string& iName, const std::vector<std::vector<float>>& iChannels,
                                                float iRate) {
    auto sample = std::make_unique<cSample>(*this, iName, iChannels, iRate);
    iAESampleDataSupplier* supplier = sample.get();
    // Adding a name again destroys the earlier sample, and pointers handed out for it dangle.
    fSamples[iName] = std::move(sample);
    return supplier;
}

iAESampleDataSupplier* cLoadingSampleStore::FindSample(const std::string& iName) {
    auto found = fSamples.find(iName);
    return found == fSamples.end() ? nullptr : found->second.get();
}

void cLoadingSampleStore::AddLoadJobs(int iCount, const cAELoadJob* iJobs) {
    fJobs.push(iCount, iJobs);  // what does not fit is dropped: the requester asks again
}

void cLoadingSampleStore::StartManaging() {
    // The exchange makes a second call do nothing and sets the flag before the thread exists, so
    // the loop doesn't see false and leave at once.
    if (fRunning.exchange(true)) return;
    fLoader = std::thread([this] { loaderLoop(); });
}

bool cLoadingSampleStore::StopManaging() {
    fRunning.store(false);
    // After a join the thread is no longer joinable, so stopping twice, or without having started,
    // is harmless.
    if (fLoader.joinable()) fLoader.join();
    return true;
}

bool cLoadingSampleStore::IsDoneLoading() const { return fJobs.count() == 0; }

int cLoadingSampleStore::usageOf(const std::string& iName) const {
    auto found = fSamples.find(iName);
    return found == fSamples.end() ? 0 : found->second->fUsage.load();
}

void cLoadingSampleStore::loaderLoop() {
    while (fRunning.load()) {
        cAELoadJob job;
        if (fJobs.pop(1, &job) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // One piece per turn, a short pause between pieces: loading takes a while.
        int progress = 0;
        // The flag is checked before each piece, so a stop waits for at most one piece and its
        // pause. fServed counts pieces, not jobs: 5000 frames add 3.
        while (fRunning.load() && progress < job.count) {
            progress = job.supplier->Load(job, progress);
            ++fServed;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
}

} // namespace BlockTest
