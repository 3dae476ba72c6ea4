#include "SpectralFingerprintMaker.h"

#include "AllocationChecker.h"
#include "FFT.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Maker = cSpectralFingerprintMaker;
constexpr int kSize = Maker::kSize;
constexpr float kC0 = 0.5f, kC1 = 0.30057803f, kC2 = -0.06358381f, kC3 = 0.01300578f;

std::vector<float> noise(size_t iCount, uint32_t iSeed, float iAmplitude = 1.0f) {
    return TestSignals::noise(iCount, iSeed, iAmplitude);
}

std::vector<float> sine(size_t iCount, double iCyclesPerSample, float iAmplitude = 1.0f) {
    return TestSignals::sine(iCount, iCyclesPerSample, iAmplitude);
}

// The half-band cascade in its direct form: the 11-tap FIR at the input rate, every second
// output kept, once per stage.
std::vector<double> referenceDecimate(std::vector<double> iInput, int iStages) {
    const double h[11] = {kC3, 0, kC2, 0, kC1, kC0, kC1, 0, kC2, 0, kC3};
    for (int s = 0; s < iStages; ++s) {
        std::vector<double> out(iInput.size() / 2);
        for (size_t n = 0; n < out.size(); ++n)
            for (int t = 0; t < 11; ++t) {
                const long at = static_cast<long>(2 * n) - t;
                if (at >= 0) out[n] += h[t] * iInput[static_cast<size_t>(at)];
            }
        iInput = std::move(out);
    }
    return iInput;
}

// A print of iSamples fed to a fresh maker prepared for iRate and iChannels (right = left
// unless given), in calls of iPiece frames.
cSpectralFingerprint printOf(const std::vector<float>& iLeft, float iRate = 32000.0f, int iChannels = 1,
                             const std::vector<float>* iRight = nullptr, int iPiece = 64) {
    Maker maker;
    maker.Prepare(iRate, iChannels);
    maker.StartPrint(7);
    const float* right = iRight ? iRight->data() : iLeft.data();
    for (size_t at = 0; at < iLeft.size(); at += static_cast<size_t>(iPiece)) {
        const int frames = static_cast<int>(std::min<size_t>(static_cast<size_t>(iPiece), iLeft.size() - at));
        maker.AddSamples(iLeft.data() + at, right + at, frames);
    }
    cSpectralFingerprint print;
    maker.FinishPrint(print);
    return print;
}

TEST(SpectralFingerprintMaker, PrepareChoosesDecimationAndAdderByRateAndChannels) {
    const struct {
        float rate;
        int channels;
        int decimation;
        Maker::tAdder adder;
    } kCases[] = {
        {35999.0f, 1, 1, &Maker::AddMonoSamples1x},     {36000.0f, 1, 2, &Maker::AddMonoSamples2x},
        {32000.0f, 2, 1, &Maker::AddStereoSamples1x},   {44100.0f, 2, 2, &Maker::AddStereoSamples2x},
        {71999.0f, 1, 2, &Maker::AddMonoSamples2x},     {72000.0f, 2, 4, &Maker::AddStereoSamples4x},
        {143999.0f, 1, 4, &Maker::AddMonoSamples4x},    {144000.0f, 1, 8, &Maker::AddMonoSamples8x},
        {192000.0f, 2, 8, &Maker::AddStereoSamples8x},  {NAN, 1, 1, &Maker::AddMonoSamples1x},
        {0.0f, 0, 1, &Maker::AddStereoSamples1x},
    };
    Maker maker;
    EXPECT_EQ(maker.fAddSamples, nullptr);
    EXPECT_EQ(maker.GetDecimation(), 1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        maker.Prepare(c.rate, c.channels);
        EXPECT_EQ(maker.GetDecimation(), c.decimation);
        EXPECT_TRUE(maker.fAddSamples == c.adder);
    }
}

