// The groove search: wishes read from the editor's model values (words, library, category,
// time signature, beats or fills, a tempo window, feel, complexity, intensity and hit
// patterns), a filter, a weighted similarity score and a ranking with fixed tie-breaks, and
// the ranked list, one entry per group, written back as text that scripts read as a Lua table.
// Threads: the editor's message thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DBTableBeats.h"
#include "Model.h"

class cDBQueryBeats final : public iDBQuery {
public:
    bool filter(const cDBRowBeats& iRow) const override;
    // Higher score first; a NaN score ranks after every other; then Group, Variant and
    // table position.
    bool compareForSort(const cDBRowBeats& iA, const cDBRowBeats& iB) const override;
    float getFuzzyVal(const cDBRowBeats& iRow) const;

    float fWeightTempo = 0.5f;
    float fWeightStraight = 0.5f;
    float fWeightSwing = 0.5f;
    float fWeightIntensity = 0.5f;
    float fWeightComplexity = 0.5f;
    float fWeightHH = 8.0f;
    float fWeightSN = 12.0f;
    float fWeightKK = 12.0f;
    float fTempo = 120.0f;
    float fTempoRange = 15.0f;
    float fTempoMax = 135.0f;
    float fTempoMin = 105.0f;
    std::string fLibrary;
    std::string fCategory;
    std::string fTimeSign;
    bool fBeats = false;
    bool fFills = false;
    bool fGridEnable = false;
    int32_t fWantedHHType = 3;
    int32_t fHHGrid = 0;
    int32_t fHHGridState = 2;  // 0 compared, 2 ignored
    int32_t fWantedSNType = 2;
    int32_t fSNGrid = 0;
    int32_t fSNGridState = 2;
    int32_t fKKGrid = 0;
    int32_t fKKGridState = 2;
    bool fComplexityEnable = false;
    float fWantedComplexity = 0.5f;
    bool fIntensityEnable = false;
    float fWantedIntensity = 0.5f;
    int32_t fSwingMode = 0;  // 0 any, 1 straight, 2 swing, -1 unknown
    bool fTempoEnable = true;
    std::vector<std::string> fWords;  // lower case; an empty word is found in every text
};

// Reads the wishes from the model values named iPrefix + name ("HostTempo" without the
// prefix), creating absent ones with their defaults.
cDBQueryBeats readBeatsDBQuery(const Model::pStore& iStore, const std::string& iPrefix);

// The result text: one line "{ "Group", "row", "Category", "Tempo" }," per group in ranking
// order between "{\n" and "}". Every text is a Lua string literal with its specials escaped,
// so a name cannot end its string early.
std::string makeBeatsDBResultText(const cDBTableBeats& iTable, bool iShowRowItself);

// Reads the wishes, searches the table and writes iPrefix + "List_Entries" (the result text)
// and iPrefix + "List_EntryCount" (the number of matching rows).
void doBeatsDBQuery(const Model::pStore& iStore, const std::string& iPrefix, cDBTableBeats& ioTable);

// Appends iText as the body of a double-quoted Lua string literal: \\, \", \n, \r, other
// control bytes and NUL as three-digit \ddd.
void appendLuaStringLiteralBody(std::string& ioOut, const std::string& iText);
