// The noise follower block ("cNoiseFX"): plays a recorded noise (one of the noise types of
// group 990101), looped and optionally from a random point, whose level follows its input:
// an envelope follower (high-pass pre-filter, threshold, gain compensation, attack and a
// level-dependent decay) turns the input into a gain per frame, and the noise, tilted by a
// high shelf at 800 Hz against a broadband gain, is multiplied by it and by the noise level.
// The output carries the noise only. With "Follow" at 0 while the host plays, the noise plays
// at its plain level. Optionally it keeps a peak history of its input for the editor.
// It is a driver: the engine drives it once per batch before the pull, and it renders its
// batch there and wakes its consumer when the batch sounds; pulls in the same batch get the
// batch already rendered.
// Threads: construction on the graph thread; prepare, drive, process and objectChanged (the
// engine's flush of the first handle) on the audio thread.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockSimpleSynths.h"
#include "Filters.h"
#include "NoiseRecordings.h"
#include "ResamplingAudioSupplier.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace Block {

namespace {

constexpr const char* kClassName = "cNoiseFX";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kMaxNoiseChannels = 2;  // the tilt keeps shelf state for two channels
constexpr int32_t kDriverBase = 80001;
constexpr int32_t kDriverPrioStep = 1000;
constexpr float kDefaultMsPerPoint = 8.333333f;
constexpr float kMaxMsPerPoint = 10000.0f;
constexpr float kMinThreshold = 1e-6f;  // a threshold of 0 would scale the detector by infinity

std::shared_ptr<iAESampleManager> noSampleManager() { return nullptr; }

struct cBiquadState {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

// One direct-form step with the denormal guard on the output.
inline float biquadStep(const Filters::BiQuadFilter::Params& iF, cBiquadState& ioS, float iX) noexcept {
    const float y = denormalGuard(iF.fB0 * iX + iF.fB1 * ioS.x1 + iF.fB2 * ioS.x2 - iF.fA1 * ioS.y1 - iF.fA2 * ioS.y2);
    ioS.x2 = ioS.x1;
    ioS.x1 = iX;
    ioS.y2 = ioS.y1;
    ioS.y1 = y;
    return y;
}

class cNoiseFXBlock final : public abcBlock, public Model::iObserver {
public:
    explicit cNoiseFXBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    // audio thread: the rendered batch (rendering it when no drive did).
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    // audio thread: renders the batch; a sounding batch wakes a sleeping consumer.
    void drive(int32_t iBatchTime) override;
    void wakeUp(int32_t, int32_t) override {}
    // audio thread (the engine's flush of the first handle): "FX_ResetCounter" restarts the
    // noise; "Enable" needs nothing (the drive wakes the output).
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the follower forgets the input and the rendered batch is dropped. The
    // recording plays on where it is: it runs while the block hears silence too.
    void restart() noexcept override;

private:
    // audio thread
    void render(int32_t iBatchTime) noexcept;
    void renderBatch(int32_t iBatchTime);
    // audio thread: the follower gains of the batch into fFollowGains; false when skipped.
    bool follow();
    void tilt() noexcept;
    void writeHistory() noexcept;
    void updatePointLength() noexcept;

    // plain value of a parameter with a meta spec, limited to 0 .. 1
    static float plainOf(Model::cFloatParam& iParam, float iDefault) { return sanitize(iParam.get(), 0.0f, 1.0f, iDefault); }
    // mapped value of a parameter, iDefault for NaN, limited to iLo .. iHi
    static float mappedOf(Model::cFloatParam& iParam, float iPlainDefault, float iLo, float iHi, float iDefault) {
        return sanitize(iParam.fMeta.fScaleData.scale(plainOf(iParam, iPlainDefault)), iLo, iHi, iDefault);
    }

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNoiseType;
    Model::cFloatParam fNoiseLevel;
    Model::cFloatWrap fGateLevel;   // bound; the output does not use it
    Model::cFloatWrap fDecayTime;   // bound; the output does not use it
    Model::cFloatWrap fRandomSeekEnable;
    Model::cFloatWrap fTone;
    Model::cFloatParam fFollow;
    Model::cFloatParam fFollowThreshold;
    Model::cFloatParam fFollowGainComp;
    Model::cFloatParam fFollowAttack;
    Model::cFloatParam fFollowDecay0;
    Model::cFloatParam fFollowDecay1;
    Model::cFloatParam fFollowDecayCurve;
    Model::cFloatParam fFollowPreFilter;
    Model::cFloatWrap fMsPerPoint;
    Model::cFloatWrap fTick;
    Model::cCircularQueue fHistory;

