// Running plug chains: scale laws, enable votes, listeners and their lifetime, processing.
#include "AEPlugChain.h"
#include "PlugChainHarness.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace PlugTest;

namespace {

// Builds plug chains from tab-separated tables and checks how model values become plug parameters,
// bypass states and audio. The scale tests call one link directly; the others build a chain
// through a harness, where a row's name such as g reads the model object P_g, and a "-" row
// belongs to the plug above it. Setting an object delivers its notice to the chain and returns how
// many notices were heard. Audio is then run in 64-frame batches after a ResetAudio, and samples,
// silence counts or feedback are compared. The harness outlives its chain, which lets the lifetime
// tests change values after a chain has gone.
const std::string kHead = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> Ones(int iFrames) { return std::vector<float>(static_cast<size_t>(iFrames), 1.0f); }

// The gain a mono chain applies to a batch of ones once settled.
float SettledGain(scAEPlugChain& ioChain) {
    // Each reading starts with a reset, so a value set since the last one is measured at its
    // target and not at some point of a glide. The callers compare the result exactly, which a
    // remaining glide would break.
    ioChain.ResetAudio(48000.0f, 64, false);
    cAudio audio = Mono(Ones(64));
    RunBatches(ioChain, audio);
    return audio.left[63];
}

// The link is filled in by hand, with no chain or model, so only the scaling arithmetic is under
// test.
TEST(AEPlugChainLinks, ScaleLaws) {
    const struct {
        int32_t scale;
        // a and b are the row's ends, reached at 0 and 1, and a may exceed b. Log: 20 * 1000^0.5 =
        // 632.4555. Sqr works on signed roots: 0 to 4 has roots 0 and 2, whose middle 1 squares to
        // 1, and -4 to 0 gives -1. Cube: -8 to 8 has roots -2 and 2, so 0.75 gives 1, cubed 1. Sym
        // puts the middle at a + k * (b - a), so k 0.9 on 0 to 10 gives 9.
        float a, b, k, plugMin, plugMax, value, expected;
    } kCases[] = {
        // lin: the row's range before the plug's
        {0, 20, 20000, 0, 20, 20000, 0.0f, 20.0f},
        {0, 20, 20000, 0, 20, 20000, 1.0f, 20000.0f},
        {0, 20, 20000, 0, 20, 20000, 1.5f, 20000.0f},
        {0, 20, 20000, 0, 20, 20000, -1.0f, 20.0f},
        {0, 0, 1, 0, -100, 100, 2.0f, 1.0f},
        {0, 0, 200, 0, -100, 100, 1.0f, 100.0f},
        {0, 10, -10, 0, -100, 100, 0.25f, 5.0f},
        {0, 0, 1, 0, 0.5f, 0.2f, 0.0f, 0.2f},  // lo above hi: hi
        // log
        {1, 20, 20000, 0, 20, 20000, 0.5f, 632.4555f},
        {1, 20, 20000, 0, 20, 20000, 2.0f, 20000.0f},
        {1, -1, -100, 0, -100, 100, 0.5f, -10.0f},
        // plog: fades to 0 at the end of smaller magnitude
        {2, 0.001f, 1, 0, 0, 1, 0.0f, 0.0f},
        {2, 0.001f, 1, 0, 0, 1, 1.0f, 1.0f},
        {2, 1, 0.001f, 0, 0, 1, 1.0f, 0.0f},
        {2, 1, 0.001f, 0, 0, 1, 0.0f, 1.0f},
        // ...limited by its own range, not by the plug's
        {2, 0.001f, 1000, 0, -100, 100, 1.0f, 1000.0f},
        {2, 0.001f, 1000, 0, 0.5f, 2, 0.0f, 0.0f},
        {2, 0.001f, 1000, 0, -100, 100, 2.0f, 1000.0f},
        {2, -0.001f, -1, 0, -1, 1, 1.0f, -1.0f},
        {2, -0.001f, -1, 0, -1, 1, 0.0f, 0.0f},
        // sqr and cube
        {3, -1, 1, 0, -100, 100, 0.5f, 0.0f},
        {3, 0, 4, 0, -100, 100, 0.5f, 1.0f},
        {3, -4, 0, 0, -100, 100, 0.5f, -1.0f},
        {4, 0, 8, 0, -100, 100, 0.5f, 1.0f},
        {4, -8, 8, 0, -100, 100, 0.75f, 1.0f},
        // sym: k 0.5 is a straight line
        {5, 0, 10, 0.5f, -100, 100, 0.3f, 3.0f},
        {5, 0, 10, 0.5f, -100, 100, 0.9f, 9.0f},
        {5, 0, 10, 0.9f, -100, 100, 0.5f, 9.0f},
        // logcut: steeper ends past [a, b] and past the plug's range; only an infinity is kept
        // to the plug's range
        {6, 20, 20000, 0, 0, 1e6f, 0.0f, 5.6108673f},
        {6, 20, 20000, 0, 0, 1e6f, 1.0f, 37759.83f},
        {6, 20, 20000, 0, 0, 1e6f, 0.5f, 632.4555f},
        {6, 20, 20000, 0, 20, 20000, 1.0f, 37759.83f},
        {6, 20, 20000, 0, 20, 20000, 0.0f, 5.6108673f},
        {6, 20, 20000, 0, 20, 20000, 100.0f, 20000.0f},
        // no law: the value passes, limited
        {9, 0, 10, 0, -100, 100, 3.5f, 3.5f},
        {9, 0, 10, 0, -100, 100, 30.0f, 10.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " [" << c.a << ", " << c.b << "] value " << c.value);
        cAEPlugParamLink link;
        link.fScaleType = c.scale;
        link.fMin = c.a;
        link.fMax = c.b;
        link.fCurve = c.k;
        link.fPlugMin = c.plugMin;
        link.fPlugMax = c.plugMax;
        const float y = link.ScaleToPlugParam(c.value);
        // The tolerance is relative with a floor: 632.4555 may be off by about 0.063, while an
        // expected 0, whose relative tolerance would be 0, may be off by 1e-6.
        EXPECT_NEAR(y, c.expected, std::max(std::fabs(c.expected) * 1e-4f, 1e-6f));
    }
}

// NaN lands on the lower limit the law uses: the row's for lin, 0 for plog's faded end, and the
// plug's -100 for logcut, which does not hold to the row's range. Infinities and huge values go to
// the limit on their side where the law allows it: lin at infinity stops at 200, then at the
// plug's 100. Sym at 1e30 is the exception and gives its lower limit, 0.
TEST(AEPlugChainLinks, NonFiniteValuesGiveTheLowerLimit) {
    const struct {
        int32_t scale;
        float a, b, value, expected;
    } kCases[] = {
        {0, 20, 200, kNaN, 20.0f},   {1, 20, 200, kNaN, 20.0f},   {2, 0.1f, 10, kNaN, 0.0f},
        {3, -1, 1, kNaN, -1.0f},     {4, -1, 1, kNaN, -1.0f},     {5, 0, 1, kNaN, 0.0f},
        {6, 20, 200, kNaN, -100.0f}, {9, 2, 3, kNaN, 2.0f},       {0, 20, 200, kInf, 100.0f},
        {0, 20, 200, -kInf, 20.0f},  {6, 20, 200, kInf, 100.0f},  {6, 20, 200, -kInf, 0.0f},
        {1, 20, 200, 1e30f, 100.0f}, {2, 10, 0.1f, 1e30f, 0.0f},  {5, 0, 1, 1e30f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " value " << c.value);
        cAEPlugParamLink link;
        link.fScaleType = c.scale;
        link.fMin = c.a;
        link.fMax = c.b;
        link.fCurve = 0.3f;
        link.fPlugMin = -100.0f;
        link.fPlugMax = 100.0f;
        const float y = link.ScaleToPlugParam(c.value);
        // Exact equality also rejects a NaN result, since NaN equals nothing.
        EXPECT_EQ(y, c.expected);
    }
}

TEST(AEPlugChainLinks, ModelValuesReachThePlug) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\tg\t0\t2\ngain\tdb\td\t-20\t0\tsym\t0.5\n");
    EXPECT_EQ(SettledGain(*chain), 0.0f);  // g = 0 applied at build time: gain 0
    EXPECT_EQ(harness.set("P_g", 0.25f), 1);
    // 0.25 on the range 0 to 2 is a gain of 0.5, and -20 dB is a factor of 0.1.
    EXPECT_NEAR(SettledGain(*chain), 0.5f * 0.1f, 1e-7f);  // d = 0 gives -20 dB
    EXPECT_EQ(harness.set("P_d", 1.0f), 1);
    EXPECT_EQ(SettledGain(*chain), 0.5f);
    EXPECT_EQ(harness.set("P_g", 0.25f), 0);  // unchanged: no notice
}

