// The multi-channel transient shaper ("cTransientShaperFX"): a driver block that pulls its
// own input once per batch, delays every channel by a settable latency and shapes all of
// them with one gain per frame, by the classic law (attack and sustain followers with
// settable time scales) or the Natural law (a look-ahead law: the detector sees the input
// before the delay, and the gain is a product of two powered envelope ratios). After the
// input falls silent it works on until the delay lines have emptied, then rests until the
// next sounding batch. Optionally it feeds two circular queues of the model with a level
// trace and a gain trace for the editor, and scrolls them out with zeros once it rests.
// The output is handed to the first consumer of a batch by exchanging batch storage; a later
// consumer of the same batch gets a copy.
// Threads: construction on the graph thread; prepare, drive and process on the audio thread.
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockTransients.h"
#include "FixedDelayLine.h"
#include "TransientShaperLaws.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace Block {

namespace {

using Transients::cClassicCoefficients;
using Transients::cClassicFollowers;
using Transients::cClassicTimes;
using Transients::cDetectionFilter;
using Transients::cNaturalLaw;
using Transients::cNaturalSettings;

constexpr const char* kClassName = "cTransientShaperFX";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kDefaultChannels = 2;
constexpr int32_t kDriverBase = 80001;
constexpr int32_t kDriverPrioStep = 1000;
constexpr float kDefaultLatency = 0.004f;
constexpr int32_t kMaxLatencyFrames = 131072;
constexpr float kDefaultMsPerPoint = 8.333333f;
constexpr float kTraceLimit = 1.05f;

// The delay in frames for "Nat_Latency" v: v seconds; between -1 and 0, -v seconds rounded up
// to whole batches; -1 and below, -v batches. Computed in double, limited to 0 .. 2^17;
// NaN counts as the default.
int32_t latencyFrames(float iValue, float iSampleRate) {
    const double v = std::isnan(iValue) ? static_cast<double>(kDefaultLatency) : static_cast<double>(iValue);
    const double rate = static_cast<double>(iSampleRate);
    double frames;
    if (v >= 0.0)
        frames = std::floor(v * rate + 0.5);
    else if (v > -1.0)
        frames = std::ceil(std::floor(0.5 - v * rate) / kBatchFrames) * kBatchFrames;
    else
        frames = std::ceil(std::floor(0.5 - static_cast<double>(kBatchFrames) * v) / kBatchFrames) * kBatchFrames;
    if (!(frames >= 0.0)) return 0;
    if (frames > kMaxLatencyFrames) return kMaxLatencyFrames;
    return static_cast<int32_t>(frames);
}

// Keeps the value of the side farther from 0 (ties: the new value).
inline float fartherFromZero(float iKept, float iNew) noexcept {
    return std::fabs(iNew) >= std::fabs(iKept) ? iNew : iKept;
}

class cTransientShaperFXBlock final : public abcBlock {
public:
    explicit cTransientShaperFXBlock(const cCreateArguments& iArgs);
    // The drive entry and the views go before the members the audio thread's drive uses.
    ~cTransientShaperFXBlock() override { withdrawRegistrations(); }

    void prepare(float iSampleRate) override;
    // audio thread: the batch (worked when no drive did), handed over by exchanging storage.
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    void processMidi(int32_t, cMidiBatchBuffer&) override {}
    // audio thread: works the batch; a sounding batch wakes a sleeping consumer.
    void drive(int32_t iBatchTime) override;
    void wakeUp(int32_t, int32_t) override {}
    // audio thread: the delay lines, the detector and the laws forget the input and the block
    // rests until the next sounding batch; the worked batches are dropped.
    void restart() noexcept override;

private:
    // audio thread
    void processInternal(int32_t iBatchTime) noexcept;
    void work(int32_t iBatchTime);
    void wake() noexcept;
    void restTraces() noexcept;
    void pointDue(float iLevel, float iLogGain) noexcept;
    void updatePointLength() noexcept;
    void recompute(float iAttack, float iSustain, bool iNatural) noexcept;
    void applyLaw(bool iNatural) noexcept;
    void traceBatch(float iLevel) noexcept;
    void handOver(cAudioBatchBuffer& ioBuffer) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNatural;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fAttackDecayEnvTime;
    Model::cFloatWrap fSustain;
    Model::cFloatWrap fAttackTime;
    Model::cFloatWrap fSustainTime;
    Model::cFloatWrap fNatLatency;
    Model::cFloatWrap fNatF1;
    Model::cFloatWrap fNatF2;
    Model::cFloatWrap fNatF3;
    Model::cFloatWrap fNatD1;
    Model::cFloatWrap fNatSm;

