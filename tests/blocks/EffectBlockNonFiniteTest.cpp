// A burst of NaN and infinite samples through each modulation, dynamics, delay and degrader
// block: the recursive state is cleared, so the output is finite again within one batch after
// the input is (the chorus once its rings have passed the burst).
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class EffectBlockNonFinite : public ::testing::Test {
protected:
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

TEST_F(EffectBlockNonFinite, BurstLeavesNoTrace) {
    const struct {
        std::string className;
        std::map<std::string, float> params;
        int32_t extraBatches;  // batches the burst may take to pass after it ends
    } kCases[] = {
        {"cTremolo",
         {{"Enable", 1.0f}, {"Depth", 1.0f}, {"FilterEnable", 1.0f}, {"FilterDepth", 0.9f}, {"PannerDepth", 1.0f}},
         0},
        {"cStereoWidth", {{"Width", 0.8f}}, 0},
        {"cLimiter", {}, 0},
        {"cSimpleComp", {{"Threshold", 0.5f}, {"Averaging", 1.0f}}, 0},
        {"cSimpleComp", {{"Threshold", 0.5f}, {"Averaging", 0.0f}}, 0},
        {"cPhaser", {{"Enable", 1.0f}, {"Stages", 104.0f}, {"Feedback", 1.0f}}, 0},
        // The rings hold the burst for up to 23 ms (1104 samples at 48 kHz).
        {"cChorus", {{"Enable", 1.0f}, {"FilterLo", 0.3f}, {"FilterHi", 0.7f}}, 18},
        {"cDelay", {{"Enable", 1.0f}, {"Time", 0.05f}, {"Level", 0.9f}, {"Filter_Hi", 0.8f}, {"Filter_Lo", 0.1f}}, 0},
        {"cSampleDegrader", {{"SampleRate", 0.2f}, {"AttackDepth", 0.8f}, {"DecayDepth", 0.2f}}, 0},
        {"cBitColor", {{"Enable", 1.0f}, {"Feedback", 0.9f}, {"AliasSmoothing", 0.7f}, {"Focus", 0.0f}}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.className);
        cSignal burst = cSignal::noise(2, 0.5f, 2);
        for (size_t i = 0; i < burst.channels[0].size(); i += 7) {
            burst.channels[0][i] = NAN;
            burst.channels[1][i] = (i % 2) != 0 ? INFINITY : -INFINITY;
        }
        cBlockRig rig;
        rig.create(c.className, "");
        rig.feed("in", cSignal::noise(2, 0.5f, 10).then(burst).then(cSignal::noise(2, 0.5f, 40)));
        for (const auto& [name, value] : c.params) rig.set("Blk_" + name, value);
        rig.prepare(48000.0f);
        const cRunResult run = rig.run(52);
        const size_t from = static_cast<size_t>(12 + 1 + c.extraBatches) * 64;
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = from; i < run.channel(ch).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << ch << " " << i;
        EXPECT_GT(rms(run.slice(0, static_cast<int32_t>(from))), 0.01);
    }
}

} // namespace
