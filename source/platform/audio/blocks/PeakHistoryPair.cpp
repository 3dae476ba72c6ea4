/*
 * Passes two mono batches to two peak visualizers, of which only the active ones are prepared and
 * run. init has to come first, as it gives both batches their channel.
 */
#include "PeakHistoryPair.h"

namespace Block {

void cPeakHistoryPair::init(const cCreateArguments& iArgs, int32_t iSize, float iMsPerPoint, int32_t iMode) {
    for (cAudioBatchBuffer& values : fValues) {
        values.setNumChannels(1);
        values.fGain = 1.0f;
    }
    if (iSize > 0) {
        fHelpers[0].init(iArgs, iSize, iMsPerPoint, "1", iMode);
        fHelpers[1].init(iArgs, iSize, iMsPerPoint, "2", iMode);
    }
}

void cPeakHistoryPair::prepare(float iSampleRate) {
    for (AudioPeakVisualizeHelper& helper : fHelpers)
        if (helper.fActive) helper.prepare(iSampleRate);
}

// audio thread: no allocation, no blocking lock, no I/O
void cPeakHistoryPair::process(int32_t iFirst, int32_t iSecond) {
    // The indices are not checked and must be 0 or 1; the same one twice shows one curve in both
    // histories.
    if (fHelpers[0].fActive) fHelpers[0].process(fValues[iFirst]);
    if (fHelpers[1].fActive) fHelpers[1].process(fValues[iSecond]);
}

} // namespace Block
