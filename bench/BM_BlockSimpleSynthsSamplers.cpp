// The sample-playing blocks per 64-frame stereo batch at 48 kHz, and the token lookup under
// them. The granular sampler runs with all 50 grains live (a group that emits on every free
// frame, 80 ms grains, rates jittered by +-50 %), beside 50 stereo juce::LinearInterpolator
// streams at the same spread of rates adding into one output. "per_frame" is the time per
// stereo frame of the whole batch.
#include "BlockFactory.h"
#include "BlockPorts.h"
#include "BlockSimpleSynths.h"
#include "SampleDataRegistry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frames in one batch. The batch time step, the JUCE streams and the per-frame counter all follow
// it, but the reads of sample 63 that keep results alive are written out, so they must change with
// it.
constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
constexpr int kGrains = 50;
constexpr int kSampleFrames = 480000;

// The invariant rate multiplies 64 by the iteration count and divides by elapsed time, and the
// invert flag turns frames per second into seconds per frame. A batch that takes 640 ns therefore
// reports 10 ns.
void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] =
        benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Repeatable noise from a linear congruential generator whose unsigned arithmetic wraps at 2^32.
// The top 24 bits are kept because a float holds them exactly, giving values from -1 to just under
// 1. Seed 1 first yields x = 1015568748, x >> 8 = 3967065 and a sample of about -0.527.
std::vector<float> noise(int iFrames, uint32_t iSeed) {
    std::vector<float> samples(static_cast<size_t>(iFrames));
    uint32_t x = iSeed;
    for (float& s : samples) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    }
    return samples;
}

class cNullObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// A block of iClass playing a published stereo sample, its parameters set by name.
class cSamplerBench {
public:
    // The order matters: the block is created before its prefixed parameter names are looked up in
    // the store, and the sample record and parameters are set before prepare().
    cSamplerBench(const char* iClass, const std::vector<std::pair<const char*, float>>& iParams) {
        _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ
        fStore = ModelStore_createInstance(1000);
        fFirst = fStore->connectObserver(fObserver, false);
        fSecond = fStore->connectObserver(fObserver, false);
        fBlock = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/b",
                                                                            .fClassName = iClass,
                                                                            .fModel = fStore,
                                                                            .fBlockObserverHandle = fFirst,
                                                                            .fBlockParamHandle = fSecond,
                                                                            .fModelPrefix = "B_"});
        // Seeds 1 and 2 give the two channels different content. The JUCE streams use the same
        // seeds and length, so both sides read the same samples.
        fToken = SampleDataRegistry_instance().publish({noise(kSampleFrames, 1), noise(kSampleFrames, 2)}, 48000.0f);
        char record[kSampleRecordSize];
        SampleRecord_write(fToken, record);
        fStore->setString(fStore->nameToId("B_SampleSourcePtr"), record, sizeof(record));
        for (const auto& [name, value] : iParams) fStore->setFloat(fStore->nameToId((std::string("B_") + name).c_str()), value);
        fStore->flushNotificationQueue(fFirst);
        fStore->flushNotificationQueue(fSecond);
        fBlock->prepare(kRate);
        // Ports are pulled through their own processors, so these are prepared at the same rate as
        // the block itself.
        for (int32_t id : fBlock->getPortManager()->getPortIds()) fBlock->getPortManager()->getProcessor(id)->prepare(kRate);
        fOut.setNumChannels(2);
    }
    // The block is destroyed before its sample is retired, so it can no longer be playing the
    // sample when collect() runs.
    ~cSamplerBench() {
        fBlock.reset();
        SampleDataRegistry_instance().retire(fToken);
        SampleDataRegistry_instance().collect();
    }
    // Pulls one batch from the first output port and moves the batch time on by 64 frames, so that
    // each call asks for a new batch.
    void batch() {
        fOut.fBatchTime = fTime;
        fTime += kFrames;
        fBlock->process(Block::kFirstOutputPortId, fOut);
        benchmark::DoNotOptimize(fOut.fChannels[1][63]);
    }
    float gain() const { return fOut.fGain; }

