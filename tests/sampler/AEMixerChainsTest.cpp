/*
 * Renders the close chain and the overhead/room chain in 64-frame batches against synthetic
 * suppliers and checks what they add to the caller's buffers. A chain is Reset, then Triggered
 * with suppliers, then rendered batch by batch until the render call returns false. The helpers
 * bundle the stage settings so that a test changes just what it studies. Expected values come from
 * the source samples, from a bare player, from closed formulas, or from a second render along
 * another code path that has to match bit for bit.
 */
#include "AEDirectChain.h"
#include "AEOHRoomChain.h"
#include "AllocationChecker.h"
#include "SamplerTestSupport.h"
#include "ScopedVectorLoops.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace {

using namespace Block;
using MarzelTest::cSamplerTestSupplier;

constexpr float kUnityPitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr float kIdentity[4] = {1.0f, 0.0f, 0.0f, 1.0f};

// A flat amplitude curve of 32 values. The constructor is explicit so that a plain number isn't
// turned into a curve unnoticed.
struct cAmp {
    float values[32];
    explicit cAmp(float iValue) {
        for (float& v : values) v = iValue;
    }
};

// What the voice hands a chain besides the samples; by default every stage is off.
struct cChainSettings {
    // High cut 1 together with low cut 0 leaves the output filter out of the path; the tests that
    // want its ringing tail move both away from these values.
    float highCut = 1.0f;
    float lowCut = 0.0f;
    bool constantAmp = true;
    cAmp amp{1.0f};
    bool filterOn = false;
    int32_t filterType = -1;
    float drive = 0.0f;
    cAEFilterParamBuffers filter;
    // Update rates from 2 to 64 that are powers of two select their own step size; other values
    // are treated like 64, as FilterStepsFollowTheUpdateRate pins down.
    int32_t filterRate = 2;
    bool eqOn = false;
    cAEEQParamBuffers eq;
    float eqEnvelope[8] = {1, 1, 1, 1, 1, 1, 1, 1};
};

// Plays one batch of the close chain and adds it to oOut, so callers clear or prefill the buffer
// first. The settings are taken by non-const reference because the EQ buffers hold current gains
// and coefficients that rendering updates from batch to batch. The result is false once the chain
// has nothing left to play.
bool renderClose(cAEDirectChain& ioChain, cChainSettings& ioSettings, float* oOut, float iGain = 1.0f,
                 float iBalance = 0.0f) {
    return ioChain.RenderMix(1.0, kUnityPitch, ioSettings.highCut, ioSettings.lowCut, true, ioSettings.constantAmp,
                             ioSettings.amp.values, iGain, iBalance, oOut, ioSettings.filterOn, ioSettings.filterType,
                             ioSettings.drive, ioSettings.filter, ioSettings.filterRate, ioSettings.eqOn, ioSettings.eq,
                             ioSettings.eqEnvelope);
}

// The same for the overhead/room chain: outputs 1 and 2 carry the left and right of supplier A, 3
// and 4 those of supplier B when the matrices are identities. iGA and iGB are targets that the
// chain glides to by iSmoothing, not gains applied at once.
bool renderRoom(cAEOHRoomChain& ioChain, cChainSettings& ioSettings, const float* iGA, const float* iGB,
                float iSmoothing, float* oOut1, float* oOut2, float* oOut3, float* oOut4) {
    return ioChain.RenderMix(1.0, kUnityPitch, ioSettings.highCut, ioSettings.lowCut, true, ioSettings.amp.values, iGA,
                             iGB, iSmoothing, oOut1, oOut2, oOut3, oOut4, ioSettings.filterOn, ioSettings.filterType,
                             ioSettings.drive, ioSettings.filter, ioSettings.filterRate, ioSettings.eqOn, ioSettings.eq,
                             ioSettings.eqEnvelope);
}

// A close and an overhead/room chain reset for 44.1 kHz and started at rate 1 with iDelay, the
// close one at gain 1 and balance 0, the other with identity matrices.
struct cStartedChains {
    // Both chains are started even when a test renders just one. The suppliers stay in use while a
    // chain plays, so they have to outlive that playback; iB may be null, which leaves the second
    // pair without a source.
    cStartedChains(iAESampleDataSupplier* iClose, iAESampleDataSupplier* iA, iAESampleDataSupplier* iB,
                   int32_t iDelay = 0) {
        direct.Reset(44100.0f);
        direct.Trigger(iClose, 1.0, iDelay, 1.0f, 0.0f);
        room.Reset(44100.0f);
        room.Trigger(iA, iB, 1.0, iDelay, kIdentity, kIdentity);
    }
    cAEDirectChain direct;
    cAEOHRoomChain room;
};

