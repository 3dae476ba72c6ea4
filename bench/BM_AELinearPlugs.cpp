// The delay, pan and width, one-pole, saturating limiter and biquad plugs per 64-frame
// stereo batch at 48 kHz, each beside the JUCE dsp processor doing the same job in the
// same run, plus the cost of a silent batch after a sound once its tail is over. The "per_frame"
// counter is the time per stereo frame (seconds, with SI prefix); every batch starts
// with the same noise copied in, for plug and peer alike.
#include "AEPlug.h"

#include <juce_dsp/juce_dsp.h>
// The few JUCE dsp processors with compiled parts; the engine does not link juce_dsp.
#include <juce_dsp/processors/juce_DelayLine.cpp>
#include <juce_dsp/processors/juce_FirstOrderTPTFilter.cpp>
#include <juce_dsp/processors/juce_IIRFilter.cpp>
#include <juce_dsp/processors/juce_Panner.cpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;

void flushDenormals() {
#if defined(__x86_64__) || defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

// Fixed full-scale noise copied into the work buffers before every batch.
struct cStereoBatch {
    std::vector<float> sourceLeft = std::vector<float>(kFrames), sourceRight = std::vector<float>(kFrames);
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    cStereoBatch() {
        std::mt19937 generator(7);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < kFrames; ++i) {
            sourceLeft[i] = unit(generator);
            sourceRight[i] = unit(generator);
        }
    }
    void refill() {
        std::memcpy(left.data(), sourceLeft.data(), sizeof(float) * kFrames);
        std::memcpy(right.data(), sourceRight.data(), sizeof(float) * kFrames);
    }
    juce::dsp::AudioBlock<float> block() {
        channels[0] = left.data();
        channels[1] = right.data();
        return juce::dsp::AudioBlock<float>(channels, 2, kFrames);
    }
    float* channels[2] = {};
};

