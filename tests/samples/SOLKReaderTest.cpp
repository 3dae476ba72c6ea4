// Parsing SOLK files, loading clusters from the sample and head files, and refusing
// malformed files before anything is allocated.
#include "BinaryReaders.h"
#include "SOLKSample.h"
#include "SOLKTestEncoder.h"
#include "SampleTestSupport.h"
#include "TestErrors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace MarzelTest;

namespace {

// Encodes repeatable noise, damages chosen header or table fields, and checks what the reader
// makes of the result. Construction parses the header and the cluster table, and cluster data is
// read later by LoadCluster. Tests of refusal compare the exception text, which tells which check
// fired; tests of loading count the random reads on the sample and head streams. The noise comes
// from a 32-bit generator whose upper 24 bits are scaled to between -iLevel and iLevel, so equal
// seeds give equal files.
std::vector<float> noise(size_t iFrames, uint32_t iSeed, float iLevel = 0.3f) {
    std::vector<float> out(iFrames);
    for (float& v : out) {
        iSeed = iSeed * 1664525u + 1013904223u;
        v = iLevel * (static_cast<float>(iSeed >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

// A null second stream means there is no head file. The clusters are still unloaded when this
// returns, so a test must call LoadCluster before it renders.
std::unique_ptr<cSOLKSample> parse(const cSOLKTestFile& iFile) {
    return std::make_unique<cSOLKSample>(memoryStream(iFile.sample), iFile.hasHead ? memoryStream(iFile.head) : nullptr);
}

// A table entry takes 16 bytes, with the level as a float at byte 4. Its bits are passed as an
// integer so that the patch helper can write them like the other header words.
void setRMS(cSOLKTestFile& ioFile, int iCluster, float iRMS) {
    patchSOLKInt32(ioFile, ioFile.tableOffset + 16 * iCluster + 4, std::bit_cast<int32_t>(iRMS));
}

TEST(SOLKReader, ReadsBothHeaderVariantsAndEitherOrder) {
    // 4097 is 2 * 2048 + 1, so the third cluster exists for a single frame. Rounding the count
    // down would lose it.
    const auto left = noise(4097, 1), right = noise(4097, 2);
    for (bool bigEndian : {true, false}) {
        for (bool tableFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << bigEndian << tableFirst);
            cSOLKTestOptions options;
            options.bigEndian = bigEndian, options.tableFirst = tableFirst, options.sampleRate = 44100.0f;
            const auto file = encodeSOLK(left, right, options);
            auto sample = parse(file);
            EXPECT_EQ(sample->GetFrameCount(), 4097);
            EXPECT_EQ(sample->GetClusterCount(), 3);
            EXPECT_FALSE(sample->IsMono());
            EXPECT_EQ(sample->GetSampleRate(), 44100.0f);
            EXPECT_EQ(sample->GetDataSize(), file.dataSize);
            EXPECT_EQ(sample->GetClusterTableOffset(), file.tableOffset);
            EXPECT_EQ(sample->GetDataOffset(), file.dataOffset);
            for (int c = 0; c < 3; ++c) {
                // Parsing has read the table but no cluster data.
                EXPECT_EQ(sample->GetCluster(c).state, kSOLKClusterNotRequested);
                EXPECT_EQ(sample->GetCluster(c).dataOffset, file.clusterOffsets[static_cast<size_t>(c)]);
                EXPECT_GT(sample->GetCluster(c).rms, 0.0f);
            }
        }
    }
}

TEST(SOLKReader, HeaderEdgeCases) {
    // no frames: no clusters and no table read, even with the table offset far outside
    cSOLKTestOptions littleEndian;
    littleEndian.bigEndian = false;
    auto empty = encodeSOLK({}, {}, littleEndian);
    // An offset of 2^30 would be refused if the table were looked up, so a successful parse shows
    // that the lookup is skipped.
    patchSOLKInt32(empty, solkTableOffsetOffset(false), 1 << 30);
    auto none = parse(empty);
    EXPECT_EQ(none->GetClusterCount(), 0);
    // The peak index is 0 even though there is no cluster 0, so callers must look at the cluster
    // count before using it.
    EXPECT_EQ(none->GetPeakCluster(), 0);

    // big-endian: a data offset equal to the table offset means no data
    auto same = encodeSOLK(std::vector<float>(10, 0.0f), {});
    patchSOLKInt32(same, solkDataOffsetOffset(true), same.tableOffset);
    EXPECT_EQ(parse(same)->GetDataSize(), 0);

    // big-endian, table first: the data size comes from the sample file even with a head file
    cSOLKTestOptions headed;
    headed.tableFirst = true, headed.headBytes = 400;
    const auto withHead = encodeSOLK(noise(3000, 3), {}, headed);
    // The data comes last in this layout and runs to the end of the sample file. Measuring the 400
    // byte head file instead would give a wrong size.
    EXPECT_EQ(parse(withHead)->GetDataSize(), static_cast<int32_t>(withHead.sample.size()) - withHead.dataOffset);
    EXPECT_TRUE(parse(withHead)->IsMono());

    // little-endian: found by the word at 256 whatever the first 256 bytes hold...
    cSOLKTestOptions little;
    little.bigEndian = false;
    auto anyPrefix = encodeSOLK(noise(100, 4), {}, little);
    for (int i = 0; i < 256; ++i) anyPrefix.sample[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    EXPECT_NO_THROW(parse(anyPrefix));
    // ...unless they begin with the big-endian magic
    anyPrefix.sample.replace(0, 4, "\x3A\x59\x20\xB2");
    // The big-endian magic at 0 takes precedence over the word at 256, so the filler bytes after
    // it are read as a header. Which check then refuses them is left open.
    EXPECT_NE(errorOf([&] { parse(anyPrefix); }), "(no error)");
    // the little-endian magic at 0 with anything else at 256
    auto misplaced = encodeSOLK(noise(100, 4), {}, little);
    misplaced.sample.replace(0, 4, "\xB3\x20\x59\x3A");
    // The explicit length is needed: as a C string the literal is empty, and replace would remove
    // four bytes instead of zeroing them.
    misplaced.sample.replace(256, 4, "\0\0\0\0", 4);
    EXPECT_EQ(errorOf([&] { parse(misplaced); }), "Invalid data format");
}

TEST(SOLKReader, ChannelCountsOtherThanOneOrTwoRaiseAPlainException) {
    for (int channels : {0, 3}) {
        auto file = encodeSOLK(noise(100, 5), {});
        patchSOLKInt32(file, solkChannelsOffset(true), channels);
        // A wrong channel count has no message of its own, unlike the range checks, which give an
        // "Invalid data format" text with a reason.
        EXPECT_EQ(errorOf([&] { parse(file); }), "std::exception");
    }
}

TEST(SOLKReader, PeakClusterAndLevels) {
    const auto left = noise(5 * 2048, 6);
    const struct {
        std::vector<float> rms;
        int peak;
        std::vector<float> stored;
    } kCases[] = {
        {{0.1f, 0.5f, 0.2f, 0.5f, 0.3f}, 1, {0.1f, 0.5f, 0.2f, 0.5f, 0.3f}},  // a tie keeps the earlier
        {{0, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}},
        {{std::nanf(""), 0.2f, -1.0f, std::numeric_limits<float>::infinity(), 0.1f}, 1, {0, 0.2f, 0, 0, 0.1f}},
    };
    for (const auto& c : kCases) {
        auto file = encodeSOLK(left, {});
        for (int i = 0; i < 5; ++i) setRMS(file, i, c.rms[static_cast<size_t>(i)]);
        auto sample = parse(file);
        EXPECT_EQ(sample->GetPeakCluster(), c.peak);
        // The approximate peak position is the first frame of the peak cluster, 2048 for cluster
        // 1.
        EXPECT_EQ(sample->GetApproxPeakOffset(), c.peak * 2048);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sample->GetCluster(i).rms, c.stored[static_cast<size_t>(i)]) << i;
        // Frame 6149 / 2048 is cluster 3.
        EXPECT_EQ(sample->GetApproxRMS(2048 * 3 + 5), c.stored[3]);
        // Frames outside the sample give 0. The negative one needs a check before the division,
        // because -1 / 2048 is 0 in C++ and would pick cluster 0. Frame 10240 is one past the
        // last.
        EXPECT_EQ(sample->GetApproxRMS(-1), 0.0f);
        EXPECT_EQ(sample->GetApproxRMS(5 * 2048), 0.0f);
    }
}

TEST(SOLKReader, ClustersLoadFromTheHeadFileWhenItHoldsThemWhole) {
    cSOLKTestOptions options;
    options.tableFirst = true;
    auto probe = encodeSOLK(noise(5 * 2048, 7), noise(5 * 2048, 8), options);
    // Cluster offsets count from the start of the data region, hence the sum. The first encoding
    // serves just to learn where cluster 4 begins; the second produces the same layout with a head
    // file cut there.
    options.headBytes = probe.dataOffset + probe.clusterOffsets[4];  // exactly up to the end of cluster 3
    const auto file = encodeSOLK(noise(5 * 2048, 7), noise(5 * 2048, 8), options);
    auto sampleStream = memoryStream(file.sample);
    auto headStream = memoryStream(file.head);
    cSOLKSample sample(sampleStream, headStream);
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(sample.LoadCluster(c));
    // One random read per cluster, and the reads of the constructor are not among them.
    EXPECT_EQ(headStream->randomReads(), 4);
    EXPECT_EQ(sampleStream->randomReads(), 0);
    // Cluster 4 begins exactly where the head file ends, so it has to come from the sample file.
    EXPECT_TRUE(sample.LoadCluster(4));
    EXPECT_EQ(sampleStream->randomReads(), 1);
    // LoadCluster returns true when it has read the cluster and false when there was nothing to
    // do.
    EXPECT_FALSE(sample.LoadCluster(4));  // resident: nothing is read again
    EXPECT_EQ(sampleStream->randomReads(), 1);
    EXPECT_EQ(sample.GetCluster(4).state, kSOLKClusterResident);

    // what was loaded decodes as a sample without a head file does
    auto plain = parse(encodeSOLK(noise(5 * 2048, 7), noise(5 * 2048, 8), options));
    std::vector<float> l1(2048), r1(2048), l2(2048), r2(2048);
    for (int c = 0; c < 5; ++c) {
        plain->LoadCluster(c);
        // 32 blocks of 64 frames are the whole cluster of 2048, so the output vectors are filled
        // completely.
        sample.RenderBlocks(c, 0, 32, l1.data(), r1.data());
        plain->RenderBlocks(c, 0, 32, l2.data(), r2.data());
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(r1, r2);
    }
}

TEST(SOLKReader, AFailedReadLeavesTheClusterToBeTriedAgain) {
    const auto file = encodeSOLK(noise(3000, 9), {});
    auto stream = memoryStream(file.sample);
    cSOLKSample sample(stream, nullptr);
    stream->failRandomReads(1);
    // The exception reaches the caller, and the state must go back to not requested on the way. If
    // it stayed in a loading state, the second LoadCluster below could not succeed.
    EXPECT_THROW(sample.LoadCluster(1), xTQEOFException);
    EXPECT_EQ(sample.GetCluster(1).state, kSOLKClusterNotRequested);
    EXPECT_TRUE(sample.LoadCluster(1));
    EXPECT_TRUE(sample.IsResident(1));
}

TEST(SOLKReader, MalformedFilesAreRefusedByTheirCheck) {
    const struct {
        eSOLKMalformation malformation;
        bool bigEndian;
        const char* error;
    } kCases[] = {
        {eSOLKMalformation::kFramesNegative, true, "Invalid data format (frame count outside 0 to 2^29)"},
        {eSOLKMalformation::kFramesHuge, false, "Invalid data format (frame count outside 0 to 2^29)"},
        {eSOLKMalformation::kRateZero, true, "Invalid data format (sample rate outside 1000 to 768000)"},
        {eSOLKMalformation::kRateNaN, false, "Invalid data format (sample rate outside 1000 to 768000)"},
        {eSOLKMalformation::kRateNegative, true, "Invalid data format (sample rate outside 1000 to 768000)"},
        {eSOLKMalformation::kTableBeyondFile, true, "Invalid data format (cluster table outside the header file)"},
        {eSOLKMalformation::kTableBeyondFile, false, "Invalid data format (cluster table outside the header file)"},
        {eSOLKMalformation::kOffsetsDescend, true, "Invalid data format (cluster offsets descend or pass the data size)"},
        {eSOLKMalformation::kFormat10, false, "Invalid data format (cluster format above 9)"},
        {eSOLKMalformation::kDataSizeNegative, false, "Invalid data format (data size negative or too large)"},
        {eSOLKMalformation::kDataSizeNegative, true, "Invalid data format (data size negative or too large)"},
        {eSOLKMalformation::kDataBeyondFile, false, "Invalid data format (data region beyond the end of the file)"},
        {eSOLKMalformation::kHeadTooShort, true, "Invalid data format (cluster table outside the header file)"},
        {eSOLKMalformation::kChannels3, false, "std::exception"},
    };
    // Three clusters give the table several offsets, which the descending case needs.
    const auto left = noise(3 * 2048, 10);
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.malformation) << " " << c.bigEndian);
        cSOLKTestOptions options;
        options.bigEndian = c.bigEndian;
        options.malformation = c.malformation;
        const auto file = encodeSOLK(left, left, options);
        EXPECT_EQ(errorOf([&] { parse(file); }), c.error);
    }

    // a cluster offset past the data size
    auto past = encodeSOLK(left, {});
    // The entry of cluster 2 starts at 32 and its data offset is at byte 8 of the entry. One byte
    // past the data size is the smallest value that must be refused.
    patchSOLKInt32(past, past.tableOffset + 16 * 2 + 8, past.dataSize + 1);
    EXPECT_EQ(errorOf([&] { parse(past); }), "Invalid data format (cluster offsets descend or pass the data size)");
    // a negative cluster offset keeps the plain exception
    auto negative = encodeSOLK(left, {});
    patchSOLKInt32(negative, negative.tableOffset + 8, -5);
    EXPECT_EQ(errorOf([&] { parse(negative); }), "std::exception");
    // a head file shorter than the header itself
    auto tiny = encodeSOLK(left, {});
    // The header is read from the head file when there is one, so a complete sample file does not
    // help.
    EXPECT_EQ(errorOf([&] { cSOLKSample(memoryStream(tiny.sample), memoryStream(tiny.sample.substr(0, 20))); }),
              "Invalid data format (header beyond the end of the file)");
    // a little-endian head file cut inside its header: short of the magic it is no SOLK file,
    // holding the magic it is cut short
    cSOLKTestOptions little;
    little.bigEndian = false;
    const auto whole = encodeSOLK(left, {}, little);
    const struct {
        size_t bytes;
        const char* error;
    } kCuts[] = {{259, "Invalid data format"},
                 {260, "Invalid data format (header beyond the end of the file)"},
                 {295, "Invalid data format (header beyond the end of the file)"}};
    for (const auto& c : kCuts) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(errorOf([&] { cSOLKSample(memoryStream(whole.sample), memoryStream(whole.sample.substr(0, c.bytes))); }),
                  c.error);
        std::string wrongMagic = whole.sample.substr(0, c.bytes);
        // Clearing the first magic byte must bring back the plain error at each length, so the
        // magic is tested before the header's length. At 259 bytes the prefix is already too short
        // to match and stays as it is.
        if (c.bytes >= 260) wrongMagic[256] = 0;
        EXPECT_EQ(errorOf([&] { cSOLKSample(memoryStream(whole.sample), memoryStream(wrongMagic)); }),
                  "Invalid data format");
    }
    // the largest frame count that is allowed still needs its whole table
    auto largest = encodeSOLK(left, {});
    // 2^29 frames pass the range check and need 2^18 clusters, a table of 16 * 2^18 bytes or 4
    // MiB. The small file can't hold it, so the table check has to refuse it.
    patchSOLKInt32(largest, solkFramesOffset(true), 1 << 29);
    EXPECT_EQ(errorOf([&] { parse(largest); }), "Invalid data format (cluster table outside the header file)");
}

