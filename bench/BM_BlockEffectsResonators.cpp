// The ringing blocks per 64-frame stereo batch at 48 kHz, pulled through their "out" port
// from a noise source, beside JUCE peers doing the same loop work: "cReso12" against 24
// Thiran-interpolated DelayLine loops with the same feedback and one-pole, "cResoX" in stereo
// reverb mode against 24 plain DelayLine loops plus 8 DelayLine all-passes, "cReso1" against
// two Thiran loops, and the simple reverb against juce::Reverb::processStereo. The Silent
// variants pull silence after the block's tail has run out. "per_frame" is the time per
// stereo frame.
#include "BlockContainer.h"
#include "BlockEffects.h"
#include "BlockFactory.h"
#include "BlockPorts.h"
#include "PlugBenchSupport.h"
#include "ResonatorTuning.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using PlugBench::cNoiseBatches;
using PlugBench::countFrames;
using PlugBench::kBatchFrames;
using PlugBench::kRate;

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as on the audio thread
#endif
}

class cQuietObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// Noise batches on "out" (gain 1), or silence (gain 0) once iSilent is set.
class cSource : public Block::abcBlock {
public:
    explicit cSource(const Block::cCreateArguments& iArgs) : abcBlock(iArgs) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        if (fSilent) {
            ioBuffer.fGain = 0.0f;
            return;
        }
        fNoise.next();
        std::memcpy(ioBuffer.fChannels[0], fNoise.left, sizeof(fNoise.left));
        std::memcpy(ioBuffer.fChannels[1], fNoise.right, sizeof(fNoise.right));
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

    bool fSilent = false;

private:
    Block::cConnection* fOut = nullptr;
    cNoiseBatches fNoise;
};

// One block of iClass in a root container, prepared at 48 kHz, its parameters set.
struct cBlockBench {
    cQuietObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(1000);
    Model::ObserverHandle fFirst = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fSecond = fStore->connectObserver(fObserver, false);
    Block::pBlock fRoot;
    std::shared_ptr<cSource> fSource;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutId = -1;
    Block::cAudioBatchBuffer fBuffer;
    int32_t fTime = 0;

    cBlockBench(const char* iClass, const std::map<std::string, float>& iParams) {
        auto manager = std::make_shared<Block::cDriveManager>();
        auto argsFor = [&](const char* iPath, const char* iClassName) {
            return Block::cCreateArguments(iPath, iClassName, fStore, fFirst, fSecond, "B_", "", false, false, nullptr,
                                           manager);
        };
        Block::cBlockFactory factory;
        Block::pBlock block = factory.createBlock(argsFor("Root/fx", iClass));
        fRoot = Block::createContainerBlock(argsFor("Root", "cContainer"));
        Block::iConstruct& graph = *fRoot->getConstructInterface();
        fSource = std::make_shared<cSource>(argsFor("Root/src", "cNoiseSource"));
        graph.addBlock("src", fSource);
        graph.addBlock("fx", block);
        graph.connect("src.out", "fx.in");
        graph.connect("fx.out", "out");
        Block::optimiseBlockSystem(fRoot.get());
        fRoot->prepare(kRate);
        for (const auto& [name, value] : iParams) {
            const int32_t id = fStore->nameToId(name.c_str());
            fStore->setFloat(id >= 0 ? id : fStore->nameToId(("B_" + name).c_str()), value);
        }
        fStore->flushNotificationQueue(fFirst);
        fStore->flushNotificationQueue(fSecond);
        fOutId = fRoot->getPortManager()->getPortId("out");
        fOut = fRoot->getPortManager()->getProcessor(fOutId);
        fBuffer.setNumChannels(2);
    }
    void pull() {
        fBuffer.fBatchTime = fTime;
        fTime += kBatchFrames;
        fOut->process(fOutId, fBuffer);
    }
    // Sounds for a while, then runs silence until the block's tail has ended.
    void ringOut() {
        for (int b = 0; b < 400; ++b) pull();
        fSource->fSilent = true;
        for (int b = 0; b < 200000 && (b < 2 || fBuffer.fGain != 0.0f); ++b) pull();
    }
};

