// The groove search: wishes from model values, the filter, the weighted score with its
// tie-breaks, and the result text that scripts read as a Lua table.
#include "DBQueryBeats.h"
#include "LuaUnserialize.h"

#include <gtest/gtest.h>

#include <lua5.1/lua.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

// set() and text() put this in front of the names they take, while value() expects the full name.
// That lets value() also read "HostTempo", which stands outside the prefix.
constexpr const char* kPrefix = "GB_";

// Library, ProductId, IsFavorite and the patterns keep their defaults, so such a row passes as one
// of the user's own grooves and a test changes only the fields it is about.
cDBRowBeats row(const std::string& iGroup, const std::string& iVariant, float iTempo = 120.0f) {
    cDBRowBeats r;
    r.Group = iGroup;
    r.Variant = iVariant;
    r.Category = "Rock";
    r.TimeSign = "4/4";
    r.Tempo = iTempo;
    r.IsBeat = true;
    r.Swing = 0.5f;
    return r;
}

class GrooveSearch : public ::testing::Test {
protected:
    void set(const char* iName, float iValue) {
        fStore->setFloat(Model::getOrCreate(fStore, (kPrefix + std::string(iName)).c_str(), 0.0f, false), iValue);
    }
    void set(const char* iName, const char* iText) {
        fStore->setString(fStore->createObject((kPrefix + std::string(iName)).c_str(), Model::kTypeString), iText, -1);
    }
    // Wishes that let every beat of the user's grooves pass.
    void wideOpen() {
        set("Wanted_Library", "All");
        set("Wanted_Category", "All");
        set("Wanted_TimeSign", "All");
        set("Wanted_Beats", 1.0f);
        set("Wanted_NearHostTempo", 0.0f);
    }
    // Row numbers accepted by the wishes in the store, in table order.
    std::vector<int32_t> accepted() {
        // The query is built from the store on every call, so wishes set since the last call take
        // effect. Only filter() runs here; no sorting and no result text is involved.
        const cDBQueryBeats query = readBeatsDBQuery(fStore, kPrefix);
        std::vector<int32_t> rows;
        for (int32_t r = 0; r < fTable.getRowCount(); ++r)
            if (query.filter(*fTable.getBeat(r))) rows.push_back(r);
        return rows;
    }
    std::string text(const char* iName) {
        std::string value;
        return fStore->getString(fStore->nameToId((kPrefix + std::string(iName)).c_str()), value);
    }
    float value(const char* iName) { return fStore->getFloat(fStore->nameToId(iName)); }

    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // table and a store without wishes.
    Model::pStore fStore = ModelStore_createInstance(1000);
    cDBTableBeats fTable;
};

} // namespace

TEST_F(GrooveSearch, DefaultWishesMatchNothing) {
    fTable.addBeat(row("Funk", "A"));
    doBeatsDBQuery(fStore, kPrefix, fTable);
    // An empty result still gives a complete Lua table, so a script can read it without a special
    // case.
    EXPECT_EQ(text("List_Entries"), "{\n}");
    EXPECT_EQ(value("GB_List_EntryCount"), 0.0f);
    // The absent wishes were created with their defaults.
    EXPECT_EQ(value("GB_kWeightHH"), 8.0f);
    EXPECT_EQ(value("GB_Wanted_NearHostTempo"), 15.0f);
    EXPECT_EQ(value("HostTempo"), 120.0f);
    EXPECT_EQ(value("GB_kMaxFromSameGroupWithManyResults"), 3.0f);
    EXPECT_EQ(text("Wanted_Text"), "");
}

