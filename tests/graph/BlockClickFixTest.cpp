#include "BlockClickFix.h"
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace MarzelTest;

namespace {

constexpr float kLevel = 0.5f;

// A click-fix block fed a steady signal for one window (at least 19 batches at 44.1 kHz).
struct cClickRig : cBlockRig {
    explicit cClickRig(const char* iArgs = "", float iLevel = kLevel) {
        build("cClickFix", iArgs);
        prepare(44100.0f);
        fSource->setConstant(iLevel, -iLevel);
        run(25);
    }
    void trigger(const char* iName = "GlobalClickFix") { set(iName, get(iName) + 1.0f); }
    bool isRamp() {  // the batch runs from the last sample down to 1/64 of it
        return heard(1000, 0, 0) == kLevel && std::fabs(heard(1000, 0, 63) - kLevel / 64) < 1e-7f &&
               std::fabs(heard(1000, 1, 32) + kLevel / 2) < 1e-7f;
    }
};

} // namespace

TEST(ClickFixBlock, RampsDownThenFadesInOverAHundredMilliseconds) {
    cClickRig rig;
    EXPECT_FLOAT_EQ(rig.heard(1000, 0, 0), kLevel);
    rig.trigger();
    rig.runBatch();
    EXPECT_TRUE(rig.isRamp());
    for (int k = 0; k < 64; ++k)
        EXPECT_NEAR(rig.heard(1000, 0, k), kLevel * (64 - k) / 64.0f, 1e-7f) << k;
    // The fade: 0 at its first frame, rising by 1/4410 per frame, full after about 4410 frames.
    int frames = 0;
    bool full = false;
    for (int batch = 0; batch < 80 && !full; ++batch) {
        rig.runBatch();
        for (int k = 0; k < 64 && !full; ++k, ++frames) {
            if (frames == 0) {
                EXPECT_EQ(rig.heard(1000, 0, 0), 0.0f);
            }
            if (frames == 2205) {
                EXPECT_NEAR(rig.heard(1000, 0, k), kLevel * 0.5f, 1e-3f);
            }
            full = rig.heard(1000, 0, k) == kLevel;
        }
    }
    EXPECT_NEAR(frames, 4411, 2);
}

TEST(ClickFixBlock, TriggersThatChangeNothing) {
    {  // too quiet
        cClickRig rig("", 0.001f);
        rig.trigger();
        rig.run(2);
        EXPECT_FLOAT_EQ(rig.heard(1000, 0, 10), 0.001f);
    }
    {  // during a fade: no second ramp
        cClickRig rig;
        rig.trigger();
        rig.run(3);
        const float before = rig.heard(1000, 0, 63);
        rig.trigger();
        rig.runBatch();
        EXPECT_GT(rig.heard(1000, 0, 0), before);
        EXPECT_FALSE(rig.isRamp());
    }
    {  // a silent batch ends the fade: the next sound is at full level, and a trigger right
       // after it is ignored until a window of sound was measured
        cClickRig rig;
        rig.trigger();
        rig.run(3);
        rig.fSource->setGain(0.0f, rig.fTime);
        rig.runBatch();
        EXPECT_EQ(rig.out().fGain, 0.0f);
        rig.fSource->setGain(1.0f, rig.fTime);
        rig.runBatch();
        EXPECT_FLOAT_EQ(rig.heard(1000, 0, 0), kLevel);
        rig.trigger();
        rig.runBatch();
        EXPECT_FLOAT_EQ(rig.heard(1000, 0, 0), kLevel);
    }
}

TEST(ClickFixBlock, SharedAndNamedTriggers) {
    cClickRig first;
    auto second = first.make("cClickFix", "");
    auto sourceB = std::make_shared<cRigSource>();
    sourceB->setConstant(kLevel, kLevel);
    Block::pBlock sourceBlock = sourceB;
    Block::cConnection(sourceBlock, "out", second, "in", true).connect();
    second->prepare(44100.0f);
    for (int32_t id : second->getPortManager()->getPortIds()) second->getPortManager()->getProcessor(id)->prepare(44100.0f);
    auto buffer = makeBuffer(2);
    auto step = [&] {
        const int32_t t = first.fTime;
        first.runBatch();
        pullPort(*second, 1000, buffer, t);
    };
    for (int i = 0; i < 25; ++i) step();
    first.trigger();
    step();
    EXPECT_TRUE(first.isRamp());
    EXPECT_FLOAT_EQ(buffer.fChannels[0][0] * buffer.fGain, kLevel);
    EXPECT_NEAR(buffer.fChannels[0][63] * buffer.fGain, kLevel / 64, 1e-7f);

    cClickRig mono("mono");
    EXPECT_EQ(mono.fBlock->getPortManager()->getPortChannels(1000), 1);
    EXPECT_EQ(static_cast<Block::cClickFixBlock&>(*mono.fBlock).getTriggerId(), mono.id("mono"));
    mono.trigger();  // "GlobalClickFix" is not its object
    mono.runBatch();
    EXPECT_FLOAT_EQ(mono.heard(1000, 0, 63), kLevel);
    mono.trigger("mono");
    mono.runBatch();
    EXPECT_NEAR(mono.heard(1000, 0, 63), kLevel / 64, 1e-7f);
}
