// Mapping filter: parameters and names, curves, the pedal window, stroke tables and their size
// limits, forward and inverse mapping of events, the list path and bad data bytes.
#include "AllocationChecker.h"
#include "MidiFilterMapping.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// 72 rows give stroke types 0 to 71. That is just enough for the choke style parameter 237, which
// acts on stroke type 71; a table of 71 rows would leave it without a target.
constexpr int kTableRows = 72;

// Stroke type i: note 30 + i, slot i % 18, choke note 100 + i % 20; with a few chosen rows.
struct cStroke {
    // Plain ints, so that a row can carry numbers a MIDI data byte cannot, such as note 128 or
    // choke note 200.
    int note, slot, choke;
};
// Row 34 falls to the default and gives note 64, slot 16 and choke note 114. The default notes
// never repeat, and because rows 2 to 4 are replaced, notes 32 to 34 belong to no stroke type.
// InverseMapping relies on that for note 32.
cStroke strokeRow(int i) {
    switch (i) {
    case 2: return {8, 2, 0};     // hi-hat edge: its note follows the pedal
    case 3: return {6, 1, 0};     // snare head: compensated by the snare position
    case 4: return {128, 3, 0};   // a stroke with no note to send
    case 36: return {66, 9, 200};  // a choke note that fits no data byte
    default: return {30 + i, i % 18, 100 + i % 20};
    }
}

// Writes the rows as the loader reads them: row 0 becomes "S0,30,KPS_Kick,100". The loader skips
// the second line whatever it holds, so the data starts on the third line.
std::string strokeTable(int iRows) {
    std::string text = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\n";
    // The index in this array is the slot number strokeRow gives, so the order must match the
    // loader's numbering: KPS_Snare is 1, KPS_Cym6 is 16 and KPS_Ride2 is 17.
    static const char* const kSlots[] = {"KPS_Kick", "KPS_Snare", "KPS_Hihat", "KPS_Xtra", "KPS_Tom1", "KPS_Tom2",
                                         "KPS_Tom3", "KPS_Tom4", "KPS_Cym1", "KPS_Cym2", "KPS_Cym3", "KPS_Ride",
                                         "KPS_Flex2", "KPS_Flex3", "KPS_Cym4", "KPS_Cym5", "KPS_Cym6", "KPS_Ride2"};
    for (int i = 0; i < iRows; ++i) {
        const cStroke s = strokeRow(i);
        text += "S" + std::to_string(i) + "," + std::to_string(s.note) + "," + kSlots[s.slot] + "," +
                std::to_string(s.choke) + "\n";
    }
    return text;
}

// Returns what the loader returns: false when a row names an unknown slot. The rows before that
// one are in the filter by then and stay there.
bool loadTable(cTQMidiFilterEdrummingandCustomMapping& ioFilter, const std::string& iText) {
    // 13 and 10 are the codes of CR and LF; the tables built here end their lines with LF alone.
    CSVParser<char> table(iText.c_str(), -1, ',', '"', 13, 10);
    return ioFilter.InitFromStrokeTypeTable(&table);
}

// The time is the offset in the batch. It defaults to 0 for the tests that look at one event at a
// time.
cTQSequencerEvent ev(uint8_t iStatus, uint8_t iData1, uint8_t iData2, int32_t iTime = 0) {
    cTQSequencerEvent e;
    e.fTime = iTime;
    e.fStatus = iStatus;
    e.fData1 = iData1;
    e.fData2 = iData2;
    return e;
}

// The time is decimal and the bytes are hex, so key 31 with velocity 100 on channel 16 reads "0:9F
// 1F 64". The longest possible text has 20 characters, which fits the buffer.
std::string text(const cTQSequencerEvent& e) {
    char out[32];
    std::snprintf(out, sizeof(out), "%d:%02X %02X %02X", e.fTime, e.fStatus, e.fData1, e.fData2);
    return out;
}

std::string text(const std::vector<cTQSequencerEvent>& iEvents) {
    std::string out;
    for (const cTQSequencerEvent& e : iEvents) out += (out.empty() ? "" : ", ") + text(e);
    return out;
}

// One event in, its text out ("dropped" when it does not pass).
struct cEventCase {
    const char* what;
    cTQSequencerEvent in;
    const char* out;
};

using tParams = std::vector<std::pair<int, float>>;

// A filter with the 72-row table, key 40 on stroke type 1 (slot 1) and the parameters given.
std::unique_ptr<cTQMidiFilterEdrummingandCustomMapping> strokeFilter(const Model::pStore& iStore, const tParams& iParams) {
    // Made with the prefix "F_" like the fixture's own filter. On the same store both write the
    // same feedback objects, which is why object() can read what this filter wrote.
    auto filter = std::make_unique<cTQMidiFilterEdrummingandCustomMapping>(iStore, "F_");
    EXPECT_TRUE(loadTable(*filter, strokeTable(kTableRows)));
    filter->SetParam(40, 1.0f);
    // Written after the table is loaded, since a parameter such as 247, the velocity modifier of
    // stroke type 1 (246 + 1), needs its stroke type to exist.
    for (const auto& [p, v] : iParams) filter->SetParam(p, v);
    return filter;
}

