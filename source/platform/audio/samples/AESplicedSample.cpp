// Spliced samples: A's frames below the splice frame, then B's from its own splice frame.
#include "AESplicedSample.h"

#include "StringUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Frames of B read at the splice into a local buffer: B's aligned block plus the frames
// wanted. Blocks are at most 64 frames, so this leaves room for at least 192 wanted frames.
constexpr int kSpliceScratchFrames = 256;

int clampToInt(int64_t iValue) {
    return static_cast<int>(std::clamp<int64_t>(iValue, INT32_MIN, INT32_MAX));
}

} // namespace

cAESplicedSample::cAESplicedSample(iAESampleDataSupplier* iA, int iFrameA, iAESampleDataSupplier* iB, int iFrameB)
    : fName(MakeName(iA, iFrameA, iB, iFrameB)), fA(iA), fFrameA(std::max(iFrameA, 0)), fB(iB),
      fFrameB(std::max(iFrameB, 0)) {}

cAESplicedSample::~cAESplicedSample() = default;

std::string cAESplicedSample::MakeName(const iAESampleDataSupplier* iA, int iFrameA, const iAESampleDataSupplier* iB,
                                       int iFrameB) {
    return iA->GetName() + "->" + (iB ? iB->GetName() : std::string()) + "@" + ConvertIntToDecimalString(iFrameA) +
           "," + ConvertIntToDecimalString(iFrameB);
}

bool cAESplicedSample::IsMono() const {
    return fA->IsMono() && (!fB || fB->IsMono());
}

int cAESplicedSample::GetFrameCount() const {
    if (!fB) return fFrameA;
    return clampToInt(std::max<int64_t>(fFrameA, toA(fB->GetFrameCount())));
}

int cAESplicedSample::Align(int iFrame) const {
    if (iFrame < fFrameA) return fA->Align(iFrame);
    if (!fB) return iFrame;
    const int64_t inB = fB->Align(clampToInt(toB(iFrame)));
    return clampToInt(std::max<int64_t>(toA(inB), fFrameA));
}

bool cAESplicedSample::IsInMemory(int iFirst, int iCount) const {
    const int64_t end = static_cast<int64_t>(iFirst) + std::max(iCount, 0);
    const int64_t aFirst = std::clamp<int64_t>(iFirst, 0, fFrameA);
    const int64_t aEnd = std::clamp<int64_t>(end, 0, fFrameA);
    if (aEnd > aFirst && !fA->IsInMemory(static_cast<int>(aFirst), static_cast<int>(aEnd - aFirst))) return false;
    if (!fB) return true;
    const int64_t bFirst = std::max<int64_t>(iFirst, fFrameA);
    if (end > bFirst && !fB->IsInMemory(clampToInt(toB(bFirst)), clampToInt(end - bFirst))) return false;
    return true;
}

void cAESplicedSample::Touch(eAELoadPriority iPriority, int iFirst, int iCount) {
    const int64_t aFirst = std::clamp<int64_t>(iFirst, 0, fFrameA);
    const int64_t bFirst = std::max<int64_t>(iFirst, fFrameA);
    if (iCount < 0) {
        if (aFirst < fFrameA) fA->Touch(iPriority, static_cast<int>(aFirst), static_cast<int>(fFrameA - aFirst));
        if (fB) fB->Touch(iPriority, clampToInt(toB(bFirst)), -1);
        return;
    }
    const int64_t end = static_cast<int64_t>(iFirst) + iCount;
    const int64_t aEnd = std::clamp<int64_t>(end, 0, fFrameA);
    if (aEnd > aFirst) fA->Touch(iPriority, static_cast<int>(aFirst), static_cast<int>(aEnd - aFirst));
    if (fB && end > bFirst) fB->Touch(iPriority, clampToInt(toB(bFirst)), clampToInt(end - bFirst));
}

int cAESplicedSample::ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) {
    if (iFirst < fFrameA) {
        const int read = fA->ReadStereo(iFirst, iCount, oLeft, oRight);
        return static_cast<int>(std::min<int64_t>(read, static_cast<int64_t>(fFrameA) - iFirst));
    }
    if (!fB) {  // the sample has ended
        for (int i = 0; i < iCount; ++i) oLeft[i] = oRight[i] = 0.0f;
        return iCount;
    }
    if (iFirst == fFrameA) return readAtSplice(iCount, oLeft, oRight);
    return fB->ReadStereo(clampToInt(toB(iFirst)), iCount, oLeft, oRight);
}

int cAESplicedSample::readAtSplice(int iCount, float* oLeft, float* oRight) {
    if (iCount < 1) return fB->ReadStereo(fFrameB, iCount, oLeft, oRight);
    const int start = fB->Align(fFrameB);
    const int64_t skip = static_cast<int64_t>(fFrameB) - start;
    if (skip < 0 || skip >= kSpliceScratchFrames) {
        // not a block start at or just before the frame: read B where the sample continues
        return std::max(fB->ReadStereo(fFrameB, iCount, oLeft, oRight), 1);
    }
    const int k = static_cast<int>(skip);
    const int wanted = std::min(iCount, kSpliceScratchFrames - k);
    float left[kSpliceScratchFrames];
    float right[kSpliceScratchFrames];
    // frames B does not write read as silence rather than stale stack contents
    std::memset(left, 0, sizeof(float) * static_cast<size_t>(k + wanted));
    std::memset(right, 0, sizeof(float) * static_cast<size_t>(k + wanted));
    const int read = fB->ReadStereo(start, k + wanted, left, right);
    const int delivered = std::clamp(read - k, 1, wanted);
    std::memcpy(oLeft, left + k, sizeof(float) * static_cast<size_t>(delivered));
    std::memcpy(oRight, right + k, sizeof(float) * static_cast<size_t>(delivered));
    return delivered;
}

float cAESplicedSample::GetApproxRMS(int iFrame) const {
    if (iFrame < fFrameA) return fA->GetApproxRMS(iFrame);
    return fB ? fB->GetApproxRMS(clampToInt(toB(iFrame))) : 0.0f;
}

int cAESplicedSample::GetApproxPeakOffset() const {
    const int peakA = fA->GetApproxPeakOffset();
    if (!fB) return peakA;
    const int peakB = fB->GetApproxPeakOffset();
    if (fA->GetApproxRMS(peakA) > fB->GetApproxRMS(peakB)) return peakA;
    // B's peak is a frame of B: report it as a frame of this sample, never before the splice
    return clampToInt(std::max<int64_t>(toA(peakB), fFrameA));
}

void cAESplicedSample::UpdateUsageCount(int iDelta) {
    fA->UpdateUsageCount(iDelta);
    if (fB) fB->UpdateUsageCount(iDelta);
}
