// The noise block ("cNoise"): adds a recorded noise (one of the noise types, each a
// multi-sample of group 990101) to the audio passing through it, behind a gate. An input
// sample above the gate level, or a held MIDI note, opens the gate: the noise fades in
// within 10 ms, stays for 125 ms after the last trigger and then fades out over the decay
// time. The recording is read at the engine rate through the resampling supplier and is not
// looped: once it is used up the block adds nothing until a type change, a soft reset or a
// prepare rewinds it. Switching the block on wakes the graph; "FX_ResetCounter" rewinds.
// Threads: construction on the graph thread; prepare, processAudio and objectChanged (the
// engine's flush of the first handle) on the audio thread.
#include "BatchMagnitudes.h"
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockSimpleSynths.h"
#include "NoiseRecordings.h"
#include "ResamplingAudioSupplier.h"

#include <cmath>
#include <cstdint>

namespace Block {

namespace {

constexpr const char* kClassName = "cNoise";

std::shared_ptr<iAESampleManager> noSampleManager() { return nullptr; }

// audio thread: whether a sample of iCount exceeds iThreshold (>= 0) in magnitude; NaN
// samples do not. A whole batch is one scan for its largest magnitude.
bool anyAbove(const float* iSamples, int32_t iCount, float iThreshold) noexcept {
    if (iCount == kBatchFrames) return largestMagnitude(iSamples, 0.0f) > iThreshold;
    bool above = false;
    for (int32_t i = 0; i < iCount; ++i) above |= std::fabs(iSamples[i]) > iThreshold;
    return above;
}

// audio thread: oOut[i] += iIn[i] x iGain for iCount frames. A whole batch runs with a
// constant count, which the compiler turns into vector code (the same products and sums).
void addScaled(float* __restrict oOut, const float* __restrict iIn, float iGain, int32_t iCount) noexcept {
    if (iCount == kBatchFrames) {
        for (int32_t i = 0; i < kBatchFrames; ++i) oOut[i] += iIn[i] * iGain;
        return;
    }
    for (int32_t i = 0; i < iCount; ++i) oOut[i] += iIn[i] * iGain;
}

class cNoiseBlock final : public abcFilter, public Model::iObserver {
public:
    explicit cNoiseBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread
    void resetSmoothing() override { fLevelRamp.reset(); }
    // audio thread
    void processAudio(cAudioBatchBuffer& ioBuffer) override;
    // audio thread (the engine's flush of the first handle): "FX_ResetCounter" rewinds the
    // noise and closes the gate; "Enable" switched on wakes the output.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the soft reset, and the gate's hold forgets the input: the noise starts
    // from the start of its recording at the next opening, as after a prepare.
    void restart() noexcept override;

private:
    // audio thread: the soft reset: the recording rewound (when its start is resident), the
    // gate closed and the level ramp restarted.
    void softReset() noexcept;
    // audio thread: adds iCount noise frames to the batch from frame iAt, the gate running.
    void addNoise(cAudioBatchBuffer& ioBuffer, int32_t iAt, int32_t iCount, float iGain, bool iHadInput,
                  bool iMidiTrigger) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNoiseType;
    Model::cFloatWrap fNoiseLevel;
    Model::cFloatWrap fGateLevel;
    Model::cFloatWrap fDecayTime;
    Model::cFloatWrap fMidiTrigger;
    int32_t fEnableId = -1;
    int32_t fNoteOnCountId = -1;
    int32_t fTimeStampId = -1;
    int32_t fResetCounterId = -1;
    cNoiseRecordings fRecordings;
    cSampleRateGuard fRate;
    cSteppedRamp fLevelRamp;
    float fLastNoiseLevel = -1.0f;
    float fLastGateLevel = -1.0f;
    float fLastDecayTime = -1.0f;
    float fLevelTarget = 0.0f;
    float fAttackStep = 0.0f;
    float fDecayStep = 1.0f;
    float fGateThreshold = 0.0f;
    float fGateEnvelope = 0.0f;
    cResamplingAudioSupplier fResampler{noSampleManager()};
    int32_t fHoldLength = 0;
    int32_t fHoldCounter = 0;
    float fLeft[kBatchFrames] = {};
    float fRight[kBatchFrames] = {};
};

cNoiseBlock::cNoiseBlock(const cCreateArguments& iArgs) : abcFilter(iArgs) {
    const std::vector<std::string> cells = argumentCells(fArgs.fArgString, kClassName);
    const int32_t types = keyedIntegerArgument(cells, "types", cNoiseRecordings::kDefaultTypes, 1,
                                               cNoiseRecordings::kMaxTypes, kClassName);
    fRecordings.init(fArgs, types);
    fEnableId = initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    addModelListener(fEnableId, 0, this);
    initWrapParamAndState(fNoiseType, fArgs, "NoiseType", 0.0f);
    initWrapParamAndState(fNoiseLevel, fArgs, "NoiseLevel", 0.75f);
    initWrapParamAndState(fGateLevel, fArgs, "GateLevel", 0.45f);
    initWrapParamAndState(fDecayTime, fArgs, "DecayTime", 0.6f);
    initWrapParamAndState(fMidiTrigger, fArgs, "MidiTrigger", 1.0f);
    fNoteOnCountId = Model::getOrCreate(fArgs.fModel, "NoteOnCount", 0.0f, false);
    fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
}

void cNoiseBlock::prepare(float iSampleRate) {
    const float rate = fRate.accept(iSampleRate);
    abcFilter::prepare(rate);
    fLastDecayTime = -1.0f;
    fGateEnvelope = 0.0f;
    fHoldLength = static_cast<int32_t>(0.125f * rate * (1.0f / static_cast<float>(kBatchFrames)) + 0.5f);
    fAttackStep = 1.0f / (0.01f * rate);
    fResampler.setOutputRate(rate);
    fResampler.Rewind();
    fLevelRamp.fStepsPerChange = static_cast<int32_t>(0.03f * rate * (1.0f / static_cast<float>(kBatchFrames)));
    fLevelRamp.fMaxStep = 2205.0f / rate;
}

void cNoiseBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (!fArgs.fModel) return;
    if (iId == fResetCounterId) {
        softReset();
        return;
    }
    // The parameter views are flushed after this handle: "Enable" is read from the store.
    if (sanitize(fArgs.fModel->getFloat(fEnableId), 0.0f, 1.0f, 0.0f) > 0.5f)
        wakeUp(0, toIntSafe(fArgs.fModel->getFloat(fTimeStampId), 0));
}

void cNoiseBlock::softReset() noexcept {
    if (fResampler.getSource() != nullptr && fResampler.getSource()->IsInMemory(0, 1)) fResampler.Rewind();
    fGateEnvelope = 0.0f;
    fLevelRamp.reset();
}

void cNoiseBlock::restart() noexcept {
    abcFilter::restart();
    softReset();
    fHoldCounter = 0;
}

void cNoiseBlock::processAudio(cAudioBatchBuffer& ioBuffer) {
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) return;
    const float noiseLevel = sanitize(fNoiseLevel, 0.0f, 1.0f, 0.75f);
    const bool hadInput = ioBuffer.fGain != 0.0f;
    // The gate hears the input and the noise joins it as they sound, whatever gain an input
    // carries, so that the fading noise keeps its level when the input turns silent.
    if (hadInput) normalizeBatchGain(ioBuffer);
    if (!hadInput) {
        // A level moved to 0 fades over its ramp, as it does with sound.
        if (fGateEnvelope <= 0.0f || (noiseLevel <= 0.0f && fLevelRamp.restsAt(0.0f))) {
            fGateEnvelope = 0.0f;
            return;
        }
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
    }