// A filter with the 72-row table, the state every owner gives it (sample rate, neutral
// compensations) and keys 40 -> stroke 1 (note 31, snare slot), 42 -> stroke 2 (note 8),
// 43 -> stroke 3 (note 6), 44 -> stroke 4 (note 128), 34 -> stroke 34 (note 64, choke 114).
class MappingFilter : public ::testing::Test {
protected:
    MappingFilter() {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and gtest
        // does not allow that in a constructor. The table comes first so that the keys below name
        // stroke types that exist.
        EXPECT_TRUE(loadTable(f, strokeTable(kTableRows)));
        f.SetParam(244, 44100.0f);
        // 221, 226 and 231 are the velocity compensations of the snare and the two rides; 0.5
        // leaves velocities as they are, as PositionFeedbackCompensatesVelocities shows.
        for (int p : {221, 226, 231}) f.SetParam(p, 0.5f);
        for (const auto& [key, stroke] : {std::pair{40, 1}, {42, 2}, {43, 3}, {44, 4}, {34, 34}})
            f.SetParam(key, static_cast<float>(stroke));
    }
    // Reads a feedback object by its name without the prefix. It shows the last write of whichever
    // filter uses "F_" on this store, not just that of f.
    float object(const char* iName) const { return store->getFloat(store->nameToId((std::string("F_") + iName).c_str())); }
    // Runs one event through the forward path in a batch of its own.
    bool run(cTQSequencerEvent& ioEvent, bool& oGenerated, bool iUpdateState = true) {
        // Begin and End move the pedal window on by 64 samples, so events sent through here one
        // after the other lie 64 samples apart even when their own times are equal.
        f.ProcessMidiEventsBegin(64);
        const bool pass = f.ProcessMidiEvent(ioEvent, oGenerated, iUpdateState);
        f.ProcessMidiEventsEnd();
        return pass;
    }
    // Takes the event by value, as the filter changes it in place. " +off" stands for the
    // generated flag: the caller still has to send the note-off, which this path only announces.
    std::string runText(cTQSequencerEvent iEvent) {
        bool generated = false;
        const bool pass = run(iEvent, generated);
        return pass ? text(iEvent) + (generated ? " +off" : "") : "dropped";
    }

    // Must stay above f: members are built in the order of their declaration, and f is built from
    // the store.
    Model::pStore store = ModelStore_createInstance(10000);
    cTQMidiFilterEdrummingandCustomMapping f{store, "F_"};
};

//==== state ====

TEST(MappingFilterState, SampleRateSetsThePedalWindow) {
    // The window is 0.13 of the sample rate, held between 1 and 49920 entries: 44100 gives 5733,
    // 384000 gives 49920, and 1e9 is cut to the same 49920. Zero and negative rates fall back to
    // 44100, and a rate too large for an int becomes 2147483647.
    const struct {
        float rate;
        int32_t sampleRate, window;
    } kCases[] = {{0.0f, 44100, 5733},         {384000.0f, 384000, 49920}, {1e9f, 1000000000, 49920},
                  {48000.0f, 48000, 6240},     {-5.0f, 44100, 5733},       {1.0f, 1, 1},
                  {1e30f, 2147483647, 49920}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        cTQMidiFilterEdrummingandCustomMapping f(ModelStore_createInstance(1000), "");
        // Before a rate is written the window has its greatest length.
        EXPECT_EQ(f.getWindowLength(), 49920);
        f.SetParam(244, c.rate);
        EXPECT_EQ(f.getSampleRate(), c.sampleRate);
        EXPECT_EQ(f.getWindowLength(), c.window);
        f.SetParam(244, std::numeric_limits<float>::quiet_NaN());  // ignored
        EXPECT_EQ(f.getWindowLength(), c.window);
    }
}

TEST(MappingFilterState, CurvesInterpolateBetweenTheirPoints) {
    // Two points left at (0, 0) do not pull the curve down: it stays the straight line, the same
    // as a curve without points.
    TQMidiFilterSpaceTransform zero;
    zero.fCoords.resize(2);
    TQMidiFilterSpaceTransform bent;
    // Both points are the same, so the curve has two straight parts, (0, 0) to (64, 32) and (64,
    // 32) to (max, max). 96 gives 32 + 32 * 95 / 63 = 80.25, thus 80; inverted, 16 goes back to
    // 32.
    bent.fCoords = {{64, 32}, {64, 32}};
    const TQMidiFilterSpaceTransform none;
    const struct {
        const TQMidiFilterSpaceTransform* curve;
        int x, max, inverse, y;
    } kCases[] = {
        {&zero, 0, 126, 0, 0},   {&zero, 1, 126, 0, 1},    {&zero, 77, 126, 0, 77}, {&zero, 126, 126, 0, 126},
        {&zero, 127, 127, 1, 127}, {&none, 50, 127, 0, 50}, {&bent, 32, 127, 0, 16}, {&bent, 64, 127, 0, 32},
        {&bent, 96, 127, 0, 80}, {&bent, 127, 127, 0, 127}, {&bent, 16, 127, 1, 32}, {&bent, 32, 127, 1, 64},
        {&bent, 127, 126, 0, 126},  // beyond maxValue: clamped
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.x) + (c.inverse ? " inverse" : ""));
        EXPECT_EQ(c.curve->Transform(static_cast<uint8_t>(c.x), c.max, c.inverse), c.y);
    }
}

// Slot curves run from 0 to 126 and the hi-hat curve, number 18, from 0 to 127, so 0.5 is 63 in a
// slot. The parameters of slot n, counted from 0, start at 128 + 4 * n in the order x1, y1, x2,
// y2; slot 17 therefore ends at 199.
TEST_F(MappingFilter, CoordinatesAreStoredInTheirCurvesScale) {
    f.SetParam(128, 1.0f);  // slot 1, point 1, x
    f.SetParam(131, 0.5f);  // slot 1, point 2, y
    f.SetParam(199, 1.0f);  // slot 18, point 2, y
    f.SetParam(205, 1.0f);  // hi-hat point 1, x
    f.SetParam(214, 1.0f);  // hi-hat point 5, y
    f.SetParam(200, 1.0f);
    EXPECT_EQ(f.getTransform(0).fCoords[0].x, 126);
    EXPECT_EQ(f.getTransform(0).fCoords[1].y, 63);
    EXPECT_EQ(f.getTransform(17).fCoords[1].y, 126);
    EXPECT_EQ(f.getTransform(18).fCoords[0].x, 127);
    EXPECT_EQ(f.getTransform(18).fCoords[4].y, 127);
    EXPECT_EQ(f.getTransform(18).fReverseInput, 1);
    EXPECT_EQ(f.getTransform(18).fCoords.size(), 5u);
}

