// The source blocks that graph scripts create by class name: the simple synth (a MIDI-played
// tone generator). Creation functions only; the classes live in their .cpp files.
// Threads: creation on the graph-building thread.
#pragma once

#include "BlockSystem.h"

namespace Block {

pBlock createSimpleSynthBlock(const cCreateArguments& iArgs);

} // namespace Block