TEST_F(GrooveSearch, FilterCases) {
    // The row comes in by value, so the lambda changes only this copy. Rows are numbered from 0 in
    // the order of these calls, and the expected lists below depend on that order.
    const auto add = [&](cDBRowBeats r, auto iChange) {
        iChange(r);
        fTable.addBeat(r);
    };
    // The default host tempo is 120, so 105 is exactly 15 away and falls outside the strict
    // window. 105.5 and 134.9 are 14.5 and 14.9 away and pass, while 135 misses at the other edge.
    add(row("Funk", "Take 01", 105.0f), [](cDBRowBeats&) {});                     // 0
    add(row("Funk", "Take 02", 105.5f), [](cDBRowBeats& r) { r.ProductId = "MQMP0001"; });  // 1
    add(row("Rock Funk", "B", 134.9f), [](cDBRowBeats& r) { r.Library = "Recording"; });  // 2
    add(row("Rock", "01", 135.0f), [](cDBRowBeats& r) { r.IsFavorite = true; r.Library = "Mine"; });  // 3
    // The only row with IsBeat off: wideOpen() keeps it out until a case sets Wanted_Fills, and
    // its category and time signature then tell it apart from the rest.
    add(row("Fill", "01"), [](cDBRowBeats& r) { r.IsBeat = false; r.IsFill = true; r.Category = "Pop"; r.TimeSign = "6/8"; });  // 4
    // Rows 5 and 6 have the same kinds and differ in their patterns, so a case that accepts 6 but
    // not 5 shows that the kind counts only for a row with a pattern.
    add(row("Open", "A"), [](cDBRowBeats& r) { r.HH_Type = 1; r.HH_Vel = 0x800000; r.SN_Type = 1; r.SN_Vel = 0x100; });  // 5
    add(row("Quiet", "A"), [](cDBRowBeats& r) { r.HH_Type = 1; r.SN_Type = 1; });  // 6: no patterns

    // Wished words match in either field, in any order and without regard to case: "FUNK 01" finds
    // row 0 through Group "Funk" and Variant "Take 01", while row 3 has the "01" but no "funk". An
    // empty word matches everything, so a doubled blank changes nothing.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, float>> floats;
        std::vector<std::pair<const char*, const char*>> texts;
        // Row 1 has an empty Library too, but its ProductId makes it a pack row, which keeps it
        // out of the results for "User" and for the empty library.
        std::vector<int32_t> rows;
    } kCases[] = {
        {"all beats", {}, {}, {0, 1, 2, 3, 5, 6}},
        {"fills", {{"Wanted_Beats", 0}, {"Wanted_Fills", 1}}, {}, {4}},
        {"tempo window 15 around 120, strict", {{"Wanted_NearHostTempo", 15}}, {}, {1, 2, 5, 6}},
        {"words in Group or Variant", {}, {{"Wanted_Text", "FUNK 01"}}, {0}},
        {"two words both needed", {}, {{"Wanted_Text", "funk rock"}}, {2}},
        {"two blanks: an empty word", {}, {{"Wanted_Text", "take  02"}}, {1}},
        {"a pack", {}, {{"Wanted_Library", "MQMP0001"}}, {1}},
        {"every pack", {}, {{"Wanted_Library", "Tavik"}}, {1}},
        {"the user's, not recordings", {}, {{"Wanted_Library", "User"}}, {0, 3, 5, 6}},
        {"a library by name", {}, {{"Wanted_Library", "Recording"}}, {2}},
        {"favourites", {}, {{"Wanted_Library", "Favorites"}}, {3}},
        {"an unknown library", {}, {{"Wanted_Library", "Nope"}}, {}},
        {"empty library: only empty Library without pack", {}, {{"Wanted_Library", ""}}, {0, 5, 6}},
        {"category", {{"Wanted_Fills", 1}}, {{"Wanted_Category", "Pop"}}, {4}},
        {"time signature", {{"Wanted_Fills", 1}}, {{"Wanted_TimeSign", "4/4"}}, {0, 1, 2, 3, 5, 6}},
        {"wished cymbal kind rejects other kinds with a pattern",
         {{"Wanted_GridEnable", 1}, {"Wanted_GridHHEnable", 1}, {"Wanted_GridHHVel", 0x800000}},
         {{"Wanted_GridHHType", "HH"}},
         {0, 1, 2, 3, 6}},
        {"cymbal pattern 0: no kind test",
         {{"Wanted_GridEnable", 1}, {"Wanted_GridHHEnable", 1}},
         {{"Wanted_GridHHType", "Ride"}},
         {0, 1, 2, 3, 5, 6}},
        {"wished snare kind: other kinds pass only without a pattern",
         {{"Wanted_GridEnable", 1}, {"Wanted_GridSNEnable", 1}, {"Wanted_GridSNVel", 0x100}},
         {{"Wanted_GridSNType", "Snare"}},
         {0, 1, 2, 3, 6}},
        {"an unknown kind rejects every row with a pattern",
         {{"Wanted_GridEnable", 1}, {"Wanted_GridHHEnable", 1}, {"Wanted_GridHHVel", 1}},
         {{"Wanted_GridHHType", "Cowbell"}},
         {0, 1, 2, 3, 6}},
        {"pattern search off ignores the kinds",
         {{"Wanted_GridHHEnable", 1}, {"Wanted_GridHHVel", 1}},
         {{"Wanted_GridHHType", "Cowbell"}},
         {0, 1, 2, 3, 5, 6}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fStore = ModelStore_createInstance(1000);
        // Has to run before the case's own values, which overwrite some of these wishes. The new
        // store above drops whatever the previous case had set.
        wideOpen();
        for (const auto& [name, v] : c.floats) set(name, v);
        for (const auto& [name, t] : c.texts) set(name, t);
        EXPECT_EQ(accepted(), c.rows);
    }
}

