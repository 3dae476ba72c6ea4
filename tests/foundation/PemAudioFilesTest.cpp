// WAV and AIFF readers over small files built in the test: sample formats, header edge
// cases, refused headers, chunk sizes that lie about the source, and block-wise reading.
#include "PemAudioFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A source over bytes in memory: copies only the bytes that exist, leaves the rest.
class cMemoryReader : public PemAudioFiles::ByteReader {
public:
    // Passing false for iLengthKnown leaves the bytes as they are and only makes getSize answer
    // -1, so one file can be tried with and without a known end.
    explicit cMemoryReader(std::string iBytes, bool iLengthKnown = true)
        : fBytes(std::move(iBytes)), fLengthKnown(iLengthKnown) {}
    // A short or failed read reports nothing: bytes past the end of the source keep whatever the
    // caller had in oBuffer. The reader under test must therefore work out the end from getSize or
    // from its own limits.
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override {
        // The count goes up before the range check, so calls that copy nothing also count towards
        // the read limits tested below.
        ++fReads;
        // This has to come before the subtraction on the next line, which would wrap to a huge
        // size_t for a position past the end. A negative iCount would wrap in the same way when
        // cast.
        if (iPosition < 0 || iCount <= 0 || static_cast<size_t>(iPosition) >= fBytes.size()) return;
        const size_t count = std::min<size_t>(static_cast<size_t>(iCount), fBytes.size() - static_cast<size_t>(iPosition));
        std::memcpy(oBuffer, fBytes.data() + iPosition, count);
    }
    int64_t getSize() override { return fLengthKnown ? static_cast<int64_t>(fBytes.size()) : -1; }
    int fReads = 0;

private:
    std::string fBytes;
    bool fLengthKnown;
};

// Masking after the shift makes negative values come out in two's complement: le16(-2) gives the
// bytes FE FF. The tables use this for negative samples.
std::string le16(int v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(int(v & 0xFFFF)) + le16(int(v >> 16)); }
std::string be16(int v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(int(v >> 16)) + be16(int(v & 0xFFFF)); }
// The list takes int because values such as 0x80 would be a narrowing error in a braced list of
// signed char.
std::string bytes(std::initializer_list<int> iBytes) {
    std::string result;
    for (int b : iBytes) result.push_back(static_cast<char>(b));
    return result;
}

// Builds one chunk: four id characters, a 32-bit size, the body and a pad byte if the body is odd.
// An iSize of zero or more replaces only the size field, which is how the tests make a chunk lie
// about its length. The pad byte follows the real body and is not counted: "abc" gets size 3 but
// takes 12 bytes in the file.
std::string chunk(const char* iId, const std::string& iBody, bool iBigEndian, int64_t iSize = -1) {
    // iSize is 64 bits wide so that sizes such as 0x80000000u arrive as positive numbers and stay
    // distinct from the -1 that means "use the real size".
    const uint32_t size = iSize < 0 ? static_cast<uint32_t>(iBody.size()) : static_cast<uint32_t>(iSize);
    std::string result = std::string(iId, 4) + (iBigEndian ? be32(size) : le32(size)) + iBody;
    if (iBody.size() % 2 == 1) result.push_back('\0');
    return result;
}

// The outer size covers the four characters "WAVE" plus the chunks, but not the eight bytes before
// them. Cases that need a wrong outer size spell out the header by hand instead of calling this.
std::string wav(const std::string& iChunks) { return "RIFF" + le32(uint32_t(4 + iChunks.size())) + "WAVE" + iChunks; }
std::string fmt(int iTag, int iChannels, int iBits, int iBlockAlign = -1, uint32_t iRate = 44100) {
    // Bits are rounded up to whole bytes per sample, so 12-bit mono gets an alignment of 2. An
    // explicit iBlockAlign, 0 included, overrides this to build headers whose fields disagree.
    const int align = iBlockAlign >= 0 ? iBlockAlign : iChannels * ((iBits + 7) / 8);
    return chunk("fmt ", le16(iTag) + le16(iChannels) + le32(iRate) + le32(iRate * uint32_t(align)) + le16(align) + le16(iBits), false);
}
std::string dataChunk(const std::string& iSamples, int64_t iSize = -1) { return chunk("data", iSamples, false, iSize); }

