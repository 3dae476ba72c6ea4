// The gain plugs and their shared gain stage.
#include "AEGainPlugs.h"
#include "AEPlug.h"
#include "PlugTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlugTest;

namespace {

// Runs the "gain" and "tqgain" plugs over buffers of ones, noise and silence in batches of 64
// frames, and compares the audio and the silent flags with values worked out by hand. Settings
// made before ResetAudio hold from the first frame; settings made after it are approached by a
// glide, so the order of the two calls decides what a test measures. With an input of ones the
// output is the gain curve itself. The last test calls the shared ProcessGain directly, to reach
// current and target gains that differ only slightly.
std::vector<float> Ones(int iFrames) { return std::vector<float>(static_cast<size_t>(iFrames), 1.0f); }

TEST(AEGainPlugs, NewPlugLeavesAudioBitIdentical) {
    for (bool reset : {false, true}) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(std::string(reset ? "reset" : "new") + (stereo ? " stereo" : " mono"));
            pAEPlug plug = CreatePlug("gain", nullptr);
            if (reset) plug->ResetAudio(48000.0f, 64, stereo);
            // The mono input has one batch of zeros, frames 64 to 127, and so expects one silent
            // batch. In stereo the left noise keeps every batch audible although the right channel
            // is silent.
            cAudio audio = stereo ? Stereo(Noise(640, 1), Silence(640)) : Mono(WithBurst(Noise(640, 2), 64, 64, 0.0f));
            const cAudio input = audio;
            const cRunReport report = RunBatches(*plug, audio);
            EXPECT_EQ(audio.left, input.left);
            EXPECT_EQ(audio.right, input.right);
            EXPECT_EQ(report.silentBatches, stereo ? 0 : 1);  // the flag stays as it came in
        }
    }
}

TEST(AEGainPlugs, SettledTargets) {
    // For "gain" the result is p0 * 10^(p1 / 20): 1 at -6 dB gives 0.5011872, and 100 at 100 dB
    // gives 1e7. For "tqgain" the level in dB is p1 * p0 + p2 - 1 / p0: 0.5 with two zeros gives
    // -2 dB, a gain of 0.7943282.
    const struct {
        const char* plug;
        float p0, p1, p2;
        float gain;
    } kCases[] = {
        {"gain", 1, -6, 0, 0.5011872f},  {"gain", -1, 0, 0, -1.0f},   {"gain", 2, 0, 0, 2.0f},
        {"gain", 1, 20, 0, 10.0f},       {"gain", 100, 100, 0, 1e7f}, {"tqgain", 0.5f, 0, 0, 0.7943282f},
        {"tqgain", 1, 0, 1, 1.0f},       // -1 + 1 dB: unity
        {"tqgain", 1, 10000, 10000, 1e7f}, // 19999 dB is limited to the largest gain
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.plug) + " " + std::to_string(c.p0) + " " + std::to_string(c.p1));
        pAEPlug plug = CreatePlug(c.plug, nullptr);
        plug->SetParam(0, c.p0);
        plug->SetParam(1, c.p1);
        plug->SetParam(2, c.p2);  // the gain plug ignores index 2
        plug->ResetAudio(48000.0f, 64, true);
        cAudio audio = Stereo(Ones(128), Ones(128));
        RunBatches(*plug, audio);
        for (size_t i = 0; i < 128; ++i) {
            ASSERT_NEAR(audio.left[i], c.gain, std::fabs(c.gain) * 1e-6f) << i;  // libm's expf
            ASSERT_EQ(audio.right[i], audio.left[i]) << i;
        }
    }
}

// The expected curve repeats the float operations in a fixed order because the comparison is
// exact; an algebraically equal rewrite could differ in the last bit.
TEST(AEGainPlugs, GlideAt48kHzSampleBySample) {
    pAEPlug plug = MakePlug("gain", 48000.0f, false);
    plug->SetParam(0, 0.5f);
    cAudio audio = Mono(Ones(128));
    RunBatches(*plug, audio);
    // One-pole coefficient for 40 Hz, about 0.00522 at this rate. It is applied once per group of
    // four frames, not once per frame.
    const float c = 1.0f - std::exp(-6.2831855f * (40.0f / 48000.0f));
    float current = 1.0f;
    for (int group = 0; group < 32; ++group) {
        const float step = (0.5f - current) * c;
        for (int j = 0; j < 4; ++j) {
            // Frame j of a group has covered j quarters of the step, so the first frame still
            // plays the old gain. In the first group the step is about -0.00261: frame 1 plays
            // about 0.99935 and frame 4 about 0.99739.
            const float expected = current + step * (0.25f * static_cast<float>(j));
            ASSERT_EQ(audio.left[static_cast<size_t>(group * 4 + j)], expected) << "frame " << group * 4 + j;
        }
        current = current + step;
    }
    EXPECT_EQ(audio.left[1], 1.0f + 0.25f * ((0.5f - 1.0f) * c));
    EXPECT_EQ(audio.left[4], 1.0f + (0.5f - 1.0f) * c);
}

