// The MIDI player block: plays the sequence of its current slot from the model, driven once
// per batch by the drive manager whether or not anything pulls it; passes its input on,
// sends events injected through the model once, and on every change of "Play" resets the
// channels (and, on a stop, restores the controllers its input set).
#include "AESequencer.h"
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "ModelSyncedParameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Block {

namespace {

constexpr const char* kNoStore = "cMidiPlayer: no model store";
constexpr int32_t kDriverBase = 80001;
// Parameter listeners carry the parameter index, 0 or more, as user id, so -1 lets objectChanged
// tell this block's own listeners apart.
constexpr int32_t kOwnListener = -1;          // user id of the events and host listeners
constexpr int32_t kHostPollBatches = 70;      // the host position is taken over at least this often
// The events objects hold raw cTQSequencerEvent records as string bytes. Sizes are divided by
// this, so a partial record at the end is ignored.
constexpr int32_t kRecordBytes = static_cast<int32_t>(sizeof(cTQSequencerEvent));
constexpr int32_t kSlotReadAttempts = 3;      // reads of an events object that changes meanwhile
// Lies above the MIDI data range of 0 to 127, so it does not collide with a regular controller
// value.
constexpr uint8_t kNothingSeen = 255;
// The bytes of fInputControllers that follow the 128 controller values: two for pitch bend, then
// one for channel pressure, 131 in all.
constexpr int32_t kPitchBendByte = 128;       // and 129
constexpr int32_t kPressureByte = 130;
constexpr int32_t kControllerBytes = 131;

// Each number is at once the parameter index, the position in fObjectIds and the user id that
// paramChanged receives, so the order has to agree in all three uses.
enum : int32_t { kPlay = 0, kSynced, kUseHostTempo, kLooped, kPosition, kCurrentSlot, kTempoBPM, kLengthPPQ,
                 kHandlesMidiIn, kParamCount };

// Model changes arrive inside flushParams: the notices clear fTransportRead, fSlotsLoaded,
// fSlotLoaded or fHostTransportRead, and the same batch then lets the sequencer read again what
// was cleared. The sequencer calls back into this block for transport and slot data and hands its
// output to PushMIDIMessage.
class cMidiPlayerBlock final : public abcMidiFilter, public iModelTransfer, public abcModelSyncedParameters {
public:
    explicit cMidiPlayerBlock(const cCreateArguments& iArgs);
    // The drive entry and the listeners go before any member does.
    ~cMidiPlayerBlock() override { withdrawRegistrations(); }

    void prepare(float iSampleRate) override;
    // audio thread: runs the batch once (as a pull would) and wakes the output when it has events.
    void drive(int32_t iBatchTime) override;
    // audio thread: one batch.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;
    // audio thread (the block's own flush): events objects, injected events and host changes;
    // everything else goes to the parameter base.
    void objectChanged(int32_t iId, int32_t iUserId) override;
    void paramChanged(int32_t iUserId, eModelSyncedParametersType iType, int32_t iId) override;
    void INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                     int32_t* oType, float* oDefault) override;

    void GetSequencerTransport(cTQSequencerTransport& oTransport) override;
    void GetSequencerData(int32_t iSlot, cTQSequencerData& oData) override;
    void UpdateSequencerTransport(const cTQSequencerTransport& iTransport) override;
    void PushMIDIMessage(const PlugWrap::cMidiEvent& iEvent) override { emit(iEvent); }

private:
    // audio thread: at most the reserve of the slot's events, the rest cut off and reported.
    void loadSlot(int32_t iSlot) noexcept;
    // audio thread: takes the records of "EventsInjected" into the batch's reserve and empties it.
    void takeInjectedEvents() noexcept;
    void sendResets() noexcept;
    void noteInput(const PlugWrap::cMidiEvent& iEvent) noexcept;
    int32_t currentSlotIndex() const noexcept;
    float hostValue(int32_t iId, float iDefault) const noexcept;

