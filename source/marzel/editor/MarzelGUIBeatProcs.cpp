// The window's groove-library procedures over its one table: rescanning the user's MIDI
// folders, adding, removing and marking grooves, reading a groove's fields and variants,
// listing categories, time signatures and libraries, and analysing MIDI text. A row number
// outside the table gives nothing, nil or an empty list, with getBeatFileName's trace line.
#include "MarzelGUI.h"

#include "DBQueryBeats.h"
#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIUtilsBeatDB.h"
#include "MidiAnalyzeBeat.h"
#include "MidiFileMD5.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

using namespace EditorArguments;
using Diluculum::LuaValue;
using Diluculum::LuaValueMap;

namespace {

// procRefreshBeatsCsv spares rows with this library name even when they carry no product id, so
// grooves stored under it outlive a rescan of the user's folders.
constexpr const char* kRecordingLibrary = "Recording";
constexpr const char* kMainVariation = "- Main Variation -";
constexpr const char* kNoSuchBeat = "Requested file name of non existing beat id=";
constexpr const char* kUserLibraries = "user";
constexpr const char* kVariantsSuffix = "ListVariants_Entries";
// The index in each array is the number kept in HH_Type and SN_Type, so reordering the names would
// change the meaning of rows already in the table. procAnalyzeTextMidi also relies on index 2
// being "Ride".
const char* const kHHKinds[] = {"HH", "OpenHH", "Ride", "NoData"};
const char* const kSNKinds[] = {"Snare", "SideStick", "NoData"};
constexpr float kDefaultSwing = 0.5f, kDefaultComplexity = 1.0f, kDefaultIntensity = 0.5f;
constexpr int32_t kDefaultPattern = 1536;
constexpr int kSlotsPerBar = 16, kOnBeatEvery = 2;

// A number outside the array, such as the -1 that kindOf gives for an unknown name, reads back as
// an empty string instead of indexing past the end.
template <size_t N>
const char* kindName(const char* const (&iNames)[N], int32_t iKind) {
    return iKind >= 0 && size_t(iKind) < N ? iNames[iKind] : "";
}

// The reverse of kindName. The comparison is exact and case-sensitive: "Ride" gives 2, while
// "ride" gives -1.
template <size_t N>
int32_t kindOf(const char* const (&iNames)[N], const std::string& iName) {
    for (size_t i = 0; i < N; ++i)
        if (iName == iNames[i]) return int32_t(i);
    return -1;
}

// A list of one-column rows: {{text}, {text}, ...}.
LuaValue listOf(const std::vector<std::string>& iTexts) {
    // Keys count from 1 so that Lua sees an ordinary sequence. An empty input yields an empty
    // table, not nil.
    LuaValueMap list;
    int index = 1;
    for (const std::string& text : iTexts) list[LuaValue(index++)] = LuaValue(LuaValueMap{{LuaValue(1), LuaValue(text)}});
    return LuaValue(list);
}

// The quotes are added here and the body goes through the escaping helper, so a quote inside a
// groove's name can't end the Lua literal early.
void appendQuoted(std::string& ioText, const std::string& iValue) {
    ioText += '"';
    appendLuaStringLiteralBody(ioText, iValue);
    ioText += '"';
}

int32_t tempoTruncated(float iTempo) {
    if (std::isnan(iTempo)) return 0;
    return int32_t(std::clamp(double(iTempo), -2147483648.0, 2147483647.0));
}

} // namespace

// Adds a trace line to rowAt's range check. The negative row is still returned, so callers must
// test it or hand it to a lookup that copes with it.
int32_t cLuaGGUIWindow::beatRowAt(const tArgs& iArguments, size_t iIndex) {
    const int32_t row = rowAt(iArguments, iIndex, fBeatTable.getRowCount());
    if (row < 0) Tavik::trace("%s", kNoSuchBeat);
    return row;
}

