// Groove rows from MIDI files. A key map's text reaches Lua only as the string argument of a
// protected call of unserializeNoThrow, which reads data and never runs code; the entries are
// copied out of the state before any of them is applied.
#include "MarzelGUIUtilsBeatDB.h"

#include "LogUtils.h"
#include "LuaState.h"
#include "MarzelGlobals.h"
#include "MarzelMIDIUtils.h"
#include "MidiAnalyzeBeat.h"
#include "MidiFileMD5.h"
#include "MidiFileResource.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr const char* kExternalMidiDomain = "extmidi";
constexpr const char* kKeyMapExtension = ".MQ2Map";
constexpr const char* kKeyMapKey = "MAP_KeyMap";
constexpr const char* kNoLuaState = "powerMapalize: a key map needs a Lua state";
// These settings go through the same SetParam as the key map's entries. Their numbers all lie
// above 127, the highest key index getKeyMapSettings lets through, so no key map entry can
// overwrite them.
constexpr int kParamSampleRate = 244;
constexpr int kParamChickSensitivity = 203;
constexpr int kParamSplashSensitivity = 204;
constexpr int kParamCCLearnActive = 215;
constexpr int kParamNoProcessing = 242;

// Strips spaces only, so tabs and other white space stay. A text of nothing but spaces becomes
// empty; once one other character is found, the search from the end must succeed too.
std::string trimmedBlanks(const std::string& iText) {
    const size_t first = iText.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return iText.substr(first, iText.find_last_not_of(' ') - first + 1);
}

//==== reading a key map ====

// One entry of a key map's table, copied out of the Lua state.
struct cKeyMapEntry {
    int fKeyType = LUA_TNIL;
    std::string fKey;  // when a string
    int fValueType = LUA_TNIL;
    double fValue = 0.0;  // when a number
};

// Carries the input into the protected call and the results out of it, through one untyped
// pointer. The text is borrowed, not copied, so the caller's string must outlive the call.
struct cKeyMapRead {
    const char* fText;
    size_t fSize;
    int fStatus = 0;
    std::string fMessage;
    int fResultType = LUA_TNIL;
    std::vector<cKeyMapEntry> fEntries;
};

// Runs inside a protected call: only the record's members hold anything that needs freeing.
void readKeyMap(lua_State* iL, void* iData) {
    auto* read = static_cast<cKeyMapRead*>(iData);
    // The stack height on entry; both ways out return to it, so nothing pushed here is left on the
    // shared Lua state.
    const int base = lua_gettop(iL);
    lua_getglobal(iL, "unserializeNoThrow");
    lua_pushlstring(iL, read->fText, read->fSize);
    // This inner protected call turns an error raised by unserializeNoThrow into a status, which
    // getKeyMapSettings throws once the outer call has returned.
    read->fStatus = lua_pcall(iL, 1, 1, 0);
    if (read->fStatus != 0) {
        // The message is still on the stack here, so it must be copied before the stack is reset.
        Diluculum::errorTextOf(iL, read->fMessage);
        lua_settop(iL, base);
        return;
    }
    read->fResultType = lua_type(iL, -1);
    if (read->fResultType == LUA_TTABLE) {
        // A nil key starts the traversal. From then on each round finds the key at -2 and the
        // value at -1.
        lua_pushnil(iL);
        while (lua_next(iL, -2) != 0) {
            read->fEntries.emplace_back();
            cKeyMapEntry& entry = read->fEntries.back();
            entry.fKeyType = lua_type(iL, -2);
            if (entry.fKeyType == LUA_TSTRING) {
                size_t size = 0;
                const char* key = lua_tolstring(iL, -2, &size);  // a string key: no conversion in place
                entry.fKey.assign(key, size);
            }
            entry.fValueType = lua_type(iL, -1);
            // Goes by the stored type, so a numeric string such as "38" does not count as a number
            // and getKeyMapSettings later ignores its entry.
            if (entry.fValueType == LUA_TNUMBER) entry.fValue = lua_tonumber(iL, -1);
            // Drops the value but leaves the key, which lua_next needs to find the following
            // entry.
            lua_pop(iL, 1);
        }
    }
    lua_settop(iL, base);
}

