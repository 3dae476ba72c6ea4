// Standard MIDI File reader on arbitrary bytes. A file that loads is saved and loaded again
// and must keep its channel events and timing.
#include "FuzzMidiRoundTrip.h"

#include <cstdint>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize > static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
    cMidiFile file;
    cMidiParserReadStreamMem stream(static_cast<int>(iSize), iData);
    if (file.load(&stream) != cMidiFile::kLoadOk) return 0;
    FuzzMidi::checkRoundTrip(file, [](const cMidiFile& iFile, cMidiFile& oAgain) {
        std::vector<unsigned char> bytes;
        cMidiParserWriteStreamMem out(bytes);
        iFile.save(&out, kMidiSaveAll, nullptr);
        cMidiParserReadStreamMem in(static_cast<int>(bytes.size()), bytes.data());
        return oAgain.load(&in);
    });
    cMidiFile merged = file;
    merged.convertToFormat0(0xFFFF, true);
    merged.containsAnyNoteOns();
    return 0;
}
