// The editor's filter-map, trigger-preset, offline-processing and event-injection procedures
// driven from Lua: filter maps by index, trigger rows from a file, the processing's settings
// and time signature, and events and key triggers appended to model objects.
#include "EditorMidiFixture.h"

#include "OfflineMidiFilterProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

using namespace MidiTest;
using Diluculum::LuaValueList;

using EditorMidiEventProcs = cEditorMidiFixture;

// Stroke type i sends note 30 + i.
std::string strokeTable() {
    // The rows start after two heading lines, the column names and an empty row. Stroke type 8,
    // for instance, is the line S8,38,KPS_Snare,0.
    std::string text = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\n";
    for (int i = 0; i < 64; ++i) text += "S" + std::to_string(i) + "," + std::to_string(30 + i) + ",KPS_Snare,0\n";
    return text;
}

// Times, statuses and keys: the velocities follow the kit-piece slots' settings.
std::string keysOf(const std::vector<cTQSequencerEvent>& iEvents) {
    std::string out;
    for (const cTQSequencerEvent& e : iEvents)
        out += std::to_string(e.fTime) + ":" + std::to_string(e.fStatus) + "/" + std::to_string(e.fData1) + " ";
    return out;
}

// The length is passed explicitly because the records contain zero bytes, for instance in the time
// 0, and would be cut short if read as a terminated string. The object has to exist already, as
// its id is looked up by name.
void setEvents(const Model::pStore& iStore, const std::string& iName, const std::vector<cTQSequencerEvent>& iEvents) {
    const std::string bytes = cEditorMidiFixture::eventBytes(iEvents);
    iStore->setString(iStore->nameToId(iName.c_str()), bytes.data(), int32_t(bytes.size()));
}

TEST_F(EditorMidiEventProcs, FilterMapsByIndexMapABackedUpList) {
    lua("strokes = " + luaString(strokeTable()));
    // A filter map is addressed by its place in the list, counted from 0 in the order of creation.
    // These two are the only valid numbers in this test.
    EXPECT_EQ(lua("return cppProc.createMidiFilterMap('Kit', strokes), cppProc.createMidiFilterMap('Kit2', strokes)"),
              (LuaValueList{0, 1}));
    // Each map puts its settings into the model under its own name, with the key number padded to
    // three digits.
    for (const char* name : {"Kit_MAP_KeyMap_038", "Kit_MAP_Global_Vel_Hi", "Kit2_MAP_KeyMap_000"})
        EXPECT_GE(fStore->nameToId(name), 0) << name;
    fStore->setFloat(fStore->nameToId("Kit_MAP_KeyMap_038"), 40.0f);  // key 38 plays stroke type 40 (note 70)

    sequenceObjects("Beat");
    fStore->setFloat(fStore->nameToId("Beat_LengthPPQ"), 7680.0f);
    stringObject("Src");
    stringObject("Dst");
    stringObject("Bak", "old");
    const std::vector<cTQSequencerEvent> source = {seqEvent(0, 0x99, 38, 100), seqEvent(960, 0x89, 38, 0)};
    setEvents(fStore, "Src", source);

    // An empty backup name means no backup, so Bak keeps its old text. In the result the key 38
    // has become 70, and channel 10 has become channel 16: 0x99 turns into 0x9F (159) and 0x89
    // into 0x8F (143).
    lua("cppProc.filterMapMidiFile(0, 'Src', 'Dst', 'Beat', false, '')");
    EXPECT_EQ(keysOf(eventsOf("Dst")), "0:159/70 960:143/70 ");
    EXPECT_EQ(bytesOf("Bak"), "old");
    // Dst is emptied so that the events checked next can only come from the second run.
    stringObject("Dst");
    lua("cppProc.filterMapMidiFile(0, 'Src', 'Dst', 'Beat', false, 'Bak')");
    // The backup holds the events as they were before mapping, with key 38 and the original
    // channel.
    EXPECT_EQ(bytesOf("Bak"), eventBytes(source));
    EXPECT_EQ(keysOf(eventsOf("Dst")), "0:159/70 960:143/70 ");
    EXPECT_TRUE(fAlerts.empty());

    // An absent backup stops the procedure before the mapping; a filter map outside the list
    // is refused.
    stringObject("Dst");
    // The list holds maps 0 and 1, so -1 and 2 are the nearest numbers outside it. The last case
    // shows the same limit for the filter map argument of saveMidiFileFromHex.
    const struct {
        const char* call;
        const char* alert;
    } kRefused[] = {
        {"filterMapMidiFile(0, 'Src', 'Dst', 'Beat', false, 'Absent')", "No such model param: Absent"},
        {"filterMapMidiFile(-1, 'Src', 'Dst', 'Beat', false)", "filterMapMidiFile() Bad parameters!"},
        {"filterMapMidiFile(2, 'Src', 'Dst', 'Beat', false)", "filterMapMidiFile() Bad parameters!"},
        {"saveMidiFileFromHex('Src', 'x.mid', '', false, 2)", "saveMidiFileFromHex() Bad parameters!"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.call);
        fAlerts.clear();
        lua(std::string("cppProc.") + c.call);
        // The assertion guards the fAlerts[0] below. Only the text behind the last double space is
        // compared, which leaves out whatever the alert puts in front of the message.
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_EQ(fAlerts[0].substr(fAlerts[0].rfind("  ") + 2), c.alert);
        // Dst was emptied before the loop, so any mapping done in spite of the refusal would show
        // here.
        EXPECT_TRUE(bytesOf("Dst").empty());
    }
}

