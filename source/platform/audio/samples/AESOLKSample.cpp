// Streaming of SOLK samples. Frames and clusters: cluster c holds frames [2048 c, 2048 c +
// 2048); job ranges count clusters, and kToTheEnd means up to the last one.
#include "AESOLKSample.h"

#include "AEAudioReadBudget.h"
#include "AESampleManager.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "PemThreads.h"
#include "SOLKSample.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// While an unload frees the file the count is moved this far below 0, so that no user who
// takes the sample up in that moment sees it as resident.
constexpr int kUnloadingBias = static_cast<int>(0xC0000000u);
constexpr int kUnloadingRestore = 0x40000000;
// Requests for the first 16 clusters (32768 frames) are served in the head files' order.
constexpr int kHeadClusters = 16;

int64_t floorDivide(int64_t iValue, int64_t iDivisor) {
    return iValue >= 0 ? iValue / iDivisor : -((-iValue + iDivisor - 1) / iDivisor);
}

void zero(float* oLeft, float* oRight, int iCount) {
    if (iCount <= 0) return;
    std::memset(oLeft, 0, sizeof(float) * static_cast<size_t>(iCount));
    std::memset(oRight, 0, sizeof(float) * static_cast<size_t>(iCount));
}

// A warning of the read side: traced when verbose, on the audio thread only when audio
// tracing is on too (the line is formatted on the stack).
template <typename... tArgs>
void readWarning(const char* iFormat, tArgs... iArgs) {
    if (!Tavik::verboseOn(Tavik::isAudioThread())) return;
    char line[256];
    std::snprintf(line, sizeof(line), iFormat, iArgs...);
    Tavik::trace("%s", line);
}

} // namespace

cAESOLKSample::cAESOLKSample(iAESampleManager* iManager, const cAESampleSpec& iSpec)
    : fManager(iManager), fSpec(iSpec) {}

cAESOLKSample::~cAESOLKSample() { delete fFile.exchange(nullptr, std::memory_order_acq_rel); }

bool cAESOLKSample::IsMono() const {
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    return file && file->IsMono();
}

int cAESOLKSample::GetFrameCount() const {
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    return file ? file->GetFrameCount() : 0;
}

float cAESOLKSample::GetSampleRate() const {
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    return file ? file->GetSampleRate() : 0.0f;
}

int cAESOLKSample::Align(int iFrame) const {
    return static_cast<int>(floorDivide(iFrame, kSOLKFramesPerBlock) * kSOLKFramesPerBlock);
}

int cAESOLKSample::GetUsageCount() const { return PemThreads::AtomicInt::read(&fUsageCount); }

bool cAESOLKSample::IsInMemory(int iFirst, int iCount) const {
    if (PemThreads::AtomicInt::read(&fUsageCount) <= 0) return false;
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    if (!file) return false;
    if (iCount <= 0) return true;
    const int64_t first = floorDivide(std::max(iFirst, 0), kSOLKFramesPerCluster);
    const int64_t last = std::min<int64_t>(floorDivide(int64_t(iFirst) + iCount - 1, kSOLKFramesPerCluster),
                                           file->GetClusterCount() - 1);
    for (int64_t c = first; c <= last; ++c)
        if (!file->IsResident(static_cast<int>(c))) return false;
    return true;
}

void cAESOLKSample::Touch(eAELoadPriority iPriority, int iFirst, int iCount) {
    const int64_t first = floorDivide(iFirst, kSOLKFramesPerCluster);
    if (iCount < 0) {
        AddLoadJob(iPriority, static_cast<int>(std::max<int64_t>(first, 0)), cAELoadJob::kToTheEnd);
    } else if (iCount == 0) {
        AddLoadJob(iPriority, 0, 0);
    } else {
        const int64_t last = floorDivide(int64_t(iFirst) + iCount - 1, kSOLKFramesPerCluster);
        if (last < 0) return;  // wholly before the start: nothing to load
        const int64_t from = std::max<int64_t>(first, 0);
        AddLoadJob(iPriority, static_cast<int>(from), static_cast<int>(last - from + 1));
    }
}

void cAESOLKSample::AddLoadJob(eAELoadPriority iPriority, int iFirstCluster, int iClusterCount) {
    int first = iFirstCluster;
    int count = iClusterCount;
    cSOLKSample* file = fFile.load(std::memory_order_acquire);
    if (file && PemThreads::AtomicInt::read(&fUsageCount) > 0) {
        const bool toTheEnd = count == cAELoadJob::kToTheEnd;
        if (!file->OptimizeLoadJob(iPriority, first, count, PemThreads::Thread::readMsTimer())) return;
        if (toTheEnd) count = cAELoadJob::kToTheEnd;  // the trimmed job still runs to the end
    }
    const bool head = first == 0 && count <= kHeadClusters && fSpec.HasHeadFile();
    const cAELoadJob job{iPriority, head ? fSpec.headLocality : fSpec.locality, this, first, count};
    fManager->AddLoadJobs(1, &job);
}

void cAESOLKSample::UpdateUsageCount(int iDelta) {
    const int now = PemThreads::AtomicInt::add(&fUsageCount, iDelta);
    if (iDelta < 0 && now == 0) fManager->AddUnloadJob(this, fUnloadTicket);
}

void cAESOLKSample::Allocate() {
    pAESampleInputStream file = fSpec.file->OpenFile();
    pAESampleInputStream head = fSpec.HasHeadFile() ? fSpec.headFile->OpenFile() : nullptr;
    auto parsed = std::make_unique<cSOLKSample>(file, head);
    delete fFile.exchange(parsed.release(), std::memory_order_acq_rel);
}

