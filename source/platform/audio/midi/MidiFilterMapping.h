// E-drum and custom MIDI mapping filter: maps the notes and controllers of an electronic drum
// kit (or any custom layout) onto the master map, event by event and in place, and back.
// A key map names a stroke type; the stroke type gives the master-map note, the kit-piece
// slot whose velocity curve applies and a choke note. Hi-hat pedal moves also yield chick and
// splash notes through a sliding window of the pedal's rises and falls. Mapped events leave
// on channel 16. Settings arrive as indexed float parameters, the stroke types as CSV rows.
// Threads: one owner thread at a time (the audio thread inside a block, the message thread
// in the editor); GetStoredInfo from any thread (lock-free queue). Construction, the stroke
// table and AddStrokeType allocate; events, batches and SetParam do not.
#pragma once

#include "CSVParser.h"
#include "MarzelMIDIUtils.h"
#include "Model.h"
#include "PemLockFree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kMidiFilterMapFixedParams = 246;
constexpr int kMidiFilterMapMaxStrokeTypes = 128;  // parameter names exist for this many
constexpr int kMidiFilterMapKitPieceSlots = 18;
constexpr int kMidiFilterMapNameBytes = 35;  // buffer size of a parameter's internal name

// One processed event as the owner may read it back later.
struct cTQMidiFilterStoredInfo {
    uint8_t fStatus = 0;
    uint8_t fData1 = 0;
    uint8_t fData2 = 0;
};

struct TQMidiFilterSpaceTransformCoord {
    uint8_t x = 0;
    uint8_t y = 0;
};

// A transfer curve through its points, from (0, 0) to (maxValue, maxValue).
struct TQMidiFilterSpaceTransform {
    std::vector<TQMidiFilterSpaceTransformCoord> fCoords;
    uint8_t fReverseInput = 0;

    // The curve's output for x (inverse: input on y, output on x), clamped to 0 .. maxValue.
    uint8_t Transform(uint8_t iX, int iMaxValue, int iInverse) const;
};

// Rises and falls of one integer value within the last W time units. Time is handed in by
// addTime and applied before every read; the ring is allocated once, at construction, and
// not cleared: only entries written since are read, and half a megabyte cleared for every
// filter made is most of what making one costs.
class EventDeltaValuesOverTime {
public:
    static constexpr int32_t kMaxWindow = 49920;

    EventDeltaValuesOverTime();

    void addTime(int64_t iTime) noexcept;
    void ChangeValue(int32_t iValue) noexcept;
    // Drops every entry and sets W (at least 1, at most kMaxWindow).
    void setWindowLength(int32_t iLength) noexcept;
    int32_t getRises() noexcept;
    int32_t getFalls() noexcept;
    int32_t getWindowLength() const noexcept { return fWindowLength; }
    int32_t getCount() noexcept;

    void PassTimeInternal(int32_t iTime) noexcept;

private:
    struct cEntry {
        int32_t delta;
        int32_t value;
    };
    void update() noexcept;
    void dropAll() noexcept;
    int32_t newestValue() const noexcept;
    int32_t previousOfNewest() const noexcept;
    void countStep(int32_t iStep, int32_t iSign) noexcept;
    cEntry& at(int32_t iOffset) noexcept { return fRing[static_cast<size_t>((fHead + iOffset) % fRingModulus)]; }
    const cEntry& at(int32_t iOffset) const noexcept {
        return fRing[static_cast<size_t>((fHead + iOffset) % fRingModulus)];
    }

    int32_t fValue = 0;
    int32_t fMaxEntries = kMaxWindow;
    int32_t fWindowLength = kMaxWindow;
    int32_t fSinceLastChange = kMaxWindow;
    int64_t fPendingTime = 0;
    int32_t fHead = 0;
    int32_t fCount = 0;
    int32_t fRingModulus = kMaxWindow + 1;
    int32_t fRingSize = 65536;
    std::unique_ptr<cEntry[]> fRing;
    int32_t fRises = 0;
    int32_t fFalls = 0;
};

struct TQMidiFilterStrokeType {
    float fVelModifier = 0.5f;
    uint8_t fNote = 0;  // 128 or more: the stroke is dropped
    uint8_t fKitPieceSlot = 0;
    uint8_t fChokeNote = 0;
    uint8_t fChokeStyle = 0;  // 1: polyphonic aftertouch becomes the choke note
};

