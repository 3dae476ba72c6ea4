// A sample that plays its source up to the loop end and then repeats the region from the
// loop start for ever. Nothing is copied; the source stays owned by the sample store.
// Threads: immutable after construction; the read side is safe on the audio thread.
#pragma once

#include "AESampleDataSupplier.h"

#include <string>

class cAELoopedSample final : public iAESampleDataSupplier {
public:
    // Stands for endless.
    static constexpr int kEndlessFrameCount = 536870912;

    cAELoopedSample(iAESampleDataSupplier* iSource, int iLoopStart, int iLoopEnd);
    ~cAELoopedSample() override;

    // The source's name, "|", the loop start, "..", the loop end (decimal).
    static std::string MakeName(const iAESampleDataSupplier* iSource, int iLoopStart, int iLoopEnd);

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fSource->IsMono(); }
    int GetFrameCount() const override { return kEndlessFrameCount; }
    float GetSampleRate() const override { return fSource->GetSampleRate(); }
    int Align(int iFrame) const override { return fSource->Align(iFrame); }
    bool IsInMemory(int iFirst, int iCount) const override;
    void Touch(eAELoadPriority iPriority, int iFirst, int iCount) override;
    // audio thread: a first frame at or beyond the loop end is mapped into the loop; a read
    // never crosses the loop end, so the next one wraps.
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override;
    float GetApproxRMS(int iFrame) const override;
    int GetApproxPeakOffset() const override { return fSource->GetApproxPeakOffset(); }
    void UpdateUsageCount(int iDelta) override { fSource->UpdateUsageCount(iDelta); }
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

private:
    int64_t mapped(int64_t iFrame) const;
    // The range to ask the source about: [first, first + count) mapped, or the loop region
    // from the earlier of first and the loop start when the range reaches past the loop end.
    void sourceRange(int iFirst, int iCount, int& oFirst, int& oCount) const;

    std::string fName;
    iAESampleDataSupplier* fSource;
    int fLoopStart;
    int fLoopEnd;
    int fLoopLength;  // at least 1, so a degenerate loop never divides by zero or stalls
};
