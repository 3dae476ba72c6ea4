// The groove search end to end (wishes read from the model, filter, score, sort, result text)
// on 10^4 and 10^5 generated rows, against SQLite running the same search over an in-memory
// table: the filter as WHERE, the score as a registered C function in ORDER BY and the
// result text built from its rows. Ours should be no slower, and under 5 ms at 10^4 rows.
// Also the database file reader in rows per second.
#include "DBQueryBeats.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

namespace {

// The wishes are stored and read back under this prefix, so makeWishes() and both searches must
// share it.
constexpr const char* kPrefix = "GB_";
const char* const kCategories[] = {"Rock", "Funk", "Jazz", "Pop", "Latin", "Metal", "Blues", "Soul"};
const char* const kTimeSigns[] = {"4/4", "3/4", "6/8", "12/8"};

// The fixed seed makes the table the same for both searches. Four consecutive rows form a group.
// Row 5 becomes "Groove 1", variant "B take", file "Groove 1_V_B take.mid", not the main variant,
// product "MQMP0005", library "Pack", and a fill because 5 divides by 5.
cDBTableBeats makeTable(int iRows) {
    std::mt19937 random(1234);
    cDBTableBeats table;
    for (int i = 0; i < iRows; ++i) {
        cDBRowBeats r;
        r.Group = "Groove " + std::to_string(i / 4);
        r.Variant = std::string(1, static_cast<char>('A' + i % 4)) + " take";
        r.FileName = r.Group + "_V_" + r.Variant + ".mid";
        r.IsMainVariant = i % 4 == 0;
        r.ProductId = i % 3 == 0 ? "" : "MQMP000" + std::to_string(i % 7);
        r.Library = i % 3 == 0 ? "My grooves" : "Pack";
        r.Category = kCategories[random() % 8];
        // Three rows in four take 4/4 outright and the rest draw among all four signatures, so 4/4
        // covers about 81 % of the table.
        r.TimeSign = kTimeSigns[random() % 4 == 0 ? random() % 4 : 0];
        // Tempos fall between 60.00 and 179.99 in steps of 0.01, so a tempo window removes part of
        // the rows.
        r.Tempo = 60.0f + static_cast<float>(random() % 12000) / 100.0f;
        r.IsBeat = i % 5 != 0;
        // Each row is either a beat or a fill, with every fifth one a fill.
        r.IsFill = !r.IsBeat;
        r.Swing = 0.5f + static_cast<float>(random() % 100) / 1000.0f;
        r.Complexity = static_cast<float>(random() % 100) / 100.0f;
        r.Intensity = static_cast<float>(random() % 100) / 100.0f;
        r.HH_Type = static_cast<int32_t>(random() % 3);
        r.SN_Type = static_cast<int32_t>(random() % 2);
        // The mask limits which bits can be set. The wanted hi-hat pattern in makeWishes() uses
        // the full mask, so rows match it to varying degrees.
        r.HH_Vel = static_cast<int32_t>(random() & 0xB6DB6D);
        r.SN_Vel = static_cast<int32_t>(random() & 0xB6DB6D);
        r.KK_Vel = static_cast<int32_t>(random() & 0xB6DB6D);
        table.addBeat(r);
    }
    return table;
}

// A browser search: every library, beats, the tempo window, a feel, intensity and patterns.
Model::pStore makeWishes() {
    Model::pStore store = ModelStore_createInstance(1000);
    // Creates the string object before setting it, since the store starts without any of these
    // names.
    const auto text = [&](const char* iName, const char* iValue) {
        store->setString(store->createObject((kPrefix + std::string(iName)).c_str(), Model::kTypeString), iValue, -1);
    };
    const auto number = [&](const char* iName, float iValue) {
        store->setFloat(Model::getOrCreate(store, (kPrefix + std::string(iName)).c_str(), 0.0f, false), iValue);
    };
    text("Wanted_Library", "All");
    text("Wanted_Category", "All");
    text("Wanted_TimeSign", "All");
    text("Wanted_Swing", "Straight");
    // Every generated group name contains this word once lower-cased, so the text test costs time
    // on each row without narrowing the result.
    text("Wanted_Text", "groove");
    text("Wanted_GridHHType", "HH");
    number("Wanted_Beats", 1.0f);
    number("Wanted_NearHostTempo", 30.0f);
    number("Wanted_IntensityEnable", 1.0f);
    number("Wanted_GridEnable", 1.0f);
    number("Wanted_GridHHEnable", 1.0f);
    // The store holds this number as a float. 0xB6DB6D is 11983725, below 2^24, so the conversion
    // keeps every bit.
    number("Wanted_GridHHVel", float(0xB6DB6D));
    number("Wanted_GridKKEnable", 1.0f);
    number("Wanted_GridKKVel", float(0x820820));
    return store;
}

void BM_doBeatsDBQuery(benchmark::State& iState) {
    cDBTableBeats table = makeTable(static_cast<int>(iState.range(0)));
    const Model::pStore store = makeWishes();
    for (auto _ : iState) {
        // Reading the wishes is part of the timed call, as it is in the SQLite peer's search().
        doBeatsDBQuery(store, kPrefix, table);
        benchmark::DoNotOptimize(table.fResult.data());
    }
    // Compare with the same counter of the SQLite benchmark: equal numbers show that both filters
    // let the same number of rows through.
    iState.counters["matches"] = static_cast<double>(table.fResult.size());
    // Counts the rows in the table and not the matches, so the rate is rows searched per second.
    iState.SetItemsProcessed(iState.iterations() * iState.range(0));
}
BENCHMARK(BM_doBeatsDBQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

//==== the SQLite peer ====

void scoreFunction(sqlite3_context* iContext, int, sqlite3_value** iValues) {
    const auto& query = *static_cast<const cDBQueryBeats*>(sqlite3_user_data(iContext));
    cDBRowBeats r;
    r.Tempo = static_cast<float>(sqlite3_value_double(iValues[0]));
    r.Swing = static_cast<float>(sqlite3_value_double(iValues[1]));
    r.Intensity = static_cast<float>(sqlite3_value_double(iValues[2]));
    r.Complexity = static_cast<float>(sqlite3_value_double(iValues[3]));
    r.HH_Vel = sqlite3_value_int(iValues[4]);
    r.SN_Vel = sqlite3_value_int(iValues[5]);
    r.KK_Vel = sqlite3_value_int(iValues[6]);
    sqlite3_result_double(iContext, query.getFuzzyVal(r));
}

// SQLite keeps the address of fQuery as the score function's user data, so an instance must stay
// where it was built and must not be copied or moved.
struct cSqlitePeer {
    sqlite3* fDb = nullptr;
    sqlite3_stmt* fSearch = nullptr;
    cDBQueryBeats fQuery;

    explicit cSqlitePeer(const cDBTableBeats& iTable) {
        sqlite3_open(":memory:", &fDb);
        sqlite3_exec(fDb,
                     "CREATE TABLE beats(row INTEGER PRIMARY KEY, filename TEXT, grp TEXT, variant TEXT, main INT, "
                     "library TEXT, product TEXT, category TEXT, timesign TEXT, tempo REAL, beat INT, fill INT, "
                     "swing REAL, complexity REAL, intensity REAL, hh_type INT, sn_type INT, hh_vel INT, sn_vel INT, "
                     "kk_vel INT, md5 TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(fDb, "INSERT INTO beats VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert,
                           nullptr);
        // One transaction around all the inserts saves a commit per row.
        sqlite3_exec(fDb, "BEGIN", nullptr, nullptr, nullptr);
        for (int32_t i = 0; i < iTable.getRowCount(); ++i) {
            const cDBRowBeats& r = *iTable.getBeat(i);
            // SQLite numbers parameters from 1. The counter runs to 21, and the order of the binds
            // has to follow the columns of the CREATE TABLE exactly.
            int c = 1;
            sqlite3_bind_int(insert, c++, i);
            // SQLITE_STATIC makes SQLite use the text in place without a copy. That works because
            // the strings belong to iTable, which stays alive and unchanged while the rows are
            // inserted.
            for (const std::string* t : {&r.FileName, &r.Group, &r.Variant}) sqlite3_bind_text(insert, c++, t->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, c++, r.IsMainVariant);
            for (const std::string* t : {&r.Library, &r.ProductId, &r.Category, &r.TimeSign})
                sqlite3_bind_text(insert, c++, t->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_double(insert, c++, r.Tempo);
            sqlite3_bind_int(insert, c++, r.IsBeat);
            sqlite3_bind_int(insert, c++, r.IsFill);
            for (float v : {r.Swing, r.Complexity, r.Intensity}) sqlite3_bind_double(insert, c++, v);
            for (int32_t v : {r.HH_Type, r.SN_Type, r.HH_Vel, r.SN_Vel, r.KK_Vel}) sqlite3_bind_int(insert, c++, v);
            sqlite3_bind_text(insert, c++, r.MidiMD5.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(insert);
            // A statement has to be reset before new values can be bound to it. The old bindings
            // survive the reset and are overwritten by the next row.
            sqlite3_reset(insert);
        }
        sqlite3_exec(fDb, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(insert);
        // Registered before the search is prepared, because preparing resolves function names and
        // would fail on an unknown one. The deterministic flag holds since fQuery does not change
        // while a search is stepping.
        sqlite3_create_function(fDb, "score", 7, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &fQuery, scoreFunction, nullptr,
                                nullptr);
        // The filter of a query whose library, category and time signature are "All"; ties
        // ordered as ours are (BINARY collation compares bytewise, shorter first).
        sqlite3_prepare_v2(fDb,
                           "SELECT row, grp, category, tempo FROM beats WHERE "
                           "(instr(lower(grp), ?1) > 0 OR instr(lower(variant), ?1) > 0) "
                           "AND ((beat AND ?2) OR (fill AND ?3)) "
                           "AND (NOT ?4 OR (tempo > ?5 AND tempo < ?6)) "
                           "AND (NOT ?7 OR NOT (?8 = 0 AND ?9 != 3 AND ?9 != hh_type AND hh_vel != 0)) "
                           "ORDER BY score(tempo, swing, intensity, complexity, hh_vel, sn_vel, kk_vel) DESC, "
                           "grp, variant, row",
                           -1, &fSearch, nullptr);
    }
    // The statement is finalised first, as sqlite3_close() refuses to close a connection that
    // still has open statements.
    ~cSqlitePeer() {
        sqlite3_finalize(fSearch);
        sqlite3_close(fDb);
    }

    // The same steps as ours: wishes from the model, the search, one entry per group.
    std::string search(const Model::pStore& iStore, size_t& oMatches) {
        // The new query is read into the member, where the score function finds it, and all nine
        // parameters are bound again before the first step.
        fQuery = readBeatsDBQuery(iStore, kPrefix);
        sqlite3_reset(fSearch);
        // Only the first word is searched for, so the peer matches a one-word text wish. The
        // string is not copied and must stay unchanged in fQuery until stepping ends.
        sqlite3_bind_text(fSearch, 1, fQuery.fWords[0].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(fSearch, 2, fQuery.fBeats);
        sqlite3_bind_int(fSearch, 3, fQuery.fFills);
        sqlite3_bind_int(fSearch, 4, fQuery.fTempoEnable);
        sqlite3_bind_double(fSearch, 5, fQuery.fTempoMin);
        sqlite3_bind_double(fSearch, 6, fQuery.fTempoMax);
        sqlite3_bind_int(fSearch, 7, fQuery.fGridEnable);
        sqlite3_bind_int(fSearch, 8, fQuery.fHHGridState);
        sqlite3_bind_int(fSearch, 9, fQuery.fWantedHHType);
        std::string text = "{\n";
        std::set<std::string> groups;
        oMatches = 0;
        while (sqlite3_step(fSearch) == SQLITE_ROW) {
            // Counts each matching row, before variants of the same group are folded together.
            ++oMatches;
            // Copied at once, because the column's text is only valid until the next step.
            const std::string group = reinterpret_cast<const char*>(sqlite3_column_text(fSearch, 1));
            // Rows arrive best score first, so the first row of a group is its best variant and
            // later ones are skipped. The groups keep the order of their best rows.
            if (!groups.insert(group).second) continue;
            text += "{ \"";
            appendLuaStringLiteralBody(text, group);
            text += "\", \"" + std::to_string(sqlite3_column_int(fSearch, 0)) + "\", \"";
            appendLuaStringLiteralBody(text, reinterpret_cast<const char*>(sqlite3_column_text(fSearch, 2)));
            // The tempo is cut to a whole number, so 119.99 is written as 119.
            text += "\", \"" + std::to_string(static_cast<int>(sqlite3_column_double(fSearch, 3))) + "\" },\n";
        }
        return text + "}";
    }
};

void BM_SqliteBeatsQuery(benchmark::State& iState) {
    const cDBTableBeats table = makeTable(static_cast<int>(iState.range(0)));
    // The table is filled and the search prepared here, outside the timed loop.
    cSqlitePeer peer(table);
    const Model::pStore store = makeWishes();
    size_t matches = 0;
    for (auto _ : iState) {
        // search() sets the count anew each time, so the counter below shows the matches of one
        // search and not a sum.
        std::string text = peer.search(store, matches);
        benchmark::DoNotOptimize(text.data());
    }
    iState.counters["matches"] = static_cast<double>(matches);
    iState.SetItemsProcessed(iState.iterations() * iState.range(0));
}
BENCHMARK(BM_SqliteBeatsQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

//==== reading the file ====

void BM_parseBeatDBCSV(benchmark::State& iState) {
    cDBTableBeats source = makeTable(static_cast<int>(iState.range(0)));
    cMidiFile groove;
    cMidiFileTrack track;
    // Sixteen note-ons on MIDI channel 10, alternating between notes 36 and 42 at velocity 100.
    for (int i = 0; i < 16; ++i) {
        Model::cMidiFileEvent e;
        e.fTime = i == 0 ? 0 : 120;
        e.fStatus = 0x99;
        e.fData1 = static_cast<uint8_t>(i % 2 ? 42 : 36);
        e.fData2 = 100;
        track.fEvents.push_back(e);
    }
    groove.fTracks.push_back(track);
    // Every row gets the same groove, so the MIDI part of the parsing work is equal from row to
    // row.
    for (cDBRowBeats& r : source.fRows) r.MidiData = groove;
    const std::string text = source.makeMidiDbCSVText(true);
    for (auto _ : iState) {
        // A fresh table per iteration keeps rows from piling up, and its destruction is timed
        // along with the parsing.
        cDBTableBeats table;
        parseBeatDBCSVText(table, text, "bench");
        benchmark::DoNotOptimize(table.fRows.data());
    }
    iState.SetItemsProcessed(iState.iterations() * iState.range(0));
    iState.SetBytesProcessed(iState.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_parseBeatDBCSV)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
