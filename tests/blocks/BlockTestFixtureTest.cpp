// The block test bench itself: the engine's order within a batch, the audio thread mark,
// allocation counting, the measures and the WAV files.
#include "BlockEffects.h"
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "SoxRun.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace BlockTest;

namespace {

// Records, per batch, what it saw: the "TimeStamp" value, whether its parameter view had
// been refreshed by the flush, and whether it was driven before being pulled. Allocates in
// processAudio while "Blk_alloc" is not 0.
class cProbeBlock : public Block::abcFilter {
public:
    explicit cProbeBlock(const Block::cCreateArguments& iArgs) : abcFilter(iArgs) {
        Block::initWrapParamAndState(fAlloc, iArgs, "alloc", 0.0f);
        fTimeStampId = iArgs.fModel->nameToId("TimeStamp");
        registerAsDriver(100);
        fSeen.reserve(64);
    }
    void drive(int32_t iBatchTime) override { fDrivenAt = iBatchTime; }
    void processAudio(Block::cAudioBatchBuffer& ioBuffer) override {
        fSeen.push_back({ioBuffer.fBatchTime, fArgs.fModel->getFloat(fTimeStampId), fDrivenAt == ioBuffer.fBatchTime,
                         static_cast<float>(fAlloc), Tavik::isAudioThread()});
        if (fAlloc != 0.0f) {
            char* volatile bytes = new char[16];
            delete[] bytes;
        }
        Block::normalizeBatchGain(ioBuffer);
    }
    struct cSeen {
        int32_t batchTime;
        float timeStamp;
        bool drivenFirst;
        float alloc;
        bool audioThread;
    };
    std::vector<cSeen> fSeen;
    Model::cFloatWrap fAlloc;
    int32_t fTimeStampId = -1;
    int32_t fDrivenAt = -1;
};

Block::pBlock createProbe(const Block::cCreateArguments& iArgs) { return std::make_shared<cProbeBlock>(iArgs); }

} // namespace

TEST(BlockRig, RunsBatchesInTheEnginesOrderOnAnAudioThread) {
    cBlockRig rig;
    rig.fFactory->registerBlockClass("cProbe", &createProbe);
    auto probe = std::static_pointer_cast<cProbeBlock>(rig.create("cProbe", "", "Blk_"));
    rig.feed("in", cSignal::constant(2, 0.5f, 2).then(cSignal::silence(2, 2)).then(cSignal::constant(2, 0.25f, 2)));
    rig.prepare(48000.0f);
    EXPECT_FALSE(Tavik::isAudioThread());
    const cRunResult quiet = rig.run(3);
    rig.set("Blk_alloc", 1.0f);
    const cRunResult loud = rig.run(3);
    EXPECT_EQ(quiet.allocations, 0);
    EXPECT_GE(loud.allocations, 3);
    ASSERT_EQ(probe->fSeen.size(), 6u);
    for (size_t b = 0; b < 6; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(probe->fSeen[b].batchTime, static_cast<int32_t>(64 * b));
        EXPECT_EQ(probe->fSeen[b].timeStamp, static_cast<float>(64 * b));
        EXPECT_TRUE(probe->fSeen[b].drivenFirst);
        EXPECT_TRUE(probe->fSeen[b].audioThread);
        EXPECT_EQ(probe->fSeen[b].alloc, b < 3 ? 0.0f : 1.0f);  // the flush precedes the pull
    }
    // Silent batches 2 and 3 sleep the input; the source wakes it for batch 4.
    EXPECT_EQ(quiet.gains, (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(quiet.channel(1)[127], 0.5f);
    EXPECT_EQ(loud.channel(0)[0], 0.0f);
    EXPECT_EQ(loud.channel(0)[64 + 5], 0.25f);
    EXPECT_EQ(rig.batchTime(), 6 * 64);
}

TEST(BlockRig, MeasuresAndWavFiles) {
    const cSignal tone = cSignal::sine(2, 1000.0f, 0.5f, 48000.0f, 75);  // 100 ms
    const std::vector<float>& left = tone.channels[0];
    EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(peak(left), 0.5f, 1e-3f);
    EXPECT_NEAR(toneLevel(left, 1000.0, 48000.0), 0.5, 1e-3);
    EXPECT_LT(toneLevel(left, 3000.0, 48000.0), 1e-3);
    EXPECT_NEAR(toDb(toneLevel(left, 1000.0, 48000.0)), -6.02, 0.01);
    EXPECT_EQ(onset(cSignal::impulse(1, 2, 77, 0.3f).channels[0], 0.1f), 77);
    EXPECT_EQ(onset(left, 0.6f), -1);

    // sox reads the float WAV file: 4800 frames, two channels, the tone's level.
    MarzelTest::cScratchFolder scratch("block-wav");
    const auto path = scratch.path() / "tone.wav";
    writeFloatWav(path, tone.channels, 48000);
    const auto log = scratch.path() / "stat.log";
    std::string text;
    ASSERT_EQ(MarzelTest::runSox({path.string(), "-n", "stat"}, log, &text), 0) << "sox (scripts/setup.sh)\n" << text;
    auto number = [&](const std::string& iLabel) {
        const std::string field = MarzelTest::soxField(text, iLabel);
        return field.empty() ? -1.0 : std::atof(field.c_str());
    };
    EXPECT_EQ(number("Samples read:"), 9600.0) << text;
    EXPECT_NEAR(number("Maximum amplitude:"), 0.5, 1e-3) << text;
}