    if (fRecordings.select(fRecordings.typeFor(fNoiseType), fResampler)) {
        fGateEnvelope = 0.0f;
        fLastNoiseLevel = -1.0f;
    }
    if (!fResampler.hasSource() || !fResampler.isStartResident()) return;
    // A used-up recording adds nothing until a rewind, and every rewind closes the gate: a
    // fade still under way has nothing left to play, so a silent input answers silence.
    if (!hadInput && fResampler.getDelivered() >= fResampler.getLength()) {
        fGateEnvelope = 0.0f;
        ioBuffer.fGain = 0.0f;
        return;
    }

    if (noiseLevel != fLastNoiseLevel) {
        fLastNoiseLevel = noiseLevel;
        fLevelTarget = noiseLevel > 0.0f
                           ? std::pow(10.0f, ((noiseLevel - 1.0f) * 48.0f - 30.0f) / 20.0f) * fRecordings.getChannelGain()
                           : 0.0f;
    }
    const float g = fLevelRamp.next(fLevelTarget);

    const float gateLevel = sanitize(fGateLevel, 0.0f, 1.0f, 0.45f);
    if (gateLevel != fLastGateLevel) {
        fLastGateLevel = gateLevel;
        fGateThreshold = gateLevel > 0.0f ? std::pow(10.0f, (gateLevel - 1.0f) * 4.8f) : 0.0f;
    }
    const float decay = sanitize(fDecayTime, 0.0f, 1.0f, 0.6f);
    if (decay != fLastDecayTime) {
        fLastDecayTime = decay;
        // 1 .. 0 in (0.0024 D / (1 - 0.0024 - 0.9952 D)) x 2000 seconds: 4.8 s at 0.5, 2000 s at 1.
        fDecayStep = decay > 0.0f
                         ? 1.0f / ((0.0024f * decay / (decay * -0.9952f + 1.0f - 0.0024f)) * 2000.0f * fSampleRate)
                         : 1.0f;
    }
    const bool midiTrigger = sanitize(fMidiTrigger, 0.0f, 1.0f, 1.0f) > 0.5f && fArgs.fModel &&
                             fArgs.fModel->getFloat(fNoteOnCountId) > 0.0f;

