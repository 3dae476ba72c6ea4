// Tape saturation plug: the plain gain path, the clipper and its meter, out-of-range rates,
// the curve row, exact zeros after quiet stretches, and both sections against a model.
#include "PlugTestFixture.h"
#include "ScopedVectorLoops.h"
#include "TapeSatPlugIn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace PlugTest;

namespace {

void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    // An unknown name gives -1; ASSERT_GE then returns from this helper before SetParam sees it,
    // but the calling test runs on with the failure recorded.
    const int index = ioPlug.FindParam(iName);
    ASSERT_GE(index, 0) << iName;
    ioPlug.SetParam(index, iValue);
}

// With both sections off only the drive and the clipper shape the sound, so expected samples can
// be worked out by hand.
pAEPlug plainTape(float iRate, bool iStereo) {
    pAEPlug plug = MakePlug("tapeSat", iRate, iStereo);
    setByName(*plug, "LowStatus", 0.0f);
    setByName(*plug, "HighStatus", 0.0f);
    return plug;
}

// Top of the curve w - 0.15 w^3, reached at w = 1.4907119751 where its slope is zero: 1.49071 -
// 0.49690 = 0.99381.
constexpr float kClipLevel = 0.9938079714775085f;

} // namespace

TEST(TapeSatPlugIn, DriveZeroWithSectionsOffIsHalfGain) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        pAEPlug plug = plainTape(48000.0f, stereo);
        const std::vector<float> input = Sine(64 * 20, 440.0, 48000.0, 0.01f);
        cAudio audio = stereo ? Stereo(input, input) : Mono(input);
        RunBatches(*plug, audio);
        // The clipper's cubic bends even small signals: at the peak 0.005 it takes off 0.15 *
        // 0.005^3, about 1.9e-8, which fits inside the tolerance of 1e-7.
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
    // The plug's ratio adds 1e-4 above and below the line, so silence reads as 1 and not 0 / 0.
    // Here 0.99391 / 1.5001 = 0.6626, or about -3.58 dB.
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
    // Each run builds a new plug, so no filter state or meter carries over from one rate to the
    // next and the outputs can be compared exactly.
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
    // Shows that the rate does affect the output, without which the equalities above would prove
    // nothing.
    EXPECT_NE(run(96000.0f), nominal);
}

TEST(TapeSatPlugIn, HighCompSelectsRowAndFactorAndClamps) {
    // The row is 15 * value cut to a whole number, so 0.5 gives 7.5 and row 7; the factor is 0.595
    // to the power of the value. Values outside 0 to 1 take the nearer end, and NaN counts as 0.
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
    // Column j stands for the level j / 64, and row r raises it to the power 0.5946^(r / 15). Row
    // 0 is therefore a straight line, column 64 is 1 in any row, and row 10 has the exponent
    // 0.7071.
    EXPECT_EQ(table[0][4095], 4095.0f / 64.0f);
    EXPECT_NEAR(table[15][4095], std::pow(4095.0 / 64.0, 0.5946), 1e-5);
    EXPECT_NEAR(table[10][64], 1.0, 1e-7);
    EXPECT_NEAR(table[10][32], std::pow(0.5, 0.7071039607797821), 1e-7);
}

