#include "BlockClassCases.h"
#include "BlockTestFixture.h"
#include "ParamSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

// Normalised settings of the meta-spec parameters.
constexpr float kBits1 = 0.0f;
constexpr float kBits5 = 0.5f;
constexpr float kBits24 = 1.0f;
constexpr float kRateHoldsEveryFrame = 0.99f;  // about 13240 Hz: at 48 kHz a hold increment above 8

struct cBitColorRig {
    cBlockRig rig;
    explicit cBitColorRig(const std::string& iArgs = "") {
        rig.create("cBitColor", iArgs);
        set("Enable", 1.0f);
    }
    void set(const char* iName, float iValue) { rig.set(std::string("Blk_") + iName, iValue); }
    // Whole-band degradation (output = the wet path), a fixed hold increment, no ring feedback.
    void plain() {
        set("Focus", 0.0f);
        set("DegradeModDepth", 0.0f);
        set("Feedback", 0.0f);
    }
};

// |H| at iHz of iStages high-pass one-poles at 20 Hz, iStages low-pass one-poles at 20 kHz and
// the output smoothing at 20 kHz, as the block runs them.
double chainGain(double iHz, double iRate, int iStages) {
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * iHz / iRate);  // z^-1
    const double pLo = std::exp(-2.0 * M_PI * 20.0 / iRate);
    const double pHi = std::exp(-2.0 * M_PI * std::min(20000.0 / iRate, 0.5));
    const double c = 1.0 - std::exp(-2.0 * M_PI * 20000.0 / iRate);
    const double hp = std::abs((1.0 + pLo) * 0.5 * (1.0 - z) / (1.0 - pLo * z));
    const double lp = std::abs((1.0 - pHi) / (1.0 - pHi * z));
    const double smooth = std::abs(c / (1.0 - (1.0 - c) * z));
    return std::pow(hp, iStages) * std::pow(lp, iStages) * smooth;
}

std::vector<float> differences(const std::vector<float>& iOut) {
    std::vector<float> d(iOut.size(), 0.0f);
    for (size_t i = 1; i < iOut.size(); ++i) d[i] = iOut[i] - iOut[i - 1];
    return d;
}

// Frames at which a new held value arrives: a jump after a settled stretch.
std::vector<int32_t> entryFrames(const std::vector<float>& iOut, size_t iFrom) {
    const std::vector<float> d = differences(iOut);
    std::vector<int32_t> at;
    for (size_t i = iFrom; i < d.size(); ++i)
        if (std::fabs(d[i]) > 1e-5f && std::fabs(d[i]) > 5.0f * std::fabs(d[i - 1])) at.push_back(static_cast<int32_t>(i));
    return at;
}

TEST(BitColorBlock, BitDepthGivesLevelsAndOutputLevel) {
    // 1 and 5 bits: the settled output values are whole multiples of L / levels.
    const struct {
        float bitDepth;
        float levels;
        float outputLevel;
    } kCases[] = {{kBits1, 1.0f, 0.2f}, {kBits5, 16.0f, 0.766f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.levels);
        cBitColorRig b;
        b.plain();
        b.set("BitDepth", c.bitDepth);
        b.set("DegradeSR", kRateHoldsEveryFrame);
        b.rig.feed("in", cSignal::sine(2, 50.0f, 0.9f, 48000.0f, 400));
        b.rig.prepare(48000.0f);
        const std::vector<float> out = b.rig.run(400).slice(0, 4800);
        std::vector<float> settled;
        for (size_t i = 2; i < out.size(); ++i)
            if (std::fabs(out[i] - out[i - 1]) < 1e-6f && std::fabs(out[i - 1] - out[i - 2]) < 1e-6f) settled.push_back(out[i]);
        ASSERT_GT(settled.size(), out.size() / 2);
        float unit = 10.0f;
        for (float v : settled)
            if (std::fabs(v) > 1e-3f) unit = std::min(unit, std::fabs(v));
        EXPECT_NEAR(unit * c.levels, c.outputLevel, 0.0005f);
        int32_t highest = 0;
        for (float v : settled) {
            const float steps = v / unit;
            ASSERT_NEAR(steps, std::round(steps), 1e-3f) << v;
            highest = std::max(highest, static_cast<int32_t>(std::fabs(std::round(steps))));
        }
        // The band-limited sine rounded to the nearest level reaches its amplitude x levels.
        const double amplitude = 0.9 * chainGain(50.0, 48000.0, 2) / chainGain(50.0, 48000.0, 0);
        EXPECT_EQ(highest, static_cast<int32_t>(std::round(amplitude * c.levels)));
    }
    // 24 bits: nearly continuous, scaled by L = 0.99986 (and k = 1 without feedback).
    cBitColorRig b;
    b.plain();
    b.set("BitDepth", kBits24);
    b.set("DegradeSR", kRateHoldsEveryFrame);
    b.rig.feed("in", cSignal::sine(2, 1500.0f, 0.5f, 48000.0f, 750));
    b.rig.prepare(48000.0f);
    const cRunResult run = b.rig.run(750);
    for (int32_t ch = 0; ch < 2; ++ch) {
        const double level = toneLevel(run.slice(ch, 36000), 1500.0, 48000.0) / (0.5 * chainGain(1500.0, 48000.0, 2));
        EXPECT_NEAR(level, 0.99986, 0.00002) << ch;
    }
}

