// The MIDI tool block: in one pass per batch it blocks channels and notes, turns note-ons of
// a key range into controller changes, transposes notes keeping note-on/note-off pairs and
// the sustain pedal consistent, mirrors one controller (or pitch bend) into model objects,
// re-routes channels and reports keys and the last other message to the model. A setting
// change that would leave notes hanging sends their note-offs first.
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "ModelSyncedParameters.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace Block {

namespace {

constexpr const char* kNoStore = "cMidiTool: no model store";
constexpr int32_t kParamCount = 28;
constexpr float kNoteOffVelocity = 64.0f;

// Table indices.
enum : int32_t {
    kBlockAll = 0, kBlockNotes, kRangeBegin, kRangeEnd, kReset, kFixNoteOnNoteOff, kTranspose, kChannelBlockMask,
    kCCNumberToParam, kParamOutput, kParamRef, kKeySwitchMode, kFirstMatrixEntry
};

constexpr int32_t kDefaultRangeEnd = 127;
constexpr int32_t kNoController = -1;
constexpr int32_t kPitchBend = 128;
constexpr int32_t kNoRef = -1;

const char* const kMatrixNames[kMidiChannels] = {
    "ChannelMatrix01", "ChannelMatrix02", "ChannelMatrix03", "ChannelMatrix04", "ChannelMatrix05", "ChannelMatrix06",
    "ChannelMatrix07", "ChannelMatrix08", "ChannelMatrix09", "ChannelMatrix10", "ChannelMatrix11", "ChannelMatrix12",
    "ChannelMatrix13", "ChannelMatrix14", "ChannelMatrix15", "ChannelMatrix16"};

class cMidiToolBlock final : public abcMidiFilter, public abcModelSyncedParameters {
public:
    explicit cMidiToolBlock(const cCreateArguments& iArgs);

    // audio thread: one batch.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;
    // audio thread (inside the batch's flush): releases the notes a change would leave hanging.
    void paramChanged(int32_t iUserId, eModelSyncedParametersType iType, int32_t iId) override;
    void INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                     int32_t* oType, float* oDefault) override;

private:
    struct cChannelState {
        bool fSounding[kMidiKeys];
        bool fHeldByPedal[kMidiKeys];
        bool fPedalDown;
    };

    void updateChannelMatrix() noexcept;
    // Note-offs for the sounding notes of one input channel (all 16 when negative): with
    // iOnlySustained those held by the pedal, else every one plus the pedal's release.
    void sendNoteOffs(int32_t iChannel, bool iOnlySustained) noexcept;
    void handleEvent(PlugWrap::cMidiEvent iEvent, int32_t iLow, int32_t iHigh, bool iRangeActive) noexcept;
    void fixNotes(PlugWrap::cMidiEvent& ioEvent, bool& oDropped) noexcept;
    void mirror(const PlugWrap::cMidiEvent& iEvent) noexcept;
    void writeMirrored(float iValue) noexcept;
    // Applies the channel map and the key feedback to the output from fMappedCount on.
    void mapOutput() noexcept;
    void writeLastMessage() noexcept;

    cChannelState fNoteState[kMidiChannels] = {};
    bool fBlockAll = false;
    bool fBlockNotes = false;
    float fRangeBegin = 0.0f;
    float fRangeEnd = static_cast<float>(kDefaultRangeEnd);
    bool fReset = false;
    bool fFixNoteOnNoteOff = true;
    float fTranspose = 0.0f;
    int32_t fLastTranspose = 0;
    float fChannelBlockMask = 0.0f;
    float fCCNumberToParam = static_cast<float>(kNoController);
    float fParamOutput = 0.0f;
    float fParamRef = static_cast<float>(kNoRef);
    bool fKeySwitchMode = false;
    int32_t fChannelMap[kMidiChannels] = {};
    bool fChannelMapIsIdentity = true;
    float fMatrix[kMidiChannels] = {};
    bool fHasKeyFeedback = false;
    bool fHasFullFeedback = false;
    int32_t fKeyFeedbackIds[kMidiKeys][kMidiChannels] = {};
    int32_t fLastStatusId = -1;
    int32_t fLastData1Id = -1;
    int32_t fLastData2Id = -1;
    bool fConstructing = true;
    size_t fMappedCount = 0;  // output events already mapped in this batch
};

