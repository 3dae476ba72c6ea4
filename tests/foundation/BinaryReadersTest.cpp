// Little-endian readers at and past the end of their buffer, and the zip CRC-32.
#include "BinaryReaders.h"
#include "TQExceptions.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The pointer is good only while the string lives and is not changed.
const uint8_t* bytesOf(const std::string& iText) { return reinterpret_cast<const uint8_t*>(iText.data()); }

// iCrc is the CRC of the text before this piece; 0 starts a new one.
uint32_t crcOf(const std::string& iText, uint32_t iCrc = 0) {
    return ZipCRC32(bytesOf(iText), bytesOf(iText) + iText.size(), iCrc);
}

// Runs a reader that must refuse; checks the exception's text and its throw-site line.
template <typename tRead>
void expectEndOfFile(tRead&& iRead) {
    // Must exist before the reader runs, so that the line traced at the throw falls into it.
    MarzelTest::cTraceCapture capture(false);
    try {
        iRead();
        // Does not leave the function, unlike FAIL(), so the trace count below is still checked.
        ADD_FAILURE() << "read past the end";
    } catch (const xEOFException& e) {
        EXPECT_STREQ(e.what(), "End of file error");
    }
    // The text stops before the place of the throw, so it fits whichever reader threw. Exactly one
    // line means one throw.
    EXPECT_EQ(capture.count("Exception xEOFException() thrown at "), 1);
}

} // namespace

TEST(BinaryReaders, Int32ReadsLeastSignificantFirstUpToTheEnd) {
    const struct {
        std::vector<uint8_t> bytes;
        int32_t value;
    } kCases[] = {
        {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {{0x78, 0x56, 0x34, 0x12, 0xAA}, 0x12345678},  // a longer buffer: reads only 4
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        int32_t value = 0;
        // The true end of the buffer, while the expected return is always 4 bytes on: the
        // five-byte case shows that the position moves by what was read, not to the end.
        const uint8_t* end = c.bytes.data() + c.bytes.size();
        EXPECT_EQ(ReadLittleInt32(c.bytes.data(), end, value), c.bytes.data() + 4);
        EXPECT_EQ(value, c.value);
    }
    // Exactly at the end of the buffer is fine; one byte short is not.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    for (int size = 0; size < 4; ++size) {
        SCOPED_TRACE(size);
        int32_t value = 77;
        expectEndOfFile([&] { ReadLittleInt32(bytes, bytes + size, value); });
        EXPECT_EQ(value, 77);  // nothing written
    }
    // Here the bytes left come to -4. A check that took this as unsigned would see a huge buffer
    // and read on.
    int32_t value = 77;
    expectEndOfFile([&] { ReadLittleInt32(bytes + 4, bytes, value); });  // position past the end
}

// Bytes 0 to 3 form the low half and bytes 4 to 7 the high half. Were the low half sign-extended,
// FF FF FF FF 00 00 00 00 would come out as -1 instead of 0xFFFFFFFF.
TEST(BinaryReaders, Int64ReadsTheLowWordFirst) {
    const struct {
        std::vector<uint8_t> bytes;
        int64_t value;
    } kCases[] = {
        {{0x01, 0, 0, 0, 0x02, 0, 0, 0}, 0x0000000200000001ll},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0x00000000FFFFFFFFll},  // the low word is unsigned
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 0x0102030405060708ll},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        int64_t value = 0;
        EXPECT_EQ(ReadLittleInt64(c.bytes.data(), c.bytes.data() + 8, value), c.bytes.data() + 8);
        EXPECT_EQ(value, c.value);
    }
    const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    // Empty, inside the low word, just the low word, and one byte short. With 4 or 7 bytes the low
    // half could be read, but value must still keep its 77.
    for (int size : {0, 3, 4, 7}) {
        SCOPED_TRACE(size);
        int64_t value = 77;
        expectEndOfFile([&] { ReadLittleInt64(bytes, bytes + size, value); });
        EXPECT_EQ(value, 77);
    }
}

TEST(BinaryReaders, Ints32ChecksTheWholeArrayFirst) {
    const uint8_t bytes[8] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    int32_t values[3] = {7, 7, 7};
    // A count of zero or less is no error: the position comes back unmoved, even when the buffer
    // is empty and the output pointer is null.
    for (int count : {0, -1, INT_MIN}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(ReadLittleInts32(bytes, bytes + 8, count, values), bytes);
        EXPECT_EQ(ReadLittleInts32(bytes, bytes, count, nullptr), bytes);  // nothing read, nothing written
    }
    EXPECT_EQ(values[0], 7);

    // Two words use exactly the 8 bytes. FE FF FF FF reads as -2, and the third element keeps its
    // 7 because nothing past the count is written.
    EXPECT_EQ(ReadLittleInts32(bytes, bytes + 8, 2, values), bytes + 8);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -2);
    EXPECT_EQ(values[2], 7);

    // 3 words need 12 bytes where 8 are there. INT_MAX * 4 would wrap to -4 in 32 bits and seem to
    // fit.
    for (int count : {3, INT_MAX}) {  // INT_MAX words: the size is checked without overflow
        SCOPED_TRACE(count);
        int32_t untouched[3] = {7, 7, 7};
        expectEndOfFile([&] { ReadLittleInts32(bytes, bytes + 8, count, untouched); });
        // The first word lies wholly inside the buffer, so converting word by word would have left
        // 1 here.
        EXPECT_EQ(untouched[0], 7);  // checked before any word is converted
    }
}

TEST(ZipCRC32, KnownValuesAndTheTable) {
    const struct {
        const char* text;
        uint32_t crc;
    } kCases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crcOf(c.text), c.crc);
    }
    EXPECT_EQ(kZipCRC32Table[0], 0u);
    EXPECT_EQ(kZipCRC32Table[1], 0x77073096u);
    EXPECT_EQ(kZipCRC32Table[255], 0x2D02EF8Du);
}

// A finished CRC can be passed back in to go on: at cut 4 the result for "1234" starts the run
// over "56789". Cuts 0 and 9 make one of the pieces empty.
TEST(ZipCRC32, PiecesGiveTheSameCrcAsTheWhole) {
    const std::string text = "123456789";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(crcOf(text.substr(cut), crcOf(text.substr(0, cut))), 0xCBF43926u);
    }
    // An empty or reversed range returns the running CRC unchanged.
    const uint8_t* p = bytesOf(text);
    // A start value other than 0 shows that the running CRC itself comes back, neither reset nor
    // inverted.
    EXPECT_EQ(ZipCRC32(p, p, 0x12345678u), 0x12345678u);
    EXPECT_EQ(ZipCRC32(p + 5, p, 0x12345678u), 0x12345678u);
}
