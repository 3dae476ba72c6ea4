// A parsed SOLK file: one mono or stereo sample as a header, a cluster table and a data
// region. Frames come in clusters of 2048 (32 blocks of 64), the unit of loading. The parser
// trusts nothing: every count, rate, offset and format is checked before anything is
// allocated, so LoadCluster and the decoder never leave the data array.
// Threads: construction on the loader thread. LoadCluster on the loader thread and, on an
// underrun, the audio thread at the same time: a thread first claims the cluster (state
// "loading"), so only one of them ever writes its bytes, and the state set to resident last,
// with a full barrier, hands them over. RenderBlocks on the audio thread for resident
// clusters only: no allocation, no lock, no I/O.
#pragma once

#include "AESampleInputStream.h"
#include "SOLKBlockDecoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

constexpr uint32_t kSOLKBigEndianMagic = 0x3A5920B2u;
constexpr uint32_t kSOLKLittleEndianMagic = 0x3A5920B3u;
constexpr int kSOLKBigEndianHeaderBytes = 32;
constexpr int kSOLKLittleEndianHeaderBytes = 296;
constexpr int kSOLKTableEntryBytes = 16;
constexpr int32_t kSOLKMaxFrameCount = 1 << 29;
constexpr float kSOLKMinSampleRate = 1000.0f;
constexpr float kSOLKMaxSampleRate = 768000.0f;

// Load states of a cluster.
constexpr int kSOLKClusterResident = 0;
constexpr int kSOLKClusterNotRequested = 5;
constexpr int kSOLKClusterLoading = 6;  // claimed by the thread that reads it now
// A cluster whose read failed is tried again by the loader thread no sooner than this.
constexpr int64_t kSOLKClusterRetryMs = 1000;

struct cSOLKCluster {
    enum eFormat : int32_t {};

    // 5 not requested, 1..4 requested at that priority (the most urgent so far), 6 loading,
    // 0 resident; changed only through PemThreads::AtomicInt
    volatile int state = kSOLKClusterNotRequested;
    // PemThreads::Thread::readMsTimer of the last failed read (at least 1); 0 when none failed
    // since the last successful read
    std::atomic<int64_t> failedAtMs{0};
    float rms = 0.0f;         // linear; 0 when the file's value is not finite or negative
    int32_t dataOffset = 0;   // from the start of the data region
    eFormat formatA{};        // 0..9
    eFormat formatB{};        // 0..9
};

class cSOLKSample {
public:
    // Parses the header and the cluster table (from iHead when given, else from iFile) and
    // allocates the data array; reads no cluster data. Raises xTQFormatException "Invalid
    // data format" (with the failed check in brackets for checks beyond the magic), a plain
    // std::exception for a channel count other than 1 or 2 or a negative cluster offset, or
    // the streams' end-of-file errors; nothing is left allocated.
    cSOLKSample(const pAESampleInputStream& iFile, const pAESampleInputStream& iHead);
    ~cSOLKSample();
    cSOLKSample(const cSOLKSample&) = delete;
    cSOLKSample& operator=(const cSOLKSample&) = delete;

    // loader thread (audio thread on an underrun): claims the cluster and reads its bytes
    // into the data array with one random read, from the head file when it holds the whole
    // cluster; false when it is resident or another thread holds the claim. A failed read
    // marks the cluster failed (see HasFailed), gives the claim back and raises.
    bool LoadCluster(int iCluster);
    // any thread: lock-free. Trims a load request [ioFirst, ioFirst + ioCount) of clusters:
    // cuts it to the file, skips leading clusters that are resident, requested more urgently
    // or failed less than kSOLKClusterRetryMs before iNowMs, and lowers the state of the
    // clusters left to iPriority where it is less urgent. False when nothing is left.
    bool OptimizeLoadJob(int iPriority, int& ioFirst, int& ioCount, int64_t iNowMs);
    // any thread: whether the last read of the cluster failed (no success since).
    bool HasFailed(int iCluster) const;
    // Whether a failed cluster may be read again at iNowMs; true for one that has not failed.
    bool IsRetryDue(int iCluster, int64_t iNowMs) const;
    // audio thread: decodes min(iBlockCount, 32 - iFirstBlock) blocks of a resident cluster
    // into 64 frames each per buffer and returns that number. A block not wholly inside the
    // cluster's bytes renders as silence.
    // iDecoder: the block decoder (the scalar reference can stand in to check the other).
    int RenderBlocks(int iCluster, int iFirstBlock, int iBlockCount, float* oLeft, float* oRight,
                     tSOLKBlockDecoder iDecoder = &DecompressStereoBlockA) const;

    bool IsMono() const { return fMono; }
    float GetSampleRate() const { return fSampleRate; }
    int32_t GetFrameCount() const { return fFrameCount; }
    int GetClusterCount() const { return static_cast<int>(fClusters.size()); }
    const cSOLKCluster& GetCluster(int iCluster) const { return fClusters[static_cast<size_t>(iCluster)]; }
    cSOLKCluster& GetCluster(int iCluster) { return fClusters[static_cast<size_t>(iCluster)]; }
    bool IsResident(int iCluster) const;
    int32_t GetDataSize() const { return fDataSize; }
    int32_t GetClusterTableOffset() const { return fClusterTableOffset; }
    int32_t GetDataOffset() const { return fDataOffset; }
    int32_t GetPeakCluster() const { return fPeakCluster; }
    // The RMS of the cluster holding iFrame; 0 before the start and past the last cluster.
    float GetApproxRMS(int iFrame) const;
    // The first frame of the loudest cluster.
    int GetApproxPeakOffset() const { return fPeakCluster * kSOLKFramesPerCluster; }

    // Decoder tables, filled once by the first construction in the process.
    static const float kMaxResiduals[kSOLKFormatCount];
    static float gGainConstants[256];
    static float gDeltaConstants[256];
    static bool gInitialized;
    static void InitializeTables();

private:
    // Where a cluster's bytes end in the data array: the next cluster's offset, or the data size.
    int32_t clusterEnd(int iCluster) const;

    pAESampleInputStream fFile;
    pAESampleInputStream fHeadFile;
    bool fMono = false;
    float fSampleRate = 0.0f;
    int32_t fFrameCount = 0;
    std::vector<cSOLKCluster> fClusters;
    int32_t fDataSize = 0;
    std::unique_ptr<uint8_t[]> fData;
    int32_t fClusterTableOffset = 0;
    int32_t fDataOffset = 0;
    int32_t fPeakCluster = 0;
    int64_t fHeadSize = 0;
};
