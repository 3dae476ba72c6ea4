/*
 * Feeds constant stereo levels through a cPeakMeasure block in a cBlockRig and reads back the
 * peaks it publishes by name. A peak appears once a whole window of frames has passed, while
 * silence is published without that wait. The editor flag is set before the block is built.
 */
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

using namespace MarzelTest;

TEST(PeakMeasureBlock, PublishesEachWindowWhileTheEditorIsOpen) {
    // Peaks are absolute values, so -0.25 reads 0.25. With the editor closed both stay 0. In the
    // mono row the right input of 0.9 is ignored.
    const struct {
        const char* args;
        bool guiOpen;
        float left, right;
        float expectedLeft, expectedRight;
    } kCases[] = {
        {"", true, 0.5f, -0.25f, 0.5f, 0.25f},
        {"", false, 0.5f, 0.25f, 0.0f, 0.0f},
        {"mono", true, -0.4f, 0.9f, 0.4f, 0.4f},  // one channel: both sides show it
        {"chaverage", true, 0.5f, 0.3f, 0.536f, 0.536f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        rig.set("GuiWindowIsOpen", c.guiOpen ? 1.0f : 0.0f);
        rig.build("cPeakMeasure", c.args, "Meter/");
        rig.prepare(44100.0f);
        rig.fSource->setConstant(c.left, c.right);
        rig.run(18);  // 1152 frames: the 1190-frame window is not over yet
        EXPECT_EQ(rig.get("Meter/MeasuredPeakL"), 0.0f);
        // The 19th batch brings the count to 19 x 64 = 1216 frames, past the 1190 of the window.
        rig.runBatch();
        EXPECT_FLOAT_EQ(rig.get("Meter/MeasuredPeakL"), c.expectedLeft);
        EXPECT_FLOAT_EQ(rig.get("Meter/MeasuredPeakR"), c.expectedRight);
        EXPECT_FLOAT_EQ(rig.heard(1000, 0, 10), c.left);  // the audio passes unchanged
        EXPECT_FLOAT_EQ(rig.get("Meter/MeasuredPeakL.AudioToGui"), 1.0f);
    }
}

TEST(PeakMeasureBlock, SilencePublishesZeroAtOnce) {
    cBlockRig rig;
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.build("cPeakMeasure", "");
    rig.prepare(44100.0f);
    rig.fSource->setConstant(0.5f, 0.5f);
    rig.run(19);
    EXPECT_FLOAT_EQ(rig.get("MeasuredPeakL"), 0.5f);
    rig.fSource->setGain(0.0f, rig.fTime);
    // One batch of 64 frames cannot fill another window, so the zeros come from the silence
    // itself.
    rig.runBatch();
    EXPECT_EQ(rig.get("MeasuredPeakL"), 0.0f);
    EXPECT_EQ(rig.get("MeasuredPeakR"), 0.0f);
}
