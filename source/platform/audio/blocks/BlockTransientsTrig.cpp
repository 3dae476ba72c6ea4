// The transient trigger block: construction, model objects and reactions, detection per
// batch, the prints and their targets, learning, the midpoint corrections, the display pass
// and the output of notes and audio.
#include "BlockTransientsTrig.h"

#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockTransients.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace Block {

namespace {

constexpr const char* kClassName = "cTransientTrig";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutMidiPort = kFirstOutputPortId;
constexpr int32_t kOutPort = kFirstOutputPortId + 1;
constexpr int32_t kDefaultChannels = 2;
constexpr int32_t kDriverKeyBase = 80001;
// processInternal() fills fMidiOut on the audio path. prepare() reserves this many entries, and
// both places that add an event check the capacity first, so a push there does not reallocate; an
// event beyond the room is dropped.
constexpr int32_t kReservedEvents = 127;
// Room for one batch of envelope samples. It has to be at least kBatchFrames, since the loops over
// fEnvelope run that far without a check. Until prepare() assigns it, the vector is empty, and
// work() takes that as the sign of an unprepared block.
constexpr int32_t kEnvelopeRoom = 128;
// The first measure's start counter stops here instead of wrapping after about 13.5 hours of
// batches without a crossing (a wrapped counter would look like a fresh start).
constexpr int32_t kTrigStartFloor = -(1 << 24);
constexpr int32_t kMaxBatches = 1 << 24;
// Upper limit of the sample count in batchesOf(). It fits int32_t, so the conversion from double
// stays defined however large the setting is.
constexpr int32_t kMaxSamples = 1 << 30;

constexpr float kDefaultMsPerPoint = 11.609977f;
// A value below 0 is read by batchesOf() as a delay in seconds, so this is 100 ms, rounded up to
// whole batches.
constexpr float kDefaultLatency = -0.1f;
constexpr float kDefaultHold = 0.2222f;
constexpr float kDefaultNoiseFloor = -50.0f;
constexpr float kDefaultHPFreq = 0.1111111f;
constexpr float kDefaultDecayTime = 0.03f;
// The second curve of firstOnsetMeasure() has to rise through this level for an onset start to be
// noted.
constexpr float kCrossingLevel = 0.005623f;
// Added to the envelope before the followers, so that digital silence does not lead to 0 / 0 in
// the ratio of fast to slow.
constexpr float kTiny = 0.00001f;
constexpr float kPostBoost = 1.2589254f;  // +2 dB
constexpr double kTwoPi = 6.283185307179586;

// The velocity law of the block: y = c v / ((2c - 1) v + 1 - c), c kept inside (0, 1) so
// neither end of the range divides by zero. Full scale gives exactly 1: in single precision
// the quotient can fall just short of it (0.99999994 for c 0.23), which would cost the top
// velocity.
inline float curve(float iValue, float iResponse) noexcept {
    if (iValue >= 1.0f) return 1.0f;
    // An input of 0.5 comes out as iResponse itself: for 0.23 it is 0.115 / 0.5 = 0.23. A response
    // of 0.5 gives back the input, lower ones bend the curve down and higher ones bend it up.
    return iResponse * iValue / ((2.0f * iResponse - 1.0f) * iValue + 1.0f - iResponse);
}

// These three states still lead to a note. Status 0 is an empty slot, while kRejected, kNoMatch
// and kDecayed mark a slot that held a hit which must not sound.
inline bool isTriggerStatus(uint8_t iStatus) noexcept {
    return iStatus == cTransientTrigBlock::kUnclassified || iStatus == cTransientTrigBlock::kMatched ||
           iStatus == cTransientTrigBlock::kNoRejectMatch;
}

inline uint8_t byteIn(int32_t iValue, int32_t iLo, int32_t iHi) noexcept {
    // Limited before the narrowing: a plain cast would turn 256 into 0.
    return static_cast<uint8_t>(std::clamp(iValue, iLo, iHi));
}

// The next value of a change counter. Listeners hear only changes, so where a float can no
// longer count on (or a script wrote something that is no count) it starts again.
inline float nextCount(float iValue) noexcept {
    const float next = iValue + 1.0f;
    // From 16777216 on, adding 1 to a float rounds back to the same value, and listeners would
    // hear no change. The second test catches that and the count restarts at 1; infinity and NaN
    // fail the first test.
    if (std::isfinite(next) && next != iValue) return next;
    return iValue == 1.0f ? 2.0f : 1.0f;
}

inline bool allZero(const float* iBands) noexcept {
    return std::all_of(iBands, iBands + cSpectralFingerprint::kBands, [](float b) { return b == 0.0f; });
}

} // namespace

//==== construction ====

cTransientTrigBlock::cTransientTrigBlock(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    const std::vector<std::string> cells = argumentCells(fArgs.fArgString, kClassName);
    // "ch" in 1..32 or "in"; "wsize" in 1..65536: both size memory made here.
    const int32_t channels = channelCountArgument(cells, kDefaultChannels, kMaxChannels);
    if (const std::string* cell = keyedArgument(cells, "wsize"))
        fWindowSize = std::clamp(leadingInteger(*cell), 1, kMaxWindowSize);
    Model::pStore store = fArgs.fModel;
    // A negative count stands for "in": the number of channels then comes from this model object,
    // which prepare() reads. Until then, or without a store, the default of 2 holds. The name
    // carries no model prefix, unlike the block's other objects.
    if (channels < 0 && store) fNumInChannelsId = Model::getOrCreate(store, "NumInChannels", 2.0f, false);
    fChannels = channels < 0 ? kDefaultChannels : channels;
    fWorkBuffer.setNumChannels(fChannels);
    fWorkBuffer.fGain = 0.0f;

    initWrapParamAndState(fMsPerPointParam, fArgs, "AudioPeakBufMsPP", kDefaultMsPerPoint);
    if (store) {
        const std::string& prefix = fArgs.fModelPrefix;
        fPeakQueueL.init(store, (prefix + "AudioPeakBufL").c_str(), fWindowSize, 0.0f, true);
        fPeakQueueR.init(store, (prefix + "AudioPeakBufR").c_str(), fWindowSize, 0.0f, true);
        fPeakQueueTrig.init(store, (prefix + "AudioPeakBufTrig").c_str(), fWindowSize, 0.0f, true);
        // displayPass() pushes to the three queues only while this is true. It needs a base object
        // for each queue and exactly fWindowSize element ids, none negative. One failure turns all
        // three off, so they cannot drift apart by a point.
        fQueuesUsable = true;
        for (const Model::cCircularQueue* queue : {&fPeakQueueL, &fPeakQueueR, &fPeakQueueTrig}) {
            fQueuesUsable = fQueuesUsable && queue->fBaseId >= 0 &&
                            static_cast<int32_t>(queue->fIds.size()) == fWindowSize;
            for (int32_t id : queue->fIds) fQueuesUsable = fQueuesUsable && id >= 0;
        }
    }
    // This ring runs in step with the peak queues, one tag per display point, written at
    // fDisplayTagWrite. lookUp() reads it to get from a point on the display to the print of its
    // hit.
    fDisplayTags.assign(static_cast<size_t>(fWindowSize), 0);
    fPeakScratch.assign(static_cast<size_t>(fWindowSize), 0.0f);
    fPrintRing.Prepare(fWindowSize);
    fPrintRing.SetLength(fWindowSize);
    fPrintHistory.Prepare(kHistoryLength);
    fPrintHistory.SetLength(kHistoryLength);

    fPortManager->registerPort(&fInSlot, "in", kInPort, fChannels);
    fPortManager->registerPort(&fOutSlot, "out", kOutPort, fChannels);
    fPortManager->registerPort(&fOutMidiSlot, "outMidi", kOutMidiPort, 0);

    // The model objects, in the order scripts expect them; listeners right after their object.
    const auto raw = [&](const char* iName, float iDefault) {
        // For objects that are read by id instead of through a member parameter. Without a store
        // the id is -1, which listen() and the later readers test for.
        return store ? Model::getOrCreate(store, (fArgs.fModelPrefix + iName).c_str(), iDefault, false) : -1;
    };
    const auto listen = [&](int32_t iId) {
        if (iId >= 0) addModelListener(iId, 0, this);
    };
    initWrapParamAndState(fEnable, fArgs, "Enable", 1.0f);
    initWrapParamAndState(fNewTrigAlgo, fArgs, "NewTrigAlgo", 0.0f);
    initWrapParamAndState(fSense, fArgs, "Sense", 0.5f);
    initWrapParamAndState(fHold, fArgs, "Hold", kDefaultHold);
    initWrapParamAndState(fFloor, fArgs, "Floor", 0.6f);
    initWrapParamAndState(fNoiseFloor, fArgs, "NoiseFloor", kDefaultNoiseFloor);
    initWrapParamAndState(fDbScaling, fArgs, "AudioPeakVizdBScaling", 1.0f);
    initWrapParamAndState(fCurveResponse, fArgs, "AudioPeakCurveResponse", 0.23f);
    initWrapParamAndState(fLatency, fArgs, "Latency", kDefaultLatency);
    initWrapParamAndState(fTimeOffset, fArgs, "TimeOffset", 0.0f);
    initWrapParamAndState(fShowTransientEnv, fArgs, "ShowTransientEnv", 1.0f);
    initWrapParamAndState(fInputGain, fArgs, "InternalInputGain", 1.0f);
    initWrapParamAndState(fShowDecayCurve, fArgs, "ShowTransDecayCurve", 0.0f);
    initWrapParamAndState(fRetrigDecayTime, fArgs, "RetrigInhibitDecayTime", kDefaultDecayTime);
    fAutoLearnId = initWrapParamAndState(fAutoLearn, fArgs, "AutoLearnFingerprintAndGain", 0.0f);
    listen(fAutoLearnId);
    initWrapParam(fGainNormQuote, fArgs, "AutoLearnFingerprintGainNormQuote", 0.0f, false);
    initWrapParam(fLearnProgress, fArgs, "AutoLearnProgress", 0.0f, true);
    initWrapParamAndState(fNoteVelHi, fArgs, "NoteVelHi", 1.0f);
    initWrapParamAndState(fNoteVelLo, fArgs, "NoteVelLo", 0.0f);
    initWrapParamAndState(fNoteVelResponse, fArgs, "NoteVelResponse", 0.5f);
    initWrapParamAndState(fEnableNoteMapping, fArgs, "FingerprintEnableNoteMapping", 1.0f);
    initWrapParamAndState(fFingerprintReject, fArgs, "FingerprintReject", 0.6f);
    initWrapParamAndState(fHPEnable, fArgs, "HPFilterInputEnable", 1.0f);
    initWrapParamAndState(fHPBoost, fArgs, "HPFilterPostBoostEnable", 0.0f);
    fHPFreqId = raw("HPFilterinputFreq", kDefaultHPFreq);
    listen(fHPFreqId);
    fSteerId = raw("SteerSigLevel", 0.5f);
    listen(fSteerId);
    fBalanceId = raw("midiVsAudioBalance", 0.5f);
    listen(fBalanceId);
    initWrapParam(fOutAudioGain, fArgs, "outAudioGain", 1.0f, false);
    initWrapParam(fSrcOutGain, fArgs, "SrcOutGain", 1.0f, false);
    initWrapParamAndState(fStoreCurves, fArgs, "storeTrigCurvesInOutput", 0.0f);
    initWrapParamAndState(fDbScaleEnvCurve, fArgs, "dbScaleEnvCurve", 0.0f);
    initWrapParamAndState(fTrigSampleOffset, fArgs, "TrigSampleOffset", 0.0f);
    initWrapParamAndState(fAllowCollapse, fArgs, "AllowCollapseNotes", 0.0f);
    initWrapParamAndState(fDisableOffsetCorrection, fArgs, "DisableSampleOffsetCorrection", 0.0f);
    initWrapParamAndState(fDisableDecay, fArgs, "DisableEnvCurveDecaying", 0.0f);
    for (int32_t t = 0; t < kTargets; ++t) {
        // Every call of named() writes into this one buffer, so a returned name holds only until
        // the next call. Use one call per statement. The numbers in the names start at 1: target
        // index 0 belongs to "FingerprintSetTarget1".
        char name[64];
        const auto named = [&](const char* iFormat) {
            std::snprintf(name, sizeof name, iFormat, t + 1);
            return name;
        };
        fSetTargetId[t] = initWrapParam(fSetTarget[t], fArgs, named("FingerprintSetTarget%d"), 0.0f, false);
        listen(fSetTargetId[t]);
        fClearTargetId[t] = initWrapParam(fClearTarget[t], fArgs, named("FingerprintClearTarget%d"), 0.0f, false);
        listen(fClearTargetId[t]);
        initWrapParamAndState(fRejectTarget[t], fArgs, named("FingerprintRejectTarget%d"), 0.0f);
        initWrapParamAndState(fEnableTarget[t], fArgs, named("FingerprintEnableTarget%d"), 0.0f);
        initWrapParamAndState(fTargetValid[t], fArgs, named("FingerprintIsValid%d"), 0.0f);
        initWrapParam(fTargetTriggered[t], fArgs, named("FingerprintTriggered%d"), -1.0f, false);
        if (store) {
            fTargetArray[t].init(store, fArgs.fModelPrefix.c_str(), named("FingerprintVizTarget%d"),
                                 cSpectralFingerprint::kBands, true, 0.0f, true, true);
            // Only the array's base object is listened to, not its nine elements. Whoever writes
            // new bands into the model must change the base object afterwards, as showBands()
            // does, or reloadTarget() will not run.
            listen(fTargetArray[t].fBaseId);
        }
        initWrapParamAndState(fTargetNote[t], fArgs, named("fp%d_FingerprintTrigNote"), -1.0f);
    }
    initWrapParamAndState(fMatchTooLow, fArgs, "FingerprintMatchTooLow", 0.0f);
    initWrapParamAndState(fDefaultNote, fArgs, "DefaultTrigNote", 38.0f);
    initWrapParamAndState(fSplitEnable, fArgs, "SplitVelocityTrigEnable", 0.0f);
    initWrapParamAndState(fSecondaryNote, fArgs, "SecondaryTrigNote", 0.0f);
    initWrapParamAndState(fSplitCrossing, fArgs, "SplitVelocityTrigCrossing", 0.5f);
    fLastFromHistoryId = initWrapParam(fLastFromHistory, fArgs, "SetLastFingerprintFromHistory", -1.0f, false);
    listen(fLastFromHistoryId);
    fTimeDivideId = raw("AudioPeakVizTimeDivide", 0.0f);
    listen(fTimeDivideId);
    if (store)
        fLastPrintArray.init(store, fArgs.fModelPrefix.c_str(), "FingerprintVizLast", cSpectralFingerprint::kBands,
                             true, 0.0f, true, false);
    initWrapParam(fLastValue, fArgs, "FingerprintLastValue", 0.0f, true);
    initWrapParam(fNonSilenceTick, fArgs, "NonSilenceTick", 1.0f, true);
    if (store) fGuiFeedbackId = Model::getOrCreate(store, (fArgs.fModelPrefix + "GuiFeedback").c_str(), 0.0f, true);

    // Targets the model already holds (a state applied before the graph was built, or a
    // graph built anew) are not announced by their change counters: read them now.
    for (int32_t t = 0; t < kTargets; ++t) reloadTarget(t);

    registerAsDriver(kDriverKeyBase, true);
}

