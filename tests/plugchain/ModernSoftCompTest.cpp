// Modern soft compressor plug: the gain-curve table, time constants, ratio glide, the static
// curve against its formula, make-up, the gain-reduction feedback and the meter after bypass.
#include "ModernSoftComp.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlugTest;

namespace {

// The plugs, the test sines and the tone measurement must share this rate: the 1 kHz tone then has
// exactly 48 samples per period.
constexpr double kRate = 48000.0;

// A failed ASSERT leaves only this helper, so a wrong name is reported here while the calling test
// runs on with the parameter unset.
void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    const int index = ioPlug.FindParam(iName);
    ASSERT_GE(index, 0) << iName;
    ioPlug.SetParam(index, iValue);
}

// The curve as written: identity below 0.5, the Catmull-Rom knee, then x^a; a = 8^(-row/31).
double curve(int iRow, double iX) {
    // Row 0 gives a = 1, the identity, and row 31 gives a = 1/8, an 8:1 slope; the rows between
    // are spaced evenly on a logarithmic ratio scale.
    const double a = std::pow(8.0, -iRow / 31.0);
    if (iX < 0.5) return iX;
    if (iX >= 1.5) return std::pow(iX, a);
    // The knee is a Catmull-Rom segment from 0.5 to b with outer points -0.5 and c. It meets both
    // neighbours: t = 0 gives 0.5, and at t = 1 the coefficients add up to b. With a = 1, k1 is 1
    // and k2 and k3 are 0, which leaves x itself.
    const double b = std::pow(1.5, a), c = std::pow(2.5, a);
    const double k1 = 0.5 * b + 0.25, k2 = 2.0 * b - 1.75 - 0.5 * c, k3 = -1.5 * b + 1.0 + 0.5 * c;
    const double t = iX - 0.5;
    return t * k1 + t * t * k2 + t * t * t * k3 + 0.5;
}

// Steady-state gain of a 1 kHz sine with the given peak level; the release is long, so the
// envelope holds the peak.
double steadyGain(iAEPlug& ioPlug, double iPeakDB) {
    const float amplitude = static_cast<float>(std::pow(10.0, iPeakDB / 20.0));
    // 57600 frames are 1.2 s, long enough for the attack and the ratio glide to finish before the
    // second half is measured.
    cAudio audio = Mono(Sine(64 * 900, 1000.0, kRate, amplitude));
    RunBatches(ioPlug, audio);
    // Half the run is 28800 frames, or 600 whole periods of the tone. Dividing by the input
    // amplitude turns the level into a gain.
    return ToneLevel(audio.left, 1000.0, kRate, 64 * 450) / amplitude;
}

} // namespace

TEST(ModernSoftComp, TableRowZeroIsIdentityAndKneePointsFollowTheCurve) {
    const auto& table = ModernCompPlugIn::PowerArray();
    // Column j stands for the input j / 4. The tolerance is relative, so at column 0 it is zero
    // and the entry must be exactly 0.
    for (int j = 0; j < ModernCompPlugIn::kColumns; ++j) ASSERT_NEAR(table[0][j], j / 4.0, 1e-6 * (j / 4.0)) << j;
    for (int row : {1, 10, 20, 31}) {
        // Column 2 is x = 0.5, where the knee begins, and column 6 is x = 1.5, where the power law
        // takes over; column 1023 is the table's end at 255.75.
        for (int j : {0, 1, 2, 3, 4, 5, 6, 10, 100, 1023}) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << j);
            const double expected = curve(row, j / 4.0);
            // The absolute part of the tolerance matters at column 0, where the expected value and
            // so the relative part are zero.
            EXPECT_NEAR(table[row][j], expected, 2e-6 * expected + 1e-7);
        }
    }
}

