// Helpers of the sample store tests: SOLK files from the test encoder held in memory as
// openable sample files, whose streams can fail or stall random reads of chosen byte ranges
// and count who read them; scan entries over such files; a manager that records what
// suppliers post to it; and the reference frames of an encoded file.
// Threads: the fault control and the counters are atomics or take their own mutex, so the
// loader thread, audio threads and the test thread may share them.
#pragma once

#include "AESampleManager.h"
#include "AESampleSpec.h"
#include "DebugUtils.h"
#include "NullSampleManager.h"
#include "SOLKTestEncoder.h"
#include "SampleTestSupport.h"
#include "StringUtils.h"
#include "TestSignals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MarzelTest {

// What the streams of one file do with random reads that touch [begin, end).
class cStreamFaults {
public:
    void watch(int64_t iBegin, int64_t iEnd) { fBegin = iBegin, fEnd = iEnd; }
    void setFailing(bool iFail) { fFail.store(iFail); }
    // Reads of the range fail until iCount reads of it off the audio thread have failed; the
    // next such read and every read after it succeed.
    void failUntilOtherReads(int iCount) {
        fRecoverAfter.store(iCount);
        fFail.store(true);
    }
    // Reads of the range wait in the stream until release().
    void setStalling(bool iStall) {
        std::lock_guard<std::mutex> lock(fMutex);
        fStall = iStall;
        fCondition.notify_all();
    }
    bool waitUntilStalled(int iMs = 10000) {
        std::unique_lock<std::mutex> lock(fMutex);
        return fCondition.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return fStalled > 0; });
    }
    int audioReads() const { return fAudioReads.load(); }
    int otherReads() const { return fOtherReads.load(); }
    // steady-clock milliseconds of the reads of the range made off the audio thread
    std::vector<int64_t> otherReadTimes() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fOtherTimes;
    }

    // Called by the stream; raises as a read past the end does.
    void onRandomRead(int64_t iPosition, int iCount) {
        if (iPosition + iCount <= fBegin || iPosition >= fEnd) return;
        if (Tavik::isAudioThread()) {
            ++fAudioReads;
        } else {
            const int reads = ++fOtherReads;
            const int recoverAfter = fRecoverAfter.load();
            if (recoverAfter >= 0 && reads > recoverAfter) fFail.store(false);
            std::lock_guard<std::mutex> lock(fMutex);
            fOtherTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
        }
        {
            std::unique_lock<std::mutex> lock(fMutex);
            if (fStall) {
                ++fStalled;
                fCondition.notify_all();
                fCondition.wait(lock, [&] { return !fStall; });
                --fStalled;
            }
        }
        if (fFail.load()) throw xTQEOFException("End of file error (trying to read beyond end of file)");
    }

private:
    int64_t fBegin = 0, fEnd = 0;
    std::atomic<bool> fFail{false};
    std::atomic<int> fRecoverAfter{-1};  // -1: failing as set
    std::atomic<int> fAudioReads{0}, fOtherReads{0};
    mutable std::mutex fMutex;
    std::condition_variable fCondition;
    bool fStall = false;
    int fStalled = 0;
    std::vector<int64_t> fOtherTimes;
};

class cFaultyStream final : public iAESampleInputStream {
public:
    cFaultyStream(std::shared_ptr<const std::string> iBytes, std::shared_ptr<cStreamFaults> iFaults)
        : fBytes(std::move(iBytes)), fFaults(std::move(iFaults)) {}
    int64_t GetFullSize() override { return static_cast<int64_t>(fBytes->size()); }
    void Seek(int64_t iPosition) override { fPosition = iPosition; }
    void Read(int iCount, unsigned char* oBuffer) override {
        copy(fPosition, iCount, oBuffer);
        fPosition += iCount;
    }
    void ReadRandom(int64_t iPosition, int iCount, unsigned char* oBuffer) override {
        if (fFaults) fFaults->onRandomRead(iPosition, iCount);
        copy(iPosition, iCount, oBuffer);
    }

private:
    void copy(int64_t iPosition, int iCount, unsigned char* oBuffer) const {
        if (iPosition < 0 || iCount < 0 || iPosition + iCount > static_cast<int64_t>(fBytes->size()))
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        std::memcpy(oBuffer, fBytes->data() + iPosition, static_cast<size_t>(iCount));
    }

