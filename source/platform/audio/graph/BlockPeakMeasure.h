// "cPeakMeasure": passes its audio unchanged and, while the editor window is open, publishes
// the peak of each channel every 27 ms into parameter "MeasuredPeakL" and "MeasuredPeakR".
// Arguments: "chaverage" publishes the average of both channels (times 0.67 per side) to
// both; "mono" and "sidechain" as for every filter block.
// Threads: processAudio on the audio thread (no allocation, no blocking lock, no I/O).
#pragma once

#include "BlockFilter.h"

namespace Block {

class cPeakMeasureBlock : public abcFilter {
public:
    explicit cPeakMeasureBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void processAudio(cAudioBatchBuffer& iBuffer) override;
    // audio thread: the peaks of the window under way are forgotten.
    void restart() noexcept override;

private:
    void publish(float iLeft, float iRight);

    float fShownPeak[2] = {0.0f, 0.0f};
    int32_t fPeakLId = -1;
    int32_t fPeakRId = -1;
    bool fChannelAverage = false;
    float fPeak[2] = {0.0f, 0.0f};
    int32_t fWindowCount = 0;
    float fWindowMs = 27.0f;
    int32_t fWindowLength = -1;
    Model::cFloatWrap* fGuiOpen = nullptr;  // owned by the base
};

pBlock createPeakMeasureBlock(const cCreateArguments& iArgs);

} // namespace Block