cMidiToolBlock::cMidiToolBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs.fModel, iArgs.fModelPrefix, kParamCount) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kNoStore));
    for (int32_t c = 0; c < kMidiChannels; ++c) fMatrix[c] = static_cast<float>(c + 1);
    fConstructing = true;
    paramInit(fArgs.fAddToParamSet, fArgs.fAddToStateSet);
    // A sleeping block must run for a change: it may release notes. ParamOutput is its own output.
    for (int32_t i = 0; i < kParamCount; ++i)
        if (i != kParamOutput) wakeOnChange(fObjectIds[static_cast<size_t>(i)]);
    updateChannelMatrix();
    // The notes sounding later were transposed by the value in force now.
    fLastTranspose = syncedParamToInt(fTranspose, 0);
    fHasFullFeedback = fArgs.fArgString == "hasFullFeedback";
    fHasKeyFeedback = fHasFullFeedback || fArgs.fArgString == "hasKeyFeedback";
    if (fHasKeyFeedback) {
        char name[1024];
        for (int32_t k = 0; k < kMidiKeys; ++k)
            for (int32_t c = 0; c < kMidiChannels; ++c) {
                std::snprintf(name, sizeof(name), "%sKeyFeedback%03dc%02d", fPrefix.c_str(), k, c);
                fKeyFeedbackIds[k][c] = Model::getOrCreate(fModel, name, 0.0f, true);
            }
    }
    if (fHasFullFeedback) {
        fLastStatusId = Model::getOrCreate(fModel, (fPrefix + "LastStatus").c_str(), 0.0f, true);
        fLastData1Id = Model::getOrCreate(fModel, (fPrefix + "LastData1").c_str(), 0.0f, true);
        fLastData2Id = Model::getOrCreate(fModel, (fPrefix + "LastData2").c_str(), 0.0f, true);
    }
    fConstructing = false;
}

