#include "WaveSplicer.h"

#include "TestErrors.h"
#include "WaveSplicerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

namespace {

using namespace WaveSplicerSignals;

// One-channel analysis with the controls at their middles unless given.
cWaveSplicer& analyse(cWaveSplicer& ioSplicer, std::vector<float>& ioBuffer, int iRate, int iPoints = 100,
                      float iSensitivity = 0.5f, float iSpacing = 0.5f, float iCorner = 0.5f) {
    float* channels[1] = {ioBuffer.data()};
    ioSplicer.processAudio(channels, 1, iRate, static_cast<int>(ioBuffer.size()), iPoints, iCorner, iSensitivity,
                           iSpacing);
    return ioSplicer;
}

std::vector<int> positions(const cWaveSplicer& iSplicer) {
    std::vector<int> out;
    for (const hitpoint_s& h : iSplicer.getHits()) out.push_back(h.samplePos);
    return out;
}

// The loop of eight noise bursts of 0.8, 10000 frames apart, each its own noise (at 44100 Hz).
std::vector<Hit> eightBursts() {
    std::vector<Hit> bursts;
    for (int i = 0; i < 8; ++i) bursts.push_back({4000 + 10000 * i, 0.8f, Kind::noise});
    return bursts;
}

// Ten noise bursts from 0.9 down to 0.003, 10000 frames apart (at 44100 Hz): the quiet ones
// near the level gates.
std::vector<Hit> tenLevels() {
    std::vector<Hit> bursts;
    const float kLevels[] = {0.9f, 0.4f, 0.15f, 0.05f, 0.02f, 0.014f, 0.01f, 0.007f, 0.005f, 0.003f};
    for (int i = 0; i < 10; ++i) bursts.push_back({4000 + 10000 * i, kLevels[i], Kind::noise});
    return bursts;
}

// The buffer scaled so that its level, its 64th loudest frame, is iLevel.
std::vector<float> atLevel(std::vector<float> iBuffer, double iLevel) {
    std::vector<float> magnitudes(iBuffer.size());
    std::transform(iBuffer.begin(), iBuffer.end(), magnitudes.begin(), [](float x) { return std::fabs(x); });
    std::nth_element(magnitudes.begin(), magnitudes.begin() + 63, magnitudes.end(), std::greater<>());
    const double gain = iLevel / magnitudes[63];
    for (float& sample : iBuffer) sample = static_cast<float>(sample * gain);
    return iBuffer;
}

TEST(WaveSplicer, SensitivitySetsTheOnsetThreshold) {
    const struct {
        float sensitivity;
        float threshold;
    } kCases[] = {{1.0f, 0.0f}, {0.0f, 0.8f}, {0.5f, 0.4f}, {2.0f, 0.0f}, {-1.0f, 0.8f}, {NAN, 0.8f}};
    std::vector<float> buffer(4096, 0.0f);
    cWaveSplicer splicer;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sensitivity);
        analyse(splicer, buffer, 44100, 10, c.sensitivity);
        EXPECT_NEAR(splicer.getOnsetThreshold(), c.threshold, 1e-6f);
    }
}

// A drum-like loop: hits of different loudness and kind at known frames.
TEST(WaveSplicer, FindsHitsNearTheirOnsetsWithRelativeStrengthAndEnergy) {
    const int rate = 44100;
    const std::vector<Hit> kHits = {{4410, 0.2f, Kind::noise}, {26460, 1.0f, Kind::noise}, {48510, 0.5f, Kind::noise},
                                    {70560, 0.8f, Kind::tone}};
    std::vector<float> buffer = synthesise(kHits, 100000, rate);
    cWaveSplicer splicer;
    analyse(splicer, buffer, rate);
    const auto& hits = splicer.getHits();
    ASSERT_EQ(hits.size(), kHits.size());
    float strongest = 0.0f;
    float loudest = -1e9f;
    for (size_t i = 0; i < hits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(hits[i].samplePos, kHits[i].at, rate / 1000);
        EXPECT_GT(hits[i].transVal, 0.0f);
        EXPECT_LE(hits[i].transVal, 1.0f);
        EXPECT_GE(hits[i].spectralCentroid, 0.0f);
        EXPECT_LE(hits[i].spectralCentroid, 1.0f);
        EXPECT_NEAR(hits[i].peakVal, kHits[i].gain, 0.1f * kHits[i].gain);
        strongest = std::max(strongest, hits[i].transVal);
        loudest = std::max(loudest, hits[i].fpEnergy);
    }
    EXPECT_EQ(strongest, 1.0f);
    EXPECT_EQ(loudest, 0.0f);
    // The noise bursts share their timbre: their energies differ by their gains in dB.
    EXPECT_NEAR(hits[0].fpEnergy - hits[1].fpEnergy, 20.0f * std::log10(0.2f), 1.0f);
    EXPECT_NEAR(hits[2].fpEnergy - hits[1].fpEnergy, 20.0f * std::log10(0.5f), 1.0f);
    // The tone sits lower in the spectrum than the noise.
    EXPECT_LT(hits[3].spectralCentroid, hits[1].spectralCentroid);
    EXPECT_EQ(splicer.getPeakOverview().size(), 100u);
    EXPECT_EQ(splicer.getOnsetOverview().size(), 100u);
}

