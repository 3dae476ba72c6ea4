/*
 * Keeps the beat rows in memory, answers queries over them and converts them to and from CSV text.
 * parseBeatDBCSV loads the matching files of a domain and passes their text to parseBeatDBCSVText,
 * which adds one row per data line through addBeat; writeMidiDbCSV goes the other way through
 * makeMidiDbCSVText and appendRow. Rows are known by their index, which the group map, fResult and
 * fInResult all share. doQuery fills the last two, and getMainVariant and isInResult answer from
 * the latest query.
 */
#include "DBTableBeats.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <locale.h>
#include <stdlib.h>

#include "CSVParser.h"
#include "LogUtils.h"
#include "MarzelGlobals.h"

namespace {

// Names and types fill the first two lines of a file, which the reader skips without checking.
// Their 22 columns must stay in the same order as eColumn and the cells appendRow writes.
constexpr const char* kHeaderNames =
    "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,IsBeat,IsFill,Swing,"
    "Complexity,Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,Reserved,MidiMD5,MidiData\n";
constexpr const char* kHeaderTypes =
    "string,string,string,bool,string,string,string,string,float,bool,bool,float,float,float,int,int,int,int,int,"
    "bool,string,string\n";
constexpr const char* kDatabaseName = "MidiDb.csv";
constexpr const char* kRecordingLibrary = "Recording";

// Columns of a data line.
enum eColumn {
    // The values are zero-based cell positions, so kFileName is 0, kTempo is 8 and kMidiData is
    // 21. A column put in the middle shifts all that follow and makes existing files read wrongly.
    kFileName, kGroup, kVariant, kIsMainVariant, kLibrary, kProductId, kCategory, kTimeSign, kTempo, kIsBeat,
    kIsFill, kSwing, kComplexity, kIntensity, kHHType, kSNType, kHHVel, kSNVel, kKKVel, kReserved, kMidiMD5,
    kMidiData
};

//==== writing: cells ====

// A text cell in double quotes; a quote inside is doubled, as the reader expects.
void appendQuoted(std::string& ioLine, const std::string& iText) {
    ioLine += '"';
    for (char c : iText) {
        // For example, 5" tom is written as "5"" tom".
        if (c == '"') ioLine += '"';
        ioLine += c;
    }
    ioLine += '"';
}

// A cell written bare when it can be, else quoted (a damaged cell read back from a file).
void appendBare(std::string& ioLine, const std::string& iText) {
    if (iText.find_first_of(",\"\r\n") == std::string::npos) ioLine += iText;
    else appendQuoted(ioLine, iText);
}

// rowFromCells takes only the exact text true as set, so the spelling here must not change.
void appendBool(std::string& ioLine, bool iValue) {
    ioLine += iValue ? "\"true\"" : "\"false\"";
}

// Six decimals as "%f" gives them in the C locale, whatever the process locale.
void appendFloat(std::string& ioLine, float iValue) {
    // A float in fixed form needs at most 39 digits before the point, so the buffer cannot run out
    // and the result code is not tested. std::to_chars writes no ending zero, hence the append up
    // to result.ptr.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(iValue),
                                      std::chars_format::fixed, 6);
    ioLine.append(buffer, result.ptr);
}

void appendInt(std::string& ioLine, int32_t iValue) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), iValue);
    ioLine.append(buffer, result.ptr);
}

void appendRow(std::string& ioText, const cDBRowBeats& iRow) {
    // The cells follow eColumn strictly from here to the end of the line; nothing else ties a
    // value to its column.
    for (const std::string* text : {&iRow.FileName, &iRow.Group, &iRow.Variant}) {
        appendQuoted(ioText, *text);
        ioText += ',';
    }
    appendBool(ioText, iRow.IsMainVariant);
    ioText += ',';
    for (const std::string* text : {&iRow.Library, &iRow.ProductId, &iRow.Category, &iRow.TimeSign}) {
        appendQuoted(ioText, *text);
        ioText += ',';
    }
    appendFloat(ioText, iRow.Tempo);
    ioText += ',';
    appendBool(ioText, iRow.IsBeat);
    ioText += ',';
    appendBool(ioText, iRow.IsFill);
    for (float value : {iRow.Swing, iRow.Complexity, iRow.Intensity}) {
        ioText += ',';
        appendFloat(ioText, value);
    }
    for (int32_t value : {iRow.HH_Type, iRow.SN_Type, iRow.HH_Vel, iRow.SN_Vel, iRow.KK_Vel}) {
        ioText += ',';
        appendInt(ioText, value);
    }
    // The Reserved column is written as a constant and not read back, but it must be there to keep
    // MidiMD5 and MidiData in their places.
    ioText += ",\"false\",";
    appendBare(ioText, iRow.MidiMD5);
    ioText += ',';
    // Text kept from a damaged cell goes before MidiData, which may hold only the part that could
    // be read. Saving MidiData instead would lose the rest of the cell.
    if (!iRow.fUnreadMidiText.empty()) {
        appendBare(ioText, iRow.fUnreadMidiText);
    } else {
        std::vector<char> hex;
        cMidiParserWriteTextMem stream(hex);
        iRow.MidiData.save(&stream, kMidiSaveAll, nullptr);
        ioText.append(hex.data(), hex.size());
    }
    ioText += '\n';
}

