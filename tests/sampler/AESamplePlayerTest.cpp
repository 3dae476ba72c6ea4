/*
 * Checks a sample player that reads a stereo supplier at a variable step, in batches of 64 frames,
 * against values worked out straight from the source frames. A test starts a player with a
 * supplier, a rate and a delay, renders batches and compares output, position or usage counts.
 * Many of the comparisons are exact, so the reference arithmetic has to round as the player does,
 * and several tests run twice, with the SSE2 and with the plain loops. A started player counts as
 * a user of its supplier, so the supplier has to outlive the player or be released first.
 */
#include "AERawSample.h"
#include "AESamplePlayer.h"
#include "AllocationChecker.h"
#include "SamplerTestSupport.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Block::cAESamplePlayer;
using Block::gCubicInterpolationTable;
using Block::kBatchFrames;
using MarzelTest::cSamplerTestSupplier;
using cLoops = MarzelTest::cScopedScalarLoops;

// One multiplier for each run of 8 output frames, eight of them to a batch of 64. With all of them
// at 1 the step depends on the rates alone.
constexpr float kUnityPitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};

// Left is drawn from iSeed and right from iSeed + 1, so swapped channels show up. Suppliers with
// neighbouring seeds share a channel of noise: with seeds 1 and 2, the right of the first is the
// left of the second. Compare left with left.
cSamplerTestSupplier noiseSupplier(int iFrames, uint32_t iSeed, float iRate = 44100.0f, int iBlock = 64) {
    return cSamplerTestSupplier(TestSignals::noise(static_cast<size_t>(iFrames), iSeed, 1.0f),
                                TestSignals::noise(static_cast<size_t>(iFrames), iSeed + 1, 1.0f), iRate, iBlock);
}

// The read position and output computed straight from the source frames, without a window.
struct cOracle {
    // Held by reference, so the supplier has to live as long as the oracle.
    const cSamplerTestSupplier& source;
    int32_t frame = 0;
    // Counted in 1/256 of a frame, the spacing of the interpolation table's rows, so half a frame
    // is 128. Between batches it stays below 256, with the whole frames in the integer position.
    float fraction = 0.0f;

    // Frames before the start and past the end count as 0. The index is signed because a delayed
    // start makes it negative, and the range check has to come before the cast to size_t.
    float at(const std::vector<float>& iChannel, int64_t iFrame) const {
        return iFrame >= 0 && iFrame < static_cast<int64_t>(iChannel.size()) ? iChannel[static_cast<size_t>(iFrame)]
                                                                             : 0.0f;
    }
    void batch(float iStep, const float* iPitch, float* oLeft, float* oRight) {
        for (int32_t g = 0; g < kBatchFrames / 4; ++g) {
            // Two groups of 4 frames share one pitch entry. The limit of 16 applies to the product
            // of pitch and step: a step of 15.5 at a pitch of 1.3 moves at 16, not at 20.15.
            const float inc256 = std::min(16.0f, iPitch[g / 2] * iStep) * 256.0f;
            for (int32_t j = 0; j < 4; ++j) {
                // Each position is a multiple of the increment added to the group's start, not a
                // running sum, which would round differently. At a step of 0.37 the increment is
                // 94.72; from fraction 0, j = 3 gives 284, which is 1 whole frame and table row
                // 28.
                const int32_t q = static_cast<int32_t>(fraction + static_cast<float>(j) * inc256);
                const int64_t n = static_cast<int64_t>(frame) + (q >> 8);
                const auto& w = gCubicInterpolationTable[static_cast<size_t>(q & 255)];
                const auto tap = [&](const std::vector<float>& c) {
                    // Float addition depends on its order, so the brackets are part of the
                    // reference. Another grouping could change the last bit and fail the exact
                    // comparisons.
                    return ((at(c, n - 1) * w[0] + at(c, n) * w[1]) + at(c, n + 1) * w[2]) + at(c, n + 2) * w[3];
                };
                oLeft[4 * g + j] = tap(source.fLeft);
                oRight[4 * g + j] = tap(source.fRight);
            }
            fraction += 4.0f * inc256;
        }
        // Whole frames move into the integer position once per batch, which keeps the fraction
        // small and its float precision steady however far playback has gone. A fraction of 700
        // gives 2 whole frames and leaves 188.
        const int32_t whole = static_cast<int32_t>(fraction) >> 8;
        frame += whole;
        fraction -= 256.0f * static_cast<float>(whole);
    }
};

