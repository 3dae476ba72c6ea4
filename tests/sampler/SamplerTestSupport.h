// Helpers of the sampler tests: a scope that selects the plain or the SSE2 loops, and a stereo
// supplier: frames held in memory, silence before frame 0 and
// from the last frame on, reads starting at any frame (Align rounds down to iBlock frames), and
// counters of reads, touches and usage. fShortReads limits what a read reports; fBrokenResult,
// when set, is what every read reports (without writing); fResident is what IsInMemory says;
// fOnTouch, when set, sees every touch; fRMS is the level every frame reports.
#pragma once

#include "AESampleDataSupplier.h"
#include "AESamplePlayer.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace MarzelTest {

// The player's and the chains' plain loops (true) or SSE2 loops for the life of the object.
class cScopedScalarLoops {
public:
    explicit cScopedScalarLoops(bool iScalar) { Block::cAESamplePlayer::useScalarLoops(iScalar); }
    ~cScopedScalarLoops() { Block::cAESamplePlayer::useScalarLoops(false); }
    cScopedScalarLoops(const cScopedScalarLoops&) = delete;
    cScopedScalarLoops& operator=(const cScopedScalarLoops&) = delete;
};

class cSamplerTestSupplier final : public iAESampleDataSupplier {
public:
    cSamplerTestSupplier(std::vector<float> iLeft, std::vector<float> iRight, float iSampleRate = 44100.0f,
                         int iBlock = 64)
        : fLeft(std::move(iLeft)), fRight(std::move(iRight)), fSampleRate(iSampleRate), fBlock(iBlock) {}

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return false; }
    int GetFrameCount() const override { return static_cast<int>(fLeft.size()); }
    float GetSampleRate() const override { return fSampleRate; }
    int Align(int iFrame) const override { return iFrame - ((iFrame % fBlock) + fBlock) % fBlock; }
    bool IsInMemory(int, int) const override { return fResident; }
    void Touch(eAELoadPriority iPriority, int iFirst, int iCount) override {
        ++fTouches;
        fLastTouch = {iPriority, iFirst, iCount};
        if (fOnTouch) fOnTouch(fLastTouch);
    }
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override {
        ++fReads;
        fTouchedBeforeRead = fTouchedBeforeRead && fLastTouch.first == iFirst && fTouches == fReads;
        if (fBrokenResult) return *fBrokenResult;
        for (int i = 0; i < iCount; ++i) {
            const long n = static_cast<long>(iFirst) + i;
            const bool inside = n >= 0 && n < static_cast<long>(fLeft.size());
            oLeft[i] = inside ? fLeft[static_cast<size_t>(n)] : 0.0f;
            oRight[i] = inside ? fRight[static_cast<size_t>(n)] : 0.0f;
        }
        return fShortReads > 0 ? std::min(iCount, fShortReads) : iCount;
    }
    float GetApproxRMS(int) const override { return fRMS; }
    int GetApproxPeakOffset() const override { return 0; }
    void UpdateUsageCount(int iDelta) override { fUsage += iDelta; }
    int Load(const cAELoadJob&, int iProgress) override { return iProgress; }
    void Unload(int) override {}

    struct cTouch {
        eAELoadPriority priority = kAELoadKitRest;
        int first = 0;
        int count = 0;
    };

    std::vector<float> fLeft, fRight;
    float fSampleRate;
    int fBlock;
    std::string fName = "test";
    int fReads = 0;
    int fTouches = 0;
    cTouch fLastTouch;
    bool fTouchedBeforeRead = true;  // every read so far came right after a touch of its first frame
    int fUsage = 0;
    float fRMS = 0.0f;  // what GetApproxRMS answers everywhere
    int fShortReads = 0;
    std::optional<int> fBrokenResult;
    bool fResident = true;
    std::function<void(const cTouch&)> fOnTouch;
};

} // namespace MarzelTest