    cNoiseRecordings fRecordings;
    cSampleRateGuard fRate;
    cBlockRandom fRandom;
    cSteppedRamp fLevelRamp;
    cLimitedStepOnePole fToneSmoother;
    float fLastTone = 0.5f;
    float fLevelTarget = 0.0f;
    cResamplingAudioSupplier fResampler{noSampleManager()};
    cBiquadState fShelfState[kMaxNoiseChannels];
    Filters::BiQuadFilter::Params fShelf;
    float fToneGain = 1.0f;
    float fPreviousToneGain = 1.0f;
    bool fShelfActive = false;
    int32_t fResetCounterId = -1;
    int32_t fTimeStampId = -1;
    int32_t fHistorySize = 0;
    float fPointPeak = 0.0f;
    float fLastMsPerPoint = -1.0f;
    int32_t fPointLength = 0;
    int32_t fCountdown = 0;
    bool fHistoryOn = false;
    int32_t fTickInterval = 1;
    int32_t fBatchCounter = 0;
    bool fSeekPending = true;
    Filters::BiQuadFilter::Params fPreFilter;
    cBiquadState fPreFilterState;
    float fFastEnvelope = 0.0f;
    float fSlowEnvelope = 0.0f;
    float fFollowGains[kBatchFrames] = {};
    float fSampleRate = kDefaultSampleRate;
    int32_t fHostPlayingId = -1;
    int32_t fLastBatchTime = -1;
    cAudioBatchBuffer fBatch;
    bool fBusy = false;
    cConnection fInConnection;
    cConnection* fIn = &fInConnection;
    cConnection* fOut = nullptr;
    int32_t fInChannelsId = -1;
    bool fChannelsFromInput = false;
    int32_t fNumChannels = kMaxNoiseChannels;
};

cNoiseFXBlock::cNoiseFXBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    const std::vector<std::string> cells = argumentCells(fArgs.fArgString, kClassName);
    const int32_t channels = channelCountArgument(cells, kMaxNoiseChannels, kMaxNoiseChannels);
    fChannelsFromInput = channels < 0;
    fNumChannels = fChannelsFromInput ? kMaxNoiseChannels : channels;
    fHistorySize = keyedIntegerArgument(cells, "wsize", 0, 0, kMaxHistorySize, kClassName);
    const int32_t types = keyedIntegerArgument(cells, "types", cNoiseRecordings::kDefaultTypes, 1,
                                               cNoiseRecordings::kMaxTypes, kClassName);
    const int32_t priority = keyedIntegerArgument(cells, "driverprio", 0, -1000, 1000, kClassName);
    fHistoryOn = fHistorySize > 0;