TEST(SpectralFingerprintMaker, AddersAppendWholeDecimatedFramesAndStopAtTheEndOfTheInput) {
    const std::vector<float> input = noise(20000, 1);
    const struct {
        float rate;
        int channels;
        std::vector<int> calls;
        int appended;
    } kCases[] = {
        {48000.0f, 1, {65}, 32},            // the odd frame is dropped
        {48000.0f, 2, {65, 65}, 64},        // and not carried into the next call
        {96000.0f, 1, {7}, 1},
        {192000.0f, 2, {64, 7}, 8},
        {32000.0f, 1, {1000, 1000}, 1024},  // the frames beyond the input area are dropped
        {32000.0f, 2, {2000}, 1024},
        {192000.0f, 2, {9000}, 1024},       // stereo sums longer than the scratch go in pieces
        {96000.0f, 1, {0, -5}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, first call " << c.calls[0]);
        Maker maker;
        maker.Prepare(c.rate, c.channels);
        maker.StartPrint(0);
        size_t at = 0;
        for (int frames : c.calls) {
            maker.AddSamples(input.data() + at, input.data() + at, frames);
            at += static_cast<size_t>(std::max(frames, 0));
        }
        EXPECT_EQ(maker.GetAppendedCount(), c.appended);
    }
    Maker maker;
    maker.Prepare(44100.0f, 2);
    maker.StartPrint(0);
    maker.AddSamples(nullptr, input.data(), 64);
    maker.AddSamples(input.data(), nullptr, 64);
    EXPECT_EQ(maker.GetAppendedCount(), 0);
}

// The samples a maker appends for iLeft (and iRight) fed in calls of 64 frames.
std::vector<float> appended(float iRate, int iChannels, const std::vector<float>& iLeft,
                            const std::vector<float>& iRight) {
    Maker maker;
    maker.Prepare(iRate, iChannels);
    maker.StartPrint(0);
    for (size_t at = 0; at < iLeft.size(); at += 64)
        maker.AddSamples(iLeft.data() + at, iRight.data() + at, static_cast<int>(std::min<size_t>(64, iLeft.size() - at)));
    return std::vector<float>(maker.inputAreaForTest(), maker.inputAreaForTest() + maker.GetAppendedCount());
}

// Every stage is the 11-tap half-band FIR: an impulse at 2x gives its taps, any input through
// one to three stages matches the direct form (fed in 64-frame calls, so the states carry over
// from call to call), and a constant comes out at gain 1.
TEST(SpectralFingerprintMaker, HalfBandStagesAreTheElevenTapFilterWithUnityGainAtZeroHertz) {
    const float taps[11] = {kC3, 0, kC2, 0, kC1, kC0, kC1, 0, kC2, 0, kC3};
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(testing::Message() << "impulse at " << phase);
        std::vector<float> impulse(128, 0.0f);
        impulse[static_cast<size_t>(phase)] = 1.0f;
        const std::vector<float> out = appended(48000.0f, 1, impulse, impulse);
        ASSERT_EQ(out.size(), 64u);
        for (int n = 0; n < 64; ++n) {
            const int t = 2 * n - phase;  // y[n] = sum of h[t] u[2n - t], and u is 1 at phase
            EXPECT_EQ(out[static_cast<size_t>(n)], t >= 0 && t < 11 ? taps[t] : 0.0f) << n;
        }
    }
    const struct {
        float rate;
        int stages;
        int channels;
    } kCases[] = {{48000.0f, 1, 1}, {48000.0f, 1, 2}, {96000.0f, 2, 1}, {96000.0f, 2, 2}, {192000.0f, 3, 1}, {192000.0f, 3, 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.stages << " stages, " << c.channels << " channels");
        const size_t frames = static_cast<size_t>(kSize) << c.stages;
        const std::vector<float> left = noise(frames, 11, 0.5f);
        const std::vector<float> right = noise(frames, 12, 0.5f);
        std::vector<double> sum(frames);
        for (size_t n = 0; n < frames; ++n) sum[n] = c.channels == 2 ? double(left[n]) + right[n] : double(left[n]);
        const std::vector<double> reference = referenceDecimate(sum, c.stages);
        const std::vector<float> out = appended(c.rate, c.channels, left, right);
        ASSERT_EQ(out.size(), reference.size());
        for (size_t n = 0; n < out.size(); ++n) ASSERT_NEAR(out[n], reference[n], 1e-6) << n;

        // 0.5 + 0.5 in stereo, 1 in mono: after the filters fill, every sample is 1.
        const std::vector<float> dc(frames, c.channels == 2 ? 0.5f : 1.0f);
        const std::vector<float> settled = appended(c.rate, c.channels, dc, dc);
        for (size_t n = 16; n < settled.size(); ++n) ASSERT_NEAR(settled[n], 1.0f, 1e-6f) << n;
    }
}

