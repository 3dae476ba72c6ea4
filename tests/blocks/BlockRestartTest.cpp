// A host's restart of every block class (Block::restartWithPorts, which the engine calls at a
// host's reset and prepare): a block that heard loud noise and MIDI notes, restarted, plays
// what the same block that heard only silence and no MIDI plays, batch for batch on the same
// clock, and the restart allocates nothing. The table names every class of the factory.
#include "AllocationChecker.h"
#include "BlockClassCases.h"
#include "BlockContainer.h"
#include "BlockFactory.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace BlockTest;

constexpr float kRate = 48000.0f;
constexpr int32_t kBefore = 24;  // batches heard before the restart
constexpr int32_t kAfter = 48;   // batches compared after it: a tone, at once or after silence

// The bands of the transient trigger's last print, as the editor reads them.
std::vector<std::string> lastPrintBands() {
    std::vector<std::string> names;
    for (int32_t band = 0; band < 9; ++band) names.push_back("Blk_FingerprintVizLast_" + std::to_string(band));
    return names;
}

// The MIDI of a run at run batch indices: the restarted block's notes held across the
// restart, then the notes both blocks hear (the first of them released later).
std::vector<cTimedMidi> midiOf(const cBlockClassCase& iCase, bool iLoud, int32_t iQuiet) {
    std::vector<cTimedMidi> events;
    const uint8_t n = iCase.note;
    if (iCase.midi == eMidi::kPlayPosition) {
        // "PlayPos" by controller 1: grains sound before the restart and are parked at 0 just
        // before it; after it both blocks move to the same place.
        if (iLoud) events = {{1, 0, 0xB0, 1, 64}, {kBefore - 1, 0, 0xB0, 1, 0}};
        events.push_back({kBefore + iQuiet, 0, 0xB0, 1, 40});
        return events;
    }
    if (iLoud) events = {{1, 0, 0x90, n, 110}, {kBefore - 4, 7, 0x90, static_cast<uint8_t>(n + 4), 90}};
    events.push_back({kBefore + iQuiet, 5, 0x90, n, 100});
    events.push_back({kBefore + 10, 30, 0x90, static_cast<uint8_t>(n + 7), 80});
    events.push_back({kBefore + 30, 0, 0x80, n, 0});
    return events;
}

class BlockRestart : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }

    // The block of iCase, prepared at 48 kHz, hearing loud noise and its notes (iLoud) or
    // silence for kBefore batches; restarted after them when iRestart; then kAfter batches
    // of the input both hear (iQuiet silent batches, then a tone), whose output is returned.
    // With iCase.notesOut, oBands gets the last print's bands after the run. iRestartFirst
    // restarts the block before its first prepare too, as a host's reset before its prepare.
    cRunResult play(const cBlockClassCase& iCase, bool iLoud, bool iRestart, int32_t iQuiet,
                    std::vector<float>* oBands = nullptr, bool iRestartFirst = false) {
        cBlockRig rig(fBench.rigOptions(iCase));
        const Block::pBlock block = fBench.create(iCase, rig, kRate);
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t id : ports->getPortIds()) {
            if (id >= Block::kFirstOutputPortId) continue;
            const std::string port = ports->getPortName(id, false);
            const int32_t channels = ports->getPortChannels(id);
            if (channels == 0) {
                rig.feedMidi(port, midiOf(iCase, iLoud, iQuiet));
                continue;
            }
            cSignal input = iLoud ? cSignal::noise(channels, 0.9f, kBefore, 7 + static_cast<uint32_t>(id))
                                  : cSignal::silence(channels, kBefore);
            if (iQuiet > 0) input.then(cSignal::silence(channels, iQuiet));
            input.then(cSignal::sine(channels, 220.0f + 110.0f * static_cast<float>(id), 0.5f, kRate, kAfter - iQuiet));
            rig.feed(port, input);
        }
        if (ports->getPortId("outMidi") >= 0) rig.consumeMidi();
        if (iRestartFirst)
            rig.onAudioThread([&] {
                cFailOnAllocation guard;
                Block::restartWithPorts(*block);
            });
        // Prepared twice, as hosts do: a coefficient that glides from the rate of an earlier
        // prepare (the first-order plugs') has arrived, in both blocks.
        rig.prepare(kRate);
        rig.prepare(kRate);
        fBench.handMaterial(iCase, rig);

        if (iCase.change != nullptr) {
            rig.run(kBefore - 1);
            rig.set(iCase.change, 1.0f);
            rig.run(1);
        } else {
            rig.run(kBefore);
        }
        for (const auto& [name, value] : iCase.changed) rig.set(std::string("Blk_") + name, value);
        if (iRestart)
            rig.onAudioThread([&] {
                cFailOnAllocation guard;
                Block::restartWithPorts(*block);
            });
        cRunResult after = rig.run(kAfter);
        if (oBands != nullptr)
            for (const std::string& name : lastPrintBands()) oBands->push_back(rig.get(name));
        EXPECT_EQ(after.allocations, 0);
        EXPECT_TRUE(after.allFinite());
        return after;
    }

    cClassCaseBench fBench;
    MarzelTest::cTraceCapture fQuiet{false};
};

