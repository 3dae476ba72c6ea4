// The parameter sweep every block class goes through: each of its parameters (the float
// objects below its prefix), singly and all at once, at hostile and edge values, at several
// rates and after prepares with rates the engine never gives, fed noise and then silence.
// Every batch must return in time with finite output of at most +40 dBFS and allocate
// nothing. Later block classes call it with their own class name and arguments.
#pragma once

#include "BlockTestFixture.h"

#include <functional>
#include <string>
#include <vector>

namespace BlockTest {

struct cSweepCase {
    std::string className;
    std::string args;
    std::string prefix = "Blk_";
    std::vector<std::string> audioInputs = {"in"};  // fed noise then silence
    std::vector<std::string> midiInputs;            // fed a few notes
    int32_t noiseBatches = 4;
    int32_t silentBatches = 4;
    float level = 0.5f;  // noise amplitude
    std::function<void(cBlockRig&)> afterCreate;  // e.g. hands a sample to the block
};

// The values each parameter takes.
const std::vector<float>& sweepValues();
// The rates: prepared directly (8000, 44100, 96000, 192000), then 0, NaN and 499 after a
// valid prepare at 44100 (those must keep the last valid rate).
const std::vector<float>& sweepRates();

// Runs the sweep; one text per failed check (at most 20), empty when everything held.
// iParamCount (when given) receives how many parameters the class has.
std::vector<std::string> sweepParameters(const cSweepCase& iCase, size_t* oParamCount = nullptr);

} // namespace BlockTest
