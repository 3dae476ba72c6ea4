// Command-line side of the groove database check against Python's csv module and mido:
//   mididb_check_tool NAMES OUT   writes the "MidiDb.csv" text of one row per line of NAMES
//                                 (group and variant as hexadecimal bytes, one blank between)
//                                 into OUT, in the locale that the environment names, and
//                                 prints that locale's decimal point. Row i holds the groove
//                                 of notes 36 + i (tick 0), 42 (tick 480) and 38 (tick 960),
//                                 velocities 100, 64 and 127, at 960 ticks per quarter note,
//                                 and the tempo 120 + i / 4.
#include "DBTableBeats.h"
#include "../MidiTestBytes.h"

#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string fromHex(const std::string& iHex) {
    std::string out;
    for (size_t i = 0; i + 1 < iHex.size(); i += 2) out += static_cast<char>(std::stoi(iHex.substr(i, 2), nullptr, 16));
    return out;
}

cMidiFile groove(int iIndex) {
    using MidiTest::event;
    cMidiFile file;
    cMidiFileTrack track;
    track.fEvents = {event(0, 0x99, 36 + iIndex, 100), event(480, 0x99, 42, 64), event(480, 0x99, 38, 127)};
    file.fTracks.push_back(track);
    return file;
}

} // namespace

int main(int iArgc, char** iArgv) {
    if (iArgc != 3) {
        std::fprintf(stderr, "usage: mididb_check_tool NAMES OUT\n");
        return 2;
    }
    std::setlocale(LC_ALL, "");  // as a host may do
    std::printf("decimal point %s\n", std::localeconv()->decimal_point);
    std::ifstream names(iArgv[1]);
    cDBTableBeats table;
    std::string line;
    while (std::getline(names, line)) {
        std::istringstream fields(line);
        std::string group, variant;
        fields >> group >> variant;
        cDBRowBeats row;
        const int index = table.getRowCount();
        row.Group = fromHex(group);
        row.Variant = fromHex(variant);
        row.FileName = row.Group + "_V_" + row.Variant + ".mid";
        row.Library = "Check";
        row.Tempo = 120.0f + static_cast<float>(index) / 4.0f;
        row.Swing = 0.5833333f;
        row.MidiData = groove(index);
        table.addBeat(row);
    }
    std::ofstream(iArgv[2], std::ios::binary) << table.makeMidiDbCSVText(true);
    return 0;
}
