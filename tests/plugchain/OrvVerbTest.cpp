// Reverb plug: rate bands, tap layouts, coefficient laws and texts, the silence cut,
// decay slopes against the loop gains, stability at many rates, and no allocation.
#include "OrvVerb.h"

#include "AEPlug.h"
#include "AEPlugCreators.h"
#include "AllocationChecker.h"
#include "PlugTestFixture.h"
#include "ScopedLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Run lengths are rounded down to multiples of this, so that a run consists of whole batches.
constexpr int kBatch = 64;
// Indexed by the algorithm number, 0 to 3. The names also become part of test names, so they must
// stay plain letters.
const char* const kNetworkNames[4] = {"ambience", "room", "hall", "plate"};

// The tests fill this by position, as in {1.0f, 0.0f, 1.0f}, so the order decay, damp, diffusion
// must not change.
struct cParams {
    float fDecay = 0.5f;
    float fDamp = 0.5f;
    float fDiffusion = 0.5f;
};

// A running plug: parameters set, reset for the rate, resumed by one silent batch.
std::unique_ptr<OrvVerbPlugIn> makeVerb(int iAlgorithm, float iRate, cParams iParams = {}) {
    auto verb = std::make_unique<OrvVerbPlugIn>(iAlgorithm);
    verb->SetParam(0, static_cast<float>(iAlgorithm));
    verb->SetParam(1, iParams.fDecay);
    verb->SetParam(2, iParams.fDamp);
    verb->SetParam(3, iParams.fDiffusion);
    // The reset comes after the parameters and leaves the plug suspended; the batch below wakes
    // it.
    verb->ResetAudio(iRate, kBatch, true);
    std::vector<float> left(kBatch), right(kBatch);
    // Because the batch is flagged silent, it resumes the plug without running the network, so a
    // test starts with empty delay lines and the silence counter at its limit of 2048.
    bool silent = true;
    verb->Process(kBatch, false, silent, left.data(), right.data());
    return verb;
}

// Slots from record iUpper down to record iLower.
int32_t distance(const OrvVerbPlugIn& iVerb, int iUpper, int iLower) {
    const cOrvTap* taps = iVerb.GetTaps();
    // Positions live in a ring of 65536 slots, and the mask folds a negative difference back into
    // it: from 100 down to 65000 is -64900, which becomes 636.
    return (taps[iUpper].fPosition - taps[iLower].fPosition) & 0xFFFF;
}

// Lengths between neighbouring records, starting at iFirst. With the default stride of 1 the
// segments adjoin, so iCount of them cover iCount + 1 records.
std::vector<int32_t> segments(const OrvVerbPlugIn& iVerb, int iFirst, int iCount, int iStride = 1) {
    std::vector<int32_t> result;
    for (int i = 0; i < iCount; ++i) result.push_back(distance(iVerb, iFirst + i * iStride, iFirst + i * iStride + 1));
    return result;
}

// Runs iFrames of stereo audio through the plug in batches; returns the output.
struct cRun {
    std::vector<float> fLeft, fRight;
    int fCutBatch = -1;  // first batch that the silence cut skipped
};

// An impulse in the left channel, then silence, in 64-frame batches through the fixture's
// runner (which watches allocations and the silent-flag contract).
cRun runImpulse(OrvVerbPlugIn& iVerb, int iFrames, float iAmplitude = 1.0f) {
    // An amplitude of 0 makes this a run on silence, which tests use to hear what is left of an
    // earlier tail.
    PlugTest::cAudio audio = PlugTest::Stereo(PlugTest::Impulse(iFrames, 0, iAmplitude), PlugTest::Silence(iFrames));
    const PlugTest::cRunReport report = PlugTest::RunBatches(iVerb, audio);
    cRun run;
    // Batch 0 holds the impulse, so the search starts at 1. If no batch was skipped, fCutBatch
    // stays -1.
    for (int batch = 1; batch < report.batches && run.fCutBatch < 0; ++batch)
        if (report.silentFlags[batch]) run.fCutBatch = batch;
    run.fLeft = std::move(audio.left);
    run.fRight = std::move(audio.right);
    return run;
}

bool allFinite(const std::vector<float>& iValues) {
    for (float v : iValues)
        if (!std::isfinite(v)) return false;
    return true;
}

// Uniform noise in [-1, 1) from a fixed seed (xorshift: cheap enough for a minute of audio
// in the sanitizer builds).
class cNoise {
public:
    // The seed must not be 0: the shifts and XORs would keep the state at 0 for good.
    explicit cNoise(uint32_t iSeed) : fState(iSeed) {}
    float next() {
        fState ^= fState << 13;
        fState ^= fState >> 17;
        fState ^= fState << 5;
        // The state is read as a signed number and scaled by 2^-31, so 0x40000000 becomes 0.5 and
        // 0x80000000 becomes -1.
        return static_cast<float>(static_cast<int32_t>(fState)) * (1.0f / 2147483648.0f);
    }

private:
    uint32_t fState;
};

// A NaN never wins the comparison in std::max and is skipped here, so a peak test needs a separate
// check for finite values.
float peakOf(const std::vector<float>& iValues) {
    float peak = 0.0f;
    for (float v : iValues) peak = std::max(peak, std::fabs(v));
    return peak;
}

} // namespace

//==== rate bands ====

TEST(OrvVerbRates, HostRatesFoldIntoTheDesignBands) {
    // Host rates up to 66150 run as they are, those up to 132300 at half rate and higher ones at a
    // quarter. 384000 needs one more halving, from 96000 to 48000. Rates that are too low are
    // doubled until they fit: 8000 becomes 32000 and 19199 becomes 38398.
    const struct {
        float host;
        int mode;
        float internal;
    } kCases[] = {{44100, 0, 44100},  {48000, 0, 48000},  {66150, 0, 66150},  {66151, 1, 33075.5f},
                  {88200, 1, 44100},  {96000, 1, 48000},  {132300, 1, 66150}, {176400, 2, 44100},
                  {192000, 2, 48000}, {384000, 2, 48000}, {8000, 0, 32000},   {19199, 0, 38398}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.host);
        auto verb = makeVerb(kOrvRoom, c.host);
        EXPECT_EQ(verb->GetOversamplingMode(), c.mode);
        EXPECT_FLOAT_EQ(verb->GetInternalSampleRate(), c.internal);
    }
}

TEST(OrvVerbRates, RatesThatAreNotPositiveAndFiniteKeepTheLastOne) {
    // The smallest denormal is positive and finite, yet it belongs in this list: it must be
    // refused like the others.
    const float kBad[] = {0.0f, -1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min()};
    for (float rate : kBad) {
        SCOPED_TRACE(rate);
        // Never reset with a valid rate: the construction rate stays.
        OrvVerbPlugIn fresh(kOrvHall);
        // The reset itself must still take effect; only the rate is ignored, and the 44100 set at
        // construction is used for the set-up.
        fresh.ResetAudio(rate, kBatch, true);
        std::vector<float> buffer(kBatch, 0.0f);
        bool silent = true;
        fresh.Process(kBatch, false, silent, buffer.data(), buffer.data());
        EXPECT_FLOAT_EQ(fresh.GetInternalSampleRate(), 44100.0f);

        // While running, the reset goes ahead with the last valid rate and clears the tail.
        auto verb = makeVerb(kOrvHall, 96000.0f);
        runImpulse(*verb, 4 * kBatch);
        // A counter under its limit shows that the network is sounding; without that, the 2048
        // after the second reset would prove nothing.
        ASSERT_LT(verb->GetSilenceCounter(), 2048);
        verb->ResetAudio(rate, kBatch, true);
        // Mode 1 and 48000 both come from the earlier 96000, so the refused rate changed neither
        // the band nor the internal rate.
        EXPECT_EQ(verb->GetOversamplingMode(), 1);
        EXPECT_FLOAT_EQ(verb->GetInternalSampleRate(), 48000.0f);
        EXPECT_EQ(verb->GetSilenceCounter(), 2048);
    }
}

