// Standard MIDI File reader and writer, merging, and the byte and text streams.
// The reader trusts nothing: chunk ends are 64-bit, skips are arithmetic and stop at the
// end of the data, so a damaged file costs at most its own length in reads.
#include "MidiFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// "MTrk", the chunk length, a delta and FF 2F 00.
constexpr int64_t kSmallestTrackBytes = 12;

int hexValue(char iChar) {
    if (iChar >= '0' && iChar <= '9') return iChar - '0';
    if (iChar >= 'A' && iChar <= 'F') return iChar - 'A' + 10;
    if (iChar >= 'a' && iChar <= 'f') return iChar - 'a' + 10;
    return -1;
}

int clampToInt(int64_t iValue) {
    return static_cast<int>(std::min<int64_t>(iValue, INT_MAX));
}

// Compares the count with the room left before adding, so a huge count cannot overflow the
// position: at 10 of 14 bytes, a skip of 100 ends at 14. A position that getc has already moved
// past the end stays where it is rather than coming back.
int64_t skipWithin(int64_t iPosition, uint64_t iCount, int iSize) {
    if (iPosition >= iSize) return iPosition;
    const uint64_t room = static_cast<uint64_t>(iSize - iPosition);
    return iPosition + static_cast<int64_t>(std::min(iCount, room));
}

// Takes seven bits per byte, high group first, until a byte with a clear top bit: 81 48 gives 1 *
// 128 + 72 = 200. No byte count limits the loop; it ends on damaged data because getc returns 0
// past the end. Bits shifted beyond 32 are lost.
uint32_t readVariableLength(iMidiParserReadStream& iStream) {
    uint32_t value = 0;
    for (;;) {
        const int byte = iStream.getc();
        value = (value << 7) | static_cast<uint32_t>(byte & 0x7F);
        if (byte < 0x80) return value;
    }
}

// Splits the value into 7-bit groups, lowest first, then writes them in reverse with the top bit
// set on all but the last: 200 gives the groups 48 and 01 and the bytes 81 48. The cap at
// kMaxVariableLength, 28 bits, is what keeps the count within the four groups.
void writeVariableLength(iMidiParserWriteStream& iStream, uint64_t iValue) {
    const uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(iValue, cMidiFile::kMaxVariableLength));
    unsigned char groups[4];
    int count = 0;
    uint32_t rest = value;
    do {
        groups[count++] = static_cast<unsigned char>(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0);
    while (count > 1) iStream.putc(static_cast<unsigned char>(groups[--count] | 0x80));
    iStream.putc(groups[0]);
}

uint32_t readBigEndian(iMidiParserReadStream& iStream, int iBytes) {
    uint32_t value = 0;
    for (int i = 0; i < iBytes; ++i) value = (value << 8) | static_cast<uint32_t>(iStream.getc());
    return value;
}

void writeBigEndian(iMidiParserWriteStream& iStream, uint32_t iValue, int iBytes) {
    for (int i = iBytes - 1; i >= 0; --i) iStream.putc(static_cast<unsigned char>(iValue >> (8 * i)));
}

bool readTag(iMidiParserReadStream& iStream, const char* iTag) {
    bool same = true;
    for (int i = 0; i < 4; ++i) same = (iStream.getc() == static_cast<unsigned char>(iTag[i])) && same;
    return same;
}

bool hasTwoDataBytes(int iStatus) {
    const int type = iStatus & 0xF0;
    return type != 0xC0 && type != 0xD0;
}

