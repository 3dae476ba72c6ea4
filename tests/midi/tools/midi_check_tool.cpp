// Command-line side of the checks against other MIDI tools:
//   midi_check_tool read FILE         loads FILE, merges its tracks and lists the channel
//                                     events as "time status data1 data2" (absolute ticks)
//   midi_check_tool write SEED FILE   saves a seeded random file of 1 to 8 tracks and lists
//                                     its channel events as "track time status data1 data2"
#include "MidiFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

int readFile(const char* iPath) {
    std::ifstream in(iPath, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cMidiFile file;
    cMidiParserReadStreamMem stream(static_cast<int>(bytes.size()), bytes.data());
    const int result = file.load(&stream);
    std::printf("result %d tracks %zu division %d\n", result, file.fTracks.size(), file.fTicksPerQuarterNote);
    if (result != 0) return 1;
    file.convertToFormat0(0xFFFF, false);
    uint64_t time = 0;
    for (const cMidiFileTrack& track : file.fTracks) {
        for (const Model::cMidiFileEvent& e : track.fEvents) {
            time += static_cast<uint32_t>(e.fTime);
            std::printf("%llu %d %d %d\n", static_cast<unsigned long long>(time), e.fStatus, e.fData1, e.fData2);
        }
    }
    return 0;
}

int writeFile(unsigned iSeed, const char* iPath) {
    std::mt19937 random(iSeed);
    const auto pick = [&](int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(random); };
    cMidiFile file;
    file.fTicksPerQuarterNote = static_cast<uint16_t>(pick(96, 960));
    file.fTempo = pick(200000, 1000000);
    file.fTracks.resize(static_cast<size_t>(pick(1, 8)));
    static const int kTypes[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    for (size_t t = 0; t < file.fTracks.size(); ++t) {
        cMidiFileTrack& track = file.fTracks[t];
        std::snprintf(track.fName, sizeof(track.fName), "track %zu", t);
        const int count = pick(0, 40);
        for (int i = 0; i < count; ++i) {
            Model::cMidiFileEvent e;
            e.fTime = pick(0, 9) == 0 ? pick(0, 200000) : pick(0, 500);
            const int type = kTypes[pick(0, 6)];
            e.fStatus = static_cast<uint8_t>(type | pick(0, 15));
            e.fData1 = static_cast<uint8_t>(pick(0, 127));
            e.fData2 = (type == 0xC0 || type == 0xD0) ? 0 : static_cast<uint8_t>(pick(type == 0x90 ? 1 : 0, 127));
            track.fEvents.push_back(e);
        }
        track.fEndPadding = static_cast<uint32_t>(pick(0, 2000));
    }
    std::vector<unsigned char> bytes;
    cMidiParserWriteStreamMem out(bytes);
    file.save(&out, kMidiSaveAll, nullptr);
    std::ofstream(iPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    for (size_t t = 0; t < file.fTracks.size(); ++t) {
        uint64_t time = 0;
        for (const Model::cMidiFileEvent& e : file.fTracks[t].fEvents) {
            time += static_cast<uint32_t>(e.fTime);
            std::printf("%zu %llu %d %d %d\n", t, static_cast<unsigned long long>(time), e.fStatus, e.fData1, e.fData2);
        }
    }
    return 0;
}

} // namespace

int main(int iArgc, char** iArgv) {
    if (iArgc == 3 && std::strcmp(iArgv[1], "read") == 0) return readFile(iArgv[2]);
    if (iArgc == 4 && std::strcmp(iArgv[1], "write") == 0)
        return writeFile(static_cast<unsigned>(std::strtoul(iArgv[2], nullptr, 10)), iArgv[3]);
    std::fprintf(stderr, "usage: midi_check_tool read FILE | write SEED FILE\n");
    return 2;
}