// The first track through the filter, at absolute times; its end stays where it was.
void mapFirstTrack(cTQMidiFilterEdrummingandCustomMapping& iFilter, cMidiFileTrack& ioTrack) {
    // The filter works on absolute times while the track stores distances between events, so times
    // are summed on the way in and turned back into differences on the way out.
    std::vector<cTQSequencerEvent> events;
    events.reserve(ioTrack.fEvents.size());
    int64_t time = 0;
    for (const Model::cMidiFileEvent& e : ioTrack.fEvents) {
        time += static_cast<uint32_t>(e.fTime);
        // The sum is kept in 64 bits and limited only here, so a very long track stops at the
        // 32-bit maximum instead of wrapping to a negative time.
        events.push_back(cTQSequencerEvent{static_cast<int32_t>(std::min<int64_t>(time, std::numeric_limits<int32_t>::max())),
                                           e.fStatus, e.fData1, e.fData2, 0});
    }
    // Taken before the filter runs, because it may change the events the end is measured from.
    const int64_t end = time + ioTrack.fEndPadding;
    iFilter.ProcessMidiEventBatch(static_cast<int>(std::min<int64_t>(time, std::numeric_limits<int32_t>::max())), events,
                                  0);
    ioTrack.fEvents.clear();
    int64_t previous = 0;
    for (const cTQSequencerEvent& e : events) {
        // An event earlier than the one before it is moved up to that one's time, so no distance
        // is negative: times 0, 480, 470 give distances 0, 480, 0.
        const int64_t at = std::max<int64_t>(e.fTime, previous);
        ioTrack.fEvents.push_back(Model::cMidiFileEvent{static_cast<int32_t>(at - previous), e.fStatus, e.fData1, e.fData2});
        previous = at;
    }
    // The padding is worked out again from the last remaining event. With an end at 1920, a last
    // event at 1800 gives 120; if the filter leaves 1440 as the last time, it becomes 480. An
    // event past the old end gives 0.
    ioTrack.fEndPadding = static_cast<uint32_t>(std::clamp<int64_t>(end - previous, 0, cMidiFile::kMaxVariableLength));
}

} // namespace

bool getKeyMapSettings(iLuaWithModel& iLua, const std::string& iText, const std::string& iKeyMapPath,
                       std::vector<std::pair<int, float>>& oSettings) {
    cKeyMapRead read{iText.data(), iText.size()};
    Diluculum::callProtected(iLua.getLua()->getState(), readKeyMap, &read);
    // Thrown only here, after the protected call is over, so the C++ exception does not have to
    // pass through Lua's own frames.
    if (read.fStatus != 0) Diluculum::throwLuaError(read.fStatus, read.fMessage);
    if (read.fResultType != LUA_TTABLE) {
        if (gLogUtilsTraceVerbose) Tavik::trace("powerMapalize: no key map table in %s", iKeyMapPath.c_str());
        return false;
    }
    // Lua walks a table in no defined order. Sorting by key text makes the order of the settings
    // repeatable, which matters when two keys end in the same index. Entries without a string key
    // have an empty text and are skipped below.
    std::sort(read.fEntries.begin(), read.fEntries.end(),
              [](const cKeyMapEntry& a, const cKeyMapEntry& b) { return a.fKey < b.fKey; });
    for (const cKeyMapEntry& entry : read.fEntries) {
        // The name may stand anywhere in the key. A key that contains it has at least ten
        // characters, so taking the last three below cannot run past its start.
        if (entry.fKeyType != LUA_TSTRING || entry.fKey.find(kKeyMapKey) == std::string::npos) continue;
        // The key's last three characters hold its index ("MAP_KeyMap_036" is key 36).
        const int index = std::atoi(entry.fKey.substr(entry.fKey.size() - 3).c_str());
        if (index < 0 || index > 127 || entry.fValueType != LUA_TNUMBER || !std::isfinite(entry.fValue)) {
            if (gLogUtilsTraceVerbose)
                Tavik::trace("powerMapalize: ignored key map entry %s in %s", entry.fKey.c_str(), iKeyMapPath.c_str());
            continue;
        }
        // Limited to the 32-bit integer range first, then cut towards zero: 38.9 becomes 38 and
        // -1.5 becomes -1.
        const double value = std::trunc(std::clamp(entry.fValue, -2147483648.0, 2147483647.0));
        oSettings.emplace_back(index, static_cast<float>(value));
    }
    return true;
}

std::string midiTimeSignatureText(const cMidiFile& iFile) {
    char text[400];
    // 1023 is the largest power of two a double can hold, so the denominator is never infinite.
    // Its 308 digits, the slash and the longest numerator still fit the buffer. A numerator of 6
    // with power 3 gives "6/8".
    const int power = std::clamp(iFile.fTimeSigDenominatorPower, 0, 1023);
    std::snprintf(text, sizeof(text), "%d/%.0f", iFile.fTimeSigNumerator, std::ldexp(1.0, power));
    return text;
}

