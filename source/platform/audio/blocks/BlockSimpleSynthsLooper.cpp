// The looper block ("cLooper"): plays the sample handed over through its "SampleSourcePtr"
// record as an endless loop, frame for frame, into both channels of "out" (the left source
// is channel 0, the right one channel 1 or, for a mono sample, channel 0 again). The loop is
// the data length, the shortest channel's, so no channel is read past its end. A new sample
// restarts at its first frame; its MIDI input is read and discarded. A sample handed over
// while the block is silent (and so no longer pulled) wakes its output.
#include "BlockEffects.h"
#include "BlockSimpleSynths.h"
#include "SampleSourceInput.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Block {

namespace {

constexpr int32_t kMidiInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kOutChannels = 2;

class cLooperBlock final : public abcBlock {
public:
    explicit cLooperBlock(const cCreateArguments& iArgs);

    void prepare(float) override {}
    // audio thread
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // audio thread
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;

private:
    cSampleSourceInput fSource;
    int32_t fLength = 0;  // 0: nothing to play
    int32_t fPosition = 0;
    int32_t fLoopStart = 0;
    int32_t fLoopEnd = 0;
    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
};

cLooperBlock::cLooperBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    fPortManager->registerPort(&fMidiInSlot, "inMidi", kMidiInPort, 0);
    fPortManager->registerPort(&fOut, "out", kOutPort, kOutChannels);
    fSource.init(fArgs, &fOut);
}

void cLooperBlock::process(int32_t, cAudioBatchBuffer& ioBuffer) {
    if (fSource.update()) {
        const cSampleData* data = fSource.data();
        fPosition = 0;
        fLength = data != nullptr ? data->frames() : 0;
        fLoopStart = 0;
        fLoopEnd = fLength;
    }
    if (fMidiIn.fAwake) {
        fMidiIn.fAwake = false;
        if (fMidiIn.fFrom != nullptr) {
            cMidiBatchBuffer midi;
            midi.fBatchTime = ioBuffer.fBatchTime;
            fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
        }
    }
    const cSampleData* data = fSource.data();
    if (fLength == 0 || data == nullptr || ioBuffer.fNumChannels < kOutChannels) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    const float* left = data->channel(0);
    const float* right = data->channel(data->channelCount() >= 2 ? 1 : 0);
    float* outLeft = ioBuffer.fChannels[0];
    float* outRight = ioBuffer.fChannels[1];
    int32_t done = 0;
    while (done < kBatchFrames) {
        if (fPosition == fLoopEnd) fPosition = fLoopStart;
        const int32_t n = std::min(kBatchFrames - done, fLoopEnd - fPosition);
        std::memcpy(outLeft + done, left + fPosition, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(outRight + done, right + fPosition, sizeof(float) * static_cast<size_t>(n));
        fPosition += n;
        done += n;
    }
    ioBuffer.clear(kOutChannels);
    ioBuffer.fGain = 1.0f;
}

void cLooperBlock::wakeUp(int32_t, int32_t iBatchTime) { wakeOutput(fOut, iBatchTime); }

} // namespace

pBlock createLooperBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cLooperBlock>(iArgs, "Block::pBlock Block::createLooperBlock(const Block::cCreateArguments &)");
}

} // namespace Block
