// The editor's groove-library procedures driven from Lua over the window's table: lookups,
// adding and analysing, favourites, the lists of libraries, categories and time signatures,
// the rescan of the user's grooves, variants with their search marks, and rows outside the
// table.
#include "EditorMidiFixture.h"

#include "MidiFileMD5.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace MidiTest;
using Diluculum::LuaValue;
using Diluculum::LuaValueList;

// add(file, group, variant, library, product[, category[, timeSign[, tempo[, hex]]]]): the new row.
constexpr const char* kAdd = R"(
    grooveText = ...
    function add(file, group, variant, library, product, category, timeSign, tempo, hex)
        return cppProc.addBeatToDB(hex or grooveText, file, group, variant, library, product, category or '',
                                   timeSign or '4/4', tempo or 120, true, false, 0.5, 0.25, 0.75, 'Ride',
                                   'SideStick', 11, 22, 33, false)
    end
    -- The texts of a list of one-column rows, joined by '|'.
    function texts(list)
        local out = {}
        for i, row in ipairs(list) do out[i] = row[1] end
        return table.concat(out, '|')
    end)";

// Each test starts with three Lua globals: grooveText, add and texts. They are assigned without
// local inside the loaded chunk, so they outlive the constructor's call and every later lua() of
// the same test can use them.
class EditorBeatProcs : public cEditorMidiFixture {
protected:
    // The chunk goes in as a quoted Lua string, and loadstring turns it into a function, so the
    // groove can be handed over as the argument that the chunk reads through its three dots.
    EditorBeatProcs() {
        lua(std::string("local ") + "f = loadstring(" + luaString(kAdd) + ") f(" + luaString(groove()) + ")");
    }
    // A one-bar groove: kick and snare with their note-offs.
    static std::string groove() {
        // The delta 83 60 is a variable-length number: 3 * 128 + 96 = 480 ticks between the hits
        // and the first note-off. The second note-off follows with delta 0.
        return textOfBytes(smf({"00 99 24 64 00 99 26 50 83 60 89 24 00 00 89 26 00 00 FF 2F 00"}));
    }
};

