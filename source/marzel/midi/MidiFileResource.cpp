#include "MidiFileResource.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "MarzelGlobals.h"

cMidiFile LoadMidiFile(const char* iDomain, const char* iPath, bool iFlat) {
    cMidiFile file;
    std::vector<uint8_t> bytes;
    getMarzelGlobals()->getRawResource(iDomain, iPath, iFlat, bytes, false);
    // A stream counts in int: a larger resource is read no further than that.
    const int size = static_cast<int>(std::min<size_t>(bytes.size(), std::numeric_limits<int>::max()));
    if (size > 0) {
        cMidiParserReadStreamMem stream(size, bytes.data());
        if (file.load(&stream) == cMidiFile::kLoadOk && file.fTracks.size() > 1) file.convertToFormat0(0xFFFF, false);
    }
    return file;
}