    std::shared_ptr<const std::string> fBytes;
    std::shared_ptr<cStreamFaults> fFaults;
    int64_t fPosition = 0;
};

// A file in memory; every open makes a new stream over the same bytes and faults. Without
// bytes it cannot be opened.
class cMemorySampleFile final : public iAESampleFile {
public:
    cMemorySampleFile(std::wstring iName, std::shared_ptr<const std::string> iBytes,
                      std::shared_ptr<cStreamFaults> iFaults = nullptr)
        : fName(std::move(iName)), fBytes(std::move(iBytes)), fFaults(std::move(iFaults)) {}
    pAESampleInputStream OpenFile() const override {
        if (!fBytes) throw xTQException("Could not open file (" + std::string(fName.begin(), fName.end()) + ")");
        ++fOpens;
        return std::make_shared<cFaultyStream>(fBytes, fFaults);
    }
    std::wstring GetName() const override { return fName; }
    int opens() const { return fOpens.load(); }

private:
    std::wstring fName;
    std::shared_ptr<const std::string> fBytes;
    std::shared_ptr<cStreamFaults> fFaults;
    mutable std::atomic<int> fOpens{0};
};

inline std::shared_ptr<const std::string> bytesOf(std::string iBytes) {
    return std::make_shared<const std::string>(std::move(iBytes));
}

// A scan entry over memory files of one flat catalog (a sibling is found by name, case ignored).
class cMemoryScanEntry final : public iAESampleScanEntry {
public:
    struct cCatalog {
        std::vector<std::pair<pAESampleFile, int64_t>> fFiles;  // file, position in its container
    };
    cMemoryScanEntry(std::shared_ptr<const cCatalog> iCatalog, size_t iIndex)
        : fCatalog(std::move(iCatalog)), fIndex(iIndex) {}
    pAESampleFile GetFile() const override { return fCatalog->fFiles[fIndex].first; }
    void GetLocation(int32_t& oHigh, uint32_t& oLow) const override {
        const int64_t position = fCatalog->fFiles[fIndex].second;
        oHigh = static_cast<int32_t>(position >> 32);
        oLow = static_cast<uint32_t>(position);
    }
    std::unique_ptr<iAESampleScanEntry> FindSibling(const std::wstring& iName) const override {
        for (size_t i = 0; i < fCatalog->fFiles.size(); ++i)
            if (CompareWideStringsNoCase(fCatalog->fFiles[i].first->GetName(), iName) == 0)
                return std::make_unique<cMemoryScanEntry>(fCatalog, i);
        return nullptr;
    }

private:
    std::shared_ptr<const cCatalog> fCatalog;
    size_t fIndex;
};

// Frames of a stereo noise sample and its SOLK encoding, with the frames the decoder makes
// of it (the reference every streamed read must match).
struct cEncodedSample {
    cSOLKTestFile file;
    std::vector<float> left, right;  // decoded reference

    // With iHeadClusters of 0 or more, a ".pre" head file holds the header, the table and
    // that many leading clusters.
    cEncodedSample(int iFrames, uint32_t iSeed, int iHeadClusters = -1) {
        const auto inLeft = TestSignals::noise(static_cast<size_t>(iFrames), iSeed, 0.4f);
        const auto inRight = TestSignals::noise(static_cast<size_t>(iFrames), iSeed + 1, 0.4f);
        cSOLKTestOptions options;
        if (iHeadClusters >= 0) {
            options.tableFirst = true;
            const cSOLKTestFile probe = encodeSOLK(inLeft, inRight, options);
            options.headBytes = probe.dataOffset + (static_cast<size_t>(iHeadClusters) < probe.clusterOffsets.size()
                                                        ? probe.clusterOffsets[static_cast<size_t>(iHeadClusters)]
                                                        : probe.dataSize);
        }
        file = encodeSOLK(inLeft, inRight, options);
        cSOLKTestSupplier reference(std::make_unique<cSOLKSample>(memoryStream(file.sample), nullptr));
        const int padded = (iFrames + 2047) / 2048 * 2048;
        left.assign(static_cast<size_t>(padded), 0.0f), right.assign(static_cast<size_t>(padded), 0.0f);
        for (int at = 0; at < padded;)
            at += reference.ReadStereo(at, padded - at, left.data() + at, right.data() + at);
    }
    // The bytes of cluster iCluster in the sample file.
    int64_t clusterBegin(int iCluster) const { return file.dataOffset + file.clusterOffsets[static_cast<size_t>(iCluster)]; }
    int64_t clusterEnd(int iCluster) const {
        return static_cast<size_t>(iCluster) + 1 < file.clusterOffsets.size() ? clusterBegin(iCluster + 1)
                                                                              : file.dataOffset + file.dataSize;
    }
};