    fRecordings.init(fArgs, types);
    addModelListener(initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f), 0, this);
    initWrapParamAndState(fNoiseType, fArgs, "NoiseType", 0.0f);
    // Linear in dB from -78 to -12; the level never exceeds 0 dB whatever spec is stored.
    initParamAndState(fNoiseLevel, fArgs, "NoiseLevel", Model::metaSpecFit3(-78.0f, -45.0f, -12.0f, 0.0f, nullptr));
    initWrapParamAndState(fGateLevel, fArgs, "GateLevel", 0.45f);
    initWrapParamAndState(fDecayTime, fArgs, "DecayTime", 0.6f);
    initWrapParam(fRandomSeekEnable, fArgs, "RandomSeekEnable", 1.0f, false);
    initWrapParamAndState(fTone, fArgs, "Tone", 0.5f);
    fTimeStampId = Model::getOrCreate(fArgs.fModel, "TimeStamp", 0.0f, false);
    initParamAndState(fFollow, fArgs, "Follow", Model::metaSpec(0.25f, Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr));
    initParamAndState(fFollowThreshold, fArgs, "FollowThreshold",
                      Model::metaSpec(0.5f, Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr));
    initParamAndState(fFollowGainComp, fArgs, "FollowGainComp", Model::metaSpecFit3(1.0f, 3.0f, 50.0f, 0.5f, nullptr));
    initParamAndState(fFollowAttack, fArgs, "FollowAttack", Model::metaSpecFit3(0.0f, 0.01f, 2.0f, 0.5f, nullptr));
    initParamAndState(fFollowDecay0, fArgs, "FollowDecay0", Model::metaSpecFit3(0.0f, 1.0f, 2000.0f, 0.75f, nullptr));
    initParamAndState(fFollowDecay1, fArgs, "FollowDecay1", Model::metaSpecFit3(0.0f, 1.0f, 2000.0f, 0.015f, nullptr));
    initParamAndState(fFollowDecayCurve, fArgs, "FollowDecayCurve",
                      Model::metaSpec(0.94f, Model::kScale_Disabled, 0.0f, 1.0f, 0.5f, nullptr));
    initParamAndState(fFollowPreFilter, fArgs, "fFollowPreFilter", Model::metaSpecFit3(10.0f, 80.0f, 2000.0f, 0.5f, nullptr));
    if (fArgs.fModel) fHostPlayingId = fArgs.fModel->nameToId("HostIsPlaying");
    fResetCounterId = Model::getOrCreate(fArgs.fModel, kResetCounterName, 0.0f, false);
    addModelListener(fResetCounterId, 0, this);
    if (fHistoryOn && fArgs.fModel) {
        initWrapParamAndState(fMsPerPoint, fArgs, "AudioPeakBufMsPP", kDefaultMsPerPoint);
        fHistory.init(fArgs.fModel, (fArgs.fModelPrefix + "AudioPeakBufL").c_str(), fHistorySize, 0.0f, true);
        initWrapParam(fTick, fArgs, "NonSilenceTick", 1.0f, true);
    }
    if (fArgs.fModel) fInChannelsId = fArgs.fModel->nameToId("NumInChannels");

    fBatch.setNumChannels(kMaxNoiseChannels);
    fBatch.fNumChannels = fNumChannels;
    fPortManager->registerPort(&fIn, "in", kInPort, fNumChannels);
    fPortManager->registerPort(&fOut, "out", kOutPort, fNumChannels);
    registerAsDriver(priority * kDriverPrioStep + kDriverBase, true);
}

void cNoiseFXBlock::prepare(float iSampleRate) {
    fSampleRate = fRate.accept(iSampleRate);
    fResampler.setOutputRate(fSampleRate);
    fResampler.setLoop(true);
    fResampler.Rewind();
    fSeekPending = true;
    fLevelRamp.fStepsPerChange = static_cast<int32_t>(0.03f * fSampleRate / static_cast<float>(kBatchFrames));
    fLevelRamp.fMaxStep = 2205.0f / fSampleRate;
    fToneSmoother.fMaxStep = fSampleRate * 2e-5f * 0.015625f * cLimitedStepOnePole::kScale;
    fToneSmoother.fCoefficient = 1.0f - std::exp(fToneSmoother.fMaxStep * -3.1415927f / 0.001f);
    fToneSmoother.fMinDelta = 0.016384f;
    fShelf.Setup(Filters::BiQuadFilter::kHighShelf, 800.0f / fSampleRate, 0.5f, 0.0f);
    fLastTone = -1.0f;
    fNoiseLevel.fDisplayValid = false;  // the level target is computed afresh
    if (fChannelsFromInput && fInChannelsId >= 0 && fArgs.fModel) {
        const float count = fArgs.fModel->getFloat(fInChannelsId);
        fNumChannels = count >= 2.0f ? 2 : 1;  // NaN and below 1: one channel
        fBatch.fNumChannels = fNumChannels;
    }
    if (fHistoryOn) updatePointLength();
    fTickInterval = static_cast<int32_t>(fSampleRate * (1.0f / static_cast<float>(kBatchFrames)) / 60.0f) / 3;
    if (fTickInterval < 1) fTickInterval = 1;
}

void cNoiseFXBlock::updatePointLength() noexcept {
    float ms = fMsPerPoint;
    if (!(std::isfinite(ms) && ms >= 1.0f && ms <= kMaxMsPerPoint)) ms = kDefaultMsPerPoint;
    fLastMsPerPoint = fMsPerPoint;
    fPointLength = static_cast<int32_t>(ms * 0.001f * fSampleRate + 0.5f);
    if (fPointLength < 1) fPointLength = 1;
    fCountdown = fPointLength;
}

void cNoiseFXBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    if (iId != fResetCounterId) return;
    if (fResampler.getSource() != nullptr && fResampler.getSource()->IsInMemory(0, 1)) {
        fResampler.Rewind();
        fSeekPending = true;
    }
    fLevelRamp.reset();
}

void cNoiseFXBlock::restart() noexcept {
    fFastEnvelope = fSlowEnvelope = 0.0f;
    fPreFilterState = cBiquadState();
    fLastBatchTime = -1;
    fBatch.fGain = 0.0f;
}

void cNoiseFXBlock::drive(int32_t iBatchTime) {
    render(iBatchTime);
    if (fBatch.fGain == 0.0f || fOut == nullptr || fOut->fAwake) return;
    fOut->fAwake = true;
    if (fOut->fTo != nullptr) fOut->fTo->wakeUp(fOut->fToPort, iBatchTime);
}

void cNoiseFXBlock::process(int32_t /*iPort*/, cAudioBatchBuffer& ioBuffer) {
    if (ioBuffer.fBatchTime == fLastBatchTime && fBusy) {
        // The block's own input pull came back here through a feedback path.
        ioBuffer.clear();
        ioBuffer.fGain = 1.0f;
        return;
    }
    render(ioBuffer.fBatchTime);
    if (fBatch.fGain == 0.0f)
        ioBuffer.fGain = 0.0f;
    else
        ioBuffer.copyFrom(fBatch);
}

void cNoiseFXBlock::render(int32_t iBatchTime) noexcept {
    if (iBatchTime == fLastBatchTime) return;
    renderOrSilence(fBatch, fBusy, "cNoiseFX: unknown exception while processing", [&] { renderBatch(iBatchTime); });
}

