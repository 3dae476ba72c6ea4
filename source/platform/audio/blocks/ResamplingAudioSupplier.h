// Reads one sample of the sample store at the engine rate: four-point Lagrange interpolation
// through a 128-frame ring per channel (two 64-frame blocks of source frames), or a plain
// copy when the rates agree. Counts the output frames of the current pass and, when looping,
// starts the sample again once a pass is complete.
// A sample whose rate is not finite or lies outside 1000 .. 768000 Hz, that has no frames, or
// that would need more than 32 source frames per output frame counts as no source.
// Threads: constructed and destroyed on the graph-building thread; Load, ReadNextStereo and
// the rest on the audio thread: no allocation (the name is kept in reserved storage), no lock.
#pragma once

#include "AESampleDataSupplier.h"
#include "AESampleManager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Block {

class cResamplingAudioSupplier {
public:
    static constexpr int32_t kRingFrames = 128;
    static constexpr int32_t kFetchFrames = 64;
    static constexpr double kMinSourceRate = 1000.0;
    static constexpr double kMaxSourceRate = 768000.0;
    static constexpr double kMaxStep = 32.0;
    static constexpr size_t kMaxNameLength = 255;
    // How often (in calls of isStartResident) a start that is not resident is asked for again.
    static constexpr int32_t kRetouchInterval = 16;

    explicit cResamplingAudioSupplier(std::shared_ptr<iAESampleManager> iManager);
    // Gives up the held sample's usage count.
    ~cResamplingAudioSupplier();
    cResamplingAudioSupplier(const cResamplingAudioSupplier&) = delete;
    cResamplingAudioSupplier& operator=(const cResamplingAudioSupplier&) = delete;

    // The engine rate; the rates are read again at the next read.
    void setOutputRate(double iRate) noexcept;
    void setLoop(bool iLoop) noexcept { fLoop = iLoop; }
    bool getLoop() const noexcept { return fLoop; }

    // audio thread: the sample named iName (see the .cpp). An empty name leaves no source and
    // succeeds; an unknown name leaves no source and fails.
    bool Load(const std::string& iName);
    // audio thread: drops the held sample (its usage count given up).
    void Unload() noexcept;
    // audio thread: holds iSource (null: none) as Load does with a found sample: the held one
    // given up, the new one's usage count raised, its whole data asked for, rewound.
    void setSource(iAESampleDataSupplier* iSource) noexcept;
    // audio thread: up to iCount output frames into iLeft and iRight (iRight null or equal to
    // iLeft: mono output); frames not delivered are set to 0. Returns the frames delivered
    // (1 for iCount 0 with a source, 0 without one).
    int32_t ReadNextStereo(int32_t iCount, float* iLeft, float* iRight);
    // audio thread: back to the start of the sample.
    void Rewind() noexcept;
    // audio thread: the next read starts at output frame iFrame of the pass (0 .. length - 1;
    // others rewind), that is at source position iFrame x step.
    void seekToOutputFrame(int64_t iFrame) noexcept;
    // audio thread: whether the held sample's first frame is resident. While it is not, the
    // load is asked for again every kRetouchInterval calls (the store may have dropped a
    // request it had no room for).
    bool isStartResident() noexcept;

    // audio thread: a sample is held and usable at the output rate (the rates are read here
    // when they are not current).
    bool hasSource() noexcept;
    iAESampleDataSupplier* getSource() const noexcept { return fSource; }
    // Output frames of one pass, and those delivered in the current one.
    int64_t getLength() const noexcept { return fLength; }
    int64_t getDelivered() const noexcept { return fDelivered; }
    double getStep() const noexcept { return fStep; }
    bool isDirect() const noexcept { return fDirect; }

private:
    void prepareRates() noexcept;
    // Fetches the 64 source frames from fNextBlock into the rings; false when none came.
    bool fetchBlock() noexcept;

    std::shared_ptr<iAESampleManager> fManager;
    iAESampleDataSupplier* fSource = nullptr;
    double fOutputRate = 44100.0;
    double fSourceRate = 0.0;
    double fRateFactor = 1.0;
    double fStep = 1.0;
    bool fPrepared = false;
    bool fUsable = false;  // the rates and frame count allow reading
    bool fDirect = false;
    bool fLoop = false;
    int32_t fFrameCount = 0;
    int64_t fLength = 0;
    int64_t fDelivered = 0;
    int32_t fNextBlock = 0;
    float fLeftRing[kRingFrames] = {};
    float fRightRing[kRingFrames] = {};
    // Where a block lands across the rings' end, and the right channel of a mono read.
    float fScratchLeft[kFetchFrames] = {};
    float fScratchRight[kFetchFrames] = {};
    double fReadPosition = 0.0;
    int32_t fRetouchCount = 0;
};

} // namespace Block