TEST(BitColorBlock, HoldIncrementSetsEntryRate) {
    // The default degrade rate of 200 Hz at 44.1 kHz: h = 200 x 32 / 44100 = 0.1451, one new
    // entry every 6.89 frames, seen as held runs of 6 and 7 frames on a slow sine.
    cBitColorRig b;
    b.plain();
    b.set("BitDepth", kBits24);
    b.rig.feed("in", cSignal::sine(2, 50.0f, 0.9f, 44100.0f, 700));
    b.rig.prepare(44100.0f);
    const cRunResult run = b.rig.run(700);
    for (int32_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        // Runs on the steep parts only: near a peak two entries may hold nearly equal values.
        const std::vector<float>& out = run.channel(ch);
        const std::vector<int32_t> at = entryFrames(out, 1000);
        std::vector<int32_t> runs;
        for (size_t i = 1; i < at.size(); ++i)
            if (std::fabs(out[static_cast<size_t>(at[i])]) < 0.6f && std::fabs(out[static_cast<size_t>(at[i - 1])]) < 0.6f)
                runs.push_back(at[i] - at[i - 1]);
        ASSERT_GT(runs.size(), 1000u);
        double sum = 0.0;
        for (int32_t length : runs) {
            ASSERT_TRUE(length == 6 || length == 7) << length;
            sum += length;
        }
        EXPECT_NEAR(sum / static_cast<double>(runs.size()), 44100.0 / (200.0 * 32.0), 0.03);
    }
}

TEST(BitColorBlock, FeedbackCompensationAndRingPeriod) {
    // A degrade rate of 44100 Hz gives h = 32, limited to 8: every ring entry is rewritten
    // every 4 frames, so the feedback acts as (1 - fb) / (1 - fb z^-4), times k.
    const double rate = 44100.0;
    const double low = 50.0;
    const double comb = rate / 8.0;  // z^-4 = -1: (1 - fb) / (1 + fb)
    auto levels = [&](float iFeedback) {
        cBitColorRig b;
        b.plain();
        b.set("Feedback", iFeedback);
        b.set("BitDepth", 0.8f);  // about 11.5 bits: fine enough, below the fade to dry
        b.set("DegradeSR", 1.0f);
        cSignal input = cSignal::sine(1, static_cast<float>(low), 0.3f, static_cast<float>(rate), 700);
        const cSignal high = cSignal::sine(1, static_cast<float>(comb), 0.3f, static_cast<float>(rate), 700);
        for (size_t i = 0; i < input.channels[0].size(); ++i) input.channels[0][i] += high.channels[0][i];
        b.rig.feed("in", input);
        b.rig.prepare(static_cast<float>(rate));
        const std::vector<float> out = b.rig.run(700).slice(0, 22050, 22048);  // 2756 cycles of the comb tone
        return std::pair<double, double>(toneLevel(out, low, rate), toneLevel(out, comb, rate));
    };
    const auto [low0, comb0] = levels(0.0f);
    const auto [low5, comb5] = levels(0.5f);
    const double k = 1.0 / (1.0 - 0.77 * 0.5);
    EXPECT_NEAR(k, 1.626, 0.0005);
    const std::complex<double> z4 = std::polar(1.0, -4.0 * 2.0 * M_PI * low / rate);
    EXPECT_NEAR(low5 / low0, k * 0.5 / std::abs(1.0 - 0.5 * z4), 0.002);
    EXPECT_NEAR(comb5 / comb0, k / 3.0, 0.002);
}

