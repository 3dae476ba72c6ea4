// The groove table: its "MidiDb.csv" file written and read back through the globals of a
// re-rooted user, damaged files, the group index and main variants.
#include "DBTableBeats.h"
#include "MarzelGlobals.h"
#include "MarzelResourceScanner.h"
#include "MidiTestBytes.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

namespace {

// 0x99 and 0x89 are note on and note off on MIDI channel 10, the drum channel of General MIDI. The
// note goes into the track name and the events, so groove(36) and groove(38) save as different
// bytes.
cMidiFile groove(int iNote) {
    cMidiFile file;
    cMidiFileTrack track;
    std::snprintf(track.fName, sizeof(track.fName), "groove %d", iNote);
    track.fEvents = {MidiTest::event(0, 0x99, iNote, 100), MidiTest::event(480, 0x89, iNote, 0),
                     MidiTest::event(480, 0x99, 42, 64)};
    file.fTracks.push_back(track);
    return file;
}

// The defaults make a pack row; an empty iProductId gives one without a pack. Swing has seven
// decimals, one more than the CSV keeps, so a round trip must expect the shortened value. The
// group goes into FileName unchanged, so awkward characters reach that column too.
cDBRowBeats row(const std::string& iGroup, const std::string& iVariant, const std::string& iProductId = "MQMP0001",
                const std::string& iLibrary = "Pack") {
    cDBRowBeats r;
    r.FileName = iGroup + "_V_" + iVariant + ".mid";
    r.Group = iGroup;
    r.Variant = iVariant;
    r.Library = iLibrary;
    r.ProductId = iProductId;
    r.Category = "Funk";
    r.TimeSign = "4/4";
    r.Tempo = 120.0f;
    r.IsBeat = true;
    r.Swing = 0.5833333f;
    r.Complexity = 0.25f;
    r.Intensity = 0.9f;
    r.HH_Type = 2;
    r.SN_Type = -1;
    r.HH_Vel = 0xB6DB6D;
    r.SN_Vel = 0x800000;
    r.KK_Vel = 1;
    r.MidiMD5 = "0123456789abcdef0123456789abcdef";
    r.MidiData = groove(36);
    return r;
}

// Every stored column, the MIDI file as its bytes.
std::string describe(const cDBRowBeats& iRow) {
    // IsFavorite is left out because the file has no column for it. Floats print with the stream's
    // default of six significant digits.
    std::ostringstream out;
    out << '[' << iRow.FileName << "][" << iRow.Group << "][" << iRow.Variant << "]" << iRow.IsMainVariant << '['
        << iRow.Library << "][" << iRow.ProductId << "][" << iRow.Category << "][" << iRow.TimeSign << "]"
        << iRow.Tempo << ' ' << iRow.IsBeat << iRow.IsFill << ' ' << iRow.Swing << ' ' << iRow.Complexity << ' '
        << iRow.Intensity << ' ' << iRow.HH_Type << ' ' << iRow.SN_Type << ' ' << iRow.HH_Vel << ' ' << iRow.SN_Vel
        << ' ' << iRow.KK_Vel << ' ' << iRow.MidiMD5 << ' ' << iRow.fUnreadMidiText << ' ';
    // The cast prints each byte as a number; an unsigned char would go out as a raw character.
    for (unsigned char b : MidiTest::save(iRow.MidiData)) out << int(b) << '.';
    return out.str();
}

// Two lines of 22 cells, the names and then the types. The reader skips them by position, not by
// content, and the final newline lets rows follow directly.
const std::string kHeader =
    "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,IsBeat,IsFill,Swing,"
    "Complexity,Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,Reserved,MidiMD5,MidiData\n"
    "string,string,string,bool,string,string,string,string,float,bool,bool,float,float,float,int,int,int,int,int,"
    "bool,string,string\n";

// Counts line breaks, not CSV rows, so it suits only texts whose quoted cells contain no newline.
int lineCount(const std::string& iText) {
    return static_cast<int>(std::count(iText.begin(), iText.end(), '\n'));
}

class GrooveDatabase : public ::testing::Test {
protected:
    // GoogleTest constructs fUser before SetUp() and destroys it after TearDown(), so both resets
    // happen while the user is re-rooted, and no globals pass from one test to the next.
    void SetUp() override { fresh(); }
    void TearDown() override { fresh(); }
    // New globals, which scan the domains again.
    void fresh() {
        flushMarzelGlobals();
        resetFileScanCache();
    }
    void writeUser(const std::string& iName, const std::string& iText) {
        getMarzelGlobals()->saveTextResource("user", iName.c_str(), false, iText, false);
        // The next read starts from a new scan, which includes the file just written.
        fresh();
    }
    std::string readUser(const std::string& iName) {
        std::string text;
        return getMarzelGlobals()->getTextResource("user", iName.c_str(), false, text, false);
    }
    // Each call replaces "MidiDb.csv", so a test can call this repeatedly and get only the rows of
    // the latest text.
    cDBTableBeats parsed(const std::string& iText) {
        writeUser("MidiDb.csv", iText);
        cDBTableBeats table;
        parseBeatDBCSV(table, "user");
        return table;
    }

