// The groove library: one-bar drum grooves with their texts, analysis values and MIDI file,
// a group index for the variants of a groove, the current search result, and the groove
// database files "MidiDb.csv" read from and written to the resource domains.
// Threads: the editor's message thread only; no locking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MidiFile.h"

// One groove; a plain value copied whole (texts and MIDI file included).
struct cDBRowBeats {
    std::string FileName;
    std::string Group;      // every variant of one groove shares it
    std::string Variant;
    bool IsMainVariant = false;
    std::string Library;    // "Recording" marks the user's own recordings
    std::string ProductId;  // a content pack's identifier ("MQMP…"); empty for the user's grooves
    std::string Category;
    std::string TimeSign;   // "4/4"
    float Tempo = 0.0f;     // beats per minute
    bool IsBeat = false;
    bool IsFill = false;
    float Swing = 0.0f;     // 0.5 for straight timing
    float Complexity = 0.0f;
    float Intensity = 0.0f;
    int32_t HH_Type = 0;    // 0 hi-hat, 1 open hi-hat, 2 ride, 3 no data, -1 unknown
    int32_t SN_Type = 0;    // 0 snare, 1 side stick, 2 no data, -1 unknown
    int32_t HH_Vel = 0;     // 24-bit hit patterns (cMidiAnalyzeBeat::getBitGrid)
    int32_t SN_Vel = 0;
    int32_t KK_Vel = 0;
    bool IsFavorite = false;  // never written to the file
    cMidiFile MidiData;
    std::string MidiMD5;    // 32 lower-case hexadecimal digits of the MIDI text's digest
    // The MIDI cell as read when its MIDI file could not be read whole: written back as it
    // stood, so that a damaged groove is not replaced by the part that could be read.
    std::string fUnreadMidiText;
};

// A search run by cDBTableBeats::doQuery.
class iDBQuery {
public:
    virtual bool filter(const cDBRowBeats& iRow) const = 0;
    // true when iA ranks before iB; a strict weak order.
    virtual bool compareForSort(const cDBRowBeats& iA, const cDBRowBeats& iB) const = 0;

protected:
    ~iDBQuery() = default;
};

class cDBTableBeats {
public:
    explicit cDBTableBeats(bool iUseGroupMap = true) : fUseGroupMap(iUseGroupMap) {}

    int32_t getRowCount() const { return static_cast<int32_t>(fRows.size()); }
    // The row, or null for a row number outside the table.
    cDBRowBeats* getBeat(int32_t iRow);
    const cDBRowBeats* getBeat(int32_t iRow) const;
    // Appends a copy and returns its row number; the search result is not touched.
    int32_t addBeat(const cDBRowBeats& iRow);
    // Enters every row anew in the group index (after rows were removed).
    void rebuildGroupMap();
    // Appends the row numbers of the row's group that share its ProductId, in row order.
    void getVariants(std::vector<int32_t>& oRows, int32_t iRow) const;
    // The same variants, each with whether it is in the current search result.
    void getVariants(int32_t iRow, std::vector<std::pair<int32_t, bool>>& oRows) const;
    // The row to show for the row's group: the main variant when it is in the result, else
    // the first in-result variant by Variant text, else the first by Variant text; the row
    // itself when it has no variant list; -1 for a row outside the table.
    int32_t getMainVariant(int32_t iRow) const;
    bool isInResult(int32_t iRow) const;
    // Replaces the current result by the rows the query accepts, in its ranking order.
    void doQuery(const iDBQuery& iQuery);
    // Writes the table as "MidiDb.csv" text into the flat resource (domain, path): appended to
    // an existing file with iAppend, else replacing it whole through an exchanging file.
    // Recordings of the user (no ProductId, Library "Recording") are left out.
    void writeMidiDbCSV(const std::string& iDomain, const std::string& iPath, bool iAppend) const;
    // The file's text for the rows (both header lines first when iWithHeader).
    std::string makeMidiDbCSVText(bool iWithHeader) const;

    std::vector<cDBRowBeats> fRows;
    std::vector<int32_t> fResult;  // row numbers in ranking order
    std::vector<uint8_t> fInResult;  // 1 per row in the result; may be shorter than fRows
    bool fUseGroupMap = true;
    std::map<std::string, std::vector<int32_t>> fGroupMap;  // Group -> ascending row numbers
};

// Appends the rows of every "MidiDb.csv" file of the domain (any csv file whose name holds
// that text) to the table. Resource failures propagate; rows added before them stay.
void parseBeatDBCSV(cDBTableBeats& ioTable, const std::string& iDomain);
// Appends the rows of one file's text; iSource names it in warnings.
void parseBeatDBCSVText(cDBTableBeats& ioTable, const std::string& iText, const std::string& iSource);