TEST_F(GrooveSearch, ScoresAndRanking) {
    // Filled by hand instead of from a store, so the expected scores rest on the query's default
    // weights. One term is enabled at a time, so each expected value is the score of that term
    // alone.
    cDBQueryBeats query;
    query.fTempoEnable = true;
    query.fTempo = 120.0f;
    cDBRowBeats r = row("G", "V", 121.0f);
    EXPECT_FLOAT_EQ(query.getFuzzyVal(r), 0.5f);  // within 2 bpm: the full weight
    r.Tempo = 130.0f;
    // Ten bpm away, the score is the weight 0.5 times 2 / 10: the range of the full weight over
    // the distance.
    EXPECT_FLOAT_EQ(query.getFuzzyVal(r), 0.1f);

    // r.Tempo stays at 130, so a tempo term left on would add its 0.1 to the scores that follow.
    query.fTempoEnable = false;
    query.fSwingMode = 2;  // the swing feel too rewards rows below 0.55
    // Exactly the limit: mode 2 gives nothing for it, while mode 1 gives 0.5.
    r.Swing = 0.55f;
    EXPECT_EQ(query.getFuzzyVal(r), 0.0f);
    query.fSwingMode = 1;
    EXPECT_EQ(query.getFuzzyVal(r), 0.5f);
    query.fSwingMode = -1;
    EXPECT_EQ(query.getFuzzyVal(r), 0.0f);

    query.fSwingMode = 0;
    query.fIntensityEnable = true;
    query.fWantedIntensity = 0.5f;
    r.Intensity = 0.75f;
    // The same falloff as for the tempo: wish and row are 0.25 apart against a range of 0.05, so
    // 0.5 * 0.2 = 0.1.
    EXPECT_FLOAT_EQ(query.getFuzzyVal(r), 0.5f * 0.05f / 0.25f);

    // Patterns: 1 - differing bits / the larger count; an empty row pattern scores only for an empty wish.
    query.fIntensityEnable = false;
    query.fGridEnable = true;
    query.fHHGridState = 0;
    // 0x800000 and 0x800001 differ in one bit and the larger count is 2, so 1 - 1 / 2 = 0.5. 0x1
    // and 0x6 differ in three bits, again with a larger count of 2, so 1 - 3 / 2 = -0.5.
    const struct {
        int32_t wanted, row;
        float similarity;
    } kPatterns[] = {{0xB6DB6D, 0xB6DB6D, 1.0f}, {0x800000, 0x800001, 0.5f}, {0x1, 0x6, -0.5f}, {0, 0, 1.0f},
                     {0x1, 0, 0.0f}, {0, 0x3, 0.0f}};
    for (const auto& p : kPatterns) {
        SCOPED_TRACE(p.row);
        query.fHHGrid = p.wanted;
        r.HH_Vel = p.row;
        // Negative similarity is not clamped to 0: 0x1 against 0x6 scores -4, less than a row
        // without a pattern gets.
        EXPECT_FLOAT_EQ(query.getFuzzyVal(r), 8.0f * p.similarity);
    }
}

