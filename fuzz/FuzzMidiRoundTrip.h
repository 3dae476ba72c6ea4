// Shared check of the MIDI fuzz targets: a loaded file saved and loaded again keeps its
// channel events and timing, as the writer's rules (running sums of skipped events, 7-bit
// data, deltas of at most four bytes) define them.
#pragma once

#include "MidiFile.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace FuzzMidi {

struct cExpectedTrack {
    std::vector<Model::cMidiFileEvent> fEvents;
    uint32_t fEndPadding = 0;
};

inline cExpectedTrack expectedAfterSave(const cMidiFileTrack& iTrack) {
    cExpectedTrack out;
    uint64_t sum = 0;
    for (const Model::cMidiFileEvent& event : iTrack.fEvents) {
        sum += static_cast<uint32_t>(event.fTime);
        if (event.fStatus < 0x80 || event.fStatus >= 0xF0) continue;
        Model::cMidiFileEvent e = event;
        e.fTime = static_cast<int32_t>(std::min<uint64_t>(sum, cMidiFile::kMaxVariableLength));
        e.fData1 &= 0x7F;
        const int type = e.fStatus & 0xF0;
        e.fData2 = (type == 0xC0 || type == 0xD0) ? 0 : (e.fData2 & 0x7F);
        if (type == 0x90 && e.fData2 == 0) e.fStatus = static_cast<uint8_t>(0x80 | (e.fStatus & 0x0F));
        out.fEvents.push_back(e);
        sum = 0;
    }
    out.fEndPadding = static_cast<uint32_t>(std::min<uint64_t>(sum + iTrack.fEndPadding, cMidiFile::kMaxVariableLength));
    return out;
}

// Saves iFile through iStream's kind of writer, reads it back with iLoad and aborts on any
// difference in channel events or timing.
template <typename Load>
void checkRoundTrip(const cMidiFile& iFile, Load iLoad) {
    cMidiFile again;
    if (iLoad(iFile, again) != cMidiFile::kLoadOk) std::abort();
    if (again.fTracks.size() != iFile.fTracks.size()) std::abort();
    if (again.fTicksPerQuarterNote != iFile.fTicksPerQuarterNote) std::abort();
    for (size_t t = 0; t < iFile.fTracks.size(); ++t) {
        const cExpectedTrack expected = expectedAfterSave(iFile.fTracks[t]);
        const cMidiFileTrack& got = again.fTracks[t];
        if (got.fEvents.size() != expected.fEvents.size() || got.fEndPadding != expected.fEndPadding) std::abort();
        for (size_t i = 0; i < got.fEvents.size(); ++i) {
            const Model::cMidiFileEvent& a = got.fEvents[i];
            const Model::cMidiFileEvent& b = expected.fEvents[i];
            if (a.fTime != b.fTime || a.fStatus != b.fStatus || a.fData1 != b.fData1 || a.fData2 != b.fData2)
                std::abort();
        }
    }
}

} // namespace FuzzMidi