TEST(AEPlugChainLinks, ValuesPresentAtBuildTimeAreApplied) {
    cChainHarness harness;
    // The object gets its value before the chain exists, so no notice can bring it: the build has
    // to read it. 0.75 on 0 to 2 gives 1.5.
    harness.store->setFloat(harness.store->createObject("P_g", Model::kTypeFloat), 0.75f);
    auto chain = harness.build(kHead + "gain\tgain\tg\t0\t2");
    EXPECT_EQ(SettledGain(*chain), 1.5f);
}

// The plug's gain is a constant 0, so a playing plug gives silence and a bypassed one lets the
// ones through. The lower bound 0.5 is inclusive. An upper bound of exactly 1 is inclusive too,
// while 1.5 is exclusive: 1.4999 plays and 1.5 does not. NaN fails both bounds and bypasses.
TEST(AEPlugChainVotes, EnableBounds) {
    const struct {
        float max;
        float value;
        bool plays;
    } kCases[] = {{1.0f, 0.5f, true},     {1.0f, 1.0f, true},  {1.0f, 0.4999f, false}, {1.0f, 1.0001f, false},
                  {1.5f, 1.4999f, true},  {1.5f, 1.5f, false}, {1.0f, kNaN, false},    {1.0f, kInf, false},
                  {1.0f, 0.75f, true},    {1.0f, 0.0f, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " value " << c.value);
        // A new harness per case starts "on" at 0 again, so the bypassed state is checked before
        // the value is set.
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\tgain\t0\n-\t[enabled]\ton\t0.5\t" + (c.max == 1.0f ? "1" : "1.5"));
        EXPECT_EQ(SettledGain(*chain), 1.0f);  // "on" is 0: bypassed
        harness.set("P_on", c.value);
        EXPECT_EQ(SettledGain(*chain), c.plays ? 0.0f : 1.0f);
    }
    cChainHarness harness;  // without min and max: enabled in [0.5, 1]
    auto chain = harness.build(kHead + "gain\tgain\t0\n-\t[enabled]\ton");
    EXPECT_EQ(SettledGain(*chain), 1.0f);
    harness.set("P_on", 1.0f);
    EXPECT_EQ(SettledGain(*chain), 0.0f);
}