void cNoiseFXBlock::renderBatch(int32_t iBatchTime) {
    // Signed, in 64 bits: a skipped batch makes the level jump and the tone snap; the wrap of
    // the clock to 0 does not.
    if (static_cast<int64_t>(iBatchTime) > static_cast<int64_t>(fLastBatchTime) + kBatchFrames) {
        fLevelRamp.reset();
        fToneSmoother.reset();
    }
    fLastBatchTime = iBatchTime;
    fBatch.fBatchTime = iBatchTime;
    pullDriverInput(*fIn, fBatch, fBusy);
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) return;

    // The detector works on the true input samples.
    const bool inputSilent = fBatch.fGain == 0.0f;
    const float noiseLevel = plainOf(fNoiseLevel, 0.0f);
    // A level moved to 0 fades over its ramp, as it does with sound.
    if (inputSilent && noiseLevel <= 0.0f && fLevelRamp.restsAt(0.0f)) return;
    normalizeBatchGain(fBatch);

    if (fHistoryOn) {
        fBatchCounter = static_cast<int32_t>(static_cast<uint32_t>(fBatchCounter) + 1u);  // wraps, never overflows
        if (fBatchCounter % fTickInterval == 0) fTick = static_cast<float>(fBatchCounter);
    }

    const bool typeChanged = fRecordings.select(fRecordings.typeFor(fNoiseType), fResampler);
    if (typeChanged) fSeekPending = true;
    // The binding's second cache flag is cleared by every change of the value or its spec;
    // it is set only here, so a change seen while the block returned early still counts.
    if (typeChanged || !fNoiseLevel.fDisplayValid) {
        fNoiseLevel.fDisplayValid = true;
        float dB = fNoiseLevel.fMeta.fScaleData.scale(noiseLevel);
        if (!(dB <= 0.0f)) dB = std::isnan(dB) ? -FLT_MAX : 0.0f;  // never above 0 dB; NaN silent
        fLevelTarget = noiseLevel > 0.0f ? fRecordings.getChannelGain() * std::pow(10.0f, dB / 20.0f) : 0.0f;
    }
    if (!fResampler.hasSource() || !fResampler.isStartResident()) return;

    if (fSeekPending && sanitize(fRandomSeekEnable, 0.0f, 1.0f, 1.0f) == 1.0f) {
        const double length = static_cast<double>(fResampler.getLength());
        const double r =
            std::trunc(static_cast<double>(fRandom.next()) * length / 2147483647.0 * (1.0 / kBatchFrames)) *
            kBatchFrames;
        if (length > r) fResampler.seekToOutputFrame(static_cast<int64_t>(r));
        fSeekPending = false;
    }

    const float g = fLevelRamp.next(fLevelTarget);

    const float u = fToneSmoother.next(sanitize(fTone, 0.0f, 1.0f, 0.5f) * cLimitedStepOnePole::kScale) *
                    (1.0f / cLimitedStepOnePole::kScale);
    if (u != fLastTone) {
        const float v = (u - 0.5f) * 48.0f;
        fShelfActive = v != 0.0f;
        if (!fShelfActive)
            for (cBiquadState& state : fShelfState) state = cBiquadState();
        fShelf.ChangeGain(Filters::BiQuadFilter::kHighShelf, v);
        fToneGain = std::pow(10.0f, v * -0.5f * 0.05f);
        fLastTone = u;
    }

    // The input's signed peak; a silent input adds nothing to the point.
    if (fHistoryOn && !inputSilent) {
        float mn = 1.0f, mx = 0.0f;
        const float* x = fBatch.channel(0);
        for (int32_t n = 0; n < kBatchFrames; ++n) {
            mx = x[n] > mx ? x[n] : mx;
            mn = x[n] < mn ? x[n] : mn;
        }
        const float d = std::fabs(mn) < std::fabs(mx) ? mx : -mn;
        if (!(std::fabs(d) < std::fabs(fPointPeak))) fPointPeak = d;
    }

    const bool following = follow();

    float* left = fBatch.channel(0);
    float* right = fNumChannels > 1 ? fBatch.channel(1) : nullptr;
    for (int32_t h = 0; h < kBatchFrames;) {
        const int32_t k = fResampler.ReadNextStereo(kBatchFrames - h, left + h, right != nullptr ? right + h : nullptr);
        if (k <= 0) {
            for (int32_t c = 0; c < fNumChannels; ++c)
                for (int32_t i = h; i < kBatchFrames; ++i) fBatch.channel(c)[i] = 0.0f;
            break;
        }
        h += k;
    }

    if (fShelfActive) tilt();
    fPreviousToneGain = fToneGain;

    if (following) {
        bool any = false;
        for (const float gain : fFollowGains) any |= gain != 0.0f;
        if (!any) fBatch.fGain = 0.0f;
        else fBatch.multiplyArrayConst(fFollowGains);
    }
    if (fBatch.fGain != 0.0f) {
        if (g == 0.0f) {
            fBatch.fGain = 0.0f;
        } else {
            if (g != 1.0f) fBatch.multiplyConst(g);
            fBatch.fGain = 1.0f;
        }
    }
    if (fHistoryOn) writeHistory();
}

