// halverd-render's reading of MPEG audio (MP3, and layers I and II). libsndfile's MPEG reader
// stops at the length it guesses from the first frames and its decoder prints to standard
// error, so the tool tells MPEG audio apart itself: a stream that starts as MPEG audio, the
// MPEG audio a WAV holds (a RIFX, an RF64 or a Wave64 too, ID3v2 tags before any), and the first run of frames in what libsndfile recognises no type
// in (MPEG audio behind junk, or taken up mid-stream). It decodes them through libmpg123,
// quietly, to the end of what the stream holds, and says where it lost frames or changed its
// format. Everything here runs on the tool's main thread.
#pragma once

#include <mpg123.h>
#include <sndfile.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace HalverdRender {

// Anything that stops the render: exit status 1. The text names the file or parameter.
class cRenderError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sizes that writers streaming a WAV put into its data chunk while the length is not known
// yet; such a header promises no length.
constexpr uint32_t kPlaceholderSizes = 0x7FFFF000u;
constexpr int kWaveFormatMpegLayer3 = 0x55;  // a WAV's format tag for MPEG layer III
constexpr int kWaveFormatMpeg = 0x50;        // and for MPEG layers I and II (a broadcast WAV's)

// Reads up to iSize bytes at iAt of iFile; fewer only at its end. -1 on failure (errno).
ssize_t readAt(int iFile, off_t iAt, void* oData, size_t iSize);
uint32_t bigEndian32(const unsigned char* iBytes);
uint32_t littleEndian32(const unsigned char* iBytes);

// Where an MPEG stream is read from and what starts it.
struct cMpegStream {
    off_t fStart = 0;          // where the decoder starts to read
    off_t fEnd = -1;           // where it stops (-1: at the end of the file)
    off_t fFirstFrame = -1;    // the first frame, where known
    uint32_t fFirstHeader = 0;
    off_t fPassedOver = 0;     // bytes before the first frame that are not MPEG audio
    int fDamagedFrames = 0;    // its first frames, up to its first run, that do not read as written
    bool fStatesLength = false;  // the first frame gives the stream's length (a Xing/Info frame count)
};

// kNoRun: a frame header starts the stream, but no run of frames starts it or follows; not MPEG
// audio, and not for libsndfile either, which takes a stream that starts so for MPEG audio.
// kOther: no frame header starts it; libsndfile's to tell.
enum class eStreamType { kUndecided, kMpeg, kNoRun, kOther };

// What walks along the tags of one stream have found: where each tag ends, and what follows
// the tags after a short run of frames (HalverdRenderMpeg.cpp).
class cTagWalks;

// The search for the stream of MPEG frames that a file holds from a start where libsndfile
// recognises no type in it: from its first run of frames on. A run is four frames of one
// stream with sizes their headers give, each where the one before ends, each one that
// libmpg123 decodes (layer I and II allocations, scale factors and samples that fit, at any
// pair of bitrate and mode; a checksum right where there is one; layer III side information
// within its bounds); or, where the stream ends with them, at least two whole ones, the last
// ending where the stream ends or where the tags begin that the stream ends with (ID3v1 and
// its enhanced tag, APE with or without its header, Lyrics3, ID3v2; a frame cut short ends no
// run); or two or more before such tags where a run follows them, or another such short run
// (of one frame or more) before more tags, as often as it comes, as libmpg123 reads on past a
// tag: so a chain of short clips, each with its tags, makes a run, however many clips it
// holds. A free-format frame, whose size its header does not give, starts no run here. Whole
// frames of the run's stream that lead to it, however many, are the stream's first, damaged
// (a checksum that fails): it starts with them.
// The search goes on from where it stopped, and each tag's end and what follows a chain of
// tags are looked at about once, however chains of tags meet or cross, in memory that stays
// the same however many tags there are (cTagWalks), so a file that grows (the copy of a stream
// still coming) is searched once, in time linear in its size.
class cFrameSearch {
public:
    explicit cFrameSearch(off_t iStart = 0);
    ~cFrameSearch();
    cFrameSearch(cFrameSearch&&) noexcept;
    cFrameSearch& operator=(cFrameSearch&&) noexcept;

    // Whether iFile, as far as it holds now, holds a run of frames: oStream then reads it.
    // iWhole: iFile holds the whole stream (not the head of one still coming). Where it does
    // not, a run that would need more of the stream is looked at again at the next call.
    bool find(int iFile, bool iWhole, cMpegStream& oStream);
    off_t start() const { return fStart; }
    // The search from iStart on, what the walks along the stream's tags found kept.
    void restart(off_t iStart);
    // What the walks along the stream's tags have found so far (streamTypeOf's too).
    cTagWalks& tagWalks() { return *fWalks; }

private:
    off_t fStart;
    off_t fFrom;  // no run starts before it
    std::unique_ptr<cTagWalks> fWalks;
};