void cMidiToolBlock::INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue,
                                                 const void* iValue, int32_t* oType, float* oDefault) {
    switch (iIndex) {
    case kBlockAll: serveSyncedParam(fBlockAll, "BlockAll", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kBlockNotes: serveSyncedParam(fBlockNotes, "BlockNotes", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kRangeBegin:
        serveSyncedParam(fRangeBegin, "BlockOutsideNNRangeBegin", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kRangeEnd:
        serveSyncedParam(fRangeEnd, "BlockOutsideNNRangeEnd", 127.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kReset: serveSyncedParam(fReset, "Reset", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kFixNoteOnNoteOff:
        serveSyncedParam(fFixNoteOnNoteOff, "FixNoteOnNoteOff", 1.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kTranspose: serveSyncedParam(fTranspose, "Transpose", 0.0f, oName, oValue, iValue, oType, oDefault); break;
    case kChannelBlockMask:
        serveSyncedParam(fChannelBlockMask, "ChannelBlockMask", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kCCNumberToParam:
        serveSyncedParam(fCCNumberToParam, "CCNumberToParam", -1.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kParamOutput:
        serveSyncedParam(fParamOutput, "ParamOutput", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    case kParamRef: serveSyncedParam(fParamRef, "ParamRef", -1.0f, oName, oValue, iValue, oType, oDefault); break;
    case kKeySwitchMode:
        serveSyncedParam(fKeySwitchMode, "KeySwitchMode", 0.0f, oName, oValue, iValue, oType, oDefault);
        break;
    default:
        if (iIndex >= kFirstMatrixEntry && iIndex < kParamCount) {
            const int32_t c = iIndex - kFirstMatrixEntry;
            serveSyncedParam(fMatrix[c], kMatrixNames[c], static_cast<float>(c + 1), oName, oValue, iValue, oType,
                             oDefault);
        }
        break;
    }
}

void cMidiToolBlock::updateChannelMatrix() noexcept {
    fChannelMapIsIdentity = true;
    for (int32_t c = 0; c < kMidiChannels; ++c) {
        const int64_t entry = static_cast<int64_t>(syncedParamToInt(fMatrix[c], c + 1)) - 1;
        fChannelMap[c] = entry >= 0 && entry < kMidiChannels ? static_cast<int32_t>(entry) : 0;
        if (fChannelMap[c] != c) fChannelMapIsIdentity = false;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::paramChanged(int32_t iUserId, eModelSyncedParametersType, int32_t) {
    if (fConstructing) return;
    if (iUserId >= kFirstMatrixEntry && iUserId < kParamCount) {
        sendNoteOffs(-1, false);
        mapOutput();  // the notes leave on the channels they were sent on
        updateChannelMatrix();
        return;
    }
    if (iUserId == kTranspose) {
        const int32_t transpose = syncedParamToInt(fTranspose, 0);
        if (transpose != fLastTranspose) {
            sendNoteOffs(-1, false);
            fLastTranspose = transpose;
        }
        return;
    }
    if (!fFixNoteOnNoteOff) return;
    if (iUserId == kReset && fReset) {
        sendNoteOffs(-1, false);
        fModel->setFloat(fObjectIds[kReset], 0.0f);
    } else if ((iUserId == kBlockNotes && fBlockNotes) || (iUserId == kBlockAll && fBlockAll)) {
        sendNoteOffs(-1, false);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::sendNoteOffs(int32_t iChannel, bool iOnlySustained) noexcept {
    const int32_t first = iChannel < 0 ? 0 : iChannel;
    const int32_t last = iChannel < 0 ? kMidiChannels - 1 : iChannel;
    for (int32_t c = first; c <= last; ++c) {
        cChannelState& state = fNoteState[c];
        for (int32_t k = 0; k < kMidiKeys; ++k) {
            if (!state.fSounding[k] || (iOnlySustained && !state.fHeldByPedal[k])) continue;
            emit(makeMidiEvent(0, 0x80 + c, k, static_cast<int32_t>(kNoteOffVelocity)));
            state.fSounding[k] = false;
            state.fHeldByPedal[k] = false;
        }
        if (!iOnlySustained && state.fPedalDown) {
            emit(makeMidiEvent(0, 0xB0 + c, 64, 0));
            state.fPedalDown = false;
        }
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    fMappedCount = 0;
    flushParams();
    if (!fBlockAll) {
        const int32_t low = fBlockNotes ? kMidiKeys : syncedParamToInt(fRangeBegin, 0);
        const int32_t high = syncedParamToInt(fRangeEnd, kDefaultRangeEnd);
        const bool rangeActive = low != 0 || high < kDefaultRangeEnd;
        for (int32_t i = 0; i < iInput.fNumEvents; ++i) handleEvent(iInput.fEvents[i], low, high, rangeActive);
    }
    if (!fChannelMapIsIdentity || fHasKeyFeedback) mapOutput();
    if (fHasFullFeedback) writeLastMessage();
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::handleEvent(PlugWrap::cMidiEvent iEvent, int32_t iLow, int32_t iHigh, bool iRangeActive) noexcept {
    if (!isChannelStatus(iEvent.fStatus)) {  // system messages carry no channel: they pass
        emit(iEvent);
        return;
    }
    const int32_t c = iEvent.fStatus & 0x0F;
    const auto mask = static_cast<uint32_t>(syncedParamToInt(fChannelBlockMask, 0));
    if ((mask >> c) & 1u) return;
    // A first data byte of 0x80 or more names no key or controller: it passes untouched.
    if (!isDataByte(iEvent.fData1)) {
        emit(iEvent);
        return;
    }
    if ((iEvent.fStatus & 0xF0) == 0x90 && iEvent.fData2 == 0) iEvent.fStatus = static_cast<uint8_t>(0x80 + c);
    const int32_t kind = iEvent.fStatus & 0xF0;
    const bool isNote = kind == 0x80 || kind == 0x90;
    if (isNote && iRangeActive) {
        const int32_t k = iEvent.fData1;
        const bool passes = iLow <= iHigh ? (k >= iLow && k <= iHigh) : (k >= iLow || k <= iHigh);
        if (!passes) return;
    }
    if (fKeySwitchMode) {
        if (kind != 0x90) return;
        const int32_t controller = syncedParamToInt(fCCNumberToParam, kNoController);
        const int64_t value = static_cast<int64_t>(iEvent.fData1) - iLow;
        // Truncated to bytes: a controller of -1 sends 255, a key below the range a wrapped value.
        emit(makeMidiEvent(iEvent.fSampleOffset, 0xB0 + c, static_cast<int32_t>(controller & 0xFF),
                       static_cast<int32_t>(value & 0xFF)));
        return;
    }
    if (fFixNoteOnNoteOff) {
        bool dropped = false;
        fixNotes(iEvent, dropped);
        if (dropped) return;
    }
    mirror(iEvent);
    emit(iEvent);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::fixNotes(PlugWrap::cMidiEvent& ioEvent, bool& oDropped) noexcept {
    const int32_t c = ioEvent.fStatus & 0x0F;
    const int32_t kind = ioEvent.fStatus & 0xF0;
    cChannelState& state = fNoteState[c];
    if (kind == 0x80 || kind == 0x90) {
        int64_t key = static_cast<int64_t>(ioEvent.fData1) + syncedParamToInt(fTranspose, 0);
        key = key < 0 ? 0 : (key > kMidiKeys - 1 ? kMidiKeys - 1 : key);
        ioEvent.fData1 = static_cast<uint8_t>(key);
        if (kind == 0x90) {
            state.fSounding[key] = true;
            state.fHeldByPedal[key] = false;
        } else if (state.fSounding[key]) {
            if (state.fPedalDown) {
                state.fHeldByPedal[key] = true;
            } else {
                state.fSounding[key] = false;
                state.fHeldByPedal[key] = false;
            }
        }
        return;
    }
    if (kind != 0xB0) return;
    const int32_t controller = ioEvent.fData1;
    if (controller == 120 || controller == 121) {
        state.fPedalDown = false;
        sendNoteOffs(c, true);
    } else if (controller == 64) {
        state.fPedalDown = ioEvent.fData2 > 63;
        if (!state.fPedalDown) sendNoteOffs(c, true);
    } else if (controller == 123) {
        if (state.fPedalDown) {
            for (int32_t k = 0; k < kMidiKeys; ++k)
                if (state.fSounding[k]) state.fHeldByPedal[k] = true;
        } else {
            sendNoteOffs(c, false);
        }
        oDropped = true;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::writeMirrored(float iValue) noexcept {
    const int32_t ref = syncedParamToInt(fParamRef, kNoRef);
    if (ref != kNoRef) setFloatObject(*fModel, ref, iValue);
    fModel->setFloat(fObjectIds[kParamOutput], iValue);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::mirror(const PlugWrap::cMidiEvent& iEvent) noexcept {
    const int32_t n = syncedParamToInt(fCCNumberToParam, kNoController);
    if (n < 0) return;
    const int32_t kind = iEvent.fStatus & 0xF0;
    if (kind == 0xE0) {
        const int32_t ref = syncedParamToInt(fParamRef, kNoRef);
        if (n == kPitchBend && ref != kNoRef)
            setFloatObject(*fModel, ref, static_cast<float>(iEvent.fData2 * 128 + iEvent.fData1) / 16384.0f);
        return;
    }
    if (kind != 0xB0) return;
    if (iEvent.fData1 == n) {
        writeMirrored(static_cast<float>(iEvent.fData2) / 127.0f);
    } else if (iEvent.fData1 == 121 && n != 121) {  // reset all controllers
        if (n == 1 || n == 11 || n == 64 || n == 65 || n == 66 || n == 67 || n == kPitchBend)
            writeMirrored(0.0f);
        else if (n >= 98 && n <= 101)
            writeMirrored(127.0f / 127.0f);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::mapOutput() noexcept {
    for (size_t i = fMappedCount; i < fOutputEvents.size(); ++i) {
        PlugWrap::cMidiEvent& event = fOutputEvents[i];
        if (!isChannelStatus(event.fStatus)) continue;
        const int32_t channel = fChannelMap[event.fStatus & 0x0F];
        event.fStatus = static_cast<uint8_t>((event.fStatus & 0xF0) | channel);
        if (!fHasKeyFeedback || !isDataByte(event.fData1)) continue;
        const int32_t kind = event.fStatus & 0xF0;
        if (kind == 0x80)
            fModel->setFloat(fKeyFeedbackIds[event.fData1][channel], 0.0f);
        else if (kind == 0x90)
            fModel->setFloat(fKeyFeedbackIds[event.fData1][channel], static_cast<float>(event.fData2));
    }
    fMappedCount = fOutputEvents.size();
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToolBlock::writeLastMessage() noexcept {
    for (size_t i = fOutputEvents.size(); i-- > 0;) {
        const PlugWrap::cMidiEvent& event = fOutputEvents[i];
        const int32_t kind = event.fStatus & 0xF0;
        if (kind == 0x80 || kind == 0x90) continue;
        fModel->setFloat(fLastStatusId, static_cast<float>(event.fStatus));
        fModel->setFloat(fLastData1Id, static_cast<float>(event.fData1));
        fModel->setFloat(fLastData2Id, static_cast<float>(event.fData2));
        return;
    }
}

} // namespace

pBlock createMidiToolBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiToolBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiToolBlock>(iArgs);
}

} // namespace Block
