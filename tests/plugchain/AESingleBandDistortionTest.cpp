// Single-band distortion plug: shape constants, mix law, band edges, harmonics and the
// silence and bypass rules.
#include "AESingleBandDistortion.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlugTest;

namespace {

// Drives the "distort" plug by parameter name and compares the result with hand-computed
// constants, a second filter model or another run of the plug. Filter state carries over between
// batches, so cases build their own plugs. RunBatches overwrites the audio in place, so a test
// that needs its input afterwards keeps a copy.
constexpr float kRate = 48000.0f;

// The ASSERT leaves only this helper: on an unknown name the failure is recorded, SetParam is
// skipped and the calling test runs on with the old value.
void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    const int index = ioPlug.FindParam(iName);
    ASSERT_GE(index, 0) << iName;
    ioPlug.SetParam(index, iValue);
}

cAESingleBandDistortion& asDistortion(const pAEPlug& iPlug) {
    return dynamic_cast<cAESingleBandDistortion&>(*iPlug);
}

// Harmonics 2..8 of a tone relative to its fundamental.
double harmonicShare(const std::vector<float>& iSignal, double iFundamental, int iBegin) {
    const double fundamental = ToneLevel(iSignal, iFundamental, kRate, iBegin);
    double power = 0.0;
    for (int h = 2; h <= 8; ++h) {
        const double level = ToneLevel(iSignal, h * iFundamental, kRate, iBegin);
        power += level * level;
    }
    // Root of the summed squares: harmonics at 0.3 and 0.4 of the fundamental give 0.5. The tone
    // must be present, as a zero fundamental would be the divisor.
    return std::sqrt(power) / fundamental;
}

} // namespace

// A reference of 20 dB scales the gain by ten: sqrt(25/73) is about 0.585, so 5.85, while the
// drive stays 25. The shape 3 rows share one formula, sqrt(2nn / ((2n+1)(n+1))) / n with n the
// drive: 64 gives about 0.0154, 1 gives sqrt(2/6), about 0.577.
TEST(AESingleBandDistortion, ShapeConstantsFollowAmountAndReference) {
    const double third = 1.0 / 3.0;
    const struct {
        int shape;
        float amount, refLevel;
        double drive, bias, outputGain, outputOffset;
    } kCases[] = {
        {0, 0.0f, 0.0f, 0.5, 0.0, 1.0, 0.0},
        {0, 100.0f, 0.0f, 25.0, 0.0, std::sqrt(25.0 / 73.0), 0.0},
        {0, 100.0f, 20.0f, 25.0, 0.0, std::sqrt(25.0 / 73.0) * 10.0, 0.0},  // r = 0.1
        {1, 0.0f, 0.0f, 1.0, third, std::sqrt(3.0), std::sqrt(3.0) / 4.0},
        {2, 0.0f, 0.0f, 0.2, 0.0, 0.707, 0.0},
        {2, 100.0f, 0.0f, 2.4, 0.0, 0.707, 0.0},
        {3, 0.0f, 0.0f, 64.0, 0.0, std::sqrt(2.0 * 64 * 64 / (129.0 * 65.0)) / 64.0, 0.0},
        {3, 100.0f, 0.0f, 1.0, 0.0, std::sqrt(2.0 / 6.0), 0.0},  // one step per unit
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " amount " << c.amount << " ref " << c.refLevel);
        pAEPlug plug = MakePlug("distort", kRate);
        setByName(*plug, "shape", static_cast<float>(c.shape));
        setByName(*plug, "amount", c.amount);
        setByName(*plug, "refLevel", c.refLevel);
        auto& distortion = asDistortion(plug);
        // No audio is processed here, so the constants are computed by a direct call, after the
        // last parameter is set and before they are read.
        distortion.CalcInternals();
        const auto k = distortion.GetShapeConstants();
        EXPECT_NEAR(k.drive, c.drive, 2e-6 * c.drive);
        EXPECT_NEAR(k.bias, c.bias, 2e-6);
        EXPECT_NEAR(k.outputGain, c.outputGain, 2e-6 * c.outputGain);
        EXPECT_NEAR(k.outputOffset, c.outputOffset, 2e-6);
    }
}