// One bypass vote is enough to silence the plug's effect, and a row's vote may change only when
// its value crosses between the two sides. Counting every notice would let the tally drift.
TEST(AEPlugChainVotes, TwoVotesOnOnePlug) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\t0\n-\t[enabled]\ta\n-\t[enabled]\tb");
    EXPECT_EQ(SettledGain(*chain), 1.0f);
    harness.set("P_a", 1.0f);
    EXPECT_EQ(SettledGain(*chain), 1.0f);  // b still votes
    harness.set("P_a", 0.8f);               // a stays on the enabled side: no change
    harness.set("P_b", 1.0f);
    EXPECT_EQ(SettledGain(*chain), 0.0f);
    harness.set("P_a", 0.0f);
    // Were 0.1 counted as a second vote, the single return to 1 below would take back just one and
    // leave the plug bypassed.
    harness.set("P_a", 0.1f);  // stays on the bypass side: still one vote
    EXPECT_EQ(SettledGain(*chain), 1.0f);
    harness.set("P_a", 1.0f);
    EXPECT_EQ(SettledGain(*chain), 0.0f);
}

// The constant 0 lies outside the default range 0.5 to 1, so it votes for bypass with no model
// object that could withdraw it. Setting "on" removes only the other row's vote.
TEST(AEPlugChainVotes, ConstantVoteLastsForGood) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\t0\n-\t[enabled]\t0\n-\t[enabled]\ton");
    harness.set("P_on", 1.0f);
    EXPECT_EQ(SettledGain(*chain), 1.0f);
}

