// The noise follower block ("cNoiseFX"): looped recorded noise whose level follows its input,
// rendered when driven. Recordings are WAV files the tests write, handed out as multi-samples
// of group 990101.
#include "BlockFactory.h"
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

// At this rate a batch of 64 frames lasts 1.333 ms, so 750 batches make one second.
constexpr int32_t kRate = 48000;

std::vector<std::vector<float>> constantFrames(float iValue, int32_t iFrames) {
    return std::vector<std::vector<float>>(2, std::vector<float>(static_cast<size_t>(iFrames), iValue));
}

// Gives a test a directory, manager and globals of its own, with process id and test name in the
// path against clashes. Rigs from makeRig() use "F_" as parameter prefix, and the tests register
// their recordings with addType() before they run a rig.
class NoiseFX : public ::testing::Test {
protected:
    void SetUp() override {
        fDir = std::filesystem::temp_directory_path() /
               ("marzel-noisefx-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(fDir);
        fManager = std::make_shared<cTestManager>();
        fGlobals = std::make_shared<cTestGlobals>(fManager);
    }
    void TearDown() override { std::filesystem::remove_all(fDir); }

    // Recordings default to kRate, the rate makeRig() prepares with, so one recording frame gives
    // one output frame. A repeated type replaces the manager's entry, so a rig that played the old
    // recording is released first.
    cTestSample& addType(int iType, const std::vector<std::vector<float>>& iChannels, int32_t iRate = kRate) {
        const std::string name = "Noise" + std::to_string(iType);
        fManager->fSamples[name] = makeTestSample(name, fDir / (name + ".wav"), iChannels, iRate);
        cTestSample& sample = *fManager->fSamples[name];
        fGlobals->addNoiseType(iType, &sample);
        return sample;
    }
    // The random start is switched off so that play begins at frame 0 and can be compared with the
    // recording. Pass iPrepare false when input, parameters or host state must be in place before
    // prepare().
    std::unique_ptr<cBlockRig> makeRig(const std::string& iArgs = "", bool iPrepare = true) {
        cBlockRig::cOptions options;
        options.globals = fGlobals;
        auto rig = std::make_unique<cBlockRig>(options);
        rig->create("cNoiseFX", iArgs, "F_");
        rig->set("F_Enable", 1.0f);
        rig->set("F_RandomSeekEnable", 0.0f);
        if (iPrepare) rig->prepare(float(kRate));
        return rig;
    }
    // "Follow" 0 while the host plays: the noise at its plain level whatever the input.
    static void playPlain(cBlockRig& ioRig) {
        ioRig.set("F_Follow", 0.0f);
        ioRig.setHost(120.0f, 0.0f, 0.0f, true);
    }

    std::filesystem::path fDir;
    std::shared_ptr<cTestManager> fManager;
    std::shared_ptr<cTestGlobals> fGlobals;
};

// Four blocks share one drive manager: the pairs b, d (priority 2) and a, c (priority 1) check the
// priority first and the reversed registration order within it.
TEST_F(NoiseFX, DriversRunByPriorityThenLaterRegistrationsFirst) {
    cBlockRig rig;
    const struct {
        const char* name;
        const char* args;
    } kBlocks[] = {{"a", "driverprio,1"}, {"b", "driverprio,2"}, {"c", "driverprio,1"}, {"d", "driverprio,2"}};
    std::vector<Block::pBlock> blocks;
    // Each block gets its own path and model prefix, which keeps the parameters of the four apart
    // in the one store.
    for (const auto& b : kBlocks)
        blocks.push_back(
            rig.fFactory->createBlock(Block::cCreateArguments{.fPath = std::string("Root/") + b.name,
                                                              .fClassName = "cNoiseFX",
                                                              .fModel = rig.fStore,
                                                              .fBlockObserverHandle = rig.fBlockObserverHandle,
                                                              .fBlockParamHandle = rig.fBlockParamHandle,
                                                              .fModelPrefix = std::string(b.name) + "_",
                                                              .fArgString = b.args,
                                                              .fDriveManager = rig.fDriveManager}));
    rig.fDriveManager->rebuildDriveList();
    ASSERT_EQ(rig.fDriveManager->getDriveListSize(), 4);
    const size_t expected[] = {3, 1, 2, 0};  // d, b, c, a
    // The cast to the interface is needed for the comparison, since a block and its iProcessor
    // part may have different addresses.
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(rig.fDriveManager->getDriveListEntry(i)->fProcessor,
                  static_cast<Block::iProcessor*>(blocks[expected[i]].get()))
            << i;
}

// A stereo source that counts its pulls.
class cCountingSource final : public Block::abcBlock {
public:
    cCountingSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/src", .fClassName = "cCounting"}) {
        fPortManager->registerPort(&fOut, "out", Block::kFirstOutputPortId, 2);
    }
    void prepare(float) override {}
    // One call is one pull. The constant 0.25 differs from the 0.5 x 0.2512 = 0.1256 that the
    // noise gives in the test below, so the output tells which of the two was passed on.
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        ++fPulls;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i) ioBuffer.fChannels[c][i] = 0.25f;
        ioBuffer.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

    int fPulls = 0;