// Reads one track chunk's events into ioTrack; kLoadOk at a well-placed end of track.
int loadTrackEvents(iMidiParserReadStream& iStream, cMidiFile& ioFile, cMidiFileTrack& ioTrack) {
    if (!readTag(iStream, "MTrk")) return cMidiFile::kLoadRefused;
    ioTrack.fName[0] = 0;
    const uint32_t chunkLength = readBigEndian(iStream, 4);
    // Summed in 64 bits because the length may be up to 2^32 - 1. chunkEnd stays apart from limit:
    // the loop stops at whichever of chunk and data ends first, while the end-of-track test needs
    // the declared end.
    const int64_t chunkEnd = static_cast<int64_t>(iStream.tell()) + chunkLength;
    const int64_t limit = std::min<int64_t>(chunkEnd, iStream.getsize());
    if (iStream.tell() >= limit) return cMidiFile::kLoadRefused;

    uint64_t carried = 0;
    int runningStatus = 0;
    // These flags live for one track, but tempo and time signature belong to the file: within a
    // track the first such event counts, and among several tracks the last one that holds one sets
    // the value.
    bool nameTaken = false, tempoTaken = false, timeSignatureTaken = false;
    while (iStream.tell() < limit) {
        // 64-bit sums of skipped events' deltas, held within 32 bits when stored.
        const uint64_t time = std::min<uint64_t>(readVariableLength(iStream) + carried, UINT32_MAX);
        // Peeked, not read: under running status this byte is already the first data byte and must
        // stay in the stream.
        int status = iStream.peekc();
        if (status & 0x80) {
            iStream.getc();
            if (status < 0xF0) {
                runningStatus = status;
            } else if (status <= 0xF7) {
                runningStatus = 0;
            }
        } else {
            // With no running status in force this is 0; the event is stored with status 0 and
            // save later leaves it out, keeping its delta.
            status = runningStatus;
        }

        if (status < 0xF0) {
            Model::cMidiFileEvent event;
            // Deltas above INT32_MAX are kept as their 32-bit pattern, so readers of fTime cast
            // back to uint32_t before adding, as save and convertToFormat0 do.
            event.fTime = static_cast<int32_t>(static_cast<uint32_t>(time));
            event.fStatus = static_cast<uint8_t>(status);
            // Data bytes keep to 7 bits, as the writer writes them: a byte with its top bit set
            // where data belongs reads as its low bits, so a note-on of velocity 0x80 is a
            // note-off here as it would be after a save and a load.
            event.fData1 = static_cast<uint8_t>(iStream.getc() & 0x7F);
            event.fData2 = hasTwoDataBytes(status) ? static_cast<uint8_t>(iStream.getc() & 0x7F) : 0;
            // A note-on of velocity 0 is a note-off in MIDI. Storing it as 0x80 on the same
            // channel lets containsAnyNoteOns go by the status alone.
            if ((status & 0xF0) == 0x90 && event.fData2 == 0) event.fStatus = static_cast<uint8_t>(0x80 | (status & 0x0F));
            // An event cut by the end of the data read zeros past it: keep only whole ones.
            if (iStream.tell() > iStream.getsize()) return cMidiFile::kLoadRefused;
            ioTrack.fEvents.push_back(event);
            carried = 0;
            continue;
        }

        // An event that is not stored hands its delta on: a tempo event after 10 ticks and a note
        // 5 ticks later give the note a delta of 15.
        carried = time;
        switch (status) {
        case 0xF0:
            iStream.skip(readVariableLength(iStream));
            break;
        case 0xF1:
        case 0xF3:
            iStream.skip(1);
            break;
        case 0xF2:
            iStream.skip(2);
            break;
        case 0xFF: {
            const int type = iStream.getc();
            const uint32_t length = readVariableLength(iStream);
            if (type == 0x03 && !nameTaken && length > 0) {
                // Only the bytes the data holds: a name past the end is cut short and the
                // chunk test below refuses the file.
                const int64_t left = std::max<int64_t>(int64_t(iStream.getsize()) - iStream.tell(), 0);
                const uint32_t kept = static_cast<uint32_t>(
                    std::min<int64_t>(std::min<uint32_t>(length, sizeof(ioTrack.fName) - 1), left));
                for (uint32_t i = 0; i < kept; ++i) ioTrack.fName[i] = static_cast<char>(iStream.getc());
                ioTrack.fName[kept] = 0;
                iStream.skip(length - kept);
                nameTaken = true;
            } else if (type == 0x51 && !tempoTaken && length >= 3) {
                ioFile.fTempo = static_cast<int32_t>(readBigEndian(iStream, 3));
                iStream.skip(length - 3);
                tempoTaken = true;
            } else if (type == 0x58 && !timeSignatureTaken && length >= 4) {
                ioFile.fTimeSigNumerator = iStream.getc();
                ioFile.fTimeSigDenominatorPower = iStream.getc();
                ioFile.fClocksPerClick = iStream.getc();
                ioFile.fThirtySecondsPerQuarter = iStream.getc();
                iStream.skip(length - 4);
                timeSignatureTaken = true;
            } else if (type == 0x2F) {
                // Includes the deltas of unstored events since the last stored one, which save
                // writes back before its end-of-track event.
                ioTrack.fEndPadding = static_cast<uint32_t>(time);
                // Reads past the data move on too, so the end must also lie inside the data.
                const bool wholeChunk = iStream.tell() == chunkEnd && chunkEnd <= iStream.getsize();
                return wholeChunk ? cMidiFile::kLoadOk : cMidiFile::kLoadRefused;
            } else {
                iStream.skip(length);
            }
            break;
        }
        default:  // 0xF4 to 0xFE: nothing more to read
            break;
        }
    }
    return cMidiFile::kLoadRefused;
}

} // namespace