TEST_F(GrooveSearch, TiesGroupsAndTheResultText) {
    wideOpen();
    set("Wanted_NearHostTempo", 30.0f);
    fTable.addBeat(row("Beta", "B", 110.0f));   // 0
    fTable.addBeat(row("Beta", "A", 110.0f));   // 1
    fTable.addBeat(row("Alpha", "X", 110.0f));  // 2
    fTable.addBeat(row("Alpha", "X", 110.0f));  // 3: a duplicate, after 2
    fTable.addBeat(row("Gamma", "Z", 119.5f));  // 4: the closest tempo
    // Differs from row 4 in category and tempo, so the result text shows which of the two rows
    // supplied each cell. At 20 bpm from the host it ranks last but is still inside the window of
    // 30.
    cDBRowBeats main = row("Gamma", "Main", 100.0f);
    main.IsMainVariant = true;
    main.Category = "Other";
    fTable.addBeat(main);  // 5
    doBeatsDBQuery(fStore, kPrefix, fTable);
    // Rows 0 to 3 are all 10 bpm off and tie, so Group decides first, then Variant, then the row
    // number: 2 and 3, then 1, then 0.
    EXPECT_EQ(fTable.fResult, (std::vector<int32_t>{4, 2, 3, 1, 0, 5}));
    // Counts the accepted rows, not the groups listed: six rows make three entries. The entries
    // follow each group's best-ranked row, and the tempo 119.5 is cut to 119.
    EXPECT_EQ(value("GB_List_EntryCount"), 6.0f);
    // Gamma shows its main variant, with the best-ranked row's category and tempo.
    EXPECT_EQ(text("List_Entries"),
              "{\n"
              "{ \"Gamma\", \"5\", \"Rock\", \"119\" },\n"
              "{ \"Alpha\", \"2\", \"Rock\", \"110\" },\n"
              "{ \"Beta\", \"1\", \"Rock\", \"110\" },\n"
              "}");
    // With the pattern search on, the best-ranked row itself is shown.
    set("Wanted_GridEnable", 1.0f);
    doBeatsDBQuery(fStore, kPrefix, fTable);
    EXPECT_NE(text("List_Entries").find("{ \"Gamma\", \"4\", \"Rock\", \"119\" },\n"), std::string::npos);
}

// NaN compares false with every number in both directions, so ordering by score alone would make a
// NaN row equal to rows that are not equal to each other. std::sort requires a strict weak
// ordering; without one its behaviour is undefined.
TEST_F(GrooveSearch, NaNWeightsSortCleanly) {
    wideOpen();
    set("Wanted_NearHostTempo", 1000.0f);
    set("Wanted_Swing", "Straight");
    set("kWeightStraight", std::numeric_limits<float>::quiet_NaN());  // NaN for the straight rows only
    // Enough rows for the sort to pass its insertion threshold many times.
    for (int i = 0; i < 300; ++i) {
        // Tempos run from 60 to 149, all inside the window of 1000. Odd rows get swing 0.5 and
        // with it the NaN weight, which makes 150 of each sort.
        cDBRowBeats r = row("G" + std::to_string(i % 37), std::to_string(i), 60.0f + float(i % 90));
        r.Swing = i % 2 ? 0.5f : 0.6f;
        fTable.addBeat(r);
    }
    doBeatsDBQuery(fStore, kPrefix, fTable);
    ASSERT_EQ(fTable.fResult.size(), 300u);
    std::vector<int32_t> sorted = fTable.fResult;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, the result must be exactly 0 to 299, which shows that no row was lost or
    // doubled.
    for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(sorted[static_cast<size_t>(i)], i);
    // The finite scores first, falling; then the NaN rows by Group, Variant and position.
    const cDBQueryBeats query = readBeatsDBQuery(fStore, kPrefix);
    for (size_t i = 0; i < fTable.fResult.size(); ++i) {
        const cDBRowBeats& r = *fTable.getBeat(fTable.fResult[i]);
        EXPECT_EQ(std::isnan(query.getFuzzyVal(r)), i >= 150) << i;
        if (i == 0) continue;
        const cDBRowBeats& before = *fTable.getBeat(fTable.fResult[i - 1]);
        EXPECT_FALSE(query.compareForSort(r, before)) << i;
        // Starts at 151 because the row before position 150 still has a finite score. "/" sorts
        // below the digits, so "G1/99" comes before "G10/1", just as the Groups do when compared
        // alone.
        if (i > 150) {
            EXPECT_LE(before.Group + "/" + before.Variant, r.Group + "/" + r.Variant);
        }
    }
    EXPECT_EQ(value("GB_List_EntryCount"), 300.0f);
}