cTransientTrigBlock::~cTransientTrigBlock() { withdrawRegistrations(); }

// The values are matched to the fields of cTimings by position, so the order here has to follow
// its declaration.
cTransientTrigBlock::cTimings cTransientTrigBlock::timings() const noexcept {
    return {fBatchRate,  fTickDivider, fNoteLength,      fMinDelay,   fMaxDelay, fMidiDelay,
            fAudioDelay.getLength(), fSamplesPerPoint, fPrintBatches, fChannels, fWindowSize,
            fInhibitCountdown, fDecayFactor, fHPCutoff, fAsleep};
}

//==== rate ====

void cTransientTrigBlock::prepare(float iSampleRate) {
    // A rate the engine never gives keeps the last valid one.
    if (std::isfinite(iSampleRate) && iSampleRate >= kMinSampleRate && iSampleRate <= kMaxSampleRate)
        fSampleRate = iSampleRate;
    // Everything below derives from the rate, and the order matters: setHighPass() needs
    // fInvSampleRate, batchesOf() needs fSampleRate, the print length sets the shortest delay, and
    // the rings are sized last.
    const float rate = fSampleRate;
    fInvSampleRate = 1.0f / rate;
    fBatchRate = rate / static_cast<float>(kBatchFrames);
    // About 16 ms in batches. This holds until the first trigger, where detect() replaces it with
    // a length that fits the hold time; it also enters the countdown to sleep in work().
    fNoteLength = static_cast<int32_t>(0.016 * static_cast<double>(fBatchRate));
    // Batches between two steps of fNonSilenceTick. At 1500 batches per second, 1500 / 60 = 25 and
    // 25 / 3 = 8 in whole numbers. The lower limit of 1 matters because work() takes a remainder
    // by this value.
    fTickDivider = std::max(1, static_cast<int32_t>(fBatchRate / 60.0f) / 3);

    const double r = static_cast<double>(rate);
    // One-pole coefficients, 1 - exp(-2 pi f / rate), for secondOnsetMeasure(): a slow rise, a
    // fast rise and a shared, slower fall. A louder input therefore lifts the fast follower ahead
    // of the slow one, while both fall alike.
    fRiseSlowCoef = static_cast<float>(1.0 - std::exp(-kTwoPi * 8.712001 / r));
    fRiseFastCoef = static_cast<float>(1.0 - std::exp(-kTwoPi * 348.48004 / r));
    fFallCoef = static_cast<float>(1.0 - std::exp(-kTwoPi * 2.6136003 / r));
    // The followers of firstOnsetMeasure() have time constants of 1/1250 s (0.8 ms) and 1/30 s
    // (about 33 ms). Each coefficient is 1 minus its decay, so a steady input settles at its own
    // level in both and their ratio tends to 1.
    fFastDecay = std::exp(-1250.0f / rate);
    fFastCoef = 1.0f - fFastDecay;
    fSlowDecay = std::exp(-30.0f / rate);
    fSlowCoef = 1.0f - fSlowDecay;
    setHighPass();

    fEnvelope.assign(kEnvelopeRoom, 0.0f);
    fReset = true;

    if (fNumInChannelsId >= 0) {
        const float count = fArgs.fModel->getFloat(fNumInChannelsId);
        fChannels = toIntSafe(sanitize(count, 1.0f, static_cast<float>(kMaxChannels), kDefaultChannels), 2);
        // Storage only grows here; a smaller count keeps the larger capacity. The delay buffers
        // below take the same capacity, which handOverAudio() relies on when it swaps storage.
        if (fWorkBuffer.fCapacity < fChannels) fWorkBuffer.setNumChannels(fChannels);
        fWorkBuffer.fNumChannels = fChannels;
    }
    fWorkBuffer.clear();
    fWorkBuffer.fGain = 0.0f;

    for (cSpectralFingerprintMaker& maker : fMaker) maker.Prepare(rate, fChannels);
    // Batches needed to gather one print, rounded up, and at the same time the shortest event
    // delay: with a shorter one an event could leave before its print has classified it.
    fPrintBatches = fMinDelay = (fMaker[0].GetDecimation() * cSpectralFingerprintMaker::kSize + kBatchFrames - 1) / kBatchFrames;
    // The parameter itself is raised, because updateDelays() puts the lower limit on the event
    // delay but takes the audio delay straight from this setting.
    if (batchesOf(fLatency) < fMinDelay) fLatency = -static_cast<float>(fMinDelay) / fBatchRate;
    for (int32_t& busy : fMakerBusy) busy = 0;

    // Has to come before the two uses of fSamplesPerPoint below, the countdown and the learning
    // time.
    updatePointLength();
    fPointCountdown = fSamplesPerPoint;
    fPrintHistory.Reset();
    // Batches until the whole display window has been refilled: batches per point, rounded up,
    // times the number of points. The product is formed in 64 bits, since a long point and a large
    // window can exceed int32_t, and is then capped.
    fLearnBatches = static_cast<int32_t>(std::min<int64_t>(
        int64_t{(fSamplesPerPoint + kBatchFrames - 1) / kBatchFrames} * fWindowSize, kMaxBatches));

    // The longest delay the rings can hold. They are prepared for it here, so that updateDelays()
    // has only lengths to change while audio runs.
    fMaxDelay = std::max(batchesOf(-fMaxLatency), fMinDelay);
    fAudioDelay.Prepare(fMaxDelay);
    fAudioDelay.SetLength(fMaxDelay);
    // Runs over the capacity, not the current length, because a longer latency set later brings
    // the remaining buffers into use.
    for (int32_t i = 0; i < fAudioDelay.getCapacity(); ++i) {
        cAudioBatchBuffer& buffer = fAudioDelay.element(i);
        buffer.setNumChannels(fWorkBuffer.fCapacity);  // one capacity, so batches can change places
        buffer.fNumChannels = fChannels;
        buffer.fGain = 0.0f;
        buffer.fBatchTime = 0;
    }
    fEventRing.Prepare(fMaxDelay);
    fTagRing.Prepare(fMaxDelay);
    fInputPeakRing.Prepare(fMaxDelay);
    fOnsetRing.Prepare(fMaxDelay);
    fTriggerLevelRing.Prepare(fMaxDelay);
    // No valid delay has this value, so the next updateDelays() is bound to set the length of all
    // five event rings.
    fMidiDelay = -1;
    if (static_cast<int32_t>(fMidiOut.capacity()) < kReservedEvents) fMidiOut.reserve(kReservedEvents);
}

