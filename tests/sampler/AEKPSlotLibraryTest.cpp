// A kit-piece slot on the process's scanned sample library: stroke types named and stacks
// found by the globals, a selected kit piece switched in at the idle tick and measured by the
// loading progress, and everything given back when the slot goes.
#include "../samples/SampleTestSupport.h"
#include "GlobalsTestTree.h"
#include "MarzelGlobals.h"
#include "SlotTestSupport.h"
#include "TestFolders.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

using namespace MarzelTest;

TEST(SlotLibrary, SwitchesToAScannedKitPiece) {
    cGlobalsTree tree;
    const auto kits = tree.sound() / "Kits";
    writeTextFile(kits / "001234_Snare.kpinfo", "");
    writeFloatWav(kits / "001234_036_CL_hits.wav", TestSignals::noise(300, 1, 0.5f), {}, 48000);
    writeTextFile(kits / "001234_036_Snare.stackv3",
                  "Version 5\n-\n-\n-\nLayers\n1\t20\n\n\n1\t20\n\n\n\n--- Layer 1 ---\n0\t-1\t-1\t-1\t001234_036_XX_hits.wav\n");
    flushMarzelGlobals();
    pMarzelGlobals globals = getMarzelGlobals();
    globals->scanAndManageSamples({"sound"});
    {
        cSlotRig rig;
        rig.fSampleStore = globals;
        rig.build(kSlotTestFile);
        Block::cAEKPSlotParams& slot = *rig.fSlots[0];
        EXPECT_EQ(slot.slot().fStrokeTypeIds, (std::vector<int32_t>{36, 37}));
        rig.set(kickParam("KPSelection"), 1234.0f);
        EXPECT_EQ(slot.LoadingProgress_CountStacks(), 2);  // key 37 plays the recording of 36
        EXPECT_EQ(slot.fInUseKitPiece[0].load(), 0);
        slot.UpdateStacksFromIdle();
        EXPECT_EQ(slot.fInUseKitPiece[0].load(), 1234);
        EXPECT_TRUE(slot.LoadingProgress_IsStackLoaded(0, true));
        EXPECT_TRUE(slot.LoadingProgress_IsStackLoaded(1, false));
        EXPECT_FALSE(slot.LoadingProgress_IsStackLoaded(2, true));
    }
    globals.reset();
    flushMarzelGlobals();
}