    MarzelTest::cRerootedUser fUser;
};

} // namespace

TEST_F(GrooveDatabase, RoundTripKeepsEveryStoredColumn) {
    cDBTableBeats table;
    // Contains the characters that matter to CSV: a comma, quotes and line breaks inside a cell.
    // Splitting on commas or line ends without regard to quotes would tear this row apart.
    cDBRowBeats tricky = row("Funk, \"the\" one\r\nand ]] two", "A\nB,\"C\"");
    tricky.IsMainVariant = true;
    tricky.IsFill = true;
    tricky.IsFavorite = true;
    tricky.MidiData = groove(38);
    table.addBeat(tricky);
    cDBRowBeats rock = row("Rock", "B", "", "My grooves");
    table.addBeat(rock);
    table.writeMidiDbCSV("user", "MidiDb.csv", false);
    fresh();

    const std::string text = readUser("MidiDb.csv");
    EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0);
    // Flags are written in quotes, floats with six decimals and patterns as decimal numbers:
    // 0xB6DB6D is 11983725 and 0x800000 is 8388608. 4D546864 is "MThd" in hex, the start of a
    // Standard MIDI File.
    EXPECT_NE(text.find(",120.000000,\"true\",\"true\",0.583333,0.250000,0.900000,2,-1,11983725,8388608,1,\"false\","
                        "0123456789abcdef0123456789abcdef,4D546864"),
              std::string::npos);

    cDBTableBeats back;
    parseBeatDBCSV(back, "user");
    ASSERT_EQ(back.getRowCount(), 2);
    tricky.IsFavorite = false;  // not stored
    cDBRowBeats expected = tricky;
    expected.Tempo = 120.0f;
    expected.Swing = 0.583333f;  // six decimals
    EXPECT_EQ(describe(*back.getBeat(0)), describe(expected));
    rock.Swing = 0.583333f;
    EXPECT_EQ(describe(*back.getBeat(1)), describe(rock));
    // The key is the group's text exactly as read, with its quotes and line breaks.
    EXPECT_EQ(back.fGroupMap.at(tricky.Group), std::vector<int32_t>{0});

    // The same file read again doubles the rows; the group index follows.
    parseBeatDBCSV(back, "user");
    // parseBeatDBCSV adds to the rows already in the table, so a caller that wants only the file's
    // rows must pass an empty one.
    EXPECT_EQ(back.getRowCount(), 4);
    EXPECT_EQ(back.fGroupMap.at("Rock"), (std::vector<int32_t>{1, 3}));
}

