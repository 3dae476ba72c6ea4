// The supplier of a compressed SOLK sample, streamed from its file: opened and parsed by the
// loader thread on the first load job while the sample is in use, loaded cluster by cluster
// (2048 frames) in order of urgency, decoded on the audio thread from resident clusters, and
// freed whole when the last user lets go. A cluster the audio thread needs and finds missing
// is read there at once (an underrun: one random read of at most one cluster) while the
// batch's bound of such reads lasts (AEAudioReadBudget.h), else it plays silence.
// Threads: no lock anywhere. A usage count (negative while an unload runs), one atomic state
// per cluster and the atomic file pointer coordinate the audio thread (reads, Touch, usage),
// the kit-piece thread (Touch, usage) and the loader thread (Load, Unload, Allocate).
#pragma once

#include "AESampleDataSupplier.h"
#include "AESampleSpec.h"

#include <atomic>
#include <cstdint>
#include <string>

class iAESampleManager;
class cSOLKSample;

class cAESOLKSample final : public iAESampleDataSupplier {
public:
    // Opens nothing; iManager (not owned) takes the supplier's load and unload requests.
    cAESOLKSample(iAESampleManager* iManager, const cAESampleSpec& iSpec);
    ~cAESOLKSample() override;
    cAESOLKSample(const cAESOLKSample&) = delete;
    cAESOLKSample& operator=(const cAESOLKSample&) = delete;

    // The read side answers from the open file; with none open: mono false, 0 frames, rate
    // 0, levels 0, and reads of silence.
    const std::string& GetName() const override { return fSpec.name; }
    bool IsMono() const override;
    int GetFrameCount() const override;
    float GetSampleRate() const override;
    // audio thread: iFrame rounded down to a multiple of 64 (toward minus infinity).
    int Align(int iFrame) const override;
    virtual int GetBlockSize() const { return 64; }
    // audio thread: false unless the sample is in use and its file open; then true when every
    // cluster of the range (cut to the file) is resident.
    bool IsInMemory(int iFirst, int iCount) const override;
    // any thread: requests the clusters of the range; a negative count means to the end, a
    // count of 0 a job that only opens the file.
    void Touch(eAELoadPriority iPriority, int iFirst, int iCount) override;
    // audio thread: no allocation, no lock. Frames from iFirst up to the end of its cluster
    // at most; 64 frames or more from a block start decode straight into the buffers. A
    // missing cluster is read here once while the batch's bound of reads lasts; one beyond
    // the bound, one that another thread is reading, or one whose read failed plays as
    // silence (an underrun). Before 0 and from the frame count on: silence.
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override;
    float GetApproxRMS(int iFrame) const override;
    int GetApproxPeakOffset() const override;
    // any thread: the last release (count back to 0) asks the store for an unload.
    void UpdateUsageCount(int iDelta) override;
    // loader thread: one step of a job of clusters; opens the file first when needed. At
    // most two clusters a step unless the priority is 1.
    int Load(const cAELoadJob& iJob, int iProgress) override;
    // loader thread: frees the parsed file when iTicket is the latest request and the sample
    // is still unused.
    void Unload(int iTicket) override;

    // Posts one request for clusters, trimmed against their states while the file is open.
    void AddLoadJob(eAELoadPriority iPriority, int iFirstCluster, int iClusterCount);
    // loader thread: opens and parses the file (and its head file); raises the streams' and
    // the parser's errors and then leaves the supplier as it was.
    void Allocate();

    //==== diagnostics (any thread) ====
    bool IsOpen() const { return fFile.load(std::memory_order_acquire) != nullptr; }
    int GetUsageCount() const;
    // Reads that met a cluster that was not resident.
    int GetUnderrunCount() const { return fUnderruns.load(std::memory_order_relaxed); }
    const cAESampleSpec& GetSpec() const { return fSpec; }

private:
    // Makes the cluster resident on this thread unless another thread reads it or its read
    // failed; false when it must play as silence now.
    bool readOnUnderrun(cSOLKSample& iFile, int iCluster);

    iAESampleManager* fManager;
    cAESampleSpec fSpec;
    volatile int fUsageCount = 0;  // changed only through PemThreads::AtomicInt
    std::atomic<cSOLKSample*> fFile{nullptr};  // owned; published with release, read with acquire
    std::atomic<int> fUnloadTicket{0};
    std::atomic<int> fUnderruns{0};
};