void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] = benchmark::Counter(static_cast<double>(ioState.iterations()) * kFrames,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct cSetting {
    int index;
    float value;
};

pAEPlug makePlug(const char* iName, std::initializer_list<cSetting> iSettings, bool iStereo = true) {
    pAEPlug plug = CreatePlug(iName, nullptr);
    for (const cSetting& setting : iSettings) plug->SetParam(setting.index, setting.value);
    plug->ResetAudio(kRate, kFrames, iStereo);
    return plug;
}

// One or two plug instances (two: mono twins, one per channel).
void runPlugs(benchmark::State& ioState, pAEPlug iLeft, pAEPlug iRight) {
    flushDenormals();
    cStereoBatch batch;
    for (auto _ : ioState) {
        batch.refill();
        bool silent = false;
        if (iRight) {
            bool rightSilent = false;
            iLeft->Process(kFrames, false, silent, batch.left.data(), batch.left.data());
            iRight->Process(kFrames, false, rightSilent, batch.right.data(), batch.right.data());
        } else {
            iLeft->Process(kFrames, false, silent, batch.left.data(), batch.right.data());
        }
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

template <typename tProcessor>
void runJuce(benchmark::State& ioState, tProcessor& ioProcessor) {
    flushDenormals();
    cStereoBatch batch;
    ioProcessor.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    for (auto _ : ioState) {
        batch.refill();
        auto block = batch.block();
        ioProcessor.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

//==== delay: 100 ms ====
void BM_DelayPlug(benchmark::State& ioState) { runPlugs(ioState, makePlug("delay", {{0, 100.0f}}), nullptr); }

void BM_JuceDelayLine(benchmark::State& ioState) {
    flushDenormals();
    cStereoBatch batch;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::None> line(48000);
    line.prepare({kRate, static_cast<juce::uint32>(kFrames), 2});
    line.setDelay(4800.0f);
    for (auto _ : ioState) {
        batch.refill();
        float* channels[] = {batch.left.data(), batch.right.data()};
        for (int channel = 0; channel < 2; ++channel) {
            float* data = channels[channel];
            for (int i = 0; i < kFrames; ++i) {
                line.pushSample(channel, data[i]);
                data[i] = line.popSample(channel);
            }
        }
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

//==== pan and width: stereo type, settled ====
void BM_PanWidthPlug(benchmark::State& ioState) {
    runPlugs(ioState, makePlug("panWidth", {{2, 1.0f}, {0, 0.3f}, {1, 0.2f}}), nullptr);
}

void BM_JucePanner(benchmark::State& ioState) {
    juce::dsp::Panner<float> panner;
    panner.setRule(juce::dsp::PannerRule::balanced);
    panner.setPan(0.3f);
    runJuce(ioState, panner);
}

//==== one-pole low-pass at 1 kHz: twins, one per channel ====
void BM_LP6Twins(benchmark::State& ioState) {
    runPlugs(ioState, makePlug("lp6", {{0, 1000.0f}}, true), makePlug("lp6", {{0, 1000.0f}}, true));
}

// The same twins as a stereo chain runs them: both channels in one pass.
void BM_LP6TwinsShared(benchmark::State& ioState) {
    flushDenormals();
    pAEPlug left = makePlug("lp6", {{0, 1000.0f}}, true), right = makePlug("lp6", {{0, 1000.0f}}, true);
    cStereoBatch batch;
    for (auto _ : ioState) {
        batch.refill();
        bool leftSilent = false, rightSilent = false;
        left->ProcessWithTwin(*right, kFrames, false, leftSilent, rightSilent, batch.left.data(), batch.right.data());
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

void BM_JuceFirstOrderTPT(benchmark::State& ioState) {
    juce::dsp::FirstOrderTPTFilter<float> filter;
    filter.setType(juce::dsp::FirstOrderTPTFilterType::lowpass);
    filter.setCutoffFrequency(1000.0f);
    runJuce(ioState, filter);
}

//==== saturating limiter at -6 dB, and the same cubic in a wave shaper ====
void BM_SatLimitPlug(benchmark::State& ioState) {
    runPlugs(ioState, makePlug("satLimit", {{0, -6.0f}, {1, 500.0f}}), nullptr);
}

float cubicLimit(float iSample) {
    constexpr float kIn = 1.9952623f * 0.72538453f, kOut = 0.5011872f;
    float c = (iSample * kIn + 8.0f) - 8.0f;
    c = c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
    return (c * 1.54f + c * c * c * -0.54f) * kOut;
}

void BM_JuceWaveShaper(benchmark::State& ioState) {
    juce::dsp::WaveShaper<float> shaper{cubicLimit};
    runJuce(ioState, shaper);
}

//==== biquads at 1 kHz: low-pass Q 0.707 and peak Q 1 +6 dB ====
void BM_Lp12Plug(benchmark::State& ioState) {
    runPlugs(ioState, makePlug("lp12", {{0, 1000.0f}, {1, 0.707f}}), nullptr);
}
void BM_BpPeakPlug(benchmark::State& ioState) {
    runPlugs(ioState, makePlug("bpPeak", {{0, 1000.0f}, {1, 1.0f}, {2, 6.0f}}), nullptr);
}

void runJuceIIR(benchmark::State& ioState, juce::dsp::IIR::Coefficients<float>::Ptr iCoefficients) {
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> filter;
    *filter.state = *iCoefficients;
    runJuce(ioState, filter);
}
void BM_JuceIIRLowPass(benchmark::State& ioState) {
    runJuceIIR(ioState, juce::dsp::IIR::Coefficients<float>::makeLowPass(kRate, 1000.0f, 0.707f));
}
void BM_JuceIIRPeak(benchmark::State& ioState) {
    runJuceIIR(ioState, juce::dsp::IIR::Coefficients<float>::makePeakFilter(kRate, 1000.0f, 1.0f, 1.9952623f));
}

//==== a silent batch after a sound, once its tail is over ====
const char* const kSilentPlugs[] = {"delay", "panWidth", "lp6", "satLimit", "lp12", "bpPeak"};

void BM_SilentBatch(benchmark::State& ioState) {
    flushDenormals();
    const char* name = kSilentPlugs[ioState.range(0)];
    ioState.SetLabel(name);
    pAEPlug plug = makePlug(name, {{0, name[0] == 's' ? -6.0f : 1000.0f}});
    std::vector<float> left(kFrames, 0.0f), right(kFrames, 0.0f);
    float* rightData = plug->CanProcessStereo() ? right.data() : left.data();
    cStereoBatch sound;
    for (int i = 0; i < 100; ++i) {
        sound.refill();
        bool silent = false;
        plug->Process(kFrames, false, silent, sound.left.data(), plug->CanProcessStereo() ? sound.right.data() : sound.left.data());
    }
    for (int i = 0; i < 2000; ++i) {  // past every tail; a silent input holds zeros
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        bool silent = true;
        plug->Process(kFrames, false, silent, left.data(), rightData);
    }
    for (auto _ : ioState) {
        bool silent = true;
        plug->Process(kFrames, false, silent, left.data(), rightData);
        benchmark::DoNotOptimize(silent);
        benchmark::ClobberMemory();
    }
    countFrames(ioState);
}

} // namespace

BENCHMARK(BM_DelayPlug);
BENCHMARK(BM_JuceDelayLine);
BENCHMARK(BM_PanWidthPlug);
BENCHMARK(BM_JucePanner);
BENCHMARK(BM_LP6Twins);
BENCHMARK(BM_LP6TwinsShared);
BENCHMARK(BM_JuceFirstOrderTPT);
BENCHMARK(BM_SatLimitPlug);
BENCHMARK(BM_JuceWaveShaper);
BENCHMARK(BM_Lp12Plug);
BENCHMARK(BM_JuceIIRLowPass);
BENCHMARK(BM_BpPeakPlug);
BENCHMARK(BM_JuceIIRPeak);
BENCHMARK(BM_SilentBatch)->DenseRange(0, 5);