struct TQMidiFilterInstanceState {
    EventDeltaValuesOverTime fPedalWindow;
    int32_t fLastEventTime = -1;
    PemThreads::Queue<cTQMidiFilterStoredInfo> fInfoQueue{128};
    int32_t fHihatPosition = 0;
    int32_t fSnarePosition = 0;
    int32_t fRide1Position = 0;
    int32_t fRide2Position = 0;
    int32_t fSplashLatch = 0;
    int32_t fChickLatch = 0;
};

// Writes the name of parameter iIndex (0 .. 373) into oBuffer (kMidiFilterMapNameBytes);
// writes nothing for any other index.
void TQMidiFilterMap_GetInternalName(int iIndex, char* oBuffer);

class iTQSlimSlaveParamInterface {
public:
    virtual ~iTQSlimSlaveParamInterface() = default;
    virtual int GetParamCount() = 0;
    virtual void GetParamInternalName(int iIndex, char* oBuffer) = 0;
    // A value that is not finite is ignored.
    virtual void SetParam(int iIndex, float iValue) = 0;
};

class iTQMidiFilter : public iTQSlimSlaveParamInterface {
public:
    virtual void ProcessMidiEventsBegin(int iLength) = 0;
    virtual void ProcessMidiEventsEnd() = 0;
    // Maps one event in place; false: drop it. oGenerated: it became a note-on that the caller
    // ends with a note-off. iUpdateState runs the position follow-up.
    virtual bool ProcessMidiEvent(cTQSequencerEvent& ioEvent, bool& oGenerated, bool iUpdateState) = 0;
    virtual bool ProcessMidiEventInverse(cTQSequencerEvent& ioEvent) = 0;
    // Maps a list in place (erases dropped events, adds the note-offs of generated notes).
    // Allocates: not for the audio thread.
    virtual void ProcessMidiEventBatch(int iLength, std::vector<cTQSequencerEvent>& ioEvents, int iInverse) = 0;
};

class iTQMidiFilterEdrummingandCustomMapping : public iTQMidiFilter {
public:
    // Appends a stroke type (modifier 0.5, choke style 0); a slot outside 0 .. 17, or a table
    // that already holds kMidiFilterMapMaxStrokeTypes, adds nothing.
    virtual void AddStrokeType(int iNote, int iKitPieceSlot, int iChokeNote) = 0;
    // any thread: lock-free. Takes up to iMaxCount records, discards the rest; returns the count.
    virtual int GetStoredInfo(cTQMidiFilterStoredInfo* oInfo, int iMaxCount) = 0;
    // One stroke type per row from the third on; false at a row whose slot name is unknown
    // (the rows before it stay added).
    virtual bool InitFromStrokeTypeTable(CSVParser<char>* iTable) = 0;
};

class cTQMidiFilterEdrummingandCustomMapping final : public iTQMidiFilterEdrummingandCustomMapping {
public:
    // Finds or creates the feedback objects, each name prefixed by iPrefix.
    cTQMidiFilterEdrummingandCustomMapping(std::shared_ptr<Model::iStore> iModel, const std::string& iPrefix);
    ~cTQMidiFilterEdrummingandCustomMapping() override;
    cTQMidiFilterEdrummingandCustomMapping(const cTQMidiFilterEdrummingandCustomMapping&) = delete;
    cTQMidiFilterEdrummingandCustomMapping& operator=(const cTQMidiFilterEdrummingandCustomMapping&) = delete;

    int GetParamCount() override;
    void GetParamInternalName(int iIndex, char* oBuffer) override;
    void SetParam(int iIndex, float iValue) override;

    void ProcessMidiEventsBegin(int iLength) override;
    void ProcessMidiEventsEnd() override;
    bool ProcessMidiEvent(cTQSequencerEvent& ioEvent, bool& oGenerated, bool iUpdateState) override;
    bool ProcessMidiEventInverse(cTQSequencerEvent& ioEvent) override;
    void ProcessMidiEventBatch(int iLength, std::vector<cTQSequencerEvent>& ioEvents, int iInverse) override;