TEST(AEGainPlugs, StereoGlideScalesBothChannelsAlike) {
    pAEPlug plug = MakePlug("gain");
    plug->SetParam(1, -12.0f);
    cAudio audio = Stereo(Ones(256), Ones(256));
    RunBatches(*plug, audio);
    EXPECT_EQ(audio.left, audio.right);
    EXPECT_LT(audio.left.back(), audio.left.front());
}

TEST(AEGainPlugs, SettledZeroWritesZerosAndSetsSilent) {
    pAEPlug plug = MakePlug("gain");
    plug->SetParam(0, 0.0f);  // glides from 1 towards 0
    cAudio audio = Stereo(Noise(64 * 300, 3), Noise(64 * 300, 4));
    const cRunReport report = RunBatches(*plug, audio);
    // If no batch is silent, find returns the end and the index equals the batch count, which the
    // assertion below catches.
    const int firstSilent = static_cast<int>(std::find(report.silentFlags.begin(), report.silentFlags.end(), 1) -
                                             report.silentFlags.begin());
    ASSERT_LT(firstSilent, report.batches);
    EXPECT_GT(firstSilent, 10);  // the glide takes time
    // The input is still noise here, so the flags come from the plug's zero gain and must not drop
    // back.
    for (int b = firstSilent; b < report.batches; ++b) EXPECT_EQ(report.silentFlags[static_cast<size_t>(b)], 1);
    EXPECT_EQ(Peak(audio.left, firstSilent * 64), 0.0f);
    EXPECT_EQ(Peak(audio.right, firstSilent * 64), 0.0f);
    // "tqgain" with x = 0 is silent from the start.
    pAEPlug fader = MakePlug("tqgain");
    cAudio noise = Mono(Noise(128, 5));
    EXPECT_EQ(RunBatches(*fader, noise).silentBatches, 2);
}

// Neither idle mode changes the buffer, yet the gain must keep gliding underneath. Otherwise the
// ones that follow would start near 1 instead of at exactly 0.5.
TEST(AEGainPlugs, GainConvergesWhileSilentOrBypassed) {
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypass" : "silent");
        pAEPlug plug = MakePlug("gain");
        plug->SetParam(0, 0.5f);
        cAudio idle = bypass ? Mono(Noise(64 * 200, 6)) : Mono(Silence(64 * 200));
        const cAudio input = idle;
        cRunOptions options;
        options.bypass = bypass;
        RunBatches(*plug, idle, options);
        EXPECT_EQ(idle.left, input.left);  // not touched
        cAudio ones = Mono(Ones(64));
        RunBatches(*plug, ones);
        for (float v : ones.left) ASSERT_EQ(v, 0.5f);  // settled meanwhile
    }
}

// Without a ResetAudio the gain stays at its initial 1 for all ten batches, even though the target
// is already 0.5.
TEST(AEGainPlugs, NoGlideBeforeTheFirstReset) {
    pAEPlug plug = CreatePlug("gain", nullptr);
    plug->SetParam(0, 0.5f);
    cAudio ones = Mono(Ones(640));
    RunBatches(*plug, ones);
    for (float v : ones.left) ASSERT_EQ(v, 1.0f);
}

