// The noise block ("cNoise"): gated recorded noise added to its input, played from noise
// recordings the tests write as WAV files and hand out as multi-samples of group 990101.
#include "BlockTestFixture.h"
#include "ParamSweep.h"
#include "SampleStoreFakes.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace BlockTest;

// Two equal channels of a constant, so a frame played from such a recording shows the gain applied
// to it and not the play position.
std::vector<std::vector<float>> dc(float iValue, int32_t iFrames) {
    return std::vector<std::vector<float>>(2, std::vector<float>(static_cast<size_t>(iFrames), iValue));
}

// Gives a test its own directory, sample manager and globals. Process id and test name in the path
// keep parallel runs apart. The tests call addType() first, then makeRig(), whose rigs share
// fGlobals, then set the parameters under the prefix "N_" and prepare.
class NoiseBlock : public ::testing::Test {
protected:
    void SetUp() override {
        fDir = std::filesystem::temp_directory_path() /
               ("marzel-noise-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(fDir);
        fManager = std::make_shared<cTestManager>();
        fGlobals = std::make_shared<cTestGlobals>(fManager);
    }
    void TearDown() override { std::filesystem::remove_all(fDir); }

    // Noise type iType: a recording of iChannels at iRate.
    cTestSample& addType(int iType, const std::vector<std::vector<float>>& iChannels, int32_t iRate = 44100) {
        const std::string name = "Noise" + std::to_string(iType);
        // A second call with the same type replaces this entry, so a reference returned earlier
        // must not be used after it.
        fManager->fSamples[name] = makeTestSample(name, fDir / (name + ".wav"), iChannels, iRate);
        cTestSample& sample = *fManager->fSamples[name];
        fGlobals->addNoiseType(iType, &sample);
        return sample;
    }
    std::unique_ptr<cBlockRig> makeRig(const std::string& iArgs = "") {
        cBlockRig::cOptions options;
        options.globals = fGlobals;
        auto rig = std::make_unique<cBlockRig>(options);
        rig->create("cNoise", iArgs, "N_");
        return rig;
    }

    std::filesystem::path fDir;
    std::shared_ptr<cTestManager> fManager;
    std::shared_ptr<cTestGlobals> fGlobals;
};

// The output minus the input: the noise the block added.
std::vector<float> added(const cRunResult& iRun, const cSignal& iInput, int32_t iChannel) {
    std::vector<float> out = iRun.channel(iChannel);
    const std::vector<float>& in = iInput.channels[static_cast<size_t>(iChannel)];
    // Batches whose input gain is 0 are left as they are, since their input counts as silence
    // whatever the frames hold. Frame 130 belongs to batch 130 / 64 = 2.
    for (size_t i = 0; i < out.size() && i < in.size(); ++i)
        if (iInput.gainOf(static_cast<int32_t>(i / kFrames)) != 0.0f) out[i] -= in[i];
    return out;
}

// A recording of constant 1 shows the gate's gain directly: attack over 441 frames, a hold of
// 86 batches counting the trigger batch, then a fall of 10 dB per second at "DecayTime" 0.5,
// while silent input batches carry the fading noise at gain 1.
TEST_F(NoiseBlock, GateAttackHoldAndDecayMeasuredOnTheOutput) {
    // The expected gains are -30 dB for level 1 and -42 dB for level 0.75.
    const struct {
        float level;
        float gain;
    } kCases[] = {{1.0f, 0.0316228f}, {0.75f, 0.00794328f}};
    addType(0, dc(1.0f, 44100 * 3));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        auto rig = makeRig();
        // One impulse opens the gate, then silence follows: 787 batches, or 50368 frames, are
        // enough to read frame 5504 + 44100 = 49604. The recording of 132300 frames is longer, so
        // no loop end falls into the run.
        const cSignal input = cSignal::impulse(2, 1, 0, 0.01f).then(cSignal::silence(2, 86 + 700));
        rig->feed("in", input);
        rig->set("N_Enable", 1.0f);
        rig->set("N_NoiseLevel", c.level);
        rig->set("N_DecayTime", 0.5f);
        rig->prepare(44100.0f);
        const cRunResult run = rig->run(input.batches());
        const std::vector<float> noise = added(run, input, 0);
        EXPECT_EQ(run.gains, std::vector<float>(size_t(input.batches()), 1.0f));
        // The attack is linear in dB over 2.4 x 20 = 48 dB. Frame i has done i + 1 of 441 steps:
        // frame 0 is near -48 dB, frame 220 near -24 dB, and frame 440 reaches the full gain.
        for (int32_t i : {0, 100, 220, 439}) {
            const float expected = std::pow(10.0f, ((float(i) + 1.0f) / 441.0f - 1.0f) * 2.4f) * c.gain;
            EXPECT_NEAR(noise[size_t(i)], expected, expected * 1e-4f) << i;
        }
        EXPECT_NEAR(noise[440], c.gain, c.gain * 1e-5f);
        EXPECT_NEAR(noise[86 * 64 - 1], c.gain, c.gain * 1e-5f);  // the last held frame
        EXPECT_LT(noise[86 * 64], c.gain);
        // 10 dB per second from the first released frame.
        for (int32_t seconds : {0, 1}) {
            const size_t at = size_t(86 * 64 + seconds * 44100);
            EXPECT_NEAR(toDb(noise[at] / c.gain), -10.0 * seconds, 0.1) << seconds;
        }
        EXPECT_EQ(run.allocations, 0);
    }
}

