// Building the groove library from MIDI files: the ".mid" files of a resource domain become
// groove rows, their texts from the file names ("Funk 01_V_Verse_C_Funk_G_.mid"), library and
// content pack from the first folder, analysis from the first bar and a fingerprint from the
// MIDI data. The user's own MIDI files (domain "extmidi") are first mapped onto the engine's
// drum map through their folder's key map "<folder>/<folder>.MQ2Map", a Lua table of
// "MAP_KeyMap_<key>" entries read by the data-only unserializeNoThrow, never run as code.
// Threads: the editor's message thread (the owner of the Lua state).
#pragma once

#include "CSVParser.h"
#include "DBTableBeats.h"
#include "LuaWithModel.h"
#include "MidiFilterMapping.h"
#include "Model.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The row texts and marks that a file's path gives.
struct cBeatFileNameFields {
    std::string FileName;  // the path with iNamesOnly, else the bare name with its extension
    std::string Group;
    std::string Variant;
    std::string Category;
    std::string Library;
    std::string ProductId;
    bool IsMainVariant = false;
    bool IsFill = false;
};

// iPath: the file's path within its domain, or its bare name with iNamesOnly (then no folder
// fields).
cBeatFileNameFields parseBeatFileName(const std::string& iPath, bool iNamesOnly);

// The time signature of a MIDI file as text: the numerator and the denominator (2 to the
// power of the stored power) in decimal, joined by "/" ("4/4", "6/8").
std::string midiTimeSignatureText(const cMidiFile& iFile);

// Scans the domain's ".mid" files and appends the new grooves to ioTable. iStrokeTable: the
// stroke-type table (CSV) for the key maps of "extmidi" files; iNamesOnly lists and loads files
// by bare name (flat) instead of by path. A file without events is skipped; a second file of
// the same name and data is left out. Resource and Lua failures propagate; rows added before
// them stay.
void buildBeatDB(const std::shared_ptr<Model::iStore>& iStore, const std::shared_ptr<iLuaWithModel>& iLua,
                 const std::string& iStrokeTable, cDBTableBeats& ioTable, const std::string& iDomain,
                 bool iNamesOnly);

// The settings of a key map's text, in the order of their key texts: (key index, value) of
// every "MAP_KeyMap" entry whose last three characters give an index 0 .. 127 and whose value
// is a finite number (truncated). False, with nothing added, when the text holds no table of
// data; a failure of the Lua call raises its Lua error. iKeyMapPath names the map in traces.
bool getKeyMapSettings(iLuaWithModel& iLua, const std::string& iText, const std::string& iKeyMapPath,
                       std::vector<std::pair<int, float>>& oSettings);

// Maps the first track of ioFile in place when the folder of iPath (in "extmidi") has a key
// map. ioFilters (one filter per key map) and ioKeyMapExists are the caller's caches for one
// scan. A key map that holds no data table leaves the file unmapped; entries other than
// "MAP_KeyMap" ones with a key index 0 .. 127 and a number are ignored (verbose trace).
void powerMapalize(CSVParser<char>* iStrokeTable, const std::string& iPath, cMidiFile& ioFile,
                   std::map<std::string, std::shared_ptr<pTQMidiFilterEdrummingandCustomMapping>>& ioFilters,
                   const std::shared_ptr<iLuaWithModel>& iLua, const std::shared_ptr<Model::iStore>& iStore,
                   std::map<std::string, bool>& ioKeyMapExists);
