// Mapping filter bound to model objects: the objects it makes, the values it takes from
// objects that exist, "SampleRate", and changes that wait for a flush.
#include "MidiFilterMapWithModel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kTable =
    "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\nZero,0,KPS_Kick,0\nSnare,38,KPS_Snare,0\n";

float value(const Model::pStore& iStore, const std::string& iName) {
    const int32_t id = iStore->nameToId(iName.c_str());
    EXPECT_NE(id, -1) << iName;
    return id == -1 ? -999.0f : iStore->getFloat(id);
}

void set(const Model::pStore& iStore, const std::string& iName, float iValue) {
    int32_t id = iStore->nameToId(iName.c_str());
    if (id == -1) id = iStore->createObject(iName.c_str(), Model::kTypeFloat);
    iStore->setFloat(id, iValue);
}

// Note on of key 40 through the filter: the note it leaves with, or -1 when dropped.
int mappedNote(cTQMidiFilterEdrummingandCustomMapping& ioFilter) {
    cTQSequencerEvent e;
    e.fStatus = 0x90;
    e.fData1 = 40;
    e.fData2 = 100;
    bool generated = false;
    return ioFilter.ProcessMidiEvent(e, generated, false) ? e.fData1 : -1;
}

TEST(MidiFilterMapWithModel, MakesOneObjectPerParameterAndTakesExistingValues) {
    Model::pStore store = ModelStore_createInstance(5000);
    set(store, "P_MAP_KeyMap_040", 1.0f);  // exists before: kept, and the filter takes it
    cMidiFilterMapWithModel map(store, "P_", kTable);
    EXPECT_EQ(map.getFilter().GetParamCount(), 248);
    EXPECT_EQ(value(store, "P_MAP_KeyMap_040"), 1.0f);
    EXPECT_EQ(value(store, "P_MAP_KeyMap_041"), 0.0f);
    EXPECT_EQ(value(store, "P_MAP_ST001_Vel_Modifier"), 0.0f);
    EXPECT_EQ(value(store, "P_MAP_Internal_SampleRate"), 0.0f);
    EXPECT_EQ(store->nameToId("P_MAP_ST002_Vel_Modifier"), -1);
    EXPECT_EQ(value(store, "P_MAP_KPS01_PreVel"), -1.0f);  // the filter's own feedback objects
    EXPECT_EQ(value(store, "P_MAP_KPS01_PreVel.AudioToGui"), 1.0f);
    EXPECT_EQ(mappedNote(map.getFilter()), 38);
}

TEST(MidiFilterMapWithModel, SampleRateObjectDrivesThePedalWindow) {
    Model::pStore store = ModelStore_createInstance(5000);
    cMidiFilterMapWithModel map(store, "P_", kTable);
    EXPECT_EQ(value(store, "SampleRate"), 44100.0f);
    EXPECT_EQ(map.getFilter().getWindowLength(), 5733);
    set(store, "SampleRate", 48000.0f);
    set(store, "P_MAP_Internal_SampleRate", 384000.0f);  // nothing listens to it
    EXPECT_EQ(map.getFilter().getWindowLength(), 5733);  // until the flush
    map.flush();
    EXPECT_EQ(map.getFilter().getWindowLength(), 6240);
    EXPECT_EQ(map.getFilter().getSampleRate(), 48000);

    Model::pStore other = ModelStore_createInstance(5000);
    set(other, "SampleRate", 96000.0f);
    cMidiFilterMapWithModel existing(other, "", kTable);
    EXPECT_EQ(existing.getFilter().getWindowLength(), 12480);
}

TEST(MidiFilterMapWithModel, ChangesReachTheFilterAtTheFlushInOrder) {
    Model::pStore store = ModelStore_createInstance(5000);
    cMidiFilterMapWithModel map(store, "P_", kTable);
    EXPECT_EQ(mappedNote(map.getFilter()), -1);
    set(store, "P_MAP_KeyMap_040", 1.0f);
    EXPECT_EQ(mappedNote(map.getFilter()), -1);
    map.flush();
    EXPECT_EQ(mappedNote(map.getFilter()), 38);
    set(store, "P_MAP_Internal_NoProcessing", 1.0f);
    map.flush();
    EXPECT_EQ(mappedNote(map.getFilter()), 40);
}

// A table that is empty, or stops at a bad row, still gives a filter whose every parameter
// was written (the choke-style rows name stroke types that do not exist).
TEST(MidiFilterMapWithModel, EmptyAndBadTables) {
    const struct {
        const char* what;
        std::string table;
        int strokes;
    } kCases[] = {
        {"empty", "", 0},
        {"bad slot", std::string(kTable) + "Bad,40,KPS_Nope,0\nLater,41,KPS_Kick,0\n", 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Model::pStore store = ModelStore_createInstance(5000);
        set(store, "P_MAP_ChokeStyle_Cym6", 1.0f);
        set(store, "P_MAP_KeyMap_040", 1.0f);
        cMidiFilterMapWithModel map(store, "P_", c.table);
        EXPECT_EQ(map.getFilter().getStrokeTypeCount(), c.strokes);
        EXPECT_EQ(mappedNote(map.getFilter()), c.strokes > 1 ? 38 : -1);
    }
}

} // namespace
