// The window's MIDI procedures: MIDI moved between resources, MIDI text, Lua tables, the
// sequence objects that the MIDI player reads and the groove table; MIDI mapped through the
// scripts' filter maps and processed offline; single events and key-trigger rows injected into
// the objects that MIDI blocks read. Every resource address from a script is checked first;
// objects are looked up without being created, and an absent one raises
// "No such model param: " and its name.
#include "MarzelGUI.h"

#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIUtilsBeatDB.h"
#include "MarzelGlobals.h"
#include "MarzelMIDIUtils.h"
#include "MidiFileMD5.h"
#include "MidiFileResource.h"
#include "MidiFilterMapWithModel.h"
#include "MidiLuaTable.h"
#include "OfflineMidiFilterProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

using namespace EditorArguments;
using Diluculum::LuaValue;

namespace {

constexpr const char* kUserDomain = "user";
constexpr const char* kDamagedText = "saveMidiFileFromHex() damaged MIDI text";
constexpr const char* kParamParseFailed = "processMidiFile paramparse Failed!";
constexpr const char* kBadParameters = "() Bad parameters!";
// Must equal kRecordedMidiEvents in MarzelGUIIdle.cpp, since both index the same id table.
constexpr int32_t kRecordedMidiEventsSlot = 2;  // "RecordedMidiEvents" in the window's recording ids
constexpr int32_t kTriggerRecordSize = 21;      // a key and up to 20 keys that sound with it
constexpr int32_t kTriggerKeys = 20;
constexpr float kTrigPresetTempo = 60.0f;
constexpr int32_t kMaxTimeSigPower = 8;  // a denominator above 256 is passed as 4

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int32_t clampedToInt32(int64_t iValue) {
    return int32_t(std::clamp<int64_t>(iValue, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A model float as a whole number: NaN gives 0, values beyond 32 bits the nearest end.
int32_t floatToInt32(float iValue) {
    // Tested first because std::clamp lets a NaN through, and converting that to an integer is
    // undefined. A double holds both 32-bit limits exactly.
    if (std::isnan(iValue)) return 0;
    return clampedToInt32(int64_t(std::clamp(double(iValue), -2147483648.0, 2147483647.0)));
}

int32_t objectId(const Model::pStore& iStore, const std::string& iName) {
    return Model::nameToIdThrowOnFail(iStore, iName.c_str());
}

std::string stringOf(const Model::pStore& iStore, int32_t iId) {
    std::string value;
    iStore->getString(iId, value);  // one whole value, as the store published it
    return value;
}

void setBytes(const Model::pStore& iStore, int32_t iId, const std::string& iBytes) {
    // The length is passed explicitly because these are binary values that may contain zero bytes,
    // unlike the texts stored elsewhere with a length of -1.
    if (iBytes.empty()) iStore->setString(iId, nullptr, 0);
    else iStore->setString(iId, iBytes.data(), int32_t(std::min<size_t>(iBytes.size(), INT32_MAX)));
}

// The whole 8-byte records of a string object.
std::vector<cTQSequencerEvent> eventsOf(const Model::pStore& iStore, int32_t iId) {
    // The division drops a partial record at the end: 20 bytes give two events. The copy relies on
    // the records having the struct's memory layout.
    const std::string bytes = stringOf(iStore, iId);
    std::vector<cTQSequencerEvent> events(bytes.size() / sizeof(cTQSequencerEvent));
    if (!events.empty()) std::memcpy(events.data(), bytes.data(), events.size() * sizeof(cTQSequencerEvent));
    return events;
}

// Writes each event as eight bytes: the time with its lowest byte first, status, two data bytes
// and a zero. A time of 480 becomes E0 01 00 00. Building the bytes by hand keeps the last one a
// defined 0.
void setEvents(const Model::pStore& iStore, int32_t iId, const std::vector<cTQSequencerEvent>& iEvents) {
    std::string bytes;
    bytes.reserve(iEvents.size() * sizeof(cTQSequencerEvent));
    for (const cTQSequencerEvent& e : iEvents) {
        const uint32_t time = uint32_t(e.fTime);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(char(time >> shift));
        for (uint8_t b : {e.fStatus, e.fData1, e.fData2, uint8_t(0)}) bytes.push_back(char(b));
    }
    setBytes(iStore, iId, bytes);
}

// The whole little-endian 32-bit integers of a string object.
std::vector<unsigned int> integersOf(const Model::pStore& iStore, int32_t iId) {
    // Each value is built from its highest byte down. The cast to uint8_t matters: a byte of 0x80
    // or more in a signed char would otherwise spread ones over the upper bits.
    const std::string bytes = stringOf(iStore, iId);
    std::vector<unsigned int> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i)
        for (int b = 3; b >= 0; --b) values[i] = values[i] << 8 | uint8_t(bytes[4 * i + size_t(b)]);
    return values;
}

std::string midiTextOf(const cMidiFile& iFile) {
    std::vector<char> text;
    cMidiParserWriteTextMem stream(text);
    iFile.save(&stream, kMidiSaveAll, nullptr);
    return std::string(text.begin(), text.end());
}

// Returns the reader's result code. On a failure oFile may already hold part of the text, so a
// caller that needs the whole must compare with kLoadOk.
int loadMidiText(cMidiFile& oFile, const std::string& iText) {
    cMidiParserReadTextMem stream(iText.c_str());
    return oFile.load(&stream);
}

// 8 with a track name, 2 and 4 without tempo.
eTQMidiSaveFlags saveFlags(bool iNamed, bool iNoTempo) {
    // Leaving out the tempo leaves out the time signature as well.
    return eTQMidiSaveFlags((iNamed ? kMidiSaveFirstTrackNameFromText : 0u) |
                            (iNoTempo ? kMidiSaveNoTempo | kMidiSaveNoTimeSignature : 0u));
}

// Builds the file in memory and stores it in the user domain. It does not check the path itself;
// both callers do that before they come here.
void saveToUser(const cMidiFile& iFile, eTQMidiSaveFlags iFlags, const std::string& iName, const std::string& iPath) {
    std::vector<unsigned char> bytes;
    cMidiParserWriteStreamMem stream(bytes);
    iFile.save(&stream, iFlags, iName.c_str());
    getMarzelGlobals()->saveRawResource(kUserDomain, iPath.c_str(), false, reinterpret_cast<const char*>(bytes.data()),
                                        uint32_t(bytes.size()));
}

// Converts the file to the player's form and writes it to the objects that the prefix and index
// name.
void toSequenceObjects(const cMidiFile& iFile, const Model::pStore& iStore, const std::string& iPrefix, int32_t iIndex) {
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(iFile, data);
    MidiPlayerDataToModel(data, iStore, iPrefix.c_str(), iIndex);
}

// The time signature and the tempo in beats per minute (60000000 for a tempo of 0).
void appendTimeSignAndTempo(const cMidiFile& iFile, cLuaGGUIWindow::tArgs& oResults) {
    oResults.emplace_back(midiTimeSignatureText(iFile));
    // The file holds microseconds per quarter note, so 500000 gives 120.
    oResults.emplace_back(float(60000000.0 / (iFile.fTempo != 0 ? double(iFile.fTempo) : 1.0)));
}

// The first track through the filter map as its events stand (delta times), mapped back.
void inverseMapFirstTrack(cMidiFilterMapWithModel& iMap, cMidiFileTrack& ioTrack) {
    std::vector<cTQSequencerEvent> events;
    events.reserve(ioTrack.fEvents.size());
    for (const Model::cMidiFileEvent& e : ioTrack.fEvents) events.push_back({e.fTime, e.fStatus, e.fData1, e.fData2, 0});
    // The map is flushed before its filter is used, as in the other procedures here. The last
    // argument 1 selects the inverse direction.
    iMap.flush();
    iMap.getFilter().ProcessMidiEventBatch(0, events, 1);
    // The track is rebuilt from the batch instead of being patched in place, so it follows
    // whatever number of events the filter leaves. Negative times become 0.
    ioTrack.fEvents.clear();
    for (const cTQSequencerEvent& e : events)
        ioTrack.fEvents.push_back(Model::cMidiFileEvent{std::max(e.fTime, 0), e.fStatus, e.fData1, e.fData2});
}

// Prefix "Seq" with index 3 gives "Seq_Events_3". The buffer has ample room for the longest 32-bit
// number.
std::string eventsName(const std::string& iPrefix, int32_t iIndex) {
    char name[64];
    std::snprintf(name, sizeof(name), "_Events_%d", iIndex);
    return iPrefix + name;
}

} // namespace

//==== MIDI files ====

void cLuaGGUIWindow::procLoadMidiFile(const tArgs& iArguments, tArgs& oResults, const std::string& iMode) {
    if (gLogUtilsTraceVerbose) Tavik::trace("procLoadMidiFile mode '%s'", iMode.c_str());
    // Argument 0 is the procedure's own name, so the script's arguments count from 1 and this asks
    // for domain, path and the flat switch.
    requireCount(iArguments, 3);
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& path = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    checkResourceAddress(iArguments, domain, path);
    const cMidiFile file = LoadMidiFile(domain.c_str(), path.c_str(), flat);
    // The result depends on the call: "toHex" returns MIDI text, a fourth argument sends the file
    // to the sequence objects of that prefix and returns nothing, and otherwise a Lua table comes
    // back. A file without tracks gives nil in the first and last case.
    if (iMode == "toHex") {
        oResults.push_back(file.fTracks.empty() ? LuaValue() : LuaValue(midiTextOf(file)));
    } else if (has(iArguments, 4)) {
        toSequenceObjects(file, fStore, stringAt(iArguments, 4), has(iArguments, 5) ? integerAt(iArguments, 5) : 1);
    } else if (file.fTracks.empty()) {
        oResults.emplace_back();
    } else {
        Diluculum::LuaValueMap table;
        MidiFileToLuaTable(file, table);
        oResults.emplace_back(table);
    }
}

void cLuaGGUIWindow::procLoadDbMidiToHex(const tArgs& iArguments, tArgs& oResults) {
    // Without an argument, or when the table yields no row, the script gets no result at all, not
    // a nil.
    if (!has(iArguments, 1)) return;
    const cDBRowBeats* row = fBeatTable.getBeat(rowAt(iArguments, 1, fBeatTable.getRowCount()));
    if (row != nullptr) oResults.emplace_back(midiTextOf(row->MidiData));
}

void cLuaGGUIWindow::procSetMidiFile(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 2);
    Diluculum::LuaValueMap table = at(iArguments, 1).asTable();
    const std::string& prefix = stringAt(iArguments, 2);
    // The index is optional and defaults to 1, as in the other procedures that fill sequence
    // objects.
    const int32_t index = has(iArguments, 3) ? integerAt(iArguments, 3) : 1;
    cMidiFile file;
    LuaTableToMidiFile(table, file);
    toSequenceObjects(file, fStore, prefix, index);
}

// "setTextMidiFile" ("") and "saveMidiFileFromHex" ("fromHex").
void cLuaGGUIWindow::procSaveMidiFile(const tArgs& iArguments, tArgs& oResults, const std::string& iMode) {
    if (gLogUtilsTraceVerbose) Tavik::trace("procSaveMidiFile mode '%s'", iMode.c_str());
    requireCount(iArguments, 2);
    const bool fromHex = iMode == "fromHex";
    const std::string text = stringOf(fStore, objectId(fStore, stringAt(iArguments, 1)));
    const std::string& second = stringAt(iArguments, 2);  // the prefix, or the path
    cMidiFile file;
    // Empty text is accepted as a file without tracks. The result code is kept and used further
    // down, only when saving.
    const int loaded = text.empty() ? cMidiFile::kLoadOk : loadMidiText(file, text);
    if (!fromHex) {
        // Setting the objects returns three results to the script: time signature, tempo, and the
        // first track's name or an empty string.
        toSequenceObjects(file, fStore, second, has(iArguments, 3) ? integerAt(iArguments, 3) : 1);
        appendTimeSignAndTempo(file, oResults);
        oResults.emplace_back(file.fTracks.empty() ? "" : file.fTracks[0].fName);
        return;
    }
    checkResourceAddress(iArguments, kUserDomain, second);
    const std::string trackName = has(iArguments, 3) ? stringAt(iArguments, 3) : std::string();
    const bool noTempo = has(iArguments, 4) && booleanAt(iArguments, 4);
    cMidiFilterMapWithModel* map = nullptr;
    // A map of -1 means none; any other number has to name an existing map, or filterMapAt throws.
    // The arguments are all read before the save, so a bad one leaves the stored file untouched.
    if (has(iArguments, 5) && numberAt(iArguments, 5) != -1.0) map = &filterMapAt(iArguments, 5);
    // Saving what a damaged text let the reader take would replace the user's file by a part of it.
    if (loaded != cMidiFile::kLoadOk) MARZEL_THROW(std::runtime_error(kDamagedText));
    // Only the first track is mapped back; further tracks are saved as they stand.
    if (map != nullptr && !file.fTracks.empty()) inverseMapFirstTrack(*map, file.fTracks[0]);
    saveToUser(file, saveFlags(!trackName.empty(), noTempo), trackName, second);
}

void cLuaGGUIWindow::procSetDbMidiFile(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 2);
    const cDBRowBeats* row = fBeatTable.getBeat(rowAt(iArguments, 1, fBeatTable.getRowCount()));
    const std::string& prefix = stringAt(iArguments, 2);
    const int32_t index = has(iArguments, 3) ? integerAt(iArguments, 3) : 1;
    // Tested after the prefix and index are read, so wrong arguments raise even when the row is
    // missing. A missing row changes no object and returns nothing.
    if (row == nullptr) return;
    toSequenceObjects(row->MidiData, fStore, prefix, index);
    appendTimeSignAndTempo(row->MidiData, oResults);
}