TEST_F(EditorMidiEventProcs, TriggerPresetsFromAFile) {
    // Velocity 99 at 0, velocity 100 at 1920, its note-off at 3840 (file ticks, not rescaled).
    writeUser("trig.mid", smf({"00 99 24 63 8F 00 99 24 64 8F 00 89 24 00 00 FF 2F 00"}));
    // The delta 64 is hexadecimal, so the note-off lies at tick 100, well inside the first 1920.
    writeUser("short.mid", smf({"00 99 24 63 64 89 24 00 00 FF 2F 00"}));
    writeUser("empty.mid", {});
    sequenceObjects("Trig");
    // The last argument, 100, is the velocity from which the high key is used: 99 gives key 38
    // (26), 100 gives key 40 (28). A high key of 0 turns the split off. The note-off gets the low
    // key in each case. The length is the next multiple of 1920 after the last event: 3840 gives
    // 5760, 100 gives 1920.
    const struct {
        const char* file;
        int high;
        const char* events;
        float length;
    } kCases[] = {
        {"trig.mid", 40, "0:99 26 63, 1920:99 28 64, 3840:89 26 00", 5760.0f},
        {"trig.mid", 0, "0:99 26 63, 1920:99 26 64, 3840:89 26 00", 5760.0f},
        {"short.mid", 40, "0:99 26 63, 100:89 26 00", 1920.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.high));
        lua(std::string("cppProc.setTrigPresetMidi('") + c.file + "', 'user', false, 'Trig', 'Events_1', 38, " +
            std::to_string(c.high) + ", 100)");
        EXPECT_EQ(sequenceText(eventsOf("Trig_Events_1")), c.events);
        EXPECT_EQ(valueOf("Trig_LengthPPQ"), c.length);
        EXPECT_EQ(valueOf("Trig_TempoBPM"), 60.0f);
    }
    // The odd length 7 is a marker. An empty file must leave it alone, along with the two events
    // of the short.mid case.
    fStore->setFloat(fStore->nameToId("Trig_LengthPPQ"), 7.0f);
    lua("cppProc.setTrigPresetMidi('empty.mid', 'user', false, 'Trig', 'Events_1', 38, 40, 100)");
    EXPECT_EQ(valueOf("Trig_LengthPPQ"), 7.0f);
    EXPECT_EQ(eventsOf("Trig_Events_1").size(), 2u);
    EXPECT_TRUE(fAlerts.empty());
}

