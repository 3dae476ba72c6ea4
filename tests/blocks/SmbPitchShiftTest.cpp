/*
 * Checks the pitch shifter cSmbPitchShift through its two methods, process and process2, and its
 * FFT against FFTW. prepared() gives a fresh shifter with frames of 1024 samples and 8 hops per
 * frame, so a frame completes after every 128 samples; shift() then sends a whole signal through
 * it in chunks. The shifter keeps its buffer position and phase sums between calls, so signals to
 * be compared each need a fresh one. The accessors ending in ForTest show the state after the
 * latest frame.
 */
#include "BlockTestFixture.h"
#include "FFT.h"
#include "SmbPitchShift.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 44100.0f;

// The latency is written to oLatency when the caller passes a pointer; null means it is not
// wanted.
std::unique_ptr<cSmbPitchShift> prepared(int* oLatency = nullptr) {
    auto shifter = std::make_unique<cSmbPitchShift>();
    int latency = 0;
    shifter->prepare(1024, 8, kRate, latency);
    if (oLatency != nullptr) *oLatency = latency;
    return shifter;
}

std::vector<float> noise(size_t iCount, uint32_t iSeed, float iAmplitude = 0.5f) {
    return TestSignals::noise(iCount, iSeed, iAmplitude);
}

std::vector<float> sine(size_t iCount, double iHz, float iAmplitude = 0.5f) {
    // The generator takes cycles per sample, hence the division: 440 Hz becomes about 0.00998.
    return TestSignals::sine(iCount, iHz / kRate, iAmplitude);
}

// Selects process or process2. The turns argument of shift() goes to process2 alone and has no
// effect with kVocoder.
enum class eMethod { kVocoder, kMagnitudes };

// The whole input through one shifter in calls of iChunk samples.
std::vector<float> shift(cSmbPitchShift& ioShifter, const std::vector<float>& iInput, eMethod iMethod, float iFactor,
                         float iTurns = 0.0f, size_t iChunk = 64) {
    std::vector<float> out(iInput.size());
    // iChunk must be above 0 or the loop never ends. The last chunk is shortened to what is left
    // of the input.
    for (size_t at = 0; at < iInput.size(); at += iChunk) {
        const auto count = static_cast<long>(std::min(iChunk, iInput.size() - at));
        if (iMethod == eMethod::kVocoder)
            ioShifter.process(iFactor, count, iInput.data() + at, out.data() + at);
        else
            ioShifter.process2(iFactor, iTurns, count, iInput.data() + at, out.data() + at);
    }
    return out;
}

TEST(SmbPitchShift, PrepareLatencyAndFrameCadence) {
    int latency = 0;
    auto shifter = prepared(&latency);
    EXPECT_EQ(latency, 1089);
    // The position starts one hop before the end of the frame: 1024 - 128 = 896. It climbs by one
    // per sample and falls back to 896 when it reaches 1024.
    EXPECT_EQ(shifter->fifoPositionForTest(), 896);
    const std::vector<float> input = noise(4096, 3);
    // Filled with -1 so that the zeros expected below must have been written by the shifter.
    std::vector<float> out(input.size(), -1.0f);
    shifter->process(1.0f, 127, input.data(), out.data());
    EXPECT_EQ(shifter->fifoPositionForTest(), 1023);
    shifter->process(1.0f, 1, input.data() + 127, out.data() + 127);  // the 128th completes a frame
    EXPECT_EQ(shifter->fifoPositionForTest(), 896);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
    // 389 samples are three whole hops and 5 more, so the position ends at 896 + 5 = 901.
    shifter->process(1.0f, 128 * 3 + 5, input.data() + 128, out.data() + 128);
    EXPECT_EQ(shifter->fifoPositionForTest(), 901);
    // A second prepare keeps the position.
    shifter->prepare(1024, 8, kRate, latency);
    EXPECT_EQ(shifter->fifoPositionForTest(), 901);
}

