// A peak history of a block for the editor: the block hands it its batches; every "point"
// (a fixed number of frames) becomes one value in a ring of model floats, and a tick object
// counts the batches so that the editor knows when to draw. In marker mode a point carries the
// marker value the owner set (0 when none), not the signal's peak. Modes: 0 the largest
// magnitude, 1 the signed sample of smallest magnitude, 2 the signed sample of largest one.
// Threads: init and the destructor on the graph thread; process and clearHistory on the audio
// thread (no allocation; a few store writes per batch).
#pragma once

#include "BlockBuffers.h"
#include "BlockSystem.h"

#include <cstdint>
#include <string>

namespace Block {

class AudioPeakVisualizeHelper {
public:
    AudioPeakVisualizeHelper() = default;
    AudioPeakVisualizeHelper(const AudioPeakVisualizeHelper&) = delete;
    AudioPeakVisualizeHelper& operator=(const AudioPeakVisualizeHelper&) = delete;

    // Binds the tick object (prefix + "AudioVizNonSilenceTick_" + suffix) and the history ring
    // (prefix + "AudioVizHistory_" + suffix, iPoints elements, at least 1); iMode as above.
    void init(const cCreateArguments& iArgs, int32_t iPoints, float iMsPerPoint, const char* iSuffix, int32_t iMode);
    // The owner's prepare: frames per point.
    void prepare(float iSampleRate);
    // audio thread: one batch; advances the tick, folds the batch (gain not applied; a silent
    // batch folds nothing) and pushes a completed point (at most one per call).
    void process(const cAudioBatchBuffer& iBatch);
    // audio thread: pushes a 0 for every point of the ring, then advances the tick.
    void clearHistory();
    // audio thread: writes iValue into the element after the one iRing's index object names
    // (a non-negative remainder; an index that is not finite counts as 0), then the index.
    static void pushToRing(Model::iStore& ioStore, const Model::cCircularQueue& iRing, float iValue) noexcept;

    bool fActive = false;
    float fMsPerPoint = 0.0f;
    int32_t fSamplesPerPoint = 0;
    bool fMarkerMode = false;
    float fMarkerValue = 0.0f;
    int32_t fNumPoints = 0;
    Model::cCircularQueue fHistory;
    int32_t fTickCount = 0;
    int32_t fTickId = -1;  // written every batch, never read back: no listener of our own

    // For tests and views: the running point.
    float pointValue() const { return fPointValue; }
    int32_t samplesInPoint() const { return fSamplesInPoint; }

private:
    void push(float iValue);

    Model::pStore fStore;
    int32_t fMode = 0;
    float fPointValue = 0.0f;
    int32_t fSamplesInPoint = 0;
};

} // namespace Block