TEST(WaveSplicer, MinimumSpacingKeepsTheLargerPeakAndTheEarlierOnATie) {
    const int rate = 44100;
    const int first = 10000;
    const int second = first + 3 * rate / 100;  // 30 ms later
    const struct {
        float firstGain, secondGain;
        float spacing;
        std::vector<int> kept;  // indices of the two onsets
    } kCases[] = {
        {0.5f, 0.9f, 0.5f, {1}}, {0.9f, 0.5f, 0.5f, {0}}, {0.7f, 0.7f, 0.5f, {0}},
        {0.5f, 0.9f, 0.0f, {0, 1}},  // 20 ms apart at least: both stay
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.firstGain << " then " << c.secondGain << ", spacing " << c.spacing);
        std::vector<float> buffer = synthesise({{first, c.firstGain, Kind::click}, {second, c.secondGain, Kind::click}}, 30000, rate);
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate, 100, 1.0f, c.spacing);
        const std::vector<int> found = positions(splicer);
        ASSERT_EQ(found.size(), c.kept.size());
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR(found[i], c.kept[i] == 0 ? first : second, rate / 1000) << i;
    }
}

// Analysis runs forwards only, so cutting the buffer after a hit leaves the hit where it was:
// it is found only with more than 1024 x the fingerprint's decimation frames after it, and
// never within the last 1024 frames.
TEST(WaveSplicer, NoHitWithoutRoomForItsFingerprint) {
    const struct {
        int rate;
        int printFrames;
    } kCases[] = {{32000, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}, {192000, 8192}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rate);
        const int onset = c.rate / 10;
        std::vector<float> whole = synthesise({{onset, 0.8f, Kind::noise}}, onset + c.rate / 2, c.rate);
        cWaveSplicer splicer;
        analyse(splicer, whole, c.rate);
        ASSERT_EQ(splicer.getHits().size(), 1u);
        const int at = splicer.getHits()[0].samplePos;
        for (int tail : {c.printFrames, c.printFrames + 1}) {
            std::vector<float> cut(whole.begin(), whole.begin() + at + tail);
            analyse(splicer, cut, c.rate);
            EXPECT_EQ(positions(splicer), tail > c.printFrames ? std::vector<int>{at} : std::vector<int>{}) << tail;
        }
        // The onset test itself stops 1024 frames before the end.
        std::vector<float> late = synthesise({{1000, 0.8f, Kind::noise}}, 1000 + 1020, c.rate);
        analyse(splicer, late, c.rate);
        EXPECT_TRUE(splicer.getHits().empty());
    }
}

// A quiet tone that swells into a hit: the loudness-weighted onset rises early in the swell.
// A rise within 30 ms before the hit's onset test becomes its rough position; an older one is
// ignored.
TEST(WaveSplicer, RiseWithinThirtyMillisecondsBecomesTheRoughPosition) {
    const int rate = 44100;
    const int swellStart = 8000;
    const struct {
        int swellMs;
        bool fromRise;
    } kCases[] = {{15, true}, {80, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.swellMs);
        const int hitAt = swellStart + c.swellMs * rate / 1000;
        std::vector<float> buffer = swell(swellStart, hitAt, 40000, rate);
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate, 100, 0.0f);
        ASSERT_EQ(splicer.getHits().size(), 1u);
        const double rough = splicer.getHits()[0].samplePosFrac * static_cast<double>(buffer.size());
        if (c.fromRise) {
            EXPECT_GT(rough, swellStart);
            EXPECT_LT(rough, hitAt - rate / 500);
        } else {
            EXPECT_NEAR(rough, hitAt, rate / 1000);
        }
    }
}

