#include "HalverdRenderMpeg.h"
#include "HalverdRenderWave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

namespace HalverdRender {

// Reads up to iSize bytes at iAt of iFile; fewer only at its end. -1 on failure (errno).
ssize_t readAt(int iFile, off_t iAt, void* oData, size_t iSize) {
    size_t done = 0;
    while (done < iSize) {
        const ssize_t got = ::pread(iFile, static_cast<char*>(oData) + done, iSize - done, iAt + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

uint32_t bigEndian32(const unsigned char* iBytes) {
    return static_cast<uint32_t>(iBytes[0]) << 24 | static_cast<uint32_t>(iBytes[1]) << 16 |
           static_cast<uint32_t>(iBytes[2]) << 8 | iBytes[3];
}

uint32_t littleEndian32(const unsigned char* iBytes) {
    return static_cast<uint32_t>(iBytes[3]) << 24 | static_cast<uint32_t>(iBytes[2]) << 16 |
           static_cast<uint32_t>(iBytes[1]) << 8 | iBytes[0];
}


// libsndfile's MPEG reader stops at the length it guesses from the first frames (a stream
// without a Xing/Info header, two files joined, the MPEG audio a WAV holds), and its decoder
// prints to standard error. So MPEG audio (MP3, and layers I and II) is told apart here, before
// libsndfile reads it, and decoded by libmpg123 itself, quietly, to the end of what the stream
// holds.

namespace {

// An MPEG audio frame header as libsndfile takes one for the start of an MPEG stream: the
// sync, and no reserved version, layer, bitrate or rate (the emphasis is not looked at).
bool isMpegFrameHeader(uint32_t iHeader) {
    return (iHeader & 0xFFE00000u) == 0xFFE00000u && (iHeader >> 19 & 3) != 1 && (iHeader >> 17 & 3) != 0 &&
           (iHeader >> 12 & 15) != 15 && (iHeader >> 10 & 3) != 3;
}

// What the frames of one stream share, as libmpg123 compares them: the sync, the version, the
// layer and the rate (and whether they are mono).
constexpr uint32_t kSameStream = 0xFFFE0C00u;
// The longest index mp3wrap writes: 255 files, each a name of up to 255 bytes and its start.
constexpr uint32_t kMaxWrapIndexBytes = 16 + 255 * (256 + 4);

bool isMono(uint32_t iHeader) { return (iHeader >> 6 & 3) == 3; }
int versionOf(uint32_t iHeader) { return iHeader >> 19 & 3; }  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
int layerOf(uint32_t iHeader) { return 4 - static_cast<int>(iHeader >> 17 & 3); }

// The frame's rate in Hz.
long rateOf(uint32_t iHeader) {
    constexpr long kRates[4] = {44100, 48000, 32000, 0};
    const int version = versionOf(iHeader);
    return kRates[iHeader >> 10 & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
}

// The size of a valid frame (isMpegFrameHeader), its header included; 0 in free format, whose
// size its header does not give.
off_t frameBytes(uint32_t iHeader) {
    // kbit/s by version (MPEG-1; MPEG-2 and 2.5), layer and index; 0 for free format.
    constexpr long kKbps[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    const int lowRate = versionOf(iHeader) == 3 ? 0 : 1;
    const int layer = layerOf(iHeader);
    const long bits = kKbps[lowRate][layer - 1][iHeader >> 12 & 15] * 1000;
    const long rate = rateOf(iHeader);
    const long padding = iHeader >> 9 & 1;
    if (bits == 0) return 0;
    if (layer == 1) return (12 * bits / rate + padding) * 4;
    return (layer == 3 && lowRate ? 72 : 144) * bits / rate + padding;
}

// The Xing/Info tag of the layer III frame at iAt, with header iHeader, read as libmpg123
// reads it: its tag after the side information, only zeros before it (the checksum aside),
// then its flags, and the frame count and the byte count where the flags give them (-1 where
// they do not). False where the frame holds no such tag.
bool xingCounts(int iFile, off_t iAt, uint32_t iHeader, long long& oFrames, long long& oBytes) {
    oFrames = oBytes = -1;
    if (layerOf(iHeader) != 3) return false;
    const off_t bytes = frameBytes(iHeader);
    if (bytes == 0) return false;  // free format: no size to check the tag against
    const bool lowRate = versionOf(iHeader) != 3;
    const size_t side = isMono(iHeader) ? (lowRate ? 9 : 17) : (lowRate ? 17 : 32);
    unsigned char tag[32 + 16];
    if (bytes - 4 < static_cast<off_t>(side + 16) || readAt(iFile, iAt + 4, tag, side + 16) != static_cast<ssize_t>(side + 16))
        return false;
    if (std::any_of(tag + 2, tag + side, [](unsigned char b) { return b != 0; })) return false;
    if (std::memcmp(tag + side, "Xing", 4) != 0 && std::memcmp(tag + side, "Info", 4) != 0) return false;
    const uint32_t flags = bigEndian32(tag + side + 4);
    size_t at = side + 8;
    if ((flags & 1) != 0) {
        oFrames = bigEndian32(tag + at);
        at += 4;
    }
    if ((flags & 2) != 0) oBytes = bigEndian32(tag + at);
    return true;
}

// Whether the layer III frame at iAt, with header iHeader, holds an encoder's tag in place of
// audio: a Xing/Info tag (xingCounts), or a VBRI tag 32 bytes after its header.
bool isTagFrame(int iFile, off_t iAt, uint32_t iHeader) {
    long long frames = 0, bytes = 0;
    if (xingCounts(iFile, iAt, iHeader, frames, bytes)) return true;
    unsigned char tag[4];
    return layerOf(iHeader) == 3 && frameBytes(iHeader) >= 4 + 32 + 26 &&
           readAt(iFile, iAt + 4 + 32, tag, sizeof tag) == static_cast<ssize_t>(sizeof tag) && std::memcmp(tag, "VBRI", 4) == 0;
}

// Whether the layer III frame at iAt, with header iHeader, is a Xing/Info frame that gives the
// stream's length in frames (a count not 0). Only such a count is a length the stream holds:
// libmpg123 guesses one from a byte count or the file's size otherwise.
bool statesFrameCount(int iFile, off_t iAt, uint32_t iHeader) {
    long long frames = 0, bytes = 0;
    return xingCounts(iFile, iAt, iHeader, frames, bytes) && frames > 0;
}

enum class eSuccessor { kFollows, kNone, kNotYet };

// Whether a frame of the same stream follows the frame at iAt (header iHeader, not free
// format) in iFile; not yet where iFile ends first. (Below the search for frames, whose step
// it takes.)
eSuccessor successorOf(int iFile, off_t iAt, uint32_t iHeader);

// kBeforeTag: frames enough for a run that a tag ends, the stream going on past it or not (for
// the file to tell; frameRunAt looks at a block of it).
enum class eRun { kNone, kFound, kUndecided, kBeforeTag };

// Whether a run of frames (below, frameRunAt) starts at iAt of iFile, in the stream that
// ioWalks walks (which ends at its end(); iWhole: iFile holds the whole stream, else more may
// come); where the stream ends with them, iLeast frames (1 or 2) are a run, as are iLeast
// before tags where the stream goes on as a run past the tags (cTagWalks::pastTags).
eRun runInFile(int iFile, off_t iAt, bool iWhole, int iLeast, cTagWalks& ioWalks);

// The same without the tags: kBeforeTag where iLeast or more frames end at a tag, at oTag of
// iFile after oFrames frames.
eRun runBeforeTags(int iFile, off_t iAt, off_t iEnd, bool iWhole, int iLeast, off_t& oTag, int& oFrames);

// Whether a tag starts at iAt of iData, which holds iSize bytes of the stream, by its mark.
bool tagAt(const unsigned char* iData, size_t iSize, size_t iAt);

// Where the tags at iAt of iFile end (cTagWalks::tagsEnd, of ioWalks).
off_t tagsEndIn(cTagWalks& ioWalks, int iFile, off_t iAt, bool iWhole);

// The bytes of an ID3v2 tag, its 10-byte header iHeader and the size it gives, its footer aside.
off_t id3v2Bytes(const unsigned char* iHeader) {
    off_t size = 0;
    for (int i = 6; i < 10; ++i) size = size << 7 | (iHeader[i] & 0x7F);
    return 10 + size;
}

// Where the ID3v2 tag at iAt of iFile ends (its header iHeader), or -1 where iFile does not
// hold enough yet to tell (iWhole: it holds the whole stream). Below, with tagEnd.
off_t id3v2End(int iFile, off_t iAt, const unsigned char* iHeader, bool iWhole);

// How many frames of the run's stream lead from iAt of iFile, each where the one before ends,
// to the run at iRun whose first header is iRunHeader; 0 where they do not.
int framesLeadingTo(int iFile, off_t iAt, off_t iRun, uint32_t iRunHeader);

// The first of the frames of the run's stream that lead to the run at iRun of iFile (header
// iRunHeader), none before iFrom: the stream's first frames, damaged (oFrames of them); iRun
// where none do.
off_t damagedFramesBefore(int iFile, off_t iFrom, off_t iRun, uint32_t iRunHeader, int& oFrames);

}  // namespace

// What the stream in iFile from iStart is, by what starts it past its ID3v2 tags: where a frame
// header starts it (libsndfile takes such a stream for MPEG audio, after every other type it
// knows, none of which starts so), MPEG audio where a run of frames starts there or follows;
// no run where none does (libsndfile must not read it either). Undecided where iFile ends
// before that is known (a stream's head still coming). iWhole: iFile holds the whole stream.
eStreamType streamTypeOf(int iFile, off_t iStart, bool iWhole, cMpegStream& oStream, cFrameSearch& ioRunSearch) {
    oStream = cMpegStream{};
    oStream.fStart = iStart;
    bool decoderSkipsFirst = false;  // libmpg123 takes up the stream past the first frame's start
    for (off_t at = iStart;;) {
        unsigned char head[10];
        const ssize_t got = readAt(iFile, at, head, sizeof head);
        if (got < 0) return eStreamType::kOther;  // libsndfile says why
        // (A whole file is always decided: where it ends within its ID3v2 tags, it holds no frame
        // there, and libsndfile, which passes over such tags too, tells what it is, if anything.)
        if (got >= 3 && std::memcmp(head, "ID3", 3) == 0) {
            const off_t end = got < static_cast<ssize_t>(sizeof head) ? -1 : id3v2End(iFile, at, head, iWhole);
            if (end < 0) return iWhole ? eStreamType::kOther : eStreamType::kUndecided;
            // libmpg123 passes over 10 bytes more wherever the flags claim a footer: where none
            // follows, it takes up the stream within the frame after the tag, which then states
            // no length to it.
            decoderSkipsFirst = (head[5] & 0x10) != 0 && end == at + id3v2Bytes(head);
            at = end;
            continue;
        }
        // Tags of the other kinds (an APE tag after the ID3v2 tag, say), which libmpg123 passes
        // over at the start as well, are no junk either.
        if (got >= 3 && tagAt(head, static_cast<size_t>(got), 0)) {
            const off_t end = tagsEndIn(ioRunSearch.tagWalks(), iFile, at, iWhole);
            if (end < 0) return iWhole ? eStreamType::kOther : eStreamType::kUndecided;
            if (end > at) {
                struct stat status {};
                if (::fstat(iFile, &status) != 0 || end >= status.st_size) return eStreamType::kOther;
                decoderSkipsFirst = false;
                at = end;
                continue;
            }
        }
        // The index that mp3wrap writes after its ID3v2 tag, before the files it joins: "WRAP",
        // its version in two digits, and the first file's start from the index's as its fourth
        // word. It is the joiner's, no junk, where a frame header or the file's ID3v2 tag stands
        // at that start (a run or not, the rules below decide from there); libmpg123 passes
        // over it as over junk.
        if (got >= 6 && at > iStart && std::memcmp(head, "WRAP", 4) == 0 && std::isdigit(head[4]) != 0 &&
            std::isdigit(head[5]) != 0) {
            unsigned char index[16];
            const ssize_t indexGot = readAt(iFile, at, index, sizeof index);
            const uint32_t first = indexGot == static_cast<ssize_t>(sizeof index) ? bigEndian32(index + 12) : 0;
            unsigned char frame[4];
            const ssize_t frameGot = first >= sizeof index && first <= kMaxWrapIndexBytes ? readAt(iFile, at + first, frame, sizeof frame) : -1;
            if (!iWhole && indexGot >= 0 && (first == 0 ? indexGot < static_cast<ssize_t>(sizeof index)
                                                        : frameGot >= 0 && frameGot < static_cast<ssize_t>(sizeof frame)))
                return eStreamType::kUndecided;  // the index, or the frame it points at, still coming
            if (frameGot == static_cast<ssize_t>(sizeof frame) &&
                (isMpegFrameHeader(bigEndian32(frame)) || std::memcmp(frame, "ID3", 3) == 0)) {
                at += static_cast<off_t>(first);
                continue;
            }
        }
        if (got < 4) return iWhole ? eStreamType::kOther : eStreamType::kUndecided;
        const uint32_t header = bigEndian32(head);
        if (!isMpegFrameHeader(header)) return eStreamType::kOther;
        // The search after the header, and what the walks along its tags find, are kept for
        // a copy that grows.
        if (ioRunSearch.start() != at + 1) ioRunSearch.restart(at + 1);
        // The rule that the search behind junk follows: frames start the stream where they run
        // on, free format too; a stream of one frame is one where the stream ends with it.
        const eRun run = runInFile(iFile, at, iWhole, 1, ioRunSearch.tagWalks());
        if (run == eRun::kUndecided) return eStreamType::kUndecided;  // never in a whole file
        if (run == eRun::kFound) {
            oStream.fFirstFrame = at;
            oStream.fFirstHeader = header;
            oStream.fStatesLength = !decoderSkipsFirst && statesFrameCount(iFile, at, header);
            return eStreamType::kMpeg;
        }
        // Otherwise the header is junk, as it is to libmpg123 where frames follow (a header that
        // damage altered, one frame left of another stream, a chance one): the stream starts at
        // the first run after it, in the run's format, and what comes before the run is passed
        // over (the tags before the header are not). Where whole frames of the run's own stream
        // lead from the header to the run, they are the stream's first, damaged (a checksum that
        // fails, what they code out of place): the stream starts with them, as libmpg123 reads
        // it, and they are said to be damaged.
        cMpegStream found;
        if (ioRunSearch.find(iFile, iWhole, found)) {
            // A whole frame of the run's stream as libmpg123 holds one (kSameStream, mono where
            // the stream is) that ends where the stream found starts is its first, whatever its
            // stereo mode, copyright, original, emphasis and protection bits, where it is an
            // encoder's Xing/Info/VBRI frame (whose successor's bit reservoir may reach back past
            // it, in a file split by frames) or no damaged frame of the run's own (kSameRun,
            // framesLeadingTo): libmpg123 reads it as the stream's first frame (a LAME tag's
            // gapless data applied), so nothing is said of it.
            const off_t bytes = frameBytes(header);
            const bool leads = bytes != 0 && at + bytes == found.fFirstFrame &&
                               (header & kSameStream) == (found.fFirstHeader & kSameStream) &&
                               isMono(header) == isMono(found.fFirstHeader);
            const int damaged =
                leads && isTagFrame(iFile, at, header) ? 0 : framesLeadingTo(iFile, at, found.fFirstFrame, found.fFirstHeader);
            if (damaged > 0 || leads) {
                oStream.fFirstFrame = at;
                oStream.fFirstHeader = header;
                oStream.fStatesLength = !decoderSkipsFirst && statesFrameCount(iFile, at, header);
                oStream.fDamagedFrames = damaged + found.fDamagedFrames;
                return eStreamType::kMpeg;
            }
            oStream = found;
            oStream.fPassedOver = found.fFirstFrame - at;
            return eStreamType::kMpeg;
        }
        return iWhole ? eStreamType::kNoRun : eStreamType::kUndecided;  // in a stream still coming, a run may come
    }
}

namespace {

// The header that follows the frame at iAt (header iHeader, its size given) in iFile where it
// is a frame of the same stream; 0 otherwise, at the file's end too.
uint32_t nextFrameHeader(int iFile, off_t& ioAt, uint32_t iHeader) {
    const off_t size = frameBytes(iHeader);
    if (size == 0) return 0;  // a free-format frame of no known size: its own header is no successor
    ioAt += size;
    unsigned char bytes[4];
    if (readAt(iFile, ioAt, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return 0;
    const uint32_t header = bigEndian32(bytes);
    if (!isMpegFrameHeader(header) || (header & kSameStream) != (iHeader & kSameStream) ||
        isMono(header) != isMono(iHeader))
        return 0;
    return header;
}

// What every frame of a run found by the search shares (frameRunAt): the sync, the version,
// the layer, the protection, the rate and the emphasis, and whether they are mono. These are
// the encoder's for the whole stream; the bitrate (of a VBR stream), the padding, the mode and
// its extension change from frame to frame, and the copyright and original bits, which
// libmpg123 does not hold a stream by, may too (ffmpeg clears the original bit in its Info
// frame alone, which the stream starts with).
constexpr uint32_t kSameRun = 0xFFFF0C03u;
// The largest frame whose header gives its size: layer II at 160 kbit/s and 8 kHz, padded.
constexpr size_t kMaxSizedFrameBytes = 2881;
// The largest free-format frame libmpg123 reads (its MAXFRAMESIZE and the header), padded.
constexpr size_t kMaxFreeFrameBytes = 3456 + 4 + 1;
// What a free-format frame's successor shares with it where libmpg123 looks for it: the sync,
// the version, the layer, the bitrate (free format), the rate and the channel mode.
constexpr uint32_t kSameFreeFormat = 0xFFFEFCC0u;
constexpr int kRunFrames = 4;
// The least of a frame that frameRunAt needs before it looks at its successor: the header,
// the checksum and the side information of a stereo MPEG-1 layer III frame.
constexpr size_t kFrameHeadBytes = 4 + 2 + 32;

// A header that the search may take for a frame's: a valid one (isMpegFrameHeader) that gives
// its frame's size (not free format, whose size only the next header tells, so that a few
// bytes of quiet audio make one) and whose emphasis is not the reserved one.
bool isSearchHeader(uint32_t iHeader) {
    return isMpegFrameHeader(iHeader) && (iHeader >> 12 & 15) != 0 && (iHeader & 3) != 2;
}

// The same for a frame of a free-format run (of frames that iFreeBytes long unpadded), which only
// the start of a stream has: libmpg123 pads such a frame by a byte, in every layer.
bool isFreeRunHeader(uint32_t iHeader) {
    return isMpegFrameHeader(iHeader) && (iHeader >> 12 & 15) == 0 && (iHeader & 3) != 2;
}

// Reads a frame's bits, most significant first, within the bytes it is given: a read past
// them gives zeros and marks the reader as run out.
class cBitReader {
public:
    cBitReader(const unsigned char* iData, size_t iBytes, size_t iFromBit = 0)
        : fData(iData), fBits(iBytes * 8), fAt(iFromBit) {}
    uint32_t take(int iBits) {
        uint32_t value = 0;
        for (; iBits > 0; --iBits, ++fAt)
            value = value << 1 | (fAt < fBits ? fData[fAt >> 3] >> (7 - (fAt & 7)) & 1 : 0);
        return value;
    }
    bool ranOut() const { return fAt > fBits; }
    size_t at() const { return fAt; }

private:
    const unsigned char* fData;
    size_t fBits;
    size_t fAt;
};

// A layer III frame's side information: where its main data begins (bytes back from the
// frame's own) and how many bits of it the frame uses.
struct cSideInfo {
    off_t fBegin = 0;
    off_t fBits = 0;
};

// The bytes of a layer III frame's side information.
off_t sideInfoBytes(uint32_t iHeader) {
    const bool lowRate = versionOf(iHeader) != 3;
    return isMono(iHeader) ? (lowRate ? 9 : 17) : (lowRate ? 17 : 32);
}

// Whether a frame with header iHeader carries a checksum (its protection bit clear).
bool isProtected(uint32_t iHeader) { return (iHeader >> 16 & 1) == 0; }

// The frame's checksum as its encoder computes it: CRC-16 (polynomial 0x8005, from 0xFFFF)
// over the header's last two bytes and the iBits bits that follow the checksum.
uint32_t frameChecksum(const unsigned char* iFrame, size_t iBits) {
    uint32_t crc = 0xFFFF;
    const auto add = [&crc](uint32_t iBit) {
        const uint32_t top = crc >> 15 & 1;
        crc = crc << 1 & 0xFFFF;
        if (top != iBit) crc ^= 0x8005;
    };
    for (size_t bit = 16; bit < 32; ++bit) add(iFrame[bit >> 3] >> (7 - (bit & 7)) & 1);
    for (size_t bit = 48; bit < 48 + iBits; ++bit) add(iFrame[bit >> 3] >> (7 - (bit & 7)) & 1);
    return crc;
}

// Layer II's quantisation classes (ISO/IEC 11172-3, table B.4; of 3, 5, 7, 9, 15, 31 … 65535
// levels): the bits a subband's 36 samples take in each, three to a code word at 3, 5 and 9.
constexpr int kLevelClasses = 17;
constexpr int kSubbandBits[kLevelClasses] = {12 * 5, 12 * 7, 36 * 3, 12 * 10, 36 * 4, 36 * 5, 36 * 6, 36 * 7, 36 * 8,
                                             36 * 9, 36 * 10, 36 * 11, 36 * 12, 36 * 13, 36 * 14, 36 * 15, 36 * 16};

// A layer II allocation table (tables B.2a to B.2d, and MPEG-2's table for its low rates):
// the subbands it codes and, for runs of subbands alike, the bits of their allocation and
// the class each allocation selects (allocation 1 first; 0 codes nothing).
struct cAllocationRow {
    int fSubbands;     // this many subbands in a row are alike
    int fBits;         // of each one's allocation
    int fClasses[15];  // by allocation - 1, into kSubbandBits
};
struct cAllocationTable {
    int fSubbands;
    cAllocationRow fRows[4];
};
constexpr cAllocationRow kHighRows[4] = {
    {3, 4, {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    {8, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16}},
    {12, 3, {0, 1, 2, 3, 4, 5, 16}},
    {7, 2, {0, 1, 16}}};
constexpr cAllocationTable kTableB2a = {27, {kHighRows[0], kHighRows[1], kHighRows[2], {4, 2, {0, 1, 16}}}};
constexpr cAllocationTable kTableB2b = {30, {kHighRows[0], kHighRows[1], kHighRows[2], kHighRows[3]}};
constexpr cAllocationRow kLowRows[2] = {{2, 4, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                                        {10, 3, {0, 1, 3, 4, 5, 6, 7}}};
constexpr cAllocationTable kTableB2c = {8, {kLowRows[0], {6, 3, {0, 1, 3, 4, 5, 6, 7}}}};
constexpr cAllocationTable kTableB2d = {12, {kLowRows[0], kLowRows[1]}};
constexpr cAllocationTable kTableLowRate = {30,
                                            {{4, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
                                             {7, 3, {0, 1, 3, 4, 5, 6, 7}},
                                             {19, 2, {0, 1, 3}}}};

// The allocation table of a layer II frame, as its rate, its bitrate per channel and its
// version select it (as libmpg123 selects it: a free-format frame's is table B.2a).
const cAllocationTable& allocationTableOf(uint32_t iHeader) {
    if (versionOf(iHeader) != 3) return kTableLowRate;
    const int index = static_cast<int>(iHeader >> 12 & 15);
    if (index == 0) return kTableB2a;
    // kbit/s per channel from the index: that of the mono row's index, halved for two.
    constexpr int kKbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    const int perChannel = kKbps[index] / (isMono(iHeader) ? 1 : 2);
    const long rate = rateOf(iHeader);
    if (perChannel <= 48) return rate == 32000 ? kTableB2d : kTableB2c;
    if (perChannel <= 80 || rate == 48000) return kTableB2a;
    return kTableB2b;
}

// Whether a layer I or II frame (iHeld bytes of it at iFrame, of iBytes; header iHeader) reads
// as a frame that libmpg123 decodes: no allocation that layer I forbids (15), no scale factor
// of 63, its allocations (through the table its rate and bitrate select, whatever pair of
// bitrate and mode it has: ffmpeg writes them all), scale factor selection, scale factors and
// samples within the frame, and its checksum right where it has one. Of a frame cut short
// (iHeld < iBytes) what it holds is looked at. iClosing: the frame closes its stream, where
// the scale factor 63 may stand (twolame writes it for the silence that fills its last frame,
// which libmpg123 decodes as silence).
bool subbandFramePlausible(const unsigned char* iFrame, size_t iHeld, size_t iBytes, uint32_t iHeader, bool iClosing) {
    const bool layer1 = layerOf(iHeader) == 1;
    const int channels = isMono(iHeader) ? 1 : 2;
    const bool whole = iHeld >= iBytes;
    const size_t body = isProtected(iHeader) ? 48 : 32;
    cBitReader bits(iFrame, std::min(iHeld, iBytes), body);
    const cAllocationTable& table = allocationTableOf(iHeader);  // of layer II
    const int subbands = layer1 ? 32 : table.fSubbands;
    const int bound = std::min((iHeader >> 6 & 3) == 1 ? static_cast<int>(iHeader >> 4 & 3) * 4 + 4 : 32, subbands);
    // Allocations, and the bits each allocated subband's samples take.
    int allocation[2][32] = {};
    size_t samples = 0;
    for (int subband = 0, row = 0, inRow = 0; subband < subbands; ++subband) {
        const int width = layer1 ? 4 : table.fRows[row].fBits;
        for (int channel = 0; channel < (subband < bound ? channels : 1); ++channel) {
            const int value = static_cast<int>(bits.take(width));
            if (layer1 && value == 15) return false;
            allocation[channel][subband] = value;
            if (value != 0)
                samples += static_cast<size_t>(layer1 ? 12 * (value + 1) : kSubbandBits[table.fRows[row].fClasses[value - 1]]);
        }
        if (subband >= bound) allocation[1][subband] = allocation[0][subband];  // both channels' samples in one
        if (!layer1 && ++inRow == table.fRows[row].fSubbands) {
            ++row;
            inRow = 0;
        }
    }
    // Each allocated subband's scale factors: one in layer I; in layer II, as many as its
    // selection gives (the checksum covers the selections).
    constexpr int kSelected[4] = {3, 2, 1, 2};
    int scaleFactors[2][32] = {};
    for (int subband = 0; subband < subbands; ++subband)
        for (int channel = 0; channel < channels; ++channel)
            if (allocation[channel][subband] != 0) scaleFactors[channel][subband] = layer1 ? 1 : kSelected[bits.take(2)];
    if (bits.ranOut()) return !whole;
    if (isProtected(iHeader) &&
        frameChecksum(iFrame, bits.at() - body) != (static_cast<uint32_t>(iFrame[4]) << 8 | iFrame[5]))
        return false;
    for (int subband = 0; subband < subbands; ++subband)
        for (int channel = 0; channel < channels; ++channel)
            for (int each = 0; each < scaleFactors[channel][subband]; ++each)
                if (bits.take(6) == 63 && !iClosing) return false;
    if (bits.ranOut()) return !whole;
    return bits.at() + samples <= iBytes * 8;
}

// Whether the frame at iFrame (iHeld bytes of it, at least kFrameHeadBytes; of iBytes, its
// header iHeader) is as an encoder writes one: a layer I or II frame as subbandFramePlausible
// has it; a layer III frame's side information names no more than 288 big values and no block
// type 0 under window switching (oSide: its main data). Chance data seldom does all that.
// iClosing: the frame closes its stream (subbandFramePlausible).
bool framePlausible(const unsigned char* iFrame, size_t iHeld, size_t iBytes, uint32_t iHeader, bool iClosing,
                    cSideInfo& oSide) {
    if (layerOf(iHeader) != 3) return subbandFramePlausible(iFrame, iHeld, iBytes, iHeader, iClosing);
    const int channels = isMono(iHeader) ? 1 : 2;
    cBitReader bits(iFrame, iHeld, isProtected(iHeader) ? 48 : 32);
    const bool mpeg1 = versionOf(iHeader) == 3;
    oSide.fBegin = bits.take(mpeg1 ? 9 : 8);
    bits.take(mpeg1 ? (channels == 1 ? 5 : 3) + 4 * channels : channels);  // private bits, scale factor sharing
    oSide.fBits = 0;
    for (int granule = 0; granule < (mpeg1 ? 2 : 1); ++granule) {
        for (int channel = 0; channel < channels; ++channel) {
            oSide.fBits += bits.take(12);
            if (bits.take(9) > 288) return false;  // big values
            bits.take(8 + (mpeg1 ? 4 : 9));        // global gain, scale factor compression
            if (bits.take(1) != 0) {               // window switching
                if (bits.take(2) == 0) return false;
                bits.take(1 + 2 * 5 + 3 * 3);
            } else {
                bits.take(3 * 5 + 4 + 3);
            }
            bits.take(mpeg1 ? 3 : 2);
        }
    }
    return true;
}

// The bytes of the APE tag item that starts at iItem (iHeld bytes of it held): its value's
// size and its flags (none of the undefined ones set), a key of 2 to 255 printable characters
// and a zero byte, then the value. 0 where no item starts so within what is held. (An APE tag
// written without its header starts with its first item; its footer follows its items.)
off_t apeItemBytes(const unsigned char* iItem, size_t iHeld) {
    if (iHeld < 8 + 3 || (littleEndian32(iItem + 4) & ~7u) != 0) return 0;
    size_t key = 0;
    while (8 + key < iHeld && key <= 255 && iItem[8 + key] >= 0x20 && iItem[8 + key] <= 0x7E) ++key;
    if (key < 2 || key > 255 || 8 + key >= iHeld || iItem[8 + key] != 0) return 0;
    return static_cast<off_t>(8 + key + 1) + littleEndian32(iItem);
}

// Whether a tag that players pass over between frames or after a stream's last frame starts at
// iAt of iData, which holds iSize bytes of the stream: an ID3v1 tag (its enhanced tag too), an
// APE tag (by its header, or by its first item where it has none), a Lyrics3 or an ID3v2 tag,
// by its mark (where it ends, cTagWalks tells).
bool tagAt(const unsigned char* iData, size_t iSize, size_t iAt) {
    const auto holds = [&](std::string_view iMark) {
        return iSize - iAt >= iMark.size() && std::memcmp(iData + iAt, iMark.data(), iMark.size()) == 0;
    };
    return holds("TAG") || holds("APETAGEX") || holds("LYRICSBEGIN") || holds("ID3") ||
           (iData[iAt] != 0xFF && apeItemBytes(iData + iAt, iSize - iAt) != 0);
}

// An ID3v2 tag ends after the size its header gives, and after its footer where it has one: its
// flags say so and the footer's mark ("3DI", the tag's version) stands where the size ends. A
// flag that claims a footer where none follows claims nothing: what follows the tag starts there.
off_t id3v2End(int iFile, off_t iAt, const unsigned char* iHeader, bool iWhole) {
    const off_t end = iAt + id3v2Bytes(iHeader);
    if ((iHeader[5] & 0x10) == 0) return end;
    unsigned char footer[4];
    const ssize_t got = readAt(iFile, end, footer, sizeof footer);
    if (got < 0) return end;
    if (got < static_cast<ssize_t>(sizeof footer) && !iWhole) return -1;  // the footer may be coming
    return got == static_cast<ssize_t>(sizeof footer) && std::memcmp(footer, "3DI", 3) == 0 && footer[3] == iHeader[3]
               ? end + 10
               : end;
}

// Whether frames run on from the header at iAt of iData, which holds iSize bytes of the stream
// (iEnded: the stream ends there; otherwise either more may come, or iData holds at least
// kRunFrames whole frames past iAt). A run is kRunFrames frames of one stream (kSameRun), each
// header exactly where the frame before it ends, each frame as an encoder writes one
// (framePlausible), and a layer III frame's main data after the main data of the frame before
// it; or, where the stream ends with them, at least iLeast such frames: the last one whole,
// ending where the stream ends or where a tag after it begins (tagAt). A frame cut short ends
// no run. Undecided where the stream has not ended and the run would need what is still to
// come. Junk that happens to hold a header seldom holds the next where its size says. Where a
// tag starts (tagAt) after iLeast or more such frames, before the run has its kRunFrames, the
// run is for the file to tell (cTagWalks::pastTags): before a tag, at oTag, after oFrames frames.
// iFreeBytes: the frames are in free format, that long unpadded (0: their headers give sizes).
eRun frameRunAt(const unsigned char* iData, size_t iSize, size_t iAt, bool iEnded, int iLeast, size_t iFreeBytes,
                size_t& oTag, int& oFrames) {
    const auto bytesOf = [&](uint32_t iHeader) {
        return iFreeBytes != 0 ? static_cast<off_t>(iFreeBytes + (iHeader >> 9 & 1)) : frameBytes(iHeader);
    };
    // The headers first, which is quick: most chance headers have no successor.
    const uint32_t first = bigEndian32(iData + iAt);
    size_t frame[kRunFrames];
    int frames = 0;
    size_t tag = 0;  // where a tag ends the frames (0: none does)
    for (size_t at = iAt; frames < kRunFrames; ++frames) {
        // (Where the stream may end, past the first frame: the search meets a header at every
        // 0xFF it finds, which ends nothing.)
        if (frames > 0 && iEnded && at == iSize) break;
        if (frames > 0 && at < iSize && tagAt(iData, iSize, at)) {
            tag = at;
            break;
        }
        if (at + kFrameHeadBytes > iSize) return iEnded ? eRun::kNone : eRun::kUndecided;
        const uint32_t header = bigEndian32(iData + at);
        if (!(iFreeBytes != 0 ? isFreeRunHeader(header) : isSearchHeader(header)) ||
            (header & kSameRun) != (first & kSameRun) || isMono(header) != isMono(first))
            return eRun::kNone;
        frame[frames] = at;
        at += static_cast<size_t>(bytesOf(header));
        if (!iEnded && at > iSize) return eRun::kUndecided;  // each frame is looked at whole
    }
    if (frames < iLeast) return eRun::kNone;
    cSideInfo before;
    off_t mainBytesBefore = 0;  // of the frame before
    for (int each = 0; each < frames; ++each) {
        const uint32_t header = bigEndian32(iData + frame[each]);
        cSideInfo side;
        const size_t bytes = static_cast<size_t>(bytesOf(header));
        // The last of fewer than kRunFrames frames closes its stream, or a clip before a tag.
        const bool closing = frames < kRunFrames && each == frames - 1;
        if (!framePlausible(iData + frame[each], std::min(bytes, iSize - frame[each]), bytes, header, closing, side))
            return eRun::kNone;
        if (layerOf(header) != 3) continue;
        const off_t mainBytes = static_cast<off_t>(bytes) - 4 - ((header >> 16 & 1) == 0 ? 2 : 0) - sideInfoBytes(header);
        if (mainBytes < 0 || side.fBits > (side.fBegin + mainBytes) * 8) return eRun::kNone;
        // The frame before ends its main data where this one's begins, or before.
        if (each > 0 && before.fBits > (before.fBegin + mainBytesBefore - side.fBegin) * 8) return eRun::kNone;
        before = side;
        mainBytesBefore = mainBytes;
    }
    if (tag == 0) return eRun::kFound;
    oTag = tag;
    oFrames = frames;
    return eRun::kBeforeTag;
}

// A free-format frame is as long as libmpg123 finds it: up to the next header of its stream
// (kSameFreeFormat), five bytes on at least; the stream's other frames as long, but for the
// padding byte. iBlock holds iSize bytes of the stream from iAt on (iEnded: it ends there).
eRun runInBlock(const unsigned char* iBlock, size_t iSize, bool iEnded, off_t iAt, int iLeast, off_t& oTag, int& oFrames) {
    if (iSize < 4) return iEnded ? eRun::kNone : eRun::kUndecided;
    const uint32_t header = bigEndian32(iBlock);
    if (!isMpegFrameHeader(header)) return eRun::kNone;
    size_t freeBytes = 0;
    if (frameBytes(header) == 0) {
        size_t next = 5;
        while (next + 4 <= iSize && next < kMaxFreeFrameBytes &&
               (bigEndian32(iBlock + next) & kSameFreeFormat) != (header & kSameFreeFormat))
            ++next;
        if (next >= kMaxFreeFrameBytes) return eRun::kNone;
        if (next + 4 > iSize) return iEnded ? eRun::kNone : eRun::kUndecided;
        freeBytes = next - (header >> 9 & 1);
    }
    size_t tag = 0;
    const eRun run = frameRunAt(iBlock, iSize, 0, iEnded, iLeast, freeBytes, tag, oFrames);
    oTag = iAt + static_cast<off_t>(tag);
    return run;
}

// What a look for a run reads of a stream: as much as kRunFrames frames of the largest size take.
constexpr size_t kRunBlockBytes = kRunFrames * kMaxFreeFrameBytes + kFrameHeadBytes;

eRun runBeforeTags(int iFile, off_t iAt, off_t iEnd, bool iWhole, int iLeast, off_t& oTag, int& oFrames) {
    std::vector<unsigned char> block(kRunBlockBytes);
    const size_t wanted = iEnd < 0 ? block.size()
                                   : static_cast<size_t>(std::clamp<off_t>(iEnd - iAt, 0, static_cast<off_t>(block.size())));
    const ssize_t got = readAt(iFile, iAt, block.data(), wanted);
    if (got < 0) return eRun::kNone;
    const size_t size = static_cast<size_t>(got);
    const bool ended = iWhole && size < block.size();  // the stream ends in the block
    return runInBlock(block.data(), size, ended, iAt, iLeast, oTag, oFrames);
}

// Walks back from the run, frame by frame: the frame before is the one of the run's stream
// that ends where the frame after it starts (of several, the one that starts first). Only the
// sizes that a frame of the run's stream can have (its bitrates, padded or not) are looked at
// before each frame, in blocks read once each, so each step looks at a few headers however
// large the frames, and each byte before the run is read about once, however many frames
// lead to it.
off_t damagedFramesBefore(int iFile, off_t iFrom, off_t iRun, uint32_t iRunHeader, int& oFrames) {
    oFrames = 0;
    std::vector<off_t> sizes;  // largest first
    for (uint32_t bitrate = 1; bitrate < 15; ++bitrate)
        for (uint32_t padding = 0; padding < 2; ++padding)
            sizes.push_back(frameBytes((iRunHeader & ~0xF200u) | bitrate << 12 | padding << 9));
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    constexpr off_t kBlockBytes = 64 << 10;
    std::vector<unsigned char> block(kBlockBytes);
    off_t blockAt = iRun;  // the block holds the stream's bytes from here on
    off_t first = iRun;
    for (;;) {
        off_t before = -1;
        for (const off_t size : sizes) {
            const off_t at = first - size;
            if (at < iFrom) continue;
            if (at < blockAt) {
                // (From a block before the frame on, to the frame's end at least.)
                blockAt = std::max(iFrom, first - kBlockBytes);
                const size_t wanted = static_cast<size_t>(std::min(kBlockBytes, iRun - blockAt));
                if (readAt(iFile, blockAt, block.data(), wanted) < first - blockAt) return first;
            }
            const uint32_t header = bigEndian32(block.data() + (at - blockAt));
            if (isSearchHeader(header) && (header & kSameRun) == (iRunHeader & kSameRun) &&
                isMono(header) == isMono(iRunHeader) && at + frameBytes(header) == first) {
                before = at;
                break;
            }
        }
        if (before < 0) return first;
        first = before;
        ++oFrames;
    }
}

int framesLeadingTo(int iFile, off_t iAt, off_t iRun, uint32_t iRunHeader) {
    int frames = 0;
    for (off_t at = iAt; at < iRun; ++frames) {
        unsigned char bytes[4];
        if (readAt(iFile, at, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return 0;
        const uint32_t header = bigEndian32(bytes);
        if (!isSearchHeader(header) || (header & kSameRun) != (iRunHeader & kSameRun) || isMono(header) != isMono(iRunHeader))
            return 0;
        at += frameBytes(header);
        if (at > iRun) return 0;
    }
    return frames;
}

}  // namespace

// What walks along the tags of one stream have found, so that what follows a tag is looked at
// about once however often a search asks (at every start it looks at, and again at each try
// on the head of a stream still coming), and however walks meet or cross: a walk from a tag
// goes from tag to tag (tagsEnd), or from where frames follow tags over those frames and the
// tags after them (pastTags), and where it meets the places of an earlier walk, takes what
// that walk found. Not every place is kept: of each walk, its first place and the first place
// it reaches in each granule of the stream (fGrain bytes), so that a walk that joins another
// one meets it again within two granules; once a walk has ended, no more than kMostMarks
// places in all, the first places given up and the granule doubling where they would be
// more, so that memory stays the same however many tags there are. A walk that stopped for
// more of the stream goes on from where it stopped.
// The stream ends at fEnd (-1: where its file ends).
class cTagWalks {
public:
    explicit cTagWalks(off_t iEnd) : fEnd(iEnd) {}
    off_t end() const { return fEnd; }

    // Whether the tags that start at iTag of iFile, after a short run of frames, end it: where
    // the stream then ends (the tags after it to its end), or where the stream goes on past the
    // tags as a run of frames, of any kind (as libmpg123 reads on past a tag: a short file with
    // its tags, another joined on), or as a short run of one frame or more before more tags,
    // as often as it comes; not where anything else follows. Undecided where that is not
    // known yet (iWhole false: more of the stream may come).
    eRun pastTags(int iFile, off_t iTag, bool iWhole);

    // Where the tags that start at iTag of iFile end: the first byte after them that starts no
    // tag, or the stream's end (or past it) where they reach it; -1 where that is not known yet
    // (iWhole false: more of the stream may come).
    off_t tagsEnd(int iFile, off_t iTag, bool iWhole);

private:
    // What a walk found: the outcome (of tagsEnd: kFound, where the tags end), or (kUndecided)
    // where it stopped for more of the stream, to go on from there.
    struct cFound {
        eRun fRun;
        off_t fAt;
    };
    // A place a walk kept: the place it came from (-1: none, its first), and what it found
    // (shared by the places that one walk keeps, and by walks that met there before it was
    // found).
    struct cMark {
        off_t fFrom;
        std::shared_ptr<cFound> fFound;
    };
    // The places kept by walks of one kind.
    struct cMarks {
        std::map<off_t, cMark> fPlaces;
        off_t fGrain = 4 << 10;
    };
    // One step of a walk from the place iAt: the next place (kBeforeTag; oNext), or what the
    // walk found (kUndecided: it stops there for more of the stream).
    using tStep = eRun (cTagWalks::*)(int iFile, off_t iAt, off_t iLimit, bool iWhole, cFound& oFound, off_t& oNext);
    cFound walk(cMarks& ioMarks, int iFile, off_t iFrom, bool iWhole, tStep iStep);
    eRun tagStep(int iFile, off_t iAt, off_t iLimit, bool iWhole, cFound& oFound, off_t& oNext);
    eRun chainStep(int iFile, off_t iAt, off_t iLimit, bool iWhole, cFound& oFound, off_t& oNext);

    // Where the stream ends as far as iFile holds it now; -1 where that cannot be told.
    off_t limitOf(int iFile) const;
    off_t tagEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole);
    off_t lyricsEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole);
    off_t apeEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole);
    // Up to iSize bytes of iFile from iAt (oGot of them, fewer where the file ends first), from
    // the block last read where it holds them; null where a read fails.
    const unsigned char* bytesAt(int iFile, off_t iAt, size_t iSize, size_t& oGot);

    static constexpr size_t kMostMarks = 1 << 16;
    cMarks fTagMarks;    // of walks from tag to tag
    cMarks fChainMarks;  // of walks from where frames follow tags to where frames follow the next
    off_t fEnd;
    std::vector<unsigned char> fBlock;
    size_t fBlockBytes = 0;
    off_t fBlockAt = 0;
};

off_t cTagWalks::limitOf(int iFile) const {
    if (fEnd >= 0) return fEnd;
    struct stat status {};
    return ::fstat(iFile, &status) == 0 ? status.st_size : -1;
}

cTagWalks::cFound cTagWalks::walk(cMarks& ioMarks, int iFile, off_t iFrom, bool iWhole, tStep iStep) {
    const off_t limit = limitOf(iFile);
    if (limit < 0) return cFound{eRun::kNone, iFrom};
    // What this walk finds is also what the walks it met that had stopped find.
    std::vector<std::shared_ptr<cFound>> found{std::make_shared<cFound>(cFound{eRun::kUndecided, iFrom})};
    cFound outcome{eRun::kUndecided, iFrom};
    off_t from = -1;
    for (off_t at = iFrom;;) {
        if (from < 0 || at / ioMarks.fGrain != from / ioMarks.fGrain) {
            const auto known = ioMarks.fPlaces.find(at);
            if (known == ioMarks.fPlaces.end()) {
                ioMarks.fPlaces.emplace(at, cMark{from, found.front()});
            } else if (known->second.fFound->fRun != eRun::kUndecided) {
                outcome = *known->second.fFound;
                break;
            } else {
                if (std::find(found.begin(), found.end(), known->second.fFound) == found.end())
                    found.push_back(known->second.fFound);
                if (known->second.fFound->fAt > at) {  // on from where that walk stopped
                    from = at;
                    at = known->second.fFound->fAt;
                    continue;
                }
            }
        }
        off_t next = at;
        if ((this->*iStep)(iFile, at, limit, iWhole, outcome, next) != eRun::kBeforeTag) break;
        if (next <= at) {  // (never: each tag and frame takes bytes)
            outcome = cFound{eRun::kNone, at};
            break;
        }
        from = at;
        at = next;
    }
    for (const auto& each : found) *each = outcome;
    if (ioMarks.fPlaces.size() > kMostMarks) {
        // First places given up, then coarser granules (of each walk, the first place in each
        // is kept already), to half as many places.
        for (bool first = true; ioMarks.fPlaces.size() > kMostMarks / 2; first = false) {
            if (!first) ioMarks.fGrain *= 2;
            for (auto each = ioMarks.fPlaces.begin(); each != ioMarks.fPlaces.end();) {
                const off_t from = each->second.fFrom;
                each = from < 0 || each->first / ioMarks.fGrain == from / ioMarks.fGrain ? ioMarks.fPlaces.erase(each)
                                                                                         : std::next(each);
            }
        }
    }
    return outcome;
}

eRun cTagWalks::tagStep(int iFile, off_t iAt, off_t iLimit, bool iWhole, cFound& oFound, off_t& oNext) {
    oFound = cFound{eRun::kUndecided, iAt};  // where more may come, the walk goes on here
    if (iAt >= iLimit) {
        if (iWhole) oFound = cFound{eRun::kFound, iAt};
        return oFound.fRun;
    }
    const off_t next = tagEnd(iFile, iAt, iLimit, iWhole);
    if (next < 0) {
        oFound = cFound{eRun::kFound, iAt};
        return oFound.fRun;
    }
    if (next > iLimit) {  // the stream ends within the tag
        if (iWhole) oFound = cFound{eRun::kFound, next};
        return oFound.fRun;
    }
    oNext = next;
    return eRun::kBeforeTag;
}

eRun cTagWalks::chainStep(int iFile, off_t iAt, off_t iLimit, bool iWhole, cFound& oFound, off_t& oNext) {
    oFound = cFound{eRun::kUndecided, iAt};
    if (iAt >= iLimit) {  // the tags reach the stream's end (past the limit only when whole)
        oFound = cFound{eRun::kFound, iAt};
        return oFound.fRun;
    }
    // The frames after the tags: a run, or one frame or more before more tags.
    size_t got = 0;
    const unsigned char* const block = bytesAt(iFile, iAt, static_cast<size_t>(std::min<off_t>(kRunBlockBytes, iLimit - iAt)), got);
    if (block == nullptr) {
        oFound = cFound{eRun::kNone, iAt};
        return oFound.fRun;
    }
    const bool ended = iWhole && iAt + static_cast<off_t>(got) >= iLimit;
    int frames = 0;
    off_t tag = 0;
    const eRun run = runInBlock(block, got, ended, iAt, 1, tag, frames);
    if (run == eRun::kNone || run == eRun::kFound) oFound = cFound{run, iAt};
    if (run != eRun::kBeforeTag) return run;
    oNext = tagsEnd(iFile, tag, iWhole);
    return oNext < 0 ? eRun::kUndecided : eRun::kBeforeTag;
}

eRun cTagWalks::pastTags(int iFile, off_t iTag, bool iWhole) {
    if (limitOf(iFile) < 0) return eRun::kNone;
    const off_t end = tagsEnd(iFile, iTag, iWhole);
    return end < 0 ? eRun::kUndecided : walk(fChainMarks, iFile, end, iWhole, &cTagWalks::chainStep).fRun;
}

off_t cTagWalks::tagsEnd(int iFile, off_t iTag, bool iWhole) {
    const cFound found = walk(fTagMarks, iFile, iTag, iWhole, &cTagWalks::tagStep);
    return found.fRun == eRun::kFound ? found.fAt : -1;
}

const unsigned char* cTagWalks::bytesAt(int iFile, off_t iAt, size_t iSize, size_t& oGot) {
    constexpr size_t kBlockBytes = 64 << 10;
    // Walks go forward, but one that goes on from a place an earlier one passed starts a little
    // behind where the last block was read: blocks start that much before what is asked.
    constexpr off_t kBehindBytes = 12 << 10;
    if (iAt < fBlockAt || iAt + static_cast<off_t>(iSize) > fBlockAt + static_cast<off_t>(fBlockBytes)) {
        // (Where the file ended within the block, it may have grown since.)
        const off_t at = std::max<off_t>(0, iAt - kBehindBytes);
        fBlock.resize(std::max(kBlockBytes, iSize + static_cast<size_t>(iAt - at)));
        const ssize_t got = readAt(iFile, at, fBlock.data(), fBlock.size());
        fBlockBytes = got > 0 ? static_cast<size_t>(got) : 0;
        fBlockAt = at;
        if (got < 0) return nullptr;
    }
    oGot = static_cast<size_t>(std::clamp<off_t>(fBlockAt + static_cast<off_t>(fBlockBytes) - iAt, 0, static_cast<off_t>(iSize)));
    return fBlock.data() + (iAt - fBlockAt);
}

// Where the tag that starts at iAt of iFile ends, as players pass it over: an ID3v1 tag after
// its 128 bytes (its enhanced tag, "TAG+", after 227, the ID3v1 tag then following); an APE tag
// after the size its header gives, a footer alone after its own 32 bytes, a tag without its
// header after the footer that its items lead to; an ID3v2 tag after its size (and its footer
// where one follows); a Lyrics3 tag after its closing mark. Past iLimit where the stream ends
// within it (where more may come, iWhole false, also where an ID3v2 or APE tag's footer is still
// to come); -1 where no tag starts there.
off_t cTagWalks::tagEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole) {
    size_t got = 0;
    const unsigned char* const head = bytesAt(iFile, iAt, static_cast<size_t>(std::min<off_t>(32, iLimit - iAt)), got);
    if (head == nullptr) return -1;
    if (got < 3) return iWhole ? -1 : iLimit + 1;  // no room for a tag, or its mark still to come
    const auto holds = [&](std::string_view iMark) {
        return got >= iMark.size() && std::memcmp(head, iMark.data(), iMark.size()) == 0;
    };
    const off_t cut = iLimit + 1;  // the stream ends within the tag
    if (holds("TAG")) {
        // An enhanced tag is followed by its ID3v1 tag; an ID3v1 tag's title may begin with "+".
        if (got < 4 && !iWhole) return cut;
        if (!holds("TAG+")) return iAt + 128;
        size_t after = 0;
        const unsigned char* const next = bytesAt(iFile, iAt + 227, 3, after);
        if (next == nullptr) return -1;
        if (after == 3 && std::memcmp(next, "TAG", 3) == 0) return iAt + 227;
        return after < 3 && !iWhole ? cut : iAt + 128;
    }
    if (holds("APETAGEX")) {
        if (got < 32) return cut;
        const bool header = (littleEndian32(head + 20) >> 29 & 1) != 0;
        return iAt + 32 + (header ? static_cast<off_t>(littleEndian32(head + 12)) : 0);
    }
    if (holds("ID3")) {
        if (got < 10) return cut;
        if (std::any_of(head + 6, head + 10, [](unsigned char b) { return (b & 0x80) != 0; })) return -1;
        const off_t end = id3v2End(iFile, iAt, head, iWhole);
        return end < 0 ? cut : end;  // (its footer may be still to come)
    }
    if (holds("LYRICSBEGIN")) return lyricsEnd(iFile, iAt, iLimit, iWhole);
    if (head[0] != 0xFF) return apeEnd(iFile, iAt, iLimit, iWhole);
    return -1;
}

// A Lyrics3 tag: "LYRICSBEGIN", then in version 2 its fields (each a name of three capitals and
// its size in five digits) and the tag's size in six digits before "LYRICS200", so read field by
// field; in version 1 at most 5100 bytes of lyrics before "LYRICSEND".
off_t cTagWalks::lyricsEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole) {
    const off_t cut = iLimit + 1;
    const auto isDigits = [](const unsigned char* iText, int iCount) {
        return std::all_of(iText, iText + iCount, [](unsigned char c) { return c >= '0' && c <= '9'; });
    };
    const auto number = [](const unsigned char* iText, int iCount) {
        off_t value = 0;
        for (int i = 0; i < iCount; ++i) value = value * 10 + (iText[i] - '0');
        return value;
    };
    for (off_t at = iAt + 11; at - iAt <= 999999;) {
        size_t got = 0;
        const unsigned char* const field = bytesAt(iFile, at, static_cast<size_t>(std::clamp<off_t>(iLimit - at, 0, 15)), got);
        if (field == nullptr) return -1;
        if (got < 15 && !iWhole) return cut;  // the closing mark may be coming
        if (got == 15 && isDigits(field, 6) && std::memcmp(field + 6, "LYRICS200", 9) == 0) {
            if (number(field, 6) == at - iAt) return at + 15;
            break;
        }
        if (got < 8) {
            if (at + static_cast<off_t>(got) >= iLimit) return cut;
            break;
        }
        if (!std::all_of(field, field + 3, [](unsigned char c) { return c >= 'A' && c <= 'Z'; }) || !isDigits(field + 3, 5))
            break;
        at += 8 + number(field + 3, 5);
    }
    constexpr off_t kMostLyrics = 5100;
    constexpr std::string_view kMark = "LYRICSEND";
    const off_t until = std::min(iLimit, iAt + 11 + kMostLyrics + static_cast<off_t>(kMark.size()));
    size_t got = 0;
    const unsigned char* const text = bytesAt(iFile, iAt + 11, static_cast<size_t>(std::max<off_t>(until - iAt - 11, 0)), got);
    if (text == nullptr) return -1;
    const std::string_view lyrics(reinterpret_cast<const char*>(text), got);
    const size_t mark = lyrics.find(kMark);
    if (mark != std::string_view::npos) return iAt + 11 + static_cast<off_t>(mark + kMark.size());
    return until >= iLimit ? cut : -1;
}

// An APE tag without its header: its items, then its footer, whose size counts them and itself
// and whose count is theirs ("APETAGEX", a footer that says no header comes before it).
off_t cTagWalks::apeEnd(int iFile, off_t iAt, off_t iLimit, bool iWhole) {
    const off_t cut = iWhole ? -1 : iLimit + 1;  // a tag that ends unclosed is none
    uint32_t items = 0;
    for (off_t at = iAt;; ++items) {
        size_t got = 0;
        const unsigned char* const item = bytesAt(iFile, at, static_cast<size_t>(std::clamp<off_t>(iLimit - at, 0, 8 + 256 + 24)), got);
        if (item == nullptr) return -1;
        if (got >= 8 && std::memcmp(item, "APETAGEX", 8) == 0) {
            if (got < 32) return cut;
            const uint32_t version = littleEndian32(item + 8);
            const uint32_t flags = littleEndian32(item + 20);
            const bool right = (version == 1000 || version == 2000) && littleEndian32(item + 12) == at + 32 - iAt &&
                               littleEndian32(item + 16) == items && (flags >> 29) == 0;
            return right && items > 0 ? at + 32 : -1;
        }
        const off_t bytes = apeItemBytes(item, got);
        if (bytes == 0) return at + static_cast<off_t>(got) >= iLimit && got < 8 + 256 + 24 ? cut : -1;
        at += bytes;
        if (at >= iLimit) return cut;
    }
}

cFrameSearch::cFrameSearch(off_t iStart) : fStart(iStart), fFrom(iStart), fWalks(std::make_unique<cTagWalks>(-1)) {}
cFrameSearch::~cFrameSearch() = default;
cFrameSearch::cFrameSearch(cFrameSearch&&) noexcept = default;
cFrameSearch& cFrameSearch::operator=(cFrameSearch&&) noexcept = default;

void cFrameSearch::restart(off_t iStart) {
    fStart = iStart;
    fFrom = iStart;
}

namespace {

off_t tagsEndIn(cTagWalks& ioWalks, int iFile, off_t iAt, bool iWhole) { return ioWalks.tagsEnd(iFile, iAt, iWhole); }

eRun runInFile(int iFile, off_t iAt, bool iWhole, int iLeast, cTagWalks& ioWalks) {
    off_t tag = 0;
    int frames = 0;
    const eRun run = runBeforeTags(iFile, iAt, ioWalks.end(), iWhole, iLeast, tag, frames);
    return run == eRun::kBeforeTag ? ioWalks.pastTags(iFile, tag, iWhole) : run;
}

}  // namespace

// The first run of MPEG frames in what iFile holds from fFrom on: found (oStream), none in
// what it holds, or none so far, the search to go on at fFrom once more has come.
bool cFrameSearch::find(int iFile, bool iWhole, cMpegStream& oStream) {
    constexpr size_t kScanBytes = 64 << 10;
    // A run that starts in the block is looked at whole, up to its last frame's end.
    std::vector<unsigned char> block(kScanBytes + kRunFrames * kMaxSizedFrameBytes);
    for (;;) {
        const ssize_t got = readAt(iFile, fFrom, block.data(), block.size());
        if (got < 0) return false;  // libsndfile's reason stands
        const size_t size = static_cast<size_t>(got);
        const bool ended = size < block.size();  // what iFile holds so far ends in the block
        const size_t scan = ended ? size : kScanBytes;
        for (size_t at = 0; at < scan; ++at) {
            const void* const sync = std::memchr(block.data() + at, 0xFF, scan - at);
            if (sync == nullptr) break;
            at = static_cast<size_t>(static_cast<const unsigned char*>(sync) - block.data());
            // Most 0xFF bytes start no header at all: told here, before the run is looked at.
            size_t tag = 0;
            int frames = 0;
            eRun run = at + 4 > size ? (iWhole ? eRun::kNone : eRun::kUndecided)
                       : !isSearchHeader(bigEndian32(block.data() + at))
                           ? eRun::kNone
                           : frameRunAt(block.data(), size, at, ended && iWhole, 2, 0, tag, frames);
            if (run == eRun::kBeforeTag)
                run = fWalks->pastTags(iFile, fFrom + static_cast<off_t>(tag), iWhole);
            if (run == eRun::kNone) continue;
            fFrom += static_cast<off_t>(at);  // the run's start: looked at again by a later call
            if (run == eRun::kUndecided) return false;
            // Whole frames of the run's stream just before it are its first, damaged (a checksum
            // that fails, what they code out of place): the stream starts with them.
            oStream = cMpegStream{};
            const uint32_t runHeader = bigEndian32(block.data() + at);
            const off_t first = damagedFramesBefore(iFile, fStart, fFrom, runHeader, oStream.fDamagedFrames);
            unsigned char bytes[4];
            oStream.fFirstHeader = first == fFrom || readAt(iFile, first, bytes, sizeof bytes) != 4 ? runHeader : bigEndian32(bytes);
            oStream.fStart = first;
            oStream.fFirstFrame = first;
            oStream.fPassedOver = first - fStart;
            oStream.fStatesLength = statesFrameCount(iFile, first, oStream.fFirstHeader);
            // An encoder's Xing/Info/VBRI frame first is no damage (its successor's bit reservoir
            // may reach back past it, in a file split by frames).
            if (first != fFrom && isTagFrame(iFile, first, oStream.fFirstHeader)) --oStream.fDamagedFrames;
            return true;
        }
        fFrom += static_cast<off_t>(scan);
        if (ended) return false;
    }
}

// Whether iFile from iStart, past the ID3v2 tags there, is a WAV (RIFF, RIFX, RF64 or Wave64)
// that holds MPEG audio (format 0x55, which libsndfile reads as MPEG layer III, through a
// decoder of its own that stops at a length it guesses and prints, where it does not refuse it;
// or 0x50, layers I and II, which it refuses): oStream is then its data chunk, to the end its
// size gives where it gives one, and oType the file's type. Incomplete where what iFile holds
// so far ends before the format or the data chunk (or within the tags).
eWavMpeg wavMpegData(int iFile, off_t iStart, cMpegStream& oStream, int* oType) {
    off_t start = iStart;  // past the ID3v2 tags, where libsndfile looks for a WAV too
    for (;;) {
        unsigned char id3[10];
        const ssize_t got = readAt(iFile, start, id3, sizeof id3);
        if (got < 3 || std::memcmp(id3, "ID3", 3) != 0) break;
        const off_t end = got == static_cast<ssize_t>(sizeof id3) ? id3v2End(iFile, start, id3, false) : -1;
        if (end < 0) return eWavMpeg::kIncomplete;
        start = end;
    }
    cWaveHeader header;
    const eWaveHeader read = readWaveHeader(iFile, start, header);
    if (read == eWaveHeader::kNo) return eWavMpeg::kNo;
    if (header.fFormatTag >= 0 && header.fFormatTag != kWaveFormatMpegLayer3 && header.fFormatTag != kWaveFormatMpeg)
        return eWavMpeg::kNo;
    if (read == eWaveHeader::kIncomplete) return eWavMpeg::kIncomplete;
    if (header.fFormatTag < 0) return eWavMpeg::kNo;  // no format before the data: libsndfile says what is wrong
    oStream = cMpegStream{};
    oStream.fStart = header.fDataStart;
    oStream.fEnd = header.fDataBytes < 0 ? -1 : header.fDataStart + header.fDataBytes;
    unsigned char head[4];
    if (readAt(iFile, oStream.fStart, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
        isMpegFrameHeader(bigEndian32(head))) {
        oStream.fFirstFrame = oStream.fStart;
        oStream.fFirstHeader = bigEndian32(head);
        oStream.fStatesLength = statesFrameCount(iFile, oStream.fStart, oStream.fFirstHeader);
    }
    if (oType != nullptr) *oType = header.fType;
    return eWavMpeg::kYes;
}


// libmpg123 writes a few of its lines to standard error whatever MPG123_QUIET says (a layer II
// frame that damage made up: "Truncating stereo boundary to sideband limit."), always through
// stdio's stderr. So while one of its calls runs, that stream writes to /dev/null: its
// descriptor is swapped in glibc's FILE, not in the process's table, so what any thread writes
// to descriptor 2 itself meanwhile (a sanitizer's report, glibc's fatal messages) still
// reaches standard error. stdio's lock on stderr, held meanwhile, keeps the lines that other
// threads write through the stream (the engine's trace) waiting until it leads back, so none
// of them is lost either; this thread's own go nowhere (the lock is recursive).
static_assert(__GLIBC__ >= 2, "the hold on standard error swaps the descriptor in glibc's FILE");

cDecoderLines::cDecoderLines() : fNowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}

cDecoderLines::~cDecoderLines() {
    if (fNowhere >= 0) ::close(fNowhere);
}

cDecoderLines::cDropped::cDropped(const cDecoderLines& iLines) {
    ::flockfile(stderr);
    if (iLines.fNowhere < 0) return;
    std::fflush(stderr);  // where stderr is buffered, what it holds yet goes where it was written to
    fDescriptor = stderr->_fileno;
    stderr->_fileno = iLines.fNowhere;
    fDropping = true;
}

cDecoderLines::cDropped::~cDropped() {
    if (fDropping) {
        std::fflush(stderr);  // the decoder's lines, to /dev/null
        stderr->_fileno = fDescriptor;
    }
    ::funlockfile(stderr);
}

cMpegInput::cMpegInput(int iFile, const cMpegStream& iStream, bool iOwnsFile, const std::string& iName)
    : fName(iName), fOwnsFile(iOwnsFile), fPassedOver(iStream.fPassedOver), fDamagedFirstFrames(iStream.fDamagedFrames),
      fWalks(std::make_unique<cTagWalks>(iStream.fEnd)) {
    fSource.fFile = iFile;
    fSource.fStart = iStream.fStart;
    fSource.fEnd = iStream.fEnd;
    mpg123_init();  // a no-op after the first; libsndfile calls it too
    int error = MPG123_OK;
    fHandle.reset(mpg123_new(nullptr, &error));
    if (!fHandle) {
        release();
        throw cRenderError(fName + ": cannot be read (" + mpg123_plain_strerror(error) + ")");
    }
    // Never looking at the stream's end for a tag: libmpg123 that knows the stream's size
    // refuses a stream of one frame ("a one-frame stream?"), which it otherwise decodes
    // (a tag at the end is passed over as it comes). Seekable all the same, so that it
    // looks ahead, where it finds a free-format frame's size; except where its look at
    // the first frame's successor would find none and take the first frame for junk (a
    // stream of one frame, or one whose first frame no run of frames follows; where one
    // does, the stream starts there, see streamTypeOf): read as it comes, it decodes that
    // frame, as it always did.
    long flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_NO_PEEK_END;
    if (!firstFrameStandsAlone(iFile, iStream)) flags |= MPG123_FORCE_SEEKABLE;
    mpg123_param(fHandle.get(), MPG123_ADD_FLAGS, flags, 0.0);
    // Past a frame it lost, the decoder looks for the next as far as the stream goes.
    mpg123_param(fHandle.get(), MPG123_RESYNC_LIMIT, -1, 0.0);
    long rate = 0;
    int channels = 0, encoding = 0;
    bool opened = false;
    {
        const cDecoderLines::cDropped quiet(fDecoderLines);
        opened = mpg123_replace_reader_handle(fHandle.get(), readSource, seekSource, nullptr) == MPG123_OK &&
                 mpg123_open_handle(fHandle.get(), &fSource) == MPG123_OK &&
                 mpg123_getformat(fHandle.get(), &rate, &channels, &encoding) == MPG123_OK;
    }
    if (!opened) {
        const int reason = fSource.fError;
        release();
        throw cRenderError(fName + ": cannot be read (" +
                           (reason != 0 ? std::strerror(reason) : "no MPEG audio frame in it can be decoded") + ")");
    }
    // The first frame's format holds for the whole stream: a frame of another (a file of
    // another kind joined on, or damage) is converted to it.
    mpg123_format_none(fHandle.get());
    mpg123_format(fHandle.get(), rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);
    // From here a frame that is lost is reported before the decoder looks for the next.
    mpg123_param(fHandle.get(), MPG123_ADD_FLAGS, MPG123_NO_RESYNC, 0.0);
    mpg123_frameinfo frame{};
    mpg123_info(fHandle.get(), &frame);
    fInfo.samplerate = static_cast<int>(rate);
    fInfo.channels = channels;
    fInfo.format = SF_FORMAT_MPEG | (frame.layer == 1   ? SF_FORMAT_MPEG_LAYER_I
                                     : frame.layer == 2 ? SF_FORMAT_MPEG_LAYER_II
                                                        : SF_FORMAT_MPEG_LAYER_III);
    fInfo.sections = 1;
    if (iStream.fStatesLength) {
        fPromised = std::max<off_t>(-1, mpg123_length(fHandle.get()));
        long long frames = 0;
        xingCounts(iFile, iStream.fFirstFrame, iStream.fFirstHeader, frames, fPromisedBytes);
        fFirstFrameAt = iStream.fFirstFrame;
    }
    fFrameSamples = std::max(0, mpg123_spf(fHandle.get()));
    fInfo.frames = fPromised >= 0 ? fPromised : SF_COUNT_MAX;
    fFrameRate = frame.rate;
    fFrameChannels = frame.mode == MPG123_M_MONO ? 1 : 2;
}

// Reads up to iFrames interleaved frames into oFrames; fewer only at the stream's end.
sf_count_t cMpegInput::read(float* oFrames, sf_count_t iFrames) {
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(fInfo.channels);
    const size_t wanted = static_cast<size_t>(iFrames) * frameBytes;
    size_t filled = 0;
    while (filled < wanted && !fEnded) {
        if (fPendingBytes > 0) {
            const size_t taken = std::min(fPendingBytes, wanted - filled);
            std::memcpy(reinterpret_cast<unsigned char*>(oFrames) + filled, fPending, taken);
            fPending += taken;
            fPendingBytes -= taken;
            filled += taken;
            continue;
        }
        off_t number = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        int result = MPG123_OK;
        {
            const cDecoderLines::cDropped quiet(fDecoderLines);
            result = mpg123_decode_frame(fHandle.get(), &number, &audio, &bytes);
        }
        if (result == MPG123_OK) {
            tookFrame(fDelivered + static_cast<sf_count_t>(filled / frameBytes));
            fPending = audio;
            fPendingBytes = audio != nullptr ? bytes : 0;
            continue;
        }
        if (result == MPG123_DONE) fEnded = true;
        if (result == MPG123_DONE || result == MPG123_NEW_FORMAT) continue;
        const int code = mpg123_errcode(fHandle.get());
        // A stream that ends within a frame: without the stream's size (see above) the
        // decoder finds it so, where it would otherwise have stopped before that frame.
        if (code == MPG123_ERR_READER && fSource.fError == 0 && fSource.fEnded) {
            fEnded = true;
            fCutInFrame = true;
            continue;
        }
        const off_t at = mpg123_tell_stream(fHandle.get());
        const bool lost = code == MPG123_OUT_OF_SYNC || code == MPG123_RESYNC_FAIL;
        // A loss that a search to the stream's end does not get past, or a read that
        // failed, ends the render.
        if (!lost || fSource.fError != 0 || (fResyncing && at == fLostAt)) {
            const int reason = fSource.fError;
            throw cRenderError(fName + ": read failed (" +
                               (reason != 0 ? std::strerror(reason) : mpg123_plain_strerror(code)) + ")");
        }
        if (!fResyncing) {
            fLostFrame = fDelivered + static_cast<sf_count_t>(filled / frameBytes);
            mpg123_param(fHandle.get(), MPG123_REMOVE_FLAGS, MPG123_NO_RESYNC, 0.0);
            fResyncing = true;
        }
        fLostAt = at;
    }
    const sf_count_t frames = static_cast<sf_count_t>(filled / frameBytes);
    fDelivered += frames;
    return frames;
}

bool cMpegInput::endsEarly(sf_count_t iFramesRead) const {
    if (fPromised < 0 || iFramesRead >= fPromised) return false;
    if (fPromisedBytes > 0) {
        // Where the stream ends: where the file ended before the end its container gives, at
        // that end, or at the file's end. Some writers count the bytes before the first frame
        // (its ID3v2 tags) too.
        off_t end = fSource.fCutAt >= 0 ? fSource.fCutAt : fSource.fEnd;
        struct stat status {};
        if (end < 0) end = ::fstat(fSource.fFile, &status) == 0 ? status.st_size : -1;
        if (end >= 0) return end - fFirstFrameAt < fPromisedBytes && end - fSource.fStart != fPromisedBytes;
    }
    return fPromised - iFramesRead > fFrameSamples || fCutInFrame;
}

mpg123_ssize_t cMpegInput::readSource(void* iSource, void* oData, size_t iSize) {
    auto& source = *static_cast<cSource*>(iSource);
    const off_t from = source.fStart + source.fAt;
    if (source.fEnd >= 0) iSize = static_cast<size_t>(std::clamp<off_t>(source.fEnd - from, 0, static_cast<off_t>(iSize)));
    constexpr size_t kAheadBytes = 64 << 10;
    ssize_t got = 0;
    if (iSize >= kAheadBytes) {
        got = readAt(source.fFile, from, oData, iSize);
    } else if (iSize > 0) {
        const auto held = [&] { return source.fAheadAt + static_cast<off_t>(source.fAheadBytes); };
        if (source.fAt < source.fAheadAt || source.fAt + static_cast<off_t>(iSize) > held()) {
            // (Where the file ended within the block, it may have grown since.)
            source.fAhead.resize(kAheadBytes);
            const size_t wanted = source.fEnd >= 0 ? static_cast<size_t>(std::min<off_t>(source.fEnd - from, kAheadBytes))
                                                   : kAheadBytes;
            const ssize_t read = readAt(source.fFile, from, source.fAhead.data(), wanted);
            source.fAheadBytes = read > 0 ? static_cast<size_t>(read) : 0;
            source.fAheadAt = source.fAt;
            if (read < 0) got = -1;
        }
        if (got == 0) got = static_cast<ssize_t>(std::clamp<off_t>(held() - source.fAt, 0, static_cast<off_t>(iSize)));
        if (got > 0)
            std::memcpy(oData, source.fAhead.data() + (source.fAt - source.fAheadAt), static_cast<size_t>(got));
    }
    if (got < 0) {
        source.fError = errno;
        return -1;
    }
    source.fAt += got;
    if (got == 0 || static_cast<size_t>(got) < iSize) source.fEnded = true;
    if (source.fEnd >= 0 && static_cast<size_t>(got) < iSize) source.fCutAt = from + got;
    return got;
}

off_t cMpegInput::seekSource(void* iSource, off_t iOffset, int iWhence) {
    auto& source = *static_cast<cSource*>(iSource);
    off_t base = iWhence == SEEK_CUR ? source.fAt : 0;
    if (iWhence == SEEK_END) {
        struct stat status {};
        if (source.fEnd < 0 && ::fstat(source.fFile, &status) != 0) {
            source.fError = errno;
            return -1;
        }
        base = (source.fEnd >= 0 ? source.fEnd : status.st_size) - source.fStart;
    }
    if (base + iOffset < 0) {
        errno = EINVAL;
        return -1;
    }
    source.fAt = base + iOffset;
    return source.fAt;
}

namespace {

eSuccessor successorOf(int iFile, off_t iAt, uint32_t iHeader) {
    off_t at = iAt;
    if (nextFrameHeader(iFile, at, iHeader) != 0) return eSuccessor::kFollows;
    unsigned char bytes[4];
    return readAt(iFile, at, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? eSuccessor::kNone
                                                                                       : eSuccessor::kNotYet;
}

}  // namespace

// Whether libmpg123, looking ahead from the stream's first frame, would find no frame of
// the same stream after it (so far, in the head of a stream still coming). A free-format
// frame's successor is not looked for here: libmpg123 finds it itself.
// A frame before tags that the stream goes on past has no successor either, but stands in the
// stream as in its file: libmpg123 that looks ahead passes over it (a clip of one frame at the
// start), as it does reading the file.
bool cMpegInput::firstFrameStandsAlone(int iFile, const cMpegStream& iStream) {
    if (iStream.fFirstFrame < 0 || frameBytes(iStream.fFirstHeader) == 0) return false;
    if (successorOf(iFile, iStream.fFirstFrame, iStream.fFirstHeader) == eSuccessor::kFollows) return false;
    const off_t frameEnd = iStream.fFirstFrame + frameBytes(iStream.fFirstHeader);
    off_t limit = iStream.fEnd;
    struct stat status {};
    if (limit < 0) limit = ::fstat(iFile, &status) == 0 ? status.st_size : -1;
    cTagWalks walks(iStream.fEnd);
    const off_t tagsEnd = walks.tagsEnd(iFile, frameEnd, true);
    return !(tagsEnd > frameEnd && tagsEnd < limit);
}

namespace {

// Whether the frame of the stream at iAt of iFile is in free format and the
// next header of its stream, as libmpg123 finds the size of such a frame, starts at iNext.
bool nextFreeFrameAt(int iFile, off_t iAt, off_t iNext) {
    unsigned char block[kMaxFreeFrameBytes + 4];
    const off_t distance = iNext - iAt;
    if (distance < 5 || distance >= static_cast<off_t>(kMaxFreeFrameBytes)) return false;
    const size_t wanted = static_cast<size_t>(distance) + 4;
    if (readAt(iFile, iAt, block, wanted) != static_cast<ssize_t>(wanted)) return false;
    const uint32_t header = bigEndian32(block);
    if (!isMpegFrameHeader(header) || frameBytes(header) != 0) return false;
    for (size_t next = 5; next + 4 <= wanted; ++next)
        if ((bigEndian32(block + next) & kSameFreeFormat) == (header & kSameFreeFormat)) return next == static_cast<size_t>(distance);
    return false;
}

// Whether whole frames, each where the one before ends, lead from iFrom of iFile to iAt.
bool framesLeadFrom(int iFile, off_t iFrom, off_t iAt) {
    for (off_t at = iFrom; at <= iAt;) {
        if (at == iAt) return true;
        unsigned char bytes[4];
        if (readAt(iFile, at, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return false;
        const uint32_t header = bigEndian32(bytes);
        if (!isMpegFrameHeader(header) || frameBytes(header) == 0) return false;
        at += frameBytes(header);
    }
    return false;
}

}  // namespace

// A frame was decoded: its audio begins at iFrame of the decoded audio.
void cMpegInput::tookFrame(sf_count_t iFrame) {
    mpg123_frameinfo frame{};
    mpg123_info(fHandle.get(), &frame);
    const int channels = frame.mode == MPG123_M_MONO ? 1 : 2;
    // The stream changes its format where two frames of one kind follow one another, then,
    // past anything else, frames of another kind start a run (frameRunAt), as a stream joined
    // on does: a header that damage altered makes one frame of another kind, which the next
    // does not follow, also where it comes past a loss, and chance headers in junk past a loss
    // may make two frames in a row, but seldom a run. The change is placed where the old kind's
    // frames end: at the next frame, or at a loss (a file cut short and another joined on).
    const auto sequenceEnds = [&](sf_count_t iAt) {
        if (fInSequence >= 2 && fFrameRate == fHeldRate && fFrameChannels == fHeldChannels) fHeldUntil = iAt;
        fInSequence = 0;
    };
    const off_t at = fSource.fStart + mpg123_framepos(fHandle.get());  // where the frame starts in iFile
    if (fResyncing) {
        // Frames found again past a loss: it was damage within the stream (a loss that
        // nothing follows is what a tag or junk after the last frame gives), unless only
        // tags lie between the frame before and this one (where files were joined: the
        // decoder passes over some tags itself, others as it passes over junk). The next
        // loss is another place. Past a loss the decoder takes no ID3v2 tag for one, and may
        // decode a chance header in it: such a frame is the tag's, and so are the loss after it
        // and the frames after the tags that it covered. A free-format frame of a stream joined
        // on is decoded at the size of the first stream's, and its successor found past a loss:
        // no loss of the stream either, which goes on as frames of one kind in a row.
        const off_t tagsEnd = fFrameEnd >= 0 && fFrameEnd < at ? fWalks->tagsEnd(fSource.fFile, fFrameEnd, true) : -1;
        bool tags = tagsEnd > fFrameEnd && at <= tagsEnd;
        if (tags) fTagsUntil = tagsEnd;
        if (!tags && fFrameAt < fTagsUntil) tags = framesLeadFrom(fSource.fFile, fTagsUntil, at);
        const bool freeFrame = !tags && nextFreeFrameAt(fSource.fFile, fFrameAt, at);
        if (!tags && !freeFrame && fDamagedPlaces++ == 0) fFirstDamage = fLostFrame;
        mpg123_param(fHandle.get(), MPG123_ADD_FLAGS, MPG123_NO_RESYNC, 0.0);
        fResyncing = false;
        if (!freeFrame) sequenceEnds(fLostFrame);
    }
    if (frame.rate != fFrameRate || channels != fFrameChannels) sequenceEnds(iFrame);
    fFrameAt = at;
    fFrameEnd = at + frame.framesize;
    if (fInSequence == 0) fSequenceAt = at - fSource.fStart;
    fFrameRate = frame.rate;
    fFrameChannels = channels;
    if (++fInSequence != 2) return;
    if (fHeldRate != 0 && (frame.rate != fHeldRate || channels != fHeldChannels)) {
        if (runInFile(fSource.fFile, fSource.fStart + fSequenceAt, true, 2, *fWalks) != eRun::kFound) return;
        if (fFormatChanges++ == 0) fFirstChange = cChange{fHeldUntil, fHeldRate, frame.rate, fHeldChannels, channels};
    }
    fHeldRate = frame.rate;
    fHeldChannels = channels;
}

cMpegInput::~cMpegInput() { release(); }

void cMpegInput::release() {
    fHandle.reset();
    if (fOwnsFile) ::close(fSource.fFile);
    fOwnsFile = false;
}

}  // namespace HalverdRender