bool cNoiseFXBlock::follow() {
    const float v = plainOf(fFollow, 0.25f);
    const bool hostPlaying = fHostPlayingId >= 0 && fArgs.fModel->getFloat(fHostPlayingId) > 0.5f;
    if (v == 0.0f && hostPlaying) {
        fFastEnvelope = fSlowEnvelope = 1.0001f;
        return false;
    }
    const float w = v > 0.5f ? 1.0f : 2.0f * v;
    float decay = 1.0f;
    if (v != 0.0f) {
        const float curve = plainOf(fFollowDecayCurve, 0.94f);
        const float denominator = (2.0f * curve - 1.0f) * v + 1.0f - curve;
        // 0 only at v = 1 with a curve of 0, where the blend reaches its end.
        const float c = denominator > 0.0f ? sanitize(v * curve / denominator, 0.0f, 1.0f, 1.0f) : 1.0f;
        const float decay0 = mappedOf(fFollowDecay0, 0.75f, 0.0f, 1e6f, 0.0f);
        const float decay1 = mappedOf(fFollowDecay1, 0.015f, 0.0f, 1e6f, 0.0f);
        decay = decay0 + (decay1 - decay0) * c;
    }
    const float attack = mappedOf(fFollowAttack, 0.5f, 0.0f, 1e6f, 0.0f);
    // A time of 0 follows at once (the coefficient's limit), rather than never.
    const float attackCoefficient = attack * fSampleRate < 1e-9f ? 1.0f : 1.0f - std::exp(-2.0f / (attack * fSampleRate));
    const float releaseCoefficient = decay * fSampleRate < 1e-9f ? 1.0f : 1.0f - std::exp(-2.0f / (decay * fSampleRate));

    float threshold = (plainOf(fFollowThreshold, 0.5f) - 0.0003162f) * (w * w) + 0.0003162f;
    if (threshold < kMinThreshold) threshold = kMinThreshold;
    const float w2 = w * w;
    const float compensation = 1.0f + w2 * w2 * (mappedOf(fFollowGainComp, 0.5f, 0.0f, 1e6f, 3.0f) - 1.0f);
    const float scale = compensation / threshold;
    const float offset = scale * 0.0001f;
    const float normaliser = 1.0f - offset;
    const float limit = 1.05f * threshold;

    const float corner = mappedOf(fFollowPreFilter, 0.5f, 0.0f, FLT_MAX, 80.0f);
    fPreFilter.Setup(Filters::BiQuadFilter::kHighPass, corner / fSampleRate, 0.707f, 0.0f);

    const float* x0 = fBatch.channel(0);
    const float* x1 = fNumChannels > 1 ? fBatch.channel(1) : nullptr;
    float fast = fFastEnvelope, slow = fSlowEnvelope;
    const float base = offset + 0.0001f;
    const float inverse = 1.0f / normaliser;
    for (int32_t n = 0; n < kBatchFrames; ++n) {
        const float x = x1 != nullptr ? (x0[n] + x1[n]) * 0.5f : x0[n];
        const float y = biquadStep(fPreFilter, fPreFilterState, x);
        const float magnitude = std::fabs(y);
        const float r = (limit < magnitude ? limit : magnitude) * scale + 0.0001f;
        fast += ((r >= fast ? r : 1.4f * r) - fast) * (fast > r ? releaseCoefficient : attackCoefficient);
        slow = fast >= slow ? fast : slow + (1.4f * fast - slow) * releaseCoefficient;
        float gain = (slow - base) * inverse;
        if (!(gain > 0.0f)) gain = 0.0f;  // NaN too
        if (gain > compensation) gain = compensation;
        fFollowGains[n] = gain;
    }
    // A non-finite input would hold the detector for good.
    if (!std::isfinite(fast) || !std::isfinite(slow)) {
        fast = slow = 0.0f;
        fPreFilterState = cBiquadState();
    }
    fFastEnvelope = fast;
    fSlowEnvelope = slow;
    return true;
}

void cNoiseFXBlock::tilt() noexcept {
    const float gain = fToneGain;
    const float delta = fPreviousToneGain - gain;
    for (int32_t c = 0; c < fNumChannels; ++c) {
        float* samples = fBatch.channel(c);
        cBiquadState& state = fShelfState[c];
        if (delta == 0.0f) {
            for (int32_t n = 0; n < kBatchFrames; ++n) samples[n] = biquadStep(fShelf, state, samples[n]) * gain;
        } else {
            for (int32_t n = 0; n < kBatchFrames; ++n)
                samples[n] =
                    biquadStep(fShelf, state, samples[n]) * (gain + delta * (1.0f / static_cast<float>(kBatchFrames)) *
                                                                        static_cast<float>(kBatchFrames - 1 - n));
        }
    }
}

void cNoiseFXBlock::writeHistory() noexcept {
    const int32_t before = fCountdown;
    fCountdown -= kBatchFrames;
    if (before > kBatchFrames) return;
    pushToHistory(fArgs.fModel, fHistory, sanitize(fPointPeak, -1.05f, 1.05f, 0.0f));
    if (static_cast<float>(fMsPerPoint) != fLastMsPerPoint) {
        const int32_t countdown = fCountdown;
        updatePointLength();
        fCountdown = countdown;
    }
    fPointPeak = 0.0f;
    fCountdown += fPointLength;
}

} // namespace

pBlock createNoiseFXBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cNoiseFXBlock>(iArgs, "Block::pBlock Block::createNoiseFXBlock(const Block::cCreateArguments &)");
}

} // namespace Block