//==== tap layouts ====

TEST(OrvVerbLayout, AmbienceTapsAt44100) {
    auto verb = makeVerb(kOrvAmbience, 44100.0f);
    // The 8128 slots from record 0 to record 18 hold the input; the copy written by record 18
    // fills the next stretch, down to record 37.
    EXPECT_EQ(distance(*verb, 0, 18), 8128);
    EXPECT_EQ(distance(*verb, 0, 37), 16236);
    const std::vector<int32_t> kAllPassSegments = {652, 460, 80,  640, 456, 88,  740, 520, 80,  704, 500, 96,
                                                   884, 628, 104, 852, 604, 112, 620, 436, 72,  608, 432, 84,
                                                   656, 460, 72,  620, 440, 84,  972, 684, 116, 936, 664, 124};
    // Twelve all-pass lines of three segments each, running from record 37 to record 73.
    EXPECT_EQ(segments(*verb, 37, 36), kAllPassSegments);
}

TEST(OrvVerbLayout, AmbienceInputTapsReadTheInputAboutCvOld) {
    // Taps above r18 read what r0 wrote; taps below it (offsets with A) the copy that r18 wrote.
    const float kFactors[36] = {0.02031f, 0.00723f, 0.01571f, 0.03931f, 0.02793f, 0.0412f,  0.06031f, 0.05314f,
                                0.05921f, 0.07131f, 0.06243f, 0.06853f, 0.08331f, 0.07745f, 0.08543f, 0.09831f,
                                0.09269f, 0.1f,     0.01931f, 0.00731f, 0.01511f, 0.03731f, 0.02693f, 0.0422f,
                                0.05831f, 0.05414f, 0.05821f, 0.07231f, 0.06143f, 0.06953f, 0.08531f, 0.07845f,
                                0.08443f, 0.09731f, 0.09369f, 0.099f};
    for (float rate : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(rate);
        auto verb = makeVerb(kOrvAmbience, rate);
        // At 44100, v is about 81269 slots, so the second factor, 0.00723, puts its tap near slot
        // 588.
        const float v = rate * 1.8428364f;
        const int32_t copyAt = distance(*verb, 0, 18);
        EXPECT_NEAR(copyAt, 0.1 * v, 4.0);
        EXPECT_NEAR(distance(*verb, 0, 37), 0.199 * v + 64, 4.0);
        for (int i = 1; i <= 36; ++i) {
            // Record 18 is the point where the copy is written, not one of the input taps, so its
            // factor is left out.
            if (i == 18) continue;
            SCOPED_TRACE(i);
            int32_t age = distance(*verb, 0, i);
            // A tap below record 18 reads a copy that was already copyAt slots old when written.
            // At 44100 tap 19 lies about 9697 slots below record 0; less 8128 that is 1569, or
            // 0.01931 v.
            if (age > copyAt) age -= copyAt;
            EXPECT_NEAR(age, kFactors[i - 1] * v, 5.0);
        }
        const cOrvTap* taps = verb->GetTaps();
        // Record 0 only writes, record 18 reads the old input and writes it again, and a plain
        // input tap such as 5 only reads.
        EXPECT_TRUE(taps[0].fWrite && !taps[0].fRead);
        EXPECT_TRUE(taps[18].fWrite && taps[18].fRead);
        EXPECT_TRUE(taps[5].fRead && !taps[5].fWrite);
        EXPECT_TRUE(taps[73].fRead && taps[73].fWrite);
    }
}

