// The flutter block against recorded output: every sample, and every history tick, index and
// point, must match tests/data/blocks-golden/flutter.f32 bit for bit. The run covers 44.1, 48
// and 96 kHz, mono and stereo, noise with silent batches, and parameter changes between
// batches that take every path of the block (glides of depth, wear and the drop-out window,
// per-channel wear on and off, a reversed and a zero-width window, flutter fading out, the
// block disabled and inactive, LFO restarts). The reference changes only when the environment
// holds MARZEL_GOLDEN_REGENERATE=1; a regenerated file is a change of the block's sound or of
// what it shows, so look at why before committing it.
#include "BlockEffectHelpers.h"
#include "BlockTestFixture.h"
#include "GoldenSamples.h"
#include "ScopedVectorLoops.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr int32_t kBatches = 96;
constexpr int32_t kHistorySize = 64;  // more points than the run makes: the ring keeps them all
constexpr float kRates[] = {44100.0f, 48000.0f, 96000.0f};

struct sChange {
    int32_t batch;  // applied before this batch is processed
    const char* name;  // with the block's prefix, except "FX_ResetCounter"
    float value;
};

const sChange kChanges[] = {
    // The benchmark's set-up: flutter, per-channel wear and drop-outs inside the window.
    {0, "Depth", 1.0f}, {0, "DepthSteerSig", 0.2f}, {0, "WearPanEnable", 1.0f}, {0, "WearPan", -0.3f},
    {0, "DropOutsAmount", 1.0f}, {0, "DropOutSteerSig", 0.5f}, {0, "DropOutsMin", 0.2f}, {0, "DropOutsMax", 0.8f},
    {0, "Rate", 0.3f},
    {8, "DropOutSteerSig", 0.1f},
    {12, "DropOutsMax", 0.5f}, {12, "WearGain", 0.6f},
    {18, "Rate", 0.9f}, {18, "StereoPhase", 0.3f},
    {24, "WearPanEnable", 0.0f},
    {30, "DepthSteerSig", 1.5f}, {30, "DropOutsAmount", 0.0f},
    {38, "Depth", 0.7f}, {38, "DepthSteerSig", 0.0f}, {38, "WearDepth", 0.0f},
    {44, "FX_ResetCounter", 1.0f},
    {48, "DropOutsMin", 0.6f}, {48, "DropOutsAmount", 1.0f}, {48, "WearDepth", 0.5f}, {48, "WearPanEnable", 1.0f},
    {48, "WearPan", 0.8f},
    {56, "Enable", 0.0f},
    {59, "Enable", 1.0f},
    {63, "Depth", 0.0f}, {63, "WearDepth", 0.0f},
    {66, "Depth", 1.0f}, {66, "WearDepth", 1.0f}, {66, "DropOutSteerSig", 0.9f},
    {76, "DropOutsMin", 0.4f}, {76, "DropOutsMax", 0.4f}, {76, "DropOutSteerSig", 0.4f},
    {84, "WearPan", -1.0f}, {84, "WearGain", 1.2f}, {84, "Rate", 0.0f}, {84, "StereoPhase", 1.0f},
    {90, "DropOutSteerSig", 0.3f},
};

// Noise whose level changes between batches, with batches 70 .. 73 silent.
cSignal input(int32_t iChannels) {
    cSignal signal = cSignal::noise(iChannels, 0.8f, kBatches, 77u);
    signal.gains.assign(static_cast<size_t>(kBatches), 1.0f);
    for (int32_t b = 70; b < 74; ++b) signal.gains[static_cast<size_t>(b)] = 0.0f;
    for (auto& channel : signal.channels)
        for (size_t i = 0; i < channel.size(); ++i) channel[i] *= 0.25f + 0.75f * static_cast<float>((i / 64) % 5) / 4.0f;
    return signal;
}

// Per rate, mono then stereo: the samples of each channel, then per batch the two tick
// objects and the two ring indexes, then the two rings.
std::vector<float> render() {
    std::vector<float> output;
    for (float rate : kRates)
        for (int32_t channels : {1, 2}) {
            cBlockRig rig;
            rig.create("cFlutter", channels == 1 ? "mono,size," + std::to_string(kHistorySize)
                                                 : "size," + std::to_string(kHistorySize));
            rig.feed("in", input(channels));
            rig.prepare(rate);
            std::vector<std::vector<float>> samples(static_cast<size_t>(channels));
            std::vector<float> shown;
            for (int32_t b = 0; b < kBatches; ++b) {
                for (const sChange& change : kChanges)
                    if (change.batch == b)
                        rig.set(std::strcmp(change.name, "FX_ResetCounter") == 0 ? std::string(change.name)
                                                                                : "Blk_" + std::string(change.name),
                                change.value);
                const cRunResult run = rig.run(1);
                for (int32_t c = 0; c < channels; ++c)
                    samples[static_cast<size_t>(c)].insert(samples[static_cast<size_t>(c)].end(),
                                                           run.channel(c).begin(), run.channel(c).end());
                for (const char* name : {"Blk_AudioVizNonSilenceTick_1", "Blk_AudioVizNonSilenceTick_2",
                                         "Blk_AudioVizHistory_1", "Blk_AudioVizHistory_2"})
                    shown.push_back(rig.get(name));
            }
            for (const auto& channel : samples) output.insert(output.end(), channel.begin(), channel.end());
            output.insert(output.end(), shown.begin(), shown.end());
            for (const char* ring : {"Blk_AudioVizHistory_1_", "Blk_AudioVizHistory_2_"})
                for (int32_t k = 1; k <= kHistorySize; ++k) output.push_back(rig.get(ring + std::to_string(k)));
        }
    return output;
}

// Where value iIndex of the output lies, in words.
std::string describe(size_t iIndex) {
    size_t at = iIndex;
    for (float rate : kRates)
        for (int32_t channels : {1, 2}) {
            const std::string where = std::to_string(static_cast<int32_t>(rate)) + " Hz " + (channels == 1 ? "mono" : "stereo");
            const auto frames = static_cast<size_t>(kBatches * kFrames);
            if (at < channels * frames)
                return where + ", channel " + std::to_string(at / frames) + ", batch " + std::to_string(at % frames / kFrames) +
                       ", frame " + std::to_string(at % kFrames);
            at -= channels * frames;
            if (at < 4u * kBatches) return where + ", history objects after batch " + std::to_string(at / 4);
            at -= 4u * kBatches;
            if (at < 2u * kHistorySize) return where + ", ring " + std::to_string(at / kHistorySize + 1) + " element " +
                                               std::to_string(at % kHistorySize + 1);
            at -= 2u * kHistorySize;
        }
    return "past the end";
}

void expectMatchesReference() {
    MarzelTest::cTraceCapture quiet{false};
    MarzelTest::expectMatchesGoldenSamples(std::filesystem::path(MARZEL_TEST_DATA_DIR) / "blocks-golden" / "flutter.f32",
                                           render(), describe);
}

TEST(FlutterGoldenOutput, MatchesTheReference) { expectMatchesReference(); }

// The four-lane loops give the same output where the eight-lane ones would run.
TEST(FlutterGoldenOutput, FourLaneLoopsMatchTheReference) {
    MarzelTest::cScopedVectorLoops plain{false};
    expectMatchesReference();
}

} // namespace
