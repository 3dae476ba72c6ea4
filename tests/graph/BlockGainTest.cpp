/*
 * Runs the gain block in a rig that feeds it a source and reads back the samples it puts out.
 * Parameters are set in the store first, then the block is built and prepared, and then batches
 * run, with later changes made between batches. The tests cover the product of modifiers, the
 * choice between jumping and gliding to a new gain, muting with and without the driver role, the
 * parameter used for empty arguments, and the channel count at the head of the arguments.
 */
#include "BlockGain.h"
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace MarzelTest;

namespace {

struct cGainRig : cBlockRig {
    // The cast is unchecked, so this may be called only after build has made a cGain block.
    Block::cGainBlock& gain() { return static_cast<Block::cGainBlock&>(*fBlock); }
};

} // namespace

TEST(GainBlock, ModifiersMultiplyInvertAndSwitchPolarity) {
    const struct {
        const char* args;
        std::vector<std::pair<const char*, float>> values;
        // "!" uses one minus the value and "$" contributes only a sign: 0.5 * (1 - 0.25) = 0.375,
        // which C at 0.6 turns into -0.375 and C at 0.4 leaves positive.
        float expected;
    } kCases[] = {
        {"A*!B", {{"A", 0.5f}, {"B", 0.25f}}, 0.375f},
        {"A*!B*$C", {{"A", 0.5f}, {"B", 0.25f}, {"C", 0.6f}}, -0.375f},
        {"A*!B*$C", {{"A", 0.5f}, {"B", 0.25f}, {"C", 0.4f}}, 0.375f},
        {"#2:A*!$B", {{"A", 0.5f}, {"B", 0.25f}}, -0.5f},  // 1 - 0.25 >= 0.5 flips
        {"Fresh", {}, 1.0f},                                // created at 1.0
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cGainRig rig;
        for (const auto& [name, value] : c.values) rig.set(name, value);
        rig.build("cGain", c.args);
        rig.prepare(44100.0f);
        // With a constant input of 1.0, each output sample equals the applied gain.
        rig.fSource->setConstant(1.0f, 1.0f);
        rig.run(3);
        EXPECT_FLOAT_EQ(rig.gain().getTargetGain(), c.expected);
        EXPECT_FLOAT_EQ(rig.heard(1000, 0, 0), c.expected);
        EXPECT_FLOAT_EQ(rig.heard(1000, 1, 63), c.expected);
    }
}

TEST(GainBlock, SmallChangesJumpLargerOnesGlideAndSilenceResetsTheGlide) {
    cGainRig rig;
    rig.set("G/Gain", 1.0f);
    rig.build("cGain", "", "G/");
    rig.prepare(44100.0f);
    rig.fSource->setConstant(1.0f, 1.0f);
    rig.run(2);
    EXPECT_FLOAT_EQ(rig.heard(1000, 0, 0), 1.0f);

    rig.set("G/Gain", 0.99991f);  // within 1e-4: at once
    rig.runBatch();
    // The change is 0.00009, just under the limit. Equal values at the first, a middle and the
    // last sample rule out a ramp inside the batch.
    for (int k : {0, 31, 63}) EXPECT_FLOAT_EQ(rig.heard(1000, 0, k), 0.99991f);

    rig.set("G/Gain", 0.5f);  // glides: two samples per step, falling towards 0.5
    rig.runBatch();
    EXPECT_LT(rig.heard(1000, 0, 0), 0.99991f);
    // Samples 0 and 1 share one glide step, so they are compared for exact equality; sample 2
    // already belongs to the next, lower step.
    EXPECT_EQ(rig.heard(1000, 0, 0), rig.heard(1000, 0, 1));
    EXPECT_GT(rig.heard(1000, 0, 1), rig.heard(1000, 0, 2));
    // The glide is not over after one batch, which is why many more are run before the gain is
    // compared with its target.
    EXPECT_GT(rig.heard(1000, 1, 63), 0.5f);
    rig.run(200);
    EXPECT_NEAR(rig.heard(1000, 0, 63), 0.5f, 1e-4f);

    // A silent input batch, then a new gain: the first sounding batch jumps.
    rig.fSource->setGain(0.0f, rig.fTime);
    rig.runBatch();
    EXPECT_EQ(rig.out().fGain, 0.0f);
    // The gain changes while the input is silent. A change from 0.5 to 0.25 would otherwise glide,
    // so finding 0.25 at sample 0 shows that the silent batch dropped the glide.
    rig.set("G/Gain", 0.25f);
    rig.fSource->setGain(1.0f, rig.fTime);
    rig.runBatch();
    for (int k : {0, 63}) EXPECT_FLOAT_EQ(rig.heard(1000, 0, k), 0.25f);
}

