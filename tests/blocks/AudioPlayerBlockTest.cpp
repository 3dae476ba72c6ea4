// The audio player block ("cAudioPlayer") and the resampling supplier under it, played from
// test samples that the tests write as WAV files and a sample manager that finds them by name.
#include "AESampleManager.h"
#include "BlockTestFixture.h"
#include "MarzelGlobals.h"
#include "ParamSweep.h"
#include "SampleStoreFakes.h"
#include "ResamplingAudioSupplier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace BlockTest;

// Two channels of distinct smooth-ish content (left a sine mix, right its negative plus an offset).
std::vector<std::vector<float>> testFrames(int32_t iFrames) {
    // The frames depend on nothing but their index, so a test can call this again with the same
    // count and compare what was played with what was written. Frame 0 is 0.3 x sin(1), about
    // 0.252 on the left and -0.102 on the right: swapped channels or a silent start show at once.
    std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<size_t>(iFrames)));
    for (int32_t i = 0; i < iFrames; ++i) {
        const double v = 0.5 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.31 + 1.0);
        channels[0][static_cast<size_t>(i)] = static_cast<float>(v);
        channels[1][static_cast<size_t>(i)] = static_cast<float>(0.1 - 0.8 * v);
    }
    return channels;
}

// Each test gets its own directory and sample manager. Samples go in through addSample, then a
// test reads either a supplier directly or a whole block in a rig; both look names up in the same
// fManager.
class AudioPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in several
        // processes from writing to, or removing, each other's files.
        fDir = std::filesystem::temp_directory_path() /
               ("marzel-audio-player-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(fDir);
        fManager = std::make_shared<cTestManager>();
    }
    void TearDown() override { std::filesystem::remove_all(fDir); }

    // A sample of iFrames test frames at iRate, written as WAV and read back.
    cTestSample& addSample(const std::string& iName, int32_t iFrames, int32_t iRate) {
        const std::filesystem::path wav = fDir / (iName + ".wav");
        writeFloatWav(wav, testFrames(iFrames), iRate);
        auto sample = std::make_unique<cTestSample>(iName, wav);
        // Taken before the move: the map owns the sample from then on, and the reference stays
        // good until the same name is added again, which destroys the earlier sample.
        cTestSample& ref = *sample;
        fManager->fSamples[iName] = std::move(sample);
        return ref;
    }
    std::unique_ptr<cBlockRig> makeRig() {
        cBlockRig::cOptions options;
        // The rig's globals share fManager, so samples added before or after this call can be
        // found by the block, and a test can change them while the block plays.
        options.globals = std::make_shared<cTestGlobals>(fManager);
        auto rig = std::make_unique<cBlockRig>(options);
        rig->create("cAudioPlayer", "", "Pl_");
        return rig;
    }
    static void setFile(cBlockRig& ioRig, const std::string& iName) {
        ioRig.fStore->setString(ioRig.id("Pl_File"), iName.c_str(), -1);
    }
    // Reads iTotal output frames in pieces of iPiece.
    static std::vector<std::vector<float>> readAll(Block::cResamplingAudioSupplier& ioSupplier, int32_t iTotal,
                                                   int32_t iPiece, std::vector<int32_t>* oDelivered = nullptr) {
        // The 7 marks frames nobody wrote. Tests that expect zeros past the end therefore check
        // that the supplier writes those zeros itself, even where it reports fewer frames or none.
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(iTotal), 7.0f));
        for (int32_t at = 0; at < iTotal; at += iPiece) {
            // The last piece may be shorter: 1100 frames in pieces of 37 are 29 whole pieces and
            // one of 27.
            const int32_t n = std::min(iPiece, iTotal - at);
            // As the block fills a batch: on after a pass that ended inside the piece.
            int32_t got = 0;
            while (got < n) {
                const int32_t k = ioSupplier.ReadNextStereo(n - got, out[0].data() + at + got, out[1].data() + at + got);
                // A supplier at its end returns 0; without this the loop would not finish.
                if (k <= 0) break;
                got += k;
            }
            // One entry for each piece, not for each call: a looping pass that ends inside a piece
            // takes two calls and is still counted as one full piece.
            if (oDelivered != nullptr) oDelivered->push_back(got);
        }
        return out;
    }

    std::filesystem::path fDir;
    std::shared_ptr<cTestManager> fManager;
};