// "saveMidiFile": a Lua table into a MIDI file resource.
void cLuaGGUIWindow::procSaveMidiFile(const tArgs& iArguments, tArgs&) {
    // Unlike the overload with a mode, this one takes a Lua table and saves to the domain that the
    // script names, not just the user domain.
    requireCount(iArguments, 3);
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& path = stringAt(iArguments, 2);
    Diluculum::LuaValueMap table = at(iArguments, 3).asTable();
    // The address is checked before the table is converted, and the file is completed in memory
    // before anything is stored.
    checkResourceAddress(iArguments, domain, path);
    cMidiFile file;
    LuaTableToMidiFile(table, file);
    std::vector<unsigned char> bytes;
    cMidiParserWriteStreamMem stream(bytes);
    file.save(&stream, kMidiSaveAll, nullptr);
    getMarzelGlobals()->saveRawResource(domain.c_str(), path.c_str(), false, reinterpret_cast<const char*>(bytes.data()),
                                        uint32_t(bytes.size()));
}

void cLuaGGUIWindow::procSaveMidiFileFromEvents(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 4);
    const std::string& prefix = stringAt(iArguments, 1);
    const int32_t index = integerAt(iArguments, 2);
    const std::string& path = stringAt(iArguments, 3);
    const std::string& trackName = stringAt(iArguments, 4);
    const bool noTempo = has(iArguments, 5) && booleanAt(iArguments, 5);
    checkResourceAddress(iArguments, kUserDomain, path);
    // Each object is looked up before the file is built, so an absent one raises without a file
    // being written.
    const int32_t lengthId = objectId(fStore, prefix + "_LengthPPQ");
    const int32_t timeSignId = objectId(fStore, prefix + "_TimeSign");
    const int32_t tempoId = objectId(fStore, prefix + "_TempoBPM");
    const float length = fStore->getFloat(lengthId);
    const float tempo = fStore->getFloat(tempoId);
    std::vector<unsigned int> timeSign = integersOf(fStore, timeSignId);
    const std::vector<cTQSequencerEvent> events = eventsOf(fStore, objectId(fStore, eventsName(prefix, index)));
    cMidiFile file;
    MidiPlayerDataToMidiFile(events, file, tempo, length, timeSign);
    // The name flag is on even for an empty track name, whereas "saveMidiFileFromHex" sets it only
    // when a name is given.
    saveToUser(file, saveFlags(true, noTempo), trackName, path);
}

