// A SOLK writer for tests, fuzz seeds and benchmarks (the engine only reads SOLK). Writes both
// header variants, the table before or after the data, an optional ".pre" head file, any of
// the ten formats per cluster and channel, full or short last clusters, and malformed files
// on request. Quantisation runs in a closed loop over the decoder's own reconstruction, so
// errors do not build up through the running sums.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace MarzelTest {

enum class eSOLKMalformation {
    kNone,
    kChannels3,
    kFramesNegative,     // -1
    kFramesHuge,         // 2^31 - 1
    kRateZero,
    kRateNaN,
    kRateNegative,       // -48000
    kTableBeyondFile,
    kOffsetsDescend,     // needs two clusters
    kFormat10,
    kDataSizeNegative,
    kDataBeyondFile,     // little-endian only (a big-endian size is derived)
    kHeadTooShort,       // a head file one byte short of header and table
};

struct cSOLKTestOptions {
    bool bigEndian = true;
    bool tableFirst = false;      // cluster table before the data region
    int headBytes = -1;           // 0 or more: also write a head file of that many leading bytes
    float sampleRate = 48000.0f;
    bool shortLastCluster = false;  // the last cluster holds only the blocks its frames need
    // Format of (cluster, channel 0 = A or 1 = B); empty: 0 for a silent channel, else the
    // best of the 8-bit formats 3, 6 and 9.
    std::function<int(int, int)> format;
    eSOLKMalformation malformation = eSOLKMalformation::kNone;
};

struct cSOLKTestFile {
    std::string sample;
    std::string head;
    bool hasHead = false;
    bool bigEndian = true;
    int32_t tableOffset = 0;
    int32_t dataOffset = 0;
    int32_t dataSize = 0;
    std::vector<int32_t> clusterOffsets;
};

// Mono when iRight is empty. Frames beyond the input (in a full last cluster) are silence.
cSOLKTestFile encodeSOLK(const std::vector<float>& iLeft, const std::vector<float>& iRight,
                         const cSOLKTestOptions& iOptions = {});

// Writes a 32-bit value in the file's byte order into the sample file (and into the head
// file where it reaches that far).
void patchSOLKInt32(cSOLKTestFile& ioFile, int64_t iOffset, int32_t iValue);
// Offsets of the header fields of either variant.
int solkChannelsOffset(bool iBigEndian);
int solkFramesOffset(bool iBigEndian);
int solkRateOffset(bool iBigEndian);
int solkTableOffsetOffset(bool iBigEndian);
int solkDataOffsetOffset(bool iBigEndian);
int solkDataSizeOffset();  // little-endian only

// Packs the code groups of one block (without headers), channel A then B in each group.
std::string packSOLKBlockCodes(int iFormatA, const int* iCodesA, int iFormatB, const int* iCodesB);

} // namespace MarzelTest
