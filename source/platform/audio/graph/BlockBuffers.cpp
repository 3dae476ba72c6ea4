/*
 * Keeps a batch's channel pointers and samples in one heap block and does the mixing arithmetic on
 * it. setNumChannels must size a buffer before samples are touched; the other operations then work
 * in that storage on the channels in use. Mixing looks at both gains before any sample, because a
 * buffer with gain 0 holds nothing worth reading.
 */
#include "BlockBuffers.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Block {

namespace {

constexpr size_t kAlignment = 16;
constexpr size_t kChannelBytes = sizeof(float) * kBatchFrames;  // a multiple of 16

// One loop per operation, four samples at a time (the compiler vectorises these).
void scaleInto(float* oDst, const float* iSrc, float iFactor) {
    // oDst may be iSrc itself, as in the callers here: each sample is read before it is written.
    for (int32_t i = 0; i < kBatchFrames; ++i) oDst[i] = iSrc[i] * iFactor;
}

} // namespace

cAudioBatchBuffer::~cAudioBatchBuffer() { std::free(fStorage); }

// The member initialisers have already set fStorage to nullptr, so the assignment's free has
// nothing to release.
cAudioBatchBuffer::cAudioBatchBuffer(cAudioBatchBuffer&& iOther) noexcept { *this = std::move(iOther); }

cAudioBatchBuffer& cAudioBatchBuffer::operator=(cAudioBatchBuffer&& iOther) noexcept {
    if (this == &iOther) return *this;
    std::free(fStorage);
    // The channel pointers lead into the heap block, which does not move, so they stay valid in
    // the new owner. The source ends up like a default-constructed buffer and can be sized again.
    fStorage = std::exchange(iOther.fStorage, nullptr);
    fChannels = std::exchange(iOther.fChannels, nullptr);
    fNumChannels = std::exchange(iOther.fNumChannels, 0);
    fCapacity = std::exchange(iOther.fCapacity, 0);
    fGain = std::exchange(iOther.fGain, 0.0f);
    fBatchTime = std::exchange(iOther.fBatchTime, -1);
    return *this;
}

void cAudioBatchBuffer::setNumChannels(int32_t iChannels) {
    const int32_t n = iChannels > 0 ? iChannels : 0;
    if (fCapacity < n) {
        // Pointer table first, padded to 16 bytes, then the channels; the block itself is
        // aligned by aligned_alloc, so every channel starts on a 16-byte boundary.
        const size_t tableBytes = (sizeof(float*) * static_cast<size_t>(n) + kAlignment - 1) / kAlignment * kAlignment;
        // Both parts are multiples of 16, as aligned_alloc wants. Three channels with 8-byte
        // pointers: the table's 24 bytes become 32, plus 3 * 256 gives 800.
        const size_t bytes = tableBytes + kChannelBytes * static_cast<size_t>(n);
        void* storage = std::aligned_alloc(kAlignment, bytes);
        if (storage == nullptr) throw std::bad_alloc();
        std::free(fStorage);
        fStorage = storage;
        fChannels = static_cast<float**>(storage);
        auto* samples = reinterpret_cast<float*>(static_cast<char*>(storage) + tableBytes);
        for (int32_t c = 0; c < n; ++c) fChannels[c] = samples + static_cast<size_t>(c) * kBatchFrames;
        fCapacity = n;  // last: if the allocation throws, the old state stays whole
    }
    fNumChannels = n;
    // Also needed without an allocation: channels that come back into use may hold old samples.
    // fGain and fBatchTime stay as they were.
    clear();
}

void cAudioBatchBuffer::clear(int32_t iFirst) {
    for (int32_t c = iFirst < 0 ? 0 : iFirst; c < fNumChannels; ++c) std::memset(fChannels[c], 0, kChannelBytes);
}

void cAudioBatchBuffer::copyFrom(const cAudioBatchBuffer& iOther) {
    const int32_t n = fNumChannels < iOther.fNumChannels ? fNumChannels : iOther.fNumChannels;
    for (int32_t c = 0; c < n; ++c) std::memcpy(fChannels[c], iOther.fChannels[c], kChannelBytes);
    clear(n);
    fGain = iOther.fGain;
}

void cAudioBatchBuffer::add(const cAudioBatchBuffer& iOther) {
    const float a = iOther.fGain;
    const float b = fGain;
    if (a == 0.0f) return;
    const int32_t n = fNumChannels < iOther.fNumChannels ? fNumChannels : iOther.fNumChannels;
    // The samples here are undefined at gain 0, so they are replaced, not summed.
    if (b == 0.0f) {
        copyFrom(iOther);
        return;
    }
    // A common gain can stay outside the sum, so fGain and the channels beyond n need no work.
    if (a == b) {
        for (int32_t c = 0; c < n; ++c) {
            float* dst = fChannels[c];
            const float* src = iOther.fChannels[c];
            for (int32_t i = 0; i < kBatchFrames; ++i) dst[i] += src[i];
        }
        return;
    }
    for (int32_t c = 0; c < n; ++c) {
        float* dst = fChannels[c];
        const float* src = iOther.fChannels[c];
        // With a = 0.5 and b = 1, samples 0.4 and 0.2 give 0.4 * 0.5 + 0.2 * 1 = 0.4, now true at
        // gain 1.
        for (int32_t i = 0; i < kBatchFrames; ++i) dst[i] = src[i] * a + dst[i] * b;
    }
    // Channels that iOther lacks must take in b as well, or setting fGain to 1 would change their
    // level.
    for (int32_t c = n; c < fNumChannels; ++c) scaleInto(fChannels[c], fChannels[c], b);
    fGain = 1.0f;
}

void cAudioBatchBuffer::multiplyConst(float iFactor) {
    for (int32_t c = 0; c < fNumChannels; ++c) scaleInto(fChannels[c], fChannels[c], iFactor);
}

void cAudioBatchBuffer::multiplyArrayConst(const float* iFactors) {
    for (int32_t c = 0; c < fNumChannels; ++c) {
        float* samples = fChannels[c];
        for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] = samples[i] * iFactors[i];
    }
}

} // namespace Block
