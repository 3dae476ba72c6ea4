// The heavy plugs against recorded output: every sample must match the reference files under
// tests/data/plugchain-golden/ bit for bit. Each file holds one plug set-up run over noise, a
// swept sine and silence at 44.1, 48 and 96 kHz, mono and stereo, with parameter changes
// between batches; the reverb networks' files hold one longer stereo run at one rate each.
// The references change only when the environment holds
// MARZEL_GOLDEN_REGENERATE=1; a regenerated file is a change of the plug's sound, so look at
// why before committing it.
#include "GoldenSamples.h"
#include "PlugTestFixture.h"
#include "ScopedVectorLoops.h"
#include "TapeSatPlugIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

using namespace PlugTest;

namespace {

constexpr int kBatches = 12;
constexpr int kFrames = kBatches * kBatchFrames;
constexpr float kRates[] = {44100.0f, 48000.0f, 96000.0f};

struct sChange {
    int batch;  // applied before this batch is processed
    const char* param;
    float value;
};

struct sSetUp {
    const char* file;  // reference file name without extension
    const char* plug;
    std::vector<sChange> changes;  // batch 0 holds the set-up before ResetAudio
    int batchFrames = kBatchFrames;  // frames per Process call
    bool gated = false;              // frames 256 .. 639 scaled down by 160 dB
    int zeroRun = 0;                 // tape plug: its zero run length when not 0
};

// A logarithmic sweep from 20 Hz to 20 kHz over the run.
std::vector<float> Sweep(float iRate, double iPhase) {
    std::vector<float> signal(kFrames);
    const double start = 20.0, ratio = 1000.0, seconds = kFrames / static_cast<double>(iRate);
    const double k = std::log(ratio) / seconds;
    for (int i = 0; i < kFrames; ++i) {
        const double t = i / static_cast<double>(iRate);
        const double phase = 2.0 * std::numbers::pi * start * (std::exp(k * t) - 1.0) / k;
        signal[static_cast<size_t>(i)] = static_cast<float>(0.7 * std::sin(phase + iPhase));
    }
    return signal;
}

enum eSignal { kNoise, kSweep, kSilence };

cAudio MakeInput(eSignal iSignal, float iRate, bool iStereo) {
    auto channel = [&](int iChannel) {
        switch (iSignal) {
            case kNoise: return Noise(kFrames, 1000u + static_cast<uint32_t>(iChannel), 0.8f);
            case kSweep: return Sweep(iRate, 0.7 * iChannel);
            default: return Silence(kFrames);
        }
    };
    return iStereo ? Stereo(channel(0), channel(1)) : Mono(channel(0));
}

void Apply(iAEPlug& ioPlug, const sChange& iChange) {
    const int index = ioPlug.FindParam(iChange.param);
    ASSERT_GE(index, 0) << iChange.param;
    ioPlug.SetParam(index, iChange.value);
}

// Runs the set-up over every signal, rate and layout; returns the outputs in that order,
// left then right for stereo.
std::vector<float> Render(const sSetUp& iSetUp) {
    std::vector<float> output;
    for (eSignal signal : {kNoise, kSweep, kSilence})
        for (float rate : kRates)
            for (bool stereo : {false, true}) {
                pAEPlug plug = CreatePlug(iSetUp.plug, nullptr);
                if (!plug) {
                    ADD_FAILURE() << "no plug " << iSetUp.plug;
                    return {};
                }
                for (const sChange& change : iSetUp.changes)
                    if (change.batch == 0) Apply(*plug, change);
                const int batchFrames = iSetUp.batchFrames;
                plug->ResetAudio(rate, batchFrames, stereo);
                cAudio audio = MakeInput(signal, rate, stereo);
                if (iSetUp.gated)
                    for (std::vector<float>* channel : {&audio.left, &audio.right})
                        for (size_t i = 256; i < 640 && i < channel->size(); ++i) (*channel)[i] *= 1e-8f;
                for (int b = 0; b * batchFrames < kFrames; ++b) {
                    if (b > 0)
                        for (const sChange& change : iSetUp.changes)
                            if (change.batch == b) Apply(*plug, change);
                    if (b == 0 && iSetUp.zeroRun != 0) {
                        // A short zero run, so that quiet stretches of the run reach it.
                        auto* tape = dynamic_cast<TapeSatPlugIn*>(plug.get());
                        if (!tape) {
                            ADD_FAILURE() << iSetUp.plug << " is not the tape plug";
                            return {};
                        }
                        bool silent = false;
                        plug->Process(0, false, silent, audio.left.data(), audio.left.data());  // resumes
                        tape->setZeroMax(iSetUp.zeroRun);
                    }
                    const int frames = std::min(batchFrames, kFrames - b * batchFrames);
                    float* left = audio.left.data() + b * batchFrames;
                    float* right = stereo ? audio.right.data() + b * batchFrames : left;
                    bool silent = IsSilentBatch(left, right, frames);
                    plug->Process(frames, false, silent, left, right);
                }
                output.insert(output.end(), audio.left.begin(), audio.left.end());
                if (stereo) output.insert(output.end(), audio.right.begin(), audio.right.end());
            }
    return output;
}

std::string Describe(size_t iIndex) {
    // Layout of a file: per signal, per rate, mono (1 channel) then stereo (2 channels).
    const size_t perRate = 3 * static_cast<size_t>(kFrames);
    const size_t perSignal = perRate * std::size(kRates);
    const char* signals[] = {"noise", "sweep", "silence"};
    const size_t signal = iIndex / perSignal, rate = (iIndex % perSignal) / perRate;
    size_t within = iIndex % perRate;
    std::string layout = "mono";
    if (within >= static_cast<size_t>(kFrames)) {
        within -= kFrames;
        layout = within >= static_cast<size_t>(kFrames) ? "stereo right" : "stereo left";
        within %= kFrames;
    }
    return std::string(signals[signal]) + " at " + std::to_string(static_cast<int>(kRates[rate])) + " Hz, " + layout +
           ", frame " + std::to_string(within);
}

// Compares iActual with the reference iFile (or rewrites the reference when regenerating);
// iDescribe names the place of a sample in the file.
void ExpectMatchesFile(const char* iFile, const std::vector<float>& iActual,
                       const std::function<std::string(size_t)>& iDescribe) {
    SCOPED_TRACE(iFile);
    MarzelTest::expectMatchesGoldenSamples(
        std::filesystem::path(MARZEL_TEST_DATA_DIR) / "plugchain-golden" / (std::string(iFile) + ".f32"), iActual,
        iDescribe);
}

void ExpectMatchesReference(const sSetUp& iSetUp) { ExpectMatchesFile(iSetUp.file, Render(iSetUp), Describe); }

const sSetUp kSetUps[] = {
    {"gain", "gain", {{0, "db", -6.0f}, {2, "db", 3.0f}, {4, "gain", -0.5f}, {7, "gain", 0.0f}, {9, "gain", 1.0f}, {9, "db", 0.0f}}},
    {"tqgain", "tqgain", {{0, "x", 0.7f}, {0, "k", 2.0f}, {3, "x", 0.3f}, {6, "n", 4.0f}, {8, "x", 0.0f}, {10, "x", 0.9f}}},
    {"magicDistort-tube", "magicDistort",
     {{0, "shape", 0.0f}, {0, "amount", 40.0f}, {0, "lowFreq", 120.0f}, {0, "highFreq", 6000.0f},
      {3, "amount", 90.0f}, {5, "mix", 40.0f}, {7, "distDB", 4.0f}, {8, "passDB", -3.0f}, {10, "distLP", 3000.0f}}},
    {"magicDistort-air", "magicDistort",
     {{0, "shape", 1.0f}, {0, "amount", 60.0f}, {0, "lowFreq", 80.0f}, {0, "highFreq", 8000.0f},
      {3, "amount", 10.0f}, {5, "mix", 70.0f}, {7, "highFreq", 2000.0f}, {10, "distLP", 5000.0f}}},
    {"magicDistort-transformer", "magicDistort",
     {{0, "shape", 2.0f}, {0, "amount", 30.0f}, {0, "lowFreq", 40.0f}, {0, "highFreq", 12000.0f},
      {3, "amount", 100.0f}, {6, "mix", 50.0f}, {8, "lowFreq", 300.0f}, {10, "passDB", 6.0f}}},
    {"magicDistort-blend", "magicDistort",
     {{0, "shape", 3.0f}, {0, "amount", 50.0f}, {0, "lowFreq", 100.0f}, {0, "highFreq", 5000.0f},
      {3, "amount", 80.0f}, {5, "mix", 60.0f}, {7, "distDB", -6.0f}, {9, "amount", 0.0f}, {10, "distLP", 8000.0f}}},
    {"tapeSat-sections", "tapeSat",
     {{0, "Drive", 0.3f}, {0, "LowWarmth", 0.6f}, {0, "HighComp", 0.7f}, {3, "Drive", 0.8f}, {4, "Bias", 0.2f},
      {5, "LowFreq", 0.9f}, {6, "HighFreq", 0.1f}, {7, "LowStatus", 0.0f}, {8, "HighComp", 1.0f},
      {9, "HighStatus", 0.0f}, {10, "LowStatus", 1.0f}, {11, "Drive", 0.0f}}},
    {"tapeSat-plain", "tapeSat",
     {{0, "Drive", 0.5f}, {0, "LowStatus", 0.0f}, {0, "HighStatus", 0.0f}, {4, "Drive", 0.9f}, {8, "HighStatus", 1.0f}}},
    // Calls longer than the plugs' inner passes, and the tape's zero run reached and left.
    {"magicDistort-blend-long", "magicDistort",
     {{0, "shape", 3.0f}, {0, "amount", 70.0f}, {0, "lowFreq", 60.0f}, {0, "highFreq", 9000.0f}, {4, "mix", 30.0f}},
     160},
    {"tapeSat-long", "tapeSat",
     {{0, "Drive", 0.6f}, {0, "LowWarmth", 0.8f}, {0, "HighComp", 0.4f}, {3, "Bias", 0.9f}}, 96},
    {"tapeSat-gated", "tapeSat",
     {{0, "Drive", 0.6f}, {0, "LowStatus", 0.0f}, {0, "HighStatus", 0.0f}, {5, "Drive", 0.2f}}, 96, true, 100},
    // The single-band distortion, one file per shape; the last one changes shape on the way.
    {"distort-clamp", "distort",
     {{0, "shape", 0.0f}, {0, "amount", 40.0f}, {0, "lowFreq", 200.0f}, {0, "highFreq", 4000.0f}, {0, "mix", 50.0f},
      {3, "amount", 90.0f}, {5, "distDB", 4.0f}, {7, "passDB", -3.0f}, {8, "refLevel", 6.0f}, {10, "distLP", 3000.0f}}},
    {"distort-soft", "distort",
     {{0, "shape", 1.0f}, {0, "amount", 50.0f}, {0, "lowFreq", 200.0f}, {0, "highFreq", 4000.0f}, {0, "mix", 50.0f},
      {3, "amount", 10.0f}, {5, "mix", 100.0f}, {7, "highFreq", 800.0f}, {9, "refLevel", -6.0f}, {10, "distLP", 5000.0f}}},
    {"distort-fold", "distort",
     {{0, "shape", 2.0f}, {0, "amount", 30.0f}, {0, "lowFreq", 60.0f}, {0, "highFreq", 12000.0f},
      {3, "amount", 100.0f}, {6, "mix", 70.0f}, {8, "lowFreq", 300.0f}, {10, "passDB", 6.0f}}},
    {"distort-quantise", "distort",
     {{0, "shape", 3.0f}, {0, "amount", 60.0f}, {0, "lowFreq", 100.0f}, {0, "highFreq", 6000.0f},
      {1, "amount", 95.0f}, {2, "mix", 40.0f}, {3, "shape", 1.0f}, {4, "distLP", 8000.0f}},
     160},
    {"modernSoftComp", "modernSoftComp",
     {{0, "Threshold", -20.0f}, {0, "Ratio", 4.0f}, {0, "Attack", 5.0f}, {0, "Release", 80.0f},
      {3, "Threshold", -35.0f}, {4, "Make-up", 1.0f}, {4, "Make-upAttack", 0.5f}, {4, "Make-upRelease", 0.5f},
      {6, "Ratio", 8.0f}, {7, "Attack", 0.05f}, {8, "Output", 3.0f}, {9, "Release", 2000.0f}, {10, "Threshold", 0.0f}}},
    {"modernSoftComp-odd", "modernSoftComp",
     {{0, "Threshold", -30.0f}, {0, "Ratio", 2.0f}, {0, "Attack", 0.5f}, {0, "Release", 20.0f}, {5, "Ratio", 1.0f}},
     61},
    {"lp6", "lp6", {{0, "freq", 800.0f}, {3, "freq", 5000.0f}, {6, "freq", 20000.0f}, {9, "freq", 100.0f}}},
    {"hp6", "hp6", {{0, "freq", 40.0f}, {3, "freq", 2000.0f}, {6, "freq", 20.0f}, {9, "freq", 300.0f}}},
    {"delay", "delay",
     {{0, "time", 3.0f}, {0, "maxTime", 50.0f}, {3, "time", 7.5f}, {6, "roundTo", 16.0f}, {8, "time", 1.0f}}},
};

// The reverb networks, stereo: their first reflections arrive some 2000 samples after the
// input, so each run is longer than the other plugs' (noise, then silence into the tail)
// and covers one rate; Decay, Damp and Diffusion change between batches.
struct sVerbSetUp {
    const char* file;
    const char* plug;
    float rate;
};

constexpr int kVerbFrames = 96 * kBatchFrames;
constexpr int kVerbNoiseFrames = 64 * kBatchFrames;

const sVerbSetUp kVerbSetUps[] = {
    {"hallVerb-44k", "hallVerb", 44100.0f},  {"hallVerb-48k", "hallVerb", 48000.0f},
    {"hallVerb-96k", "hallVerb", 96000.0f},  {"roomVerb-48k", "roomVerb", 48000.0f},
    {"ambienceVerb-48k", "ambienceVerb", 48000.0f}, {"plateVerb-48k", "plateVerb", 48000.0f},
};

const sChange kVerbChanges[] = {{0, "Decay", 0.6f},  {0, "Damp", 0.4f},       {0, "Diffusion", 0.7f},
                                {40, "Decay", 0.9f}, {56, "Diffusion", 0.2f}, {72, "Damp", 0.9f},
                                {80, "Decay", 0.3f}};

std::vector<float> RenderVerb(const sVerbSetUp& iSetUp) {
    pAEPlug plug = CreatePlug(iSetUp.plug, nullptr);
    if (!plug) {
        ADD_FAILURE() << "no plug " << iSetUp.plug;
        return {};
    }
    for (const sChange& change : kVerbChanges)
        if (change.batch == 0) Apply(*plug, change);
    plug->ResetAudio(iSetUp.rate, kBatchFrames, true);
    std::vector<float> left = Noise(kVerbFrames, 2000u, 0.8f), right = Noise(kVerbFrames, 2001u, 0.8f);
    std::fill(left.begin() + kVerbNoiseFrames, left.end(), 0.0f);
    std::fill(right.begin() + kVerbNoiseFrames, right.end(), 0.0f);
    for (int b = 0; b * kBatchFrames < kVerbFrames; ++b) {
        if (b > 0)
            for (const sChange& change : kVerbChanges)
                if (change.batch == b) Apply(*plug, change);
        float* l = left.data() + b * kBatchFrames;
        float* r = right.data() + b * kBatchFrames;
        bool silent = IsSilentBatch(l, r, kBatchFrames);
        plug->Process(kBatchFrames, false, silent, l, r);
    }
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

} // namespace

TEST(PlugGoldenOutput, MatchesRecordedOutputSampleBySample) {
    for (const sSetUp& setUp : kSetUps) ExpectMatchesReference(setUp);
}

TEST(PlugGoldenOutput, ReverbNetworksMatchRecordedOutputSampleBySample) {
    for (const sVerbSetUp& setUp : kVerbSetUps) {
        const std::vector<float> actual = RenderVerb(setUp);
        // The reference must hold sound, not only the silence before the first reflection.
        EXPECT_GT(std::count_if(actual.begin(), actual.end(), [](float v) { return std::fabs(v) > 1e-3f; }), 1000)
            << setUp.file;
        ExpectMatchesFile(setUp.file, actual, [](size_t iIndex) {
            return std::string(iIndex < static_cast<size_t>(kVerbFrames) ? "left" : "right") + ", frame " +
                   std::to_string(iIndex % kVerbFrames);
        });
    }
}

// Processors with AVX2 run another build of the tape plug's frame loop: the plain x86-64 build
// must match the references too.
TEST(PlugGoldenOutput, TapePlainBuildMatchesRecordedOutput) {
    MarzelTest::cScopedVectorLoops plain{false};
    for (const sSetUp& setUp : kSetUps)
        if (std::string(setUp.plug) == "tapeSat") ExpectMatchesReference(setUp);
}