    cSampleRateGuard fRate;
    float fSampleRate = kDefaultSampleRate;
    float fT = 1.0f / kDefaultSampleRate;

    cClassicCoefficients fClassic;
    cClassicFollowers fFollowers;
    float fHold = 1.0f;
    float fHoldFactor = 1.0f;
    cSteppedRamp fAttackRamp;
    cSteppedRamp fSustainRamp;
    cNaturalLaw fNaturalLaw;
    cDetectionFilter fDetection;
    // Inputs of the coefficients when last computed (-1: compute at the next working batch).
    float fLastW = -1.0f, fLastS = -1.0f, fLastHoldTime = -1.0f, fLastAttackTime = -1.0f;
    float fLastSustainTime = -1.0f, fLastD1 = -1.0f;
    float fLastNatural = -1.0f;
    bool fLawChanged = true;  // "Natural" counts as changed: recompute and clear the filters

    float fGains[kBatchFrames] = {};
    float fDetectionSums[kBatchFrames] = {};
    cAudioBatchBuffer fBatch;
    cAudioBatchBuffer fKept;  // the batch for a later consumer after the exchange
    int32_t fHandedOverTime = -1;
    std::vector<cFixedDelayLineBase<float>> fLines;
    float fLastGain = 1.0f;

    // editor traces
    int32_t fTraceSize = 0;
    bool fTracesOn = false;
    Model::cFloatWrap fMsPerPoint;
    float fLastMsPerPoint = -1.0f;
    int32_t fFramesPerPoint = 1;
    int32_t fFramesToPoint = 1;
    float fLevelPeak = 0.0f;
    float fLogGainPeak = 0.0f;
    Model::cCircularQueue fLevelQueue;
    Model::cCircularQueue fGainQueue;
    Model::cFloatWrap fTick;
    int32_t fTickPeriod = 1;
    int32_t fBatchCounter = 0;
    bool fTraceTailDone = true;
    int32_t fTraceTailCountdown = 0;

    bool fResting = true;
    int32_t fSilenceCountdown = 0;
    int32_t fLastBatchTime = -1;
    bool fBusy = false;
    cConnection fInConnection;
    cConnection* fIn = &fInConnection;
    cConnection* fOut = nullptr;
    int32_t fInChannelsId = -1;
    int32_t fNumChannels = kDefaultChannels;
};

cTransientShaperFXBlock::cTransientShaperFXBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    const std::vector<std::string> cells = argumentCells(fArgs.fArgString, kClassName);
    const int32_t channels = channelCountArgument(cells, kDefaultChannels, kMaxChannels);
    fTraceSize = keyedIntegerArgument(cells, "wsize", 0, 0, kMaxHistorySize, kClassName);
    const int32_t priority = keyedIntegerArgument(cells, "driverprio", 0, -1000, 1000, kClassName);
    fTracesOn = fTraceSize > 0 && fArgs.fModel != nullptr;
    if (channels < 0 && fArgs.fModel) fInChannelsId = Model::getOrCreate(fArgs.fModel, "NumInChannels", 2.0f, false);
    fNumChannels = channels < 0 ? kDefaultChannels : channels;

    if (fTracesOn) {
        initWrapParamAndState(fMsPerPoint, fArgs, "AudioPeakBufMsPP", kDefaultMsPerPoint);
        fLevelQueue.init(fArgs.fModel, (fArgs.fModelPrefix + "AudioPeakBufL").c_str(), fTraceSize, 0.0f, true);
        fGainQueue.init(fArgs.fModel, (fArgs.fModelPrefix + "AudioPeakBufR").c_str(), fTraceSize, 0.0f, true);
        initWrapParam(fTick, fArgs, "NonSilenceTick", 1.0f, true);
    }
    initWrapParamAndState(fEnable, fArgs, "Enable", 0.0f);
    initWrapParamAndState(fNatural, fArgs, "Natural", 0.0f);
    initWrapParamAndState(fAttack, fArgs, "Attack", 0.5f);
    initWrapParamAndState(fAttackDecayEnvTime, fArgs, "AttackDecayEnvTime", 0.0f);
    initWrapParamAndState(fSustain, fArgs, "Sustain", 0.5f);
    initWrapParamAndState(fAttackTime, fArgs, "AttackTime", 0.66f);
    initWrapParamAndState(fSustainTime, fArgs, "SustainTime", 0.49f);
    initWrapParamAndState(fNatLatency, fArgs, "Nat_Latency", kDefaultLatency);
    initWrapParamAndState(fNatF1, fArgs, "Nat_F1", 1.0f);
    initWrapParamAndState(fNatF2, fArgs, "Nat_F2", 0.15f);
    initWrapParamAndState(fNatF3, fArgs, "Nat_F3", 1.0f);
    initWrapParamAndState(fNatD1, fArgs, "Nat_D1", 0.5f);
    initWrapParamAndState(fNatSm, fArgs, "Nat_Sm", 0.5f);

