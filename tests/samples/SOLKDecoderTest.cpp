// SOLK block decoding: the vector decoder against the scalar reference, the worked example,
// strides, gains and deltas at their ends, and RenderBlocks' counts.
#include "SOLKBlockDecoder.h"
#include "SOLKSample.h"
#include "SOLKTestEncoder.h"
#include "AllocationChecker.h"
#include "SampleTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

using namespace MarzelTest;

namespace {

// Feeds hand-made blocks and random codes to the decoder and compares the floats exactly. Blocks
// are spelled as hex text, spliced into a real encoded file in place of its data, loaded as
// cluster 0 and rendered through RenderBlocks. Other tests call the block decoders directly with
// codes, gains and deltas, and compare both the samples and the returned end pointer. The hex
// parser skips spaces between pairs of digits and stops at a lone last digit.
std::string hexBytes(const char* iHex) {
    std::string out;
    for (const char* p = iHex; p[0] && p[1];) {
        if (*p == ' ') { ++p; continue; }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// A one-cluster file holding iBlocks (headers and codes) with the given formats.
std::unique_ptr<cSOLKSample> oneCluster(int iFormatA, int iFormatB, const std::string& iBlocks) {
    // 2048 frames make exactly one cluster, so the table is a single 16 byte entry. It must be
    // copied out before file.sample is rebuilt, because bytes refers to that same string.
    auto file = encodeSOLK(std::vector<float>(2048, 0.0f), {});
    std::string& bytes = file.sample;
    // replace the data region (header, data, table) by the given blocks
    std::string table = bytes.substr(static_cast<size_t>(file.tableOffset), 16);
    // Bytes 12 and 13 of a table entry hold the formats of channels A and B.
    table[12] = static_cast<char>(iFormatA);
    table[13] = static_cast<char>(iFormatB);
    file.sample = bytes.substr(0, 32) + iBlocks + table;
    file.tableOffset = 32 + static_cast<int32_t>(iBlocks.size());
    // The table now follows the new blocks, so the header must point to its new place. In this
    // layout the offset also bounds the data region.
    patchSOLKInt32(file, solkTableOffsetOffset(true), file.tableOffset);
    auto sample = std::make_unique<cSOLKSample>(memoryStream(file.sample), nullptr);
    // The tests render straight away, so the cluster has to be resident when the sample is
    // returned.
    sample->LoadCluster(0);
    return sample;
}

// Builds one 84 byte block. The header gives A gain index 30 and delta index 255, and B gain index
// 40 and delta index 0. Sixteen groups of 5 bytes follow, 2 for A's four 4-bit codes and 3 for B's
// four 6-bit codes. The first group has A codes 8, 15, 7, 0 and B codes 32, 63, 0, 31; the other
// fifteen repeat 8 and 32.
std::string workedExampleBlock() {
    std::string block = hexBytes("1E FF 28 00 8F 70 83 F0 1F");
    for (int k = 1; k < 16; ++k) block += hexBytes("88 88 82 08 20");
    return block;
}

TEST(SOLKDecoder, WorkedExampleDecodesBitForBit) {
    const std::string block = workedExampleBlock();
    auto sample = oneCluster(4, 2, block + block);
    float left[128], right[128];
    EXPECT_EQ(sample->RenderBlocks(0, 0, 2, left, right), 2);
    // Left is A + B and right is A - B. Format 4 is a running sum that starts at the delta, 1:
    // code 8 adds (8 - 7.5) / 16, giving 1.03125, and code 15 then adds 0.46875, giving 1.5. B is
    // direct: code 32 gives 0.5 * (32 - 31.5) / 64 = 0.00390625, so the first left sample is
    // 1.03515625.
    const float kLeft[] = {1.03515625f, 1.74609375f, 1.22265625f, 0.99609375f, 1.03515625f, 1.06640625f};
    const float kRight[] = {1.02734375f, 1.25390625f, 1.71484375f, 1.00390625f, 1.02734375f, 1.05859375f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(left[i], kLeft[i]) << i;
        EXPECT_EQ(right[i], kRight[i]) << i;
        EXPECT_EQ(left[64 + i], kLeft[i]) << i;  // blocks are independent
    }
    // After four samples A is 1.0. Sixty more codes of 8 add 60 * 0.03125 = 1.875, and B adds or
    // subtracts 0.00390625.
    EXPECT_EQ(left[63], 2.87890625f);
    EXPECT_EQ(right[63], 2.87109375f);

    // The block decoders take the codes alone, so the 4 header bytes are skipped and the gains and
    // deltas they stand for are passed as arguments.
    const auto* codes = reinterpret_cast<const uint8_t*>(block.data()) + 4;
    const float gainA = cSOLKSample::gGainConstants[30] * cSOLKSample::kMaxResiduals[4];
    const float gainB = cSOLKSample::gGainConstants[40] * cSOLKSample::kMaxResiduals[2];
    EXPECT_EQ(gainA, 0.0625f);
    EXPECT_EQ(gainB, 0.0078125f);
    EXPECT_EQ(DecompressStereoBlockA(codes, 4, 2, gainA, gainB, 1.0f, 0.0f, left, right), codes + 80);
    EXPECT_EQ(DecompressStereoBlockScalar(codes, 4, 2, gainA, gainB, 1.0f, 0.0f, left, right), codes + 80);
}

TEST(SOLKDecoder, TablesHoldTheirDocumentedValues) {
    // No sample has been constructed in this test, so the tables are filled explicitly before they
    // are read.
    cSOLKSample::InitializeTables();
    EXPECT_TRUE(cSOLKSample::gInitialized);
    EXPECT_EQ(cSOLKSample::gGainConstants[0], 8.0f);
    // The gain entries checked here fit 2^((30 - i) / 10): ten steps halve the gain.
    EXPECT_EQ(cSOLKSample::gGainConstants[30], 1.0f);
    EXPECT_EQ(cSOLKSample::gGainConstants[40], 0.5f);
    EXPECT_FLOAT_EQ(cSOLKSample::gGainConstants[255], std::pow(2.0f, -22.5f));
    EXPECT_EQ(cSOLKSample::gDeltaConstants[0], 0.0f);
    EXPECT_EQ(cSOLKSample::gDeltaConstants[1], -1.0f);
    // The positive delta entries fit 2^((i - 128) / 7.9375 - 16), which reaches 1 at 255 because
    // 127 / 7.9375 is 16. The negative ones mirror them from 127 down to 1, and index 0 is a true
    // zero.
    EXPECT_EQ(cSOLKSample::gDeltaConstants[128], std::ldexp(1.0f, -16));
    EXPECT_EQ(cSOLKSample::gDeltaConstants[255], 1.0f);
    EXPECT_EQ(cSOLKSample::gDeltaConstants[127], static_cast<float>(-std::pow(2.0, 1 / 7.9375 - 16)));
}

TEST(SOLKDecoder, EveryFormatPairMatchesTheScalarReference) {
    // The fixed seed makes a failing pair and trial come up again on the next run.
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    // The widest pair uses 8 bytes in each of 16 groups. The 16 extra bytes keep a vector load
    // that starts in the last group inside the array.
    uint8_t codes[16 * 8 + 16];
    alignas(16) float vectorLeft[64], vectorRight[64];
    float scalarLeft[64], scalarRight[64];
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int trial = 0; trial < 20; ++trial) {
                for (uint8_t& c : codes) c = static_cast<uint8_t>(byte(random));
                // The exponent runs from -10 to 9; a random byte of 255 gives 255 % 20 - 10 = 5, a
                // factor of 32. Format 0 has no codes, so its gain and delta are 0.
                const float gainA = a ? cSOLKSample::kMaxResiduals[a] * std::ldexp(1.0f, byte(random) % 20 - 10) : 0;
                const float gainB = b ? cSOLKSample::kMaxResiduals[b] * std::ldexp(1.0f, byte(random) % 20 - 10) : 0;
                const float deltaA = a ? level(random) : 0, deltaB = b ? level(random) : 0;
                const uint8_t* endVector = DecompressStereoBlockA(codes, a, b, gainA, gainB, deltaA, deltaB, vectorLeft, vectorRight);
                const uint8_t* endScalar = DecompressStereoBlockScalar(codes, a, b, gainA, gainB, deltaA, deltaB, scalarLeft, scalarRight);
                ASSERT_EQ(endVector, endScalar);
                ASSERT_EQ(endVector - codes, 16 * (SOLKGroupBytes(a) + SOLKGroupBytes(b)));
                // Comparing bytes is stricter than comparing floats: 0 and -0 differ, so the
                // vector code must round and order its operations as the scalar code does.
                ASSERT_EQ(std::memcmp(vectorLeft, scalarLeft, sizeof scalarLeft), 0) << a << "," << b;
                ASSERT_EQ(std::memcmp(vectorRight, scalarRight, sizeof scalarRight), 0) << a << "," << b;
            }
        }
    }
}