TEST(BitColorBlock, AliasSmoothingStepsOrGlides) {
    auto output = [](float iSmoothing) {
        cBitColorRig b;
        b.plain();
        b.set("BitDepth", kBits24);
        b.set("AliasSmoothing", iSmoothing);
        b.rig.feed("in", cSignal::sine(1, 50.0f, 0.9f, 44100.0f, 100));
        b.rig.prepare(44100.0f);
        return b.rig.run(100).slice(0, 1000, 4000);
    };
    // Steps: each held run settles on its value; glides: equal steps between the entries.
    const std::vector<float> steps = output(0.0f);
    const std::vector<float> glides = output(1.0f);
    auto share = [](const std::vector<float>& iOut, auto iTest) {
        const std::vector<float> d = differences(iOut);
        int32_t count = 0;
        for (size_t i = 2; i < d.size(); ++i) count += iTest(d[i], d[i - 1]) ? 1 : 0;
        return static_cast<double>(count) / static_cast<double>(d.size() - 2);
    };
    auto held = [](float iD, float) { return std::fabs(iD) < 1e-6f; };
    auto straight = [](float iD, float iPrevious) { return std::fabs(iD - iPrevious) < 0.02f * std::fabs(iD); };
    EXPECT_GT(share(steps, held), 0.2);
    EXPECT_LT(share(steps, straight), 0.05);
    EXPECT_LT(share(glides, held), 0.02);
    EXPECT_GT(share(glides, straight), 0.6);
}

TEST(BitColorBlock, RoundErrorBiasesRounding) {
    // At 1 bit (one level, L 0.2) a value is held at +-0.2 once |v| + r reaches 1: the share
    // of such frames on a sine of amplitude A is 1 - 2/pi asin((1 - r) / A).
    const double hz = 1001.0;
    const double amplitude = 0.9 * chainGain(hz, 48000.0, 2) / chainGain(hz, 48000.0, 0);
    const struct {
        float roundError;  // normalised; scaled -1 .. 1
        double bias;
    } kCases[] = {{1.0f, 0.001}, {0.5f, 0.5}, {0.0f, 0.999}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bias);
        cBitColorRig b;
        b.plain();
        b.set("BitDepth", kBits1);
        b.set("DegradeSR", kRateHoldsEveryFrame);
        b.set("RoundError", c.roundError);
        b.rig.feed("in", cSignal::sine(1, static_cast<float>(hz), 0.9f, 48000.0f, 400));
        b.rig.prepare(48000.0f);
        const std::vector<float> out = b.rig.run(400).slice(0, 4800);
        int32_t on = 0;
        for (float v : out) on += std::fabs(v) > 0.1f ? 1 : 0;
        const double threshold = (1.0 - c.bias) / amplitude;
        const double expected = threshold >= 1.0 ? 0.0 : 1.0 - 2.0 / M_PI * std::asin(threshold);
        EXPECT_NEAR(static_cast<double>(on) / static_cast<double>(out.size()), expected, 0.01);
        EXPECT_LE(peak(out), 0.2001f);
    }
}

TEST(BitColorBlock, MixFadesToDryAtTopOfBothRanges) {
    const struct {
        float rate, bits;
        bool dry;
    } kCases[] = {{1.0f, 1.0f, true}, {1.0f, 0.97f, false}, {0.97f, 1.0f, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.bits);
        cBitColorRig b;
        b.set("DegradeSR", c.rate);
        b.set("BitDepth", c.bits);
        const cSignal input = cSignal::noise(2, 0.5f, 800);
        b.rig.feed("in", input);
        b.rig.prepare(48000.0f);
        const cRunResult run = b.rig.run(800);
        // The mix smoother settles a grid step of its denormal guard above 0 (7e-12).
        const size_t from = 700 * 64;
        float difference = 0.0f;
        for (int32_t ch = 0; ch < 2; ++ch)
            for (size_t i = from; i < input.channels[0].size(); ++i)
                difference = std::max(difference, std::fabs(run.channel(ch)[i] - input.channels[static_cast<size_t>(ch)][i]));
        if (c.dry) {
            EXPECT_LT(difference, 1e-6f);
        } else {
            EXPECT_GT(difference, 1e-3f);
        }
    }
}

