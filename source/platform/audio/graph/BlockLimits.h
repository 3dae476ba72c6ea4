// Limits of the block graph, in one place: the batch, sample rates, channel counts and MIDI
// capacities.
// Buffers and lists are sized from these in prepare and never grow while processing.
#pragma once

#include <cstdint>

namespace Block {

constexpr int32_t kBatchFrames = 64;            // frames per batch, per channel
constexpr int32_t kBatchTimeModulo = 1 << 24;   // the batch clock wraps here
constexpr float kMinSampleRate = 500.0f;        // a prepare rate outside these limits is refused
constexpr float kMaxSampleRate = 500000.0f;
constexpr float kDefaultSampleRate = 44100.0f;  // the rate before any valid prepare
constexpr int32_t kMaxChannels = 32;            // largest channel count a block's arguments may ask for
constexpr int32_t kFirstOutputPortId = 1000;    // input ports below, output ports from here
constexpr int32_t kAudioPortMidiEvents = 127;   // merged MIDI events kept per batch by an audio port
constexpr int32_t kMidiPortMidiEvents = 2048;   // ... and by a MIDI port (0 channels)
// A sample within this of 0 is silence: the engine's test of the host's input, and the level
// below which what a block holds of earlier sound (a filter's ringing) has died away.
constexpr float kSilenceLevel = 1e-9f;

} // namespace Block
