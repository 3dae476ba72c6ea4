// MIDI files as Lua tables: a script's table read into a file, a file written as a table and
// read back, the divisor and type errors with what stays set, and long names.
#include "LuaWithModel.h"
#include "MidiLuaTable.h"
#include "MidiTestBytes.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace MidiTest;
using Diluculum::LuaValue;
using Diluculum::LuaValueMap;

namespace {

// The expression runs behind a "return" in an instance made for this call, and its first result
// must be a table, or asTable throws. The map comes back by value, so it outlives the instance.
LuaValueMap tableFromLua(const std::string& iExpression) {
    const auto lua = LuaWithModel_createInstance(ModelStore_createInstance(16), nullptr, nullptr, nullptr, true);
    return lua->doString("return " + iExpression, "midi table").at(0).asTable();
}

// The events give the channel in two ways: 144 is 0x90 and becomes 0x99 with channel 9, while 0x89
// already holds the 9 and must stay 0x89. Adding the channel would turn it into 0x92.
const char* kScriptTable =
    "{ tempo = 90, timeSignature = {3, 8, 12, 8}, deltaTicksPerQuarterNote = 480,"
    "  tracks = { { name = 'kick', endPadding = 240, events = {"
    "    { delta = 0, channel = 9, status = 144, data1 = 36, data2 = 100 },"
    "    { delta = 120, channel = 9, status = 0x89, data1 = 36, data2 = 0 } } },"
    "  { name = '', endPadding = 0, events = {} } } }";

TEST(MidiLuaTable, FromScript) {
    LuaValueMap table = tableFromLua(kScriptTable);
    cMidiFile file;
    // Five tracks are there beforehand to show that the table replaces the track list: only its
    // own two may be left.
    file.fTracks.resize(5);
    LuaTableToMidiFile(table, file);
    // The file holds microseconds per quarter note: 60000000 / 90 = 666666.67.
    EXPECT_EQ(file.fTempo, 666666);  // truncated, not rounded
    EXPECT_EQ(file.fTimeSigNumerator, 3);
    // The divisor is kept as a power of two: 8 in the table is 2^3.
    EXPECT_EQ(file.fTimeSigDenominatorPower, 3);
    EXPECT_EQ(file.fClocksPerClick, 12);
    EXPECT_EQ(file.fTicksPerQuarterNote, 480);
    ASSERT_EQ(file.fTracks.size(), 2u);
    EXPECT_STREQ(file.fTracks[0].fName, "kick");
    EXPECT_EQ(file.fTracks[0].fEndPadding, 240u);
    EXPECT_EQ(eventsText(file.fTracks[0]), "0:99 24 64, 120:89 24 00");
    EXPECT_TRUE(file.fTracks[1].fEvents.empty());
}

TEST(MidiLuaTable, RoundTrip) {
    cMidiFile file;
    file.fTimeSigDenominatorPower = 3;
    file.fTracks.resize(2);
    std::strcpy(file.fTracks[0].fName, "A");
    // The table splits 0xE3 into status 0xE0 and channel 3, and reading it back must join them
    // again.
    file.fTracks[0].fEvents = {event(0, 0x99, 38, 100), event(7, 0xE3, 1, 64)};
    file.fTracks[1].fEndPadding = 9;
    LuaValueMap table;
    table[LuaValue("kept")] = LuaValue(1);
    MidiFileToLuaTable(file, table);
    EXPECT_EQ(table[LuaValue("tempo")].asNumber(), 120.0);
    EXPECT_EQ(table[LuaValue("timeSignature")][LuaValue(2)].asNumber(), 8.0);
    EXPECT_EQ(table[LuaValue("tracks")][LuaValue(1)][LuaValue("events")][LuaValue(2)][LuaValue("status")].asNumber(), 0xE0);
    EXPECT_EQ(table[LuaValue("kept")].asNumber(), 1.0);

    cMidiFile again;
    LuaTableToMidiFile(table, again);
    EXPECT_EQ(save(again), save(file));

    // A file without tracks must still write a "tracks" table. Were the key absent, operator[]
    // would add a nil value and asTable would throw.
    cMidiFile none;
    LuaValueMap empty;
    MidiFileToLuaTable(none, empty);
    EXPECT_TRUE(empty[LuaValue("tracks")].asTable().empty());
}

TEST(MidiLuaTable, ErrorsKeepWhatWasSet) {
    const struct {
        const char* what;
        std::string table;
        // Null stands for a TypeMismatchError, of which just the type is checked.
        const char* error;
        int32_t tempo;
        // The track count left after the throw. The list gets its size before its entries are
        // read: { [2] = ... } holds one entry, so one track is made, and then key 1 is not found.
        size_t tracks;
    } kCases[] = {
        {"divisor 6", "{ tempo = 120, timeSignature = {7, 6, 24, 8}, deltaTicksPerQuarterNote = 96, tracks = {} }",
         "LuaTableToMidiFile() Invalid Timesign Divisor", 500000, 0},
        {"missing tracks", "{ tempo = 0, timeSignature = {7, 4, 24, 8}, deltaTicksPerQuarterNote = 96 }", nullptr, 500000, 0},
        {"event is no table", "{ tempo = 60, timeSignature = {7, 4, 24, 8}, deltaTicksPerQuarterNote = 96,"
                              "  tracks = { { name = 'x', endPadding = 0, events = { 5 } } } }",
         nullptr, 1000000, 1},
        {"keys not 1 to n", "{ tempo = 60, timeSignature = {7, 4, 24, 8}, deltaTicksPerQuarterNote = 96,"
                            "  tracks = { [2] = { name = 'x', endPadding = 0, events = {} } } }",
         nullptr, 1000000, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LuaValueMap table = tableFromLua(c.table);
        cMidiFile file;
        if (c.error != nullptr) {
            EXPECT_EQ(MarzelTest::errorOf([&] { LuaTableToMidiFile(table, file); }), c.error);
        } else {
            EXPECT_THROW(LuaTableToMidiFile(table, file), Diluculum::TypeMismatchError);
        }
        EXPECT_EQ(file.fTempo, c.tempo);
        // The numerator is stored before the divisor is checked, so 7 is there even after divisor
        // 6 is refused.
        EXPECT_EQ(file.fTimeSigNumerator, 7);
        EXPECT_EQ(file.fTracks.size(), c.tracks);
    }
}

// The 300 letters are cut to 127, with a closing zero behind them. A padding of -5 becomes 0;
// converted as it stands to an unsigned number it would turn into a huge gap.
TEST(MidiLuaTable, LongNamesKeep127) {
    LuaValueMap table = tableFromLua("{ tempo = 120, timeSignature = {4, 4, 24, 8}, deltaTicksPerQuarterNote = 960,"
                                     "  tracks = { { name = string.rep('n', 300), endPadding = -5, events = {} } } }");
    cMidiFile file;
    LuaTableToMidiFile(table, file);
    EXPECT_EQ(std::string(file.fTracks[0].fName), std::string(127, 'n'));
    EXPECT_EQ(file.fTracks[0].fEndPadding, 0u);
}

} // namespace
