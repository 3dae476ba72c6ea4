#include "BlockClassCases.h"
#include "BlockTestFixture.h"
#include "ParamSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace BlockTest;

namespace {

constexpr float kRate = 44100.0f;

struct cDelayRig {
    cBlockRig rig;
    explicit cDelayRig(const std::string& iArgs = "") {
        rig.create("cDelay", iArgs);
        set("Enable", 1.0f);
    }
    void set(const char* iName, float iValue) { rig.set(std::string("Blk_") + iName, iValue); }
};

// An impulse at frame 0 on both channels, then silence up to iFrames.
cSignal impulseThenSilence(int32_t iFrames) {
    return cSignal::impulse(2, (iFrames + kFrames - 1) / kFrames);
}

// The first frame after iFrom whose magnitude exceeds iThreshold.
int32_t onsetFrom(const std::vector<float>& iOut, int32_t iFrom, float iThreshold) {
    for (size_t i = static_cast<size_t>(iFrom); i < iOut.size(); ++i)
        if (std::fabs(iOut[i]) > iThreshold) return static_cast<int32_t>(i);
    return -1;
}

TEST(DelayBlock, EchoPatternFollowsPingPong) {
    const float fb = 0.67f * 0.67f;
    const float f = std::pow(fb, 0.5f);
    for (float pingPong : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(pingPong);
        cDelayRig d;
        d.set("PingPong", pingPong);
        d.rig.feed("in", impulseThenSilence(33000));
        d.rig.prepare(kRate);
        const cRunResult run = d.rig.run(33000 / kFrames);
        for (int32_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            const float gA = ch == 0 ? pingPong : 1.0f - pingPong;
            const float gBC = 1.0f - gA;
            const auto& out = run.channel(ch);
            EXPECT_EQ(out[0], 0.0f);  // wet only
            EXPECT_NEAR(out[8153], 2.0f * gBC, 1e-5f);
            EXPECT_NEAR(out[16308], 2.0f * gA * fb / f, 1e-5f);
            EXPECT_NEAR(out[24461], 2.0f * gBC * fb, 1e-5f);
            EXPECT_NEAR(out[32616], 2.0f * gA * fb * fb / f, 1e-5f);
            // Nothing between the echoes.
            float between = 0.0f;
            for (int32_t i : {1, 8152, 8154, 16307, 16309, 24460, 24462}) between += std::fabs(out[static_cast<size_t>(i)]);
            EXPECT_EQ(between, 0.0f);
        }
    }
}

TEST(DelayBlock, LevelZeroGivesOneEcho) {
    const struct {
        float level;
        float second;  // the next B/C echo: 2 (1 - PingPong) x feedback
    } kCases[] = {{0.0f, 0.0f}, {0.005f, 2.0f * 0.7f * 0.0001f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        cDelayRig d;
        d.set("Level", c.level);
        d.set("PingPong", 0.3f);
        d.rig.feed("in", impulseThenSilence(25000));
        d.rig.prepare(kRate);
        const cRunResult run = d.rig.run(25000 / kFrames);
        EXPECT_NEAR(run.channel(0)[8153], 2.0f * 0.7f, 1e-5f);
        EXPECT_NEAR(run.channel(1)[8153], 2.0f * 0.3f, 1e-5f);
        EXPECT_NEAR(run.channel(0)[24461], c.second, 1e-7f);
        if (c.level == 0.0f) {
            EXPECT_EQ(onsetFrom(run.channel(0), 8154, 0.0f), -1);
        }
    }
}

TEST(DelayBlock, TempoSyncPicksTempo) {
    // Time 0.25 bar at 120 bpm: 0.5 s, LA 44100, the first echo after LB - 1 = 22049.
    const struct {
        const char* name;
        float useHost, hostTempo, midiTempo, time;
        int32_t firstEcho;
    } kCases[] = {
        {"host", 1.0f, 120.0f, 60.0f, 0.25f, 22049},
        {"0.99 reads the player", 0.99f, 60.0f, 120.0f, 0.25f, 22049},
        {"tempo 0", 1.0f, 0.0f, 60.0f, 0.25f, 22049},
        {"tempo -1", 1.0f, -1.0f, 60.0f, 0.25f, 22049},
        {"tempo NaN", 0.0f, 60.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 22049},
        // One bar at 30 bpm (8 s) is beyond ring B (4 s): capacity 176400 - 1, echo one earlier.
        {"beyond the rings", 1.0f, 30.0f, 120.0f, 1.0f, 176398},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cDelayRig d;
        d.set("TempoSync", 1.0f);
        d.set("Time", c.time);
        d.rig.set("UseHostTempoRead", c.useHost);
        d.rig.set("HostTempo", c.hostTempo);
        d.rig.set("MidiPlayerTempoRead", c.midiTempo);
        const int32_t frames = c.firstEcho + 200;
        d.rig.feed("in", impulseThenSilence(frames));
        d.rig.prepare(kRate);
        const cRunResult run = d.rig.run(frames / kFrames + 1);
        EXPECT_TRUE(run.allFinite());
        EXPECT_EQ(onsetFrom(run.channel(0), 0, 1e-6f), c.firstEcho);
    }
}

TEST(DelayBlock, SyncedLengthsAreFormedInSinglePrecision) {
    // Time x 240 / tempo x rate x 2 in float lands on whole lengths where double falls just
    // short of them. PingPong 1: channel 0 hears only the A path (first echo after LA),
    // channel 1 only the B path (after LB - 1).
    const struct {
        float rate, tempo, bars;
        int32_t firstB, firstA;
    } kCases[] = {
        {44100.0f, 70.0f, 0.1875f, 28349, 56700},  {44100.0f, 72.0f, 0.0625f, 9186, 18375},
        {48000.0f, 72.0f, 0.0625f, 9999, 20000},   {48000.0f, 100.0f, 0.1875f, 21599, 43200},
        {96000.0f, 72.0f, 0.0625f, 19999, 40000},  {44100.0f, 120.0f, 0.25f, 22049, 44100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.tempo) + " bpm, " + std::to_string(c.bars) + " bar at " + std::to_string(c.rate));
        cDelayRig d;
        d.set("TempoSync", 1.0f);
        d.set("Time", c.bars);
        d.set("PingPong", 1.0f);
        d.rig.set("MidiPlayerTempoRead", c.tempo);
        const int32_t frames = c.firstA + 100;
        d.rig.feed("in", impulseThenSilence(frames));
        d.rig.prepare(c.rate);
        const cRunResult run = d.rig.run(frames / kFrames + 1);
        EXPECT_EQ(onsetFrom(run.channel(1), 0, 1e-6f), c.firstB);
        EXPECT_EQ(onsetFrom(run.channel(0), 0, 1e-6f), c.firstA);
    }
}

TEST(DelayBlock, EmptiedRingsNeverReplayOldEchoes) {
    // The rings are emptied without clearing their memory: what was written before a change
    // of length, a switch-off or a soft reset must not come back, even where the old
    // content still sits in the slots a new turn reads.
    const auto echoesAfter = [](const std::function<void(cDelayRig&)>& iEmpty) {
        cDelayRig d;
        d.set("Time", 0.3f);  // 0.09 s: 7938 frames in ring A
        d.rig.feed("in", cSignal::noise(2, 0.5f, 200));
        d.rig.prepare(kRate);
        d.rig.run(200);
        iEmpty(d);  // takes effect with the next batch
        d.rig.refeed("in", cSignal::impulse(2, 800));
        return d.rig.run(800);  // an impulse into emptied rings
    };
    cDelayRig fresh;
    fresh.set("Time", 0.3f);
    fresh.rig.feed("in", cSignal::impulse(2, 800));
    fresh.rig.prepare(kRate);
    const cRunResult expected = fresh.rig.run(800);
    ASSERT_GT(expected.peak(), 0.1f);

    const struct {
        const char* name;
        std::function<void(cDelayRig&)> empty;
    } kCases[] = {
        {"shorter and back", [](cDelayRig& d) { d.set("Time", 0.2f); d.rig.run(1); d.set("Time", 0.3f); }},
        {"longer and back", [](cDelayRig& d) { d.set("Time", 0.5f); d.rig.run(1); d.set("Time", 0.3f); }},
        {"switched off and on", [](cDelayRig& d) { d.set("Enable", 0.0f); d.rig.run(1); d.set("Enable", 1.0f); }},
        {"soft reset", [](cDelayRig& d) { d.rig.set("FX_ResetCounter", 1.0f); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echoesAfter(c.empty).out, expected.out);
    }
}

// The response of the A path's first echo against two cascaded one-poles from the same
// coefficient (|H|^2 of one stage), at f/4, f and 4f.
TEST(DelayBlock, FiltersMatchTwoOnePoles) {
    const float fb = 0.67f * 0.67f;
    const float scale = 2.0f * fb / std::pow(fb, 0.5f);
    for (const char* which : {"Filter_Hi", "Filter_Lo"}) {
        SCOPED_TRACE(which);
        const bool highCut = std::string(which) == "Filter_Hi";
        cDelayRig d;
        d.set("PingPong", 1.0f);  // channel 0 hears only the A path
        d.set(which, 0.5f);
        d.rig.feed("in", impulseThenSilence(16308 + 8192));
        d.rig.prepare(kRate);
        const cRunResult run = d.rig.run((16308 + 8192) / kFrames);
        const std::vector<float> echo = run.slice(0, 16308, 8000);
        const double f = 20.0 * std::exp(0.5 * 6.9077554) / kRate;  // about 632 Hz
        const double p = std::exp(f * -6.2831855);
        for (double hz : {f * kRate / 4.0, f * kRate, f * kRate * 4.0}) {
            SCOPED_TRACE(hz);
            const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / kRate);  // z^-1
            const std::complex<double> stage =
                highCut ? (1.0 - p) / (1.0 - p * z) : (1.0 + p) * 0.5 * (1.0 - z) / (1.0 - p * z);
            std::complex<double> measured = 0.0;
            for (size_t n = 0; n < echo.size(); ++n) measured += static_cast<double>(echo[n]) * std::pow(z, static_cast<double>(n));
            EXPECT_NEAR(toDb(std::abs(measured)), toDb(scale * std::norm(stage)), 0.3);
        }
    }
}

// A silent input rings out what the lines hold: every echo above the silence level (1e-9)
// is played, at Level 0 the one echo half the time after the sound (at the default time,
// 8153 frames), and through a 20 Hz high-cut, which draws the echoes out. Within one turn of
// the lines after the last of them the block sleeps and passes silence.
TEST(DelayBlock, TailRingsWhileTheLinesHoldSoundThenPassesSilence) {
    const struct {
        float level, filterHi;
    } kCases[] = {{0.67f, 1.0f}, {0.0f, 1.0f}, {0.67f, 0.0f}};
    constexpr int32_t kLengthA = 16308, kLengthB = 8154;  // default time at 44.1 kHz
    constexpr int32_t kBatches = 9000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "Level " << c.level << ", Filter_Hi " << c.filterHi);
        cDelayRig d;
        d.set("Level", c.level);
        d.set("Filter_Hi", c.filterHi);
        d.rig.feed("in", cSignal::noise(2, 0.5f, 1).then(cSignal::silence(2, kBatches)));
        d.rig.prepare(kRate);
        const cRunResult run = d.rig.run(kBatches + 1);
        int32_t lastHeard = -1;
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t i = 0; i < static_cast<int32_t>(run.channel(ch).size()); ++i)
                if (std::fabs(run.channel(ch)[static_cast<size_t>(i)]) > 1e-9f) lastHeard = std::max(lastHeard, i);
        // The last frame of the sound comes out of line B 8153 frames later.
        ASSERT_GE(lastHeard, kFrames - 1 + kLengthB - 1);
        if (c.level == 0.0f) {
            EXPECT_EQ(lastHeard, kFrames - 1 + kLengthB - 1);
        }
        const auto asleepFrom = static_cast<size_t>((lastHeard + kLengthA + kLengthB) / kFrames + 2);
        ASSERT_LT(asleepFrom, run.gains.size());
        for (size_t b = asleepFrom; b < run.gains.size(); ++b) ASSERT_EQ(run.gains[b], 0.0f) << b;
    }
}