TEST(SpectralFingerprintMaker, StereoAddersSumLeftAndRightWithoutHalving) {
    const std::vector<float> halves(64, 0.5f);
    EXPECT_EQ(appended(32000.0f, 2, halves, halves), std::vector<float>(64, 1.0f));
    const std::vector<float> signal = noise(8 * kSize, 3);
    std::vector<float> half(signal.size());
    std::transform(signal.begin(), signal.end(), half.begin(), [](float v) { return 0.5f * v; });
    for (float rate : {32000.0f, 48000.0f, 96000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        const cSpectralFingerprint mono = printOf(signal, rate, 1);
        const cSpectralFingerprint stereo = printOf(half, rate, 2, &half);
        EXPECT_EQ(stereo.fLevel, mono.fLevel);
        for (int m = 0; m < 9; ++m) EXPECT_EQ(stereo.fBand[m], mono.fBand[m]) << m;
    }
}

TEST(SpectralFingerprintMaker, PrintsBandsLevelAndTag) {
    // A sine at bin 100 lies in band 6 (bins 64..127).
    const cSpectralFingerprint tone = printOf(sine(kSize, 100.0 / kSize));
    EXPECT_TRUE(tone.fValid);
    EXPECT_EQ(tone.fTag, 7);
    EXPECT_GT(tone.fBand[6], 0.9999f);
    double length = 0.0;
    for (float b : tone.fBand) length += double(b) * b;
    EXPECT_NEAR(length, 1.0, 1e-6);

    // Loudness travels in the level only.
    const std::vector<float> base = noise(kSize, 5, 0.3f);
    for (float gain : {0.25f, 3.7f}) {
        SCOPED_TRACE(gain);
        std::vector<float> scaled(base.size());
        std::transform(base.begin(), base.end(), scaled.begin(), [gain](float v) { return gain * v; });
        const cSpectralFingerprint a = printOf(base);
        const cSpectralFingerprint b = printOf(scaled);
        EXPECT_NEAR(b.Correlation(a), 1.0f, 1e-6f);
        EXPECT_NEAR(b.fLevel / a.fLevel, gain, 1e-5f * gain);
    }

    // Silence, and a print that received nothing after a loud one: the old samples count as 0.
    const cSpectralFingerprint silence = printOf(std::vector<float>(kSize, 0.0f));
    EXPECT_FALSE(silence.fValid);
    EXPECT_EQ(silence.fLevel, 0.0f);
    for (float b : silence.fBand) EXPECT_EQ(b, 0.0f);
    Maker maker;
    maker.Prepare(32000.0f, 1);
    maker.StartPrint(1);
    maker.AddSamples(base.data(), nullptr, kSize);
    cSpectralFingerprint print;
    maker.FinishPrint(print);
    EXPECT_TRUE(print.fValid);
    maker.StartPrint(2);
    const std::vector<float> quiet(100, 0.0f);
    maker.AddSamples(quiet.data(), nullptr, 100);
    maker.FinishPrint(print);
    EXPECT_FALSE(print.fValid);
    EXPECT_EQ(print.fLevel, 0.0f);
    EXPECT_EQ(print.fTag, 2);
}

TEST(SpectralFingerprintMaker, SamplesThatAreNoNumbersGiveASilentPrint) {
    // A print touched by such samples says nothing usable: invalid, with zero bands and
    // level, so nothing shows it or makes it a target.
    const float kInf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float value;
        int count;
    } kCases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN(), 1}, {"Inf", kInf, 1}, {"-Inf", -kInf, 1},
                  {"huge", 3.0e38f, kSize}};
    const std::vector<float> base = noise(kSize, 5, 0.3f);
    for (const float rate : {32000.0f, 48000.0f}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << rate << " " << c.name);
            std::vector<float> bad = base;
            std::fill_n(bad.begin() + 300, std::min(c.count, kSize - 300), c.value);
            const cSpectralFingerprint print = printOf(bad, rate);
            EXPECT_FALSE(print.fValid);
            EXPECT_EQ(print.fLevel, 0.0f);
            for (float b : print.fBand) EXPECT_EQ(b, 0.0f);
        }
    }
}

