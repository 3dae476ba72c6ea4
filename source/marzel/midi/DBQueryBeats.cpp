/*
 * Reads a search from the model, runs it over the beat table and writes the ranked list back as
 * Lua text. doBeatsDBQuery drives it: readBeatsDBQuery fills a cDBQueryBeats, and the table's
 * doQuery calls filter on each row and sorts those that pass with compareForSort, which scores
 * them through getFuzzyVal. makeBeatsDBResultText then walks the table's fResult, so it has to run
 * after doQuery on the same table. The query object isn't changed while the search runs; the
 * results are kept in the table.
 */
#include "DBQueryBeats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "LogUtils.h"
#include "StringUtils.h"

namespace {

constexpr float kSwingLimit = 0.55f;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lowerCase(const std::string& iText) {
    std::string lower = iText;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether iText, taken in lower case, holds iWord (lower case already); no copy of iText.
bool containsLowered(const std::string& iText, const std::string& iWord) {
    if (iWord.size() > iText.size()) return false;
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // An empty word matches at the first start, even in an empty text, because no character has to
    // agree.
    for (size_t start = 0; start + iWord.size() <= iText.size(); ++start) {
        size_t i = 0;
        while (i < iWord.size() && lower(iText[start + i]) == iWord[i]) ++i;
        if (i == iWord.size()) return true;
    }
    return false;
}

// A model value as a whole number; NaN and values beyond 32 bits give 0 and the nearest end.
int32_t truncated(float iValue) {
    if (std::isnan(iValue)) return 0;
    // As a float this literal rounds up to 2147483648, so the test stops exactly the values the
    // cast could not hold. The next float below it, 2147483520, still goes through the cast.
    if (iValue >= 2147483647.0f) return INT32_MAX;
    if (iValue <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(iValue);
}

// Set bits, inline: without a popcount instruction in the target, std::popcount calls libgcc.
int bitCount(int32_t iValue) {
    uint32_t v = static_cast<uint32_t>(iValue);
    // Counts in growing fields: pairs, then nibbles, then bytes. For 1011 the pairs become 01 10
    // (1 and 2 bits), the nibble then holds 3, and the multiplication below adds the four byte
    // counts into the top byte, which the shift brings down.
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

// 1 for equal patterns, falling with the bits that differ; below 0 when they share little.
float patternSimilarity(int32_t iWanted, int32_t iRow) {
    // A row without hits is settled here, so the larger bit count used as divisor below is at
    // least 1. Wanted 1111 against row 0011 differs in 2 of 4 bits and gives 0.5; 0011 against
    // 1100 differs in 4 with a divisor of 2 and gives -1.
    if (iRow == 0) return iWanted == 0 ? 1.0f : 0.0f;
    const auto bits = bitCount;
    const int differing = bits(iRow ^ iWanted);
    return 1.0f - static_cast<float>(differing) / static_cast<float>(std::max(bits(iWanted), bits(iRow)));
}

// Gives the full weight while the distance is within iFloor, then falls in proportion to the
// distance. With weight 0.5 and floor 2, a tempo 1 away scores 0.5 and one 10 away scores 0.5 * 2
// / 10 = 0.1. The floor also keeps the divisor above zero on an exact match.
float closeness(float iWeight, float iWanted, float iValue, float iFloor) {
    return iWeight * iFloor / std::max(std::fabs(iWanted - iValue), iFloor);
}

// One matching rule is enough. A row with a ProductId is not found by its Library text, only by
// the rules that look at the id or the favorite mark, or by "All".
bool libraryPasses(const std::string& iLibrary, const cDBRowBeats& iRow) {
    if (iLibrary == "All") return true;
    if (iLibrary.compare(0, 4, "MQMP") == 0 && iRow.ProductId == iLibrary) return true;
    if (iRow.ProductId.empty() && iRow.Library == iLibrary) return true;
    if (iLibrary == "Favorites" && iRow.IsFavorite) return true;
    if (iLibrary == "User" && iRow.ProductId.empty() && iRow.Library != "Recording") return true;
    if (iLibrary == "Tavik" && !iRow.ProductId.empty()) return true;
    return false;
}

// Returns the position of iText in iNames, so the order of the lists passed in is the numbering
// that the filter compares with the row's type. A text that is not listed gives -1, which is
// different from the "NoData" entry at the end of a list.
int32_t kindFromText(const std::string& iText, std::initializer_list<const char*> iNames) {
    int32_t kind = 0;
    for (const char* name : iNames) {
        if (iText == name) return kind;
        ++kind;
    }
    return -1;
}

//==== model values ====

float readFloat(const Model::pStore& iStore, const std::string& iName, float iDefault) {
    return iStore->getFloat(Model::getOrCreate(iStore, iName.c_str(), iDefault, false));
}

// createObject empties an existing text object, so it is asked only for an absent one.
std::string readText(const Model::pStore& iStore, const std::string& iName) {
    int32_t id = iStore->nameToId(iName.c_str());
    if (id < 0) id = iStore->createObject(iName.c_str(), Model::kTypeString);
    std::string text;
    iStore->getString(id, text);
    return text;
}

// The sense is turned round: a switch that is on gives 0, and only that state lets filter and
// getFuzzyVal look at the pattern.
int32_t gridState(float iEnable) {
    return iEnable == 0.0f ? 2 : 0;
}

} // namespace

//==== the query ====

bool cDBQueryBeats::filter(const cDBRowBeats& iRow) const {
    // Each word must occur in Group or Variant, but different words may be found in different ones
    // of the two. Without words every row passes this step.
    for (const std::string& word : fWords)
        if (!containsLowered(iRow.Group, word) && !containsLowered(iRow.Variant, word)) return false;
    if (!libraryPasses(fLibrary, iRow)) return false;
    if (fCategory != "All" && fCategory != iRow.Category) return false;
    if (fTimeSign != "All" && fTimeSign != iRow.TimeSign) return false;
    if (!((fBeats && iRow.IsBeat) || (fFills && iRow.IsFill))) return false;
    // Both ends are excluded: at tempo 120 with range 15, rows at exactly 105 or 135 are dropped.
    if (fTempoEnable && !(fTempoMin < iRow.Tempo && iRow.Tempo < fTempoMax)) return false;
    if (fGridEnable) {
        // A wrong type rejects a row only when the row has hits for that instrument; a row with no
        // hits stays in and is left to the score. The value 3 means no type is asked for, and the
        // snare test below uses 2 for the same purpose.
        if (fHHGridState == 0 && fWantedHHType != 3 && fWantedHHType != iRow.HH_Type && iRow.HH_Vel != 0) return false;
        if (fSNGridState == 0 && fWantedSNType != 2 && fWantedSNType != iRow.SN_Type) return iRow.SN_Vel == 0;
    }
    return true;
}

// Adds up the parts whose wish is switched on, so a score has meaning only against other rows of
// the same query. With the default weights a tempo 4 away adds 0.5 * 2 / 4 = 0.25, while a kick
// pattern that is half alike adds 12 * 0.5 = 6. A pattern part can be negative and lower the sum.
float cDBQueryBeats::getFuzzyVal(const cDBRowBeats& iRow) const {
    float score = 0.0f;
    if (fTempoEnable) score += closeness(fWeightTempo, fTempo, iRow.Tempo, 2.0f);
    // Both feels reward the rows below the limit.
    if (fSwingMode == 1 && iRow.Swing <= kSwingLimit) score += fWeightStraight;
    if (fSwingMode == 2 && iRow.Swing < kSwingLimit) score += fWeightSwing;
    if (fIntensityEnable) score += closeness(fWeightIntensity, fWantedIntensity, iRow.Intensity, 0.05f);
    if (fComplexityEnable) score += closeness(fWeightComplexity, fWantedComplexity, iRow.Complexity, 0.05f);
    if (fGridEnable) {
        float patterns = 0.0f;
        if (fHHGridState == 0) patterns += fWeightHH * patternSimilarity(fHHGrid, iRow.HH_Vel);
        if (fSNGridState == 0) patterns += fWeightSN * patternSimilarity(fSNGrid, iRow.SN_Vel);
        if (fKKGridState == 0) patterns += fWeightKK * patternSimilarity(fKKGrid, iRow.KK_Vel);
        score += patterns;
    }
    return score;
}

bool cDBQueryBeats::compareForSort(const cDBRowBeats& iA, const cDBRowBeats& iB) const {
    // Without this, a row compared with itself would reach the trace below and be reported as its
    // own duplicate.
    if (&iA == &iB) return false;
    // NaN (from NaN weights) ranks as the lowest score, so the order stays a strict weak one.
    const auto rank = [this](const cDBRowBeats& iRow) {
        const float score = getFuzzyVal(iRow);
        return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
    };
    const float a = rank(iA);
    const float b = rank(iB);
    // Two rows with NaN scores both rank as minus infinity, compare equal here and are ordered by
    // their names.
    if (a != b) return a > b;
    if (const int group = iA.Group.compare(iB.Group); group != 0) return group < 0;
    if (const int variant = iA.Variant.compare(iB.Variant); variant != 0) return variant < 0;
    if (gLogUtilsTraceVerbose && iA.MidiMD5 == iB.MidiMD5 && iA.FileName == iB.FileName)
        Tavik::trace("Duplicate beat: %s %s", iA.Group.c_str(), iA.Variant.c_str());
    return &iA < &iB;  // rows live in one contiguous list: the earlier row first
}

//==== the search over the model ====

cDBQueryBeats readBeatsDBQuery(const Model::pStore& iStore, const std::string& iPrefix) {
    cDBQueryBeats query;
    const auto name = [&](const char* iName) { return iPrefix + iName; };
    query.fWeightTempo = readFloat(iStore, name("kWeightTempo"), 0.5f);
    query.fWeightStraight = readFloat(iStore, name("kWeightStraight"), 0.5f);
    query.fWeightSwing = readFloat(iStore, name("kWeightSwing"), 0.5f);
    query.fWeightIntensity = readFloat(iStore, name("kWeightIntensity"), 0.5f);
    query.fWeightComplexity = readFloat(iStore, name("kWeightComplexity"), 0.5f);
    query.fWeightHH = readFloat(iStore, name("kWeightHH"), 8.0f);
    query.fWeightSN = readFloat(iStore, name("kWeightSN"), 12.0f);
    query.fWeightKK = readFloat(iStore, name("kWeightKK"), 12.0f);
    readFloat(iStore, name("kManyResults"), 25.0f);    // read for the scripts; no effect here
    readFloat(iStore, name("kTooFewResults"), 8.0f);
    query.fTempo = readFloat(iStore, "HostTempo", 120.0f);
    query.fTempoRange = readFloat(iStore, name("Wanted_NearHostTempo"), 15.0f);
    // A range of 0 switches tempo off in the filter and in the score alike; otherwise the open
    // window would be empty and no row could pass.
    query.fTempoEnable = query.fTempoRange != 0.0f;
    query.fTempoMax = query.fTempo + query.fTempoRange;
    query.fTempoMin = query.fTempo - query.fTempoRange;
    readFloat(iStore, name("kMaxFromSameGroupWithManyResults"), 3.0f);
    query.fLibrary = readText(iStore, name("Wanted_Library"));
    query.fCategory = readText(iStore, name("Wanted_Category"));
    query.fTimeSign = readText(iStore, name("Wanted_TimeSign"));
    query.fBeats = readFloat(iStore, name("Wanted_Beats"), 0.0f) != 0.0f;
    query.fFills = readFloat(iStore, name("Wanted_Fills"), 0.0f) != 0.0f;
    query.fGridEnable = readFloat(iStore, name("Wanted_GridEnable"), 0.0f) != 0.0f;
    query.fWantedHHType = kindFromText(readText(iStore, name("Wanted_GridHHType")), {"HH", "OpenHH", "Ride", "NoData"});
    query.fHHGrid = truncated(readFloat(iStore, name("Wanted_GridHHVel"), 0.0f));
    query.fHHGridState = gridState(readFloat(iStore, name("Wanted_GridHHEnable"), 0.0f));
    query.fWantedSNType = kindFromText(readText(iStore, name("Wanted_GridSNType")), {"Snare", "SideStick", "NoData"});
    query.fSNGrid = truncated(readFloat(iStore, name("Wanted_GridSNVel"), 0.0f));
    query.fSNGridState = gridState(readFloat(iStore, name("Wanted_GridSNEnable"), 0.0f));
    query.fKKGrid = truncated(readFloat(iStore, name("Wanted_GridKKVel"), 0.0f));
    query.fKKGridState = gridState(readFloat(iStore, name("Wanted_GridKKEnable"), 0.0f));
    query.fComplexityEnable = readFloat(iStore, name("Wanted_ComplexityEnable"), 0.0f) != 0.0f;
    query.fWantedComplexity = readFloat(iStore, name("Wanted_ComplexityAmount"), 0.5f);
    query.fIntensityEnable = readFloat(iStore, name("Wanted_IntensityEnable"), 0.0f) != 0.0f;
    query.fWantedIntensity = readFloat(iStore, name("Wanted_IntensityAmount"), 0.5f);
    query.fSwingMode = kindFromText(readText(iStore, name("Wanted_Swing")), {"Any", "Straight", "Swing"});

    query.fWords.clear();
    // The text is lowered before it is split because containsLowered lowers only the row's side of
    // the comparison.
    splitString(query.fWords, lowerCase(readText(iStore, name("Wanted_Text"))), " ");
    // An empty pattern cancels the chosen type. With "Ride" chosen the type was read as 2, but
    // with no hits in the grid it becomes 3 and the filter stops testing it. This has to follow
    // the reads of both type and pattern.
    if (query.fHHGrid == 0) query.fWantedHHType = 3;
    if (query.fSNGrid == 0) query.fWantedSNType = 2;
    return query;
}

void appendLuaStringLiteralBody(std::string& ioOut, const std::string& iText) {
    for (char c : iText) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': ioOut += "\\\\"; break;
        case '"': ioOut += "\\\""; break;
        case '\n': ioOut += "\\n"; break;
        case '\r': ioOut += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                // Always three digits, because Lua reads up to three after the backslash: byte 1
                // followed by the character 2 must become \0012, as \12 would be read as a
                // newline. Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text whole.
                std::snprintf(escaped, sizeof(escaped), "\\%03u", static_cast<unsigned>(byte));
                ioOut += escaped;
            } else {
                ioOut += c;
            }
        }
    }
}

