// The audio scratch pad: how a recording block hands its recording to the editor. The store
// keeps one pointer to a pad (setAudioScratchPad / getAudioScratchPad); the editor fetches it
// to save a WAV file image or to draw a waveform overview.
// Threads: every operation is an editor (message-thread) call; the pad's owner runs on the
// audio thread meanwhile, and each pad says how it keeps the two apart.
#pragma once

#include <cstdint>
#include <vector>

namespace Model {

class iAudioScratchPad {
public:
    virtual bool haveRecording() const = 0;
    // A complete WAV file image (44-byte header, 24-bit stereo frames), or null with oSize 0.
    // The image stays valid and unchanged until freeWaveFile; another image is not handed out
    // meanwhile.
    virtual unsigned char* createWaveFile(unsigned int& oSize, float iFadeOutSeconds, unsigned int iStart,
                                          unsigned int iEnd, bool iRingPositions) = 0;
    // The caller is done with iImage; any other pointer changes nothing.
    virtual void freeWaveFile(unsigned char* iImage) = 0;
    // The recording's length in frames.
    virtual int32_t getSampleSize() const = 0;
    // Appends an overview of the recording to oPoints.
    virtual void getWavePoints(int iStart, int iEnd, bool iRingPositions, int iNumPoints,
                               std::vector<float>& oPoints) = 0;

protected:
    ~iAudioScratchPad() = default;  // owned by its block, never deleted through the pad
};

} // namespace Model
