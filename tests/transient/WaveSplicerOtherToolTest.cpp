// The hit finder beside aubio's onset detector (Debian's aubio-tools): a synthesised loop
// written as a WAV file, analysed by both.
#include "WaveSplicer.h"

#include "OtherToolFiles.h"
#include "TestFolders.h"
#include "WaveSplicerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace WaveSplicerSignals;
using TransientTest::onPath;
using TransientTest::writeWav16;

TEST(WaveSplicerOtherTool, HitsAgreeWithKnownOnsetsAndWithAubio) {
    const int rate = 44100;
    const int frames = 4 * rate;
    std::vector<Hit> known;
    for (int i = 0; i < 16; ++i) {
        // Adds 0, 331 or 662 samples to a quarter-second step, so onsets 0 to 3 fall at 2000,
        // 13356, 24712 and 35075, with gaps of 11356 or 10363. The last, at 167375, still starts
        // inside the 176400 frames.
        const int at = 2000 + i * (rate / 4) + (i % 3) * 331;  // not on a regular grid
        // Gains cycle through five levels from 0.4 to 0.9; i = 1 gives 7 % 5 = 2, hence 0.65.
        const float gain = 0.4f + 0.5f * static_cast<float>((i * 7) % 5) / 4.0f;
        known.push_back({at, gain, i % 2 == 0 ? Kind::noise : Kind::tone});
    }
    std::vector<float> buffer = synthesise(known, frames, rate);
    MarzelTest::cScratchFolder folder("aubio");
    const std::filesystem::path wav = folder.path() / "loop.wav";
    // Written before the splicer gets a pointer to the buffer, so aubio reads the samples as
    // synthesised.
    writeWav16(wav, buffer, rate);

    cWaveSplicer splicer;
    float* channels[1] = {buffer.data()};
    splicer.processAudio(channels, 1, rate, frames, 200, 0.5f, 0.5f, 0.5f);
    const auto& hits = splicer.getHits();
    // Must stop the test on a mismatch, because the loops below index known by hit number.
    ASSERT_EQ(hits.size(), known.size());
    // Integer division allows 44 samples, about 1 ms, either way.
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_NEAR(hits[i].samplePos, known[i].at, rate / 1000) << i;

    // Skipping only here keeps the checks against the known onsets running without aubio.
    if (!onPath("aubioonset")) GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed";
    std::vector<int> knownFrames;
    std::vector<double> ours;
    for (size_t i = 0; i < hits.size(); ++i) {
        knownFrames.push_back(known[i].at);
        ours.push_back(hits[i].samplePos);
    }
    TransientTest::expectNearAubio(knownFrames, ours, TransientTest::aubioOnsets(wav, folder.path(), rate), rate);
}

} // namespace