TEST_F(GrooveDatabase, ShortBlankAndDamagedRows) {
    // One row without the header, ending in a newline. The damaged texts below are cut from it, so
    // they follow the writer's format.
    const std::string good = [] {
        cDBTableBeats t;
        t.addBeat(row("G", "V"));
        return t.makeMidiDbCSVText(false);
    }();
    // MidiData is the last cell and is not quoted, so it starts after the last comma. The 2 takes
    // off that comma and the final newline.
    const std::string goodHex = good.substr(good.rfind(',') + 1, good.size() - good.rfind(',') - 2);
    // Dropping 9 characters removes the newline and 8 hex digits, that is four bytes: the track
    // still loads, and the whole cell is also kept as unread text. The same holds for one digit
    // too many. With "ZZ" near the start no track loads, and only the text remains.
    const struct {
        const char* name;
        std::string text;
        int rows;
        std::string group, variant, unread;
        float tempo;
        size_t tracks;
    } kCases[] = {
        {"only the header", kHeader, 0, "", "", "", 0.0f, 0},
        {"no header: the first two lines are skipped", good + good + good, 1, "G", "V", "", 120.0f, 1},
        {"a short row", kHeader + "\"f\",\"G\",\"V\",\"true\",\"\",\"\",\"\",\"\",96.5\n", 1, "G", "V", "", 96.5f, 0},
        {"blank lines", kHeader + "\n\n\n" + good + "\r\n\r\n", 1, "G", "V", "", 120.0f, 1},
        {"cut inside a quoted cell", kHeader + good + "\"f\",\"Gro", 2, "Gro", "", "", 0.0f, 0},
        {"cut inside the MIDI text", kHeader + good.substr(0, good.size() - 9), 1, "G", "V",
         goodHex.substr(0, goodHex.size() - 8), 120.0f, 1},
        {"bad hex digits", kHeader + good.substr(0, good.size() - 1 - goodHex.size()) + "4D54ZZ64\n", 1, "G", "V",
         "4D54ZZ64", 120.0f, 0},
        {"odd digit count", kHeader + good.substr(0, good.size() - 1) + "0\n", 1, "G", "V", goodHex + "0", 120.0f, 1},
        {"numbers with text", kHeader + "\"f\",\"G\",\"V\",\"x\",\"\",\"\",\"\",\"\",abc,\"TRUE\",\"\",1e999\n", 1, "G",
         "V", "", 0.0f, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cDBTableBeats table = parsed(c.text);
        ASSERT_EQ(table.getRowCount(), c.rows);
        // Without rows the index below would be -1, for which getBeat() returns null.
        if (c.rows == 0) continue;
        // The last row is the one to check: in the text cut inside a quoted cell, an intact row
        // comes first.
        const cDBRowBeats& last = *table.getBeat(c.rows - 1);
        EXPECT_EQ(last.Group, c.group);
        EXPECT_EQ(last.Variant, c.variant);
        EXPECT_EQ(last.Tempo, c.tempo);
        EXPECT_EQ(last.fUnreadMidiText, c.unread);
        EXPECT_EQ(last.MidiData.fTracks.size(), c.tracks);
        EXPECT_FALSE(last.IsFavorite);
        // Written back and read again, the damaged cell stands as it was read.
        cDBTableBeats again;
        again.addBeat(last);
        const cDBTableBeats back = parsed(again.makeMidiDbCSVText(true));
        ASSERT_EQ(back.getRowCount(), 1);
        EXPECT_EQ(describe(*back.getBeat(0)), describe(last));
    }
    // The short row's missing cells are empty, false and 0.
    const cDBRowBeats shortRow = *parsed(kHeader + "\"f\",\"G\"\n").getBeat(0);
    EXPECT_EQ(describe(shortRow), describe([] {
                  cDBRowBeats r;
                  r.FileName = "f";
                  r.Group = "G";
                  return r;
              }()));
}

TEST_F(GrooveDatabase, WritingSkipsRecordingsAppendsOrReplaces) {
    // Built with false, the table keeps no group index, which the last check of this test
    // confirms. Writing does not depend on it.
    cDBTableBeats table(false);
    table.addBeat(row("Mine", "1", "", "Recording"));
    table.addBeat(row("Imported", "1", "", "Folder"));
    table.writeMidiDbCSV("user", "MidiDb.csv", true);  // no file yet: header first
    std::string text = readUser("MidiDb.csv");
    // Two header lines and one row: "Mine" is left out because its Library is "Recording".
    EXPECT_EQ(lineCount(text), 3);
    EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0);
    EXPECT_EQ(text.find("Mine"), std::string::npos);

    table.writeMidiDbCSV("user", "MidiDb.csv", true);
    text = readUser("MidiDb.csv");
    EXPECT_EQ(lineCount(text), 4);
    // Searches from position 1 to pass over the header at the start; a second hit would mean that
    // appending had written the header again.
    EXPECT_EQ(text.find("FileName", 1), std::string::npos);

    table.writeMidiDbCSV("user", "MidiDb.csv", false);
    // false replaces the four lines written so far. The text built in memory equals the file's
    // rows, so it leaves out the recording as well.
    EXPECT_EQ(readUser("MidiDb.csv"), kHeader + table.makeMidiDbCSVText(false));
    EXPECT_TRUE(table.fGroupMap.empty());
}

