// The trigger and MIDI-to-parameter blocks.
#include "BlockMidiFilter.h"
#include "BlockMidiProcessing.h"
#include "CSVParser.h"
#include "DebugUtils.h"
#include "LogUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Block {

namespace {

// Turns incoming MIDI batches into extra events or parameter changes, in two blocks that share no
// state. The trigger block forwards events and follows them with copies on other keys; its lookup
// table is filled by binary records that arrive through model string objects and are emptied once
// consumed. The parameter block parses its argument text as CSV at construction, then copies model
// floats from sources to targets whenever an event matches a row. Names, buffers and message texts
// are prepared in the constructors, so that the audio-thread methods only compare, index and copy.
constexpr const char* kTrigNoStore = "cMidiTrig: no model store";
constexpr const char* kToParamNoStore = "cMidiToParam: no model store";
// Events are compared after masking with 0xF0, which leaves the low four bits zero, so no event
// can equal 0xFF.
constexpr uint8_t kNeverMatches = 0xFF;

//==== trigger ====

class cMidiTrigBlock final : public abcMidiFilter, public Model::iObserver {
public:
    explicit cMidiTrigBlock(const cCreateArguments& iArgs);

    // audio thread: each event, then a copy per key of its first data byte's row.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;
    // audio thread (the engine's flush): consumes the records of one object.
    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    void readRecords(int32_t iId) noexcept;

