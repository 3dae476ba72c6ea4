/*
 * Drives the granular sampler block in a test rig and compares its output, batch gains and
 * written-back parameters with values worked out in the tests. Apart from the closing parameter
 * sweep, each test builds a cGranular and calls its run(), which adds the checks common to these
 * runs. The sources there are constants, which expose gain and envelope, and ramps, which tell
 * which source frame was played. A batch is 64 frames, so batch b begins at output frame b * 64,
 * and a batch gain of 0 means the block reported silence.
 */
#include "BlockTestFixture.h"
#include "DebugUtils.h"
#include "ParamSweep.h"
#include "SampleHandOver.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

class GranularSamplerBlock : public ::testing::Test {
protected:
    // Keeps delivering until the call returns false; a single call would not show that nothing is
    // left.
    void TearDown() override {
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    // Members are destroyed after TearDown has run, so this capture is still in place while the
    // remaining alerts are delivered.
    MarzelTest::cTraceCapture fQuiet{false};
};

// The block's gain law, written out.
float gainOf(float iAmplitude) {
    // The cut-off also keeps the division below away from 0.
    if (iAmplitude < 0.01f) return 0.0f;
    // The sum is a level in decibels, and 0.05 * ln 10 turns it into a natural exponent. For 0.758
    // it is -1.3193 + 30.32 - 29 = 0.0007 dB, a gain of about 1.0001; for 1.0 it is 10 dB, about
    // 3.162.
    return std::exp((-1.0f / iAmplitude + (40.0f * iAmplitude - 29.0f)) * 0.05f * 2.3025851f);
}

// A granular sampler at 44.1 kHz with a sample handed over and parameters set (full names
// without the prefix).
struct cGranular {
    // Declared before the rig and so destroyed after it: the hand-over outlives the block that was
    // given the sample.
    cSampleHandOver samples;
    cBlockRig rig;

    // MIDI and parameters are in place before prepare(), and the sample follows last, so the first
    // batch run finds all of them. An empty iChannels leaves the block without a sample.
    cGranular(std::vector<std::vector<float>> iChannels, const std::map<std::string, float>& iParams,
              std::vector<cTimedMidi> iMidi = {}) {
        rig.create("cGranularSampler", "");
        rig.feedMidi("inMidi", iMidi);
        for (const auto& [name, value] : iParams) rig.set("Blk_" + name, value);
        rig.prepare(44100.0f);
        if (!iChannels.empty()) samples.publishTo(rig, std::move(iChannels));
    }
    // Repeated calls continue where the last one stopped. The expectations are not fatal, so the
    // caller still gets its result to compare.
    cRunResult run(int32_t iBatches) {
        cRunResult result = rig.run(iBatches);
        EXPECT_EQ(result.allocations, 0);
        EXPECT_TRUE(result.allFinite());
        return result;
    }
};

// On a constant sample of 1 the output is the gain itself, so the law can be read directly from
// the channel.
TEST_F(GranularSamplerBlock, GainLaw) {
    EXPECT_NEAR(gainOf(0.758f), 1.0001f, 0.00005f);
    const struct {
        float amplitude;
        float gain;
    } kCases[] = {{0.758f, gainOf(0.758f)}, {1.0f, gainOf(1.0f)}, {0.3f, gainOf(0.3f)}, {0.005f, 0.0f}, {0.0f, 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.amplitude);
        cGranular granular({std::vector<float>(4096, 1.0f)}, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}});
        granular.rig.set("Blk_Amplitude", c.amplitude);
        // Three batches are 192 of the 4096 frames, so the end of the sample plays no part.
        const cRunResult run = granular.run(3);
        // The ramp from the construction-time gain is over after the first batch.
        for (float v : run.slice(0, 64)) ASSERT_FLOAT_EQ(v, c.gain);
        EXPECT_EQ(run.gains[2], c.gain == 0.0f ? 0.0f : 1.0f);
    }
}