// Row r holds the weights for a position r/256 past a frame. For row 64, t is 0.25 and the first
// weight is -0.5t + t² - 0.5t³ = -0.125 + 0.0625 - 0.0078125 = -0.0703125. The listed values are
// exact in binary, hence the test for equality, and row 192 is row 64 reversed.
TEST(AESamplePlayer, InterpolationTableHoldsTheCatmullRomWeights) {
    const struct {
        int row;
        float weights[4];
    } kCases[] = {
        {0, {0.0f, 1.0f, 0.0f, 0.0f}},
        {64, {-0.0703125f, 0.8671875f, 0.2265625f, -0.0234375f}},
        {128, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
        {192, {-0.0234375f, 0.2265625f, 0.8671875f, -0.0703125f}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.row);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(gCubicInterpolationTable[static_cast<size_t>(c.row)][static_cast<size_t>(k)], c.weights[k]);
    }
    // Weights that sum to 1 keep a constant signal at its level at any fraction. The tolerance
    // covers rows whose weights had to be rounded.
    for (const auto& row : gCubicInterpolationTable) EXPECT_NEAR(row[0] + row[1] + row[2] + row[3], 1.0f, 1e-6f);
}

// At a step of 1 every position falls on table row 0, with weights 0, 1, 0, 0, so the output has
// to equal the source exactly. The 50 batches use 3200 of the 5000 frames, so no tap reaches past
// the end.
TEST(AESamplePlayer, UnitStepReproducesTheSourceAcrossWindowRefills) {
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "scalar" : "sse2");
        cLoops loops(scalar);
        cSamplerTestSupplier source = noiseSupplier(5000, 7);
        cAESamplePlayer player;
        player.Reset(44100.0f);
        player.Start(&source, 1.0, 0);
        std::vector<float> left(3200), right(3200);
        for (int b = 0; b < 50; ++b) player.RenderStereo(1.0, kUnityPitch, &left[64 * b], &right[64 * b]);
        for (size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(left[i], source.fLeft[i]) << i;
            ASSERT_EQ(right[i], source.fRight[i]) << i;
        }
        EXPECT_EQ(player.Frame(), 3200);
        EXPECT_EQ(player.Fraction(), 0.0f);

        // The same through the in-memory WAV sample, whose reads start anywhere.
        pAESampleChannel channels[2] = {std::make_shared<std::vector<float>>(source.fLeft),
                                        std::make_shared<std::vector<float>>(source.fRight)};
        // Declared after the player and so destroyed before it, which is why the player has to let
        // go of it explicitly at the end of the pass.
        cAERawSample raw(44100.0f, channels);
        player.Start(&raw, 1.0, 0);
        for (int b = 0; b < 50; ++b) player.RenderStereo(1.0, kUnityPitch, &left[64 * b], &right[64 * b]);
        EXPECT_EQ(left, std::vector<float>(source.fLeft.begin(), source.fLeft.begin() + 3200));
        EXPECT_EQ(right, std::vector<float>(source.fRight.begin(), source.fRight.begin() + 3200));
        player.Release();  // before the sample goes
    }
}

