// Host audio of any floats through the block classes the factory has registered. The first
// byte picks the class (its index among the registered names, modulo their count, from the
// byte's upper seven bits) and whether the block runs as made or with every part switched on
// (its lowest bit); the other bytes, four to a float, interleaved stereo, make a burst of up
// to kMaxBurstBatches batches (NaN, infinities, denormals, 1e30, anything), after which the
// block gets clean audio. One class per input, not every class: under the sanitizers a block's
// set-up and its batches cost some 10 ms, every class's a second, and the fuzzer learns which
// first bytes reach which class. The block is made with what its graph gives it
// (HostAudio::kClassNeeds), fed the host's audio on every audio input and pulled on every
// audio output, batch after batch as the engine runs it, at 8 kHz (a sixth of the memory a
// prepare clears at 48 kHz); the unit test of every class runs them all at 48 kHz too. The
// drum sampler is left to fuzz_midi_events, which gives it a kit. Oracle: no crash, no hang,
// no undefined behaviour; every class is made; nothing allocates while the batches run; the
// block's output is finite again within HostAudio::kRecoveryBatches clean batches and stays
// so (no state keeps a NaN for good).
#include "../tests/support/HostAudioBlockRun.h"
#include "FuzzAllocationCount.h"

#include "BlockFactory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using FuzzAllocations::tAllocations;

namespace {

constexpr size_t kMaxBurstBatches = 4;
constexpr float kRate = 8000.0f;
constexpr const char* kCoveredByItsOwnTarget = "cMQSampler";

// Every class registered now but the sampler, so that classes added later join without an edit here.
std::vector<std::string> classesRunHere() {
    std::vector<std::string> classes = Block::cBlockFactory().getBlockClassNames();
    std::erase(classes, kCoveredByItsOwnTarget);
    return classes;
}

[[noreturn]] void failOracle(const std::string& iClass, const char* iWhy, long iDetail) {
    std::fprintf(stderr, "oracle: %s: %s (%ld)\n", iClass.c_str(), iWhy, iDetail);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize == 0) return 0;
    static const std::vector<std::string> kClasses = classesRunHere();
    const std::string& name = kClasses[static_cast<size_t>(iData[0] >> 1) % kClasses.size()];
    const bool switchedOn = (iData[0] & 1) != 0;
    const uint8_t* samples = iData + 1;
    const size_t size = iSize - 1;
    constexpr size_t kBatchBytes = sizeof(HostAudio::cHostBatch);
    const size_t batches = std::min(kMaxBurstBatches, std::max<size_t>(1, (size + kBatchBytes - 1) / kBatchBytes));
    std::vector<HostAudio::cHostBatch> burst(batches);
    for (size_t b = 0; b < batches; ++b)
        for (int32_t i = 0; i < Block::kBatchFrames; ++i)
            for (int32_t c = 0; c < 2; ++c) {
                const size_t at = ((b * Block::kBatchFrames + static_cast<size_t>(i)) * 2 + static_cast<size_t>(c)) * 4;
                uint8_t bytes[4] = {};
                // Short inputs repeat: every sample of the burst comes from the input.
                for (size_t k = 0; k < 4 && size > 0; ++k) bytes[k] = samples[(at + k) % size];
                std::memcpy(&burst[b].fSamples[c][i], bytes, sizeof(float));
            }
    const HostAudio::cRecovery run =
        HostAudio::runBurstThenClean(name, switchedOn, burst, kRate, [] { return tAllocations; });
    if (!run.fMade) failOracle(name + " (" + run.fRefusal + ")", "not made", 0);
    if (run.fAllocations != 0) failOracle(name, "allocated while the batches ran", run.fAllocations);
    if (run.fLastNonFiniteClean >= HostAudio::kRecoveryBatches)
        failOracle(name, "output not finite long after the input was", run.fLastNonFiniteClean);
    return 0;
}