    Model::pStore fModel;
    int32_t fInjectObjectIds[kMidiKeys];
    // Row k lists the first data bytes to add after an event whose own is k. A zero ends the row,
    // so byte 0 cannot be injected and entries behind a zero are not reached.
    uint8_t fInjectTable[kMidiKeys][kMidiTrigKeys] = {};
    std::vector<char> fRecords;  // room for kMidiTrigMaxRecords records, reserved at construction
    bool fReportedLongValue = false;
    // Built in the constructor because joining strings on the audio thread would allocate.
    std::string fLongValueText;
};

// The buffer is sized and not just reserved, since readRecords takes its size as the capacity.
cMidiTrigBlock::cMidiTrigBlock(const cCreateArguments& iArgs)
    : abcMidiFilter(iArgs), fModel(iArgs.fModel),
      fRecords(static_cast<size_t>(kMidiTrigMaxRecords * kMidiTrigRecordBytes)),
      fLongValueText(getPath() + ": trigger records longer than " + std::to_string(kMidiTrigMaxRecords) +
                     " records are ignored") {
    if (!fModel) MARZEL_THROW(std::runtime_error(kTrigNoStore));
    for (int32_t k = 0; k < kMidiKeys; ++k) {
        const std::string name = fArgs.fModelPrefix + "KeyTrigInjected" + std::to_string(k);
        int32_t id = fModel->nameToId(name.c_str());
        // An object that already exists keeps its content; only a new one starts empty.
        if (id == -1) {
            id = fModel->createObject(name.c_str(), Model::kTypeString);
            fModel->setString(id, nullptr, 0);
        }
        fInjectObjectIds[k] = id;
        addModelListener(id, 0, this);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiTrigBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = iInput.fEvents[i];
        emit(event);
        // The byte indexes the table next. The status plays no part in the lookup.
        if (!isDataByte(event.fData1)) continue;
        const uint8_t* row = fInjectTable[event.fData1];
        // With a row of 38, 40, 0 for byte 36, an event on 36 leaves as 36, 38, 40. Copies keep
        // status and second byte and are not looked up again, so rows cannot chain.
        for (int32_t j = 0; j < kMidiTrigKeys && row[j] != 0; ++j) {
            PlugWrap::cMidiEvent copy = event;
            copy.fData1 = row[j];
            emit(copy);
        }
    }
}

void cMidiTrigBlock::objectChanged(int32_t iId, int32_t) {
    // The object only says where to read; the first byte of the record, not k, picks the table
    // row.
    for (int32_t k = 0; k < kMidiKeys; ++k)
        if (fInjectObjectIds[k] == iId) readRecords(iId);
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiTrigBlock::readRecords(int32_t iId) noexcept {
    const int32_t size = fModel->getStringSize(iId);
    if (size == 0) return;  // the notice of our own emptying
    const auto capacity = static_cast<int32_t>(fRecords.size());
    int32_t length = 0;
    // An oversized value is not read, so length stays 0, but it is still emptied below.
    if (size <= capacity) {
        length = fModel->getString(iId, fRecords.data(), capacity);
    } else if (!fReportedLongValue) {
        fReportedLongValue = true;
        Tavik::reportFromAudioThread(fLongValueText.c_str(), false);
    }
    fModel->setString(iId, nullptr, 0);
    // Integer division drops an incomplete record at the end.
    const int32_t records = length / kMidiTrigRecordBytes;
    if (records == 0) return;
    // Only the last complete record takes effect; earlier ones in the same value are skipped.
    const auto* last = reinterpret_cast<const uint8_t*>(fRecords.data()) + (records - 1) * kMidiTrigRecordBytes;
    if (!isDataByte(last[0])) return;
    // A record is its key byte followed by the whole row, so the old row is replaced, not merged.
    std::memcpy(fInjectTable[last[0]], last + 1, kMidiTrigKeys);
}

//==== MIDI to parameter ====

class cMidiToParamBlock final : public abcMidiFilter {
public:
    // One CSV row. Targets and sources are paired by index, and both stay empty when either name
    // is unknown to the model.
    struct trigger {
        uint8_t fKind = kNeverMatches;
        uint8_t fData1 = 0;
        std::vector<int32_t> fTargets;
        std::vector<int32_t> fSources;
    };

    explicit cMidiToParamBlock(const cCreateArguments& iArgs);

    // audio thread: copies source values onto targets for every matching event; no output.
    void processMidiEvents(cMidiBatchBuffer& iInput) override;

private:
    std::vector<trigger> fTriggers;
    Model::pStore fModel;
};

// The spelling must match exactly; any other text makes the row inert.
uint8_t kindOf(const std::string& iCell) {
    if (iCell == "note-on") return 0x90;
    if (iCell == "note-off") return 0x80;
    if (iCell == "cc") return 0xB0;
    return kNeverMatches;
}

// The cell as atoi reads it (non-numeric text gives 0); false for a value no byte holds.
bool readDataByte(const std::string& iCell, uint8_t& oByte) {
    // strtol reports overflow only through errno and never clears it, so a leftover ERANGE would
    // reject a good cell.
    errno = 0;
    const long value = std::strtol(iCell.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > 255) return false;
    oByte = static_cast<uint8_t>(value);
    return true;
}

cMidiToParamBlock::cMidiToParamBlock(const cCreateArguments& iArgs) : abcMidiFilter(iArgs), fModel(iArgs.fModel) {
    if (!fModel) MARZEL_THROW(std::runtime_error(kToParamNoStore));
    const std::string& text = fArgs.fArgString;
    const CSVParser<char> table(text.c_str(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
    // No header is skipped: a heading row simply gets a kind that never matches.
    for (int32_t row = 0; row < table.GetRowCount(); ++row) {
        trigger line;
        line.fKind = kindOf(table.GetCell(row, 0));
        if (line.fKind != kNeverMatches && !readDataByte(table.GetCell(row, 1), line.fData1)) {
            if (gLogUtilsTraceVerbose)
                Tavik::trace("%s: line %d: no data byte: %s", getPath().c_str(), row + 1, table.GetCell(row, 1));
            line.fKind = kNeverMatches;
        }
        if (line.fKind != kNeverMatches) {
            // Names are resolved once, here, so both list objects must exist before the block is
            // built.
            const int32_t targets = fModel->nameToId(table.GetCell(row, 2));
            const int32_t sources = fModel->nameToId(table.GetCell(row, 3));
            if (targets != -1 && sources != -1) {
                line.fTargets = Model::readIntArray(fModel, targets);
                line.fSources = Model::readIntArray(fModel, sources);
            }
        }
        fTriggers.push_back(std::move(line));
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cMidiToParamBlock::processMidiEvents(cMidiBatchBuffer& iInput) {
    for (int32_t i = 0; i < iInput.fNumEvents; ++i) {
        const PlugWrap::cMidiEvent& event = iInput.fEvents[i];
        // Drops the channel: 0x93 becomes 0x90 and matches a "note-on" row.
        const auto kind = static_cast<uint8_t>(event.fStatus & 0xF0);
        for (const trigger& line : fTriggers) {
            if (line.fKind != kind || line.fData1 != event.fData1) continue;
            // Lists of unequal length are used up to the shorter one; the rest is ignored.
            const size_t count = std::min(line.fTargets.size(), line.fSources.size());
            for (size_t j = 0; j < count; ++j)
                setFloatObject(*fModel, line.fTargets[j], fModel->getFloat(line.fSources[j]));
        }
    }
}

} // namespace

pBlock createMidiTrigBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiTrigBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiTrigBlock>(iArgs);
}

pBlock createMidiToParamBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createMidiToParamBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiToParamBlock>(iArgs);
}

} // namespace Block
