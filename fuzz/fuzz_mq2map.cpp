// Fuzz target for MIDI key maps: the bytes become "Kit/Kit.MQ2Map" in the user's MIDI folder
// ("extmidi") of a private folder tree, and powerMapalize maps a fixed MIDI file of that folder
// in a Lua state with every library whose os and io functions are traps. Oracles: no trap
// fires (no code of the text runs), every setting read from the map names a key 0 .. 127 with
// a finite value, the mapped track holds only channel-16 events with data bytes below 128, and
// the state's stack is as it was.
#include "FuzzRerootedTree.h"
#include "LuaWithModel.h"
#include "MarzelGUIUtilsBeatDB.h"
#include "MarzelGlobals.h"
#include "MidiFileResource.h"

#include <lua5.1/lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kKeyMap = "Kit/Kit.MQ2Map";
constexpr const char* kGroove = "Kit/groove.mid";

std::filesystem::path gKeyMapFile;
Model::pStore gStore;
pLuaWithModel gLua;
pMarzelGlobals gGlobals;
std::string gStrokeTable;
cMidiFile gGroove;

[[noreturn]] void failOracle(const char* iWhy, const std::string& iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail.c_str());
    std::abort();
}

int trap(lua_State*) { failOracle("a trapped os or io function ran", ""); }

// Every function of the os and io tables becomes the trap.
void setTraps(lua_State* iL) {
    for (const char* library : {"os", "io"}) {
        lua_getglobal(iL, library);
        std::vector<std::string> names;
        lua_pushnil(iL);
        while (lua_next(iL, -2) != 0) {
            if (lua_type(iL, -2) == LUA_TSTRING && lua_isfunction(iL, -1)) names.emplace_back(lua_tostring(iL, -2));
            lua_pop(iL, 1);
        }
        for (const std::string& name : names) {
            lua_pushcfunction(iL, trap);
            lua_setfield(iL, -2, name.c_str());
        }
        lua_pop(iL, 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzTree::makeRerootedTree("fuzz_mq2map", [] {
        gLua.reset();
        gStore.reset();
        gGlobals.reset();
    });
    gGlobals = getMarzelGlobals();
    const std::filesystem::path folder = gGlobals->getFullPath("extmidi", "Kit", false);
    std::filesystem::create_directories(folder);
    gKeyMapFile = folder / "Kit.MQ2Map";
    // Every key from 30 to 70 on channel 10, struck and released, and a hi-hat pedal move.
    std::vector<unsigned char> body;
    for (int key = 30; key <= 70; ++key)
        for (unsigned char b : {0x00, 0x99, key, 0x64, 0x10, 0x89, key, 0x00}) body.push_back(b);
    for (unsigned char b : {0x00, 0xB9, 0x04, 0x40, 0x00, 0xFF, 0x2F, 0x00}) body.push_back(b);
    const std::vector<unsigned char> header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xC0,
                                               'M', 'T', 'r', 'k', 0, 0, static_cast<unsigned char>(body.size() >> 8),
                                               static_cast<unsigned char>(body.size())};
    std::ofstream out(folder / "groove.mid", std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    out.close();
    gGroove = LoadMidiFile("extmidi", kGroove, false);

    gStrokeTable = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\n";
    for (int i = 0; i < 128; ++i) gStrokeTable += "S" + std::to_string(i) + "," + std::to_string(i) + ",KPS_Snare,0\n";
    gStore = ModelStore_createInstance(4096);
    gLua = LuaWithModel_createInstance(gStore, nullptr, nullptr, nullptr, true);
    setTraps(gLua->getLua()->getState());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string text(reinterpret_cast<const char*>(iData), iSize);
    {
        std::ofstream out(gKeyMapFile, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    lua_State* L = gLua->getLua()->getState();
    const int top = lua_gettop(L);
    try {
        std::vector<std::pair<int, float>> settings;
        getKeyMapSettings(*gLua, text, kKeyMap, settings);
        for (const auto& [index, value] : settings)
            if (index < 0 || index > 127 || !std::isfinite(value)) failOracle("a setting out of range", text);

        CSVParser<char> strokes(gStrokeTable.c_str(), -1, ',', '"', 13, 10);
        std::map<std::string, std::shared_ptr<pTQMidiFilterEdrummingandCustomMapping>> filters;
        std::map<std::string, bool> exists;
        cMidiFile file = gGroove;
        powerMapalize(&strokes, kGroove, file, filters, gLua, gStore, exists);
        const bool mapped = filters.at(kKeyMap) != nullptr;
        if (!mapped && !settings.empty()) failOracle("settings read but the file left unmapped", text);
        for (const Model::cMidiFileEvent& e : file.fTracks.at(0).fEvents) {
            if (e.fData1 > 127 || e.fData2 > 127) failOracle("a data byte of 128 or more", text);
            if (mapped && (e.fStatus & 0x0F) != 0x0F) failOracle("a mapped event off channel 16", text);
        }
    } catch (const std::exception& e) {
        failOracle("unexpected error", e.what());
    }
    if (lua_gettop(L) != top) failOracle("the Lua stack changed", text);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