// Puts detection, prints and delays back to rest at the current rate. It leaves fNoteOffCountdown
// alone, so a note that is sounding can still be ended.
void cTransientTrigBlock::restart() noexcept {
    fReset = true;  // the next detection starts from rest
    fPrevTrigger = fHoldActive = false;
    fInhibitCountdown = 0;
    fXOut = fEnvCurve2Prev = 0.0f;
    // The floor stands for "no crossing known": detect() ignores starts more than 40 ms back and
    // uses the batch's strongest onset instead.
    fLatestValidTrigStart = kTrigStartFloor;
    for (int32_t& busy : fMakerBusy) busy = 0;
    for (cSpectralFingerprintMaker& maker : fMaker) maker.Prepare(fSampleRate, fChannels);  // the decimators too
    for (int32_t i = 0; i < fAudioDelay.getCapacity(); ++i) fAudioDelay.element(i).fGain = 0.0f;
    fEventRing.Reset();
    fTagRing.Reset();
    fInputPeakRing.Reset();
    fOnsetRing.Reset();
    fTriggerLevelRing.Reset();
    fWorkBuffer.fGain = 0.0f;
    // Otherwise a batch with the same time as the last one would be taken for already processed.
    fLastBatchTime = -1;
    // With a note-off pending the block stays awake. Asleep, it would return from work() on silent
    // input before sendEvents() could send it.
    fAsleep = fNoteOffCountdown == 0;
    fSilentCountdown = 0;
}

void cTransientTrigBlock::setHighPass() noexcept {
    const float freq = fArgs.fModel && fHPFreqId >= 0 ? fArgs.fModel->getFloat(fHPFreqId) : kDefaultHPFreq;
    // The setting 0..1 covers 100 to 1000 Hz, and f is that frequency as a fraction of the sample
    // rate. The default 0.1111 means 200 Hz, which is about 0.00417 at 48000 Hz.
    float f = (sanitize(freq, 0.0f, 1.0f, kDefaultHPFreq) * 900.0f + 100.0f) * fInvSampleRate;
    if (f == fHPCutoff) return;
    f = std::clamp(f, 0.0f, fHPMaxCutoff);
    // The second comparison is needed because fHPCutoff holds the limited value: a request above
    // the limit differs from it before the clamp and equals it afterwards.
    if (f == fHPCutoff) return;
    fHPCutoff = f;
    // Tuning coefficient of the state variable filter in conditionBatch(), 2 sin(pi f). For 200 Hz
    // at 48000 Hz it is about 0.026. The damping is then held under a limit that sinks as this
    // value rises.
    fHPFrequency = 2.0f * std::sin(3.1415927f * f);
    fHPDampingLimit = 2.0f - fHPFrequency;
    fHPEffectiveDamping = std::min(fHPDampingLimit, fHPDamping);
}

void cTransientTrigBlock::updatePointLength() noexcept {
    // At least one batch per point: a shorter point would let the countdown run away.
    fMsPerPoint = fMsPerPointParam;
    // The default of 11.609977 ms gives 512 samples at 44100 Hz. fMsPerPoint keeps the parameter
    // as it was read, before any limit, because displayPass() compares the two to notice a change.
    const float ms = sanitize(fMsPerPoint, 1.0f, 1000.0f, kDefaultMsPerPoint);
    fSamplesPerPoint = std::max(kBatchFrames, toIntSafe(ms * 0.001f * fSampleRate + 0.5f, kBatchFrames));
}

// Batches of a latency setting: below 0, -L seconds (-L batches from -1 down) rounded up to
// whole batches; from 0 up, L seconds rounded down. Computed in double and limited, so any
// setting gives a defined count.
int32_t cTransientTrigBlock::batchesOf(float iLatency, int32_t* oSamples) const noexcept {
    const double latency = static_cast<double>(sanitize(iLatency, -1.0e6f, 1.0e6f, kDefaultLatency));
    double samples;
    if (latency < 0.0) {
        const double m = latency > -1.0 ? static_cast<double>(fSampleRate) : static_cast<double>(kBatchFrames);
        // With -0.1 at 44100 Hz the inner part is 4410 samples; if a batch had 64 frames, that
        // would round up to 69 batches or 4416 samples. A setting of -200 is taken as 200 batches.
        samples = std::ceil(std::trunc(0.5 - m * latency) / kBatchFrames) * kBatchFrames;
    } else {
        samples = std::trunc(latency * static_cast<double>(fSampleRate) + 0.5);
    }
    // Limited while still a double, since converting a value outside int32_t is undefined.
    samples = std::clamp(samples, 0.0, static_cast<double>(kMaxSamples));
    // The sample count lets updateDelays() recognise a latency shorter than one batch, which the
    // returned count of whole batches shows only as 0.
    if (oSamples != nullptr) *oSamples = static_cast<int32_t>(samples);
    return std::min(kMaxBatches, static_cast<int32_t>(samples) / kBatchFrames);
}

//==== model reactions ====

void cTransientTrigBlock::objectChanged(int32_t iId, int32_t /*iUserId*/) {
    const Model::pStore& store = fArgs.fModel;
    // Ids of objects that were not created are -1. Without this test a negative id would match the
    // first of those in the chain below.
    if (!store || iId < 0) return;
    if (iId == fSteerId) {
        const float v = sanitize(store->getFloat(iId), 0.0f, 1.0f, 0.5f);
        // The middle position 0.5 is a gain of 1, and the ends are -18 dB (about 0.126) and +18 dB
        // (about 7.94).
        fInputGain = std::pow(10.0f, (v - 0.5f) * 36.0f / 20.0f);
        fNonSilenceTick = static_cast<float>(fNonSilenceTick) + 1.0f;
    } else if (iId == fAutoLearnId) {
        if (store->getFloat(iId) == 0.0f) fLearnActive = false;  // a new start begins afresh
    } else if (iId == fBalanceId) {
        const float b = sanitize(store->getFloat(iId), 0.0f, 1.0f, 0.5f);
        // A crossfade in which both gains are 1 in the middle. A balance of 0.25 gives 0.5 and 1,
        // a balance of 0.75 gives 1 and 0.5, and at either end one of them is 0.
        fOutAudioGain = b >= 0.5f ? 1.0f : 2.0f * b;
        fSrcOutGain = b > 0.5f ? 2.0f * (1.0f - b) : 1.0f;
    } else if (iId == fHPFreqId) {
        setHighPass();
    } else if (iId == fTimeDivideId) {
        const float v = sanitize(store->getFloat(iId), 0.0f, 1.0f, 0.0f);
        // Maps 0..1 to 3.33..16.67 ms per point. The new length is not used at once: displayPass()
        // takes it over when the current point ends.
        fMsPerPointParam = (v * 800.0f + 200.0f) / 60.0f;
    } else if (iId == fLastFromHistoryId) {
        lookUp(store->getFloat(iId));
    } else {
        for (int32_t t = 0; t < kTargets; ++t)
            if (iId == fTargetArray[t].fBaseId) {
                reloadTarget(t);
                return;
            }
        for (int32_t t = 0; t < kTargets; ++t) {
            if (iId == fSetTargetId[t]) {
                // setTarget() writes the request back to 0, and that change returns through this
                // listener. Acting only above 0 keeps it from being taken as a new request;
                // clearing works the same way.
                if (store->getFloat(iId) > 0.0f) setTarget(t);
                return;
            }
            if (iId == fClearTargetId[t]) {
                if (store->getFloat(iId) > 0.0f) clearTarget(t);
                return;
            }
        }
    }
}

//==== audio thread ====

void cTransientTrigBlock::process(int32_t /*iPort*/, cAudioBatchBuffer& ioBuffer) {
    if (fBusy) {
        ioBuffer.fGain = 0.0f;  // our own input pull came back here
        return;
    }
    processInternal(ioBuffer.fBatchTime);
    if (fWorkBuffer.fGain == 0.0f) {
        ioBuffer.fGain = 0.0f;
        return;
    }
    ioBuffer.copyFrom(fWorkBuffer);
}

void cTransientTrigBlock::processMidi(int32_t /*iPort*/, cMidiBatchBuffer& ioBuffer) {
    processInternal(ioBuffer.fBatchTime);
    // The buffer receives a pointer into fMidiOut, not a copy. It holds until the next batch time,
    // when processInternal() clears the list.
    ioBuffer.fNumEvents = static_cast<int32_t>(fMidiOut.size());
    ioBuffer.fEvents = fMidiOut.empty() ? nullptr : fMidiOut.data();
}

void cTransientTrigBlock::drive(int32_t iBatchTime) {
    // Lets the block work through a batch even if no output has asked for it yet. An output that
    // asks later for the same batch time gets the finished result.
    processInternal(iBatchTime);
    if (!fMidiOut.empty()) wakeOutput(fOutMidiSlot, iBatchTime);
}