TEST(ModernSoftComp, AttackCoefficientRampAndRatioGlide) {
    pAEPlug plug = MakePlug("modernSoftComp", 44100.0f);
    // The cast to a reference throws if the factory made another type, so the getters below cannot
    // be reached on a wrong plug.
    auto& comp = dynamic_cast<ModernCompPlugIn&>(*plug);
    EXPECT_NEAR(comp.GetAttackCoefficient(), 0.934f, 5e-4f);
    // With the default fast attack only the first ramp step is partial; the other three are
    // already at full weight.
    const float expectedRamp[4] = {comp.GetAttackCoefficient(), 1.0f, 1.0f, 1.0f};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(comp.GetAttackRamp()[k], expectedRamp[k]);

    setByName(*plug, "Attack", 10.0f);  // slow: the plain ramp
    comp.UpdateInternals();
    const float plain[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(comp.GetAttackRamp()[k], plain[k]);

    // The current ratio moves once per call by 0.7675 of the way, and snaps when close.
    setByName(*plug, "Ratio", 8.0f);
    // The model starts at ratio 1 and goes to 6.3725, then to about 7.6216. What is left shrinks
    // by 0.2325 per call, so it is about 6e-5 after eight calls and the ninth snaps to 8; twelve
    // calls are enough for the exact comparison after the loop.
    float expected = 1.0f;
    for (int call = 0; call < 12; ++call) {
        cAudio audio = Stereo(Noise(64, call, 0.1f), Noise(64, call + 100, 0.1f));
        RunBatches(*plug, audio);
        expected = std::fabs(8.0f - expected) >= 1e-4f ? expected + (8.0f - expected) * 0.7675f : 8.0f;
        EXPECT_NEAR(comp.GetCurrentRatio(), expected, 1e-3f) << call;
    }
    EXPECT_EQ(comp.GetCurrentRatio(), 8.0f);
}

// A sine around a -24 dB threshold: gain 1 at 6 dB or more below it, the knee, and a slope of
// 1 / (the chosen row's ratio) well above it.
TEST(ModernSoftComp, StaticCurveOfSinesAroundThreshold) {
    const double threshold = -24.0;
    // Levels are scaled so that the threshold lies at 1: for -24 dB, b is about 15.85, and a 0 dB
    // peak reaches the curve at that value.
    const double b = std::pow(10.0, -threshold / 20.0);
    for (float ratio : {1.0f, 2.0f, 4.0f, 8.0f}) {
        const int row = ModernCompPlugIn::RowForRatio(ratio);
        // The expected slope uses the ratio of the chosen row, not the requested one. Ratio 2
        // falls between rows: row 10 stands for 1.956 and row 11 for 2.091.
        const double rowRatio = std::pow(8.0, row / 31.0);
        for (double peakDB : {-40.0, -31.0, -27.0, -24.0, -21.0, -18.0, -12.0, -6.0, 0.0}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << " peak " << peakDB << " dB");
            // A fresh plug per level is needed because the long release would carry the envelope
            // of a louder peak into the next measurement.
            pAEPlug plug = MakePlug("modernSoftComp", static_cast<float>(kRate), false);
            setByName(*plug, "Threshold", static_cast<float>(threshold));
            setByName(*plug, "Ratio", ratio);
            setByName(*plug, "Release", 10000.0f);
            plug->ResetAudio(static_cast<float>(kRate), 64, false);
            const double envelope = std::pow(10.0, peakDB / 20.0) * b;
            // The curve gives an output level, so dividing by the envelope gives the gain. For row
            // 31 at 0 dB, 15.85^(1/8) is 1.41 and the gain 0.089, which is -21 dB.
            const double expected = envelope <= 0.5 ? 1.0 : curve(row, envelope) / envelope;
            EXPECT_NEAR(ToDecibels(steadyGain(*plug, peakDB)), ToDecibels(expected), 0.1);
        }
        // Well above the threshold the output rises 1/ratio dB per dB.
        pAEPlug plug = MakePlug("modernSoftComp", static_cast<float>(kRate), false);
        setByName(*plug, "Threshold", static_cast<float>(threshold));
        setByName(*plug, "Ratio", ratio);
        setByName(*plug, "Release", 10000.0f);
        plug->ResetAudio(static_cast<float>(kRate), 64, false);
        // Adding the input level turns the gain into an output level. The second run has a 0 dB
        // input, so nothing is added there, and the inputs differ by the 12 dB used as divisor.
        const double low = ToDecibels(steadyGain(*plug, -12.0)) - 12.0;
        plug->ResetAudio(static_cast<float>(kRate), 64, false);
        const double high = ToDecibels(steadyGain(*plug, 0.0));
        EXPECT_NEAR((high - low) / 12.0, 1.0 / rowRatio, 0.02) << "ratio " << ratio;
    }
}

