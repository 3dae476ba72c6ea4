// The host's MIDI list of one block turned into the instance's fixed-size events: running
// status carried from block to block, note-on with velocity 0 as note-off, system messages
// dropped, offsets clamped into the block, and never more events than the array holds.
// Threads: audio thread: no allocation, no lock, no I/O.
#pragma once

#include "PlugWrap.h"

#include <cstdint>

namespace juce {
class MidiBuffer;
}

// The event array of one host block.
constexpr int32_t kMaxHostMidiEvents = 8000;

struct cHostMidiConversion {
    int32_t fCount = 0;    // events written
    int32_t fDropped = 0;  // events beyond the array's capacity, not written
};

// audio thread: no allocation, no blocking lock, no I/O. Converts every message of iMidi in
// order; offsets are 0 for negative positions and at most iFrames - 1 (0 in an empty block).
// ioRunningStatus is 0 for none and is updated.
cHostMidiConversion JuceWrapMidi_convert(const juce::MidiBuffer& iMidi, int32_t iFrames, uint8_t& ioRunningStatus,
                                         PlugWrap::cMidiEvent* oEvents, int32_t iCapacity) noexcept;
