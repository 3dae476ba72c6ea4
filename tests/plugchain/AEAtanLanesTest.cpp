// The two-lane arctangent against the library's, bit for bit after rounding to float: special
// values, and a million float bit patterns (all of them were checked once, offline) for the
// scales the air-pressure stage uses.
#include "AEAtanLanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Compares scaledAtan and scaledAtanSpan with std::atan, over chosen edge values in both lanes and
// over random input in spans of several lengths. The expected float comes from reference, and
// sameFloat compares bit patterns, so that 0.0 and -0.0 count as different. The conversions use
// memcpy because reading a float through an integer pointer is undefined behaviour.
uint32_t bitsOf(float iValue) {
    uint32_t bits;
    std::memcpy(&bits, &iValue, sizeof bits);
    return bits;
}

float floatOf(uint32_t iBits) {
    float value;
    std::memcpy(&value, &iBits, sizeof value);
    return value;
}

// Scaling happens in double and rounding to float once, at the end; rounding the arctangent first
// could change the last bit.
float reference(double iScale, float iValue) {
    return static_cast<float>(iScale * std::atan(static_cast<double>(iValue)));
}

// Same bits, or both NaN.
::testing::AssertionResult sameFloat(float iActual, float iExpected) {
    // Two NaNs may carry different bits, so they pass on being NaN alone.
    if (bitsOf(iActual) == bitsOf(iExpected) || (std::isnan(iActual) && std::isnan(iExpected)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << iActual << " instead of " << iExpected;
}

// inverse delays of the air-pressure stage at 44.1, 48 and 96 kHz, and 1
const double kScales[] = {1.0, 1.0 / static_cast<double>(2.2675737e-5f * 44100.0f),
                          1.0 / static_cast<double>(2.2675737e-5f * 48000.0f),
                          1.0 / static_cast<double>(2.2675737e-5f * 96000.0f)};

} // namespace

TEST(AEAtanLanes, SpecialValuesMatchTheLibrary) {
    const float inf = std::numeric_limits<float>::infinity();
    // Pairing all 16 values gives 256 pairs per scale, so a NaN or infinity in one lane also meets
    // ordinary values in the other. 0.66 and 2.4142135 come with the next float up, testing both
    // sides.
    const float kValues[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(), 1e-20f, 0.66f, std::nextafter(0.66f, 1.0f),
                             2.4142135f, std::nextafter(2.4142135f, 3.0f), 1.0f, -1.0f, 1e20f};
    for (double scale : kScales)
        for (float a : kValues)
            for (float b : kValues) {
                SCOPED_TRACE(testing::Message() << "scale " << scale << ", " << a << " and " << b);
                const float pair[2] = {a, b};
                float out[2];
                AEAtanLanes::scaledAtan<2>(scale, pair, out);
                EXPECT_TRUE(sameFloat(out[0], reference(scale, a)));
                EXPECT_TRUE(sameFloat(out[1], reference(scale, b)));
                float one;
                AEAtanLanes::scaledAtan<1>(scale, &a, &one);
                EXPECT_TRUE(sameFloat(one, reference(scale, a)));
            }
}

TEST(AEAtanLanes, RandomFloatsMatchTheLibraryInSpansOfEveryLength) {
    std::mt19937 generator(46);
    std::vector<float> in(1 << 20), out(in.size());
    // Raw 32-bit patterns spread the input over the exponents and bring in NaNs and denormals; the
    // fixed seed repeats them on each run.
    for (float& v : in) v = floatOf(generator());
    for (double scale : kScales) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        for (int count : {0, 1, 2, 3, static_cast<int>(in.size())}) {
            // -7 cannot be a result: the scales are about 1 or less, so outputs stay within about
            // 1.571 in size.
            std::fill(out.begin(), out.end(), -7.0f);
            AEAtanLanes::scaledAtanSpan(scale, in.data(), out.data(), count);
            int failures = 0;
            for (int i = 0; i < count && failures < 5; ++i)
                if (!sameFloat(out[i], reference(scale, in[i]))) {
                    ADD_FAILURE() << "bits " << std::hex << bitsOf(in[i]) << ": " << sameFloat(out[i], reference(scale, in[i])).message();
                    ++failures;
                }
            // The full span has no element after it to look at; with a count of 0 the element
            // checked is out[0].
            if (count < static_cast<int>(out.size())) {
                EXPECT_EQ(out[count], -7.0f) << "wrote past the span";
            }
        }
    }
}