TEST(SOLKReader, AShortLastClusterDecodesWithSilentBlocks) {
    cSOLKTestOptions options;
    options.shortLastCluster = true;
    // The second cluster has 130 frames, which reach into its blocks 0, 1 and 2.
    const auto left = noise(2048 + 130, 11, 0.5f);
    const auto file = encodeSOLK(left, {}, options);
    auto sample = parse(file);
    ASSERT_EQ(sample->GetClusterCount(), 2);
    sample->LoadCluster(0), sample->LoadCluster(1);
    // The fill value 7 would show up in a block that was skipped instead of silenced.
    std::vector<float> l(2048, 7.0f), r(2048, 7.0f);
    // The count includes the blocks without bytes, so a caller can't tell from it where the stored
    // data ends.
    EXPECT_EQ(sample->RenderBlocks(1, 0, 32, l.data(), r.data()), 32);
    // The coding is lossy, so the stored frames are compared with a tolerance. Frames 130 to 191
    // are the rest of block 2 and are not checked.
    for (int i = 0; i < 130; ++i) EXPECT_NEAR(l[static_cast<size_t>(i)], left[2048 + static_cast<size_t>(i)], 0.01f) << i;
    for (int i = 192; i < 2048; ++i) ASSERT_EQ(l[static_cast<size_t>(i)], 0.0f) << i;  // blocks 3.. have no bytes
}

} // namespace

namespace {

TEST(BigEndianReader, ReadsFourBytesMostSignificantFirstAndStopsAtTheEnd) {
    const uint8_t bytes[] = {0x3A, 0x59, 0x20, 0xB2, 0xFF, 0xFF, 0xFF, 0xFE, 0x01};
    int32_t value = 0;
    // The return value is the position after the four bytes, which lets calls be chained through a
    // header.
    EXPECT_EQ(ReadBigInt32(bytes, bytes + 9, value), bytes + 4);
    EXPECT_EQ(static_cast<uint32_t>(value), 0x3A5920B2u);
    EXPECT_EQ(ReadBigInt32(bytes + 4, bytes + 9, value), bytes + 8);
    EXPECT_EQ(value, -2);
    // Three bytes remain from position 6, one too few. The first call checks the message and the
    // second the exception's type.
    EXPECT_EQ(errorOf([&] { ReadBigInt32(bytes + 6, bytes + 9, value); }), "End of file error");
    EXPECT_THROW(ReadBigInt32(bytes + 6, bytes + 9, value), xEOFException);
}

} // namespace