TEST_F(NoiseBlock, LevelRampsOverTwentyOneBatches) {
    addType(0, dc(1.0f, 44100));
    auto rig = makeRig();
    rig->feed("in", cSignal::constant(2, 0.5f, 200));
    rig->set("N_Enable", 1.0f);
    rig->set("N_NoiseLevel", 1.0f);
    rig->prepare(44100.0f);
    // 20 batches are 1280 frames, past the 441-frame attack, so what changes afterwards is the
    // level alone.
    rig->run(20);
    rig->set("N_NoiseLevel", 0.75f);
    const cRunResult run = rig->run(22);
    const float from = 0.0316228f, to = 0.00794328f;
    for (int32_t b = 0; b < 22; ++b) {
        // The ramp is linear in gain, one step a batch: batch 0 expects 0.0316228 - 0.0236795 / 21
        // = 0.0304952. Batch 20 would give 21 / 21, which is the target itself.
        const float expected = b < 20 ? from + (to - from) * float(b + 1) / 21.0f : to;
        EXPECT_NEAR(run.channel(0)[size_t(b * 64 + 10)] - 0.5f, expected, 2e-6f) << b;
    }
}

TEST_F(NoiseBlock, SilentInputWithTheGateClosedStaysSilentEvenWithAHeldNote) {
    addType(0, dc(1.0f, 44100));
    auto rig = makeRig();
    rig->feed("in", cSignal::silence(2, 20));
    rig->set("N_Enable", 1.0f);
    rig->set("NoteOnCount", 1.0f);
    rig->prepare(44100.0f);
    const cRunResult run = rig->run(20);
    EXPECT_EQ(run.gains, std::vector<float>(20, 0.0f));
    // A held note opens the gate for an input that is too quiet to.
    rig->refeed("in", cSignal::constant(2, 1e-4f, 4));
    // Four batches of 64 frames: frame 255 is the last one, where the gate has had longest to
    // open.
    const cRunResult held = rig->run(4);
    EXPECT_GT(held.channel(0)[255] - 1e-4f, 1e-4f);
}

TEST_F(NoiseBlock, OutOfRangeTypesSelectOnce) {
    std::vector<cTestSample*> samples;
    // The types hold constants from 0.1 to 0.5, so the output level tells which one plays.
    for (int t = 0; t < 5; ++t) samples.push_back(&addType(t, dc(0.1f * float(t + 1), 44100)));
    auto rig = makeRig("types,5");
    rig->feed("in", cSignal::constant(2, 0.5f, 100));
    rig->set("N_Enable", 1.0f);
    rig->set("N_NoiseLevel", 1.0f);
    rig->prepare(44100.0f);
    // The cases run in order on one rig. 3.7 truncates to 3 and 99 is limited to the last type, 4;
    // -2 and NAN expect the type that the case before them had already selected.
    const struct {
        float noiseType;
        int selected;
    } kCases[] = {{3.7f, 3}, {99.0f, 4}, {-2.0f, 4}, {0.2f, 0}, {NAN, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.noiseType);
        // Counted per case, since a selected type must not be touched once a batch: ten batches
        // may add one touch at most.
        const int touchesBefore = samples[size_t(c.selected)]->fTouches.load();
        rig->set("N_NoiseType", c.noiseType);
        const cRunResult run = rig->run(10);
        // A usage of 0 on the other types also proves that the type played before was given back.
        for (int t = 0; t < 5; ++t) EXPECT_EQ(samples[size_t(t)]->fUsage.load(), t == c.selected ? 1 : 0) << t;
        EXPECT_LE(samples[size_t(c.selected)]->fTouches.load() - touchesBefore, 1);
        EXPECT_NEAR(run.channel(0)[639] - 0.5f, 0.1f * float(c.selected + 1) * 0.0316228f, 1e-6f);
    }
    // Releasing has to give back the last selected sample, so the counts are read after it.
    rig->release();
    for (const cTestSample* sample : samples) EXPECT_EQ(sample->fUsage.load(), 0);
}

