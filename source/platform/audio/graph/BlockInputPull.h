// The pull of one input by the graph's protocol, for the blocks that pull their inputs
// themselves outside abcFilter (crossover, gain, recorder): a fault upstream becomes silence
// for that batch and one report, so one bad branch cannot take the whole graph down.
// Threads: audio thread (no allocation, no blocking lock, no I/O).
#pragma once

#include "BlockSystem.h"

namespace Block {

// audio thread: pulls ioInput's source into ioBuffer while ioInput is awake and connected
// (silence otherwise); a silent answer puts ioInput to sleep. A throw upstream gives silence
// and one report: its own text, or iUnknownFault for one that is no std::exception.
void pullInputReported(cConnection& ioInput, cAudioBatchBuffer& ioBuffer, const char* iUnknownFault);

} // namespace Block