TEST_F(GrooveDatabase, NumbersIgnoreTheProcessLocale) {
    cDBTableBeats table;
    cDBRowBeats r = row("G", "V");
    // 97.25 has an exact float value, so the final comparison needs no tolerance.
    r.Tempo = 97.25f;
    table.addBeat(r);
    const std::string plain = table.makeMidiDbCSVText(true);
    // German writes a decimal comma, which in a CSV would also split the number into two cells.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run scripts/setup.sh";
    const std::string german = table.makeMidiDbCSVText(true);
    const cDBTableBeats back = parsed(german);
    // Restored before the checks, since a failing ASSERT returns at once and would leave the
    // German locale to later tests. The parse above still runs under it, so reading is covered as
    // well as writing.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(german, plain);
    EXPECT_NE(german.find(",97.250000,"), std::string::npos);
    ASSERT_EQ(back.getRowCount(), 1);
    EXPECT_EQ(back.getBeat(0)->Tempo, 97.25f);
}

TEST_F(GrooveDatabase, EveryFileNamedMidiDbIsRead) {
    cDBTableBeats one;
    one.addBeat(row("G", "V"));
    const std::string text = one.makeMidiDbCSVText(true);
    auto globals = getMarzelGlobals();
    globals->saveTextResource("user", "MidiDb.csv", false, text, false);
    // Found although it lies in a subfolder and its name only ends in "MidiDb.csv". "Other.csv"
    // has the same content and is not read, so the name decides.
    globals->saveTextResource("user", "Packs/MyMidiDb.csv", false, text, false);
    globals->saveTextResource("user", "Other.csv", false, text, false);
    // Gives up this test's own handle first, so that it does not hold the old globals across the
    // flush.
    globals.reset();
    fresh();
    cDBTableBeats table;
    parseBeatDBCSV(table, "user");
    EXPECT_EQ(table.getRowCount(), 2);
    cDBTableBeats none;
    // Another domain yields no rows, so the search stays within the domain it is given.
    parseBeatDBCSV(none, "app");
    EXPECT_EQ(none.getRowCount(), 0);
}

