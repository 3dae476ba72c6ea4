// "cMidiFilterMap" in a graph: the sample rate object, the chick with its note-off, a pause
// of several batches, empty tables, high data bytes, no allocation after prepare, and the
// stored records read on another thread.
#include "AllocationChecker.h"
#include "BlockMidiFilterMap.h"
#include "MidiBlockRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace MidiTest;

namespace {

const char* const kTable =
    "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n,,,\nZero,0,KPS_Kick,0\nSnare,38,KPS_Snare,0\n";

cTQMidiFilterEdrummingandCustomMapping& filterOf(cMidiRig& iRig) {
    return std::dynamic_pointer_cast<Block::cMidiFilterMapBlock>(iRig.fBlock)->getMapping().getFilter();
}

// A rig whose pedal is controller 4 with chick sensitivity 0.5 and key 40 on the snare.
std::unique_ptr<cMidiRig> pedalRig() {
    auto rig = std::make_unique<cMidiRig>("cMidiFilterMap", kTable, "X_");
    rig->set("X_MAP_CCHihat_PedalControllerNumber", 4.0f);
    rig->set("X_MAP_CCHihat_ChickSensitivity", 0.5f);
    rig->set("X_MAP_KeyMap_040", 1.0f);
    rig->set("X_MAP_Global_Vel_Hi", 1.0f);
    rig->set("X_MAP_ST001_Vel_Modifier", 0.5f);
    return rig;
}

TEST(MidiFilterMapBlock, SampleRateObjectIsMadeAndDrivesThePedalWindow) {
    cMidiRig rig("cMidiFilterMap", kTable, "X_");
    EXPECT_EQ(rig.get("SampleRate"), 44100.0f);
    EXPECT_EQ(filterOf(rig).getWindowLength(), 5733);
    EXPECT_EQ(rig.get("X_MAP_KeyMap_000.Default"), 0.0f);
    rig.set("SampleRate", 48000.0f);
    rig.run();
    EXPECT_EQ(filterOf(rig).getWindowLength(), 6240);
    rig.set("X_MAP_Internal_SampleRate", 384000.0f);  // nothing listens to it
    rig.run();
    EXPECT_EQ(filterOf(rig).getWindowLength(), 6240);
}

TEST(MidiFilterMapBlock, ChickLeavesWithItsNoteOffOneSampleLater) {
    auto rig = pedalRig();
    EXPECT_EQ(rig->run({ev(0xB0, 4, 127, 3)}), "");
    EXPECT_EQ(rig->run({ev(0xB0, 4, 10, 20), ev(0x92, 40, 100, 21)}), "9f 48 109 @20, 8f 48 109 @21, 9f 38 100 @21");
    rig->run({ev(0xB0, 4, 60, 1)});  // back up: the latch opens
    EXPECT_EQ(rig->run({ev(0xB0, 4, 10, 63)}), "9f 48 127 @63, 8f 48 127 @64");  // one past the batch
}

// 127 -> 100, then a pause of more than a window without pulls, then 100 -> 90 -> 25: only the
// fall of 75 after the pause counts (18.75: velocity 28); with the pause unseen it would be 102.
TEST(MidiFilterMapBlock, APauseMovesThePedalWindowByTheWholeGap) {
    auto rig = pedalRig();
    rig->run({ev(0xB0, 4, 127, 0)});
    EXPECT_EQ(rig->run({ev(0xB0, 4, 100, 0)}), "bf 4 100 @0");
    rig->fTime += 90 * Block::kBatchFrames;
    EXPECT_EQ(rig->run(), "");
    EXPECT_EQ(rig->run({ev(0xB0, 4, 90, 10), ev(0xB0, 4, 25, 20)}), "9f 48 28 @20, 8f 48 28 @21");
}

// The window needs ascending times: offsets outside the batch or going back are handed to
// the filter clamped and in order, and the events keep their own.
TEST(MidiFilterMapBlock, OffsetsStayAsTheyCame) {
    auto rig = pedalRig();
    EXPECT_EQ(rig->run({ev(0x90, 40, 90, 50), ev(0x90, 40, 80, 7), ev(0x80, 40, 0, 300), ev(0x90, 40, 70, -5)}),
              "9f 38 90 @50, 9f 38 80 @7, 8f 38 0 @300, 9f 38 70 @-5");
}

TEST(MidiFilterMapBlock, EmptyTableDropsEveryKeyAndHighBytesPass) {
    cMidiRig rig("cMidiFilterMap", "", "E_");
    rig.set("E_MAP_KeyMap_040", 1.0f);
    EXPECT_EQ(filterOf(rig).getStrokeTypeCount(), 0);
    EXPECT_EQ(filterOf(rig).GetParamCount(), 246);
    EXPECT_EQ(rig.run({ev(0x90, 40, 100), ev(0xC0, 3, 0)}), "cf 3 0 @0");
    std::vector<PlugWrap::cMidiEvent> wild;
    for (int status : {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xF0})
        for (int data : {0x80, 0xC5, 0xFF}) {
            wild.push_back(ev(status, data, 1, 2));
            wild.push_back(ev(status, 1, data, 3));
        }
    EXPECT_EQ(rig.run(wild), text(wild));
}

TEST(MidiFilterMapBlock, BatchesAllocateNothingAfterPrepare) {
    auto rig = pedalRig();
    rig->run({ev(0x90, 40, 90, 50)});
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; i < 64; ++i) events.push_back(ev(i % 2 ? 0x90 : 0xB0, i % 2 ? 40 : 4, (i * 37) % 128, i));
    rig->pull(events);  // the test source's own list takes its size here
    for (int round = 0; round < 20; ++round) {
        rig->set("X_MAP_Global_Vel_Lo", 0.01f * static_cast<float>(round));
        rig->set("SampleRate", 44100.0f + static_cast<float>(round));
        cFailOnAllocation guard;
        rig->pull(events);
    }
}

// The editor reads the stored records on its own thread while the block processes.
TEST(MidiFilterMapBlock, ConcurrentStoredInfoReader) {
    auto rig = pedalRig();
    cTQMidiFilterEdrummingandCustomMapping& filter = filterOf(*rig);
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread reader([&] {
        cTQMidiFilterStoredInfo info[32];
        while (!done.load()) {
            const int n = filter.GetStoredInfo(info, 32);
            for (int i = 0; i < n; ++i) EXPECT_EQ(info[i].fStatus & 0x0F, 0x0F);
            taken += n;
        }
    });
    // Until the reader has taken some, however late it starts.
    for (int batch = 0; batch < 2000 || (taken.load() == 0 && batch < 1000000); ++batch)
        rig->pull({ev(0x90, 40, 1 + batch % 127, 1), ev(0xB0, 4, batch % 128, 2), ev(0x80, 40, 0, 3)});
    done = true;
    reader.join();
    EXPECT_GT(taken.load(), 0);
}

} // namespace
