// Fuzz target for the groove database file: the bytes become "MidiDb.csv" at the top of the
// user domain of a private folder tree, which parseBeatDBCSV reads. A search with wishes
// taken from the input's last bytes (NaN and infinite weights included) runs over the rows,
// and its result text must read back as a table of one entry per group. The table is then
// written and read again: the second writing must equal the first, but for what the format
// cannot carry (a time signature of numerator 0 is not written, so it reads back as 4/4).
// Each input ends with a full collection of the Lua state, so that what an input leaves
// behind is a leak and libFuzzer keeps its leak detection on.
#include "DBQueryBeats.h"
#include "DBTableBeats.h"
#include "FuzzRerootedTree.h"
#include "LuaUnserialize.h"
#include "MarzelGlobals.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::filesystem::path gDatabase;
pMarzelGlobals gGlobals;
lua_State* gLua = nullptr;

[[noreturn]] void failOracle(const char* iWhy, const std::string& iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail.c_str());
    std::abort();
}

bool isCleanRefusal(const char* iText) {
    return std::strncmp(iText, "CSVParser() Table too large: ", 29) == 0;
}

float weight(FuzzedDataProvider& ioData) {
    switch (ioData.ConsumeIntegralInRange(0, 7)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    default: return ioData.ConsumeFloatingPoint<float>();
    }
}

cDBQueryBeats wishes(FuzzedDataProvider& ioData) {
    static const char* const kTexts[] = {"All", "", "User", "Tavik", "Favorites", "Recording", "MQMP0001", "4/4", "a"};
    const auto text = [&] { return std::string(kTexts[ioData.ConsumeIntegralInRange<size_t>(0, 8)]); };
    cDBQueryBeats q;
    for (float* w : {&q.fWeightTempo, &q.fWeightStraight, &q.fWeightSwing, &q.fWeightIntensity,
                     &q.fWeightComplexity, &q.fWeightHH, &q.fWeightSN, &q.fWeightKK, &q.fTempo, &q.fTempoRange,
                     &q.fWantedComplexity, &q.fWantedIntensity})
        *w = weight(ioData);
    q.fTempoMax = q.fTempo + q.fTempoRange;
    q.fTempoMin = q.fTempo - q.fTempoRange;
    q.fLibrary = text();
    q.fCategory = ioData.ConsumeBool() ? "All" : text();
    q.fTimeSign = ioData.ConsumeBool() ? "All" : text();
    q.fBeats = ioData.ConsumeBool();
    q.fFills = ioData.ConsumeBool();
    q.fGridEnable = ioData.ConsumeBool();
    q.fTempoEnable = ioData.ConsumeBool();
    q.fComplexityEnable = ioData.ConsumeBool();
    q.fIntensityEnable = ioData.ConsumeBool();
    for (int32_t* v : {&q.fWantedHHType, &q.fHHGrid, &q.fWantedSNType, &q.fSNGrid, &q.fKKGrid, &q.fSwingMode})
        *v = ioData.ConsumeIntegral<int32_t>();
    for (int32_t* v : {&q.fHHGridState, &q.fSNGridState, &q.fKKGridState}) *v = ioData.ConsumeBool() ? 0 : 2;
    q.fWords = {text()};
    return q;
}

void checkSearch(cDBTableBeats& ioTable, const cDBQueryBeats& iQuery) {
    ioTable.doQuery(iQuery);
    std::vector<int32_t> members = ioTable.fResult;
    std::sort(members.begin(), members.end());
    if (std::adjacent_find(members.begin(), members.end()) != members.end()) failOracle("row twice in result", "");
    std::set<std::string> groups;
    for (size_t i = 0; i < ioTable.fResult.size(); ++i) {
        const cDBRowBeats& row = *ioTable.getBeat(ioTable.fResult[i]);
        if (!iQuery.filter(row)) failOracle("result holds a rejected row", row.Group);
        if (i > 0 && iQuery.compareForSort(row, *ioTable.getBeat(ioTable.fResult[i - 1])))
            failOracle("result out of order", row.Group);
        groups.insert(row.Group);
    }
    const std::string text = makeBeatsDBResultText(ioTable, iQuery.fGridEnable);
    lua_settop(gLua, 0);
    if (!LuaUnserialize_push(gLua, text.data(), text.size()) || !lua_istable(gLua, -1))
        failOracle("result text is no table", text);
    if (lua_objlen(gLua, -1) != groups.size()) failOracle("entries are not one per group", text);
    size_t entry = 0;
    std::set<std::string> seen;
    for (int32_t r : ioTable.fResult) {
        const std::string& group = ioTable.getBeat(r)->Group;
        if (!seen.insert(group).second) continue;
        lua_rawgeti(gLua, -1, static_cast<int>(++entry));
        lua_rawgeti(gLua, -1, 1);
        size_t size = 0;
        const char* read = lua_tolstring(gLua, -1, &size);
        if (read == nullptr || std::string(read, size) != group) failOracle("group text changed", group);
        lua_pop(gLua, 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzTree::makeRerootedTree("fuzz_mididb_csv", [] {
        gGlobals.reset();
        if (gLua != nullptr) lua_close(gLua);
    });
    gGlobals = getMarzelGlobals();
    gDatabase = gGlobals->getFullPath("user", "MidiDb.csv", false);
    std::filesystem::create_directories(gDatabase.parent_path());
    std::ofstream(gDatabase, std::ios::binary).flush();
    // New globals scan the user domain again and find the file; its name stays in their list.
    gGlobals.reset();
    flushMarzelGlobals();
    gGlobals = getMarzelGlobals();
    gLua = luaL_newstate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    {
        std::ofstream out(gDatabase, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(iData), static_cast<std::streamsize>(iSize));
    }
    try {
        cDBTableBeats table;
        parseBeatDBCSV(table, "user");
        FuzzedDataProvider tail(iData, iSize);  // its numbers come from the input's end
        checkSearch(table, wishes(tail));

        const std::string first = table.makeMidiDbCSVText(true);
        table.writeMidiDbCSV("user", "written.csv", false);
        std::string saved;
        gGlobals->getTextResource("user", "written.csv", true, saved, false);
        if (saved != first) failOracle("saved text differs", "");
        cDBTableBeats again;
        parseBeatDBCSVText(again, saved, "written.csv");
        // A MIDI file without a time signature loads as 4/4 (4, 2, 24, 8).
        for (cDBRowBeats& row : table.fRows) {
            cMidiFile& midi = row.MidiData;
            if (!row.fUnreadMidiText.empty() || midi.fTimeSigNumerator != 0) continue;
            midi.fTimeSigNumerator = 4;
            midi.fTimeSigDenominatorPower = 2;
            midi.fClocksPerClick = 24;
            midi.fThirtySecondsPerQuarter = 8;
        }
        const std::string carried = table.makeMidiDbCSVText(true);
        const auto kept = std::count_if(table.fRows.begin(), table.fRows.end(), [](const cDBRowBeats& r) {
            return !(r.ProductId.empty() && r.Library == "Recording");
        });
        if (again.getRowCount() != kept) failOracle("rows lost", std::to_string(again.getRowCount()));
        if (again.makeMidiDbCSVText(true) != carried) failOracle("rows changed on the way", first);
    } catch (const std::exception& e) {
        if (!isCleanRefusal(e.what())) failOracle("unexpected error", e.what());
    } catch (...) {
        failOracle("not a std::exception", "");
    }
    lua_settop(gLua, 0);
    lua_gc(gLua, LUA_GCCOLLECT, 0);
    return 0;
}