private:
    Block::cConnection* fOut = nullptr;
};

// A batch reaches the block three times, once through drive() and twice through process(), yet
// must cost one pull of the source and give equal frames. Both enable states are run, because
// passing the input through must obey this too.
TEST_F(NoiseFX, ADriveAndThePullsAfterItRenderOnce) {
    addType(0, constantFrames(0.5f, kRate));
    for (const float enable : {0.0f, 1.0f}) {
        SCOPED_TRACE(enable);
        cBlockRig rig;
        rig.setHost(120.0f, 0.0f, 0.0f, true);
        const Block::pBlock block =
            rig.fFactory->createBlock(Block::cCreateArguments{.fPath = "Root/fx",
                                                              .fClassName = "cNoiseFX",
                                                              .fModel = rig.fStore,
                                                              .fBlockObserverHandle = rig.fBlockObserverHandle,
                                                              .fBlockParamHandle = rig.fBlockParamHandle,
                                                              .fModelPrefix = "F_",
                                                              .fSampleStore = fGlobals,
                                                              .fDriveManager = rig.fDriveManager});
        auto source = std::make_shared<cCountingSource>();
        Block::cConnection feed(source, "out", block, "in", true);
        feed.connect();
        rig.set("F_Enable", enable);
        rig.set("F_NoiseLevel", 1.0f);
        rig.set("F_Follow", 0.0f);
        rig.set("F_RandomSeekEnable", 0.0f);
        // Delivers the parameter values set above ahead of prepare(); this test calls no run() on
        // the rig.
        rig.fStore->flushNotificationQueue(rig.fBlockParamHandle);
        block->prepare(float(kRate));
        Block::cAudioBatchBuffer first, second;
        first.setNumChannels(2);
        second.setNumChannels(2);
        for (int32_t t = 0; t < 4 * 64; t += 64) {
            block->drive(t);
            // Both buffers carry the time that was driven, which marks the pulls as belonging to
            // one batch. After t = 192 the source has counted 192 / 64 + 1 = 4 pulls.
            first.fBatchTime = second.fBatchTime = t;
            block->process(Block::kFirstOutputPortId, first);
            block->process(Block::kFirstOutputPortId, second);
            EXPECT_EQ(source->fPulls, t / 64 + 1);
            EXPECT_EQ(first.fGain, 1.0f);
            for (int32_t i = 0; i < 64; ++i) {
                ASSERT_EQ(first.fChannels[1][i], second.fChannels[1][i]);
                // Off, the input passes; on, the noise replaces it.
                ASSERT_FLOAT_EQ(first.fChannels[1][i], enable == 0.0f ? 0.25f : 0.5f * 0.25118864f);
            }
        }
        feed.disconnect();
    }
}

// With "Follow" 0 while the host plays the output is the recording times the level (the
// default law: -78 .. -12 dB, linear in dB). The follower otherwise scales a constant
// recording by its gain. A detector input of constant magnitude m (alternating signs, which
// the high-pass passes whole) settles, after the release time, at 1.4 x the detector value
// r = min(m, 1.05 L) x e / L + 0.0001, less the offsets, limited to e: with the threshold
// L = 0.12524 and the compensation e = 1.125 at the defaults.
cSignal alternating(float iAmplitude, int32_t iBatches) {
    cSignal signal = cSignal::constant(2, iAmplitude, iBatches);
    for (auto& channel : signal.channels)
        for (size_t i = 1; i < channel.size(); i += 2) channel[i] = -iAmplitude;
    return signal;
}