TEST(AEPlugChainListeners, OneListenerForTwoRows) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\tp\t0\t2\ngain\tgain\tp\t0\t4");
    EXPECT_EQ(harness.set("P_p", 0.5f), 1);  // one call updates both links
    // 0.5 gives gain 1 on the first row's range and 2 on the second's; the product 2 shows that
    // the single notice reached both.
    EXPECT_EQ(SettledGain(*chain), 1.0f * 2.0f);
}

TEST(AEPlugChainListeners, DestroyedOrFailedChainsHearNothing) {
    cChainHarness harness;
    {
        auto chain = harness.build(kHead + "gain\tgain\tp\n-\t[enabled]\tq\ngain\tdb\tp");
        // Written straight to the store, without the harness delivering it, so the notice is still
        // queued when the chain is destroyed.
        harness.store->setFloat(harness.id("P_p"), 0.5f);  // pending while the chain goes
    }
    EXPECT_EQ(harness.flush(), 0);
    EXPECT_EQ(harness.set("P_p", 0.25f), 0);
    EXPECT_EQ(harness.set("P_q", 1.0f), 0);
    // A build that fails after linking: its listeners go with it.
    EXPECT_NE(harness.buildError(kHead + "gain\tgain\tp\ngain\tdb\tr\nnope\tx\t1"), "");
    EXPECT_EQ(harness.set("P_p", 0.75f), 0);
    EXPECT_EQ(harness.set("P_r", 0.75f), 0);
    // The handle can still serve a new chain.
    auto chain = harness.build(kHead + "gain\tgain\tp");
    // Exactly one notice: the new chain hears the object, and nothing from the two earlier builds
    // answers as well.
    EXPECT_EQ(harness.set("P_p", 0.5f), 1);
}

