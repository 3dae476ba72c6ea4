// The transient trigger block on the block test bench: the block with a MIDI consumer, fed a
// synthesised signal and prepared, and what its runs are looked at through (the note events,
// the display queues, the validity of every event that leaves).
#pragma once

#include "BlockTransientsTrig.h"

#include "BlockTestFixture.h"
#include "WaveSplicerSignals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TransientTrigRig {

using namespace BlockTest;
using Block::cTransientTrigBlock;
using WaveSplicerSignals::Hit;
using WaveSplicerSignals::Kind;

constexpr float kRate = 44100.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
// The rig's sources are drivers driven after the block, so the block pulls each batch of its
// input one batch later.
constexpr int32_t kLag = kFrames;

using tSettings = std::vector<std::pair<std::string, float>>;

// The same samples on every channel.
inline cSignal signalOf(const std::vector<float>& iSamples, int32_t iChannels = 2) {
    cSignal s;
    s.channels.assign(static_cast<size_t>(iChannels), iSamples);
    return s;
}

inline cSignal hits(const std::vector<Hit>& iHits, int32_t iBatches, int32_t iChannels = 2, float iRate = kRate) {
    return signalOf(WaveSplicerSignals::synthesise(iHits, iBatches * kFrames, static_cast<int>(iRate)), iChannels);
}

struct cTrigRig {
    std::unique_ptr<cBlockRig> rig;
    cTransientTrigBlock* block = nullptr;

    cTransientTrigBlock::cTimings timings() const { return block->timings(); }
};

// The block with a MIDI consumer, fed iIn, given iSettings (names without the prefix) and
// prepared.
inline cTrigRig trig(const cSignal& iIn, const tSettings& iSettings = {}, const std::string& iArgs = "wsize,64",
                     float iRate = kRate) {
    cTrigRig t;
    t.rig = std::make_unique<cBlockRig>();
    t.rig->create("cTransientTrig", iArgs);
    t.rig->consumeMidi();
    t.rig->feed("in", iIn);
    for (const auto& [name, value] : iSettings) t.rig->set("Blk_" + name, value);
    t.rig->prepare(iRate);
    t.block = dynamic_cast<cTransientTrigBlock*>(t.rig->fBlock.get());
    return t;
}

inline std::vector<cTimedMidi> eventsOf(const cRunResult& iRun, uint8_t iStatus) {
    std::vector<cTimedMidi> out;
    for (const cTimedMidi& e : iRun.midi)
        if (e.status == iStatus) out.push_back(e);
    return out;
}

inline int32_t frameOf(const cTimedMidi& iEvent) { return iEvent.batch * kFrames + iEvent.offset; }

// Every event that leaves is a note-on or note-off with valid bytes inside the batch.
inline void expectValidEvents(const cRunResult& iRun) {
    for (const cTimedMidi& e : iRun.midi) {
        EXPECT_TRUE(e.status == kNoteOn || e.status == kNoteOff) << int(e.status);
        EXPECT_LE(e.data1, 127);
        EXPECT_GE(e.data2, 1);
        EXPECT_LE(e.data2, 127);
        EXPECT_GE(e.offset, 0);
        EXPECT_LT(e.offset, kFrames);
    }
}

// The values of a display queue by element (element 1 first).
inline std::vector<float> queueOf(const cBlockRig& iRig, const std::string& iName, int32_t iSize) {
    std::vector<float> values;
    for (int32_t k = 1; k <= iSize; ++k) values.push_back(iRig.get("Blk_" + iName + "_" + std::to_string(k)));
    return values;
}

} // namespace TransientTrigRig