// Sound, then a signal below 1e-6 in and out: after 11025 quiet frames the output is exact zeros,
// at any rate, until the input exceeds 1e-6 again.
TEST(TapeSatPlugIn, QuietStretchBecomesExactZeros) {
    // The quiet run is counted in frames, not in time: 11025 frames last 0.25 s at 44.1 kHz but
    // only about 0.115 s at 96 kHz.
    for (float rate : {44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        pAEPlug plug = MakePlug("tapeSat", rate, false);
        auto& tape = dynamic_cast<TapeSatPlugIn&>(*plug);
        cAudio sound = Mono(Sine(64 * 20, 200.0, rate, 0.5f));
        RunBatches(*plug, sound);
        EXPECT_FALSE(tape.getZerosOnOutput());

        // Filters ring out under 1e-6 quickly; the countdown then runs its 11025 frames.
        const int frames = 64 * 400;
        // Faint noise instead of zeros, so exact zeros in the output must come from the plug and
        // not from the input.
        cAudio quiet = Mono(Noise(frames, 4, 1e-8f));
        RunBatches(*plug, quiet);
        EXPECT_TRUE(tape.getZerosOnOutput());
        int lastNonZero = -1;
        for (int i = 0; i < frames; ++i)
            if (quiet.left[static_cast<size_t>(i)] != 0.0f) lastNonZero = i;
        // Frames 0 to 11024 are the shortest possible countdown. The upper bound leaves 60 batches
        // for the filters to fall under 1e-6, and as this is the last non-zero frame, everything
        // after it is exactly zero.
        EXPECT_GE(lastNonZero, 11024);
        EXPECT_LT(lastNonZero, 11025 + 64 * 60);

        cAudio again = Mono(Sine(64, 200.0, rate, 0.5f, 1.0));
        RunBatches(*plug, again);
        EXPECT_FALSE(tape.getZerosOnOutput());
        // The very first frame after the zero run must already sound: the input level is looked at
        // before the decision to write zeros.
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
    // The order matters as well as the names, because the model test below sets the first eight
    // parameters by index.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(plug->FindParam(names[i]), i);
    EXPECT_EQ(plug->FindParam("drive"), -1);
    // Marker values: the call must leave both as they were, as the text conversion below must
    // leave its string.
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

//==== both sections on, against a model worked out from the plug's formulas ====

namespace {

// The plug's eight settings (0 to 1) in the order of its parameter table.
struct cTapeSettings {
    // A status counts as on from 0.5 upwards, since the model adds 0.5 and cuts to a whole number.
    float drive = 0.0f, lowStatus = 1.0f, lowFreq = 0.5f, lowWarmth = 0.0f;
    float highStatus = 1.0f, highFreq = 0.5f, highComp = 0.0f, bias = 0.5f;
};

// First-order low- or high-pass with K = tan(pi f / rate); states start at 1e-6.
struct cFirstOrderModel {
    float c0 = 0.0f, c1 = 0.0f, x1 = 1e-6f, y1 = 1e-6f;
    bool highPass = false;
    // Works in double and rounds only the results to float. At a quarter of the rate k is 1, so
    // the low-pass gets c0 = 0.5 and c1 = 0, a plain average of two samples. The low-pass passes a
    // constant input with gain 1; the high-pass blocks it.
    void design(double iFrequency, double iInverseRate, bool iHighPass) {
        highPass = iHighPass;
        const double k = std::tan(3.141592653589793 * iFrequency * iInverseRate);
        const double a = iHighPass ? 1.0 / (k + 1.0) : 1.0 / (1.0 / k + 1.0);
        c0 = static_cast<float>(a);
        c1 = static_cast<float>(a * (iHighPass ? 1.0 - k : 1.0 - 1.0 / k));
    }
    // The sign of c1 differs between the two kinds, so design must have set highPass along with
    // the coefficients. x1 and y1 may change only after y is computed.
    float step(float iX) {
        const float y = highPass ? c0 * (iX - x1) + c1 * y1 : c0 * (iX + x1) - c1 * y1;
        x1 = iX;
        y1 = y;
        return y;
    }
};

// The tape plug as its description gives it, for one or two channels.
class cTapeModel {
public:
    cTapeModel(const cTapeSettings& iSettings, double iRate, int iChannels) : fChannels(iChannels) {
        const cTapeSettings& s = iSettings;
        // Drive 0 gives a gain of 0.5 and drive 1 gives 128.
        fDriveGain = static_cast<float>(std::pow(256.0, s.drive)) * 0.5f;
        // Runs from about 62.6 Hz at 0 to 100.2 Hz at 1.
        const double lowFreq = std::pow(0.167 * s.lowFreq + 0.167, 2.0) * 450.0 + 50.0;
        fWarmthBase = static_cast<float>((36.9 * s.lowWarmth * s.lowWarmth + 0.1) * 0.65);
        // The gain falls as the warmth base rises, which offsets part of the extra level that the
        // stronger warmth drive brings.
        fWarmthGain = static_cast<float>(10.0 / (std::pow(fWarmthBase, 0.65) * 4.466835921509632));
        fLowLevel = static_cast<float>(std::pow(10.0, s.lowWarmth * 0.25 * -1.2));
        const double highFreq = 2500.0 * s.highFreq * s.highFreq + 2500.0;
        fHighComp = static_cast<float>(std::pow(0.595, s.highComp));
        const int row = static_cast<int>(15.0f * s.highComp);
        // Bias 0, 0.5 and 1 give factors of 0.25, 1 and 4.
        fBias = static_cast<float>(std::pow(16.0, s.bias)) * 0.25f;
        for (int j = 0; j < 4096; ++j)
            fRow[j] = row == 0 ? static_cast<float>(j * 0.015625)
                               : static_cast<float>(std::pow(j * 0.015625, std::pow(0.5946, row / 15.0)));
        fLowOn = static_cast<int>(s.lowStatus + 0.5f) != 0;
        fHighOn = static_cast<int>(s.highStatus + 0.5f) != 0;
        // Rounded to float before use, because the plug keeps its inverse rate as a float and the
        // coefficients below depend on it.
        const double inverseRate = static_cast<float>(1.0 / iRate);
        fWarmthFall = static_cast<float>((1.0 - s.lowWarmth) * (1.0 - s.lowWarmth) * 0.43 + 0.07);
        // After one period of highFreq, 0.2929 of the distance to the target is left; at 3125 Hz
        // and 44.1 kHz that is about 14 frames. The release takes fifty times as long.
        fAttack = static_cast<float>(1.0 - std::pow(0.2929, highFreq * inverseRate));
        fRelease = static_cast<float>(1.0 - std::pow(0.2929, 0.02 * highFreq * inverseRate));
        fMeterRelease = static_cast<float>(1.0 - std::pow(0.9999, inverseRate * 44100.0));
        for (auto& c : fChannel) {
            c.low1.design(lowFreq, inverseRate, false);
            c.warmth.design(1.9 * lowFreq, inverseRate, false);
            c.low2.design(lowFreq, inverseRate, false);
            c.high1.design(highFreq, inverseRate, true);
            c.high2.design(highFreq, inverseRate, true);
        }
        // The gliding values start at their targets, so the first frame has no ramp. The gains
        // they are built from must be set before this.
        fWarmthLevel = fWarmthGain * fLowLevel;
        fWarmthDrive = fWarmthBase * 6.0f;
        fDrive = fDriveGain;
    }

    // One frame; the meter ends as the gain reduction the plug reports after a call.
    void frame(float* ioSamples) {
        // Three shift registers whose XOR is the noise. The masks keep 13, 20 and 17 bits, exactly
        // the low bits that the last shift leaves empty, so the OR joins the halves without
        // overlap.
        fS1 = ((((fS1 << 9) ^ fS1) >> 15) & 0x1FFFu) | (fS1 << 13);
        fS2 = ((((fS2 << 2) ^ fS2) >> 9) & 0xFFFFFu) | (fS2 << 20);
        fS3 = ((((fS3 << 6) ^ fS3) >> 14) & 0x1FFFFu) | (fS3 << 17);
        // Scales the 32 bits to -1 .. 1 and then to about 1e-17: far too small to hear, yet far
        // above the denormal range. Both channels and all stages of a frame share this one value.
        const float n = static_cast<float>(((fS1 ^ fS2 ^ fS3) * 2.3283064365e-10 * 2.0 - 1.0) * 9.99999983775159e-18);
        // Warmth moves 1/64 and drive 1/32 of the remaining way per frame. This and the noise run
        // before the exit for silence, so they keep going while zeros are written.
        fWarmthLevel = static_cast<float>(fWarmthLevel + (double(fWarmthGain * fLowLevel) - fWarmthLevel) * 0.015625 + n);
        fWarmthDrive = static_cast<float>(fWarmthDrive + (double(fWarmthBase * 6.0f) - fWarmthDrive) * 0.015625 + n);
        fDrive = static_cast<float>(fDrive + (double(fDriveGain) - fDrive) * 0.03125 + n);

        float x[2], v[2], y[2];
        double level = 0.0;
        for (int ch = 0; ch < fChannels; ++ch) {
            x[ch] = ioSamples[ch] + n;
            level += std::fabs(x[ch]);
        }
        // Must come before the check below: a loud input refills the countdown and is heard in the
        // same frame.
        if (level > 1e-6) fCountdown = 11025;
        // Filters, envelopes and meter keep their state during the zero run, since the frame ends
        // before any of them is touched.
        if (fCountdown <= 0) {
            for (int ch = 0; ch < fChannels; ++ch) ioSamples[ch] = 0.0f;
            return;
        }
        // Larger than any real ratio, so the first channel replaces it; the channel that is
        // clipped most then sets the one meter.
        float r = 1e30f;
        double out = 0.0;
        for (int ch = 0; ch < fChannels; ++ch) {
            cChannel& c = fChannel[ch];
            v[ch] = x[ch] * fDrive;
            if (fLowOn) {
                const float a = c.low1.step(v[ch]) + n;
                const float low = c.low2.step(a);
                v[ch] = v[ch] - low;
                // Jumps up to a higher value at once and falls back by a fraction per frame. It
                // follows the signed wave, not its magnitude.
                c.follower = c.follower < low ? low : c.follower + (low - c.follower) * fWarmthFall;
                // A soft limit: the result nears plus or minus fWarmthDrive for large values and
                // is half of that when the follower is at 5.
                const float s = static_cast<float>(double(fWarmthDrive * c.follower) / (std::fabs(c.follower) + 5.0));
                const float b = c.warmth.step(s) + n;
                v[ch] = v[ch] + fWarmthLevel * b;
            }
            if (fHighOn) {
                const float d = c.high1.step(v[ch]) + n;
                const float e = c.high2.step(d);
                v[ch] = v[ch] - e;
                const float p = e * fHighComp;
                const float q = std::fabs(p);
                // The choice uses the old envelope: attack while the band is above it, release
                // otherwise.
                c.envelope = c.envelope + (q - c.envelope) * (c.envelope < q ? fAttack : fRelease);
                const float u = static_cast<float>(fBias * double(c.envelope * 0.5f));
                // Maps u from 0 upwards to 0 .. 4094, so j + 1 is at most 4095, the last entry of
                // the row. With u = 1 the place is 2047.
                const float big = static_cast<float>(u / (u + 1.0) * 4094.0);
                const int j = static_cast<int>(big);
                const float t = fRow[j] + (fRow[j + 1] - fRow[j]) * (big - static_cast<float>(j));
                // Guards the division. With row 0 the band returns as about p / (1 + u): nearly
                // unchanged when quiet, halved at u = 1.
                if (c.envelope != 0.0f)
                    v[ch] = static_cast<float>(v[ch] + t * (p * 0.03125 * (1.0 / fBias) / c.envelope));
            }
            const float w = v[ch];
            // The flat parts meet the cubic at the same height, so there is no step at the
            // corners. In between, w = 1 gives 0.85.
            y[ch] = w >= 1.4907119751f    ? 0.9938079714775085f
                    : w <= -1.4907119751f ? -0.9938079714775085f
                                          : static_cast<float>(double(w) * -0.15 * w * w + w);
            r = std::min(r, static_cast<float>((std::fabs(y[ch]) + 1e-4) / (std::fabs(w) + 1e-4)));
            out += std::fabs(y[ch]);
        }
        // Drops at once to a stronger reduction and climbs back slowly, by 0.0001 of the distance
        // per frame at 44.1 kHz.
        fMeter = fMeter > r ? r : fMeter + (r - fMeter) * fMeterRelease;
        // The output is watched as well as the input, so a filter still ringing holds off the
        // zeros until it has faded.
        if (out < 1e-6) --fCountdown;
        else fCountdown = 11025;
        for (int ch = 0; ch < fChannels; ++ch) ioSamples[ch] = y[ch];
    }
    float meter() const { return fMeter; }

private:
    struct cChannel {
        float follower = 0.0f, envelope = 0.0f;
        cFirstOrderModel low1, warmth, low2, high1, high2;
    };
    int fChannels;
    cChannel fChannel[2];
    float fDriveGain, fWarmthBase, fWarmthGain, fLowLevel, fHighComp, fBias;
    float fRow[4096];
    bool fLowOn, fHighOn;
    float fWarmthFall, fAttack, fRelease, fMeterRelease;
    float fWarmthLevel, fWarmthDrive, fDrive;
    // A ratio, not decibels: 1 means no reduction, and the test converts it before comparing.
    float fMeter = 1.0f;
    int fCountdown = 11025;
    // Unsigned 32-bit state is needed: the shifts rely on high bits dropping out and zeros coming
    // in.
    uint32_t fS1 = 592, fS2 = 153768, fS3 = 1526;
};

} // namespace

// Both sections on: the low band is replaced by its warmth version and the high band
// companded against its envelope, at the defaults and with every setting moved.
TEST(TapeSatPlugIn, BothSectionsMatchTheirFormulas) {
    cTapeSettings moved;
    moved.drive = 0.4f;
    moved.lowFreq = 0.8f;
    moved.lowWarmth = 0.6f;
    moved.highFreq = 0.2f;
    moved.highComp = 0.7f;
    moved.bias = 0.3f;
    const struct {
        const char* what;
        cTapeSettings settings;
        bool stereo;
    } kCases[] = {{"defaults", {}, false}, {"moved", moved, false}, {"moved, stereo", moved, true}};
    const double rate = 44100.0;
    const int frames = 64 * 60;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        pAEPlug plug = MakePlug("tapeSat", static_cast<float>(rate), c.stereo);
        const float values[] = {c.settings.drive,      c.settings.lowStatus, c.settings.lowFreq,  c.settings.lowWarmth,
                                c.settings.highStatus, c.settings.highFreq,  c.settings.highComp, c.settings.bias};
        // All settings go in before the first batch, because the model starts with its glides
        // already at their targets.
        for (int i = 0; i < 8; ++i) plug->SetParam(i, values[i]);
        std::vector<float> left = Sine(frames, 70.0, rate, 0.5f), right = Sine(frames, 3000.0, rate, 0.3f);
        // Left carries a low and a high tone, so both sections have work to do in the mono cases
        // too.
        for (int i = 0; i < frames; ++i) left[size_t(i)] += 0.3f * right[size_t(i)];
        cAudio audio = c.stereo ? Stereo(left, right) : Mono(left);
        RunBatches(*plug, audio);

        cTapeModel model(c.settings, rate, c.stereo ? 2 : 1);
        double worst = 0.0, differs = 0.0;
        for (int i = 0; i < frames; ++i) {
            float samples[2] = {left[size_t(i)], right[size_t(i)]};
            model.frame(samples);
            worst = std::max(worst, double(std::fabs(audio.left[size_t(i)] - samples[0])));
            // Compares with the plain path at drive 0. At the defaults the peak is 0.59 * 0.5 =
            // 0.295, where the clipper alone changes at most 0.0039, so passing 0.01 needs the
            // sections.
            differs = std::max(differs, double(std::fabs(samples[0] - 0.5f * left[size_t(i)])));
            if (c.stereo) worst = std::max(worst, double(std::fabs(audio.right[size_t(i)] - samples[1])));
        }
        EXPECT_LT(worst, 1e-5);
        EXPECT_GT(differs, 0.01);  // the sections do change the sound
        EXPECT_NEAR(plug->GetFeedback(0), 20.0f * std::log10(model.meter()), 1e-3f);
    }
}

// Processors with AVX2 run another build of the frame loop, which must give the plain build's
// output bit for bit: clipping and the clipper's corners, a non-finite burst, the zero run, a
// drive glide, call lengths that are not multiples of four. (Without AVX2 both runs are plain.)
TEST(TapeSatPlugIn, PlainAndAvx2BuildsGiveTheSameOutput) {
    MarzelTest::cScopedVectorLoops loops{true};
    const int frames = 64 * 40;
    // Layout in batches of 64: loud noise in 6 to 11, the clipper's corners in 13 (2.9814239502
    // halves to 1.4907119751), non-finite samples in 16 and 17, near silence from 22 to the end,
    // and plain noise elsewhere.
    std::vector<float> left = Noise(frames, 31, 0.4f);
    const std::vector<float> loud = Noise(64 * 6, 32, 6.0f), quiet = Noise(64 * 18, 33, 1e-9f);
    std::copy(loud.begin(), loud.end(), left.begin() + 64 * 6);
    // With the drive at 0.5 and the sections off, these reach the clipper at its corners.
    for (int i = 0; i < 8; ++i) left[size_t(64 * 13 + i)] = (i & 1 ? -1.0f : 1.0f) * (i < 4 ? 2.9814239502f : 2.98142f);
    // Both bursts start one frame past a multiple of four, so they fall inside a group of four
    // frames when calls are 64 long.
    left = WithBurst(WithBurst(left, 64 * 16 + 5, 3, NAN), 64 * 17 + 9, 2, INFINITY);
    std::copy(quiet.begin(), quiet.end(), left.begin() + 64 * 22);
    const std::vector<float> right = Noise(frames, 34, 0.2f);

    // The output of both channels one after the other, then the meter after each half.
    auto render = [&](bool iAvx2, bool iSections, bool iStereo, int iBatch) {
        loops.set(iAvx2);
        pAEPlug plug = MakePlug("tapeSat", 48000.0f, iStereo);
        setByName(*plug, "LowStatus", iSections ? 1.0f : 0.0f);
        setByName(*plug, "HighStatus", iSections ? 1.0f : 0.0f);
        setByName(*plug, "LowWarmth", 0.6f);
        setByName(*plug, "HighComp", 0.7f);
        bool silent = false;
        float none = 0.0f;
        plug->Process(0, false, silent, &none, &none);  // resumes
        // The near silence lasts only 1152 frames, too short for the usual run of 11025.
        dynamic_cast<TapeSatPlugIn&>(*plug).setZeroMax(300);
        cRunOptions options;
        options.batchFrames = iBatch;
        // Rounded down to whole calls: with 61 frames per call the first half is 20 * 61 = 1220
        // frames, and the second ends in a shorter call.
        const size_t half = size_t(frames / 2 / iBatch * iBatch);
        std::vector<float> result;
        for (size_t begin : {size_t{0}, half}) {
            const size_t end = begin == 0 ? half : left.size();
            std::vector<float> l(left.begin() + begin, left.begin() + end);
            cAudio audio = iStereo ? Stereo(l, {right.begin() + begin, right.begin() + end}) : Mono(l);
            RunBatches(*plug, audio, options);
            result.insert(result.end(), audio.left.begin(), audio.left.end());
            result.insert(result.end(), audio.right.begin(), audio.right.end());
            result.push_back(plug->GetFeedback(0));
            // The target gain goes from 0.5 to 0.5 * 256^0.6, about 13.9. The same plug plays both
            // halves, so its state carries over.
            setByName(*plug, "Drive", 0.6f);  // a glide through the second half
        }
        return result;
    };
    for (bool sections : {false, true})
        for (bool stereo : {false, true})
            for (int batch : {64, 61, 160}) {
                SCOPED_TRACE(std::string(sections ? "sections" : "plain") + (stereo ? ", stereo, " : ", mono, ") +
                             std::to_string(batch));
                const std::vector<float> plain = render(false, sections, stereo, batch);
                const std::vector<float> wide = render(true, sections, stereo, batch);
                ASSERT_EQ(plain.size(), wide.size());
                // Compares bits, so even +0 and -0 count as different; only NaNs may differ in
                // their bits.
                for (size_t i = 0; i < plain.size(); ++i)
                    ASSERT_TRUE(std::memcmp(&plain[i], &wide[i], sizeof(float)) == 0 ||
                                (std::isnan(plain[i]) && std::isnan(wide[i])))
                        << i << ": " << plain[i] << " and " << wide[i];
            }
}