const std::map<std::string, float> kReso12Params = {{"Enable", 1.0f}, {"B_HiddenEnable", 1.0f}, {"Level", 0.5f}};
const std::map<std::string, float> kResoXParams = {
    {"Enable", 1.0f}, {"Level", 0.5f}, {"StereoMode", 1.0f}, {"ReverbMode", 1.0f}, {"StereoDetune", 0.3f}};
const std::map<std::string, float> kReso1Params = {{"Enable", 1.0f}, {"Level", 0.5f}};
const std::map<std::string, float> kReverbParams = {{"RoomSize", 0.5f}, {"Dampening", 0.5f}};

void runBlock(benchmark::State& ioState, const char* iClass, const std::map<std::string, float>& iParams) {
    flushDenormals();
    cBlockBench bench(iClass, iParams);
    for (int b = 0; b < 400; ++b) bench.pull();  // past the fades
    for (auto _ : ioState) {
        bench.pull();
        benchmark::DoNotOptimize(bench.fBuffer.fChannels[0]);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void runSilent(benchmark::State& ioState, const char* iClass, const std::map<std::string, float>& iParams) {
    flushDenormals();
    cBlockBench bench(iClass, iParams);
    bench.ringOut();
    for (auto _ : ioState) {
        bench.pull();
        benchmark::DoNotOptimize(bench.fBuffer.fGain);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void BM_Reso12Block(benchmark::State& ioState) { runBlock(ioState, "cReso12", kReso12Params); }
void BM_ResoXBlock(benchmark::State& ioState) { runBlock(ioState, "cResoX", kResoXParams); }
void BM_Reso1Block(benchmark::State& ioState) { runBlock(ioState, "cReso1", kReso1Params); }
void BM_SimpleReverbBlock(benchmark::State& ioState) { runBlock(ioState, "cSimpleReverb", kReverbParams); }
void BM_Reso12BlockSilent(benchmark::State& ioState) { runSilent(ioState, "cReso12", kReso12Params); }
void BM_ResoXBlockSilent(benchmark::State& ioState) { runSilent(ioState, "cResoX", kResoXParams); }
void BM_Reso1BlockSilent(benchmark::State& ioState) { runSilent(ioState, "cReso1", kReso1Params); }
BENCHMARK(BM_Reso12Block);
BENCHMARK(BM_ResoXBlock);
BENCHMARK(BM_Reso1Block);
BENCHMARK(BM_SimpleReverbBlock);
BENCHMARK(BM_Reso12BlockSilent);
BENCHMARK(BM_ResoXBlockSilent);
BENCHMARK(BM_Reso1BlockSilent);

//==== the JUCE peers ====

template <typename tInterpolation>
using tDelayLine = juce::dsp::DelayLine<float, tInterpolation>;

// iLoops feedback loops per channel with a one-pole high-pass inside, as the resonators run
// them; with iAllPasses that many all-passes per channel on the loops' sum.
template <typename tInterpolation>
struct cJuceLoops {
    std::vector<std::unique_ptr<tDelayLine<tInterpolation>>> fLines;
    std::vector<std::unique_ptr<tDelayLine<juce::dsp::DelayLineInterpolationTypes::None>>> fAllPasses;
    std::vector<float> fFeedback;
    std::vector<float> fX1, fY1;  // per loop and channel
    float fB = 0.0f, fP = 0.0f;

    cJuceLoops(int iLoops, int iAllPasses, float iFirstNote) {
        const juce::dsp::ProcessSpec spec{kRate, static_cast<juce::uint32>(kBatchFrames), 2};
        for (int k = 0; k < iLoops; ++k) {
            const float length = Block::resonatorLoopLength(iFirstNote + static_cast<float>(k), kRate);
            auto line = std::make_unique<tDelayLine<tInterpolation>>(static_cast<int>(length) + 4);
            line->prepare(spec);
            line->setDelay(length);
            fLines.push_back(std::move(line));
            fFeedback.push_back(Block::resonatorFeedback(0.8f, kRate, length));
        }
        for (int i = 0; i < iAllPasses; ++i) {
            const int n = Block::resoXAllPassLength(i, 0, 0.0f, kRate);
            auto allPass = std::make_unique<tDelayLine<juce::dsp::DelayLineInterpolationTypes::None>>(n + 4);
            allPass->prepare(spec);
            allPass->setDelay(static_cast<float>(n));
            fAllPasses.push_back(std::move(allPass));
        }
        fX1.assign(static_cast<size_t>(2 * iLoops), 0.0f);
        fY1.assign(static_cast<size_t>(2 * iLoops), 0.0f);
        fP = std::exp(-6.2831855f * 25.0f / kRate);
        fB = (1.0f + fP) * 0.5f;
    }
    void process(float* ioLeft, float* ioRight) {
        float* channels[2] = {ioLeft, ioRight};
        for (int c = 0; c < 2; ++c) {
            float* samples = channels[c];
            for (int i = 0; i < kBatchFrames; ++i) {
                const float x = samples[i];
                float sum = 0.0f;
                for (size_t k = 0; k < fLines.size(); ++k) {
                    float y = fLines[k]->popSample(c);
                    const size_t s = 2 * k + static_cast<size_t>(c);
                    const float h = fB * (y - fX1[s]) + fP * fY1[s];
                    fX1[s] = y;
                    fY1[s] = h;
                    y = h;
                    fLines[k]->pushSample(c, x - fFeedback[k] * y);
                    sum += y;
                }
                for (auto& allPass : fAllPasses) {
                    const float v = allPass->popSample(c);
                    allPass->pushSample(c, sum + v * 0.5f);
                    sum = v - sum;
                }
                samples[i] = x * 0.9f + sum * 0.1f;
            }
        }
    }
};

template <typename tInterpolation>
void runJuceLoops(benchmark::State& ioState, int iLoopsPerChannel, int iAllPasses, float iFirstNote) {
    flushDenormals();
    cJuceLoops<tInterpolation> loops(iLoopsPerChannel, iAllPasses, iFirstNote);
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        loops.process(noise.left, noise.right);
        benchmark::DoNotOptimize(noise.left);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void BM_JuceThiranLoops24(benchmark::State& ioState) {
    runJuceLoops<juce::dsp::DelayLineInterpolationTypes::Thiran>(ioState, 12, 0, 33.0f);
}
void BM_JucePlainLoops24AllPasses8(benchmark::State& ioState) {
    runJuceLoops<juce::dsp::DelayLineInterpolationTypes::None>(ioState, 12, 4, 23.0f);
}
void BM_JuceThiranLoops2(benchmark::State& ioState) {
    runJuceLoops<juce::dsp::DelayLineInterpolationTypes::Thiran>(ioState, 1, 0, 33.0f);
}
BENCHMARK(BM_JuceThiranLoops24);
BENCHMARK(BM_JucePlainLoops24AllPasses8);
BENCHMARK(BM_JuceThiranLoops2);

void BM_JuceReverb(benchmark::State& ioState) {
    flushDenormals();
    juce::Reverb reverb;
    reverb.setSampleRate(kRate);
    juce::Reverb::Parameters p;
    p.roomSize = 0.5f;
    p.damping = 0.5f;
    p.width = 1.0f;
    reverb.setParameters(p);
    cNoiseBatches noise;
    for (auto _ : ioState) {
        noise.next();
        reverb.processStereo(noise.left, noise.right, kBatchFrames);
        benchmark::DoNotOptimize(noise.left);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceReverb);

} // namespace
