// One-bar groove analysis on small hand-made bars at 1920 ticks per quarter note.
#include "MidiAnalyzeBeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Time is absolute from the start of the bar; bar() turns it into deltas. The default velocity 100
// is where the 100 / 127 terms in the expected intensities come from.
struct cNote {
    int32_t fTime;
    int fNote;
    int fVelocity = 100;
};

// One track at 1920 ticks per quarter note; iExtra are further events (status, data) at time 0.
cMidiFile bar(std::vector<cNote> iNotes, const std::vector<Model::cMidiFileEvent>& iExtra = {}) {
    // Deltas are unsigned, so an earlier note after a later one would wrap to a huge value. A
    // stable sort keeps notes at the same time in the order they were listed.
    std::stable_sort(iNotes.begin(), iNotes.end(), [](const cNote& a, const cNote& b) { return a.fTime < b.fTime; });
    cMidiFile file;
    file.fTicksPerQuarterNote = 1920;
    cMidiFileTrack track;
    track.fEvents = iExtra;
    int32_t last = 0;
    for (const cNote& n : iNotes) {
        Model::cMidiFileEvent e;
        e.fTime = static_cast<uint32_t>(n.fTime - last);
        e.fStatus = 0x99;
        e.fData1 = static_cast<uint8_t>(n.fNote);
        e.fData2 = static_cast<uint8_t>(n.fVelocity);
        track.fEvents.push_back(e);
        last = n.fTime;
    }
    // With neither notes nor extra events the file gets no track at all, which is the input for
    // the not-valid case.
    if (!track.fEvents.empty()) file.fTracks.push_back(track);
    return file;
}

// Sixteen slots 480 ticks apart fill one 4/4 bar of 7680. Only odd slots are delayed: with 40,
// slot 1 lands on 520 while slot 2 stays on 960.
std::vector<cNote> everySlot(int iNote, int iVelocity, int32_t iOffBeatDelay = 0) {
    std::vector<cNote> notes;
    for (int i = 0; i < 16; ++i) notes.push_back({i * 480 + (i % 2 ? iOffBeatDelay : 0), iNote, iVelocity});
    return notes;
}

// Times repeat after eight notes, so larger counts stack up: with 25 notes, indices 0, 8, 16 and
// 24 share time 0. Stacked notes still count one by one.
std::vector<cNote> repeated(int iCount, int iNote, int iVelocity) {
    std::vector<cNote> notes;
    for (int i = 0; i < iCount; ++i) notes.push_back({(i % 8) * 960, iNote, iVelocity});  // all on-beat
    return notes;
}