TEST_F(NoiseFX, PlainLevelThresholdAndCompensationAtTheDefaults) {
    // 750 batches of noise are 48000 frames, so the 3200 frames of the run stay ahead of the loop
    // end and output frame i can be compared with recording frame i.
    std::vector<std::vector<float>> noise = cSignal::noise(2, 0.5f, kRate / 64, 7).channels;
    addType(0, noise);
    auto plain = makeRig("", false);
    plain->feed("in", cSignal::sine(2, 1000.0f, 0.5f, float(kRate), 50));
    plain->prepare(float(kRate));
    plain->set("F_NoiseLevel", 1.0f);
    playPlain(*plain);
    const cRunResult run = plain->run(50);
    const float g = std::pow(10.0f, -12.0f / 20.0f);
    for (size_t i = 0; i < run.channel(0).size(); ++i) {
        ASSERT_FLOAT_EQ(run.channel(0)[i], noise[0][i] * g) << i;
        ASSERT_FLOAT_EQ(run.channel(1)[i], noise[1][i] * g) << i;
    }

    // The rig gives up its recording before addType() replaces type 0 with a constant one, on
    // which the output shows the follower's gain directly.
    plain->release();
    addType(0, constantFrames(0.5f, kRate));
    // The upper two amplitudes exceed 1.05 L = 0.1315 and end at the limit, 1.125. The lower two
    // are L / 2 and L / 4 and stay below it, at about 0.787 and 0.393; they get the wider
    // tolerance.
    const struct {
        float amplitude;
        float tolerance;
    } kCases[] = {{0.5f, 1e-5f}, {0.14f, 1e-5f}, {0.06262f, 2e-3f}, {0.03131f, 2e-3f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.amplitude);
        auto rig = makeRig("", false);
        rig->feed("in", alternating(c.amplitude, 2400));
        rig->prepare(float(kRate));
        rig->set("F_NoiseLevel", 1.0f);
        const cRunResult follow = rig->run(2400);  // 3.2 s
        // The offset o is 1e-4 scaled by e / L, about 0.0009. For amplitude 0.06262, r = 0.5625 +
        // 0.0001 = 0.5626 and (1.4 x 0.5626 - 0.000998) / 0.9991 = 0.7873.
        const double L = 0.12524, e = 1.125, s = e / L, o = s * 1e-4;
        const double r = std::min(double(c.amplitude), 1.05 * L) * s + 1e-4;
        const double expected = std::min(e, (1.4 * r - (o + 1e-4)) / (1.0 - o));
        // Dividing by the recording's 0.5 and by the -12 dB factor leaves the follower's gain; the
        // last frame is the one with the most time to settle.
        const float level = follow.channel(0).back() / (0.5f * g);
        EXPECT_NEAR(level, expected, expected * c.tolerance);
    }
}

TEST_F(NoiseFX, ToneOneLiftsAbove800HzBy24dBWithMinus12dBBroadband) {
    std::vector<std::vector<float>> tones(2, std::vector<float>(kRate));
    // Both tones complete whole cycles in one second, 40 and 15000, so the loop end adds no jump.
    // Each has an amplitude of 0.25, which keeps the sum within 0.5.
    for (int32_t i = 0; i < kRate; ++i)
        tones[0][size_t(i)] = tones[1][size_t(i)] =
            0.25f * float(std::sin(2 * M_PI * 40.0 * i / kRate) + std::sin(2 * M_PI * 15000.0 * i / kRate));
    addType(0, tones);
    auto levels = [&](float iTone) {
        auto rig = makeRig("", false);
        rig->feed("in", cSignal::constant(2, 0.5f, 400));
        rig->prepare(float(kRate));
        rig->set("F_NoiseLevel", 1.0f);
        rig->set("F_Tone", iTone);
        playPlain(*rig);
        const cRunResult run = rig->run(400);
        // The first 200 of the 400 batches are dropped, so that start-up does not enter the
        // measurement.
        const std::vector<float> tail = run.slice(0, 200 * 64, 200 * 64);
        return std::pair<double, double>(toneLevel(tail, 40.0, kRate), toneLevel(tail, 15000.0, kRate));
    };
    const auto flat = levels(0.5f);
    const auto tilted = levels(1.0f);
    // The broadband -12 dB is all that 40 Hz gets, while 15 kHz ends at -12 + 24 = +12 dB. Taking
    // ratios against tone 0.5 cancels the noise level.
    EXPECT_NEAR(toDb(tilted.first / flat.first), -12.0, 0.5);
    EXPECT_NEAR(toDb(tilted.second / flat.second), 12.0, 0.5);
}

