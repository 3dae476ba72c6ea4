// The recording readers against recorded output: every sample must match the reference files
// under tests/data/blocks-golden/ bit for bit. The resampling supplier reads recordings at
// several rates, in uneven pieces, looped or not, with seeks, rewinds and mono output; the
// noise block runs at two engine rates, mono and stereo, through a run that opens, holds and
// closes its gate, ramps its level, changes type, decay and gate level, resets, follows a
// held note and uses up a short recording. The references change only when the environment
// holds MARZEL_GOLDEN_REGENERATE=1; a regenerated file is a change of the blocks' sound, so
// look at why before committing it.
#include "AERawSample.h"
#include "BlockTestFixture.h"
#include "GoldenSamples.h"
#include "ResamplingAudioSupplier.h"
#include "SampleStoreFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace BlockTest;

// The output of one file, in named parts.
struct cGoldenRun {
    std::vector<float> values;
    std::vector<std::pair<std::string, size_t>> parts;  // name, first value

    void add(const std::string& iName, const std::vector<float>& iValues) {
        parts.emplace_back(iName, values.size());
        values.insert(values.end(), iValues.begin(), iValues.end());
    }
    std::string describe(size_t iIndex) const {
        size_t part = 0;
        while (part + 1 < parts.size() && parts[part + 1].second <= iIndex) ++part;
        return parts[part].first + ", value " + std::to_string(iIndex - parts[part].second);
    }
};

// iRun against tests/data/blocks-golden/<iFile>.f32 (or written there when regenerating).
void expectMatchesReference(const std::string& iFile, const cGoldenRun& iRun) {
    SCOPED_TRACE(iFile);
    MarzelTest::expectMatchesGoldenSamples(
        std::filesystem::path(MARZEL_TEST_DATA_DIR) / "blocks-golden" / (iFile + ".f32"), iRun.values,
        [&iRun](size_t iIndex) { return iRun.describe(iIndex); });
}

std::vector<float> noise(int32_t iFrames, uint32_t iSeed, float iAmplitude) {
    std::mt19937 generator(iSeed);
    std::uniform_real_distribution<float> uniform(-iAmplitude, iAmplitude);
    std::vector<float> samples(static_cast<size_t>(iFrames));
    for (float& v : samples) v = uniform(generator);
    return samples;
}

//==== the supplier ====

constexpr int32_t kSupplierFrames = 1200;  // output frames asked for per case
constexpr float kSupplierRates[] = {48000.0f, 44100.0f, 22050.0f, 96000.0f};

struct sRecording {
    const char* name;
    int32_t frames;
    bool mono;
};
constexpr sRecording kRecordings[] = {{"stereo", 1000, false}, {"mono", 1000, true}, {"short", 40, false}};

// One case: the recording at iRate read at 48 kHz in uneven pieces (a mono output for a
// while, a seek, a rewind), looped or not. Output: per frame left and right, then the count
// each read returned.
std::vector<float> renderSupplier(const sRecording& iRecording, float iRate, bool iLoop) {
    pAESampleChannel channels[2];
    channels[0] = std::make_shared<std::vector<float>>(noise(iRecording.frames, 7, 0.9f));
    channels[1] = iRecording.mono ? channels[0] : std::make_shared<std::vector<float>>(noise(iRecording.frames, 8, 0.9f));
    cAERawSample recording(iRate, channels);
    Block::cResamplingAudioSupplier supplier(nullptr);
    supplier.setOutputRate(48000.0);
    supplier.setLoop(iLoop);
    supplier.setSource(&recording);

    const int32_t kPieces[] = {64, 64, 37, 1, 64, 100, 0, 64, 27, 64, 64, 5};
    std::vector<float> left(kSupplierFrames, 9.0f), right(kSupplierFrames, 9.0f), counts;
    int32_t at = 0;
    for (int32_t read = 0; at < kSupplierFrames; ++read) {
        const int32_t count = std::min(kPieces[read % std::size(kPieces)], kSupplierFrames - at);
        if (read == 9) supplier.seekToOutputFrame(300);
        if (read == 20) supplier.Rewind();
        const bool monoOut = read >= 12 && read < 15;
        counts.push_back(static_cast<float>(supplier.ReadNextStereo(count, left.data() + at, monoOut ? nullptr : right.data() + at)));
        at += count;
    }
    std::vector<float> out;
    for (int32_t i = 0; i < kSupplierFrames; ++i) {
        out.push_back(left[size_t(i)]);
        out.push_back(right[size_t(i)]);
    }
    out.insert(out.end(), counts.begin(), counts.end());
    return out;
}