// Output frames carry the recording's frame index, so the position can be read back.
TEST_F(NoiseBlock, ResetCounterRewindsAndEnableWakesASleepingOutput) {
    std::vector<std::vector<float>> ramp(2, std::vector<float>(44100));
    for (size_t i = 0; i < ramp[0].size(); ++i) ramp[0][i] = ramp[1][i] = float(i + 1) * 1e-4f;
    addType(0, ramp);
    auto rig = makeRig();
    rig->feed("in", cSignal::constant(2, 0.5f, 40));
    rig->set("N_Enable", 1.0f);
    rig->set("N_NoiseLevel", 1.0f);
    rig->prepare(44100.0f);
    const cRunResult first = rig->run(20);
    rig->set("FX_ResetCounter", 1.0f);
    const cRunResult again = rig->run(2);
    // Exact equality needs more than the rewound position: frames 0 to 127 lie within the
    // 441-frame attack, so the gate has to start over as well.
    for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(again.channel(0)[size_t(i)], first.channel(0)[size_t(i)]) << i;

    // A sleeping input: the consumer stops pulling; "Enable" 1 wakes the output.
    auto sleeper = makeRig();
    sleeper->feed("in", cSignal::silence(2, 10));
    sleeper->prepare(44100.0f);
    sleeper->run(3);
    const Block::pPortManager ports = sleeper->fRoot->getPortManager();
    const Block::cConnection* out = nullptr;
    for (int32_t id : ports->getPortIds())
        if (id >= Block::kFirstOutputPortId && !ports->getConnections(id).empty()) out = &ports->getConnections(id)[0];
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(out->fAwake);
    // The notice arrives with the engine's flush of the first handle, before the pull.
    sleeper->set("N_Enable", 1.0f);
    // Flushed by hand instead of through run(), so the wake-up cannot come from a pull.
    sleeper->fStore->flushNotificationQueue(sleeper->fBlockObserverHandle);
    EXPECT_TRUE(out->fAwake);
}

TEST(NoiseBlockSweep, ParametersAtHostileValues) {
    cSweepCase sweep;
    sweep.className = "cNoise";
    size_t count = 0;
    // An empty list would also come from a sweep that tried nothing; the count rules that out.
    EXPECT_EQ(sweepParameters(sweep, &count), std::vector<std::string>{});
    EXPECT_EQ(count, 6u);
}

TEST(NoiseBlockArguments, TypesOutsideTheirRangeAreRefused) {
    // 99999999999 does not fit 32 bits. The message has to show it whole, so the range check must
    // see the number before any narrowing.
    const struct {
        const char* args;
        const char* error;  // empty: made
    } kCases[] = {
        {"types,1", ""},
        {"types,64", ""},
        {"types", ""},
        {"types,0", "cNoise() Argument \"types\" outside 1..64: 0"},
        {"types,65", "cNoise() Argument \"types\" outside 1..64: 65"},
        {"types,-3", "cNoise() Argument \"types\" outside 1..64: -3"},
        {"types,99999999999", "cNoise() Argument \"types\" outside 1..64: 99999999999"},
    };
    MarzelTest::cTraceCapture quiet(false);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig;
        if (c.error[0] == 0) {
            EXPECT_NO_THROW(rig.create("cNoise", c.args));
        } else {
            try {
                rig.create("cNoise", c.args);
                ADD_FAILURE() << "made";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

} // namespace