// The filters' rounding holds a remainder far below hearing that no longer decays; fed back,
// it flickers across the lines' floor from batch to batch. Once the echoes have died into it
// the block sleeps, and until then it plays what the same tone ending into a bed of +-1e-7
// plays, within 1e-5 of the peak beyond what tells two such beds apart: no echo is cut.
TEST(DelayBlock, ARemainderOfTheFiltersRoundingEndsTheRing) {
    const struct {
        float rate, level, swing, filterLo;
    } kCases[] = {{192000.0f, 0.5f, 0.5f, 0.001f}, {192000.0f, 0.5f, 1.0f, 0.003f},
                  {192000.0f, 0.99f, 0.0f, 0.0075f}, {192000.0f, 0.99f, 0.5f, 0.3f},
                  {96000.0f, 0.99f, 1.0f, 0.001f}, {44100.0f, 0.99f, 0.5f, 0.015f}};
    constexpr int32_t kLongestSeconds = 60;  // the rings above die within 20 s
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, Level " << c.level << ", Swing " << c.swing
                                        << ", Filter_Lo " << c.filterLo);
        const auto second = static_cast<int32_t>(c.rate) / kFrames;
        cDelayRig silent, bedded, otherBed;
        cDelayRig* const rigs[] = {&silent, &bedded, &otherBed};
        for (cDelayRig* d : rigs) {
            d->set("Time", 0.1f);
            d->set("Level", c.level);
            d->set("Swing", c.swing);
            d->set("Filter_Lo", c.filterLo);
            d->rig.feed("in", cSignal::sine(2, 55.0f, 0.5f, c.rate, second));
            d->rig.prepare(c.rate);
        }
        float peak = silent.rig.run(second).peak(), bedsApart = 0.0f, worst = 0.0f;
        bedded.rig.run(second);
        otherBed.rig.run(second);
        bool asleep = false;
        int32_t seconds = 0;
        for (; !asleep && seconds < kLongestSeconds; ++seconds) {
            bedded.rig.refeed("in", cSignal::noise(2, 1e-7f, second, 2u * static_cast<uint32_t>(seconds)));
            otherBed.rig.refeed("in", cSignal::noise(2, 1e-7f, second, 2u * static_cast<uint32_t>(seconds) + 1u));
            const cRunResult a = silent.rig.run(second), e = bedded.rig.run(second);
            peak = std::max(peak, e.peak());
            bedsApart = std::max(bedsApart, differenceOf(otherBed.rig.run(second), e).largest);
            worst = std::max(worst, differenceOf(a, e).largest);
            asleep = std::all_of(a.gains.begin(), a.gains.end(), [](float g) { return g == 0.0f; });
        }
        EXPECT_TRUE(asleep) << "awake " << kLongestSeconds << " s after the tone";
        EXPECT_LE(worst, 1e-5f * peak + bedsApart) << "peak " << peak << ", two beds " << bedsApart << " apart";
    }
}