    Model::pStore fStore;
    cAESequencer fSequencer;
    float fSampleRate = 0.0f;  // silent until prepared
    bool fPlay = false;
    bool fSynced = false;
    bool fUseHostTempo = false;
    bool fLooped = true;
    float fPosition = 0.0f;
    float fCurrentSlot = 1.0f;
    int32_t fNumSlots = 1;
    float fTempoBPM = 120.0f;
    float fLengthPPQ = 0.0f;
    bool fHandlesMidiIn = false;
    // Tells per slot whether fSlotEvents matches the model object. fSlotsLoaded is a separate
    // matter: whether the sequencer has fetched its slot data since the last change.
    std::vector<bool> fSlotLoaded;
    std::vector<int32_t> fEventObjectIds;
    std::vector<std::vector<cTQSequencerEvent>> fSlotEvents;  // each with its reserve, never more
    int32_t fEventsInjectedId = -1;
    std::vector<cTQSequencerEvent> fInjectedEvents;            // the batch's reserve, never more
    int32_t fSequencerPPQId = -1;
    int32_t fTimeSignId = -1;
    bool fTransportRead = false;
    bool fSlotsLoaded = false;
    int32_t fHostTempoId = -1;
    int32_t fHostIsPlayingId = -1;
    int32_t fHostPositionId = -1;
    int32_t fHostFirstBeatOffsetId = -1;
    bool fHostTransportRead = false;
    uint32_t fBatchCount = 0;
    int32_t fDriveKey = -1;
    uint8_t fInputControllers[kMidiChannels][kControllerBytes];
    bool fConstructed = false;  // resets are sent from the first batch on, not while binding
    // Both report texts are formatted in the constructor, so the audio thread can report an
    // overflow without building a string.
    char fSlotCutText[256];
    char fInjectedDropText[256];
};