TEST(AEPlugChainProcess, EmptyChainIsBitIdentical) {
    cChainHarness harness;
    auto chain = harness.build(kHead);
    chain->ResetAudio(48000.0f, 64, true);
    cAudio audio = Stereo(Noise(640, 1), WithBurst(Noise(640, 2), 64, 64, kNaN));
    const cAudio input = audio;
    RunBatches(*chain, audio);
    // Compared as bytes because the right channel holds a NaN burst, and NaN is unequal to itself:
    // comparing the floats would fail even on untouched audio.
    EXPECT_EQ(std::memcmp(audio.left.data(), input.left.data(), 640 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(audio.right.data(), input.right.data(), 640 * sizeof(float)), 0);
    EXPECT_EQ(chain->GetFeedbackCount(), 0);
}

TEST(AEPlugChainProcess, SineThroughAGainChainAtEachRate) {
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\tdb\t-6\ntqgain\tx\t1\ntqgain\tx\tv\t0\t1\n-\tk\t1");
        harness.set("P_v", 1.0f);
        chain->ResetAudio(rate, 64, true);
        const int frames = static_cast<int>(rate);
        cAudio audio = Stereo(Sine(frames, 1000.0, rate, 0.5f), Sine(frames, 1000.0, rate, 0.25f));
        RunBatches(*chain, audio);
        // Measured over whole 1 kHz cycles within the whole batches processed.
        const int cycles10 = static_cast<int>(rate) / 100;
        // Rounds down to whole batches, then to whole blocks of ten cycles, because one cycle at
        // 44.1 kHz is 44.1 frames. There 689 batches make 44096 frames, and 99 blocks of 441 give
        // 43659; at 48 kHz the full 48000 remain. A partial cycle would bias both measurements.
        const int end = (frames / 64 * 64) / cycles10 * cycles10;
        // -6 dB, then -1 + 0 dB and -1 + 1 dB from the two faders
        const double gain = 0.5011872 * std::pow(10.0, -1.0 / 20.0);
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), while the right channel is compared
        // by amplitude, 0.25. The differing levels would also reveal swapped channels.
        EXPECT_NEAR(Rms(audio.left, 0, end) / (0.5 / std::sqrt(2.0)), gain, 1e-5);
        EXPECT_NEAR(ToneLevel(audio.right, 1000.0, rate, 0, end) / 0.25, gain, 1e-5);
    }
}

// One object drives every row, so each value passes through all the laws at once. The very wide
// enable range keeps the last fader playing at 0, 0.5 and 1, while NaN and the infinities bypass
// it.
TEST(AEPlugChainProcess, ExtremeModelValuesThroughEveryLawStayFinite) {
    cChainHarness harness;
    auto chain = harness.build(kHead +
                               "gain\tgain\tv\t-100\t100\n-\tdb\tv\t-100\t100\tsym\t0.99\n"
                               "gain\tgain\tv\t0.001\t100\tlog\ngain\tgain\tv\t-100\t-0.001\tplog\n"
                               "gain\tdb\tv\t-100\t100\tsqr\ngain\tdb\tv\t-100\t100\tcube\n"
                               "gain\tdb\tv\t1\t1000\tlogcut\ntqgain\tx\tv\n-\tn\tv\t-10000\t10000\n"
                               "-\tk\tv\t-10000\t10000\n-\t[enabled]\tv\t-1e30\t1e30\n");
    chain->ResetAudio(48000.0f, 64, true);
    // The chain is not reset between values, and ordinary ones come last: a NaN or infinity left
    // behind in a plug's state would still show up in their output.
    for (float value : {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.5f, 1.0f, 0.0f}) {
        SCOPED_TRACE(value);
        harness.set("P_v", value);
        cAudio audio = Stereo(Noise(64 * 20, 3), Noise(64 * 20, 4));
        RunBatches(*chain, audio);
        EXPECT_TRUE(AllFinite(audio.left));
        EXPECT_TRUE(AllFinite(audio.right));
    }
}

TEST(AEPlugChainProcess, LongSilenceAndFullScaleNoise) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\tg\t0\t2\ntqgain\tx\t1\n-\tk\t6\ngain\tdb\t-3");
    harness.set("P_g", 0.9f);
    chain->ResetAudio(48000.0f, 64, true);
    // One minute, or 45000 batches, for each of the two runs. The noise goes through the same
    // chain that has just played the silence.
    const int frames = 48000 * 60;
    cAudio silence = Stereo(Silence(frames), Silence(frames));
    const cRunReport quiet = RunBatches(*chain, silence);
    EXPECT_EQ(quiet.silentBatches, quiet.batches);
    EXPECT_EQ(Peak(silence.left), 0.0f);
    cAudio noise = Stereo(Noise(frames, 5), Noise(frames, 6));
    const cRunReport loud = RunBatches(*chain, noise);
    EXPECT_EQ(loud.silentBatches, 0);
    EXPECT_TRUE(AllFinite(noise.left));
    EXPECT_TRUE(AllFinite(noise.right));
    // The gains multiply to about 2.27: 0.9 on 0 to 2 is 1.8, the fader adds -1 + 6 = 5 dB and the
    // last plug takes 3 dB off. The limit of 4 leaves headroom for full-scale noise.
    EXPECT_LT(Peak(noise.left), 4.0f);
}