int cAESOLKSample::Load(const cAELoadJob& iJob, int iProgress) {
    const int usage = PemThreads::AtomicInt::read(&fUsageCount);
    if (usage == 0) return iJob.count;
    cSOLKSample* file = fFile.load(std::memory_order_acquire);
    if (!file) {
        Allocate();
        if (PemThreads::AtomicInt::read(&fUsageCount) == 0) return iJob.count;
        file = fFile.load(std::memory_order_acquire);
    }
    const int clusters = file->GetClusterCount();
    int64_t end = iJob.count == cAELoadJob::kToTheEnd
                      ? clusters
                      : std::min<int64_t>(clusters, int64_t(iJob.first) + iJob.count);
    const int64_t from = int64_t(iJob.first) + iProgress;
    if (iJob.priority != kAELoadNow) end = std::min(end, from + 2);
    const int64_t now = PemThreads::Thread::readMsTimer();
    for (int64_t c = std::max<int64_t>(from, 0); c < end; ++c) {
        // a failed cluster is read again once a second at most; a claimed one is left to its reader
        if (file->IsRetryDue(static_cast<int>(c), now)) file->LoadCluster(static_cast<int>(c));
    }
    if (end >= clusters) return iJob.count;
    return static_cast<int>(end - iJob.first);
}

void cAESOLKSample::Unload(int iTicket) {
    if (iTicket != fUnloadTicket.load(std::memory_order_acquire)) return;  // a later request counts
    if (!PemThreads::AtomicInt::swapIfEqual(&fUsageCount, 0, kUnloadingBias)) return;  // in use again
    delete fFile.exchange(nullptr, std::memory_order_acq_rel);
    PemThreads::AtomicInt::add(&fUsageCount, kUnloadingRestore);
}

bool cAESOLKSample::readOnUnderrun(cSOLKSample& iFile, int iCluster) {
    fUnderruns.fetch_add(1, std::memory_order_relaxed);
    if (iFile.HasFailed(iCluster)) return false;  // the loader tries it again, not the audio thread
    fManager->PriorityDrop();
    // Beyond the batch's bound the cluster stays requested (every refill touches ahead) and
    // plays silence until the loader brings it.
    if (!AETakeAudioClusterRead()) return false;
    if (iFile.LoadCluster(iCluster)) readWarning("Warning! Underrun on %s, cluster %d.", fSpec.name.c_str(), iCluster);
    return iFile.IsResident(iCluster);
}

int cAESOLKSample::ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) {
    if (iCount <= 0) return 0;
    cSOLKSample* file = fFile.load(std::memory_order_acquire);
    if (!file || iFirst >= file->GetFrameCount()) {
        zero(oLeft, oRight, iCount);
        return iCount;
    }
    int before = 0;  // silent frames before frame 0
    if (iFirst < 0) {
        before = static_cast<int>(std::min<int64_t>(-int64_t(iFirst), iCount));
        zero(oLeft, oRight, before);
        oLeft += before, oRight += before, iFirst += before, iCount -= before;
        if (iCount == 0) return before;
    }
    const int block = iFirst / kSOLKFramesPerBlock;
    const int cluster = block / kSOLKBlocksPerCluster;
    const int blockInCluster = block - kSOLKBlocksPerCluster * cluster;
    const int offset = iFirst - block * kSOLKFramesPerBlock;  // 0 for the aligned reads callers make
    // at most up to the end of the cluster that holds the first frame
    const int toClusterEnd = (cluster + 1) * kSOLKFramesPerCluster - iFirst;
    try {
        if (!file->IsResident(cluster) && !readOnUnderrun(*file, cluster)) {
            const int silent = std::min(iCount, toClusterEnd);
            zero(oLeft, oRight, silent);
            return before + silent;
        }
    } catch (...) {
        readWarning("Warning! Exception caught in cAESOLKSample::ReadStereo for %s, offset %d, count %d.",
                    fSpec.name.c_str(), iFirst, iCount);
        const int silent = std::min(iCount, toClusterEnd);
        zero(oLeft, oRight, silent);
        return before + silent;
    }
    // The last block's frames past the sample's end are the codec's padding: silence instead.
    const int inSample = file->GetFrameCount() - iFirst;
    if (offset == 0 && iCount >= kSOLKFramesPerBlock) {
        const int blocks = file->RenderBlocks(cluster, blockInCluster, iCount / kSOLKFramesPerBlock, oLeft, oRight);
        const int frames = kSOLKFramesPerBlock * blocks;
        if (frames > inSample) zero(oLeft + inSample, oRight + inSample, frames - inSample);
        return before + frames;
    }
    if (iCount < kSOLKFramesPerBlock)
        readWarning("%s", "Warning! Reading less than kSOLKFramesPerBlock samples from cAESOLKSample is inefficient.");
    // one block decoded on this thread's stack: suppliers are shared by every instance
    float left[kSOLKFramesPerBlock];
    float right[kSOLKFramesPerBlock];
    file->RenderBlocks(cluster, blockInCluster, 1, left, right);
    const int frames = std::min(iCount, kSOLKFramesPerBlock - offset);
    std::memcpy(oLeft, left + offset, sizeof(float) * static_cast<size_t>(frames));
    std::memcpy(oRight, right + offset, sizeof(float) * static_cast<size_t>(frames));
    if (frames > inSample) zero(oLeft + inSample, oRight + inSample, frames - inSample);
    return before + frames;
}

float cAESOLKSample::GetApproxRMS(int iFrame) const {
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    return file ? file->GetApproxRMS(iFrame) : 0.0f;
}

int cAESOLKSample::GetApproxPeakOffset() const {
    const cSOLKSample* file = fFile.load(std::memory_order_acquire);
    return file ? file->GetApproxPeakOffset() : 0;
}
