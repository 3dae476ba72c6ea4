// The pitch shifter block (both types, an octave up) per 64-frame stereo batch at 48 kHz,
// beside RubberBand's real-time stretcher (faster engine, pitch scale 2) on the same noise;
// and smbFft at 1024 points beside FFTW's single-precision plan made with FFTW_ESTIMATE,
// both through one forward and one inverse transform. Time per frame in "per_frame".
#include "BlockEffects.h"
#include "BlockPorts.h"
#include "FFT.h"
#include "SmbPitchShift.h"

#include <rubberband/RubberBandStretcher.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
constexpr int kBatches = 64;

void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] = benchmark::Counter(
        kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Stereo noise, one batch after the other.
struct cNoise {
    const bool fFlushed = (_mm_setcsr(_mm_getcsr() | 0x8040u), true);  // FTZ and DAZ
    std::vector<float> fSamples = std::vector<float>(2 * kFrames * kBatches);
    int fIndex = 0;
    cNoise() {
        std::mt19937 generator(1234);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        for (float& v : fSamples) v = uniform(generator);
    }
    const float* next() {
        const float* batch = fSamples.data() + 2 * kFrames * fIndex;
        fIndex = (fIndex + 1) % kBatches;
        return batch;
    }
};

class cNoiseSource : public Block::abcBlock {
public:
    explicit cNoiseSource(cNoise& iNoise)
        : abcBlock(Block::cCreateArguments("Root/noise", "cNoise", nullptr, nullptr, nullptr, "", "", false, false,
                                           nullptr, nullptr)),
          fNoise(iNoise) {
        fPortManager->registerPort(&fOut, "out", 1000, 2);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        const float* batch = fNoise.next();
        std::memcpy(ioBuffer.fChannels[0], batch, sizeof(float) * kFrames);
        std::memcpy(ioBuffer.fChannels[1], batch + kFrames, sizeof(float) * kFrames);
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    cNoise& fNoise;
};

class cNullObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

void BM_PitchShifterBlock(benchmark::State& ioState) {
    cNoise noise;
    cNullObserver observer;
    Model::pStore store = ModelStore_createInstance(1000);
    Model::ObserverHandle params = store->connectObserver(observer, false);
    Model::ObserverHandle observers = store->connectObserver(observer, false);
    Block::pBlock block = Block::createPitchShifterBlock(Block::cCreateArguments(
        "Root/b", "cPitchShifter", store, observers, params, "", "", false, false, nullptr, nullptr));
    store->setFloat(store->nameToId("Pitch"), 2.0f);
    store->setFloat(store->nameToId("Mix"), 1.0f);
    store->setFloat(store->nameToId("Type"), static_cast<float>(ioState.range(0)));
    store->flushNotificationQueue(params);
    auto source = std::make_shared<cNoiseSource>(noise);
    Block::cConnection(source, "out", block, "in", true).connect();
    block->prepare(kRate);
    for (Block::iBlock* node : {block.get(), static_cast<Block::iBlock*>(source.get())})
        for (int32_t id : node->getPortManager()->getPortIds()) node->getPortManager()->getProcessor(id)->prepare(kRate);
    Block::cAudioBatchBuffer out;
    out.setNumChannels(2);
    int32_t time = 0;
    for (auto _ : ioState) {
        out.fBatchTime = time;
        time += kFrames;
        block->process(1000, out);
        benchmark::DoNotOptimize(out.fChannels[1][63]);
    }
    ioState.SetLabel(ioState.range(0) == 0 ? "magnitudes" : "phase vocoder");
    countFrames(ioState);
}
BENCHMARK(BM_PitchShifterBlock)->Arg(0)->Arg(1);

void BM_RubberBandPitchOctaveUp(benchmark::State& ioState) {
    cNoise noise;
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher stretcher(static_cast<size_t>(kRate), 2,
                                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster,
                                  1.0, 2.0);
    stretcher.setMaxProcessSize(kFrames);
    alignas(16) float in[2][kFrames];
    std::vector<float> out[2] = {std::vector<float>(8192), std::vector<float>(8192)};
    const float* inputs[2] = {in[0], in[1]};
    float* outputs[2] = {out[0].data(), out[1].data()};
    for (auto _ : ioState) {
        const float* batch = noise.next();
        std::memcpy(in[0], batch, sizeof in[0]);
        std::memcpy(in[1], batch + kFrames, sizeof in[1]);
        stretcher.process(inputs, kFrames, false);
        const int available = stretcher.available();
        if (available > 0) stretcher.retrieve(outputs, static_cast<size_t>(std::min(available, 8192)));
        benchmark::DoNotOptimize(out[1][0]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_RubberBandPitchOctaveUp);

// One forward and one inverse transform of 1024 complex points per iteration.
void BM_SmbFft1024(benchmark::State& ioState) {
    std::vector<float> data(2048);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (float& v : data) v = uniform(generator);
    for (auto _ : ioState) {
        cSmbPitchShift::smbFft(data.data(), 1024, -1);
        cSmbPitchShift::smbFft(data.data(), 1024, 1);
        for (float& v : data) v *= 1.0f / 1024.0f;
        benchmark::DoNotOptimize(data[5]);
    }
}
BENCHMARK(BM_SmbFft1024);

void BM_FftwfEstimate1024(benchmark::State& ioState) {
    std::vector<float> data(2048);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (float& v : data) v = uniform(generator);
    Dsp::cComplexFFT forward(1024, -1);
    Dsp::cComplexFFT inverse(1024, 1);
    for (auto _ : ioState) {
        forward.transform(data.data());
        inverse.transform(data.data());
        for (float& v : data) v *= 1.0f / 1024.0f;
        benchmark::DoNotOptimize(data[5]);
    }
}
BENCHMARK(BM_FftwfEstimate1024);

} // namespace
