// Sequence events for tests: one event from its time and bytes, and a list as text
// ("time:status data1 data2, ..." in hexadecimal bytes).
#pragma once

#include "MarzelMIDIUtils.h"

#include <cstdio>
#include <string>
#include <vector>

namespace MidiTest {

inline cTQSequencerEvent seqEvent(int32_t iTime, int iStatus, int iData1, int iData2) {
    return {iTime, static_cast<uint8_t>(iStatus), static_cast<uint8_t>(iData1), static_cast<uint8_t>(iData2), 0};
}

inline std::string sequenceText(const std::vector<cTQSequencerEvent>& iEvents) {
    std::string out;
    char item[40];
    for (const cTQSequencerEvent& e : iEvents) {
        std::snprintf(item, sizeof(item), "%s%d:%02X %02X %02X", out.empty() ? "" : ", ", e.fTime, e.fStatus, e.fData1,
                      e.fData2);
        out += item;
    }
    return out;
}

} // namespace MidiTest
