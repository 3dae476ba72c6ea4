/*
 * Checks the small numeric helpers that effect blocks share, and the frame that the effect base
 * class puts around a block's own processing. Buffer, smoother and conversion helpers are called
 * directly with hand-made values. The frame is driven through a probe that records what happened
 * before each batch. Many checks build on the state the previous one left in the same object, so
 * their order, and the order of rows in some tables, is part of the test. Exact comparisons mark
 * values that must be hit precisely, near ones those that gather rounding.
 */
#include "BlockEffectHelpers.h"
#include "BlockEffects.h"
#include "BlockFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Block;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each sample names its own place: frame i of channel c holds i + 100 * c, so frame 3 of channel 1
// is 103 and a mixed-up channel or frame shows in the value. The gain of 0.25 is neither 0 nor 1,
// so a helper that resets it or folds it into the samples is noticed.
cAudioBatchBuffer rampBuffer(int32_t iChannels) {
    cAudioBatchBuffer buffer;
    buffer.setNumChannels(iChannels);
    for (int32_t c = 0; c < iChannels; ++c)
        for (int32_t i = 0; i < kBatchFrames; ++i) buffer.fChannels[c][i] = static_cast<float>(i + 100 * c);
    buffer.fGain = 0.25f;
    return buffer;
}

// Counts resetSmoothing calls before each processAudio.
class cGapProbe : public abcFilter {
public:
    cGapProbe() : abcFilter(cCreateArguments{.fPath = "Root/probe", .fClassName = "cProbe"}) {}
    void resetSmoothing() override { ++fResets; }
    // Stores the count as it stands on entry, so a reset made after the audio was processed would
    // only show in the next batch's entry.
    void processAudio(cAudioBatchBuffer&) override { fResetsSeen.push_back(fResets); }
    int fResets = 0;
    std::vector<int> fResetsSeen;
};

} // namespace

TEST(BatchBuffer, MultiplyHelpers) {
    // multiplyConst with 0: zeros, gain untouched; with no channels nothing happens.
    cAudioBatchBuffer buffer = rampBuffer(2);
    buffer.multiplyConst(0.0f);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < kBatchFrames; ++i) EXPECT_EQ(buffer.fChannels[c][i], 0.0f);
    EXPECT_EQ(buffer.fGain, 0.25f);
    cAudioBatchBuffer empty;
    empty.multiplyConst(3.0f);
    // A null factor pointer is allowed here because a buffer without channels has no sample that
    // would need a factor.
    empty.multiplyArrayConst(nullptr);
    EXPECT_EQ(empty.fNumChannels, 0);

    // multiplyArrayConst: per-sample factors on every channel, gain untouched.
    buffer = rampBuffer(2);
    float factors[kBatchFrames];
    // The factors cycle through -1, 0 and 1, which covers inversion, muting and pass-through, and
    // makes a factor applied at the wrong frame visible.
    for (int32_t i = 0; i < kBatchFrames; ++i) factors[i] = static_cast<float>(i % 3) - 1.0f;
    buffer.multiplyArrayConst(factors);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < kBatchFrames; ++i)
            EXPECT_EQ(buffer.fChannels[c][i], static_cast<float>(i + 100 * c) * factors[i]);
    EXPECT_EQ(buffer.fGain, 0.25f);

    // Factors that are channel 0 itself: channel 0 squared in place, channel 1 times the
    // original channel 0 (each factor read before its sample is written).
    buffer = rampBuffer(2);
    buffer.multiplyArrayConst(buffer.fChannels[0]);
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        // Exact comparison is fine here: these products are whole numbers small enough for a float
        // to hold without rounding.
        EXPECT_EQ(buffer.fChannels[0][i], static_cast<float>(i * i));
        EXPECT_EQ(buffer.fChannels[1][i], static_cast<float>((i + 100) * i * i));
    }
}