// Every step of the filter tables set for normalized cutoff iCutoff and resonance iResonance, as
// the voice computes them at a steady cutoff.
void setFilter(cAEFilterParamBuffers& oParams, int32_t iType, float iCutoff, float iResonance) {
    using P = cAEFilterParamBuffers;
    for (int32_t j = 0; j < P::kSteps; ++j) {
        float* sv = oParams.fStateVariable[j];
        float* op = oParams.fOnePole[j];
        // Types below 20 are the two-pass state-variable filters, 20 to 29 the one-pass ones, and
        // the rest one-poles. Type 1 is two filters in series and therefore needs its own
        // resonance curve.
        if (iType < 20) {
            const bool series = iType == 1;
            const float t = series ? 0.6666f : 0.5f, k = series ? 0.3332f : 0.0f;
            const float m = series ? 1.2142135f : 1.3492136f, o = series ? 0.2f : 0.065f;
            // At resonance 0 both curves arrive at the Butterworth damping of about 1.4142: 0.5 /
            // 0.5 * 1.3492136 + 0.065 for a single filter, and 0.6666 / 0.6666 * 1.2142135 + 0.2
            // for the series. At resonance 1 the fraction vanishes and just o remains, so the
            // damping never reaches 0.
            const float q = t * (1 - iResonance) / (k * (1 - iResonance) + 1 - t) * m + o;
            // Half the usual angle of 2 pi times cutoff, because these filters make two passes for
            // each frame and so run at twice the rate.
            const double w = M_PI * iCutoff;
            const double f = std::sqrt(2 * (1 - std::cos(w)) * std::sin(w) / ((1 - std::cos(w)) * 1.0 + std::sin(w)));
            sv[P::kSVF] = static_cast<float>(f);
            // The damping is capped at 2 - f, which takes over as the cutoff rises and f grows.
            sv[P::kSVDamping] = static_cast<float>(std::min(q * f / std::sin(w), 2 - f));
        } else if (iType < 30) {
            // One pass per frame: cutoff 0.02 gives f of about 0.126, and resonance 0.3 gives
            // damping 2 * 0.7 * 0.7 = 0.98, well under the cap of 1.874.
            const float f = 2.0f * std::sin(static_cast<float>(M_PI) * iCutoff);
            sv[P::kSVF] = f;
            sv[P::kSVDamping] = std::min(2.0f * (1 - iResonance) * (1 - iResonance), 2 - f);
        } else {
            // Cutoff 0.02 gives a feedback of about 0.882, hence a low-pass gain of 0.118 and a
            // high-pass gain of 0.941. Feedback and low-pass gain add up to 1, so a constant input
            // keeps its level.
            const float e = std::exp(-2.0f * static_cast<float>(M_PI) * iCutoff);
            op[P::kOPFeedback] = e;
            op[P::kOPGain] = 1 - e;
            op[P::kOPHighGain] = (1 + e) / 2;
        }
    }
}

// Every stage on: the output filter, drive 0.6, the filter of iType and three EQ bands whose
// gains follow the envelope.
cChainSettings everyStageOn(int32_t iType) {
    cChainSettings settings;
    settings.highCut = 0.4f;
    settings.lowCut = 0.02f;
    // The amplitudes are still all 1; clearing the flag makes the chain go through the curve
    // instead of treating it as one constant.
    settings.constantAmp = false;
    settings.filterOn = true;
    settings.filterType = iType;
    settings.drive = 0.6f;
    setFilter(settings.filter, iType, 0.03f, 0.5f);
    settings.eqOn = true;
    for (int32_t band : {0, 4, 11}) {
        settings.eq.fBandOn[band] = true;
        // The applied gain has the opposite sign of the base gain, so a base of -4 at envelope 1
        // corresponds to the 4 dB that the coefficients are set up with below.
        settings.eq.fBaseGain[band] = -4.0f;
        settings.eq.fParams[band].Setup(Filters::BiQuadFilter::kPeakingDB, 0.01f * static_cast<float>(band + 1), 0.7f,
                                        4.0f);
    }
    return settings;
}

// Level of the component at iCyclesPerFrame (Goertzel), relative to a unit sine.
float levelAt(const std::vector<float>& iSignal, size_t iFrom, double iCyclesPerFrame) {
    std::complex<double> sum = 0.0;
    // Correlates the signal with a rotating phasor. A unit sine sums to about half the number of
    // frames, which the factor 2 / N turns back into 1. Starting at iFrom keeps the filter's
    // settling time out of the measurement.
    for (size_t n = iFrom; n < iSignal.size(); ++n)
        sum +=
            static_cast<double>(iSignal[n]) * std::polar(1.0, -2.0 * M_PI * iCyclesPerFrame * static_cast<double>(n));
    return static_cast<float>(2.0 * std::abs(sum) / static_cast<double>(iSignal.size() - iFrom));
}

// The right channel takes a seed 100 higher, so the two sides differ and a swapped or doubled
// channel shows up. Callers keep their seeds less than 100 apart so that no two channels share a
// noise sequence.
cSamplerTestSupplier stereoNoise(int iFrames, uint32_t iSeed) {
    return cSamplerTestSupplier(TestSignals::noise(static_cast<size_t>(iFrames), iSeed, 0.5f),
                                TestSignals::noise(static_cast<size_t>(iFrames), iSeed + 100, 0.5f));
}