TEST(AEGainPlugs, FaderTexts) {
    // The text shows n * x + k - 1 / x in dB: x = 0.25 with n = 4 gives 1 - 4 = -3.00. At x =
    // 0.002 the level is -500 dB, which already prints as "-oo".
    const struct {
        int index;
        float x, n, k;
        bool converts;
        const char* text;
    } kCases[] = {{0, 0.0f, 0, 0, true, "-oo"},        {0, 1e-10f, 0, 0, true, "-oo"},
                  {0, 0.5f, 0, 0, true, "-2.00"},      {0, 0.5f, 0, 300, true, "298.00"},
                  {0, 0.002f, 0, 0, true, "-oo"},      {0, 0.25f, 4, 0, true, "-3.00"},
                  {0, 1.0f, 10000, 10000, true, "19999.00"}, {1, 0.5f, 0, 0, false, "untouched"},
                  {2, 0.5f, 0, 0, false, "untouched"}, {-1, 0.5f, 0, 0, false, "untouched"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        pAEPlug plug = CreatePlug("tqgain", nullptr);
        plug->SetParam(1, c.n);
        plug->SetParam(2, c.k);
        std::string text = "untouched";
        // The value to convert is the argument x, while n and k come from the parameters set
        // above; parameter 0 itself is not set here. A refused index must leave the string as it
        // was.
        EXPECT_EQ(plug->ConvertParamValueToText(c.index, c.x, text), c.converts);
        EXPECT_EQ(text, c.text);
    }
    std::string text = "untouched";
    EXPECT_FALSE(CreatePlug("gain", nullptr)->ConvertParamValueToText(0, 1.0f, text));
    EXPECT_EQ(text, "untouched");
}

TEST(AEGainPlugs, FaderTargetFollowsAtTheNextProcess) {
    pAEPlug plug = CreatePlug("tqgain", nullptr);
    plug->SetParam(0, 1.0f);
    plug->SetParam(2, 1.0f);  // -1 + 1 dB: unity
    plug->ResetAudio(48000.0f, 64, false);
    cAudio ones = Mono(Ones(64));
    RunBatches(*plug, ones);
    for (float v : ones.left) ASSERT_EQ(v, 1.0f);
    plug->SetParam(0, 1.0f);  // unchanged: nothing moves
    plug->SetParam(2, 1.0f);
    ones = Mono(Ones(64));
    RunBatches(*plug, ones);
    for (float v : ones.left) ASSERT_EQ(v, 1.0f);
    plug->SetParam(2, -5.0f);  // new target: the glide starts at the next Process
    ones = Mono(Ones(64));
    RunBatches(*plug, ones);
    // The level is now -6 dB, but a glide starts from the current gain, so frame 0 is still
    // exactly 1 and only later frames fall.
    EXPECT_EQ(ones.left[0], 1.0f);
    EXPECT_LT(ones.left[63], 1.0f);
}

TEST(AEGainPlugs, ExtremeFaderCoefficientsStayFinite) {
    pAEPlug plug = MakePlug("tqgain");
    plug->SetParam(0, 0.5f);
    plug->ResetAudio(48000.0f, 64, true);
    // There is no reset between the values, so the gain glides between extremes: 19999 dB at x =
    // 1, about -990000 dB at 1e-6 and 14998 dB at 0.5.
    for (const float x : {1.0f, 1e-6f, 0.5f}) {
        plug->SetParam(0, x);
        plug->SetParam(1, 10000.0f);
        plug->SetParam(2, 10000.0f);
        cAudio audio = Stereo(Noise(64 * 50, 7), Noise(64 * 50, 8));
        RunBatches(*plug, audio);
        EXPECT_TRUE(AllFinite(audio.left)) << x;
        EXPECT_TRUE(AllFinite(audio.right)) << x;
    }
    // A NaN fader value must not reach the samples, nor stay behind in the gliding gain.
    plug->SetParam(0, std::nanf(""));
    cAudio audio = Mono(Noise(64 * 50, 9));
    RunBatches(*plug, audio);
    EXPECT_TRUE(AllFinite(audio.left));
}

// In float, 1 + 5e-10 rounds to exactly 1, so the first case starts settled at unity. The third
// and fourth start 0.00005 away from their targets and must land on them within eight frames,
// which the glide alone would not do.
TEST(AEGainPlugs, ProcessGainSnapsNearUnityAndNearZero) {
    const struct {
        float current, target, out;
        bool silentOut;
    } kCases[] = {{1.0f, 1.0f + 5e-10f, 1.5f, false}, {0.0f, 5e-10f, 0.0f, true}, {0.99995f, 1.0f, 1.5f, false},
                  {0.00005f, 0.0f, 0.0f, true}};
    for (const auto& c : kCases) {
        float buffer[8] = {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};
        bool silent = false;
        float current = c.current;
        // Passing the same buffer for both channels makes this a mono call. The current gain is
        // updated in place, so the caller's variable can be checked afterwards.
        ProcessGain(8, false, silent, buffer, buffer, current, c.target, 0.1f, 0.1f);
        EXPECT_EQ(buffer[7], c.out);
        EXPECT_EQ(silent, c.silentOut);
        // The stored gain must be exactly 0 or 1, not merely close.
        EXPECT_EQ(current, c.out == 0.0f ? 0.0f : 1.0f);
    }
}

} // namespace
