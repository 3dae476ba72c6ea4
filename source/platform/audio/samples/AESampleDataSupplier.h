// The one interface through which the drum sampler reaches sampled audio: a mono or stereo run
// of float frames that can say which frames are resident, be asked to make frames resident,
// and deliver frames as two channel buffers. Also the load and unload requests that suppliers
// post to the sample store and the loader thread hands back to them.
// Threads: the read side (names, counts, Align, IsInMemory, ReadStereo, levels) runs on the
// audio thread and never allocates, blocks or does I/O; Touch and UpdateUsageCount run on the
// audio thread and the kit-piece thread; Load and Unload only on the loader thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

// Urgency of a load request: 1 is the most urgent, 4 the least. Only these four values are
// valid in a job.
enum eAELoadPriority : int32_t {
    kAELoadNow = 1,
    kAELoadSoon = 2,
    kAELoadKitHeads = 3,
    kAELoadKitRest = 4,
};

class iAESampleDataSupplier;

// One load request, passed by value through the store's queue. Jobs are served in ascending
// order: locality first, so the loader reads files in disk order.
struct cAELoadJob {
    // count meaning "up to the end"; also the progress at which such a job is finished
    static constexpr int32_t kToTheEnd = std::numeric_limits<int32_t>::max();

    eAELoadPriority priority = kAELoadNow;
    int64_t locality = 0;
    iAESampleDataSupplier* supplier = nullptr;
    int32_t first = 0;  // in the supplier's own units (clusters for a compressed sample)
    int32_t count = 0;  // units; the job is finished when Load returns at least this

    bool operator<(const cAELoadJob& iOther) const;
    bool operator==(const cAELoadJob& iOther) const;
};

// A supplier whose usage count fell to 0 asks to be unloaded; the ticket tells the latest
// request from stale ones.
struct cAEUnloadJob {
    iAESampleDataSupplier* supplier = nullptr;
    int32_t ticket = 0;
};

class iAESampleDataSupplier {
public:
    // A compressed sample answers its file name without extension, a WAV sample held in
    // memory a label, a derived sample a name made from its sources.
    virtual const std::string& GetName() const = 0;
    // True when left and right carry the same data.
    virtual bool IsMono() const = 0;
    virtual int GetFrameCount() const = 0;
    virtual float GetSampleRate() const = 0;
    // audio thread: the frame at which a read that must include iFrame should start (the
    // start of the decoding block holding it; iFrame itself for suppliers without blocks).
    virtual int Align(int iFrame) const = 0;
    // audio thread: true when every frame of the range can be read now, without the loader.
    virtual bool IsInMemory(int iFirst, int iCount) const = 0;
    // Asks for the range to be made resident; a negative count means up to the end. Returns
    // at once.
    virtual void Touch(eAELoadPriority iPriority, int iFirst, int iCount) = 0;
    // audio thread: writes iCount frames to each buffer; returns the number of frames that
    // count (a derived sample may deliver fewer; the caller goes on at iFirst + result).
    virtual int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) = 0;
    // audio thread: a coarse RMS level of the region holding iFrame.
    virtual float GetApproxRMS(int iFrame) const = 0;
    // Frame offset of the loudest region.
    virtual int GetApproxPeakOffset() const = 0;
    // Adds iDelta to the number of holders about to play the supplier.
    virtual void UpdateUsageCount(int iDelta) = 0;
    // loader thread: performs the next part of iJob from iProgress (0 at first); returns the
    // new progress; the job is finished when the result reaches iJob.count.
    virtual int Load(const cAELoadJob& iJob, int iProgress) = 0;
    // loader thread: an unload request with the ticket the store handed out for it.
    virtual void Unload(int iTicket) = 0;
    virtual ~iAESampleDataSupplier() = default;
};
