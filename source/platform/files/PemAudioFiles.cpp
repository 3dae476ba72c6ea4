// WAV and AIFF header parsing and sample conversion. Chunk walks run in 64-bit arithmetic
// and stop at the source's end; the frame count never reaches past the bytes that exist.
#include "PemAudioFiles.h"

#include "LogUtils.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace PemAudioFiles {

namespace {

// The byte-order readers throw this text when too few bytes lie between position and end; the
// header walks have their own messages below.
constexpr const char* kEndOfFile = "End of file error";

constexpr const char* kWavNotRiffWave = "Invalid WAV file (not valid RIFF WAVE format)";
constexpr const char* kWavChunkSize = "Invalid WAV file (encountered an invalid chunk size)";
constexpr const char* kWavTwoData = "Invalid WAV file (found more than one data chunk)";
constexpr const char* kWavTwoFormat = "Invalid WAV file (found more than one format chunk)";
constexpr const char* kWavFormatTooSmall = "Invalid WAV file (format chunk too small)";
constexpr const char* kWavBits = "Invalid WAV file (unsupported bit resolution)";
constexpr const char* kWavNoChannels = "Invalid WAV file (no channels)";
constexpr const char* kWavBlockAlign = "Invalid WAV file (invalid block align)";
constexpr const char* kWavFrameTooLarge = "Invalid WAV file (frame larger than 8192 bytes)";
constexpr const char* kWavSampleRate = "Invalid WAV file (unsupported sample rate)";
constexpr const char* kWavFormatTag = "Cannot read WAV file (unsupported format tag)";
constexpr const char* kWavFloatFormat = "Cannot read WAV file (unsupported float format)";
constexpr const char* kWavMissingFormat = "Invalid WAV file (missing format chunk)";
constexpr const char* kWavMissingData = "Invalid WAV file (missing data chunk)";

constexpr const char* kAiffNotFormAiff = "Invalid AIFF file (not valid FORM AIFF format)";
constexpr const char* kAiffChunkSize = "Invalid AIFF file (encountered an invalid chunk size)";
constexpr const char* kAiffTwoComm = "Invalid AIFF file (found more than one COMM chunk)";
constexpr const char* kAiffCommTooSmall = "Invalid AIFF file (COMM chunk too small)";
constexpr const char* kAiffDataFormat = "Invalid AIFF file (usupported data format)";
constexpr const char* kAiffNoChannels = "Invalid AIFF file (no channels)";
constexpr const char* kAiffBits = "Invalid AIFF file (unsupported bit resolution)";
constexpr const char* kAiffFrameTooLarge = "Invalid AIFF file (frame larger than 8192 bytes)";
constexpr const char* kAiffFloatFormat = "Invalid AIFF file (unsupported float format)";
constexpr const char* kAiffSampleRate = "Invalid AIFF file (unsupported sample rate)";
constexpr const char* kAiffTwoSsnd = "Invalid AIFF file (found more than one SSND chunk)";
constexpr const char* kAiffSsndTooSmall = "Invalid AIFF file (SSND chunk too small)";
constexpr const char* kAiffDataSize = "Invalid AIFF file (invalid sample data size)";
constexpr const char* kAiffMissingComm = "Invalid AIFF file (missing COMM chunk)";
constexpr const char* kAiffMissingSsnd = "Invalid AIFF file (missing SSND chunk)";

// Both readers refuse a frame larger than this, so a block in readFrames holds at least one whole
// frame and its loop moves on. The bound also keeps block align and channel count within 16 signed
// bits.
constexpr int kBlockBytes = 8192;
constexpr int kBlockSlack = 4;  // lets a 3-byte sample be loaded as a 4-byte word
// At most 32 bits means 1 to 4 bytes per sample, the widths layoutOf and bytesOf can express.
constexpr int kMaxBits = 32;
// Chunks walked before giving up. Real files hold a handful before their audio; without a
// bound, a source of unknown length that claims 2 GiB would be walked 8 bytes at a time.
constexpr int kMaxChunks = 4096;

// Does not return, so code after a check may rely on it: once the missing-chunk checks have
// passed, fBlockAlign is nonzero and can be divided by.
[[noreturn]] void fail(const char* iMessage) { MARZEL_THROW(Exception(iMessage)); }

// The last position reads may reach: the source's length, and never beyond what a 32-bit
// position can name.
int64_t sourceEnd(ByteReader& iSource) {
    // A negative size stands for an unknown length; the walk then has to go by the sizes the file
    // itself claims.
    const int64_t size = iSource.getSize();
    return size < 0 ? INT32_MAX : std::min<int64_t>(size, INT32_MAX);
}

// Header bytes: zeroed first, so bytes the source does not have read as 0.
void readHeader(ByteReader& iSource, int64_t iEnd, int64_t iPosition, int iCount, uint8_t* oBuffer) {
    // A 12-byte file header cut short thus fails its id check instead of being judged by leftover
    // stack bytes. iEnd is at most INT32_MAX, so the position fits an int whenever there is
    // something to read.
    std::memset(oBuffer, 0, static_cast<size_t>(iCount));
    const int64_t available = std::min<int64_t>(iCount, iEnd - iPosition);
    if (available > 0) iSource.readBytes(static_cast<int>(iPosition), static_cast<int>(available), oBuffer);
}

bool hasId(const uint8_t* iBytes, const char* iId) { return std::memcmp(iBytes, iId, 4) == 0; }

// Goes through the signed reader and is then made unsigned, so the field keeps its full range:
// bytes 00 80 give -32768 and then 32768.
uint16_t littleU16(const uint8_t* iBytes) {
    int16_t value = 0;
    readLittleInt16(iBytes, iBytes + 2, value);
    return static_cast<uint16_t>(value);
}

// The integer part of an 80-bit extended float; 0 for magnitudes below 1, -1 for infinity
// and not-a-number. Values of 2^31 and more are refused.
int32_t extendedToRate(const uint8_t* iBytes) {
    // Bytes 0 and 1 hold the sign and a 15-bit exponent, bytes 2 to 9 the mantissa, whose top bit
    // is the integer bit. A rate of 44100 begins 40 0E AC 44: exponent 16398, shift 16383 + 63 -
    // 16398 = 48, and the mantissa shifted right by 48 is 0xAC44 = 44100.
    const int exponent = (iBytes[0] & 0x7F) << 8 | iBytes[1];
    uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = mantissa << 8 | iBytes[i];
    if (exponent == 0x7FFF) return -1;
    // Answered before the shift is judged, so a zero mantissa gives 0 even with an exponent that
    // would be refused below.
    if (mantissa == 0) return 0;
    const int shift = 16383 + 63 - exponent;  // value = mantissa / 2^shift
    // Shifting 64 bits by 64 or more, or by a negative count, is undefined, so both cases are
    // settled before the shift is made.
    if (shift >= 64) return 0;
    if (shift <= 0) fail(kAiffSampleRate);
    const uint64_t whole = mantissa >> shift;
    // Below 2^31 the number fits int32_t and can also be negated.
    if (whole >= (uint64_t(1) << 31)) fail(kAiffSampleRate);
    return (iBytes[0] & 0x80) ? -static_cast<int32_t>(whole) : static_cast<int32_t>(whole);
}

//==== sample kernels ====

enum class Layout { unsigned8, signed8, little16, big16, little24, big24, little32, big32, littleFloat, bigFloat };

// The byte-order readers further down use the same kernels, so header parsing depends on this as
// much as sample conversion does.
static_assert(std::endian::native == std::endian::little, "the sample kernels load little-endian words directly");

// Samples lie at any byte position, so the word is copied out; reading through a cast pointer
// would need alignment and break the aliasing rules.
template <typename tWord>
inline tWord loadWord(const uint8_t* p) {
    tWord word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Integer samples keep the range of their own width, with the sign extended to 32 bits. Unsigned
// bytes are recentred: 0 gives -128, 128 gives 0, 255 gives 127.
template <Layout kLayout>
inline int32_t decodeInt(const uint8_t* p) {
    if constexpr (kLayout == Layout::unsigned8) return static_cast<int32_t>(p[0]) - 128;
    if constexpr (kLayout == Layout::signed8) return static_cast<int8_t>(p[0]);
    if constexpr (kLayout == Layout::little16) return static_cast<int16_t>(loadWord<uint16_t>(p));
    if constexpr (kLayout == Layout::big16) return static_cast<int16_t>(__builtin_bswap16(loadWord<uint16_t>(p)));
    // 24-bit samples load a whole word; the block buffer has slack behind its last sample.
    if constexpr (kLayout == Layout::little24) return static_cast<int32_t>(loadWord<uint32_t>(p) << 8) >> 8;
    // After the swap the sample fills the upper three bytes and the foreign fourth byte is lowest,
    // where the arithmetic shift drops it while extending the sign: FF FF FE and any fourth byte
    // give -2.
    if constexpr (kLayout == Layout::big24) return static_cast<int32_t>(__builtin_bswap32(loadWord<uint32_t>(p))) >> 8;
    if constexpr (kLayout == Layout::little32) return static_cast<int32_t>(loadWord<uint32_t>(p));
    if constexpr (kLayout == Layout::big32) return static_cast<int32_t>(__builtin_bswap32(loadWord<uint32_t>(p)));
    // Only the float layouts would come here, and convert hands those to decodeFloat.
    return 0;
}

// The bytes are swapped while still an integer, so a float is made only from bits already in the
// right order.
template <Layout kLayout>
inline float decodeFloat(const uint8_t* p) {
    uint32_t word = loadWord<uint32_t>(p);
    if constexpr (kLayout == Layout::bigFloat) word = __builtin_bswap32(word);
    float value;
    std::memcpy(&value, &word, 4);
    return value;
}

constexpr int bytesOf(Layout iLayout) {
    switch (iLayout) {
    case Layout::unsigned8:
    case Layout::signed8: return 1;
    case Layout::little16:
    case Layout::big16: return 2;
    case Layout::little24:
    case Layout::big24: return 3;
    default: return 4;
    }
}

// Float samples as integers at 24-bit full scale: floor(x × 2^23 + 0.5), clamped.
inline int floatToInt(float iValue) {
    // 0.5 becomes 4194304 and -1.0 becomes -8388608. The tests that follow are needed because
    // converting a double that is not a number, or is outside the int range, is undefined.
    const double scaled = std::floor(static_cast<double>(iValue * 8388608.0f) + 0.5);
    if (std::isnan(scaled)) return 0;
    if (scaled <= -2147483648.0) return INT_MIN;
    if (scaled >= 2147483647.0) return INT_MAX;
    return static_cast<int>(scaled);
}

// One loop per layout and output type; the branches fold away.
template <Layout kLayout, typename tSample>
void convert(const uint8_t* __restrict iBytes, int iSamples, tSample* __restrict oSamples) {
    constexpr int kBytes = bytesOf(kLayout);
    constexpr bool kFloatData = kLayout == Layout::littleFloat || kLayout == Layout::bigFloat;
    for (int i = 0; i < iSamples; ++i, iBytes += kBytes) {
        if constexpr (kFloatData && std::is_same_v<tSample, float>) {
            // File floats pass through unscaled and unclamped, so values beyond ±1 reach the
            // caller.
            oSamples[i] = decodeFloat<kLayout>(iBytes);
        } else if constexpr (kFloatData) {
            oSamples[i] = floatToInt(decodeFloat<kLayout>(iBytes));
        } else if constexpr (std::is_same_v<tSample, float>) {
            // Exact: scaling by a power of two rounds the same way in single as in double.
            constexpr float kScale = 1.0f / static_cast<float>(uint32_t(1) << (8 * kBytes - 1));
            // With two bytes the scale is 1 / 32768, so -32768 gives -1.0 and 16384 gives 0.5;
            // positive full scale stays just below 1. A 32-bit sample is rounded to float
            // precision first and may reach 1.0.
            oSamples[i] = static_cast<float>(decodeInt<kLayout>(iBytes)) * kScale;
        } else {
            // Integers are not brought to a common scale: a 16-bit 16384 stays 16384.
            oSamples[i] = decodeInt<kLayout>(iBytes);
        }
    }
}

// The layout is chosen once per block, which keeps this switch out of the per-sample loop.
template <typename tSample>
void convertLayout(Layout iLayout, const uint8_t* iBytes, int iSamples, tSample* oSamples) {
    switch (iLayout) {
    case Layout::unsigned8: return convert<Layout::unsigned8>(iBytes, iSamples, oSamples);
    case Layout::signed8: return convert<Layout::signed8>(iBytes, iSamples, oSamples);
    case Layout::little16: return convert<Layout::little16>(iBytes, iSamples, oSamples);
    case Layout::big16: return convert<Layout::big16>(iBytes, iSamples, oSamples);
    case Layout::little24: return convert<Layout::little24>(iBytes, iSamples, oSamples);
    case Layout::big24: return convert<Layout::big24>(iBytes, iSamples, oSamples);
    case Layout::little32: return convert<Layout::little32>(iBytes, iSamples, oSamples);
    case Layout::big32: return convert<Layout::big32>(iBytes, iSamples, oSamples);
    case Layout::littleFloat: return convert<Layout::littleFloat>(iBytes, iSamples, oSamples);
    case Layout::bigFloat: return convert<Layout::bigFloat>(iBytes, iSamples, oSamples);
    }
}

// Byte order has no meaning for one-byte samples, where signedness decides instead: WAV sets
// iUnsignedBytes, AIFF clears it. Float data is four bytes wide, since both readers accept it with
// 32 bits only.
Layout layoutOf(int iBytesPerSample, bool iFloat, bool iBigEndian, bool iUnsignedBytes) {
    if (iFloat) return iBigEndian ? Layout::bigFloat : Layout::littleFloat;
    switch (iBytesPerSample) {
    case 1: return iUnsignedBytes ? Layout::unsigned8 : Layout::signed8;
    case 2: return iBigEndian ? Layout::big16 : Layout::little16;
    case 3: return iBigEndian ? Layout::big24 : Layout::little24;
    default: return iBigEndian ? Layout::big32 : Layout::little32;
    }
}

} // namespace

Exception::~Exception() = default;

//==== byte-order readers ====

namespace {
// A null position counts as too short, and so does one already past the end.
bool tooShort(const uint8_t* iPosition, const uint8_t* iEnd, int iBytes) {
    return iPosition == nullptr || iPosition > iEnd || iEnd - iPosition < iBytes;
}
} // namespace

// Returns the position after the value, so reads can be chained. When the bytes are too few it
// throws before oValue is touched; the three readers below keep the same rules.
const uint8_t* readLittleInt16(const uint8_t* iPosition, const uint8_t* iEnd, int16_t& oValue) {
    if (tooShort(iPosition, iEnd, 2)) fail(kEndOfFile);
    oValue = static_cast<int16_t>(decodeInt<Layout::little16>(iPosition));
    return iPosition + 2;
}

const uint8_t* readLittleInt32(const uint8_t* iPosition, const uint8_t* iEnd, int32_t& oValue) {
    if (tooShort(iPosition, iEnd, 4)) fail(kEndOfFile);
    oValue = decodeInt<Layout::little32>(iPosition);
    return iPosition + 4;
}

const uint8_t* readBigInt16(const uint8_t* iPosition, const uint8_t* iEnd, int16_t& oValue) {
    if (tooShort(iPosition, iEnd, 2)) fail(kEndOfFile);
    oValue = static_cast<int16_t>(decodeInt<Layout::big16>(iPosition));
    return iPosition + 2;
}

const uint8_t* readBigInt32(const uint8_t* iPosition, const uint8_t* iEnd, int32_t& oValue) {
    if (tooShort(iPosition, iEnd, 4)) fail(kEndOfFile);
    oValue = decodeInt<Layout::big32>(iPosition);
    return iPosition + 4;
}

//==== reading frames ====

template <typename tSample>
void AudioReaderCommon::readFrames(int iStart, int iCount, tSample* oSamples) {
    // Leaves oSamples unwritten. The last two tests also protect the divisions by channel count
    // and block align below.
    if (iCount < 1 || oSamples == nullptr || fChannelCount < 1 || fBlockAlign < 1) return;
    const int64_t channels = fChannelCount;
    // In 64 bits, since iStart + iCount may pass the int range.
    const int64_t endFrame = static_cast<int64_t>(iStart) + iCount;
    int64_t frame = iStart;
    tSample* out = oSamples;
    if (frame < 0) {  // frames before the first one are silence
        // A request wholly before the start ends here: start -100, count 50 gives 50 silent
        // frames. With start -10 and count 30 it is 10, and reading goes on at frame 0.
        const int64_t silent = std::min<int64_t>(endFrame, 0) - frame;
        std::fill(out, out + silent * channels, tSample(0));
        out += silent * channels;
        frame += silent;
    }
    // Block align over channels is the stored size of one sample: 12-bit stereo has block align 4,
    // hence 2 bytes, and is decoded as 16-bit.
    const Layout layout = layoutOf(fBlockAlign / fChannelCount, fSamplesAreFloat, fBigEndian, fUnsignedBytes);
    // Divides the request into frames to read and frames past the end: with 100 frames in the
    // file, start 90 and count 20 read 10 and leave 10 to the fill after the loop.
    const int64_t lastFrame = std::min<int64_t>(endFrame, fFrameCount);
    // Rounded down so that blocks hold whole frames: 24-bit stereo has 6 bytes a frame, hence 1365
    // frames or 8190 bytes.
    const int framesPerBlock = kBlockBytes / fBlockAlign;
    uint8_t block[kBlockBytes + kBlockSlack];
    while (frame < lastFrame) {
        const int frames = static_cast<int>(std::min<int64_t>(framesPerBlock, lastFrame - frame));
        const int bytes = frames * fBlockAlign;
        // The frame count keeps every frame of a source of known length inside it; a source
        // of unknown length may leave bytes unwritten, which then read as silence.
        if (!fSourceLengthKnown) std::memset(block, 0, static_cast<size_t>(bytes));
        // The sum is made in 64 bits, and the cast is in range because the constructors count no
        // frame beyond the source end, itself at most INT32_MAX.
        fSource.readBytes(static_cast<int>(fDataOffset + frame * fBlockAlign), bytes, block);
        std::memset(block + bytes, 0, kBlockSlack);  // the word load of a last 3-byte sample reaches here
        convertLayout(layout, block, frames * fChannelCount, out);
        out += frames * channels;
        frame += frames;
    }
    // Covers the whole request when it starts at or after the last frame, as the loop then never
    // runs.
    if (frame < endFrame) std::fill(out, out + (endFrame - frame) * channels, tSample(0));
}

void AudioReaderCommon::readInterleavedFloatAudio(int iStart, int iCount, float* oSamples) {
    readFrames(iStart, iCount, oSamples);
}

// The scale follows the file: 16-bit data spans -32768 to 32767, 24-bit data -8388608 to 8388607,
// and float data is put on the 24-bit scale, so callers need the bit resolution to interpret the
// result.
void AudioReaderCommon::readInterleavedIntAudio(int iStart, int iCount, int* oSamples) {
    readFrames(iStart, iCount, oSamples);
}

//==== WAV ====

WAVReader::WAVReader(ByteReader& iSource) : AudioReaderCommon(iSource) {
    const int64_t end = sourceEnd(iSource);
    // readFrames looks at this to decide whether a block must be zeroed before it is read.
    fSourceLengthKnown = iSource.getSize() >= 0;
    uint8_t header[12];
    readHeader(iSource, end, 0, 12, header);
    int32_t riffSize = 0;
    readLittleInt32(header + 4, header + 12, riffSize);
    // The size is read as signed, so a claim of 2^31 bytes or more is negative and refused here
    // too.
    if (!hasId(header, "RIFF") || riffSize < 4 || !hasId(header + 8, "WAVE")) fail(kWavNotRiffWave);
    // Four bytes hold just the WAVE id, so there is no chunk to look for.
    if (riffSize == 4) fail(kWavMissingFormat);

    bool haveFormat = false;
    bool haveData = false;
    int64_t dataOffset = 0;
    int64_t dataSize = 0;
    // The RIFF size leaves out the id and the size field themselves, hence the 8.
    const int64_t riffEnd = static_cast<int64_t>(riffSize) + 8;
    int chunks = 0;
    // Stops as soon as both chunks are known, so whatever follows them is not examined. A repeated
    // chunk is therefore refused only if it comes before the other kind has been found.
    for (int64_t position = 12; (!haveFormat || !haveData) && position < riffEnd && position + 8 <= end && chunks < kMaxChunks;
         ++chunks) {
        uint8_t chunk[8];
        readHeader(iSource, end, position, 8, chunk);
        int32_t size = 0;
        readLittleInt32(chunk + 4, chunk + 8, size);
        // Also ensures that position moves forward with every chunk.
        if (size < 0) fail(kWavChunkSize);
        if (hasId(chunk, "data")) {
            if (haveData) fail(kWavTwoData);
            haveData = true;
            // Only noted for now: the data chunk may come before the format chunk, and frames
            // cannot be counted without the block align.
            dataOffset = position + 8;
            dataSize = size;
        } else if (hasId(chunk, "fmt ")) {
            if (haveFormat) fail(kWavTwoFormat);
            // Sixteen bytes are all that is used; a longer format chunk is accepted and the rest
            // skipped.
            if (size < 16 || position + 8 + 16 > end) fail(kWavFormatTooSmall);
            uint8_t body[16];
            readHeader(iSource, end, position + 8, 16, body);
            const uint16_t tag = littleU16(body);
            const int channels = littleU16(body + 2);
            int32_t rate = 0;
            readLittleInt32(body + 4, body + 8, rate);
            const int blockAlign = littleU16(body + 12);
            const int bits = littleU16(body + 14);
            if (bits < 1 || bits > kMaxBits) fail(kWavBits);
            if (channels == 0) fail(kWavNoChannels);
            // Samples must take the fewest whole bytes their bits need: 24-bit stereo has to say
            // 6, so 24 bits stored in four-byte slots (8) are refused.
            if (channels * ((bits + 7) / 8) != blockAlign) fail(kWavBlockAlign);
            if (blockAlign > kBlockBytes) fail(kWavFrameTooLarge);
            if (rate < 0) fail(kWavSampleRate);  // 2^31 Hz and more
            // Tag 3 is read as 32-bit float and tag 1 as integer; others are refused.
            if (tag == 3) {
                if (bits != 32) fail(kWavFloatFormat);
            } else if (tag != 1) {
                fail(kWavFormatTag);
            }
            haveFormat = true;
            fSampleRate = rate;
            fSamplesAreFloat = tag == 3;
            fBigEndian = false;
            fUnsignedBytes = true;
            fBitResolution = static_cast<int16_t>(bits);
            fChannelCount = static_cast<int16_t>(channels);
            fBlockAlign = static_cast<int16_t>(blockAlign);
        }
        // The pad byte is not part of the stored size: a chunk of 5 bytes moves the position by 8
        // + 5 + 1 = 14.
        position += 8 + static_cast<int64_t>(size) + (size & 1);  // chunks are padded to even sizes
    }
    if (!haveFormat) fail(kWavMissingFormat);
    if (!haveData) fail(kWavMissingData);
    // A data chunk may claim more than is there. If it starts at byte 44 and claims 1000 bytes in
    // a source of 544, 500 are present, or 125 frames of 4 bytes; an incomplete last frame is
    // dropped.
    const int64_t present = std::max<int64_t>(0, std::min(dataSize, end - dataOffset));
    fDataOffset = static_cast<int32_t>(dataOffset);
    fFrameCount = static_cast<int32_t>(present / fBlockAlign);
}

WAVReader::~WAVReader() = default;

//==== AIFF ====

AIFFReader::AIFFReader(ByteReader& iSource) : AudioReaderCommon(iSource) {
    const int64_t end = sourceEnd(iSource);
    fSourceLengthKnown = iSource.getSize() >= 0;
    uint8_t header[12];
    readHeader(iSource, end, 0, 12, header);
    int32_t formSize = 0;
    readBigInt32(header + 4, header + 12, formSize);
    // The same tests as for WAV, with the size stored big-endian.
    if (!hasId(header, "FORM") || formSize < 4 || !hasId(header + 8, "AIFF")) fail(kAiffNotFormAiff);
    if (formSize == 4) fail(kAiffMissingComm);

    bool haveComm = false;
    bool haveSsnd = false;
    int64_t commFrames = 0;
    int64_t dataOffset = 0;
    int64_t dataSize = 0;
    // Kept in 64 bits because a form size near 2^31 plus 8 would not fit an int32_t.
    const int64_t formEnd = static_cast<int64_t>(formSize) + 8;
    int chunks = 0;
    for (int64_t position = 12; (!haveComm || !haveSsnd) && position < formEnd && position + 8 <= end && chunks < kMaxChunks;
         ++chunks) {
        uint8_t chunk[8];
        readHeader(iSource, end, position, 8, chunk);
        int32_t size = 0;
        readBigInt32(chunk + 4, chunk + 8, size);
        if (size < 0) fail(kAiffChunkSize);
        if (hasId(chunk, "COMM")) {
            if (haveComm) fail(kAiffTwoComm);
            if (size < 18 || position + 8 + 18 > end) fail(kAiffCommTooSmall);
            uint8_t body[32];
            // Up to 32 bytes are taken so that the type id at byte 18 is included when the chunk
            // has one. If the source ends before it, the id reads as zeros and is refused below.
            readHeader(iSource, end, position + 8, std::min(size, 32), body);
            int16_t channels = 0;
            int32_t frames = 0;
            int16_t bits = 0;
            readBigInt16(body, body + 2, channels);
            readBigInt32(body + 2, body + 6, frames);
            readBigInt16(body + 6, body + 8, bits);
            if (bits < 1 || bits > kMaxBits) fail(kAiffBits);
            if (channels < 1) fail(kAiffNoChannels);
            const int blockAlign = (bits + 7) / 8 * channels;
            if (blockAlign > kBlockBytes) fail(kAiffFrameTooLarge);
            fSampleRate = extendedToRate(body + 8);
            fBigEndian = true;
            fUnsignedBytes = false;
            fSamplesAreFloat = false;
            // A chunk of 18 to 21 bytes has no complete type id and keeps the defaults set above:
            // big-endian integers. The id must not be looked at then, as those bytes of body were
            // not filled.
            if (size >= 22) {
                const uint8_t* type = body + 18;
                if (hasId(type, "sowt") || hasId(type, "lpcm")) {
                    fBigEndian = false;
                } else if (hasId(type, "fl32")) {
                    // Byte order stays big-endian for these floats.
                    if (bits != 32) fail(kAiffFloatFormat);
                    fSamplesAreFloat = true;
                } else if (!hasId(type, "NONE") && !hasId(type, "none") && !hasId(type, "twos") &&
                           !hasId(type, "in24") && !hasId(type, "in32")) {
                    fail(kAiffDataFormat);
                }
            }
            haveComm = true;
            // Taken as unsigned, so a count of 2^31 or more stays positive and is cut to the bytes
            // present after the walk.
            commFrames = static_cast<uint32_t>(frames);
            fBitResolution = bits;
            fChannelCount = channels;
            fBlockAlign = static_cast<int16_t>(blockAlign);
        } else if (hasId(chunk, "SSND")) {
            if (haveSsnd) fail(kAiffTwoSsnd);
            // The sixteen bytes are the chunk's id and size plus the two 32-bit fields before the
            // samples, of which only the first, the offset, is used.
            if (size < 8 || position + 16 > end) fail(kAiffSsndTooSmall);
            uint8_t body[8];
            readHeader(iSource, end, position + 8, 8, body);
            int32_t offset = 0;
            readBigInt32(body, body + 4, offset);
            // A size of 1008 with offset 0 leaves 1000 sample bytes; with offset 8 it leaves 992,
            // starting 24 bytes after the chunk's own start.
            const int64_t sampleBytes = static_cast<int64_t>(size) - 8 - static_cast<uint32_t>(offset);
            if (sampleBytes < 0) fail(kAiffDataSize);
            haveSsnd = true;
            dataOffset = position + 16 + static_cast<uint32_t>(offset);
            dataSize = sampleBytes;
        }
        // Same padding rule as in the WAV walk; a skipped or repeated pad byte would misread every
        // later chunk header.
        position += 8 + static_cast<int64_t>(size) + (size & 1);
    }
    if (!haveComm) fail(kAiffMissingComm);
    if (!haveSsnd) fail(kAiffMissingSsnd);
    // After the walk, so that an SSND chunk before COMM is counted the same way.
    const int64_t present = std::max<int64_t>(0, std::min(dataSize, end - dataOffset));
    // A large offset can put the samples past the end, even past the int32_t range. The position
    // is then held at the end, and the frame count is 0 because present is 0.
    fDataOffset = static_cast<int32_t>(std::min(dataOffset, end));
    // The smaller count wins: if COMM says 500 frames of 4 bytes but only 1000 bytes are present,
    // 250 remain. If COMM says fewer, the surplus bytes are ignored.
    fFrameCount = static_cast<int32_t>(std::min(commFrames, present / fBlockAlign));
}

AIFFReader::~AIFFReader() = default;

} // namespace PemAudioFiles