// The processing as the engine runs it with those settings and that time signature.
std::vector<cTQSequencerEvent> processed(std::vector<cTQSequencerEvent> iEvents, float& ioLength,
                                         std::vector<std::pair<const char*, float>> iSettings, int iNumerator,
                                         int iDenominator) {
    // This works out the expected result without going through Lua: start from the defaults, then
    // overwrite the named settings. The position of a name in g_OMFParamNames is the index of its
    // value, so each name given here must be in that table.
    float parameters[kOfflineMidiFilterParamCount];
    std::copy(std::begin(g_OMFParamDefaults), std::end(g_OMFParamDefaults), parameters);
    for (const auto& [name, value] : iSettings)
        parameters[std::find(std::begin(g_OMFParamNames), std::end(g_OMFParamNames), std::string(name)) -
                   std::begin(g_OMFParamNames)] = value;
    // The events were taken by value, so the caller's list stays as it was, while the length
    // changes through the reference.
    OfflineMidiFilterProcess(ioLength, iEvents, parameters, iNumerator, iDenominator);
    return iEvents;
}

TEST_F(EditorMidiEventProcs, ProcessMidiFileTakesNamedSettingsAndTheTimeSignature) {
    sequenceObjects("Src");
    // The target has its events object under number 2 and the source under number 1, so mixing up
    // the two track arguments would show.
    sequenceObjects("Dst", {2});
    // The times are slightly off any round grid, which gives the quantizing something to move.
    const std::vector<cTQSequencerEvent> source = {seqEvent(130, 0x99, 36, 100), seqEvent(2050, 0x99, 38, 90),
                                                   seqEvent(5900, 0x99, 42, 80)};
    setEvents(fStore, "Src_Events_1", source);
    fStore->setFloat(fStore->nameToId("Src_LengthPPQ"), 7680.0f);
    fStore->setFloat(fStore->nameToId("Src_TempoBPM"), 97.0f);
    // Each case states the same settings twice, as a Lua table and as pairs for processed(). The
    // time signature holds the numerator and the power of two of the denominator. An empty one
    // counts as 4/4. The power 31 is not usable and gives a denominator of 4 with the numerator 3
    // kept. Of 0x103 only the low byte 3 counts, so 2^3 = 8 and the result is 3/8.
    const struct {
        const char* table;
        std::vector<std::pair<const char*, float>> settings;
        std::vector<int32_t> timeSign;
        int numerator, denominator;
    } kCases[] = {
        {"{Quantize_Enable = 1, Quantize_Amount = 1}", {{"Quantize_Enable", 1}, {"Quantize_Amount", 1}}, {4, 2}, 4, 4},
        {"{Enable = 1, Quantize_Enable = 1, Quantize_Amount = 1}",
         {{"Enable", 1}, {"Quantize_Enable", 1}, {"Quantize_Amount", 1}}, {4, 2, 24, 8}, 4, 4},
        {"{Enable = 1, Bar_Count = 1}", {{"Enable", 1}, {"Bar_Count", 1}}, {3, 2, 24, 8}, 3, 4},
        {"{Enable = 1, Bar_Count = 1}", {{"Enable", 1}, {"Bar_Count", 1}}, {}, 4, 4},
        {"{Enable = 1, Bar_Count = 1}", {{"Enable", 1}, {"Bar_Count", 1}}, {3, 31, 24, 8}, 3, 4},
        {"{Enable = 1, Bar_Count = 1}", {{"Enable", 1}, {"Bar_Count", 1}}, {3, 0x103, 24, 8}, 3, 8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.timeSign.size()));
        const std::string timeSign = timeSignBytes(c.timeSign);
        fStore->setString(fStore->nameToId("Src_TimeSign"), timeSign.data(), int32_t(timeSign.size()));
        lua(std::string("cppProc.processMidiFile(") + c.table + ", 'Src', 1, 'Dst', 2)");
        float length = 7680.0f;
        const std::vector<cTQSequencerEvent> expected = processed(source, length, c.settings, c.numerator, c.denominator);
        EXPECT_EQ(sequenceText(eventsOf("Dst_Events_2")), sequenceText(expected));
        EXPECT_EQ(valueOf("Dst_LengthPPQ"), length);
        // Tempo and time signature are carried over unchanged. That holds for the odd time
        // signatures too: the bytes are copied as they are, not replaced by the values used for
        // processing.
        EXPECT_EQ(valueOf("Dst_TempoBPM"), 97.0f);
        EXPECT_EQ(bytesOf("Dst_TimeSign"), timeSign);
    }
    // The time signature reaches the bar count: 3/4 cuts another length than 4/4.
    float threeFour = 7680.0f, fourFour = 7680.0f;
    // Only the length is of interest here, so the returned events are dropped.
    processed(source, threeFour, {{"Enable", 1}, {"Bar_Count", 1}}, 3, 4);
    processed(source, fourFour, {{"Enable", 1}, {"Bar_Count", 1}}, 4, 4);
    EXPECT_NE(threeFour, fourFour);
    EXPECT_TRUE(fAlerts.empty());

    // An unknown name is refused before anything is written.
    fStore->setFloat(fStore->nameToId("Dst_TempoBPM"), 1.0f);
    lua("cppProc.processMidiFile({quantize_enable = 1}, 'Src', 1, 'Dst', 2)");
    EXPECT_EQ(fAlerts, (std::vector<std::string>{alertOf("processMidiFile", "processMidiFile paramparse Failed!")}));
    EXPECT_EQ(valueOf("Dst_TempoBPM"), 1.0f);
}