void cLuaGGUIWindow::procGetPresetMidiBeatId(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string bytes = stringOf(fStore, objectId(fStore, stringAt(iArguments, 1)));
    // The row is found by comparing the MD5 of the object's bytes with the digests kept in the
    // table, so a single differing byte means no match. The first equal row wins, counted from 0,
    // and -1 says there is none.
    const std::string digest = getMD5Hex(bytes.data(), bytes.size());
    int32_t found = -1;
    for (int32_t row = 0; row < fBeatTable.getRowCount() && found < 0; ++row)
        if (fBeatTable.fRows[size_t(row)].MidiMD5 == digest) found = row;
    oResults.emplace_back(found);
}

void cLuaGGUIWindow::procMergeMidiOfAllPlugInstances(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string& name = stringAt(iArguments, 1);
    const int32_t instances = fStore->getStoreCount();
    // With a single instance there is nothing to merge: the object is neither looked up nor
    // changed, but the count is still returned.
    if (instances >= 2) {
        const int32_t id = objectId(fStore, name);
        std::vector<std::string> texts;
        // The same id is read from the stores of all instances, so each one contributes its own
        // text under that name.
        fStore->fromAllStoresCollectString(id, texts);
        cMidiFile merged;
        for (const std::string& text : texts) {
            if (text.empty()) continue;
            cMidiFile loaded;
            loadMidiText(loaded, text);
            // The first file with tracks gives resolution, tempo and time signature.
            if (merged.fTracks.empty()) merged = loaded;
            else merged.addTracksFrom(loaded);
        }
        merged.convertToFormat0(0xFFFF, true);
        // The merged text goes into this window's store only. If no text had tracks, the object
        // keeps its value.
        if (!merged.fTracks.empty()) fStore->setString(id, midiTextOf(merged).c_str(), -1);
    }
    oResults.emplace_back(instances);
}