// Rates, pitch curves, supplier rates and read sizes against the source read directly; the
// plain and the SSE2 loops must both match it bit for bit.
TEST(AESamplePlayer, VariableRatesMatchTheSourceReadDirectly) {
    const struct {
        const char* name;
        float supplierRate;
        int block;
        int shortReads;
        std::vector<double> rates;  // one per batch, repeated
        float pitchSpread;          // pitch multipliers drawn in [1 - spread, 1 + spread]
        int delay;
    } kCases[] = {
        {"slow with pitch", 44100.0f, 64, 0, {0.37}, 0.5f, 0},
        {"fast, partly limited to 16", 44100.0f, 64, 0, {7.3}, 0.9f, 5},
        {"rate changes across window edges", 44100.0f, 64, 0, {0.2, 12.0, 1.0, 15.5, 0.01}, 0.3f, 3},
        {"supplier at 48 kHz", 48000.0f, 64, 0, {1.0}, 0.2f, 17},
        {"reads without blocks", 44100.0f, 1, 0, {2.5}, 0.2f, 0},
        {"short reads from block starts", 44100.0f, 64, 10, {3.1}, 0.2f, 2},
        {"a huge delay", 44100.0f, 64, 0, {16.0}, 0.0f, 100},
    };
    for (const auto& c : kCases) {
        for (bool scalar : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (scalar ? " scalar" : " sse2"));
            cLoops loops(scalar);
            cSamplerTestSupplier source = noiseSupplier(40000, 11, c.supplierRate, c.block);
            source.fShortReads = c.shortReads;
            // Declared after the supplier, so it is destroyed first and can still give its usage
            // count back.
            cAESamplePlayer player;
            player.Reset(44100.0f);
            player.Start(&source, c.rates[0], c.delay);
            // The three factors are multiplied in double and rounded to float once, and the step
            // is limited before the delay is applied. A different order could give other last bits
            // and fail the exact position checks below.
            const float startStep =
                std::min(16.0f, static_cast<float>(c.rates[0] * c.supplierRate * (1.0f / 44100.0f)));
            const float p = static_cast<float>(static_cast<double>(startStep) * -c.delay);
            // Rounding down keeps the fraction from going negative before frame 0. A step of 7.3
            // and a delay of 5 give about -36.5, which becomes frame -37 with a fraction of about
            // 128.
            cOracle oracle{source, static_cast<int32_t>(std::floor(p)), (p - std::floor(p)) * 256.0f};
            ASSERT_EQ(player.Frame(), oracle.frame);
            ASSERT_EQ(player.Fraction(), oracle.fraction);
            // Seeded afresh in each pass, so the plain and the SSE2 loops get the same pitch
            // curves.
            std::mt19937 random(3);
            std::uniform_real_distribution<float> spread(1.0f - c.pitchSpread, 1.0f + c.pitchSpread);
            // At a step of 16, 80 batches cover 81920 frames. The case with the huge delay
            // therefore starts at -1600, crosses the whole source and ends in the silence after
            // its 40000 frames.
            for (int b = 0; b < 80; ++b) {
                const double rate = c.rates[static_cast<size_t>(b) % c.rates.size()];
                float pitch[8];
                for (float& x : pitch) x = spread(random);
                float left[64], right[64], expectedLeft[64], expectedRight[64];
                player.RenderStereo(rate, pitch, left, right);
                oracle.batch(static_cast<float>(rate * c.supplierRate * (1.0f / 44100.0f)), pitch, expectedLeft,
                             expectedRight);
                for (int i = 0; i < 64; ++i) {
                    ASSERT_EQ(left[i], expectedLeft[i]) << "batch " << b << " frame " << i;
                    ASSERT_EQ(right[i], expectedRight[i]) << "batch " << b << " frame " << i;
                }
                ASSERT_EQ(player.Frame(), oracle.frame) << b;
                ASSERT_EQ(player.Fraction(), oracle.fraction) << b;
            }
            EXPECT_TRUE(source.fTouchedBeforeRead);
            EXPECT_EQ(source.fLastTouch.priority, kAELoadNow);
            EXPECT_EQ(source.fLastTouch.count, 32768);
        }
    }
}

TEST(AESamplePlayer, DelayedStartPlaysSilenceUntilFrameZero) {
    cSamplerTestSupplier source = noiseSupplier(1000, 5);
    cAESamplePlayer player;
    player.Reset(44100.0f);
    player.Start(&source, 0.5, 10);  // step 0.5: frame -5, frame 0 after 10 output frames
    EXPECT_EQ(player.Frame(), -5);
    EXPECT_EQ(player.Fraction(), 0.0f);
    float left[64], right[64];
    player.RenderStereo(0.5, kUnityPitch, left, right);
    // Output frame i lies at -5 + i/2 and reads from one source frame before its position to two
    // after. Frame 5 lies at -2.5 and reads frames -4 to -1, so the first six are silent. Frame 10
    // lands on source frame 0 and frame 12 on source frame 1.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(left[i], 0.0f) << i;  // every tap before frame 0
    EXPECT_EQ(left[10], source.fLeft[0]);
    EXPECT_EQ(left[12], source.fLeft[1]);

    // A step above 16 starts and moves at 16.
    player.Start(&source, 40.0, 3);
    // The delay counts in limited steps: 3 x 16 = 48, where the requested step would give 120.
    EXPECT_EQ(player.Frame(), -48);
    player.RenderStereo(40.0, kUnityPitch, left, right);
    EXPECT_EQ(player.Frame(), -48 + 64 * 16);
    EXPECT_EQ(player.Fraction(), 0.0f);
}