std::string makeBeatsDBResultText(const cDBTableBeats& iTable, bool iShowRowItself) {
    std::string text = "{\n";
    std::unordered_set<std::string_view> shownGroups;  // views of the rows' own texts
    const auto appendValue = [&text](const std::string& iValue, const char* iAfter) {
        text += '"';
        appendLuaStringLiteralBody(text, iValue);
        text += '"';
        text += iAfter;
    };
    for (int32_t row : iTable.fResult) {
        const cDBRowBeats* best = iTable.getBeat(row);
        // fResult is in ranking order, so the first row of a group is its best match and the later
        // ones are skipped. The set holds views, so the table's rows must not change while the
        // text is built.
        if (best == nullptr || !shownGroups.insert(best->Group).second) continue;
        // Only the row number may point to another variant; Category and Tempo below still come
        // from the best-ranked row. The tempo loses its fraction, so 119.9 is written as "119".
        const int32_t shown = iShowRowItself ? row : iTable.getMainVariant(row);
        text += "{ ";
        appendValue(best->Group, ", ");
        appendValue(std::to_string(shown), ", ");
        appendValue(best->Category, ", ");
        appendValue(std::to_string(truncated(best->Tempo)), " },\n");
    }
    text += "}";
    return text;
}

void doBeatsDBQuery(const Model::pStore& iStore, const std::string& iPrefix, cDBTableBeats& ioTable) {
    const cDBQueryBeats query = readBeatsDBQuery(iStore, iPrefix);
    ioTable.doQuery(query);
    // With the grid on, the entry names the row whose pattern matched best; with it off, the
    // group's main variant stands for the group.
    const std::string text = makeBeatsDBResultText(ioTable, query.fGridEnable);
    const std::string entriesName = iPrefix + "List_Entries";
    int32_t entries = iStore->nameToId(entriesName.c_str());
    if (entries < 0) entries = iStore->createObject(entriesName.c_str(), Model::kTypeString);
    iStore->setString(entries, text.data(), static_cast<int32_t>(text.size()));
    const int32_t count = Model::getOrCreate(iStore, (iPrefix + "List_EntryCount").c_str(), 0.0f, false);
    // The count can be larger than the number of list lines: five matching rows in two groups give
    // two lines and a count of 5.
    iStore->setFloat(count, static_cast<float>(ioTable.fResult.size()));
}