// With rate 1, no delay, flat amplitude and every stage off, output frame n has to equal source
// frame n on all four channels. The two suppliers use different seeds, so mixing up A and B would
// fail as well.
TEST(AEMixerChains, IdentityMatricesPassBothStereoSuppliers) {
    cSamplerTestSupplier a = stereoNoise(1000, 1);
    cSamplerTestSupplier b = stereoNoise(1000, 2);
    cAEOHRoomChain chain;
    chain.Reset(44100.0f);
    chain.Trigger(&a, &b, 1.0, 0, kIdentity, kIdentity);
    cChainSettings settings;
    const float smoothing = ChainGainSmoothing(44100.0f);
    for (int batch = 0; batch < 4; ++batch) {
        float out[4][64] = {};
        ASSERT_TRUE(renderRoom(chain, settings, kIdentity, kIdentity, smoothing, out[0], out[1], out[2], out[3]));
        for (int i = 0; i < 64; ++i) {
            const size_t n = static_cast<size_t>(64 * batch + i);
            ASSERT_FLOAT_EQ(out[0][i], a.fLeft[n]) << n;
            ASSERT_FLOAT_EQ(out[1][i], a.fRight[n]) << n;
            ASSERT_FLOAT_EQ(out[2][i], b.fLeft[n]) << n;
            ASSERT_FLOAT_EQ(out[3][i], b.fRight[n]) << n;
        }
    }
    EXPECT_EQ(a.fUsage, 1);
    float unused[64];
    // The fifth argument is the ok flag that the helper always passes as true. Clearing it ends
    // the chain at once although about 700 frames are still unplayed, and the usage counts show
    // that both suppliers are released.
    EXPECT_FALSE(chain.RenderMix(1.0, kUnityPitch, 1.0f, 0.0f, false, settings.amp.values, kIdentity, kIdentity,
                                 smoothing, unused, unused, unused, unused, false, 0, 0.0f, settings.filter, 2, false,
                                 settings.eq, settings.eqEnvelope));  // not ok: both suppliers let go
    EXPECT_EQ(a.fUsage, 0);
    EXPECT_EQ(b.fUsage, 0);
}

TEST(AEMixerChains, CloseChainAddsTheBlendUnchangedWithoutOutputFilter) {
    cSamplerTestSupplier source = stereoNoise(2000, 3);
    cAEDirectChain chain;
    chain.Reset(44100.0f);
    chain.Trigger(&source, 1.0, 7, 0.5f, 0.25f);
    // A bare player started with the same source, rate and delay gives the expected blend. It
    // begins at the same gain and balance and glides with the chain's own smoothing factor, since
    // both start away from the targets 0.8 and 0.6 and a different glide would break the exact
    // comparison.
    cAESamplePlayer reference;
    reference.Reset(44100.0f);
    reference.Start(&source, 1.0, 7);
    reference.fGain = 0.5f;
    reference.fBalance = 0.25f;
    cChainSettings settings;
    for (int batch = 0; batch < 10; ++batch) {
        float out[64], expected[64];
        for (int i = 0; i < 64; ++i) out[i] = 0.125f * static_cast<float>(i);  // added to, not replaced
        ASSERT_TRUE(renderClose(chain, settings, out, 0.8f, 0.6f));
        reference.RenderMono(1.0, kUnityPitch, expected, 0.8f, 0.6f, chain.fGainSmoothing);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(out[i], 0.125f * static_cast<float>(i) + expected[i]) << batch << " " << i;
    }
}

// The 100-frame samples end inside batch 1, which covers frames 64 to 127, while supplier B lasts
// into batch 4, frames 256 to 319. Each chain then has to keep returning true while its output
// filter rings and return false once that has died away.
TEST(AEMixerChains, FinishedChainsRingOutTheirTailAndStop) {
    // 100 frames of 1: the output filter's tail decays after the sample and its supplier ends.
    cSamplerTestSupplier close(std::vector<float>(100, 1.0f), std::vector<float>(100, 1.0f));
    cSamplerTestSupplier a(std::vector<float>(100, 1.0f), std::vector<float>(100, 1.0f));
    cSamplerTestSupplier b(std::vector<float>(300, 1.0f), std::vector<float>(300, 1.0f));
    cChainSettings settings;
    settings.highCut = 0.3f;
    settings.lowCut = 0.05f;
    cStartedChains chains(&close, &a, &b);
    cAEDirectChain& direct = chains.direct;
    cAEOHRoomChain& room = chains.room;

    int directBatches = 0, roomBatches = 0;
    float out[5][64];
    for (int batch = 0; batch < 1000; ++batch) {
        // The value 7 marks untouched buffers: a finished chain must leave all 64 frames at
        // exactly 7.
        for (auto& o : out) std::fill(o, o + 64, 7.0f);
        // Both chains are called in each round, even after one has finished, so the test also
        // covers repeated calls on a stopped chain, which have to keep returning false without
        // writing.
        const bool directOn = renderClose(direct, settings, out[0]);
        const bool roomOn = renderRoom(room, settings, kIdentity, kIdentity, 0.1f, out[1], out[2], out[3], out[4]);
        directBatches += directOn;
        roomBatches += roomOn;
        if (batch == 3) {
            EXPECT_TRUE(directOn);  // the sample ended in batch 1; its tail still rings
            EXPECT_NE(out[0][63], 7.0f);
            EXPECT_EQ(close.fUsage, 0);  // but the supplier is released
        }
        if (!directOn) {
            for (float x : out[0]) ASSERT_EQ(x, 7.0f);  // nothing added
            // The filter memory is cleared on stopping, so the next trigger doesn't begin with the
            // rest of an old tail.
            EXPECT_EQ(direct.fY, 0.0f);
            EXPECT_EQ(direct.fZ, 0.0f);
        }
        if (!roomOn) {
            for (int c = 1; c < 5; ++c)
                for (float x : out[c]) ASSERT_EQ(x, 7.0f);
        }
        if (!directOn && !roomOn) break;
    }
    EXPECT_GT(directBatches, 3);
    EXPECT_LT(directBatches, 1000);
    EXPECT_GT(roomBatches, directBatches);  // B plays 200 frames longer
    EXPECT_LT(roomBatches, 1000);
    EXPECT_EQ(a.fUsage + b.fUsage, 0);
    EXPECT_LT(std::fabs(direct.fZ), 1e-6f);
}