    void AddStrokeType(int iNote, int iKitPieceSlot, int iChokeNote) override;
    int GetStoredInfo(cTQMidiFilterStoredInfo* oInfo, int iMaxCount) override;
    bool InitFromStrokeTypeTable(CSVParser<char>* iTable) override;

    //==== read-only views, for owners and tests
    int getStrokeTypeCount() const { return static_cast<int>(fStrokeTypes.size()); }
    const TQMidiFilterStrokeType& getStrokeType(int iIndex) const { return fStrokeTypes.at(static_cast<size_t>(iIndex)); }
    const TQMidiFilterSpaceTransform& getTransform(int iIndex) const { return fTransforms[iIndex]; }
    int32_t getSampleRate() const { return fSampleRate; }
    int32_t getWindowLength() const { return fState->fPedalWindow.getWindowLength(); }
    int32_t getPendingWindowEntries() { return fState->fPedalWindow.getCount(); }
    int32_t getHihatPosition() const { return fState->fHihatPosition; }

private:
    struct cPositionInput {
        int32_t fReverse = 0;
        float fRangeLo = 0.0f;
        float fRangeHi = 0.0f;
        float fVelComp = 0.5f;
    };
    static int positionValue(const cPositionInput& iInput, int iData2);
    void setFeedback(int32_t iId, float iValue);
    void setChokeStyle(int iStrokeType, float iValue);
    void setSampleRate(float iValue);
    bool strokeOf(int iKey, const TQMidiFilterStrokeType*& oStroke) const;
    bool mapHihatPedal(cTQSequencerEvent& ioEvent, bool& oGenerated);
    void mapVelocity(const TQMidiFilterStrokeType& iStroke, cTQSequencerEvent& ioEvent);
    void followPosition(cTQSequencerEvent& ioEvent);
    void rebuildInverseKeyMap();

    std::shared_ptr<Model::iStore> fModel;
    std::string fPrefix;
    std::unique_ptr<TQMidiFilterInstanceState> fState;
    int32_t fHihatPedalCC = 4;
    int32_t fHihatPedalCC2 = 1;
    int32_t fPosSnareCC = 16;
    int32_t fPosRide1CC = 17;
    int32_t fPosRide2CC = 18;
    int32_t fCCLearnActive = 0;
    int32_t fCCLearnActiveId = -1;
    int32_t fCCLearnKey = 0;
    int32_t fCCLearnKeyId = -1;
    int32_t fHihatCurrValInId = -1;
    int32_t fHihatCurrValOutId = -1;
    int32_t fSlotVelIds[kMidiFilterMapKitPieceSlots][2] = {};
    int32_t fSnareFbId = -1;
    int32_t fRide1FbId = -1;
    int32_t fRide2FbId = -1;
    float fChickSensitivity = -1.0f;
    float fSplashSensitivity = 0.0f;
    int32_t fNoProcessing = 0;
    int32_t fIgnoreAllMidi = 0;
    float fBPM = 120.0f;
    int32_t fSampleRate = -1;
    float fGlobalVelLo = 0.0f;
    float fGlobalVelHi = 1.0f;
    cPositionInput fSnare;
    cPositionInput fRide1;
    cPositionInput fRide2;
    TQMidiFilterSpaceTransform fTransforms[kMidiFilterMapKitPieceSlots + 1];
    std::vector<TQMidiFilterStrokeType> fStrokeTypes;
    uint8_t fKeyMap[128] = {};
    uint8_t fInverseKeyMap[128] = {};
    int32_t fInverseKeyMapValid = 0;
    int32_t fBatchLength = 0;
};

// Owns one filter; owners keep it in a shared pointer.
class pTQMidiFilterEdrummingandCustomMapping {
public:
    pTQMidiFilterEdrummingandCustomMapping(std::shared_ptr<Model::iStore> iModel, const std::string& iPrefix)
        : fFilter(new cTQMidiFilterEdrummingandCustomMapping(std::move(iModel), iPrefix)) {}
    virtual ~pTQMidiFilterEdrummingandCustomMapping() { delete fFilter; }
    pTQMidiFilterEdrummingandCustomMapping(const pTQMidiFilterEdrummingandCustomMapping&) = delete;
    pTQMidiFilterEdrummingandCustomMapping& operator=(const pTQMidiFilterEdrummingandCustomMapping&) = delete;

    cTQMidiFilterEdrummingandCustomMapping* fFilter;
};
