// The buffers that travel through the block graph: one 64-frame batch of audio for a number
// of channels, with a lazy gain that lets silence pass without touching samples (gain 0:
// the samples are undefined and nobody reads them), and the MIDI events of one batch.
// Threads: setNumChannels allocates (prepare only); add, multiplyConst, clear and copyFrom
// run on the audio thread and allocate nothing.
#pragma once

#include "BlockLimits.h"
#include "PlugWrap.h"

#include <cstdint>

namespace Block {

class cAudioBatchBuffer {
public:
    cAudioBatchBuffer() = default;
    ~cAudioBatchBuffer();
    // An identity of its storage: moved, never duplicated.
    cAudioBatchBuffer(const cAudioBatchBuffer&) = delete;
    cAudioBatchBuffer& operator=(const cAudioBatchBuffer&) = delete;
    cAudioBatchBuffer(cAudioBatchBuffer&& iOther) noexcept;
    cAudioBatchBuffer& operator=(cAudioBatchBuffer&& iOther) noexcept;

    // Grows the storage when the capacity is below iChannels (never shrinks), then uses
    // iChannels channels, cleared to 0. A count below 0 counts as 0.
    void setNumChannels(int32_t iChannels);
    // audio thread: adds the signal of iOther (gains applied lazily; see the .cpp).
    void add(const cAudioBatchBuffer& iOther);
    // audio thread: scales the samples of every channel in use; fGain is left alone.
    void multiplyConst(float iFactor);
    // audio thread: sample i of every channel in use times iFactors[i] (64 factors), in
    // place; fGain is left alone. iFactors may be one of the channels: each factor is read
    // before its sample is written.
    void multiplyArrayConst(const float* iFactors);
    // audio thread: clears channels iFirst.. of those in use to 0.
    void clear(int32_t iFirst = 0);
    // audio thread: the first n channels of iOther (n the smaller count) copied, the rest of
    // this buffer cleared, iOther's gain taken.
    void copyFrom(const cAudioBatchBuffer& iOther);

    float* channel(int32_t iChannel) const { return fChannels[iChannel]; }

    void* fStorage = nullptr;     // malloc'd: the channel pointer table, then the samples
    float** fChannels = nullptr;  // fChannels[c] points at channel c's 64 samples
    int32_t fNumChannels = 0;
    int32_t fCapacity = 0;
    float fGain = 0.0f;           // 0 silent, 1 the samples as they stand
    int32_t fBatchTime = -1;      // the batch held, -1 for none
};

// audio thread: makes the samples true (gain 1): a silent batch is zeroed, any other gain
// multiplied into the samples.
inline void normalizeBatchGain(cAudioBatchBuffer& ioBuffer) noexcept {
    if (ioBuffer.fGain == 1.0f) return;
    if (ioBuffer.fGain == 0.0f)
        ioBuffer.clear();
    else
        ioBuffer.multiplyConst(ioBuffer.fGain);
    ioBuffer.fGain = 1.0f;
}

// The events of one batch. Not owned: they belong to the node that answered the pull and
// stay valid until that node is pulled for a later batch.
struct cMidiBatchBuffer {
    const PlugWrap::cMidiEvent* fEvents = nullptr;
    int32_t fNumEvents = 0;
    int32_t fBatchTime = -1;
};

} // namespace Block
