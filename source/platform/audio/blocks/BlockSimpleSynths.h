// The source blocks and noise blocks that graph scripts create by class name: the simple
// synth (a MIDI-played tone generator), the audio player (a named sample of the sample store),
// the granular sampler, the looper and the basic sampler (they play samples handed over by
// the editor; the basic sampler from MIDI), the noise block (gated recorded noise added to
// its input) and the noise follower (recorded noise that follows its input's level, rendered
// as a driver before each pull). Creation functions only; the classes live in their .cpp files.
// Threads: creation on the graph-building thread.
#pragma once

#include "BlockSystem.h"

namespace Block {

pBlock createSimpleSynthBlock(const cCreateArguments& iArgs);
pBlock createAudioPlayerBlock(const cCreateArguments& iArgs);
pBlock createNoiseBlock(const cCreateArguments& iArgs);
pBlock createNoiseFXBlock(const cCreateArguments& iArgs);
pBlock createGranularSamplerBlock(const cCreateArguments& iArgs);
pBlock createLooperBlock(const cCreateArguments& iArgs);
pBlock createBasicSamplerBlock(const cCreateArguments& iArgs);

} // namespace Block
