// The transient trigger block ("cTransientTrig"): turns the hits of an audio signal into MIDI
// notes. Every batch it conditions its input, measures how sharply the level rises, gates it
// against a floor and, on a rising edge of the decision, writes a note-on into an event ring.
// Halfway along the ring the event's timing, duplicates, velocity, clusters and retriggers
// are corrected; at its end the note leaves on "outMidi" with its note-off, beside the input
// audio delayed as long on "out". A display pass condenses the rings into three model queues.
// Every hit is printed from its trigger batch on; the finished print classifies its event
// against up to four targets (a match may give it the target's note, a reject target
// suppresses it). Targets are set from the last print, cleared, reloaded from the model,
// looked up from a display point, and target 1 with a gain quote is learned from the loudest
// of eight hits.
// Threads: construction on the graph thread; prepare, process, processMidi, drive and the
// model reactions (through the engine's first queued handle) on the audio thread.
#pragma once

#include "BlockSystem.h"
#include "FixedDelayLineBase.h"
#include "Model.h"
#include "PlugWrap.h"
#include "SpectralFingerprintMaker.h"

#include <cstdint>
#include <vector>

namespace Block {

// A ring read by slot: slot k is the current position minus k (wrapped), so slot 0 holds the
// oldest element (the one the next push overwrites) and slot k the element pushed k pushes ago.
template <typename T>
class cSlotRing : public cFixedDelayLineBase<T> {
public:
    // audio thread: the element in slot iSlot (any iSlot >= 0, taken modulo the length).
    T& slot(int32_t iSlot) noexcept {
        const int32_t length = this->fLength > 0 ? this->fLength : 1;
        int32_t index = static_cast<int32_t>(this->fCurrent - this->fBuffer) - iSlot % length;
        if (index < 0) index += length;
        return this->fBuffer[index];
    }
    // audio thread: writes at the current position and advances.
    void push(const T& iValue) noexcept {
        if (this->fCurrent == nullptr) return;
        *this->fCurrent = iValue;
        this->advance();
    }
};

class cTransientTrigBlock final : public abcBlock, public Model::iObserver {
public:
    // Event statuses while an event waits in the ring.
    static constexpr uint8_t kUnclassified = 0x90;
    static constexpr uint8_t kMatched = 0x08;
    static constexpr uint8_t kRejected = 0x04;
    static constexpr uint8_t kNoMatch = 0x02;
    static constexpr uint8_t kNoRejectMatch = 0x01;
    static constexpr uint8_t kDecayed = 0x10;
    // Marks in an event's further byte.
    static constexpr uint8_t kMarkExamined = 0x01;
    static constexpr uint8_t kMarkTargetNote = 0x04;

    static constexpr int32_t kTargets = 4;
    static constexpr int32_t kMakers = 3;
    static constexpr int32_t kMaxWindowSize = 65536;
    static constexpr int32_t kHistoryLength = 8;  // prints that learning chooses from

    // Raises the argument parser's error for a string it refuses.
    explicit cTransientTrigBlock(const cCreateArguments& iArgs);
    // The drive entry and every listener go before the members they reach.
    ~cTransientTrigBlock() override;

    void prepare(float iSampleRate) override;
    // audio thread: the delayed input of the batch (a second call in a batch copies it again).
    void process(int32_t iPort, cAudioBatchBuffer& ioBuffer) override;
    // audio thread: the note events of the batch.
    void processMidi(int32_t iPort, cMidiBatchBuffer& ioBuffer) override;
    // audio thread: works the batch and wakes the MIDI consumer when events leave.
    void drive(int32_t iBatchTime) override;
    void wakeUp(int32_t, int32_t) override {}
    // audio thread (the engine's first handle, flushed before the drivers).
    void objectChanged(int32_t iId, int32_t iUserId) override;
    // audio thread: the delayed audio, the detector, the prints under way (and their
    // decimators) and the events waiting in the rings forget the input; the block sleeps
    // until the next sounding batch.
    // A note already sent still gets its note-off. Targets, the last print, learning and the
    // editor's queues stay.
    void restart() noexcept override;

