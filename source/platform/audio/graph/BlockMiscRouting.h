// Routing blocks: they move audio between ports without colouring it. The audio input block
// hands the host's input batch to the graph (the engine makes it itself); the selector
// passes one of several inputs, chosen by a model value; mono-to-stereo spreads one or two
// channels over a stereo pair with a gain per side; merge stacks the channels of several
// inputs into one multi-channel output.
// Threads: created on the building thread (argument errors raise std::runtime_error naming
// the class and the cell); process, wakeUp and the selector's listener on the audio thread.
#pragma once

#include "BlockSystem.h"

namespace Block {

// Output "out" (1000, 2 channels) carrying iInput, which the caller fills before every pull
// and which must outlive the block.
pBlock createAudioInBlock(const cCreateArguments& iArgs, cAudioBatchBuffer& iInput);
// "cSelector": CSV "in,<inputs>,ch,<channels>"; inputs i00.. and "out" of <channels>
// (2 when absent); the model float <prefix>Switch picks the input (none outside 0..N-1).
pBlock createSelectorBlock(const cCreateArguments& iArgs);
// "cMonoToStereo": ["#i" | "#<n>"] <left>,<right>: input "inMono" (1 channel, n, or the
// width of "NumInChannels" at prepare), output "out" (2); each gain a number or the name
// of a model float read every batch.
pBlock createMonoToStereoBlock(const cCreateArguments& iArgs);
// "cMerge": CSV of channel counts, one input i00.. per cell; "out" carries their sum.
pBlock createMergeBlock(const cCreateArguments& iArgs);

// Limits of the argument strings.
constexpr int32_t kMaxRoutingInputs = 64;

} // namespace Block
