// The reverb in a plug chain: model values, including extreme and non-finite ones, reach it
// through links and the output stays finite; the silence cut shows in the chain's flag.
#include "AEPlugChain.h"
#include "PlugChainHarness.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace PlugTest;

namespace {
const std::string kHead = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
} // namespace

TEST(OrvVerbChain, ExtremeModelValuesThroughLinksStayFinite) {
    for (const char* name : {"ambienceVerb", "roomVerb", "hallVerb", "plateVerb"}) {
        SCOPED_TRACE(name);
        cChainHarness harness;
        auto chain = harness.build(kHead + name + "\tAlgorithm\ta\t0\t3\n-\tDecay\tv\n-\tDamp\tv\n-\tDiffusion\tv\n");
        harness.set("P_a", 0.5f);
        harness.set("P_v", 0.5f);
        chain->ResetAudio(96000.0f, 64, true);
        for (float value : {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.0f, 1.0f, 0.5f}) {
            SCOPED_TRACE(value);
            harness.set("P_v", value);
            harness.set("P_a", value);
            cAudio audio = Stereo(Noise(64 * 40, 3), Noise(64 * 40, 4));
            RunBatches(*chain, audio);
            EXPECT_TRUE(AllFinite(audio.left));
            EXPECT_TRUE(AllFinite(audio.right));
        }
    }
}

TEST(OrvVerbChain, TailEndsInSilentBatches) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "roomVerb\tDecay\t0.2\n-\tDamp\t0.5\n-\tDiffusion\t0.5\n");
    chain->ResetAudio(48000.0f, 64, true);
    const int frames = 48000 * 4;
    cAudio audio = Stereo(Impulse(frames), Silence(frames));
    const cRunReport report = RunBatches(*chain, audio);
    EXPECT_GT(Peak(audio.left), 1e-3f);
    ASSERT_GT(report.silentBatches, 0);
    EXPECT_EQ(report.silentFlags.back(), 1);  // the tail has ended: silence costs nothing
    EXPECT_EQ(report.silentFlags[1], 0);      // the tail sounds on after the impulse
}
