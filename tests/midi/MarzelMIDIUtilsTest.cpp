// Sequence conversions: file to sorted 1920-tick sequences with rounded lengths, sequences to
// the model's objects and back to a file, the settled defaults, and drum categories.
#include "MarzelMIDIUtils.h"
#include "MidiTestBytes.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace MidiTest;

namespace {

// Turns the first fEventCount events into one comparable string: decimal time, colon, then status
// and both data bytes in hexadecimal, so a note-on for key 1 at 1920 reads "1920:90 01 01". The
// fifth field of an event is not printed, so a difference there goes unnoticed.
std::string sequenceText(const cTQSequencerData& iData) {
    std::string out;
    char item[40];
    for (int i = 0; i < iData.fEventCount; ++i) {
        const cTQSequencerEvent& e = iData.fEvents[i];
        // The longest item is 22 characters (separator 2, signed 32-bit time 11, colon and bytes
        // 9), so the 40-byte buffer holds it. The separator depends on out being empty, which
        // keeps it off the first item.
        std::snprintf(item, sizeof(item), "%s%d:%02X %02X %02X", out.empty() ? "" : ", ", e.fTime, e.fStatus, e.fData1,
                      e.fData2);
        out += item;
    }
    return out;
}

// Builds one track per inner list, with event times as deltas from the previous event in that
// track. The same end padding goes to each track, and it extends the length beyond the last event.
cMidiFile fileOf(int iTicks, std::vector<std::vector<Model::cMidiFileEvent>> iTracks, uint32_t iEndPadding = 0) {
    cMidiFile file;
    file.fTicksPerQuarterNote = static_cast<uint16_t>(iTicks);
    for (auto& events : iTracks) {
        file.fTracks.emplace_back();
        file.fTracks.back().fEvents = std::move(events);
        file.fTracks.back().fEndPadding = iEndPadding;
    }
    return file;
}

// Expected times are scaled by 1920 / resolution: delta 480 at 480 ticks gives 1920. Expected
// lengths follow a unit of numerator * 1920 / 2^power: 3/4 gives 1440, so 1600 becomes 2880. A
// small excess is rounded away (7700 to 7680) while a larger one adds a unit (7800 to 9600).
// Events beyond the rounded length go, but one exactly at the length stays.
TEST(MidiPlayerData, TimesOrderAndLength) {
    const struct {
        const char* what;
        cMidiFile file;
        int numerator, power;
        const char* events;
        int32_t length;
    } kCases[] = {
        {"480 ticks", fileOf(480, {{event(480, 0x90, 1, 1)}}), 4, 2, "1920:90 01 01", 1920},
        {"delta of 1 at 960", fileOf(960, {{event(1, 0x90, 1, 1)}}, 960), 4, 2, "2:90 01 01", 1920},
        {"tracks interleave", fileOf(1920, {{event(0, 0x90, 1, 1), event(1920, 0x90, 2, 1)}, {event(960, 0x90, 3, 1)}}), 4,
         2, "0:90 01 01, 960:90 03 01, 1920:90 02 01", 1920},
        {"order at one time",
         fileOf(960, {{event(0, 0x99, 38, 100), event(0, 0x99, 36, 80), event(0, 0xB0, 4, 0), event(0, 0x89, 40, 0)}}), 4,
         2, "0:B0 04 00, 0:89 28 00, 0:99 24 50, 0:99 26 64", 0},
        {"7700 rounds down, 7690 dropped", fileOf(1920, {{event(7680, 0x90, 1, 1), event(10, 0x80, 1, 0)}}, 10), 4, 2,
         "7680:90 01 01", 7680},
        {"7800 rounds up", fileOf(1920, {{event(7800, 0x90, 1, 1)}}), 4, 2, "7800:90 01 01", 9600},
        {"3/4 unit", fileOf(1920, {{}}, 1600), 3, 2, "", 2880},
        {"6/8 unit", fileOf(1920, {{}}, 1440), 6, 3, "", 1440},
        {"numerator 0 takes 1920", fileOf(1920, {{}}, 1000), 0, 2, "", 1920},
        {"power above 8 takes 1920", fileOf(1920, {{}}, 1000), 4, 9, "", 1920},
        {"division 0 as 960", fileOf(0, {{event(960, 0x90, 1, 1)}}), 4, 2, "1920:90 01 01", 1920},
        {"no tracks", fileOf(960, {}), 4, 2, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The table entry is const, so a copy takes the time signature before conversion.
        cMidiFile file = c.file;
        file.fTimeSigNumerator = c.numerator;
        file.fTimeSigDenominatorPower = c.power;
        cMidiPlayerData data;
        MidiFileToMidiPlayerData(file, data);
        EXPECT_EQ(sequenceText(data), c.events);
        EXPECT_EQ(data.fLength, c.length);
        // The numerator comes through as given, including 0; the fallback to 1920 concerns only
        // the rounding unit.
        EXPECT_EQ(data.fTimeSigNumerator, c.numerator);
    }
}

TEST(MidiPlayerData, TempoAndExtremes) {
    // Tempo is microseconds per quarter note, so bpm is 60000000 / micros: 400000 gives 150. Zero
    // and negative values must yield 120 rather than a division by zero or a negative tempo.
    const struct {
        int32_t micros;
        float bpm;
    } kTempos[] = {{500000, 120.0f}, {400000, 150.0f}, {0, 120.0f}, {-5, 120.0f}};
    for (const auto& c : kTempos) {
        SCOPED_TRACE(c.micros);
        cMidiFile file;
        file.fTempo = c.micros;
        cMidiPlayerData data;
        MidiFileToMidiPlayerData(file, data);
        EXPECT_EQ(data.fTempo, c.bpm);
    }
    // Huge deltas at a coarse resolution stay defined: clamped, not wrapped.
    cMidiFile huge = fileOf(1, {{event(-1, 0x90, 1, 1), event(-1, 0x90, 2, 1)}}, 0xFFFFFFFFu);
    // At one tick per quarter note each tick counts 1920, so these deltas go far past the 32-bit
    // range of the sequence times. The checks below are therefore bounds, not exact values.
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(huge, data);
    EXPECT_GE(data.fLength, 0);
    for (int i = 0; i < data.fEventCount; ++i) EXPECT_LE(data.fEvents[i].fTime, data.fLength);
}

// Time decides first, as signed numbers, so a note-on at -1 precedes a note-off at 0. At equal
// times a controller goes before pitch bend, and a note-off before a note-on. The last pair
// differs in channel and data yet has no order.
TEST(MidiPlayerData, SortOrder) {
    const auto at = [](int32_t t, int s, int d1, int d2) { return cTQSequencerEvent{t, uint8_t(s), uint8_t(d1), uint8_t(d2), 0}; };
    const struct {
        cTQSequencerEvent a, b;
        bool aFirst, bFirst;
    } kCases[] = {
        {at(-1, 0x90, 1, 1), at(0, 0x80, 1, 1), true, false},
        {at(0, 0xE0, 1, 1), at(0, 0xB0, 1, 1), false, true},
        {at(0, 0x80, 1, 1), at(0, 0x90, 1, 1), true, false},
        {at(0, 0x90, 9, 1), at(0, 0x91, 1, 2), true, false},
        {at(0, 0x90, 1, 5), at(0, 0x90, 2, 5), true, false},
        {at(0, 0x80, 1, 5), at(0, 0x81, 2, 6), false, false},
    };
    for (const auto& c : kCases) {
        // Asking both ways tells equal events (false, false) from reversed ones. Sorting needs
        // this strict order: two elements must not each claim to come before the other.
        EXPECT_EQ(sortseqptr(&c.a, &c.b), c.aFirst);
        EXPECT_EQ(sortseqptr(&c.b, &c.a), c.bFirst);
    }
}

TEST(MidiPlayerData, ToModel) {
    const Model::pStore store = ModelStore_createInstance(64);
    const int32_t events = store->createObject("Beat_Events_2", Model::kTypeString);
    const int32_t length = store->createObject("Beat_LengthPPQ", Model::kTypeFloat);
    const int32_t timeSign = store->createObject("Beat_TimeSign", Model::kTypeString);

    cMidiFile file = fileOf(960, {{event(0, 0x99, 36, 100), event(-1, 0x89, 36, 0)}});
    file.fTimeSigNumerator = 3;
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    // Cuts the sequence to its first event, so the stored bytes can be compared with a single
    // record.
    data.fEventCount = 1;
    // Baseline taken before the failing call. With the tempo object absent the call must throw
    // before it writes anything, so size and length are compared afterwards.
    const int32_t emptySize = store->getStringSize(events);
    EXPECT_EQ(MarzelTest::errorOf([&] { MidiPlayerDataToModel(data, store, "Beat", 2); }),
              "MidiPlayerDataToModel: missing model parameter(s): Beat");
    EXPECT_EQ(store->getStringSize(events), emptySize);
    EXPECT_EQ(store->getFloat(length), 0.0f);

    // Supplies the one object that was missing; the same call then succeeds.
    const int32_t tempo = store->createObject("Beat_TempoBPM", Model::kTypeFloat);
    MidiPlayerDataToModel(data, store, "Beat", 2);
    EXPECT_EQ(store->getFloat(tempo), 120.0f);
    EXPECT_EQ(store->getFloat(length), static_cast<float>(data.fLength));
    const auto bytesOf = [&](int32_t iId) {
        char buffer[64];
        // The returned byte count sets the string's length, because the data holds zero bytes that
        // would end a C string early.
        return std::string(buffer, static_cast<size_t>(store->getString(iId, buffer, sizeof(buffer))));
    };
    // Four little-endian 32-bit integers: 3, 2, 24 and 8. The explicit length 16 keeps the
    // embedded zeros.
    EXPECT_EQ(bytesOf(timeSign), std::string("\3\0\0\0\2\0\0\0\x18\0\0\0\x08\0\0\0", 16));
    // One event takes eight bytes: four for time 0, then 0x99, 0x24 (key 36), 0x64 (velocity 100)
    // and a zero byte.
    EXPECT_EQ(bytesOf(events), std::string("\0\0\0\0\x99\x24\x64\0", 8));
}

// Times are halved on the way out: 1920 becomes 960. Length 7680 becomes 3840, so 2880 ticks of
// padding follow the event at 960, and the event at 9000 is left out. A length of -1 drops even
// the event at 0, while an infinite one keeps just that event. Tempo 90 gives 666666.67, rounded
// to 666667.
TEST(MidiPlayerData, ToMidiFile) {
    const std::vector<cTQSequencerEvent> events = {
        {0, 0x90, 1, 1, 0}, {1920, 0x80, 1, 0, 0}, {9000, 0x90, 2, 1, 0}};
    const struct {
        const char* what;
        float tempo, length;
        std::vector<unsigned> timeSign;
        const char* track;
        uint32_t endPadding;
        int32_t micros, numerator;
    } kCases[] = {
        {"length 7680", 120.0f, 7680.0f, {3, 2, 24, 8}, "0:90 01 01, 960:80 01 00", 2880, 500000, 3},
        {"three time-signature values", 90.0f, 1920.0f, {3, 2, 24}, "0:90 01 01, 960:80 01 00", 0, 666667, 4},
        {"tempo 0 and no length", 0.0f, -1.0f, {}, "", 0, 500000, 4},
        {"tempo not finite", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), {},
         "0:90 01 01", 0, 500000, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        std::vector<unsigned> timeSign = c.timeSign;
        MidiPlayerDataToMidiFile(events, file, c.tempo, c.length, timeSign);
        // ASSERT leaves the test at once, so the lines below cannot index a track that does not
        // exist.
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_EQ(eventsText(file.fTracks[0]), c.track);
        EXPECT_EQ(file.fTracks[0].fEndPadding, c.endPadding);
        EXPECT_EQ(file.fTempo, c.micros);
        EXPECT_EQ(file.fTimeSigNumerator, c.numerator);
    }
}

TEST(MidiCategories, Table) {
    // Many entries sit on either side of a category border, such as 25 and 26, 59 and 60, or 72
    // and 73. Notes outside 0 to 127 must give 0, not read beyond a table.
    const int kNotes[][2] = {{36, 5}, {38, 4}, {45, 1}, {50, 3}, {62, 1}, {66, 2}, {46, 0}, {47, 0}, {64, 0},
                             {25, 0}, {26, 4}, {35, 4}, {37, 4}, {44, 4}, {48, 3}, {59, 3}, {60, 1}, {63, 1},
                             {65, 2}, {72, 2}, {73, 0}, {-1, 0}, {200, 0}};
    for (const auto& n : kNotes) EXPECT_EQ(midiNoteNumberToCategory(n[0]), n[1]) << n[0];
}

} // namespace
