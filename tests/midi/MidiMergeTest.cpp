// Merging tracks into one, adding tracks from another file, and the note-on probe.
#include "MidiFile.h"
#include "MidiTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace MidiTest;

namespace {

cMidiFile twoTracks(std::vector<Model::cMidiFileEvent> iFirst, std::vector<Model::cMidiFileEvent> iSecond) {
    cMidiFile file;
    file.fTracks.resize(2);
    std::strcpy(file.fTracks[0].fName, "first");
    std::strcpy(file.fTracks[1].fName, "second");
    file.fTracks[0].fEvents = std::move(iFirst);
    file.fTracks[1].fEvents = std::move(iSecond);
    // The first track gets padding so that a merge that kept it would show 77 instead of 0.
    file.fTracks[0].fEndPadding = 77;
    return file;
}

TEST(MidiMerge, Cases) {
    const struct {
        const char* what;
        std::vector<Model::cMidiFileEvent> first, second;
        // Bit n lets channel n through, counted from 0: 0x0200 is bit 9, the low half of status
        // 0x99 and 0x89.
        unsigned mask;
        bool removeDuplicates;
        // Times are deltas, so events are ordered by their sums and the differences are taken
        // anew: 0, 10 and 10, 20 become 0, 10, 10, 20, written as 0, 10, 0, 10, with the first
        // track leading at equal times. An event left out still counts in the sum: with channel 10
        // only, ticks 0, 4 and 24 remain and the last delta is 20, although the event at 10 is
        // gone.
        const char* merged;
    } kCases[] = {
        {"interleaved times", {event(0, 0x90, 1, 1), event(10, 0x90, 2, 1)}, {event(10, 0x91, 3, 1), event(10, 0x91, 4, 1)},
         0xFFFF, false, "0:90 01 01, 10:90 02 01, 0:91 03 01, 10:91 04 01"},
        {"duplicates removed", {event(5, 0x90, 1, 1)}, {event(5, 0x90, 1, 1), event(0, 0x90, 1, 2)}, 0xFFFF, true,
         "5:90 01 01, 0:90 01 02"},
        {"duplicates kept", {event(5, 0x90, 1, 1)}, {event(5, 0x90, 1, 1)}, 0xFFFF, false, "5:90 01 01, 0:90 01 01"},
        {"channel 10 only", {event(0, 0x99, 36, 1), event(10, 0x90, 2, 1)}, {event(4, 0x89, 36, 0), event(20, 0x99, 38, 1)},
         0x0200, false, "0:99 24 01, 4:89 24 00, 20:99 26 01"},
        {"a dropped duplicate still moves on", {event(5, 0x90, 1, 1), event(5, 0x90, 1, 1)}, {event(5, 0x90, 1, 1)},
         0xFFFF, true, "5:90 01 01, 5:90 01 01"},
        {"one empty track", {}, {event(3, 0x90, 1, 1)}, 0xFFFF, false, "3:90 01 01"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cMidiFile file = twoTracks(c.first, c.second);
        file.convertToFormat0(c.mask, c.removeDuplicates);
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_EQ(eventsText(file.fTracks[0]), c.merged);
        EXPECT_STREQ(file.fTracks[0].fName, "first");
        EXPECT_EQ(file.fTracks[0].fEndPadding, 0u);
    }
}

TEST(MidiMerge, OneTrackIsLeftAlone) {
    cMidiFile file;
    file.fTracks.resize(1);
    file.fTracks[0].fEvents = {event(0, 0x90, 1, 1), event(0, 0x90, 1, 1)};
    file.fTracks[0].fEndPadding = 9;
    // Mask 0 would drop both events and the flag would drop one, yet a single track is not
    // touched, its padding included.
    file.convertToFormat0(0, true);
    EXPECT_EQ(eventsText(file.fTracks[0]), "0:90 01 01, 0:90 01 01");
    EXPECT_EQ(file.fTracks[0].fEndPadding, 9u);
}

TEST(MidiMerge, AddTracksAndNoteOns) {
    cMidiFile file = twoTracks({event(0, 0x80, 1, 0)}, {});
    EXPECT_FALSE(file.containsAnyNoteOns());
    const cMidiFile other = twoTracks({}, {event(2, 0x9F, 1, 0)});
    // The other file's "first" has no events and is not taken over; its "second" lands behind the
    // two tracks already there, of which the empty one stays.
    file.addTracksFrom(other);
    ASSERT_EQ(file.fTracks.size(), 3u);
    EXPECT_STREQ(file.fTracks[2].fName, "second");
    EXPECT_TRUE(file.containsAnyNoteOns());  // velocity is not looked at
}

} // namespace
