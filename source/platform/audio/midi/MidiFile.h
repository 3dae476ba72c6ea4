// In-memory MIDI file: one tick resolution, one tempo, one time signature and tracks of
// channel messages with delta times, read from and written to Standard MIDI File bytes
// through small streams over raw bytes or MIDI text (the bytes as hexadecimal digit pairs).
// Threads: a file and its streams belong to one thread at a time; no locks, nothing shared.
#pragma once

#include <cstdint>
#include <vector>

#include "Model.h"

// Read side of a MIDI byte source. At or past the end, peekc and getc return 0 and getc
// still moves on, so every read advances the position and the reader's own limits end a
// load of damaged data.
class iMidiParserReadStream {
public:
    virtual int peekc() = 0;
    virtual int getc() = 0;
    virtual int getsize() = 0;
    virtual int tell() = 0;
    // Moves iCount bytes on without reading them, never beyond the end of the data.
    virtual void skip(uint64_t iCount) = 0;

protected:
    ~iMidiParserReadStream() = default;
};

class iMidiParserWriteStream {
public:
    virtual int putc(unsigned char iByte) = 0;  // 1
    virtual int tell() = 0;

protected:
    ~iMidiParserWriteStream() = default;
};

// Raw bytes; the stream does not own them.
class cMidiParserReadStreamMem final : public iMidiParserReadStream {
public:
    cMidiParserReadStreamMem(int iSize, const void* iBytes);
    int peekc() override;
    int getc() override;
    int getsize() override { return fSize; }
    int tell() override;
    void skip(uint64_t iCount) override;

private:
    const unsigned char* fBytes;
    int fSize;
    int64_t fPosition = 0;
};

class cMidiParserWriteStreamMem final : public iMidiParserWriteStream {
public:
    explicit cMidiParserWriteStreamMem(std::vector<unsigned char>& ioBytes) : fBytes(ioBytes) {}
    int putc(unsigned char iByte) override;
    int tell() override { return static_cast<int>(fBytes.size()); }

private:
    std::vector<unsigned char>& fBytes;
};

// MIDI text: byte k is made of the characters 2k and 2k+1; an odd last digit is never read.
class cMidiParserReadTextMem final : public iMidiParserReadStream {
public:
    explicit cMidiParserReadTextMem(const char* iText);
    int peekc() override;
    int getc() override;
    int getsize() override { return fSize; }
    int tell() override;
    void skip(uint64_t iCount) override;

private:
    const char* fText;
    int fSize;  // whole digit pairs
    int64_t fPosition = 0;  // in bytes (digit pairs)
};

// Appends two upper-case digits per byte and no terminating zero.
class cMidiParserWriteTextMem final : public iMidiParserWriteStream {
public:
    explicit cMidiParserWriteTextMem(std::vector<char>& ioText) : fText(ioText) {}
    int putc(unsigned char iByte) override;
    int tell() override { return static_cast<int>(fText.size() / 2); }

private:
    std::vector<char>& fText;
};

enum eTQMidiSaveFlags : unsigned int {
    kMidiSaveAll = 0,
    kMidiSaveNoTrackNames = 1,
    kMidiSaveNoTempo = 2,
    kMidiSaveNoTimeSignature = 4,
    kMidiSaveFirstTrackNameFromText = 8,
};

struct cMidiFileTrack {
    char fName[128] = {};        // at most 127 characters, zero-terminated
    uint32_t fEndPadding = 0;    // ticks from the last stored event to the end of the track
    std::vector<Model::cMidiFileEvent> fEvents;  // fTime: delta ticks since the previous event
};

class cMidiFile {
public:
    static constexpr int kLoadOk = 0;
    static constexpr int kLoadRefused = 2;
    // The largest variable-length number the standard allows (four bytes).
    static constexpr uint32_t kMaxVariableLength = 0x0FFFFFFFu;

    cMidiFile() = default;
    cMidiFile(const cMidiFile&) = default;
    cMidiFile& operator=(const cMidiFile&) = default;
    virtual ~cMidiFile() = default;

    // 0 when read, 2 when refused; a refused load leaves what it read. Call on a new file.
    int load(iMidiParserReadStream* iStream);
    // 1 for a null stream (nothing written), else 0. iText: zero-terminated, for flag 8.
    int save(iMidiParserWriteStream* iStream, eTQMidiSaveFlags iFlags, const void* iText) const;
    bool containsAnyNoteOns() const;
    // Merges every track into one; bit n of iChannelMask keeps channel n.
    void convertToFormat0(unsigned int iChannelMask, bool iRemoveDuplicates);
    // Appends copies of iOther's tracks that hold events.
    void addTracksFrom(const cMidiFile& iOther);

    uint16_t fTicksPerQuarterNote = 960;  // the header's division word, as it stands
    int32_t fTempo = 500000;              // microseconds per quarter note
    int32_t fTimeSigNumerator = 4;
    int32_t fTimeSigDenominatorPower = 2;
    int32_t fClocksPerClick = 24;
    int32_t fThirtySecondsPerQuarter = 8;
    std::vector<cMidiFileTrack> fTracks;
};