//==== streams ====

cMidiParserReadStreamMem::cMidiParserReadStreamMem(int iSize, const void* iBytes)
    : fBytes(static_cast<const unsigned char*>(iBytes)), fSize(iBytes != nullptr && iSize > 0 ? iSize : 0) {}

int cMidiParserReadStreamMem::peekc() {
    return fPosition < fSize ? fBytes[fPosition] : 0;
}

int cMidiParserReadStreamMem::getc() {
    const int byte = peekc();
    ++fPosition;
    return byte;
}

int cMidiParserReadStreamMem::tell() {
    return clampToInt(fPosition);
}

void cMidiParserReadStreamMem::skip(uint64_t iCount) {
    fPosition = skipWithin(fPosition, iCount, fSize);
}

int cMidiParserWriteStreamMem::putc(unsigned char iByte) {
    fBytes.push_back(iByte);
    return 1;
}

cMidiParserReadTextMem::cMidiParserReadTextMem(const char* iText)
    : fText(iText), fSize(iText != nullptr ? clampToInt(static_cast<int64_t>(std::strlen(iText) / 2)) : 0) {}

// Decodes a digit pair, 3C giving 3 * 16 + 12 = 60. Bad characters still give a byte: a bad low
// digit reads as FF, a bad high digit alone as F0 plus the low digit, so G5 reads as F5.
int cMidiParserReadTextMem::peekc() {
    if (fPosition >= fSize) return 0;
    const int high = hexValue(fText[2 * fPosition]);
    const int low = hexValue(fText[2 * fPosition + 1]);
    if (low < 0) return 0xFF;
    if (high < 0) return 0xF0 | low;
    return high * 16 + low;
}

int cMidiParserReadTextMem::getc() {
    const int byte = peekc();
    ++fPosition;
    return byte;
}

int cMidiParserReadTextMem::tell() {
    return clampToInt(fPosition);
}

void cMidiParserReadTextMem::skip(uint64_t iCount) {
    fPosition = skipWithin(fPosition, iCount, fSize);
}

int cMidiParserWriteTextMem::putc(unsigned char iByte) {
    fText.push_back(kHexDigits[iByte >> 4]);
    fText.push_back(kHexDigits[iByte & 0x0F]);
    return 1;
}

//==== the file ====

int cMidiFile::load(iMidiParserReadStream* iStream) {
    if (iStream == nullptr) return kLoadRefused;
    iMidiParserReadStream& stream = *iStream;
    if (!readTag(stream, "MThd") || readBigEndian(stream, 4) != 6) return kLoadRefused;

    // These values and the tempo below stand when no track holds such an event: 4/4 and 500000
    // microseconds, which is 120 beats a minute.
    fTimeSigNumerator = 4;
    fTimeSigDenominatorPower = 2;
    fClocksPerClick = 24;
    fThirtySecondsPerQuarter = 8;
    readBigEndian(stream, 2);  // the format word: any is accepted
    const uint32_t trackCount = readBigEndian(stream, 2);
    fTicksPerQuarterNote = static_cast<uint16_t>(readBigEndian(stream, 2));
    fTempo = 500000;

    // A track takes at least 12 bytes, so a count the data cannot hold fails by the track
    // after the last that fits: a 14-byte header does not make 65535 empty tracks.
    const int64_t room = std::max<int64_t>(int64_t(stream.getsize()) - stream.tell(), 0) / kSmallestTrackBytes + 1;
    // Made in full before loading so that each track is filled in place. After a refusal the
    // tracks behind the failing one are still empty.
    fTracks.assign(static_cast<size_t>(std::min<int64_t>(trackCount, room)), cMidiFileTrack());
    for (cMidiFileTrack& track : fTracks) {
        const int result = loadTrackEvents(stream, *this, track);
        if (result != kLoadOk) return result;
    }
    return fTracks.size() == trackCount ? kLoadOk : kLoadRefused;
}

