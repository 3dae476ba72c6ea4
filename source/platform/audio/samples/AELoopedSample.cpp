// Looped samples: frames at or beyond the loop end map back into the loop region.
#include "AELoopedSample.h"

#include "StringUtils.h"

#include <algorithm>

// The name keeps the loop points as given, but the fields are clamped: -5 and -2 become 0 and 1.
// fLoopLength is computed from the two fields declared before it, so that order matters.
cAELoopedSample::cAELoopedSample(iAESampleDataSupplier* iSource, int iLoopStart, int iLoopEnd)
    : fName(MakeName(iSource, iLoopStart, iLoopEnd)), fSource(iSource), fLoopStart(std::max(iLoopStart, 0)),
      fLoopEnd(std::max(iLoopEnd, std::max(iLoopStart, 0) + 1)), fLoopLength(fLoopEnd - fLoopStart) {}

cAELoopedSample::~cAELoopedSample() = default;

std::string cAELoopedSample::MakeName(const iAESampleDataSupplier* iSource, int iLoopStart, int iLoopEnd) {
    return iSource->GetName() + "|" + ConvertIntToDecimalString(iLoopStart) + ".." + ConvertIntToDecimalString(iLoopEnd);
}

int64_t cAELoopedSample::mapped(int64_t iFrame) const {
    if (iFrame < fLoopEnd) return iFrame;
    // With a loop of 100..300, frame 300 maps to 100 and frame 750 to 100 + 650 % 200 = 150.
    return fLoopStart + (iFrame - fLoopStart) % fLoopLength;
}

void cAELoopedSample::sourceRange(int iFirst, int iCount, int& oFirst, int& oCount) const {
    const int64_t first = mapped(iFirst);
    // The sum is 64-bit, so a huge count cannot overflow it. In a 100..300 loop, 100 frames from
    // 250 wrap and become 100..299; 300 frames from 40 become 40..299. A negative count passes
    // through unchanged.
    if (iCount >= 0 && first + iCount > fLoopEnd) {
        oFirst = static_cast<int>(std::min<int64_t>(first, fLoopStart));
        oCount = fLoopEnd - oFirst;
        return;
    }
    oFirst = static_cast<int>(first);
    oCount = iCount;
}

bool cAELoopedSample::IsInMemory(int iFirst, int iCount) const {
    int first = 0, count = 0;
    sourceRange(iFirst, iCount, first, count);
    return fSource->IsInMemory(first, count);
}

void cAELoopedSample::Touch(eAELoadPriority iPriority, int iFirst, int iCount) {
    int first = 0, count = 0;
    sourceRange(iFirst, iCount, first, count);
    fSource->Touch(iPriority, first, count);
}

// A mapped frame lies below the loop end, so a positive request keeps at least one frame.
int cAELoopedSample::ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) {
    const int first = static_cast<int>(mapped(iFirst));
    // only frames before the loop end are asked for: a streamed source would otherwise load
    // data past the loop that nobody plays
    return fSource->ReadStereo(first, std::min(iCount, fLoopEnd - first), oLeft, oRight);
}

float cAELoopedSample::GetApproxRMS(int iFrame) const {
    return fSource->GetApproxRMS(static_cast<int>(mapped(iFrame)));
}