void cLuaGGUIWindow::procSetRecordedMidiEventsFromMidiText(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 1);
    cMidiFile file;
    const int loaded = loadMidiText(file, stringAt(iArguments, 1));
    // The old events are dropped before the result is looked at, so text that fails to load or has
    // no tracks leaves an empty recording and an empty object.
    fRecordedEvents.clear();
    std::string bytes;
    if (loaded == cMidiFile::kLoadOk && !file.fTracks.empty()) {
        int64_t time = 0;
        for (const Model::cMidiFileEvent& e : file.fTracks[0].fEvents) {
            // Delta times become absolute: 1920 followed by 1920 gives 1920 and 3840. The sum is
            // kept in 64 bits and clamped when stored.
            time += uint32_t(e.fTime);
            fRecordedEvents.push_back(Model::cMidiFileEvent{clampedToInt32(time), e.fStatus, e.fData1, e.fData2});
        }
    }
    for (const Model::cMidiFileEvent& e : fRecordedEvents) {
        // The same eight-byte layout as in setEvents, written out again because these events are
        // of the other struct type.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(char(uint32_t(e.fTime) >> shift));
        for (uint8_t b : {e.fStatus, e.fData1, e.fData2, uint8_t(0)}) bytes.push_back(char(b));
    }
    setBytes(fStore, fRecordingIds[kRecordedMidiEventsSlot], bytes);
}