TEST(ModernSoftComp, MakeUpOnAndOff) {
    const struct {
        float threshold, ratio, makeUp, output;
    } kCases[] = {
        {-24.0f, 4.0f, 0.0f, 0.0f}, {-24.0f, 4.0f, 1.0f, 0.0f}, {-12.0f, 8.0f, 1.0f, -6.0f},
        {0.0f, 4.0f, 1.0f, 0.0f},   {6.0f, 4.0f, 1.0f, 3.0f},   {-24.0f, 1.0f, 1.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " ratio " << c.ratio << " make-up "
                                        << c.makeUp << " output " << c.output);
        // The factor as written, with the default attack and release weights of 0.
        double factor = 1.0;
        // For threshold -24 and ratio 4, v is 18 dB, base is 0.5 and the exponent 0.675, so the
        // make-up is 12.15 dB. A threshold of 0 or above gives b <= 1 and no make-up, and ratio 1
        // gives v = 1.
        const double b = std::pow(10.0, -c.threshold / 20.0);
        if (b > 1.0 && c.makeUp >= 0.5f) {
            const double v = std::pow(b, (c.ratio - 1.0) / c.ratio);
            const double base = c.threshold / 48.0 + 1.0;
            factor = std::pow(v, 0.9 - base * base * 0.9);
        }
        const double expected = factor * std::pow(10.0, c.output / 20.0);

        pAEPlug plug = MakePlug("modernSoftComp", static_cast<float>(kRate), false);
        setByName(*plug, "Threshold", c.threshold);
        setByName(*plug, "Ratio", c.ratio);
        setByName(*plug, "Make-up", c.makeUp);
        setByName(*plug, "Output", c.output);
        setByName(*plug, "Make-upMult", 123.0f);  // accepted, no effect
        plug->ResetAudio(static_cast<float>(kRate), 64, false);
        // -60 dB stays below the knee: the gain is the make-up alone.
        EXPECT_NEAR(steadyGain(*plug, -60.0), expected, 1e-4 * expected);
    }
}

// The gain reduction feedback in dB matches the measured reduction; a feedback row with min -60
// and max 0 maps it to (dB + 60) / 60.
TEST(ModernSoftComp, FeedbackMatchesMeasuredGainReduction) {
    for (double peakDB : {-20.0, -10.0, 0.0}) {
        SCOPED_TRACE(testing::Message() << "peak " << peakDB << " dB");
        pAEPlug plug = MakePlug("modernSoftComp", static_cast<float>(kRate), false);
        setByName(*plug, "Threshold", -30.0f);
        setByName(*plug, "Ratio", 8.0f);
        setByName(*plug, "Release", 10000.0f);
        plug->ResetAudio(static_cast<float>(kRate), 64, false);
        const double measured = ToDecibels(steadyGain(*plug, peakDB));
        const float feedback = plug->GetFeedback(0);
        // This rules out an idle meter. Even the -20 dB peak lies 10 dB over the threshold and
        // loses about 8.75 dB at an 8:1 slope.
        EXPECT_LT(feedback, -3.0f);
        EXPECT_NEAR(feedback, measured, 0.1);
        // An index past the single feedback still returns that same value.
        EXPECT_EQ(plug->GetFeedback(5), feedback);
        // A reduction of 26.25 dB, as for a 0 dB peak at 8:1, maps to 33.75 / 60 = 0.5625.
        const double normalised = std::clamp((feedback - -60.0) / (0.0 - -60.0), 0.0, 1.0);
        EXPECT_NEAR(normalised, (measured + 60.0) / 60.0, 0.1 / 60.0);
    }
}