void cTransientTrigBlock::processInternal(int32_t iBatchTime) noexcept {
    // process(), processMidi() and drive() can all ask for the same batch. The first call does the
    // work; later ones return here with fMidiOut and fWorkBuffer as they were left. The time is
    // stored before the work begins, so a call that comes back during it also ends here.
    if (iBatchTime == fLastBatchTime) return;
    fLastBatchTime = iBatchTime;
    fMidiOut.clear();
    fWorkBuffer.fBatchTime = iBatchTime;
    renderOrSilence(fWorkBuffer, fBusy, "cTransientTrig: unknown exception while processing",
                    [&] { work(iBatchTime); });
}

// One batch from input to output. The input is pulled into fWorkBuffer, measured for an onset and
// fed to the running prints. The event rings are then corrected and shown, the audio is exchanged
// for a delayed batch, and the event at the end of its delay goes out. Silence is processed as
// zeros until everything delayed has left, after which the block sleeps until sound returns.
void cTransientTrigBlock::work(int32_t iBatchTime) {
    if (fEnvelope.empty()) {  // never prepared
        fWorkBuffer.fGain = 0.0f;
        return;
    }
    fWorkBuffer.fNumChannels = fChannels;
    pullDriverInput(*fInSlot, fWorkBuffer, fBusy);

    if (fWorkBuffer.fGain == 0.0f) {
        if (fAsleep) return;
        fWorkBuffer.clear();
        fWorkBuffer.fGain = 1.0f;
        // Set once, at the first silent batch. With a note length of 24 and a latency of 150
        // batches it starts at 175: 174 silent batches are worked through, and the 175th puts the
        // block to sleep unless an event is still under way.
        if (fSilentCountdown == 0) fSilentCountdown = fNoteLength + batchesOf(fLatency) + 1;
        // The tail may be shorter than the events' delay ("TimeOffset" below 0): the block
        // stays awake while a note-on or a note-off is still on its way out.
        if (--fSilentCountdown == 0 && eventsUnderWay()) fSilentCountdown = 1;
        if (fSilentCountdown == 0) {
            fAsleep = true;
            fWorkBuffer.fGain = 0.0f;
            return;
        }
    } else {
        normalizeBatchGain(fWorkBuffer);
        fAsleep = false;
        fSilentCountdown = 0;
    }

    // Counting unsigned under a mask avoids signed overflow and keeps the counter from going
    // negative, so the remainder in the next line is well behaved.
    fBatchCounter = static_cast<int32_t>((static_cast<uint32_t>(fBatchCounter) + 1u) & 0x3fffffffu);
    if (fBatchCounter % fTickDivider == 0) fNonSilenceTick = static_cast<float>(fNonSilenceTick) + 1.0f;

    if (!enabled()) {
        // Detection starts from rest when the block is enabled again, instead of from followers
        // that hold an old level.
        fReset = true;
        fPrevTrigger = false;
        // A note that sounds ends now: bypassed, the block would never send its note-off.
        if (fNoteOffCountdown != 0) {
            fNoteOffCountdown = 0;
            appendNoteOff(0);
        }
        return;  // the input leaves undelayed; the rings stand still
    }

    // The order is binding. A print started by detect() must receive this same batch, and it must
    // do so before handOverAudio() swaps the samples away. The corrections need the delay set by
    // updateDelays(), and displayPass() has to see an event before sendEvents() reads its slot and
    // pushes the new one.
    detect(iBatchTime);
    feedPrints();
    updateDelays();
    correctAtMidpoint();
    if (learning()) learn();
    displayPass();
    handOverAudio(iBatchTime);
    sendEvents(iBatchTime);
}

//==== detection ====

void cTransientTrigBlock::detect(int32_t iBatchTime) {
    if (fReset) {
        // Not 0, because secondOnsetMeasure() divides by one of these states.
        for (float& s : fRiseState) s = kTiny;
        for (auto& channel : fHighPass)
            for (float& s : channel) s = 0.0f;
        fFastState = fSlowState = 0.0f;
        fInhibitCountdown = 0;
        fReset = false;
        fHoldActive = false;
    } else if (fInhibitCountdown == 0) {
        fHoldActive = false;
    } else {
        // The hold runs in batches from the trigger. With a countdown of 10, the nine batches
        // after the trigger are blocked and the tenth may trigger again.
        --fInhibitCountdown;
        fHoldActive = fInhibitCountdown != 0;
    }

    // Every processed batch yields an event, with status 0 when nothing triggered. Its velocity is
    // filled in regardless, and correctAtMidpoint() uses that to look for louder batches nearby.
    fBatchEvent = PlugWrap::cMidiEvent();
    fBatchEvent.fData1 = static_cast<uint8_t>(toIntSafe(sanitize(fDefaultNote, 0.0f, 127.0f, 38.0f), 38));

    float gainedPeak = 0.0f;
    conditionBatch(fInputPeak, gainedPeak);

    const float noiseFloor = -sanitize(fNoiseFloor, -120.0f, -1.0f, kDefaultNoiseFloor);  // |"NoiseFloor"|
    // Gate level as an amplitude. With "Floor" 0.6 and "NoiseFloor" -50 it is (0.6 - 1) * 50 = -20
    // dB, or 0.1.
    const double floor = std::pow(10.0, static_cast<double>((sanitize(fFloor, 0.0f, 1.0f, 0.6f) - 1.0f) * noiseFloor) / 20.0);
    fGateOpen = false;
    // Must come before the onset measure, which overwrites fEnvelope with its own result; from
    // there on the levels are gone.
    for (int32_t k = 0; k < kBatchFrames; ++k) fGateOpen = fGateOpen || static_cast<double>(fEnvelope[k]) > floor;

    // Both measures replace fEnvelope with a curve that is near 0 for a steady sound and rises on
    // an attack. Only the first also tracks where an onset began, in fLatestValidTrigStart.
    if (sanitize(fNewTrigAlgo, 0.0f, 1.0f, 0.0f) > 0.5f)
        secondOnsetMeasure();
    else
        firstOnsetMeasure();
    fOnsetPeak = fEnvelope[0];
    fPeakIndex = 0;
    for (int32_t k = 1; k < kBatchFrames; ++k)
        if (std::fabs(fEnvelope[k]) > std::fabs(fOnsetPeak)) {
            fOnsetPeak = fEnvelope[k];
            fPeakIndex = k;
        }
    // A non-finite value is stored as 0, so one bad batch cannot spoil the comparisons made while
    // it travels through the ring.
    fInputPeakRing.push(std::isfinite(fInputPeak) ? fInputPeak : 0.0f);
    fOnsetRing.push(std::isfinite(fOnsetPeak) ? fOnsetPeak : 0.0f);

    // Velocity from the gained peak.
    float v = gainedPeak;
    if (sanitize(fDbScaling, 0.0f, 1.0f, 1.0f) == 1.0f) {
        float d = std::min(20.0f * std::log10(gainedPeak), 0.0f);
        // Also catches silence, whose logarithm is minus infinity. With a noise floor of 50, a
        // peak of -25 dB gives v = 0.5; the default curve makes 0.23 of it, and 127 * 0.23 is cut
        // to velocity 29.
        if (d < -noiseFloor) d = -noiseFloor;
        v = (d + noiseFloor) / noiseFloor;
    }
    v = sanitize(v, 0.0f, 1.0f, 0.0f);
    const float y = curve(v, sanitize(fCurveResponse, 0.001f, 0.999f, 0.23f));
    fBatchEvent.fData2 = byteIn(toIntSafe(127.0f * y, 0), 1, 127);

    // Sample offset: the batch's strongest onset, or the start of the last upward crossing.
    int32_t offset = fPeakIndex;
    if (!(sanitize(fDisableOffsetCorrection, 0.0f, 1.0f, 0.0f) == 1.0f) &&
        static_cast<float>(fLatestValidTrigStart) >= -0.04f * fSampleRate) {
        const float millis = static_cast<float>(static_cast<int32_t>(fSampleRate * 0.001f));
        // The start counts from the first frame of this batch and is negative if the onset began
        // earlier; correctAtMidpoint() resolves that. "TrigSampleOffset" is in milliseconds and is
        // subtracted, so at 48000 Hz a value of 1 puts the hit 48 samples earlier.
        offset = fLatestValidTrigStart - toIntSafe(sanitize(fTrigSampleOffset, -1.0e6f, 1.0e6f, 0.0f) * millis, 0);
    }
    fBatchEvent.fSampleOffset = offset;
    // Done after use: seen from the next batch, the same crossing lies one batch further back.
    fLatestValidTrigStart = std::max(kTrigStartFloor, fLatestValidTrigStart - kBatchFrames);

    // Trigger decision: one event per rising edge.
    const float sense = sanitize(fSense, 0.0f, 1.0f, 0.5f);
    // Two straight pieces that meet at 0.8. Sense 0 gives a threshold of 4, sense 0.5 gives 0.8
    // and sense 1 gives 0, with the steeper piece in the lower half.
    const float a = sense <= 0.5f ? 1.6f * sense : 0.8f + 0.4f * (sense - 0.5f);
    const float threshold = 4.0f * (1.0f - a);
    const bool trigger = fGateOpen && !fHoldActive && fOnsetPeak > threshold;
    fTriggerLevel = 0.0f;
    if (trigger != fPrevTrigger) {
        if (!trigger) {
            fPrevTrigger = false;
        } else {
            fBatchEvent.fStatus = kUnclassified;
            // With collapsing on, the shortest hold is used, so close triggers all enter the ring
            // and collapse() later picks one of them.
            const float hold = sanitize(fAllowCollapse, 0.0f, 1.0f, 0.0f) == 1.0f
                                   ? fHoldMin
                                   : std::clamp(fHoldMin + (fHoldMax - fHoldMin) * sanitize(fHold, 0.0f, 1.0f, kDefaultHold),
                                                fHoldMin, 1.0f);
            fInhibitCountdown = static_cast<int32_t>(hold * fBatchRate + 0.5f);
            // One batch shorter than the hold, and at most 50 ms. sendEvents() drops whatever
            // arrives while a note sounds, so a note as long as the hold would swallow the
            // earliest possible next hit.
            fNoteLength = fInhibitCountdown >= 2
                              ? std::min(fInhibitCountdown - 1, static_cast<int32_t>(0.05f * fBatchRate))
                              : 1;
            // The first free maker takes the print, tagged with this batch time. If all are busy
            // there is no print, and the event goes through unclassified.
            for (int32_t m = 0; m < kMakers; ++m)
                if (fMakerBusy[m] == 0) {
                    fMakerBusy[m] = fPrintBatches;
                    fMaker[m].StartPrint(iBatchTime);
                    break;
                }
            const int32_t q = static_cast<int32_t>(fBatchRate) / 4;
            const float rt = sanitize(fRetrigDecayTime, 0.01f, 0.1f, kDefaultDecayTime);
            // Factor per batch by which the threshold in examineTrigger() shrinks; it halves after
            // q * rt batches. At 1500 batches per second and 0.03 that is 375 * 0.03 = 11.25
            // batches and a factor of about 0.94. The small addend keeps the divisor above 0 if q
            // is 0.
            fDecayFactor = std::pow(0.5f, 1.0f / (static_cast<float>(q) * rt + 0.000001f));
            fTriggerLevel = std::isfinite(fInputPeak) ? fInputPeak : 0.0f;
            fPrevTrigger = true;
        }
    }
    checkDetectorFinite();
}