TEST(AESamplePlayer, RetriggerKeepsTheWindowAndUsageFollowsTheSupplier) {
    cSamplerTestSupplier first = noiseSupplier(5000, 1);
    cSamplerTestSupplier second = noiseSupplier(5000, 2);
    cAESamplePlayer player;
    player.Reset(44100.0f);
    player.Start(&first, 1.0, 0);
    float left[64], right[64];
    player.RenderStereo(1.0, kUnityPitch, left, right);
    player.RenderStereo(1.0, kUnityPitch, left, right);
    // Two batches have filled a window that holds the first frames. An unchanged count after the
    // restart shows that the window served frame 0 again without another read.
    const int reads = first.fReads;
    EXPECT_GT(reads, 0);

    player.Start(&first, 1.0, 0);  // the same supplier: the window stays
    EXPECT_EQ(first.fUsage, 1);
    player.RenderStereo(1.0, kUnityPitch, left, right);
    EXPECT_EQ(first.fReads, reads);
    EXPECT_EQ(left[5], first.fLeft[5]);

    player.Start(&second, 1.0, 0);  // another: counts move, the window is read again
    EXPECT_EQ(first.fUsage, 0);
    EXPECT_EQ(second.fUsage, 1);
    // Checked before any render: Start itself has to drop the old window, or the next batch could
    // play frames of the first supplier.
    EXPECT_EQ(player.WindowCount(), 0);
    player.RenderStereo(1.0, kUnityPitch, left, right);
    EXPECT_EQ(left[5], second.fLeft[5]);

    player.Start(nullptr, 1.0, 0);
    EXPECT_EQ(second.fUsage, 0);
    player.Start(&second, 1.0, 0);
    // Reset lets go of the supplier too, and a sample rate of 0 falls back to 44100, which keeps
    // the inverse finite.
    player.Reset(0.0f);
    EXPECT_EQ(second.fUsage, 0);
    EXPECT_EQ(player.Supplier(), nullptr);
    EXPECT_EQ(player.InverseSampleRate(), 1.0f / 44100.0f);
    {
        // The destructor gives the usage count back when this block ends.
        cAESamplePlayer scoped;
        scoped.Start(&first, 1.0, 0);
        EXPECT_EQ(first.fUsage, 1);
    }
    EXPECT_EQ(first.fUsage, 0);
}

TEST(AESamplePlayer, DoubleRenderMovesBothPlayersTogether) {
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "scalar" : "sse2");
        cLoops loops(scalar);
        cSamplerTestSupplier a = noiseSupplier(20000, 21);
        cSamplerTestSupplier b = noiseSupplier(20000, 22);
        cAESamplePlayer playerA, playerB, alone;
        for (cAESamplePlayer* p : {&playerA, &playerB, &alone}) p->Reset(44100.0f);
        playerA.Start(&a, 1.7, 4);
        playerB.Start(&b, 1.7, 4);
        // Started just like player B but rendered alone, so its output is what B has to give
        // inside the pair. RenderDouble takes one rate and one pitch curve for both players, so
        // all three start with the same step and delay.
        alone.Start(&b, 1.7, 4);
        const float pitch[8] = {1.0f, 1.1f, 0.9f, 1.3f, 0.7f, 1.0f, 2.0f, 0.5f};
        for (int batch = 0; batch < 40; ++batch) {
            float al[64], ar[64], bl[64], br[64], l[64], r[64];
            cAESamplePlayer::RenderDouble(playerA, playerB, 1.7, pitch, al, ar, bl, br);
            alone.RenderStereo(1.7, pitch, l, r);
            ASSERT_EQ(playerB.Frame(), playerA.Frame());
            ASSERT_EQ(playerB.Fraction(), playerA.Fraction());
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(bl[i], l[i]) << batch << " " << i;
                ASSERT_EQ(br[i], r[i]) << batch << " " << i;
            }
        }
    }
}

