// The peak history helper on its own (fold modes, point lengths, the ring's index rule, the
// tick, the bounded carry), and the lifetime of the blocks that own histories.
#include "AudioPeakVisualizeHelper.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

// A helper bound to a bench store as "H_AudioVizHistory_1", fed hand-made batches.
class cHelperBench {
public:
    cHelperBench(int32_t iSize, float iMs, int32_t iMode, int32_t iChannels = 1) {
        const Block::cCreateArguments args{.fPath = "Root/h",
                                           .fClassName = "cTest",
                                           .fModel = fRig.fStore,
                                           .fBlockObserverHandle = fRig.fBlockObserverHandle,
                                           .fBlockParamHandle = fRig.fBlockParamHandle,
                                           .fModelPrefix = "H_"};
        fHelper = std::make_unique<Block::AudioPeakVisualizeHelper>();
        fHelper->init(args, iSize, iMs, "1", iMode);
        fBatch.setNumChannels(iChannels);
        fBatch.fGain = 1.0f;
    }
    // One batch whose samples, in fold order (frame by frame, left before right), begin with
    // iFirst and continue with iRest.
    void feed(const std::vector<float>& iFirst, float iRest) {
        size_t n = 0;
        for (int32_t i = 0; i < 64; ++i)
            for (int32_t c = 0; c < fBatch.fNumChannels; ++c, ++n) fBatch.fChannels[c][i] = n < iFirst.size() ? iFirst[n] : iRest;
        fHelper->process(fBatch);
    }
    float element(int32_t iNumber) const { return fRig.get("H_AudioVizHistory_1_" + std::to_string(iNumber)); }
    float index() const { return fRig.get("H_AudioVizHistory_1"); }

    cBlockRig fRig;
    std::unique_ptr<Block::AudioPeakVisualizeHelper> fHelper;
    Block::cAudioBatchBuffer fBatch;
};

constexpr float kMs64 = 1.4512471f;  // 64 frames at 44.1 kHz, 69 at 48 kHz

TEST(PeakHistoryHelper, FoldModes) {
    const struct {
        const char* name;
        int32_t mode;
        int32_t channels;
        std::vector<float> first;
        float rest;
        float expected;
    } kCases[] = {
        {"smallest, first of equals", 1, 1, {0.5f, -0.25f, 0.25f}, 0.3f, -0.25f},
        {"smallest, nothing below 1", 1, 1, {1.0f, -1.5f}, 2.0f, 1.0f},
        {"largest, signed", 2, 1, {0.5f, -0.75f, 0.75f}, 0.1f, -0.75f},
        {"peak magnitude", 0, 1, {0.5f, -0.75f, 0.75f}, 0.1f, 0.75f},
        // Frame 0 right before frame 1 left.
        {"stereo, left before right", 2, 2, {0.1f, -0.6f, 0.6f, 0.2f}, 0.0f, -0.6f},
        {"stereo peak magnitude", 0, 2, {0.1f, -0.6f, 0.6f, 0.2f}, -0.7f, 0.7f},
        // NaN samples are passed over in every mode.
        {"peak, NaN last", 0, 1, {0.5f}, NAN, 0.5f},
        {"smallest, NaN", 1, 1, {NAN, 0.5f, NAN}, 0.75f, 0.5f},
        {"largest, NaN", 2, 1, {NAN, -0.5f, NAN}, 0.25f, -0.5f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cHelperBench bench(8, kMs64, c.mode, c.channels);
        bench.fHelper->prepare(44100.0f);
        bench.feed(c.first, c.rest);
        EXPECT_EQ(bench.index(), 1.0f);
        EXPECT_EQ(bench.element(2), c.expected);
        EXPECT_EQ(bench.fHelper->pointValue(), c.mode == 1 ? 1.0f : 0.0f);  // the next point starts afresh
    }
}

TEST(PeakHistoryHelper, PointLengthsAndCarry) {
    cHelperBench bench(8, kMs64, 0);
    bench.fHelper->prepare(44100.0f);
    EXPECT_EQ(bench.fHelper->fSamplesPerPoint, 64);
    bench.fHelper->prepare(48000.0f);
    EXPECT_EQ(bench.fHelper->fSamplesPerPoint, 69);
    bench.feed({}, 0.5f);
    EXPECT_EQ(bench.index(), 0.0f);  // nothing pushed yet
    EXPECT_EQ(bench.fHelper->samplesInPoint(), 64);
    bench.feed({}, 0.25f);
    EXPECT_EQ(bench.index(), 1.0f);
    EXPECT_EQ(bench.element(2), 0.5f);
    EXPECT_EQ(bench.fHelper->samplesInPoint(), 59);
    // Tick: 1.0 after the first call, one more per call.
    EXPECT_EQ(bench.fRig.get("H_AudioVizNonSilenceTick_1"), 2.0f);

    cHelperBench slow(8, 11.609977f, 1);
    slow.fHelper->prepare(44100.0f);
    EXPECT_EQ(slow.fHelper->fSamplesPerPoint, 512);
}

TEST(PeakHistoryHelper, IndexRule) {
    // The element written next for an index object left at a given value by another writer.
    const struct {
        int32_t size;
        float index;
        int32_t element;  // "_%d" number; 0: anywhere inside the ring
    } kCases[] = {
        {4, 3.0f, 1}, {10, 2.9f, 4}, {4, -6.0f, 4}, {4, NAN, 2}, {4, 1e30f, 0}, {4, -INFINITY, 2}, {1, 5.0f, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.index));
        cHelperBench bench(c.size, kMs64, 0);
        bench.fHelper->prepare(44100.0f);
        bench.fRig.set("H_AudioVizHistory_1", c.index);
        bench.feed({0.75f}, 0.0f);
        int32_t written = 0;
        for (int32_t n = 1; n <= c.size; ++n)
            if (bench.element(n) == 0.75f) written = written == 0 ? n : -1;
        ASSERT_GT(written, 0);
        if (c.element != 0) {
            EXPECT_EQ(written, c.element);
        }
        EXPECT_EQ(bench.index(), static_cast<float>(written - 1));
    }
}