// The comparison is exact: at mix 0 no filter or gain rounding may reach the output. The strong
// amount and narrowed band help a leak of the distorted path to show.
TEST(AESingleBandDistortion, MixZeroIsBitIdenticalForEveryShape) {
    for (int shape = 0; shape < 4; ++shape) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(testing::Message() << "shape " << shape << (stereo ? " stereo" : " mono"));
            pAEPlug plug = MakePlug("distort", kRate, stereo);
            setByName(*plug, "shape", static_cast<float>(shape));
            setByName(*plug, "amount", 80.0f);
            setByName(*plug, "mix", 0.0f);
            setByName(*plug, "lowFreq", 300.0f);
            setByName(*plug, "highFreq", 3000.0f);
            const std::vector<float> left = Noise(64 * 40, 7, 0.8f);
            const std::vector<float> right = Sine(64 * 40, 440.0, kRate, 0.9f);
            cAudio audio = stereo ? Stereo(left, right) : Mono(left);
            RunBatches(*plug, audio);
            EXPECT_EQ(audio.left, left);
            if (stereo) {
                EXPECT_EQ(audio.right, right);
            }
        }
    }
}

// With "mix" 100 and "passDB" 0 the undistorted share is the input minus the band. The band
// comes from an independent model of the two one-pole splits; "distDB" -100 mutes the rest.
TEST(AESingleBandDistortion, FullMixPassesInputMinusBand) {
    // "mix" and "passDB" are not set below, so the test relies on the plug's initial values. At
    // -100 dB the distorted share is scaled by 0.00001, which fits the 3e-5 error limit for
    // samples near full scale.
    const float lowFreq = 300.0f, highFreq = 3000.0f;
    pAEPlug plug = MakePlug("distort", kRate, false);
    setByName(*plug, "lowFreq", lowFreq);
    setByName(*plug, "highFreq", highFreq);
    setByName(*plug, "distDB", -100.0f);
    setByName(*plug, "amount", 50.0f);
    const std::vector<float> input = Noise(64 * 50, 11, 0.5f);
    cAudio audio = Mono(input);
    RunBatches(*plug, audio);

    const double lowCoeff = 1.0 - std::exp(-2.0 * M_PI * lowFreq / kRate);
    const double highCoeff = 1.0 - std::exp(-2.0 * M_PI * highFreq / kRate);
    double low = 0.0, band = 0.0, bandPower = 0.0, maxError = 0.0;
    for (size_t i = 0; i < input.size(); ++i) {
        const double x = input[i];
        // low is updated first, so x - low is what remains above 300 Hz, and smoothing that with
        // the second coefficient leaves the band. Swapping the steps would use the previous
        // frame's low. The coefficients are about 0.0385 and 0.325.
        low += lowCoeff * (x - low);
        band += highCoeff * ((x - low) - band);
        bandPower += band * band;
        maxError = std::max(maxError, std::fabs(audio.left[i] - (x - band)));
    }
    // Without this check a nearly empty band would let a plug that merely copies its input pass.
    EXPECT_GT(std::sqrt(bandPower / input.size()), 0.05);  // the band is a real share of the signal
    EXPECT_LT(maxError, 3e-5);
}

