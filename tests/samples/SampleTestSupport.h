// Helpers of the sample tests: the in-memory stream (MemorySampleStream.h), sox (from
// SoxRun.h), float WAV files, and a block-reading supplier over a parsed SOLK file that
// reads as the streaming supplier does (whole 64-frame blocks from aligned frames).
#pragma once

#include "AERawSample.h"
#include "MemorySampleStream.h"
#include "SOLKSample.h"
#include "SoxRun.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

inline std::shared_ptr<cMemorySampleStream> memoryStream(const std::string& iBytes) {
    return std::make_shared<cMemorySampleStream>(iBytes);
}

inline std::string readFileBytes(const std::filesystem::path& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 32-bit float WAV file; mono when iRight is empty.
inline void writeFloatWav(const std::filesystem::path& iPath, const std::vector<float>& iLeft,
                          const std::vector<float>& iRight, int iRate) {
    const int channels = iRight.empty() ? 1 : 2;
    const uint32_t dataBytes = static_cast<uint32_t>(iLeft.size() * channels * 4);
    std::string out;
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto put16 = [&](uint16_t v) { out.push_back(static_cast<char>(v & 0xFF)); out.push_back(static_cast<char>(v >> 8)); };
    out += "RIFF"; put32(36 + dataBytes); out += "WAVEfmt "; put32(16);
    put16(3); put16(static_cast<uint16_t>(channels)); put32(static_cast<uint32_t>(iRate));
    put32(static_cast<uint32_t>(iRate * channels * 4)); put16(static_cast<uint16_t>(channels * 4)); put16(32);
    out += "data"; put32(dataBytes);
    for (size_t i = 0; i < iLeft.size(); ++i) {
        for (int c = 0; c < channels; ++c) {
            uint32_t bits = 0;
            const float v = c == 0 ? iLeft[i] : iRight[i];
            std::memcpy(&bits, &v, 4);
            put32(bits);
        }
    }
    std::ofstream(iPath, std::ios::binary) << out;
}

// Parses a parsed SOLK file with every cluster loaded and reads it in whole blocks: a read
// starts at the block holding the first frame (callers pass aligned frames), decodes count /
// 64 blocks straight into the buffers or, for fewer than 64 frames, one block of which count
// frames are copied, and never crosses a cluster's end.
class cSOLKTestSupplier final : public iAESampleDataSupplier {
public:
    explicit cSOLKTestSupplier(std::unique_ptr<cSOLKSample> iSample, std::string iName = "solk")
        : fSample(std::move(iSample)), fName(std::move(iName)) {
        for (int c = 0; c < fSample->GetClusterCount(); ++c) fSample->LoadCluster(c);
    }
    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fSample->IsMono(); }
    int GetFrameCount() const override { return fSample->GetFrameCount(); }
    float GetSampleRate() const override { return fSample->GetSampleRate(); }
    int Align(int iFrame) const override { return iFrame - (iFrame % 64 + 64) % 64; }
    bool IsInMemory(int, int) const override { return true; }
    void Touch(eAELoadPriority, int, int) override {}
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override {
        if (iFirst >= GetFrameCount()) {
            std::fill(oLeft, oLeft + iCount, 0.0f);
            std::fill(oRight, oRight + iCount, 0.0f);
            return iCount;
        }
        int zeros = 0;
        if (iFirst < 0) {
            zeros = std::min(-iFirst, iCount);
            std::fill(oLeft, oLeft + zeros, 0.0f);
            std::fill(oRight, oRight + zeros, 0.0f);
            oLeft += zeros, oRight += zeros, iFirst += zeros, iCount -= zeros;
            if (iCount == 0) return zeros;
        }
        if (iCount <= 0) return 0;
        const int block = iFirst / 64, cluster = block / 32, inCluster = block - 32 * cluster;
        if (iCount >= 64) return zeros + 64 * fSample->RenderBlocks(cluster, inCluster, iCount / 64, oLeft, oRight);
        float left[64], right[64];
        fSample->RenderBlocks(cluster, inCluster, 1, left, right);
        std::copy(left, left + iCount, oLeft);
        std::copy(right, right + iCount, oRight);
        return zeros + iCount;
    }
    float GetApproxRMS(int iFrame) const override { return fSample->GetApproxRMS(iFrame); }
    int GetApproxPeakOffset() const override { return fSample->GetApproxPeakOffset(); }
    void UpdateUsageCount(int) override {}
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

    cSOLKSample& sample() { return *fSample; }

private:
    std::unique_ptr<cSOLKSample> fSample;
    std::string fName;
};

} // namespace MarzelTest
