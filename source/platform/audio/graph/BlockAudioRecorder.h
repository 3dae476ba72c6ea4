// The recorder blocks and their WAV file images for the editor.
// "cAudioRecorder": an in-place filter that passes its input on and, while parameter
// "Recording" is on (or, with parameter "AutoRecord", from a new held note until 50 ms of
// quiet input), appends it to a 15-second buffer. "cAudioRecorderAndPlayback": a driver that
// keeps the last few seconds of its input in a ring (recording while sound arrives, while the
// host plays, or under manual control), plays stretches of it back with short fades, and
// keeps peak histories of the recording for the editor.
// Both hand their recording to the editor through the store's audio scratch pad, as a 24-bit
// stereo WAV image built in the buffer that holds the samples.
// Threads: processing, prepare and objectChanged on the audio thread; the scratch-pad calls
// on the editor's thread. The recorder keeps the two apart with a hand-over flag (the audio
// thread never waits; the editor waits at most for one batch to finish); the
// recorder-and-playback block goes on writing its ring while the editor copies it, sample by
// sample through atomic access, so a batch being written may show half new but never tears
// a sample.
#pragma once

#include "AudioPeakVisualizeHelper.h"
#include "AudioScratchPad.h"
#include "BlockFilter.h"
#include "BlockSystem.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block {

// The WAV image format both blocks share: a 44-byte header, then 6 bytes per frame.
constexpr int32_t kWaveHeaderBytes = 44;
// Writes the header's constant fields (everything but the two sizes) for iSampleRate.
void writeWaveHeader(unsigned char* oHeader, int32_t iSampleRate);
// Writes the two sizes for iFrames frames and returns the image's length in bytes.
uint32_t writeWaveSizes(unsigned char* ioHeader, int64_t iFrames);
// Converts 2 * iFrames interleaved floats at ioData to 24-bit integers in place, fading the
// last iFadeFrames frames out linearly to 0.
void convertTo24Bit(unsigned char* ioData, int64_t iFrames, int64_t iFadeFrames);

// The scratch pad of the recorder-and-playback block: reads the block's ring.
class RecordWaveFileHelper : public Model::iAudioScratchPad {
public:
    explicit RecordWaveFileHelper(Model::pStore iStore) : fStore(std::move(iStore)) {}
    RecordWaveFileHelper(const RecordWaveFileHelper&) = delete;
    RecordWaveFileHelper& operator=(const RecordWaveFileHelper&) = delete;

    bool haveRecording() const override { return true; }
    unsigned char* createWaveFile(unsigned int& oSize, float iFadeOutSeconds, unsigned int iStart, unsigned int iEnd,
                                  bool iRingPositions) override;
    void freeWaveFile(unsigned char* iImage) override;
    int32_t getSampleSize() const override { return fRingFrames; }
    void getWavePoints(int iStart, int iEnd, bool iRingPositions, int iNumPoints, std::vector<float>& oPoints) override;

protected:
    ~RecordWaveFileHelper() = default;

    // The first ring frame and the frame count a request covers, limited to the ring.
    void findRange(uint32_t iStart, uint32_t iEnd, bool iRingPositions, int64_t& oOffset, int64_t& oCount) const;

    std::unique_ptr<unsigned char[]> fImage;
    unsigned char* fHeader = nullptr;
    unsigned char* fData = nullptr;
    int64_t fImageFrames = 0;  // frames the image has room for
    Model::pStore fStore;
    float* fLeft = nullptr;  // the ring channels: read through atomic_ref only
    float* fRight = nullptr;
    const std::atomic<int32_t>* fWritePos = nullptr;
    int32_t fRingFrames = 0;
    float fSampleRate = 0.0f;
    std::atomic<bool> fHandedOut{false};
};

class cAudioRecorderAndPlaybackBlock : public abcBlock, public Model::iObserver, public RecordWaveFileHelper {
public:
    explicit cAudioRecorderAndPlaybackBlock(const cCreateArguments& iArgs);
    ~cAudioRecorderAndPlaybackBlock() override;

    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override;
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override {}
    void drive(int32_t iBatchTime) override { processInternal(iBatchTime); }
    void wakeUp(int32_t iPort, int32_t iBatchTime) override {}

    // audio thread: records, plays or passes one batch, once per batch time.
    void processInternal(int32_t iBatchTime);
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the batch of the last batch time is forgotten; the recording and a
    // playback under way stay.
    void restart() noexcept override;

