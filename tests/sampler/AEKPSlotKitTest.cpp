// A kit-piece slot's channel mixer and kit pieces: routing and used channels from the mixer
// text (at once while building, the counting left to the idle tick afterwards), invalid texts
// refused while building and reported on the audio path, kit-piece switches with usage counts
// and head requests, cancelled switches, release on destruction, loading progress, and the
// audio thread changing both while the message thread runs idle ticks.
#include "AlertRecorder.h"
#include "AllocationChecker.h"
#include "DebugUtils.h"
#include "SlotTestSupport.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace MarzelTest;
using Block::cAEKPSlotParams;

namespace {


std::string destinationsOf(const cAEKPSlotParams& iSlot) {
    std::string text;
    for (size_t s = 0; s < iSlot.fDestinations.size(); ++s) {
        const auto& d = iSlot.fDestinations[s];
        if (d.fFirst < 0) continue;
        text += (text.empty() ? "" : " ") + std::to_string(s) + ":" + std::to_string(d.fFirst);
        for (int32_t more : d.fMore) {
            if (more < 0) break;
            text += "," + std::to_string(more);
        }
    }
    return text;
}

int usedMask(const cAEKPSlotParams& iSlot) {
    int mask = 0;
    for (int c = 0; c < 9; ++c) mask |= iSlot.isChannelUsed(c) ? 1 << c : 0;
    return mask;
}

class SlotKit : public ::testing::Test {
protected:
    // A stored ChannelMixer text before the slot is built.
    static void storeMixer(cSlotRig& ioRig, const std::string& iText) {
        const int32_t id = ioRig.fStore->createObject(kickParam("ChannelMixer").c_str(), Model::kTypeString);
        ioRig.fStore->setString(id, iText.data(), static_cast<int32_t>(iText.size()));
    }

    cAlertRecorder fAlerts;
};

const struct {
    const char* text;
    const char* destinations;
    int used;  // bit c: used channel c (0 mono mix, 1 .. 8 microphones)
} kMixerCases[] = {
    {"", "0:0 1:0 2:1 3:2 4:3", 0b111},  // identity; channels 5 .. 16 are routed nowhere
    {"0 1 2 ", "0:0 1:0 2:1", 0b011},
    {"0 1 2", "0:0 1:0", 0b011},  // text after the last blank is ignored
    {"-1 3 ", "3:0", 0b100},      // -1: position unused
    {"4 4 4 ", "4:1,0,0", 0b100},  // a source fed by several positions: the latest first
    {"  1 ", "0:0,0 1:1", 0b011},  // two blanks in a row read as 0
    {"9 ", "9:0", 0b100000},
    {"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ", "0:3,0,0,1,2", 0b1},  // at most 17 numbers
};

} // namespace

TEST_F(SlotKit, ChannelMixerWhileBuildingCountsAtOnce) {
    for (const auto& c : kMixerCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        cSlotRig rig;
        storeMixer(rig, c.text);
        rig.build(kSlotTestFile);
        EXPECT_EQ(destinationsOf(*rig.fSlots[0]), c.destinations);
        EXPECT_EQ(usedMask(*rig.fSlots[0]), c.used);
        EXPECT_EQ(rig.fSlots[0]->fAnyChannelUsed.load(), c.used != 0);
    }
}

TEST_F(SlotKit, ChannelMixerOnTheAudioPathRoutesAtOnceAndCountsAtTheIdleTick) {
    for (const auto& c : kMixerCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        cSlotRig rig;
        storeMixer(rig, "5 ");
        rig.build(kSlotTestFile);
        cAEKPSlotParams& slot = *rig.fSlots[0];
        ASSERT_EQ(usedMask(slot), 0b1000);
        rig.setText(kickParam("ChannelMixer"), c.text);
        EXPECT_EQ(destinationsOf(slot), c.destinations);
        EXPECT_EQ(usedMask(slot), 0b1000);  // still the counted set
        slot.UpdateStacksFromIdle();
        EXPECT_EQ(usedMask(slot), c.used);
    }
}