// Builds each track in memory first, because the chunk length comes before the events and the
// stream has no way to go back.
int cMidiFile::save(iMidiParserWriteStream* iStream, eTQMidiSaveFlags iFlags, const void* iText) const {
    if (iStream == nullptr) return 1;
    iMidiParserWriteStream& stream = *iStream;
    for (char c : {'M', 'T', 'h', 'd'}) stream.putc(static_cast<unsigned char>(c));
    writeBigEndian(stream, 6, 4);
    // Format 0 holds exactly one track; several tracks are a format 1 file.
    writeBigEndian(stream, fTracks.size() > 1 ? 1 : 0, 2);
    writeBigEndian(stream, static_cast<uint32_t>(fTracks.size() & 0xFFFF), 2);
    writeBigEndian(stream, fTicksPerQuarterNote, 2);

    std::vector<unsigned char> body;
    for (size_t index = 0; index < fTracks.size(); ++index) {
        const cMidiFileTrack& track = fTracks[index];
        body.clear();
        cMidiParserWriteStreamMem out(body);

        const char* name = track.fName;
        size_t nameLength = strnlen(track.fName, sizeof(track.fName));
        // The text replaces the first track's name alone and is not cut to 127 characters.
        // kMidiSaveNoTrackNames wins over it, because the test below drops whichever name was
        // chosen.
        if (index == 0 && (iFlags & kMidiSaveFirstTrackNameFromText) != 0 && iText != nullptr) {
            name = static_cast<const char*>(iText);
            nameLength = std::strlen(name);
        }
        if ((iFlags & kMidiSaveNoTrackNames) == 0 && nameLength > 0) {
            for (unsigned char b : {0x00, 0xFF, 0x03}) out.putc(b);
            writeVariableLength(out, nameLength);
            for (size_t i = 0; i < nameLength; ++i) out.putc(static_cast<unsigned char>(name[i]));
        }
        // Written into each track, so load ends with the same tempo whichever track sets it last.
        // A tempo of 0 is left out and reads back as the default.
        if ((iFlags & kMidiSaveNoTempo) == 0 && fTempo != 0) {
            for (unsigned char b : {0x00, 0xFF, 0x51, 0x03}) out.putc(b);
            writeBigEndian(out, static_cast<uint32_t>(fTempo) & 0xFFFFFF, 3);
        }
        if ((iFlags & kMidiSaveNoTimeSignature) == 0 && fTimeSigNumerator != 0) {
            for (unsigned char b : {0x00, 0xFF, 0x58, 0x04}) out.putc(b);
            for (int32_t value : {fTimeSigNumerator, fTimeSigDenominatorPower, fClocksPerClick, fThirtySecondsPerQuarter})
                out.putc(static_cast<unsigned char>(value));
        }

        uint64_t accumulator = 0;
        // No status equals -1, so a track's first event writes its status byte; after that a byte
        // equal to the one before is left out (running status). The meta events stand before this
        // loop and so cannot come between.
        int lastStatus = -1;
        for (const Model::cMidiFileEvent& event : track.fEvents) {
            accumulator += static_cast<uint32_t>(event.fTime);
            // A skipped event leaves its delta in the accumulator, so the next written event keeps
            // its absolute time.
            if (event.fStatus < 0x80 || event.fStatus >= 0xF0) continue;
            writeVariableLength(out, accumulator);
            if (event.fStatus != lastStatus) out.putc(event.fStatus);
            lastStatus = event.fStatus;
            // Data bytes keep to 7 bits: a set top bit would read back as a status byte.
            out.putc(event.fData1 & 0x7F);
            if (hasTwoDataBytes(event.fStatus)) out.putc(event.fData2 & 0x7F);
            accumulator = 0;
        }
        // Deltas of skipped trailing events stay in the track's length.
        writeVariableLength(out, accumulator + track.fEndPadding);
        for (unsigned char b : {0xFF, 0x2F, 0x00}) out.putc(b);

        for (char c : {'M', 'T', 'r', 'k'}) stream.putc(static_cast<unsigned char>(c));
        writeBigEndian(stream, static_cast<uint32_t>(body.size()), 4);
        for (unsigned char b : body) stream.putc(b);
    }
    return 0;
}