// The notes of a run as (batch, offset, status, note, velocity).
std::vector<std::vector<int32_t>> notesOf(const cRunResult& iRun) {
    std::vector<std::vector<int32_t>> notes;
    for (const cTimedMidi& e : iRun.midi) notes.push_back({e.batch, e.offset, e.status, e.data1, e.data2});
    return notes;
}

TEST_F(BlockRestart, ARestartedBlockPlaysWhatABlockThatHeardOnlySilencePlays) {
    for (const cBlockClassCase& c : blockClassCases())
        for (int32_t quiet : {0, 3}) {  // a tone at once; a tone after silence, in which tails would ring
            if (c.toneAfterSilence && quiet == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(quiet) + " silent batches after the restart");
            std::vector<float> restartedBands, silentBands;
            const cRunResult restarted = play(c, true, true, quiet, c.notesOut ? &restartedBands : nullptr);
            const cRunResult silent = play(c, false, false, quiet, c.notesOut ? &silentBands : nullptr);
            ASSERT_EQ(restarted.out.size(), silent.out.size());
            const float peak = silent.peak();
            const cDifference d = differenceOf(restarted, silent);
            EXPECT_LE(d.largest, 1e-6f * peak) << "peak " << peak << ", channel " << d.channel << ", frame "
                                               << d.frame << " (" << d.frame / Block::kBatchFrames
                                               << " batches after the restart)";
            if (c.notesOut) {
                EXPECT_EQ(notesOf(restarted), notesOf(silent));
                ASSERT_EQ(restartedBands.size(), silentBands.size());
                for (size_t band = 0; band < silentBands.size(); ++band)
                    EXPECT_NEAR(restartedBands[band], silentBands[band], 1e-6f) << "band " << band;
            }
        }
}

// Without a restart the loud block still plays what it heard: the table's cases hold audio
// where the comparison above can tell (a guard against a case that proves nothing).
TEST_F(BlockRestart, WithoutARestartTheCasesThatHoldAudioPlayItOn) {
    const std::set<std::string> kHoldNothing = {
        "cStereoWidth", "cLimiter",      "cShaperFXAutomation", "cAudioWaveViz", "cSelector", "cMonoToStereo",
        "cMerge",       "cPeakMeasure",  "cAudioRecorder",      "cAudioRecorderAndPlayback", "cAudioPlayer",
        "cLooper",      "cFlutter",      "cGain"};
    for (const cBlockClassCase& c : blockClassCases()) {
        if (kHoldNothing.count(c.className) != 0 || std::string(c.className).rfind("cMidi", 0) == 0) continue;
        SCOPED_TRACE(c.name);
        const int32_t quiet = c.toneAfterSilence ? 3 : 0;
        std::vector<float> loudBands, silentBands;
        const cRunResult loud = play(c, true, false, quiet, c.notesOut ? &loudBands : nullptr);
        const cRunResult silent = play(c, false, false, quiet, c.notesOut ? &silentBands : nullptr);
        EXPECT_GT(differenceOf(loud, silent).largest, 1e-3f);
        if (c.notesOut) {
            EXPECT_NE(notesOf(loud), notesOf(silent));
            EXPECT_FALSE(notesOf(silent).empty());  // the tone is heard as a hit
            EXPECT_NE(loudBands, silentBands);
            EXPECT_NE(silentBands, std::vector<float>(silentBands.size(), 0.0f));  // its print finished
        }
    }
}

// A host may reset before its first prepare: a restart of a block never prepared changes
// nothing of what it plays once prepared.
TEST_F(BlockRestart, ARestartBeforeThePrepareIsHarmless) {
    for (const cBlockClassCase& c : blockClassCases()) {
        SCOPED_TRACE(c.name);
        const cDifference d = differenceOf(play(c, false, false, 0, nullptr, true), play(c, false, false, 0));
        EXPECT_EQ(d.largest, 0.0f) << "channel " << d.channel << ", frame " << d.frame;
    }
}

TEST(BlockRestartTable, NamesEveryClassOfTheFactory) {
    std::set<std::string> named;
    for (const cBlockClassCase& c : blockClassCases()) named.insert(c.className);
    for (const std::string& name : Block::getBlockClassVocabulary()) {
        // The container holds nothing of its own and restarts what it holds
        // (Container.ARestartReachesEveryBlockAndPortBelowIt); the Lua MIDI processor is
        // registered by the engine, needs its Lua bridge and holds no audio.
        if (name == "cContainer" || name == "cLuaMidiProcessor") continue;
        EXPECT_EQ(named.count(name), 1u) << name;
    }
}

} // namespace
