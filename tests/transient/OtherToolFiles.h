// What the checks against other programs share: whether a program is on the PATH, and a
// 16-bit one-channel WAV file of test samples.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

} // namespace TransientTest