// The four-point Lagrange value in double, frames outside the sample reading as 0.
double lagrangeReference(const std::vector<float>& iFrames, double iX) {
    // Zeros outside the sample matter at both ends: position 0.91875 needs frame -1, and position
    // 998.68 of a 1000-frame sample needs frame 1000.
    auto f = [&](int64_t i) { return i < 0 || i >= static_cast<int64_t>(iFrames.size()) ? 0.0 : double(iFrames[size_t(i)]); };
    // Truncation equals rounding down here because the positions passed in are not negative.
    const int64_t d = static_cast<int64_t>(iX);
    const double t = iX - static_cast<double>(d);
    const double a = f(d - 1), b = f(d), c = f(d + 1), e = f(d + 2);
    // The cubic through a, b, c and e at -1, 0, 1 and 2, with its coefficients multiplied by 6 and
    // divided once at the end. At t = 0 it gives b and at t = 1 it gives c, so whole positions
    // return the frames themselves.
    return ((((3 * b - 3 * c + e - a) * t + (3 * a - 6 * b + 3 * c)) * t + (6 * c - 2 * a - 3 * b - e)) * t + 6 * b) / 6.0;
}

TEST_F(AudioPlayer, SupplierCopiesEqualRatesExactlyAndResamplesWithLagrange) {
    const int32_t frames = 1000;
    addSample("Tone", frames, 44100);
    const std::vector<std::vector<float>> source = testFrames(frames);
    {
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(44100.0);
        ASSERT_TRUE(supplier.Load("Tone"));
        ASSERT_TRUE(supplier.hasSource());
        EXPECT_TRUE(supplier.isDirect());
        EXPECT_EQ(supplier.getLength(), frames);
        // Reads 24 frames more than the sample has, to see the zeros after the end.
        const auto out = readAll(supplier, 1024, 64);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < 1024; ++i)
                ASSERT_EQ(out[size_t(c)][size_t(i)], i < frames ? source[size_t(c)][size_t(i)] : 0.0f) << c << " " << i;
        // Loading the name already loaded only rewinds (the usage count is raised once).
        ASSERT_TRUE(supplier.Load("Tone"));
        EXPECT_EQ(supplier.getDelivered(), 0);
        EXPECT_EQ(fManager->fSamples["Tone"]->fUsage.load(), 1);
        EXPECT_EQ(readAll(supplier, 64, 64)[0][5], source[0][5]);
    }
    // The output must not depend on how reads are cut up. Pieces of 37 and of 1 make the supplier
    // carry its fractional position and the neighbouring frames from one call to the next.
    for (int32_t piece : {64, 37, 1}) {
        SCOPED_TRACE(piece);
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(48000.0);
        ASSERT_TRUE(supplier.Load("Tone"));
        ASSERT_TRUE(supplier.hasSource());
        // The source frames passed for each output frame: 44100 / 48000.
        EXPECT_DOUBLE_EQ(supplier.getStep(), 0.91875);
        // 1000 x 48000 / 44100 is 1088.4, cut to 1088. The last output frame, 1087, then lies at
        // source position 998.68, still inside the sample.
        const int64_t length = static_cast<int64_t>(frames * 48000.0 / 44100.0);
        EXPECT_EQ(supplier.getLength(), length);
        EXPECT_EQ(length, 1088);
        const auto out = readAll(supplier, 1100, piece);
        EXPECT_EQ(supplier.getDelivered(), length);  // a pass ends exactly at its length
        for (int32_t c = 0; c < 2; ++c)
            for (int64_t i = 0; i < 1100; ++i) {
                const double expected = i < length ? lagrangeReference(source[size_t(c)], double(i) * 0.91875) : 0.0;
                // The reference is computed in double and the supplier delivers float, so the two
                // agree closely but not bit for bit.
                ASSERT_NEAR(out[size_t(c)][size_t(i)], expected, 1e-6) << c << " " << i;
            }
    }
}