TEST(AEMixerChains, TailWithTheOutputFilterSwitchedOffAddsSilence) {
    cSamplerTestSupplier source(std::vector<float>(100, 1.0f), std::vector<float>(100, 1.0f));
    cAEDirectChain chain;
    chain.Reset(44100.0f);
    chain.Trigger(&source, 1.0, 0, 1.0f, 0.0f);
    cChainSettings settings;
    settings.highCut = 0.3f;
    settings.lowCut = 0.05f;
    float out[64] = {};
    for (int batch = 0; batch < 3; ++batch) renderClose(chain, settings, out);  // the sample ends in batch 1
    const float z = chain.fZ;
    // A precondition for the rest of the test: the tail must still be loud enough to keep the
    // chain running when the filter is switched off.
    ASSERT_GE(std::fabs(z), 1e-6f);
    settings.highCut = 1.0f;
    settings.lowCut = 0.0f;
    std::fill(out, out + 64, -0.0f);
    EXPECT_TRUE(renderClose(chain, settings, out));
    for (float x : out) ASSERT_FALSE(std::signbit(x));  // -0 + 0 is +0: the silence was added
    // The filter is bypassed, so its memory stays exactly as the last filtered batch left it.
    EXPECT_EQ(chain.fZ, z);
}

// A constant 1 on A's left makes the first output equal to the gain itself. That gain has to fall
// from 1 to -1 steadily, without ever rising or jumping, which would be heard as a click.
TEST(AEMixerChains, InvertedMatrixMovesThroughZeroWithoutAJump) {
    cSamplerTestSupplier a(std::vector<float>(5000, 1.0f), std::vector<float>(5000, 0.0f));
    cSamplerTestSupplier b(std::vector<float>(5000, 0.0f), std::vector<float>(5000, 0.0f));
    cAEOHRoomChain chain;
    chain.Reset(44100.0f);
    chain.Trigger(&a, &b, 1.0, 0, kIdentity, kIdentity);
    cChainSettings settings;
    const float inverted[4] = {-1.0f, 0.0f, 0.0f, -1.0f};
    const float c = 0.05f;
    std::vector<float> left;
    for (int batch = 0; batch < 20; ++batch) {
        float out[4][64] = {};
        renderRoom(chain, settings, inverted, kIdentity, c, out[0], out[1], out[2], out[3]);
        // Two frames are dropped from each batch and two more from the first, so neighbouring
        // values in the collected curve lie three frames apart where two batches meet.
        left.insert(left.end(), out[0] + 2, out[0] + 64);  // the first frames hold pre-start taps
        if (batch == 0) left.erase(left.begin(), left.begin() + 2);
    }
    bool crossed = false;
    for (size_t i = 1; i < left.size(); ++i) {
        ASSERT_LE(left[i], left[i - 1]) << i;
        // The largest distance to cover is 2, from 1 to -1, so a smoothing factor of 0.05 moves
        // the gain by at most 0.1 per frame.
        ASSERT_LE(left[i - 1] - left[i], 2.0f * c + 1e-6f) << i;  // one smoothing step at most
        crossed = crossed || (left[i - 1] > 0.0f && left[i] < 0.0f);
    }
    EXPECT_TRUE(crossed);
    // Exact equality is intended: the gain has to land on its target after 1280 frames, not merely
    // come close to it.
    EXPECT_EQ(left.back(), -1.0f);
    EXPECT_EQ(chain.fG1[0], -1.0f);
}

TEST(AEMixerChains, DriveShapesAndCompensatesTheLevel) {
    const struct {
        float drive;
        float input;
        float expected;
    } kCases[] = {
        {0.0f, 0.5f, 0.5f},  // drive 0 changes nothing
        {0.0f, -0.9f, -0.9f},
        {0.5f, 0.5f, 6.0f * 0.5f / (5.0f * 0.5f + 1.0f) * 0.3625f},  // k 5, compensation 0.3625
        {0.5f, -0.1f, 6.0f * -0.1f / (5.0f * 0.1f + 1.0f) * 0.3625f},
        {std::nanf(""), 0.5f, 0.5f},  // NaN counts as 0
        {-1.0f, 0.5f, 0.5f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.drive << " " << c.input);
        cSamplerTestSupplier source(std::vector<float>(500, c.input), std::vector<float>(500, c.input));
        cAEDirectChain chain;
        chain.Reset(44100.0f);
        // The negative delay starts the playback inside the constant sample, so the interpolation
        // has full taps from the first frame and all 64 frames can be compared.
        chain.Trigger(&source, 1.0, -10, 1.0f, 0.0f);
        cChainSettings settings;
        settings.filterOn = true;
        settings.filterType = 99;  // no filter after the drive
        settings.drive = c.drive;
        float out[64] = {};
        renderClose(chain, settings, out);
        for (float x : out) ASSERT_NEAR(x, c.expected, 1e-6f);
    }
    // Full drive is the end of the range, where k still has to be a finite number.
    const cAEDrive full(1.0f);
    EXPECT_NEAR(full.fCompensation, 0.15f, 1e-6f);
    EXPECT_TRUE(std::isfinite(full.fK));
}