// Turns the batch into a single envelope: high-pass if enabled, the larger magnitude of the
// channels, then the gain. Both peaks are taken after the filter, oInputPeak before the gain and
// oGainedPeak after it. The filter output is only measured; the samples in fWorkBuffer stay as
// they are.
void cTransientTrigBlock::conditionBatch(float& oInputPeak, float& oGainedPeak) noexcept {
    const float g = sanitize(fInputGain, 0.0f, 100.0f, 1.0f);
    // Both channels count only when there are exactly two. With any other number, channel 0 alone
    // is measured.
    const int32_t used = fWorkBuffer.fNumChannels == 2 ? 2 : 1;
    const bool highPass = sanitize(fHPEnable, 0.0f, 1.0f, 1.0f) == 1.0f;
    const bool boost = highPass && sanitize(fHPBoost, 0.0f, 1.0f, 0.0f) == 1.0f;
    const float F = fHPFrequency;
    const float damping = fHPEffectiveDamping;
    float inputPeak = 0.0f, gainedPeak = 0.0f;
    for (int32_t k = 0; k < kBatchFrames; ++k) {
        float a = 0.0f;
        for (int32_t c = 0; c < used; ++c) {
            float x = fWorkBuffer.channel(c)[k];
            if (highPass) {
                float* s = fHighPass[c];
                // State variable filter, whose order of steps is part of it. s[0] is the low-pass
                // and uses the band value s[1] of the previous sample, s[2] is the high-pass, and
                // s[1] is then advanced with the new high-pass value.
                s[0] = s[0] + F * s[1];
                s[3] = x - damping * s[1];
                s[2] = s[3] - s[0];
                s[1] = denormalGuard(F * s[2] + s[1]);
                x = boost ? s[2] * kPostBoost : s[2];
            }
            a = std::max(a, std::fabs(x));
        }
        fEnvelope[k] = a * g;
        inputPeak = std::max(inputPeak, a);
        gainedPeak = std::max(gainedPeak, fEnvelope[k]);
    }
    oInputPeak = inputPeak;
    oGainedPeak = gainedPeak;
}

// Compares a fast and a slow follower of the level. The square root of their ratio, less 1, is 0
// for a steady sound and 1 when the fast one is four times the slow one. That curve replaces
// fEnvelope. A second curve weights it by the recent peak level, so a rise out of near silence
// counts for little, and its upward crossings date the start of an onset.
void cTransientTrigBlock::firstOnsetMeasure() noexcept {
    const float noiseFloor = -sanitize(fNoiseFloor, -120.0f, -1.0f, kDefaultNoiseFloor);
    const auto scaled = [noiseFloor](float iValue) {
        float d = std::min(20.0f * std::log10(iValue), 10.0f);
        if (d < -noiseFloor) d = -noiseFloor;
        // Decibels on a scale where the noise floor is 0 and full scale is 1. With a floor of 50
        // the cap of +10 dB gives 1.2. Silence is caught by the lower limit.
        return (d + noiseFloor) / noiseFloor;
    };
    const bool dbScale = sanitize(fDbScaleEnvCurve, 0.0f, 1.0f, 0.0f) == 1.0f;
    const bool storeCurves = sanitize(fStoreCurves, 0.0f, 1.0f, 0.0f) == 1.0f;
    // The curves overwrite the audio in the work buffer, so they leave through the audio delay in
    // its place. The second one needs a second channel.
    float* curve1 = storeCurves ? fWorkBuffer.channel(0) : nullptr;
    float* curve2 = storeCurves && fWorkBuffer.fNumChannels >= 2 ? fWorkBuffer.channel(1) : nullptr;
    for (int32_t k = 0; k < kBatchFrames; ++k) {
        const float x = fEnvelope[k] + kTiny;
        fFastState = fFastCoef * x + fFastDecay * fFastState;
        fSlowState = fSlowCoef * x + fSlowDecay * fSlowState;
        const float r = std::sqrt(fFastState / fSlowState) - 1.0f;
        if (x > fXOut) {
            fXOut = x;
        } else {
            // The peak is taken up at once and falls by 0.2 percent per sample, halving in about
            // 346 samples at any rate.
            fXOut = fXOut * 0.998f;
            if (fXOut < kTiny) fXOut = 0.0f;
        }
        const float c = r < 0.0f ? 0.0f : 0.25f * r;
        float c1, c2;
        if (dbScale) {
            c1 = scaled(c);
            c2 = scaled(fXOut) * c1;
        } else {
            c1 = c;
            c2 = c * scaled(fXOut);
        }
        // The previous value carries over from the last batch, so a crossing on the first frame is
        // found too. If a batch has several, the last one wins. The stored curve marks a crossing
        // with -1.
        const bool crossing = c2 > kCrossingLevel && fEnvCurve2Prev <= kCrossingLevel;
        if (crossing) fLatestValidTrigStart = k;
        if (curve1 != nullptr) curve1[k] = c1;
        if (curve2 != nullptr) curve2[k] = crossing ? -1.0f : c2;
        fEnvCurve2Prev = c2;
        fEnvelope[k] = r;
    }
}

// Compares two followers that rise at different speeds and fall alike. s0 rises slowly and s2
// fast; s1 and s3 jump up with them at once and fall slowly, which smooths the result. The pair
// s0, s2 must be updated before s1, s3, which read the new values. An attack lifts s3 ahead of s1,
// and the measure returns to 0 as they meet.
void cTransientTrigBlock::secondOnsetMeasure() noexcept {
    float s0 = fRiseState[0], s1 = fRiseState[1], s2 = fRiseState[2], s3 = fRiseState[3];
    for (int32_t k = 0; k < kBatchFrames; ++k) {
        const float x = fEnvelope[k] + kTiny;
        s0 = s0 + (s0 < x ? fRiseSlowCoef : fFallCoef) * (x - s0);
        s2 = s2 + (s2 < x ? fRiseFastCoef : fFallCoef) * (x - s2);
        s1 = s1 + (s1 < s0 ? 1.0f : fFallCoef) * (s0 - s1);
        s3 = s3 + (s3 < s2 ? 1.0f : fFallCoef) * (s2 - s3);
        fEnvelope[k] = std::sqrt(s3 / s1) - 1.0f;
    }
    fRiseState[0] = s0;
    fRiseState[1] = s1;
    fRiseState[2] = s2;
    fRiseState[3] = s3;
}

// One non-finite batch would otherwise hold the followers for good: the next batch starts the
// detector afresh. The first measure's curve states are not part of that reset; non-finite
// ones start again from 0.
void cTransientTrigBlock::checkDetectorFinite() noexcept {
    bool finite = std::isfinite(fFastState) && std::isfinite(fSlowState);
    for (float s : fRiseState) finite = finite && std::isfinite(s);
    for (const auto& channel : fHighPass)
        for (float s : channel) finite = finite && std::isfinite(s);
    if (!finite) fReset = true;
    if (!std::isfinite(fXOut)) fXOut = 0.0f;
    if (!std::isfinite(fEnvCurve2Prev)) fEnvCurve2Prev = 0.0f;
}

//==== prints ====

// A print starts with the first frame of the batch whose detection raised the trigger and is
// tagged with that batch's time, the tag its event carries through the tag ring. It takes
// 1024 samples after decimation, fPrintBatches batches, which is the shortest event delay: it
// finishes in the batch before an event at that delay leaves.
void cTransientTrigBlock::feedPrints() noexcept {
    const float* left = fWorkBuffer.channel(0);
    // Mono input is fed to both sides of the print.
    const float* right = fWorkBuffer.fNumChannels >= 2 ? fWorkBuffer.channel(1) : left;
    for (int32_t m = 0; m < kMakers; ++m) {
        if (fMakerBusy[m] == 0) continue;
        fMaker[m].AddSamples(left, right, kBatchFrames);
        if (--fMakerBusy[m] == 0) finishPrint(fMaker[m]);
    }
}

void cTransientTrigBlock::finishPrint(cSpectralFingerprintMaker& ioMaker) noexcept {
    // fLastPrint is shared: bestMatch() compares it with the targets and setTarget() stores it as
    // one. A silent print replaces it as well, and setTarget() then has nothing valid to take.
    ioMaker.FinishPrint(fLastPrint);
    fPrintRing.push(fLastPrint);
    if (fLearnCollect) fPrintHistory.push(fLastPrint);
    if (!fLastPrint.fValid) return;  // silence: the event stays unclassified
    showBands(fLastPrintArray, fLastPrint);
    const float reject = fFingerprintReject;
    // Written as a negation so that NaN also counts as off.
    if (!(reject > 0.0f)) return;  // classification is off

    float best = -100.0f;
    bool tookPart = false;
    const int32_t bestTarget = bestMatch(best, tookPart);
    fLastValue = best;
    if (bestTarget < 0) return;  // no target took part: the event stays unclassified
    uint8_t status;
    // A match with a reject target suppresses the hit; a match with another target lets it sound.
    // Below the limit the outcome depends on the targets: if the enabled ones only describe sounds
    // to reject, resembling none of them is a reason to play, otherwise it is a reason to drop.
    if (best > reject) {
        fTargetTriggered[bestTarget] = static_cast<float>(countTrigger());
        status = isRejectTarget(bestTarget) ? kRejected : kMatched;
    } else {
        status = hasOnlyRejectFFTTargets() ? kNoRejectMatch : kNoMatch;
    }
    // The corrections may have moved the event to an older slot, or dropped it, before its
    // print finished: it is found by its tag, and a slot without a trigger is left alone.
    PlugWrap::cMidiEvent* event = eventOfTag(fLastPrint.fTag);
    if (event == nullptr) return;
    const float note = fTargetNote[bestTarget];
    const float mapping = fEnableNoteMapping;
    // A target note of -1 means the target has none. The mark tells correctAtMidpoint() to keep
    // the secondary note away from this event; if that pass has already run, the note written here
    // replaces its choice.
    if (mapping != 0.0f && !std::isnan(mapping) && note != -1.0f && !std::isnan(note)) {
        event->fData1 = byteIn(toIntSafe(note, 0), 0, 127);
        event->fExtra |= kMarkTargetNote;
    }
    event->fStatus = status;
}