TEST_F(GrooveSearch, NamesCannotBreakOutOfTheTable) {
    wideOpen();
    // "\0011" is byte 1 followed by the digit 1. Lua reads up to three decimal digits after a
    // backslash, so a short "\1" in front of that digit would come back as byte 11. The s suffix
    // keeps the text behind the NUL, where a plain literal would end.
    const std::vector<std::string> kNames = {
        "plain", "quote \" inside", "back\\slash", "line\nbreak\r\n", "]] long close", "nul \0 and \x01\x1f\x7f"s,
        "\" }, { \"injected", "digits after escape \0011", "\xC3\xA9t\xC3\xA9"};
    for (size_t i = 0; i < kNames.size(); ++i) {
        cDBRowBeats r = row(kNames[i], "V");
        r.Category = kNames[kNames.size() - 1 - i];
        // The tempo identifies the row in the output and does not affect the ranking, since
        // wideOpen() sets the tempo window to 0.
        r.Tempo = 120.0f - float(i);
        fTable.addBeat(r);
    }
    doBeatsDBQuery(fStore, kPrefix, fTable);
    const std::string entries = text("List_Entries");

    // The smart pointer closes the Lua state even when an ASSERT leaves the test early.
    std::unique_ptr<lua_State, void (*)(lua_State*)> lua(luaL_newstate(), lua_close);
    lua_State* L = lua.get();
    ASSERT_TRUE(LuaUnserialize_push(L, entries.data(), entries.size())) << entries;
    ASSERT_TRUE(lua_istable(L, -1));
    ASSERT_EQ(lua_objlen(L, -1), kNames.size());
    // Expects the entry's table on top of the stack and leaves it there. The text is copied before
    // the pop because Lua keeps the pointer valid only while the value is on the stack, and the
    // size preserves embedded NUL bytes.
    const auto field = [L](int iIndex) {
        lua_rawgeti(L, -1, iIndex);
        size_t size = 0;
        const char* data = lua_tolstring(L, -1, &size);
        std::string value = data != nullptr ? std::string(data, size) : std::string("<not a string>");
        lua_pop(L, 1);
        return value;
    };
    // Equal scores: the entries come in Group order.
    std::vector<size_t> order(kNames.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return kNames[a] < kNames[b]; });
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        SCOPED_TRACE(i);
        lua_rawgeti(L, -1, static_cast<int>(k + 1));
        ASSERT_TRUE(lua_istable(L, -1));
        EXPECT_EQ(lua_objlen(L, -1), 4u);
        EXPECT_EQ(field(1), kNames[i]);
        EXPECT_EQ(field(2), std::to_string(i));
        EXPECT_EQ(field(3), kNames[kNames.size() - 1 - i]);
        EXPECT_EQ(field(4), std::to_string(120 - i));
        // Brings the outer table back to the top; otherwise the next lua_rawgeti would index into
        // this entry.
        lua_pop(L, 1);
    }
}
