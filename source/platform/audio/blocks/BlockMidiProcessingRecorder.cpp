// The MIDI recorder block: hands on the MIDI it pulls and, while recording, pushes its channel
// messages into the store's MIDI scratch pad as deltas in ticks at 1920 per quarter note.
// Recording starts by hand ("RecordingMidi") or, armed ("AutoRecordMidi"), at the first
// note-on, counted from the start of the host's current bar.
#include "BlockLimits.h"
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelMIDIUtils.h"
#include "ModelSyncedParameters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Block {

namespace {

constexpr const char* kNoStore = "cMidiRecorder: no model store";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kMaxDeltaTicks = (1 << 28) - 1;
constexpr float kOn = 0.5f;
constexpr double kBarLineWindow = 0.2;  // quarter notes before a bar line that start the next bar
constexpr float kDefaultTempo = 120.0f;

bool isOn(float iValue) { return iValue > kOn; }

// A sample count as an integer within the batch clock's range (truncated; not finite: 0).
int64_t clockSamples(double iSamples) {
    if (!std::isfinite(iSamples)) return 0;
    return static_cast<int64_t>(std::clamp(iSamples, -static_cast<double>(kBatchTimeModulo),
                                           static_cast<double>(kBatchTimeModulo)));
}

class cMidiRecorderBlock final : public abcBlock {
public:
    explicit cMidiRecorderBlock(const cCreateArguments& iArgs);

    void prepare(float iSampleRate) override;
    void process(int32_t, cAudioBatchBuffer&) override {}
    // audio thread: records one batch and hands on the input's events; a second pull of the
    // same batch gets none.
    void processMidi(int32_t iPort, cMidiBatchBuffer& ioBatch) override;
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t iBatchTime) override { wakeOutput(fOutputConnection, iBatchTime); }

private:
    float value(int32_t iId, float iDefault) const noexcept;
    // The host tempo for the arithmetic: 120 when missing, not finite, or 0 and below.
    double tempo() const noexcept;
    // audio thread: deltas count from iTime (batch clock) on, the fraction from 0.
    void setReference(int64_t iTime) noexcept {
        fReferenceTime = iTime;
        fTickFraction = 0.0;
        fClockWrapped = false;
    }
    // audio thread: the reference at the start of the host's bar (or the next one).
    void alignToBar(int32_t iBatchTime, const cMidiBatchBuffer& iBatch) noexcept;

    Model::pStore fStore;
    cConnection fInputConnection;
    cConnection* fInputConnectionSlot = &fInputConnection;
    cConnection* fOutputConnection = nullptr;
    Model::pMidiScratchPad fScratchPad;
    int32_t fRecordingId = -1;
    int32_t fAutoRecordId = -1;
    int32_t fResetId = -1;
    int32_t fHostTempoId = -1;
    int32_t fHostIsPlayingId = -1;
    int32_t fResyncBeatPositionId = -1;
    int32_t fResyncTimeStampId = -1;
    int32_t fTimeSignRatioId = -1;
    float fSampleRate = kDefaultSampleRate;
    int32_t fLastBatchTime = -1;
    int64_t fReferenceTime = 0;  // batch clock; one clock period below 0 for a stamp before a wrap
    double fTickFraction = 0.0;
    bool fClockWrapped = false;  // the batch clock went round since the reference was set
    bool fWasRecording = false;
    bool fRecordOnlyWhilePlaying = false;
};

cMidiRecorderBlock::cMidiRecorderBlock(const cCreateArguments& iArgs)
    : abcBlock(iArgs), fStore(iArgs.fModel), fInputConnection(nullptr, -1, nullptr, -1, true) {
    if (!fStore) MARZEL_THROW(std::runtime_error(kNoStore));
    fScratchPad = fStore->getMidiScratchPad();
    fPortManager->registerPort(&fInputConnectionSlot, "inMidi", kInPort, 0);
    fPortManager->registerPort(&fOutputConnection, "outMidi", kOutPort, 0);
    fRecordOnlyWhilePlaying = fArgs.fArgString == "recOnlyOnHostIsPlaying";
    fRecordingId = Model::getOrCreate(fStore, "RecordingMidi", 0.0f, false);
    fAutoRecordId = Model::getOrCreate(fStore, "AutoRecordMidi", 0.0f, false);
    fResetId = Model::getOrCreate(fStore, "ResetMidiRecording", 0.0f, false);
    fResyncBeatPositionId = Model::getOrCreate(fStore, "HostResyncBeatPosition", 0.0f, false);
    fTimeSignRatioId = Model::getOrCreate(fStore, "HostTimeSignRatio", 1.0f, false);
    fHostTempoId = fStore->nameToId("HostTempo");
    fHostIsPlayingId = fStore->nameToId("HostIsPlaying");
    fResyncTimeStampId = fStore->nameToId("HostResyncTimeStamp");
}

void cMidiRecorderBlock::prepare(float iSampleRate) {
    if (std::isfinite(iSampleRate) && iSampleRate > 0.0f) fSampleRate = iSampleRate;
    fWasRecording = false;
}