TEST(AEMixerChains, FilterTypesShapeTheSpectrum) {
    // Levels at half, one and two times the cutoff. The two-pass filters at resonance 0 and the
    // one-poles meet their analog shapes: Butterworth 12 dB (0.243 an octave out), two in series
    // (0.059), one-pole 6 dB (0.447, 0.894). The one-pass filters at resonance 0.3 peak a little.
    constexpr float kCutoff = 0.02f;
    const struct {
        int32_t type;
        float resonance;
        float levels[3];
    } kCases[] = {
        {0, 0.0f, {0.970f, 0.707f, 0.243f}},  {1, 0.0f, {0.941f, 0.500f, 0.059f}},
        {2, 0.0f, {0.243f, 0.707f, 0.970f}},  {3, 0.0f, {0.49f, 0.707f, 0.49f}},
        {4, 0.0f, {0.73f, 0.0f, 0.73f}},      {20, 0.3f, {1.100f, 1.021f, 0.298f}},
        {21, 0.3f, {1.212f, 1.041f, 0.089f}}, {22, 0.3f, {0.275f, 1.021f, 1.186f}},
        {23, 0.3f, {0.551f, 1.020f, 0.595f}}, {24, 0.3f, {0.825f, 0.0f, 0.889f}},
        {25, 0.3f, {0.076f, 1.041f, 1.409f}}, {30, 0.0f, {0.894f, 0.707f, 0.447f}},
        {31, 0.0f, {0.447f, 0.707f, 0.894f}}, {7, 0.0f, {1.0f, 1.0f, 1.0f}},
    };
    // Each type runs through both chains, which must meet the same levels. Type 7 has no filter
    // behind it and passes the signal unchanged, although setFilter fills in its tables like those
    // of the other types below 20.
    for (const auto& c : kCases) {
        for (bool room : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << (room ? " room" : " close"));
            for (int m = 0; m < 3; ++m) {
                const double cycles = kCutoff * (m == 0 ? 0.5 : m == 1 ? 1.0 : 2.0);
                // 8192 frames are more than the 6400 rendered, so the sine doesn't end within the
                // measured stretch.
                const std::vector<float> sine = TestSignals::sine(8192, cycles, 1.0f);
                cSamplerTestSupplier source(sine, sine);
                cChainSettings settings;
                settings.filterOn = true;
                settings.filterType = c.type;
                setFilter(settings.filter, c.type, kCutoff, c.resonance);
                std::vector<float> out(64 * 100, 0.0f), unused(64);
                cStartedChains chains(&source, &source, nullptr);
                for (size_t b = 0; b < 100; ++b) {
                    if (room)
                        renderRoom(chains.room, settings, kIdentity, kIdentity, 0.1f, &out[64 * b], unused.data(),
                                   unused.data(), unused.data());
                    else
                        renderClose(chains.direct, settings, &out[64 * b]);
                }
                // The first 2048 frames are left out while the filter settles.
                EXPECT_NEAR(levelAt(out, 2048, cycles), c.levels[m], 0.015f) << "at " << cycles;
            }
        }
    }
}

// Adding 1e-12 to 0.0001 in single precision rounds back to 0.0001, so subtracting it again gives
// exactly 0, whereas 1e-3 survives. The larger input shows that both chains otherwise agree to
// within 1e-9.
TEST(AEMixerChains, CloseChainRoundsTinyValuesToZero) {
    // EQ bands and state-variable passes of the close chain add and subtract 0.0001, which turns
    // values below its rounding step (about 4e-12) into 0; the overhead/room chain keeps them.
    for (float input : {1e-12f, 1e-3f}) {
        for (bool eq : {false, true}) {
            SCOPED_TRACE(testing::Message() << input << (eq ? " EQ" : " filter"));
            cSamplerTestSupplier source(std::vector<float>(2000, input), std::vector<float>(2000, input));
            cChainSettings settings;
            if (eq) {
                settings.eqOn = true;
                settings.eq.fBandOn[3] = true;
                // A peaking band of 0 dB is switched on for its rounding alone, not to colour the
                // sound.
                settings.eq.fParams[3].Setup(Filters::BiQuadFilter::kPeakingDB, 1000.0f / 44100.0f, 1.0f, 0.0f);
            } else {
                settings.filterOn = true;
                settings.filterType = 20;
                setFilter(settings.filter, 20, 0.05f, 0.0f);
            }
            cStartedChains chains(&source, &source, nullptr, -10);
            float close[64] = {}, open[64] = {}, unused[64] = {};
            for (int b = 0; b < 10; ++b) {
                // Chains add to their outputs, so these two are cleared for each batch and the
                // checks below see just the tenth one, after the filters have settled.
                std::fill(close, close + 64, 0.0f);
                std::fill(open, open + 64, 0.0f);
                renderClose(chains.direct, settings, close);
                renderRoom(chains.room, settings, kIdentity, kIdentity, 0.1f, open, unused, unused, unused);
            }
            if (input < 1e-6f) {
                for (float x : close) ASSERT_EQ(x, 0.0f);
                EXPECT_NE(open[63], 0.0f);
            } else {
                EXPECT_NEAR(close[63], open[63], 1e-9f);
                EXPECT_NE(close[63], 0.0f);
            }
        }
    }
}