//==== filter maps, processing and injected events ====

cMidiFilterMapWithModel& cLuaGGUIWindow::filterMapAt(const tArgs& iArguments, size_t iIndex) {
    const int32_t index = rowAt(iArguments, iIndex, int32_t(std::min<size_t>(fMidiFilterMaps.size(), INT32_MAX)));
    if (index < 0) MARZEL_THROW(std::runtime_error(at(iArguments, 0).asString() + kBadParameters));
    return *fMidiFilterMaps[size_t(index)];
}

void cLuaGGUIWindow::procCreateMidiFilterMap(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 2);
    const std::string& prefix = stringAt(iArguments, 1);
    const std::string& strokeTable = stringAt(iArguments, 2);
    // The size before the insertion is the new map's index, so the first map is 0. Scripts pass
    // this number back to choose the map.
    const size_t index = fMidiFilterMaps.size();
    fMidiFilterMaps.push_back(std::make_shared<cMidiFilterMapWithModel>(fStore, prefix + "_", strokeTable));
    oResults.emplace_back(double(index));
}

void cLuaGGUIWindow::procSetTrigPresetMidi(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 8);
    const std::string& path = stringAt(iArguments, 1);
    const std::string& domain = stringAt(iArguments, 2);
    const bool flat = booleanAt(iArguments, 3);
    const std::string& prefix = stringAt(iArguments, 4);
    const std::string& events = stringAt(iArguments, 5);
    const int32_t lowKey = integerAt(iArguments, 6);
    const int32_t highKey = integerAt(iArguments, 7);
    const int32_t split = integerAt(iArguments, 8);
    checkResourceAddress(iArguments, domain, path);
    const cMidiFile file = LoadMidiFile(domain.c_str(), path.c_str(), flat);
    // A file without tracks leaves the length, tempo and event objects as they were.
    if (file.fTracks.empty()) return;

    std::vector<cTQSequencerEvent> triggers;
    int64_t sum = 0;
    for (const Model::cMidiFileEvent& e : file.fTracks[0].fEvents) {
        sum += uint32_t(e.fTime);
        // The note number is replaced by one of two keys, chosen by the second data byte. With
        // keys 36 and 38 and a split of 64, a value of 63 gives 36 and 64 gives 38. A high key of
        // 0 switches the split off.
        const int32_t key = highKey == 0 || e.fData2 < split ? lowKey : highKey;
        triggers.push_back({clampedToInt32(sum), e.fStatus, uint8_t(key), e.fData2, 0});
    }
    // Despite its name this is one quarter note in ticks. The length goes to the next multiple
    // above the last event, so a sum already on a multiple gains a full quarter, and a sum of 0
    // gives one quarter.
    const int64_t bar = int64_t(kSequencerTicksPerQuarterNote);
    fStore->setFloat(objectId(fStore, prefix + "_LengthPPQ"), float(clampedToInt32(sum - sum % bar + bar)));
    fStore->setFloat(objectId(fStore, prefix + "_TempoBPM"), kTrigPresetTempo);
    setEvents(fStore, objectId(fStore, prefix + "_" + events), triggers);
}