//==== reading: cells ====

// The start of a number as atof and atoi see it in the C locale: blanks, then a sign.
const char* numberStart(const std::string& iCell, bool& oPlus) {
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are passed over
    // here. A minus is left in place, since from_chars reads it itself.
    const char* p = iCell.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    oPlus = *p == '+';
    return oPlus ? p + 1 : p;
}

// atof in the C locale, whatever locale the host has set.
float readFloat(const std::string& iCell) {
    // Made once, on the first call, and kept for the life of the process. A host locale with a
    // decimal comma would otherwise read 97.5 as 97.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const double value = strtod_l(iCell.c_str(), nullptr, cLocale);
    // Converting a double beyond the float range is undefined in C++, so such values are turned
    // into infinity first. A cell without a number gives 0.
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

int32_t readInt(const std::string& iCell) {
    bool plus = false;
    const char* start = numberStart(iCell, plus);
    // For "+-5" the plus has already been skipped, and from_chars would go on to read -5; atoi
    // gives 0 for such a text.
    if (plus && *start == '-') return 0;
    int64_t value = 0;
    const auto result = std::from_chars(start, iCell.c_str() + iCell.size(), value);
    // On overflow from_chars leaves value untouched, so the sign character decides which end to
    // take. The clamp below then brings it into 32 bits: 3000000000 becomes 2147483647. Text after
    // the digits is ignored, so "12abc" gives 12.
    if (result.ec == std::errc::result_out_of_range) value = *start == '-' ? INT64_MIN : INT64_MAX;
    else if (result.ec != std::errc()) return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Two digits make one byte, so an odd length cannot be whole data.
bool isHexText(const std::string& iText) {
    if (iText.size() % 2 != 0) return false;
    return std::all_of(iText.begin(), iText.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// A line with no cells at all also counts as blank, since all_of is true for an empty range.
bool rowIsBlank(const CSVParser<char>::tRow& iCells) {
    return std::all_of(iCells.begin(), iCells.end(), [](const std::string& c) { return c.empty(); });
}

cDBRowBeats rowFromCells(const CSVParser<char>::tRow& iCells, const std::string& iSource, int32_t iLine) {
    static const std::string kEmpty;
    // A line with too few cells is accepted: the missing ones read as empty text, 0 or false.
    // kEmpty is static so that the returned reference stays valid.
    const auto cell = [&](int iColumn) -> const std::string& {
        return static_cast<size_t>(iColumn) < iCells.size() ? iCells[static_cast<size_t>(iColumn)] : kEmpty;
    };
    cDBRowBeats row;
    row.FileName = cell(kFileName);
    row.Group = cell(kGroup);
    row.Variant = cell(kVariant);
    row.IsMainVariant = cell(kIsMainVariant) == "true";
    row.Library = cell(kLibrary);
    row.ProductId = cell(kProductId);
    row.Category = cell(kCategory);
    row.TimeSign = cell(kTimeSign);
    row.Tempo = readFloat(cell(kTempo));
    row.IsBeat = cell(kIsBeat) == "true";
    row.IsFill = cell(kIsFill) == "true";
    row.Swing = readFloat(cell(kSwing));
    row.Complexity = readFloat(cell(kComplexity));
    row.Intensity = readFloat(cell(kIntensity));
    row.HH_Type = readInt(cell(kHHType));
    row.SN_Type = readInt(cell(kSNType));
    row.HH_Vel = readInt(cell(kHHVel));
    row.SN_Vel = readInt(cell(kSNVel));
    row.KK_Vel = readInt(cell(kKKVel));
    row.MidiMD5 = cell(kMidiMD5);
    const std::string& midi = cell(kMidiData);
    if (!midi.empty()) {
        cMidiParserReadTextMem stream(midi.c_str());
        const int loaded = row.MidiData.load(&stream);
        // Both tests are needed for the cell to count as whole: the load must succeed and the text
        // must be pure hex digits in pairs. If either fails, the row is still added, with its cell
        // text kept beside whatever was loaded.
        if (loaded != cMidiFile::kLoadOk || !isHexText(midi)) {
            // The row keeps what could be read, and the cell is written back as it stood.
            row.fUnreadMidiText = midi;
            if (gLogUtilsTraceVerbose)
                Tavik::trace("Midi db %s, row %d: damaged MidiData kept as it stands (%s %s)", iSource.c_str(),
                             static_cast<int>(iLine), row.Group.c_str(), row.Variant.c_str());
        }
    }
    return row;
}

} // namespace

//==== the table ====

cDBRowBeats* cDBTableBeats::getBeat(int32_t iRow) {
    // An index outside the table gives a null pointer, which callers must test. Don't hold the
    // pointer across addBeat, because push_back may move the rows.
    if (iRow < 0 || iRow >= getRowCount()) return nullptr;
    return &fRows[static_cast<size_t>(iRow)];
}

const cDBRowBeats* cDBTableBeats::getBeat(int32_t iRow) const {
    if (iRow < 0 || iRow >= getRowCount()) return nullptr;
    return &fRows[static_cast<size_t>(iRow)];
}

int32_t cDBTableBeats::addBeat(const cDBRowBeats& iRow) {
    fRows.push_back(iRow);
    const int32_t row = getRowCount() - 1;
    // Appending keeps each group's list in ascending row order, the same order rebuildGroupMap
    // produces. A changed Group text is not noticed here and needs a rebuild.
    if (fUseGroupMap) fGroupMap[iRow.Group].push_back(row);
    return row;
}

void cDBTableBeats::rebuildGroupMap() {
    if (!fUseGroupMap) return;
    fGroupMap.clear();
    for (int32_t row = 0; row < getRowCount(); ++row) fGroupMap[fRows[static_cast<size_t>(row)].Group].push_back(row);
}

void cDBTableBeats::getVariants(std::vector<int32_t>& oRows, int32_t iRow) const {
    const cDBRowBeats* row = getBeat(iRow);
    if (row == nullptr) return;
    // Variants share both Group and ProductId, so equally named groups of two products stay apart.
    // The row itself is among them, and oRows is added to, not cleared. Without a group map
    // nothing is found.
    const auto group = fGroupMap.find(row->Group);
    if (group == fGroupMap.end()) return;
    for (int32_t variant : group->second)
        if (fRows[static_cast<size_t>(variant)].ProductId == row->ProductId) oRows.push_back(variant);
}

void cDBTableBeats::getVariants(int32_t iRow, std::vector<std::pair<int32_t, bool>>& oRows) const {
    std::vector<int32_t> variants;
    getVariants(variants, iRow);
    for (int32_t variant : variants) oRows.emplace_back(variant, isInResult(variant));
}

bool cDBTableBeats::isInResult(int32_t iRow) const {
    // The size test matters for rows added after the latest query: they have no mark yet and count
    // as not in the result.
    return iRow >= 0 && static_cast<size_t>(iRow) < fInResult.size() && fInResult[static_cast<size_t>(iRow)] != 0;
}

int32_t cDBTableBeats::getMainVariant(int32_t iRow) const {
    if (getBeat(iRow) == nullptr) return -1;
    std::vector<int32_t> variants;
    getVariants(variants, iRow);
    if (variants.empty()) return iRow;
    // Only the first variant marked as main is considered; if the query left it out, the loop ends
    // and the choice goes by Variant text. With variants A, B (main) and C where only A and C
    // matched, the answer is A.
    for (int32_t variant : variants) {
        if (!fRows[static_cast<size_t>(variant)].IsMainVariant) continue;
        if (isInResult(variant)) return variant;
        break;
    }
    // Stable, so that equal Variant texts keep row order and the answer does not depend on
    // the sort's implementation.
    std::stable_sort(variants.begin(), variants.end(), [this](int32_t iA, int32_t iB) {
        return fRows[static_cast<size_t>(iA)].Variant < fRows[static_cast<size_t>(iB)].Variant;
    });
    for (int32_t variant : variants)
        if (isInResult(variant)) return variant;
    // None of the variants is in the result, so the first by Variant text stands for the group.
    return variants.front();
}

void cDBTableBeats::doQuery(const iDBQuery& iQuery) {
    fResult.clear();
    fInResult.resize(fRows.size());
    for (int32_t row = 0; row < getRowCount(); ++row)
        if (iQuery.filter(fRows[static_cast<size_t>(row)])) fResult.push_back(row);
    // std::sort does not keep the order of equal elements, so a fixed ranking depends on the
    // query's comparison deciding every tie. The comparison must also be a strict weak order, or
    // the sort's behaviour is undefined.
    std::sort(fResult.begin(), fResult.end(), [&](int32_t iA, int32_t iB) {
        return iQuery.compareForSort(fRows[static_cast<size_t>(iA)], fRows[static_cast<size_t>(iB)]);
    });
    // resize keeps the marks of the previous query, so they are all cleared before the new rows
    // are marked.
    std::fill(fInResult.begin(), fInResult.end(), uint8_t(0));
    for (int32_t row : fResult) fInResult[static_cast<size_t>(row)] = 1;
}

std::string cDBTableBeats::makeMidiDbCSVText(bool iWithHeader) const {
    std::string text;
    if (iWithHeader) {
        text += kHeaderNames;
        text += kHeaderTypes;
    }
    for (const cDBRowBeats& row : fRows) {
        // Recordings that belong to no product stay in memory only and are left out of the written
        // text.
        if (row.ProductId.empty() && row.Library == kRecordingLibrary) continue;
        appendRow(text, row);
    }
    return text;
}

void cDBTableBeats::writeMidiDbCSV(const std::string& iDomain, const std::string& iPath, bool iAppend) const {
    const pMarzelGlobals globals = getMarzelGlobals();
    // The header is left out only when an existing file is being extended. Appending to an absent
    // file still writes it, because the reader skips the first two lines of every file.
    const bool appendToFile = iAppend && globals->resourceExists(iDomain.c_str(), iPath.c_str(), true);
    if (!appendToFile && gLogUtilsTraceVerbose)
        Tavik::trace("%s in %s does not exist, creating header...", iPath.c_str(), iDomain.c_str());
    globals->saveTextResource(iDomain.c_str(), iPath.c_str(), true, makeMidiDbCSVText(!appendToFile), iAppend);
    if (gLogUtilsTraceVerbose) Tavik::trace("Done updating Midi db.");
}

//==== reading the files ====

void parseBeatDBCSVText(cDBTableBeats& ioTable, const std::string& iText, const std::string& iSource) {
    const CSVParser<char> parser(iText.data(), static_cast<int64_t>(iText.size()), ',', '"', '\r', '\n');
    // Starts behind the two header lines; a text with fewer lines adds nothing. The number passed
    // on below is line + 1, so that traces count from 1.
    for (int32_t line = 2; line < parser.GetRowCount(); ++line) {
        const CSVParser<char>::tRow& cells = parser.fRows[static_cast<size_t>(line)];
        if (rowIsBlank(cells)) continue;
        ioTable.addBeat(rowFromCells(cells, iSource, line + 1));
    }
}

void parseBeatDBCSV(cDBTableBeats& ioTable, const std::string& iDomain) {
    const pMarzelGlobals globals = getMarzelGlobals();
    std::vector<std::string> names;
    globals->getFlatFileList(iDomain.c_str(), "csv", true, false, false, names);
    for (const std::string& name : names) {
        // Any name that contains the database name is taken, not just an exact match. Rows from
        // several files are added one after another to what the table already holds.
        if (name.find(kDatabaseName) == std::string::npos) continue;
        if (gLogUtilsTraceVerbose) Tavik::trace("Starting midi db parsing in %s...", iDomain.c_str());
        std::string text;
        globals->getTextResource(iDomain.c_str(), name.c_str(), true, text, false);
        parseBeatDBCSVText(ioTable, text, name);
    }
    if (gLogUtilsTraceVerbose) Tavik::trace("Finished parsing midi db!");
}
