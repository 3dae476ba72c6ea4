/*
 * Encodes float signals into a complete SOLK file in memory, in either byte order, and can then
 * damage chosen fields of it. encodeSOLK cuts the signal into clusters, turns stereo into half sum
 * and half difference, and picks a format per cluster and channel. Each 64-frame block is then
 * quantised against its own reconstruction, and its codes are packed behind its gain and delta
 * indices. Header, cluster table and data are joined last, because the offsets depend on the
 * finished sizes. Malformations are patched into the finished file and into its separate head
 * copy, so that both tell the same story.
 */
#include "SOLKTestEncoder.h"

#include "SOLKBlockDecoder.h"
#include "SOLKSample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace MarzelTest {

namespace {

// One channel's 64 frames after coding. The codes run from 0 to the largest value the format's
// bits hold, ready for packSOLKBlockCodes; the error is what encodeSOLK sums to compare formats.
struct cChannelBlock {
    uint8_t gainIndex = 0;
    uint8_t deltaIndex = 0;
    int codes[64] = {};
    double error = 0;  // squared error of the reconstruction
};

// The quantiser step: neighbouring codes of a block reconstruct to residuals this far apart.
float gainOf(int iFormat, int iIndex) {
    return cSOLKSample::gGainConstants[iIndex] * cSOLKSample::kMaxResiduals[iFormat];
}

int nearestDelta(double iTarget) {
    int best = 0;
    // The strict comparison keeps the lowest index on a tie. All 256 indices fit the single byte
    // stored per block.
    for (int i = 1; i < 256; ++i)
        if (std::fabs(cSOLKSample::gDeltaConstants[i] - iTarget) < std::fabs(cSOLKSample::gDeltaConstants[best] - iTarget))
            best = i;
    return best;
}

// Quantises x in a closed loop with the given gain; false when a code had to be clipped.
bool quantise(const float* iX, int iFormat, int iGainIndex, int iDeltaIndex, cChannelBlock& oBlock) {
    const float g = gainOf(iFormat, iGainIndex);
    const float d = cSOLKSample::gDeltaConstants[iDeltaIndex];
    const float centre = SOLKCodeCentre(iFormat);
    const int maxCode = (1 << SOLKCodeBits(iFormat)) - 1;
    const int predictor = SOLKPredictor(iFormat);
    bool clipped = false;
    // Both running predictors start from the delta, so the first residual is taken against it and
    // not against the block before; each block decodes on its own.
    float sum = d, slope = 0.0f;
    oBlock.error = 0;
    for (int i = 0; i < 64; ++i) {
        // The residual is taken against the reconstructed sum and slope, not the input's previous
        // frames. Each step thus corrects the rounding of the one before, and errors do not pile
        // up over the block.
        double wanted = predictor == 0 ? iX[i] - d : predictor == 1 ? iX[i] - sum : iX[i] - sum - slope;
        // Rounds to the nearest code. With gain 0.1 and centre 4, a wanted residual of 0.26 gives
        // floor(2.6 + 4 + 0.5) = 7, which reconstructs to (7 - 4) * 0.1 = 0.3.
        double code = std::floor(wanted / g + centre + 0.5);
        // Clipping is only noted. Coding goes on with the clamped code, so oBlock is complete even
        // when the result is false.
        if (code < 0 || code > maxCode) clipped = true;
        const int c = static_cast<int>(std::clamp(code, 0.0, static_cast<double>(maxCode)));
        oBlock.codes[i] = c;
        const float r = (static_cast<float>(c) - centre) * g;
        float x = 0;
        if (predictor == 0) {
            x = r + d;
        } else if (predictor == 1) {
            x = sum = sum + r;
        } else {
            // The residual changes the slope and the new slope moves the sum, so the frame becomes
            // sum + slope + r, matching how wanted was formed above. The slope must be updated
            // first.
            slope = slope + r;
            x = sum = sum + slope;
        }
        oBlock.error += (static_cast<double>(x) - iX[i]) * (static_cast<double>(x) - iX[i]);
    }
    oBlock.gainIndex = static_cast<uint8_t>(iGainIndex);
    oBlock.deltaIndex = static_cast<uint8_t>(iDeltaIndex);
    return !clipped;
}

cChannelBlock encodeBlock(const float* iX, int iFormat) {
    const int predictor = SOLKPredictor(iFormat);
    // every predictor starts from the delta: the nearest to the block's first frame
    const int deltaIndex = nearestDelta(iX[0]);
    const double d = cSOLKSample::gDeltaConstants[deltaIndex];
    // open-loop estimate of the largest residual, then the finest gain whose codes cover it
    double largest = 0, previous = d, slope = 0;
    for (int i = 0; i < 64; ++i) {
        // Here the input itself serves as history, as no gain is chosen yet. The result is
        // therefore an estimate, and the closed loop below may need a larger range.
        const double r = predictor == 0 ? iX[i] - d : predictor == 1 ? iX[i] - previous : iX[i] - previous - slope;
        // Must come before previous is overwritten, or the slope would be zero for every frame.
        if (predictor == 2) slope = iX[i] - previous;
        previous = iX[i];
        largest = std::max(largest, std::fabs(r));
    }
    const double centre = SOLKCodeCentre(iFormat);
    // The walk starts at the last index and relies on gains that grow as the index falls. It stops
    // at the first whose step times centre reaches the largest residual, or at 0.
    int gainIndex = 255;
    while (gainIndex > 0 && gainOf(iFormat, gainIndex) * centre < largest) --gainIndex;
    // Rounding inside the closed loop can push a code out of range although the estimate fitted,
    // so coarser gains are tried until nothing clips. At index 0 the block is kept even if
    // clipped.
    cChannelBlock block;
    while (!quantise(iX, iFormat, gainIndex, deltaIndex, block) && gainIndex > 0) --gainIndex;
    return block;
}

void putInt32(std::string& ioBytes, size_t iOffset, int32_t iValue, bool iBigEndian) {
    // Shifting an unsigned value keeps negative numbers free of sign fill. 0x01020304 is stored as
    // 01 02 03 04 in big-endian order and as 04 03 02 01 otherwise. The four bytes must already
    // exist in the string.
    const uint32_t v = static_cast<uint32_t>(iValue);
    for (int i = 0; i < 4; ++i) {
        const int shift = iBigEndian ? 24 - 8 * i : 8 * i;
        ioBytes[iOffset + static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
    }
}

} // namespace

// The little-endian header has its magic at 256, and the fields up to the table offset lie 256
// bytes further on than in the big-endian one.
int solkChannelsOffset(bool iBigEndian) { return iBigEndian ? 4 : 260; }
int solkFramesOffset(bool iBigEndian) { return iBigEndian ? 8 : 264; }
int solkRateOffset(bool iBigEndian) { return iBigEndian ? 20 : 276; }
int solkTableOffsetOffset(bool iBigEndian) { return iBigEndian ? 24 : 280; }
// This pair breaks the pattern: 28 + 256 would be 284, but the little-endian field is at 288.
int solkDataOffsetOffset(bool iBigEndian) { return iBigEndian ? 28 : 288; }
// Exists in the little-endian header only, so it takes no byte order.
int solkDataSizeOffset() { return 292; }

void patchSOLKInt32(cSOLKTestFile& ioFile, int64_t iOffset, int32_t iValue) {
    putInt32(ioFile.sample, static_cast<size_t>(iOffset), iValue, ioFile.bigEndian);
    // The head is a copy of the file's first bytes and must change along with it. A value that
    // does not lie wholly inside the head is left out there.
    if (ioFile.hasHead && iOffset + 4 <= static_cast<int64_t>(ioFile.head.size()))
        putInt32(ioFile.head, static_cast<size_t>(iOffset), iValue, ioFile.bigEndian);
}

std::string packSOLKBlockCodes(int iFormatA, const int* iCodesA, int iFormatB, const int* iCodesB) {
    std::string bytes;
    // Sixteen groups of four codes per channel, with the groups of A and B alternating in the
    // output.
    for (int k = 0; k < 16; ++k) {
        const int formats[2] = {iFormatA, iFormatB};
        const int* codes[2] = {iCodesA, iCodesB};
        for (int channel = 0; channel < 2; ++channel) {
            const int bits = SOLKCodeBits(formats[channel]);
            // A format without code bits adds no bytes, and its codes are not read.
            if (bits == 0) continue;
            uint32_t word = 0;
            // The first code ends up in the highest bits. The 6-bit codes 1, 2, 3, 4 make the
            // 24-bit word 0x0420C4.
            for (int i = 0; i < 4; ++i) word = (word << bits) | static_cast<uint32_t>(codes[channel][4 * k + i] & ((1 << bits) - 1));
            // Four codes of this width fill bits / 2 bytes, which needs an even width. The highest
            // byte goes out first whatever the file's byte order, so the word above becomes 04 20
            // C4.
            const int groupBytes = bits / 2;
            for (int b = groupBytes - 1; b >= 0; --b) bytes.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
        }
    }
    return bytes;
}

cSOLKTestFile encodeSOLK(const std::vector<float>& iLeft, const std::vector<float>& iRight,
                         const cSOLKTestOptions& iOptions) {
    // Comes first because all block coding below reads the gain and delta tables.
    cSOLKSample::InitializeTables();
    const bool stereo = !iRight.empty();
    const int frames = static_cast<int>(iLeft.size());
    // Rounds up, so a started cluster counts. An empty signal has no clusters and yields a header
    // with empty table and data.
    const int clusters = (frames + kSOLKFramesPerCluster - 1) / kSOLKFramesPerCluster;
    // Frames past the end read as zero, which pads the last cluster and allows a right channel
    // shorter than the left. The left one sets the length.
    auto sampleAt = [&](const std::vector<float>& iChannel, int64_t iFrame) {
        return iFrame < static_cast<int64_t>(iChannel.size()) ? iChannel[static_cast<size_t>(iFrame)] : 0.0f;
    };

    cSOLKTestFile file;
    file.bigEndian = iOptions.bigEndian;
    std::string data;
    std::string table;
    for (int c = 0; c < clusters; ++c) {
        const int first = c * kSOLKFramesPerCluster;
        const int framesHere = std::min(kSOLKFramesPerCluster, frames - first);
        std::vector<float> channels[2] = {std::vector<float>(kSOLKFramesPerCluster), std::vector<float>(kSOLKFramesPerCluster)};
        double energy = 0;
        for (int i = 0; i < kSOLKFramesPerCluster; ++i) {
            const float l = sampleAt(iLeft, first + i);
            const float r = stereo ? sampleAt(iRight, first + i) : l;
            // Half sum and half difference: left 0.8 and right 0.2 give 0.5 and 0.3, and adding or
            // subtracting the two restores them. Mono leaves the second channel all zero.
            channels[0][static_cast<size_t>(i)] = stereo ? (l + r) * 0.5f : l;
            channels[1][static_cast<size_t>(i)] = stereo ? (l - r) * 0.5f : 0.0f;
            // Padding frames do not count. Mono adds its sample twice, so the same division by 2 *
            // framesHere gives the right rms for both layouts.
            if (i < framesHere) energy += static_cast<double>(l) * l + static_cast<double>(r) * r;
        }
        // With shortLastCluster, 100 remaining frames take (100 + 63) / 64 = 2 blocks; otherwise
        // the cluster is filled up with padding blocks.
        const int blocks = iOptions.shortLastCluster && c == clusters - 1 ? (framesHere + 63) / 64 : kSOLKBlocksPerCluster;

        int formats[2];
        std::vector<cChannelBlock> coded[2];
        for (int channel = 0; channel < 2; ++channel) {
            const std::vector<float>& x = channels[channel];
            const bool silent = std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
            auto codeWith = [&](int iFormat, std::vector<cChannelBlock>& oBlocks) {
                double error = 0;
                oBlocks.clear();
                // Format 0 stores no blocks, so it reproduces silence exactly and anything else
                // not at all.
                if (iFormat == 0) return silent ? 0.0 : std::numeric_limits<double>::max();
                for (int b = 0; b < blocks; ++b) {
                    oBlocks.push_back(encodeBlock(x.data() + 64 * b, iFormat));
                    error += oBlocks.back().error;
                }
                return error;
            };
            // A forced format is used whatever its error: forcing 0 on a channel with sound drops
            // that sound.
            if (iOptions.format) {
                formats[channel] = iOptions.format(c, channel);
                codeWith(formats[channel], coded[channel]);
            } else if (silent) {
                formats[channel] = 0;
            } else {
                double best = std::numeric_limits<double>::max();
                for (int candidate : {3, 6, 9}) {
                    std::vector<cChannelBlock> trial;
                    const double error = codeWith(candidate, trial);
                    // The smallest summed error wins, and on a tie the earlier candidate stays.
                    if (error < best) best = error, formats[channel] = candidate, coded[channel] = std::move(trial);
                }
            }
        }

        // Taken before the cluster's bytes are added, and relative to the start of the data, not
        // of the file.
        file.clusterOffsets.push_back(static_cast<int32_t>(data.size()));
        for (int b = 0; b < blocks; ++b) {
            for (int channel = 0; channel < 2; ++channel) {
                // Format 0 has neither index bytes nor codes, and its block list may be empty, so
                // it must not be indexed here or below.
                if (formats[channel] == 0) continue;
                data.push_back(static_cast<char>(coded[channel][static_cast<size_t>(b)].gainIndex));
                data.push_back(static_cast<char>(coded[channel][static_cast<size_t>(b)].deltaIndex));
            }
            static const int kNoCodes[64] = {};
            data += packSOLKBlockCodes(formats[0], formats[0] ? coded[0][static_cast<size_t>(b)].codes : kNoCodes,
                                       formats[1], formats[1] ? coded[1][static_cast<size_t>(b)].codes : kNoCodes);
        }
        // Bytes 0 to 3 and 14 to 15 of the entry stay zero.
        std::string entry(16, '\0');
        const float rms = framesHere > 0 ? static_cast<float>(std::sqrt(energy / (2.0 * framesHere))) : 0.0f;
        // The float's bit pattern is stored, not its value converted to an integer, so it goes
        // through the same byte ordering.
        putInt32(entry, 4, std::bit_cast<int32_t>(rms), iOptions.bigEndian);
        putInt32(entry, 8, file.clusterOffsets.back(), iOptions.bigEndian);
        entry[12] = static_cast<char>(formats[0]);
        entry[13] = static_cast<char>(formats[1]);
        table += entry;
    }

    const int headerBytes = iOptions.bigEndian ? kSOLKBigEndianHeaderBytes : kSOLKLittleEndianHeaderBytes;
    // Table and data offsets count from the start of the file and must match the order in which
    // the parts are joined below.
    file.tableOffset = iOptions.tableFirst ? headerBytes : headerBytes + static_cast<int32_t>(data.size());
    file.dataOffset = iOptions.tableFirst ? headerBytes + static_cast<int32_t>(table.size()) : headerBytes;
    file.dataSize = static_cast<int32_t>(data.size());
    std::string header(static_cast<size_t>(headerBytes), '\0');
    const bool be = iOptions.bigEndian;
    putInt32(header, be ? 0 : 256, static_cast<int32_t>(be ? kSOLKBigEndianMagic : kSOLKLittleEndianMagic), be);
    putInt32(header, static_cast<size_t>(solkChannelsOffset(be)), stereo ? 2 : 1, be);
    putInt32(header, static_cast<size_t>(solkFramesOffset(be)), frames, be);
    putInt32(header, static_cast<size_t>(solkRateOffset(be)), std::bit_cast<int32_t>(iOptions.sampleRate), be);
    putInt32(header, static_cast<size_t>(solkTableOffsetOffset(be)), file.tableOffset, be);
    putInt32(header, static_cast<size_t>(solkDataOffsetOffset(be)), file.dataOffset, be);
    if (!be) putInt32(header, static_cast<size_t>(solkDataSizeOffset()), file.dataSize, be);
    file.sample = header + (iOptions.tableFirst ? table + data : data + table);

    const int64_t fileSize = static_cast<int64_t>(file.sample.size());
    const int64_t tableEnd = file.tableOffset + static_cast<int64_t>(table.size());
    int headBytes = iOptions.headBytes;
    // One byte short of the table's end, so the last entry is cut; this overrides the requested
    // head size.
    if (iOptions.malformation == eSOLKMalformation::kHeadTooShort) headBytes = static_cast<int>(tableEnd - 1);
    // A negative size means no head at all; a size beyond the file is cut to the whole file.
    if (headBytes >= 0) {
        file.hasHead = true;
        file.head = file.sample.substr(0, static_cast<size_t>(std::min<int64_t>(headBytes, fileSize)));
    }

    auto tableEntry = [&](int iCluster) { return file.tableOffset + 16 * static_cast<int64_t>(iCluster); };
    // Runs after the head was cut, so the patches reach both copies.
    switch (iOptions.malformation) {
    case eSOLKMalformation::kNone:
    case eSOLKMalformation::kHeadTooShort:
        break;
    case eSOLKMalformation::kChannels3:
        patchSOLKInt32(file, solkChannelsOffset(be), 3);
        break;
    case eSOLKMalformation::kFramesNegative:
        patchSOLKInt32(file, solkFramesOffset(be), -1);
        break;
    case eSOLKMalformation::kFramesHuge:
        patchSOLKInt32(file, solkFramesOffset(be), std::numeric_limits<int32_t>::max());
        break;
    case eSOLKMalformation::kRateZero:
        patchSOLKInt32(file, solkRateOffset(be), std::bit_cast<int32_t>(0.0f));
        break;
    case eSOLKMalformation::kRateNaN:
        patchSOLKInt32(file, solkRateOffset(be), std::bit_cast<int32_t>(std::numeric_limits<float>::quiet_NaN()));
        break;
    case eSOLKMalformation::kRateNegative:
        patchSOLKInt32(file, solkRateOffset(be), std::bit_cast<int32_t>(-48000.0f));
        break;
    case eSOLKMalformation::kTableBeyondFile:
        // Only 8 bytes remain from there, less than one 16-byte entry.
        patchSOLKInt32(file, solkTableOffsetOffset(be), static_cast<int32_t>(fileSize - 8));
        break;
    case eSOLKMalformation::kOffsetsDescend:
        // Puts the first offset one above the second. With a single cluster there is no order to
        // break, and the file stays valid.
        if (clusters >= 2) patchSOLKInt32(file, tableEntry(0) + 8, file.clusterOffsets[1] + 1);
        break;
    case eSOLKMalformation::kFormat10:
        // A single byte, so patchSOLKInt32 would overwrite its neighbours. The signal must have at
        // least one cluster.
        file.sample[static_cast<size_t>(tableEntry(0) + 12)] = 10;
        if (file.hasHead && tableEntry(0) + 12 < static_cast<int64_t>(file.head.size()))
            file.head[static_cast<size_t>(tableEntry(0) + 12)] = 10;
        break;
    case eSOLKMalformation::kDataSizeNegative:
        // The big-endian header has no size field, so the data offset is moved 64 bytes past the
        // end, and file size minus offset becomes -64.
        if (be) patchSOLKInt32(file, solkDataOffsetOffset(be), static_cast<int32_t>(fileSize + 64));
        else patchSOLKInt32(file, solkDataSizeOffset(), -1);
        break;
    case eSOLKMalformation::kDataBeyondFile:
        // The data starts after the header, so a size equal to the whole file must run past its
        // end. A big-endian file is left unchanged.
        if (!be) patchSOLKInt32(file, solkDataSizeOffset(), static_cast<int32_t>(fileSize));
        break;
    }
    return file;
}

} // namespace MarzelTest