// A stored spec whose law has a pole (the former default) may not raise the noise above
// the recording: the level stays at 0 dB or below, and finite, over a sweep of 10 s.
TEST_F(NoiseFX, NoiseLevelSweepStaysFiniteAndBelowTheRecordingsPeak) {
    std::vector<std::vector<float>> noise = cSignal::noise(2, 0.8f, 100, 3).channels;
    addType(0, noise);
    const float recordingPeak = std::max(peak(noise[0]), peak(noise[1]));
    for (const bool storedPole : {false, true}) {
        SCOPED_TRACE(storedPole);
        cBlockRig::cOptions options;
        options.globals = fGlobals;
        cBlockRig rig(options);
        // The spec has to be in the store before create(), so that the block finds it as a stored
        // one. The first pass runs with the block's own law.
        if (storedPole) {
            const int32_t meta = rig.fStore->createObject("F_NoiseLevel.meta", Model::kTypeString);
            const std::string spec = Model::metaSpecFit3(-78.0f, 0.0f, -12.0f, 0.0f, nullptr);
            rig.fStore->setString(meta, spec.c_str(), -1);
        }
        rig.create("cNoiseFX", "", "F_");
        rig.set("F_Enable", 1.0f);
        // Input for more batches than the sweep uses: both ends of the range are included, so 251
        // steps of 30 are 7530.
        rig.feed("in", cSignal::constant(2, 0.1f, 8000));
        rig.prepare(float(kRate));
        playPlain(rig);
        float loudest = 0.0f;
        const int32_t steps = 250, batchesPerStep = 30;  // 7500 batches: 10 s
        for (int32_t s = 0; s <= steps; ++s) {
            rig.set("F_NoiseLevel", float(s) / float(steps));
            const cRunResult run = rig.run(batchesPerStep);
            ASSERT_TRUE(run.allFinite()) << s;
            loudest = std::max(loudest, run.peak());
        }
        EXPECT_LE(loudest, recordingPeak);
        // Without this a silent output would pass the peak check.
        EXPECT_GT(loudest, 0.0f);
    }
}

TEST_F(NoiseFX, ChannelCountsAreLimitedToTwo) {
    addType(0, constantFrames(0.5f, kRate));
    // A count above two becomes 2; 0 and text that is no number become 1. The input is fed with
    // the resulting count, and a fresh rig is built per case.
    const struct {
        const char* args;
        int32_t channels;
    } kCases[] = {{"ch,5", 2}, {"ch,2", 2}, {"ch,1", 1}, {"ch,0", 1}, {"ch,x", 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        auto rig = makeRig(c.args, false);
        rig->set("F_NoiseLevel", 1.0f);
        rig->feed("in", cSignal::noise(c.channels, 0.5f, 10));
        rig->prepare(float(kRate));
        EXPECT_EQ(rig->outChannels(), c.channels);
        const cRunResult run = rig->run(10);
        EXPECT_TRUE(run.allFinite());
        EXPECT_GT(run.peak(), 0.0f);
        EXPECT_EQ(run.allocations, 0);
    }
}

// A 22.05 kHz recording at 44.1 kHz: a pass lasts twice its frame count, and a random start
// lands on a source frame r x 0.5 for a multiple r of 64 below that length.
TEST_F(NoiseFX, RandomSeekOfAHalfRateRecordingLeavesFrameZero) {
    // A pass lasts 44100 output frames, and r x 0.5 for r a multiple of 64 is a multiple of 32,
    // which the fmod check below tests.
    const int32_t frames = 22050;
    std::vector<std::vector<float>> ramp(2, std::vector<float>(frames));
    // The value (i + 1) x 4e-5 encodes the frame and peaks at 0.882. It is undone below: 0.00132 /
    // 4e-5 - 1 = frame 32.
    for (int32_t i = 0; i < frames; ++i) ramp[0][size_t(i)] = ramp[1][size_t(i)] = float(i + 1) * 4e-5f;
    addType(0, ramp, 22050);
    bool leftZero = false;
    // A random start may fall on frame 0, so a single attempt proves nothing; it is enough that
    // one of four leaves it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto rig = makeRig("", false);
        rig->set("F_RandomSeekEnable", 1.0f);
        rig->set("F_NoiseLevel", 1.0f);
        playPlain(*rig);
        rig->feed("in", cSignal::constant(2, 0.5f, 2));
        rig->prepare(44100.0f);
        const cRunResult run = rig->run(1);
        const float g = std::pow(10.0f, -12.0f / 20.0f);
        const double position = double(run.channel(0)[0] / g) / 4e-5 - 1.0;
        const double rounded = std::round(position);
        EXPECT_NEAR(position, rounded, 0.05);
        EXPECT_EQ(std::fmod(rounded, 32.0), 0.0);
        EXPECT_LT(rounded, frames);
        leftZero |= rounded > 0.0;
    }
    EXPECT_TRUE(leftZero);
}