    fBatch.setNumChannels(fNumChannels);
    fKept.setNumChannels(fNumChannels);
    fBatch.fGain = fKept.fGain = 0.0f;
    fPortManager->registerPort(&fIn, "in", kInPort, fNumChannels);
    fPortManager->registerPort(&fOut, "out", kOutPort, fNumChannels);
    registerAsDriver(priority * kDriverPrioStep + kDriverBase, true);
}

void cTransientShaperFXBlock::prepare(float iSampleRate) {
    fSampleRate = fRate.accept(iSampleRate);
    fT = 1.0f / fSampleRate;
    if (fTracesOn) {
        updatePointLength();
        fFramesToPoint = fFramesPerPoint;
    }
    fTickPeriod = static_cast<int32_t>(fSampleRate / static_cast<float>(kBatchFrames) / 60.0f) / 3;
    if (fTickPeriod < 1) fTickPeriod = 1;
    fDetection.setup(fT);
    fHold = 1.0f;
    fLevelPeak = fLogGainPeak = 0.0f;

    if (fInChannelsId >= 0) {
        const float count = fArgs.fModel->getFloat(fInChannelsId);
        fNumChannels = static_cast<int32_t>(sanitize(count, 1.0f, static_cast<float>(kMaxChannels), kDefaultChannels));
    }
    // The storage grows when needed and never shrinks; both buffers keep one capacity, so
    // an exchange with a consumer of that capacity leaves room for every later batch.
    if (fBatch.fCapacity < fNumChannels) fBatch.setNumChannels(fNumChannels);
    if (fKept.fCapacity < fBatch.fCapacity) fKept.setNumChannels(fBatch.fCapacity);
    fBatch.fNumChannels = fKept.fNumChannels = fNumChannels;
    fBatch.fGain = fKept.fGain = 0.0f;

    const int32_t latency = latencyFrames(fNatLatency, fSampleRate);
    fLines.resize(static_cast<size_t>(fNumChannels));
    for (cFixedDelayLineBase<float>& line : fLines) {
        line.Prepare(latency > 0 ? latency : 1);
        line.SetLength(latency);
    }

    fLawChanged = true;
    fNaturalLaw.reset();
    fFollowers.reset();
    fAttackRamp.fStepsPerChange = static_cast<int32_t>(fSampleRate * 0.005f / static_cast<float>(kBatchFrames));
    fSustainRamp.fStepsPerChange = static_cast<int32_t>(fSampleRate * 0.02f / static_cast<float>(kBatchFrames));
}

void cTransientShaperFXBlock::restart() noexcept {
    for (cFixedDelayLineBase<float>& line : fLines) line.Reset();
    fDetection.clear();
    fNaturalLaw.reset();
    fFollowers.reset();
    fAttackRamp.reset();
    fSustainRamp.reset();
    fLawChanged = true;
    fHold = 1.0f;
    fLastGain = 1.0f;
    fResting = true;
    fSilenceCountdown = 0;
    fLastBatchTime = fHandedOverTime = -1;
    fBatch.fGain = fKept.fGain = 0.0f;
}

void cTransientShaperFXBlock::updatePointLength() noexcept {
    const float ms = sanitize(fMsPerPoint, 1.0f, 1000.0f, kDefaultMsPerPoint);
    fLastMsPerPoint = fMsPerPoint;
    fFramesPerPoint = static_cast<int32_t>(ms * 0.001f * fSampleRate + 0.5f);
    if (fFramesPerPoint < 1) fFramesPerPoint = 1;
}

void cTransientShaperFXBlock::drive(int32_t iBatchTime) {
    processInternal(iBatchTime);
    if (fBatch.fGain == 0.0f) return;
    wakeOutput(fOut, iBatchTime);
}