// The position goes to the nearest strict sign change at or before two frames after the rough
// position (within 10 ms); a hit without one stays at its rough position.
TEST(WaveSplicer, PositionSnapsToTheZeroCrossingBeforeIt) {
    const int rate = 44100;
    for (Kind kind : {Kind::noise, Kind::positivePulse}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::vector<float> buffer = synthesise({{5000, 0.8f, kind}}, 20000, rate);
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate);
        ASSERT_EQ(splicer.getHits().size(), 1u);
        const hitpoint_s& hit = splicer.getHits()[0];
        const int rough = static_cast<int>(std::lround(hit.samplePosFrac * static_cast<double>(buffer.size())));
        int expected = rough;
        for (int b = rough + 2; b > rough + 2 - std::min(rate / 100, rough + 1); --b)
            if ((buffer[b - 1] > 0.0f && buffer[b] < 0.0f) || (buffer[b - 1] < 0.0f && buffer[b] > 0.0f)) {
                expected = b;
                break;
            }
        EXPECT_EQ(hit.samplePos, expected);
        if (kind == Kind::positivePulse) {
            EXPECT_EQ(hit.samplePos, rough);
        } else {
            EXPECT_NE(hit.samplePos, rough);  // the case moves
        }
    }
}

TEST(WaveSplicer, HalfAmplitudeTimeFromThePeakOverview) {
    const int rate = 44100;
    const int points = 400;
    const int frames = 4 * rate;
    // A high tone decaying exponentially halves in ln 2 x tau. A low tone losing 30% before
    // the next hit (a high tone) is extrapolated to where it would reach half.
    const double tau = 0.05 * rate;
    std::vector<float> buffer(static_cast<size_t>(frames), 0.0f);
    const int first = rate / 10, second = 2 * rate, third = 3 * rate;
    addTone(buffer, first, second, 3000.0, rate, [&](int n) { return static_cast<float>(std::exp(-n / tau)); });
    addTone(buffer, second, third, 150.0, rate,
            [&](int n) { return 1.0f - 0.3f * static_cast<float>(n) / static_cast<float>(third - second); });
    addTone(buffer, third, frames, 3000.0, rate, [](int) { return 0.5f; });
    cWaveSplicer splicer;
    analyse(splicer, buffer, rate, points);
    ASSERT_EQ(positions(splicer).size(), 3u);
    const float framesPerPoint = static_cast<float>(frames) / points;
    EXPECT_NEAR(splicer.getTransientHalfAmpPos(0), std::log(2.0) * tau, 2 * framesPerPoint);
    EXPECT_NEAR(splicer.getTransientHalfAmpPos(1), (third - second) * 0.5 / 0.3, 0.05 * (third - second));
    EXPECT_NEAR(std::exp(splicer.getTransientLengthMeasure(0)), std::log(2.0) * 0.05, 2 * framesPerPoint / rate);

    for (int index : {-1, 3, INT_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(splicer.getTransientHalfAmpPos(index), 0.0f);
        EXPECT_FLOAT_EQ(splicer.getTransientLengthMeasure(index), std::log(0.000001f));
    }
    const cWaveSplicer fresh;
    EXPECT_EQ(fresh.getTransientHalfAmpPos(0), 0.0f);
    EXPECT_FLOAT_EQ(fresh.getTransientLengthMeasure(0), std::log(0.000001f));
}

TEST(WaveSplicer, OverviewsHoldOnePointPerFrameSpan) {
    const int rate = 44100;
    std::vector<float> buffer(1000, 0.0f);
    for (size_t n = 0; n < buffer.size(); ++n) buffer[n] = (n % 2 ? -1.0f : 1.0f) * static_cast<float>(n / 100 + 1) / 10.0f;
    cWaveSplicer splicer;
    analyse(splicer, buffer, rate, 10);
    const std::vector<float>& peaks = splicer.getPeakOverview();
    ASSERT_EQ(peaks.size(), 10u);
    // A point closes one frame after its span (the countdown falls below 0), so a span's
    // peak carries the first frame of the next span.
    for (size_t p = 0; p + 1 < peaks.size(); ++p) EXPECT_FLOAT_EQ(peaks[p], static_cast<float>(p + 2) / 10.0f) << p;
    EXPECT_FLOAT_EQ(peaks.back(), 1.0f);
    EXPECT_EQ(splicer.getOnsetOverview().size(), 10u);
    for (float v : splicer.getOnsetOverview()) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }

    std::vector<float> empty;
    for (int points : {1, 50}) {
        SCOPED_TRACE(points);
        analyse(splicer, empty, rate, points);
        EXPECT_EQ(splicer.getPeakOverview(), std::vector<float>{0.0f});
        EXPECT_EQ(splicer.getOnsetOverview(), std::vector<float>{0.0f});
        EXPECT_TRUE(splicer.getHits().empty());
        EXPECT_EQ(splicer.getFrames(), 0);
    }
}

