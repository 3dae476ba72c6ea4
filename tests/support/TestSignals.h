// Test signals made the same way in every test program: seeded uniform noise and a sine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace TestSignals {

// iCount values uniform in [-iAmplitude, iAmplitude] from a fixed seed.
inline std::vector<float> noise(size_t iCount, uint32_t iSeed, float iAmplitude) {
    std::mt19937 random(iSeed);
    std::uniform_real_distribution<float> dist(-iAmplitude, iAmplitude);
    std::vector<float> values(iCount);
    for (float& v : values) v = dist(random);
    return values;
}

// iCount values of a sine starting at phase 0, iCyclesPerSample cycles per value.
inline std::vector<float> sine(size_t iCount, double iCyclesPerSample, float iAmplitude) {
    std::vector<float> values(iCount);
    for (size_t n = 0; n < iCount; ++n)
        values[n] = iAmplitude * static_cast<float>(std::sin(2.0 * M_PI * iCyclesPerSample * static_cast<double>(n)));
    return values;
}

}  // namespace TestSignals