TEST(BitColorBlock, FocusChangeClosesBandForOneBatch) {
    // Focus off opens the high-pass by the degradation's open amount F (0.8 here: 40 Hz from
    // 632 Hz); in the batch of the change F counts as 0, so a 150 Hz tone dips for that batch.
    auto levels = [](bool iChange) {
        cBitColorRig b;
        b.set("DegradeSR", 1.0f);
        b.set("BitDepth", 0.9f);  // about 16 bits
        b.set("FilterLo", 0.5f);
        b.set("Focus", iChange ? 1.0f : 0.0f);
        b.rig.feed("in", cSignal::sine(1, 150.0f, 0.5f, 48000.0f, 200));
        b.rig.prepare(48000.0f);
        b.rig.run(100);
        if (iChange) b.set("Focus", 0.0f);
        const cRunResult run = b.rig.run(6);
        std::vector<double> perBatch;
        for (int32_t batch = 0; batch < 6; ++batch) perBatch.push_back(rms(run.slice(0, batch * kFrames, kFrames)));
        return perBatch;
    };
    const std::vector<double> changed = levels(true);
    const std::vector<double> steady = levels(false);
    EXPECT_LT(changed[0], 0.3 * changed[4]);
    EXPECT_NEAR(changed[4], steady[4], 0.1 * steady[4]);
    EXPECT_GT(steady[0], 0.7 * steady[4]);
}

TEST(BitColorBlock, ResetCounterSilencesRingsWithRightHalfAHoldAway) {
    // h = 0.1451 at 44.1 kHz: the left counter reaches 1 after 7 frames; the right one starts
    // at 0.5 x "Stereo" and reaches 1 after 4 (Stereo 1) or 7 (Stereo 0).
    const struct {
        float stereo;
        int32_t left, right;
    } kCases[] = {{1.0f, 6, 3}, {0.0f, 6, 6}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stereo);
        cBitColorRig b;
        b.plain();
        b.set("Stereo", c.stereo);
        // A slow cosine: well away from 0 at the frames of the first entries.
        cSignal input = cSignal::constant(2, 0.0f, 10);
        for (auto& channel : input.channels)
            for (size_t i = 0; i < channel.size(); ++i)
                channel[i] = 0.5f * static_cast<float>(std::cos(2.0 * M_PI * 50.0 * static_cast<double>(i) / 44100.0));
        b.rig.feed("in", input);
        b.rig.prepare(44100.0f);
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(reset);
            if (reset) {
                const cRunResult before = b.rig.run(5);
                EXPECT_NE(before.channel(0)[5 * 64 - 1], 0.0f);
                b.rig.set("FX_ResetCounter", b.rig.get("FX_ResetCounter") + 1.0f);
            }
            const cRunResult run = b.rig.run(1);
            EXPECT_EQ(onset(run.channel(0), 0.0f), c.left);
            EXPECT_EQ(onset(run.channel(1), 0.0f), c.right);
        }
    }
}

TEST(BitColorBlock, DisabledOrRungOutLeavesBatchAndState) {
    const cSignal input = cSignal::noise(2, 0.5f, 4);
    {
        cBitColorRig b;
        b.set("Enable", 0.49f);
        b.rig.feed("in", input);
        b.rig.prepare(48000.0f);
        EXPECT_EQ(b.rig.run(4).out, input.channels);
    }
    // A silent input rings out what the block holds (the tail tests); silence after that
    // changes nothing of what follows it.
    const cSignal first = cSignal::noise(2, 0.5f, 6, 3);
    const cSignal second = cSignal::noise(2, 0.5f, 6, 4);
    auto lastBatches = [&](int32_t iSilent) {
        cBitColorRig b;
        b.set("AliasSmoothing", 0.6f);
        cSignal input = first;
        input.then(cSignal::silence(2, iSilent));
        b.rig.feed("in", input.then(second));
        b.rig.prepare(48000.0f);
        const cRunResult run = b.rig.run(6 + iSilent + 6);
        for (int32_t batch = 6 + iSilent - 100; batch < 6 + iSilent; ++batch)
            EXPECT_EQ(run.gains[static_cast<size_t>(batch)], 0.0f) << batch;
        return run.slice(0, (6 + iSilent) * kFrames);
    };
    EXPECT_EQ(lastBatches(300), lastBatches(500));
}

