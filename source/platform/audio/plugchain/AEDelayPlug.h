// The delay line of the "delay" plug: a power-of-two ring of floats with a write position
// and a count of how much of its recent past is silence. reserve allocates (message
// thread or ResetAudio); everything else works inside the reserved room (audio thread).
#pragma once

#include "AEPlug.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace AEDelayPlug {

inline int32_t nextPowerOfTwo(int64_t iValue) {
    int64_t size = 1;
    while (size < iValue) size <<= 1;
    return static_cast<int32_t>(size);
}

// The ring of a delay line: power-of-two size, a write position and a count of how many
// of the most recently written samples are silence. Positions wrap by mask. Choosing a span
// or clearing costs no time that grows with the ring: positions not written since then
// read as zero.
class cAEDelay {
public:
    virtual ~cAEDelay() = default;

    // Allocates room for lines of up to iLength samples; existing content is lost. The room
    // is not cleared (at() reads what was not written as zero): at high rates it is tens of
    // megabytes, which clearing would touch page by page for every prepare.
    void reserve(int32_t iLength) {
        const uint32_t capacity = static_cast<uint32_t>(nextPowerOfTwo(std::max<int32_t>(iLength, 1)));
        if (capacity != fCapacity) {
            fRing = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(capacity));
            fCapacity = capacity;
        }
    }
    bool fits(int32_t iLength) const {
        return static_cast<uint32_t>(nextPowerOfTwo(std::max<int32_t>(iLength, 1))) <= fCapacity;
    }

    // audio thread: uses the reserved room only. Sets the span in use and clears it.
    void setLength(int32_t iLength) {
        fLineLength = iLength;
        fRingSize = static_cast<uint32_t>(nextPowerOfTwo(std::max<int32_t>(iLength, 1)));
        clear();
    }
    // audio thread: constant time; the old content stays in memory but reads as zero.
    void clear() {
        fQuietCount = fLineLength;
        fWrite = 0;
        fWritten = 0;
    }
    bool ready() const { return fRing && fRingSize <= fCapacity; }

    void feed(int32_t iCount, const float* iData) {
        const uint32_t mask = fRingSize - 1u;
        const uint32_t start = fWrite & mask;
        if (static_cast<uint32_t>(iCount) <= fRingSize - start) {
            std::memcpy(fRing.get() + start, iData, sizeof(float) * static_cast<uint32_t>(iCount));
        } else {
            for (int32_t i = 0; i < iCount; ++i) fRing[(start + static_cast<uint32_t>(i)) & mask] = iData[i];
        }
        advance(iCount);
        fQuietCount = 0;
    }
    void feedStereo(int32_t iFrames, const float* iLeft, const float* iRight) {
        const uint32_t mask = fRingSize - 1u;
        float* ring = fRing.get();
        for (int32_t i = 0; i < iFrames; ++i) {
            ring[(fWrite + 2u * i) & mask] = iLeft[i];
            ring[(fWrite + 2u * i + 1u) & mask] = iRight[i];
        }
        advance(2 * iFrames);
        fQuietCount = 0;
    }
    void feedDeath(int32_t iCount) {
        const uint32_t mask = fRingSize - 1u;
        const uint32_t start = fWrite & mask;
        if (static_cast<uint32_t>(iCount) <= fRingSize - start) {
            std::memset(fRing.get() + start, 0, sizeof(float) * static_cast<uint32_t>(iCount));
        } else {
            for (int32_t i = 0; i < iCount; ++i) fRing[(start + static_cast<uint32_t>(i)) & mask] = 0.0f;
        }
        advance(iCount);
        fQuietCount = static_cast<int32_t>(std::min<int64_t>(int64_t(fQuietCount) + iCount, fLineLength));
    }

    // The sample at iPosition, or zero when it was not written since the last clear.
    float at(uint32_t iPosition) const {
        const uint32_t mask = fRingSize - 1u;
        const uint32_t back = ((fWrite - 1u - iPosition) & mask) + 1u;  // 1: the newest sample
        return back <= fWritten ? fRing[iPosition & mask] : 0.0f;
    }
    uint32_t writePosition() const { return fWrite; }
    int32_t quietCount() const { return fQuietCount; }
    int32_t lineLength() const { return fLineLength; }
    int32_t ringSize() const { return static_cast<int32_t>(fRingSize); }
    int32_t capacity() const { return static_cast<int32_t>(fCapacity); }

private:
    void advance(int32_t iCount) {
        fWrite = (fWrite + static_cast<uint32_t>(iCount)) & (fRingSize - 1u);
        fWritten = static_cast<uint32_t>(std::min<int64_t>(int64_t(fWritten) + iCount, fRingSize));
    }

    int32_t fQuietCount = 0;
    int32_t fLineLength = -1;  // -1: no span chosen yet
    uint32_t fRingSize = 1;
    std::unique_ptr<float[]> fRing;
    uint32_t fWrite = 0;
    uint32_t fWritten = 0;  // samples written since the last clear, at most the ring size
    uint32_t fCapacity = 0;
};

// The line of a "delay" plug, or null for any other plug.
const cAEDelay* FindLine(const iAEPlug& iPlug);

} // namespace AEDelayPlug