TEST_F(SlotKit, InvalidChannelMixerIsRefusedWhileBuildingAndReportedAfterwards) {
    for (const char* text : {"17 ", "-2 ", "0 1 99 ", "0 -5"}) {
        SCOPED_TRACE(text);
        const bool counted = std::string(text) != "0 -5";  // "-5" has no blank after it
        cSlotRig rig;
        const auto stack = rig.fSamples->addStack(5, 36);
        rig.fStore->setFloat(rig.fStore->createObject(kickParam("KPSelection").c_str(), Model::kTypeFloat), 5.0f);
        storeMixer(rig, text);
        if (counted) {
            try {
                rig.build(kSlotTestFile);
                ADD_FAILURE() << "built";
            } catch (const xTQFormatException& e) {
                EXPECT_STREQ(e.what(), "Invalid Channel-Mixer");
            }
            EXPECT_EQ(stack.first->fUsage, 0);  // the slot that was not made holds nothing
            EXPECT_EQ(stack.first->fTouches, 0);
        }

        cSlotRig audio;
        storeMixer(audio, "0 1 2 ");
        audio.build(kSlotTestFile);
        audio.setText(kickParam("ChannelMixer"), text);
        audio.fSlots[0]->UpdateStacksFromIdle();
        if (counted) {
            EXPECT_EQ(destinationsOf(*audio.fSlots[0]), "0:0 1:0 2:1");  // the old mixer stays
            EXPECT_EQ(usedMask(*audio.fSlots[0]), 0b011);
            EXPECT_EQ(fAlerts.messages(), std::vector<std::string>{"Invalid Channel-Mixer"});
        } else {
            EXPECT_EQ(destinationsOf(*audio.fSlots[0]), "0:0");
            EXPECT_TRUE(fAlerts.messages().empty());
        }
        fAlerts.clear();
    }
}

TEST_F(SlotKit, AudioPathAllocatesNothing) {
    cSlotRig rig;
    rig.fSamples->addStack(5, 36);
    rig.build(kSlotTestFile);
    const std::vector<std::pair<const char*, float>> values = {
        {"KPSelection", 5.0f}, {"Level", 0.3f}, {"AmpEnv_Attack", 0.5f}, {"Room_Pan", 0.2f}, {"Solo", 1.0f}};
    int32_t delivered[2] = {};
    for (int pass = 0; pass < 2; ++pass) {
        // every value new in each pass, so that each makes a notice; the second mixer is invalid
        for (const auto& [name, value] : values) rig.fStore->setFloat(rig.id(kickParam(name)), value * (pass + 1));
        rig.fStore->setString(rig.id(kickParam("ChannelMixer")), pass == 0 ? "0 1 2 " : "17 ", -1);
        rig.fStore->setFloat(rig.fRateId, 48000.0f + static_cast<float>(pass));
        cFailOnAllocation guard;
        delivered[pass] = rig.fStore->flushNotificationQueue(rig.fHandle);
    }
    EXPECT_EQ(delivered[0], static_cast<int32_t>(values.size()) + 2);
    EXPECT_EQ(delivered[1], static_cast<int32_t>(values.size()) + 2);
    EXPECT_EQ(rig.fSlots[0]->fSelectedKitPiece[0].load(), 10);
    EXPECT_EQ(destinationsOf(*rig.fSlots[0]), "0:0 1:0 2:1");
    EXPECT_EQ(fAlerts.messages(), std::vector<std::string>{"Invalid Channel-Mixer"});
}