TEST_F(GranularSamplerBlock, ZeroGainFreesTheGrains) {
    // One long grain at frame 0 and no next one for a second: freed grains stay silent. An
    // unused controller in every later batch keeps the block awake.
    std::vector<cTimedMidi> wake;
    // The events start at batch 3, the first one after the batch that runs at zero gain (index 2).
    for (int32_t b = 3; b < 8; ++b) wake.push_back({b, 0, 0xB0, 7, 0});
    cGranular granular({std::vector<float>(88200, 1.0f)},
                       {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}, {"EmitInterval", 1000.0f}, {"GrainLength", 1.0f}}, wake);
    // Looks at the second batch alone. Without proof that the grain sounds first, the silence
    // checked below would mean nothing.
    EXPECT_GT(peak(granular.run(2).slice(0, 64, 64)), 0.0f);
    granular.rig.set("Blk_Amplitude", 0.005f);
    EXPECT_EQ(granular.run(1).gains[0], 0.0f);
    granular.rig.set("Blk_Amplitude", 0.758f);
    // Seven batches in all are 448 frames, far from the next emission at about frame 44100, so any
    // sound here would come from the old grain.
    EXPECT_EQ(peak(granular.run(4).channel(0)), 0.0f);
}

// PlayRate 0 moves one source frame per output frame. The 4096 frames would fill 64 batches, but
// 63 of them sound (4032 frames): batch index 63 is already silent, and the position ends at 1.0.
TEST_F(GranularSamplerBlock, AdvancingDirectPlayMovesSixtyFourFramesPerBatchToSilence) {
    const float gain = gainOf(0.758f);
    cGranular granular({rampSamples(4096)}, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}});
    const cRunResult run = granular.run(65);
    for (int32_t i = 0; i < 63 * 64; ++i)
        ASSERT_FLOAT_EQ(run.channel(0)[static_cast<size_t>(i)], static_cast<float>(i + 1) * gain) << i;
    EXPECT_EQ(run.gains[62], 1.0f);
    EXPECT_EQ(run.gains[63], 0.0f);
    EXPECT_EQ(run.gains[64], 0.0f);
    EXPECT_EQ(granular.rig.get("Blk_PlayPos"), 1.0f);
}

TEST_F(GranularSamplerBlock, IntervalGrainsEvery220FramesScaledByTheOverlap) {
    // 1 ms grains (44 frames) with a quarter fade (11 frames), 5 ms apart, on a constant.
    const std::map<std::string, float> params = {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}, {"GrainLength", 0.0f},
                                                 {"SourcePosJitter", 0.0f}};
    cGranular granular({std::vector<float>(44100, 1.0f)}, params);
    const cRunResult run = granular.run(40);
    float scale = gainOf(0.758f);
    // The overlap factor is the interval over the grain length less one fade: 5 / (1 * 0.75) =
    // 6.67.
    scale *= 5.0f / (1.0f * (1.0f - 0.25f));
    // Skips the first batch, where the gain ramp may still be running.
    for (size_t n = 64; n < run.channel(0).size(); ++n) {
        const int32_t a = static_cast<int32_t>(n % 220);
        // Here a is the frame within the 220-frame period (5 ms are 220.5 frames, cut to 220). The
        // count e is 1 at a = 0, 11 at a = 10, peaks with 22 at a = 21 and reaches 0 at a = 43,
        // the last frame of the grain.
        const int32_t e = 22 - std::abs(a + 1 - 22);
        const float envelope = a >= 44 ? 0.0f : (e < 11 ? static_cast<float>(e) / 11.0f : 1.0f);
        ASSERT_NEAR(run.channel(0)[n], envelope * scale, 1e-5f) << n;
        ASSERT_EQ(run.channel(1)[n], run.channel(0)[n]) << n;
    }
    EXPECT_GT(run.channel(0)[0], 0.0f);  // the first grain on frame 0

    // A play position of exactly 0 gives silence in this mode, which is why the other tests on
    // grains use 0.5 or a tiny value.
    cGranular atZero({std::vector<float>(44100, 1.0f)}, {{"PlayMode", 2.0f}, {"PlayPos", 0.0f}});
    const cRunResult silent = atZero.run(10);
    EXPECT_EQ(silent.gains, std::vector<float>(10, 0.0f));
    EXPECT_EQ(peak(silent.channel(0)), 0.0f);
}

