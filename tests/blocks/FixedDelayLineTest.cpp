/*
 * Checks how a fixed delay line splits a requested length into whole samples plus an all-pass
 * fraction, and when a change of length empties it. A table drives one or two SetLength calls on a
 * line filled beforehand, so a clear can be told from a ring that was empty anyway. A second test
 * measures the real delay from an impulse response. The last one uses the line before Prepare and
 * after a Prepare with capacity 0.
 */
#include "FixedDelayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace {

// A line of capacity 100, prepared, at length 30 with a few samples and memories in it.
void fill(cFixedDelayLine& ioLine) {
    ioLine.Prepare(100);
    ioLine.SetLength(30.0f, false, 0);
    for (int i = 0; i < 10; ++i) {
        // The ring still returns zeros here, since 10 writes do not fill a length of 30; adding 1
        // gives the all-pass a non-zero input to remember.
        ioLine.allPass(ioLine.read() + 1.0f);
        ioLine.write(static_cast<float>(i + 1));
    }
}

// Reads one full length and writes zeros as it goes, so despite the const parameter the line's
// content is changed. Call it after the other checks on a line.
bool ringIsClear(const cFixedDelayLine& iLine) {
    cFixedDelayLine& line = const_cast<cFixedDelayLine&>(iLine);
    for (int i = 0; i < line.getLength(); ++i) {
        if (line.read() != 0.0f) return false;
        line.write(0.0f);
    }
    return true;
}

} // namespace

// A capacity of 100 allows at most 99 whole samples. In all-pass mode a small fraction borrows one
// sample: 25.3 becomes 24 + 1.3, while 25.7 stays 25 + 0.7.
TEST(FixedDelayLine, SetLengthCases) {
    const struct {
        const char* name;
        std::vector<float> lengths;  // successive calls
        bool allPass;
        int length;
        float fraction;
        bool cleared;  // the last call cleared the ring and the memories
    } kCases[] = {
        {"25.3 all-pass borrows", {25.3f}, true, 24, 1.3f, true},
        {"25.7 all-pass", {25.7f}, true, 25, 0.7f, true},
        {"120 plain", {120.0f}, false, 99, 0.0f, true},
        {"120 all-pass", {120.0f}, true, 98, 1.0f, true},
        {"0.4 plain", {0.4f}, false, 1, 0.0f, true},
        {"0.4 all-pass", {0.4f}, true, 1, 1.0f, true},
        {"25.3 then 25.45 keeps the ring", {25.3f, 25.45f}, true, 24, 1.45f, false},
        {"new integer length with a crossfade still clears", {25.3f, 40.0f}, true, 39, 1.0f, true},
        {"NaN", {std::numeric_limits<float>::quiet_NaN()}, false, 1, 0.0f, true},
        {"-inf", {-std::numeric_limits<float>::infinity()}, true, 1, 1.0f, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cFixedDelayLine line;
        fill(line);
        EXPECT_EQ(line.getFraction(), 0.0f);  // set by Prepare
        EXPECT_EQ(line.getCoefficient(), 1.0f);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // Refilled here because an earlier call may have cleared the line. From 25.3 to 25.45
            // the whole part stays 24, so these samples must survive.
            if (i + 1 == c.lengths.size()) {  // content before the last call
                for (int k = 0; k < 5; ++k) {
                    line.allPass(1.0f);
                    line.write(2.0f);
                }
            }
            line.SetLength(c.lengths[i], c.allPass, i == 1 ? 64 : 0);
        }
        EXPECT_EQ(line.getLength(), c.length);
        EXPECT_NEAR(line.getFraction(), c.fraction, 1e-5f);
        if (c.allPass) {
            // For 25.3 this is (1 - 1.3) / (1 + 1.3), about -0.130.
            EXPECT_NEAR(line.getCoefficient(), (1.0f - c.fraction) / (1.0f + c.fraction), 1e-5f);
        }
        EXPECT_EQ(line.getAllPassIn() == 0.0f && line.getAllPassOut() == 0.0f, c.cleared);
        EXPECT_EQ(ringIsClear(line), c.cleared);
    }
}

TEST(FixedDelayLine, AllPassDelayEqualsLengthPlusFraction) {
    for (float length : {25.3f, 25.7f, 99.2f}) {
        SCOPED_TRACE(length);
        cFixedDelayLine line;
        line.Prepare(200);
        line.SetLength(length, true, 0);
        const int n = 8192;
        std::vector<double> response(n);
        for (int i = 0; i < n; ++i) {
            const float y = line.allPass(line.read());
            // Written after the read, so the impulse leaves the ring getLength() calls later.
            line.write(i == 0 ? 1.0f : 0.0f);
            response[static_cast<size_t>(i)] = y;
        }
        // Group delay near 0 Hz from the phase slope of the impulse response.
        auto phaseAt = [&](double w) {
            std::complex<double> sum = 0.0;
            for (int i = 0; i < n; ++i) sum += response[static_cast<size_t>(i)] * std::polar(1.0, -w * i);
            return std::arg(sum);
        };
        // Small enough that the phase cannot wrap: 99.2 samples turn it by only about 0.1 rad.
        const double w = 1e-3;
        const double delay = -(phaseAt(w) - phaseAt(-w)) / (2.0 * w);
        EXPECT_NEAR(delay, static_cast<double>(line.getLength()) + line.getFraction(), 0.01);
        EXPECT_NEAR(delay, length, 0.01);
    }
}

TEST(FixedDelayLine, UnpreparedLineIsEmptyAndSilent) {
    cFixedDelayLine line;
    line.SetLength(25.3f, true, 0);
    line.SetLength(7);
    EXPECT_EQ(line.getLength(), 0);
    EXPECT_EQ(line.getCapacity(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(line.read(), 0.0f);
        line.write(1.0f);
    }
    EXPECT_EQ(line.step(3.0f), 0.0f);
    line.Reset();
    line.Prepare(0);
    // A capacity of 0 is raised to 1, which gives a line that returns the sample written just
    // before.
    EXPECT_EQ(line.getCapacity(), 1);
    EXPECT_EQ(line.getLength(), 1);
    line.write(5.0f);
    EXPECT_EQ(line.read(), 5.0f);
    // Prepared again: a new cleared ring, the fraction back to 0.
    line.SetLength(0.7f, true, 0);
    line.Prepare(10);
    EXPECT_EQ(line.getFraction(), 0.0f);
    EXPECT_EQ(line.read(), 0.0f);
}