TEST(AESamplePlayer, MonoBlendSmoothsGainAndBalance) {
    // Left 1 and right 3 everywhere: the output is gain x (1 + 2 x balance).
    cSamplerTestSupplier source(std::vector<float>(4000, 1.0f), std::vector<float>(4000, 3.0f));
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "scalar" : "sse2");
        cLoops loops(scalar);
        cAESamplePlayer player;
        player.Reset(44100.0f);
        player.Start(&source, 1.0, -10);  // 10 frames in: every tap inside the sample
        player.fGain = 0.0f;
        player.fBalance = 0.0f;
        float out[64];
        player.RenderMono(1.0, kUnityPitch, out, 1.0f, 0.0f, 0.5f);
        // The gain covers half of the remaining distance per group of 4 frames and runs linearly
        // inside the group: from 0 to 0.5 in steps of 0.125, then from 0.5 to 0.75 in steps of
        // 0.0625. The balance is 0, so the output is the gain itself.
        const float expected[8] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.5625f, 0.625f, 0.6875f};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
        // After 16 groups the gain is 1 - 1/65536, near the target but not on it. The next batch
        // needs this small remainder to show the jump.
        EXPECT_NEAR(player.fGain, 1.0f, 1e-4f);
        EXPECT_NE(player.fGain, 1.0f);

        // Within 0.0001 of the target: reached at once. The balance moves to the right.
        player.RenderMono(1.0, kUnityPitch, out, 1.0f, 1.0f, 0.25f);
        EXPECT_EQ(out[0], 1.0f);
        // The first group takes the balance from 0 to 0.25, which is 0.0625 per frame, so frame 1
        // gives 1.125.
        EXPECT_EQ(out[1], 1.0f * (1.0f + 2.0f * 0.0625f));
        EXPECT_EQ(player.fGain, 1.0f);
        EXPECT_NEAR(player.fBalance, 1.0 - std::pow(0.75, 16), 1e-5);  // a quarter of the distance per group
    }
}

// The SSE2 build's short paths for a mono blend at rest (one window for a sample whose two
// channels are one, one product at a balance of 1/2, the held groups of a batch whose window
// runs out at once) give the plain loops' bits, signed zeros included, at rest and while gain
// and balance move, across window refills.
TEST(AESamplePlayer, MonoBlendMatchesThePlainLoopsBitForBit) {
    std::vector<float> frames = TestSignals::noise(6000, 91, 1.0f);
    // Every seventh frame becomes a zero, with alternating signs: +0 at frame 0, -0 at frame 7, +0
    // at frame 14.
    for (size_t i = 0; i < frames.size(); i += 7) frames[i] = i % 2 ? -0.0f : 0.0f;
    const auto channel = std::make_shared<std::vector<float>>(frames);
    const auto other = std::make_shared<std::vector<float>>(TestSignals::noise(6000, 92, 1.0f));
    const pAESampleChannel monoChannels[2] = {channel, channel};
    const pAESampleChannel stereoChannels[2] = {channel, other};
    cAERawSample mono(44100.0f, monoChannels), stereo(44100.0f, stereoChannels);
    ASSERT_TRUE(mono.IsMono());
    ASSERT_FALSE(stereo.IsMono());
    struct cCase {
        const char* name;
        float balance;
        float gain;
    };
    const cCase kCases[] = {{"centre", 0.5f, 0.8f}, {"left of centre", 0.3f, 0.8f}, {"right", 1.0f, 1.7f},
                            {"centre, no gain", 0.5f, 0.0f}, {"centre, negative gain", 0.5f, -0.6f}};
    for (cAERawSample* sample : {&mono, &stereo}) {
        for (const cCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (sample == &mono ? ", mono" : ", stereo"));
            std::vector<uint32_t> bits[2];
            for (bool scalar : {false, true}) {
                cLoops loops(scalar);
                cAESamplePlayer player;
                player.Reset(44100.0f);
                player.Start(sample, 1.0, 3);
                // Set to the targets by hand, so the first batches are at rest instead of
                // smoothing towards them.
                player.fGain = c.gain;
                player.fBalance = c.balance;
                for (int b = 0; b < 60; ++b) {
                    float out[64];
                    // RenderMonoAdd works on what the buffer holds. On a buffer of -0 the sign of
                    // an added zero stays visible, as -0 + -0 is -0 but -0 + 0 is +0. On 0.25 it
                    // would vanish.
                    std::fill(out, out + 64, b % 3 == 0 ? -0.0f : 0.25f);
                    // a move of gain and balance between batches 20 and 30, then at rest again
                    const float gain = b >= 20 && b < 30 ? c.gain * 0.5f : c.gain;
                    // A balance of 0.5 maps to itself, so the centre cases move the gain only,
                    // while 0.3 goes to 0.7 and back. From batch 30 on, a smoothing factor of 1
                    // covers the whole distance in one group.
                    const float balance = b >= 20 && b < 30 ? 1.0f - c.balance : c.balance;
                    if (b % 2)
                        player.RenderMonoAdd(1.0, kUnityPitch, out, gain, balance, b >= 30 ? 1.0f : 0.3f);
                    else
                        player.RenderMono(1.0, kUnityPitch, out, gain, balance, b >= 30 ? 1.0f : 0.3f);
                    // Kept as bits because a float comparison treats -0 and +0 as equal.
                    for (float x : out) bits[scalar].push_back(std::bit_cast<uint32_t>(x));
                }
                player.Release();
            }
            ASSERT_EQ(bits[0].size(), bits[1].size());
            for (size_t i = 0; i < bits[0].size(); ++i) ASSERT_EQ(bits[0][i], bits[1][i]) << i;
        }
    }
}

