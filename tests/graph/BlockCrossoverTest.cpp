#include "BlockCrossover.h"
#include "Filters.h"
#include "UtilityBlockRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace MarzelTest;

namespace {

constexpr int32_t kLo = 1000;
constexpr int32_t kHi = 1001;
constexpr float kRate = 44100.0f;

float sine(float iHz, int64_t iFrame) {
    return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * iHz * static_cast<double>(iFrame) / kRate));
}

// A noise-like test signal (fixed sequence).
float noise(int32_t iChannel, int64_t iFrame) {
    uint32_t x = static_cast<uint32_t>(iFrame * 2654435761u) ^ static_cast<uint32_t>(iChannel * 40503u);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(x % 20001u) / 10000.0f - 1.0f;
}

struct cCrossoverRig : cBlockRig {
    cCrossoverRig(float iEnable, float iFreq, float iSteepness) {
        set("X/Enable", iEnable);
        set("X/Freq", iFreq);
        set("X/Steepness", iSteepness);
        build("cCrossover", "", "X/");
        prepare(kRate);
    }
    Block::cCrossoverBlock& crossover() { return static_cast<Block::cCrossoverBlock&>(*fBlock); }
};

// Root mean square of one output channel over iBatches batches, after iSettle batches.
double rms(cCrossoverRig& ioRig, int32_t iPort, int iSettle, int iBatches, bool iSum = false) {
    ioRig.run(iSettle);
    double sum = 0;
    for (int b = 0; b < iBatches; ++b) {
        ioRig.runBatch();
        for (int k = 0; k < 64; ++k) {
            const double v = iSum ? ioRig.heard(kLo, 0, k) + ioRig.heard(kHi, 0, k) : ioRig.heard(iPort, 0, k);
            sum += v * v;
        }
    }
    return std::sqrt(sum / (64.0 * iBatches));
}


// A sound that ends into digital silence against the same sound ending into a bed far below
// hearing (-140 dBFS): iLoud batches of iSound, then iAfter batches of the ring, "Freq" moved
// to iMoveTo in both rigs before batch iMoveAt of the ring (none if negative). The peak is the
// sound's; the worst difference and the batch the silent block slept at are the ring's.
struct cRingComparison {
    float peak = 0.0f, worst = 0.0f;
    int32_t worstAt = -1, sleptAt = -1;
};

cRingComparison compareRing(cCrossoverRig& ioSilent, cCrossoverRig& ioBedded,
                            const std::function<float(int32_t, int64_t)>& iSound, int32_t iLoud, int32_t iAfter,
                            int32_t iMoveAt = -1, float iMoveTo = 0.0f) {
    ioSilent.fSource->fSignal = iSound;
    ioBedded.fSource->fSignal = [&iSound, iLoud](int32_t c, int64_t t) {
        return t < 64 * iLoud ? iSound(c, t) : 1e-7f * noise(c + 2, t);
    };
    cRingComparison r;
    for (int32_t b = 0; b < iLoud; ++b) {
        ioSilent.runBatch();
        ioBedded.runBatch();
        for (int32_t port : {kLo, kHi})
            for (int32_t k = 0; k < 64; ++k) r.peak = std::max(r.peak, std::fabs(ioSilent.heard(port, 0, k)));
    }
    ioSilent.fSource->setGain(0.0f, ioSilent.fTime);
    for (int32_t b = 0; b < iAfter; ++b) {
        if (b == iMoveAt) {
            ioSilent.set("X/Freq", iMoveTo);
            ioBedded.set("X/Freq", iMoveTo);
        }
        ioSilent.runBatch();
        ioBedded.runBatch();
        if (r.sleptAt < 0 && ioSilent.out(kLo).fGain == 0.0f && ioSilent.out(kHi).fGain == 0.0f) r.sleptAt = b;
        for (int32_t port : {kLo, kHi})
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t k = 0; k < 64; ++k) {
                    const float a = ioSilent.heard(port, c, k), e = ioBedded.heard(port, c, k);
                    if (std::fabs(a - e) > r.worst) r.worst = std::fabs(a - e), r.worstAt = b;
                }
    }
    return r;
}