TEST(AEPlugChainProcess, InvalidRatesKeepTheLastRate) {
    for (float rate : {0.0f, -48000.0f, kNaN, kInf}) {
        SCOPED_TRACE(rate);
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\tgain\tg\t0\t1");
        harness.set("P_g", 1.0f);
        chain->ResetAudio(48000.0f, 64, false);
        // The second reset must leave the 48 kHz rate in force; a glide timed by the bad rate
        // would differ from the reference plug's.
        chain->ResetAudio(rate, 64, false);
        harness.set("P_g", 0.5f);
        // A new gain plug starts at unity, as the chain does with P_g at 1, so both glide from 1
        // to 0.5 and can be compared sample for sample.
        pAEPlug plug = MakePlug("gain", 48000.0f, false);
        plug->SetParam(0, 0.5f);
        cAudio viaChain = Mono(Ones(256)), viaPlug = Mono(Ones(256));
        RunBatches(*chain, viaChain);
        RunBatches(*plug, viaPlug);
        EXPECT_EQ(viaChain.left, viaPlug.left);  // the 48 kHz glide
    }
}

TEST(AEPlugChainProcess, NothingAllocatesAfterReset) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tgain\tg\t0\t2\n-\t[enabled]\ton\ntqgain\tx\tg\n-\tk\t3\ngain\tdb\t-6");
    chain->ResetAudio(48000.0f, 64, true);
    // Ids and audio buffers are prepared before the guard starts, since making them may allocate
    // and would be blamed on the chain.
    const int32_t g = harness.id("P_g");
    const int32_t on = harness.id("P_on");
    cAudio audio = Stereo(Noise(64 * 8, 7), Noise(64 * 8, 8));
    {
        cFailOnAllocation guard;
        for (float value : {0.1f, 0.9f, kNaN, 0.5f}) {
            chain->UpdateParamFromTQParam(g, value);
            // Notices and updates are called directly, leaving the harness and store out of what
            // the guard watches. The values cross the enable bounds and include NaN, so those
            // paths are held to the same rule.
            chain->objectChanged(on, 0);
            chain->UpdateParamFromTQParam(on, value);
            chain->SoftResetAudio();
        }
    }
    RunBatches(*chain, audio);  // under its own guard
}

TEST(AEPlugChainProcess, NoLatency) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "gain\tdb\t-6\ntqgain\tx\t1\n-\tk\t1\ngain\tgain\t-1");
    chain->ResetAudio(48000.0f, 64, true);
    // The positions cover the first and last frame of a batch, the first frame of the next one,
    // and a frame in the middle. A delay of even one frame or one batch would move the onset.
    for (int at : {0, 63, 64, 100}) {
        cAudio audio = Stereo(Impulse(256, at), Impulse(256, at));
        RunBatches(*chain, audio);
        EXPECT_EQ(Onset(audio.left), at);
        EXPECT_EQ(Onset(audio.right), at);
        EXPECT_LT(audio.left[static_cast<size_t>(at)], 0.0f);  // polarity inverted by the last plug
    }
}

