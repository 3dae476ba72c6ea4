/*
 * Drives the cMidiTool block with scripted batches and compares the events that leave it and the
 * store values it writes. A step writes settings, runs one batch and then checks both, and the
 * steps of a script share one block, so sounding notes, pedal state and settings carry over.
 * Scripts run through cToolRig::play, which also replaces two placeholder numbers with object ids
 * that exist only once the store is built. Separate tests cover settings present at construction,
 * waking from sleep and the feedback objects.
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

// The case tables are written before a store exists, so they cannot hold real ids; ref() swaps
// these numbers in when a step is played.
constexpr float kTargetRef = -100.0f;  // stands for the id of the float object "Target"
constexpr float kStringRef = -101.0f;  // ... and of the string object "Text"

// Settings written before a batch (names after the prefix "M_"), its input, its output and
// the object values expected afterwards (full names).
struct cToolStep {
    // A setting stays in force for later steps until it is written again.
    tValues set;
    tEvents in;
    const char* out;
    tValues expect;
};

// A null store is replaced by a fresh one with the two target objects. A test that passes its own
// store can prepare objects the block will find when it is built.
struct cToolRig : cMidiRig {
    explicit cToolRig(const std::string& iArgs = "", Model::pStore iStore = nullptr)
        : cMidiRig("cMidiTool", iArgs, "M_", iStore ? std::move(iStore) : storeWithTargets()) {}

    // Static because the constructor needs it before the rig exists. Target starts at 0.5, a value
    // that none of the mirrored events in the cases produces, so finding 0.5 afterwards means
    // nothing was written.
    static Model::pStore storeWithTargets() {
        Model::pStore store = ModelStore_createInstance(16384);
        Model::getOrCreate(store, "Target", 0.5f, false);
        store->setString(store->createObject("Text", Model::kTypeString), "text", -1);
        return store;
    }
    // Comparing floats exactly works here because the placeholders arrive unchanged. NaN equals
    // neither of them and passes through, which the cases with non-finite settings need.
    float ref(float iValue) const {
        if (iValue == kTargetRef) return static_cast<float>(id("Target"));
        if (iValue == kStringRef) return static_cast<float>(id("Text"));
        return iValue;
    }
    // May be called more than once on a rig; the block keeps its state between the calls.
    void play(const std::vector<cToolStep>& iSteps) {
        for (size_t s = 0; s < iSteps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            // Settings go in before the batch runs, so they already apply to its first event.
            for (const auto& [name, value] : iSteps[s].set) set(std::string("M_") + name, ref(value));
            EXPECT_EQ(run(iSteps[s].in), iSteps[s].out);
            for (const auto& [name, value] : iSteps[s].expect) EXPECT_EQ(get(name), value) << name;
        }
    }
};

} // namespace

// Releases made by the block itself carry velocity 64, which tells them from the input's
// note-offs. With Transpose 12, key 60 sounds as 72; setting it to 0 sends "80 72 64 @0", and the
// player's own note-off then passes as key 60. Other values to follow: key switch 40 in a range
// from 36 sends 40 - 36 = 4; mask 5 has bits 0 and 2 set; ChannelMatrix names and values count
// from 1, so ChannelMatrix02 = 1 sends channel 1 to channel 0; a pitch bend of 0, 96 is 96 * 128 /
// 16384 = 0.75.
TEST(MidiToolBlock, ProcessesEachBatchAsItsSettingsSay) {
    const struct {
        const char* name;
        std::vector<cToolStep> steps;
    } kCases[] = {
        {"transposed notes are released under the key they were sent with",
         {{{{"Transpose", 12}}, {ev(0x90, 60, 100, 3)}, "90 72 100 @3"},
          {{{"Transpose", 0}}, {ev(0x80, 60, 0, 5)}, "80 72 64 @0, 80 60 0 @5"}}},
        {"the transposed key is limited to 0 to 127",
         {{{{"Transpose", 100}}, {ev(0x90, 60, 1), ev(0x80, 60, 0)}, "90 127 1 @0, 80 127 0 @0"},
          {{{"Transpose", -1e20f}}, {ev(0x90, 60, 1)}, "90 0 1 @0"}}},
        {"a Transpose that is not finite counts as 0",
         {{{{"Transpose", NAN}}, {ev(0x90, 60, 1)}, "90 60 1 @0"}}},
        {"without note bookkeeping there is no transposition",
         {{{{"FixNoteOnNoteOff", 0}, {"Transpose", 12}}, {ev(0x90, 60, 1), ev(0xB0, 123, 0)}, "90 60 1 @0, b0 123 0 @0"}}},
        {"a note-on of velocity 0 leaves as a note-off",
         {{{}, {ev(0x93, 60, 1), ev(0x93, 60, 0)}, "93 60 1 @0, 83 60 0 @0"}}},
        {"a note released under the pedal gets a second note-off at pedal up",
         {{{}, {ev(0xB0, 64, 127), ev(0x90, 60, 100), ev(0x80, 60, 0, 2)}, "b0 64 127 @0, 90 60 100 @0, 80 60 0 @2"},
          {{}, {ev(0xB0, 64, 0, 5)}, "80 60 64 @0, b0 64 0 @5"}}},
        {"all notes off with the pedal up becomes note-offs",
         {{{}, {ev(0x90, 60, 1), ev(0x90, 64, 1), ev(0x91, 65, 1), ev(0xB0, 123, 0, 3)},
           "90 60 1 @0, 90 64 1 @0, 91 65 1 @0, 80 60 64 @0, 80 64 64 @0"}}},
        {"all notes off with the pedal down marks the notes held and is dropped",
         {{{}, {ev(0xB0, 64, 127), ev(0x90, 60, 1), ev(0xB0, 123, 0)}, "b0 64 127 @0, 90 60 1 @0"},
          {{}, {ev(0xB0, 64, 0)}, "80 60 64 @0, b0 64 0 @0"}}},
        {"a key switch of 36 to 47 on controller 32",
         {{{{"BlockOutsideNNRangeBegin", 36}, {"BlockOutsideNNRangeEnd", 47}, {"KeySwitchMode", 1}, {"CCNumberToParam", 32}},
           {ev(0x92, 40, 100, 2), ev(0x82, 40, 0), ev(0x90, 50, 1), ev(0xB0, 1, 1)}, "b2 32 4 @2"}}},
        {"a key switch without a controller sends controller 255",
         {{{{"KeySwitchMode", 1}}, {ev(0x90, 40, 100)}, "b0 255 40 @0"}}},
        {"a range of 60 to 48 drops only the keys between",
         {{{{"BlockOutsideNNRangeBegin", 60}, {"BlockOutsideNNRangeEnd", 48}},
           {ev(0x90, 48, 1), ev(0x90, 49, 1), ev(0x90, 59, 1), ev(0x90, 60, 1), ev(0x80, 49, 0), ev(0xB0, 49, 1)},
           "90 48 1 @0, 90 60 1 @0, b0 49 1 @0"}}},
        {"range bounds that are not finite fall back to the whole range",
         {{{{"BlockOutsideNNRangeBegin", NAN}, {"BlockOutsideNNRangeEnd", INFINITY}}, {ev(0x90, 0, 1), ev(0x90, 127, 1)},
           "90 0 1 @0, 90 127 1 @0"}}},
        {"BlockNotes lets only the keys up to the end of the range pass",
         {{{{"BlockNotes", 1}, {"BlockOutsideNNRangeEnd", 50}}, {ev(0x90, 50, 1), ev(0x90, 51, 1)}, "90 50 1 @0"}}},
        {"ChannelBlockMask 5 drops channels 0 and 2",
         {{{{"ChannelBlockMask", 5}}, {ev(0x90, 60, 1), ev(0x91, 60, 1), ev(0x92, 60, 1), ev(0x93, 60, 1), ev(0xF8, 0, 0)},
           "91 60 1 @0, 93 60 1 @0, f8 0 0 @0"}}},
        {"a channel matrix change first releases the notes on the channel they were sent on",
         {{{}, {ev(0x91, 60, 1)}, "91 60 1 @0"},
          {{{"ChannelMatrix02", 1}}, {ev(0x91, 62, 1)}, "81 60 64 @0, 90 62 1 @0"}}},
        {"matrix entries out of range route to channel 0, system messages keep theirs",
         {{{{"ChannelMatrix04", 17}, {"ChannelMatrix05", NAN}}, {ev(0x93, 60, 1), ev(0x94, 60, 1), ev(0xF8, 0, 0)},
           "90 60 1 @0, 94 60 1 @0, f8 0 0 @0"}}},
        {"a mirrored controller sets ParamOutput and ParamRef and passes",
         {{{{"CCNumberToParam", 7}, {"ParamRef", kTargetRef}}, {ev(0xB4, 7, 127)}, "b4 7 127 @0",
           {{"M_ParamOutput", 1.0f}, {"Target", 1.0f}}}}},
        {"pitch bend is mirrored into ParamRef only",
         {{{{"CCNumberToParam", 128}, {"ParamRef", kTargetRef}}, {ev(0xE0, 0, 96)}, "e0 0 96 @0",
           {{"Target", 0.75f}, {"M_ParamOutput", 0.0f}}}}},
        {"reset all controllers returns a mirrored pedal to 0",
         {{{{"CCNumberToParam", 64}, {"ParamRef", kTargetRef}}, {ev(0xB0, 64, 127)}, "b0 64 127 @0", {{"Target", 1.0f}}},
          {{}, {ev(0xB0, 121, 0)}, "b0 121 0 @0", {{"Target", 0.0f}, {"M_ParamOutput", 0.0f}}}}},
        {"reset all controllers returns a mirrored parameter number to 1",
         {{{{"CCNumberToParam", 100}, {"ParamRef", kTargetRef}}, {ev(0xB0, 121, 0)}, "b0 121 0 @0",
           {{"Target", 1.0f}, {"M_ParamOutput", 1.0f}}}}},
        {"a ParamRef that names no float object writes nothing",
         {{{{"CCNumberToParam", 7}, {"ParamRef", kStringRef}}, {ev(0xB0, 7, 127)}, "b0 7 127 @0", {{"M_ParamOutput", 1.0f}, {"Text", 0.0f}}},
          {{{"ParamRef", 1e9f}}, {ev(0xB0, 7, 0)}, "b0 7 0 @0", {{"M_ParamOutput", 0.0f}}},
          {{{"ParamRef", NAN}}, {ev(0xB0, 7, 127)}, "b0 7 127 @0", {{"Target", 0.5f}}}}},
        {"Reset releases every note and the pedal, then returns to 0",
         {{{}, {ev(0xB2, 64, 127), ev(0x92, 60, 1), ev(0x90, 61, 1)}, "b2 64 127 @0, 92 60 1 @0, 90 61 1 @0"},
          {{{"Reset", 1}}, {}, "80 61 64 @0, 82 60 64 @0, b2 64 0 @0", {{"M_Reset", 0.0f}}},
          {{}, {}, ""}}},
        {"BlockAll drops the input after releasing the notes",
         {{{}, {ev(0x90, 60, 1)}, "90 60 1 @0"},
          {{{"BlockAll", 1}}, {ev(0x90, 61, 1)}, "80 60 64 @0"},
          {{}, {ev(0x90, 62, 1)}, ""}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new rig and store per case, so no note, pedal or setting leaks into the next one.
        cToolRig rig;
        rig.play(c.steps);
    }
}

TEST(MidiToolBlock, NotesSoundingUnderTheTransposeOfConstructionAreReleasedWhenItChanges) {
    Model::pStore store = cToolRig::storeWithTargets();
    // Created before the rig, so the block meets 12 as its starting value and not as a change.
    Model::getOrCreate(store, "M_Transpose", 12.0f, false);
    cToolRig rig("", store);
    // The note leaves as 72 under that starting value. The later change to 0 must still release
    // 72, so the block has to remember the key it sent.
    rig.play({{{}, {ev(0x90, 60, 1)}, "90 72 1 @0"},
              {{{"Transpose", 0}}, {ev(0x80, 60, 0)}, "80 72 64 @0, 80 60 0 @0"}});
}

TEST(MidiToolBlock, ASleepingToolWakesWhenItsSettingsChange) {
    cToolRig rig;
    // The two empty batches give the tool time to fall asleep while key 72 is still sounding.
    rig.play({{{{"Transpose", 12}}, {ev(0x90, 60, 1)}, "90 72 1 @0"}, {{}, {}, ""}, {{}, {}, ""}});
    EXPECT_EQ(rig.pull({}), 0);  // asleep: nothing pulled it
    // No input comes with this batch, so the note-off shows that writing the setting alone woke
    // the block.
    rig.play({{{{"Transpose", 0}}, {}, "80 72 64 @0"}});
}

// Feedback objects are named by key and outgoing channel and hold the velocity, or 0 once the key
// is released. In the last step ChannelMatrix01 = 3 moves channel 0 to channel 2, so the 90 lands
// in the c02 object.
TEST(MidiToolBlock, KeyAndFullFeedbackFollowTheOutputChannels) {
    cToolRig keys("hasKeyFeedback");
    // An id of -1 means the object does not exist: key feedback alone does not create the M_Last
    // objects.
    EXPECT_EQ(keys.id("M_LastStatus"), -1);
    EXPECT_EQ(keys.get("M_KeyFeedback127c15.AudioToGui"), 1.0f);
    keys.play({{{}, {ev(0x90, 60, 100)}, "90 60 100 @0", {{"M_KeyFeedback060c00", 100.0f}}},
               {{}, {ev(0x80, 60, 0)}, "80 60 0 @0", {{"M_KeyFeedback060c00", 0.0f}}},
               {{{"ChannelMatrix01", 3}}, {ev(0x90, 61, 90)}, "92 61 90 @0", {{"M_KeyFeedback061c02", 90.0f}}}});

    cToolRig full("hasFullFeedback");
    // M_LastStatus ends at 225, which is 0xE1, although a note-off follows the pitch bend: the
    // note-off shows up in the key feedback and leaves the M_Last values as they were.
    full.play({{{}, {ev(0xB1, 7, 99), ev(0x91, 60, 100), ev(0xE1, 3, 4), ev(0x81, 60, 0)},
                "b1 7 99 @0, 91 60 100 @0, e1 3 4 @0, 81 60 0 @0",
                {{"M_LastStatus", 225.0f}, {"M_LastData1", 3.0f}, {"M_LastData2", 4.0f}, {"M_KeyFeedback060c01", 0.0f}}}});

    // The argument has to match as a whole word; a longer word that begins with it creates
    // nothing.
    cToolRig none("hasKeyFeedbackPlease");
    EXPECT_EQ(none.id("M_KeyFeedback060c00"), -1);
}