float note55(int32_t iChannel, int64_t iFrame) {
    return (iChannel == 0 ? 0.5f : -0.4f) * static_cast<float>(std::sin(2.0 * M_PI * 55.0 * iFrame / kRate));
}

} // namespace

TEST(CrossoverBlock, DisabledPassesLowAndEnablingClearsAndWakes) {
    cCrossoverRig rig(0.0f, 0.5f, 0.9f);
    rig.fSource->fSignal = noise;
    rig.run(3);
    for (int k : {0, 17, 63}) EXPECT_EQ(rig.heard(kLo, 1, k), noise(1, rig.fTime - 64 + k));
    EXPECT_EQ(rig.out(kHi).fGain, 0.0f);

    // Enabled, run, disabled again, then enabled: the pair starts from a cleared state, as a
    // fresh block does.
    rig.set("X/Enable", 1.0f);
    rig.run(5);
    rig.set("X/Enable", 0.0f);
    rig.run(2);
    rig.set("X/Enable", 1.0f);
    cCrossoverRig fresh(1.0f, 0.5f, 0.9f);
    fresh.fSource->fSignal = noise;
    fresh.fTime = rig.fTime;
    rig.runBatch();
    fresh.runBatch();
    EXPECT_NE(rig.out(kHi).fGain, 0.0f);  // the sleeping high output was woken
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(rig.heard(kLo, 0, k), fresh.heard(kLo, 0, k)) << k;
        EXPECT_EQ(rig.heard(kHi, 1, k), fresh.heard(kHi, 1, k)) << k;
    }
}

TEST(CrossoverBlock, FrequencyAndSteepnessChooseTheFilter) {
    // "Freq" 0.5: 20 * e^(6.9077554 / 2) = about 632 Hz, where the pair splits evenly (-6 dB each).
    cCrossoverRig rig(1.0f, 0.5f, 0.85f);
    rig.fSource->fSignal = [](int32_t, int64_t t) { return sine(632.46f, t); };
    const double lo = rms(rig, kLo, 200, 200);
    const double hi = rms(rig, kHi, 0, 200);
    EXPECT_NEAR(20 * std::log10(lo / hi), 0.0, 0.05);
    EXPECT_NEAR(20 * std::log10(lo / (0.5 / std::sqrt(2.0))), -6.02, 0.1);
    const double hz = -std::log(rig.crossover().getOnePolePole()) * kRate / (2 * M_PI);
    EXPECT_NEAR(hz, 632.46, 0.5);

    // Each steepness against its model: 0.85 the second-order pair, 0.8 four one-pole sections,
    // 0.3 a blend of two and three.
    for (float steepness : {0.85f, 0.8f, 0.3f}) {
        SCOPED_TRACE(steepness);
        cCrossoverRig x(1.0f, 0.4f, steepness);
        x.fSource->fSignal = noise;
        const float hz = 20.0f * std::exp(6.9077554f * 0.4f);
        Filters::BiQuadCrossOver::Params pair;
        pair.Setup(hz, kRate);
        const float f = std::exp(-2.0f * static_cast<float>(M_PI) * (hz / kRate));
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // the pair runs in double precision
        float p[4] = {};
        auto guard = [](float v) { return (v + 1e-4f) - 1e-4f; };
        for (int b = 0; b < 20; ++b) {
            x.runBatch();
            for (int k = 0; k < 64; ++k) {
                const float in = noise(0, b * 64 + k);
                float expected;
                if (steepness > 0.8f) {
                    const double y = (double{pair.fLowB0} * (in + x2) + double{pair.fLowB1} * x1 -
                                      double{pair.fA1} * y1 - double{pair.fA2} * y2 + 1e-4) - 1e-4;
                    x2 = x1, x1 = in, y2 = y1, y1 = y;
                    expected = static_cast<float>(y);
                } else {
                    float prev = in;
                    for (float& s : p) prev = s = guard(s * f + prev * (1.0f - f));
                    const float stage[5] = {in, p[0], p[1], p[2], p[3]};
                    const float s = 4.0f * steepness + 1.0f;
                    const int m = static_cast<int>(s);
                    const int n = m < 3 ? m : 3;
                    const float blend = m > 3 ? 1.0f : s - static_cast<float>(m);
                    expected = guard(stage[n] + (stage[n + 1] - stage[n]) * blend);
                }
                ASSERT_NEAR(x.heard(kLo, 0, k), expected, 1e-6f) << b << " " << k;
            }
        }
    }
}