TEST(OrvVerbLayout, RoomTaps) {
    const struct {
        float rate;
        std::vector<int32_t> combs;
    } kCases[] = {
        {44100, {1304, 1888, 1380, 2000, 1460, 2120, 1548, 2244, 1300, 1892, 1376, 2004, 1460, 2124, 1544, 2248}},
        {48000, {1416, 2056, 1500, 2176, 1592, 2308, 1684, 2444, 1416, 2060, 1500, 2180, 1588, 2312, 1684, 2448}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        auto verb = makeVerb(kOrvRoom, c.rate);
        // Sixteen combs lie end to end from record 0 in both layouts; the second case shows how
        // their lengths grow with the rate.
        EXPECT_EQ(segments(*verb, 0, 16), c.combs);
    }
    auto verb = makeVerb(kOrvRoom, 44100.0f);
    const int32_t kEarly[16] = {460, 428, 660, 688, 892, 1144, 1440, 1568, 460, 428, 664, 684, 896, 1136, 1444, 1568};
    // The early reflection for comb i is record 25 + i, inside the delay line that starts at
    // record i, so it is measured from that record.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(distance(*verb, i, 25 + i), kEarly[i]) << "early reflection " << i;
    // Two diffuser chains of four segments, one per output side. The lengths return in the test
    // without diffusion, where the chains act as plain delays.
    EXPECT_EQ(segments(*verb, 16, 8), (std::vector<int32_t>{392, 148, 288, 112, 376, 164, 292, 104}));
}

TEST(OrvVerbLayout, HallTaps) {
    const struct {
        float rate;
        std::vector<int32_t> combs;
    } kCases[] = {{44100, {2160, 1924, 1764, 1716, 1620, 2192, 2068, 1952, 1844, 1740,
                           2132, 1896, 1740, 1692, 1596, 2160, 2040, 1924, 1816, 1716}},
                  {48000, {2352, 2096, 1920, 1868, 1764, 2388, 2252, 2128, 2008, 1896,
                           2320, 2064, 1896, 1840, 1736, 2352, 2220, 2096, 1980, 1868}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        auto verb = makeVerb(kOrvHall, c.rate);
        // The hall has twenty combs in place of the room's sixteen, again end to end from record
        // 0.
        EXPECT_EQ(segments(*verb, 0, 20), c.combs);
    }
    auto verb = makeVerb(kOrvHall, 44100.0f);
    const int32_t kEarly[20] = {1796, 1464, 936, 944, 848, 2040, 1644, 816, 856, 600,
                                1796, 1452, 944, 932, 836, 2040, 1644, 816, 860, 600};
    // Here the early reflection of comb i is record 27 + i; the two halves of the list nearly
    // repeat each other, one half per side.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(distance(*verb, i, 27 + i), kEarly[i]) << "early reflection " << i;
    // The hall has three diffuser segments per side: 716, 280 and 556, then 744, 244 and 540.
    EXPECT_EQ(segments(*verb, 20, 6), (std::vector<int32_t>{716, 280, 556, 744, 244, 540}));
}

TEST(OrvVerbLayout, PlateTaps) {
    auto verb = makeVerb(kOrvPlate, 44100.0f);
    EXPECT_EQ(segments(*verb, 0, 6), (std::vector<int32_t>{48, 72, 120, 52, 72, 116}));
    EXPECT_EQ(distance(*verb, 6, 7), 880);    // tank line 0: long segment
    EXPECT_EQ(distance(*verb, 7, 8), 28);     // and its all-pass
    EXPECT_EQ(distance(*verb, 52, 53), 1200); // tank line 23
    EXPECT_EQ(distance(*verb, 53, 54), 28);
    EXPECT_EQ(distance(*verb, 62, 63), 316);  // first tap below each input copy
    EXPECT_EQ(distance(*verb, 71, 72), 316);
    EXPECT_EQ(distance(*verb, 67, 68), 4);
    const cOrvTap* taps = verb->GetTaps();
    EXPECT_TRUE(taps[0].fWrite && !taps[0].fRead);
    EXPECT_TRUE(taps[30].fWrite && taps[30].fRead);
    EXPECT_TRUE(taps[65].fRead && !taps[65].fWrite);
}

TEST(OrvVerbLayout, PlateSpanFitsItsRingAtEveryDesignRate) {
    // The plate's layout outgrows 32768 slots above about 51.5 kHz; it runs in the full ring.
    const struct {
        float rate;
        int32_t span;
    } kCases[] = {{44100, 27976}, {55000, 34903}, {66150, 41989}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        auto verb = makeVerb(kOrvPlate, c.rate);
        // The lengths are summed one at a time because a single distance over the whole layout
        // would wrap at 65536 and hide an overlap.
        int32_t span = 0;
        for (int i = 0; i < 80; ++i) {
            const int32_t segment = distance(*verb, i, i + 1);
            // Since distances wrap, a record lying above its predecessor would show up as a length
            // near 65536; the limit of 4096 catches that.
            EXPECT_LT(segment, 4096) << "record " << i;  // every record lies below the one before
            span += segment;
        }
        EXPECT_NEAR(span, c.span, 4);
        EXPECT_LT(span, 65536);
    }
}

//==== coefficient laws and texts ====

TEST(OrvVerbLaws, DecayCoefficients) {
    const struct {
        int algorithm;
        float decay, expected;
    } kCases[] = {{kOrvRoom, 0, 0.548f},  {kOrvRoom, 0.5f, 0.821f},  {kOrvRoom, 1, 0.971f},
                  {kOrvHall, 0, 0.529f},  {kOrvHall, 0.5f, 0.818f},  {kOrvHall, 1, 0.979f},
                  {kOrvPlate, 0, 0.802f}, {kOrvPlate, 0.5f, 0.929f}, {kOrvPlate, 1, 0.988f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(kNetworkNames[c.algorithm]) + " " + std::to_string(c.decay));
        // Through the set-up ...
        auto verb = makeVerb(c.algorithm, 48000.0f, {c.decay, 0.5f, 0.5f});
        EXPECT_NEAR(verb->GetDecayCoefficient(), c.expected, 0.0006);
        const float fromSetUp = verb->GetDecayCoefficient();
        // ... and through a later change, at any rate: the loop gain does not scale with it.
        auto other = makeVerb(c.algorithm, 96000.0f, {0.25f, 0.5f, 0.5f});
        // This plug starts at decay 0.25, so the call is a real change, and at twice the host rate
        // it must still reach the value found by the set-up.
        other->SetParam(1, c.decay);
        EXPECT_NEAR(other->GetDecayCoefficient(), fromSetUp, 1e-6 * fromSetUp);
    }
}

// The hall's loop gain is worked out in single precision, step by step as its law is
// written; the set-up and a later Decay change give the same bits.
TEST(OrvVerbLaws, HallLoopGainInSinglePrecisionFromSetUpAndChangeAlike) {
    // At decay 0, f is 1 / 1.0205 and the gain about 0.529; at decay 1 it is about 0.979. The
    // factor 31.34 enlarges any rounding in the logarithm, so the order of the steps and the float
    // type are part of the law.
    auto law = [](float iDecay) {
        const float f = std::exp(0.019606479f * std::sqrt(iDecay)) / 1.0205f;
        return std::exp(std::log(f) * 31.341452f);
    };
    EXPECT_FLOAT_EQ(law(0.5f), 0.817515612f);  // in double precision it would be 0.817512691
    // One plug goes through all 65 steps, which shows that a gain depends only on the new decay
    // and not on the one before it.
    auto changed = makeVerb(kOrvHall, 44100.0f, {0.9f, 0.5f, 0.5f});
    for (int step = 0; step <= 64; ++step) {
        const float decay = static_cast<float>(step) / 64.0f;
        SCOPED_TRACE(decay);
        auto setUp = makeVerb(kOrvHall, 44100.0f, {decay, 0.5f, 0.5f});
        // The comparison is exact, so reordering the formula or moving it to double precision in
        // the plug would fail here.
        EXPECT_EQ(setUp->GetDecayCoefficient(), law(decay));
        changed->SetParam(1, decay);
        EXPECT_EQ(changed->GetDecayCoefficient(), law(decay));
    }
}

TEST(OrvVerbLaws, DampingAndDiffusionCoefficients) {
    for (int algorithm : {kOrvRoom, kOrvHall, kOrvPlate}) {
        SCOPED_TRACE(kNetworkNames[algorithm]);
        auto verb = makeVerb(algorithm, 48000.0f, {0.5f, 0.0f, 1.0f});
        // Damp 0 gives a coefficient of 1, which means no damping in the loops.
        EXPECT_FLOAT_EQ(verb->GetDampingCoefficient(), 1.0f);
        verb->SetParam(2, 1.0f);
        // The exponent follows the internal rate, so the damping sounds alike at other rates: Damp
        // 1 gives 0.2 at 44100 and about 0.1735 at 48000.
        EXPECT_NEAR(verb->GetDampingCoefficient(), std::pow(0.2, 48000.0 / 44100.0), 1e-6);
        // Entry 0 only fills the ambience's place, since the loop starts at the room. With
        // Diffusion at 1 the coefficient equals the network's scale.
        const float kDiffusionScale[4] = {0, 0.7f, 0.63f, 0.42f};
        EXPECT_NEAR(verb->GetDiffusionCoefficient(), kDiffusionScale[algorithm], 1e-6);
        verb->SetParam(3, 0.0f);
        EXPECT_EQ(verb->GetDiffusionCoefficient(), 0.0f);
    }
    auto room44 = makeVerb(kOrvRoom, 44100.0f, {0.5f, 1.0f, 0.5f});
    EXPECT_NEAR(room44->GetDampingCoefficient(), 0.2f, 1e-6);
}

TEST(OrvVerbLaws, AmbienceGainsAndDamping) {
    auto verb = makeVerb(kOrvAmbience, 44100.0f, {1.0f, 0.0f, 0.5f});
    for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(verb->GetOutputGain(j), 0.2f) << j;  // after a set-up
    for (int j = 0; j < 12; ++j) EXPECT_FLOAT_EQ(verb->GetAmbienceDamping(j), 1.0f) << j;
    verb->SetParam(1, 0.0f);  // a later Decay change uses the 0.3 scale
    // At Decay 0 the gain halves from line to line: 0.3, 0.15, 0.075 and so on. At Decay 1 above,
    // the six gains were equal.
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(verb->GetOutputGain(j), 0.3 * std::pow(0.5, j), 1e-6) << j;
    verb->SetParam(2, 1.0f);
    // q is about 0.7745. Line j gets q^(j + 1), so later lines are darker, from 0.7745 down to
    // about 0.216 at j = 5.
    const double q = std::pow(0.5, 1.8428364 / 5.0);
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(verb->GetAmbienceDamping(j), std::pow(q, j + 1), 1e-6) << j;
        // The twelve coefficients are two groups of six with the same values, compared exactly.
        EXPECT_EQ(verb->GetAmbienceDamping(j), verb->GetAmbienceDamping(j + 6)) << j;
    }
}

TEST(OrvVerbLaws, ParameterValuesAreClampedAndNaNFallsBackToTheDefault) {
    OrvVerbPlugIn verb(kOrvRoom);
    const struct {
        float value, stored;
    } kCases[] = {{-1.0f, 0.0f},
                  {2.0f, 1.0f},
                  {0.25f, 0.25f},
                  {std::numeric_limits<float>::infinity(), 1.0f},
                  {-std::numeric_limits<float>::infinity(), 0.0f},
                  {std::numeric_limits<float>::quiet_NaN(), 0.5f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        for (int index = 1; index <= 3; ++index) {
            verb.SetParam(index, c.value);
            // getParameter counts from 0 at Decay, while SetParam has Algorithm at 0; hence the
            // index - 1. NaN becomes 0.5, the default, while the infinities are clamped like large
            // numbers.
            EXPECT_EQ(verb.getParameter(index - 1), c.stored);
        }
    }
    // Indices outside the three stored parameters read as 0 on either side.
    EXPECT_EQ(verb.getParameter(3), 0.0f);
    EXPECT_EQ(verb.getParameter(-1), 0.0f);
}

TEST(OrvVerbTexts, PlugFaceNamesAndTexts) {
    OrvVerbPlugIn verb(kOrvPlate);
    EXPECT_EQ(verb.FindParam("Algorithm"), 0);
    EXPECT_EQ(verb.FindParam("Decay"), 1);
    EXPECT_EQ(verb.FindParam("Damp"), 2);
    EXPECT_EQ(verb.FindParam("Diffusion"), 3);
    EXPECT_EQ(verb.FindParam("decay"), -1);
    EXPECT_EQ(verb.FindParam("gain"), -1);
    // The markers -7 and 7 must survive: this plug reports no range.
    float lo = -7.0f, hi = 7.0f;
    verb.GetParamRange(1, lo, hi);
    EXPECT_EQ(lo, -7.0f);
    EXPECT_EQ(hi, 7.0f);
    float value = 3.0f;
    EXPECT_FALSE(verb.ConvertParamTextToValue(1, "0.5", value));
    // A refused conversion must also leave the caller's value alone.
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(verb.GetLatency(), 0);
    EXPECT_EQ(verb.GetFeedbackCount(), 0);
    EXPECT_EQ(verb.GetFeedback(0), 0.0f);
    EXPECT_EQ(verb.getGR(), 1.0f);

    char name[OrvVerbPlugIn::kTextSize] = "untouched";
    // Only indices 0 to 2 have names here; index 3 must not touch the buffer.
    verb.getParameterName(3, name);
    EXPECT_STREQ(name, "untouched");
    verb.getParameterName(2, name);
    EXPECT_STREQ(name, "Diffusion");

    std::string text = "x";
    EXPECT_TRUE(verb.ConvertParamValueToText(2, 0.5f, text));
    EXPECT_EQ(text, "50");
    // Damp and Diffusion print as whole percentages, so 0.123 loses its fraction and becomes 12.
    EXPECT_TRUE(verb.ConvertParamValueToText(3, 0.123f, text));
    EXPECT_EQ(text, "12");
    // The conversion succeeds with an empty text for Algorithm, so a caller cannot take the return
    // value as a sign that there is something to show.
    EXPECT_TRUE(verb.ConvertParamValueToText(0, 2.0f, text));
    EXPECT_EQ(text, "");
}

TEST(OrvVerbTexts, DecayTextsAtBothEnds) {
    const struct {
        int algorithm;
        const char *atZero, *atOne;
    } kCases[] = {{kOrvAmbience, "0.250", "1.000"},
                  {kOrvRoom, "0.500", "10.000"},
                  {kOrvHall, "0.750", "15.000"},
                  {kOrvPlate, "0.500", "30.000"},
                  {7, "", ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.algorithm);
        OrvVerbPlugIn verb(c.algorithm);
        std::string text;
        verb.ConvertParamValueToText(1, 0.0f, text);
        EXPECT_EQ(text, c.atZero);
        verb.ConvertParamValueToText(1, 1.0f, text);
        EXPECT_EQ(text, c.atOne);
    }
}

TEST(OrvVerbTexts, ValueFromTextAtAndBeyondItsEnds) {
    // Index 0 reads a decay time and indices 1 and 2 a percentage. Decay follows a geometric
    // scale: for the ambience 0.5 lies halfway between 0.25 and 1 and gives 0.5. Values past an
    // end are clamped, and text that is no number gives 0.
    const struct {
        int algorithm;
        int index;
        const char* text;
        float expected;
    } kCases[] = {
        {kOrvAmbience, 0, "0.25", 0.0f}, {kOrvAmbience, 0, "0.1", 0.0f},  {kOrvAmbience, 0, "1", 1.0f},
        {kOrvAmbience, 0, "9", 1.0f},    {kOrvAmbience, 0, "0.5", 0.5f},  {kOrvRoom, 0, "0.5", 0.0f},
        {kOrvRoom, 0, "-3", 0.0f},       {kOrvRoom, 0, "10", 1.0f},       {kOrvRoom, 0, "1e9", 1.0f},
        {kOrvHall, 0, "0.75", 0.0f},     {kOrvHall, 0, "15", 1.0f},       {kOrvHall, 0, "99", 1.0f},
        {kOrvPlate, 0, "0.5", 0.0f},     {kOrvPlate, 0, "30", 1.0f},      {kOrvPlate, 0, "31", 1.0f},
        {5, 0, "3", 0.0f},               {kOrvRoom, 1, "-5", 0.0f},       {kOrvRoom, 1, "50", 0.5f},
        {kOrvRoom, 2, "100", 1.0f},      {kOrvRoom, 2, "250", 1.0f},      {kOrvRoom, 1, "abc", 0.0f},
        {kOrvRoom, 1, "nan", 0.0f},      {kOrvRoom, 3, "50", 0.0f},       {kOrvRoom, -1, "50", 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " index " + std::to_string(c.index));
        OrvVerbPlugIn verb(c.algorithm);
        EXPECT_NEAR(verb.getParameterValueFromText(c.index, c.text), c.expected, 1e-6);
    }
    // Each Decay text reads back as the value that printed it.
    for (int algorithm = 0; algorithm < 4; ++algorithm) {
        OrvVerbPlugIn verb(algorithm);
        for (float decay : {0.1f, 0.5f, 0.9f}) {
            std::string text;
            verb.ConvertParamValueToText(1, decay, text);
            // The text carries three decimals, so the value read back can differ slightly from the
            // one printed; the tolerance allows for that.
            EXPECT_NEAR(verb.getParameterValueFromText(0, text.c_str()), decay, 2e-3) << text;
        }
    }
}

TEST(OrvVerbTexts, LongTextsAreCut) {
    OrvVerbPlugIn verb(kOrvRoom);
    std::string longText(600, '0');
    longText[0] = '0';
    longText[1] = '.';
    longText[2] = '5';  // then zeros far beyond the copy
    // The text reads as 0.5 percent, hence 0.005; cutting off the trailing zeros must not alter
    // it.
    EXPECT_NEAR(verb.getParameterValueFromText(1, longText.c_str()), 0.005f, 1e-7);
    std::string digits = "1" + std::string(299, '0');
    // The full text is a 1 with 299 zeros; 255 characters keep 254 of them, hence 1e254.
    EXPECT_DOUBLE_EQ(getNumber(digits.data()), 1e254);  // reads only the first 255 characters
    // The cut is made by writing a terminator into the caller's own buffer, so getNumber needs
    // writable text and may shorten it.
    EXPECT_EQ(digits[255], '\0');
    EXPECT_EQ(getNumber(nullptr), -1.0);
    char small[] = "12.5";
    EXPECT_EQ(getNumber(small), 12.5);
    // Under a locale with a decimal comma, plain C parsing would stop at the point and return 12;
    // the result must not depend on the locale.
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);  // as a host may set it
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    EXPECT_EQ(getNumber(small), 12.5);
}

TEST(OrvVerbTexts, Float2String2IsBoundedByItsBuffer) {
    char text[8];
    float2string2(3.14159f, 3, text, sizeof(text));
    EXPECT_STREQ(text, "3.142");
    float2string2(123456789.0f, 3, text, sizeof(text));
    // Eight bytes hold seven characters and the terminator, so the rest of the number is dropped.
    EXPECT_STREQ(text, "1234567");
    // A negative number of decimals acts as zero; 2.5 then prints as 2, since the tie goes to the
    // even digit.
    float2string2(2.5f, -4, text, sizeof(text));
    EXPECT_STREQ(text, "2");
}

//==== behaviour ====

TEST(OrvVerbBehaviour, SilentInputAfterAResetCostsNothing) {
    for (int algorithm = 0; algorithm < 4; ++algorithm) {
        SCOPED_TRACE(kNetworkNames[algorithm]);
        // Built without makeVerb, because that helper already wakes the plug and the suspended
        // state could not be seen.
        OrvVerbPlugIn verb(algorithm);
        verb.ResetAudio(44100.0f, kBatch, true);
        EXPECT_TRUE(verb.IsSuspended());
        std::vector<float> left(kBatch, 0.0f), right(kBatch, 0.0f);
        left[3] = 0.5f;  // a marker the plug would overwrite if it processed
        bool silent = true;
        verb.Process(kBatch, false, silent, left.data(), right.data());
        EXPECT_TRUE(silent);
        EXPECT_FALSE(verb.IsSuspended());
        EXPECT_EQ(left[3], 0.5f);
        // A reset sets the counter to its limit, so the plug counts as silent until a sound
        // arrives.
        EXPECT_EQ(verb.GetSilenceCounter(), 2048);

        silent = false;  // the first sound starts the network
        // The flag is now false, so the network runs and replaces the marker with its own output,
        // in which the dry input does not appear.
        verb.Process(kBatch, false, silent, left.data(), right.data());
        EXPECT_FALSE(silent);
        EXPECT_NE(left[3], 0.5f);
        EXPECT_LT(verb.GetSilenceCounter(), 2048);
    }
}

TEST(OrvVerbBehaviour, TailStopsAfter2048QuietSamples) {
    for (int algorithm = 0; algorithm < 4; ++algorithm) {
        SCOPED_TRACE(kNetworkNames[algorithm]);
        auto verb = makeVerb(algorithm, 44100.0f, {0.3f, 0.5f, 0.5f});
        const cRun run = runImpulse(*verb, 44100 * 8);
        ASSERT_GT(run.fCutBatch, 1);
        const int cutAt = run.fCutBatch * kBatch;
        // The processed part ended with 2048 quiet samples, and the one before them was not quiet.
        int quiet = 0;
        // Walks back from the cut over the output that was processed, counting samples whose two
        // channels together stay under 1e-7.
        for (int i = cutAt - 1; i >= 0 && std::fabs(run.fLeft[i]) + std::fabs(run.fRight[i]) < 1e-7f; --i) ++quiet;
        EXPECT_GE(quiet, 2048);
        // The cut takes effect only at a batch border, so up to one batch less one sample may be
        // added to the 2048.
        EXPECT_LT(quiet, 2048 + kBatch);
        // A skipped batch is not written at all; its exact zeros are the silent input itself.
        for (int i = cutAt; i < cutAt + kBatch; ++i) EXPECT_EQ(run.fLeft[i], 0.0f);
    }
}

TEST(OrvVerbBehaviour, AnIsolatedImpulseIsNotCutBeforeItsFirstReflection) {
    // At 192 kHz the ambience's nearest tap lies more than 2048 host samples after its input,
    // and so does the hall's first reflection without diffusion at any rate.
    const struct {
        int algorithm;
        float rate;
        float diffusion;
    } kCases[] = {{kOrvAmbience, 192000, 0.5f}, {kOrvHall, 192000, 0.5f}, {kOrvHall, 44100, 0.0f},
                  {kOrvRoom, 66150, 0.0f},       {kOrvPlate, 192000, 0.5f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(kNetworkNames[c.algorithm]) + " " + std::to_string(c.rate));
        auto verb = makeVerb(c.algorithm, c.rate, {0.5f, 0.5f, c.diffusion});
        // One second, rounded to whole batches. Without diffusion the hall at 44100 first sounds
        // after 2152 samples, so counting 2048 quiet outputs from the impulse would cut it off too
        // early.
        const cRun run = runImpulse(*verb, static_cast<int>(c.rate) / kBatch * kBatch);
        EXPECT_GT(peakOf(run.fLeft), 1e-3f);
        EXPECT_GT(peakOf(run.fRight), 1e-3f);
    }
}

TEST(OrvVerbBehaviour, AlgorithmParameterIsTruncated) {
    auto verb = makeVerb(kOrvRoom, 44100.0f);
    runImpulse(*verb, 4 * kBatch);
    verb->SetParam(0, 2.7f);
    EXPECT_EQ(verb->GetAlgorithm(), kOrvHall);
    // No batch runs between the change and this check, so SetParam itself must rebuild the layout.
    // 2160 is the hall's first comb at 44100.
    EXPECT_EQ(distance(*verb, 0, 1), 2160);  // the hall's layout, set up at once
    verb->SetParam(0, -0.9f);                // truncates to 0: the ambience
    EXPECT_EQ(verb->GetAlgorithm(), kOrvAmbience);
    // NaN is ignored and leaves the current algorithm, unlike infinity below, which ends up
    // outside the four networks.
    verb->SetParam(0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(verb->GetAlgorithm(), kOrvAmbience);
    verb->SetParam(0, std::numeric_limits<float>::infinity());
    EXPECT_GT(verb->GetAlgorithm(), 3);
}

TEST(OrvVerbBehaviour, AlgorithmChangeClearsTheTailButTheSameOneKeepsIt) {
    auto verb = makeVerb(kOrvHall, 44100.0f);
    std::vector<float> left(kBatch, 0.0f), right(kBatch, 0.0f);
    left[0] = 1.0f;
    bool silent = false;
    verb->Process(kBatch, false, silent, left.data(), right.data());
    verb->SetParam(0, 2.0f);  // the same network: nothing changes
    // Silent input, so whatever is heard comes from the impulse sent before the parameter was set
    // again.
    const cRun same = runImpulse(*verb, 4096, 0.0f);
    EXPECT_GT(peakOf(same.fLeft), 0.01f);

    auto other = makeVerb(kOrvHall, 44100.0f);
    std::fill(left.begin(), left.end(), 0.0f);
    left[0] = 1.0f;
    silent = false;
    other->Process(kBatch, false, silent, left.data(), right.data());
    // Going to the room and back to the hall ends with the same settings but empty delay lines;
    // the output must then be exactly 0.
    other->SetParam(0, 1.0f);
    other->SetParam(0, 2.0f);
    const cRun cleared = runImpulse(*other, 4096, 0.0f);
    EXPECT_EQ(peakOf(cleared.fLeft), 0.0f);
}

TEST(OrvVerbBehaviour, AlgorithmOutsideTheNetworksPassesTheBlockInEveryMode) {
    // The three rates cover the direct, half-rate and quarter-rate paths; none of them may filter
    // or delay the block when there is no network to run.
    for (float rate : {44100.0f, 96000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        auto verb = makeVerb(9, rate);
        std::vector<float> left(kBatch), right(kBatch);
        // The ramps differ in sign and slope, so swapped channels or a shifted block would be
        // noticed.
        for (int i = 0; i < kBatch; ++i) left[i] = 0.01f * i, right[i] = -0.02f * i;
        const auto leftIn = left, rightIn = right;
        bool silent = false;
        verb->Process(kBatch, false, silent, left.data(), right.data());
        EXPECT_EQ(left, leftIn);
        EXPECT_EQ(right, rightIn);
    }
}

TEST(OrvVerbBehaviour, PlateWithTwoSamplesLeavesTheBuffers) {
    auto verb = makeVerb(kOrvPlate, 44100.0f);
    float left[2] = {0.25f, -0.5f}, right[2] = {0.75f, 1.0f};
    float* io[2] = {left, right};
    // Called directly with two samples and the same buffers as input and output; the plate must
    // leave so short a block unchanged.
    verb->processReplacing(io, io, 2);
    EXPECT_EQ(left[0], 0.25f);
    EXPECT_EQ(left[1], -0.5f);
    EXPECT_EQ(right[0], 0.75f);
    EXPECT_EQ(right[1], 1.0f);
}

TEST(OrvVerbBehaviour, WithoutDiffusionTheDiffusersAreDelays) {
    // An impulse reaches the output first through the nearest early-reflection tap (delay
    // minus its sub-offset), then the three or four diffuser segments.
    const struct {
        int algorithm;
        int side;
        int firstSample;
        float value;
    } kCases[] = {{kOrvHall, 0, 600 + 716 + 280 + 556, 0.1f},
                  {kOrvHall, 1, 600 + 744 + 244 + 540, 0.1f},
                  {kOrvRoom, 0, 427 + 392 + 148 + 288 + 112, 1.0f / 6.0f},
                  {kOrvRoom, 1, 427 + 376 + 164 + 292 + 104, 1.0f / 6.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(kNetworkNames[c.algorithm]) + " side " + std::to_string(c.side));
        auto verb = makeVerb(c.algorithm, 44100.0f, {0.5f, 0.5f, 0.0f});
        const cRun run = runImpulse(*verb, 4096);
        const std::vector<float>& out = c.side == 0 ? run.fLeft : run.fRight;
        // Zero is required exactly: with a diffusion coefficient of 0 nothing may leak straight
        // through the diffusers.
        for (int i = 0; i < c.firstSample; ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
        EXPECT_NEAR(out[c.firstSample], c.value, 1e-6);
    }
}

TEST(OrvVerbBehaviour, AmbienceIsSilentBeforeItsShortestTap) {
    // Line 0 reads its nearest tap (588 slots below r0) at sub-offset 2.
    auto verb = makeVerb(kOrvAmbience, 44100.0f);
    const cRun run = runImpulse(*verb, 44100);
    // The first sound is due at 588 - 2 = 586. Both sides must be exactly 0 before it, but only
    // the left is required to begin there.
    for (int i = 0; i < 586; ++i) {
        ASSERT_EQ(run.fLeft[i], 0.0f) << i;
        ASSERT_EQ(run.fRight[i], 0.0f) << i;
    }
    EXPECT_NE(run.fLeft[586], 0.0f);
    // No feedback: the tail ends once the longest path has passed (about 0.2 v + 64 slots
    // for the last all-pass line, plus its all-pass recirculation).
    EXPECT_GT(run.fCutBatch, 0);
    EXPECT_LT(run.fCutBatch * kBatch, 44100);
}

TEST(OrvVerbBehaviour, MonoCallLeavesTheRightOutput) {
    auto stereo = makeVerb(kOrvRoom, 44100.0f);
    auto mono = makeVerb(kOrvRoom, 44100.0f);
    std::vector<float> left(kBatch * 40, 0.0f), right(kBatch * 40, 0.0f), buffer(kBatch * 40, 0.0f);
    left[0] = right[0] = buffer[0] = 0.5f;
    for (int at = 0; at < kBatch * 40; at += kBatch) {
        bool silent = false, silentMono = false;
        stereo->Process(kBatch, false, silent, left.data() + at, right.data() + at);
        // A mono call passes one buffer for both sides, so the right result is the one that
        // remains in it. The stereo plug gets equal channels, which makes its right side the
        // reference.
        mono->Process(kBatch, false, silentMono, buffer.data() + at, buffer.data() + at);
    }
    EXPECT_EQ(buffer, right);
    EXPECT_GT(peakOf(buffer), 0.0f);
}

TEST(OrvVerbBehaviour, LongCallsRunInSlicesOf64) {
    for (float rate : {44100.0f, 96000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        auto sliced = makeVerb(kOrvPlate, rate);
        auto whole = makeVerb(kOrvPlate, rate);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::vector<float> left(1024), right(1024);
        for (int i = 0; i < 1024; ++i) left[i] = noise(random), right[i] = noise(random);
        auto left2 = left, right2 = right;
        bool silent = false;
        // One call of 1024 frames must match sixteen calls of 64 bit for bit, in each of the three
        // rate modes, so results do not depend on how a host divides its blocks.
        whole->Process(1024, false, silent, left.data(), right.data());
        for (int at = 0; at < 1024; at += kBatch) {
            silent = false;
            sliced->Process(kBatch, false, silent, left2.data() + at, right2.data() + at);
        }
        EXPECT_EQ(left, left2);
        EXPECT_EQ(right, right2);
    }
}

TEST(OrvVerbBehaviour, BypassLeavesTheAudioAndLeavingItClearsTheTail) {
    auto verb = makeVerb(kOrvHall, 44100.0f);
    runImpulse(*verb, 8 * kBatch);
    std::vector<float> left(kBatch, 0.3f), right(kBatch, -0.3f);
    bool silent = false;
    verb->Process(kBatch, true, silent, left.data(), right.data());
    EXPECT_EQ(left, std::vector<float>(kBatch, 0.3f));
    // The bypassed block still carries sound, so the flag must not turn silent even though the
    // plug suspends itself.
    EXPECT_FALSE(silent);
    EXPECT_TRUE(verb->IsSuspended());
    // The first batch of this run wakes the plug again, and waking must empty the delay lines:
    // silence in has to give exact silence out.
    const cRun after = runImpulse(*verb, 4096, 0.0f);
    EXPECT_EQ(peakOf(after.fLeft), 0.0f);
}

//==== decay slopes ====

namespace {

// Slope in dB per second of the energy decay curve (backward-integrated energy) between
// -5 and -20 dB.
double decaySlope(const cRun& iRun, double iRate) {
    const size_t n = iRun.fLeft.size();
    std::vector<double> curve(n + 1, 0.0);
    // Going backwards, each entry is the energy from that sample to the end. This curve never
    // rises, so a line fits it far better than the raw, jagged squares.
    for (size_t i = n; i-- > 0;)
        curve[i] = curve[i + 1] + double(iRun.fLeft[i]) * iRun.fLeft[i] + double(iRun.fRight[i]) * iRun.fRight[i];
    double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
    // Each 16th point is enough for the fit. Where the remaining energy is 0 the level is minus
    // infinity, and the range test drops it.
    for (size_t i = 0; i < n; i += 16) {
        const double level = 10.0 * std::log10(curve[i] / curve[0]);
        if (level > -5.0 || level < -20.0) continue;
        const double t = i / iRate;
        sx += t, sy += level, sxx += t * t, sxy += t * level, count += 1;
    }
    // The least-squares slope of level over time, which is negative for a decay. At least two
    // points must lie in the range, or the divisor is 0.
    return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

// The shortest and longest feedback loops of a network, in samples at the internal rate.
std::pair<int, int> loopRange(const OrvVerbPlugIn& iVerb) {
    int shortest = 1 << 30, longest = 0;
    auto consider = [&](int length) { shortest = std::min(shortest, length), longest = std::max(longest, length); };
    // A comb is read a few samples before its end, in a pattern that repeats every four combs, so
    // its real loop is shorter: the room's second comb has 1888 - 3 = 1885 samples.
    const int kCombSubOffsets[4] = {0, 3, 1, 2};
    if (iVerb.GetAlgorithm() == kOrvPlate) {
        // A tank line spans two records, its long segment and its all-pass, so the loop is
        // measured from its own start to that of the next line.
        for (int i = 0; i < 24; ++i) consider(distance(iVerb, 6 + 2 * i, 8 + 2 * i));
    } else {
        const int combs = iVerb.GetAlgorithm() == kOrvRoom ? 16 : 20;
        for (int i = 0; i < combs; ++i) consider(distance(iVerb, i, i + 1) - kCombSubOffsets[i % 4]);
    }
    return {shortest, longest};
}

} // namespace

class OrvVerbDecay : public ::testing::TestWithParam<int> {};

TEST_P(OrvVerbDecay, SlopeLiesBetweenTheLoopsAndHoldsAcrossRates) {
    const int algorithm = GetParam();
    for (float decay : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(decay);
        double slopeAt44 = 0.0;
        for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
            SCOPED_TRACE(rate);
            // Damp 0 sets the damping coefficient to 1, so the loop gain is the only loss and the
            // limits below hold.
            auto verb = makeVerb(algorithm, rate, {decay, 0.0f, 0.5f});
            const auto [shortest, longest] = loopRange(*verb);
            const double loopDb = 20.0 * std::log10(verb->GetDecayCoefficient());
            const double internal = verb->GetInternalSampleRate();
            // A short loop passes the gain more often and decays faster. For the room at Decay 0.5
            // and 44100, 0.821 is -1.71 dB per pass: about -58 dB/s for 1300 samples and -34 dB/s
            // for 2246. The whole network must lie between the two.
            const double fastest = loopDb / shortest * internal, slowest = loopDb / longest * internal;
            // Long enough for the slowest loop to fall 45 dB, plus 0.3 s. The fit stops at -20 dB,
            // so the missing end of the tail hardly bends the curve.
            const int frames = static_cast<int>((45.0 / -slowest + 0.3) * rate) / kBatch * kBatch;
            const double slope = decaySlope(runImpulse(*verb, frames), rate);
            EXPECT_LE(slope, slowest);
            EXPECT_GE(slope, fastest);
            // 44100 comes first in the rate list, so its slope is known before the other rates are
            // compared with it.
            if (rate == 44100.0f)
                slopeAt44 = slope;
            else
                EXPECT_NEAR(slope, slopeAt44, 0.1 * std::fabs(slopeAt44));
        }
    }
}

// The ambience is left out: it has no feedback loop, so there is no loop gain to compare a slope
// with.
INSTANTIATE_TEST_SUITE_P(Networks, OrvVerbDecay, ::testing::Values(kOrvRoom, kOrvHall, kOrvPlate),
                         [](const auto& iInfo) { return std::string(kNetworkNames[iInfo.param]); });

//==== stability ====

struct cStabilityCase {
    int algorithm;
    float rate;
};

// Found by the test framework through the argument's type, so it must stay in the same namespace
// as the struct; failures then show the network and rate instead of raw bytes.
void PrintTo(const cStabilityCase& iCase, std::ostream* oStream) {
    *oStream << kNetworkNames[iCase.algorithm] << " at " << iCase.rate << " Hz";
}

class OrvVerbStability : public ::testing::TestWithParam<cStabilityCase> {};

TEST_P(OrvVerbStability, ImpulseRisesThenFallsToTheCut) {
    const auto [algorithm, rate] = GetParam();
    auto verb = makeVerb(algorithm, rate);
    // Twenty seconds leave the tail time to reach the cut on its own, which is required below
    // because the windows are counted up to it.
    const cRun run = runImpulse(*verb, static_cast<int>(rate * 20) / kBatch * kBatch);
    ASSERT_TRUE(allFinite(run.fLeft) && allFinite(run.fRight));
    EXPECT_LT(std::max(peakOf(run.fLeft), peakOf(run.fRight)), 15.85f);  // +24 dBFS
    ASSERT_GT(run.fCutBatch, 0) << "the silence cut was never reached";

    // Window RMS never rises by more than 3 dB above the quietest window so far after the
    // peak. Windows are 50 ms at the design rate (longer where a low host rate stretches it).
    const int kFactors[3] = {1, 2, 4};
    // The factor turns internal samples into host samples: at 96000 it is 48000 * 2 * 0.05 = 4800.
    // At 8000 the internal rate is 32000, so the window has 1600 host samples, or 200 ms.
    const int window = static_cast<int>(verb->GetInternalSampleRate() * kFactors[verb->GetOversamplingMode()] * 0.05f);
    std::vector<double> rms;
    // Only whole windows before the cut are used; the zeros after it would say nothing about the
    // decay.
    for (int at = 0; at + window <= run.fCutBatch * kBatch; at += window) {
        double energy = 0;
        for (int i = at; i < at + window; ++i) energy += double(run.fLeft[i]) * run.fLeft[i] + double(run.fRight[i]) * run.fRight[i];
        rms.push_back(std::sqrt(energy / window));
    }
    ASSERT_GT(rms.size(), 2u);
    const size_t peak = std::max_element(rms.begin(), rms.end()) - rms.begin();
    double lowest = rms[peak];
    for (size_t i = peak + 1; i < rms.size(); ++i) {
        if (lowest < 1e-9) break;  // below the flush, numbers say nothing
        // 1.4125 is 3 dB. The limit follows the lowest level so far, not the previous window, so a
        // slow climb over many windows is caught too.
        EXPECT_LE(rms[i], lowest * 1.4125) << "window " << i;
        lowest = std::min(lowest, rms[i]);
    }
}

TEST_P(OrvVerbStability, FullScaleNoiseStaysFiniteAndBounded) {
    const auto [algorithm, rate] = GetParam();
    auto verb = makeVerb(algorithm, rate, {1.0f, 0.0f, 1.0f});  // the longest, brightest tail
    cNoise noise(11);
    float left[kBatch], right[kBatch];
    float peak = 0.0f;  // NaN never raises it, so finiteness is checked on its own
    bool finite = true;
    // A minute of host time: 7500 batches at 8000 and 180000 at 192000. The noise is made batch by
    // batch, so no long buffers are needed.
    const long batches = static_cast<long>(rate) * 60 / kBatch;
    for (long b = 0; b < batches; ++b) {
        for (int i = 0; i < kBatch; ++i) left[i] = noise.next(), right[i] = noise.next();
        bool silent = false;
        verb->Process(kBatch, false, silent, left, right);
        float sum = 0.0f;
        for (int i = 0; i < kBatch; ++i) {
            // Infinity times 0 is NaN, as is NaN times 0, and NaN spreads through the sum, while
            // finite samples add only zeros. This replaces a test per sample.
            sum += left[i] * 0.0f + right[i] * 0.0f;  // NaN for any value that is not finite
            peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
        }
        finite = finite && sum == 0.0f;
    }
    EXPECT_TRUE(finite);
    EXPECT_LT(peak, 32.0f);  // +30 dBFS; a minute of Decay 1 peaks near 10
    RecordProperty("peak", std::to_string(peak));
}

TEST_P(OrvVerbStability, ExtremeParametersAndANaNBurst) {
    const auto [algorithm, rate] = GetParam();
    auto verb = makeVerb(algorithm, rate);
    const float kValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.0f, 1.0f};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> left(kBatch), right(kBatch);
    for (int index = 1; index <= 3; ++index) {
        for (float value : kValues) {
            // Set while the network sounds, with eight batches of noise after each value, so a bad
            // coefficient would have time to spread through the feedback.
            verb->SetParam(index, value);
            for (int b = 0; b < 8; ++b) {
                for (int i = 0; i < kBatch; ++i) left[i] = noise(random), right[i] = noise(random);
                bool silent = false;
                verb->Process(kBatch, false, silent, left.data(), right.data());
                ASSERT_TRUE(allFinite(left) && allFinite(right)) << "index " << index << " value " << value;
            }
        }
        // Back to the default, so that the next parameter is tested on its own.
        verb->SetParam(index, 0.5f);
    }

    // A NaN burst: the output is finite from the burst's batch on, then the cut follows.
    std::fill(left.begin(), left.end(), std::numeric_limits<float>::quiet_NaN());
    std::fill(right.begin(), right.end(), 0.0f);
    bool silent = false;
    verb->Process(kBatch, false, silent, left.data(), right.data());
    EXPECT_TRUE(allFinite(left) && allFinite(right));
    // Silence after the burst: had a NaN stayed in a delay line, it would come round in this
    // second or keep the cut from being reached.
    const cRun after = runImpulse(*verb, static_cast<int>(rate) / kBatch * kBatch, 0.0f);
    EXPECT_TRUE(allFinite(after.fLeft) && allFinite(after.fRight));
    EXPECT_GT(after.fCutBatch, 0);
    // The network must be empty after the burst: the cut may take only the pre-delay, the 2048
    // quiet samples and one batch of rounding.
    EXPECT_LE(after.fCutBatch, (verb->GetPreDelay() + 2048) / kBatch + 1);
}

// Four networks at eight rates make 32 cases. 8000 needs its rate raised, 55000 and 64000 lie high
// in the direct band, and 96000 and above use the half and quarter rates.
std::vector<cStabilityCase> stabilityCases() {
    std::vector<cStabilityCase> cases;
    for (int algorithm = 0; algorithm < 4; ++algorithm)
        for (float rate : {8000.0f, 44100.0f, 48000.0f, 55000.0f, 64000.0f, 96000.0f, 110000.0f, 192000.0f})
            cases.push_back({algorithm, rate});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(NetworksAndRates, OrvVerbStability, ::testing::ValuesIn(stabilityCases()),
                         [](const auto& iInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // rate is cut to an integer, as in hall_44100.
                             return std::string(kNetworkNames[iInfo.param.algorithm]) + "_" +
                                    std::to_string(static_cast<int>(iInfo.param.rate));
                         });

//==== real-time safety ====

TEST(OrvVerbRealTime, NoAllocationInProcessSetParamOrResetAudio) {
    for (int algorithm = 0; algorithm < 4; ++algorithm) {
        SCOPED_TRACE(kNetworkNames[algorithm]);
        pAEPlug plug = CreateOrvVerbPlugIn(algorithm);
        ASSERT_TRUE(plug);
        EXPECT_EQ(plug->GetLatency(), 0);
        EXPECT_TRUE(plug->CanProcessStereo());
        EXPECT_EQ(plug->GetParamCount(), 4);
        std::vector<float> left(kBatch, 0.0f), right(kBatch, 0.0f);
        // The guard starts after the plug and buffers are made, since those allocate, and ends
        // with the loop body, before the next plug is built.
        cFailOnAllocation guard;
        for (float rate : {44100.0f, 96000.0f, 192000.0f, 8000.0f}) {
            // Later passes change the rate of a plug in use, so a rate change too must get by with
            // memory it already has.
            plug->ResetAudio(rate, kBatch, true);
            for (int b = 0; b < 20; ++b) {
                // The steps reach Decay, Damp and Diffusion in turn while the audio runs; the
                // change of network, the soft reset and the bypass then fall on different batches.
                plug->SetParam(1 + b % 3, 0.05f * b);
                if (b == 10) plug->SetParam(0, static_cast<float>((algorithm + 1) % 4));
                if (b == 12) plug->SoftResetAudio();
                left[0] = 1.0f;
                bool silent = false;
                plug->Process(kBatch, b == 15, silent, left.data(), right.data());
            }
        }
    }
}

TEST(OrvVerbRealTime, FactoryMakesTheFourNetworks) {
    const struct {
        const char* name;
        int algorithm;
    } kCases[] = {{"ambienceVerb", 0}, {"roomVerb", 1}, {"hallVerb", 2}, {"plateVerb", 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        pAEPlug plug = CreatePlug(c.name, nullptr);
        // The pointer form gives null for a wrong type or an empty plug, and the ASSERT stops the
        // test before it is used.
        auto* verb = dynamic_cast<OrvVerbPlugIn*>(plug.get());
        ASSERT_NE(verb, nullptr);
        EXPECT_EQ(verb->GetAlgorithm(), c.algorithm);
    }
}