void cLuaGGUIWindow::procFilterMapMidiFile(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 5);
    cMidiFilterMapWithModel& map = filterMapAt(iArguments, 1);
    const std::string& source = stringAt(iArguments, 2);
    const std::string& destination = stringAt(iArguments, 3);
    const std::string& prefix = stringAt(iArguments, 4);
    const bool inverse = booleanAt(iArguments, 5);
    const std::string backup = has(iArguments, 6) ? stringAt(iArguments, 6) : std::string();

    const float length = fStore->getFloat(objectId(fStore, prefix + "_LengthPPQ"));
    std::vector<cTQSequencerEvent> events = eventsOf(fStore, objectId(fStore, source));
    // The backup is written from the events as read, before the map changes them.
    if (!backup.empty()) setEvents(fStore, objectId(fStore, backup), events);
    map.flush();
    map.getFilter().ProcessMidiEventBatch(floatToInt32(length), events, inverse ? 1 : 0);
    // The work is done on a copy of the events, so source and destination may be the same object.
    setEvents(fStore, objectId(fStore, destination), events);
}

void cLuaGGUIWindow::procProcessMidiFile(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 5);
    const Diluculum::LuaValueMap table = at(iArguments, 1).asTable();
    const std::string& sourcePrefix = stringAt(iArguments, 2);
    const int32_t sourceIndex = integerAt(iArguments, 3);
    const std::string& destinationPrefix = stringAt(iArguments, 4);
    const int32_t destinationIndex = integerAt(iArguments, 5);

    float parameters[kOfflineMidiFilterParamCount];
    // Starts from the defaults, so a script's table needs to name only the parameters it changes.
    std::copy(std::begin(g_OMFParamDefaults), std::end(g_OMFParamDefaults), parameters);
    for (const auto& [key, value] : table) {
        const auto* name = key.type() == LuaValue::kString
                               ? std::find(std::begin(g_OMFParamNames), std::end(g_OMFParamNames), key.asString())
                               : std::end(g_OMFParamNames);
        if (name == std::end(g_OMFParamNames)) MARZEL_THROW(std::runtime_error(kParamParseFailed));
        // The name's position is also the parameter's index, so the name table and the defaults
        // must keep the same order. A key that is no string or an unknown name has thrown before
        // this, with no object written yet.
        parameters[name - std::begin(g_OMFParamNames)] = float(value.asNumber());
    }

    // These six lookups stand before the first write, so if one of these objects is absent, the
    // destination has not been changed by then.
    const int32_t sourceLength = objectId(fStore, sourcePrefix + "_LengthPPQ");
    const int32_t destinationLength = objectId(fStore, destinationPrefix + "_LengthPPQ");
    const int32_t sourceTempo = objectId(fStore, sourcePrefix + "_TempoBPM");
    const int32_t destinationTempo = objectId(fStore, destinationPrefix + "_TempoBPM");
    const int32_t sourceTimeSign = objectId(fStore, sourcePrefix + "_TimeSign");
    const int32_t destinationTimeSign = objectId(fStore, destinationPrefix + "_TimeSign");

    fStore->setFloat(destinationTempo, fStore->getFloat(sourceTempo));
    const std::vector<unsigned int> timeSign = integersOf(fStore, sourceTimeSign);
    std::string timeSignBytes;
    for (unsigned int value : timeSign)
        for (int shift = 0; shift < 32; shift += 8) timeSignBytes.push_back(char(value >> shift));
    setBytes(fStore, destinationTimeSign, timeSignBytes);
    float length = fStore->getFloat(sourceLength);

    std::vector<cTQSequencerEvent> events = eventsOf(fStore, objectId(fStore, eventsName(sourcePrefix, sourceIndex)));
    int numerator = 4, denominator = 4;
    // The second integer is a power of two: 6 and 3 mean 6/8. Only its low five bits count, and
    // with fewer than two integers 4/4 stays.
    if (timeSign.size() >= 2) {
        numerator = int(timeSign[0]);
        const unsigned power = timeSign[1] & 0xFF & 31;
        denominator = power <= kMaxTimeSigPower ? 1 << power : 4;
    }
    OfflineMidiFilterProcess(length, events, parameters, numerator, denominator);
    // Stored after the filter has run, from the same variable that was handed to it. Tempo and
    // time signature are carried over from the source beforehand.
    fStore->setFloat(destinationLength, length);
    setEvents(fStore, objectId(fStore, eventsName(destinationPrefix, destinationIndex)), events);
}

