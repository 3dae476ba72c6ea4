// "cMidiFilterMap": the mapping filter as a MIDI block. Its argument string is the stroke-type
// table (CSV text); its parameters are model objects named by the model prefix and the
// parameter names, taken at the start of each batch; every event runs through the filter.
// Threads: built on the graph-building thread; then the audio thread only (see
// BlockMidiFilter.h), except GetStoredInfo of the filter, which any thread may call.
#pragma once

#include "BlockMidiFilter.h"
#include "MidiFilterMapWithModel.h"

namespace Block {

class cMidiFilterMapBlock final : public abcMidiFilter {
public:
    explicit cMidiFilterMapBlock(const cCreateArguments& iArgs);

    // audio thread: no allocation, no blocking lock, no I/O
    void processMidiEvents(cMidiBatchBuffer& iInput) override;

    cMidiFilterMapWithModel& getMapping() { return fMapping; }

private:
    cMidiFilterMapWithModel fMapping;
    int32_t fPrevBatchTime = 0;
};

pBlock createMidiFilterMapBlock(const cCreateArguments& iArgs);

} // namespace Block
