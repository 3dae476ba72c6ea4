// The audio player block ("cAudioPlayer"): plays a named sample of the sample store once or
// in a loop into its stereo "out" port, started and stopped through "Play". Stopping fades
// one batch out and rewinds; a pass that ends writes "Play" = 0 itself. Until the sample's
// start is resident (or without a sample) the block plays silence at gain 1.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockSimpleSynths.h"
#include "BlockFactory.h"
#include "ResamplingAudioSupplier.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Block {

namespace {

constexpr int32_t kOutPort = 1000;
constexpr int32_t kNameBytes = 256;      // the name with its terminating zero
constexpr float kMaxGain = 16.0f;        // +24 dB

std::shared_ptr<iAESampleManager> sampleManagerOf(const cCreateArguments& iArgs) {
    return iArgs.fSampleStore ? iArgs.fSampleStore->getSampleManager() : nullptr;
}

} // namespace

class cAudioPlayerBlock final : public abcBlock, public Model::iObserver {
public:
    explicit cAudioPlayerBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    // audio thread: wakes the consumer of "out" once.
    void wakeUp(int32_t iPort, int32_t iBatchTime) override;
    // audio thread (the engine's flush of the first handle): "File" loads its sample; a
    // change of "Play", "File" or "Gain" while Play is set wakes the consumer.
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    void loadFile(float iLoop);

    Model::cFloatWrap fPlay;
    int32_t fPlayId = -1;
    int32_t fFileId = -1;
    Model::cFloatWrap fGain, fLoop;
    int32_t fLoopId = -1;
    cConnection* fOut = nullptr;
    int32_t fTimeStampId = -1;
    int32_t fNumChannels = 2;
    cResamplingAudioSupplier fSupplier;
    std::string fFileName;  // reserved once, so a load on the audio thread never allocates
    bool fPlaying = false;
    cSampleRateGuard fRate;
};

cAudioPlayerBlock::cAudioPlayerBlock(const cCreateArguments& iArgs)
    : abcBlock(iArgs), fSupplier(sampleManagerOf(iArgs)) {
    fFileName.reserve(kNameBytes);
    fPortManager->registerPort(&fOut, "out", kOutPort, 2);
    fPlayId = initWrapParamAndState(fPlay, fArgs, "Play", 0.0f);
    addModelListener(fPlayId, 0, this);
    if (fArgs.fModel) {
        const std::string fileName = fArgs.fModelPrefix + "File";
        fFileId = fArgs.fModel->nameToId(fileName.c_str());
        if (fFileId < 0) fFileId = fArgs.fModel->createObject(fileName.c_str(), Model::kTypeString);
        addModelListener(fFileId, 0, this);
    }
    // A gain back above 0 must wake the consumer, which stops pulling a silent output.
    addModelListener(initWrapParamAndState(fGain, fArgs, "Gain", 1.0f), 0, this);
    fLoopId = initWrapParamAndState(fLoop, fArgs, "Loop", 0.0f);
    if (fArgs.fModel) fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
    loadFile(fLoop);
}

void cAudioPlayerBlock::prepare(float iSampleRate) { fSupplier.setOutputRate(fRate.accept(iSampleRate)); }

// The name is read into a fixed buffer; one that does not fit leaves no sample.
void cAudioPlayerBlock::loadFile(float iLoop) {
    char name[kNameBytes];
    const int32_t n = fArgs.fModel && fFileId >= 0 ? fArgs.fModel->getString(fFileId, name, kNameBytes) : 0;
    const size_t length = strnlen(name, static_cast<size_t>(n > 0 ? n : 0));
    if (length >= static_cast<size_t>(kNameBytes)) {
        fSupplier.Unload();
    } else {
        fFileName.assign(name, length);
        fSupplier.Load(fFileName);
    }
    fSupplier.setLoop(sanitize(iLoop, 0.0f, 1.0f, 0.0f) >= 0.5f);
}

void cAudioPlayerBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (!fArgs.fModel) return;
    if (iId == fFileId) {
        // The parameter views are flushed after this handle: read "Loop" from the store.
        loadFile(fArgs.fModel->getFloat(fLoopId));
    }
    if (fArgs.fModel->getFloat(fPlayId) > 0.5f) wakeUp(0, toIntSafe(fArgs.fModel->getFloat(fTimeStampId), 0));
}

void cAudioPlayerBlock::wakeUp(int32_t /*iPort*/, int32_t iBatchTime) {
    if (fOut == nullptr || fOut->fAwake) return;
    fOut->fAwake = true;
    if (fOut->fTo != nullptr) fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
}

void cAudioPlayerBlock::process(int32_t /*iPort*/, cAudioBatchBuffer& ioBuffer) {
    const bool play = fPlay >= 0.5f;  // NaN: stopped
    bool stopBatch = false;
    if (!play) {
        if (!fPlaying) {
            ioBuffer.fGain = 0.0f;
            return;
        }
        fPlaying = false;
        stopBatch = true;
    } else {
        fPlaying = true;
    }
    const int32_t channels = ioBuffer.fNumChannels < fNumChannels ? ioBuffer.fNumChannels : fNumChannels;
    // A start that is not resident is asked for again now and then (see isStartResident).
    const bool ready = fSupplier.hasSource() && fSupplier.isStartResident();
    if (!ready || channels <= 0) {
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
        return;
    }
    const float gain = sanitize(fGain, 0.0f, kMaxGain, 1.0f);
    if (gain <= 0.0f) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    ioBuffer.fGain = gain;
    ioBuffer.clear(channels);

    float* left = ioBuffer.fChannels[0];
    float* right = channels > 1 ? ioBuffer.fChannels[1] : left;
    int32_t s = 0;
    while (s < kBatchFrames) {
        const int32_t k = fSupplier.ReadNextStereo(kBatchFrames - s, left + s, right + s);
        if (k <= 0) break;
        s += k;
    }
    if (fSupplier.getDelivered() >= fSupplier.getLength()) {
        fSupplier.Rewind();
        fArgs.fModel->setFloat(fPlayId, 0.0f);
        fPlaying = false;
        return;
    }
    if (stopBatch) {
        for (int32_t c = 0; c < channels; ++c) {
            float* samples = ioBuffer.fChannels[c];
            for (int32_t i = 0; i < kBatchFrames; ++i) samples[i] *= static_cast<float>(kBatchFrames - i) / 65.0f;
        }
        if (fSupplier.getSource()->IsInMemory(0, 1)) fSupplier.Rewind();
    }
}

pBlock createAudioPlayerBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cAudioPlayerBlock>(iArgs, "Block::pBlock Block::createAudioPlayerBlock(const Block::cCreateArguments &)");
}

} // namespace Block