TEST(SmbPitchShift, BinMovesForEdgeFactors) {
    for (eMethod method : {eMethod::kVocoder, eMethod::kMagnitudes}) {
        for (float factor : {0.0f, 2.0f, 0.5f}) {
            SCOPED_TRACE(testing::Message() << (method == eMethod::kVocoder ? "vocoder" : "magnitudes") << " at "
                                            << factor);
            auto shifter = prepared();
            shift(*shifter, noise(1024, 5), method, factor);  // frames complete at 128, 256, ... 1024
            std::vector<float> expected(513, 0.0f);
            for (int k = 0; k <= 512; ++k) {
                // The cast cuts off the fraction, so with factor 0.5 bins 20 and 21 (10.5) both
                // land on 10 and their magnitudes add up. With factor 2, bins above 256 would pass
                // 512 and are dropped. The sums run in rising order of k because the comparison is
                // exact and float addition depends on order.
                const auto target = static_cast<int>(static_cast<float>(k) * factor);
                if (target <= 512) expected[static_cast<size_t>(target)] += shifter->analysisMagnitudeForTest(k);
            }
            for (int k = 0; k <= 512; ++k) ASSERT_EQ(shifter->synthesisMagnitudeForTest(k), expected[static_cast<size_t>(k)]) << k;
            if (factor == 0.0f) {
                float sum = 0.0f;
                for (int k = 0; k <= 512; ++k) sum += shifter->analysisMagnitudeForTest(k);
                EXPECT_EQ(shifter->synthesisMagnitudeForTest(0), sum);
                if (method == eMethod::kVocoder) {
                    EXPECT_EQ(shifter->synthesisFrequencyForTest(0), 0.0f);
                }
            }
            if (factor == 2.0f) {
                // Doubled bin numbers are even, so an odd bin with a magnitude would be left over
                // from an earlier frame.
                for (int k = 1; k <= 512; k += 2) ASSERT_EQ(shifter->synthesisMagnitudeForTest(k), 0.0f) << k;
            }
            if (factor == 0.5f) {
                EXPECT_EQ(shifter->synthesisMagnitudeForTest(10),
                          shifter->analysisMagnitudeForTest(20) + shifter->analysisMagnitudeForTest(21));
                // The highest source bin, 512, lands on 256, so nothing may appear above it.
                for (int k = 257; k <= 512; ++k) ASSERT_EQ(shifter->synthesisMagnitudeForTest(k), 0.0f) << k;
            }
        }
    }
}

TEST(SmbPitchShift, TurnsAndChunking) {
    const std::vector<float> input = noise(8192, 7);
    auto reference = prepared();
    const std::vector<float> plain = shift(*reference, input, eMethod::kMagnitudes, 1.5f, 0.0f);
    // A turn is a full circle of phase: whole turns change nothing, and half a turn in either
    // direction flips the sign.
    const struct {
        float turns;
        float sign;
    } kCases[] = {{1.0f, 1.0f}, {3.0f, 1.0f}, {0.5f, -1.0f}, {-0.5f, -1.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.turns);
        auto shifter = prepared();
        const std::vector<float> turned = shift(*shifter, input, eMethod::kMagnitudes, 1.5f, c.turns);
        double worst = 0.0;
        for (size_t i = 0; i < input.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(turned[i] - c.sign * plain[i])));
        // A small tolerance is needed here because the added turn changes the rounding of the
        // phases.
        EXPECT_LT(worst, 2e-5) << "peak " << peak(plain);
    }
    // Two calls of 64 samples and one of 128 give the same samples, bit for bit.
    for (eMethod method : {eMethod::kVocoder, eMethod::kMagnitudes}) {
        // 64 samples are half a hop and 128 a whole one, so frames complete at the end of every
        // second call in one run and of every call in the other.
        auto a = prepared();
        auto b = prepared();
        const std::vector<float> small = shift(*a, input, method, 1.26f, 0.25f, 64);
        const std::vector<float> large = shift(*b, input, method, 1.26f, 0.25f, 128);
        ASSERT_EQ(std::memcmp(small.data(), large.data(), small.size() * sizeof(float)), 0);
    }
    // The output may be the input array.
    auto inPlace = prepared();
    auto separate = prepared();
    std::vector<float> buffer = input;
    // This works just as long as each input sample is read before the output is written to the
    // same place.
    for (size_t at = 0; at < buffer.size(); at += 64) inPlace->process(0.75f, 64, buffer.data() + at, buffer.data() + at);
    EXPECT_EQ(buffer, shift(*separate, input, eMethod::kVocoder, 0.75f));
}