TEST_F(NoiseFX, HistoryObjectsOnlyWithAWindowSize) {
    addType(0, constantFrames(0.5f, kRate));
    const char* kHistoryObjects[] = {"F_AudioPeakBufL", "F_NonSilenceTick", "F_AudioPeakBufMsPP"};
    {
        // With a window size of 0 neither the history values nor the elements of the array may
        // exist.
        auto rig = makeRig("wsize,0");
        for (const char* name : kHistoryObjects) EXPECT_FALSE(rig->exists(name)) << name;
        EXPECT_FALSE(rig->exists("F_AudioPeakBufL_1"));
    }
    auto rig = makeRig("wsize,8", false);
    for (const char* name : kHistoryObjects) EXPECT_TRUE(rig->exists(name)) << name;
    rig->feed("in", cSignal::constant(2, -0.75f, 100));
    rig->prepare(float(kRate));
    rig->set("F_AudioPeakBufMsPP", NAN);  // the default 8.33 ms applies: 400 frames a point
    // 20 batches are 1280 frames, and 1280 / 400 leaves three complete points.
    rig->run(20);
    // Three points in 20 batches, at indexes 1, 2 and 3 (objects _2, _3 and _4).
    EXPECT_FLOAT_EQ(rig->get("F_AudioPeakBufL"), 3.0f);
    // Element _4 holds the newest point: the peak is a magnitude, so -0.75 is kept as 0.75.
    // Element _5 is not written yet.
    EXPECT_FLOAT_EQ(rig->get("F_AudioPeakBufL_4"), 0.75f);
    EXPECT_FLOAT_EQ(rig->get("F_AudioPeakBufL_5"), 0.0f);
}

TEST(NoiseFXArguments, KeysOutsideTheirRangesAreRefused) {
    // The first case sits on the limits of three keys at once, and "ch,in" shows that a value that
    // is no number is accepted there. Refused values are quoted whole, even -99999999999, which
    // does not fit 32 bits.
    const struct {
        const char* args;
        const char* error;  // empty: made
    } kCases[] = {
        {"wsize,10000,types,64,driverprio,-1000", ""},
        {"driverprio,1000,ch,in", ""},
        {"wsize,10001", "cNoiseFX() Argument \"wsize\" outside 0..10000: 10001"},
        {"wsize,-1", "cNoiseFX() Argument \"wsize\" outside 0..10000: -1"},
        {"types,0", "cNoiseFX() Argument \"types\" outside 1..64: 0"},
        {"driverprio,1001", "cNoiseFX() Argument \"driverprio\" outside -1000..1000: 1001"},
        {"driverprio,-99999999999", "cNoiseFX() Argument \"driverprio\" outside -1000..1000: -99999999999"},
    };
    MarzelTest::cTraceCapture quiet(false);
    cBlockRig::cOptions options;
    options.maxObjects = 30000;  // room for the largest history
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        cBlockRig rig(options);
        if (c.error[0] == 0) {
            EXPECT_NO_THROW(rig.create("cNoiseFX", c.args));
        } else {
            try {
                rig.create("cNoiseFX", c.args);
                // Reached only if create() did not throw, so that a value wrongly accepted is
                // reported.
                ADD_FAILURE() << "made";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(NoiseFXSweep, ParametersAtHostileValues) {
    // The second set of arguments sweeps the block with its history objects and a single channel.
    for (const char* args : {"", "wsize,32,ch,1"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cNoiseFX";
        sweep.args = args;
        EXPECT_EQ(sweepParameters(sweep), std::vector<std::string>{});
    }
}

} // namespace