    int32_t getRingFrames() const { return fRingFrames; }
    int32_t getRingBatches() const { return fRingBatches; }
    int32_t getWritePosition() const { return fWritePos.load(std::memory_order_relaxed); }
    bool isRecording() const { return fRecording; }
    bool isPlaying() const { return fPlayBatch != -1; }
    const std::vector<std::unique_ptr<AudioPeakVisualizeHelper>>& getPeakHistories() const { return fViz; }
    Model::iAudioScratchPad* getScratchPad() { return this; }

private:
    void playBatch();
    void recordBatch(float iGain);

    Model::cFloatWrap fPlayOffset;
    Model::cFloatWrap fPlayLengthMs;
    Model::cFloatWrap fPlayCurrPos;
    Model::cFloatWrap fSyncRecToHostPlay;
    Model::cFloatWrap fManualRecMode;
    Model::cFloatWrap fManualRecActive;
    int32_t fChannels = 2;
    float fSizeMs = 0.0f;
    int32_t fDelayMs = 0;
    int32_t fRingBatches = 0;
    std::atomic<int32_t> fWritePos{0};
    int32_t fPlayBatch = -1;
    int32_t fPlayRemaining = 0;
    int32_t fPlayTrigId = -1;
    int32_t fClearRecTrigId = -1;
    int32_t fPlayingId = -1;
    int32_t fHostIsPlayingId = -1;
    int32_t fRate = 0;
    int64_t fDelayFrames = 0;
    int32_t fFadeInFrames = 0;
    int32_t fFadeInLeft = 0;
    float fFadeInGain = 0.0f;
    float fFadeInStep = 0.0f;
    int32_t fFadeOutFrames = 0;
    int32_t fFadeOutLeft = 0;
    float fFadeOutGain = 0.0f;
    float fFadeOutStep = 0.0f;
    bool fPlayStarting = false;  // the next played batch is a playback's first
    bool fRecording = false;
    bool fWasRecording = false;
    std::vector<float> fRing[2];
    cAudioBatchBuffer fBatch;
    bool fWaveExport = false;
    Model::pStore fStoreRef;
    int32_t fLastBatchTime = -1;
    cConnection fInRecord;
    cConnection* fIn = &fInRecord;
    cConnection* fOut = nullptr;
    std::vector<std::unique_ptr<AudioPeakVisualizeHelper>> fViz;
    int32_t fDriverKey = -1;
};

class cAudioRecorderBlock : public abcFilter, public Model::iObserver, public Model::iAudioScratchPad {
public:
    explicit cAudioRecorderBlock(const cCreateArguments& iArgs);
    ~cAudioRecorderBlock() override;

    void prepare(float iSampleRate) override;
    void processAudio(cAudioBatchBuffer& iBuffer) override;
    void objectChanged(int32_t iId, int32_t iUserId) override;

    bool haveRecording() const override { return fRecorded.load(std::memory_order_relaxed) > 0; }
    unsigned char* createWaveFile(unsigned int& oSize, float iFadeOutSeconds, unsigned int iStart, unsigned int iEnd,
                                  bool iRingPositions) override;
    void freeWaveFile(unsigned char* iImage) override;
    int32_t getSampleSize() const override { return fRecorded.load(std::memory_order_relaxed); }
    void getWavePoints(int iStart, int iEnd, bool iRingPositions, int iNumPoints, std::vector<float>& oPoints) override {}

    int32_t getCapacity() const { return fCapacity; }
    Model::iAudioScratchPad* getScratchPad() { return this; }

private:
    void processLocked(cAudioBatchBuffer& iBuffer);
    void countStop(bool iWasRecording);

    Model::cFloatWrap fRecordingParam;
    Model::cFloatWrap fAutoRecord;
    Model::cFloatWrap fBufferOverflow;
    int32_t fRecordingId = -1;
    int32_t fNoteOnCountId = -1;
    int32_t fGlobalPlayStateId = -1;
    int32_t fTimeStampId = -1;
    int32_t fStoppedCountId = -1;
    int32_t fStoppedCount = 0;
    Model::pStore fStore;
    int32_t fCapacity = 0;
    std::unique_ptr<unsigned char[]> fImage;
    unsigned char* fHeader = nullptr;
    unsigned char* fData = nullptr;
    int64_t fImageFrames = 0;
    std::atomic<int32_t> fRecorded{0};
    bool fActive = false;
    std::atomic<bool> fHandedOut{false};
    std::atomic<bool> fAudioBusy{false};  // the audio thread is inside processAudio
    bool fConverted = false;
    int32_t fLastNoteCount = 0;
    int32_t fSilenceLeft = 0;
    float fThreshold = 1.5848926e-5f;
    int32_t fSilenceHold = 0;
};

pBlock createAudioRecorderBlock(const cCreateArguments& iArgs);
pBlock createAudioRecorderAndPlaybackBlock(const cCreateArguments& iArgs);

} // namespace Block
