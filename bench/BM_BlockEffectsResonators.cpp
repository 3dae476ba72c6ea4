// The ringing blocks per 64-frame stereo batch at 48 kHz, pulled through their "out" port
// from a noise source, beside JUCE peers doing the same loop work: "cReso12" against 24
// Thiran-interpolated DelayLine loops with the same feedback and one-pole, "cResoX" in stereo
// reverb mode against 24 plain DelayLine loops plus 8 DelayLine all-passes, "cReso1" against
// two Thiran loops, and the simple reverb against juce::Reverb::processStereo. The Silent
// variants pull silence after the block's tail has run out. "per_frame" is the time per
// stereo frame.
#include "BlockBenchSupport.h"
#include "BlockEffects.h"
#include "ResonatorTuning.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace BlockBench;

// One block of iClass in a root container behind a noise source, its parameters set (by
// bare name, or below "B_" when the bare name is unknown).
struct cBlockBench {
    cBenchModel fModel{1000, "B_", std::make_shared<Block::cDriveManager>()};
    std::shared_ptr<cNoiseSource> fSource = std::make_shared<cNoiseSource>(fModel.arguments("Root/src", "cNoiseSource"));
    cContainedBlock fGraph;

    cBlockBench(const char* iClass, const std::map<std::string, float>& iParams)
        : fGraph(fModel, Block::cBlockFactory().createBlock(fModel.arguments("Root/fx", iClass)), fSource) {
        for (const auto& [name, value] : iParams) {
            const int32_t id = fModel.fStore->nameToId(name.c_str());
            fModel.setId(id >= 0 ? id : fModel.fStore->nameToId(("B_" + name).c_str()), value);
        }
    }
    // Sounds for a while, then runs silence until the block's tail has ended.
    void ringOut() {
        for (int b = 0; b < 400; ++b) fGraph.pull();
        fSource->fSilent = true;
        for (int b = 0; b < 200000 && (b < 2 || fGraph.fBuffer.fGain != 0.0f); ++b) fGraph.pull();
    }
};

const std::map<std::string, float> kReso12Params = {{"Enable", 1.0f}, {"B_HiddenEnable", 1.0f}, {"Level", 0.5f}};
const std::map<std::string, float> kResoXParams = {
    {"Enable", 1.0f}, {"Level", 0.5f}, {"StereoMode", 1.0f}, {"ReverbMode", 1.0f}, {"StereoDetune", 0.3f}};
const std::map<std::string, float> kReso1Params = {{"Enable", 1.0f}, {"Level", 0.5f}};
const std::map<std::string, float> kReverbParams = {{"RoomSize", 0.5f}, {"Dampening", 0.5f}};

void runBlock(benchmark::State& ioState, const char* iClass, const std::map<std::string, float>& iParams) {
    cBlockBench bench(iClass, iParams);
    for (int b = 0; b < 400; ++b) bench.fGraph.pull();  // past the fades
    bench.fGraph.run(ioState);
}

void runSilent(benchmark::State& ioState, const char* iClass, const std::map<std::string, float>& iParams) {
    cBlockBench bench(iClass, iParams);
    bench.ringOut();
    for (auto _ : ioState) {
        bench.fGraph.pull();
        benchmark::DoNotOptimize(bench.fGraph.fBuffer.fGain);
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
