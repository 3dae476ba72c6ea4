// Standard MIDI File reader and writer: the header, channel messages, meta and system events,
// refusals, the writer's layout and flags, and the byte and text streams.
#include "MidiFile.h"
#include "MidiTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace MidiTest;

namespace {

// The count must not exceed the size, or the unsigned subtraction wraps round and the resize
// fails. Lengths stored inside the bytes stay as they were, so a cut file promises more data than
// it has.
Bytes cut(Bytes iBytes, size_t iCount) {
    iBytes.resize(iBytes.size() - iCount);
    return iBytes;
}

// The length 81 48 is 1 * 128 + 72 = 200, made of 127 times 'A' and 73 times 'B'. A reader that
// keeps only 127 characters must still step over all 200 to find the note behind them.
std::string name200() {
    std::string hexName;
    for (int i = 0; i < 200; ++i) hexName += (i < 127 ? "41 " : "42 ");
    return "00 FF 03 81 48 " + hexName + "00 90 3C 64 00 FF 2F 00";
}

TEST(MidiFileLoad, HeaderOfNoTracks) {
    cMidiFile file;
    // A value other than the default shows that a successful load resets the tempo even when no
    // track sets one.
    file.fTempo = 1;
    EXPECT_EQ(load(file, hex("4D546864 00000006 0001 0000 01E0")), 0);
    EXPECT_TRUE(file.fTracks.empty());
    EXPECT_EQ(file.fTicksPerQuarterNote, 480);
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_EQ(file.fTimeSigNumerator, 4);
    EXPECT_EQ(file.fTimeSigDenominatorPower, 2);
    EXPECT_EQ(file.fClocksPerClick, 24);
    EXPECT_EQ(file.fThirtySecondsPerQuarter, 8);
}

// A wrong header length, a wrong signature and data that ends too early are all refused with 2.
// The numerator of 3 set beforehand must survive, so nothing may be reset before the header has
// been accepted.
TEST(MidiFileLoad, RefusedHeadersLeaveTheFile) {
    for (const char* bytes : {"4D546864 00000007 0001 0000 01E0 00", "4D546865 00000006 0000 0000 01E0", "", "4D54"}) {
        SCOPED_TRACE(bytes);
        cMidiFile file;
        file.fTimeSigNumerator = 3;
        EXPECT_EQ(load(file, hex(bytes)), 2);
        EXPECT_EQ(file.fTicksPerQuarterNote, 960);
        EXPECT_EQ(file.fTimeSigNumerator, 3);
        EXPECT_TRUE(file.fTracks.empty());
    }
}

// Deltas of events that are not kept add to the next kept one: the sysex at 0A and the note 05
// later give 15. After a note-on with velocity 0 the event is stored as 80, yet the running status
// stays 90, so the next pair is a note-on again. Masking comes before that test: 90 BC 80 becomes
// 3C with velocity 0 and thus a note-off.
TEST(MidiFileLoad, TrackEvents) {
    const struct {
        const char* what;
        std::string body;
        const char* events;
        // Ticks between the last kept event and the end of the track. With a text event at 14 and
        // the end 1E later it is 20 + 30 = 50.
        uint32_t endPadding;
    } kCases[] = {
        {"velocity 0 is a note-off", "00 90 3C 00 00 FF 2F 00", "0:80 3C 00", 0},
        {"running status", "00 90 3C 64 10 3E 64 00 FF 2F 00", "0:90 3C 64, 16:90 3E 64", 0},
        {"running note-on stays on after a velocity 0", "00 90 3C 00 05 3C 64 00 FF 2F 00", "0:80 3C 00, 5:90 3C 64", 0},
        {"program change has one data byte", "00 C0 05 00 D3 7F 00 FF 2F 00", "0:C0 05 00, 0:D3 7F 00", 0},
        {"sysex delta carried", "0A F0 03 01 02 03 05 90 3C 64 00 FF 2F 00", "15:90 3C 64", 0},
        {"meta delta into the end padding", "14 FF 01 01 41 1E FF 2F 00", "", 50},
        {"system common bytes skipped", "01 F2 10 20 01 F1 10 01 F3 05 01 F6 01 90 01 02 00 FF 2F 00", "5:90 01 02", 0},
        {"real-time keeps the running status", "00 90 3C 64 02 F8 03 3E 64 00 FF 2F 00", "0:90 3C 64, 5:90 3E 64", 0},
        {"a data byte without running status", "00 40 41 00 F0 00 00 10 20 00 FF 2F 00", "0:00 40 41, 0:00 10 20", 0},
        {"long variable-length delta", "81 80 00 90 3C 64 00 FF 2F 00", "16384:90 3C 64", 0},
        {"data bytes keep to 7 bits, as they are saved", "00 90 BC 80 00 B0 87 C1 00 FF 2F 00", "0:80 3C 00, 0:B0 07 41", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        ASSERT_EQ(load(file, smf({c.body})), 0);
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_EQ(eventsText(file.fTracks[0]), c.events);
        EXPECT_EQ(file.fTracks[0].fEndPadding, c.endPadding);
    }
}

TEST(MidiFileLoad, MetaEventsFillTheFile) {
    cMidiFile file;
    ASSERT_EQ(load(file, smf({name200()})), 0);
    EXPECT_EQ(std::string(file.fTracks[0].fName), std::string(127, 'A'));
    EXPECT_EQ(eventsText(file.fTracks[0]), "0:90 3C 64");

    // An empty name does not count; the first non-empty one does. Each track's first tempo and
    // time signature are used, and a later track's win.
    cMidiFile two;
    // The first track's tempo is 09 27 C0, or 600000, and its second one is ignored. The later
    // track's tempo event is one byte too long, but its first three bytes, 06 1A 80, still count
    // and win with 400000.
    ASSERT_EQ(load(two, smf({"00 FF 03 00 00 FF 03 01 58 00 FF 03 01 59 00 FF 51 03 09 27 C0 00 FF 51 03 01 01 01 "
                             "00 FF 58 04 03 03 0C 08 00 FF 2F 00",
                             "00 FF 51 04 06 1A 80 77 00 FF 58 03 06 03 0C 00 FF 2F 00"})),
              0);
    EXPECT_STREQ(two.fTracks[0].fName, "X");
    EXPECT_STREQ(two.fTracks[1].fName, "");
    EXPECT_EQ(two.fTempo, 400000);
    EXPECT_EQ(two.fTimeSigNumerator, 3);  // the second track's is too short to count
    EXPECT_EQ(two.fTimeSigDenominatorPower, 3);
    EXPECT_EQ(two.fClocksPerClick, 12);
}

// Every case returns 2, yet the events read before the damage stay in the first track. A caller
// may therefore find usable tracks after a failed load and must look at the result to tell.
TEST(MidiFileLoad, DamagedTracksAreRefusedKeepingWhatWasRead) {
    Bytes pastEnd = header(1);
    const Bytes c = chunk(hex("00 90 3C 64 00 FF 2F 00"));
    pastEnd.insert(pastEnd.end(), c.begin(), c.end());
    // The last 12 bytes are the four length bytes and the 8 bytes of the body, so this changes the
    // low length byte from 8 to 64.
    pastEnd[pastEnd.size() - 12 + 3] = 0x40;  // the length now runs past the data
    Bytes foreign = smf({"00 FF 2F 00"});
    // The header takes 14 bytes, so index 17 is the last letter of the track chunk's signature.
    foreign[17] = 'x';
    const struct {
        const char* what;
        Bytes bytes;
        size_t eventsRead;
    } kCases[] = {
        {"empty chunk", smf({""}), 0},
        {"end of track with a data byte", smf({"00 90 3C 64 00 FF 2F 01 00"}), 1},
        {"end of track before the chunk end", smf({"00 90 3C 64 00 FF 2F 00 00"}), 1},
        {"no end of track", smf({"00 90 3C 64 10 80 3C 00"}), 2},
        {"chunk length past the data", pastEnd, 1},
        {"foreign chunk", foreign, 0},
        {"fewer tracks than counted", [] { Bytes b = smf({"00 90 3C 64 00 FF 2F 00"}); b[11] = 3; return b; }(), 1},
        {"sysex longer than the data", smf({"00 90 3C 64 00 F0 8F FF FF 7F 01 02"}), 1},
        {"last byte missing", cut(smf({"00 90 3C 64 00 FF 2F 00"}), 1), 1},
        {"event cut after its key", cut(smf({"00 90 3C 64 00 90 3E 64"}), 1), 1},
        {"data ends after a delta", cut(smf({"00 90 3C 64 00 90 3E 64"}), 3), 1},
    };
    for (const auto& c2 : kCases) {
        SCOPED_TRACE(c2.what);
        cMidiFile file;
        EXPECT_EQ(load(file, c2.bytes), 2);
        // Stops here on failure, because the next line reads the first track.
        ASSERT_FALSE(file.fTracks.empty());
        EXPECT_EQ(file.fTracks[0].fEvents.size(), c2.eventsRead);
    }

    // A count far beyond the data keeps the tracks that were there, not 65535 empty ones.
    Bytes many = smf({"00 90 3C 64 00 FF 2F 00"});
    // Bytes 10 and 11 hold the track count, high byte first.
    many[10] = many[11] = 0xFF;
    cMidiFile file;
    EXPECT_EQ(load(file, many), 2);
    // The data holds one chunk, so one entry beyond it is all that the failed read may leave.
    ASSERT_EQ(file.fTracks.size(), 2u);
    EXPECT_EQ(eventsText(file.fTracks[0]), "0:90 3C 64");
}

// Counts every read, to show that a huge skip costs arithmetic, not reads.
class cCountingStream final : public iMidiParserReadStream {
public:
    explicit cCountingStream(const Bytes& iBytes) : fInner(static_cast<int>(iBytes.size()), iBytes.data()) {}
    int peekc() override { ++fReads; return fInner.peekc(); }
    int getc() override { ++fReads; return fInner.getc(); }
    int getsize() override { return fInner.getsize(); }
    int tell() override { return fInner.tell(); }
    // Not counted, as it is passed on in one call. A reader that stepped over data with getc()
    // instead would show up in fReads.
    void skip(uint64_t iCount) override { fInner.skip(iCount); }
    int fReads = 0;

private:
    cMidiParserReadStreamMem fInner;
};

TEST(MidiFileLoad, HugeSkipsEndAtOnce) {
    // 8F FF FF 7F is a length of 33554431, for a sysex, a text and a track name in turn.
    for (const char* body : {"00 F0 8F FF FF 7F", "00 FF 01 8F FF FF 7F", "00 FF 03 8F FF FF 7F 41"}) {
        SCOPED_TRACE(body);
        const Bytes bytes = smf({body});
        cCountingStream stream(bytes);
        cMidiFile file;
        EXPECT_EQ(file.load(&stream), 2);
        // Allows one peek and one get for each byte that exists.
        EXPECT_LE(stream.fReads, 2 * static_cast<int>(bytes.size()));
        // The skip stops at the end of the data instead of moving the position by the full length.
        EXPECT_EQ(stream.tell(), static_cast<int>(bytes.size()));
    }
}

TEST(MidiFileSave, GoldenFile) {
    cMidiFile file;
    file.fTracks.resize(1);
    std::strcpy(file.fTracks[0].fName, "A");
    file.fTracks[0].fEvents = {event(0, 0x90, 0x3C, 0x64), event(480, 0x80, 0x3C, 0x40)};
    // The body length 0x21 is 33, which with 14 header bytes and 8 chunk bytes makes 55. The 03 C0
    // is the default of 960 ticks, 07 A1 20 is the tempo 500000, and 83 60 is the delta 3 * 128 +
    // 96 = 480.
    const Bytes golden = hex("4D 54 68 64 00 00 00 06 00 00 00 01 03 C0 4D 54 72 6B 00 00 00 21"
                             "00 FF 03 01 41 00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08"
                             "00 90 3C 64 83 60 80 3C 40 00 FF 2F 00");
    ASSERT_EQ(golden.size(), 55u);
    EXPECT_EQ(save(file), golden);

    std::vector<char> text;
    cMidiParserWriteTextMem textStream(text);
    EXPECT_EQ(file.save(&textStream, kMidiSaveAll, nullptr), 0);
    // Counts bytes, not digits: the text itself is twice as long.
    EXPECT_EQ(textStream.tell(), 55);
    // The writer adds no terminator, but the text reader is given only a pointer and needs the
    // zero to find the end.
    text.push_back(0);
    cMidiParserReadTextMem reader(text.data());
    cMidiFile again;
    EXPECT_EQ(again.load(&reader), 0);
    EXPECT_EQ(eventsText(again.fTracks[0]), "0:90 3C 64, 480:80 3C 40");
    // Having no stream to write to gives 1, a different result from the 2 of a refused load.
    EXPECT_EQ(file.save(nullptr, kMidiSaveAll, nullptr), 1);
}

// Flag 1 drops the track names, and 2 and 4 together drop tempo and time signature. Flag 8 puts
// the given text in place of the first track's name, but with no text the track keeps its own. The
// names win over the text when both are dropped: 7 with "zz" writes no name. Tempo and time
// signature are repeated in every track, and a track without a name gets no name event.
TEST(MidiFileSave, FlagsAndFormatWord) {
    cMidiFile file;
    file.fTracks.resize(3);
    std::strcpy(file.fTracks[0].fName, "one");
    std::strcpy(file.fTracks[2].fName, "three");
    for (cMidiFileTrack& t : file.fTracks) t.fEvents = {event(0, 0x99, 36, 100)};
    const std::string meta = "00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 ";
    const std::string tail = "00 99 24 64 00 FF 2F 00";
    const struct {
        unsigned flags;
        const char* text;
        std::vector<std::string> bodies;
    } kCases[] = {
        {0, nullptr, {"00 FF 03 03 6F 6E 65 " + meta + tail, meta + tail, "00 FF 03 05 74 68 72 65 65 " + meta + tail}},
        {7, "zz", {tail, tail, tail}},
        {8, "zz", {"00 FF 03 02 7A 7A " + meta + tail, meta + tail, "00 FF 03 05 74 68 72 65 65 " + meta + tail}},
        {8, nullptr, {"00 FF 03 03 6F 6E 65 " + meta + tail, meta + tail, "00 FF 03 05 74 68 72 65 65 " + meta + tail}},
        {6, nullptr, {"00 FF 03 03 6F 6E 65 " + tail, tail, "00 FF 03 05 74 68 72 65 65 " + tail}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.flags);
        const Bytes saved = save(file, c.flags, c.text);
        // Byte 9 is the low byte of the format word.
        EXPECT_EQ(saved[9], 1);  // several tracks: format 1
        EXPECT_EQ(saved, smf(c.bodies));
    }

    cMidiFile empty;
    EXPECT_EQ(save(empty), hex("4D546864 00000006 0000 0000 03C0"));
    file.fTracks.resize(1);
    EXPECT_EQ(save(file, 7)[9], 0);  // one track: format 0
}

// Statuses that are not channel messages are left out, but their time is not: deltas 5, 6 and 7
// become 0x12 = 18 on the note that follows. Trailing ones add to the end instead, 100 + 20 =
// 0x78. A delta of -1 is written as the largest four-byte value, FF FF FF 7F.
TEST(MidiFileSave, EventsAndDeltas) {
    const struct {
        const char* what;
        std::vector<Model::cMidiFileEvent> events;
        uint32_t endPadding;
        const char* body;
    } kCases[] = {
        {"status once per run", {event(0, 0x90, 1, 2), event(0, 0x90, 3, 4), event(0, 0xC0, 5, 9), event(0, 0xB0, 7, 8)}, 0,
         "00 90 01 02 00 03 04 00 C0 05 00 B0 07 08 00 FF 2F 00"},
        {"skipped events keep their time", {event(5, 0xF0, 0, 0), event(6, 0x00, 1, 1), event(7, 0x80, 1, 0)}, 0,
         "12 80 01 00 00 FF 2F 00"},
        {"skipped trailing events keep the length", {event(0, 0x90, 1, 2), event(100, 0xFF, 0, 0)}, 20,
         "00 90 01 02 78 FF 2F 00"},
        {"deltas clamp to four bytes", {event(-1, 0x90, 1, 2)}, 0xFFFFFFFFu, "FF FF FF 7F 90 01 02 FF FF FF 7F FF 2F 00"},
        {"data bytes keep to 7 bits", {event(0, 0x90, 0x81, 0xC2), event(0, 0x90, 0x83, 0x04)}, 0,
         "00 90 01 42 00 03 04 00 FF 2F 00"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        file.fTracks.resize(1);
        file.fTracks[0].fEvents = c.events;
        file.fTracks[0].fEndPadding = c.endPadding;
        // Flags 7 leave out name, tempo and time signature, so the body holds nothing but the
        // events and the end of track.
        EXPECT_EQ(save(file, 7), smf({c.body}));
    }

    // The length survives a save and a load.
    cMidiFile file;
    file.fTracks.resize(1);
    file.fTracks[0].fEvents = {event(0, 0x90, 1, 2), event(100, 0xFF, 0, 0)};
    file.fTracks[0].fEndPadding = 20;
    cMidiFile again;
    ASSERT_EQ(load(again, save(file)), 0);
    // The event with status 0xFF is gone after the reload, and its 100 ticks have joined the
    // padding of 20.
    EXPECT_EQ(again.fTracks[0].fEndPadding, 120u);
}

// Two digits make a byte in either case of letters, and a single digit at the end is dropped, so
// "0123456" has size 3. A bad low digit turns the whole byte into FF, while a bad high digit fills
// only the upper half: "G4" reads as F4.
TEST(MidiText, Digits) {
    const struct {
        const char* text;
        int size;
        std::vector<int> bytes;
    } kCases[] = {
        {"4d54", 2, {0x4D, 0x54}}, {"4D54", 2, {0x4D, 0x54}}, {"4G", 1, {0xFF}}, {"G4", 1, {0xF4}},
        {"GG", 1, {0xFF}},         {"0123456", 3, {0x01, 0x23, 0x45}},          {"", 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        cMidiParserReadTextMem stream(c.text);
        EXPECT_EQ(stream.getsize(), c.size);
        for (int expected : c.bytes) {
            // Peeking must not move the position, or the getc() after it would return the
            // following byte.
            EXPECT_EQ(stream.peekc(), expected);
            EXPECT_EQ(stream.getc(), expected);
        }
        EXPECT_EQ(stream.tell(), c.size);
    }
    std::vector<char> text;
    cMidiParserWriteTextMem out(text);
    EXPECT_EQ(out.putc(0x0A), 1);
    out.putc(0xF5);
    EXPECT_EQ(std::string(text.begin(), text.end()), "0AF5");
    EXPECT_EQ(out.tell(), 2);
}

TEST(MidiText, ReadsNeverPassTheEnd) {
    // A heap copy of exactly 7 digits and the zero: any read past it shows under ASan.
    const std::unique_ptr<char[]> text(new char[8]);
    std::memcpy(text.get(), "4D54686", 8);
    cMidiParserReadTextMem stream(text.get());
    // Uses up the three whole bytes; the seventh digit has no partner and is never returned.
    for (int i = 0; i < 3; ++i) stream.getc();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stream.peekc(), 0);
        EXPECT_EQ(stream.getc(), 0);
    }
    // Reads past the end return 0 but still advance the position, 3 + 5 = 8, whereas peeks do not.
    EXPECT_EQ(stream.tell(), 8);
    stream.skip(100);
    // A skip stops at the end, and from a position already beyond it, it moves neither forwards
    // nor back.
    EXPECT_EQ(stream.tell(), 8);

    const unsigned char bytes[] = {1, 2};
    cMidiParserReadStreamMem raw(2, bytes);
    raw.skip(1000);
    EXPECT_EQ(raw.tell(), 2);
    EXPECT_EQ(raw.getc(), 0);
    EXPECT_EQ(raw.tell(), 3);

    cMidiFile file;
    const std::unique_ptr<char[]> odd(new char[30]);
    // These 29 digits are a whole 14-byte header that announces one track, then half a byte where
    // the track should begin.
    std::memcpy(odd.get(), "4D546864000000060000000103C04", 30);
    cMidiParserReadTextMem oddStream(odd.get());
    EXPECT_EQ(file.load(&oddStream), 2);
}

} // namespace