// Also at integer scale, where the level of the recording is that of the second channel.
TEST(WaveSplicer, TwoChannelsAreBothReadAndFurtherChannelsIgnored) {
    const int rate = 48000;
    for (const float gain : {1.0f, 32768.0f}) {
        SCOPED_TRACE(gain);
        std::vector<float> quiet(40000, 0.0f);
        std::vector<float> loud = synthesise({{9000, 0.7f * gain, Kind::noise}}, 40000, rate);
        cWaveSplicer splicer;
        float* pair[3] = {quiet.data(), loud.data(), nullptr};
        splicer.processAudio(pair, 3, rate, 40000, 50, 0.5f, 0.5f, 0.5f);
        ASSERT_EQ(splicer.getHits().size(), 1u);
        const hitpoint_s hit = splicer.getHits()[0];
        EXPECT_NEAR(hit.samplePos, 9000, rate / 1000);
        EXPECT_NEAR(hit.peakVal, 0.7f * gain, 0.07f * gain);  // peaks from both channels
        EXPECT_EQ(hit.fpEnergy, 0.0f);
        for (float b : hit.fingerPrint) EXPECT_EQ(b, 0.0f);  // the print from the first channel only
    }
}

TEST(WaveSplicer, NoNumbersAreSilenceAndAHugeSampleHidesNoLaterHit) {
    // Eight bursts; samples that are no finite numbers in the silence before them change
    // nothing, and inside a burst they lose no hit and leave every result finite. A huge
    // finite sample (no sound a recording holds) hides no hit either: the eight bursts are
    // found where they are. Runs alternate in sign, so that two of FLT_MAX overflow an
    // unlimited band filter.
    const int rate = 44100;
    const std::vector<Hit> bursts = eightBursts();
    const std::vector<float> clean = synthesise(bursts, 90000, rate);
    std::vector<float> cleanCopy = clean;
    cWaveSplicer reference;
    analyse(reference, cleanCopy, rate);
    ASSERT_EQ(reference.getHits().size(), 8u);
    const struct {
        const char* name;
        int from, count;
        float value;
        bool identical;  // to the clean analysis
    } kCases[] = {
        {"NaN in the silence", 2000, 1, NAN, true},
        {"Inf in the silence", 2000, 1, INFINITY, true},
        {"-Inf in the silence", 2000, 3, -INFINITY, true},
        {"NaN inside a burst", 24100, 1, NAN, false},
        {"Inf inside a burst", 34100, 200, INFINITY, false},
        {"3e38 in the silence", 2000, 1, 3e38f, false},
        {"FLT_MAX twice in the silence", 2000, 2, FLT_MAX, false},
        {"3e38 inside a burst", 44100, 1, 3e38f, false},
        {"FLT_MAX inside a burst", 54100, 4, FLT_MAX, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<float> buffer = clean;
        for (int k = 0; k < c.count; ++k) buffer[static_cast<size_t>(c.from + k)] = k % 2 == 0 ? c.value : -c.value;
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate);
        const auto& hits = splicer.getHits();
        ASSERT_EQ(hits.size(), 8u);
        for (const float v : splicer.getPeakOverview()) EXPECT_TRUE(std::isfinite(v));
        for (const float v : splicer.getOnsetOverview()) EXPECT_TRUE(std::isfinite(v));
        for (size_t i = 0; i < hits.size(); ++i) {
            EXPECT_NEAR(hits[i].samplePos, bursts[i].at, rate / 1000) << i;
            for (const float band : hits[i].fingerPrint) EXPECT_TRUE(std::isfinite(band)) << i;
            for (const float v : {hits[i].spectralCentroid, hits[i].fpEnergy, hits[i].transVal, hits[i].peakVal,
                                  splicer.getTransientHalfAmpPos(static_cast<int>(i))})
                EXPECT_TRUE(std::isfinite(v)) << i;
        }
        if (c.identical) {
            EXPECT_EQ(std::memcmp(hits.data(), reference.getHits().data(), hits.size() * sizeof(hitpoint_s)), 0);
            EXPECT_EQ(splicer.getPeakOverview(), reference.getPeakOverview());
            EXPECT_EQ(splicer.getOnsetOverview(), reference.getOnsetOverview());
        }
    }
}