void cLuaGGUIWindow::procRefreshBeatsCsv(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 3);
    const std::string& path = stringAt(iArguments, 1);
    const std::string& domain = stringAt(iArguments, 2);
    const std::string& strokeTable = stringAt(iArguments, 3);
    // Both addresses are checked before the scan starts and before the table is touched.
    checkResourceAddress(iArguments, "user", path);
    checkResourceAddress(iArguments, domain, "");
    if (gLogUtilsTraceVerbose) Tavik::trace("Refreshing midi db");
    // The scan fills a table of its own. This lets the CSV below hold the scanned rows alone,
    // without the recordings and pack grooves that stay in fBeatTable.
    cDBTableBeats scanned(false);
    buildBeatDB(fStore, fLua, strokeTable, scanned, domain, false);
    // The user's earlier scan goes; recordings and pack grooves stay.
    for (int32_t row = fBeatTable.getRowCount() - 1; row >= 0; --row) {
        // The loop runs from the last row down because an erase shifts the rows behind it. Going
        // upward, the row after each erased one would be skipped.
        const cDBRowBeats& beat = fBeatTable.fRows[size_t(row)];
        if (beat.ProductId.empty() && beat.Library != kRecordingLibrary)
            fBeatTable.fRows.erase(fBeatTable.fRows.begin() + row);
    }
    // The erases have moved the remaining rows to new numbers, so the map is rebuilt before
    // addBeat extends the table again.
    fBeatTable.rebuildGroupMap();
    for (const cDBRowBeats& beat : scanned.fRows) fBeatTable.addBeat(beat);
    scanned.writeMidiDbCSV("user", path, false);
}

void cLuaGGUIWindow::procDumpMidiDbtoFile(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 2);
    const std::string& domain = stringAt(iArguments, 1);
    const std::string& path = stringAt(iArguments, 2);
    checkResourceAddress(iArguments, domain, path);
    fBeatTable.writeMidiDbCSV(domain, path, false);
}

// An empty first argument ends the call with no result, before the other nineteen arguments are
// required. Otherwise all twenty must be there, and the result is what addBeat returns for the new
// row.
void cLuaGGUIWindow::procAddBeatToDB(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string& hex = stringAt(iArguments, 1);
    if (hex.empty()) return;
    requireCount(iArguments, 20);
    cDBRowBeats row;
    // The order of these pointers is the order of arguments 2 to 8. The loop reads argument i + 2,
    // so FileName comes from 2 and TimeSign from 8; moving an entry would silently swap fields.
    std::string* texts[] = {&row.FileName, &row.Group, &row.Variant, &row.Library, &row.ProductId, &row.Category,
                            &row.TimeSign};
    for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = stringAt(iArguments, i + 2);
    row.Tempo = float(numberAt(iArguments, 9));
    row.IsBeat = booleanAt(iArguments, 10);
    row.IsFill = booleanAt(iArguments, 11);
    row.Swing = float(numberAt(iArguments, 12));
    row.Complexity = float(numberAt(iArguments, 13));
    row.Intensity = float(numberAt(iArguments, 14));
    // An unknown kind name isn't refused: it's stored as -1, and procGetBeatFromDB later reports
    // it as an empty string.
    row.HH_Type = kindOf(kHHKinds, stringAt(iArguments, 15));
    row.SN_Type = kindOf(kSNKinds, stringAt(iArguments, 16));
    row.HH_Vel = integerAt(iArguments, 17);
    row.SN_Vel = integerAt(iArguments, 18);
    row.KK_Vel = integerAt(iArguments, 19);
    row.IsFavorite = booleanAt(iArguments, 20);
    row.IsMainVariant = false;
    cMidiParserReadTextMem stream(hex.c_str());
    row.MidiData.load(&stream);
    // The digest is taken over the hexadecimal text as passed in, not over the decoded MIDI bytes,
    // so the same music written with different letter case gets a different digest.
    row.MidiMD5 = getMD5Hex(hex.data(), hex.size());
    oResults.emplace_back(fBeatTable.addBeat(row));
}

