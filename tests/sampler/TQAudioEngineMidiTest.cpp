// The sampler engine's MIDI state: notes, sustain and sostenuto, controllers, resets, bytes
// that are not MIDI data, and the residency check that drops the first hit of a kit piece
// still streaming and asks for its heads.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

// The state of note 36 on channel 1 as text: down, sustained, held by sostenuto.
std::string noteState(const Block::cTQAudioEngine& iEngine, int iNote = 36) {
    // The three flags are independent, so the text can combine them. Comparing the whole string
    // also catches a flag that should be clear: "up sustained" does not match a note that is still
    // held. Channel index 0 is the one that status bytes 0x80, 0x90 and 0xB0 address.
    return std::string(iEngine.isNoteDown(0, iNote) ? "down" : "up") + (iEngine.isSustained(0, iNote) ? " sustained" : "") +
           (iEngine.isSostenutoHeld(0, iNote) ? " held" : "");
}

} // namespace

// In the hand-over row the note-on gives "down", controller 66 adds "held", the note-off leaves
// "up held", and raising 66 while 64 is down turns that into "up sustained". The row of large data
// bytes uses 36 + 128 = 164 and 64 + 128 = 192, whose low seven bits are the tested note and the
// sustain pedal, so masking them instead of ignoring them would end in "down".
TEST(SamplerMidi, NotesAndPedalsKeepTheirState) {
    const struct {
        const char* name;
        tEvents events;
        const char* state;
    } kCases[] = {
        {"note on", {midiEvent(0x90, 36, 100)}, "down"},
        {"note off", {midiEvent(0x90, 36, 100), midiEvent(0x80, 36, 64)}, "up"},
        {"velocity 0 is a note off", {midiEvent(0x90, 36, 100), midiEvent(0x90, 36, 0)}, "up"},
        {"sustain marks the note off",
         {midiEvent(0xB0, 64, 127), midiEvent(0x90, 36, 100), midiEvent(0x90, 36, 0)},
         "up sustained"},
        {"sustain up releases", {midiEvent(0xB0, 64, 127), midiEvent(0x90, 36, 100), midiEvent(0x80, 36, 0),
                                 midiEvent(0xB0, 64, 0)}, "up"},
        {"a new note-on clears the mark", {midiEvent(0xB0, 64, 127), midiEvent(0x90, 36, 100), midiEvent(0x80, 36, 0),
                                           midiEvent(0x90, 36, 90)}, "down"},
        {"pedal moves on one side of 64 do nothing",
         {midiEvent(0xB0, 64, 70), midiEvent(0x90, 36, 100), midiEvent(0xB0, 64, 127), midiEvent(0x80, 36, 0),
          midiEvent(0xB0, 64, 100)},
         "up sustained"},
        {"sostenuto holds notes down at the time", {midiEvent(0x90, 36, 100), midiEvent(0xB0, 66, 127)}, "down held"},
        {"a held note's note-off keeps it held",
         {midiEvent(0x90, 36, 100), midiEvent(0xB0, 66, 127), midiEvent(0x80, 36, 0)}, "up held"},
        {"sostenuto up releases",
         {midiEvent(0x90, 36, 100), midiEvent(0xB0, 66, 127), midiEvent(0x80, 36, 0), midiEvent(0xB0, 66, 0)}, "up"},
        {"sostenuto up under sustain hands the note over",
         {midiEvent(0x90, 36, 100), midiEvent(0xB0, 66, 127), midiEvent(0x80, 36, 0), midiEvent(0xB0, 64, 127),
          midiEvent(0xB0, 66, 0)},
         "up sustained"},
        {"notes pressed later are not held", {midiEvent(0xB0, 66, 127), midiEvent(0x90, 36, 100)}, "down"},
        {"another channel is another state", {midiEvent(0x91, 36, 100), midiEvent(0xB1, 64, 127)}, "up"},
        {"data bytes of 0x80 and above are ignored",
         {midiEvent(0x90, 36 + 128, 100), midiEvent(0x90, 36, 200), midiEvent(0xB0, 64 + 128, 127),
          midiEvent(0xB0, 200, 5), midiEvent(0x80, 0xFF, 0xFF)},
         "up"},
        {"offsets far outside the batch", {midiEvent(0x90, 36, 100, INT_MIN), midiEvent(0xB0, 64, 127, INT_MAX)}, "down"},
        {"other messages are ignored", {midiEvent(0xE0, 0, 127), midiEvent(0xA0, 36, 5), midiEvent(0xF8, 0, 0)}, "up"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, since pedals and notes left down by one row would change the
        // next.
        cEngineRig rig;
        rig.render(c.events);
        EXPECT_EQ(noteState(*rig.fEngine), c.state);
    }
}

TEST(SamplerMidi, ControllersAreStoredAndResetPerChannel) {
    cEngineRig rig;
    const Block::cTQAudioEngine& engine = *rig.fEngine;
    EXPECT_EQ(engine.controller(3, 7), 100);
    EXPECT_EQ(engine.controller(3, 10), 64);
    EXPECT_EQ(engine.controller(3, 1), 0);
    // Moved off its 0.5 centre so that the reset below has something to restore.
    rig.set("PitchBend", 0.9f);
    // Controller 1 + 128 comes last: cut to seven bits it would be controller 1 again and replace
    // the 127 with 9.
    rig.render({midiEvent(0xB3, 7, 20), midiEvent(0xB3, 1, 127), midiEvent(0xB4, 1, 5), midiEvent(0xB3, 1 + 128, 9)});
    EXPECT_EQ(engine.controller(3, 7), 20);
    EXPECT_EQ(engine.controller(3, 1), 127);
    EXPECT_EQ(engine.controller(4, 1), 5);
    // Controller 121 puts controller 7 back to its starting value of 100, not to zero.
    rig.render({midiEvent(0xB3, 121, 0)});
    EXPECT_EQ(engine.controller(3, 7), 100);
    EXPECT_EQ(engine.controller(3, 1), 0);
    EXPECT_EQ(engine.controller(3, 121), 0);
    EXPECT_EQ(engine.controller(4, 1), 5);  // other channels keep theirs
    EXPECT_EQ(rig.get("PitchBend"), 0.5f);
}

TEST(SamplerMidi, AHitOfAKitPieceStillStreamingIsDroppedAndAsksForItsHeads) {
    cEngineRig rig;
    auto [mix, close] = rig.fRig.fSamples->addStack(5, 36);
    mix->fLeft.assign(48000, 0.5f);
    // ReadStereo checks its range against fLeft alone, so fRight must be just as long.
    mix->fRight = mix->fLeft;
    int headRequests = 0;
    for (cSamplerTestSupplier* s : {mix, close}) {
        s->fResident = false;
        s->fOnTouch = [&](const cSamplerTestSupplier::cTouch& iTouch) {
            // Only requests for a head count, 32768 frames from frame 0 at this priority; touches
            // made while playing pass uncounted. The close supplier has 8 frames, yet its request
            // is expected with the same count.
            headRequests += iTouch.priority == kAELoadSoon && iTouch.first == 0 && iTouch.count == 32768;
        };
    }
    // The callbacks are already in place, so the total of 2 below covers the selection as well as
    // the hit.
    rig.selectKick(5);
    Block::cAEVoiceManager& voices = rig.fEngine->voiceManager();
    rig.render({midiEvent(0x90, 36, 100)});
    EXPECT_EQ(headRequests, 2);  // both used channels
    EXPECT_EQ(voices.AliveVoiceCount(), 0);
    EXPECT_EQ(rig.get("Drum_VoiceCounter"), 0.0f);

    // Once resident, the repeat plays and nothing more is asked.
    mix->fResident = close->fResident = true;
    // The first hit was dropped, not postponed, so this one gives one voice and not two.
    rig.render({midiEvent(0x90, 36, 100)});
    EXPECT_EQ(headRequests, 2);
    EXPECT_EQ(voices.AliveVoiceCount(), 1);
    EXPECT_EQ(rig.get("Drum_VoiceCounter"), 1.0f);

    // A muted slot, an unmapped note and a slot whose new selection is not switched in yet
    // ask for nothing and start nothing.
    mix->fResident = false;
    rig.set(kickParam("Mute"), 1.0f);
    rig.render({midiEvent(0x90, 36, 100), midiEvent(0x90, 50, 100)});
    rig.set(kickParam("Mute"), 0.0f);
    // Mute is off again by now, leaving the pending selection as the reason why the next hit stays
    // silent.
    rig.set(kickParam("KPSelection"), 6.0f);
    rig.render({midiEvent(0x90, 36, 100)});
    EXPECT_EQ(headRequests, 2);
    // This is still the voice of the resident hit.
    EXPECT_EQ(voices.AliveVoiceCount(), 1);
}