// A float file may hold its samples at integer scale (peaks near 32768) or at any other gain up
// to the largest a float holds: the loop's hits stay where they are at full scale, with the
// same prints, and a huge sample among them (3e38, FLT_MAX) still hides none.
TEST(WaveSplicer, AnyGainFindsTheSameHits) {
    const int rate = 44100;
    std::vector<float> fullScale = synthesise(eightBursts(), 90000, rate);
    cWaveSplicer reference;
    analyse(reference, fullScale, rate);
    ASSERT_EQ(reference.getHits().size(), 8u);
    const struct {
        double gain;
        int from = 0, count = 0;  // a run of huge samples, alternating in sign
        float value = 0.0f;
    } kCases[] = {
        {1.5}, {100}, {32767 / 0.8}, {1e4}, {1e6}, {3e20}, {4e38},  // peaks 3.2e38
        {32767 / 0.8, 2000, 1, 3e38f}, {1e6, 2000, 2, FLT_MAX}, {1e4, 44100, 1, 3e38f}, {1e6, 54100, 4, FLT_MAX},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", " << c.count << " x " << c.value << " at " << c.from);
        std::vector<float> buffer = fullScale;
        for (float& sample : buffer) sample = static_cast<float>(sample * c.gain);
        for (int k = 0; k < c.count; ++k) buffer[static_cast<size_t>(c.from + k)] = k % 2 == 0 ? c.value : -c.value;
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate);
        const auto& hits = splicer.getHits();
        EXPECT_EQ(hits.size(), 8u);
        if (hits.size() != 8u) continue;
        for (size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE(i);
            const hitpoint_s& expected = reference.getHits()[i];
            EXPECT_NEAR(hits[i].samplePos, expected.samplePos, 3);
            if (c.count > 0) continue;  // a print may hold the huge sample
            for (size_t m = 0; m < std::size(expected.fingerPrint); ++m)
                EXPECT_NEAR(hits[i].fingerPrint[m], expected.fingerPrint[m], 0.01f) << m;
        }
    }
}

// A recording louder than full scale gives the hits it gives at full scale, whatever its level:
// bursts near the level gates come and go with no gain above full scale.
TEST(WaveSplicer, AnyLevelAboveFullScaleFindsTheHitsOfFullScale) {
    const int rate = 44100;
    const std::vector<float> loop = synthesise(tenLevels(), 110000, rate);
    std::vector<float> fullScale = atLevel(loop, 1.0);
    cWaveSplicer reference;
    analyse(reference, fullScale, rate);
    // The loop sees the fault: at full scale the gates keep hits that 6 dB less would lose.
    std::vector<float> halfScale = atLevel(loop, 0.5);
    cWaveSplicer quieter;
    analyse(quieter, halfScale, rate);
    ASSERT_GE(reference.getHits().size(), quieter.getHits().size() + 2);
    for (const double level : {1.01, 1.9, 2.1, 4.1, 1e6}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        std::vector<float> buffer = atLevel(loop, level);
        cWaveSplicer splicer;
        analyse(splicer, buffer, rate);
        const auto& hits = splicer.getHits();
        EXPECT_EQ(hits.size(), reference.getHits().size());
        if (hits.size() != reference.getHits().size()) continue;
        for (size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE(i);
            const hitpoint_s& expected = reference.getHits()[i];
            EXPECT_NEAR(hits[i].samplePos, expected.samplePos, 3);
            for (size_t m = 0; m < std::size(expected.fingerPrint); ++m)
                EXPECT_NEAR(hits[i].fingerPrint[m], expected.fingerPrint[m], 0.01f) << m;
        }
    }
}