void cLuaGGUIWindow::procRemoveBeatFromDB(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 1);
    const int32_t row = beatRowAt(iArguments, 1);
    if (row < 0) return;
    // Rows behind the erased one move down by one. Row numbers a script fetched earlier may
    // therefore name other grooves afterwards.
    fBeatTable.fRows.erase(fBeatTable.fRows.begin() + row);
    fBeatTable.rebuildGroupMap();
}

void cLuaGGUIWindow::procRemoveBeatsWithLibraryFromDB(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 1);
    const std::string& library = stringAt(iArguments, 1);
    // Only the library name is compared, so rows with a product id go as well. The surviving rows
    // keep their order but not their numbers.
    std::erase_if(fBeatTable.fRows, [&library](const cDBRowBeats& iRow) { return iRow.Library == library; });
    fBeatTable.rebuildGroupMap();
}

// Gives eight results on every path that returns: swing, complexity, intensity, two kind names and
// three bit patterns. Text that is empty, fails to load or yields no valid analysis gets the
// defaults in the same order, so a script can unpack them without a test.
void cLuaGGUIWindow::procAnalyzeTextMidi(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string& hex = stringAt(iArguments, 1);
    cMidiFile file;
    cMidiParserReadTextMem stream(hex.c_str());
    if (!hex.empty() && file.load(&stream) == cMidiFile::kLoadOk) {
        const cMidiAnalyzeBeat analysis(file, kSlotsPerBar, kOnBeatEvery);
        if (analysis.fValid) {
            oResults.emplace_back(analysis.fSwing);
            oResults.emplace_back(analysis.fComplexity);
            oResults.emplace_back(analysis.fIntensity);
            oResults.emplace_back(kindName(kHHKinds, analysis.fHHType));
            oResults.emplace_back(kindName(kSNKinds, analysis.fSNType));
            // The first pattern follows the kind found: grid 1 when fHHType is 2, the "Ride" entry
            // of kHHKinds, and grid 3 for the others.
            oResults.emplace_back(cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[analysis.fHHType == 2 ? 1 : 3]));
            oResults.emplace_back(cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[4]));
            oResults.emplace_back(cMidiAnalyzeBeat::getBitGrid(analysis.fGrid[5]));
            return;
        }
    }
    oResults.insert(oResults.end(), {kDefaultSwing, kDefaultComplexity, kDefaultIntensity, kHHKinds[0], kSNKinds[0],
                                     kDefaultPattern, kDefaultPattern, kDefaultPattern});
}

void cLuaGGUIWindow::procGetBeatIdFromFileName(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string& name = stringAt(iArguments, 1);
    // Searching from the end means that of several rows with the same file name the highest row
    // number is returned.
    for (int32_t row = fBeatTable.getRowCount() - 1; row >= 0; --row) {
        if (fBeatTable.fRows[size_t(row)].FileName == name) {
            oResults.emplace_back(row);
            return;
        }
    }
    oResults.emplace_back();
}

// The first matching row wins, and a miss gives -1 where procGetBeatIdFromFileName gives nil. The
// variant is compared as stored, so the shown name "- Main Variation -" doesn't find a row whose
// variant is empty.
void cLuaGGUIWindow::procGetBeatIdFromGroupAndVariant(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 2);
    const std::string& group = stringAt(iArguments, 1);
    const std::string& variant = stringAt(iArguments, 2);
    int32_t found = -1;
    for (int32_t row = 0; row < fBeatTable.getRowCount() && found < 0; ++row) {
        const cDBRowBeats& beat = fBeatTable.fRows[size_t(row)];
        if (beat.Group == group && beat.Variant == variant) found = row;
    }
    oResults.emplace_back(found);
}

