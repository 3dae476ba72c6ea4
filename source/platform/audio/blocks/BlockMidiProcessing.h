// The MIDI blocks of the block graph, created by class name: "cMidiTrig" doubles keys from
// records that scripts write, "cMidiToParam" copies model values on chosen notes or
// controllers, "cMidiSustain" holds note-offs while the pedal is down, "cMidiTool" blocks,
// key-switches, transposes, mirrors a controller and re-routes channels, "cMidiChordTransform"
// snaps or arpeggiates notes over the chord held on a second input, "cMidiXMod" and
// "cMidiNoteCount" feed modulation, pedals, note counts and drum feedback to the model,
// "cMidiPlayer" plays sequences from the model (a driver: it runs every batch) and
// "cMidiRecorder" records what passes it into the store's MIDI scratch pad.
// Threads: creation on the building thread; the blocks run on the audio thread (see
// BlockMidiFilter.h).
#pragma once

#include "BlockSystem.h"

namespace Block {

pBlock createMidiTrigBlock(const cCreateArguments& iArgs);
pBlock createMidiToParamBlock(const cCreateArguments& iArgs);
pBlock createMidiSustainBlock(const cCreateArguments& iArgs);
pBlock createMidiToolBlock(const cCreateArguments& iArgs);
pBlock createMidiChordTransformBlock(const cCreateArguments& iArgs);
pBlock createMidiXModBlock(const cCreateArguments& iArgs);
pBlock createMidiNoteCountBlock(const cCreateArguments& iArgs);
pBlock createMidiPlayerBlock(const cCreateArguments& iArgs);
pBlock createMidiRecorderBlock(const cCreateArguments& iArgs);

// Trigger records: a key, then the keys added to its events (0 ends the list).
constexpr int32_t kMidiTrigKeys = 20;
constexpr int32_t kMidiTrigRecordBytes = 1 + kMidiTrigKeys;
// Records one object value may hold; a longer value is ignored and reported once.
constexpr int32_t kMidiTrigMaxRecords = 256;

// Held note-offs of the sustain block: kept per key and channel, then from a shared reserve.
constexpr int32_t kMidiSustainHeldPerKey = 4;
constexpr int32_t kMidiSustainSharedHeld = 2048;

// Chord keys the chord transform block lists; later note-ons are counted but not listed.
constexpr int32_t kMidiChordKeys = 256;

// The player's slots ("NumSlots" is held within 1 .. this), the events each slot keeps (more
// are cut off, with one report per load) and the injected events one batch takes (more are
// dropped and reported). All reserved at construction.
constexpr int32_t kMidiPlayerMaxSlots = 32;
constexpr int32_t kMidiPlayerSlotEvents = 100000;
constexpr int32_t kMidiPlayerInjectedEvents = 1024;

} // namespace Block