TEST_F(AudioPlayer, SupplierLoopStartsEachPassAgainWithoutAGap) {
    addSample("Tone", 300, 44100);
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(rate);
        // Set before Load, because a change of the loop setting counts from the next load.
        supplier.setLoop(true);
        ASSERT_TRUE(supplier.Load("Tone"));
        ASSERT_TRUE(supplier.hasSource());
        // 300 frames at equal rates and 326 at 48000 (326.5, cut). Neither is a multiple of 64, so
        // passes end inside a piece and the next one has to fill the rest of it.
        const int64_t length = supplier.getLength();
        const auto out = readAll(supplier, static_cast<int32_t>(3 * length), 64);
        // Comparing each frame with the one a pass later covers the second pass against the first
        // and the third against the second. The comparison is exact: a fraction carried over the
        // seam would shift the later passes.
        for (int64_t i = 0; i < 2 * length; ++i) {
            ASSERT_EQ(out[0][size_t(i + length)], out[0][size_t(i)]) << i;
            ASSERT_EQ(out[1][size_t(i + length)], out[1][size_t(i)]) << i;
        }
        // Passes of pure silence would also match each other; the first frame of this sample is
        // not 0.
        EXPECT_NE(out[0][size_t(length)], 0.0f);
    }
}

TEST_F(AudioPlayer, SupplierRefusesRatesAndLengthsItCannotRead) {
    struct cCase {
        const char* what;
        float sourceRate;
        int32_t frames;
        double outputRate;
    };
    const cCase cases[] = {
        {"rate 0", 0.0f, 100, 44100.0},
        {"rate NaN", std::numeric_limits<float>::quiet_NaN(), 100, 44100.0},
        {"rate 1e7", 1e7f, 100, 44100.0},
        {"rate infinite", std::numeric_limits<float>::infinity(), 100, 44100.0},
        {"rate 999", 999.0f, 100, 44100.0},
        {"no frames", 44100.0f, 0, 44100.0},
        {"step above 32", 768000.0f, 100, 8000.0},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is written at a valid rate and the rate replaced on the sample afterwards,
        // since a WAV header's integer rate cannot hold NaN or infinity. Adding "S" again replaces
        // the previous case's sample, whose supplier is gone by then.
        cTestSample& sample = addSample("S", c.frames, 44100);
        sample.fRate = c.sourceRate;
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(c.outputRate);
        // The name is found, so Load succeeds; the refusal shows only in hasSource and in reads
        // that deliver nothing.
        ASSERT_TRUE(supplier.Load("S"));
        EXPECT_FALSE(supplier.hasSource());
        float left[64], right[64];
        EXPECT_EQ(supplier.ReadNextStereo(64, left, right), 0);
    }
    {
        // 768000 / 24000 is 32, the largest step accepted; the last case above has 768000 / 8000 =
        // 96.
        addSample("Edge", 100, 768000);  // step exactly 32 is still read
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(24000.0);
        ASSERT_TRUE(supplier.Load("Edge"));
        EXPECT_TRUE(supplier.hasSource());
    }
}

TEST_F(AudioPlayer, SupplierShortReadEndsInZeros) {
    cTestSample& sample = addSample("Short", 1000, 44100);
    // The sample still has 1000 frames, but reads of it end early, so the supplier meets the end
    // well before the length it worked out.
    sample.fDeliverLimit = 100;
    const std::vector<std::vector<float>> source = testFrames(1000);
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        Block::cResamplingAudioSupplier supplier(fManager);
        supplier.setOutputRate(rate);
        ASSERT_TRUE(supplier.Load("Short"));
        std::vector<int32_t> delivered;
        const auto out = readAll(supplier, 256, 64, &delivered);
        ASSERT_EQ(delivered.size(), 4u);
        EXPECT_EQ(delivered[0], 64);
        // The second piece is where the frames run out. Its exact count is left open, as
        // interpolation near the cut may give a few frames more or less; the zeros are checked
        // from wherever it ended.
        EXPECT_LT(delivered[1], 64);
        EXPECT_EQ(delivered[3], 0);
        EXPECT_EQ(out[0][0], source[0][0]);
        for (size_t i = 64 + size_t(delivered[1]); i < 256; ++i) {
            ASSERT_EQ(out[0][i], 0.0f) << i;
            ASSERT_EQ(out[1][i], 0.0f) << i;
        }
    }
}

