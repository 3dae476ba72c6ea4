/*
 * Checks the complex and real transforms against a slow one computed straight from the definition
 * in double precision. Seeded random input goes through both, and the results are compared bin by
 * bin with a tolerance that grows with the size. The real transform is checked the same way, with
 * its input widened to complex numbers, which also fixes the packed order of its output. Further
 * tests cover refused arguments and the building of transforms in several threads at once.
 */
#include "FFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The fixed seed gives the same values on each run, so a failure can be repeated.
std::vector<float> randomFloats(size_t iCount, uint32_t iSeed) {
    std::mt19937 random(iSeed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(iCount);
    for (float& v : values) v = dist(random);
    return values;
}

// The transform by its definition, in double.
std::vector<std::complex<double>> dft(const std::vector<float>& iInterleaved, int32_t iSign) {
    // Real and imaginary parts alternate, so two floats make one point.
    const size_t n = iInterleaved.size() / 2;
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < n; ++j) {
            // Whole turns are taken off while the product is still an integer, which keeps the
            // angle small and exact: for n = 1000 and j = k = 999, 998001 becomes 1.
            const double angle = iSign * 2.0 * M_PI * static_cast<double>(j * k % n) / static_cast<double>(n);
            out[k] += std::complex<double>(iInterleaved[2 * j], iInterleaved[2 * j + 1]) * std::polar(1.0, angle);
        }
    return out;
}

TEST(FFT, ComplexMatchesTheDefinition) {
    // Besides powers of two, the sizes take in the single point, an odd size and 1000.
    for (int32_t n : {1, 2, 5, 64, 1000}) {
        for (int32_t sign : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << n << " sign " << sign);
            const std::vector<float> input = randomFloats(2 * static_cast<size_t>(n), static_cast<uint32_t>(n));
            const auto expected = dft(input, sign);
            Dsp::cComplexFFT fft(n, sign);
            EXPECT_EQ(fft.size(), n);
            std::vector<float> out(input.size());
            fft.transform(input.data(), out.data());
            std::vector<float> inPlace = input;
            fft.transform(inPlace.data());
            // Compared without a tolerance: one object serves both forms, and they must give equal
            // floats.
            EXPECT_EQ(inPlace, out);
            for (size_t k = 0; k < expected.size(); ++k) {
                // Nothing is divided by n, so bins and rounding errors grow with the size: the
                // tolerance is 0.1 for n = 1000.
                ASSERT_NEAR(out[2 * k], expected[k].real(), 1e-4 * n) << k;
                ASSERT_NEAR(out[2 * k + 1], expected[k].imag(), 1e-4 * n) << k;
            }
        }
    }
}

TEST(FFT, RealForwardLayout) {
    for (int32_t n : {2, 8, 1024}) {
        SCOPED_TRACE(n);
        const std::vector<float> input = randomFloats(static_cast<size_t>(n), 7);
        // The real values go into the even slots and the imaginary ones stay 0, the form dft()
        // takes.
        std::vector<float> interleaved(2 * static_cast<size_t>(n), 0.0f);
        for (int32_t j = 0; j < n; ++j) interleaved[2 * static_cast<size_t>(j)] = input[static_cast<size_t>(j)];
        const auto expected = dft(interleaved, -1);
        Dsp::cRealFFT fft(n);
        // Filled with -7 so that a slot forward() does not write stands out.
        std::vector<float> out(static_cast<size_t>(n), -7.0f);
        fft.forward(input.data(), out.data());
        const int32_t half = n / 2;
        for (int32_t k = 0; k <= half; ++k) ASSERT_NEAR(out[static_cast<size_t>(k)], expected[static_cast<size_t>(k)].real(), 1e-4 * n);
        // Imaginary parts follow the real ones, without bins 0 and n/2, where they are 0 for real
        // input. For n = 8, slots 0 to 4 hold real parts and 5 to 7 the imaginary parts of bins 1
        // to 3. For n = 2 this loop does not run.
        for (int32_t k = 1; k < half; ++k)
            ASSERT_NEAR(out[static_cast<size_t>(half + k)], expected[static_cast<size_t>(k)].imag(), 1e-4 * n);
    }
}

TEST(FFT, BadSizesAreRefused) {
    EXPECT_THROW(Dsp::cComplexFFT(0, -1), std::invalid_argument);
    EXPECT_THROW(Dsp::cComplexFFT(-4, -1), std::invalid_argument);
    EXPECT_THROW(Dsp::cComplexFFT(Dsp::kMaxFFTSize + 1, -1), std::invalid_argument);
    // The size is good here; only the sign is wrong, as it must be 1 or -1.
    EXPECT_THROW(Dsp::cComplexFFT(8, 0), std::invalid_argument);
    EXPECT_THROW(Dsp::cRealFFT(7), std::invalid_argument);
    EXPECT_THROW(Dsp::cRealFFT(0), std::invalid_argument);
}

TEST(FFT, ConcurrentPlanningIsSerialised) {
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int32_t i = 0; i < 20; ++i) {
                // Sizes run from 64 to 96 in steps of 8, shifted by thread. Both objects are made
                // and destroyed on each pass, so this overlaps with the other threads' work.
                Dsp::cComplexFFT complex(64 + 8 * ((t + i) % 5), (i % 2) != 0 ? 1 : -1);
                Dsp::cRealFFT real(128);
                std::vector<float> data(2 * static_cast<size_t>(complex.size()), 1.0f);
                complex.transform(data.data());
                ASSERT_FLOAT_EQ(data[0], static_cast<float>(complex.size()));  // bin 0 sums the ones
            }
        });
    for (std::thread& thread : threads) thread.join();
}

} // namespace