TEST_F(SlotKit, SwitchWaitsForTheIdleTickAndCountsHeadsFirst) {
    cSlotRig rig;
    const auto kit5 = rig.fSamples->addStack(5, 36);
    const auto kit5b = rig.fSamples->addStack(5, 37);
    const auto kit7 = rig.fSamples->addStack(7, 36);
    rig.build(kSlotTestFile);
    cAEKPSlotParams& slot = *rig.fSlots[0];
    const int changes = rig.fOwner.fSampleSetChanges.load();

    std::vector<std::tuple<int, int, int, int>> touches;  // priority, first, count, in-use id then
    kit5.first->fOnTouch = [&](const cSamplerTestSupplier::cTouch& iTouch) {
        touches.emplace_back(iTouch.priority, iTouch.first, iTouch.count, slot.fInUseKitPiece[0].load());
    };
    rig.set(kickParam("KPSelection"), 5.0f);
    EXPECT_EQ(slot.fSelectedKitPiece[0].load(), 5);
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 0);
    EXPECT_TRUE(touches.empty());
    EXPECT_EQ(kit5.first->fUsage, 0);

    slot.UpdateStacksFromIdle();
    EXPECT_EQ(touches, (std::vector<std::tuple<int, int, int, int>>{{3, 0, 32768, 0}, {4, 32768, -1, 0}}));
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 5);
    for (auto* supplier : {kit5.first, kit5.second, kit5b.first, kit5b.second}) EXPECT_EQ(supplier->fUsage, 1);
    EXPECT_EQ(rig.fOwner.fSampleSetChanges.load(), changes + 1);

    rig.set(kickParam("KPSelection"), 7.0f);
    slot.UpdateStacksFromIdle();
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 7);
    EXPECT_EQ(kit7.first->fUsage, 1);
    for (auto* supplier : {kit5.first, kit5.second, kit5b.first, kit5b.second}) EXPECT_EQ(supplier->fUsage, 0);
    EXPECT_EQ(rig.fOwner.fSampleSetChanges.load(), changes + 2);

    // back to the kit piece in use before the tick: nothing to switch
    rig.set(kickParam("KPSelection"), 5.0f);
    rig.set(kickParam("KPSelection"), 7.0f);
    EXPECT_EQ(slot.fSelectedKitPiece[0].load(), 7);
    slot.UpdateStacksFromIdle();
    EXPECT_EQ(rig.fOwner.fSampleSetChanges.load(), changes + 2);
    EXPECT_EQ(touches.size(), 2u);
    EXPECT_EQ(kit7.first->fUsage, 1);

    rig.fSlots.clear();  // destruction releases the kit piece in use
    EXPECT_EQ(kit7.first->fUsage, 0);
    EXPECT_EQ(kit7.second->fUsage, 0);
}

TEST_F(SlotKit, MixerChangeRecountsTheStacksInUseAtTheIdleTick) {
    cSlotRig rig;
    const auto kit = rig.fSamples->addStack(5, 36);
    rig.build(kSlotTestFile);
    cAEKPSlotParams& slot = *rig.fSlots[0];
    rig.set(kickParam("KPSelection"), 5.0f);
    slot.UpdateStacksFromIdle();
    ASSERT_EQ(kit.first->fUsage, 1);
    ASSERT_EQ(kit.second->fUsage, 1);
    const int changes = rig.fOwner.fSampleSetChanges.load();

    rig.setText(kickParam("ChannelMixer"), "0 ");  // the mono mix alone
    EXPECT_EQ(kit.second->fUsage, 1);          // nothing counted on the audio path
    EXPECT_EQ(kit.first->fTouches, 2);
    slot.UpdateStacksFromIdle();
    EXPECT_EQ(kit.first->fUsage, 1);
    EXPECT_EQ(kit.second->fUsage, 0);
    EXPECT_EQ(kit.first->fTouches, 4);  // its heads and rest asked for again
    EXPECT_EQ(usedMask(slot), 0b1);
    EXPECT_EQ(slot.fInUseKitPiece[0].load(), 5);
    EXPECT_EQ(rig.fOwner.fSampleSetChanges.load(), changes + 4);  // once per kind
    slot.UpdateStacksFromIdle();  // nothing pending any more
    EXPECT_EQ(kit.first->fTouches, 4);
}