TEST(MappingFilterState, ParameterNames) {
    const struct {
        int index;
        const char* name;
    } kCases[] = {{0, "MAP_KeyMap_000"},
                  {127, "MAP_KeyMap_127"},
                  {128, "MAP_KPS01_TransformX1"},
                  {131, "MAP_KPS01_TransformY2"},
                  {199, "MAP_KPS18_TransformY2"},
                  {200, "MAP_CCHihat_ReverseInput"},
                  {202, "MAP_CCHihat_PedalControllerNumber2"},
                  {205, "MAP_CCHihat_TransformX1"},
                  {214, "MAP_CCHihat_TransformY5"},
                  {215, "MAP_CCLearnActive"},
                  {231, "MAP_PosRide2_VelComp"},
                  {239, "MAP_ChokeStyle_Ride2"},
                  {245, "MAP_Internal_BPM"},
                  {246, "MAP_ST000_Vel_Modifier"},
                  {373, "MAP_ST127_Vel_Modifier"},
                  {374, "untouched"},
                  {-1, "untouched"}};
    for (const auto& c : kCases) {
        // Filled beforehand to show that an index outside 0 to 373 leaves the caller's text alone.
        // 373 is 246 + 127, the modifier of the last stroke type a filter can hold.
        char name[kMidiFilterMapNameBytes] = "untouched";
        TQMidiFilterMap_GetInternalName(c.index, name);
        EXPECT_STREQ(name, c.name) << c.index;
    }
    cTQMidiFilterEdrummingandCustomMapping f(ModelStore_createInstance(1000), "");
    for (int i = 0; i < 81; ++i) f.AddStrokeType(i, 0, 0);
    // 246 fixed parameters and one velocity modifier per stroke type: 246 + 81.
    EXPECT_EQ(f.GetParamCount(), 327);
}

// The inverse is worked out from the key map and must follow each write, the removal of a key
// included. With 40 and 45 both on stroke type 1, note 31 goes back to 45; with both cleared it
// has no key left.
TEST_F(MappingFilter, KeyMapWriteRebuildsTheInverse) {
    const auto inverseKey = [this] {
        cTQSequencerEvent e = ev(0x9F, 31, 100);
        return f.ProcessMidiEventInverse(e) ? e.fData1 : -1;
    };
    EXPECT_EQ(inverseKey(), 40);
    f.SetParam(45, 1.0f);
    EXPECT_EQ(inverseKey(), 45);  // the highest key wins
    f.SetParam(45, 0.0f);
    f.SetParam(40, 0.0f);
    EXPECT_EQ(inverseKey(), -1);
}

