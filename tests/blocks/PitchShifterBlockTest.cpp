/*
 * Tests the pitch shifter block by running it in a rig and comparing its output, mostly sample for
 * sample, with signals the tests work out themselves. The shifted path is held against
 * cSmbPitchShift objects driven directly, the dry path against the input 1024 frames earlier. The
 * shifters carry state from batch to batch, so a reference must get the same batches with the same
 * factors in the same order as the block. Other tests cover latency, silence, batch gain,
 * non-finite input and the general parameter sweep.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "LFO.h"
#include "ParamSweep.h"
#include "SmbPitchShift.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 44100.0f;
// Delay in frames expected of both the dry and the shifted path; with 64-frame batches that is 16
// batches.
constexpr int32_t kPath = 1024;

class PitchShifterBlock : public ::testing::Test {
protected:
    // Delivers pending alerts until a call returns false, so none wait for the next test.
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    MarzelTest::cTraceCapture fQuiet{false};
};

// What the block's shifters should give: one shifter per channel, called per batch with the
// factor and the call that iCall picks (nullptr: the shifters skip that batch).
struct cReference {
    // Frame size 1024 and overlap 8 give a hop of 128 frames. The rate is fixed at kRate, so a
    // reference only matches a block prepared at that rate. The latency returned here is not used.
    explicit cReference(int32_t iChannels) {
        for (int32_t c = 0; c < iChannels; ++c) {
            fShifters.push_back(std::make_unique<cSmbPitchShift>());
            int latency = 0;
            fShifters.back()->prepare(1024, 8, kRate, latency);
        }
    }
    // The shifted batch iBatch of every channel, appended to fOut.
    void batch(const cSignal& iInput, int32_t iBatch, bool iVocoder, float iFactor, float iPhase, float iStereo) {
        // Keeps what earlier batches appended; after a clear it brings back one empty vector per
        // channel.
        fOut.resize(fShifters.size());
        for (size_t c = 0; c < fShifters.size(); ++c) {
            const float* in = iInput.channels[c].data() + iBatch * kFrames;
            float shifted[kFrames];
            if (iVocoder) {
                fShifters[c]->process(iFactor, kFrames, in, shifted);
            } else {
                // The stereo amount moves the channels in opposite directions: phase 0.3 and
                // stereo 0.5 give 0.15 on channel 0 and 0.45 on channel 1.
                const float s = c == 0 ? -1.0f : 1.0f;
                fShifters[c]->process2(iFactor, (iStereo * s + 1.0f) * iPhase, kFrames, in, shifted);
            }
            fOut[c].insert(fOut[c].end(), shifted, shifted + kFrames);
        }
    }
    std::vector<std::unique_ptr<cSmbPitchShift>> fShifters;
    // One vector per channel, the same layout as cRunResult::out, so the two can be compared
    // whole.
    std::vector<std::vector<float>> fOut;
};

// An Enable of 0.99 still counts as off. The comparison is exact: of the 2560 frames per channel,
// the first 1024 must be zero and the other 1536 must equal the input bit for bit.
TEST_F(PitchShifterBlock, OffGivesTheInputDelayedBy1024Frames) {
    for (float enable : {0.5f, 0.0f, 0.99f}) {
        SCOPED_TRACE(enable);
        const cSignal input = cSignal::noise(2, 0.5f, 40, 3);
        cBlockRig rig;
        rig.create("cPitchShifter", "");
        rig.feed("in", input);
        rig.set("Blk_Enable", enable);
        rig.prepare(kRate);
        const cRunResult run = rig.run(40);
        EXPECT_EQ(run.allocations, 0);
        for (int32_t c = 0; c < 2; ++c) {
            for (size_t i = 0; i < static_cast<size_t>(kPath); ++i) ASSERT_EQ(run.channel(c)[i], 0.0f) << i;
            for (size_t i = kPath; i < run.channel(c).size(); ++i)
                ASSERT_EQ(run.channel(c)[i], input.channels[static_cast<size_t>(c)][i - kPath]) << c << " " << i;
        }
    }
}

TEST_F(PitchShifterBlock, MixEndsAndTypeChooseThePath) {
    const cSignal input = cSignal::noise(2, 0.5f, 60, 5);
    auto runWith = [&](float iEnable, float iMix, float iType) {
        cBlockRig rig;
        rig.create("cPitchShifter", "");
        rig.feed("in", input);
        rig.set("Blk_Enable", iEnable);
        rig.set("Blk_Mix", iMix);
        rig.set("Blk_Type", iType);
        rig.set("Blk_Pitch", 1.5f);
        rig.set("Blk_Phase", 0.3f);
        rig.set("Blk_PhaseStereo", 0.5f);
        rig.prepare(kRate);
        return rig.run(60);
    };
    // With Mix at 0 the enabled block must give exactly what the disabled one gives, although
    // pitch and phase are set.
    EXPECT_EQ(runWith(1.0f, 0.0f, 1.0f).out, runWith(0.0f, 0.0f, 1.0f).out);

    // The values around 0.5 pin the switch: below it the block must match process2, from 0.5 on it
    // must match process.
    const struct {
        float type;
        bool vocoder;
    } kTypes[] = {{0.0f, false}, {0.49f, false}, {0.5f, true}, {1.0f, true}};
    for (const auto& t : kTypes) {
        SCOPED_TRACE(t.type);
        cReference reference(2);
        for (int32_t b = 0; b < 60; ++b) reference.batch(input, b, t.vocoder, 1.5f, 0.3f, 0.5f);
        // At Mix 1 nothing of the dry path may remain, or the exact comparison with the bare
        // shifters would fail.
        const cRunResult run = runWith(1.0f, 1.0f, t.type);
        EXPECT_EQ(run.out, reference.fOut);
    }
}

// Enable and Type are left alone, so this also relies on their defaults: the block on, and the
// process2 path. A single channel still takes the minus side of the stereo phase.
TEST_F(PitchShifterBlock, MonoTurnsChannelZeroOnly) {
    const cSignal input = cSignal::noise(1, 0.5f, 30, 7);
    cBlockRig rig;
    rig.create("cPitchShifter", "mono");
    rig.feed("in", input);
    rig.set("Blk_Mix", 1.0f);
    rig.set("Blk_Pitch", 1.2f);
    rig.set("Blk_Phase", 0.3f);
    rig.set("Blk_PhaseStereo", 0.5f);
    rig.prepare(kRate);
    const cRunResult run = rig.run(30);
    ASSERT_EQ(run.out.size(), 1u);
    cReference reference(1);
    for (int32_t b = 0; b < 30; ++b) reference.batch(input, b, false, 1.2f, 0.3f, 0.5f);
    EXPECT_EQ(run.out, reference.fOut);  // turned by 0.3 x (1 - 0.5)
}

TEST_F(PitchShifterBlock, LfoSweepsThePitchAndRestartsWhenPitchLeavesOne) {
    // The sum of the step counts below: 100 + 100 + 100 + 20 + 100.
    const int32_t kBatches = 420;
    const cSignal input = cSignal::noise(1, 0.5f, kBatches, 9);
    cBlockRig rig;
    rig.create("cPitchShifter", "mono");
    // Two silent batches at 96 kHz first: the LFO runs at that rate, and the magnitude-only
    // shift of zeros leaves the shifter as it was.
    rig.feed("in", cSignal::silence(1, 2).then(input));
    rig.set("Blk_Mix", 1.0f);
    rig.set("Blk_Type", 0.0f);
    rig.set("Blk_LfoEnable", 1.0f);
    rig.prepare(96000.0f);
    // Uses up the two silent batches, so the steps below start at the first noise batch and the
    // batch counter can index input directly.
    rig.run(2);
    rig.set("Blk_Type", 1.0f);
    rig.prepare(kRate);  // the LFO restarts, and its increment follows the new rate

    cReference reference(1);
    cLFO lfo;
    lfo.setSampleRate(kRate);
    // The increment is per tick, and the reference ticks once per batch, not once per sample: at
    // 20 / 44100 a full cycle takes 2205 batches.
    lfo.setFrequency(40.0f * 0.5f);
    EXPECT_FLOAT_EQ(lfo.fIncrement, 20.0f / 44100.0f);
    float lastPitch = 1.0f;
    std::vector<float> expected;
    std::vector<float> got;
    int32_t batch = 0;
    // Runs the block for iCount batches and extends the expected signal alongside, with the LFO,
    // last pitch and shifter state carried over from step to step.
    auto step = [&](int32_t iCount, float iPitch, float iEnable) {
        rig.set("Blk_Pitch", iPitch);
        rig.set("Blk_Enable", iEnable);
        const cRunResult run = rig.run(iCount);
        got.insert(got.end(), run.channel(0).begin(), run.channel(0).end());
        for (int32_t b = 0; b < iCount; ++b, ++batch) {
            // Leaving early skips both the LFO tick and the reference shifter, so the block must
            // hold both still while it is off for the next step to match.
            if (iEnable != 1.0f) {
                const size_t at = static_cast<size_t>(batch) * kFrames;
                for (size_t i = at; i < at + kFrames; ++i) expected.push_back(i >= kPath ? input.channels[0][i - kPath] : 0.0f);
                continue;
            }
            if (iPitch != lastPitch) {
                // Only a move away from exactly 1 restarts the LFO: 1.0 to 1.5 does, 1.5 to 2.0
                // does not.
                if (lastPitch == 1.0f && iPitch != 1.0f) lfo.fPhase = 0.0f;
                lastPitch = iPitch;
            }
            const float v = lfo.tick();
            // The set pitch does not enter the factor; the LFO alone decides it. v = 0 gives
            // exp2(0) = 1, and v = -1 and 1 give exp2(-0.5) and exp2(0.5), the bounds checked
            // below.
            const float factor = std::exp2(2.0f * (0.0f + (v * 0.5f + 1.0f) * 0.5f) - 1.0f);
            EXPECT_LE(factor, std::sqrt(2.0f) * 1.0001f);
            EXPECT_GE(factor, 1.0f / std::sqrt(2.0f) * 0.9999f);
            // Cleared so that fOut[0] holds this batch alone when it is appended to expected.
            reference.fOut.clear();
            reference.batch(input, batch, true, factor, 0.0f, 0.0f);
            expected.insert(expected.end(), reference.fOut[0].begin(), reference.fOut[0].end());
        }
    };
    step(100, 1.0f, 1.0f);
    const float phaseBefore = lfo.fPhase;
    step(100, 1.5f, 1.0f);  // restarts at 0
    step(100, 2.0f, 1.0f);  // does not
    step(20, 2.0f, 0.5f);   // off: the LFO stands, the dry path plays
    step(100, 2.0f, 1.0f);
    // 100 ticks of 20 / 44100 bring the phase to about 0.045. Were it still near 0, a missing
    // restart would not show in the output.
    EXPECT_GT(phaseBefore, 0.04f);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
}

TEST_F(PitchShifterBlock, PathLengthEqualsTheReportedLatency) {
    for (float type : {0.0f, 1.0f}) {
        SCOPED_TRACE(type);
        const cSignal input = cSignal::noise(2, 0.5f, 80, 13);
        cBlockRig rig;
        rig.create("cPitchShifter", "");
        rig.feed("in", input);
        rig.set("Blk_Mix", 1.0f);
        rig.set("Blk_Type", type);
        rig.prepare(kRate);
        const cRunResult run = rig.run(80);
        const std::vector<float>& x = input.channels[0];
        const std::vector<float>& y = run.channel(0);
        int32_t bestLag = -1;
        double best = -1.0;
        // Finds the delay by correlation: the lag at which output and input agree best. Starting
        // the sum at frame 2048 keeps i - lag from going below zero for every lag tried.
        for (int32_t lag = 0; lag < 2048; ++lag) {
            double sum = 0.0;
            for (size_t i = 2048; i + 1024 < y.size(); ++i) sum += static_cast<double>(y[i]) * x[i - static_cast<size_t>(lag)];
            if (sum > best) {
                best = sum;
                bestLag = lag;
            }
        }
        EXPECT_EQ(bestLag, kPath);
        // The block reports its latency in seconds, so 1024 frames at 44.1 kHz are about 0.0232.
        EXPECT_NEAR(rig.get("Blk_Latency") * kRate, static_cast<float>(kPath), 1e-3f);
    }
}

TEST_F(PitchShifterBlock, HostilePitchValuesRunClean) {
    for (float pitch : {-1.0f, NAN, 1e30f, -INFINITY}) {
        for (float type : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << pitch << " type " << type);
            cBlockRig rig;
            rig.create("cPitchShifter", "");
            rig.feed("in", cSignal::noise(2, 0.5f, 40, 17));
            rig.set("Blk_Pitch", pitch);
            rig.set("Blk_Type", type);
            // The LFO depth gets the same bad value as the pitch. Only finite output and no
            // allocations are required, not a particular sound.
            rig.set("Blk_LfoDepth", pitch);
            rig.prepare(kRate);
            const cRunResult run = rig.run(40);
            EXPECT_TRUE(run.allFinite());
            EXPECT_EQ(run.allocations, 0);
        }
    }
}

TEST_F(PitchShifterBlock, SilenceRingsOutThenStaysSilent) {
    cBlockRig rig;
    rig.create("cPitchShifter", "");
    rig.feed("in", cSignal::noise(2, 0.5f, 10, 19).then(cSignal::silence(2, 60)));
    rig.set("Blk_Mix", 0.5f);
    rig.prepare(kRate);
    const cRunResult run = rig.run(70);
    // The input ends at frame 640; both paths play it 1024 frames later.
    EXPECT_GT(rms(run.slice(0, 640 + kPath - 256, 256)), 0.05);
    // The last 20 of 70 batches start at frame 3200, well after the delayed input ends at 1664. A
    // gain of exactly 0 is how a batch is marked silent.
    const std::vector<float> gains(run.gains.end() - 20, run.gains.end());
    EXPECT_EQ(gains, std::vector<float>(20, 0.0f));
    EXPECT_TRUE(run.allFinite());
}

TEST_F(PitchShifterBlock, BatchGainIsAppliedBeforeTheDelay) {
    // Samples of twice the level with gain 0.5 in every other batch: the delayed output is
    // the true signal, whatever gain the later batches carry.
    const cSignal plain = cSignal::noise(2, 0.25f, 40, 29);
    cSignal lazy = plain;
    lazy.gains.assign(40, 1.0f);
    for (int32_t b = 0; b < 40; b += 2) {
        lazy.gains[static_cast<size_t>(b)] = 0.5f;
        // Doubling a sample and halving it through the gain is exact in float, so the result can
        // be compared with plain for equality.
        for (auto& channel : lazy.channels)
            for (int32_t i = 0; i < kFrames; ++i) channel[static_cast<size_t>(b * kFrames + i)] *= 2.0f;
    }
    cBlockRig rig;
    rig.create("cPitchShifter", "");
    rig.feed("in", lazy);
    rig.set("Blk_Enable", 0.0f);
    rig.prepare(kRate);
    const cRunResult run = rig.run(40);
    for (size_t i = kPath; i < run.channel(0).size(); ++i) ASSERT_EQ(run.channel(0)[i], plain.channels[0][i - kPath]) << i;
}

TEST_F(PitchShifterBlock, NonFiniteBurstPasses) {
    cSignal burst = cSignal::noise(2, 0.5f, 2, 21);
    // Every fifth sample is spoiled, with NaN on channel 0 and infinity on channel 1, so both
    // kinds pass through in one run.
    for (size_t i = 0; i < burst.channels[0].size(); i += 5) {
        burst.channels[0][i] = NAN;
        burst.channels[1][i] = INFINITY;
    }
    for (float type : {0.0f, 1.0f}) {
        cBlockRig rig;
        rig.create("cPitchShifter", "");
        rig.feed("in", cSignal::noise(2, 0.5f, 20, 23).then(burst).then(cSignal::noise(2, 0.5f, 60)));
        rig.set("Blk_Type", type);
        rig.prepare(kRate);
        const cRunResult run = rig.run(82);
        // The dry path plays the burst 1024 frames late; the shifter clears within a frame
        // and a hop of its end.
        const size_t from = 22 * 64 + 1024 + 128;
        for (int32_t c = 0; c < 2; ++c)
            for (size_t i = from; i < run.channel(c).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(c)[i])) << c << " " << i;
        // Silence would be finite too, so this checks that sound comes back after the burst.
        EXPECT_GT(rms(run.slice(0, static_cast<int32_t>(from))), 0.0);
    }
}

TEST_F(PitchShifterBlock, ParameterSweep) {
    cSweepCase sweep;
    sweep.className = "cPitchShifter";
    size_t params = 0;
    for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
    // A lower bound, so further parameters on the block do not break the test, while a sweep that
    // finds too few fails.
    EXPECT_GE(params, 9u);
    sweep.args = "mono";
    for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
}

} // namespace