// A base gain of 6 at envelope 0.5 gives a current gain of -3: half the size with the sign turned.
// The coefficients must then match a fresh Setup at -3 dB, while a band that is off keeps both its
// gain and its coefficients.
TEST(AEMixerChains, EQGainsFollowTheEnvelopeOnBandsThatAreOn) {
    cAEEQParamBuffers eq;
    for (int32_t b : {2, 5}) {
        eq.fBandOn[b] = b == 2;
        eq.fParams[b].Setup(Filters::BiQuadFilter::kPeakingDB, 0.05f, 2.0f, 6.0f);
        eq.fBaseGain[b] = eq.fCurrentGain[b] = 6.0f;
    }
    const Filters::BiQuadFilter::Params before = eq.fParams[5];
    eq.UpdateGains(0.5f);
    Filters::BiQuadFilter::Params expected;
    expected.Setup(Filters::BiQuadFilter::kPeakingDB, 0.05f, 2.0f, -3.0f);
    EXPECT_EQ(eq.fCurrentGain[2], -3.0f);
    EXPECT_FLOAT_EQ(eq.fParams[2].fB0, expected.fB0);
    EXPECT_FLOAT_EQ(eq.fParams[2].fA2, expected.fA2);
    EXPECT_EQ(eq.fCurrentGain[5], 6.0f);  // off: untouched
    EXPECT_EQ(eq.fParams[5].fB0, before.fB0);
}

// The shift is the base-2 logarithm of the rate for powers of two from 2 to 64, so 8 gives 3.
// Everything else, including 1, 0, negative rates and 128, falls back to 6.
TEST(AEMixerChains, FilterStepsFollowTheUpdateRate) {
    const struct {
        int32_t rate;
        int32_t shift;
    } kCases[] = {{2, 1}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {1, 6}, {3, 6}, {0, 6}, {-4, 6}, {128, 6}};
    for (const auto& c : kCases) EXPECT_EQ(FilterStepShift(c.rate), c.shift) << c.rate;
}

// The NaN gain target and matrix entry arrive in batch 1 only, so a smoothed gain that took them
// in would stay NaN in all later batches. The NaN high cut is present throughout. Output has to
// stay finite, and both chains have to stop after their 300 frames.
TEST(AEMixerChains, NaNSettingsNeitherStickNorKeepTheChainAlive) {
    const float nan = std::nanf("");
    const struct {
        const char* name;
        float gainTarget, highCut, roomGain;
    } kCases[] = {
        {"gain target", nan, 0.5f, 1.0f},
        {"high cut", 1.0f, nan, 1.0f},
        {"matrix entry", 1.0f, 0.5f, nan},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cSamplerTestSupplier source = stereoNoise(300, 70);
        cChainSettings settings;
        settings.highCut = c.highCut;
        settings.lowCut = 0.05f;
        cStartedChains chains(&source, &source, &source);
        const float ga[4] = {c.roomGain, 0.0f, 0.0f, 1.0f};
        int batch = 0;
        bool finite = true;
        for (bool on = true; on && batch < 1000; ++batch) {
            float out[5][64] = {};
            on = renderClose(chains.direct, settings, out[0], batch == 1 ? c.gainTarget : 0.8f, 0.5f);
            // The render call stands to the left of the || on purpose: with the order reversed,
            // the room chain would be skipped for as long as the close chain is on.
            on = renderRoom(chains.room, settings, batch == 1 ? ga : kIdentity, kIdentity, 0.1f, out[1], out[2], out[3],
                            out[4]) ||
                 on;
            for (auto& o : out) finite = finite && std::all_of(o, o + 64, [](float x) { return std::isfinite(x); });
        }
        EXPECT_TRUE(finite);
        EXPECT_LT(batch, 1000);
    }
}