TEST(DelayBlock, LongLineNearUnityLevelStaysDefined) {
    // Level 0.998 on an 8 s line: the tail length exceeds the int range and counts as endless.
    cDelayRig d;
    d.set("TempoSync", 1.0f);
    d.set("Time", 1.0f);
    d.set("Level", 0.998f);
    d.rig.set("MidiPlayerTempoRead", 30.0f);
    d.rig.feed("in", cSignal::noise(2, 0.5f, 1).then(cSignal::silence(2, 100)));
    d.rig.prepare(kRate);
    const cRunResult run = d.rig.run(101);
    EXPECT_TRUE(run.allFinite());
    for (float gain : run.gains) EXPECT_NE(gain, 0.0f);
}

TEST(DelayBlock, SoftResetEmptiesRings) {
    cDelayRig d;
    d.rig.feed("in", cSignal::noise(2, 0.5f, 130).then(cSignal::silence(2, 200)));
    d.rig.prepare(kRate);
    EXPECT_GT(peak(d.rig.run(200).channel(0)), 0.01f);
    d.rig.set("FX_ResetCounter", d.rig.get("FX_ResetCounter") + 1.0f);
    EXPECT_EQ(d.rig.run(100).peak(), 0.0f);
}

TEST(DelayBlock, DisabledPassesBatchUntouched) {
    cDelayRig d;
    d.set("Enable", 0.49f);
    const cSignal input = cSignal::noise(2, 0.5f, 4);
    d.rig.feed("in", input);
    d.rig.prepare(kRate);
    EXPECT_EQ(d.rig.run(4).out, input.channels);
}