TEST(GainBlock, MutedPlainGainSoundsAsZerosWhileAMutedDriverPullsItsInputUntilSilent) {
    {
        cGainRig rig;
        rig.set("Gain", 0.0f);
        rig.build("cGain", "");
        rig.prepare(44100.0f);
        rig.run(3);
        EXPECT_FALSE(rig.gain().isDriver());
        EXPECT_EQ(rig.out().fGain, 1.0f);  // digital silence that counts as sound
        EXPECT_EQ(rig.out().channel(0)[0], 0.0f);
        EXPECT_EQ(rig.out().channel(1)[63], 0.0f);
    }
    cGainRig rig;
    rig.set("Mute", 0.0f);
    rig.build("cGain", "Mute");
    rig.prepare(44100.0f);
    EXPECT_TRUE(rig.gain().isDriver());
    const auto driverMap = rig.fDriveManager->getDriverMap();
    // Fatal on a wrong size, since the next check reads the first entry.
    ASSERT_EQ(driverMap.size(), 1u);
    EXPECT_EQ(driverMap[0].first, 40001);
    rig.run(10);
    EXPECT_EQ(rig.out().fGain, 0.0f);
    // One call per batch although the output gain is 0: the block, as a driver, keeps pulling its
    // input while muted.
    EXPECT_EQ(rig.fSource->fCalls, 10);  // the branch keeps running through drive
    rig.fSource->setGain(0.0f, rig.fTime);
    rig.run(2);
    // The count is taken after two batches that let the silence reach the driver; the ten that
    // follow must not add to it.
    const int calls = rig.fSource->fCalls;
    rig.run(10);
    EXPECT_EQ(rig.fSource->fCalls, calls);  // silent input: the driver let go
    // Unmuted, it is pulled again and passes its input.
    rig.fSource->setGain(1.0f, rig.fTime);
    rig.set("Mute", 1.0f);
    rig.run(2);
    EXPECT_GT(rig.fSource->fCalls, calls);
    EXPECT_NE(rig.out().fGain, 0.0f);
    // Reads the last sample and checks only that it is above zero, so the result doesn't depend on
    // how far the gain has risen after unmuting.
    EXPECT_GT(rig.heard(1000, 0, 63), 0.0f);
}

// Empty arguments fall back to the prefix plus "Gain", and that parameter must already exist. A
// name given in the arguments, such as "Fresh" above, is created at 1.0 instead.
TEST(GainBlock, EmptyArgumentsListTheGainParameterOrFail) {
    {
        cBlockRig rig;
        try {
            rig.make("cGain", "", "Amp/", true, true);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No such model param: Amp/Gain");
        }
    }
    cBlockRig rig;
    rig.set("Amp/Gain", 0.7f);
    auto block = rig.make("cGain", "", "Amp/", true, true);
    const int32_t id = rig.id("Amp/Gain");
    EXPECT_EQ(Model::readIntArray(rig.fStore, rig.id("Set_Amp")), std::vector<int32_t>{id});
    EXPECT_EQ(Model::readIntArray(rig.fStore, rig.id("Set_State")), std::vector<int32_t>{id});
    // The ".Default" object gets 1.0, while the 0.7 already in the store is kept as the value.
    EXPECT_FLOAT_EQ(rig.get("Amp/Gain.Default"), 1.0f);
    EXPECT_FLOAT_EQ(rig.get("Amp/Gain"), 0.7f);
}

TEST(GainBlock, WidthHeads) {
    const struct {
        const char* args;
        // Widths from 1 to 32 are accepted, the colon may be left out, and no head means 2. A head
        // without digits or with a number too large for an int is refused as well.
        int32_t channels;  // -1: refused
    } kCases[] = {
        {"#1:A", 1}, {"#3:A", 3}, {"#32A", 32}, {"A", 2}, {"#0:A", -1}, {"#33:A", -1}, {"#:A", -1}, {"#99999999999:A", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        if (c.channels == -1) {
            try {
                rig.make("cGain", c.args);
                FAIL() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("cGain: bad channel count: ") + c.args);
            }
            // A refused case has no block whose ports could be checked.
            continue;
        }
        auto block = rig.make("cGain", c.args);
        EXPECT_EQ(block->getPortManager()->getPortChannels(0), c.channels);
        EXPECT_EQ(block->getPortManager()->getPortChannels(1000), c.channels);
    }
    // "#i" follows the host's input count at prepare, limited to 0..2.
    for (const auto& [count, channels] : std::vector<std::pair<float, int32_t>>{{1.0f, 1}, {5.0f, 2}, {-1.0f, 0}}) {
        cBlockRig rig;
        rig.set("NumInChannels", count);
        auto block = rig.make("cGain", "#i:A");
        block->prepare(48000.0f);
        // A count of 0 is accepted here, where it comes from the host, although a literal "#0:A"
        // is refused when the block is made.
        EXPECT_EQ(static_cast<Block::cGainBlock&>(*block).getChannels(), channels);
    }
}
