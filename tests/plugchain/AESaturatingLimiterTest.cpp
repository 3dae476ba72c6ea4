// "satLimit" plug: the cubic curve, the ceiling, the unset threshold and the meter.
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

float shaped(float iThreshold, float iInput) {
    pAEPlug plug = make("satLimit");
    plug->SetParam(plug->FindParam("threshold"), iThreshold);
    std::vector<float> audio(kBatch, iInput);
    batch(*plug, audio.data(), audio.data());
    return audio[kBatch - 1];
}

TEST(SaturatingLimiter, CubicCurveAndCeiling) {
    const struct { float threshold, input, output; } kCases[] = {
        {0.0f, 1.0f, 0.91098237f}, {0.0f, 0.5f, 0.53278184f}, {0.0f, 10.0f, 0.99999994f},
        {0.0f, -10.0f, -0.99999994f}, {-6.0f, 10.0f, 0.5011872f}, {-6.0f, -10.0f, -0.5011872f},
        // The cubic alone would overshoot to 1.00099 here (c = 0.975); the ceiling holds.
        {0.0f, 1.3441f, 0.99999994f}, {0.0f, -1.3441f, -0.99999994f},
    };
    for (const auto& c : kCases)
        EXPECT_NEAR(shaped(c.threshold, c.input), c.output, 1e-6f * std::max(1.0f, std::fabs(c.output)))
            << c.threshold << " dB, input " << c.input;
}

TEST(SaturatingLimiter, UnsetThresholdOutputsZeros) {
    pAEPlug plug = make("satLimit");
    std::vector<float> audio = noise(4 * kBatch, 1);
    const std::vector<bool> flags = run(*plug, audio);
    EXPECT_TRUE(zeros(audio.data(), int(audio.size())));
    for (bool flag : flags) EXPECT_FALSE(flag);  // the silent flag is left as it was
}

TEST(SaturatingLimiter, StereoShapesBothChannelsIntoOneMeter) {
    pAEPlug mono = make("satLimit", 44100.0f, false), stereo = make("satLimit", 44100.0f, true);
    mono->SetParam(0, -3.0f);
    stereo->SetParam(0, -3.0f);
    std::vector<float> left = noise(kBatch, 2, 2.0f), right = noise(kBatch, 3, 2.0f);
    std::vector<float> monoLeft = left, monoRight = right;
    batch(*stereo, left.data(), right.data());
    batch(*mono, monoLeft.data(), monoLeft.data());
    EXPECT_EQ(left, monoLeft);
    batch(*mono, monoRight.data(), monoRight.data());
    EXPECT_EQ(right, monoRight);
    EXPECT_GT(stereo->GetFeedback(0), -60.0f);
}

// 500 ms at 44.1 kHz, mono, 64 frames: the meter's energy falls by 0.98408817 per call on
// silence; bypass clears it at once.
TEST(SaturatingLimiter, MeterDecaysPerCallAndClearsOnBypass) {
    pAEPlug plug = make("satLimit");
    plug->SetParam(0, 0.0f);
    plug->SetParam(1, 500.0f);
    EXPECT_FLOAT_EQ(plug->GetFeedback(0), -250.0f);
    std::vector<float> loud(kBatch, 4.0f), quiet(kBatch, 0.0f);
    batch(*plug, loud.data(), loud.data());
    float level = plug->GetFeedback(0);
    EXPECT_GT(level, -20.0f);
    EXPECT_LT(level, 0.0f);
    for (int call = 0; call < 5; ++call) {
        batch(*plug, quiet.data(), quiet.data());
        const float next = plug->GetFeedback(0);
        EXPECT_NEAR(std::pow(10.0, (next - level) / 10.0), 0.98408817, 1e-5);
        level = next;
    }
    batch(*plug, loud.data(), loud.data(), true);
    EXPECT_FLOAT_EQ(plug->GetFeedback(0), -250.0f);
}

// What a meter row from -60 to 0 dB shows: silence and bypass read the floor (-250 dB),
// saturation of full-scale noise a level inside the row's range.
TEST(SaturatingLimiter, MeterLevels) {
    const struct { const char* what; float amplitude; bool bypass; bool insideRange; } kCases[] = {
        {"silence", 0.0f, false, false},
        {"bypassed loud audio", 2.0f, true, false},
        {"saturating noise", 2.0f, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        pAEPlug plug = make("satLimit", 48000.0f, true);
        plug->SetParam(0, 0.0f);
        std::vector<float> left = noise(20 * kBatch, 1, c.amplitude), right = noise(20 * kBatch, 2, c.amplitude);
        run(*plug, left, &right, c.bypass);
        const float level = plug->GetFeedback(0);
        if (c.insideRange) {
            EXPECT_GT(level, -60.0f);
            EXPECT_LT(level, 0.0f);
        } else {
            EXPECT_LE(level, -60.0f);
        }
    }
}

} // namespace