TEST_F(AudioPlayer, PlaysStopsLoopsAndRewindsAsTheModelSays) {
    // Five whole batches and 10 frames, so that the end of a pass falls inside a batch.
    const int32_t frames = 64 * 5 + 10;
    cTestSample& sample = addSample("Tone", frames, 44100);
    const std::vector<std::vector<float>> source = testFrames(frames);
    // Compares one batch of a run with 64 source frames from iFrom, times the gain; frames past
    // the sample's end must be 0.
    auto expectFrom = [&](const cRunResult& iRun, int32_t iBatch, int32_t iFrom, float iGain, const char* iWhat) {
        SCOPED_TRACE(iWhat);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < 64; ++i) {
                const int32_t f = iFrom + i;
                const float expected = f < frames ? source[size_t(c)][size_t(f)] * iGain : 0.0f;
                ASSERT_FLOAT_EQ(iRun.channel(c)[size_t(iBatch * 64 + i)], expected) << c << " " << i;
            }
    };
    auto rig = makeRig();
    setFile(*rig, "Tone");
    rig->prepare(44100.0f);

    // Stopped: silent batches; the file is loaded when its change is delivered.
    cRunResult run = rig->run(2);
    EXPECT_EQ(sample.fUsage.load(), 1);
    EXPECT_GE(sample.fTouches.load(), 1);
    EXPECT_EQ(run.gains, (std::vector<float>{0.0f, 0.0f}));

    // Playing frame for frame, with the gain passed on.
    rig->set("Pl_Gain", 0.5f);
    rig->set("Pl_Play", 1.0f);
    run = rig->run(2);
    EXPECT_EQ(run.gains[0], 0.5f);
    expectFrom(run, 0, 0, 0.5f, "first batches");
    expectFrom(run, 1, 64, 0.5f, "first batches");

    // Gain 0: silent, and the position is held.
    rig->set("Pl_Gain", 0.0f);
    run = rig->run(3);
    EXPECT_EQ(run.gains, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    rig->set("Pl_Gain", 1.0f);
    run = rig->run(1);
    // 128 follows the two batches played before the gain went to 0. Had the three silent batches
    // moved the position, this would be frame 320.
    expectFrom(run, 0, 128, 1.0f, "after gain 0");

    // Stop: one faded batch, then silence; playing again starts at the beginning.
    rig->set("Pl_Play", 0.0f);
    run = rig->run(2);
    // The fade goes on from frame 192, where playing had got to, and falls from 64/65 to 1/65, so
    // neither end of the batch jumps to full gain or to 0.
    for (int32_t i = 0; i < 64; ++i)
        ASSERT_FLOAT_EQ(run.channel(0)[size_t(i)], source[0][size_t(192 + i)] * (float(64 - i) / 65.0f)) << i;
    EXPECT_EQ(run.gains[1], 0.0f);
    rig->set("Pl_Play", 1.0f);
    run = rig->run(1);
    expectFrom(run, 0, 0, 1.0f, "restart");

    // A pass that ends writes Play = 0 (the rest of the last batch is silence).
    run = rig->run(6);
    // The restart played frames 0 to 63, so batch 4 of this run begins at 64 + 4 x 64 = 320: 10
    // frames of sound, then 54 of silence.
    expectFrom(run, 4, 320, 1.0f, "last batch");
    EXPECT_EQ(rig->get("Pl_Play"), 0.0f);
    run = rig->run(1);
    EXPECT_EQ(run.gains[0], 0.0f);

    // Loop takes effect only with the next load.
    rig->set("Pl_Loop", 1.0f);
    rig->set("Pl_Play", 1.0f);
    // 330 frames need six batches; the seventh would already be in a second pass if the new Loop
    // value were in use.
    run = rig->run(7);
    EXPECT_EQ(rig->get("Pl_Play"), 0.0f);
    setFile(*rig, "");
    // This batch delivers the change of name, so that setting "Tone" afterwards is a new load,
    // which takes up Loop.
    rig->run(1);
    setFile(*rig, "Tone");
    rig->set("Pl_Play", 1.0f);
    // 768 frames: two full passes (660) and part of a third, with Play still 1.
    run = rig->run(12);
    EXPECT_EQ(rig->get("Pl_Play"), 1.0f);
    EXPECT_FLOAT_EQ(run.channel(0)[size_t(frames)], source[0][0]);  // the second pass follows at once

    rig->release();
    // Releasing the rig gives back the use of the sample taken at load.
    EXPECT_EQ(sample.fUsage.load(), 0);
}