cMidiPlayerBlock::cMidiPlayerBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs.fModel, iArgs.fModelPrefix, kParamCount),
      fStore(iArgs.fModel) {
    if (!fStore) MARZEL_THROW(std::runtime_error(kNoStore));
    std::memset(fInputControllers, kNothingSeen, sizeof(fInputControllers));
    std::snprintf(fSlotCutText, sizeof(fSlotCutText), "%s: a sequence of more than %d events is cut off there",
                  getPath().c_str(), static_cast<int>(kMidiPlayerSlotEvents));
    std::snprintf(fInjectedDropText, sizeof(fInjectedDropText),
                  "%s: injected MIDI events dropped (more than %d in one batch)", getPath().c_str(),
                  static_cast<int>(kMidiPlayerInjectedEvents));
    // Binds the parameters first, because the code below already uses fCurrentSlot, fHandlesMidiIn
    // and fObjectIds.
    paramInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet);

    const int32_t numSlotsId = fStore->nameToId((fPrefix + "NumSlots").c_str());
    // The slot count is read here once and sizes the slot vectors. Without a NumSlots object it
    // stays 1, and the clamp keeps at least one slot, on which currentSlotIndex and the clock
    // set-up below rely.
    if (numSlotsId != -1)
        fNumSlots = std::clamp(syncedParamToInt(fStore->getFloat(numSlotsId), 1), 1, kMidiPlayerMaxSlots);
    fSlotLoaded.assign(static_cast<size_t>(fNumSlots), false);
    fEventObjectIds.resize(static_cast<size_t>(fNumSlots));
    fSlotEvents.resize(static_cast<size_t>(fNumSlots));
    for (int32_t k = 0; k < fNumSlots; ++k) {
        // The whole reserve is taken here because loadSlot later resizes the vector on the audio
        // thread, where growing past the capacity would allocate.
        fSlotEvents[static_cast<size_t>(k)].reserve(static_cast<size_t>(kMidiPlayerSlotEvents));
        const std::string name = fPrefix + "Events_" + std::to_string(k + 1);
        const int32_t id = Model::getOrCreateString(fStore, name.c_str(), nullptr, 0);
        fEventObjectIds[static_cast<size_t>(k)] = id;
        addModelListener(fObserverHandle, id, kOwnListener, nullptr);
    }

    fInjectedEvents.reserve(static_cast<size_t>(kMidiPlayerInjectedEvents));
    fEventsInjectedId = Model::getOrCreateString(fStore, (fPrefix + "EventsInjected").c_str(), nullptr, 0);
    addModelListener(fObserverHandle, fEventsInjectedId, kOwnListener, nullptr);
    fSequencerPPQId = Model::getOrCreate(fStore, (fPrefix + "SequencerPPQ").c_str(), 0.0f, false);
    setFloatObject(*fStore, fSequencerPPQId, static_cast<float>(kSequencerTicksPerQuarterNote));
    fTimeSignId = Model::getOrCreateString(fStore, (fPrefix + "TimeSign").c_str(), nullptr, 0);
    Model::getOrCreate(fStore, (fPrefix + "Position.AudioToGui").c_str(), 1.0f, false);

    // The host objects are looked up, not created; an id of -1 makes hostValue return its default.
    // Only tempo and play state get listeners, so position and first beat offset are picked up by
    // the regular poll.
    fHostTempoId = fStore->nameToId("HostTempo");
    fHostIsPlayingId = fStore->nameToId("HostIsPlaying");
    fHostFirstBeatOffsetId = fStore->nameToId("HostFirstBeatOffset");
    fHostPositionId = fStore->nameToId("HostPosition");
    for (const int32_t id : {fHostTempoId, fHostIsPlayingId})
        if (id != -1) addModelListener(fObserverHandle, id, kOwnListener, nullptr);

    fSequencer.Init(this, fNumSlots, currentSlotIndex());
    if (!fHandlesMidiIn) fIgnoreInput = true;
    // With this argument the block becomes a clock source: the first slot gets a single 0xF8
    // (timing clock) event at the default time of a new record, and Play is switched on.
    if (fArgs.fArgString == "MidiClock") {
        cTQSequencerEvent clock;
        clock.fStatus = 0xF8;
        fStore->setString(fEventObjectIds[0], reinterpret_cast<const char*>(&clock), kRecordBytes);
        setFloatObject(*fStore, fObjectIds[kPlay], 1.0f);
    }
    fConstructed = true;
    // Comes last because the drive manager may call drive once the block is registered, and drive
    // needs the slots and the sequencer set up.
    fDriveKey = registerAsDriver(kDriverBase);
}