TEST(PeakHistoryHelper, ShortPointsKeepTheCarryBounded) {
    // 32 frames per point (and 0 before prepare): one point per batch, and the excess never
    // builds up.
    for (const float rate : {32000.0f, 0.0f}) {
        SCOPED_TRACE(rate);
        cHelperBench bench(16, 1.0f, 0);
        if (rate > 0.0f) bench.fHelper->prepare(rate);
        int32_t worst = 0;
        for (int32_t b = 0; b < 1000000; ++b) {
            bench.fHelper->process(bench.fBatch);
            if (bench.fHelper->samplesInPoint() > worst) worst = bench.fHelper->samplesInPoint();
        }
        EXPECT_LT(worst, 64);
        EXPECT_EQ(bench.index(), static_cast<float>(1000000 % 16));  // exactly one point per batch
    }
}

//==== blocks that own histories ====

class HistoryBlocks : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

TEST_F(HistoryBlocks, NothingIsCalledAfterDestruction) {
    // Run under ASan: a listener left behind would be a use after free.
    const struct {
        const char* className;
        const char* args;
        std::vector<std::string> listened;
    } kCases[] = {
        {"cWobbler", "size,8", {"FX_ResetCounter", "Blk_Enable", "Blk_Depth", "Blk_Rate2", "Blk_Mix", "Blk_AudioVizNonSilenceTick_1"}},
        {"cFlutter", "mono,size,8", {"FX_ResetCounter", "Blk_Rate", "Blk_WearGain", "Blk_AudioVizNonSilenceTick_2"}},
        {"cAudioWaveViz", "12", {"Blk_AudioVizHistoryMsPP", "Blk_ResetVizVectorTrig", "Blk_GainOutput", "Blk_NonSilenceTick"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.className);
        cBlockRig rig;
        rig.create(c.className, c.args);
        rig.feed("in", cSignal::noise(2, 0.5f, 20));
        rig.set("Blk_Enable", 1.0f);
        rig.prepare(44100.0f);
        rig.run(20);
        std::weak_ptr<Block::iBlock> gone = rig.fBlock;
        rig.release();
        ASSERT_TRUE(gone.expired());
        for (const std::string& name : c.listened) {
            ASSERT_TRUE(rig.exists(name)) << name;
            EXPECT_EQ(rig.notificationsFor(name), 0) << name;
            rig.set(name, 3.0f);
        }
        rig.fStore->flushNotificationQueue(rig.fBlockObserverHandle);
        rig.fStore->flushNotificationQueue(rig.fBlockParamHandle);
    }
}

} // namespace