void cTransientShaperFXBlock::process(int32_t /*iPort*/, cAudioBatchBuffer& ioBuffer) {
    if (fBusy) {
        // The block's own input pull came back here through a feedback path.
        ioBuffer.fGain = 0.0f;
        return;
    }
    processInternal(ioBuffer.fBatchTime);
    handOver(ioBuffer);
}

void cTransientShaperFXBlock::handOver(cAudioBatchBuffer& ioBuffer) noexcept {
    if (fHandedOverTime == fLastBatchTime) {
        // A later consumer of the same batch: the copy kept at the exchange.
        if (fKept.fGain == 0.0f)
            ioBuffer.fGain = 0.0f;
        else
            ioBuffer.copyFrom(fKept);
        return;
    }
    fHandedOverTime = fLastBatchTime;
    fKept.fGain = 0.0f;
    if (fBatch.fGain == 0.0f) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    fKept.copyFrom(fBatch);
    if (ioBuffer.fCapacity != fBatch.fCapacity) {
        ioBuffer.copyFrom(fBatch);
        return;
    }
    const int32_t wanted = ioBuffer.fNumChannels;
    std::swap(ioBuffer.fStorage, fBatch.fStorage);
    std::swap(ioBuffer.fChannels, fBatch.fChannels);
    ioBuffer.fGain = fBatch.fGain;
    ioBuffer.fNumChannels = wanted;
    if (wanted > fNumChannels) ioBuffer.clear(fNumChannels);
    fBatch.fNumChannels = fNumChannels;
}

void cTransientShaperFXBlock::processInternal(int32_t iBatchTime) noexcept {
    if (iBatchTime == fLastBatchTime) return;
    fLastBatchTime = iBatchTime;
    fBatch.fBatchTime = iBatchTime;
    renderOrSilence(fBatch, fBusy, "cTransientShaperFX: unknown exception while processing", [&] { work(iBatchTime); });
}

void cTransientShaperFXBlock::wake() noexcept {
    if (Tavik::verboseOn(true)) Tavik::trace("resetEnvelopes %s %d", fName.c_str(), fLastBatchTime);
    fNaturalLaw.reset();
    fFollowers.reset();
}