    // What the rate and settings made of the block, for tests and the editor's diagnostics.
    struct cTimings {
        float batchRate;
        int32_t tickDivider, noteLength, minDelay, maxDelay, midiDelay, audioDelay;
        int32_t samplesPerPoint, printBatches, channels, windowSize, inhibitCountdown;
        float decayFactor, hpCutoff;  // the high-pass cut-off in cycles per sample
        bool asleep;
    };
    cTimings timings() const noexcept;
    // True when at least one target is valid and enabled with exactly 1, and every such target
    // is a reject target.
    bool hasOnlyRejectFFTTargets() const noexcept;
    // Test seam: the first measure's start counter, as if the last crossing lay that far back.
    void setTrigStartForTest(int32_t iStart) noexcept { fLatestValidTrigStart = iStart; }
    int32_t trigStartForTest() const noexcept { return fLatestValidTrigStart; }

private:
    struct cEventCorrection;

    // audio thread
    void processInternal(int32_t iBatchTime) noexcept;
    void work(int32_t iBatchTime);
    void detect(int32_t iBatchTime);
    void conditionBatch(float& oInputPeak, float& oGainedPeak) noexcept;
    void firstOnsetMeasure() noexcept;
    void secondOnsetMeasure() noexcept;
    void feedPrints() noexcept;
    void finishPrint(cSpectralFingerprintMaker& ioMaker) noexcept;
    PlugWrap::cMidiEvent* eventOfTag(int32_t iTag) noexcept;
    int32_t bestMatch(float& ioBest, bool& oTookPart) const noexcept;
    bool takesPart(int32_t iTarget) const noexcept;
    bool isRejectTarget(int32_t iTarget) const noexcept;
    // "AutoLearnFingerprintAndGain" is exactly 1.
    bool learning() const noexcept { return static_cast<float>(fAutoLearn) == 1.0f; }
    // "Enable" is 0.5 or above (not a number counts as on).
    bool enabled() const noexcept;
    bool eventsUnderWay() noexcept;
    void appendNoteOff(int32_t iOffset) noexcept;
    int32_t countTrigger() noexcept;
    void showBands(const Model::cArray& iArray, const cSpectralFingerprint& iPrint) noexcept;
    void setTarget(int32_t iTarget) noexcept;
    void clearTarget(int32_t iTarget) noexcept;
    void reloadTarget(int32_t iTarget) noexcept;
    void lookUp(float iPoint) noexcept;
    void learn() noexcept;
    void learnGainQuote() noexcept;
    void updateDelays() noexcept;
    void correctAtMidpoint() noexcept;
    void collapse(int32_t& ioPos, int32_t iHoldBatches) noexcept;
    void decayRetriggers(int32_t iHalf) noexcept;
    void examineTrigger(int32_t iSlot, int32_t iReach) noexcept;
    void displayPass() noexcept;
    void handOverAudio(int32_t iBatchTime) noexcept;
    void sendEvents(int32_t iBatchTime) noexcept;
    void setHighPass() noexcept;
    void updatePointLength() noexcept;
    void checkDetectorFinite() noexcept;
    int32_t batchesOf(float iLatency, int32_t* oSamples = nullptr) const noexcept;
    bool isTrigger(int32_t iSlot) noexcept;

    // parameter views
    Model::cFloatWrap fMsPerPointParam, fEnable, fNewTrigAlgo, fSense, fHold, fFloor, fNoiseFloor;
    Model::cFloatWrap fDbScaling, fCurveResponse, fLatency, fTimeOffset, fShowTransientEnv, fInputGain;
    Model::cFloatWrap fShowDecayCurve, fRetrigDecayTime, fAutoLearn, fGainNormQuote, fLearnProgress;
    Model::cFloatWrap fNoteVelHi, fNoteVelLo, fNoteVelResponse, fEnableNoteMapping, fFingerprintReject;
    Model::cFloatWrap fHPEnable, fHPBoost, fOutAudioGain, fSrcOutGain, fStoreCurves, fDbScaleEnvCurve;
    Model::cFloatWrap fTrigSampleOffset, fAllowCollapse, fDisableOffsetCorrection, fDisableDecay;
    Model::cFloatWrap fSetTarget[kTargets], fClearTarget[kTargets], fRejectTarget[kTargets];
    Model::cFloatWrap fEnableTarget[kTargets], fTargetValid[kTargets], fTargetTriggered[kTargets];
    Model::cFloatWrap fTargetNote[kTargets];
    Model::cFloatWrap fMatchTooLow, fDefaultNote, fSplitEnable, fSecondaryNote, fSplitCrossing;
    Model::cFloatWrap fLastFromHistory, fLastValue, fNonSilenceTick;
    Model::cArray fTargetArray[kTargets];
    Model::cArray fLastPrintArray;
    Model::cCircularQueue fPeakQueueL, fPeakQueueR, fPeakQueueTrig;
    bool fQueuesUsable = false;  // every id of the three queues exists