void cLuaGGUIWindow::procGetBeatFromDB(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    // A refused row number arrives here as a negative row, which getBeat answers with null; the
    // script then gets nil.
    const cDBRowBeats* beat = fBeatTable.getBeat(beatRowAt(iArguments, 1));
    if (beat == nullptr) {
        oResults.emplace_back();
        return;
    }
    LuaValueMap table;
    // The keys set below are what scripts index by. The file name isn't among them;
    // procGetBeatFileName returns it.
    const auto set = [&table](const char* iKey, LuaValue iValue) { table[LuaValue(iKey)] = std::move(iValue); };
    set("Group", beat->Group);
    set("Variant", beat->Variant);
    set("Library", beat->Library);
    set("ProductId", beat->ProductId);
    set("Category", beat->Category);
    set("TimeSign", beat->TimeSign);
    set("Tempo", beat->Tempo);
    set("IsBeat", beat->IsBeat);
    set("IsFill", beat->IsFill);
    set("Swing", beat->Swing);
    set("Complexity", beat->Complexity);
    set("Intensity", beat->Intensity);
    set("HH_Type", kindName(kHHKinds, beat->HH_Type));
    set("SN_Type", kindName(kSNKinds, beat->SN_Type));
    set("HH_Vel", beat->HH_Vel);
    set("SN_Vel", beat->SN_Vel);
    set("KK_Vel", beat->KK_Vel);
    set("IsFavorite", beat->IsFavorite);
    oResults.emplace_back(table);
}

void cLuaGGUIWindow::procGetMidiProductInfo(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const std::string& product = stringAt(iArguments, 1);
    // Both keys carry the same count of rows in the table. An empty product id counts the rows
    // that belong to no product.
    const auto count = std::count_if(fBeatTable.fRows.begin(), fBeatTable.fRows.end(),
                                     [&product](const cDBRowBeats& iRow) { return iRow.ProductId == product; });
    oResults.emplace_back(LuaValueMap{{LuaValue("totBeats"), LuaValue(double(count))},
                                      {LuaValue("avaliableBeats"), LuaValue(double(count))}});
}

// The list isn't returned as a result. It goes into the string object named by the prefix plus
// "ListVariants_Entries".
void cLuaGGUIWindow::procGetBeatVariants(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 2);
    const std::string& prefix = stringAt(iArguments, 1);
    getBeatVariants(prefix, beatRowAt(iArguments, 2));
}

// Writes the variants as Lua table text. A row 12 named "Fill" with tempo 120.5 in group "Rock"
// becomes { "12", "Fill", "120", "Rock" }, and a variant flagged false by getVariants gets
// "isExcluded" as a fifth entry. For a row outside the table the list has to be empty, since the
// loop indexes fRows with iRow.
void cLuaGGUIWindow::getBeatVariants(const std::string& iPrefix, int32_t iRow) {
    std::vector<std::pair<int32_t, bool>> variants;
    fBeatTable.getVariants(iRow, variants);
    const auto shownName = [this](int32_t iVariant) -> const std::string& {
        // Static because the lambda returns a reference, which must outlive the call.
        static const std::string main = kMainVariation;
        const std::string& variant = fBeatTable.fRows[size_t(iVariant)].Variant;
        return variant.empty() ? main : variant;
    };
    // Sorting uses the shown name, so an unnamed variant sorts as "- Main Variation -". Its
    // leading hyphen puts it before names that begin with a digit or a letter.
    std::sort(variants.begin(), variants.end(),
              [&shownName](const auto& iA, const auto& iB) { return shownName(iA.first) < shownName(iB.first); });
    std::string text = "{\n";
    for (const auto& [variant, inResult] : variants) {
        const cDBRowBeats& beat = fBeatTable.fRows[size_t(variant)];
        text += "{ ";
        appendQuoted(text, std::to_string(variant));
        text += ", ";
        appendQuoted(text, shownName(variant));
        text += ", ";
        appendQuoted(text, std::to_string(tempoTruncated(beat.Tempo)));
        text += ", ";
        appendQuoted(text, fBeatTable.fRows[size_t(iRow)].Group);
        if (!inResult) text += ", \"isExcluded\"";
        text += " },\n";
    }
    text += "}";
    const std::string name = iPrefix + kVariantsSuffix;
    // The object is created the first time a prefix is used and reused afterwards, so its id stays
    // the same across calls.
    int32_t id = fStore->nameToId(name.c_str());
    if (id < 0) id = fStore->createObject(name.c_str(), Model::kTypeString);
    fStore->setString(id, text.data(), int32_t(text.size()));
}

