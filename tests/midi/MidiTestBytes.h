// Small builders for MIDI test data: bytes from spaced hex, whole files around track bodies,
// loading and saving through the memory streams.
#pragma once

#include "MidiFile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace MidiTest {

using Bytes = std::vector<unsigned char>;

// Any character that is not a hex digit is skipped, even between the two digits of a byte, so "9
// 0" reads as 0x90. A single digit left at the end is dropped.
inline Bytes hex(const std::string& iText) {
    Bytes out;
    int high = -1;
    for (char c : iText) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (high < 0) high = v;
        else { out.push_back(static_cast<unsigned char>(high * 16 + v)); high = -1; }
    }
    return out;
}

// The 14 header bytes, numbers high byte first. The track count is written as given and not
// compared with the chunks that follow.
inline Bytes header(int iTracks, int iDivision = 960, int iFormat = 1) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, static_cast<unsigned char>(iFormat >> 8), static_cast<unsigned char>(iFormat),
            static_cast<unsigned char>(iTracks >> 8), static_cast<unsigned char>(iTracks),
            static_cast<unsigned char>(iDivision >> 8), static_cast<unsigned char>(iDivision)};
}

// The length comes from the body: 300 bytes give 0, 0, 1, 44. No end-of-track event is added, so a
// body that needs one must contain it.
inline Bytes chunk(const Bytes& iBody) {
    const uint32_t n = static_cast<uint32_t>(iBody.size());
    Bytes out = {'M', 'T', 'r', 'k', static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    out.insert(out.end(), iBody.begin(), iBody.end());
    return out;
}

// A file of one chunk per body, the body in spaced hex.
inline Bytes smf(const std::vector<std::string>& iBodies, int iDivision = 960) {
    // Two or more bodies make format 1; one body, or none, makes format 0.
    Bytes out = header(static_cast<int>(iBodies.size()), iDivision, iBodies.size() > 1 ? 1 : 0);
    for (const std::string& body : iBodies) {
        const Bytes c = chunk(hex(body));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// Passes on the result of cMidiFile::load unchanged, so a test can check failures too.
inline int load(cMidiFile& oFile, const Bytes& iBytes) {
    cMidiParserReadStreamMem stream(static_cast<int>(iBytes.size()), iBytes.data());
    return oFile.load(&stream);
}

// The stream appends to the vector it was given, which is why the result is read from there.
inline Bytes save(const cMidiFile& iFile, unsigned iFlags = 0, const char* iText = nullptr) {
    Bytes out;
    cMidiParserWriteStreamMem stream(out);
    iFile.save(&stream, static_cast<eTQMidiSaveFlags>(iFlags), iText);
    return out;
}

// Values are cut to their low 8 bits: a status of 0x190 becomes 0x90.
inline Model::cMidiFileEvent event(int32_t iDelta, int iStatus, int iData1, int iData2) {
    Model::cMidiFileEvent e;
    e.fTime = iDelta;
    e.fStatus = static_cast<uint8_t>(iStatus);
    e.fData1 = static_cast<uint8_t>(iData1);
    e.fData2 = static_cast<uint8_t>(iData2);
    return e;
}

// Reads the track without changing it. A note-on at delta 0 reads "0:90 3C 64", data bytes in hex.
inline std::string eventsText(const cMidiFileTrack& iTrack) {
    std::string out;
    char item[40];
    for (const Model::cMidiFileEvent& e : iTrack.fEvents) {
        std::snprintf(item, sizeof(item), "%s%d:%02X %02X %02X", out.empty() ? "" : ", ", e.fTime, e.fStatus, e.fData1,
                      e.fData2);
        out += item;
    }
    return out;
}

} // namespace MidiTest
