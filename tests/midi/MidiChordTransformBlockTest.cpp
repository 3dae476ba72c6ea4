/*
 * Drives the chord transform block through scripted MIDI batches and compares what it emits, as
 * text, with the text expected. One test plays lists of steps, where a step writes settings, sends
 * a batch to the chord and main inputs and then reads object values back. The other sends one
 * trigger per batch and collects the keys that sound. The steps of a list share one rig, so held
 * keys, settings and the clock carry over, and a step makes sense only after those before it.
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

// Settings written before a batch (full names), the chord input, the main input, the
// output and the object values expected afterwards.
struct cChordStep {
    tValues set;
    // Stands before the main input here, while run() takes the main input first; play() swaps the
    // two.
    tEvents chord;
    tEvents in;
    // Events in the order the block emits them, which need not be time order: an event @0 may
    // follow one @2. An empty string expects silence.
    const char* out;
    tValues expect;
};

struct cChordRig : cMidiRig {
    cChordRig() : cMidiRig("cMidiChordTransform", "", "C_") {}
    // Settings are written before the batch and values are read after it, so an expected value
    // already reflects its own step. A mismatch does not stop the list, and later steps may then
    // fail only because an earlier one did.
    void play(const std::vector<cChordStep>& iSteps) {
        for (size_t s = 0; s < iSteps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            for (const auto& [name, value] : iSteps[s].set) set(name, value);
            EXPECT_EQ(run(iSteps[s].in, iSteps[s].chord), iSteps[s].out);
            for (const auto& [name, value] : iSteps[s].expect) EXPECT_EQ(get(name), value) << name;
        }
    }
};

// Every event is on the first channel at the default time. Passing 0x80 releases the keys with
// velocity 0, while note-ons get 100.
tEvents keys(std::initializer_list<int> iKeys, int iStatus = 0x90) {
    tEvents events;
    for (int key : iKeys) events.push_back(ev(iStatus, key, iStatus == 0x90 ? 100 : 0));
    return events;
}

// The chord 60, 64, 67 (C major, root C) played and settled.
const cChordStep kSettleCMajor[] = {{{{"GlobalTime", 0}}, keys({60, 64, 67}), {}, ""},
                               {{{"GlobalTime", 1}}, {}, {}, "", {{"C_ChordAndBassFeedback", 1 + 16 + 128 + 65536}}}};

// Leaves the clock at 1 with 60, 64 and 67 still held, so an added step that needs time to pass
// must write a later GlobalTime.
std::vector<cChordStep> after(std::initializer_list<cChordStep> iSteps) {
    std::vector<cChordStep> steps(std::begin(kSettleCMajor), std::end(kSettleCMajor));
    steps.insert(steps.end(), iSteps);
    return steps;
}

} // namespace

// The chord feedback packs two things. Keys 60, 64 and 67 set bits 0, 4 and 7, which is 1 + 16 +
// 128, and the bass C adds 1 * 65536, 65681 in all. With 38 as the bass note, D is pitch class 2
// and adds (2 + 1) * 65536 without setting a low bit, so 0 stays free to mean no chord.
TEST(MidiChordTransformBlock, SettlesChordsAndTransformsEachChannelByItsMode) {
    const struct {
        const char* name;
        // Keys count as a chord only after the clock has moved on: pressed at 0, they are reported
        // at 1. In the case with the NAN clock they are reported at 0.5, as that step does not
        // disturb the wait. With a release time of 1, keys let go at 1 are still reported at 1.5
        // and gone at 2.5.
        std::vector<cChordStep> steps;
    } kCases[] = {
        {"all modes at 8 pass the input; the chord input only updates the chord",
         after({{{}, keys({60}, 0x80), {ev(0x93, 61, 100, 4), ev(0xB3, 7, 1)}, "93 61 100 @4, b3 7 1 @0"}})},
        {"a low key more than 9 below the next is a bass note",
         {{{{"GlobalTime", 0}}, keys({38, 60, 64, 67}), {}, ""},
          {{{"GlobalTime", 1}}, {}, {}, "", {{"C_ChordAndBassFeedback", 1 + 16 + 128 + 3 * 65536}, {"C_BassFeedback", 3}}}}},
        {"two keys make a chord of both",
         {{{{"GlobalTime", 0}}, keys({60, 64}), {}, ""},
          {{{"GlobalTime", 1}}, {}, {}, "", {{"C_ChordAndBassFeedback", 1 + 16 + 65536}}}}},
        {"a released chord stays for the release time",
         after({{{{"C_ChordReleaseTime", 1}}, keys({60, 64, 67}, 0x80), {}, "", {{"C_ChordAndBassFeedback", 65681}}},
                {{{"GlobalTime", 1.5f}}, {}, {}, "", {{"C_ChordAndBassFeedback", 65681}}},
                {{{"GlobalTime", 2.5f}}, {}, {}, "", {{"C_ChordAndBassFeedback", 0}, {"C_BassFeedback", 0}}}})},
        {"a clock that is not finite leaves the timing alone",
         {{{{"GlobalTime", 0}}, keys({60, 64}), {}, ""},
          {{{"GlobalTime", NAN}}, {}, {ev(0x90, 1, 1)}, "90 1 1 @0", {{"C_ChordAndBassFeedback", 0}}},
          {{{"GlobalTime", 0.5f}}, {}, {}, "", {{"C_ChordAndBassFeedback", 1 + 16 + 65536}}}}},
        {"stray chord note-offs take no count below 0",
         {{{{"GlobalTime", 0}}, keys({60, 64, 60}, 0x80), {}, ""},
          {{}, keys({60, 64}), {}, ""},
          {{{"GlobalTime", 1}}, {}, {}, "", {{"C_ChordAndBassFeedback", 1 + 16 + 65536}}}}},
        {"snap sounds each note as the nearest free chord tone",
         after({{{{"C_Mode_1", 6}}, {}, {ev(0x90, 61, 100, 1), ev(0x90, 62, 100, 2), ev(0x90, 40, 90), ev(0x90, 61, 100)},
                 "90 60 100 @1, 90 64 100 @2, 90 36 90 @0"},
                {{}, {}, {ev(0x80, 62, 0, 3), ev(0x80, 63, 0)}, "80 64 64 @3"}})},
        {"snap without a chord waits for the re-map after the next chord",
         {{{{"C_Mode_1", 6}, {"GlobalTime", 0}}, {}, {ev(0x90, 61, 100)}, ""},
          {{}, keys({60, 64, 67}), {}, ""},
          {{{"GlobalTime", 1}}, {}, {}, ""},
          {{}, {}, {ev(0x90, 70, 100, 5)}, "90 60 100 @0, 90 72 100 @5"}}},
        {"snap velocities follow the modulation wheel of the chord input",
         after({{{{"C_Mode_1", 6}}, {ev(0xB0, 1, 127)}, {ev(0x90, 60, 100), ev(0x90, 64, 10)}, "90 60 127 @0, 90 64 20 @0"}})},
        {"a chord change lifts the pedal of a snap channel at once and presses it again with the next note",
         after({{{{"C_Mode_1", 6}}, {}, {ev(0xB0, 64, 127), ev(0x90, 64, 100)}, "b0 64 127 @0, 90 64 100 @0"},
                {{}, keys({60, 64, 67}, 0x80), {}, ""},
                {{{"GlobalTime", 1.5f}}, keys({62, 65, 69}), {}, ""},
                {{{"GlobalTime", 2}}, {}, {}, "b0 64 0 @64"},
                {{}, {}, {ev(0x90, 70, 100, 9)}, "b0 64 127 @9, 80 64 64 @0, 90 65 100 @0, 90 69 100 @9"}})},
        {"a trigger's note-off releases its own note; a second trigger on the key releases the first",
         after({{{{"C_Mode_1", 0}}, {}, {ev(0x90, 50, 90, 1)}, "90 60 90 @1"},
                {{}, {}, {ev(0x90, 50, 80, 2)}, "80 60 64 @2, 90 64 80 @2"},
                {{}, {}, {ev(0x80, 50, 0, 3)}, "80 64 64 @3"},
                {{}, {}, {ev(0x80, 50, 0)}, ""}})},
        {"a single chord key passes straight through when it is not repeated",
         {{{{"C_Mode_1", 0}, {"C_SingleNoteRepeat_1", 0}}, {ev(0x90, 60, 100, 3)}, {}, "90 60 100 @3"},
          {{}, {}, {ev(0x90, 50, 90)}, ""},
          {{}, {ev(0x90, 64, 100)}, {ev(0x90, 50, 90)}, "80 60 64 @0, 90 60 90 @0"}}},
        {"output keys above 127 are clamped",
         {{{{"C_Mode_1", 0}, {"C_NumOctaves_1", 2}}, keys({120, 124}), {}, ""},
          {{}, {}, {ev(0x90, 50, 1), ev(0x90, 51, 1), ev(0x90, 52, 1)}, "90 120 1 @0, 90 124 1 @0, 90 127 1 @0"}}},
        {"mute drops everything of its channel, other channels pass",
         {{{{"C_Mode_2", 7}}, {}, {ev(0x91, 60, 1), ev(0xB1, 7, 1), ev(0x90, 60, 1)}, "90 60 1 @0"}}},
    };
    // The number ending a setting name is the channel counted from 1, so C_Mode_2 acts on statuses
    // 0x91 and 0xB1 and leaves 0x90 alone.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps held notes, settings and the clock of one case out of the
        // next.
        cChordRig rig;
        rig.play(c.steps);
    }
}

// The chord is pressed as 67, 60, 64 so that sorted and played order differ: mode 0 starts at 60,
// mode 4 at 67.
TEST(MidiChordTransformBlock, ArpeggiosStepThroughTheHeldKeys) {
    const struct {
        const char* name;
        float mode;
        float octaves;
        // Going up and down does not repeat the turning keys: three keys come round after 2 * 3 -
        // 2 = 4 triggers, six keys after 10. Those lists run past a full round to show the
        // restart.
        std::vector<int> expected;  // the keys of successive triggers
    } kCases[] = {
        {"up over two octaves", 0, 2, {60, 64, 67, 72, 76, 79, 60}},
        {"up and down over one", 1, 1, {60, 64, 67, 64, 60, 64, 67}},
        {"up and down over two", 1, 2, {60, 64, 67, 72, 76, 79, 76, 72, 67, 64, 60, 64}},
        {"down", 2, 1, {67, 64, 60, 67}},
        {"played order", 4, 1, {67, 60, 64, 67}},
        {"by the trigger's key", 5, 1, {67, 67}},
        {"another value does not advance", 9, 1, {60, 60, 60}},
        {"0 octaves count as 1", 0, 0, {60, 64, 67, 60}},
        {"-3 octaves count as 1", 0, -3, {60, 64, 67, 60}},
        {"octaves that are not a number count as 1", 0, NAN, {60, 64, 67, 60}},
        {"octaves are limited to 10", 0, 1e9f, {60, 64, 67, 72}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cChordRig rig;
        rig.set("C_Mode_1", c.mode);
        rig.set("C_NumOctaves_1", c.octaves);
        rig.run({}, keys({67, 60, 64}));
        std::string played;
        std::string expected;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // The release is in the same batch, so the next trigger never meets a held key.
            // Otherwise a note-off for the old note would come first and event 0 would no longer
            // be the new note-on.
            rig.pull({ev(0x90, 50, 100), ev(0x80, 50, 0)});
            ASSERT_EQ(rig.fSink->fLast.fNumEvents, 2);
            played += std::to_string(rig.fSink->fLast.fEvents[0].fData1) + " ";
            expected += std::to_string(c.expected[i]) + " ";
        }
        EXPECT_EQ(played, expected);
    }
    // The random order plays chord keys only, within the octaves.
    cChordRig rig;
    rig.set("C_Mode_1", 3);
    rig.set("C_NumOctaves_1", 2);
    rig.run({}, keys({60, 64, 67}));
    // The random order cannot be predicted, so each draw is only checked to be 60, 64, 67 or one
    // of these plus 12.
    for (int i = 0; i < 40; ++i) {
        rig.pull({ev(0x90, 50, 100), ev(0x80, 50, 0)});
        ASSERT_EQ(rig.fSink->fLast.fNumEvents, 2);
        const int key = rig.fSink->fLast.fEvents[0].fData1;
        EXPECT_TRUE(key == 60 || key == 64 || key == 67 || key == 72 || key == 76 || key == 79) << key;
    }
}