// An 80-bit extended number, big-endian: exponent 0x400E is 16383 + 15, and the mantissa starts
// with 0xAC44, which is 44100. With the binary point after the top bit, a shift of 15 places makes
// exactly 44100.
const std::string kRate44100 = bytes({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
std::string aiff(const std::string& iChunks) { return "FORM" + be32(uint32_t(4 + iChunks.size())) + "AIFF" + iChunks; }
// Without iType the body has the 18 bytes of a plain COMM chunk. With it, four type characters and
// two zero bytes follow, making 24, and the reader picks the sample encoding from them.
std::string comm(int iChannels, uint32_t iFrames, int iBits, const char* iType = nullptr, const std::string& iRate = kRate44100) {
    std::string body = be16(iChannels) + be32(iFrames) + be16(iBits) + iRate;
    if (iType != nullptr) body += std::string(iType, 4) + bytes({0, 0});
    return chunk("COMM", body, true);
}
// The sample data follows two 32-bit fields, the first of which is the offset. The iOffset filler
// bytes are 0x55 rather than zero so that a reader which failed to skip them would return visibly
// wrong samples.
std::string ssnd(const std::string& iSamples, uint32_t iOffset = 0) {
    return chunk("SSND", be32(iOffset) + be32(0) + std::string(iOffset, '\x55') + iSamples, true);
}

// Copies the floats in the byte order of the host, so the result matches WAV's little-endian
// layout only on a little-endian machine.
std::string floatBytes(std::initializer_list<float> iValues) {
    std::string result;
    for (float v : iValues) {
        char raw[4];
        std::memcpy(raw, &v, 4);
        result.append(raw, 4);
    }
    return result;
}

// The constructors parse the header and throw on a bad one, so a reader that comes back has
// already accepted its file. Callers keep iSource alive for as long as they use the reader.
std::unique_ptr<PemAudioFiles::AudioReader> makeReader(bool iAiff, PemAudioFiles::ByteReader& iSource) {
    if (iAiff) return std::make_unique<PemAudioFiles::AIFFReader>(iSource);
    return std::make_unique<PemAudioFiles::WAVReader>(iSource);
}

// Turns the outcome of construction into a string, so refused and accepted files can share one
// table. Only the library's own exception type is caught; another type would escape and fail the
// test.
std::string errorOf(bool iAiff, const std::string& iBytes) {
    cMemoryReader source(iBytes);
    try {
        makeReader(iAiff, source);
    } catch (const PemAudioFiles::Exception& e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace

TEST(PemAudioFiles, SampleFormatsAndHeaderFields) {
    // Each row gives a whole file and what the reader must report for it. Rows with empty sample
    // lists check header fields alone, mainly the frame count.
    const struct {
        const char* name;
        bool isAiff;
        std::string file;
        // The frame count is the smallest that header, chunk and source agree on. COMM claiming
        // 1000 frames over 1200 bytes of 16-bit mono gives 600, while COMM claiming 10 over the
        // same data gives 10. Seven bytes of 16-bit stereo hold one whole frame of four, and the
        // remaining three bytes are dropped.
        int channels, frames, bits;
        double rate;
        bool isFloat;
        // Integer samples keep the scale of their container, so the 12-bit file returns 0x7FF0
        // unshifted. Float files are scaled by 2^23 and clamped: 0.5 becomes 4194304, while 300.0
        // exceeds the int range and becomes INT_MAX.
        std::vector<int> ints;
        // Integers are divided by the full scale of the container, so the most negative value is
        // exactly -1.0. At 32 bits INT_MAX has more digits than a float holds and rounds to 1.0.
        // Float files pass through unclamped, as 300.0 shows.
        std::vector<float> floats;
    } kCases[] = {
        {"wav 16-bit stereo", false, wav(fmt(1, 2, 16) + dataChunk(bytes({0x00, 0x80, 0xFF, 0x7F, 0, 0, 1, 0}))), 2, 2, 16, 44100, false,
         {-32768, 32767, 0, 1}, {-1.0f, 32767.0f / 32768, 0.0f, 1.0f / 32768}},
        {"wav 8-bit", false, wav(fmt(1, 1, 8) + dataChunk(bytes({0x80, 0x00, 0xFF}))), 1, 3, 8, 44100, false,
         {0, -128, 127}, {0.0f, -1.0f, 127.0f / 128}},
        {"aiff 8-bit", true, aiff(comm(1, 3, 8) + ssnd(bytes({0x80, 0x00, 0x7F}))), 1, 3, 8, 44100, false,
         {-128, 0, 127}, {-1.0f, 0.0f, 127.0f / 128}},
        {"wav 24-bit", false, wav(fmt(1, 1, 24) + dataChunk(bytes({0, 0, 0x80, 0xFF, 0xFF, 0x7F}))), 1, 2, 24, 44100, false,
         {-8388608, 8388607}, {-1.0f, 8388607.0f / 8388608}},
        {"aiff 24-bit", true, aiff(comm(1, 2, 24, "in24") + ssnd(bytes({0x80, 0, 0, 0x7F, 0xFF, 0xFF}))), 1, 2, 24, 44100, false,
         {-8388608, 8388607}, {-1.0f, 8388607.0f / 8388608}},
        {"wav 32-bit integer", false, wav(fmt(1, 1, 32) + dataChunk(le32(0x80000000u) + le32(0x7FFFFFFF) + le32(0x40000000))), 1, 3, 32,
         44100, false, {INT_MIN, INT_MAX, 0x40000000}, {-1.0f, 1.0f, 0.5f}},
        {"wav 12-bit keeps its container", false, wav(fmt(1, 1, 12) + dataChunk(le16(0x7FF0))), 1, 1, 12, 44100, false,
         {0x7FF0}, {0x7FF0 / 32768.0f}},
        {"wav float", false, wav(fmt(3, 1, 32) + dataChunk(floatBytes({0.5f, 300.0f, -1.0f, -300.0f}))), 1, 4, 32, 44100, true,
         {4194304, INT_MAX, -8388608, INT_MIN}, {0.5f, 300.0f, -1.0f, -300.0f}},
        {"aiff fl32", true, aiff(comm(1, 1, 32, "fl32") + ssnd(bytes({0x3F, 0, 0, 0}))), 1, 1, 32, 44100, true,
         {4194304}, {0.5f}},
        {"aiff sowt", true, aiff(comm(1, 2, 16, "sowt") + ssnd(bytes({0x00, 0x80, 0xFF, 0x7F}))), 1, 2, 16, 44100, false,
         {-32768, 32767}, {-1.0f, 32767.0f / 32768}},
        {"aiff 32-bit twos", true, aiff(comm(1, 1, 32, "twos") + ssnd(be32(0x80000000u))), 1, 1, 32, 44100, false,
         {INT_MIN}, {-1.0f}},
        {"wav odd chunk before data", false,
         wav(fmt(1, 1, 16) + chunk("LIST", "abc", false) + dataChunk(le16(1234))), 1, 1, 16, 44100, false, {1234}, {1234.0f / 32768}},
        {"wav data before fmt", false, wav(dataChunk(le16(-2)) + fmt(1, 1, 16, -1, 22050)), 1, 1, 16, 22050, false, {-2}, {-2.0f / 32768}},
        {"aiff COMM says 1000, SSND holds 600", true, aiff(comm(1, 1000, 16) + ssnd(std::string(1200, '\0'))), 1, 600, 16, 44100,
         false, {}, {}},
        {"aiff SSND before COMM", true, aiff(ssnd(std::string(1200, '\0'), 4) + comm(2, 1000, 8)), 2, 600, 8, 44100, false, {}, {}},
        {"aiff COMM below SSND", true, aiff(ssnd(std::string(1200, '\0')) + comm(1, 10, 16)), 1, 10, 16, 44100, false, {}, {}},
        {"aiff SSND offset", true, aiff(comm(1, 1, 16) + ssnd(be16(-5), 6)), 1, 1, 16, 44100, false, {-5}, {-5.0f / 32768}},
        {"wav data longer than the file", false, wav(fmt(1, 2, 16) + dataChunk(std::string(8, '\0'), 1000)), 2, 2, 16, 44100, false, {}, {}},
        {"wav data ends in a frame", false, wav(fmt(1, 2, 16) + dataChunk(std::string(7, '\0'))), 2, 1, 16, 44100, false, {}, {}},
        {"aiff SSND longer than the file", true,
         aiff(comm(1, 1000, 16) + "SSND" + be32(2008) + be32(0) + be32(0) + std::string(10, '\0')), 1, 5, 16, 44100, false, {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMemoryReader source(c.file);
        const auto reader = makeReader(c.isAiff, source);
        EXPECT_EQ(reader->getChannelCount(), c.channels);
        EXPECT_EQ(reader->getFrameCount(), c.frames);
        EXPECT_EQ(reader->getBitResolution(), c.bits);
        EXPECT_EQ(reader->getSampleRate(), c.rate);
        EXPECT_EQ(reader->areSamplesFloat(), c.isFloat);
        if (c.ints.empty()) continue;
        const int frames = static_cast<int>(c.ints.size()) / c.channels;
        // One extra element holds 77, and it must survive the read; a reader that wrote a sample
        // too many would change it.
        std::vector<int> ints(c.ints.size() + 1, 77);
        reader->readInterleavedIntAudio(0, frames, ints.data());
        EXPECT_EQ(std::vector<int>(ints.begin(), ints.end() - 1), c.ints);
        EXPECT_EQ(ints.back(), 77);
        std::vector<float> floats(c.floats.size() + 1, 77.0f);
        reader->readInterleavedFloatAudio(0, frames, floats.data());
        // Exact comparison works here because the divisors are powers of two, so scaling adds no
        // rounding error beyond that of the conversion to float.
        EXPECT_EQ(std::vector<float>(floats.begin(), floats.end() - 1), c.floats);
        EXPECT_EQ(floats.back(), 77.0f);
    }
}

TEST(PemAudioFiles, ExtendedSampleRates) {
    // Packs sign and exponent into two bytes and the mantissa into eight, highest byte first. The
    // mantissa carries its leading 1 explicitly, so 1.0 would be 0x3FFF with 0x8000000000000000.
    auto extended = [](int iExponentAndSign, uint64_t iMantissa) {
        std::string result = be16(iExponentAndSign);
        for (int shift = 56; shift >= 0; shift -= 8) result.push_back(static_cast<char>(iMantissa >> shift));
        return result;
    };
    const struct {
        const char* name;
        std::string rate;
        // Rates are cut to whole numbers, so 1.5 gives 1 and one half gives 0. The limit is the
        // range of a signed 32-bit integer: exponent 0x401D with 31 leading one bits is 2147483647
        // and passes, and the next whole number is refused. Infinity is accepted and reads as -1.
        double expected;  // NAN: refused
    } kCases[] = {
        {"44100", kRate44100, 44100},
        {"zero", std::string(10, '\0'), 0},
        {"48000", extended(0x400E, 0xBB80000000000000ull), 48000},
        {"negative", extended(0xC00E, 0xAC44000000000000ull), -44100},
        {"infinity", extended(0x7FFF, 0), -1},
        {"one half", extended(0x3FFE, 0x8000000000000000ull), 0},
        {"tiny", extended(0x0001, 0x8000000000000000ull), 0},
        {"1.5 rounds down", extended(0x3FFF, 0xC000000000000000ull), 1},
        {"2^31 - 1", extended(0x401D, 0xFFFFFFFE00000000ull), 2147483647},
        {"2^31", extended(0x401E, 0x8000000000000000ull), NAN},
        {"huge", extended(0x7FFE, 0x8000000000000000ull), NAN},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string file = aiff(comm(1, 1, 16, nullptr, c.rate) + ssnd(le16(0)));
        // NAN does not compare equal even to itself, so the refused rows have to be found with
        // isnan.
        if (std::isnan(c.expected)) {
            EXPECT_EQ(errorOf(true, file), "Invalid AIFF file (unsupported sample rate)");
            continue;
        }
        cMemoryReader source(file);
        EXPECT_EQ(PemAudioFiles::AIFFReader(source).getSampleRate(), c.expected);
    }
}

TEST(PemAudioFiles, BadHeadersAreRefused) {
    // These four pieces are valid on their own, so a row built from them fails because of the one
    // thing it changes.
    const std::string okFmt = fmt(1, 1, 16);
    const std::string okData = dataChunk(le16(0));
    const std::string okComm = comm(1, 1, 16);
    const std::string okSsnd = ssnd(le16(0));
    const struct {
        bool isAiff;
        // The outer size limits the walk: with "RIFF" size 4 the chunks behind "WAVE" do not
        // count, and the format chunk is reported missing. Duplicates are noticed only while the
        // walk still lacks a chunk, so two data chunks before the format chunk are refused. The
        // file cut to 30 bytes has 12 bytes of outer header and 8 of chunk header, which leaves 10
        // of the 16 format bytes.
        std::string file;
        // The whole message is compared, so a file refused for the wrong reason fails too. The
        // rows marked "(accepted)" pin the near side of a limit: 2048 channels of 4 bytes are
        // exactly 8192 bytes per frame and pass, while 8193 channels of one byte do not.
        const char* error;
    } kCases[] = {
        {false, "", "Invalid WAV file (not valid RIFF WAVE format)"},
        {false, "RIFX" + le32(40) + "WAVE" + okFmt + okData, "Invalid WAV file (not valid RIFF WAVE format)"},
        {false, "RIFF" + le32(3) + "WAVE", "Invalid WAV file (not valid RIFF WAVE format)"},
        {false, "RIFF" + le32(0x80000000u) + "WAVE" + okFmt + okData, "Invalid WAV file (not valid RIFF WAVE format)"},
        {false, "RIFF" + le32(4) + "WAVE" + okFmt + okData, "Invalid WAV file (missing format chunk)"},
        {false, "RIFF" + le32(0x7FFFFFFF) + "WAVE", "Invalid WAV file (missing format chunk)"},
        {false, wav(okFmt + chunk("junk", "", false, 0x80000000u)), "Invalid WAV file (encountered an invalid chunk size)"},
        {false, wav(okFmt + okData + okData), "(accepted)"},  // the walk ends once both are found
        {false, wav(okData + okData + okFmt), "Invalid WAV file (found more than one data chunk)"},
        {false, wav(okFmt + okFmt + okData), "Invalid WAV file (found more than one format chunk)"},
        {false, wav(chunk("fmt ", std::string(14, '\0'), false) + okData), "Invalid WAV file (format chunk too small)"},
        {false, wav(chunk("fmt ", std::string(4, '\0'), false, 16)), "Invalid WAV file (format chunk too small)"},
        {false, wav(fmt(1, 1, 0, 1) + okData), "Invalid WAV file (unsupported bit resolution)"},
        {false, wav(fmt(1, 1, 33, 5) + okData), "Invalid WAV file (unsupported bit resolution)"},
        {false, wav(fmt(1, 0, 16) + okData), "Invalid WAV file (no channels)"},
        {false, wav(fmt(1, 2, 16, 3) + okData), "Invalid WAV file (invalid block align)"},
        {false, wav(fmt(1, 8193, 8) + okData), "Invalid WAV file (frame larger than 8192 bytes)"},
        {false, wav(fmt(1, 2048, 32) + okData), "(accepted)"},
        {false, wav(fmt(1, 1, 16, -1, 0x80000000u) + okData), "Invalid WAV file (unsupported sample rate)"},
        {false, wav(fmt(0xFFFE, 2, 16) + okData), "Cannot read WAV file (unsupported format tag)"},
        {false, wav(fmt(2, 1, 16) + okData), "Cannot read WAV file (unsupported format tag)"},
        {false, wav(fmt(3, 1, 16) + okData), "Cannot read WAV file (unsupported float format)"},
        {false, wav(okData), "Invalid WAV file (missing format chunk)"},
        {false, wav(okFmt), "Invalid WAV file (missing data chunk)"},
        {false, wav(okFmt).substr(0, 30), "Invalid WAV file (format chunk too small)"},

        {true, "", "Invalid AIFF file (not valid FORM AIFF format)"},
        {true, "FORM" + be32(40) + "AIFC" + okComm + okSsnd, "Invalid AIFF file (not valid FORM AIFF format)"},
        {true, "FORM" + be32(3) + "AIFF", "Invalid AIFF file (not valid FORM AIFF format)"},
        {true, "FORM" + be32(4) + "AIFF" + okComm + okSsnd, "Invalid AIFF file (missing COMM chunk)"},
        {true, aiff(okComm + chunk("junk", "", true, 0xFFFFFFF0u)), "Invalid AIFF file (encountered an invalid chunk size)"},
        {true, aiff(okComm + okComm + okSsnd), "Invalid AIFF file (found more than one COMM chunk)"},
        {true, aiff(chunk("COMM", std::string(17, '\0'), true) + okSsnd), "Invalid AIFF file (COMM chunk too small)"},
        {true, aiff(comm(1, 1, 16, "ulaw") + okSsnd), "Invalid AIFF file (usupported data format)"},
        {true, aiff(comm(0, 1, 16) + okSsnd), "Invalid AIFF file (no channels)"},
        {true, aiff(comm(-2, 1, 16) + okSsnd), "Invalid AIFF file (no channels)"},
        {true, aiff(comm(1, 1, 0) + okSsnd), "Invalid AIFF file (unsupported bit resolution)"},
        {true, aiff(comm(1, 1, 40) + okSsnd), "Invalid AIFF file (unsupported bit resolution)"},
        {true, aiff(comm(8193, 1, 8) + okSsnd), "Invalid AIFF file (frame larger than 8192 bytes)"},
        {true, aiff(comm(1, 1, 16, "fl32") + okSsnd), "Invalid AIFF file (unsupported float format)"},
        {true, aiff(okSsnd + okSsnd + okComm), "Invalid AIFF file (found more than one SSND chunk)"},
        {true, aiff(okComm + chunk("SSND", "1234567", true)), "Invalid AIFF file (SSND chunk too small)"},
        {true, aiff(okComm + chunk("SSND", be32(9) + be32(0) + "ab", true)), "Invalid AIFF file (invalid sample data size)"},
        {true, aiff(okComm + chunk("SSND", be32(0xFFFFFFFFu) + be32(0) + "ab", true)), "Invalid AIFF file (invalid sample data size)"},
        {true, aiff(okSsnd), "Invalid AIFF file (missing COMM chunk)"},
        {true, aiff(okComm), "Invalid AIFF file (missing SSND chunk)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorOf(c.isAiff, c.file), c.error);
    }
}

TEST(PemAudioFiles, HugeClaimsOnATinyFileAreRefusedAtOnce) {
    cMemoryReader source("RIFF" + le32(0x7FFFFFFF) + "WAVE");
    // The reader needs a name here: a statement of the form WAVReader(source); would declare a new
    // variable called source instead of constructing from the existing one.
    EXPECT_THROW(PemAudioFiles::WAVReader reader(source), PemAudioFiles::Exception);
    EXPECT_LE(source.fReads, 2);

    // A chain of empty chunks ends with the file, not with the 2 GiB the header claims.
    std::string chunks;
    for (int i = 0; i < 100; ++i) chunks += chunk("pad ", "", false);
    // The header is written by hand because wav() would state the true size. With no data chunk
    // present, the walk has to go through the padding to the end before it can give up.
    cMemoryReader padded("RIFF" + le32(0x7FFFFFFF) + "WAVE" + fmt(1, 1, 16) + chunks);
    EXPECT_THROW(PemAudioFiles::WAVReader reader(padded), PemAudioFiles::Exception);
    // One read for each of the 100 empty chunks, with a little room for the outer header and the
    // format chunk.
    EXPECT_LE(padded.fReads, 110);

    // A source of unknown length gives no end to stop at: the walk is bounded all the same.
    cMemoryReader unknown("RIFF" + le32(0x7FFFFFFF) + "WAVE" + fmt(1, 1, 16), false);
    EXPECT_THROW(PemAudioFiles::WAVReader reader(unknown), PemAudioFiles::Exception);
    // Since readBytes does not say when it is past the end, only a limit inside the reader can
    // stop this walk. Stepping through 2 GiB in empty 8-byte chunks would otherwise take about 268
    // million reads.
    EXPECT_LE(unknown.fReads, 4100);
}

TEST(PemAudioFiles, BlockwiseReadsMatchTheWholeAndOutsideFramesAreSilent) {
    // Frames larger than one sample and blocks that do not divide 8192 evenly.
    auto sampleOf = [](int iIndex, int iBits) {
        // Gives repeatable values whose magnitude stays below 2^(iBits-1), negative at odd
        // indexes. At 16 bits index 5 gives 39595 % 32768 = 6827, so -6827. The 64-bit shift is
        // needed at 32 bits, where 2^31 does not fit an int.
        return static_cast<int>((int64_t(iIndex) * 7919) % (int64_t(1) << (iBits - 1))) * (iIndex % 2 ? -1 : 1);
    };
    const struct {
        const char* name;
        bool isAiff;
        int channels, bits;
        const char* type;
    } kCases[] = {{"wav 16 stereo", false, 2, 16, nullptr}, {"wav 24 x3", false, 3, 24, nullptr},
                  {"aiff 24 x3", true, 3, 24, nullptr},     {"aiff sowt 16 x5", true, 5, 16, "sowt"},
                  {"wav 8 x7", false, 7, 8, nullptr},       {"aiff 32 x1", true, 1, 32, nullptr}};
    // Even the smallest case has 4-byte frames and so 20000 bytes, well over 8192. A 9-byte frame
    // fits 910 times into 8192 with 2 bytes left over, which shows up any block that splits a
    // frame.
    constexpr int kFrames = 5000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int bytesPerSample = (c.bits + 7) / 8;
        // An AIFF file without a type is big-endian; the one typed row here, "sowt", stores its
        // samples little-endian like WAV.
        const bool bigEndian = c.isAiff && c.type == nullptr;
        std::string samples;
        std::vector<int> expected;
        for (int i = 0; i < kFrames * c.channels; ++i) {
            const int value = sampleOf(i, c.bits);
            expected.push_back(value);
            // WAV stores 8-bit samples unsigned around 128, so -3 is written as 125, while AIFF
            // stores them signed. The cast to unsigned keeps the two's complement bits for the
            // shifts below.
            const uint32_t stored = c.bits == 8 && !c.isAiff ? uint32_t(value + 128) : uint32_t(value);
            for (int b = 0; b < bytesPerSample; ++b) {
                // For 24 bits the shifts run 16, 8, 0 in big-endian order and 0, 8, 16 in
                // little-endian order.
                const int shift = 8 * (bigEndian ? bytesPerSample - 1 - b : b);
                samples.push_back(static_cast<char>(stored >> shift));
            }
        }
        const std::string file = c.isAiff ? aiff(comm(c.channels, kFrames, c.bits, c.type) + ssnd(samples))
                                          : wav(fmt(1, c.channels, c.bits) + dataChunk(samples));
        for (bool lengthKnown : {true, false}) {
            cMemoryReader source(file, lengthKnown);
            const auto reader = makeReader(c.isAiff, source);
            // ASSERT ends the test here, because the comparisons below rest on this frame count.
            ASSERT_EQ(reader->getFrameCount(), kFrames);
            std::vector<int> whole(expected.size());
            reader->readInterleavedIntAudio(0, kFrames, whole.data());
            EXPECT_EQ(whole, expected);

            std::vector<int> pieces(expected.size());
            // The blocks grow as 1, 4, 13, 40, 121, 364, 1093, 3280, so reads start at uneven
            // positions such as 5, 18 and 58. The last starts at frame 4916, where the cut on the
            // next line leaves 84 frames.
            for (int start = 0, step = 1; start < kFrames; start += step, step = step * 3 + 1) {
                const int count = std::min(step, kFrames - start);
                reader->readInterleavedIntAudio(start, count, pieces.data() + start * c.channels);
            }
            EXPECT_EQ(pieces, expected);

            std::vector<float> floats(expected.size());
            reader->readInterleavedFloatAudio(0, kFrames, floats.data());
            // The scale follows the container size: 1/128 for one byte, 1/8388608 for three. The
            // shift is unsigned because four bytes need 2^31.
            const float scale = 1.0f / static_cast<float>(1u << (8 * bytesPerSample - 1));
            // 997 is prime and shares no factor with the channel counts, so the checked samples
            // move through the channels instead of staying on one.
            for (size_t i = 0; i < expected.size(); i += 997) EXPECT_EQ(floats[i], static_cast<float>(expected[i]) * scale);

            // Two frames before the start and two past the end read as silence.
            std::vector<int> edges(size_t(kFrames + 4) * c.channels + 1, 99);
            reader->readInterleavedIntAudio(-2, kFrames + 4, edges.data());
            for (int i = 0; i < 2 * c.channels; ++i) {
                EXPECT_EQ(edges[i], 0);
                // The last element is the guard, so the final silent sample sits at size - 2 and
                // the index counts back from there.
                EXPECT_EQ(edges[edges.size() - 2 - i], 0);
            }
            EXPECT_EQ(std::vector<int>(edges.begin() + 2 * c.channels, edges.end() - 1 - 2 * c.channels), expected);
            EXPECT_EQ(edges.back(), 99);

            // A count of zero or below must write nothing and must not throw.
            std::vector<float> untouched(4, 5.0f);
            reader->readInterleavedFloatAudio(0, 0, untouched.data());
            reader->readInterleavedFloatAudio(10, -3, untouched.data());
            EXPECT_EQ(untouched, std::vector<float>(4, 5.0f));
        }
    }
}

// The readers take a position and an end, store the value through the third argument and return
// the position after it, so calls can be chained.
TEST(PemAudioFiles, ByteOrderReadersStopAtTheEnd) {
    const uint8_t raw[4] = {0x12, 0x34, 0x56, 0xF8};
    int16_t v16 = 0;
    int32_t v32 = 0;
    EXPECT_EQ(PemAudioFiles::readLittleInt16(raw, raw + 4, v16), raw + 2);
    EXPECT_EQ(v16, 0x3412);
    EXPECT_EQ(PemAudioFiles::readBigInt16(raw + 2, raw + 4, v16), raw + 4);
    EXPECT_EQ(v16, static_cast<int16_t>(0x56F8));
    EXPECT_EQ(PemAudioFiles::readLittleInt32(raw, raw + 4, v32), raw + 4);
    // The last byte, 0xF8, is the highest in little-endian order and makes the value negative.
    EXPECT_EQ(v32, static_cast<int32_t>(0xF8563412u));
    EXPECT_EQ(PemAudioFiles::readBigInt32(raw, raw + 4, v32), raw + 4);
    EXPECT_EQ(v32, 0x123456F8);

    // The ranges hold 1 of 2, 0 of 2 and 3 of 4 bytes. In the last one the position lies 4 bytes
    // behind the end, so a remaining length taken as unsigned would look huge and let the read
    // through.
    const std::function<void()> kShort[] = {
        [&] { PemAudioFiles::readLittleInt16(raw + 3, raw + 4, v16); },
        [&] { PemAudioFiles::readBigInt16(raw + 4, raw + 4, v16); },
        [&] { PemAudioFiles::readLittleInt32(raw + 1, raw + 4, v32); },
        [&] { PemAudioFiles::readBigInt32(raw + 4, raw, v32); },
    };
    for (const auto& read : kShort) {
        try {
            read();
            // Reached only if the read returned normally; without it, a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const PemAudioFiles::Exception& e) {
            EXPECT_STREQ(e.what(), "End of file error");
        }
    }
}