void cTransientShaperFXBlock::work(int32_t iBatchTime) {
    fBatch.fNumChannels = fNumChannels;
    pullDriverInput(*fIn, fBatch, fBusy);

    // Silence and rest.
    if (fBatch.fGain == 0.0f) {
        if (!fResting) {
            fBatch.clear();
            fBatch.fGain = 1.0f;
            if (fSilenceCountdown == 0) {
                // What the lines hold: their length as it stands, one frame at a latency of 0.
                const int32_t held = fLines.empty() ? 0 : fLines[0].getLength();
                fSilenceCountdown = (held + kBatchFrames - 1) / kBatchFrames;
            } else {
                --fSilenceCountdown;
            }
            if (fSilenceCountdown == 0) fResting = true;
            if (Tavik::verboseOn(true))
                Tavik::trace("drive silent %s %d %d", fName.c_str(), fSilenceCountdown, iBatchTime);
        }
    } else {
        normalizeBatchGain(fBatch);
        if (fResting) wake();
        fResting = false;
        fSilenceCountdown = 0;
        fTraceTailDone = false;
        fTraceTailCountdown = 0;
    }

    if (fTracesOn && !fTraceTailDone) {
        if (fResting) restTraces();
        fBatchCounter = static_cast<int32_t>(static_cast<uint32_t>(fBatchCounter) + 1u) & 0x3fffffff;
        if (fBatchCounter % fTickPeriod == 0) fTick = static_cast<float>(fTick) + 1.0f;
    }
    if (fResting) {
        fBatch.fGain = 0.0f;
        return;
    }
    if (!(sanitize(fEnable, 0.0f, 1.0f, 0.0f) >= 0.5f)) {
        fLawChanged = true;
        return;  // the input passes undelayed
    }

    // Latency: a change sets (and clears) the lines; a request above the capacity fixed at
    // prepare is compared as the length it is limited to.
    const int32_t latency = latencyFrames(fNatLatency, fSampleRate);
    const int32_t capacity = fLines.empty() ? 1 : fLines[0].getCapacity();
    const int32_t length = latency < 1 ? 1 : (latency > capacity ? capacity : latency);
    if (!fLines.empty() && length != fLines[0].getLength()) {
        if (Tavik::verboseOn(true)) Tavik::trace("TSFX latency %s: %d", getPath().c_str(), latency);
        for (cFixedDelayLineBase<float>& line : fLines) line.SetLength(latency);
    }

    const float w = fAttackRamp.next(sanitize(fAttack, 0.0f, 1.0f, 0.5f));
    const float s = fSustainRamp.next(sanitize(fSustain, 0.0f, 1.0f, 0.5f));
    const bool natural = sanitize(fNatural, 0.0f, 1.0f, 0.0f) > 0.5f;
    recompute(w, s, natural);
    const bool neutral = fLastGain == 1.0f && w == 0.5f && s == 0.5f;

    // Delay every channel; sum the detection input (before the delay for the Natural law).
    const int32_t channels = fNumChannels < static_cast<int32_t>(fLines.size()) ? fNumChannels
                                                                                 : static_cast<int32_t>(fLines.size());
    for (float& sum : fDetectionSums) sum = 0.0f;
    bool anySound = false;
    for (int32_t c = 0; c < channels; ++c) {
        float* samples = fBatch.channel(c);
        cFixedDelayLineBase<float>& line = fLines[static_cast<size_t>(c)];
        for (int32_t n = 0; n < kBatchFrames; ++n) {
            const float x = samples[n];
            const float delayed = line.step(x);
            samples[n] = delayed;
            anySound |= delayed != 0.0f;
            fDetectionSums[n] = fDetectionSums[n] + (natural ? x : delayed);
        }
    }
    for (int32_t c = channels; c < fNumChannels; ++c)
        for (int32_t n = 0; n < kBatchFrames; ++n) fBatch.channel(c)[n] = 0.0f;
    float level = 0.0f;
    const float perChannel = 1.0f / static_cast<float>(channels > 0 ? channels : 1);
    for (int32_t n = 0; n < kBatchFrames; ++n) {
        const float mean = fDetectionSums[n] * perChannel;
        if (std::fabs(mean) > std::fabs(level)) level = mean;
    }
    fBatch.fGain = anySound ? 1.0f : 0.0f;

    if (neutral) {
        for (float& gain : fGains) gain = 1.0f;
    } else {
        for (int32_t n = 0; n < kBatchFrames; ++n) fGains[n] = fDetection.step(fDetectionSums[n]);
        applyLaw(natural);
        for (int32_t c = 0; c < channels; ++c) {
            float* samples = fBatch.channel(c);
            for (int32_t n = 0; n < kBatchFrames; ++n) samples[n] *= fGains[n];
        }
        const float last = fGains[kBatchFrames - 1];
        fLastGain = std::isfinite(last) ? last : 0.0f;
    }
    if (fTracesOn) traceBatch(level);
}

void cTransientShaperFXBlock::recompute(float iAttack, float iSustain, bool iNatural) noexcept {
    const float holdTime = sanitize(fAttackDecayEnvTime, 0.0f, 1.0f, 0.0f);
    const float attackTime = sanitize(fAttackTime, 0.0f, 1.0f, 0.66f);
    const float sustainTime = sanitize(fSustainTime, 0.0f, 1.0f, 0.49f);
    const float d1 = sanitize(fNatD1, 0.0f, 1.0f, 0.5f);
    const float naturalFlag = iNatural ? 1.0f : 0.0f;
    bool changed = fLawChanged || naturalFlag != fLastNatural || iAttack != fLastW || iSustain != fLastS ||
                   attackTime != fLastAttackTime || sustainTime != fLastSustainTime;
    if (iNatural)
        changed = changed || d1 != fLastD1;
    else
        changed = changed || holdTime != fLastHoldTime;
    if (!iNatural && !(holdTime > 0.0f)) fHold = 1.0f;
    if (!changed) return;
    if (fLawChanged || naturalFlag != fLastNatural) fDetection.clear();
    fLawChanged = false;
    fLastNatural = naturalFlag;
    fLastW = iAttack;
    fLastS = iSustain;
    fLastHoldTime = holdTime;
    fLastAttackTime = attackTime;
    fLastSustainTime = sustainTime;
    fLastD1 = d1;
    if (iNatural) {
        const cNaturalSettings settings = {iAttack,
                                           iSustain,
                                           attackTime,
                                           sustainTime,
                                           sanitize(fNatF1, 0.0f, 1.0f, 1.0f),
                                           sanitize(fNatF2, 0.0f, 1.0f, 0.15f),
                                           sanitize(fNatF3, 0.0f, 1.0f, 1.0f),
                                           d1,
                                           sanitize(fNatSm, 0.0f, 1.0f, 0.5f)};
        fNaturalLaw.compute(settings, fT);
        return;
    }
    const float scale = 4.0f * attackTime * attackTime;
    const cClassicTimes times = {10.0f * scale, 5.0f * scale, 2.5f * scale, 1.5f * scale, sustainTime};
    fClassic.compute(iAttack, iSustain, holdTime, times, fT);
    fHoldFactor = holdTime > 0.0f ? std::exp(-2.0f * fClassic.fSign / (holdTime * fSampleRate)) : 1.0f;
}