TEST(EffectHelpers, OnePoleSmootherRampAndXMod) {
    // One-pole set: clamped, recomputed only on change, -0.2 holds the low-pass.
    cOnePoleCoeffs set;
    // The cutoff is a fraction of the sample rate, limited to 0 .. 0.5. 0.7 becomes 0.5, which
    // gives fP = exp(-pi), about 0.043.
    set.setCutoff(0.7f);
    EXPECT_EQ(set.fCutoff, 0.5f);
    const float p = set.fP;
    EXPECT_FLOAT_EQ(p, std::exp(0.5f * -6.2831855f));
    // 0.6 is limited to the same 0.5, so the coefficients must stay bit for bit as they were.
    set.setCutoff(0.6f);
    EXPECT_EQ(set.fCutoff, 0.5f);
    EXPECT_EQ(set.fP, p);
    // Limited to 0, which gives fP = exp(0) = 1 and fA = 0: the input has no weight and the filter
    // keeps returning its stored 0.25.
    set.setCutoff(-0.2f);
    EXPECT_EQ(set.fCutoff, 0.0f);
    EXPECT_EQ(set.fP, 1.0f);
    EXPECT_EQ(set.fA, 0.0f);
    float y1 = 0.25f;
    EXPECT_FLOAT_EQ(set.lowPass(1.0f, y1), 0.25f);
    set.setCutoff(kNaN);  // NaN as 0: no change
    EXPECT_EQ(set.fCutoff, 0.0f);

    // Limited step: 100 per call up to 1000, landing exactly; a rest below the minimum
    // delta closes in one step.
    cLimitedStepOnePole smoother;
    // A coefficient of 1 would cover the whole distance in one call, so the steps of 100 seen
    // below come from fMaxStep alone.
    smoother.fCoefficient = 1.0f;
    smoother.fMaxStep = 100.0f;
    smoother.fMinDelta = 0.016384f;
    EXPECT_EQ(smoother.next(0.0f), 0.0f);  // the reset flag takes the first value
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(smoother.next(1000.0f), 100.0f * static_cast<float>(i));
    EXPECT_EQ(smoother.next(1000.0f), 1000.0f);
    EXPECT_EQ(smoother.next(1000.01f), 1000.01f);
    // Without the reset the next call would move down from 1000.01 by at most 100; with it, -5 is
    // taken at once.
    smoother.reset();
    EXPECT_EQ(smoother.next(-5.0f), -5.0f);

    // Stepped ramp, N = 20: 1/21 .. 20/21 then 1; with a maximum step of 0.01: 100 steps.
    cSteppedRamp ramp;
    ramp.fStepsPerChange = 20;
    EXPECT_TRUE(ramp.restsAt(0.5f));  // reset: any value is taken at once
    EXPECT_EQ(ramp.next(0.0f), 0.0f);
    EXPECT_TRUE(ramp.restsAt(0.0f));
    EXPECT_FALSE(ramp.restsAt(1.0f));
    // A change is spread over fStepsPerChange + 1 calls: twenty calls reach 20/21, about 0.952,
    // and the next one lands on the target. Until then the ramp must not claim to rest, or a
    // caller relying on restsAt could stop too early.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_FLOAT_EQ(ramp.next(1.0f), static_cast<float>(i) / 21.0f) << i;
        EXPECT_FALSE(ramp.restsAt(1.0f)) << i;
    }
    EXPECT_EQ(ramp.next(1.0f), 1.0f);
    EXPECT_TRUE(ramp.restsAt(1.0f));
    EXPECT_EQ(ramp.next(1.0f), 1.0f);
    cSteppedRamp slow;
    slow.fStepsPerChange = 20;
    // The even step of 1/21, about 0.048, exceeds this limit, so the ramp takes more steps instead
    // of larger ones: 1 / 0.01 = 100.
    slow.fMaxStep = 0.01f;
    slow.next(0.0f);
    for (int i = 1; i <= 100; ++i) EXPECT_NEAR(slow.next(1.0f), 0.01f * static_cast<float>(i), 1e-5f) << i;
    EXPECT_EQ(slow.next(1.0f), 1.0f);
    EXPECT_EQ(slow.next(1.0f), 1.0f);
    slow.reset();
    EXPECT_EQ(slow.next(-3.0f), -3.0f);  // reset: jumps
    slow.fMaxStep = 1e-30f;              // a step count far beyond int: limited, no overflow
    EXPECT_TRUE(std::isfinite(slow.next(1e30f)));

    // Cross-modulation.
    const struct {
        // With x at 0, v comes through unchanged. With x at 1, an a of 0.5 leaves v alone, while
        // the last row goes half of the way from v to 1: 0.2 + 0.5 * 0.8 = 0.6.
        float v, a, x, expected;
    } kXMod[] = {{0.5f, 1.0f, 1.0f, 1.0f}, {0.5f, 0.0f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.0f, 0.5f},
                 {0.5f, 0.5f, 1.0f, 0.5f}, {0.2f, 0.75f, 1.0f, 0.6f}};
    for (const auto& c : kXMod) EXPECT_FLOAT_EQ(applyXMod(c.v, c.a, c.x), c.expected) << c.v << " " << c.a << " " << c.x;
}

