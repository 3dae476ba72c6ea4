/*
 * Converts a MIDI file model to nested Lua tables and back. Both directions share one layout:
 * tempo, time signature and tick resolution at the top, then tracks numbered from 1, which hold
 * events numbered from 1. The status byte is split into channel and status on the way out and
 * joined again on the way in. Values from Lua are clamped or masked to the width of their field,
 * while a bad time signature divisor raises an error.
 */
#include "MidiLuaTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "LogUtils.h"
#include "MarzelMIDIUtils.h"

using Diluculum::LuaValue;
using Diluculum::LuaValueMap;

namespace {

constexpr const char* kInvalidDivisor = "LuaTableToMidiFile() Invalid Timesign Divisor";

// Deltas and paddings stay below 2^31, as the file model expects.
uint32_t ticksOf(const LuaValue& iValue) {
    // Clamped, not wrapped: -5 gives 0 and 3000000000 gives 2147483647.
    return static_cast<uint32_t>(std::clamp<int64_t>(iValue.asInteger(), 0, INT32_MAX));
}

int32_t int32Of(const LuaValue& iValue) {
    return static_cast<int32_t>(std::clamp<int64_t>(iValue.asInteger(), INT32_MIN, INT32_MAX));
}

uint8_t byteOf(const LuaValue& iValue) {
    // Keeps the low eight bits, so 300 becomes 44 and -1 becomes 255.
    return static_cast<uint8_t>(iValue.asInteger() & 0xFF);
}

} // namespace

// Replaces only the keys it writes; other entries already in ioTable stay.
void MidiFileToLuaTable(const cMidiFile& iFile, LuaValueMap& ioTable) {
    ioTable[LuaValue("tempo")] = LuaValue(static_cast<float>(midiTempoToBeatsPerMinute(iFile.fTempo)));

    LuaValueMap timeSignature;
    timeSignature[LuaValue(1)] = LuaValue(iFile.fTimeSigNumerator);
    // The model stores the power of two, scripts see the divisor itself: power 3 gives 8.
    timeSignature[LuaValue(2)] = LuaValue(std::ldexp(1.0, iFile.fTimeSigDenominatorPower));
    timeSignature[LuaValue(3)] = LuaValue(iFile.fClocksPerClick);
    timeSignature[LuaValue(4)] = LuaValue(iFile.fThirtySecondsPerQuarter);
    ioTable[LuaValue("timeSignature")] = LuaValue(timeSignature);
    ioTable[LuaValue("deltaTicksPerQuarterNote")] = LuaValue(static_cast<unsigned short>(iFile.fTicksPerQuarterNote));

    LuaValueMap tracks;
    int trackIndex = 0;
    for (const cMidiFileTrack& track : iFile.fTracks) {
        LuaValueMap events;
        int eventIndex = 0;
        for (const Model::cMidiFileEvent& event : track.fEvents) {
            LuaValueMap item;
            item[LuaValue("delta")] = LuaValue(static_cast<unsigned int>(static_cast<uint32_t>(event.fTime)));
            // The channel counts from 0: status byte 0x93 gives channel 3 and status 0x90 (144).
            item[LuaValue("channel")] = LuaValue(event.fStatus & 0x0F);
            item[LuaValue("status")] = LuaValue(event.fStatus & 0xF0);
            item[LuaValue("data1")] = LuaValue(static_cast<int>(event.fData1));
            item[LuaValue("data2")] = LuaValue(static_cast<int>(event.fData2));
            events[LuaValue(++eventIndex)] = LuaValue(item);
        }
        LuaValueMap entry;
        // The length is bounded by the field, so a name that fills it without a terminating zero
        // is not read past its end.
        entry[LuaValue("name")] = LuaValue(track.fName, strnlen(track.fName, sizeof(track.fName)));
        entry[LuaValue("endPadding")] = LuaValue(static_cast<unsigned int>(track.fEndPadding));
        entry[LuaValue("events")] = LuaValue(events);
        tracks[LuaValue(++trackIndex)] = LuaValue(entry);
    }
    ioTable[LuaValue("tracks")] = LuaValue(tracks);
}

// Fills oFile step by step, so an exception midway leaves it partly overwritten. Looking up a
// missing key with [] adds a nil entry to iTable, which is why it is not const.
void LuaTableToMidiFile(LuaValueMap& iTable, cMidiFile& oFile) {
    oFile.fTempo = midiBeatsPerMinuteToTempo(iTable[LuaValue("tempo")].asNumber(), false);

    LuaValueMap timeSignature = iTable[LuaValue("timeSignature")].asTable();
    oFile.fTimeSigNumerator = int32Of(timeSignature[LuaValue(1)]);
    const int64_t divisor = timeSignature[LuaValue(2)].asInteger();
    // Searches for the exponent: divisor 8 stops at 3, while 6, 0 or 512 run on to 9 and are
    // refused. The highest divisor accepted is 256.
    int32_t power = 0;
    while (power <= 8 && (int64_t(1) << power) != divisor) ++power;
    if (power > 8) MARZEL_THROW(std::runtime_error(kInvalidDivisor));
    oFile.fTimeSigDenominatorPower = power;
    oFile.fClocksPerClick = int32Of(timeSignature[LuaValue(3)]);
    oFile.fThirtySecondsPerQuarter = int32Of(timeSignature[LuaValue(4)]);
    oFile.fTicksPerQuarterNote = static_cast<uint16_t>(iTable[LuaValue("deltaTicksPerQuarterNote")].asInteger() & 0xFFFF);

    LuaValueMap tracks = iTable[LuaValue("tracks")].asTable();
    // The size counts keys, so tracks must be numbered 1 to n without gaps. Elements already in
    // oFile are reused, hence each field is assigned below.
    oFile.fTracks.resize(tracks.size());
    for (size_t t = 0; t < oFile.fTracks.size(); ++t) {
        cMidiFileTrack& track = oFile.fTracks[t];
        LuaValueMap entry = tracks[LuaValue(static_cast<int>(t + 1))].asTable();
        // The name field holds 127 characters; a longer name keeps its first 127.
        const std::string& name = entry[LuaValue("name")].asString();
        const size_t kept = std::min(name.size(), sizeof(track.fName) - 1);
        std::memcpy(track.fName, name.data(), kept);
        track.fName[kept] = 0;
        track.fEndPadding = ticksOf(entry[LuaValue("endPadding")]);

        LuaValueMap events = entry[LuaValue("events")].asTable();
        track.fEvents.resize(events.size());
        for (size_t e = 0; e < track.fEvents.size(); ++e) {
            LuaValueMap item = events[LuaValue(static_cast<int>(e + 1))].asTable();
            Model::cMidiFileEvent& event = track.fEvents[e];
            event.fTime = static_cast<int32_t>(ticksOf(item[LuaValue("delta")]));
            // Joins the two halves again: 0x90 and 3 give 0x93.
            event.fStatus = static_cast<uint8_t>(byteOf(item[LuaValue("status")]) | byteOf(item[LuaValue("channel")]));
            event.fData1 = byteOf(item[LuaValue("data1")]);
            event.fData2 = byteOf(item[LuaValue("data2")]);
        }
    }
}