// Bad rates, point counts, frame counts and channels are refused before anything changes;
// controls outside 0..1 are limited and not-a-number counts as 0.
TEST(WaveSplicer, BadArgumentsAreRefusedAndKeepThePreviousResults) {
    const int rate = 44100;
    std::vector<float> buffer = synthesise({{4410, 0.8f, Kind::noise}, {26460, 0.6f, Kind::tone}}, 60000, rate);
    cWaveSplicer splicer;
    analyse(splicer, buffer, rate, 20);
    const std::vector<int> before = positions(splicer);
    ASSERT_EQ(before.size(), 2u);
    const std::vector<float> peaks = splicer.getPeakOverview();

    float* channels[1] = {buffer.data()};
    float* missing[1] = {nullptr};
    const int frames = static_cast<int>(buffer.size());
    const struct {
        int rate, points, frames;
        float* const* channels;
        int channelCount;
        const char* error;
    } kCases[] = {
        {0, 20, frames, channels, 1, "cWaveSplicer: bad sample rate"},
        {-1, 20, frames, channels, 1, "cWaveSplicer: bad sample rate"},
        {768001, 20, frames, channels, 1, "cWaveSplicer: bad sample rate"},
        {INT_MIN, 20, frames, channels, 1, "cWaveSplicer: bad sample rate"},
        {rate, 0, frames, channels, 1, "cWaveSplicer: bad point count"},
        {rate, -5, frames, channels, 1, "cWaveSplicer: bad point count"},
        {rate, 1000001, frames, channels, 1, "cWaveSplicer: bad point count"},
        {rate, 20, -1, channels, 1, "cWaveSplicer: bad frame count"},
        {rate, 20, frames, nullptr, 1, "cWaveSplicer: bad channels"},
        {rate, 20, frames, missing, 1, "cWaveSplicer: bad channels"},
        {rate, 20, frames, channels, 0, "cWaveSplicer: bad channels"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        auto call = [&] { splicer.processAudio(c.channels, c.channelCount, c.rate, c.frames, c.points, 0.5f, 0.5f, 0.5f); };
        EXPECT_THROW(call(), std::invalid_argument);
        EXPECT_EQ(MarzelTest::errorOf(call), c.error);
        EXPECT_EQ(positions(splicer), before);
        EXPECT_EQ(splicer.getPeakOverview(), peaks);
        EXPECT_EQ(splicer.getSampleRate(), rate);
    }

    // Limited controls analyse as their limits.
    const struct {
        float corner, sensitivity, spacing;
        float asCorner, asSensitivity, asSpacing;
    } kControls[] = {{NAN, NAN, NAN, 0, 0, 0}, {2, 2, 2, 1, 1, 1}, {-3, -3, -3, 0, 0, 0}, {INFINITY, -INFINITY, NAN, 1, 0, 0}};
    for (const auto& c : kControls) {
        SCOPED_TRACE(testing::Message() << c.corner << " " << c.sensitivity << " " << c.spacing);
        analyse(splicer, buffer, rate, 20, c.asSensitivity, c.asSpacing, c.asCorner);
        const std::vector<hitpoint_s> limited = splicer.getHits();
        analyse(splicer, buffer, rate, 20, c.sensitivity, c.spacing, c.corner);
        ASSERT_EQ(splicer.getHits().size(), limited.size());
        EXPECT_EQ(std::memcmp(splicer.getHits().data(), limited.data(), limited.size() * sizeof(hitpoint_s)), 0);
    }

    // The extreme rates analyse without trouble.
    for (int extreme : {1, 768000}) {
        SCOPED_TRACE(extreme);
        std::vector<float> noisy = synthesise({{3000, 0.9f, Kind::noise}, {30000, 0.9f, Kind::noise}}, 50000, 44100);
        analyse(splicer, noisy, extreme, 1000000, 1.0f, 0.0f);
        EXPECT_LE(splicer.getPeakOverview().size(), noisy.size() + 1);  // at most one point per frame
        for (const hitpoint_s& h : splicer.getHits()) {
            EXPECT_TRUE(std::isfinite(h.fpEnergy));
            EXPECT_TRUE(std::isfinite(h.transVal));
            EXPECT_TRUE(std::isfinite(splicer.getTransientLengthMeasure(0)));
        }
    }
}

} // namespace