void cLuaGGUIWindow::procSendMidiEvent(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 5);
    const int32_t id = objectId(fStore, stringAt(iArguments, 1));
    // The casts keep the low eight bits of status and data: 400 becomes 144, which is 0x90.
    cTQSequencerEvent event{integerAt(iArguments, 2), uint8_t(integerAt(iArguments, 3)), uint8_t(integerAt(iArguments, 4)),
                            uint8_t(integerAt(iArguments, 5)), 0};
    // Here an absent or unknown map gives -1 and the event goes through unmapped, where
    // filterMapAt would throw.
    const int32_t map = has(iArguments, 6) ? rowAt(iArguments, 6, int32_t(std::min<size_t>(fMidiFilterMaps.size(), INT32_MAX)))
                                           : -1;
    std::vector<cTQSequencerEvent> events = eventsOf(fStore, id);
    if (map >= 0) {
        cMidiFilterMapWithModel& filterMap = *fMidiFilterMaps[size_t(map)];
        filterMap.flush();
        // An event the map cannot take back keeps its kind but moves to the last channel: 0x90
        // becomes 0x9F.
        if (!filterMap.getFilter().ProcessMidiEventInverse(event)) event.fStatus |= 0x0F;
    }
    // Added behind the events already in the object, which are written back with it, so ones still
    // waiting there are not lost.
    events.push_back(event);
    setEvents(fStore, id, events);
}

void cLuaGGUIWindow::procSetKeyTrig(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 2);
    const int32_t id = objectId(fStore, stringAt(iArguments, 1));
    // Starts as zeros, so places for keys that the call does not give stay 0 and the record keeps
    // its fixed length.
    char record[kTriggerRecordSize] = {};
    // The key itself comes from argument 2. The keys that sound with it follow from argument 3 up
    // to argument 22 at most, and the first missing one ends the list.
    record[0] = char(integerAt(iArguments, 2));
    // Keys beyond the record's twenty are not taken.
    for (size_t k = 1; k <= size_t(kTriggerKeys) && has(iArguments, k + 2); ++k) record[k] = char(integerAt(iArguments, k + 2));
    std::string bytes = stringOf(fStore, id);
    // Records must start at multiples of 21 for a reader to split them. From 50 bytes, 42 are
    // kept, and the new record brings the object to 63.
    bytes.erase(bytes.size() - bytes.size() % kTriggerRecordSize);  // a partial record at the end goes
    bytes.append(record, sizeof(record));
    setBytes(fStore, id, bytes);
}