cBeatFileNameFields parseBeatFileName(const std::string& iPath, bool iNamesOnly) {
    cBeatFileNameFields fields;
    const size_t firstSlash = iPath.find('/');
    // Folder fields come from the first folder; a file at the domain's top has none.
    if (!iNamesOnly && firstSlash != std::string::npos) {
        const std::string first = iPath.substr(0, firstSlash);
        // "MQMP01_Funk Pack" gives the product "MQMP01" and the library "Funk Pack", split at the
        // first underscore. Without an underscore both fields get the whole folder name.
        if (first.find("MQMP") != std::string::npos) {
            const size_t underscore = first.find('_');
            fields.ProductId = underscore == std::string::npos ? first : first.substr(0, underscore);
            fields.Library = underscore == std::string::npos ? first : first.substr(underscore + 1);
        } else {
            fields.Library = first;
        }
    }
    const size_t lastSlash = iPath.rfind('/');
    const std::string name = iNamesOnly || lastSlash == std::string::npos ? iPath : iPath.substr(lastSlash + 1);
    fields.FileName = name;
    // Cuts at the first ".mid", in lower case only; a name without it is kept whole.
    const std::string base = name.substr(0, name.find(".mid"));

    // Tags "_V_", "_C_", "_G_" and "_F_" steer the writing; everything else is text.
    std::string* texts[] = {&fields.Group, &fields.Variant, &fields.Category};
    std::string* current = texts[0];
    // Text goes to the group until a tag redirects it. "Funk 01_V_Verse_C_Funk_G_" gives group
    // "Funk 01", variant "Verse" and category "Funk", and marks a main variant.
    for (size_t i = 0; i < base.size();) {
        const bool tag = base[i] == '_' && i + 2 < base.size() && base[i + 2] == '_';
        const char letter = tag ? base[i + 1] : 0;
        if (letter == 'V' || letter == 'C') {
            current = letter == 'V' ? texts[1] : texts[2];
            current->clear();  // a tag met twice restarts its text
        } else if (letter == 'G') {
            // Only sets the mark: text after this tag, as after "_F_", still goes to the field
            // being written.
            fields.IsMainVariant = true;
        } else if (letter == 'F') {
            fields.IsFill = true;
        } else {
            *current += base[i++];
            continue;
        }
        // Steps over the whole tag with its closing underscore, so two tags cannot share one: in
        // "_G_F_" the "F_" is read as text, while "_G__F_" gives both marks.
        i += 3;
    }
    for (std::string* text : texts) *text = trimmedBlanks(*text);
    return fields;
}

void powerMapalize(CSVParser<char>* iStrokeTable, const std::string& iPath, cMidiFile& ioFile,
                   std::map<std::string, std::shared_ptr<pTQMidiFilterEdrummingandCustomMapping>>& ioFilters,
                   const std::shared_ptr<iLuaWithModel>& iLua, const std::shared_ptr<Model::iStore>& iStore,
                   std::map<std::string, bool>& ioKeyMapExists) {
    // A file at the domain's top has no folder, hence no key map, and stays as it is.
    const size_t slash = iPath.find('/');
    if (slash == std::string::npos) return;
    const std::string folder = iPath.substr(0, slash);
    const std::string keyMapPath = folder + "/" + folder + kKeyMapExtension;

    // The answer is remembered even when it is no, so a folder without a key map is looked up once
    // per scan and not once per file.
    auto exists = ioKeyMapExists.find(keyMapPath);
    if (exists == ioKeyMapExists.end())
        exists = ioKeyMapExists
                     .emplace(keyMapPath, getMarzelGlobals()->resourceExists(kExternalMidiDomain, keyMapPath.c_str(), false))
                     .first;
    if (!exists->second) return;

    auto filter = ioFilters.find(keyMapPath);
    if (filter == ioFilters.end()) {
        // Reached only when a key map exists and has not been read yet; files without one can be
        // scanned without a Lua state.
        if (!iLua) MARZEL_THROW(std::invalid_argument(kNoLuaState));
        auto made = std::make_shared<pTQMidiFilterEdrummingandCustomMapping>(iStore, "");
        cTQMidiFilterEdrummingandCustomMapping& f = *made->fFilter;
        if (iStrokeTable != nullptr) f.InitFromStrokeTypeTable(iStrokeTable);
        f.SetParam(kParamSampleRate, 44100.0f);
        f.SetParam(kParamChickSensitivity, 0.0f);
        f.SetParam(kParamSplashSensitivity, 0.0f);
        f.SetParam(kParamCCLearnActive, 0.0f);
        f.SetParam(kParamNoProcessing, 0.0f);

        std::string text;
        getMarzelGlobals()->getTextResource(kExternalMidiDomain, keyMapPath.c_str(), true, text, false);
        std::vector<std::pair<int, float>> settings;
        // Without a table no file of the folder is mapped: a filter without a key map would
        // drop every note.
        const bool mapped = getKeyMapSettings(*iLua, text, keyMapPath, settings);
        // The key map's values are set last, on top of the stroke table and the fixed settings
        // above.
        for (const auto& [index, value] : settings) f.SetParam(index, value);
        // A null entry records that the map held no table, so the folder's other files skip it
        // without reading it again. If reading the map throws, nothing is recorded.
        filter = ioFilters.emplace(keyMapPath, mapped ? made : nullptr).first;
    }
    if (filter->second && !ioFile.fTracks.empty()) mapFirstTrack(*filter->second->fFilter, ioFile.fTracks.front());
}