bool cMidiFile::containsAnyNoteOns() const {
    for (const cMidiFileTrack& track : fTracks)
        for (const Model::cMidiFileEvent& event : track.fEvents)
            if ((event.fStatus & 0xF0) == 0x90) return true;
    return false;
}

// Merges by absolute time with one cursor per track, then stores deltas between kept events. A
// file of fewer than two tracks returns as it is: neither mask nor duplicate removal is applied.
void cMidiFile::convertToFormat0(unsigned int iChannelMask, bool iRemoveDuplicates) {
    if (fTracks.size() < 2) return;

    struct cCursor {
        size_t fNext = 0;
        uint64_t fTime = 0;
    };
    std::vector<cCursor> cursors(fTracks.size());
    size_t total = 0;
    for (size_t t = 0; t < fTracks.size(); ++t) {
        total += fTracks[t].fEvents.size();
        if (!fTracks[t].fEvents.empty()) cursors[t].fTime = static_cast<uint32_t>(fTracks[t].fEvents[0].fTime);
    }

    std::vector<Model::cMidiFileEvent> merged;
    merged.reserve(total);
    uint64_t now = 0, lastKeptTime = 0;
    Model::cMidiFileEvent lastKept;
    // One round takes the events due at now from the tracks in order, so at equal times a lower
    // track comes first, then moves now to the earliest time waiting. The first round runs at 0
    // and may find nothing.
    for (;;) {
        bool anyLeft = false;
        uint64_t nextTime = std::numeric_limits<uint64_t>::max();
        for (size_t t = 0; t < fTracks.size(); ++t) {
            const std::vector<Model::cMidiFileEvent>& events = fTracks[t].fEvents;
            cCursor& cursor = cursors[t];
            while (cursor.fNext < events.size() && cursor.fTime == now) {
                const Model::cMidiFileEvent& event = events[cursor.fNext++];
                if ((iChannelMask & (1u << (event.fStatus & 0x0F))) != 0) {
                    // Compared with the last kept event alone: of A, A, B at one time the second A
                    // goes, while A, B, A stays whole.
                    const bool duplicate = iRemoveDuplicates && now == lastKeptTime && event.fStatus == lastKept.fStatus &&
                                           event.fData1 == lastKept.fData1 && event.fData2 == lastKept.fData2;
                    if (!duplicate) {
                        Model::cMidiFileEvent out = event;
                        // Measured from the last kept event, so masked-out events lose no time:
                        // kept at 10, masked at 20, kept at 30 gives 20.
                        out.fTime = static_cast<int32_t>(static_cast<uint32_t>(std::min<uint64_t>(now - lastKeptTime, UINT32_MAX)));
                        merged.push_back(out);
                    }
                    lastKeptTime = now;
                    lastKept = event;
                }
                if (cursor.fNext < events.size()) cursor.fTime += static_cast<uint32_t>(events[cursor.fNext].fTime);
            }
            if (cursor.fNext < events.size()) {
                anyLeft = true;
                nextTime = std::min(nextTime, cursor.fTime);
            }
        }
        if (!anyLeft) break;
        now = nextTime;
    }

    // A fresh track has an end padding of 0, so the merged one ends at its last event. The name
    // must be copied before fTracks is replaced.
    cMidiFileTrack single;
    std::memcpy(single.fName, fTracks[0].fName, sizeof(single.fName));
    single.fName[sizeof(single.fName) - 1] = 0;
    single.fEvents = std::move(merged);
    fTracks.assign(1, std::move(single));
}

// Collected apart before the insert, so that a file can be added to itself without reading fTracks
// while it grows. Deltas are copied unscaled; resolution, tempo and time signature of this file
// stay.
void cMidiFile::addTracksFrom(const cMidiFile& iOther) {
    std::vector<cMidiFileTrack> copies;
    for (const cMidiFileTrack& track : iOther.fTracks)
        if (!track.fEvents.empty()) copies.push_back(track);
    fTracks.insert(fTracks.end(), copies.begin(), copies.end());
}
