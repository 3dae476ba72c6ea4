// Tape saturation plug: the plain gain path, the clipper and its meter, out-of-range rates,
// the curve row, and exact zeros after quiet stretches.
#include "PlugTestFixture.h"
#include "TapeSatPlugIn.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlugTest;

namespace {

void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    const int index = ioPlug.FindParam(iName);
    ASSERT_GE(index, 0) << iName;
    ioPlug.SetParam(index, iValue);
}

pAEPlug plainTape(float iRate, bool iStereo) {
    pAEPlug plug = MakePlug("tapeSat", iRate, iStereo);
    setByName(*plug, "LowStatus", 0.0f);
    setByName(*plug, "HighStatus", 0.0f);
    return plug;
}

constexpr float kClipLevel = 0.9938079714775085f;

} // namespace

TEST(TapeSatPlugIn, DriveZeroWithSectionsOffIsHalfGain) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        pAEPlug plug = plainTape(48000.0f, stereo);
        const std::vector<float> input = Sine(64 * 20, 440.0, 48000.0, 0.01f);
        cAudio audio = stereo ? Stereo(input, input) : Mono(input);
        RunBatches(*plug, audio);
        for (size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(audio.left[i], 0.5f * input[i], 1e-7f) << i;
        if (stereo) {
            EXPECT_EQ(audio.left, audio.right);
        }
        EXPECT_NEAR(plug->GetFeedback(0), 0.0f, 1e-4f);  // 0 dB until the clipper works
    }
}

// 3.0 in, 1.5 after the drive of 0.5: the clipper gives 0.9938 and the meter drops at once to
// 0.9938 / 1.5.
TEST(TapeSatPlugIn, ClipAndMeterAtOnce) {
    pAEPlug plug = plainTape(44100.0f, false);
    cAudio audio = Mono(std::vector<float>(64, 3.0f));
    RunBatches(*plug, audio);
    for (float y : audio.left) ASSERT_FLOAT_EQ(y, kClipLevel);
    const double meter = (kClipLevel + 1e-4) / (1.5 + 1e-4);
    EXPECT_NEAR(meter, 0.663, 5e-4);
    EXPECT_NEAR(plug->GetFeedback(0), 20.0 * std::log10(meter), 1e-3);

    // A bypassed call suspends: the meter reads 0 dB again.
    bool silent = false;
    plug->Process(64, true, silent, audio.left.data(), audio.left.data());
    EXPECT_EQ(plug->GetFeedback(0), 0.0f);
}

TEST(TapeSatPlugIn, OutOfRangeRatesAreTakenAsNominal) {
    const std::vector<float> input = Noise(64 * 30, 21, 0.8f);
    auto run = [&](float iRate) {
        pAEPlug plug = MakePlug("tapeSat", iRate, false);
        setByName(*plug, "LowWarmth", 0.7f);
        setByName(*plug, "HighComp", 0.6f);
        auto& tape = dynamic_cast<TapeSatPlugIn&>(*plug);
        EXPECT_EQ(tape.GetInverseSampleRate(), iRate == 96000.0f ? 1.0f / 96000.0f : 1.0f / 44100.0f) << iRate;
        cAudio audio = Mono(input);
        RunBatches(*plug, audio);
        return audio.left;
    };
    const std::vector<float> nominal = run(44100.0f);
    for (float rate : {10000.0f, 250000.0f, 0.0f, -44100.0f, NAN, INFINITY}) EXPECT_EQ(run(rate), nominal) << rate;
    EXPECT_NE(run(96000.0f), nominal);
}