TEST_F(SlotKit, KitPiecesSelectedBeforeBuildingAreInUseOnceBuilt) {
    cSlotRig rig;
    const auto release = rig.fSamples->addStack(9, 37);
    rig.fStore->setFloat(rig.fStore->createObject(kickParam("ReleaseKPSelection").c_str(), Model::kTypeFloat), 9.0f);
    rig.build(kSlotTestFile);
    EXPECT_EQ(rig.fSlots[0]->fInUseKitPiece[Block::kAEReleaseSound].load(), 9);
    EXPECT_EQ(release.first->fUsage, 1);
    rig.fSlots.clear();
    EXPECT_EQ(release.first->fUsage, 0);
}

TEST_F(SlotKit, LoadingProgressCountsSelectedStacks) {
    cSlotRig rig;
    rig.fSamples->addStack(5, 36);
    const auto streaming = rig.fSamples->addStack(5, 37);
    rig.fSamples->addStack(7, 36);
    rig.build(kSlotTestFile);
    cAEKPSlotParams& slot = *rig.fSlots[0];
    EXPECT_EQ(slot.LoadingProgress_CountStacks(), 0);
    EXPECT_FALSE(slot.LoadingProgress_IsStackLoaded(0, true));
    rig.set(kickParam("KPSelection"), 5.0f);
    rig.set(kickParam("PedalDownKPSelection"), 7.0f);
    rig.set(kickParam("NoisesKPSelection"), 8.0f);  // no stacks
    EXPECT_EQ(slot.LoadingProgress_CountStacks(), 3);  // counted from the selections, before any switch
    streaming.second->fResident = false;
    const struct {
        int index;
        bool loaded;
    } kOrder[] = {{0, true}, {1, false}, {2, true}, {3, false}, {1, false}, {0, true}, {2, true}};
    for (const auto& step : kOrder) EXPECT_EQ(slot.LoadingProgress_IsStackLoaded(step.index, true), step.loaded) << step.index;
    streaming.second->fResident = true;
    EXPECT_TRUE(slot.LoadingProgress_IsStackLoaded(1, false));
}

TEST(SlotKitStress, AudioThreadChangesWhileIdleTicksRun) {
    cAlertRecorder alerts;  // the invalid mixer's reports
    cSlotRig rig;
    std::vector<cSamplerTestSupplier*> suppliers;
    for (int kit : {5, 7})
        for (int stroke : {36, 37}) {
            const auto pair = rig.fSamples->addStack(kit, stroke);
            suppliers.insert(suppliers.end(), {pair.first, pair.second});
        }
    rig.build(kSlotTestFile);
    cAEKPSlotParams& slot = *rig.fSlots[0];
    const int32_t selection = rig.id(kickParam("KPSelection"));
    const int32_t mixer = rig.id(kickParam("ChannelMixer"));

    std::atomic<bool> done{false};
    std::thread audio([&] {
        Tavik::markAudioThread(true);
        const char* texts[] = {"", "0 1 2 ", "3 4 ", "17 "};
        for (int i = 0; i < 3000; ++i) {
            rig.fStore->setFloat(selection, static_cast<float>(i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 7));
            if (i % 4 == 0) rig.fStore->setString(mixer, texts[(i / 4) % 4], -1);
            rig.fStore->flushNotificationQueue(rig.fHandle);
        }
        Tavik::markAudioThread(false);
        done = true;
    });
    std::thread message([&] {
        while (!done) slot.UpdateStacksFromIdle();
    });
    audio.join();
    message.join();
    slot.UpdateStacksFromIdle();
    const int inUse = slot.fInUseKitPiece[0].load();
    EXPECT_EQ(inUse, slot.fSelectedKitPiece[0].load());
    // the stacks in use counted once on the channels in use (supplier i is channel i % 2), the rest not at all
    for (size_t i = 0; i < suppliers.size(); ++i) {
        const bool counted = inUse == (i < 4 ? 5 : 7) && slot.isChannelUsed(static_cast<int32_t>(i % 2));
        EXPECT_EQ(suppliers[i]->fUsage, counted ? 1 : 0) << i;
    }
    rig.fSlots.clear();
    for (cSamplerTestSupplier* supplier : suppliers) EXPECT_EQ(supplier->fUsage, 0);
}