TEST(CrossoverBlock, BandsSumToTheInputOrToAFlatMagnitude) {
    for (float steepness : {0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.8f}) {
        SCOPED_TRACE(steepness);
        cCrossoverRig rig(1.0f, 0.3f, steepness);
        rig.fSource->fSignal = noise;
        for (int b = 0; b < 50; ++b) {
            rig.runBatch();
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 64; ++k)
                    ASSERT_NEAR(rig.heard(kLo, c, k) + rig.heard(kHi, c, k), noise(c, b * 64 + k), 1e-6f);
        }
    }
    for (float hz : {50.0f, 300.0f, 632.46f, 2000.0f, 9000.0f}) {
        SCOPED_TRACE(hz);
        cCrossoverRig rig(1.0f, 0.5f, 1.0f);
        rig.fSource->fSignal = [hz](int32_t, int64_t t) { return sine(hz, t); };
        const double sum = rms(rig, kLo, 400, 400, true);
        EXPECT_NEAR(20 * std::log10(sum / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
    }
}

TEST(CrossoverBlock, OutOfRangeParametersStayFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float freq, steepness;
    } kCases[] = {{0.5f, -1.0f}, {0.5f, -0.5f}, {0.5f, 2.0f}, {0.5f, nan}, {nan, 0.3f}, {5.0f, 0.3f}, {5.0f, 0.9f},
                  {-3.0f, 0.9f}, {1.0f, 0.9f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.freq << " " << c.steepness);
        cCrossoverRig rig(1.0f, c.freq, c.steepness);
        rig.fSource->fSignal = noise;
        for (int b = 0; b < 100; ++b) {
            rig.runBatch();
            for (int32_t port : {kLo, kHi})
                for (int k = 0; k < 64; ++k) ASSERT_TRUE(std::isfinite(rig.heard(port, 1, k)));
        }
    }
    // The same at 22050 Hz, where 20 kHz lies above Nyquist.
    cCrossoverRig low(1.0f, 1.0f, 0.9f);
    low.prepare(22050.0f);
    low.fSource->fSignal = noise;
    for (int b = 0; b < 100; ++b) {
        low.runBatch();
        ASSERT_TRUE(std::isfinite(low.heard(kLo, 0, 63)) && std::isfinite(low.heard(kHi, 0, 63)));
        ASSERT_LT(std::fabs(low.heard(kLo, 0, 63)), 10.0f);
    }
}

TEST(CrossoverBlock, HostAudioThatIsNotANumberPassesWithTheBatch) {
    const float kValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3e38f};
    for (const float steepness : {0.0f, 0.5f, 1.0f, 0.9f})
        for (const float value : kValues) {
            SCOPED_TRACE(testing::Message() << "steepness " << steepness << ", input " << value);
            cCrossoverRig rig(1.0f, 0.5f, steepness);
            rig.fSource->fSignal = [value](int32_t iChannel, int64_t iFrame) {
                return iFrame % 5 == 0 ? value : noise(iChannel, iFrame);
            };
            rig.run(3);
            rig.fSource->fSignal = noise;
            rig.runBatch();  // the first clean batch: the filter starts again from silence
            for (int b = 0; b < 20; ++b) {
                rig.runBatch();
                for (int32_t port : {kLo, kHi})
                    for (int32_t c = 0; c < 2; ++c)
                        for (int k = 0; k < 64; ++k) ASSERT_TRUE(std::isfinite(rig.heard(port, c, k))) << b << " " << k;
            }
        }
}

