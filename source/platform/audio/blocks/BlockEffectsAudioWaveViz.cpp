// The audio wave history block ("cAudioWaveViz"): passes its audio through unchanged and
// writes the peak magnitude of every stretch of "AudioVizHistoryMsPP" milliseconds (scaled,
// optionally limited) into a ring of model floats for the editor's waveform view; a tick
// counts the processed batches, and a trigger object clears the ring.
// Threads: construction on the graph thread; prepare, processAudio and objectChanged (through
// the engine's flush of the first handle) on the audio thread, a few store writes per batch.
#include "AudioPeakVisualizeHelper.h"
#include "BatchMagnitudes.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Block {

namespace {

constexpr const char* kBadHistorySize = "cAudioWaveViz() History size outside 1..10000: ";
constexpr int32_t kDefaultHistorySize = 300;
constexpr float kDefaultMsPerPoint = 11.609977f;  // 512 frames at 44.1 kHz
constexpr float kMaxMsPerPoint = 10000.0f;

// The history size an argument string asks for: 300 when empty; a string that does not start
// with a number from 1 to 10000 is refused.
int32_t historySizeOf(const std::string& iArgs) {
    if (iArgs.empty()) return kDefaultHistorySize;
    const int32_t size = leadingInteger(iArgs);
    if (size < 1 || size > kMaxHistorySize) MARZEL_THROW(std::runtime_error(kBadHistorySize + ("\"" + iArgs + "\"")));
    return size;
}

class cAudioWaveVizBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cAudioWaveVizBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): a new point duration restarts the
    // count; a non-zero trigger clears the ring.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the point in the making starts again from nothing; the points already
    // published stay in the history, as does the tick.
    void restart() noexcept override;

private:
    // audio thread
    void updatePointLength() noexcept;
    void push(float iValue) noexcept;
    void tick() noexcept;

    Model::pStore fStore;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fLimitEnable;
    Model::cFloatWrap fGainOutput;
    int32_t fTickId = -1;  // written every batch, never read back: no listener of our own
    Model::cCircularQueue fHistory;
    cSampleRateGuard fRate;
    int32_t fMsPerPointId = -1;
    int32_t fResetId = -1;
    int32_t fHistorySize = kDefaultHistorySize;
    float fPeak = 0.0f;
    int32_t fSamplesInPoint = 0;
    int32_t fPointLength = 512;
    int32_t fBatchCount = 0;
};

cAudioWaveVizBlock::cAudioWaveVizBlock(const cCreateArguments& iArgs) : abcFilter(iArgs), fStore(iArgs.fModel) {
    fHistorySize = historySizeOf(fArgs.fArgString);
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fLimitEnable, fArgs, "LimitEnable", 0.0f);
    initWrapParamAndState(fGainOutput, fArgs, "GainOutput", 1.0f);
    fTickId = Model::getOrCreate(fStore, (fArgs.fModelPrefix + "NonSilenceTick").c_str(), 1.0f, true);
    fMsPerPointId =
        Model::getOrCreate(fStore, (fArgs.fModelPrefix + "AudioVizHistoryMsPP").c_str(), kDefaultMsPerPoint, false);
    addModelListener(fMsPerPointId, 0, this);
    fResetId = Model::getOrCreate(fStore, (fArgs.fModelPrefix + "ResetVizVectorTrig").c_str(), 0.0f, false);
    addModelListener(fResetId, 0, this);
    fHistory.init(fStore, (fArgs.fModelPrefix + "AudioVizHistory").c_str(), fHistorySize, 0.0f, true);
}

void cAudioWaveVizBlock::updatePointLength() noexcept {
    float ms = fStore->getFloat(fMsPerPointId);
    if (!(std::isfinite(ms) && ms > 0.0f)) ms = kDefaultMsPerPoint;
    if (ms > kMaxMsPerPoint) ms = kMaxMsPerPoint;
    fPointLength = static_cast<int32_t>(ms * fSampleRate * 0.001f);
}

void cAudioWaveVizBlock::prepare(float iSampleRate) {
    abcFilter::prepare(fRate.accept(iSampleRate));
    updatePointLength();
}

void cAudioWaveVizBlock::tick() noexcept {
    fBatchCount = static_cast<int32_t>(static_cast<uint32_t>(fBatchCount) + 1u);  // wraps, never overflows
    fStore->setFloat(fTickId, static_cast<float>(fBatchCount));
}

void cAudioWaveVizBlock::push(float iValue) noexcept { AudioPeakVisualizeHelper::pushToRing(*fStore, fHistory, iValue); }

void cAudioWaveVizBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId == fMsPerPointId) {
        updatePointLength();
        fSamplesInPoint = 0;
    } else if (iId == fResetId) {
        if (fStore->getFloat(fResetId) == 0.0f) return;
        // One write per element; the size limit bounds this work on the audio thread.
        for (int32_t i = 0; i < fHistorySize; ++i) push(0.0f);
        fStore->setFloat(fResetId, 0.0f);
        tick();
    }
}

void cAudioWaveVizBlock::restart() noexcept {
    abcFilter::restart();
    fPeak = 0.0f;
    fSamplesInPoint = 0;
}

void cAudioWaveVizBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 1.0f) >= 0.5f) || ioBuffer.fGain == 0.0f) return;
    tick();
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    // The largest magnitude is the same in any fold order (NaN samples are passed over).
    float peak = fPeak;
    for (int32_t c = 0; c < channels; ++c) peak = largestMagnitude(ioBuffer.fChannels[c], peak);
    fPeak = peak;
    fSamplesInPoint += kBatchFrames;
    if (fSamplesInPoint < fPointLength) return;
    float v = sanitize(fGainOutput, -FLT_MAX, FLT_MAX, 1.0f) * fPeak;
    if (sanitize(fLimitEnable, 0.0f, 1.0f, 0.0f) > 0.0f) v = sanitize(v, 0.0f, 1.0f, 0.0f);
    push(sanitize(v, -FLT_MAX, FLT_MAX, 0.0f));  // the ring holds finite values only
    fPeak = 0.0f;
    fSamplesInPoint = 0;
}

} // namespace

pBlock createAudioWaveVizBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cAudioWaveVizBlock>(iArgs,
                                             "Block::pBlock Block::createAudioWaveVizBlock(const Block::cCreateArguments &)");
}

} // namespace Block