TEST_F(AudioPlayer, UnknownLongOrNotResidentSamplesPlaySilenceAtGainOne) {
    cTestSample& sample = addSample("Tone", 640, 44100);
    sample.fResident = false;
    const std::vector<std::vector<float>> source = testFrames(640);
    struct cCase {
        const char* what;
        std::string name;
    };
    const cCase cases[] = {{"unknown name", "Missing"}, {"name of 300 characters", std::string(300, 'x')},
                           {"not resident", "Tone"}};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = makeRig();
        setFile(*rig, c.name);
        rig->prepare(44100.0f);
        rig->set("Pl_Play", 1.0f);
        const cRunResult run = rig->run(20);
        // Gain 1 tells this state from a stopped block, which reports gain 0: the block counts as
        // playing, though nothing can be heard, and Play stays 1.
        EXPECT_EQ(run.gains, std::vector<float>(20, 1.0f));
        EXPECT_EQ(run.peak(), 0.0f);
        EXPECT_EQ(rig->get("Pl_Play"), 1.0f);
    }
    EXPECT_GE(sample.fTouches.load(), 2);  // asked again while the start is missing
    // Once resident, the sample plays from its start.
    auto rig = makeRig();
    setFile(*rig, "Tone");
    rig->prepare(44100.0f);
    rig->set("Pl_Play", 1.0f);
    rig->run(3);
    sample.fResident = true;
    const cRunResult run = rig->run(1);
    // The three batches without data did not move the position; otherwise this would be frame 3 x
    // 64 + 5 = 197.
    EXPECT_FLOAT_EQ(run.channel(0)[5], source[0][5]);
    rig->release();
    EXPECT_EQ(sample.fUsage.load(), 0);
}

TEST_F(AudioPlayer, ResamplesToTheEngineRateInTheBlock) {
    const int32_t frames = 441;
    addSample("Tone", frames, 44100);
    auto rig = makeRig();
    setFile(*rig, "Tone");
    rig->prepare(48000.0f);
    rig->set("Pl_Play", 1.0f);
    // The 480 frames end halfway through the eighth batch, so the run covers the partly filled
    // batch and the silence after it.
    const cRunResult run = rig->run(10);
    const std::vector<std::vector<float>> source = testFrames(frames);
    const int32_t length = 480;  // trunc(441 x 48000 / 44100)
    for (int32_t i = 0; i < 640; ++i) {
        const double expected = i < length ? lagrangeReference(source[0], double(i) * 0.91875) : 0.0;
        ASSERT_NEAR(run.channel(0)[size_t(i)], expected, 1e-6) << i;
    }
    EXPECT_EQ(rig->get("Pl_Play"), 0.0f);
    // Loading, resampling and ending a pass all happen in this run, and none of it may allocate.
    EXPECT_EQ(run.allocations, 0);
}

TEST(AudioPlayerSweep, ParametersAtHostileValues) {
    cSweepCase sweep;
    sweep.className = "cAudioPlayer";
    sweep.audioInputs = {};
    size_t count = 0;
    EXPECT_EQ(sweepParameters(sweep, &count), std::vector<std::string>{});
    // A sweep that found no parameters would report no failures either; the count rules that out.
    EXPECT_EQ(count, 3u);
}

} // namespace