// When the input turns to digital silence the filters ring out: both bands sound on, as they
// do when the input ends into a bed far below hearing (-140 dBFS), until what the filters
// hold has died away; then the block answers silence, and the next sound starts from a
// cleared filter, as in a block that never heard anything.
TEST(CrossoverBlock, ATailRingsOutWhenTheInputTurnsSilentThenTheBlockSleeps) {
    constexpr int32_t kLoud = 40, kAfter = 700;
    for (const float steepness : {0.0f, 0.3f, 0.75f, 0.9f})
        for (const float freq : {0.0f, 0.25f, 0.5f, 1.0f})
            for (const bool impulse : {false, true}) {
                SCOPED_TRACE(testing::Message() << "steepness " << steepness << ", Freq " << freq
                                                << (impulse ? ", an impulse" : ", a note"));
                const auto sound = [&](int32_t iChannel, int64_t iFrame) {
                    return impulse ? (iFrame == 64 * (kLoud - 1) + 17 ? 0.8f : 0.0f) : note55(iChannel, iFrame);
                };
                cCrossoverRig silent(1.0f, freq, steepness), bedded(1.0f, freq, steepness);
                const auto [peak, worst, worstAt, sleptAt] = compareRing(silent, bedded, sound, kLoud, kAfter);
                EXPECT_LE(worst, 1e-5f * peak) << "batch " << worstAt << " after the input's end";
                ASSERT_GE(sleptAt, 0) << "the block still sounds " << kAfter << " batches after its input ended";
                EXPECT_FALSE(silent.crossover().isRinging());
                if (freq == 0.0f) {
                    EXPECT_GT(sleptAt, 20);  // a 20 Hz crossover rings for a while
                }

                // Asleep, the block is not pulled; the next sound starts from a cleared filter.
                cCrossoverRig fresh(1.0f, freq, steepness);
                fresh.fSource->fSignal = silent.fSource->fSignal = noise;
                fresh.fTime = silent.fTime;
                silent.fSource->setGain(1.0f, silent.fTime);
                silent.runBatch();
                fresh.runBatch();
                for (int32_t port : {kLo, kHi})
                    for (int32_t k = 0; k < 64; ++k) ASSERT_EQ(silent.heard(port, 1, k), fresh.heard(port, 1, k)) << k;
            }
}

// A slow ring dies away and the block sleeps at any rate: the filters' guard against tiny
// values must not hold a decaying ring above the silence level for good.
TEST(CrossoverBlock, ARingAtTheLowestCrossoverDiesAwayAtEveryRate) {
    for (const float rate : {22050.0f, 44100.0f, 96000.0f, 192000.0f, 384000.0f})
        for (const float steepness : {0.0f, 0.75f, 0.9f}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, steepness " << steepness);
            cCrossoverRig rig(1.0f, 0.0f, steepness);
            rig.prepare(rate);
            rig.fSource->setConstant(0.9f, -0.9f);
            rig.run(200);
            rig.fSource->setGain(0.0f, rig.fTime);
            int32_t batches = 0;
            for (; batches < 20000 && rig.crossover().isRinging(); ++batches) {
                rig.runBatch();
                ASSERT_NE(rig.out(kLo).fGain, 0.0f) << "the ring was cut after " << batches << " batches";
            }
            EXPECT_FALSE(rig.crossover().isRinging()) << "still ringing after " << batches << " batches";
            rig.runBatch();
            EXPECT_EQ(rig.out(kLo).fGain, 0.0f);
            EXPECT_EQ(rig.out(kHi).fGain, 0.0f);
        }
}

// While the filters ring they follow "Freq" as they do with sound: the crossover moved in the
// ring gives what moving it over a bed far below hearing gives.
TEST(CrossoverBlock, ACrossoverMovedInTheRingIsHeardAsOverABed) {
    constexpr int32_t kLoud = 40, kMovedAt = 6, kAfter = 400;
    const struct {
        float from, to;
    } kMoves[] = {{0.0f, 0.5f}, {0.0f, 0.25f}, {0.25f, 0.0f}, {0.5f, 0.0f}};
    for (const float steepness : {0.0f, 0.3f, 0.9f})
        for (const auto& move : kMoves) {
            SCOPED_TRACE(testing::Message() << "steepness " << steepness << ", Freq " << move.from << " to " << move.to);
            cCrossoverRig silent(1.0f, move.from, steepness), bedded(1.0f, move.from, steepness);
            const cRingComparison r = compareRing(silent, bedded, note55, kLoud, kAfter, kMovedAt, move.to);
            EXPECT_LE(r.worst, 1e-5f * r.peak) << "batch " << r.worstAt << " after the input's end";
        }
}