// The rows are numbered from 0 in the order of the add calls. Rows 0 and 2 share a file name, and
// rows 1 and 3 share a group and variant, so both lookups meet duplicates.
TEST_F(EditorBeatProcs, LookupsByFileNameGroupAndVariant) {
    lua("add('a.mid', 'G', 'A', 'L', '') add('b.mid', 'G', 'B', 'L', '') add('a.mid', 'H', 'A', 'L', '') "
        "add('c.mid', 'G', 'B', 'L', '')");
    // With duplicates the file name lookup answers the last row (2, not 0). A name without a row
    // gives nil.
    EXPECT_EQ(lua("return cppProc.getBeatIdFromFileName('a.mid'), cppProc.getBeatIdFromFileName('x.mid')"),
              (LuaValueList{2, LuaValue()}));
    // Here the first of the duplicates wins (1, not 3), and a pair without a row gives -1 rather
    // than nil. Group H exists, but not with variant B, so both parts have to match.
    EXPECT_EQ(lua("return cppProc.getBeatIdFromGroupAndVariant('G', 'B'), "
                  "cppProc.getBeatIdFromGroupAndVariant('H', 'B')"),
              (LuaValueList{1, -1}));
    EXPECT_EQ(lua("return cppProc.getBeatFileName(3)"), (LuaValueList{"c.mid"}));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorBeatProcs, AddBeatToDBAndAnalyzeTextMidi) {
    // An empty string is true in Lua, so add passes '' on instead of falling back to grooveText.
    // Nothing comes back and no row is made: the next add still gets number 0.
    EXPECT_TRUE(lua("return add('a.mid', 'G', 'A', 'L', '', 'C', '4/4', 120, '')").empty());
    EXPECT_EQ(lua("return add('a.mid', 'G', 'A', 'L', 'MQMP1', 'Funk', '3/4', 96.5)"), (LuaValueList{0}));
    // The row is read back field by field. FileName and MidiMD5 are asked for as well and are
    // expected to be nil: the returned table does not carry them.
    const LuaValueList row = lua(R"(
        local r = cppProc.getBeatFromDB(0)
        return r.Group, r.Variant, r.Library, r.ProductId, r.Category, r.TimeSign, r.Tempo, r.IsBeat, r.IsFill,
               r.Swing, r.Complexity, r.Intensity, r.HH_Type, r.SN_Type, r.HH_Vel, r.SN_Vel, r.KK_Vel, r.IsFavorite,
               r.FileName, r.MidiMD5)");
    EXPECT_EQ(row, (LuaValueList{"G", "A", "L", "MQMP1", "Funk", "3/4", 96.5, true, false, 0.5, 0.25, 0.75, "Ride",
                                 "SideStick", 11, 22, 33, false, LuaValue(), LuaValue()}));
    // The fingerprint is the digest of the text as given.
    stringObject("Preset", groove());
    EXPECT_EQ(lua("return cppProc.getPresetMidiBeatId('Preset')"), (LuaValueList{0}));

    // An empty text and one that stops after three bytes of the four-byte MThd mark give the same
    // eight defaults, without an alert.
    const LuaValueList defaults = {0.5f, 1.0f, 0.5f, "HH", "Snare", 1536, 1536, 1536};
    EXPECT_EQ(lua("return cppProc.analyzeTextMidi('')"), defaults);
    EXPECT_EQ(lua("return cppProc.analyzeTextMidi('4D5468')"), defaults);
    const LuaValueList analysed = lua("return cppProc.analyzeTextMidi(grooveText)");
    // The size is asserted because the lines below index into the list.
    ASSERT_EQ(analysed.size(), 8u);
    EXPECT_EQ(analysed[3], LuaValue("HH"));
    EXPECT_EQ(analysed[4], LuaValue("Snare"));
    EXPECT_NE(analysed[6], LuaValue(1536));  // the snare on the first slot
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorBeatProcs, FavouritesAndLists) {
    // The rows differ in what the lists depend on: 0 and 1 are in Mine, 2 is in Recording, 3 has
    // no library, category or time signature, and 4 carries a product id.
    lua("add('1', 'G', '', 'Mine', '', 'rock', '4/4') add('2', 'G', 'A', 'Mine', '', 'Funk', '3/4') "
        "add('3', 'G', 'B', 'Recording', '', 'funk') add('4', 'H', 'A', '', '', '', '') "
        "add('5', 'P', 'A', 'Pack', 'MQMP1', 'Ballad', '6/8')");
    // One letter for each of the rows 0 to 4, so a single comparison also shows which rows were
    // left alone.
    const auto favourites = [this] {
        return lua("local s = '' for i = 0, 4 do s = s .. (cppProc.getBeatFromDB(i).IsFavorite and 'y' or 'n') end "
                   "return s");
    };
    // The main variation's label sets the flag for the whole group: rows 0, 1 and 2, not just row
    // 0 with its empty variant.
    lua("cppProc.setBeatIsFavorite('G', '- Main Variation -', true)");
    EXPECT_EQ(favourites(), (LuaValueList{"yyynn"}));
    // A named variant changes its own row only, so row 1 goes back to n. Rows 5 and -1 do not
    // exist, and setting them changes nothing and raises no alert.
    lua("cppProc.setBeatIsFavorite('G', 'A', false) cppProc.setBeatIsFavorite(4, true) "
        "cppProc.setBeatIsFavorite(5, true) cppProc.setBeatIsFavorite(-1, true)");
    EXPECT_EQ(favourites(), (LuaValueList{"ynyny"}));

    // Row 4 is the one with a product id, and its library is listed under 'app', which is also
    // what a call without an argument gives. The empty library of row 3 appears in neither list.
    EXPECT_EQ(lua("return texts(cppProc.getBeatLibraries('user')), texts(cppProc.getBeatLibraries()), "
                  "texts(cppProc.getBeatLibraries('app'))"),
              (LuaValueList{"Mine|Recording", "Pack", "Pack"}));
    // Funk and funk stay separate entries but sort as equals, so either may come first. The empty
    // category is left out.
    const LuaValueList categories = lua("return texts(cppProc.getBeatsDBCategories())");
    EXPECT_TRUE(categories == (LuaValueList{"Ballad|Funk|funk|rock"}) ||
                categories == (LuaValueList{"Ballad|funk|Funk|rock"}));
    EXPECT_EQ(lua("return texts(cppProc.getBeatsDBTimeSigns())"), (LuaValueList{"3/4|4/4|6/8"}));
    // A product without rows still gets a table with zero counts, not nil.
    EXPECT_EQ(lua("local a, b = cppProc.getMidiProductInfo('MQMP9'), cppProc.getMidiProductInfo('MQMP1') "
                  "return a.totBeats, a.avaliableBeats, b.totBeats, b.avaliableBeats"),
              (LuaValueList{0, 0, 1, 1}));

    // Removing rows renumbers those behind them. After Mine is gone the files 3, 4 and 5 are rows
    // 0, 1 and 2; removing row 0 then leaves 4 as row 0 and 5 as row 1.
    lua("cppProc.removeBeatsWithLibraryFromDB('Mine') cppProc.removeBeatFromDB(0)");
    EXPECT_EQ(lua("return cppProc.getBeatFileName(0), cppProc.getBeatIdFromGroupAndVariant('P', 'A')"),
              (LuaValueList{"4", 1}));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorBeatProcs, RefreshKeepsRecordingsAndPackGroovesAndWritesOnlyTheNewScan) {
    // One row of each kind: an ordinary user groove that has no file on disk, a recording, and a
    // groove with a product id.
    lua("add('old.mid', 'Old', '', 'Mine', '') add('take.mid', 'Take', '', 'Recording', '') "
        "add('rock.mid', 'Rock', '', 'Pack', 'MQMP7')");
    const Bytes grooveBytes = smf({"00 99 24 64 00 99 26 50 83 60 89 24 00 00 89 26 00 00 FF 2F 00"});
    writeUser("New Kit/New 1_V_A.mid", grooveBytes);
    writeUser("Top.mid", grooveBytes);
    lua("cppProc.refreshBeatsCsv('MidiDb.csv', 'user', '')");
    // The loop runs one row past the expected four. Row 4 gives an empty name, hence the double
    // bar at the end, which proves that old.mid is gone and nothing else was added. The two
    // scanned files may come in either order.
    const LuaValueList names = lua("local s = '' for i = 0, 4 do s = s .. cppProc.getBeatFileName(i) .. '|' end return s");
    EXPECT_TRUE(names == LuaValueList{"take.mid|rock.mid|New 1_V_A.mid|Top.mid||"} ||
                names == LuaValueList{"take.mid|rock.mid|Top.mid|New 1_V_A.mid||"})
        << testing::PrintToString(names);
    const std::string written = readUser("MidiDb.csv");
    EXPECT_NE(written.find("New 1_V_A.mid"), std::string::npos);
    EXPECT_EQ(written.find("rock.mid"), std::string::npos);
    EXPECT_EQ(written.find("old.mid"), std::string::npos);
    // The scan takes group and variant from the file name: New 1_V_A.mid becomes group New 1,
    // variant A. Its row is 2 or 3, depending on the scan order.
    const LuaValueList scanned = lua("return cppProc.getBeatIdFromGroupAndVariant('New 1', 'A')");
    EXPECT_TRUE(scanned == LuaValueList{2} || scanned == LuaValueList{3}) << testing::PrintToString(scanned);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorBeatProcs, VariantsAreMarkedAndTheirTextsReadBackAsTheSameData) {
    // The variant holds quotes, a newline, a comment mark and the closers of two kinds of long
    // bracket, so it reads back intact only if the entries text is properly escaped.
    const std::string odd = "Say \"hi\"]]\n--]=] x";
    lua("add('1', 'G', '', 'L1', '', 'c', '4/4', 100.9) add('2', 'G', " + luaString(odd) +
        ", 'L2', '', 'c', '4/4', 90) add('3', 'G', 'B', 'L1', '', 'c', '4/4', 80) add('4', 'H', '', 'L1', '')");
    // The wanted values must be in the model before the query reads them under its prefix Q.
    // Library L1 rules out row 1, which is in L2.
    floatObject("QWanted_NearHostTempo", 0.0f);
    floatObject("QWanted_Beats", 1.0f);
    stringObject("QWanted_Library", "L1");
    stringObject("QWanted_Category", "All");
    stringObject("QWanted_TimeSign", "All");
    lua("cppProc.doBeatsDBQuery('Q') cppProc.getBeatVariants('Q', 2)");
    // The entries are a Lua table written as text. Loading them as code checks that they parse,
    // not just how they look.
    const LuaValueList variants = lua(R"(
        local t = loadstring('return ' .. cpp:get('QListVariants_Entries'))()
        local s = ''
        for _, v in ipairs(t) do s = s .. table.concat(v, ',') .. ';' end
        return s)");
    // Only group G is listed, so row 3 is missing. The empty variant shows the main variation's
    // label, the tempo 100.9 is cut to 100, and row 1 gets the extra isExcluded field because of
    // its library.
    EXPECT_EQ(variants, (LuaValueList{"0,- Main Variation -,100,G;2,B,80,G;1," + odd + ",90,G,isExcluded;"}));
    EXPECT_EQ(lua("return cppProc.getBeatMainVariant(1), cppProc.getBeatMainVariant(-1)"), (LuaValueList{0, -1}));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorBeatProcs, RowsOutsideTheTableGiveNothingWithATraceLine) {
    lua("add('1', 'G', '', 'L', '') add('2', 'G', 'A', 'L', '')");
    MarzelTest::cTraceCapture capture;
    // With two rows, 2 is the first number past the end. 2^31 does not fit a signed 32-bit integer
    // and 0/0 is not a number, so those cases also cover the conversion from Lua's double.
    const struct {
        const char* call;
        LuaValueList results;
    } kCases[] = {
        {"return cppProc.getBeatFromDB(-1)", {LuaValue()}},
        {"return cppProc.getBeatFromDB(2)", {LuaValue()}},
        {"return cppProc.getBeatFileName(2^31)", {""}},
        {"return cppProc.removeBeatFromDB(2)", {}},
        {"return cppProc.removeBeatFromDB(0/0)", {}},
        {"cppProc.getBeatVariants('P', 2^31) return cpp:get('PListVariants_Entries')", {"{\n}"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        // Lines from the case before would otherwise be counted too, and the check is for exactly
        // one per call.
        capture.fLines.clear();
        EXPECT_EQ(lua(c.call), c.results);
        EXPECT_EQ(capture.count("Requested file name of non existing beat id="), 1);
    }
    // Row 1 is still there, so the refused removals took nothing away.
    EXPECT_EQ(lua("return cppProc.getBeatFileName(1)"), (LuaValueList{"2"}));
    EXPECT_TRUE(fAlerts.empty());
}

} // namespace