// The same render is done twice, once with vector loops and once with scalar ones, and compared
// frame by frame. The target matrices are swapped against the starting ones, so the gains glide
// too. At rate 1.3, supplier B ends around batch 60 and A around batch 72, so the 100 batches
// include both endings.
TEST(AEMixerChains, PlainAndSSE2BuildsAgreeBitForBit) {
    cSamplerTestSupplier a = stereoNoise(6000, 61);
    cSamplerTestSupplier b = stereoNoise(5000, 62);
    const float ga[4] = {0.9f, -0.2f, 0.3f, 0.8f};
    const float gb[4] = {0.5f, 0.5f, -0.5f, 0.5f};
    for (int32_t type : {0, 1, 3, 4, 21, 25, 30, 31}) {
        SCOPED_TRACE(type);
        std::vector<float> outputs[2];
        for (bool scalar : {false, true}) {
            MarzelTest::cScopedScalarLoops loops(scalar);
            cChainSettings settings = everyStageOn(type);
            cAEOHRoomChain chain;
            chain.Reset(48000.0f);
            chain.Trigger(&a, &b, 1.3, 5, ga, gb);
            for (int batch = 0; batch < 100; ++batch) {
                settings.eqEnvelope[batch % 8] = 0.1f * static_cast<float>(batch % 10);
                float out[4][64] = {};
                renderRoom(chain, settings, gb, ga, 0.05f, out[0], out[1], out[2], out[3]);
                for (auto& o : out) outputs[scalar].insert(outputs[scalar].end(), o, o + 64);
            }
        }
        ASSERT_EQ(outputs[0].size(), outputs[1].size());
        for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_EQ(outputs[0][i], outputs[1][i]) << i;
        // Batch 50 lies before either supplier ends, so a nonzero value there proves that the
        // comparison wasn't between two silent renders.
        EXPECT_NE(outputs[0][64 * 4 * 50], 0.0f);
    }
}

// Chains whose stages the voice manager runs side by side give every value that each chain
// gives alone: two to eight chains, lanes with their own bands (one with none), drives (one of
// 0), cutoffs and EQ envelopes (steady, moving, and a NaN value), every state-variable type.
// More than four chains run once in the AVX vector (where the processor has it) and once as
// two groups of four, as on a processor without it.
TEST(AEMixerChains, ChainsSideBySideMatchEachChainAlone) {
    constexpr int32_t kBatches = 48;
    // Four chains or fewer never run wider.
    const struct {
        int32_t count;
        bool wide;
    } kRuns[] = {{2, true}, {3, true}, {4, true}, {5, true}, {8, true}, {5, false}, {8, false}};
    for (const auto& run : kRuns) {
        const int32_t count = run.count;
        // Passing false keeps the loops to groups of four, so that path is also tested on a
        // processor that has AVX.
        MarzelTest::cScopedVectorLoops loops(run.wide);
        for (int32_t type : {0, 1, 2, 3, 4, 20, 21, 22, 23, 24, 25}) {
            SCOPED_TRACE(testing::Message() << count << " chains, type " << type << (run.wide ? "" : ", without AVX"));
            std::vector<cSamplerTestSupplier> sources;
            std::vector<cChainSettings> settings(static_cast<size_t>(count));
            for (int32_t l = 0; l < count; ++l) {
                sources.push_back(stereoNoise(kBatches * 128 - 300 * l, 70 + static_cast<uint32_t>(l)));
                cChainSettings& s = settings[static_cast<size_t>(l)];
                s = everyStageOn(type);
                // Lanes 0, 1 and 4 get drive 0, lanes 2 and 3 get 0.4 and 0.6, so with three or
                // more chains one call mixes driven and undriven lanes.
                s.drive = l == 1 ? 0.0f : 0.2f * static_cast<float>(l % 4);
                s.filterRate = 1 << (1 + (type + l) % 6);
                setFilter(s.filter, type, 0.01f + 0.02f * static_cast<float>(l), 0.3f + 0.05f * static_cast<float>(l));
                for (int32_t b = 0; b < cAEEQParamBuffers::kBands; ++b) {
                    // Lane 2 has no band at all; the others leave out every third band, shifted by
                    // lane, so the set of active bands differs between neighbouring lanes.
                    s.eq.fBandOn[b] = l != 2 && (b + l) % 3 != 0;
                    s.eq.fBaseGain[b] = 3.0f - static_cast<float>(b % 5);
                    s.eq.fParams[b].Setup(Filters::BiQuadFilter::kPeakingDB, 0.004f * static_cast<float>(b + l + 1),
                                          0.5f + 0.1f * static_cast<float>(b), 4.0f);
                }
            }
            // The side-by-side filter call takes a single rate, so lane 0's value counts for all.
            // It is 2 for type 0 and 64 for type 23, and the listed types together cover each
            // power of two in between.
            for (auto& s : settings) s.filterRate = settings[0].filterRate;  // the engine's, one for all
            std::vector<cAEDirectChain> alone(static_cast<size_t>(count)), side(static_cast<size_t>(count));
            for (int32_t l = 0; l < count; ++l)
                for (auto* chain : {&alone[static_cast<size_t>(l)], &side[static_cast<size_t>(l)]}) {
                    chain->Reset(48000.0f);
                    chain->Trigger(&sources[static_cast<size_t>(l)], 1.0 + 0.1 * l, 7 * l, 0.8f, 0.3f);
                }
            cAELaneWorkspace work;
            // The side-by-side path needs its own EQ buffers, because updating the gains rewrites
            // them; sharing them with the chains that run alone would let one path alter the
            // other's state.
            std::vector<cAEEQParamBuffers> sideEQ;
            for (const auto& s : settings) sideEQ.push_back(s.eq);
            for (int32_t batch = 0; batch < kBatches; ++batch) {
                for (int32_t l = 0; l < count; ++l) {
                    float* envelope = settings[static_cast<size_t>(l)].eqEnvelope;
                    // Odd lanes change one envelope step per batch while even lanes stay steady at
                    // 1. This happens before either path renders, so both read the same values.
                    if (l % 2 == 1) envelope[batch % 8] = 0.125f * static_cast<float>((batch + l) % 9);
                    if (l == 3 && batch == 20) envelope[5] = std::numeric_limits<float>::quiet_NaN();
                    // Comes after the moving envelope above, which in batch 21 writes the same
                    // step 5, so the NaN lasts one batch and the step then holds 1.
                    if (l == 3 && batch == 21) envelope[5] = 1.0f;
                }
                cAEDirectChain* chains[8];
                cAEEQParamBuffers* eqs[8];
                const float* envelopes[8];
                const cAEFilterParamBuffers* params[8];
                float drives[8];
                std::vector<float> expected(static_cast<size_t>(64 * count)), got(expected.size());
                for (int32_t l = 0; l < count; ++l) {
                    cChainSettings& s = settings[static_cast<size_t>(l)];
                    ASSERT_TRUE(renderClose(alone[static_cast<size_t>(l)], s, &expected[static_cast<size_t>(64 * l)], 0.8f,
                                            0.3f));
                    cAEDirectChain& chain = side[static_cast<size_t>(l)];
                    // From here the work of one RenderMix call is split up: StartMix on each
                    // chain, then the EQ and the drive with its filter across all lanes, then
                    // FinishMix on each chain. The order matters, as each stage works on what the
                    // previous one left in the chains.
                    ASSERT_TRUE(chain.StartMix(1.0, kUnityPitch, true, 0.8f, 0.3f));
                    chains[l] = &chain;
                    eqs[l] = &sideEQ[static_cast<size_t>(l)];
                    envelopes[l] = s.eqEnvelope;
                    params[l] = &s.filter;
                    drives[l] = s.drive;
                }
                ASSERT_TRUE(cAEDirectChain::RunEQSideBySide(chains, eqs, envelopes, count, work));
                ASSERT_TRUE(cAEDirectChain::RunFilterSideBySide(chains, params, drives, type, settings[0].filterRate,
                                                                count, work));
                for (int32_t l = 0; l < count; ++l) {
                    const cChainSettings& s = settings[static_cast<size_t>(l)];
                    side[static_cast<size_t>(l)].FinishMix(s.highCut, s.lowCut, s.constantAmp, s.amp.values,
                                                           &got[static_cast<size_t>(64 * l)]);
                }
                // Comparing bits also tells -0 from +0, which == would treat as equal. Two NaNs
                // count as a match whatever their bits, as == would reject them.
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(expected[i]) ||
                                (std::isnan(got[i]) && std::isnan(expected[i])))
                        << "batch " << batch << ", chain " << i / 64 << ", frame " << i % 64;
            }
        }
    }
}