void cLuaGGUIWindow::procGetBeatFileName(const tArgs& iArguments, tArgs& oResults) {
    requireCount(iArguments, 1);
    const cDBRowBeats* beat = fBeatTable.getBeat(beatRowAt(iArguments, 1));
    // A missing row gives an empty string here, not nil.
    oResults.emplace_back(beat != nullptr ? beat->FileName : std::string());
}

// Takes two forms, told apart by the type of the second argument: row and flag, or group, variant
// and flag. A boolean in second place selects the row form.
void cLuaGGUIWindow::procSetBeatIsFavorite(const tArgs& iArguments, tArgs&) {
    requireCount(iArguments, 2);
    if (at(iArguments, 2).type() == LuaValue::kBoolean) {
        // Uses rowAt directly, so a row outside the table is ignored without the trace line that
        // beatRowAt writes.
        cDBRowBeats* beat = fBeatTable.getBeat(rowAt(iArguments, 1, fBeatTable.getRowCount()));
        if (beat != nullptr) beat->IsFavorite = booleanAt(iArguments, 2);
        return;
    }
    requireCount(iArguments, 3);
    const std::string& group = stringAt(iArguments, 1);
    const std::string& variant = stringAt(iArguments, 2);
    const bool flag = booleanAt(iArguments, 3);
    // The main variation's shown name stands for the whole group: passing it marks all rows of
    // that group, whatever their variant.
    for (cDBRowBeats& beat : fBeatTable.fRows)
        if (beat.Group == group && (variant == kMainVariation || beat.Variant == variant)) beat.IsFavorite = flag;
}

void cLuaGGUIWindow::procGetBeatsDBCategories(const tArgs&, tArgs& oResults) {
    std::set<std::string> distinct;
    for (const cDBRowBeats& beat : fBeatTable.fRows)
        if (!beat.Category.empty()) distinct.insert(beat.Category);
    std::vector<std::string> categories(distinct.begin(), distinct.end());
    const auto lower = [](std::string iText) {
        // The cast matters for bytes above 127: tolower is undefined for a negative char.
        for (char& c : iText) c = char(std::tolower(static_cast<unsigned char>(c)));
        return iText;
    };
    // The set has already put the names in byte order, and the stable sort keeps that order among
    // names differing only in case. "Rock" and "rock" both stay, with "Rock" first.
    std::stable_sort(categories.begin(), categories.end(),
                     [&lower](const std::string& iA, const std::string& iB) { return lower(iA) < lower(iB); });
    oResults.push_back(listOf(categories));
}

void cLuaGGUIWindow::procGetBeatsDBTimeSigns(const tArgs&, tArgs& oResults) {
    std::set<std::string> distinct;
    for (const cDBRowBeats& beat : fBeatTable.fRows)
        if (!beat.TimeSign.empty()) distinct.insert(beat.TimeSign);
    // The order is that of text, not of numbers, so "12/8" comes before "4/4".
    oResults.push_back(listOf({distinct.begin(), distinct.end()}));
}

void cLuaGGUIWindow::procGetBeatLibraries(const tArgs& iArguments, tArgs& oResults) {
    // A missing argument, or one other than "user", asks for the libraries of rows with a product
    // id; "user" asks for those of rows without one.
    const bool user = has(iArguments, 1) && stringAt(iArguments, 1) == kUserLibraries;
    std::set<std::string> distinct;
    for (const cDBRowBeats& beat : fBeatTable.fRows)
        if (beat.ProductId.empty() == user && !beat.Library.empty()) distinct.insert(beat.Library);
    oResults.push_back(listOf({distinct.begin(), distinct.end()}));
}