// What the stream in iFile from iStart is, where past its ID3v2 tags (each with its footer
// where one follows it, whatever its flags claim) and the tags of other kinds among them (an
// APE tag, say) a frame header starts it (libsndfile takes a
// stream that starts so for MPEG audio, after every other type it knows, none of which starts
// so): MPEG audio where a run of frames starts there, by the search's
// rule, in free format too (its frames as long as the distance to the next header of their
// stream, but for the padding byte, as libmpg123 sizes them), or where a frame alone makes the
// stream (alone, or before tags that end the stream), or where after it and its tags short
// runs and tags go on to a run (a clip of one frame, which libmpg123 passes over itself); else
// where a run comes after it, the header passed over as junk (a header that damage altered,
// one frame left of another stream, one frame before a tag that no such chain follows), oStream then starting at the run, unless whole
// frames of the run's stream lead from the header to the run (damaged ones: a checksum that
// fails), which the stream then starts with (oStream.fDamagedFrames), or the header's frame
// ends where the run starts, of its version, layer and rate and mono where it is: the stream's
// first, whatever its other bits (an encoder's Xing/Info/VBRI frame, which ffmpeg writes in
// another mode than its audio), with no word; no run otherwise. kOther
// where no frame header starts it; undecided only where iFile does not hold the whole stream
// and ends before that is known (a stream's head still coming), never for a whole file.
// libsndfile's MPEG reader reads none of these: where it would open an input as MPEG audio that
// neither this nor wavMpegData tells apart, the tool refuses the input. iWhole: iFile holds the whole stream. ioRunSearch
// looks for the run after the header; given again for a copy that grows, it goes on from
// where it stopped.
eStreamType streamTypeOf(int iFile, off_t iStart, bool iWhole, cMpegStream& oStream, cFrameSearch& ioRunSearch);

enum class eWavMpeg { kNo, kIncomplete, kYes };

// Whether iFile from iStart, past the ID3v2 tags there, is a WAV (RIFF, or RIFX of big-endian
// numbers; an RF64 or a Wave64 too) that holds MPEG audio (format 0x55, which libsndfile reads
// as MPEG layer III, through a decoder of its own that stops at a length it guesses and prints,
// where it does not refuse it; or 0x50, layers I and II, which it refuses): oStream is then its
// data chunk, to the end its size gives where it gives one, and oType (where given) the file's
// type, SF_FORMAT_WAV, SF_FORMAT_RF64 or SF_FORMAT_W64. Incomplete where what iFile holds so far
// ends before the format or the data chunk (or within the tags).
eWavMpeg wavMpegData(int iFile, off_t iStart, cMpegStream& oStream, int* oType = nullptr);

// libmpg123 writes a few of its lines to standard error whatever MPG123_QUIET says; while one
// of its calls runs, they are kept off standard error (cDropped). What is written to standard
// error's descriptor itself meanwhile still reaches it.
class cDecoderLines {
public:
    cDecoderLines();
    ~cDecoderLines();
    cDecoderLines(const cDecoderLines&) = delete;
    cDecoderLines& operator=(const cDecoderLines&) = delete;

    // stdio's standard error leads nowhere while this lives (where /dev/null could be opened).
    class cDropped {
    public:
        explicit cDropped(const cDecoderLines& iLines);
        ~cDropped();
        cDropped(const cDropped&) = delete;
        cDropped& operator=(const cDropped&) = delete;

    private:
        bool fDropping = false;
        int fDescriptor = -1;  // stdio's standard error's own, while it leads nowhere
    };

private:
    int fNowhere;
};

struct cMpegHandleDeleter {
    void operator()(mpg123_handle* iHandle) const { mpg123_delete(iHandle); }
};

// An MPEG stream decoded by libmpg123 into 32-bit float frames, read from a file of its own
// offset (so that a copy still being written, or a descriptor another reader shares, serves
// as well). Quiet: what goes wrong is said in the tool's own words. libmpg123's defaults hold
// otherwise, gapless decoding included: an encoder's delay and padding that a LAME tag gives
// are left out, as libmpg123 and libsndfile always gave them.
class cMpegInput {
public:
    // iFile is closed with this when iOwnsFile. Throws when the stream holds no frame that can
    // be decoded.
    cMpegInput(int iFile, const cMpegStream& iStream, bool iOwnsFile, const std::string& iName);
    ~cMpegInput();
    cMpegInput(const cMpegInput&) = delete;
    cMpegInput& operator=(const cMpegInput&) = delete;

