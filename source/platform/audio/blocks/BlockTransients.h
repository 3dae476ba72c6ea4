// The transient blocks that graph scripts create by class name: the in-place transient
// shaper ("cTransientShaper"), the multi-channel shaper with look-ahead latency and editor
// traces ("cTransientShaperFX", a driver) and the block that maps the shaper FX macro
// controls onto three such shapers ("cShaperFXAutomation"), and the block that turns hits
// into MIDI notes ("cTransientTrig", a driver).
// Threads: creation functions on the graph-building thread.
#pragma once

#include "BlockSystem.h"

namespace Block {

pBlock createTransientShaperBlock(const cCreateArguments& iArgs);
pBlock createTransientShaperFXBlock(const cCreateArguments& iArgs);
pBlock createShaperFXAutomationBlock(const cCreateArguments& iArgs);
pBlock createTransientTrigBlock(const cCreateArguments& iArgs);

} // namespace Block
