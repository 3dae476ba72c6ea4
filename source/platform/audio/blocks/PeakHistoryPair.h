// The two peak histories ("1" and "2") of a modulating block (the wobbler, the flutter) and
// the mono batches the block fills for them: each batch it writes a curve into values(0) and
// values(1) and hands them on. A history "size" that is not positive leaves both unused.
// Threads: init on the graph thread (allocates), prepare in the block's prepare, process on
// the audio thread (no allocation).
#pragma once

#include "AudioPeakVisualizeHelper.h"
#include "BlockBuffers.h"
#include "BlockSystem.h"

#include <cstdint>

namespace Block {

class cPeakHistoryPair {
public:
    // Two mono batches of gain 1; with iSize > 0 the helpers, in fold mode iMode.
    void init(const cCreateArguments& iArgs, int32_t iSize, float iMsPerPoint, int32_t iMode);
    void prepare(float iSampleRate);
    // audio thread: the 64 values of batch iWhich (0 or 1).
    float* values(int32_t iWhich) const noexcept { return fValues[iWhich].channel(0); }
    // audio thread: history "1" gets batch iFirst, history "2" batch iSecond.
    void process(int32_t iFirst, int32_t iSecond);

private:
    cAudioBatchBuffer fValues[2];
    AudioPeakVisualizeHelper fHelpers[2];
};

} // namespace Block