    const SF_INFO& info() const { return fInfo; }
    // The length the stream's Xing/Info header gives, in frames as decoded, or -1.
    sf_count_t promisedFrames() const { return fPromised; }
    // Whether the stream, of which iFramesRead frames were decoded to its end, stops before
    // what its Xing/Info header promises. Where the header gives the stream's bytes, by them
    // (a writer that copies frames may leave a frame count that is off); else by its frames,
    // one frame's worth short being no loss where the last frame was whole (writers that
    // count their Info frame among the frames).
    bool endsEarly(sf_count_t iFramesRead) const;
    // How often the decoder lost its frames and found them again further on, and the frame
    // of the decoded audio where it first did. Tags between frames (ID3v1 and its enhanced
    // tag, APE, Lyrics3, ID3v2: where joined files meet) are no loss, where the decoder
    // passes them over itself or not, and so is what it decodes within them past a loss.
    int damagedPlaces() const { return fDamagedPlaces; }
    sf_count_t firstDamageFrame() const { return fFirstDamage; }
    // Bytes before the first frame that are not MPEG audio.
    off_t passedOver() const { return fPassedOver; }
    // The stream's first frames before its first run of frames, where they are its own but do not
    // read as written (a checksum that fails, what they code out of place): decoded as they are.
    int damagedFirstFrames() const { return fDamagedFirstFrames; }
    // Where the stream's container gives its end (a WAV's data chunk), the bytes it promises,
    // and those the file held where it ended before that end; else -1.
    off_t promisedBytes() const { return fSource.fEnd >= 0 ? fSource.fEnd - fSource.fStart : -1; }
    off_t heldBytes() const { return fSource.fCutAt >= 0 ? fSource.fCutAt - fSource.fStart : -1; }

    // How often the stream changed its rate or its channels (two frames of the old kind in a
    // row, then two of the new that start a run of frames, as the search takes one, a loss
    // between them or not; free-format frames of a stream joined on, which the decoder finds
    // one by one past a loss, are in a row too), and the first change: where in the decoded
    // audio the old kind's frames end, from what and to what.
    struct cChange {
        sf_count_t fFrame = 0;
        long fFromRate = 0, fToRate = 0;
        int fFromChannels = 0, fToChannels = 0;
    };
    int formatChanges() const { return fFormatChanges; }
    const cChange& firstFormatChange() const { return fFirstChange; }

    // Reads up to iFrames interleaved frames into oFrames; fewer only at the stream's end.
    sf_count_t read(float* oFrames, sf_count_t iFrames);

private:
    // The stream as libmpg123 reads it: from fStart of fFile to fEnd, at an offset of its own.
    struct cSource {
        int fFile = -1;
        off_t fStart = 0;
        off_t fEnd = -1;  // -1: the file's end
        off_t fAt = 0;
        bool fEnded = false;  // a read has met the end
        off_t fCutAt = -1;    // where a read met the file's end before fEnd
        int fError = 0;       // of the last read or seek that failed
        // A block read ahead of the decoder, whose reads past a loss, or over a tag, take a
        // few bytes at a time: bytes of the stream from fAheadAt on.
        std::vector<unsigned char> fAhead;
        size_t fAheadBytes = 0;
        off_t fAheadAt = 0;
    };

    static mpg123_ssize_t readSource(void* iSource, void* oData, size_t iSize);
    static off_t seekSource(void* iSource, off_t iOffset, int iWhence);
    static bool firstFrameStandsAlone(int iFile, const cMpegStream& iStream);
    void tookFrame(sf_count_t iFrame);
    void release();

    std::string fName;
    cSource fSource;
    bool fOwnsFile;
    off_t fPassedOver;
    int fDamagedFirstFrames;
    cDecoderLines fDecoderLines;
    std::unique_ptr<mpg123_handle, cMpegHandleDeleter> fHandle;
    SF_INFO fInfo{};
    sf_count_t fPromised = -1;
    long long fPromisedBytes = -1;  // the stream's bytes from its first frame on, as its Xing/Info header gives them
    off_t fFirstFrameAt = -1;
    sf_count_t fFrameSamples = 0;  // decoded frames in one MPEG frame
    bool fCutInFrame = false;      // the stream ended within a frame
    sf_count_t fDelivered = 0;
    const unsigned char* fPending = nullptr;  // the decoded frame's audio not yet delivered
    size_t fPendingBytes = 0;
    bool fEnded = false;
    std::unique_ptr<cTagWalks> fWalks;  // along the tags between frames
    off_t fFrameAt = -1;      // where in the stream the last frame decoded starts
    off_t fFrameEnd = -1;     // and where it ends
    off_t fTagsUntil = -1;    // where tags end that a frame decoded past a loss starts in
    bool fResyncing = false;  // looking for frames again after a loss
    off_t fLostAt = -1;       // where in the stream the last loss was met
    sf_count_t fLostFrame = 0;  // and where in the decoded audio
    int fDamagedPlaces = 0;
    sf_count_t fFirstDamage = 0;
    long fFrameRate = 0;     // of the last frame decoded
    int fFrameChannels = 0;
    int fInSequence = 0;     // frames of its kind decoded in a row, no loss between, the last one included
    off_t fSequenceAt = 0;   // where in the stream the first of them starts
    long fHeldRate = 0;      // the stream's kind: of its first two frames in a row, or of the frames of its last change (0: none yet)
    int fHeldChannels = 0;
    sf_count_t fHeldUntil = 0;  // where the last two or more frames of that kind in a row ended, once they have
    int fFormatChanges = 0;
    cChange fFirstChange;
};

}  // namespace HalverdRender