TEST(SOLKDecoder, StridesAndChannelLayouts) {
    const struct {
        // A channel with a format above 0 costs 2 header bytes plus 16 groups. Formats 4 and 2
        // give 2 + 2 + 16 * (2 + 3) = 84, and a pair of zeros takes nothing.
        int a, b, stride;
    } kCases[] = {{0, 0, 0}, {1, 0, 34}, {0, 3, 66}, {3, 3, 132}, {6, 9, 132}, {4, 2, 84}, {8, 7, 84}};
    for (const auto& c : kCases) EXPECT_EQ(SOLKBlockStride(c.a, c.b), c.stride) << c.a << "," << c.b;

    // format A 1 alone: left and right identical
    std::string block = hexBytes("00 00");
    // The high half of a byte is the earlier code, so the first byte, F0, holds codes 15 and 0.
    for (int i = 0; i < 32; ++i) block.push_back(static_cast<char>(0xF0 + i % 16));
    auto mono = oneCluster(1, 0, block);
    float left[64], right[64];
    mono->RenderBlocks(0, 0, 1, left, right);
    EXPECT_EQ(std::memcmp(left, right, sizeof left), 0);
    // gain index 0, delta index 0, direct: code 15 is 7.5 × 8/16
    EXPECT_EQ(left[0], 3.75f);
    EXPECT_EQ(left[1], -3.75f);  // code 0

    // format B 3 alone: left is B, right is -B; delta 255 adds 1, delta 1 adds -1
    for (const auto& [deltaIndex, delta] : {std::pair{0, 0.0f}, {255, 1.0f}, {1, -1.0f}}) {
        // With format A at 0 the block begins directly with B's two header bytes. Gain index 30 is
        // a factor of 1, which leaves only the 1/256 scale of format 3 in the expected value.
        std::string side = std::string(1, '\x1E') + std::string(1, static_cast<char>(deltaIndex));
        for (int i = 0; i < 64; ++i) side.push_back(static_cast<char>(i * 4));
        auto difference = oneCluster(0, 3, side);
        difference->RenderBlocks(0, 0, 1, left, right);
        for (int i = 0; i < 64; ++i) {
            const float b = (static_cast<float>(i * 4) - 127.5f) * (1.0f / 256) + delta;
            ASSERT_EQ(left[i], b) << i;
            ASSERT_EQ(right[i], -b) << i;
        }
    }
}