TEST(GrooveTable, VariantsAndMainVariants) {
    // Accepts rows by the number stored in KK_Vel, so a case can name exactly the rows that end up
    // in the result. The sort puts the highest number first.
    struct cQuery final : iDBQuery {
        std::vector<int32_t> fAccept;
        bool filter(const cDBRowBeats& iRow) const override {
            return std::find(fAccept.begin(), fAccept.end(), iRow.KK_Vel) != fAccept.end();
        }
        bool compareForSort(const cDBRowBeats& iA, const cDBRowBeats& iB) const override { return iA.KK_Vel > iB.KK_Vel; }
    };
    cDBTableBeats table;
    const auto add = [&](const char* iGroup, const char* iVariant, bool iMain, const char* iProduct = "MQMP0001") {
        cDBRowBeats r = row(iGroup, iVariant, iProduct);
        r.IsMainVariant = iMain;
        // The count before adding is the index the new row will get.
        r.KK_Vel = table.getRowCount();  // the query's handle on the row
        return table.addBeat(r);
    };
    add("Funk", "C", false);       // 0
    add("Funk", "Main", true);     // 1
    add("Funk", "AB", false);      // 2
    add("Funk", "A", false);       // 3
    add("Funk", "Z", false, "MQMP0002");  // 4: another pack, not a variant
    add("Solo", "X", false);       // 5

    std::vector<int32_t> variants;
    table.getVariants(variants, 0);
    // Variants share both Group and ProductId: row 4 is in "Funk" too, but its other pack gives it
    // a list of its own.
    EXPECT_EQ(variants, (std::vector<int32_t>{0, 1, 2, 3}));
    variants.clear();
    table.getVariants(variants, 4);
    EXPECT_EQ(variants, std::vector<int32_t>{4});

    // With rows 0 and 2 accepted, "AB" comes before "C", so row 2 stands in for the main variant;
    // with row 3 accepted as well, "A" comes before "AB". When no variant is in the result, the
    // text order runs over all four and the main flag does not count.
    const struct {
        const char* name;
        std::vector<int32_t> accepted;
        int32_t main;
    } kCases[] = {
        {"main variant in the result", {0, 1, 2}, 1},
        {"main variant filtered out: first in-result by Variant text", {0, 2}, 2},
        {"shorter first on a common prefix", {0, 2, 3}, 3},
        {"none in the result: first by Variant text", {5}, 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cQuery query;
        query.fAccept = c.accepted;
        table.doQuery(query);
        // Whichever member is asked, the answer is the same, and it depends on the last doQuery().
        for (int32_t member : {0, 1, 2, 3}) EXPECT_EQ(table.getMainVariant(member), c.main);
    }
    std::vector<std::pair<int32_t, bool>> flagged;
    table.getVariants(0, flagged);
    // The flag tells whether the row is in the last result. That query accepted only row 5, so all
    // four are false.
    EXPECT_EQ(flagged, (std::vector<std::pair<int32_t, bool>>{{0, false}, {1, false}, {2, false}, {3, false}}));
    EXPECT_EQ(table.fResult, std::vector<int32_t>{5});

    // A row number outside the table, below or above, gives -1 here and null from getBeat().
    EXPECT_EQ(table.getMainVariant(-1), -1);
    EXPECT_EQ(table.getMainVariant(table.getRowCount()), -1);
    EXPECT_EQ(table.getBeat(-1), nullptr);
    EXPECT_EQ(table.getBeat(table.getRowCount()), nullptr);

    // Without the group index a row is its own main variant and has no variant list.
    cDBTableBeats plain(false);
    plain.addBeat(row("Funk", "A"));
    plain.addBeat(row("Funk", "B"));
    EXPECT_EQ(plain.getMainVariant(1), 1);
    variants.clear();
    plain.getVariants(variants, 1);
    EXPECT_TRUE(variants.empty());

    // Removing rows and rebuilding keeps every row once under its group.
    table.fRows.erase(table.fRows.begin() + 1);
    // The index stores row numbers, and the erase moved every later row down by one, so it has to
    // be rebuilt before further use: "Solo" goes from 5 to 4.
    table.rebuildGroupMap();
    // The index goes by Group alone, so the row of the other pack is listed here too;
    // getVariants() is what separates the packs.
    EXPECT_EQ(table.fGroupMap.at("Funk"), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(table.fGroupMap.at("Solo"), std::vector<int32_t>{4});
}