// After a sound the block sleeps at every setting: a ring whose heard entries stand still
// (near 1, the feedback times a few steps can round back to the same entry) has ended, as
// have filters and smoothers below the silence level. Until it sleeps it plays what it plays
// when the sound ends into a bed of +-1e-7, within 1e-5 of the peak beyond what tells two
// beds apart; and the ring it left had ended, not died away unheard: what the bedded block
// plays after that is what it still plays a second later.
TEST(BitColorBlock, SleepsAfterASoundAtEverySettingRingingAsIntoABed) {
    constexpr int32_t kSound = 24, kStretch = 750;
    constexpr int32_t kLongest = 20 * kStretch;  // 20 s: no ring of the table lasts longer
    struct cSetting {
        float bitDepth, feedback, roundError, degradeSR;
    };
    std::vector<cSetting> settings;
    for (const float bitDepth : {kBits1, 0.25f, kBits5, 0.75f, kBits24})
        for (const float feedback : {0.0f, 0.5f, 0.9f, 0.99f, 1.0f})
            for (const float roundError : {0.0f, 0.5f, 1.0f}) settings.push_back({bitDepth, feedback, roundError, 0.5f});
    // The slowest hold writes an entry about every second batch.
    for (const float feedback : {0.5f, 0.9f}) settings.push_back({kBits24, feedback, 0.5f, 0.0f});
    for (const cSetting& c : settings) {
        SCOPED_TRACE(testing::Message() << "BitDepth " << c.bitDepth << ", Feedback " << c.feedback << ", RoundError "
                                        << c.roundError << ", DegradeSR " << c.degradeSR);
        cBitColorRig rigs[3];  // silent, bedded, the other bed
        for (int32_t r = 0; r < 3; ++r) {
            rigs[r].set("BitDepth", c.bitDepth);
            rigs[r].set("Feedback", c.feedback);
            rigs[r].set("RoundError", c.roundError);
            rigs[r].set("DegradeSR", c.degradeSR);
            cSignal input = cSignal::noise(2, 0.9f, kSound, 5);
            if (r > 0) input.then(cSignal::noise(2, 1e-7f, kLongest + kStretch, static_cast<uint32_t>(10 + r)));
            rigs[r].rig.feed("in", input);
            rigs[r].rig.prepare(48000.0f);
        }
        float peak = 0.0f, bedsApart = 0.0f, worst = 0.0f, afterSleep = 0.0f;
        int32_t ran = 0;
        bool asleep = false;
        // The batches of a run up to where the silent block fell asleep.
        const auto awake = [](cRunResult iRun, int32_t iBatches) {
            for (std::vector<float>& channel : iRun.out) channel.resize(static_cast<size_t>(iBatches) * kFrames);
            return iRun;
        };
        for (int32_t batches = kSound; !asleep && ran < kSound + kLongest; ran += batches, batches = kStretch) {
            const cRunResult a = rigs[0].rig.run(batches), e = rigs[1].rig.run(batches);
            const cRunResult other = rigs[2].rig.run(batches);
            int32_t heard = batches;
            while (heard > 0 && a.gains[static_cast<size_t>(heard - 1)] == 0.0f) --heard;
            peak = std::max(peak, awake(e, heard).peak());
            bedsApart = std::max(bedsApart, differenceOf(awake(other, heard), awake(e, heard)).largest);
            worst = std::max(worst, differenceOf(awake(a, heard), awake(e, heard)).largest);
            asleep = ran > 0 && heard < batches;
            for (int32_t ch = 0; asleep && ch < 2; ++ch)
                afterSleep = std::max(afterSleep, BlockTest::peak(e.slice(ch, heard * kFrames)));
        }
        EXPECT_TRUE(asleep) << "awake " << kLongest * kFrames / 48000 << " s after the sound";
        const float tolerance = 1e-5f * peak + bedsApart;
        EXPECT_LE(afterSleep, rigs[1].rig.run(kStretch).peak() + tolerance) << "peak " << peak;
        // At RoundError 0 the quantiser takes a thousandth of a step for a whole one: where a
        // slow ring crosses that, a bed far below hearing moves the crossing by a write.
        if (c.roundError > 0.0f) {
            EXPECT_LE(worst, tolerance) << "peak " << peak << ", two beds " << bedsApart << " apart";
        }
    }
}

TEST(BitColorBlock, MonoRunsTheLeftChain) {
    const cSignal input = cSignal::noise(2, 0.5f, 20);
    std::vector<float> outputs[2];
    for (int32_t mono = 0; mono < 2; ++mono) {
        cBitColorRig b(mono != 0 ? "mono" : "");
        b.set("Focus", 0.0f);
        b.set("AliasSmoothing", 0.3f);
        b.rig.feed("in", input);
        b.rig.prepare(48000.0f);
        outputs[mono] = b.rig.run(20).channel(0);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0], input.channels[0]);
}

TEST(BitColorBlock, ParameterSweep) {
    for (const char* args : {"", "mono", "sidechain"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cBitColor";
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        EXPECT_EQ(params, 15u);
    }
}

} // namespace