TEST(SmbPitchShift, FftInverseAndAgainstFftw) {
    for (long n : {2L, 8L, 64L, 1024L, 8192L}) {
        SCOPED_TRACE(n);
        // Complex values are stored as pairs of real and imaginary part, so n points need 2 * n
        // floats.
        const std::vector<float> input = noise(static_cast<size_t>(2 * n), static_cast<uint32_t>(n));
        std::vector<float> data = input;
        cSmbPitchShift::smbFft(data.data(), n, -1);

        std::vector<float> reference(input.size());
        Dsp::cComplexFFT fftw(static_cast<int32_t>(n), -1);
        fftw.transform(input.data(), reference.data());
        // The error is measured against the largest bin, since rounding from strong bins spreads
        // into weak ones and a limit relative to each bin would be too strict.
        float largest = 0.0f;
        for (size_t k = 0; k < reference.size(); k += 2)
            largest = std::max(largest, std::hypot(reference[k], reference[k + 1]));
        for (size_t k = 0; k < reference.size(); ++k) ASSERT_NEAR(data[k], reference[k], 1e-4f * largest) << k;

        cSmbPitchShift::smbFft(data.data(), n, 1);
        // Neither direction is scaled, so a forward and an inverse transform multiply the input by
        // n: with n = 8, a value of 0.5 comes back as 4. The tolerance grows with n for the same
        // reason.
        for (size_t k = 0; k < data.size(); ++k)
            ASSERT_NEAR(data[k], input[k] * static_cast<float>(n), 5e-5f * static_cast<float>(n)) << k;
    }
}

// Tone levels in dB of a 440 Hz sine shifted by 2, after the shifter has settled.
struct cOctaveUp {
    // 44032 samples are 344 whole hops. The first 4096 are dropped, well beyond the latency of
    // 1089, so the start of the signal does not blur the levels.
    explicit cOctaveUp(cSmbPitchShift& ioShifter, eMethod iMethod) {
        const std::vector<float> out = shift(ioShifter, sine(44032, 440.0), iMethod, 2.0f);
        const std::vector<float> tail(out.begin() + 4096, out.end());
        at440 = toDb(toneLevel(tail, 440.0, kRate));
        at880 = toDb(toneLevel(tail, 880.0, kRate));
        atFrameLine = toDb(toneLevel(tail, 440.0 + kRate / 128.0, kRate));
    }
    double at440, at880, atFrameLine;
};

TEST(SmbPitchShift, SineAnOctaveUp) {
    auto vocoder = prepared();
    const cOctaveUp shifted(*vocoder, eMethod::kVocoder);
    // 20 dB means the shifted tone has at least ten times the amplitude of what remains at 440 Hz.
    EXPECT_GE(shifted.at880 - shifted.at440, 20.0);
    // The magnitude-only shift gives each target bin the phase its own bin had, which turns
    // at the input's frequency from hop to hop: a sine's energy moves up, but onto the line
    // 440 Hz + rate / hop (784.5 Hz), not onto 880 Hz.
    auto magnitudes = prepared();
    const cOctaveUp moved(*magnitudes, eMethod::kMagnitudes);
    EXPECT_GE(moved.atFrameLine - moved.at440, 20.0);
    EXPECT_GE(moved.atFrameLine - moved.at880, 20.0);
}