std::vector<cNote> concat(std::vector<cNote> a, const std::vector<cNote>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Intensity is the mean of count / 20, capped at 1, and average velocity / 127: ten notes at 127
// give (0.5 + 1) / 2 = 0.75. Swing is 0.5 plus the average off-beat offset / 480. Complexity
// compares off-beats with on-beats, 2 of 4 giving 0.5, and is 1 for a lone off-beat.
TEST(MidiAnalyzeBeat, SummaryValues) {
    Model::cMidiFileEvent controller{};
    controller.fStatus = 0xB0;
    controller.fData1 = 7;
    const struct {
        const char* name;
        cMidiFile file;
        int32_t notes;
        float swing, complexity, intensity;
        int32_t hhType, snType;
    } kCases[] = {
        {"sixteen closed hi-hats", bar(everySlot(50, 127)), 16, 0.5f, 1.0f, 0.9f, 0, 1},
        {"off-beats 40 ticks late", bar(everySlot(50, 127, 40)), 16, 40.0f / 480.0f + 0.5f, 1.0f, 0.9f, 0, 1},
        {"two off-beats of four on-beats", bar({{0, 36}, {960, 38}, {1440, 38}, {1920, 36}, {2880, 38}, {3360, 38}}),
         6, 0.5f, 0.5f, (6.0f / 20.0f + 100.0f / 127.0f) * 0.5f, 0, 0},
        {"ten at velocity 127", bar(repeated(10, 38, 127)), 10, 0.5f, 0.0f, 0.75f, 0, 0},
        {"velocity bytes above 127 count as 127", bar(repeated(10, 38, 255)), 10, 0.5f, 0.0f, 0.75f, 0, 0},
        {"25 notes: the count share is full", bar(repeated(25, 36, 127)), 25, 0.5f, 0.0f, 1.0f, 0, 1},
        {"side stick ties snare", bar({{0, 42}, {960, 40}}), 2, 0.5f, 0.0f, (0.1f + 100.0f / 127.0f) * 0.5f, 0, 1},
        {"ride ties open: open leads", bar(concat(repeated(2, 60, 127), concat(repeated(2, 55, 127), repeated(1, 50, 127)))),
         5, 0.5f, 0.0f, (0.25f + 1.0f) * 0.5f, 1, 1},
        {"ride leads", bar(concat(repeated(3, 61, 127), repeated(2, 55, 127))), 5, 0.5f, 0.0f, 0.625f, 2, 1},
        {"leader ties closed: closed", bar(concat(repeated(2, 55, 127), repeated(2, 50, 127))), 4, 0.5f, 0.0f, 0.6f, 0, 1},
        {"no note-ons", bar({}, {controller}), 0, 0.5f, 0.0f, 0.0f, 0, 1},
        {"7440 and later ignored", bar({{7439, 38}, {7440, 38}, {9000, 38}}), 1, 239.0f / 480.0f + 0.5f, 1.0f,
         (0.05f + 100.0f / 127.0f) * 0.5f, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cMidiAnalyzeBeat beat(c.file, 16, 2);
        // A controller alone is enough for a valid result; it then has zero notes and the neutral
        // swing 0.5.
        EXPECT_TRUE(beat.fValid);
        EXPECT_EQ(beat.fOnBeat.fNoteCount + beat.fOffBeat.fNoteCount, c.notes);
        EXPECT_FLOAT_EQ(beat.fSwing, c.swing);
        EXPECT_FLOAT_EQ(beat.fComplexity, c.complexity);
        EXPECT_FLOAT_EQ(beat.fIntensity, c.intensity);
        EXPECT_EQ(beat.fHHType, c.hhType);
        EXPECT_EQ(beat.fSNType, c.snType);
    }
}

TEST(MidiAnalyzeBeat, GridSlotsOffsetsAndPatterns) {
    const cMidiAnalyzeBeat hats(bar(everySlot(50, 127)), 16, 2);
    EXPECT_EQ(hats.fOnBeat.fNoteCount, 8);
    EXPECT_EQ(hats.fOffBeat.fNoteCount, 8);
    EXPECT_EQ(hats.fOnBeat.fNotesHH + hats.fOffBeat.fNotesHH, 16);
    // Each pair of slots takes three bits, with the middle one unset on this grid, so a full row
    // is eight groups of 101. Row 3 is the category that midiNoteNumberToCategory gives for note
    // 50.
    EXPECT_EQ(cMidiAnalyzeBeat::getBitGrid(hats.fGrid[3]), 0xB6DB6D);
    EXPECT_EQ(cMidiAnalyzeBeat::getBitGrid(hats.fGrid[4]), 0);

    // Slot 0 sets bit 23, slot 1 bit 21, slot 15 bit 0.
    const cMidiAnalyzeBeat kick(bar({{0, 36}, {480, 36}, {7200, 36}}), 16, 2);
    // Slot 15 ends at bit 0 because its pair is the eighth: 21 - 7 * 3 = 0.
    EXPECT_EQ(cMidiAnalyzeBeat::getBitGrid(kick.fGrid[5]), (1 << 23) | (1 << 21) | 1);

    // 250 rounds up into slot 1 (early by 230); 230 rounds down into slot 0 (late by 230).
    const cMidiAnalyzeBeat early(bar({{250, 38}}), 16, 2);
    EXPECT_TRUE(early.fGrid[4][1].fHit);
    // Offsets are signed and measured from the chosen slot: 250 - 480 = -230. Slot 1 is an
    // off-beat, so this moves the swing to about 0.02.
    EXPECT_EQ(early.fGrid[4][1].fOffset, -230);
    EXPECT_EQ(early.fOffBeat.fOffsetSum, -230);
    EXPECT_FLOAT_EQ(early.fSwing, -230.0f / 480.0f + 0.5f);
    const cMidiAnalyzeBeat late(bar({{230, 38}}), 16, 2);
    EXPECT_TRUE(late.fGrid[4][0].fHit);
    EXPECT_EQ(late.fGrid[4][0].fOffset, 230);
    // Slot 0 is an on-beat, so the delay goes to the on-beat sum instead of the off-beat one.
    EXPECT_EQ(late.fOnBeat.fOffsetSum, 230);

    // A note past the bar touches neither the grid nor the counters.
    const cMidiAnalyzeBeat past(bar({{7440, 38}}), 16, 2);
    EXPECT_TRUE(past.fValid);
    EXPECT_EQ(past.fOnBeat.fNoteCount + past.fOffBeat.fNoteCount, 0);
    EXPECT_EQ(cMidiAnalyzeBeat::getBitGrid(past.fGrid[4]), 0);
}

TEST(MidiAnalyzeBeat, FileWithoutEventsIsNotValid) {
    const cMidiAnalyzeBeat none(bar({}), 16, 2);
    EXPECT_FALSE(none.fValid);
    // An invalid result keeps swing at 0, unlike the 0.5 of a valid file without note-ons.
    EXPECT_EQ(none.fSwing, 0.0f);
    EXPECT_EQ(none.fIntensity, 0.0f);
    // Out-of-design arguments are brought into range instead of indexing past the grid.
    const cMidiAnalyzeBeat odd(bar(everySlot(50, 127)), 99, 0);
    EXPECT_TRUE(odd.fValid);
    // Bringing the arguments into range must not lose notes: the full bar still counts 16.
    EXPECT_EQ(odd.fOnBeat.fNoteCount + odd.fOffBeat.fNoteCount, 16);
}
