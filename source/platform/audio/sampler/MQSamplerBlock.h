// The drum sampler block "cMQSampler": turns the MIDI of its input "inMidi" into the
// multi-microphone audio of the output ports its sampler file (the argument text) declares.
// It renders once per batch time, from the first pull or, as a driver, when MIDI arrives on a
// sleeping graph.
// Threads: created on the thread that builds the graph; processed on the audio thread.
#pragma once

#include "BlockSystem.h"

namespace Block {

// A malformed sampler file raises xTQFormatException naming the problem; no block is made.
pBlock createMQSamplerBlock(const cCreateArguments& iArgs);

} // namespace Block
