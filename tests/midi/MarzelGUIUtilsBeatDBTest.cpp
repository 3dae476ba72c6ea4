// Groove rows from MIDI folders: fields from file and folder names, empty files skipped,
// duplicates within one scan, the user's MIDI folder mapped through its folders' key maps, and
// key maps that try to run code or exhaust the reader.
#include "GlobalsTestTree.h"
#include "LuaWithModel.h"
#include "MarzelGUIUtilsBeatDB.h"
#include "MarzelGlobals.h"
#include "MidiFileMD5.h"
#include "MidiFileResource.h"
#include "MidiTestBytes.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using MarzelTest::writeTextFile;

namespace {

// The first folder gives the library, and a leading MQMP number before an underscore is split off
// as product id; a file name alone gives neither. Tags are case-sensitive, a repeated tag takes
// its last value, and unknown ones such as _X_ stay in the group. "a__V__" splits into group "a_"
// and variant "_". With namesOnly the folder part is not interpreted and stays in the group.
TEST(BeatFileName, FieldsFromPathAndTags) {
    const struct {
        const char* path;
        bool namesOnly;
        const char* fileName;
        const char* group;
        const char* variant;
        const char* category;
        const char* library;
        const char* productId;
        bool main, fill;
    } kCases[] = {
        {"MQMP0007_Rock Pack/Grooves/Rock 1_V_A_G_.mid", false, "Rock 1_V_A_G_.mid", "Rock 1", "A", "", "Rock Pack",
         "MQMP0007", true, false},
        {"My Kit/Funk 01_V_Verse_C_Funk_G_.mid", false, "Funk 01_V_Verse_C_Funk_G_.mid", "Funk 01", "Verse", "Funk",
         "My Kit", "", true, false},
        {"MQMP12/x.mid", false, "x.mid", "x", "", "", "MQMP12", "MQMP12", false, false},
        {"Break_F_.mid", false, "Break_F_.mid", "Break", "", "", "", "", false, true},
        {"MQMP0001_Top.mid", false, "MQMP0001_Top.mid", "MQMP0001_Top", "", "", "", "", false, false},
        {"Best.mid files/a.mid", false, "a.mid", "a", "", "", "Best.mid files", "", false, false},
        {"f/Beat_X_One_v_two.mid", false, "Beat_X_One_v_two.mid", "Beat_X_One_v_two", "", "", "f", "", false, false},
        {"f/G_V_first_C_c_V_second.mid", false, "G_V_first_C_c_V_second.mid", "G", "second", "c", "f", "", false, false},
        {"f/ Soul  _V_  Slow _C_ Jazz .mid", false, " Soul  _V_  Slow _C_ Jazz .mid", "Soul", "Slow", "Jazz", "f", "",
         false, false},
        {"f/_V_", false, "_V_", "", "", "", "f", "", false, false},
        {"f/a__V__", false, "a__V__", "a_", "_", "", "f", "", false, false},
        {"Name_V_A_G_.mid", true, "Name_V_A_G_.mid", "Name", "A", "", "", "", true, false},
        {"MQMP1_P/Name.mid", true, "MQMP1_P/Name.mid", "MQMP1_P/Name", "", "", "", "", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const cBeatFileNameFields f = parseBeatFileName(c.path, c.namesOnly);
        EXPECT_EQ(f.FileName, c.fileName);
        EXPECT_EQ(f.Group, c.group);
        EXPECT_EQ(f.Variant, c.variant);
        EXPECT_EQ(f.Category, c.category);
        EXPECT_EQ(f.Library, c.library);
        EXPECT_EQ(f.ProductId, c.productId);
        EXPECT_EQ(f.IsMainVariant, c.main);
        EXPECT_EQ(f.IsFill, c.fill);
    }
    // Long fields must come back whole: neither a fixed buffer nor a length limit may cut them at
    // 5000 characters.
    const std::string longName = "d/" + std::string(5000, 'g') + "_V_" + std::string(5000, 'v') + ".mid";
    const cBeatFileNameFields f = parseBeatFileName(longName, false);
    EXPECT_EQ(f.Group.size(), 5000u);
    EXPECT_EQ(f.Variant.size(), 5000u);
}

// Stroke type i sends note 30 + i (stroke 0 means "not mapped").
std::string strokeTable() {
    std::string text = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\n";
    // Stroke types 0 to 63 give notes 30 to 93, so stroke 40 sends note 70, which is 46 in the hex
    // event texts.
    for (int i = 0; i < 64; ++i) text += "S" + std::to_string(i) + "," + std::to_string(30 + i) + ",KPS_Snare,0\n";
    return text;
}

// A kick and a snare on channel 10; iVelocity tells files apart.
MidiTest::Bytes grooveFile(int iVelocity = 100) {
    char body[200];
    std::snprintf(body, sizeof(body),
                  "00 FF 58 04 03 02 18 08 00 FF 51 03 07 A1 20 00 99 24 %02X 00 99 26 %02X 83 60 89 24 00 00 89 26 00 "
                  "00 FF 2F 00",
                  iVelocity, iVelocity);
    return MidiTest::smf({body}, 960);
}

// Fixture with a folder tree, a model store and a Lua state for each test. Tests write files below
// user() or extmidi(), call scan for that domain and look at the rows. fTree is declared first, so
// it exists before the store and the Lua state and is destroyed after them; fLua is built on
// fStore and has to follow it.
class GrooveImport : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { fresh(); }
    // Globals and scan results outlast a test, so without this a scan could answer from the files
    // of an earlier tree.
    void fresh() {
        flushMarzelGlobals();
        resetFileScanCache();
    }
    // A sibling of the user folder and not a child, so a scan of one domain does not pick up the
    // files of the other.
    fs::path extmidi() const { return fTree.user().parent_path() / "External MIDI Files"; }
    static void writeBytes(const fs::path& iPath, const MidiTest::Bytes& iBytes) {
        fs::create_directories(iPath.parent_path());
        std::ofstream(iPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(iBytes.data()), static_cast<std::streamsize>(iBytes.size()));
    }
    cDBTableBeats scan(const std::string& iDomain) {
        // Files are written after SetUp has run, so the caches are dropped again right before the
        // table is built.
        fresh();
        cDBTableBeats table(false);
        buildBeatDB(fStore, fLua, strokeTable(), table, iDomain, false);
        return table;
    }
    // The result points into iTable.fRows, so the table has to outlive it and stay unchanged. A
    // missing row is recorded as a non-fatal failure and gives null; callers that read fields
    // directly need an ASSERT first, while firstTrack accepts null.
    const cDBRowBeats* rowOf(const cDBTableBeats& iTable, const std::string& iLibrary, const std::string& iFile) {
        for (const cDBRowBeats& r : iTable.fRows)
            if (r.Library == iLibrary && r.FileName == iFile) return &r;
        ADD_FAILURE() << "no row " << iLibrary << "/" << iFile;
        return nullptr;
    }
    // The "?" stands for a missing row or a row without tracks and matches no expected event text,
    // so the comparison fails without a crash.
    static std::string firstTrack(const cDBRowBeats* iRow) {
        return iRow && !iRow->MidiData.fTracks.empty() ? MidiTest::eventsText(iRow->MidiData.fTracks[0]) : "?";
    }

    MarzelTest::cGlobalsTree fTree;
    Model::pStore fStore = ModelStore_createInstance(4096);
    pLuaWithModel fLua = LuaWithModel_createInstance(fStore, nullptr, nullptr, nullptr, true);
};

// The track of grooveFile() at its default velocity, as delta ticks, status and data bytes in hex.
// Files made with another velocity need a text of their own.
constexpr const char* kUnmapped = "0:99 24 64, 0:99 26 64, 480:89 24 00, 0:89 26 00";

// Six .mid files are written and the text file is not counted. One has no notes and one repeats
// both the name and data of another, which leaves four rows. Which of the two Same.mid files
// survives is not checked.
TEST_F(GrooveImport, RowsOfAFolderTree) {
    const fs::path user = fTree.user();
    writeBytes(user / "MQMP0007_Rock Pack/Grooves/Rock 1_V_A_G_.mid", grooveFile());
    writeBytes(user / "Mine/Same.mid", grooveFile(90));
    writeBytes(user / "Other/Same.mid", grooveFile(90));   // same name and data: left out
    writeBytes(user / "Other/Again.mid", grooveFile(90));  // same data, another name: a groove of its own
    writeBytes(user / "Top_F_.mid", grooveFile(80));
    writeBytes(user / "Mine/Empty.mid", MidiTest::smf({"00 FF 2F 00"}));
    writeTextFile(user / "Mine/notes.txt", "not MIDI");

    // The capture has to be in place before the scan, whose messages are the evidence for the
    // counts below.
    MarzelTest::cTraceCapture trace;
    const cDBTableBeats table = scan("user");
    EXPECT_EQ(table.getRowCount(), 4);
    EXPECT_EQ(trace.count("Found duplicate midi file "), 1);
    EXPECT_TRUE(trace.saw("buildBeatDB: Found 6 midi files in user domain"));
    EXPECT_TRUE(trace.saw("Midi scan 100% complete."));

    const cDBRowBeats* rock = rowOf(table, "Rock Pack", "Rock 1_V_A_G_.mid");
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(rock->ProductId, "MQMP0007");
    EXPECT_EQ(rock->Group, "Rock 1");
    EXPECT_EQ(rock->Variant, "A");
    EXPECT_TRUE(rock->IsMainVariant);
    EXPECT_TRUE(rock->IsBeat);
    EXPECT_EQ(rock->TimeSign, "3/4");
    EXPECT_FLOAT_EQ(rock->Tempo, 120.0f);
    EXPECT_EQ(rock->KK_Vel, 1 << 23);
    EXPECT_EQ(rock->SN_Vel, 1 << 23);
    // The hash is compared with that of the file loaded anew, then its form is checked: 32
    // characters, all lower-case hex digits.
    EXPECT_EQ(rock->MidiMD5, getMidiFileMD5(LoadMidiFile("user", "MQMP0007_Rock Pack/Grooves/Rock 1_V_A_G_.mid", false)));
    EXPECT_EQ(rock->MidiMD5.size(), 32u);
    EXPECT_EQ(rock->MidiMD5.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A file directly in the domain's root has an empty library, and its _F_ tag makes it a fill
    // and not a beat.
    const cDBRowBeats* top = rowOf(table, "", "Top_F_.mid");
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->IsFill);
    EXPECT_FALSE(top->IsBeat);
    EXPECT_NE(rowOf(table, "Other", "Again.mid"), nullptr);
    // Outside the user's MIDI folder nothing is mapped.
    EXPECT_EQ(firstTrack(rock), kUnmapped);
}

// A folder's map is the .MQ2Map file with the folder's own name. The files differ in velocity and
// name, so none is dropped as a duplicate, and the velocity shows which file a track came from: 90
// is 5A, 70 is 46.
TEST_F(GrooveImport, UserMidiGoesThroughItsFoldersKeyMap) {
    writeTextFile(extmidi() / "Kit7/Kit7.MQ2Map", "{MAP_KeyMap_038=40}");
    writeBytes(extmidi() / "Kit7/one.mid", grooveFile());
    writeBytes(extmidi() / "Top.mid", grooveFile(90));
    writeBytes(extmidi() / "NoMap/a.mid", grooveFile(80));
    writeBytes(extmidi() / "NoMap/b.mid", grooveFile(70));

    MarzelTest::cTraceCapture trace;
    const cDBTableBeats table = scan("extmidi");
    ASSERT_EQ(table.getRowCount(), 4);
    // Key 38 is stroke type 40 (note 70, channel 16); the kick has no stroke and is dropped.
    const cDBRowBeats* kit = rowOf(table, "Kit7", "one.mid");
    // The note-off keeps its place at tick 480 although the dropped kick's note-off carried that
    // delta: in the file the snare's own delta is 0, so the time of removed events has to be
    // passed on to the next one kept.
    EXPECT_EQ(firstTrack(kit), "0:9F 46 64, 480:8F 46 00");
    EXPECT_EQ(kit->MidiMD5, getMidiFileMD5(LoadMidiFile("extmidi", "Kit7/one.mid", false)));  // as it came
    EXPECT_EQ(kit->SN_Vel, 1 << 23);  // analysed as it came
    EXPECT_EQ(firstTrack(rowOf(table, "", "Top.mid")), "0:99 24 5A, 0:99 26 5A, 480:89 24 00, 0:89 26 00");
    EXPECT_EQ(firstTrack(rowOf(table, "NoMap", "b.mid")), "0:99 24 46, 0:99 26 46, 480:89 24 00, 0:89 26 00");
    // Each folder's key map is looked for once per scan.
    const std::string asked = "resourceExists(const char *, const char *, bool)(extmidi, ";
    EXPECT_EQ(trace.count(asked + "NoMap/NoMap.MQ2Map, non-flat)"), 1);
    EXPECT_EQ(trace.count(asked + "Kit7/Kit7.MQ2Map, non-flat)"), 1);
    // The prefix also matches the two lines counted above, so a total of 2 shows that no map is
    // looked for on behalf of Top.mid in the root. NoMap holds two files but is asked for once, so
    // a failed lookup is remembered too.
    EXPECT_EQ(trace.count(asked), 2);
}

// Map texts are data that must be read without being executed. A text that is refused as a whole
// leaves the groove in the table with its original notes; one that is accepted gives the mapped
// track. Scripts that did run would leave the canary file or end the test process through os.exit.
TEST_F(GrooveImport, KeyMapsNeverRunCode) {
    const fs::path canary = fTree.user().parent_path() / "canary";
    // 100,000 nested tables, balanced so that depth is the only thing wrong with the text; a
    // reader that recursed without a limit could exhaust the stack.
    std::string deep(100000, '{');
    deep += std::string(100000, '}');
    const struct {
        const char* what;
        std::string text;
        bool mapped;
    } kCases[] = {
        {"closes the reader's brackets", "]] os.exit(3) --[[", false},
        {"a call", "os.execute(\"touch " + canary.string() + "\")", false},
        {"a call in a table", "{MAP_KeyMap_038=os.execute(\"touch " + canary.string() + "\")}", false},
        {"a function as a value", "{MAP_KeyMap_036=os.exit}", false},
        {"a function", "function() os.exit(3) end", false},
        {"a binary chunk", "\x1bLua", false},
        {"10 MB of text", std::string(10 * 1024 * 1024, 'x'), false},
        {"deep nesting", deep, false},
        {"an empty text", "", false},
        {"a number", "42", false},
        {"the saved form", "return {MAP_KeyMap_038=40}", true},
        {"bad entries are passed over",
         "{MAP_KeyMap_038=40, MAP_KeyMap_200=1, MAP_KeyMap_036='40', [\"MAP_KeyMap_-01\"]=1, [36]=40, x=1, "
         "MAP_KeyMap_040={1}, MAP_KeyMap_041=1e999}",
         true},
    };
    for (size_t i = 0; i < std::size(kCases); ++i) {
        // The index goes into the folder and file names because the groove data is the same
        // throughout: files with equal names and data would count as duplicates and the row total
        // would fall short of two per case.
        const std::string folder = "K" + std::to_string(i);
        writeTextFile(extmidi() / folder / (folder + ".MQ2Map"), kCases[i].text);
        // Two files each: the second finds the folder's key map already read.
        for (const char* name : {"g", "h"})
            writeBytes(extmidi() / folder / (name + std::to_string(i) + ".mid"), grooveFile());
    }
    MarzelTest::cTraceCapture trace;
    const cDBTableBeats table = scan("extmidi");
    ASSERT_EQ(table.getRowCount(), 2 * static_cast<int>(std::size(kCases)));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].what);
        for (const char* name : {"g", "h"}) {
            const cDBRowBeats* row = rowOf(table, "K" + std::to_string(i), name + std::to_string(i) + ".mid");
            // In the last case key 36 has a string value and a plain [36] entry. The expected
            // track still lacks the kick, so neither of them maps it.
            EXPECT_EQ(firstTrack(row), kCases[i].mapped ? "0:9F 46 64, 480:8F 46 00" : kUnmapped);
        }
    }
    EXPECT_FALSE(fs::exists(canary));
    // The last case has seven bad entries, five of them with the MAP_KeyMap_ prefix; x and [36]
    // lack it. The folder holds two files, so a count of 5 and not 10 also shows that its map was
    // read once.
    EXPECT_EQ(trace.count("powerMapalize: ignored key map entry"), 5);
    // The state is still whole: its own functions work.
    EXPECT_EQ(fLua->doString("return type(os.time)", "").at(0).asString(), "function");
}

} // namespace