TEST(AEMixerChains, RenderingAllocatesNothing) {
    std::vector<cSamplerTestSupplier> suppliers;
    suppliers.reserve(9);
    for (uint32_t i = 0; i < 9; ++i) suppliers.push_back(stereoNoise(20000, 50 + i));
    cChainSettings settings = everyStageOn(1);
    cAEDirectChain direct;
    direct.Reset(44100.0f);
    cAEOHRoomChain rooms[4];
    for (auto& r : rooms) r.Reset(44100.0f);
    float out[17][64] = {};
    const float ga[4] = {0.7f, 0.1f, 0.1f, 0.7f};
    // Created after the suppliers, chains and settings are built, so their own allocations don't
    // count; from here to the end of the test an allocation is a failure.
    cFailOnAllocation guard;
    // Ten rounds of triggers, each played out to the samples' end (about 285 batches) before
    // the next: every path a voice takes, over every envelope step and trigger offset.
    for (int batch = 0; batch < 4000; ++batch) {
        // A new trigger comes every 400 batches, with offsets batch % 64 that run through 0, 16,
        // 32 and 48. The close chain plays supplier 0, and the four room chains take the pairs
        // 1-2, 3-4, 5-6 and 7-8.
        if (batch % 400 == 0) {
            direct.Trigger(&suppliers[0], 1.1, batch % 64, 1.0f, 0.5f);
            for (size_t k = 0; k < 4; ++k)
                rooms[k].Trigger(&suppliers[2 * k + 1], &suppliers[2 * k + 2], 1.1, batch % 64, ga, ga);
        }
        settings.eqEnvelope[batch % 8] = static_cast<float>(batch % 5) * 0.25f;
        renderClose(direct, settings, out[0]);
        for (size_t k = 0; k < 4; ++k)
            renderRoom(rooms[k], settings, ga, ga, 0.1f, out[4 * k + 1], out[4 * k + 2], out[4 * k + 3],
                       out[4 * k + 4]);
    }
    // Index 5 is the first output of the second room chain. The buffers are never cleared, so this
    // sum holds all 4000 batches and a single NaN or infinity along the way would still show.
    for (float x : out[5]) ASSERT_TRUE(std::isfinite(x));
}

} // namespace