TEST(SpectralFingerprint, AssignmentAndCorrelation) {
    cSpectralFingerprint low, high;
    low.fBand[0] = 1.0f;
    low.fValid = true;
    high.fBand[8] = 1.0f;
    high.fValid = true;
    EXPECT_FLOAT_EQ(low.Correlation(high), static_cast<float>(1.0 - std::sqrt(2.0)));
    EXPECT_EQ(low.Correlation(low), 1.0f);

    cSpectralFingerprint invalid;
    invalid.fLevel = 0.5f;
    invalid.fTag = 9;
    cSpectralFingerprint target = low;
    target = invalid;
    EXPECT_FALSE(target.fValid);
    EXPECT_EQ(target.fLevel, 0.5f);
    EXPECT_EQ(target.fTag, 9);
    EXPECT_EQ(target.fBand[0], 1.0f);  // the old bands stay
    EXPECT_EQ(target.Correlation(low), 0.0f);
    EXPECT_EQ(low.Correlation(target), 0.0f);
    target = high;
    EXPECT_EQ(target.fBand[0], 0.0f);
    EXPECT_EQ(target.fBand[8], 1.0f);
    EXPECT_EQ(target.Correlation(high), 1.0f);
}

// The FFT layer as the maker uses it: bins 0..512 with real and imaginary parts interleaved,
// unscaled, against the transform by its definition in double; on aligned arrays (run where
// they are), on misaligned ones and in place (both through the layer's own buffers).
TEST(SpectralFingerprintMaker, FftLayerMatchesTheDefinition) {
    std::vector<float> impulse(kSize, 0.0f);
    impulse[5] = 1.0f;
    const struct {
        const char* name;
        std::vector<float> input;
    } kCases[] = {{"random", noise(kSize, 9)}, {"impulse", impulse}, {"sine", sine(kSize, 100.3 / kSize, 0.7f)}};
    Dsp::cRealFFT fft(kSize);
    for (const auto& c : kCases) {
        std::vector<std::complex<double>> expected(kSize / 2 + 1);
        double largest = 0.0;
        for (int k = 0; k <= kSize / 2; ++k) {
            for (int n = 0; n < kSize; ++n)
                expected[static_cast<size_t>(k)] +=
                    double(c.input[static_cast<size_t>(n)]) * std::polar(1.0, -2.0 * M_PI * ((k * n) % kSize) / kSize);
            largest = std::max(largest, std::abs(expected[static_cast<size_t>(k)]));
        }
        for (const char* placement : {"aligned", "misaligned", "in place"}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << placement);
            // One aligned block: the input at 0 (or 1 float on), the output 2 x kSize floats on.
            auto* memory = static_cast<float*>(::operator new[](sizeof(float) * 4 * kSize, std::align_val_t(Dsp::kFFTAlignment)));
            const std::string how = placement;
            float* in = memory + (how == "misaligned" ? 1 : 0);
            float* out = how == "in place" ? memory : memory + 2 * kSize;
            std::copy(c.input.begin(), c.input.end(), in);
            fft.forwardInterleaved(in, out);
            if (how == "aligned") {
                EXPECT_TRUE(std::equal(c.input.begin(), c.input.end(), in));  // left as it was
            }
            const double tolerance = 1e-4 * largest;
            for (int k = 0; k <= kSize / 2; ++k) {
                ASSERT_NEAR(out[2 * k], expected[static_cast<size_t>(k)].real(), tolerance) << k;
                ASSERT_NEAR(out[2 * k + 1], expected[static_cast<size_t>(k)].imag(), tolerance) << k;
            }
            ::operator delete[](memory, std::align_val_t(Dsp::kFFTAlignment));
        }
    }
}

TEST(SpectralFingerprintMaker, PrepareAddersAndFinishAllocateNothing) {
    const std::vector<float> input = noise(8 * kSize, 4);
    Maker maker;
    cSpectralFingerprint print;
    cFailOnAllocation guard;
    for (float rate : {32000.0f, 48000.0f, 96000.0f, 192000.0f})
        for (int channels : {1, 2}) {
            maker.Prepare(rate, channels);
            maker.StartPrint(0);
            for (int at = 0; at < 8 * kSize; at += 64) maker.AddSamples(input.data() + at, input.data() + at, 64);
            maker.FinishPrint(print);
        }
    EXPECT_TRUE(print.fValid);
}

// Eight threads making, using and dropping makers at once: the FFT plans are made under the
// planner lock, and each thread's prints are the same as made alone.
TEST(SpectralFingerprintMaker, ConcurrentMakersPlanSafely) {
    const std::vector<float> input = noise(2 * kSize, 6);
    const cSpectralFingerprint alone = printOf(input, 48000.0f);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const cSpectralFingerprint print = printOf(input, 48000.0f);
                if (print.fLevel != alone.fLevel || !std::equal(std::begin(print.fBand), std::end(print.fBand), std::begin(alone.fBand)))
                    ++mismatches[static_cast<size_t>(t)];
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
}

} // namespace
