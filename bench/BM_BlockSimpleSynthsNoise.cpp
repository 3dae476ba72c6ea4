// The recording readers and the noise blocks per 64-frame stereo batch at 48 kHz, each beside
// the JUCE peer doing the same job in the same run: the resampling supplier at 44.1 -> 48 kHz
// against two juce::LagrangeInterpolator (and the plain copy at equal rates); the noise
// follower (44.1 kHz recording, follower, tilt) against juce::dsp::IIR::Filter<float> for the
// pre-filter and two shelves with a juce::LagrangeInterpolator per channel; and the noise
// block with its gate open. The "per_frame" counter is the time per stereo frame.
#include "AEMultiSample.h"
#include "AERawSample.h"
#include "BlockBenchSupport.h"
#include "BlockFactory.h"
#include "BlockFilter.h"
#include "MarzelGlobals.h"
#include "NullMarzelGlobals.h"
#include "NullSampleManager.h"
#include "ResamplingAudioSupplier.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_dsp/processors/juce_IIRFilter.cpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using BlockBench::countFrames;
using BlockBench::flushDenormals;
using BlockBench::kBatchFrames;
using BlockBench::kRate;

constexpr int kRecordingFrames = 1 << 16;

std::shared_ptr<cAERawSample> makeRecording(float iRate) {
    std::mt19937 generator(99);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    pAESampleChannel channels[2];
    for (auto& channel : channels) {
        channel = std::make_shared<std::vector<float>>(kRecordingFrames);
        for (float& v : *channel) v = uniform(generator);
    }
    return std::make_shared<cAERawSample>(iRate, channels);
}

// A sample manager that knows one recording, under the name "Rec".
class cOneSampleManager final : public cNullSampleManager {
public:
    explicit cOneSampleManager(iAESampleDataSupplier* iSample) : fSample(iSample) {}
    iAESampleDataSupplier* FindSample(const std::string& iName) override { return iName == "Rec" ? fSample : nullptr; }

private:
    iAESampleDataSupplier* fSample;
};

//==== the supplier ====

