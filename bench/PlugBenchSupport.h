// Shared set-up of the plug benchmarks: 48 kHz stereo noise in 64-frame batches, refreshed
// before every batch so that no plug ever sees its own output, and the per-frame counter.
#pragma once

#include "AEPlug.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace PlugBench {

constexpr int kBatchFrames = 64;
constexpr float kRate = 48000.0f;

class cNoiseBatches {
public:
    explicit cNoiseBatches(float iAmplitude = 0.5f, int iBatches = 64) : fBatches(iBatches) {
        std::mt19937 generator(1234);
        std::uniform_real_distribution<float> uniform(-iAmplitude, iAmplitude);
        fSource.resize(static_cast<size_t>(2 * kBatchFrames * iBatches));
        for (float& v : fSource) v = uniform(generator);
    }
    // Copies the next batch of the source into left and right.
    void next() {
        const float* source = fSource.data() + 2 * kBatchFrames * fIndex;
        std::copy(source, source + kBatchFrames, left);
        std::copy(source + kBatchFrames, source + 2 * kBatchFrames, right);
        fIndex = (fIndex + 1) % fBatches;
    }
    alignas(16) float left[kBatchFrames];
    alignas(16) float right[kBatchFrames];

private:
    std::vector<float> fSource;
    int fBatches;
    int fIndex = 0;
};

// Reports the time per frame ("ns per frame" in the counter column).
inline void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] = benchmark::Counter(static_cast<double>(kBatchFrames),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

inline void setByName(iAEPlug& ioPlug, const char* iName, float iValue) {
    ioPlug.SetParam(ioPlug.FindParam(iName), iValue);
}

// One stereo batch through the plug per iteration.
inline void runPlug(benchmark::State& ioState, iAEPlug& ioPlug, cNoiseBatches& ioNoise) {
    for (auto _ : ioState) {
        ioNoise.next();
        bool silent = false;
        ioPlug.Process(kBatchFrames, false, silent, ioNoise.left, ioNoise.right);
        benchmark::DoNotOptimize(ioNoise.left);
        benchmark::DoNotOptimize(ioNoise.right);
    }
    countFrames(ioState);
}

} // namespace PlugBench