TEST(AESamplePlayer, SuppliersThatDeliverNothingReadAsSilence) {
    for (int result : {0, -5}) {
        SCOPED_TRACE(result);
        cSamplerTestSupplier source = noiseSupplier(5000, 9);
        source.fBrokenResult = result;
        cAESamplePlayer player;
        player.Reset(44100.0f);
        player.Start(&source, 2.0, 0);
        float left[64], right[64];
        for (int b = 0; b < 20; ++b) {
            // Filled with a value other than silence, so a batch that leaves the buffer unwritten
            // is noticed.
            std::fill(left, left + 64, 9.0f);
            player.RenderStereo(2.0, kUnityPitch, left, right);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(left[i], 0.0f) << b << " " << i;
        }
        // The position moves on by 64 x 2 = 128 frames per batch although no read delivers
        // anything.
        EXPECT_EQ(player.Frame(), 20 * 128);
        EXPECT_LE(source.fReads, 20 * 16 * 2);  // an aligned and an unaligned try per group: no spinning
    }
}

TEST(AESamplePlayer, BadRatesStayBounded) {
    cSamplerTestSupplier source = noiseSupplier(5000, 4);
    const struct {
        const char* name;
        double rate;
        float pitch;
        int32_t frameAfter;
    } kCases[] = {
        {"NaN rate plays at the natural speed", std::nan(""), 1.0f, 64},
        {"NaN pitch plays at the rate", 1.0, std::nanf(""), 64},
        {"negative rate stands still", -3.0, 1.0f, 0},
        {"infinite rate is limited to 16", INFINITY, 1.0f, 1024},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cAESamplePlayer player;
        player.Reset(44100.0f);
        // The limit has to come before the delay: infinity times a delay of 0 is NaN, while 16 x 0
        // is 0.
        player.Start(&source, c.rate, 0);
        const float pitch[8] = {c.pitch, c.pitch, c.pitch, c.pitch, c.pitch, c.pitch, c.pitch, c.pitch};
        float left[64], right[64];
        player.RenderStereo(c.rate, pitch, left, right);
        EXPECT_EQ(player.Frame(), c.frameAfter);
        for (float x : left) ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(AESamplePlayer, RenderingAllocatesNothing) {
    cSamplerTestSupplier a = noiseSupplier(100000, 31);
    cSamplerTestSupplier b = noiseSupplier(100000, 32);
    cAESamplePlayer playerA, playerB;
    playerA.Reset(44100.0f);
    playerB.Reset(44100.0f);
    float l[64], r[64], l2[64], r2[64];
    const float pitch[8] = {1.0f, 1.2f, 0.8f, 1.0f, 1.5f, 1.0f, 0.9f, 1.1f};
    // Created after the noise and the players, so their own allocations are not caught, and
    // destroyed before they are freed.
    cFailOnAllocation guard;
    for (int batch = 0; batch < 100000; ++batch) {
        // Restarting every 500 batches puts Start under the guard as well, with delays of 0, 52,
        // 40 and so on. Player A renders twice per pass, about 88400 frames between restarts at an
        // average step of 1.38, which stays inside its 100000 frames.
        if (batch % 500 == 0) {
            playerA.Start(&a, 1.3, batch % 64);
            playerB.Start(&b, 1.3, batch % 64);
        }
        cAESamplePlayer::RenderDouble(playerA, playerB, 1.3, pitch, l, r, l2, r2);
        playerA.RenderMono(1.3, pitch, l, 0.7f, 0.3f, 0.1f);
    }
}

} // namespace