TEST_F(EditorMidiEventProcs, EventsAndKeyTriggersAreAppended) {
    lua("strokes = " + luaString(strokeTable()));
    lua("cppProc.createMidiFilterMap('Kit', strokes)");
    stringObject("Injected");
    // Three events are already present; the calls below must add behind them and keep them.
    setEvents(fStore, "Injected", {seqEvent(0, 0x99, 36, 1), seqEvent(1, 0x99, 36, 2), seqEvent(2, 0x99, 36, 3)});
    // Status and key are cut to their low bytes: 0x199 becomes 0x99, and 300, which is 0x12C,
    // becomes 0x2C.
    lua("cppProc.sendMidiEvent('Injected', 100, 0x199, 300, 100)");
    // The last argument picks a filter map. With -1, and with 1 while only map 0 exists, the event
    // is stored unmapped and no alert is raised.
    lua("cppProc.sendMidiEvent('Injected', 7, 0x90, 38, 50, -1)");
    lua("cppProc.sendMidiEvent('Injected', 8, 0x90, 38, 50, 1)");
    lua("cppProc.sendMidiEvent('Injected', 9, 0x93, 99, 50, 0)");  // a key the map does not know: channel 16
    EXPECT_EQ(sequenceText(eventsOf("Injected")),
              "0:99 24 01, 1:99 24 02, 2:99 24 03, 100:99 2C 64, 7:90 26 32, 8:90 26 32, 9:9F 63 32");

    stringObject("Trig", "partial");  // a part of a record is dropped
    // A record is 21 bytes: the trigger key, then up to 20 keys, filled up with zeros. Here that
    // is three keys and 18 zeros. The seven bytes of the text already in Trig are less than a
    // record and vanish.
    lua("cppProc.setKeyTrig('Trig', 36, 38, 42)");
    // The call passes 24 keys, four more than a record can hold. Keys 1 to 20 are kept and the
    // rest is ignored without an alert.
    std::string keys;
    for (int k = 0; k < 24; ++k) keys += ", " + std::to_string(k + 1);
    lua("cppProc.setKeyTrig('Trig', 35" + keys + ")");
    // The expected bytes are built with explicit lengths because the padding zeros belong to the
    // first record.
    const std::string expected = std::string("\x24\x26\x2A", 3) + std::string(18, '\0') + '\x23' +
                                 [] { std::string s; for (int k = 1; k <= 20; ++k) s += char(k); return s; }();
    EXPECT_EQ(bytesOf("Trig"), expected);
    EXPECT_TRUE(fAlerts.empty());

    lua("cppProc.setKeyTrig('Absent', 36)");
    lua("cppProc.sendMidiEvent('Absent', 0, 144, 36, 1)");
    // Each call on a missing object raises exactly one alert, in the order of the calls.
    EXPECT_EQ(fAlerts, (std::vector<std::string>{alertOf("setKeyTrig", "No such model param: Absent"),
                                                 alertOf("sendMidiEvent", "No such model param: Absent")}));
}

} // namespace
