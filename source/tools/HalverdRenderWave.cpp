// halverd-render's reading of the headers of the RIFF family (HalverdRenderWave.h).
#include "HalverdRenderWave.h"

#include "HalverdRenderMpeg.h"  // readAt, the byte orders, kPlaceholderSizes

#include <sndfile.h>

#include <cstdint>
#include <cstring>

namespace HalverdRender {

namespace {

// A Wave64 chunk's name: four letters, then the 12 bytes that end the GUIDs of its "wave",
// "fmt " and "data" (the "riff" that starts the file ends otherwise).
constexpr unsigned char kWave64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                           0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kWave64Tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr off_t kWave64ChunkHeader = 24;  // the GUID and the size, which counts them
// Sizes beyond any file: where a writer streaming an RF64 or a Wave64 leaves its sizes at the
// largest number (ffmpeg) or another it never fills in.
constexpr uint64_t kWidePlaceholders = uint64_t{1} << 62;

uint64_t littleEndian64(const unsigned char* iBytes) {
    return uint64_t{littleEndian32(iBytes + 4)} << 32 | littleEndian32(iBytes);
}

bool isWave64Chunk(const unsigned char* iGuid, const char* iName) {
    return std::memcmp(iGuid, iName, 4) == 0 && std::memcmp(iGuid + 4, kWave64Tail, sizeof kWave64Tail) == 0;
}

eWaveHeader readWave64(int iFile, off_t iStart, cWaveHeader& oHeader) {
    for (off_t at = iStart + 40;;) {
        unsigned char chunk[kWave64ChunkHeader + 2];
        const ssize_t held = readAt(iFile, at, chunk, sizeof chunk);
        if (held < kWave64ChunkHeader) return eWaveHeader::kIncomplete;
        const uint64_t size = littleEndian64(chunk + 16);
        const bool sized = size >= kWave64ChunkHeader && size < kWidePlaceholders;
        if (isWave64Chunk(chunk, "data")) {
            oHeader.fDataStart = at + kWave64ChunkHeader;
            oHeader.fDataBytes = sized ? static_cast<off_t>(size) - kWave64ChunkHeader : -1;
            return eWaveHeader::kYes;
        }
        if (isWave64Chunk(chunk, "fmt ")) {
            if (held < kWave64ChunkHeader + 2) return eWaveHeader::kIncomplete;
            oHeader.fFormatTag = chunk[24] | chunk[25] << 8;
        }
        if (!sized) return eWaveHeader::kNo;  // no chunk: libsndfile says what is wrong
        at += static_cast<off_t>((size + 7) & ~uint64_t{7});  // chunks start on 8 bytes
    }
}

}  // namespace

eWaveHeader readWaveHeader(int iFile, off_t iStart, cWaveHeader& oHeader) {
    oHeader = cWaveHeader{};
    unsigned char head[40];
    const ssize_t got = readAt(iFile, iStart, head, sizeof head);
    if (got >= 16 && std::memcmp(head, kWave64Riff, sizeof kWave64Riff) == 0) {
        if (got < static_cast<ssize_t>(sizeof head)) return eWaveHeader::kIncomplete;
        if (!isWave64Chunk(head + 24, "wave")) return eWaveHeader::kNo;
        oHeader.fType = SF_FORMAT_W64;
        return readWave64(iFile, iStart, oHeader);
    }
    const bool rf64 = got >= 12 && std::memcmp(head, "RF64", 4) == 0;
    if (got < 12 || (!rf64 && std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RIFX", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return eWaveHeader::kNo;
    oHeader.fType = rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
    const bool big = head[3] == 'X';  // a RIFX
    uint64_t wideData = 0;  // an RF64's data size, from its ds64 chunk (0: none)
    for (off_t at = iStart + 12;;) {
        unsigned char chunk[24];  // a chunk's header, then a ds64 chunk's sizes of the file and the data
        const ssize_t held = readAt(iFile, at, chunk, sizeof chunk);
        if (held < 8) return eWaveHeader::kIncomplete;
        const uint32_t size = big ? bigEndian32(chunk + 4) : littleEndian32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            oHeader.fDataStart = at + 8;
            if (rf64 && size == 0xFFFFFFFFu)
                oHeader.fDataBytes = wideData > 0 && wideData < kWidePlaceholders ? static_cast<off_t>(wideData) : -1;
            else  // a writer that streamed the file may have left a placeholder
                oHeader.fDataBytes = size == 0 || size >= kPlaceholderSizes ? -1 : static_cast<off_t>(size);
            return eWaveHeader::kYes;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (held < 10) return eWaveHeader::kIncomplete;
            oHeader.fFormatTag = big ? chunk[8] << 8 | chunk[9] : chunk[8] | chunk[9] << 8;
        } else if (rf64 && std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            if (held < 24) return eWaveHeader::kIncomplete;
            wideData = littleEndian64(chunk + 16);
        }
        at += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1);
    }
}

}  // namespace HalverdRender