TEST(TapeSatPlugIn, HighCompSelectsRowAndFactorAndClamps) {
    const struct {
        float value;
        int row;
        double factor;
    } kCases[] = {{0.0f, 0, 1.0}, {0.5f, 7, std::pow(0.595, 0.5)}, {1.0f, 15, 0.595},
                  {7.0f, 15, 0.595}, {-3.0f, 0, 1.0},               {NAN, 0, 1.0}};
    pAEPlug plug = CreatePlug("tapeSat", nullptr);
    auto& tape = dynamic_cast<TapeSatPlugIn&>(*plug);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        setByName(*plug, "HighComp", c.value);
        EXPECT_EQ(tape.GetCurveRow(), c.row);
        EXPECT_NEAR(tape.GetHighCompression(), c.factor, 1e-6);
    }
    const auto& table = TapeSatPlugIn::PowerTable();
    EXPECT_EQ(table[0][4095], 4095.0f / 64.0f);
    EXPECT_NEAR(table[15][4095], std::pow(4095.0 / 64.0, 0.5946), 1e-5);
    EXPECT_NEAR(table[10][64], 1.0, 1e-7);
    EXPECT_NEAR(table[10][32], std::pow(0.5, 0.7071039607797821), 1e-7);
}

// Sound, then a signal below 1e-6 in and out: after 11025 quiet frames the output is exact zeros,
// at any rate, until the input exceeds 1e-6 again.
TEST(TapeSatPlugIn, QuietStretchBecomesExactZeros) {
    for (float rate : {44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        pAEPlug plug = MakePlug("tapeSat", rate, false);
        auto& tape = dynamic_cast<TapeSatPlugIn&>(*plug);
        cAudio sound = Mono(Sine(64 * 20, 200.0, rate, 0.5f));
        RunBatches(*plug, sound);
        EXPECT_FALSE(tape.getZerosOnOutput());

        // Filters ring out under 1e-6 quickly; the countdown then runs its 11025 frames.
        const int frames = 64 * 400;
        cAudio quiet = Mono(Noise(frames, 4, 1e-8f));
        RunBatches(*plug, quiet);
        EXPECT_TRUE(tape.getZerosOnOutput());
        int lastNonZero = -1;
        for (int i = 0; i < frames; ++i)
            if (quiet.left[static_cast<size_t>(i)] != 0.0f) lastNonZero = i;
        EXPECT_GE(lastNonZero, 11024);
        EXPECT_LT(lastNonZero, 11025 + 64 * 60);

        cAudio again = Mono(Sine(64, 200.0, rate, 0.5f, 1.0));
        RunBatches(*plug, again);
        EXPECT_FALSE(tape.getZerosOnOutput());
        EXPECT_NE(again.left[0], 0.0f);
    }
}

TEST(TapeSatPlugIn, ParameterFace) {
    pAEPlug plug = CreatePlug("tapeSat", nullptr);
    ASSERT_TRUE(plug);
    const char* const names[] = {"Drive",    "LowStatus", "LowFreq", "LowWarmth", "HighStatus",
                                 "HighFreq", "HighComp",  "Bias",    "G.R."};
    ASSERT_EQ(plug->GetParamCount(), 9);
    ASSERT_EQ(plug->GetFeedbackCount(), 1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(plug->FindParam(names[i]), i);
    EXPECT_EQ(plug->FindParam("drive"), -1);
    float lo = -7.0f, hi = 7.0f;
    plug->GetParamRange(0, lo, hi);
    EXPECT_EQ(lo, -7.0f);
    EXPECT_EQ(hi, 7.0f);
    std::string text = "unchanged";
    EXPECT_FALSE(plug->ConvertParamValueToText(0, 0.5f, text));
    EXPECT_EQ(text, "unchanged");

    // "G.R." is a name, not a setting: setting it changes nothing.
    const std::vector<float> input = Noise(64 * 10, 8, 0.9f);
    std::vector<float> outputs[2];
    for (int i = 0; i < 2; ++i) {
        pAEPlug tape = MakePlug("tapeSat", 48000.0f, false);
        setByName(*tape, "Drive", 0.4f);
        if (i == 1) setByName(*tape, "G.R.", 0.3f);
        cAudio audio = Mono(input);
        RunBatches(*tape, audio);
        outputs[i] = audio.left;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}
