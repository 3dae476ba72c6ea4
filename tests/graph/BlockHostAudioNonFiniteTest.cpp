// Every class the factory makes, run on host audio that is not a number (a burst of NaN,
// infinities, 1e30 or denormals), then on clean audio: the output is finite again within a
// bounded number of batches and stays so, and no batch allocates. A class the harness cannot
// make fails the test; the drum sampler alone is left to its own tests and fuzz target, since
// it needs a sample store and a kit.
#include "AllocationChecker.h"
#include "BlockFactory.h"
#include "DebugUtils.h"
#include "HostAudioBlockRun.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A burst of iBatches batches: every sample iValue, or (iEvery > 1) every iEvery-th sample,
// the others a loud tone.
std::vector<HostAudio::cHostBatch> burstOf(float iValue, int32_t iEvery, int32_t iBatches) {
    std::vector<HostAudio::cHostBatch> burst;
    for (int32_t b = 0; b < iBatches; ++b) {
        HostAudio::cHostBatch batch = HostAudio::cleanBatch(b);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                if ((b * Block::kBatchFrames + i + c) % iEvery == 0) batch.fSamples[c][i] = c == 0 ? iValue : -iValue;
        burst.push_back(batch);
    }
    return burst;
}

class BlockHostAudioNonFinite : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

TEST_F(BlockHostAudioNonFinite, EveryClassRecoversFromABurst) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    const float kDenormal = std::numeric_limits<float>::denorm_min() * 3.0f;
    const struct {
        const char* what;
        float value;
        int32_t every;
    } kBursts[] = {
        {"NaN everywhere", kNaN, 1}, {"NaN now and then", kNaN, 7}, {"infinities now and then", kInf, 5},
        {"1e30 now and then", 1e30f, 3}, {"denormals", kDenormal, 1},
    };
    std::vector<std::string> classes = Block::cBlockFactory().getBlockClassNames();
    ASSERT_EQ(std::erase(classes, "cMQSampler"), 1u);  // covered by its own tests
    ASSERT_FALSE(classes.empty());
    int32_t pulled = 0;
    for (const std::string& name : classes)
        for (const auto& burst : kBursts)
            for (const bool on : {false, true}) {
                SCOPED_TRACE(name + ", " + burst.what + (on ? ", switched on" : ", as made"));
                const HostAudio::cRecovery run =
                    HostAudio::runBurstThenClean(name, on, burstOf(burst.value, burst.every, 6), 48000.0f,
                                                 [] { return AllocationCountOfThisThread(); });
                EXPECT_TRUE(run.fMade) << run.fRefusal;
                if (!run.fMade) continue;
                pulled += run.fHasAudioOutput ? 1 : 0;
                EXPECT_LT(run.fLastNonFiniteClean, HostAudio::kRecoveryBatches);
                EXPECT_EQ(run.fAllocations, 0);
            }
    EXPECT_GT(pulled, 0);
}

} // namespace