// An object's value: iDefault when the store has no such object (or a bad id) or the value
// is not finite.
float cMidiRecorderBlock::value(int32_t iId, float iDefault) const noexcept {
    if (iId == -1) return iDefault;
    const float v = fStore->getFloat(iId);
    return std::isfinite(v) ? v : iDefault;
}

double cMidiRecorderBlock::tempo() const noexcept {
    const float t = value(fHostTempoId, kDefaultTempo);
    return t > 0.0f ? t : kDefaultTempo;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiRecorderBlock::alignToBar(int32_t iBatchTime, const cMidiBatchBuffer& iBatch) noexcept {
    const int64_t stamp = syncedParamToInt(value(fResyncTimeStampId, 0.0f), 0);
    setReference(stamp > static_cast<int64_t>(iBatchTime) + kBatchFrames ? stamp - kBatchTimeModulo : stamp);
    const double beat = value(fResyncBeatPositionId, 0.0f);
    const float ratio = value(fTimeSignRatioId, 1.0f);
    const double barLength = (ratio > 0.0f ? ratio : 1.0f) * 4.0;
    const double bars = std::trunc(beat / barLength);
    const double inBar = beat - std::floor(bars * barLength);
    const auto samplesPerQuarter = static_cast<float>(static_cast<double>(fSampleRate) * 60.0 / tempo());
    fReferenceTime -= clockSamples(inBar * samplesPerQuarter);
    const int64_t barSamples = clockSamples(barLength * samplesPerQuarter);
    if (inBar > barLength - kBarLineWindow && iBatch.fNumEvents > 0 &&
        static_cast<int64_t>(iBatchTime) - fReferenceTime + iBatch.fEvents[0].fSampleOffset >= barSamples)
        fReferenceTime += barSamples;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiRecorderBlock::processMidi(int32_t, cMidiBatchBuffer& ioBatch) {
    const int32_t now = ioBatch.fBatchTime;
    ioBatch.fEvents = nullptr;
    ioBatch.fNumEvents = 0;
    if (now == fLastBatchTime) return;
    if (fLastBatchTime != -1 && now < fLastBatchTime) fClockWrapped = true;
    fLastBatchTime = now;

    if (isOn(value(fResetId, 0.0f))) {
        fScratchPad->clear();
        setFloatObject(*fStore, fResetId, 0.0f);
        setFloatObject(*fStore, fRecordingId, 0.0f);
    }
    const bool recording = isOn(value(fRecordingId, 0.0f));
    const bool armed = isOn(value(fAutoRecordId, 0.0f));
    const bool hostPlaying = isOn(value(fHostIsPlayingId, 0.0f));
    if (recording != fWasRecording) {
        if (recording) setReference(now);
        fWasRecording = recording;
    }
    if (fInputConnection.fAwake) {
        if (fInputConnection.fFrom != nullptr) fInputConnection.fFrom->processMidi(fInputConnection.fFromPort, ioBatch);
        fInputConnection.fAwake = false;
    }

    bool autoStarted = false;
    if (!recording) {
        bool noteOn = false;
        for (int32_t i = 0; i < ioBatch.fNumEvents && !noteOn; ++i) noteOn = (ioBatch.fEvents[i].fStatus & 0xF0) == 0x90;
        if (!armed || (fRecordOnlyWhilePlaying && !hostPlaying) || !noteOn) {
            fTickFraction = 0.0;
            return;
        }
        fScratchPad->clear();
        fWasRecording = true;
        setFloatObject(*fStore, fRecordingId, 1.0f);
        alignToBar(now, ioBatch);
        autoStarted = true;
    }

    const double ticksPerSample = tempo() / 60.0 * kSequencerTicksPerQuarterNote / fSampleRate;
    for (int32_t i = 0; i < ioBatch.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = ioBatch.fEvents[i];
        if (!isChannelStatus(event.fStatus)) continue;  // system messages are not recorded
        const int64_t at = static_cast<int64_t>(now) + event.fSampleOffset;
        int64_t delta = at - fReferenceTime;
        if (autoStarted) {
            if (delta < 0) continue;  // before the bar the recording starts at
            autoStarted = false;
        } else if (delta < 0 && fClockWrapped) {
            delta += kBatchTimeModulo;
        } else if (delta < 0) {
            // An event the batch lists after a later one (a player's resets at offset -1
            // follow its input): 0 ticks, the fraction keeping the difference.
            delta = std::max<int64_t>(delta, -kBatchFrames);
        }
        const double x = static_cast<double>(delta) * ticksPerSample + fTickFraction;
        const double rounded = std::trunc(x + 0.5);
        const double ticks = std::clamp(rounded, 0.0, static_cast<double>(kMaxDeltaTicks));
        fTickFraction = x - std::max(rounded, 0.0);
        Model::cMidiFileEvent record;
        record.fTime = static_cast<int32_t>(ticks);
        record.fStatus = event.fStatus;
        record.fData1 = event.fData1;
        record.fData2 = event.fData2;
        fScratchPad->pushEvent(record);  // a full pad loses the event; recording goes on
        fReferenceTime = at;
        fClockWrapped = false;
    }
}

} // namespace

pBlock createMidiRecorderBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiRecorderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiRecorderBlock>(iArgs);
}

} // namespace Block
