// The hit finder beside aubio's onset detector (Debian's aubio-tools): a synthesised loop
// written as a WAV file, analysed by both.
#include "WaveSplicer.h"

#include "SoxRun.h"
#include "TestFolders.h"
#include "WaveSplicerSignals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace WaveSplicerSignals;

bool onPath(const std::string& iProgram) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + iProgram).c_str(), X_OK) == 0) return true;
    return false;
}

void putLE(std::ofstream& ioOut, uint32_t iValue, int iBytes) {
    for (int b = 0; b < iBytes; ++b) ioOut.put(static_cast<char>((iValue >> (8 * b)) & 0xFF));
}

// Writes iSamples as a 16-bit one-channel WAV file and turns them into what the file holds.
void writeWav16(const std::filesystem::path& iPath, std::vector<float>& ioSamples, int iRate) {
    std::ofstream out(iPath, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(2 * ioSamples.size());
    out.write("RIFF", 4);
    putLE(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLE(out, 16, 4);
    putLE(out, 1, 2);  // integer PCM
    putLE(out, 1, 2);  // one channel
    putLE(out, static_cast<uint32_t>(iRate), 4);
    putLE(out, static_cast<uint32_t>(2 * iRate), 4);
    putLE(out, 2, 2);
    putLE(out, 16, 2);
    out.write("data", 4);
    putLE(out, dataBytes, 4);
    for (float& sample : ioSamples) {
        const long value = std::lround(std::max(-1.0f, std::min(1.0f, sample)) * 32767.0f);
        putLE(out, static_cast<uint32_t>(value), 2);
        sample = static_cast<float>(value) / 32767.0f;
    }
}

TEST(WaveSplicerOtherTool, HitsAgreeWithKnownOnsetsAndWithAubio) {
    const int rate = 44100;
    const int frames = 4 * rate;
    std::vector<Hit> known;
    for (int i = 0; i < 16; ++i) {
        const int at = 2000 + i * (rate / 4) + (i % 3) * 331;  // not on a regular grid
        const float gain = 0.4f + 0.5f * static_cast<float>((i * 7) % 5) / 4.0f;
        known.push_back({at, gain, i % 2 == 0 ? Kind::noise : Kind::tone});
    }
    std::vector<float> buffer = synthesise(known, frames, rate);
    MarzelTest::cScratchFolder folder("aubio");
    const std::filesystem::path wav = folder.path() / "loop.wav";
    writeWav16(wav, buffer, rate);

    cWaveSplicer splicer;
    float* channels[1] = {buffer.data()};
    splicer.processAudio(channels, 1, rate, frames, 200, 0.5f, 0.5f, 0.5f);
    const auto& hits = splicer.getHits();
    ASSERT_EQ(hits.size(), known.size());
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_NEAR(hits[i].samplePos, known[i].at, rate / 1000) << i;

    if (!onPath("aubioonset")) GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed";
    const std::filesystem::path onsets = folder.path() / "onsets.txt";
    // A hop of 128 frames (2.9 ms): the default of 256 quantises aubio's onsets to 5.8 ms steps.
    ASSERT_EQ(MarzelTest::runTool("aubioonset", {"-i", wav.string(), "-H", "128"}, onsets, folder.path() / "aubio.log"), 0);
    std::vector<double> theirs;
    std::ifstream in(onsets);
    for (double seconds; in >> seconds;) theirs.push_back(seconds * rate);
    ASSERT_FALSE(theirs.empty());

    std::ostringstream table;
    table << "  known    ours   aubio  (frames)\n";
    for (size_t i = 0; i < hits.size(); ++i) {
        double nearest = theirs[0];
        for (double t : theirs)
            if (std::fabs(t - hits[i].samplePos) < std::fabs(nearest - hits[i].samplePos)) nearest = t;
        table << std::setw(7) << known[i].at << std::setw(8) << hits[i].samplePos << std::setw(8) << std::lround(nearest)
              << "\n";
        EXPECT_NEAR(nearest, hits[i].samplePos, rate / 100.0) << "hit " << i;
    }
    std::cout << table.str();
}

} // namespace
