// What the checks against other programs share: whether a program is on the PATH, a 16-bit
// one-channel WAV file of test samples, and aubio's onsets of such a file beside ours.
#pragma once

#include "SoxRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace TransientTest {

inline bool onPath(const std::string& iProgram) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + iProgram).c_str(), X_OK) == 0) return true;
    return false;
}

inline void putLE(std::ofstream& ioOut, uint32_t iValue, int iBytes) {
    for (int b = 0; b < iBytes; ++b) ioOut.put(static_cast<char>((iValue >> (8 * b)) & 0xFF));
}

// Writes iSamples as a 16-bit one-channel WAV file and turns them into what the file holds.
inline void writeWav16(const std::filesystem::path& iPath, std::vector<float>& ioSamples, int iRate) {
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

// The onset frames aubioonset (Debian package aubio-tools) finds in iWav, its files kept in
// iFolder. A hop of 128 frames (2.9 ms): the default of 256 quantises onsets to 5.8 ms steps.
inline std::vector<double> aubioOnsets(const std::filesystem::path& iWav, const std::filesystem::path& iFolder,
                                       int iRate) {
    const std::filesystem::path onsets = iFolder / "onsets.txt";
    EXPECT_EQ(MarzelTest::runTool("aubioonset", {"-i", iWav.string(), "-H", "128"}, onsets, iFolder / "aubio.log"), 0);
    std::vector<double> frames;
    std::ifstream in(onsets);
    for (double seconds; in >> seconds;) frames.push_back(seconds * iRate);
    return frames;
}

// Each of our onsets has one of aubio's within 10 ms; prints the three columns.
inline void expectNearAubio(const std::vector<int>& iKnown, const std::vector<double>& iOurs,
                            const std::vector<double>& iTheirs, int iRate) {
    ASSERT_FALSE(iTheirs.empty());
    std::ostringstream table;
    table << "  known    ours   aubio  (frames)\n";
    for (size_t i = 0; i < iOurs.size(); ++i) {
        double nearest = iTheirs[0];
        for (double t : iTheirs)
            if (std::fabs(t - iOurs[i]) < std::fabs(nearest - iOurs[i])) nearest = t;
        table << std::setw(7) << (i < iKnown.size() ? iKnown[i] : -1) << std::setw(8) << iOurs[i] << std::setw(8)
              << std::lround(nearest) << "\n";
        EXPECT_NEAR(nearest, iOurs[i], iRate / 100.0) << "hit " << i;
    }
    std::cout << table.str();
}

} // namespace TransientTest
