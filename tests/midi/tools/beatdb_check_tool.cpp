// Command-line side of the groove import check against coreutils' md5sum and mido:
//   beatdb_check_tool STROKES OUT   scans the user's MIDI folder ("extmidi", under the XDG
//                                   folders of the environment) with the stroke-type table in
//                                   the file STROKES and writes one line per groove row into
//                                   OUT: the file's path in the folder, its MidiMD5, the MIDI
//                                   text of the file as loaded, and the MIDI text of the row's
//                                   (possibly mapped) MIDI data, separated by tabs.
#include "LuaWithModel.h"
#include "MarzelGUIUtilsBeatDB.h"
#include "MarzelGlobals.h"
#include "MidiFileResource.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string midiText(const cMidiFile& iFile) {
    std::vector<char> text;
    cMidiParserWriteTextMem stream(text);
    iFile.save(&stream, kMidiSaveAll, nullptr);
    return std::string(text.begin(), text.end());
}

} // namespace

int main(int iArgc, char** iArgv) {
    if (iArgc != 3) {
        std::fprintf(stderr, "usage: beatdb_check_tool STROKES OUT\n");
        return 2;
    }
    std::ostringstream strokes;
    strokes << std::ifstream(iArgv[1], std::ios::binary).rdbuf();
    Model::pStore store = ModelStore_createInstance(4096);
    pLuaWithModel lua = LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true);
    cDBTableBeats table(false);
    buildBeatDB(store, lua, strokes.str(), table, "extmidi", false);
    // A row keeps only the file's name; the names here are unique, so the listing gives the path.
    std::vector<std::string> paths;
    getMarzelGlobals()->getFlatFileList("extmidi", "mid", false, false, false, paths);
    std::ofstream out(iArgv[2], std::ios::binary);
    for (const cDBRowBeats& row : table.fRows) {
        std::string path = row.FileName;
        for (const std::string& p : paths)
            if (p == row.FileName || (p.size() > row.FileName.size() && p.ends_with("/" + row.FileName))) path = p;
        out << path << '\t' << row.MidiMD5 << '\t' << midiText(LoadMidiFile("extmidi", path.c_str(), false)) << '\t'
            << midiText(row.MidiData) << '\n';
    }
    return 0;
}