TEST(DelayBlock, NanBurstClearsWithinOneBatch) {
    cDelayRig d;
    d.set("Time", 0.05f);
    d.set("Level", 0.9f);
    d.set("Filter_Hi", 0.8f);
    d.set("Filter_Lo", 0.1f);
    cSignal input = cSignal::noise(2, 0.5f, 40);
    input.channels[0][700] = std::numeric_limits<float>::quiet_NaN();
    input.channels[1][710] = -std::numeric_limits<float>::infinity();
    d.rig.feed("in", input);
    d.rig.prepare(kRate);
    const cRunResult run = d.rig.run(40);
    for (int32_t ch = 0; ch < 2; ++ch)
        for (size_t i = 704; i < run.channel(ch).size(); ++i) ASSERT_TRUE(std::isfinite(run.channel(ch)[i])) << i;
    EXPECT_GT(rms(run.slice(0, 2000)), 0.01);
}

TEST(DelayBlock, ParameterSweep) {
    for (const char* args : {"", "mono"}) {
        SCOPED_TRACE(args);
        cSweepCase sweep;
        sweep.className = "cDelay";
        sweep.args = args;
        size_t params = 0;
        for (const std::string& failure : sweepParameters(sweep, &params)) ADD_FAILURE() << failure;
        EXPECT_EQ(params, 8u);
    }
}

} // namespace

