/*
 * Decodes 32-bit and 64-bit integers from byte buffers and computes a table-driven CRC-32. Each
 * read checks the remaining bytes before it touches the buffer or the output, then returns the
 * advanced position, so reads chain by passing that result into the next call. The CRC table is
 * built at compile time and shared by the checksum loop and the exported array.
 */
#include "BinaryReaders.h"

#include "LogUtils.h"
#include "TQExceptions.h"

#include <array>

namespace {

// The order test must come first: with iPos one past iEnd the difference -1 would become 2^64 - 1
// and seem to leave plenty of bytes.
bool passesEnd(const uint8_t* iPos, const uint8_t* iEnd, uint64_t iBytes) {
    return iPos > iEnd || static_cast<uint64_t>(iEnd - iPos) < iBytes;
}

// Bytes are widened to unsigned before shifting, as a promoted signed int would overflow for a top
// byte of 0x80 or more.
int32_t decode32(const uint8_t* iPos) {
    return static_cast<int32_t>(static_cast<uint32_t>(iPos[0]) | static_cast<uint32_t>(iPos[1]) << 8 |
                                static_cast<uint32_t>(iPos[2]) << 16 | static_cast<uint32_t>(iPos[3]) << 24);
}

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Eight steps, one per bit, low bit first: n = 128 shifts down to 1 in seven, and the
        // eighth yields 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeCrcTable();
static_assert(kTable[1] == 0x77073096u);

} // namespace

const uint32_t kZipCRC32Table[256] = {
#define MARZEL_CRC_ROW(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
    MARZEL_CRC_ROW(0),   MARZEL_CRC_ROW(8),   MARZEL_CRC_ROW(16),  MARZEL_CRC_ROW(24),  MARZEL_CRC_ROW(32),
    MARZEL_CRC_ROW(40),  MARZEL_CRC_ROW(48),  MARZEL_CRC_ROW(56),  MARZEL_CRC_ROW(64),  MARZEL_CRC_ROW(72),
    MARZEL_CRC_ROW(80),  MARZEL_CRC_ROW(88),  MARZEL_CRC_ROW(96),  MARZEL_CRC_ROW(104), MARZEL_CRC_ROW(112),
    MARZEL_CRC_ROW(120), MARZEL_CRC_ROW(128), MARZEL_CRC_ROW(136), MARZEL_CRC_ROW(144), MARZEL_CRC_ROW(152),
    MARZEL_CRC_ROW(160), MARZEL_CRC_ROW(168), MARZEL_CRC_ROW(176), MARZEL_CRC_ROW(184), MARZEL_CRC_ROW(192),
    MARZEL_CRC_ROW(200), MARZEL_CRC_ROW(208), MARZEL_CRC_ROW(216), MARZEL_CRC_ROW(224), MARZEL_CRC_ROW(232),
    MARZEL_CRC_ROW(240), MARZEL_CRC_ROW(248)
#undef MARZEL_CRC_ROW
};

const uint8_t* ReadLittleInt32(const uint8_t* iPos, const uint8_t* iEnd, int32_t& oValue) {
    if (passesEnd(iPos, iEnd, 4)) MARZEL_THROW(xEOFException());
    oValue = decode32(iPos);
    return iPos + 4;
}

const uint8_t* ReadBigInt32(const uint8_t* iPos, const uint8_t* iEnd, int32_t& oValue) {
    if (passesEnd(iPos, iEnd, 4)) MARZEL_THROW(xEOFException());
    oValue = static_cast<int32_t>(static_cast<uint32_t>(iPos[0]) << 24 | static_cast<uint32_t>(iPos[1]) << 16 |
                                  static_cast<uint32_t>(iPos[2]) << 8 | static_cast<uint32_t>(iPos[3]));
    return iPos + 4;
}

const uint8_t* ReadLittleInts32(const uint8_t* iPos, const uint8_t* iEnd, int32_t iCount, int32_t* oValues) {
    if (iCount <= 0) return iPos;
    // The size is computed in 64 bits; in 32 bits a count of 0x40000000 would wrap to 0 and pass.
    if (passesEnd(iPos, iEnd, 4ull * static_cast<uint64_t>(iCount))) MARZEL_THROW(xEOFException());
    for (int32_t i = 0; i < iCount; ++i, iPos += 4) oValues[i] = decode32(iPos);
    return iPos;
}

const uint8_t* ReadLittleInt64(const uint8_t* iPos, const uint8_t* iEnd, int64_t& oValue) {
    int32_t low = 0;
    int32_t high = 0;
    const uint8_t* next = ReadLittleInt32(iPos, iEnd, low);
    next = ReadLittleInt32(next, iEnd, high);
    // Without the uint32_t cast a negative low word would sign-extend and overwrite the high word
    // with ones.
    oValue = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low));
    return next;
}

uint32_t ZipCRC32(const uint8_t* iBegin, const uint8_t* iEnd, uint32_t iCrc) {
    if (iEnd <= iBegin) return iCrc;
    // Inverting here and again on return lets a previous result be passed back in to continue the
    // checksum.
    uint32_t c = ~iCrc;
    for (const uint8_t* p = iBegin; p < iEnd; ++p) c = kTable[(c ^ *p) & 0xFF] ^ (c >> 8);
    return ~c;
}