TEST(SampleBlocksGoldenOutput, ResamplingSupplierMatchesRecordedOutput) {
    cGoldenRun run;
    for (const sRecording& recording : kRecordings)
        for (float rate : kSupplierRates)
            for (bool loop : {false, true})
                run.add(std::string(recording.name) + " at " + std::to_string(int(rate)) + (loop ? " looped" : ""),
                        renderSupplier(recording, rate, loop));
    expectMatchesReference("supplier", run);
}

//==== the noise block ====

class NoiseGolden : public ::testing::Test {
protected:
    void SetUp() override {
        fDir = std::filesystem::temp_directory_path() / ("marzel-noise-golden-" + std::to_string(::getpid()));
        std::filesystem::create_directories(fDir);
        fManager = std::make_shared<cTestManager>();
        fGlobals = std::make_shared<cTestGlobals>(fManager);
        // Type 0: stereo at 48 kHz; type 1: mono at 44.1 kHz; type 2: a short one at 48 kHz
        // that runs out during the run.
        addType(0, {noise(40000, 11, 0.8f), noise(40000, 12, 0.8f)}, 48000, 0.7f);
        addType(1, {noise(30000, 13, 0.6f)}, 44100, 1.0f);
        addType(2, {noise(3000, 14, 0.9f), noise(3000, 15, 0.9f)}, 48000, 1.0f);
    }
    void TearDown() override { std::filesystem::remove_all(fDir); }

    void addType(int iType, const std::vector<std::vector<float>>& iChannels, int32_t iRate, float iGain) {
        const std::string name = "Noise" + std::to_string(iType);
        fManager->fSamples[name] = makeTestSample(name, fDir / (name + ".wav"), iChannels, iRate);
        fGlobals->addNoiseType(iType, fManager->fSamples[name].get(), iGain);
    }

    // The run: loud input (gate open), ramps of level, a quiet stretch in which the hold runs
    // out and the noise decays, silent batches, type changes, a reset, a held note over
    // silence, the gate level at 0 and a short recording used up.
    std::vector<float> render(float iRate, const std::string& iArgs) {
        cBlockRig::cOptions options;
        options.globals = fGlobals;
        cBlockRig rig(options);
        rig.create("cNoise", iArgs, "N_");
        const int32_t channels = iArgs == "mono" ? 1 : 2;
        const cSignal input = cSignal::noise(channels, 0.3f, 12, 21)
                                  .then(cSignal::noise(channels, 0.0005f, 150, 22))
                                  .then(cSignal::silence(channels, 20))
                                  .then(cSignal::noise(channels, 0.2f, 30, 23))
                                  .then(cSignal::silence(channels, 30))
                                  .then(cSignal::noise(channels, 0.0005f, 120, 24));
        rig.feed("in", input);
        rig.set("N_Enable", 1.0f);
        rig.set("N_NoiseLevel", 0.8f);
        rig.set("N_GateLevel", 0.5f);
        rig.set("N_DecayTime", 0.01f);
        rig.prepare(iRate);
        const struct {
            int32_t batches;  // run before the change
            const char* name;
            float value;
        } kSteps[] = {
            {5, "N_NoiseLevel", 0.6f},    {30, "N_NoiseLevel", 1.0f},  {140, "N_NoiseType", 1.0f},
            {15, "N_GateLevel", 0.3f},    {15, "FX_ResetCounter", 1.0f}, {20, "NoteOnCount", 1.0f},
            {20, "NoteOnCount", 0.0f},    {10, "N_NoiseType", 2.0f},   {20, "N_GateLevel", 0.0f},
            {40, "N_DecayTime", 0.8f},    {20, "N_Enable", 0.0f},      {10, "N_Enable", 1.0f},
            {10, "N_NoiseType", 0.5f},    {10, "", 0.0f},
        };
        std::vector<float> out;
        for (const auto& step : kSteps) {
            const cRunResult run = rig.run(step.batches);
            EXPECT_EQ(run.allocations, 0);
            for (int32_t c = 0; c < channels; ++c) out.insert(out.end(), run.channel(c).begin(), run.channel(c).end());
            out.insert(out.end(), run.gains.begin(), run.gains.end());
            if (step.name[0] != 0) rig.set(step.name, step.value);
        }
        return out;
    }

    std::filesystem::path fDir;
    std::shared_ptr<cTestManager> fManager;
    std::shared_ptr<cTestGlobals> fGlobals;
};

TEST_F(NoiseGolden, NoiseBlockMatchesRecordedOutput) {
    cGoldenRun run;
    for (float rate : {48000.0f, 44100.0f})
        for (const char* args : {"", "mono"})
            run.add(std::to_string(int(rate)) + (args[0] ? " mono" : " stereo"), render(rate, args));
    expectMatchesReference("noise", run);
}

} // namespace