TEST(ModernSoftComp, BypassSettlesMeterToZeroDecibels) {
    pAEPlug plug = MakePlug("modernSoftComp", static_cast<float>(kRate));
    setByName(*plug, "Threshold", -30.0f);
    setByName(*plug, "Ratio", 8.0f);
    cAudio loud = Stereo(Sine(64 * 50, 300.0, kRate, 0.9f), Sine(64 * 50, 400.0, kRate, 0.9f));
    RunBatches(*plug, loud);
    // The loud run must move the meter first, or the zero read after bypass would prove nothing.
    EXPECT_LT(plug->GetFeedback(0), -10.0f);

    std::vector<float> left = Noise(64, 1), right = Noise(64, 2);
    const std::vector<float> leftCopy = left, rightCopy = right;
    bool silent = false;
    // One bypassed block is enough to bring the meter to exactly 0 dB, and it must leave both
    // channels bit for bit as they were.
    plug->Process(64, true, silent, left.data(), right.data());
    EXPECT_EQ(plug->GetFeedback(0), 0.0f);
    EXPECT_EQ(left, leftCopy);
    EXPECT_EQ(right, rightCopy);

    // The next call starts from a settled envelope: a quiet signal passes untouched.
    cAudio quiet = Stereo(Sine(64, 300.0, kRate, 0.001f), Sine(64, 400.0, kRate, 0.001f));
    // The runner writes its output over the input, so the comparison needs this copy. The quiet
    // peaks are at -60 dB, 30 dB under the threshold.
    const cAudio original = quiet;
    RunBatches(*plug, quiet);
    for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(quiet.left[i], original.left[i]);
}

TEST(ModernSoftComp, ParameterFaceNamesRangesAndTexts) {
    pAEPlug plug = CreatePlug("modernSoftComp", nullptr);
    ASSERT_TRUE(plug);
    const char* const names[] = {"Threshold", "Ratio",      "Attack",        "Release",       "Output",
                                 "Make-up",   "Make-upMult", "Make-upRef",   "Make-upAttack", "Make-upRelease"};
    ASSERT_EQ(plug->GetParamCount(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(plug->FindParam(names[i]), i);
    // Names are matched with their case; an unknown one gives -1.
    EXPECT_EQ(plug->FindParam("ratio"), -1);

    const struct {
        int index;
        float lo, hi;
    } kRanges[] = {{0, -96, 96}, {1, 1, 8}, {2, 0.01f, 10000}, {3, 0.01f, 10000}, {4, -96, 96}, {7, -96, 96},
                   {5, -7, 7},   {6, -7, 7}, {8, -7, 7},       {9, -7, 7},        {10, -7, 7}};
    for (const auto& r : kRanges) {
        // These start values are markers: parameters 5, 6, 8 and 9, and the index 10 past the end,
        // must leave them alone because no range is given for them.
        float lo = -7.0f, hi = 7.0f;
        plug->GetParamRange(r.index, lo, hi);
        EXPECT_EQ(lo, r.lo) << r.index;
        EXPECT_EQ(hi, r.hi) << r.index;
    }

    std::string text;
    EXPECT_TRUE(plug->ConvertParamValueToText(1, 2.5f, text));
    EXPECT_EQ(text, "2.50 : 1");
    // The text switches at 0.5, the same limit at which the make-up gain itself comes in.
    EXPECT_TRUE(plug->ConvertParamValueToText(5, 0.49f, text));
    EXPECT_EQ(text, "Out");
    EXPECT_TRUE(plug->ConvertParamValueToText(5, 0.5f, text));
    EXPECT_EQ(text, "In");
    EXPECT_FALSE(plug->ConvertParamValueToText(0, 1.0f, text));
}