// Finds the event by batch time in the tag ring, whose slots match those of the event ring. The
// result is null if the event has been dropped or no longer counts as a trigger, and it points
// into the ring, so it must be used before the next push.
PlugWrap::cMidiEvent* cTransientTrigBlock::eventOfTag(int32_t iTag) noexcept {
    const int32_t length = fEventRing.getLength();
    for (int32_t k = 0; k < length; ++k) {
        if (fTagRing.slot(k) != iTag) continue;
        PlugWrap::cMidiEvent& event = fEventRing.slot(k);
        if (isTriggerStatus(event.fStatus)) return &event;
    }
    return nullptr;
}

// The target most like the last print among those taking part in matching, whose correlation
// beats ioBest (the earlier target on a tie), or -1; ioBest becomes its correlation.
int32_t cTransientTrigBlock::bestMatch(float& ioBest, bool& oTookPart) const noexcept {
    int32_t best = -1;
    oTookPart = false;
    for (int32_t t = 0; t < kTargets; ++t) {
        if (!takesPart(t)) continue;
        oTookPart = true;
        const float c = fTarget[t].Correlation(fLastPrint);
        if (c > ioBest) {
            ioBest = c;
            best = t;
        }
    }
    return best;
}

bool cTransientTrigBlock::takesPart(int32_t iTarget) const noexcept {
    const float enable = fEnableTarget[iTarget];
    return fTarget[iTarget].fValid && enable != 0.0f && !std::isnan(enable);
}

bool cTransientTrigBlock::isRejectTarget(int32_t iTarget) const noexcept {
    return static_cast<float>(fRejectTarget[iTarget]) == 1.0f;
}

// True only if at least one valid, enabled target exists and each of those is a reject target.
// With no such target it is false.
bool cTransientTrigBlock::hasOnlyRejectFFTTargets() const noexcept {
    bool active = false;
    for (int32_t t = 0; t < kTargets; ++t) {
        if (!fTarget[t].fValid || static_cast<float>(fEnableTarget[t]) != 1.0f) continue;
        if (!isRejectTarget(t)) return false;
        active = true;
    }
    return active;
}

int32_t cTransientTrigBlock::countTrigger() noexcept {
    // One count serves all targets and the report of a match that was too low. It wraps from
    // 0x7fffffff to 0 without signed overflow.
    fTriggerCounter = static_cast<int32_t>((static_cast<uint32_t>(fTriggerCounter) + 1u) & 0x7fffffffu);
    return fTriggerCounter;
}

// The nine bands into the array's elements, then a step of its own object, which tells the
// listeners that the array changed.
void cTransientTrigBlock::showBands(const Model::cArray& iArray, const cSpectralFingerprint& iPrint) noexcept {
    const Model::pStore& store = fArgs.fModel;
    if (!store || iArray.fBaseId < 0) return;
    const size_t count = std::min(iArray.fIds.size(), static_cast<size_t>(cSpectralFingerprint::kBands));
    for (size_t i = 0; i < count; ++i) store->setFloat(iArray.fIds[i], iPrint.fBand[i]);
    // Comes after the elements, so a listener that reads the array on this change finds the new
    // bands complete.
    store->setFloat(iArray.fBaseId, nextCount(store->getFloat(iArray.fBaseId)));
}

//==== targets ====

// The array's step comes back through the block's own listener one batch later, and the
// reload then reports the target valid.
void cTransientTrigBlock::setTarget(int32_t iTarget) noexcept {
    if (fLastPrint.fValid) {
        fTarget[iTarget] = fLastPrint;
        showBands(fTargetArray[iTarget], fTarget[iTarget]);
        fTargetValid[iTarget] = 1.0f;
    }
    // Reset even when there was no valid print to store, so the next request is a change again.
    fSetTarget[iTarget] = 0.0f;
}

void cTransientTrigBlock::clearTarget(int32_t iTarget) noexcept {
    cSpectralFingerprint& target = fTarget[iTarget];
    std::fill(std::begin(target.fBand), std::end(target.fBand), 0.0f);
    target.fValid = false;
    // The step of the array comes back to reloadTarget(), which ignores bands that are all 0. That
    // is why the cleared target is not made valid again.
    showBands(fTargetArray[iTarget], target);
    fTargetValid[iTarget] = 0.0f;
    fClearTarget[iTarget] = 0.0f;
}

// The bands as the model holds them, written by the block or by any other writer. Bands that
// are all 0, or any that is no finite number (which would make every correlation NaN and so
// suppress every hit), leave the target as it was.
void cTransientTrigBlock::reloadTarget(int32_t iTarget) noexcept {
    const Model::pStore& store = fArgs.fModel;
    const Model::cArray& array = fTargetArray[iTarget];
    if (!store || array.fIds.size() < static_cast<size_t>(cSpectralFingerprint::kBands)) return;
    // Collected here first, so that a bad value in a later band cannot leave the target half
    // overwritten.
    float bands[cSpectralFingerprint::kBands];
    for (int32_t i = 0; i < cSpectralFingerprint::kBands; ++i) {
        bands[i] = store->getFloat(array.fIds[static_cast<size_t>(i)]);
        if (!std::isfinite(bands[i])) return;
    }
    if (allZero(bands)) return;
    std::copy(std::begin(bands), std::end(bands), std::begin(fTarget[iTarget].fBand));
    fTarget[iTarget].fValid = true;
    fTargetValid[iTarget] = 1.0f;
}

// A display point of the editor (0 .. window size + 1; the point index and the ring of tags
// are two places apart) names the hit whose print becomes the last print again. Any other
// value only resets the request; -1 is the idle value.
void cTransientTrigBlock::lookUp(float iPoint) noexcept {
    // The reset at the end of this method writes -1, and that change returns through the listener;
    // it ends here.
    if (std::isfinite(iPoint) && std::trunc(iPoint) == -1.0f) return;
    const int32_t size = fWindowSize;
    if (size > 0 && std::isfinite(iPoint) && iPoint >= 0.0f && iPoint < static_cast<float>(size) + 2.0f) {
        const auto n = static_cast<int32_t>(iPoint);
        // Two places back, wrapped into the ring. With a window of 100, point 2 reads tag 0, point
        // 0 reads tag 98 and point 101 reads tag 99.
        const int32_t index = ((n - 2) % size + size) % size;  // a window of 1 has one tag
        const int32_t tag = fDisplayTags[static_cast<size_t>(index)];
        const float reject = fFingerprintReject;
        for (int32_t i = 0; i < size; ++i) {
            const cSpectralFingerprint& print = fPrintRing.slot(i);
            if (print.fTag != tag || !print.fValid) continue;  // a silent print shows nothing
            // From here on this hit is the last print, so a following request to set a target
            // stores it.
            fLastPrint = print;
            showBands(fLastPrintArray, fLastPrint);
            // Starts at 0, unlike in finishPrint(): a target with a correlation of 0 or less is
            // not named here.
            float best = 0.0f;
            bool tookPart = false;
            const int32_t bestTarget = bestMatch(best, tookPart);
            fLastValue = best;
            if (bestTarget >= 0 && best >= reject)
                fTargetTriggered[bestTarget] = static_cast<float>(countTrigger());
            else if (tookPart && !hasOnlyRejectFFTTargets())
                fMatchTooLow = static_cast<float>(countTrigger());
        }
    }
    fLastFromHistory = -1.0f;
}

//==== learning ====

// While "AutoLearnFingerprintAndGain" is 1: wait until the display window has filled, learn
// the gain quote from its peaks, then collect prints until eight are valid and make the
// loudest of them target 1.
void cTransientTrigBlock::learn() noexcept {
    // First batch of a run: prints left from an earlier run are made invalid so they cannot count
    // towards the eight. objectChanged() clears fLearnActive when learning is switched off, so
    // each start passes through here.
    if (!fLearnActive) {
        for (int32_t i = 0; i < kHistoryLength; ++i) {
            cSpectralFingerprint& entry = fPrintHistory.slot(i);
            std::fill(std::begin(entry.fBand), std::end(entry.fBand), 0.0f);
            entry.fValid = false;
        }
        fLearnActive = true;
        fLearnCollect = false;
        fLearnCountdown = fLearnBatches;
    }
    if (!fLearnCollect) {
        const int32_t c = fLearnCountdown;
        fLearnCountdown = c - 1;
        // The wait is over: from the next finished print on, finishPrint() fills the history. The
        // gain quote is taken once, from the window that has filled meanwhile.
        if (c <= 0) {
            fLearnCollect = true;
            learnGainQuote();
        }
        // The wait covers the first fifth of the progress and is reported every tenth batch;
        // halfway through it shows 0.1.
        if ((c - 1) % 10 == 0)
            fLearnProgress = static_cast<float>(fLearnBatches - (c - 1)) / static_cast<float>(std::max(1, fLearnBatches)) * 0.2f;
        return;
    }
    int32_t count = 0, loudest = 0;
    float level = 0.0f;
    for (int32_t i = 0; i < kHistoryLength; ++i) {
        const cSpectralFingerprint& entry = fPrintHistory.slot(i);
        if (!entry.fValid) continue;
        ++count;
        if (entry.fLevel > level) {
            level = entry.fLevel;
            loudest = i;
        }
    }
    const float share = static_cast<float>(count) / static_cast<float>(kHistoryLength);
    // Collecting covers the remaining four fifths: four valid prints of eight show 0.6.
    fLearnProgress = share < 0.0001f ? 0.20008f : 0.2f + 0.8f * share;
    // All eight entries must be valid at the same moment. A silent print takes up an entry too and
    // prolongs the run until newer prints push it out.
    if (count < kHistoryLength) return;
    fTarget[0] = fPrintHistory.slot(loudest);
    // fTargetValid is not set here. The step of the array leads to reloadTarget(), which sets it.
    showBands(fTargetArray[0], fTarget[0]);
    fAutoLearn = 0.0f;
    fLearnActive = false;
    fLearnProgress = 1.0f;
}