void runSupplier(benchmark::State& ioState, float iSourceRate) {
    flushDenormals();
    auto recording = makeRecording(iSourceRate);
    auto manager = std::make_shared<cOneSampleManager>(recording.get());
    Block::cResamplingAudioSupplier supplier(manager);
    supplier.setOutputRate(kRate);
    supplier.setLoop(true);
    supplier.Load("Rec");
    float left[kBatchFrames], right[kBatchFrames];
    for (auto _ : ioState) {
        for (int32_t h = 0; h < kBatchFrames;) {
            const int32_t k = supplier.ReadNextStereo(kBatchFrames - h, left + h, right + h);
            if (k <= 0) break;
            h += k;
        }
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
void BM_ResamplingSupplier44to48(benchmark::State& ioState) { runSupplier(ioState, 44100.0f); }
void BM_ResamplingSupplierDirect(benchmark::State& ioState) { runSupplier(ioState, kRate); }

// Two interpolators over the same recording, wrapping round before the input runs out.
struct cJuceReader {
    explicit cJuceReader(cAERawSample& iRecording) {
        for (auto& data : fData) data.assign(kRecordingFrames + 256, 0.0f);
        iRecording.ReadStereo(0, kRecordingFrames, fData[0].data(), fData[1].data());
    }
    void read(float* oLeft, float* oRight) {
        if (fPosition > kRecordingFrames - 128) fPosition = 0;
        fInterpolator[0].process(kRatio, fData[0].data() + fPosition, oLeft, kBatchFrames);
        fPosition += fInterpolator[1].process(kRatio, fData[1].data() + fPosition, oRight, kBatchFrames);
    }
    static constexpr double kRatio = 44100.0 / 48000.0;
    std::vector<float> fData[2];
    juce::LagrangeInterpolator fInterpolator[2];
    int fPosition = 0;
};

void BM_JuceLagrange44to48(benchmark::State& ioState) {
    flushDenormals();
    auto recording = makeRecording(44100.0f);
    cJuceReader reader(*recording);
    float left[kBatchFrames], right[kBatchFrames];
    for (auto _ : ioState) {
        reader.read(left, right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

//==== the noise blocks ====

// Globals of which only the multi-sample lookup is used: the recording as noise type 0.
class cNoiseGlobals final : public cNullMarzelGlobals {
public:
    explicit cNoiseGlobals(iAESampleDataSupplier* iRecording)
        : fNoise(std::make_shared<cAEMemoryMultiSample>(std::vector<iAESampleDataSupplier*>{iRecording},
                                                        std::vector<float>{1.0f})) {}
    pMultiSample getMultiSample(int iGroup, int iIndex) override {
        return iGroup == kAENoiseMultiSampleGroup && iIndex == 0 ? fNoise : nullptr;
    }

private:
    pMultiSample fNoise;
};

// A block of iClass with its own store, handles, drive manager and globals that hand out the
// recording as noise type 0.
class cNoiseBench {
public:
    cNoiseBench(const char* iClass, float iRecordingRate) {
        flushDenormals();
        fRecording = makeRecording(iRecordingRate);
        fStore = ModelStore_createInstance(2000);
        fFirst = fStore->connectObserver(fObserver, false);
        fSecond = fStore->connectObserver(fObserver, false);
        fDrive = std::make_shared<Block::cDriveManager>();
        fGlobals = std::make_shared<cNoiseGlobals>(fRecording.get());
        fBlock = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/fx",
                                                                            .fClassName = iClass,
                                                                            .fModel = fStore,
                                                                            .fBlockObserverHandle = fFirst,
                                                                            .fBlockParamHandle = fSecond,
                                                                            .fModelPrefix = "B_",
                                                                            .fSampleStore = fGlobals,
                                                                            .fDriveManager = fDrive});
        fBlock->prepare(kRate);
        fBuffer.setNumChannels(2);
    }
    void set(const char* iName, float iValue) { setObject((std::string("B_") + iName).c_str(), iValue); }
    void setObject(const std::string& iName, float iValue) {
        int32_t id = fStore->nameToId(iName.c_str());
        if (id < 0) id = fStore->createObject(iName.c_str(), Model::kTypeFloat);
        fStore->setFloat(id, iValue);
        fStore->flushNotificationQueue(fFirst);
        fStore->flushNotificationQueue(fSecond);
    }
    // The noise block in place on a noise batch (its gate kept open by the input). The noise
    // block does not loop: a soft reset every 512 batches rewinds its recording (and fades
    // the gate in again over the next 10 ms).
    void runFilter(benchmark::State& ioState) {
        auto* filter = dynamic_cast<Block::abcFilter*>(fBlock.get());
        BlockBench::cNoiseBatches noise;
        int32_t count = 0;
        float resets = 0.0f;
        for (auto _ : ioState) {
            if ((++count & 511) == 0) setObject("FX_ResetCounter", resets += 1.0f);
            noise.next();
            std::memcpy(fBuffer.channel(0), noise.left, sizeof(noise.left));
            std::memcpy(fBuffer.channel(1), noise.right, sizeof(noise.right));
            fBuffer.fGain = 1.0f;
            fBuffer.fBatchTime = fTime;
            fTime += kBatchFrames;
            filter->processAudio(fBuffer);
            benchmark::DoNotOptimize(fBuffer.fChannels[0]);
            benchmark::ClobberMemory();
        }
        countFrames(ioState);
    }
    // The follower driven and pulled (its input unconnected: zeros as the detector input).
    void runDriver(benchmark::State& ioState) {
        for (auto _ : ioState) {
            fBlock->drive(fTime);
            fBuffer.fBatchTime = fTime;
            fBlock->process(Block::kFirstOutputPortId, fBuffer);
            fTime = (fTime + kBatchFrames) % Block::kBatchTimeModulo;
            benchmark::DoNotOptimize(fBuffer.fChannels[0]);
            benchmark::ClobberMemory();
        }
        countFrames(ioState);
    }

private:
    class cQuietObserver : public Model::iObserver {
    public:
        void objectChanged(int32_t, int32_t) override {}
    };

    cQuietObserver fObserver;
    std::shared_ptr<cAERawSample> fRecording;
    Model::pStore fStore;
    Model::ObserverHandle fFirst, fSecond;
    Block::pDriveManager fDrive;
    std::shared_ptr<iMarzelGlobals> fGlobals;
    Block::pBlock fBlock;
    Block::cAudioBatchBuffer fBuffer;
    int32_t fTime = 0;
};


void BM_NoiseFX(benchmark::State& ioState) {
    cNoiseBench bench("cNoiseFX", 44100.0f);
    bench.set("Enable", 1.0f);
    bench.set("NoiseLevel", 0.8f);
    bench.set("RandomSeekEnable", 0.0f);
    bench.set("Tone", 0.8f);  // the tilt runs
    bench.runDriver(ioState);
}

// The same filtering with JUCE: two interpolators, a high-pass on the detector input and a
// high shelf per channel, a per-frame gain and the level.
void BM_JuceNoiseFXPeer(benchmark::State& ioState) {
    flushDenormals();
    auto recording = makeRecording(44100.0f);
    cJuceReader reader(*recording);
    juce::dsp::IIR::Filter<float> preFilter(juce::dsp::IIR::Coefficients<float>::makeHighPass(kRate, 80.0f, 0.707f));
    auto shelf = juce::dsp::IIR::Coefficients<float>::makeHighShelf(kRate, 800.0f, 0.5f, 3.98f);
    juce::dsp::IIR::Filter<float> shelves[2] = {juce::dsp::IIR::Filter<float>(shelf), juce::dsp::IIR::Filter<float>(shelf)};
    float detector[kBatchFrames] = {}, gains[kBatchFrames];
    float left[kBatchFrames], right[kBatchFrames];
    float envelope = 0.0f;
    for (auto _ : ioState) {
        for (int n = 0; n < kBatchFrames; ++n) {
            const float y = std::fabs(preFilter.processSample(detector[n]));
            envelope += (y * 8.0f + 0.0001f - envelope) * 0.004f;
            gains[n] = envelope < 1.0f ? envelope : 1.0f;
        }
        reader.read(left, right);
        for (int n = 0; n < kBatchFrames; ++n) {
            left[n] = shelves[0].processSample(left[n]) * 0.5f * gains[n] * 0.25f;
            right[n] = shelves[1].processSample(right[n]) * 0.5f * gains[n] * 0.25f;
        }
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void BM_NoiseGateOpen(benchmark::State& ioState) {
    cNoiseBench bench("cNoise", kRate);
    bench.set("Enable", 1.0f);
    bench.set("GateLevel", 0.0f);  // every batch of noise keeps the gate open
    bench.runFilter(ioState);
}

} // namespace

BENCHMARK(BM_ResamplingSupplier44to48);
BENCHMARK(BM_JuceLagrange44to48);
BENCHMARK(BM_ResamplingSupplierDirect);
BENCHMARK(BM_NoiseFX);
BENCHMARK(BM_JuceNoiseFXPeer);
BENCHMARK(BM_NoiseGateOpen);