// A lp6 cannot process stereo, so a stereo chain needs one instance per side. A single instance
// run over both channels would carry filter state from left to right.
TEST(AEPlugChainProcess, MonoOnlyPlugsGetATwin) {
    cChainHarness harness;
    auto chain = harness.build(kHead + "lp6\tfreq\t500");
    chain->ResetAudio(48000.0f, 64, true);
    // Sound on the left only, then silence: the left rings out, the right stays true zeros.
    cAudio audio = Stereo(WithBurst(Silence(64 * 4), 0, 64, 1.0f), Silence(64 * 4));
    const cRunReport report = RunBatches(*chain, audio);
    // Frames 64 to 127 have silent input, so whatever is heard there is the filter's own decay.
    EXPECT_GT(Peak(audio.left, 64, 128), 0.0f);
    EXPECT_EQ(Peak(audio.right), 0.0f);
    EXPECT_EQ(report.silentFlags[1], 0);
    // Same input on both sides: both channels filtered alike by two instances.
    cChainHarness harness2;
    auto twin = harness2.build(kHead + "lp6\tfreq\tf\t20\t20000\tlog");
    twin->ResetAudio(48000.0f, 64, true);
    // The same seed gives both sides identical noise, so exact equality holds only if the two
    // filters share their settings and keep separate states. f is left at 0, which the log row
    // turns into 20 Hz.
    cAudio both = Stereo(Noise(64 * 8, 9), Noise(64 * 8, 9));
    RunBatches(*twin, both);
    EXPECT_EQ(both.left, both.right);
}

TEST(AEPlugChainProcess, FeedbackIsNormalised) {
    cChainHarness harness;
    // The parameter "<0" marks a feedback row: the plug's meter 0 goes out to the model instead of
    // a value coming in. The "^" makes the row use gmeter itself, without the P_ prefix.
    auto chain = harness.build(kHead + "satLimit\t<0\tmeter\t-60\t0\n-\t<0\t^gmeter");
    EXPECT_EQ(chain->GetFeedbackCount(), 2);
    // Building the chain alone sets these flags to 1, before any audio has run.
    EXPECT_EQ(harness.get("P_meter.AudioToGui"), 1.0f);
    EXPECT_EQ(harness.get("gmeter.AudioToGui"), 1.0f);
    chain->ResetAudio(48000.0f, 64, true);
    cAudio audio = Stereo(Noise(64 * 8, 10), Noise(64 * 8, 11));
    RunBatches(*chain, audio);
    // Starting values that no valid answer has, so an output left unwritten fails the checks
    // below.
    int32_t id = -1;
    float value = -1.0f;
    chain->GetFeedback(0, id, value);
    EXPECT_EQ(id, harness.id("P_meter"));
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 1.0f);
    chain->GetFeedback(1, id, value);
    EXPECT_EQ(id, harness.id("gmeter"));
}

// The feedback of the second plug of the chain scaled to its row's range: a "satLimit" that
// saw only silence reads -250 dB.
TEST(AEPlugChainProcess, FeedbackValueOfOnePlugIsExact) {
    // The result is (reading - first) / (second - first), limited to 0 to 1, so a reversed range
    // works too. With -250: on -260 to -235 it is 10 / 25 = 0.4, on -200 to -100 it is -0.5 and
    // becomes 0, and on -400 to -300 it is 1.5 and becomes 1. A range of zero width gives 0
    // instead of dividing by zero.
    const struct {
        const char* range;
        float expected;
    } kCases[] = {{"-300\t-200", 0.5f}, {"-200\t-300", 0.5f}, {"-260\t-235", 0.4f},
                  {"-200\t-100", 0.0f}, {"-400\t-300", 1.0f}, {"-250\t-250", 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range);
        cChainHarness harness;
        // The gain plug in front has no feedback, so the chain's feedback index 0 must lead to the
        // second plug and not be taken as a plug index.
        auto chain = harness.build(kHead + "gain\tgain\t1\nsatLimit\tthreshold\t0\n-\t<0\tmeter\t" + c.range);
        chain->ResetAudio(48000.0f, 64, false);
        cAudio audio = Mono(std::vector<float>(64 * 4, 0.0f));
        RunBatches(*chain, audio);
        ASSERT_EQ(chain->GetFeedbackCount(), 1);
        int32_t id = -1;
        float value = -1.0f;
        chain->GetFeedback(0, id, value);
        EXPECT_EQ(id, harness.id("P_meter"));
        EXPECT_EQ(value, c.expected);
    }
}

} // namespace