// With 44-frame grains and 11-frame fades the next grain starts after 33 frames. There the old
// envelope is 10/11 and the new one 1/11, which add up to 1. No overlap factor applies in this
// mode: the flat line lies at the plain gain.
TEST_F(GranularSamplerBlock, ChainedGrainsStartAtTheFadeOut) {
    // The next grain fades in exactly while the previous one fades out: on a constant the
    // overlapping trapezoids add up to a flat line once the first fade-in is over.
    cGranular granular({std::vector<float>(44100, 1.0f)}, {{"PlayMode", 4.0f}, {"PlayPos", 0.5f}, {"GrainLength", 0.0f}});
    const cRunResult run = granular.run(30);
    const float gain = gainOf(0.758f);
    EXPECT_NEAR(run.channel(0)[0], gain / 11.0f, 1e-6f);
    // Frame 10 is where the first fade-in reaches 11/11.
    for (size_t n = 10; n < run.channel(0).size(); ++n) ASSERT_NEAR(run.channel(0)[n], gain, 1e-5f) << n;
}

// Start frames of the grains of an interval run on a ramp without fades or interpolation:
// the first frame of a grain at source position p plays sample p + 1.
std::vector<int32_t> grainStarts(float iPlayPos, int32_t iFrames, int32_t iGrains) {
    cGranular granular({rampSamples(iFrames)}, {{"PlayMode", 2.0f},
                                                {"PlayPos", iPlayPos},
                                                {"GrainLength", 0.0f},
                                                {"GrainFade", 0.0f},
                                                {"Interpolate", 0.0f},
                                                {"SourcePosJitter", 1.0f}});
    // For 300 grains this is 301 * 220 / 64 + 1 = 1035 batches, or 66240 frames, enough to include
    // the last frame read, 66000.
    const cRunResult run = granular.run((iGrains + 1) * 220 / 64 + 1);
    // Without a fade the overlap factor is 5 / (1 * (1 - 0)) = 5.
    const float scale = gainOf(0.758f) * 5.0f;
    std::vector<int32_t> starts;
    // Grain 0 is left out because it falls into the first batch, where the gain may still ramp.
    for (int32_t k = 1; k <= iGrains; ++k) {
        const float v = run.channel(0)[static_cast<size_t>(k * 220)];
        // Even position 0 plays the value 1, so a zero can only mean that nothing sounded. Such
        // grains are dropped, and the result may be shorter than iGrains.
        if (v != 0.0f) starts.push_back(static_cast<int32_t>(std::lround(v / scale)) - 1);
    }
    return starts;
}

// The start case uses 1e-7, a thousandth of a frame here, because position 0 itself would be
// silent.
TEST_F(GranularSamplerBlock, JitteredPositionsReflectAtBothEnds) {
    // 10 ms of jitter is 441 frames on either side of the play position.
    const struct {
        const char* name;
        float playPos;
        int32_t lo, hi;
    } kCases[] = {{"start", 1e-7f, 0, 441}, {"end", 0.9999999f, 10000 - 441, 9997}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> starts = grainStarts(c.playPos, 10000, 300);
        ASSERT_GT(starts.size(), 250u);
        int32_t lowerHalf = 0, atEdge = 0;
        for (int32_t p : starts) {
            ASSERT_GE(p, c.lo);
            ASSERT_LE(p, c.hi);
            lowerHalf += p < (c.lo + c.hi) / 2;
            atEdge += p == c.lo || p == c.hi;
        }
        // Reflected, not piled up on the edge: both halves of the range are used.
        EXPECT_GT(lowerHalf, static_cast<int32_t>(starts.size()) / 4);
        EXPECT_LT(lowerHalf, static_cast<int32_t>(starts.size()) * 3 / 4);
        // Clamping a jitter that reaches equally far to both sides would put about half of the 300
        // grains on the edge, far above this limit.
        EXPECT_LT(atEdge, 5);
    }
}

// The channels must match exactly; the peak check keeps two silent channels from passing as equal.
TEST_F(GranularSamplerBlock, AMonoSourceFeedsBothOutputs) {
    for (float mode : {0.0f, 1.0f, 2.0f, 4.0f}) {
        SCOPED_TRACE(mode);
        cGranular granular({rampSamples(20000)}, {{"PlayMode", mode}, {"PlayPos", 0.3f}, {"PlayRate", 0.0f}});
        const cRunResult run = granular.run(20);
        EXPECT_GT(peak(run.channel(0)), 0.0f);
        EXPECT_EQ(run.channel(0), run.channel(1));
    }
}