    // ids of the raw objects
    int32_t fHPFreqId = -1, fSteerId = -1, fBalanceId = -1, fTimeDivideId = -1, fAutoLearnId = -1;
    int32_t fLastFromHistoryId = -1, fGuiFeedbackId = -1, fNumInChannelsId = -1;
    int32_t fSetTargetId[kTargets] = {-1, -1, -1, -1}, fClearTargetId[kTargets] = {-1, -1, -1, -1};

    // rate and timing
    float fSampleRate = 44100.0f, fInvSampleRate = 1.0f / 44100.0f, fBatchRate = 44100.0f / 64.0f;
    int32_t fTickDivider = 1, fBatchCounter = 0;
    int32_t fNoteLength = 1, fPrintBatches = 16, fMinDelay = 16, fMaxDelay = 16, fMidiDelay = -1;
    int32_t fSamplesPerPoint = 512, fPointCountdown = 512, fLastDisplayTag = 0;
    float fMsPerPoint = 0.0f;
    const float fMaxLatency = 0.1f, fTimeOffsetUnit = 0.024f, fHoldMin = 0.01f, fHoldMax = 0.1f;

    // connections and buffers
    cConnection fInConnection;
    cConnection* fInSlot = &fInConnection;
    cConnection fOutConnection;
    cConnection* fOutSlot = &fOutConnection;
    cConnection* fOutMidiSlot = nullptr;
    cAudioBatchBuffer fWorkBuffer;
    std::vector<PlugWrap::cMidiEvent> fMidiOut;
    int32_t fChannels = 2;
    int32_t fWindowSize = 1;
    int32_t fLastBatchTime = -1;
    bool fBusy = false;  // pulling the input: a feedback path back here gets silence

    // sleep
    bool fAsleep = false;
    int32_t fSilentCountdown = 0;

    // detector
    bool fReset = true, fPrevTrigger = false, fHoldActive = false;
    int32_t fInhibitCountdown = 0;
    float fFastCoef = 0.0f, fFastDecay = 0.0f, fFastState = 0.0f;
    float fSlowCoef = 0.0f, fSlowDecay = 0.0f, fSlowState = 0.0f;
    float fRiseSlowCoef = 0.0f, fRiseFastCoef = 0.0f, fFallCoef = 0.0f;
    float fRiseState[4] = {};
    float fHighPass[2][4] = {};  // per channel: low, band, high, input minus damped band
    float fHPCutoff = -1.0f, fHPMaxCutoff = 0.45f, fHPDamping = 1.0f, fHPDampingLimit = 2.0f;
    float fHPFrequency = 0.0f, fHPEffectiveDamping = 1.0f;
    float fXOut = 0.0f, fEnvCurve2Prev = 0.0f;
    int32_t fLatestValidTrigStart = 0;
    float fDecayFactor = 0.0f;
    std::vector<float> fEnvelope;

    // the batch's results
    PlugWrap::cMidiEvent fBatchEvent;
    float fInputPeak = 0.0f, fOnsetPeak = 0.0f, fTriggerLevel = 0.0f;
    int32_t fPeakIndex = 0;
    bool fGateOpen = false;

    // prints
    int32_t fMakerBusy[kMakers] = {};
    cSpectralFingerprintMaker fMaker[kMakers];
    cSpectralFingerprint fTarget[kTargets];
    cSpectralFingerprint fLastPrint;
    cSlotRing<cSpectralFingerprint> fPrintRing;     // the last prints (window size), for look-up
    cSlotRing<cSpectralFingerprint> fPrintHistory;  // prints collected while learning
    int32_t fTriggerCounter = 0;                     // counts matches for the editor

    // learning
    bool fLearnActive = false, fLearnCollect = false;
    int32_t fLearnBatches = 1, fLearnCountdown = 0;
    std::vector<float> fPeakScratch;  // the display peaks, window size

    // the delayed rings
    cConstructingFixedDelayLine<cAudioBatchBuffer> fAudioDelay;
    cSlotRing<PlugWrap::cMidiEvent> fEventRing;
    cSlotRing<int32_t> fTagRing;
    cSlotRing<float> fInputPeakRing, fOnsetRing, fTriggerLevelRing;
    std::vector<int32_t> fDisplayTags;
    int32_t fDisplayTagWrite = 0;

    // output
    int32_t fNoteOffCountdown = 0, fNoteOffNote = 0, fNoteOffOffset = 0;
};

} // namespace Block