TEST(EffectHelpers, GuardSanitizeAndRates) {
    // The limit lies between 3e-12 and 4e-12 in magnitude, so small negative values are flushed to
    // zero as well.
    EXPECT_EQ(denormalGuard(3e-12f), 0.0f);
    EXPECT_NE(denormalGuard(4e-12f), 0.0f);
    EXPECT_EQ(denormalGuard(-3e-12f), 0.0f);
    EXPECT_EQ(denormalGuard(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(cutoffFromParam(0.0f, 48000.0f), 20.0f / 48000.0f);
    EXPECT_NEAR(cutoffFromParam(1.0f, 48000.0f), 20000.0f / 48000.0f, 1e-5f);

    const struct {
        // Infinities go to the nearer bound, and only NaN takes the default. The default is itself
        // limited to the range: in the last row 7 becomes 1.
        float value, lo, hi, def, expected;
    } kSanitize[] = {{kNaN, 0, 1, 0.25f, 0.25f}, {kInf, 0, 1, 0.25f, 1}, {-kInf, 0, 1, 0.25f, 0},
                     {1e30f, -1, 1, 0, 1},       {0.5f, 0, 1, 0, 0.5f},   {kNaN, 0, 1, 7, 1}};
    for (const auto& c : kSanitize) EXPECT_EQ(sanitize(c.value, c.lo, c.hi, c.def), c.expected) << c.value;
    const struct {
        float value;
        // NaN and both infinities give the fallback, here -1. Finite values are limited to +-2^30
        // before the conversion and lose their fraction toward zero, so -2.9 gives -2 and not -3.
        int32_t expected;
    } kToInt[] = {{kNaN, -1}, {kInf, -1}, {-kInf, -1}, {1e30f, 1 << 30}, {-1e30f, -(1 << 30)}, {2.9f, 2}, {-2.9f, -2}};
    for (const auto& c : kToInt) EXPECT_EQ(toIntSafe(c.value, -1), c.expected) << c.value;

    cSampleRateGuard rate;
    EXPECT_EQ(rate.get(), 44100.0f);
    const struct {
        // The rows run in order on one guard. Rates from 500 to 500000, both included, are
        // accepted; a refused request returns the last accepted rate, so NaN after 96000 still
        // gives 96000 and 500001 after 500 gives 500.
        float requested, expected;
    } kRates[] = {{0.0f, 44100.0f}, {96000.0f, 96000.0f}, {kNaN, 96000.0f}, {499.0f, 96000.0f},
                  {500.0f, 500.0f}, {500001.0f, 500.0f},  {-kInf, 500.0f},  {500000.0f, 500000.0f}};
    for (const auto& c : kRates) EXPECT_EQ(rate.accept(c.requested), c.expected) << c.requested;
    EXPECT_EQ(samplesFor(10.0, 500000.0f, 1, 1 << 30), 5000000);
    // The limit has to apply before the conversion to an integer, since 1e30 seconds of samples
    // fit no integer type.
    EXPECT_EQ(samplesFor(1e30, 500000.0f, 1, 1 << 30), 1 << 30);
    EXPECT_EQ(samplesFor(-1.0, 48000.0f, 1, 100), 1);

    cBlockRandom a, b;
    a.seed(42);
    b.seed(42);
    for (int i = 0; i < 1000; ++i) {
        const uint32_t value = a.next();
        EXPECT_EQ(value, b.next());
        EXPECT_LT(value, 1u << 31);
        const float r = a.nextBipolar();
        // Advances b by the same draw as a. Left out, the two sequences would drift apart and the
        // comparison at the top of the next pass would fail.
        b.nextBipolar();
        EXPECT_GE(r, -1.0f);
        EXPECT_LT(r, 1.0f);
    }
    cBlockRandom c, d;  // unseeded generators differ
    EXPECT_NE(c.next(), d.next());
}

TEST(EffectFrame, GapInPullingResetsSmoothingOnce) {
    const struct {
        // Batch times in samples, 64 apart when pulling is continuous. The second list holds the
        // total number of resets seen at each batch, so {0, 0, 1, 1} means one reset, just before
        // the third.
        std::vector<int32_t> times;
        std::vector<int> resetsSeen;
    } kCases[] = {
        {{0, 64, 128}, {0, 0, 0}},
        {{63, 127}, {0, 0}},
        {{64, 128}, {1, 1}},                // the first batch above 63
        {{0, 64, 256, 320}, {0, 0, 1, 1}},  // a jump by 192: once
        {{16777152, 0, 64}, {1, 1, 1}},     // the clock's wrap is no gap
    };
    for (const auto& c : kCases) {
        // A fresh probe for each row, since both the reset count and the time of the last batch
        // carry over between calls.
        cGapProbe probe;
        for (int32_t t : c.times) {
            cAudioBatchBuffer buffer;
            buffer.setNumChannels(2);
            buffer.fBatchTime = t;
            probe.process(1000, buffer);
        }
        EXPECT_EQ(probe.fResetsSeen, c.resetsSeen) << c.times.size();
    }
}

TEST(EffectFrame, GainCadenceAndTail) {
    cAudioBatchBuffer buffer = rampBuffer(2);
    buffer.fGain = 0.5f;
    normalizeBatchGain(buffer);
    EXPECT_EQ(buffer.fGain, 1.0f);
    // Frame 3 of channel 1 was 103, and the gain of 0.5 is now multiplied into the samples: 51.5.
    EXPECT_EQ(buffer.fChannels[1][3], 51.5f);
    // A gain of 0 must turn into real zeros, because setting it to 1 alone would make the old
    // samples audible again.
    buffer.fGain = 0.0f;
    normalizeBatchGain(buffer);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_EQ(buffer.fChannels[1][3], 0.0f);

    // Due on every 16th tick, counted from the first call, so the first tick itself is not due.
    cFeedbackCadence cadence;
    std::vector<int> due;
    for (int b = 1; b <= 48; ++b)
        if (cadence.tick()) due.push_back(b);
    EXPECT_EQ(due, (std::vector<int>{16, 32, 48}));

    // A tail of 150 samples: three silent batches are processed (150, 86, 22 left), then
    // silent batches pass untouched until a sounding one restarts the count.
    cSilenceTail tail;
    int computed = 0;
    // Passed as a callable so that the test can count how often the length is worked out: twice
    // over the eight batches, once for each silent stretch and not once per batch.
    auto length = [&] {
        ++computed;
        return 150;
    };
    std::vector<bool> processed;
    const float gains[] = {1, 0, 0, 0, 0, 0, 1, 0};
    for (float g : gains) {
        // Set anew on each pass, because a processed batch comes back with its gain raised to 1.
        buffer.fGain = g;
        processed.push_back(tail.process(buffer, length));
        if (processed.back()) {
            EXPECT_EQ(buffer.fGain, 1.0f);
        }
    }
    // The fourth batch still counts although only 22 samples of the tail remain, as a started
    // batch is processed whole. The sounding seventh batch restores the full length, so the silent
    // eighth is processed again.
    EXPECT_EQ(processed, (std::vector<bool>{true, true, true, true, false, false, true, true}));
    EXPECT_EQ(computed, 2);
}