// 1 / the loudest display peak of the window. The count and the position of the queue are
// model values any script can write: the count is kept within the window and every index
// within the queue. When every peak is 0 the quote keeps its value.
void cTransientTrigBlock::learnGainQuote() noexcept {
    const Model::pStore& store = fArgs.fModel;
    const Model::cCircularQueue& queue = fPeakQueueL;
    const auto size = static_cast<int32_t>(std::min(queue.fIds.size(), fPeakScratch.size()));
    if (!store || size <= 0) return;
    const int64_t p = toIntSafe(store->getFloat(queue.fBaseId), 0);
    const int32_t k = std::clamp(toIntSafe(store->getFloat(queue.fSizeId), 0), 0, size);
    float m = 0.0f;
    for (int32_t i = 0; i < k; ++i) {
        // Walks the newest k entries from oldest to newest, ending at position p. With size 8, p =
        // 2 and k = 5 the indices are 6, 7, 0, 1, 2. The sum is formed in 64 bits because p may be
        // any int32_t.
        int64_t index = (p + 1 - k + i) % size;
        if (index < 0) index += size;
        const float v = store->getFloat(queue.fIds[static_cast<size_t>(index)]);
        fPeakScratch[static_cast<size_t>(i)] = v;
        if (v > m) m = v;
    }
    // A loudest peak of 0.25 gives a quote of 4.
    if (m > 0.0f && std::isfinite(m)) fGainNormQuote = 1.0f / m;
}

//==== delays and corrections ====

bool cTransientTrigBlock::isTrigger(int32_t iSlot) noexcept { return isTriggerStatus(fEventRing.slot(iSlot).fStatus); }

void cTransientTrigBlock::updateDelays() noexcept {
    int32_t samples = 0;
    const int32_t latency = batchesOf(fLatency, &samples);
    // A ring needs at least one buffer, so a latency under one batch still delays the audio by one
    // batch. The upper end is what prepare() allocated.
    const int32_t audioLength = samples < kBatchFrames ? 1 : std::min(fAudioDelay.getCapacity(), latency);
    if (audioLength != fAudioDelay.getLength()) fAudioDelay.SetLength(audioLength);

    const float shift = sanitize(fTimeOffset, -1.0e6f, 1.0e6f, 0.0f) * fTimeOffsetUnit * fBatchRate + 0.5f;
    // A positive "TimeOffset" that shifts by whole batches shortens the event delay by as many.
    // The lower limit leaves time for the print to finish; the upper one is the room in the rings.
    const int32_t h = std::clamp(latency - toIntSafe(shift, 0), fMinDelay, fMaxDelay);
    if (h != fMidiDelay) {
        // The five rings are matched slot by slot, so they must share one length.
        fMidiDelay = h;
        fEventRing.SetLength(h);
        fTagRing.SetLength(h);
        fInputPeakRing.SetLength(h);
        fOnsetRing.SetLength(h);
        fTriggerLevelRing.SetLength(h);
    }
}

// Looks at an event once, when it is halfway through its delay and has neighbours on both sides in
// the rings. A higher slot is an older batch. The start time is settled first, because every later
// step works from the corrected slot.
void cTransientTrigBlock::correctAtMidpoint() noexcept {
    const int32_t H = fMidiDelay;
    const int32_t half = H / 2;
    if (fEventRing.slot(half).fStatus == 0) return;
    const float holdSeconds =
        std::clamp(fHoldMin + (fHoldMax - fHoldMin) * sanitize(fHold, 0.0f, 1.0f, kDefaultHold), fHoldMin, 1.0f);
    const int32_t holdBatches = static_cast<int32_t>(holdSeconds * fBatchRate + 0.5f);

    // Timing: an onset that began in an earlier batch moves into that batch.
    int32_t pos = half;
    const int32_t o = fEventRing.slot(half).fSampleOffset;
    if (o < 0) {
        // Whole batches to go back, rounded up so the new offset is not negative. If a batch had
        // 64 frames, an offset of -100 would give n = 2: the event moves two slots towards the
        // older end and its offset becomes 28. At the end of the ring the move stops at H.
        const int32_t n = static_cast<int32_t>(std::ceil(static_cast<float>(-static_cast<int64_t>(o)) / static_cast<float>(kBatchFrames)));
        pos = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(half) + n, H));
        PlugWrap::cMidiEvent moved = fEventRing.slot(half);
        moved.fSampleOffset = static_cast<int32_t>(static_cast<int64_t>(o) + int64_t{kBatchFrames} * n);
        fEventRing.slot(half) = PlugWrap::cMidiEvent();
        fEventRing.slot(pos) = moved;
        fTagRing.slot(pos) = fTagRing.slot(half);
        fTriggerLevelRing.slot(pos) = fTriggerLevelRing.slot(half);
        // Tag and trigger level move along with the event, since finishPrint() looks for it by
        // tag. The old slot gives up its tag.
        fTagRing.slot(half) = 0;
    }

    // Duplicates: a younger event that names the same sample of the same onset.
    if (pos != 1) {
        const int32_t O = fEventRing.slot(pos).fSampleOffset;
        for (int32_t d = 2; d <= pos; ++d) {
            PlugWrap::cMidiEvent& e = fEventRing.slot(pos - d);
            if (e.fStatus == 0) continue;
            const int64_t offset = e.fSampleOffset;
            const auto m = static_cast<int64_t>(std::ceil(static_cast<float>(offset < 0 ? -offset : offset) / static_cast<float>(kBatchFrames)));
            // Names the same sample if the younger event, moved back by its own m batches, lands
            // on this slot and offset. In 64-frame batches an event two slots younger with offset
            // -100 gives 128 - 100 = 28 and is removed if this one also stands at 28.
            if (m == d && kBatchFrames * m + offset == O) e.fStatus = 0;
        }
    }

    // Velocity window: the loudest batch within +-20 ms.
    const int32_t w = static_cast<int32_t>(0.02f * fBatchRate + 0.5f);
    if (pos - w >= 0 && pos - w < H && w > 0) {
        uint8_t bestVelocity = fEventRing.slot(pos).fData2;
        int32_t best = pos;
        float level = fInputPeakRing.slot(pos);
        for (int32_t k = pos - w; k < std::min(pos + w, H); ++k) {
            // Slot 0 is the one that sendEvents() reads as leaving, so it is no neighbour on the
            // younger side.
            if (k == 0) continue;
            if (fEventRing.slot(k).fData2 > bestVelocity) {
                bestVelocity = fEventRing.slot(k).fData2;
                best = k;
            }
            level = std::max(level, fInputPeakRing.slot(k));
        }
        // The level is raised only together with the velocity, when a neighbour was louder than
        // the event's own batch.
        if (best != pos) {
            fEventRing.slot(pos).fData2 = bestVelocity;
            fTriggerLevelRing.slot(pos) = level;
        }
    }

    // May change pos to the slot of the trigger that was kept, so the event below is fetched only
    // afterwards.
    if (sanitize(fAllowCollapse, 0.0f, 1.0f, 0.0f) == 1.0f) collapse(pos, holdBatches);
    if (!(sanitize(fDisableDecay, 0.0f, 1.0f, 0.0f) == 1.0f)) decayRetriggers(half);

    // Secondary note for loud hits.
    PlugWrap::cMidiEvent& event = fEventRing.slot(pos);
    // A note given by a matched target has priority over the split. With a crossing of 0.5 the
    // secondary note begins at velocity 64, since 63 / 127 is just below it.
    if (sanitize(fSplitEnable, 0.0f, 1.0f, 0.0f) == 1.0f && (event.fExtra & kMarkTargetNote) == 0 &&
        static_cast<float>(event.fData2) / 127.0f > sanitize(fSplitCrossing, 0.0f, 1.0f, 0.5f))
        event.fData1 = static_cast<uint8_t>(toIntSafe(sanitize(fSecondaryNote, 0.0f, 127.0f, 0.0f), 0));
}

// A cluster of triggers within the hold keeps the one nearest the loudest batch.
void cTransientTrigBlock::collapse(int32_t& ioPos, int32_t iHoldBatches) noexcept {
    // Scans from the corrected slot towards younger ones, as far as the hold reaches. Both
    // comparisons are strict, so on equal peaks or distances the older slot wins.
    const int32_t pos = ioPos;
    const int32_t ws = std::max(0, pos - iHoldBatches);
    if (pos <= ws) return;
    int32_t peakSlot = pos;
    float peak = 0.0f;
    for (int32_t k = pos; k > ws; --k)
        if (fInputPeakRing.slot(k) > peak) {
            peak = fInputPeakRing.slot(k);
            peakSlot = k;
        }
    int32_t chosen = -1;
    int32_t distance = 0;
    for (int32_t k = pos; k > ws; --k)
        if (isTrigger(k) && (chosen < 0 || std::abs(k - peakSlot) < distance)) {
            chosen = k;
            distance = std::abs(k - peakSlot);
        }
    if (chosen < 0) return;
    // The other triggers become empty events, velocity included. If no trigger was found the
    // method has already returned and the position is unchanged.
    for (int32_t k = pos; k >= ws; --k)
        if (k != chosen && isTrigger(k)) fEventRing.slot(k) = PlugWrap::cMidiEvent();
    ioPos = chosen;
}

void cTransientTrigBlock::decayRetriggers(int32_t iHalf) noexcept {
    const float seconds = sanitize(fRetrigDecayTime, 0.0f, 1.0f, kDefaultDecayTime);
    // Reach in batches to either side of the midpoint: 45 for 0.03 s at 1500 batches per second.
    // Triggers marked as examined are passed over, so each walk is normally made once.
    const int32_t R = static_cast<int32_t>(fBatchRate * seconds + 0.5f);
    for (int32_t k = iHalf - R; k < iHalf + R; ++k) {
        if (k < 0 || k > fMidiDelay) continue;
        if (isTrigger(k) && (fEventRing.slot(k).fExtra & kMarkExamined) == 0) examineTrigger(k, R);
    }
}

