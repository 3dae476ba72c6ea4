// MIDI text reader on arbitrary bytes taken as a zero-terminated text. A text that loads is
// written as text again and must keep its channel events and timing.
#include "FuzzMidiRoundTrip.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    std::vector<char> text(iData, iData + iSize);
    text.push_back(0);

    cMidiParserReadTextMem probe(text.data());
    for (int i = 0; i < probe.getsize() + 2; ++i) {
        if (probe.peekc() != probe.getc()) std::abort();
    }

    cMidiFile file;
    cMidiParserReadTextMem stream(text.data());
    if (file.load(&stream) != cMidiFile::kLoadOk) return 0;
    FuzzMidi::checkRoundTrip(file, [](const cMidiFile& iFile, cMidiFile& oAgain) {
        std::vector<char> written;
        cMidiParserWriteTextMem out(written);
        iFile.save(&out, kMidiSaveAll, nullptr);
        written.push_back(0);
        cMidiParserReadTextMem in(written.data());
        return oAgain.load(&in);
    });
    return 0;
}