TEST(MappingFilterState, StrokeTables) {
    // The second line names a slot that does not exist. The tables built on this header still
    // load, which shows that the line is skipped and not parsed.
    const std::string header = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nskipped,1,KPS_Bogus,2\n";
    // A bad slot ends the load with false, keeps the row before it and never reads the one after.
    // A missing choke column counts as 0. Note 300 arrives as 44, that is 300 - 256, and " 12x" as
    // 12.
    const struct {
        const char* what;
        std::string text;
        bool result;
        const char* strokes;  // note/slot/choke of each stroke type
    } kCases[] = {
        {"empty", "", true, ""},
        {"header only", header, true, ""},
        {"aliases", header + "a,36,KPS_Kick,0\nb,8,KPS_None,50\nc,51,KPS_Ride2,52\nd,9,KPS_Flex1,0\ne,9,KPS_Ride1,0\n",
         true, "36/0/0 8/2/50 51/17/52 9/3/0 9/11/0 "},
        {"unknown slot stops", header + "a,36,KPS_Kick,0\nb,38,KPS_Bogus,0\nc,40,KPS_Kick,0\n", false, "36/0/0 "},
        {"columns in any order, one missing", "KitPieceSlot,MasterMapNoteNr\nx,y\nKPS_Cym6,300\n", true, "44/16/0 "},
        {"slot name is case sensitive", header + "a,36,kps_kick,0\n", false, ""},
        {"numbers as atoi reads them", header + "a, 12x,KPS_Snare,99999999999\n", true, "12/1/255 "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cTQMidiFilterEdrummingandCustomMapping f(ModelStore_createInstance(1000), "");
        EXPECT_EQ(loadTable(f, c.text), c.result);
        std::string strokes;
        for (int i = 0; i < f.getStrokeTypeCount(); ++i) {
            const TQMidiFilterStrokeType& s = f.getStrokeType(i);
            strokes += std::to_string(s.fNote) + "/" + std::to_string(s.fKitPieceSlot) + "/" +
                       std::to_string(s.fChokeNote) + " ";
            // A new stroke type starts neutral: modifier 0.5 changes no velocity, and choke style
            // 0 drops aftertouch.
            EXPECT_EQ(s.fVelModifier, 0.5f);
            EXPECT_EQ(s.fChokeStyle, 0);
        }
        EXPECT_EQ(strokes, c.strokes);
    }
}

TEST(MappingFilterState, AtMost128StrokeTypesAndSlotsBelow18) {
    MarzelTest::cTraceCapture trace;
    cTQMidiFilterEdrummingandCustomMapping f(ModelStore_createInstance(1000), "");
    // Too many rows are not an error. The result stays true and the surplus is reported in the
    // trace only.
    EXPECT_TRUE(loadTable(f, strokeTable(130)));
    EXPECT_EQ(f.getStrokeTypeCount(), 128);
    EXPECT_EQ(trace.count("rows from 131 on ignored"), 1);
    EXPECT_EQ(f.GetParamCount(), 374);
    // The limit also holds for a direct call on a full table, which changes nothing.
    f.AddStrokeType(1, 0, 0);
    EXPECT_EQ(f.getStrokeTypeCount(), 128);

    cTQMidiFilterEdrummingandCustomMapping g(ModelStore_createInstance(1000), "");
    // 256 and -1 are here because they would turn into 0 and 255 if the slot were cut to a byte
    // before its range check.
    for (int slot : {18, 255, -1, 256}) g.AddStrokeType(1, slot, 0);
    EXPECT_EQ(g.getStrokeTypeCount(), 0);
}

// Every parameter of tables of 0 to 72 rows is written, and key-map values up to 255 are
// used: nothing outside the tables is reached (ASan), a missing stroke type drops the event.
TEST(MappingFilterState, SmallTablesTakeEveryParameterAndEveryKeyMapValue) {
    // 71 and 72 rows lie on either side of stroke type 71, the target of parameter 237.
    for (int rows : {0, 1, 71, 72}) {
        SCOPED_TRACE(rows);
        cTQMidiFilterEdrummingandCustomMapping f(ModelStore_createInstance(1000), "");
        ASSERT_TRUE(loadTable(f, strokeTable(rows)));
        ASSERT_EQ(f.GetParamCount(), 246 + rows);
        for (float value : {0.0f, 1.0f, 300.0f, -1.0f}) {
            // Starts below 0 and ends 130 past the last parameter, so the indexes of stroke types
            // this table lacks are written too.
            for (int p = -2; p < f.GetParamCount() + 130; ++p) f.SetParam(p, value);
        }
        // Puts the filter back to work after the wild values. 242 and 243 must be 0, or events
        // would pass unprocessed or be dropped whatever the key map says, and the check below
        // would mean nothing.
        for (int p = 0; p < f.GetParamCount(); ++p) f.SetParam(p, p == 244 ? 44100.0f : (p == 242 || p == 243) ? 0.0f : 0.5f);
        f.SetParam(237, 1.0f);  // choke style of stroke type 71
        if (rows == 72) {
            EXPECT_EQ(f.getStrokeType(71).fChokeStyle, 1);
        }
        for (int m = 0; m < 256; ++m) {
            f.SetParam(60, static_cast<float>(m));
            cTQSequencerEvent e = ev(0x90, 60, 100);
            bool generated = false;
            // Key-map value 0 means no mapping, although stroke type 0 exists. Value 4 is dropped
            // because its stroke type has note 128, and a value from the row count upwards has no
            // stroke type.
            const bool mapped = m >= 1 && m < rows && f.getStrokeType(m).fNote < 128;
            EXPECT_EQ(f.ProcessMidiEvent(e, generated, true), mapped) << m;
            // The note takes the low byte of 30 + m, so the loop also hands in notes no stroke
            // type has and bytes above 127. The result is not compared.
            cTQSequencerEvent inverse = ev(0x90, 30 + m, 100);
            f.ProcessMidiEventInverse(inverse);
        }
    }
}

//==== forward events ====

TEST_F(MappingFilter, NotesAndTheirKeyMap) {
    // What passes leaves on channel 16. An event that comes in on channel 16 skips the key map:
    // key 41 goes out as 0x29 although it has no stroke type, while the same key on channel 1 is
    // dropped.
    const cEventCase kCases[] = {
        {"note on", ev(0x92, 40, 100), "0:9F 1F 64"},
        {"note off", ev(0x82, 40, 70), "0:8F 1F 46"},
        {"velocity 0 leaves as note off", ev(0x90, 40, 0), "0:8F 1F 00"},
        {"unmapped note on", ev(0x90, 41, 100), "dropped"},
        {"unmapped note off", ev(0x80, 41, 100), "dropped"},
        {"unmapped aftertouch", ev(0xA0, 41, 100), "dropped"},
        {"stroke without a note", ev(0x90, 44, 100), "dropped"},
        {"aftertouch without choke style", ev(0xA0, 40, 100), "dropped"},
        {"channel 16 passes unmapped", ev(0x9F, 41, 100), "0:9F 29 64"},
        {"program change moves to channel 16", ev(0xC3, 5, 0), "0:CF 05 00"},
        {"system message", ev(0xF8, 0, 0), "0:FF 00 00"},
        {"other controller", ev(0xB0, 7, 100), "dropped"},
    };
    for (const auto& c : kCases) EXPECT_EQ(runText(c.in), c.out) << c.what;
}

TEST_F(MappingFilter, ChokeStyleTurnsAftertouchIntoTheChokeNote) {
    f.SetParam(232, 1.0f);  // stroke type 34
    // Pressure 0 leaves with velocity 1, since a note-on with velocity 0 would count as a
    // note-off. 0x72 is choke note 114 of stroke type 34.
    EXPECT_EQ(runText(ev(0xA0, 34, 0)), "0:9F 72 01 +off");
    EXPECT_EQ(runText(ev(0xA0, 34, 90)), "0:9F 72 5A +off");
    f.SetParam(232, 0.0f);
    EXPECT_EQ(runText(ev(0xA0, 34, 90)), "dropped");
    f.SetParam(233, 1.0f);  // stroke type 36, whose choke note is 200
    // The key is mapped and the style is on, so the drop can only come from choke note 200, which
    // is no data byte.
    f.SetParam(36, 36.0f);
    EXPECT_EQ(runText(ev(0xA0, 36, 90)), "dropped");
}

TEST_F(MappingFilter, TailRunsForEveryEventPastTheSwitch) {
    cTQMidiFilterStoredInfo info[4];
    // Asking for no records empties the queue, so that the count below covers just the two events
    // that follow.
    f.GetStoredInfo(nullptr, 0);
    EXPECT_EQ(runText(ev(0x9F, 41, 100)), "0:9F 29 64");  // not mapped, but recorded
    EXPECT_EQ(runText(ev(0x90, 41, 100)), "dropped");     // dropped, recorded too
    ASSERT_EQ(f.GetStoredInfo(info, 4), 2);
    EXPECT_EQ(info[0].fData1, 41);
    // The record holds the status as the filter rewrote it, on channel 16, although the event
    // itself was dropped.
    EXPECT_EQ(info[1].fStatus, 0x9F);

    // 243 decides only whether the event leaves. Velocity feedback, pedal position and pedal
    // window still move, so they are up to date when it is switched off again.
    f.SetParam(243, 1.0f);  // ignore all: dropped, yet feedback and pedal state move
    EXPECT_EQ(runText(ev(0x90, 40, 127)), "dropped");
    EXPECT_FLOAT_EQ(object("MAP_KPS02_PreVel"), 1.0f);
    EXPECT_EQ(runText(ev(0xB0, 4, 100)), "dropped");
    EXPECT_EQ(f.getHihatPosition(), 100);
    EXPECT_FLOAT_EQ(object("MAP_CCHihat_CurrValIn"), 100.0f / 127.0f);
    EXPECT_EQ(f.getPendingWindowEntries(), 1);
    f.SetParam(243, 0.0f);

    f.SetParam(242, 1.0f);  // no processing: everything passes as it came, nothing written
    // Throws away the records of the two ignored events above; otherwise the check for 0 records
    // at the end would count them.
    f.GetStoredInfo(nullptr, 0);
    for (cTQSequencerEvent e : {ev(0x90, 40, 50), ev(0xB3, 4, 0), ev(0x85, 99, 1)}) {
        const std::string before = text(e);
        EXPECT_EQ(runText(e), before);
    }
    // Still the 1.0 of the ignored note with velocity 127. Had the note with velocity 50 been
    // processed, this would be 50 / 127.
    EXPECT_FLOAT_EQ(object("MAP_KPS02_PreVel"), 1.0f);
    EXPECT_EQ(f.GetStoredInfo(info, 4), 0);
}

TEST_F(MappingFilter, GetStoredInfoTakesWhatFitsAndDiscardsTheRest) {
    for (int i = 0; i < 200; ++i) runText(ev(0x90, 40, static_cast<uint8_t>(1 + i % 100)));
    cTQMidiFilterStoredInfo info[200];
    EXPECT_EQ(f.GetStoredInfo(info, 3), 3);  // of the 128 the queue kept
    // The third record has velocity 3, so a full queue keeps the oldest 128 events and refuses
    // later ones. Keeping the newest would start at event 72, with velocity 73.
    EXPECT_EQ(info[2].fData2, 3);
    EXPECT_EQ(f.GetStoredInfo(info, 200), 0);
}

// The curve works on velocity - 1, 0 to 126: 33 becomes 32, the curve (64, 32) makes it 16, and 17
// leaves. Modifier 0.75 goes half of the way to the top: 39 + 87 / 2 = 82.5, which leaves as 84. A
// range starting at 0.25 turns the lowest velocity into 1 + 31.5, thus 33. The 1e-4 on the
// coordinates keeps float rounding from landing one step low.
TEST_F(MappingFilter, VelocityPath) {
    const struct {
        const char* what;
        tParams params;
        int in, out;
    } kCases[] = {
        {"neutral", {}, 100, 100},
        {"neutral, curve on the diagonal", {{132, 0.5f}, {133, 0.5f}, {134, 0.5f}, {135, 0.5f}}, 37, 37},
        {"neutral lowest", {}, 1, 1},
        {"curve (64, 32)", {{132, 64 / 126.0f + 1e-4f}, {133, 32 / 126.0f + 1e-4f}, {134, 64 / 126.0f + 1e-4f},
                            {135, 32 / 126.0f + 1e-4f}}, 33, 17},
        {"modifier 1 lifts to the top", {{247, 1.0f}}, 40, 127},
        {"modifier 0 drops to 1", {{247, 0.0f}}, 100, 1},
        {"modifier 0.75", {{247, 0.75f}}, 40, 84},
        {"modifier above 1 is held at 1", {{247, 7.0f}}, 40, 127},
        {"velocity range", {{240, 0.5f}, {241, 0.5f}}, 120, 64},
        {"velocity range 0.25 .. 1", {{240, 0.25f}}, 1, 33},
        {"huge range is clamped", {{240, -3e38f}, {241, 3e38f}}, 120, 127},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto filter = strokeFilter(store, c.params);  // slot 1 is 132 .. 135, stroke 1 is 247
        cTQMidiFilterEdrummingandCustomMapping& g = *filter;
        cTQSequencerEvent e = ev(0x90, 40, static_cast<uint8_t>(c.in));
        bool generated = false;
        g.ProcessMidiEventsBegin(64);
        // With iUpdateState false the velocity feedback is still written, as the two checks below
        // need.
        ASSERT_TRUE(g.ProcessMidiEvent(e, generated, false));
        EXPECT_EQ(e.fData2, c.out);
        EXPECT_FLOAT_EQ(object("MAP_KPS02_PreVel"), c.in / 127.0f);
        EXPECT_FLOAT_EQ(object("MAP_KPS02_PostVel"), c.out / 127.0f);
    }
}

TEST_F(MappingFilter, PositionalControllers) {
    // A controller is spread over its range: with 0.25 to 0.75, 64 gives (64 - 31.75) / 63.5 * 127
    // = 64.5, thus 65. When both ends are equal it becomes a switch at lo * 127: for 0.5 that is
    // 63.5, so 63 gives 0 and 64 gives 127. Reversed, 27 counts as 100. The ends start at 0, hence
    // the cases that set them to 0 and 1.
    const struct {
        const char* what;
        tParams params;
        cTQSequencerEvent in;
        const char* out;
    } kCases[] = {
        {"snare, full range", {{219, 0.0f}, {220, 1.0f}}, ev(0xB0, 16, 77), "0:BF 10 4D"},
        {"snare, no range is a switch at 0", {}, ev(0xB0, 16, 0), "0:BF 10 7F"},
        {"switch below lo * 127", {{219, 0.5f}, {220, 0.5f}}, ev(0xB0, 16, 63), "0:BF 10 00"},
        {"switch at lo * 127", {{219, 0.5f}, {220, 0.5f}}, ev(0xB0, 16, 64), "0:BF 10 7F"},
        {"reversed ride 1", {{222, 1.0f}, {224, 0.0f}, {225, 1.0f}}, ev(0xB0, 17, 27), "0:BF 11 64"},
        {"ride 2 transition range", {{229, 0.25f}, {230, 0.75f}}, ev(0xB0, 18, 64), "0:BF 12 41"},
        {"ride 2 below its range", {{229, 0.25f}, {230, 0.75f}}, ev(0xB0, 18, 20), "0:BF 12 00"},
        {"number -1 never matches", {{218, -1.0f}}, ev(0xB0, 16, 77), "dropped"},
        {"moved number", {{223, 21.0f}, {224, 0.0f}, {225, 1.0f}}, ev(0xB0, 21, 5), "0:BF 11 05"},
        {"pedal number wins over position", {{218, 4.0f}}, ev(0xB0, 4, 0), "dropped"},
        {"unless the time is -1", {{218, 4.0f}, {219, 0.0f}, {220, 1.0f}}, ev(0xB0, 4, 9, -1), "-1:BF 10 09"},
        {"second pedal number", {}, ev(0xB0, 1, 0), "dropped"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new filter per case, so that no number, range or pedal state is carried over from the
        // case before.
        cTQMidiFilterEdrummingandCustomMapping g(store, "F_");
        for (const auto& [p, v] : c.params) g.SetParam(p, v);
        cTQSequencerEvent e = c.in;
        bool generated = false;
        const bool pass = g.ProcessMidiEvent(e, generated, true);
        EXPECT_EQ(pass ? text(e) : "dropped", c.out);
    }
}

TEST_F(MappingFilter, PositionFeedbackCompensatesVelocities) {
    f.SetParam(219, 0.0f);
    // Without this range the snare controller would be a switch, and its position could not follow
    // the pad.
    f.SetParam(220, 1.0f);
    EXPECT_EQ(runText(ev(0xB0, 16, 127)), "0:BF 10 7F");
    EXPECT_FLOAT_EQ(object("MAP_CCSnareFb"), 1.0f);
    EXPECT_EQ(runText(ev(0x90, 43, 80)), "0:9F 06 50");  // compensation 0.5: unchanged
    f.SetParam(221, 1.0f);
    // 119.69 leaves as 119 (0x77): the result is cut, not rounded.
    EXPECT_EQ(runText(ev(0x90, 43, 80)), "0:9F 06 77");  // 80 * (1 + 63 / 127)
    EXPECT_EQ(runText(ev(0x90, 43, 127)), "0:9F 06 7F");  // clamped
    bool generated = false;
    cTQSequencerEvent e = ev(0x90, 43, 80);
    f.ProcessMidiEvent(e, generated, false);  // no follow-up: no compensation
    EXPECT_EQ(e.fData2, 80);
}

TEST_F(MappingFilter, HihatNotesFollowThePedalAtEachEvent) {
    // The table note 8 of this stroke type does not leave here; the pedal position picks another:
    // 49 at 0, 51 at 40 and 57 at 127.
    EXPECT_EQ(runText(ev(0x90, 42, 100)), "0:9F 31 64");  // closed: note 49
    runText(ev(0xB0, 4, 127));                           // dropped, but the position follows
    // The position at the note-off counts, not the one at the note-on, so the note that ends here
    // is 57 although the same key started 49.
    EXPECT_EQ(runText(ev(0x80, 42, 0)), "0:8F 39 00");   // open at the note off: note 57
    runText(ev(0xB0, 4, 40));
    EXPECT_EQ(runText(ev(0x90, 42, 100)), "0:9F 33 64");  // 40 / 16 = 2: note 51
}

TEST_F(MappingFilter, CCLearnReportsTheControllerNumber) {
    // While learning is on, controllers that would otherwise be dropped pass, and their number
    // goes to the CCLearnKey object. The filter clears the CCLearnActive object itself, but goes
    // on learning until parameter 215 is written back to 0.
    f.SetParam(215, 1.0f);
    EXPECT_EQ(runText(ev(0xB2, 20, 5)), "0:BF 14 05");
    EXPECT_EQ(object("MAP_CCLearnKey"), 20.0f);
    EXPECT_EQ(object("MAP_CCLearnActive"), 0.0f);
    EXPECT_EQ(runText(ev(0xB2, 4, 5)), "0:BF 04 05");  // still learning until 215 comes back
    EXPECT_EQ(object("MAP_CCLearnKey"), 4.0f);
}

// Pedal moves in one batch: a fast fall below 30 gives a chick, which fires again only after
// the pedal came up to 46; a splash needs a fall of 16 before the rise and fires again only
// after the pedal went down to 24.
TEST_F(MappingFilter, ChickAndSplashWithTheirLatches) {
    // The sensitivity counts squared: 0.5 gives 0.25 and 0.6 gives 0.36. A chick needs more than
    // 15 of scaled fall, and 29.25 - 15 is the 14.25 in its velocity. A fall from 127 to 30 scales
    // to 24.25, but the pedal must end below 30. Rises add up over the window: 0 to 100 and 20 to
    // 60 make the 140 of the splash.
    const struct {
        const char* what;
        float chick, splash;
        std::vector<std::pair<int, const char*>> moves;  // pedal value, result
    } kCases[] = {
        {"chick",
         0.5f,
         0.0f,
         {{127, "dropped"},
          {10, "9F 30 6D +off"},  // falls 117 * 0.25 = 29.25: velocity 2 * 14.25 / 0.26
          {5, "BF 04 05"},
          {10, "BF 04 0A"},
          {50, "BF 04 32"},      // back up to 46: the latch opens
          {10, "9F 30 7F +off"}}},
        {"no chick above 30", 0.5f, 0.0f, {{127, "dropped"}, {30, "BF 04 1E"}}},
        {"splash",
         0.0f,
         0.6f,
         {{100, "dropped"},
          {20, "BF 04 14"},
          {60, "9F 3B 6F +off"},  // rises 140 * 0.36 * 2.8 = 141.12
          {80, "dropped"},
          {20, "dropped"},        // down to 24: the latch opens
          {70, "9F 3B 7F +off"}}},
        {"a rise alone gives no splash", 0.0f, 0.6f, {{10, "dropped"}, {60, "dropped"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cTQMidiFilterEdrummingandCustomMapping g(store, "F_");
        g.SetParam(244, 44100.0f);
        g.SetParam(203, c.chick);
        g.SetParam(204, c.splash);
        for (const auto& [value, expected] : c.moves) {
            // The moves are 64 samples apart and thus lie within one window of 5733, so earlier
            // falls and rises still count for later moves.
            g.ProcessMidiEventsBegin(64);
            cTQSequencerEvent e = ev(0xB0, 4, static_cast<uint8_t>(value), 3);
            bool generated = false;
            const bool pass = g.ProcessMidiEvent(e, generated, true);
            // Cuts off the time, which is 3 for all moves, so that the table can list the bytes
            // alone.
            const std::string got = pass ? text(e).substr(text(e).find(':') + 1) + (generated ? " +off" : "") : "dropped";
            EXPECT_EQ(got, expected) << value;
            g.ProcessMidiEventsEnd();
        }
    }
}

TEST_F(MappingFilter, PedalWindowForgetsOldMoves) {
    f.SetParam(203, 0.5f);
    // 127 -> 100, a window later 100 -> 90 -> 25: only the last 75 of fall count.
    runText(ev(0xB0, 4, 127));
    runText(ev(0xB0, 4, 100));
    // 90 empty batches of 64 are 5760 samples, just over the window of 5733, so both earlier moves
    // drop out.
    for (int gap = 0; gap < 5733; gap += 64) {
        f.ProcessMidiEventsBegin(64);
        f.ProcessMidiEventsEnd();
    }
    EXPECT_EQ(runText(ev(0xB0, 4, 90, 10)), "dropped");             // a fall of 10 alone
    // With the old fall of 27 still counted it would be 102 * 0.25 = 25.5 and a velocity of 80
    // instead of 28.
    EXPECT_EQ(runText(ev(0xB0, 4, 25, 20)), "20:9F 30 1C +off");  // 75 * 0.25 = 18.75
}

// Long pauses hand in more time than an int holds; the window just empties.
TEST_F(MappingFilter, PausesBeyondTheIntRangeEmptyTheWindow) {
    f.SetParam(203, 0.5f);
    runText(ev(0xB0, 4, 127));
    // Two pauses, because only their sum of 4294967294 exceeds an int; one alone just fits.
    for (int pause = 0; pause < 2; ++pause) {
        f.ProcessMidiEventsBegin(std::numeric_limits<int32_t>::max());
        f.ProcessMidiEventsEnd();
    }
    EXPECT_EQ(f.getPendingWindowEntries(), 0);
    // The pedal position outlives the emptied window: the fall is measured from 127, so 117 * 0.25
    // = 29.25 gives velocity 109 as in the chick test.
    EXPECT_EQ(runText(ev(0xB0, 4, 10, 5)), "5:9F 30 6D +off");
}

// A pedal that jitters up and down at one time: the sums stay those of the values in the
// window, so after the window has passed the same small fall gives no chick.
TEST_F(MappingFilter, PedalMovesAtOneTimeDoNotPileUp) {
    f.SetParam(203, 0.5f);
    // 200 batches, each with 100 and back to 60 at one time: more than a window long, so the
    // first moves have left while later ones are in.
    for (int round = 0; round < 200; ++round) {
        f.ProcessMidiEventsBegin(64);
        for (int value : {100, 60}) {
            cTQSequencerEvent e = ev(0xB0, 4, static_cast<uint8_t>(value), 1);
            bool generated = false;
            f.ProcessMidiEvent(e, generated, true);
        }
        f.ProcessMidiEventsEnd();
    }
    // 60 -> 29 is a fall of 31 (7.75 with the sensitivity): no chick.
    EXPECT_EQ(runText(ev(0xB0, 4, 29, 1)), "1:BF 04 1D");
}

//==== inverse ====

TEST_F(MappingFilter, InverseMapping) {
    f.SetParam(50, 1.0f);  // keys 40 and 50 both give note 31
    // Number -1 switches the ride 1 controller off, so the inverse has no controller number to
    // give back for it.
    f.SetParam(223, -1.0f);
    const cEventCase kCases[] = {
        {"highest key", ev(0x9F, 31, 100), "0:90 32 64"},
        {"note off", ev(0x8F, 31, 7), "0:80 32 07"},
        {"velocity 0", ev(0x9F, 31, 0), "0:80 32 00"},
        {"no key gives the note", ev(0x9F, 32, 100), "dropped"},
        {"aftertouch passes on channel 1", ev(0xAF, 31, 5), "0:A0 1F 05"},
        {"pedal", ev(0xBF, 4, 77), "0:B0 04 4D"},
        {"snare position", ev(0xBF, 16, 77), "0:B0 10 00"},  // no range: lo * 127 = 0
        {"switched-off ride 1 has no input number", ev(0xBF, 17, 77), "dropped"},
        {"other controller", ev(0xBF, 7, 77), "dropped"},
        {"program change", ev(0xCF, 3, 0), "0:C0 03 00"},
    };
    for (const auto& c : kCases) {
        cTQSequencerEvent e = c.in;
        EXPECT_EQ(f.ProcessMidiEventInverse(e) ? text(e) : "dropped", c.out) << c.what;
    }
}

// Where the forward path squeezes velocities together the inverse cannot find the one it came
// from, but mapping the inverse forwards again gives the same velocity.
TEST_F(MappingFilter, InverseUndoesTheVelocityPath) {
    const struct {
        const char* what;
        tParams params;
    } kCases[] = {
        {"neutral", {}},
        {"range, curve and modifier", {{240, 0.1f}, {241, 0.9f}, {132, 0.3f}, {133, 0.6f}, {134, 0.8f}, {135, 0.9f},
                                       {247, 0.3f}}},
        {"modifier above 0.5 and a range", {{247, 0.8f}, {240, 0.2f}}},
    };
    // The inverse works through the same curve, modifier and range backwards. Where several
    // velocities went to one, any of them is a right answer, so the check maps the result forwards
    // once more and allows a difference of 1.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto filter = strokeFilter(store, c.params);
        cTQMidiFilterEdrummingandCustomMapping& g = *filter;
        const auto forward = [&g](int iVelocity) {
            cTQSequencerEvent e = ev(0x90, 40, static_cast<uint8_t>(iVelocity));
            bool generated = false;
            // Without the state update no position compensation gets into the velocity, so the way
            // there and back sees the settings of the case alone.
            EXPECT_TRUE(g.ProcessMidiEvent(e, generated, false));
            return e;
        };
        int moved = 0;
        for (int v = 1; v <= 127; ++v) {
            cTQSequencerEvent e = forward(v);
            const int mapped = e.fData2;
            moved = std::max(moved, std::abs(mapped - v));
            ASSERT_TRUE(g.ProcessMidiEventInverse(e));
            EXPECT_EQ(e.fData1, 40);
            if (c.params.empty()) {
                EXPECT_EQ(e.fData2, v);
            }
            EXPECT_NEAR(forward(e.fData2).fData2, mapped, 1) << v;
        }
        // Guards the test itself: the cases with parameters must move some velocity by more than
        // 10, or the way back would prove nothing.
        EXPECT_EQ(moved > 10, !c.params.empty());
    }
}

//==== lists ====

TEST_F(MappingFilter, ListPathPlacesNoteOffsAfterEqualTimes) {
    f.SetParam(203, 0.5f);
    f.SetParam(232, 1.0f);
    // Pedal value 127 and the unmapped key 41 drop out, and two note-offs come in. The one for the
    // chick at 10 lands at 11, behind what happened at 10 and ahead of the choke note at 11. The
    // hi-hat key 42 leaves with its table note 8 here, where the single-event path picks a note by
    // the pedal position.
    std::vector<cTQSequencerEvent> events = {ev(0xB0, 4, 127, 0), ev(0xB0, 4, 10, 10), ev(0x90, 40, 100, 10),
                                             ev(0x90, 41, 100, 10), ev(0xA0, 34, 60, 11), ev(0x90, 40, 90, 12),
                                             ev(0x90, 43, 80, 12), ev(0x90, 42, 80, 12)};
    f.ProcessMidiEventBatch(100, events, 0);
    EXPECT_EQ(text(events),
              "10:9F 30 6D, 10:9F 1F 64, 11:8F 30 6D, 11:9F 72 3C, 12:8F 72 3C, 12:9F 1F 5A, 12:9F 06 50, 12:9F 08 50");

    std::vector<cTQSequencerEvent> back = {ev(0x9F, 31, 100, 0), ev(0x9F, 99, 1, 1), ev(0xBF, 7, 1, 2),
                                           ev(0xBF, 4, 1, 3)};
    // The last argument 1 selects the inverse. The note without a key and the unknown controller
    // are taken out of the list, and the rest keep their times.
    f.ProcessMidiEventBatch(100, back, 1);
    EXPECT_EQ(text(back), "0:90 28 64, 3:B0 04 01");

    std::vector<cTQSequencerEvent> none;
    f.ProcessMidiEventBatch(100, none, 0);
    EXPECT_TRUE(none.empty());
}

// Data bytes of 0x80 and more are dropped by every path, whatever the settings.
TEST_F(MappingFilter, HighDataBytesAreDropped) {
    for (bool noProcessing : {false, true}) {
        // Checked with no processing as well: that setting lets other events through untouched,
        // but not these.
        f.SetParam(242, noProcessing ? 1.0f : 0.0f);
        std::vector<cTQSequencerEvent> list;
        for (int d = 0x80; d <= 0xFF; ++d) {
            for (int status : {0x90, 0x80, 0xA0, 0xB0, 0xC0, 0x9F, 0xF0}) {
                for (const cTQSequencerEvent& in : {ev(static_cast<uint8_t>(status), static_cast<uint8_t>(d), 1),
                                                    ev(static_cast<uint8_t>(status), 40, static_cast<uint8_t>(d))}) {
                    cTQSequencerEvent e = in;
                    bool generated = false;
                    EXPECT_FALSE(f.ProcessMidiEvent(e, generated, true));
                    // A dropped event comes back unchanged, also from the path that would have
                    // moved it to channel 16.
                    EXPECT_EQ(text(e), text(in));
                    e = in;
                    EXPECT_FALSE(f.ProcessMidiEventInverse(e));
                    list.push_back(in);
                }
            }
        }
        // Copied before the first call, because the batch call changes the list in place.
        std::vector<cTQSequencerEvent> inverse = list;
        f.ProcessMidiEventBatch(1000, list, 0);
        f.ProcessMidiEventBatch(1000, inverse, 1);
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(inverse.empty());
    }
}

// What the audio thread calls: parameter writes, batches and events, chick included.
TEST_F(MappingFilter, ProcessingAllocatesNothing) {
    // Starts after the fixture has built the filter and loaded its table, which are free to
    // allocate. The loop calls the filter directly, as runText builds strings.
    cFailOnAllocation guard;
    // p % 72 puts the keys on stroke types 0 to 71, so those with special rows are among them.
    for (int p = 0; p < f.GetParamCount(); ++p) f.SetParam(p, p < 128 ? static_cast<float>(p % 72) : 0.5f);
    // The loop above left 0.5 in the two switches and in the sample rate; they need proper values
    // before events are run.
    f.SetParam(242, 0.0f);
    f.SetParam(243, 0.0f);
    f.SetParam(244, 48000.0f);
    for (int batch = 0; batch < 100; ++batch) {
        f.ProcessMidiEventsBegin(64);
        for (int i = 0; i < 64; ++i) {
            cTQSequencerEvent e = ev(static_cast<uint8_t>(i % 2 ? 0x90 : 0xB0), i % 2 ? static_cast<uint8_t>(i) : 4,
                                     static_cast<uint8_t>((batch * 37 + i * 11) % 128), i);
            bool generated = false;
            f.ProcessMidiEvent(e, generated, true);
            // A copy, so that the inverse gets exactly what the forward path left, dropped events
            // included.
            cTQSequencerEvent back = e;
            f.ProcessMidiEventInverse(back);
        }
        f.ProcessMidiEventsEnd();
    }
    cTQMidiFilterStoredInfo info[16];
    f.GetStoredInfo(info, 16);
}

// Events run on one thread while another takes the stored records.
TEST_F(MappingFilter, ConcurrentStoredInfoReader) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        cTQMidiFilterStoredInfo info[16];
        while (!done.load()) {
            const int n = f.GetStoredInfo(info, 16);
            // Holds because the writer sends only key 40 with velocities 1 to 127. A velocity of 0
            // would be recorded as a note-off, 0x8F.
            for (int i = 0; i < n; ++i) ASSERT_EQ(info[i].fStatus, 0x9F);
        }
    });
    for (int i = 0; i < 20000; ++i) runText(ev(0x90, 40, static_cast<uint8_t>(1 + i % 127)));
    // Must come before the join, as the reader loops until it sees this flag.
    done = true;
    reader.join();
}

} // namespace