void cTransientShaperFXBlock::applyLaw(bool iNatural) noexcept {
    if (iNatural) {
        for (float& gain : fGains) gain = fNaturalLaw.step(std::fabs(gain) + 0.00001f);
    } else {
        const float sign = fClassic.fSign;
        const float g = fClassic.fStaticGain;
        const bool holding = fLastHoldTime > 0.0f;
        for (float& gain : fGains) {
            const float v = std::fabs(gain) + 0.00001f;
            const float r = fFollowers.attack(v, fClassic) * g;
            float h;
            if (holding) {
                if (sign * (r - fHold) >= 0.0f) fHold = r;
                h = fHold;
                fHold = fHold * fHoldFactor;
            } else {
                h = sign * (r - 1.0f) < 0.0f ? 1.0f : r;
            }
            fFollowers.decay(v, fClassic);
            gain = h * fFollowers.fE[7] / fFollowers.fE[5];
        }
        if (std::isnan(fHold)) fHold = 1.0f;
    }
    // A non-finite input would hold the detectors (and the gain) for good.
    if (!fDetection.isFinite()) fDetection.clear();
    if (!fNaturalLaw.isFinite() || !fFollowers.isFinite()) {
        fNaturalLaw.reset();
        fFollowers.reset();
    }
}

void cTransientShaperFXBlock::traceBatch(float iLevel) noexcept {
    // A frame whose first channel is exactly 0 counts with gain 1.
    const float* out = fBatch.channel(0);
    const bool silent = fBatch.fGain == 0.0f;
    float largest = silent || out[0] == 0.0f ? 1.0f : fGains[0];
    float smallest = largest;
    for (int32_t n = 1; n < kBatchFrames; ++n) {
        const float gain = silent || out[n] == 0.0f ? 1.0f : fGains[n];
        if (gain > largest) largest = gain;
        if (gain < smallest) smallest = gain;
    }
    const float high = std::log(largest);
    const float low = std::log(smallest);
    const float logGain = std::fabs(low) > std::fabs(high) ? low : high;
    if (std::isfinite(logGain)) fLogGainPeak = fartherFromZero(fLogGainPeak, logGain);
    if (std::isfinite(iLevel)) fLevelPeak = fartherFromZero(fLevelPeak, iLevel);
    const int32_t before = fFramesToPoint;
    fFramesToPoint -= kBatchFrames;
    if (before <= kBatchFrames) pointDue(fLevelPeak, 0.5f * fLogGainPeak);
}

void cTransientShaperFXBlock::restTraces() noexcept {
    if (fTraceTailCountdown == 0)
        fTraceTailCountdown = (fFramesPerPoint + kBatchFrames - 1) / kBatchFrames * fTraceSize + 1;
    --fTraceTailCountdown;
    if (fTraceTailCountdown == 0) fTraceTailDone = true;
    const int32_t before = fFramesToPoint;
    fFramesToPoint -= kBatchFrames;
    if (before <= kBatchFrames) pointDue(0.0f, 0.0f);
}

void cTransientShaperFXBlock::pointDue(float iLevel, float iLogGain) noexcept {
    pushToHistory(fArgs.fModel, fLevelQueue, sanitize(iLevel, -kTraceLimit, kTraceLimit, 0.0f));
    pushToHistory(fArgs.fModel, fGainQueue, sanitize(iLogGain, -kTraceLimit, kTraceLimit, 0.0f));
    if (static_cast<float>(fMsPerPoint) != fLastMsPerPoint) updatePointLength();
    fLevelPeak = fLogGainPeak = 0.0f;
    fFramesToPoint += fFramesPerPoint;
}

} // namespace

pBlock createTransientShaperFXBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cTransientShaperFXBlock>(
        iArgs, "Block::pBlock Block::createTransientShaperFXBlock(const Block::cCreateArguments &)");
}

} // namespace Block