// Walks from a trigger towards younger and older batches under a threshold that decays from
// its onset value; weaker triggers under it are retriggers of the same hit.
void cTransientTrigBlock::examineTrigger(int32_t iSlot, int32_t iReach) noexcept {
    const int32_t H = fMidiDelay;
    fEventRing.slot(iSlot).fExtra |= kMarkExamined;
    const float level = fOnsetRing.slot(iSlot);
    const bool showCurve = sanitize(fShowDecayCurve, 0.0f, 1.0f, 0.0f) == 1.0f;
    for (const int32_t step : {-1, 1}) {
        float threshold = level;
        for (int32_t i = 1; i < iReach; ++i) {
            const int32_t j = iSlot + step * i;
            if (j < 0 || j > H) {
                // The walk ran off the ring before its full reach. The mark is taken back, so a
                // later pass examines this trigger again with more neighbours present.
                fEventRing.slot(iSlot).fExtra &= static_cast<uint8_t>(~kMarkExamined);
                break;
            }
            threshold *= fDecayFactor;
            const bool trigger = isTrigger(j);
            // A trigger above the decayed threshold is a hit of its own and ends the walk in this
            // direction. With a level of 2 and a factor of 0.94, the neighbour must exceed 1.88
            // and the next one 1.77.
            if (trigger && fOnsetRing.slot(j) > threshold) break;
            if (showCurve) fOnsetRing.slot(j) = threshold;
            // kDecayed is not a trigger status, so this hit is neither found by tag nor sent.
            if (trigger) fEventRing.slot(j).fStatus = kDecayed;
        }
    }
}

//==== display ====

void cTransientTrigBlock::displayPass() noexcept {
    const int32_t before = fPointCountdown;
    fPointCountdown -= kBatchFrames;
    // The countdown is in samples, and a point is finished in the batch that uses up the rest. At
    // the end the new length is added, not assigned, so the overshoot carries over and the points
    // do not drift.
    if (before > kBatchFrames) return;
    const int32_t H = fMidiDelay;
    const int32_t n = fSamplesPerPoint <= 0 ? 0 : std::min((fSamplesPerPoint + kBatchFrames - 1) / kBatchFrames, H);
    float peak = 0.0f, onset = 0.0f, code = 0.0f;
    int32_t tag = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Reads the slots at the old end of the rings, where the corrections are done, and folds
        // them into one point. A slot whose tag equals the last one read is skipped, so it does
        // not count twice.
        const int32_t slot = H - i;
        const int32_t slotTag = fTagRing.slot(slot);
        if (slotTag == fLastDisplayTag) continue;
        fLastDisplayTag = slotTag;
        peak = std::max(peak, fInputPeakRing.slot(slot));
        const float slotOnset = fOnsetRing.slot(slot);
        if (std::fabs(slotOnset) > std::fabs(onset)) onset = slotOnset;
        PlugWrap::cMidiEvent& event = fEventRing.slot(slot);
        event.fExtra = 0;
        const float v = fTriggerLevelRing.slot(slot);
        // Packs two values into one float: the whole part is the outcome, 1 to 5, and the fraction
        // is the trigger level. A matched hit at 0.4 gives 2.4. Above 1 the sign flips and the
        // excess is stored, so 1.3 gives -2.3; the cap keeps the excess from reaching the next
        // whole number.
        const auto f = [v](float iBase) { return v <= 1.0f ? iBase + v : -(iBase + std::min(0.9999f, v - 1.0f)); };
        switch (event.fStatus) {
            case kUnclassified: code = f(1.0f); tag = slotTag; break;
            // The finer result has served its purpose once the code is made. The event goes on as
            // a plain trigger, while rejected and unmatched ones become empty slots.
            case kMatched: code = f(2.0f); event.fStatus = kUnclassified; tag = slotTag; break;
            case kRejected:
                // A suppressed hit shows only if the point has no code yet, whereas one that will
                // sound overwrites what is there.
                if (code == 0.0f) code = f(3.0f);
                event.fStatus = 0;
                tag = slotTag;
                break;
            case kNoRejectMatch: code = f(4.0f); event.fStatus = kUnclassified; tag = slotTag; break;
            case kNoMatch:
                if (code == 0.0f) code = f(5.0f);
                event.fStatus = 0;
                tag = slotTag;
                break;
            case kDecayed: event.fStatus = 0; break;
            default: break;
        }
    }
    if (fQueuesUsable) {
        pushToHistory(fArgs.fModel, fPeakQueueL, sanitize(std::min(peak, 2.0f), 0.0f, 2.0f, 0.0f));
        pushToHistory(fArgs.fModel, fPeakQueueR, 0.25f * sanitize(onset, -1.0f, 1.0f, 0.0f));
        pushToHistory(fArgs.fModel, fPeakQueueTrig, learning() ? 0.0f : sanitize(code, -6.0f, 6.0f, 0.0f));
    }
    // Stored for each point, with 0 where no hit fell, so that lookUp() can find the print later.
    fDisplayTags[static_cast<size_t>(fDisplayTagWrite)] = tag;
    fDisplayTagWrite = fDisplayTagWrite + 1 >= fWindowSize ? 0 : fDisplayTagWrite + 1;
    if (static_cast<float>(fMsPerPointParam) != fMsPerPoint) updatePointLength();
    fPointCountdown += fSamplesPerPoint;
}

//==== output ====

void cTransientTrigBlock::handOverAudio(int32_t iBatchTime) noexcept {
    cAudioBatchBuffer* delayed = fAudioDelay.current();
    if (delayed == nullptr) return;
    delayed->fBatchTime = iBatchTime;
    // Exchanges the storage instead of copying samples: this batch enters the delay and the one
    // stored a full delay length ago comes out in the work buffer. It works because prepare() gave
    // every buffer the same capacity.
    std::swap(delayed->fStorage, fWorkBuffer.fStorage);
    std::swap(delayed->fChannels, fWorkBuffer.fChannels);
    std::swap(delayed->fCapacity, fWorkBuffer.fCapacity);
    std::swap(delayed->fGain, fWorkBuffer.fGain);
    fAudioDelay.advance();
    if (fWorkBuffer.fGain != 0.0f) wakeOutput(fOutSlot, iBatchTime);
}

void cTransientTrigBlock::sendEvents(int32_t iBatchTime) noexcept {
    // Copied before the push, which reuses the slot. The three pushes belong together: event, tag
    // and level of one batch must share a slot.
    PlugWrap::cMidiEvent x = fEventRing.slot(0);
    fEventRing.push(fBatchEvent);
    fTagRing.push(iBatchTime);
    fTriggerLevelRing.push(fTriggerLevel);
    const auto append = [this](const PlugWrap::cMidiEvent& iEvent) {
        if (fMidiOut.size() < fMidiOut.capacity()) fMidiOut.push_back(iEvent);
    };

    if (fNoteOffCountdown != 0) {
        x.fStatus = 0;  // a note sounds: what reaches the end meanwhile is dropped
        // The note-off uses the sample offset of its note-on, so the note lasts a whole number of
        // batches.
        if (--fNoteOffCountdown == 0) appendNoteOff(fNoteOffOffset);
    }
    if (!isTriggerStatus(x.fStatus)) return;
    x.fStatus = kUnclassified;
    // Placed after the pushes and the note-off: while learning, the rings keep moving and a
    // sounding note still ends.
    if (learning()) return;  // learning sends no notes

    const float lo = sanitize(fNoteVelLo, 0.0f, 1.0f, 0.0f);
    const float hi = sanitize(fNoteVelHi, 0.0f, 1.0f, 1.0f);
    const float c = sanitize(fNoteVelResponse, 0.001f, 0.999f, 0.5f);
    int32_t velocity = std::clamp<int32_t>(x.fData2, 1, 127);
    // With the default range and response the velocity passes through unchanged, free of rounding.
    if (!(lo == 0.0f && hi == 1.0f && c == 0.5f)) {
        const float y = curve(static_cast<float>(velocity - 1) / 126.0f, c);
        // Velocities 1..127 are mapped as 0..1 and back. With a range of 0.5 to 1 and a straight
        // response, 64 becomes 0.75 * 126 = 94.5, cut to 94, plus 1 is 95. A low end above the
        // high end turns the scale round.
        velocity = toIntSafe(((hi - lo) * y + lo) * 126.0f, 0) + 1;
    }
    x.fData2 = byteIn(velocity, 1, 127);
    x.fData1 = byteIn(x.fData1, 0, 127);
    // An offset can still lie outside the batch, for instance when correctAtMidpoint() had no
    // event to move, so it is brought inside here.
    x.fSampleOffset = std::clamp(x.fSampleOffset, 0, kBatchFrames - 1);
    x.fExtra = 0;
    if (fGuiFeedbackId >= 0) fArgs.fModel->setFloat(fGuiFeedbackId, static_cast<float>(x.fData2) / 127.0f);
    fNoteOffCountdown = fNoteLength;
    fNoteOffNote = x.fData1;
    fNoteOffOffset = x.fSampleOffset;
    append(x);
}

bool cTransientTrigBlock::enabled() const noexcept { return sanitize(fEnable, 0.0f, 1.0f, 1.0f) >= 0.5f; }

void cTransientTrigBlock::appendNoteOff(int32_t iOffset) noexcept {
    PlugWrap::cMidiEvent off;
    off.fSampleOffset = iOffset;
    // The MIDI status for note-off on the first channel. The note number was kept from the
    // note-on, because the event itself has left the ring by now.
    off.fStatus = 0x80;
    off.fData1 = static_cast<uint8_t>(fNoteOffNote);
    off.fData2 = 1;
    if (fMidiOut.size() < fMidiOut.capacity()) fMidiOut.push_back(off);
}

// A pending note-off, or (while enabled, when the rings move) a note-on still in the ring.
bool cTransientTrigBlock::eventsUnderWay() noexcept {
    if (fNoteOffCountdown != 0) return true;
    // While bypassed the rings stand still, so an event inside them would not get out and counting
    // it would keep the block awake for good.
    if (!enabled()) return false;
    const int32_t length = fEventRing.getLength();
    for (int32_t k = 0; k < length; ++k)
        if (isTrigger(k)) return true;
    return false;
}

pBlock createTransientTrigBlock(const cCreateArguments& iArgs) {
    return createBlockOf<cTransientTrigBlock>(
        iArgs, "Block::pBlock Block::createTransientTrigBlock(const Block::cCreateArguments &)");
}

} // namespace Block