TEST(AESingleBandDistortion, HighFreqBelowLowFreqActsAsEqual) {
    const std::vector<float> input = Noise(64 * 30, 3, 0.7f);
    std::vector<float> outputs[2];
    const float highFreqs[2] = {150.0f, 1200.0f};
    for (int i = 0; i < 2; ++i) {
        // A fresh plug per setting starts both runs from the same state, which the exact
        // comparison needs.
        pAEPlug plug = MakePlug("distort", kRate, false);
        setByName(*plug, "shape", 1.0f);
        setByName(*plug, "amount", 60.0f);
        setByName(*plug, "lowFreq", 1200.0f);
        setByName(*plug, "highFreq", highFreqs[i]);
        cAudio audio = Mono(input);
        RunBatches(*plug, audio);
        outputs[i] = audio.left;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(AESingleBandDistortion, HarmonicsGrowWithAmountForEveryShape) {
    const int frames = 64 * 150;
    // The first 4800 frames let the filters settle. At 48 frames per cycle the tone and its
    // harmonics complete whole cycles in the rest, so they do not leak into each other's levels.
    const int measureFrom = 64 * 75;  // 100 whole cycles of 1 kHz at 48 kHz from here
    for (int shape = 0; shape < 4; ++shape) {
        double share[3] = {};
        const float amounts[3] = {0.0f, 50.0f, 100.0f};
        for (int i = 0; i < 3; ++i) {
            pAEPlug plug = MakePlug("distort", kRate, false);
            setByName(*plug, "shape", static_cast<float>(shape));
            setByName(*plug, "amount", amounts[i]);
            setByName(*plug, "passDB", -100.0f);  // hear the distorted band alone
            cAudio audio = Mono(Sine(frames, 1000.0, kRate, 0.5f));
            RunBatches(*plug, audio);
            share[i] = harmonicShare(audio.left, 1000.0, measureFrom);
        }
        SCOPED_TRACE(testing::Message() << "shape " << shape << ": " << share[0] << " " << share[1] << " " << share[2]);
        EXPECT_LT(share[0], share[1]);
        EXPECT_LT(share[1], share[2]);
        EXPECT_GT(share[2], 0.1);
    }
}

TEST(AESingleBandDistortion, DecayedSilenceKeepsFlagAndBypassClearsStates) {
    pAEPlug plug = MakePlug("distort", kRate);
    setByName(*plug, "amount", 40.0f);
    cAudio sound = Stereo(Sine(64 * 8, 500.0, kRate, 0.8f), Sine(64 * 8, 700.0, kRate, 0.8f));
    RunBatches(*plug, sound);

    // Silence after sound: the filters ring out, then the flag stays set.
    cAudio quiet = Stereo(Silence(64 * 400), Silence(64 * 400));
    // 400 batches are 25600 frames, a little over half a second, in which the tail has to end.
    const cRunReport report = RunBatches(*plug, quiet);
    EXPECT_EQ(report.silentFlags.front(), 0);
    EXPECT_EQ(report.silentFlags.back(), 1);

    // A bypassed call leaves the audio alone and clears the states: silence right after it
    // is reported silent at once.
    RunBatches(*plug, sound);
    std::vector<float> left = Noise(64, 5), right = Noise(64, 6);
    const std::vector<float> leftCopy = left, rightCopy = right;
    bool silent = false;
    plug->Process(64, true, silent, left.data(), right.data());
    EXPECT_EQ(left, leftCopy);
    EXPECT_EQ(right, rightCopy);
    EXPECT_FALSE(silent);
    cAudio after = Stereo(Silence(64), Silence(64));
    // Only one batch runs, so a count of 1 means it was quiet at once; a leftover tail would give
    // 0.
    EXPECT_EQ(RunBatches(*plug, after).silentBatches, 1);
}

TEST(AESingleBandDistortion, ParameterFaceNamesRangesAndTexts) {
    pAEPlug plug = CreatePlug("distort", nullptr);
    ASSERT_TRUE(plug);
    // Indices follow the names in ASCII order. A parameter added in between shifts those after it,
    // and the bare numbers below (1 distDB, 3 highFreq, 8 shape) must move too.
    const char* const names[] = {"amount", "distDB", "distLP", "highFreq", "lowFreq", "mix", "passDB", "refLevel", "shape"};
    ASSERT_EQ(plug->GetParamCount(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(plug->FindParam(names[i]), i);
    EXPECT_EQ(plug->FindParam("Amount"), -1);
    EXPECT_EQ(plug->FindParam("gain"), -1);

    float lo = -7.0f, hi = 7.0f;
    plug->GetParamRange(9, lo, hi);
    EXPECT_EQ(lo, -7.0f);
    plug->GetParamRange(1, lo, hi);
    EXPECT_EQ(lo, -100.0f);
    EXPECT_EQ(hi, 100.0f);

    std::string text = "unchanged";
    EXPECT_TRUE(plug->ConvertParamValueToText(1, -3.0f, text));
    EXPECT_EQ(text, "-3.00");
    EXPECT_TRUE(plug->ConvertParamValueToText(3, 1234.4f, text));
    EXPECT_EQ(text, "1234");
    text = "unchanged";
    EXPECT_FALSE(plug->ConvertParamValueToText(8, 2.0f, text));
    EXPECT_EQ(text, "unchanged");
    float value = 0.0f;
    EXPECT_FALSE(plug->ConvertParamTextToValue(0, "50", value));
}
