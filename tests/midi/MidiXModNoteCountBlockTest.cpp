/*
 * Runs two MIDI blocks through a test rig and compares what they pass on with expected text, where
 * the status is hexadecimal and the data bytes are decimal. Most cases are lists of steps holding
 * settings to apply, events to send, the expected output and the published values to check. A case
 * plays its steps in order on one rig, so settings, pedals and held notes carry over from one step
 * to the next. Each case builds its own rig, so nothing carries over between cases.
 */
#include "BlockMidiProcessing.h"
#include "MidiBlockRig.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <utility>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

} // namespace

// Controller 33 is the fine half of controller 1: with fine 0 received, coarse 64 reads as 64 *
// 128 + 0 = 8192 of 16383 instead of 64 of 127. In the sum case 127/127 plus a pressure of 64/127
// stops at 1.
TEST(MidiXModBlock, FeedsModulationPitchBendAndPedalsToTheModel) {
    const struct {
        const char* name;
        // A later step relies on the earlier ones: with the wheel switched off, XMod stays at the
        // 32/127 left by controller 11. The reset on channel 3 also lifts the sustain pedal
        // pressed on channel 0.
        std::vector<cStep> steps;
    } kCases[] = {
        {"the modulation wheel, coarse then fine",
         {{{}, {ev(0xB0, 1, 64)}, "b0 1 64 @0", {{"XMod", 64.0f / 127.0f}}},
          {{}, {ev(0xB0, 33, 0), ev(0xB0, 1, 64)}, "b0 33 0 @0, b0 1 64 @0", {{"XMod", 8192.0f / 16383.0f}}}}},
        {"modulation, aftertouch and a controller add up to at most 1",
         {{{{"XModMidiAftertouchEnable", 1}, {"XModMidiCCNumberEnable", 1}, {"XModMidiCCNumber", 11}},
           {ev(0xB0, 1, 127), ev(0xD0, 64, 0), ev(0xB0, 11, 0)}, "b0 1 127 @0, d0 64 0 @0, b0 11 0 @0", {{"XMod", 1.0f}}},
          {{}, {ev(0xD0, 0, 0), ev(0xB0, 1, 0), ev(0xB0, 11, 32)}, "d0 0 0 @0, b0 1 0 @0, b0 11 32 @0", {{"XMod", 32.0f / 127.0f}}},
          {{{"XModMidiModulationEnable", 0}}, {ev(0xB0, 1, 127)}, "b0 1 127 @0", {{"XMod", 32.0f / 127.0f}}}}},
        {"learning skips fine controllers and takes the next",
         {{{{"XModMidiCCNumberLearn", 1}}, {ev(0xB0, 40, 9), ev(0xB0, 7, 9), ev(0xB0, 8, 9)}, "b0 40 9 @0, b0 7 9 @0, b0 8 9 @0",
           {{"XModMidiCCNumber", 7}, {"XModMidiCCNumberLearn", 0}}}}},
        {"a pedal set from the editor is sent in the next batch without input",
         {{{{"SustainPedalDown", 1}}, {}, "b0 64 127 @0"},
          {{{"SoftPedalDown", 1}, {"SustainPedalDown", 0}}, {}, "b0 64 0 @0, b0 67 127 @0"}}},
        {"pedals received are published; releasing the sustain releases its notes",
         {{{}, {ev(0xB0, 64, 127), ev(0x90, 60, 100), ev(0x80, 60, 0), ev(0xB0, 66, 64)},
           "b0 64 127 @0, 90 60 100 @0, 80 60 0 @0, b0 66 64 @0",
           {{"SustainPedalDown", 1}, {"SostenutoPedalDown", 1}, {"NoteOnCount", 1}, {"MidiLastNoteOn", 60}}},
          {{}, {ev(0xB0, 64, 0)}, "b0 64 0 @0", {{"SustainPedalDown", 0}, {"NoteOnCount", 0}}}}},
        {"pitch bend at the top is exactly 1; reset all controllers centres it",
         {{{}, {ev(0xE3, 0x7F, 0x7F)}, "e3 127 127 @0", {{"PitchBend", 1.0f}}},
          {{}, {ev(0xE3, 0, 0x40)}, "e3 0 64 @0", {{"PitchBend", 0.5f}}},
          {{}, {ev(0xE3, 0, 0), ev(0xB0, 64, 127), ev(0xB3, 121, 0)}, "e3 0 0 @0, b0 64 127 @0, b3 121 0 @0",
           {{"PitchBend", 0.5f}, {"SustainPedalDown", 0}}}}},
        {"the volume controller and the velocity range",
         {{{{"VolumeByMidiCCNumberEnable", 1}, {"VelocityRangeByMidiCCNumberEnable", 1}},
           {ev(0xB0, 7, 64), ev(0xB0, 17, 0), ev(0x90, 60, 127)}, "b0 7 64 @0, b0 17 0 @0, 90 60 1 @0",
           {{"VolumeByMidiCCNumberValue", (64.0f / 127.0f) * (64.0f / 127.0f)}}},
          {{{"VolumeByMidiCCNumberEnable", 0}}, {ev(0xB0, 17, 127), ev(0x90, 61, 1)}, "b0 17 127 @0, 90 61 127 @0",
           {{"VolumeByMidiCCNumberValue", 1.0f}}}}},
        {"velocity settings that are not finite or out of range still give velocities",
         {{{{"GlobalVelocityResponse", NAN}, {"GlobalVelocityResponseMin", -5}, {"GlobalVelocityResponseMax", NAN}},
           {ev(0x90, 60, 100), ev(0x90, 61, 200)}, "90 60 1 @0, 90 61 1 @0"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cMidiXMod", "", "");
        playSteps(rig, c.steps);
    }
}

// Each velocity goes out on a key of its own, so a mismatch in the text shows which one changed.
// Velocity 0 is left out because such a note-on means a note-off.
TEST(MidiXModBlock, LeavesEveryVelocityUnchangedWithTheDefaults) {
    cMidiRig rig("cMidiXMod", "", "");
    tEvents in, expected;
    for (int v = 1; v <= 127; ++v) {
        in.push_back(ev(0x90, v % 128, v));
        expected.push_back(ev(0x90, v % 128, v));
    }
    EXPECT_EQ(rig.run(in), text(expected));
}

TEST(MidiXModBlock, ASecondReaderOfTheBatchGetsNothing) {
    cMidiRig rig("cMidiXMod", "", "");
    EXPECT_EQ(rig.run({ev(0x90, 60, 100)}), "90 60 100 @0");
    Block::cMidiBatchBuffer again;
    // Asks with the rig's own time, so the block sees a second request for a batch that run() has
    // already taken.
    again.fBatchTime = rig.fTime;
    rig.fBlock->processMidi(1000, again);
    EXPECT_EQ(again.fNumEvents, 0);
    EXPECT_EQ(again.fEvents, nullptr);
}

// A repeated note-on counts once: 61, 62, 62 gives 2. Slot feedback is the running number of the
// note-on plus velocity / 128, so the second note-on at velocity 32 gives 2.25 and the third at 64
// gives 3.5. The stroke type gets the bare number.
TEST(MidiNoteCountBlock, CountsHeldNotesAndFlashesTheStrokeTable) {
    const char* const kTable = "InternalId,KitPieceSlot,MasterMapNoteNr\n1,2,3\n5,KPS_Snare,38\n7,KPS_Ride2,200\n9,KPS_Other,41\n";
    const struct {
        const char* name;
        const char* config;
        std::vector<cStep> steps;
    } kCases[] = {
        {"held notes and the sustain pedal", "",
         {{{}, {ev(0xB0, 64, 127), ev(0x90, 60, 1), ev(0x80, 60, 0), ev(0xF8, 0, 0)}, "b0 64 127 @0, 90 60 1 @0, 80 60 0 @0, f8 0 0 @0",
           {{"NoteOnCount", 1}, {"MidiEventLed", 1}}},
          {{}, {ev(0xB0, 64, 0)}, "b0 64 0 @0", {{"NoteOnCount", 0}, {"MidiEventLed", 1}}},
          {{}, {ev(0x90, 61, 1), ev(0x90, 62, 1), ev(0x90, 62, 1)}, "90 61 1 @0, 90 62 1 @0, 90 62 1 @0", {{"NoteOnCount", 2}}},
          {{}, {ev(0xB0, 123, 0)}, "b0 123 0 @0", {{"NoteOnCount", 0}}}}},
        {"a stroke table flashes the slot and the stroke type of each note-on", kTable,
         {{{}, {ev(0x90, 38, 64)}, "90 38 64 @0",
           {{"Sampler_SNAR_MidiFeedback", 1.5f}, {"StrokeType_5_ListFlash", 1}, {"Sampler_KICK_MidiFeedback", 0}}},
          {{}, {ev(0x90, 41, 32), ev(0x90, 38, 64)}, "90 41 32 @0, 90 38 64 @0",
           {{"Sampler_KICK_MidiFeedback", 2.25f}, {"StrokeType_0_ListFlash", 2}, {"Sampler_SNAR_MidiFeedback", 3.5f},
            {"StrokeType_5_ListFlash", 3}, {"Sampler_RID2_MidiFeedback", 0}}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cMidiNoteCount", c.config, "");
        playSteps(rig, c.steps);
        // The slot and stroke outputs exist only when the block is configured with a table.
        EXPECT_EQ(rig.id("Sampler_KICK_MidiFeedback") != -1, c.config[0] != '\0');
        // Id 80 appears in no row, so the table's presence creates these outputs, not its ids.
        EXPECT_EQ(rig.id("StrokeType_80_ListFlash") != -1, c.config[0] != '\0');
    }
}