TEST(SOLKDecoder, RenderBlocksStopsAtTheClusterEnd) {
    const std::string block = workedExampleBlock();
    std::string blocks;
    for (int i = 0; i < 32; ++i) blocks += block;
    auto sample = oneCluster(4, 2, blocks);
    std::vector<float> left(640, -1.0f), right(640, -1.0f);
    {
        cFailOnAllocation guard;
        // Blocks 28 to 31 are the last of the cluster's 32, so ten requested blocks yield 4. The
        // guard covers just this call, which must not touch the heap.
        EXPECT_EQ(sample->RenderBlocks(0, 28, 10, left.data(), right.data()), 4);
    }
    EXPECT_EQ(left[255], 2.87890625f);
    EXPECT_EQ(left[256], -1.0f);  // nothing past the 4 blocks

    // both formats 0: silence, and no bytes
    auto silent = oneCluster(0, 0, "");
    // The old contents must be overwritten with zeros, since a silent block has no codes to
    // decode.
    std::fill(left.begin(), left.end(), 5.0f);
    EXPECT_EQ(silent->RenderBlocks(0, 0, 2, left.data(), right.data()), 2);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(left[static_cast<size_t>(i)], 0.0f);
    EXPECT_EQ(left[128], 5.0f);
}

} // namespace
