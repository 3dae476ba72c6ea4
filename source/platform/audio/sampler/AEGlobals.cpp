/*
 * Parses the sampler block's argument text in one forward pass, with a single row cursor handed on
 * from section to section. Ports come first because slot routing looks up their channel names, and
 * slots come before the keymap because each key names a slot. Keys are collected in a multimap,
 * with a sorted set of stroke names per slot beside it. A stroke's index is its position in that
 * set, so the indexes and the fixed note table are filled after the last row. Format errors found
 * here leave as xTQFormatException, with whatever was parsed so far still in the globals.
 */
#include "AEGlobals.h"

#include "AESampleStore.h"
#include "BlockSystem.h"
#include "LogUtils.h"
#include "MQShared.h"
#include "Model.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <iterator>
#include <limits>
#include <set>

namespace Block {

namespace {

constexpr const char* kNoFirstItem =
    "Invalid MQSampler file format, non empty line with empty first item before first entry";
constexpr const char* kExpectedOutPortName = "Invalid MQSampler file format (expected OutPortName)";
constexpr const char* kMissingChannelCount = "Missing specification of number of Channels in MQSampler Port spec";
constexpr const char* kMissingChannelName = "Missing specification of ChannelName in MQSampler Port spec";
constexpr const char* kMissingSlotSection = "Missing start of KPSlot configuration section (expexted ---)";
constexpr const char* kExpectedSlotName = "Invalid MQSampler file format (expected SampleSetName or KPSlotName)";
constexpr const char* kExpectedGroup = "Invalid MQSampler file format (expected VoiceStealingGroup)";
constexpr const char* kExpectedMonoMix = "Invalid MQSampler file format (expected MonoMix)";
constexpr const char* kExpectedLeftRight =
    "Invalid MQSampler file format (expected column naming ending with _R or _L)";
constexpr const char* kExpectedMatching = "Invalid MQSampler file format (expected matching columns)";
constexpr const char* kTooManyMicrophones = "Invalid MQSampler file format (more than 8 microphone pairs)";
constexpr const char* kMissingGroupColumn = "Missing column for voice stealing group";
constexpr const char* kMissingKeymapSection = "Missing start of keymap section (expexted ---)";
constexpr const char* kBadNote = "Invalid keymap file format (invalid / missing midi-note column)";
constexpr const char* kBadSlot = "Invalid keymap file format (invalid / missing kit-piece slot column)";
constexpr const char* kUnknownSlot = "Invalid keymap file format (unknown kit-piece)";
constexpr const char* kBadStroke = "Invalid keymap file format (invalid / missing stroke type column)";
constexpr const char* kStrokeTooLong = "Invalid keymap file format (stroke type too long)";
constexpr const char* kBadGroup = "Invalid keymap file format (invalid group)";
constexpr const char* kTooManyEntries = "Invalid keymap file format (more than 24 entries for one midi-note)";
constexpr const char* kCCStart = "Invalid keymap file format (CCGain must start with CC)";
constexpr const char* kCCSpace1 = "Invalid keymap file format (CCGain: expected space 1)";
constexpr const char* kCCNumber = "Invalid keymap file format (CCGain: invalid CC number)";
constexpr const char* kCCSpace2 = "Invalid keymap file format (CCGain: expected space 2)";
constexpr const char* kCCGamma = "Invalid keymap file format (CCGain: expected \"GAMMA \")";

constexpr int32_t kMaxMidiChannel = 16;
// Letter groups are character codes, at most 122 for 'z', so computed groups starting at 256
// cannot collide with them.
constexpr int32_t kComputedGroupBase = 256;
constexpr int32_t kComputedGroupPerChannel = 128;
// One slot's span, so that the groups of neighbouring slots do not overlap: slot 0, channel 16,
// note 127 gives 256 + 127 + 128 * 16 = 2431, and slot 1, channel 0, note 0 gives 256 + 2176 =
// 2432.
constexpr int32_t kComputedGroupPerSlot = 2176;  // 17 channel values (0 = any) of 128 notes

[[noreturn]] void fail(const std::string& iMessage) { MARZEL_THROW(xTQFormatException(iMessage)); }
[[noreturn]] void failAt(const std::string& iMessage, int32_t iRow, int32_t iColumn) {
    fail(iMessage + cTQTable::CalcRowColumnString(iRow, iColumn));
}

bool endsWith(const std::string& iText, const char* iEnd) {
    const std::string end = iEnd;
    return iText.size() >= end.size() && iText.compare(iText.size() - end.size(), end.size(), end) == 0;
}
bool isNone(const std::string& iCell) { return iCell.empty() || iCell == "-"; }
// Plain ASCII ranges, independent of the locale; the group codes rely on nothing outside A-Z and
// a-z getting through.
bool isLetter(char iChar) { return (iChar >= 'A' && iChar <= 'Z') || (iChar >= 'a' && iChar <= 'z'); }
bool isDigit(char iChar) { return iChar >= '0' && iChar <= '9'; }

// The reader's position in the table: rows without cells are passed over everywhere.
class cRows {
public:
    explicit cRows(const cTQTable& iTable) : fTable(iTable) {}
    // The next row with cells, or -1 at the end.
    int32_t next() {
        while (fRow < fTable.GetRowCount()) {
            // The row is consumed before it is tested, so an empty one is stepped over and a
            // returned one is not handed out twice.
            const int32_t row = fRow++;
            if (fTable.GetColumnCount(row) > 0) return row;
        }
        return -1;
    }
    // True when no row at all follows (a "---" that is the text's last row).
    bool noRowsLeft() const { return fRow >= fTable.GetRowCount(); }

private:
    // Held by reference: the table must be parsed before the cursor is used and must outlive it.
    const cTQTable& fTable;
    int32_t fRow = 0;
};

struct cCCGain {
    int32_t number = -1;
    bool invert = false;
    float gamma = 1.0f;
};

// "CC<1-3 digits> [INV][ ][GAMMA <number>]"; errors name the cell.
cCCGain parseCCGain(const std::string& iText, int32_t iRow, int32_t iColumn) {
    if (iText.size() < 3 || iText.compare(0, 2, "CC") != 0) failAt(kCCStart, iRow, iColumn);
    // 0 means that no blank was found, since the scan starts at position 3. Positions 3 to 5 allow
    // one to three digits: "CC7 " has its blank at 3, "CC127 INV" at 5. The blank is required even
    // when nothing follows, so "CC7" alone is an error.
    size_t blank = 0;
    for (size_t p = 3; p <= 5 && p < iText.size(); ++p) {
        if (iText[p] == ' ') {
            blank = p;
            break;
        }
    }
    if (blank == 0) failAt(kCCSpace1, iRow, iColumn);
    cCCGain gain;
    if (!ConvertDecimalStringToInt(iText.substr(2, blank - 2), gain.number) || gain.number < 0 || gain.number > 127)
        failAt(kCCNumber, iRow, iColumn);
    std::string rest = iText.substr(blank + 1);
    // Traced for "CC7 INV GAMMA 2": rest is "INV GAMMA 2", then "GAMMA 2" once INV and its blank
    // are gone, and the number is read from position 6. Text may also end right after INV, or
    // after the first blank, which leaves gamma at 1.
    if (rest.compare(0, 3, "INV") == 0) {
        gain.invert = true;
        rest.erase(0, 3);
        if (rest.empty()) return gain;
        if (rest[0] != ' ') failAt(kCCSpace2, iRow, iColumn);
        rest.erase(0, 1);
    }
    if (rest.empty()) return gain;
    if (rest.compare(0, 6, "GAMMA ") != 0) failAt(kCCGamma, iRow, iColumn);
    double gamma = 0.0;
    // (value / 127) ^ gamma: a negative gamma is infinite at 0, and a non-finite one is no gain.
    if (!ConvertStringToDouble(rest.substr(6), gamma) || !(gamma >= 0.0) ||
        gamma > std::numeric_limits<float>::max())
        failAt(kCCNumber, iRow, iColumn);
    // The test above has refused NaN, infinity and anything beyond the float range, so the
    // narrowing gives a finite gamma.
    gain.gamma = static_cast<float>(gamma);
    return gain;
}

// The group columns: a single letter each, the choke group optionally after "<".
void parseGroups(const cTQTable& iTable, int32_t iRow, cTQMappedKeyInfo& ioKey) {
    const std::string group = iTable.GetOptionalString(iRow, 3, "");
    // Case counts: "A" is group 65 and "a" is group 97. An empty cell or "-" leaves the group at
    // 0.
    if (!isNone(group)) {
        if (group.size() != 1 || !isLetter(group[0])) failAt(kBadGroup, iRow, 3);
        ioKey.fGroup = static_cast<unsigned char>(group[0]);
    }
    std::string choke = iTable.GetOptionalString(iRow, 4, "");
    if (isNone(choke)) return;
    // "<A" sets fMatchChoked and gives choke group 65. A lone "<" leaves an empty text, which the
    // length test below refuses.
    if (choke[0] == '<') {
        ioKey.fMatchChoked = 1;
        choke.erase(0, 1);
    }
    if (choke.size() != 1 || !isLetter(choke[0])) failAt(kBadGroup, iRow, 4);
    ioKey.fChokeGroup = static_cast<unsigned char>(choke[0]);
}

} // namespace

// Everything is appended to the members, and slot indexes and output numbers count on from their
// sizes, so the function expects freshly made globals.
void scAEGlobals::LoadKeymap(const cCreateArguments& iArgs, std::vector<std::string>& ioChannelNames) {
    cTQTable table(0, 0);
    cTQTable::ParseTabSeparatedString(iArgs.fArgString, table);
    cRows rows(table);

    // Section 1: output ports.
    int32_t row = rows.next();
    if (row < 0 || table.GetRequiredString(row, 0, kNoFirstItem) != "OutPortName") fail(kExpectedOutPortName);
    for (;;) {
        row = rows.next();
        if (row < 0) fail(kMissingSlotSection);
        const std::string name = table.GetRequiredString(row, 0, "-");
        if (name == "---") break;
        cMQSamplerPortInfo port;
        port.fName = name;
        port.fChannelCount = table.GetRequiredInt(row, 1, kMissingChannelCount);
        if (port.fChannelCount < 0) failAt(kMissingChannelCount, row, 1);
        for (int32_t c = 0; c < port.fChannelCount; ++c) {
            const std::string channel = table.GetRequiredString(row, c + 2, kMissingChannelName);
            // emplace keeps an existing entry, so a channel name used by two ports stands for one
            // output. With ports (L, R) and (L, X) the numbers are 0, 1 and 0, 2.
            const auto found = fOutChannelIds.emplace(channel, static_cast<int32_t>(fOutChannelIds.size()));
            port.fChannels.push_back(found.first->second);
        }
        fPorts.push_back(std::move(port));
    }
    // Catches a separator on the very last row. If rows without cells follow it, this test passes
    // and the search for the slot header fails instead.
    if (rows.noRowsLeft()) fail(kMissingSlotSection);

    // Section 2: the slot header, then one slot per row.
    row = rows.next();
    if (row < 0) fail(kExpectedSlotName);
    const std::string first = table.GetRequiredString(row, 0, "-");
    if (first != "SampleSetName" && first != "KPSlotName") fail(kExpectedSlotName);
    if (table.GetRequiredString(row, 1, "-") != "VoiceStealingGroup") fail(kExpectedGroup);
    if (table.GetRequiredString(row, 2, "-") != "MonoMix") fail(kExpectedMonoMix);
    int32_t microphones = 0;
    for (int32_t column = 3; column < table.GetColumnCount(row); ++column) {
        const std::string name = table.GetRequiredString(row, column, "not used");
        // Columns 3, 5, 7 are left and 4, 6, 8 right. "OH_L" opens microphone "OH", and the next
        // column must then reduce to "OH" as well.
        const bool left = (column - 3) % 2 == 0;
        // The ending is checked on names longer than two characters; shorter ones skip the check,
        // and a two-character name yields an empty microphone name.
        if (name.size() > 2 && !endsWith(name, left ? "_L" : "_R")) fail(kExpectedLeftRight);
        const std::string microphone = name.size() >= 2 ? name.substr(0, name.size() - 2) : std::string();
        if (left) {
            if (microphones == kAEMaxMicrophones) failAt(kTooManyMicrophones, row, column);
            ioChannelNames.push_back(microphone);
            ++microphones;
        } else if (ioChannelNames.empty() || ioChannelNames.back() != microphone) {
            fail(kExpectedMatching);
        }
    }
    std::map<std::string, int32_t> groupIds;
    for (;;) {
        row = rows.next();
        if (row < 0) fail(kMissingKeymapSection);
        const std::string name = table.GetRequiredString(row, 0, "-");
        if (name == "---") break;
        auto slot = std::make_shared<cAEKPSlot>();
        slot->fName = name;
        slot->fIndex = static_cast<int32_t>(fSlots.size());
        const std::string group = table.GetRequiredString(row, 1, kMissingGroupColumn);
        // A group's id is its position in fVoiceStealingGroupNames, so the name is appended just
        // when the emplace was new. Slots with groups "Kick", "Toms", "Toms" get 0, 1, 1.
        const auto found = groupIds.emplace(group, static_cast<int32_t>(fVoiceStealingGroupNames.size()));
        if (found.second) fVoiceStealingGroupNames.push_back(group);
        slot->fVoiceStealingGroup = found.first->second;
        for (int32_t k = 0; k < kAESlotChannels; ++k) {
            const int32_t column = k + 2;
            if (!table.Exists(row, column)) {
                // A cell that does not exist routes channel k straight to output k, if there is
                // one. With four outputs, k = 3 goes to output 3 and k = 4 gets -1.
                slot->fChannelRouting[static_cast<size_t>(k)] = k < GetOutputChannelCount() ? k : -1;
                continue;
            }
            const int32_t pair = (k - 1) / 2;  // truncated: the mono mix goes with pair 0
            if (pair >= microphones) {
                fail("Could not map Channel:" + std::to_string(k) +
                     " (ChannelRef:" + table.GetOptionalString(row, column, "") +
                     "), missing ChannelName in header! (KPSlot Configuration)");
            }
            const std::string channel = table.GetRequiredString(row, column, "-not used-");
            // The cell must name a channel declared in the port section; "-" has no special
            // meaning here, unlike in the optional keymap columns.
            const auto output = fOutChannelIds.find(channel);
            if (output == fOutChannelIds.end()) {
                fail("Missing Channel:" + std::to_string(k) + " ChannelRef:" + channel + " in KPSlot Configuration");
            }
            slot->fChannelRouting[static_cast<size_t>(k)] = output->second;
        }
        fSlots.push_back(std::move(slot));
    }
    // Rows without cells after the separator are enough to pass; the loop below then ends at once
    // and the keymap stays empty.
    if (rows.noRowsLeft()) fail(kMissingKeymapSection);

    // Section 3: the keymap.
    std::vector<std::set<std::string>> strokeTypes(fSlots.size());
    std::array<int32_t, kAEKeymapNotes> entries{};
    while ((row = rows.next()) >= 0) {
        cTQMappedKeyInfo key;
        std::string noteText = table.GetRequiredString(row, 0, kBadNote);
        if (noteText.size() >= 2 && noteText.front() == '(' && noteText.back() == ')') {
            key.fIsCompanion = 1;
            noteText = noteText.substr(1, noteText.size() - 2);
        }
        int32_t value = 0;
        if (!ConvertDecimalStringToInt(noteText, value)) failAt(kBadNote, row, 0);
        int32_t note = value;
        // Above 128 the number carries a channel in its thousands: 10036 is channel 10, note 36,
        // while 36 is note 36 on any channel. Values 128 to 999 yield a note outside the keyboard,
        // and 17036 a channel above 16; both fail the test below.
        if (value > 128) {
            key.fMidiChannel = value / 1000;
            note = value % 1000;
        }
        if (note < 0 || note >= kAEKeymapNotes || key.fMidiChannel > kMaxMidiChannel) failAt(kBadNote, row, 0);

        const std::string slotName = table.GetRequiredString(row, 1, kBadSlot);
        int32_t slot = -1;
        // The first slot with the name wins, so a later slot with the same name gets no keys.
        for (const auto& candidate : fSlots) {
            if (candidate->fName == slotName) {
                slot = candidate->fIndex;
                break;
            }
        }
        if (slot < 0) failAt(kUnknownSlot, row, 1);
        key.fSlot = slot;

        const std::string stroke = table.GetRequiredString(row, 2, kBadStroke);
        if (stroke.size() > static_cast<size_t>(kAEMaxStrokeTypeNameLength)) failAt(kStrokeTooLong, row, 2);
        // copy writes no terminator. The array is zeroed and one longer than the longest name
        // accepted above, so the text still ends in a zero.
        stroke.copy(key.fStrokeTypeName, stroke.size());
        strokeTypes[static_cast<size_t>(slot)].insert(stroke);

        // A stroke type of three digits takes its group from its note, channel and slot, and
        // columns 3 and 4 are not read. Note 36 on any channel of slot 2 gives 256 + 36 + 2 * 2176
        // = 4644.
        if (stroke.size() == 3 && isDigit(stroke[0]) && isDigit(stroke[1]) && isDigit(stroke[2])) {
            key.fGroup = kComputedGroupBase + note + kComputedGroupPerChannel * key.fMidiChannel +
                         kComputedGroupPerSlot * slot;
            key.fChokeGroup = note <= 1 ? 1 - note : 0;
        } else {
            parseGroups(table, row, key);
        }

        const std::string gainObject = table.GetOptionalString(row, 5, "");
        if (!isNone(gainObject) && iArgs.fModel) {
            // Looked up first, and created when the lookup gives -1. Without a model the id stays
            // -1.
            key.fGainObjectId = iArgs.fModel->nameToId(gainObject.c_str());
            if (key.fGainObjectId == -1) key.fGainObjectId = iArgs.fModel->createObject(gainObject.c_str(), Model::kTypeFloat);
        }

        const std::string ccGain = table.GetOptionalString(row, 6, "");
        if (!isNone(ccGain)) {
            const cCCGain gain = parseCCGain(ccGain, row, 6);
            key.fCCGainNumber = gain.number;
            key.fCCGainInvert = gain.invert ? 1 : 0;
            key.fCCGainGamma = gain.gamma;
        }

        // Counts all keys of a note, whatever their channel or companion flag. The limit keeps the
        // table filling at the end of this function inside its row of 24.
        if (++entries[static_cast<size_t>(note)] > kAEKeymapEntriesPerNote) failAt(kTooManyEntries, row, 0);
        // A multimap places equal keys after those already there, so each note's keys stay in file
        // order. The note was checked as 0 .. 127 and fits int8_t.
        fKeyInfos.emplace(static_cast<int8_t>(note), key);
    }

    // Slot-local stroke indexes in byte order of the names, and the keymap table.
    for (size_t s = 0; s < fSlots.size(); ++s) {
        cAEKPSlot& slot = *fSlots[s];
        // Walking the set gives ids in the order from which fStrokeIndex is counted below; the two
        // loops must keep the same order.
        for (const std::string& name : strokeTypes[s])
            slot.fStrokeTypeIds.push_back(iArgs.fSampleStore ? iArgs.fSampleStore->strokeTypeNameToId(name) : -1);
        slot.fStrokeTypeCount = static_cast<int32_t>(slot.fStrokeTypeIds.size());
    }
    for (int32_t note = 0; note < kAEKeymapNotes; ++note) {
        const auto range = fKeyInfos.equal_range(static_cast<int8_t>(note));
        size_t i = 0;
        for (auto it = range.first; it != range.second; ++it, ++i) {
            // Entries past the last key keep their default fStrokeIndex of -1, which ends the row.
            // A note with all 24 entries has no such end mark, so readers must also stop at the
            // row's length.
            cAEMappedKey& entry = fKeymap[static_cast<size_t>(note)][i];
            static_cast<cTQMappedKeyInfo&>(entry) = it->second;
            const std::set<std::string>& names = strokeTypes[static_cast<size_t>(it->second.fSlot)];
            // The name was put into this slot's set when its row was read, so find succeeds. With
            // strokes "A", "B" and "C" on the slot, "B" gets index 1.
            entry.fStrokeIndex = static_cast<int32_t>(std::distance(names.begin(), names.find(it->second.fStrokeTypeName)));
            entry.fVoiceStealingGroup = fSlots[static_cast<size_t>(it->second.fSlot)]->fVoiceStealingGroup;
        }
    }
}

} // namespace Block
