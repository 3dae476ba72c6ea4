// Drum-like test input for the transient blocks: alternating kick (a decaying 55 Hz sine with
// a click) and snare (a decaying noise burst over 180 Hz) hits every quarter second, the
// right channel a little different from the left, from a fixed seed.
#pragma once

#include "BlockTestFixture.h"

#include <cmath>
#include <cstdint>

namespace TransientTest {

inline BlockTest::cSignal drums(int32_t iChannels, float iRate, int32_t iBatches, uint32_t iSeed = 5) {
    BlockTest::cSignal s = BlockTest::cSignal::constant(iChannels, 0.0f, iBatches);
    uint32_t state = iSeed;
    auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state >> 8) * (2.0 / 16777216.0) - 1.0;
    };
    const auto hitLength = static_cast<size_t>(iRate / 4.0f);
    for (size_t c = 0; c < s.channels.size(); ++c) {
        std::vector<float>& out = s.channels[c];
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t hit = i / hitLength;
            const double t = static_cast<double>(i % hitLength) / iRate;
            double v;
            if (hit % 2 == 0)
                v = 0.8 * std::exp(-t / 0.08) * std::sin(2.0 * M_PI * 55.0 * t) + (t < 0.002 ? 0.3 * random() : 0.0);
            else
                v = std::exp(-t / 0.05) * (0.5 * random() + 0.2 * std::sin(2.0 * M_PI * 180.0 * t));
            out[i] = static_cast<float>(c == 0 ? v : 0.7 * v + 0.05 * random() * std::exp(-t / 0.05));
        }
    }
    return s;
}

// The crest factor (peak over RMS) of the samples from iFirst on.
inline double crest(const std::vector<float>& iSamples, size_t iFirst = 0) {
    double peak = 0.0, sum = 0.0;
    for (size_t i = iFirst; i < iSamples.size(); ++i) {
        peak = std::max(peak, std::fabs(static_cast<double>(iSamples[i])));
        sum += static_cast<double>(iSamples[i]) * iSamples[i];
    }
    const double n = static_cast<double>(iSamples.size() - iFirst);
    return n > 0 && sum > 0 ? peak / std::sqrt(sum / n) : 0.0;
}

} // namespace TransientTest
