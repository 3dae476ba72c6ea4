// A sample that plays supplier A up to a frame and then supplier B from a frame of its own:
// a jump of a stack slot into another slot's sample. No audio is copied: every operation maps
// frames and forwards to the sources, which the sample store owns (never this object).
// Threads: immutable after construction; the read side is safe on the audio thread.
#pragma once

#include "AESampleDataSupplier.h"

#include <string>

class cAESplicedSample final : public iAESampleDataSupplier {
public:
    // Without B (null) the sample ends at iFrameA: a jump whose target lacks the channel.
    cAESplicedSample(iAESampleDataSupplier* iA, int iFrameA, iAESampleDataSupplier* iB, int iFrameB);
    ~cAESplicedSample() override;

    // A's name, "->", B's name, "@", frame A, ",", frame B: splices of the same two sources
    // at other frames are other samples.
    static std::string MakeName(const iAESampleDataSupplier* iA, int iFrameA, const iAESampleDataSupplier* iB,
                                int iFrameB);

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override;
    int GetFrameCount() const override;
    float GetSampleRate() const override { return fA->GetSampleRate(); }
    int Align(int iFrame) const override;
    bool IsInMemory(int iFirst, int iCount) const override;
    void Touch(eAELoadPriority iPriority, int iFirst, int iCount) override;
    // audio thread: a read that reaches the splice is cut there; the read at the splice frame
    // reads B from its aligned block and returns at least one frame (for a count of 1 or more).
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override;
    float GetApproxRMS(int iFrame) const override;
    int GetApproxPeakOffset() const override;
    void UpdateUsageCount(int iDelta) override;
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

private:
    int64_t toB(int64_t iFrame) const { return iFrame - fFrameA + fFrameB; }
    int64_t toA(int64_t iFrameOfB) const { return iFrameOfB - fFrameB + fFrameA; }
    int readAtSplice(int iCount, float* oLeft, float* oRight);

    std::string fName;
    iAESampleDataSupplier* fA;
    int fFrameA;
    iAESampleDataSupplier* fB;  // may be null
    int fFrameB;
};