// A stack file of one layer and one alternate whose slot names the sample iSample ("XX" at
// the channel code, so every channel code present is found).
inline std::string oneLayerStackText(const std::string& iSample) {
    return "Version 5\n-\n-\n-\nLayers\n1\t20\n\n\n1\t20\n\n\n\n--- Layer 1 ---\n0\t-1\t-1\t-1\t" + iSample + ".wav\n";
}

// A spec over memory files: "<name>.solk" and, when the file has one, "<name>.pre".
inline cAESampleSpec memorySpec(const std::string& iName, const cSOLKTestFile& iFile,
                                std::shared_ptr<cStreamFaults> iFaults = nullptr, int64_t iLocality = 1000,
                                int64_t iHeadLocality = 10) {
    cAESampleSpec spec;
    spec.name = iName;
    const std::wstring wide(iName.begin(), iName.end());
    spec.file = std::make_shared<cMemorySampleFile>(wide + L".solk", bytesOf(iFile.sample), iFaults);
    if (iFile.hasHead) spec.headFile = std::make_shared<cMemorySampleFile>(wide + L".pre", bytesOf(iFile.head), iFaults);
    spec.locality = iLocality;
    spec.headLocality = iHeadLocality;
    return spec;
}

// A supplier of nothing, for tests that script only some operations.
class cStubSupplier : public iAESampleDataSupplier {
public:
    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return true; }
    int GetFrameCount() const override { return 0; }
    float GetSampleRate() const override { return 48000.0f; }
    int Align(int iFrame) const override { return iFrame; }
    bool IsInMemory(int, int) const override { return true; }
    void Touch(eAELoadPriority, int, int) override {}
    int ReadStereo(int, int iCount, float*, float*) override { return iCount; }
    float GetApproxRMS(int) const override { return 0.0f; }
    int GetApproxPeakOffset() const override { return 0; }
    void UpdateUsageCount(int) override {}
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

private:
    std::string fName = "stub";
};

// Records what suppliers post; unload tickets count up from 1 as the real store's do.
class cRecordingManager final : public cNullSampleManager {
public:
    void AddLoadJobs(int iCount, const cAELoadJob* iJobs) override { fJobs.insert(fJobs.end(), iJobs, iJobs + iCount); }
    bool AddUnloadJob(iAESampleDataSupplier* iSupplier, std::atomic<int>& ioTicket) override {
        ioTicket.store(++fTicket);
        fUnloads.push_back({iSupplier, fTicket});
        return true;
    }
    void PriorityDrop() override { ++fPriorityDrops; }

    std::vector<cAELoadJob> fJobs;
    std::vector<cAEUnloadJob> fUnloads;
    int fTicket = 0;
    std::atomic<int> fPriorityDrops{0};
};

// Marks the calling thread as one that renders audio while it lives.
class cAudioThreadMark {
public:
    cAudioThreadMark() : fWas(Tavik::isAudioThread()) { Tavik::markAudioThread(true); }
    ~cAudioThreadMark() { Tavik::markAudioThread(fWas); }
    cAudioThreadMark(const cAudioThreadMark&) = delete;
    cAudioThreadMark& operator=(const cAudioThreadMark&) = delete;

private:
    bool fWas;
};

// Polls iDone every millisecond for at most iMs; returns its last answer.
template <typename tDone>
bool eventually(tDone iDone, int iMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!iDone()) {
        if (std::chrono::steady_clock::now() > deadline) return iDone();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace MarzelTest