    for (int32_t h = 0; h < kBatchFrames;) {
        const int32_t n = fResampler.ReadNextStereo(kBatchFrames - h, fLeft, fRight);
        if (n <= 0) break;
        addNoise(ioBuffer, h, n, g, hadInput, midiTrigger);
        h += n;
    }
}

void cNoiseBlock::addNoise(cAudioBatchBuffer& ioBuffer, int32_t iAt, int32_t iCount, float iGain, bool iHadInput,
                           bool iMidiTrigger) noexcept {
    const int32_t channels = fNumChannels < ioBuffer.fNumChannels ? fNumChannels : ioBuffer.fNumChannels;
    if (iMidiTrigger) {
        fHoldCounter = fHoldLength;
    } else if (iHadInput) {
        bool open = false;
        for (int32_t c = 0; c < channels && !open; ++c) open = anyAbove(ioBuffer.channel(c) + iAt, iCount, fGateThreshold);
        if (open) fHoldCounter = fHoldLength;
    }
    float* out[2] = {channels > 0 ? ioBuffer.channel(0) + iAt : nullptr, channels > 1 ? ioBuffer.channel(1) + iAt : nullptr};
    const float* noise[2] = {fLeft, fRight};

    if (fHoldCounter != 0) {
        fHoldCounter -= 1;
        if (fGateEnvelope >= 1.0f) {
            for (int32_t c = 0; c < channels; ++c) addScaled(out[c], noise[c], iGain, iCount);
            return;
        }
        for (int32_t i = 0; i < iCount; ++i) {
            fGateEnvelope = fGateEnvelope + fAttackStep < 1.0f ? fGateEnvelope + fAttackStep : 1.0f;
            const float k = std::pow(10.0f, (fGateEnvelope - 1.0f) * 2.4f) * iGain;
            for (int32_t c = 0; c < channels; ++c) out[c][i] += noise[c][i] * k;
        }
        return;
    }
    if (fGateEnvelope <= 0.0f) return;
    fGateEnvelope -= fDecayStep;
    for (int32_t i = 0; i < iCount; ++i) {
        if (fGateEnvelope < 0.0f) {
            fGateEnvelope = 0.0f;
            return;
        }
        const float k = std::pow(10.0f, (fGateEnvelope - 1.0f) * 2.4f) * iGain;
        for (int32_t c = 0; c < channels; ++c) out[c][i] += noise[c][i] * k;
        if (i + 1 < iCount) fGateEnvelope -= fDecayStep;
    }
}

} // namespace

pBlock createNoiseBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cNoiseBlock>(iArgs, "Block::pBlock Block::createNoiseBlock(const Block::cCreateArguments &)");
}

} // namespace Block
