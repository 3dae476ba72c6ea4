// Audio files as bytes, for fixtures: WAV with 16-bit integer or 32-bit float samples and
// AIFF with 16-bit samples, of interleaved samples at any rate and channel count. A 16-bit
// file holds round(x × 32768), limited to the 16-bit range, which the decoders read back as
// that integer / 32768 exactly. Threads: any.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace MarzelTest {

enum class eSampleFormat { kInt16, kFloat32 };

namespace AudioFileBytesDetail {

inline std::string littleEndian(uint32_t iValue, int iBytes) {
    std::string bytes;
    for (int b = 0; b < iBytes; ++b) bytes += char((iValue >> (8 * b)) & 0xFF);
    return bytes;
}
inline std::string bigEndian(uint32_t iValue, int iBytes) {
    std::string bytes = littleEndian(iValue, iBytes);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}
inline uint32_t int16Of(float iSample) {
    const long value = std::lround(std::clamp(double(iSample) * 32768.0, -32768.0, 32767.0));
    return uint32_t(value) & 0xFFFFu;
}
// An integer rate as the 80-bit extended float of an AIFF "COMM" chunk.
inline std::string extended80(uint32_t iRate) {
    if (iRate == 0) return std::string(10, '\0');
    int exponent = 31;
    while ((iRate >> exponent) == 0) --exponent;
    const uint64_t mantissa = uint64_t(iRate) << (63 - exponent);
    return bigEndian(uint32_t(16383 + exponent), 2) + bigEndian(uint32_t(mantissa >> 32), 4) +
           bigEndian(uint32_t(mantissa), 4);
}

} // namespace AudioFileBytesDetail

// A RIFF WAVE file ("fmt " format 1 for 16-bit, 3 for float).
inline std::string wavFileBytes(int iChannels, const std::vector<float>& iSamples, uint32_t iRate,
                                eSampleFormat iFormat = eSampleFormat::kFloat32) {
    using namespace AudioFileBytesDetail;
    const bool isFloat = iFormat == eSampleFormat::kFloat32;
    const uint32_t width = isFloat ? 4 : 2;
    std::string data;
    for (float sample : iSamples) {
        uint32_t bits = 0;
        if (isFloat)
            std::memcpy(&bits, &sample, 4);
        else
            bits = int16Of(sample);
        data += littleEndian(bits, int(width));
    }
    const uint32_t align = uint32_t(iChannels) * width;
    const std::string chunks = "fmt " + littleEndian(16, 4) + littleEndian(isFloat ? 3 : 1, 2) +
                               littleEndian(uint32_t(iChannels), 2) + littleEndian(iRate, 4) +
                               littleEndian(iRate * align, 4) + littleEndian(align, 2) + littleEndian(8 * width, 2) +
                               "data" + littleEndian(uint32_t(data.size()), 4) + data;
    return "RIFF" + littleEndian(uint32_t(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// A FORM AIFF file of 16-bit samples.
inline std::string aiffFileBytes(int iChannels, const std::vector<float>& iSamples, uint32_t iRate) {
    using namespace AudioFileBytesDetail;
    std::string data;
    for (float sample : iSamples) data += bigEndian(int16Of(sample), 2);
    const uint32_t frames = iChannels > 0 ? uint32_t(iSamples.size() / size_t(iChannels)) : 0;
    const std::string comm = "COMM" + bigEndian(18, 4) + bigEndian(uint32_t(iChannels), 2) + bigEndian(frames, 4) +
                             bigEndian(16, 2) + extended80(iRate);
    const std::string ssnd = "SSND" + bigEndian(uint32_t(8 + data.size()), 4) + std::string(8, '\0') + data;
    const std::string body = "AIFF" + comm + ssnd;
    return "FORM" + bigEndian(uint32_t(body.size()), 4) + body;
}

} // namespace MarzelTest