// Both messages act on their whole batch, whatever their frame. The note-on at batch 5, frame 10
// restarts the sample at output frame 320, and the note-off at batch 8, frame 3 silences all of
// batch 8. Twelve batches cover at most 768 of the 4096 frames, so the final position of 1.0 comes
// from the note-off, not from playing to the end.
TEST_F(GranularSamplerBlock, NoteOnRestartsNoteOffSilences) {
    const float gain = gainOf(0.758f);
    cGranular granular({rampSamples(4096)}, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}},
                       {{5, 10, 0x90, 60, 100}, {8, 3, 0x80, 60, 0}});
    const cRunResult run = granular.run(12);
    EXPECT_EQ(run.slice(0, 5 * 64, 64), run.slice(0, 0, 64));
    EXPECT_FLOAT_EQ(run.channel(0)[5 * 64], gain);
    EXPECT_EQ(run.gains, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(granular.rig.get("Blk_PlayPos"), 1.0f);
}

// Status 0xB3 is a control change on the fourth MIDI channel. Controller 72 follows a fourth
// power, so 64 gives about 0.0645. Controllers 92 and 93 both drive GrainLengthJitter with 126 as
// full scale, so 63 gives 0.5.
TEST_F(GranularSamplerBlock, ControllerTable) {
    const struct {
        uint8_t controller;
        uint8_t value;
        const char* parameter;
        float expected;
    } kCases[] = {
        {1, 64, "PlayPos", 64.0f / 127.0f},
        {2, 64, "PlayPosFiltered", 64.0f / 127.0f},
        {5, 21, "EmitInterval", 10.5f},
        {71, 40, "PlayRate", 2.5f},
        {72, 64, "GrainPlayRateJitter", static_cast<float>(std::pow(64.0 / 127.0, 4.0))},
        {73, 33, "DestPosJitter", 3.3f},
        {74, 127, "SourcePosJitter", 1.0f},
        {75, 3, "PlayMode", 3.0f},
        {91, 10, "GrainLength", 10.0f / 127.0f},
        {92, 63, "GrainLengthJitter", 0.5f},
        {93, 126, "GrainLengthJitter", 1.0f},
        {7, 99, "Amplitude", 0.758f},  // not in the table
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.controller);
        // No sample: nothing writes the positions back.
        cGranular granular({}, {}, {{0, 0, 0xB3, c.controller, c.value}});
        // The message sits on frame 0 of batch 0, so one batch is enough to take it in.
        granular.run(1);
        EXPECT_FLOAT_EQ(granular.rig.get(std::string("Blk_") + c.parameter), c.expected);
    }
}

// A negative rate is refused just like 0, even with the emission interval at 0.
TEST_F(GranularSamplerBlock, GrainRateZeroIsNotEmitted) {
    for (float rate : {0.0f, -1.0f}) {
        SCOPED_TRACE(rate);
        cGranular granular({std::vector<float>(44100, 1.0f)},
                           {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}, {"GrainPlayRate", rate}, {"EmitInterval", 0.0f}});
        EXPECT_EQ(peak(granular.run(8).channel(0)), 0.0f);
    }
}

TEST_F(GranularSamplerBlock, RegionIsLimitedToTheData) {
    const float gain = gainOf(0.758f);
    const float nan = std::nanf("");
    const struct {
        const char* name;
        float start, length;
        float firstFrame;  // divided by the gain; 0: silent
    } kCases[] = {
        {"as published", 0.0f, 1000.0f, 1.0f},
        {"inside", 100.0f, 200.0f, 101.0f},
        {"fractions are whole frames", 100.7f, 200.9f, 101.0f},
        {"longer than the data", 500.0f, 1e9f, 501.0f},
        {"start past the end", 5000.0f, 100.0f, 0.0f},
        {"negative start", -50.0f, 100.0f, 1.0f},
        {"negative length", 0.0f, -10.0f, 0.0f},
        {"not a number", nan, nan, 0.0f},
        {"infinite", INFINITY, INFINITY, 0.0f},
        {"one frame", 10.0f, 1.0f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cGranular granular({rampSamples(1000)}, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}});
        // One batch runs first, so that the published length of 1000 is in the model before the
        // region is overwritten.
        granular.run(1);
        EXPECT_EQ(granular.rig.get("Blk_SampleLength"), 1000.0f);
        granular.rig.set("Blk_SampleStart", c.start);
        granular.rig.set("Blk_SampleLength", c.length);
        // The batch above moved the play position; both values return to 0 so that the next frame
        // is the first of the region.
        granular.rig.set("Blk_PlayPos", 0.0f);
        granular.rig.set("Blk_PlayPosFiltered", 0.0f);
        // 40 batches are 2560 frames, more than the data holds, so the finite check in run() also
        // covers playing past the end of the region.
        const cRunResult run = granular.run(40);
        EXPECT_FLOAT_EQ(run.channel(0)[0], c.firstFrame * gain);
    }
}