private:
    // Declared before fStore and so destroyed after that handle, because the store was given this
    // object to notify.
    cNullObserver fObserver;
    Model::pStore fStore;
    Model::ObserverHandle fFirst, fSecond;
    Block::pBlock fBlock;
    uint64_t fToken = 0;
    Block::cAudioBatchBuffer fOut;
    int32_t fTime = 0;
};

void BM_GranularSampler50Grains(benchmark::State& ioState) {
    cSamplerBench bench("cGranularSampler", {{"PlayMode", 6.0f},
                                             {"PlayPos", 0.5f},
                                             {"GrainLength", 1.0f},
                                             {"GrainPlayRateJitter", 0.5f},
                                             {"SourcePosJitter", 1.0f}});
    // Eight batches are 512 frames, about 10.7 ms. That is longer than 50 grains need at one start
    // per frame, yet well inside the 80 ms grain length.
    for (int b = 0; b < 8; ++b) bench.batch();  // every grain started
    for (auto _ : ioState) bench.batch();
    // Checks the gain of the last batch only, so that a run that ended in silence is reported as
    // an error instead of as a fast result.
    if (bench.gain() != 1.0f) ioState.SkipWithError("the sampler went silent");
    countFrames(ioState);
}
BENCHMARK(BM_GranularSampler50Grains);

void BM_JuceLinearInterpolator50Streams(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    const std::vector<float> left = noise(kSampleFrames, 1);
    const std::vector<float> right = noise(kSampleFrames, 2);
    struct cStream {
        // Each channel needs its own interpolator, since it carries the fractional position and
        // recent input samples from one batch to the next.
        juce::LinearInterpolator interpolator[2];
        double ratio = 1.0;
        int position = 0;
    };
    std::vector<cStream> streams(kGrains);
    for (int g = 0; g < kGrains; ++g) {
        // Ratios run from 0.5 * 0.91875 = 0.459 for stream 0 to 1.48 * 0.91875 = 1.360 for stream
        // 49.
        streams[static_cast<size_t>(g)].ratio = (0.5 + static_cast<double>(g) / kGrains) * 44100.0 / kRate;
        // Starting points 97 samples apart, from 240000 to 244753, keep the streams from all
        // reading the same stretch of memory.
        streams[static_cast<size_t>(g)].position = kSampleFrames / 2 + 97 * g;
    }
    alignas(16) float out[2][kFrames];
    for (auto _ : ioState) {
        // processAdding() sums into the output, so it has to be cleared before the first stream of
        // each batch.
        std::memset(out, 0, sizeof out);
        for (cStream& stream : streams) {
            // The fastest stream consumes about 87 input samples per batch, so a reserve of 256
            // keeps every read inside the sample.
            if (stream.position > kSampleFrames - 4 * kFrames) stream.position = kSampleFrames / 2;
            // The return value is the number of input samples consumed. Both channels run at the
            // same ratio from the same state, so the left channel's count moves the position for
            // both.
            const int used = stream.interpolator[0].processAdding(stream.ratio, left.data() + stream.position, out[0],
                                                                  kFrames, 1.0f);
            stream.interpolator[1].processAdding(stream.ratio, right.data() + stream.position, out[1], kFrames, 1.0f);
            stream.position += used;
        }
        benchmark::DoNotOptimize(out[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceLinearInterpolator50Streams);

void BM_Looper(benchmark::State& ioState) {
    cSamplerBench bench("cLooper", {});
    for (auto _ : ioState) bench.batch();
    if (bench.gain() != 1.0f) ioState.SkipWithError("the looper went silent");
    countFrames(ioState);
}
BENCHMARK(BM_Looper);

// Resolving a token to a counted reference and letting go of it again.
void BM_ResolveSampleToken(benchmark::State& ioState) {
    cSampleDataRegistry registry(64);
    const uint64_t token = registry.publish({std::vector<float>(64, 0.5f)}, 48000.0f);
    for (auto _ : ioState) {
        // The reference goes out of scope at the end of each iteration, which puts its release
        // inside the timed loop.
        cSampleDataRef ref = registry.acquire(token);
        benchmark::DoNotOptimize(ref.get());
    }
    registry.retire(token);
}
BENCHMARK(BM_ResolveSampleToken);

} // namespace