void buildBeatDB(const std::shared_ptr<Model::iStore>& iStore, const std::shared_ptr<iLuaWithModel>& iLua,
                 const std::string& iStrokeTable, cDBTableBeats& ioTable, const std::string& iDomain,
                 bool iNamesOnly) {
    std::vector<std::string> files;
    getMarzelGlobals()->getFlatFileList(iDomain.c_str(), "mid", iNamesOnly, true, false, files);
    const int count = static_cast<int>(std::min<size_t>(files.size(), std::numeric_limits<int>::max()));
    if (gLogUtilsTraceVerbose) Tavik::trace("buildBeatDB: Found %d midi files in %s domain", count, iDomain.c_str());

    CSVParser<char> strokeTable(iStrokeTable.c_str(), -1, ',', '"', 13, 10);
    // Both caches live for one scan, so a key map changed between two scans is read afresh by the
    // second.
    std::map<std::string, std::shared_ptr<pTQMidiFilterEdrummingandCustomMapping>> filters;
    std::map<std::string, bool> keyMapExists;
    std::set<std::string> seen;
    const bool external = iDomain == kExternalMidiDomain;

    for (int i = 0; i < count; ++i) {
        // One trace per hundred files, counting the current one: the file at index 100 of 400
        // reports 25.25%.
        if (i % 100 == 0 && gLogUtilsTraceVerbose)
            Tavik::trace("Midi scan %.02f%% complete.", (i + 1) / static_cast<double>(count) * 100.0);
        const std::string& path = files[static_cast<size_t>(i)];
        const cBeatFileNameFields fields = parseBeatFileName(path, iNamesOnly);
        const cMidiFile file = LoadMidiFile(iDomain.c_str(), path.c_str(), iNamesOnly);
        // Analyses the file as loaded, so swing, intensity and the grids below describe the notes
        // before any key map is applied.
        const cMidiAnalyzeBeat analysis(file, 16, 2);
        if (!analysis.fValid) continue;

        cDBRowBeats row;
        row.FileName = fields.FileName;
        row.Group = fields.Group;
        row.Variant = fields.Variant;
        row.Category = fields.Category;
        row.IsMainVariant = fields.IsMainVariant;
        row.Library = fields.Library;
        row.ProductId = fields.ProductId;
        row.TimeSign = midiTimeSignatureText(file);
        row.Tempo = static_cast<float>(midiTempoToBeatsPerMinute(file.fTempo));
        row.IsFill = fields.IsFill;
        row.IsBeat = !fields.IsFill;
        row.Swing = analysis.fSwing;
        row.Complexity = analysis.fComplexity;
        row.Intensity = analysis.fIntensity;
        row.HH_Type = analysis.fHHType;
        row.SN_Type = analysis.fSNType;
        // The hi-hat type picks the grid the velocities come from: grid 1 for type 2, grid 3 for
        // any other.
        row.HH_Vel = cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[analysis.fHHType == 2 ? 1 : 3]);
        row.SN_Vel = cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[4]);
        row.KK_Vel = cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[5]);
        row.IsFavorite = false;
        // A copy, so the mapping below changes the row's data only and the fingerprint can still
        // be taken from the untouched file.
        row.MidiData = file;
        if (external) powerMapalize(&strokeTable, path, row.MidiData, filters, iLua, iStore, keyMapExists);
        row.MidiMD5 = getMidiFileMD5(file);  // of the file as it came, before any mapping

        // Without iNamesOnly the name carries no folder, so the same file in two folders counts as
        // a duplicate and the one listed first is kept. The set starts empty on each call and
        // knows nothing of rows already in ioTable.
        if (seen.insert(row.MidiMD5 + row.FileName).second) ioTable.addBeat(row);
        else if (gLogUtilsTraceVerbose) Tavik::trace("%s", ("Found duplicate midi file " + path).c_str());
    }
    if (gLogUtilsTraceVerbose) Tavik::trace("Midi scan 100%% complete.");
}