TEST_F(GranularSamplerBlock, SilentBlockWakesWhenItsModelChanges) {
    // Silent for four batches (so no longer pulled), then one change of the model: the very
    // next batch sounds.
    const std::vector<float> constant(4000, 1.0f);
    using cStep = std::function<void(cGranular&)>;
    const struct {
        const char* name;
        bool sampleFirst;
        std::map<std::string, float> params;
        cStep silence;  // after the set-up, before the silent batches (may be empty)
        cStep change;
    } kCases[] = {
        {"a sample published", false, {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}}, {},
         [&](cGranular& g) { g.samples.publishTo(g.rig, {constant}); }},
        {"the position moved", true, {{"PlayMode", 2.0f}}, {}, [](cGranular& g) { g.rig.set("Blk_PlayPos", 0.5f); }},
        {"the mode advances", true, {{"PlayRate", 0.0f}}, {}, [](cGranular& g) { g.rig.set("Blk_PlayMode", 1.0f); }},
        {"the amplitude raised", true, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}, {"Amplitude", 0.0f}}, {},
         [](cGranular& g) { g.rig.set("Blk_Amplitude", 0.758f); }},
        {"the region widened", true, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}},
         [](cGranular& g) {
             g.run(1);
             g.rig.set("Blk_SampleLength", 1.0f);  // too short to read from
             // The first batch advanced the position. With it back at 0, the short region is what
             // keeps the block silent.
             g.rig.set("Blk_PlayPos", 0.0f);
         },
         [](cGranular& g) { g.rig.set("Blk_SampleLength", 1000.0f); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cGranular granular(c.sampleFirst ? std::vector<std::vector<float>>{constant} : std::vector<std::vector<float>>{},
                           c.params);
        // Calling an empty std::function would throw, so rows without this step are skipped.
        if (c.silence) c.silence(granular);
        EXPECT_EQ(granular.run(4).gains, std::vector<float>(4, 0.0f));
        c.change(granular);
        const cRunResult run = granular.run(1);
        EXPECT_EQ(run.gains, std::vector<float>{1.0f});
        EXPECT_GT(peak(run.channel(0)), 0.0f);
        EXPECT_EQ(granular.rig.get("Blk_SampleSourcePtrCount"), 1.0f);
    }
}

// One published token serves the rigs of all four modes, so the hand-over lives outside the loop.
// The two channels differ in length on purpose of coverage: 3000 and 2000 frames.
TEST_F(GranularSamplerBlock, JoinsTheParameterSweep) {
    cSampleHandOver samples;
    const uint64_t token = samples.publish({sineSamples(3000, 100.0f), sineSamples(2000, 30.0f)});
    for (const char* mode : {"0", "1", "2", "4"}) {
        SCOPED_TRACE(mode);
        cSweepCase sweep;
        sweep.className = "cGranularSampler";
        sweep.audioInputs = {};
        sweep.midiInputs = {"inMidi"};
        sweep.afterCreate = [token, mode](cBlockRig& ioRig) {
            cSampleHandOver::handTo(ioRig, token);
            ioRig.set("Blk_PlayMode", std::stof(mode));
            ioRig.set("Blk_PlayPos", 0.5f);
        };
        // Each string is one failure; ADD_FAILURE reports them all instead of stopping at the
        // first.
        for (const std::string& failure : sweepParameters(sweep)) ADD_FAILURE() << failure;
    }
}

} // namespace