TEST(SmbPitchShift, LargePhaseSumsKeepTheTonePure) {
    auto fresh = prepared();
    const std::vector<float> input = sine(44032, 440.0);
    const std::vector<float> reference = shift(*fresh, input, eMethod::kVocoder, 2.0f);
    const std::vector<float> settled(reference.begin() + 4096, reference.end());
    // Dividing by the RMS gives the tone's share of the whole output, which falls when phase
    // errors spread energy to other frequencies.
    const double freshTone = toneLevel(settled, 880.0, kRate) / rms(settled);
    for (float preset : {1e7f, -1e7f}) {
        SCOPED_TRACE(preset);
        auto aged = prepared();
        // Near 1e7 neighbouring floats are 1 apart, so a phase kept at that size could move just
        // in steps of a whole radian. The sums have to be wrapped to between -pi and pi, which is
        // checked at the end.
        aged->setPhaseSumsForTest(preset);
        const std::vector<float> out = shift(*aged, input, eMethod::kVocoder, 2.0f);
        const std::vector<float> tail(out.begin() + 4096, out.end());
        const double agedTone = toneLevel(tail, 880.0, kRate) / rms(tail);
        EXPECT_NEAR(toDb(agedTone), toDb(freshTone), 0.1);
        EXPECT_NEAR(toDb(rms(tail)), toDb(rms(settled)), 0.2);
        for (int k = 0; k <= 512; ++k) {
            ASSERT_GE(aged->phaseSumForTest(k), -3.1415927f) << k;
            ASSERT_LE(aged->phaseSumForTest(k), 3.1415927f) << k;
        }
    }
}

TEST(SmbPitchShift, NonFiniteBurstClearsWithinAFrameAndAHop) {
    for (eMethod method : {eMethod::kVocoder, eMethod::kMagnitudes}) {
        SCOPED_TRACE(method == eMethod::kVocoder ? "vocoder" : "magnitudes");
        std::vector<float> input = noise(16384, 9);
        const size_t burstEnd = 6000;
        // Steps of 3 from 5000 alternate between even and odd indices, so infinities and NaNs take
        // turns.
        for (size_t i = 5000; i < burstEnd; i += 3) input[i] = (i % 2) != 0 ? NAN : INFINITY;
        auto shifter = prepared();
        const std::vector<float> out = shift(*shifter, input, method, 1.5f);
        // The last bad sample can sit in a frame for 1024 samples, and one hop more is allowed for
        // its output to drain: 6000 + 1024 + 128 = 7152.
        for (size_t i = burstEnd + 1024 + 128; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
        const std::vector<float> tail(out.end() - 4096, out.end());
        EXPECT_GT(rms(tail), 0.05);
        if (method == eMethod::kVocoder) {
            // The phase sums carry over from frame to frame, so a NaN added to one would stay
            // there long after the burst had left the buffer.
            for (int k = 0; k <= 512; ++k) ASSERT_TRUE(std::isfinite(shifter->phaseSumForTest(k))) << k;
        }
    }
}

TEST(SmbPitchShift, NegativeAndHugeFactorsMoveNothingOutOfRange) {
    // With -1 the targets of bins above 0 are negative, and with the huge values they lie far
    // beyond 512. Converting NaN or a float too large for int is undefined in C++, so the range
    // must be tested before the cast. Infinity times bin 0 is NaN as well.
    for (float factor : {-1.0f, -1e30f, 1e30f, NAN, INFINITY}) {
        SCOPED_TRACE(factor);
        for (eMethod method : {eMethod::kVocoder, eMethod::kMagnitudes}) {
            auto shifter = prepared();
            const std::vector<float> out = shift(*shifter, noise(4096, 11), method, factor);
            for (float v : out) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

} // namespace