void cMidiPlayerBlock::INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue,
                                                   const void* iValue, int32_t* oType, float* oDefault) {
    switch (iIndex) {
    case kPlay: serveSyncedParam(fPlay, "Play", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kSynced: serveSyncedParam(fSynced, "Synced", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kUseHostTempo:
        serveSyncedParam(fUseHostTempo, "UseHostTempo", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kLooped: serveSyncedParam(fLooped, "Looped", 1.0f, oName, oValue, iValue, oType, oDefault); break;
    case kPosition: serveSyncedParam(fPosition, "Position", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kCurrentSlot:
        serveSyncedParam(fCurrentSlot, "CurrentSlot", 1.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kTempoBPM: serveSyncedParam(fTempoBPM, "TempoBPM", 120.0f, oName, oValue, iValue, oType, oDefault); break;
    case kLengthPPQ: serveSyncedParam(fLengthPPQ, "LengthPPQ", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kHandlesMidiIn:
        serveSyncedParam(fHandlesMidiIn, "HandlesMidiIn", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    default: break;
    }
}

void cMidiPlayerBlock::prepare(float iSampleRate) {
    abcMidiFilter::prepare(iSampleRate);
    fSampleRate = iSampleRate;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::drive(int32_t iBatchTime) {
    // If a pull has already run this batch, its events are out; running it again would advance the
    // sequencer twice for the same stretch of time.
    if (iBatchTime == fLastBatchTime) return;
    cMidiBatchBuffer output;
    output.fBatchTime = iBatchTime;
    processMidi(kFirstOutputPortId, output);
    if (output.fNumEvents > 0) wakeUp(0, iBatchTime);
}

int32_t cMidiPlayerBlock::currentSlotIndex() const noexcept {
    // CurrentSlot counts from 1, the vectors from 0. With 4 slots, values 0 and 1 both give index
    // 0, and 9 gives index 3.
    return std::clamp(syncedParamToInt(fCurrentSlot, 1), 1, fNumSlots) - 1;
}

// A host object's value: iDefault when the store has no such object or its value is not finite.
float cMidiPlayerBlock::hostValue(int32_t iId, float iDefault) const noexcept {
    if (iId == -1) return iDefault;
    const float value = fStore->getFloat(iId);
    return std::isfinite(value) ? value : iDefault;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::noteInput(const PlugWrap::cMidiEvent& iEvent) noexcept {
    if (!isChannelStatus(iEvent.fStatus)) return;
    uint8_t* stored = fInputControllers[iEvent.fStatus & 0x0F];
    switch (iEvent.fStatus & 0xF0) {
    case 0xB0:
        // The check keeps a malformed controller number from landing in the pitch bend and
        // pressure bytes or beyond the row.
        if (isDataByte(iEvent.fData1)) stored[iEvent.fData1] = iEvent.fData2;
        break;
    case 0xE0:
        stored[kPitchBendByte] = iEvent.fData1;
        stored[kPitchBendByte + 1] = iEvent.fData2;
        break;
    case 0xD0: stored[kPressureByte] = iEvent.fData1; break;
    default: break;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    ++fBatchCount;
    for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
        emit(iInput.fEvents[i]);
        noteInput(iInput.fEvents[i]);
    }
    // The notices handled in here clear the flags tested below, collect injected events and may
    // emit resets. Flushing before those tests lets a change take effect in this batch instead of
    // the next.
    flushParams();
    if (!fTransportRead) {
        fSequencer.ReadTransport();
        fTransportRead = true;
    }
    if (!fSlotsLoaded) {
        fSequencer.ReadSlots(currentSlotIndex());
        fSlotsLoaded = true;
    }
    // The first batch gets here through the flag. Later the poll every 70 batches catches a moved
    // host position, for which no listener exists.
    if (!fHostTransportRead || fBatchCount % kHostPollBatches == 0) {
        fSequencer.UpdateHostTransport(hostValue(fHostTempoId, kSequencerDefaultTempo),
                                       hostValue(fHostIsPlayingId, 0.0f) != 0.0f, false, 0, 0, false,
                                       syncedParamToInt(hostValue(fHostPositionId, 0.0f), 0),
                                       syncedParamToInt(hostValue(fHostFirstBeatOffsetId, 0.0f), 0));
        fHostTransportRead = true;
    }
    // These were gathered during the flush above. clear() keeps the capacity, so the next batch
    // can fill the vector again without allocating.
    for (const cTQSequencerEvent& event : fInjectedEvents)
        emit(makeMidiEvent(event.fTime, event.fStatus, event.fData1, event.fData2));
    fInjectedEvents.clear();
    fSequencer.DriveBatch(fSampleRate, kBatchFrames);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::objectChanged(int32_t iId, int32_t iUserId) {
    if (iUserId != kOwnListener) {
        abcModelSyncedParameters::objectChanged(iId, iUserId);
        return;
    }
    for (int32_t k = 0; k < fNumSlots; ++k) {
        if (fEventObjectIds[static_cast<size_t>(k)] != iId) continue;
        // Both flags are needed: this one makes GetSequencerData load the slot afresh, the next
        // one makes the sequencer ask for the data at all.
        fSlotLoaded[static_cast<size_t>(k)] = false;
        fSlotsLoaded = false;
    }
    if (iId == fEventsInjectedId) takeInjectedEvents();
    if (iId == fHostIsPlayingId || iId == fHostTempoId) fHostTransportRead = false;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::paramChanged(int32_t iUserId, eModelSyncedParametersType, int32_t) {
    switch (iUserId) {
    case kPlay:
        // serveSyncedParam has bound fPlay to the parameter, so sendResets tells a start from a
        // stop by reading fPlay.
        if (fConstructed) sendResets();
        fTransportRead = false;
        break;
    case kSynced:
    case kUseHostTempo:
    case kLooped:
    case kPosition: fTransportRead = false; break;
    // Tempo and length belong here and not with the transport, because GetSequencerData delivers
    // them together with a slot's events.
    case kCurrentSlot:
    case kTempoBPM:
    case kLengthPPQ:
    case kHandlesMidiIn: fSlotsLoaded = false; break;
    default: break;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::sendResets() noexcept {
    constexpr int32_t kAtOnce = -1;  // in front of everything else of the batch
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        const int32_t controller = 0xB0 | c;
        // A stop also sends controller 120 (all sound off), which cuts ringing notes. Start and
        // stop both send 123 (all notes off) and 121 (reset all controllers); the stored input
        // values follow after 121, which would otherwise undo them.
        if (!fPlay) emit(makeMidiEvent(kAtOnce, controller, 120, 0));
        emit(makeMidiEvent(kAtOnce, controller, 123, 0));
        emit(makeMidiEvent(kAtOnce, controller, 121, 0));
        if (fPlay) continue;
        uint8_t* stored = fInputControllers[c];
        for (int32_t n = 0; n < kMidiKeys; ++n) {
            if (stored[n] == kNothingSeen) continue;
            emit(makeMidiEvent(kAtOnce, controller, n, stored[n]));
            // Forgotten once restored, so a later stop sends a value again only if the input has
            // set it in the meantime.
            stored[n] = kNothingSeen;
        }
        if (stored[kPitchBendByte] != kNothingSeen)
            emit(makeMidiEvent(kAtOnce, 0xE0 | c, stored[kPitchBendByte], stored[kPitchBendByte + 1]));
        if (stored[kPressureByte] != kNothingSeen) emit(makeMidiEvent(kAtOnce, 0xD0 | c, stored[kPressureByte], 0));
        stored[kPitchBendByte] = stored[kPitchBendByte + 1] = stored[kPressureByte] = kNothingSeen;
    }
}

void cMidiPlayerBlock::GetSequencerTransport(cTQSequencerTransport& oTransport) {
    oTransport.play = fPlay;
    oTransport.synced = fSynced;
    oTransport.useHostTempo = fUseHostTempo;
    oTransport.looped = fLooped;
    oTransport.positionValid = true;
    oTransport.position = syncedParamToInt(fPosition, 0);
}

void cMidiPlayerBlock::UpdateSequencerTransport(const cTQSequencerTransport& iTransport) {
    setFloatObject(*fStore, fObjectIds[kPlay], iTransport.play ? 1.0f : 0.0f);
    setFloatObject(*fStore, fObjectIds[kSynced], iTransport.synced ? 1.0f : 0.0f);
    setFloatObject(*fStore, fObjectIds[kUseHostTempo], iTransport.useHostTempo ? 1.0f : 0.0f);
    setFloatObject(*fStore, fObjectIds[kLooped], iTransport.looped ? 1.0f : 0.0f);
    setFloatObject(*fStore, fObjectIds[kPosition], static_cast<float>(iTransport.position));
    // The flush delivers the notices of the five writes now, and paramChanged clears
    // fTransportRead for them. Setting the flag before the flush, or leaving the notices to the
    // next batch, would make the sequencer read back its own transport.
    flushParams();
    fTransportRead = true;  // our own writes ask for no re-read
}

void cMidiPlayerBlock::GetSequencerData(int32_t iSlot, cTQSequencerData& oData) {
    // Tempo and length are shared by the slots, so they are filled in even for a slot index out of
    // range, which gets no events.
    oData.fTempo = fTempoBPM;
    oData.fLength = syncedParamToInt(fLengthPPQ, 0);
    if (iSlot < 0 || iSlot >= fNumSlots) {
        oData.fEventCount = 0;
        oData.fEvents = nullptr;
        return;
    }
    if (!fSlotLoaded[static_cast<size_t>(iSlot)]) loadSlot(iSlot);
    std::vector<cTQSequencerEvent>& events = fSlotEvents[static_cast<size_t>(iSlot)];
    oData.fEventCount = static_cast<int32_t>(events.size());
    // Points into the slot's own vector. As that stays within its reserve the address holds, but
    // the contents change when loadSlot next runs for this slot.
    oData.fEvents = events.empty() ? nullptr : events.data();
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::loadSlot(int32_t iSlot) noexcept {
    std::vector<cTQSequencerEvent>& events = fSlotEvents[static_cast<size_t>(iSlot)];
    const int32_t id = fEventObjectIds[static_cast<size_t>(iSlot)];
    const auto room = static_cast<int32_t>(events.capacity());
    int32_t size = fStore->getStringSize(id);
    // The size is compared before and after the copy. If it differs, the object was written in
    // between and is read again with the new size, at most three times in all so that the audio
    // thread is not held up.
    for (int32_t attempt = 0; attempt < kSlotReadAttempts; ++attempt) {
        const int32_t wanted = std::min(size / kRecordBytes, room);
        events.resize(static_cast<size_t>(wanted));  // within the reserve
        // With nothing to read the store is not asked. Otherwise the request is a whole number of
        // records, cut to what the reserve can hold.
        const int32_t got =
            wanted == 0 ? 0 : fStore->getString(id, reinterpret_cast<char*>(events.data()), wanted * kRecordBytes);
        // Keeps just the records that were delivered: a shorter answer shrinks the vector, and a
        // negative result leaves it empty.
        events.resize(static_cast<size_t>(std::max(got, 0) / kRecordBytes));
        const int32_t now = fStore->getStringSize(id);
        if (now == size) break;
        size = now;  // written meanwhile: read the new value
    }
    if (size / kRecordBytes > room) Tavik::reportFromAudioThread(fSlotCutText, false);
    // Set even for an empty or cut-off sequence, so the slot is not read again until objectChanged
    // reports a new value.
    fSlotLoaded[static_cast<size_t>(iSlot)] = true;
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiPlayerBlock::takeInjectedEvents() noexcept {
    const int32_t size = fStore->getStringSize(fEventsInjectedId);
    if (size == 0) return;  // also the notice of our own emptying
    // New records go behind those already gathered, since more than one injection can arrive
    // before the batch emits them. With 10 held, the copy starts at element 10 and the room is the
    // capacity less 10.
    const auto held = static_cast<int32_t>(fInjectedEvents.size());
    const int32_t room = static_cast<int32_t>(fInjectedEvents.capacity()) - held;
    const int32_t wanted = std::min(size / kRecordBytes, room);
    if (wanted > 0) {
        fInjectedEvents.resize(static_cast<size_t>(held + wanted));
        const int32_t got = fStore->getString(fEventsInjectedId, reinterpret_cast<char*>(fInjectedEvents.data() + held),
                                              wanted * kRecordBytes);
        fInjectedEvents.resize(static_cast<size_t>(held + std::max(got, 0) / kRecordBytes));
    }
    if (size / kRecordBytes > room) Tavik::reportFromAudioThread(fInjectedDropText, false);
    // Emptying the object keeps the same events from being played again. Records that found no
    // room are discarded with it.
    fStore->setString(fEventsInjectedId, nullptr, 0);
}

} // namespace

pBlock createMidiPlayerBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiPlayerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiPlayerBlock>(iArgs);
}

} // namespace Block
