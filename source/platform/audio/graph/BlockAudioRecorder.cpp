/*
 * Records incoming audio for the editor in two ways and turns it into a 24-bit stereo WAV image.
 * One block writes its input into a float ring and, when triggered, plays the ring back instead of
 * recording; the editor's image is copied out of that ring. The other fills the image memory
 * itself with float frames, up to about 15 seconds, and packs them in place when the editor asks.
 * In both, prepare() sizes the memory before batches can be kept, and fHandedOut marks an image as
 * the editor's until freeWaveFile, which holds back reallocation and, in the second block,
 * recording.
 */
#include "BlockAudioRecorder.h"

#include "BlockFactory.h"
#include "BlockInputPull.h"
#include "BlockNumbers.h"
#include "CSVParser.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "TQExceptions.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace Block {

namespace {

constexpr const char* kBadSize = "cAudioRecorderAndPlayback: bad size";
constexpr const char* kBadArguments = "cAudioRecorderAndPlayback: bad argument string: ";
constexpr const char* kNoStoreRing = "cAudioRecorderAndPlayback: no model store";
constexpr const char* kNoStoreRecorder = "cAudioRecorder: no model store";
constexpr const char* kUnknownFault = "cAudioRecorderAndPlayback: unknown exception while processing";
constexpr int32_t kInPort = 0;
constexpr int32_t kOutPort = kFirstOutputPortId;
constexpr int32_t kDriverBase = 80001;
constexpr int32_t kMinRingFrames = 2 * kBatchFrames;  // at 44.1 kHz; fewer cannot play back
constexpr float kMaxRingMs = 60000.0f;                // one minute of ring at most
constexpr double kCheckRate = 44100.0;
constexpr float kMaxRate = 384000.0f;                 // rates above are taken as this one
// About 15 seconds of frames: multiplied by 44100 and truncated this gives 661500.
constexpr float kRecorderSeconds = 15.000001f;
constexpr float kSilenceThreshold = 1.5848926e-5f;    // -96 dB
// Half a step above the largest 24-bit value, so that with floor() both ends of the range are
// reached: 1.0 becomes 8388607 and -1.0 becomes -8388608.
constexpr float kFullScale24 = 8388607.5f;
// Stands for "not given" as a start or end in ring positions. A -1 passed to getWavePoints turns
// into this value when it is cast to unsigned.
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

// Writes the low iBytes bytes, lowest first, whatever the byte order of the machine. A negative
// sample cast to unsigned keeps its two's complement form: -1 in three bytes is FF FF FF.
void putLE(unsigned char* oBytes, uint32_t iValue, int iBytes) {
    for (int i = 0; i < iBytes; ++i) oBytes[i] = static_cast<unsigned char>(iValue >> (8 * i));
}

// The reverse of putLE for four bytes; the recorder reads the size field of its own header back
// with it.
uint32_t getLE32(const unsigned char* iBytes) {
    return static_cast<uint32_t>(iBytes[0]) | static_cast<uint32_t>(iBytes[1]) << 8 |
           static_cast<uint32_t>(iBytes[2]) << 16 | static_cast<uint32_t>(iBytes[3]) << 24;
}

// The number at the start of a cell (after blanks), read without the locale; 0 without one.
double readNumber(const std::string& iCell) {
    const char* p = iCell.c_str();
    const char* end = p + iCell.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // from_chars refuses a leading plus sign, so it is stepped over here. Text after the number is
    // ignored: "12ms" reads as 12.
    if (p < end && *p == '+') ++p;
    double value = 0.0;
    const auto result = std::from_chars(p, end, value);
    // from_chars leaves value untouched when the number is out of range, so the sign has to come
    // from the text: "-1e999" gives -HUGE_VAL.
    if (result.ec == std::errc::result_out_of_range) return p < end && *p == '-' ? -HUGE_VAL : HUGE_VAL;
    return result.ec == std::errc() ? value : 0.0;
}

int32_t readInteger(const std::string& iCell) { return truncToInt32(readNumber(iCell)); }

// A rate that is zero, negative or NaN fails the first comparison and becomes 0; an infinite one
// becomes kMaxRate. The frame counts computed from the result therefore stay finite.
float safeRate(float iSampleRate) { return iSampleRate > 0.0f ? (iSampleRate < kMaxRate ? iSampleRate : kMaxRate) : 0.0f; }

// Withdraws iPad from the store when the store still holds it.
void withdrawScratchPad(const Model::pStore& iStore, Model::iAudioScratchPad* iPad) {
    // The comparison matters because the store holds a single pad: one that another block has set
    // in the meantime must stay.
    if (iStore && iStore->getAudioScratchPad() == iPad) iStore->setAudioScratchPad(nullptr);
}

} // namespace

//==== the WAV image ====

void writeWaveHeader(unsigned char* oHeader, int32_t iSampleRate) {
    const auto rate = static_cast<uint32_t>(iSampleRate > 0 ? iSampleRate : 0);
    std::memcpy(oHeader, "RIFF", 4);
    // The size field counts the bytes after itself: 36 of header and, so far, no data.
    // writeWaveSizes fills in this field and the data size at offset 40 once the frame count is
    // known.
    putLE(oHeader + 4, 36, 4);
    std::memcpy(oHeader + 8, "WAVE", 4);
    std::memcpy(oHeader + 12, "fmt ", 4);
    putLE(oHeader + 16, 16, 4);
    putLE(oHeader + 20, 1, 2);  // integer PCM
    putLE(oHeader + 22, 2, 2);  // channels
    putLE(oHeader + 24, rate, 4);
    // Bytes per second, at 6 bytes a frame: 44100 Hz gives 264600.
    putLE(oHeader + 28, rate * 6u, 4);
    putLE(oHeader + 32, 6, 2);  // bytes per frame
    putLE(oHeader + 34, 24, 2);
    std::memcpy(oHeader + 36, "data", 4);
    putLE(oHeader + 40, 0, 4);
}

// Returns the size of the whole image, which is 8 bytes more than the size field at offset 4 says.
// With 100 frames the data size is 600, the field holds 636 and the result is 644.
uint32_t writeWaveSizes(unsigned char* ioHeader, int64_t iFrames) {
    const auto dataSize = static_cast<uint32_t>(6 * iFrames);  // callers keep frames far below 2^32 / 6
    putLE(ioHeader + 40, dataSize, 4);
    putLE(ioHeader + 4, dataSize + 36u, 4);
    return dataSize + 36u + 8u;
}

// Packs interleaved stereo floats into 3-byte samples within the same memory. Sample k is read at
// byte 4k and written at byte 3k, so going upwards no write reaches a float that is still to be
// read. Running it twice over the same data would read packed bytes as floats.
void convertTo24Bit(unsigned char* ioData, int64_t iFrames, int64_t iFadeFrames) {
    const int64_t n = 2 * iFrames;
    const int64_t fade = 2 * iFadeFrames;
    for (int64_t k = 0; k < n; ++k) {
        float v;
        std::memcpy(&v, ioData + 4 * k, sizeof v);
        // The fade runs over single samples, not frames, and ends at exactly 0. With 2 fade
        // frames, fade is 4 and the last four samples are scaled by 3/4, 2/4, 1/4 and 0. A fade of
        // 0 or less never meets the condition, so there is no division by zero.
        if (n - k <= fade) v *= static_cast<float>(n - k - 1) / static_cast<float>(fade);
        float scaled = std::floor(v * kFullScale24);
        int32_t sample;
        // NaN is unequal to itself and becomes silence. The limits are applied while the value is
        // still a float, since casting a float outside the int32_t range is undefined.
        if (!(scaled == scaled))
            sample = 0;
        else if (scaled >= 8388607.0f)
            sample = 8388607;
        else if (scaled <= -8388608.0f)
            sample = -8388608;
        else
            sample = static_cast<int32_t>(scaled);
        putLE(ioData + 3 * k, static_cast<uint32_t>(sample), 3);  // trails the read position
    }
}

//==== the recorder-and-playback block's scratch pad ====

void RecordWaveFileHelper::findRange(uint32_t iStart, uint32_t iEnd, bool iRingPositions, int64_t& oOffset,
                                     int64_t& oCount) const {
    // Turns the requested range into an offset from the write position and a frame count. The
    // frame at the write position is the next to be overwritten, hence the oldest, so offset 0 is
    // the start of the recording in time and offset + count stays within the ring length.
    const int64_t length = fRingFrames;
    oOffset = 0;
    oCount = 0;
    if (length <= 0) return;
    const int64_t w = fWritePos ? fWritePos->load(std::memory_order_acquire) : 0;
    if (!iRingPositions) {
        if (iStart == 0 && iEnd == 0) {
            oCount = length;
            return;
        }
        // Here positions count from the oldest frame and are cut to the ring length; an end of 0
        // means up to the newest frame. With a length of 128, start 100 and end 500 give offset
        // 100 and count 28. An end at or before the start gives an empty range.
        const int64_t start = std::min<int64_t>(iStart, length);
        const int64_t end = iEnd == 0 ? length : std::min<int64_t>(iEnd, length);
        oOffset = start;
        oCount = end > start ? end - start : 0;
        return;
    }
    int64_t startIndex;
    if (iStart == kAllBits) {
        oOffset = 0;
        startIndex = (w + 1) % length;
    } else {
        startIndex = std::min<int64_t>(iStart, length - 1);
        // The distance from the write position forward to the given index. The added length keeps
        // the remainder from being negative: with length 128, w 64 and start 32, -32 becomes 96.
        oOffset = ((startIndex - w) % length + length) % length;
    }
    if (iEnd == kAllBits) {
        oCount = length - oOffset;
    } else {
        const int64_t end = std::min<int64_t>(iEnd, length - 1);
        // The end index is exclusive, and one below the start means that the range wraps: with
        // length 128, start 100 and end 20 give -80 + 128 = 48 frames. If w is 110 the offset is
        // 118, and the limit below leaves 10 of them.
        oCount = end - startIndex;
        if (end < startIndex) oCount += length;
    }
    if (oCount > length - oOffset) oCount = length - oOffset;  // never past the write position
}

// editor thread: copies the ring while the audio thread goes on writing it
unsigned char* RecordWaveFileHelper::createWaveFile(unsigned int& oSize, float iFadeOutSeconds, unsigned int iStart,
                                                    unsigned int iEnd, bool iRingPositions) {
    oSize = 0;
    bool expected = false;
    // Claims the image in one atomic step, so a second request gets null until freeWaveFile. Each
    // later exit without an image has to give the claim back.
    if (!fHandedOut.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return nullptr;
    if (!fImage || fRingFrames <= 0 || fLeft == nullptr) {
        fHandedOut.store(false, std::memory_order_release);
        return nullptr;
    }
    int64_t offset, count;
    findRange(iStart, iEnd, iRingPositions, offset, count);
    // The image can be smaller than the ring when prepare() enlarged the ring but had to leave an
    // image that the editor was holding.
    if (count > fImageFrames) count = fImageFrames;
    const int64_t length = fRingFrames;
    const int64_t w = fWritePos->load(std::memory_order_acquire);
    for (int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<size_t>((offset + w + i) % length);
        // The audio thread may be storing to this very element; atomic access on both sides keeps
        // that from being a data race. No order between samples is needed, so relaxed is enough.
        const float left = std::atomic_ref<float>(fLeft[index]).load(std::memory_order_relaxed);
        const float right = std::atomic_ref<float>(fRight[index]).load(std::memory_order_relaxed);
        // Frames are gathered as two floats, 8 bytes, and packed to 6 by convertTo24Bit
        // afterwards. That is why the image is allocated at 8 bytes a frame.
        std::memcpy(fData + 8 * i, &left, sizeof left);
        std::memcpy(fData + 8 * i + 4, &right, sizeof right);
    }
    oSize = writeWaveSizes(fHeader, count);
    convertTo24Bit(fData, count, truncToInt32(static_cast<double>(iFadeOutSeconds * fSampleRate)));
    return fImage.get();
}

void RecordWaveFileHelper::freeWaveFile(unsigned char* iImage) {
    // The release makes the editor's last use of the image visible to whichever thread next finds
    // the flag clear with an acquire, such as prepare() before it replaces the memory.
    if (iImage != nullptr && iImage == fImage.get()) fHandedOut.store(false, std::memory_order_release);
}

// editor thread: reads the ring while the audio thread goes on writing it
void RecordWaveFileHelper::getWavePoints(int iStart, int iEnd, bool iRingPositions, int iNumPoints,
                                         std::vector<float>& oPoints) {
    // Works on the ring alone and does not claim the image, so an overview can be drawn while a
    // WAV image is out.
    if (iNumPoints <= 0 || fRingFrames <= 0 || fLeft == nullptr) return;
    int64_t offset, count;
    findRange(static_cast<uint32_t>(iStart), static_cast<uint32_t>(iEnd), iRingPositions, offset, count);
    const int64_t length = fRingFrames;
    const int64_t w = fWritePos->load(std::memory_order_acquire);
    // Frames per point, often not a whole number. The remainder is carried in a, which spreads the
    // points evenly: 10 frames for 4 points give a step of 2.5 and a peak after frames 3, 5, 8 and
    // 10.
    const float step = static_cast<float>(count) / static_cast<float>(iNumPoints);
    float a = 0.0f, peak = 0.0f;
    int appended = 0;
    for (int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<size_t>((offset + w + i) % length);
        const float left = std::atomic_ref<float>(fLeft[index]).load(std::memory_order_relaxed);
        const float right = std::atomic_ref<float>(fRight[index]).load(std::memory_order_relaxed);
        a += 1.0f;
        // The peak is that of the mean of both channels, so opposite signals cancel: 0.5 and -0.5
        // count as 0.
        const float v = std::fabs((left + right) * 0.5f);
        if (v > peak) peak = v;
        if (a >= step) {
            oPoints.push_back(peak);
            ++appended;
            a -= step;
            peak = 0.0f;
        }
    }
    // An empty range skips the loop and leaves a single 0 in oPoints.
    if (appended != iNumPoints) oPoints.push_back(0.0f);
}

//==== the recorder-and-playback block ====

cAudioRecorderAndPlaybackBlock::cAudioRecorderAndPlaybackBlock(const cCreateArguments& iArgs)
    : abcBlock(iArgs), RecordWaveFileHelper(iArgs.fModel), fStoreRef(iArgs.fModel) {
    if (!fStoreRef) MARZEL_THROW(std::runtime_error(kNoStoreRing));
    // The argument string is one CSV row of keys, each followed by its values; later rows are
    // ignored. It is parsed and checked in full before ports, listeners or histories are set up,
    // so a bad string throws before any of them exist.
    std::vector<std::string> cells;
    const std::string& text = fArgs.fArgString;
    if (!text.empty()) {
        try {
            CSVParser<char> parser(text.c_str(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
            if (parser.GetRowCount() > 0) cells = parser.fRows[0];
        } catch (const xTQException& e) {
            MARZEL_THROW(std::runtime_error(std::string(kBadArguments) + e.what()));
        }
    }
    struct cViewConf {
        int32_t fPoints;
        int32_t fMs;
        bool fMarker;
    };
    std::vector<cViewConf> views;
    for (size_t i = 0; i < cells.size(); ++i) {
        const std::string& key = cells[i];
        // How many cells belong to the key. A cell that is no known key has 0 and is skipped by
        // itself.
        const size_t values = key == "audiovizconf" || key == "audiomarkerconf" ? 2
                              : key == "size" || key == "delay" || key == "enablewaveexport" ? 1
                                                                                            : 0;
        if (values == 0) continue;
        // A key whose values are cut off ends the scan: in "size,1000,delay" the size is taken and
        // the delay keeps its default.
        if (i + values >= cells.size()) break;
        if (key == "size") {
            const double ms = readNumber(cells[i + 1]);
            // A size over the limit is replaced by one just above it, which the check below still
            // refuses; a huge double is thus never cast to float.
            fSizeMs = ms > kMaxRingMs ? kMaxRingMs + 1.0f : static_cast<float>(ms);  // NaN stays NaN
        } else if (key == "delay") {
            fDelayMs = readInteger(cells[i + 1]);
        } else if (key == "enablewaveexport") {
            fWaveExport = readInteger(cells[i + 1]) != 0;
        } else {
            views.push_back({readInteger(cells[i + 1]), readInteger(cells[i + 2]), key == "audiomarkerconf"});
        }
        // Steps over the values; the loop's own increment steps over the key.
        i += values;
    }
    // At least two batches of ring at 44.1 kHz, at most a minute; peak histories of at least
    // one point and one millisecond.
    const double checkFrames = static_cast<double>(fSizeMs) * 0.001 * kCheckRate;
    // The comparisons are negated so that NaN is refused as well. At 44.1 kHz, 2 ms is 88.2 frames
    // and too short for two batches, while 3 ms is 132.3 and passes.
    if (!(checkFrames >= kMinRingFrames) || !(fSizeMs <= kMaxRingMs)) MARZEL_THROW(std::runtime_error(kBadSize));
    for (const cViewConf& view : views)
        if (view.fPoints < 1 || view.fMs < 1) MARZEL_THROW(std::runtime_error(kBadSize));

    initWrapParamAndState(fPlayOffset, fArgs, "PlayOffset", 0.5f);
    initWrapParamAndState(fPlayLengthMs, fArgs, "PlayLengthMs", 300.0f);
    initWrapParam(fPlayCurrPos, fArgs, "PlayCurrPos", 0.0f, true);
    initWrapParam(fSyncRecToHostPlay, fArgs, "SyncRecToHostPlay", 0.0f, true);
    initWrapParam(fManualRecMode, fArgs, "ManualRecMode", 0.0f, false);
    initWrapParam(fManualRecActive, fArgs, "ManualRecActive", 0.0f, false);
    const std::string& prefix = fArgs.fModelPrefix;
    fPlayTrigId = Model::getOrCreate(fStoreRef, (prefix + "PlayTrig").c_str(), 0.0f, false);
    fClearRecTrigId = Model::getOrCreate(fStoreRef, (prefix + "ClearRecTrig").c_str(), 0.0f, false);
    fPlayingId = Model::getOrCreate(fStoreRef, (prefix + "Playing").c_str(), 0.0f, false);
    // This name has no prefix, so the object belongs to the store as a whole and not to this
    // block.
    fHostIsPlayingId = Model::getOrCreate(fStoreRef, "HostIsPlaying", 0.0f, false);
    int32_t number = 0;
    for (const cViewConf& view : views) {
        // The window length in ms is divided by the number of points, which the check above has
        // shown to be at least 1: 100 points over 2000 ms are 20 ms each. The suffix counts both
        // kinds of view together, in the order of the argument string.
        auto helper = std::make_unique<AudioPeakVisualizeHelper>();
        helper->init(fArgs, view.fPoints, static_cast<float>(view.fMs) / static_cast<float>(view.fPoints),
                     std::to_string(++number).c_str(), 0);
        helper->fMarkerMode = view.fMarker;
        fViz.push_back(std::move(helper));
    }
    fPortManager->registerPort(&fIn, "in", kInPort, fChannels);
    fPortManager->registerPort(&fOut, "out", kOutPort, fChannels);
    fBatch.setNumChannels(fChannels);
    // These three ids arrive in objectChanged. The recording modes have no listener here and are
    // read afresh in each batch.
    addModelListener(fPlayTrigId, 0, this);
    addModelListener(fClearRecTrigId, 0, this);
    addModelListener(fPlayingId, 0, this);
    fDriverKey = registerAsDriver(kDriverBase, true);
}

cAudioRecorderAndPlaybackBlock::~cAudioRecorderAndPlaybackBlock() {
    // The store keeps a bare pointer, so it has to go before the block does. The cast gives the
    // same base pointer that prepare() passed to the store.
    withdrawScratchPad(fStoreRef, static_cast<RecordWaveFileHelper*>(this));
}

void cAudioRecorderAndPlaybackBlock::prepare(float iSampleRate) {
    const float rate = safeRate(iSampleRate);
    fRate = truncToInt32(rate);
    const int64_t frames = static_cast<int64_t>(static_cast<double>(fSizeMs) * 0.001 * rate);
    // Rounds up to whole batches, so the write position moves in full batches and lands exactly on
    // the ring's end. At 44100 Hz, 100 ms is 4410 frames, which become 69 batches or 4416 frames.
    int64_t batches = (frames + kBatchFrames - 1) / kBatchFrames;
    // playBatch divides by the ring length less one batch, which would be 0 with a single batch. A
    // rate of 0 also ends up here.
    if (batches < 2) batches = 2;
    fRingBatches = static_cast<int32_t>(batches);
    fRingFrames = static_cast<int32_t>(batches * kBatchFrames);
    fDelayFrames = static_cast<int64_t>(static_cast<double>(fDelayMs) / 1000.0 * rate);
    // resize keeps the samples already there and adds zeros, so a recording survives a repeated
    // prepare() as far as it fits.
    for (std::vector<float>& channel : fRing) channel.resize(static_cast<size_t>(fRingFrames), 0.0f);
    if (fWritePos.load(std::memory_order_relaxed) >= fRingFrames) fWritePos.store(0, std::memory_order_release);
    // A playback in progress ends with its next batch, because playBatch finds the count used up.
    fPlayRemaining = 0;
    const float r = static_cast<float>(fRate);
    // Both fades last a whole number of batches, at least one, so that their counters, lowered by
    // a batch at a time, reach exactly 0. At 44100 Hz the fade-in is 4 batches (256 frames) and
    // the fade-out 25 (1600 frames).
    fFadeInFrames = kBatchFrames * static_cast<int32_t>((0.005f * r + kBatchFrames) / kBatchFrames);
    fFadeInStep = 1.0f / static_cast<float>(fFadeInFrames);
    fFadeOutFrames = kBatchFrames * static_cast<int32_t>((0.035f * r + kBatchFrames) / kBatchFrames);
    fFadeOutStep = 1.0f / static_cast<float>(fFadeOutFrames);
    fFadeInLeft = fFadeOutLeft = 0;
    fBatch.setNumChannels(fChannels);
    fBatch.fGain = 0.0f;
    if (fWaveExport) {
        fSampleRate = static_cast<float>(fRate);
        fLeft = fRing[0].data();
        fRight = fRing[1].data();
        RecordWaveFileHelper::fWritePos = &fWritePos;
        // An image the editor still holds stays; requests are then limited to what it holds.
        if ((!fImage || fImageFrames < fRingFrames) && !fHandedOut.load(std::memory_order_acquire)) {
            // The old memory is given up first, so that two images do not exist side by side.
            fImage.reset();
            const auto bytes = static_cast<size_t>(8 * static_cast<uint32_t>(fRingFrames)) + kWaveHeaderBytes;
            fImage = std::make_unique<unsigned char[]>(bytes);
            fImageFrames = fRingFrames;
            fHeader = fImage.get();
            fData = fHeader + kWaveHeaderBytes;
        }
        // The rate may have changed even where the memory is kept; a header the editor is holding
        // must not change under it.
        if (fImage && !fHandedOut.load(std::memory_order_acquire)) writeWaveHeader(fHeader, fRate);
        fStoreRef->setAudioScratchPad(static_cast<RecordWaveFileHelper*>(this));
    }
    for (auto& helper : fViz)
        if (helper->fActive) helper->prepare(rate);
}

// audio thread: the ring is written sample by sample through atomic access, since the editor
// may be copying it at the same time.
void cAudioRecorderAndPlaybackBlock::recordBatch(float iGain) {
    const int32_t w = fWritePos.load(std::memory_order_relaxed);
    for (int32_t c = 0; c < 2; ++c) {
        float* ring = fRing[c].data() + w;
        const float* in = c < fBatch.fNumChannels ? fBatch.fChannels[c] : nullptr;
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            // A gain of 0 marks a silent batch, whose samples are not read. Otherwise the gain is
            // multiplied in, so the ring holds final levels and playback can use a gain of 1. A
            // missing second channel is recorded as zeros.
            const float v = iGain == 0.0f || in == nullptr ? 0.0f : in[k] * iGain;
            std::atomic_ref<float>(ring[k]).store(v, std::memory_order_relaxed);
        }
    }
    const int32_t next = w + kBatchFrames;
    // Released after the samples are stored, so an editor that loads this position with acquire
    // also sees the batch before it.
    fWritePos.store(next >= fRingFrames ? 0 : next, std::memory_order_release);
    for (auto& helper : fViz)
        if (helper->fActive) helper->process(fBatch);
    // Cleared after the histories have read the batch. process() then gives out silence for as
    // long as the block is recording.
    fBatch.fGain = 0.0f;
    fRecording = true;
    fWasRecording = true;
}

// audio thread: one batch of playback from the ring, faded in and out.
void cAudioRecorderAndPlaybackBlock::playBatch() {
    // Taking the remainder by one batch less than the ring keeps index + kBatchFrames inside the
    // ring, so each copy is one piece even when the delay moves the index off a batch boundary.
    // With a ring of 256, span is 192; batch 0, write position 0 and a delay of 100 give -100,
    // hence 92.
    const int64_t span = static_cast<int64_t>(fRingFrames) - kBatchFrames;
    int64_t index = (static_cast<int64_t>(fPlayBatch) * kBatchFrames + fWritePos.load(std::memory_order_relaxed) -
                     fDelayFrames) % span;
    if (index < 0) index += span;
    for (int32_t c = 0; c < fBatch.fNumChannels && c < 2; ++c)
        std::memcpy(fBatch.fChannels[c], fRing[c].data() + index, sizeof(float) * kBatchFrames);
    if (fPlayStarting) {
        fPlayStarting = false;
        fFadeInLeft = fFadeInFrames;
        fFadeInGain = 0.0f;
    }
    // The gain rises with every sample and is carried from batch to batch: with 256 fade frames
    // the four batches start at 0, 0.25, 0.5 and 0.75.
    if (fFadeInLeft > 0) {
        for (int32_t c = 0; c < fBatch.fNumChannels; ++c)
            for (int32_t k = 0; k < kBatchFrames; ++k)
                fBatch.fChannels[c][k] *= fFadeInGain + static_cast<float>(k) * fFadeInStep;
        fFadeInLeft -= kBatchFrames;
        fFadeInGain += kBatchFrames * fFadeInStep;
    }
    // The count still includes this batch, so a fade of 25 batches starts with 25 left and reaches
    // its end in the last one. A playback shorter than the fade starts fading at once and stops
    // before the gain is down to 0. Where both fades overlap, their gains multiply.
    if (fFadeOutLeft == 0 && static_cast<int64_t>(fPlayRemaining) * kBatchFrames <= fFadeOutFrames) {
        fFadeOutLeft = fFadeOutFrames;
        fFadeOutGain = 1.0f;
    }
    if (fFadeOutLeft > 0) {
        for (int32_t c = 0; c < fBatch.fNumChannels; ++c)
            for (int32_t k = 0; k < kBatchFrames; ++k)
                fBatch.fChannels[c][k] *= fFadeOutGain - static_cast<float>(k) * fFadeOutStep;
        fFadeOutLeft -= kBatchFrames;
        fFadeOutGain -= kBatchFrames * fFadeOutStep;
    }
    fPlayBatch = (fPlayBatch + 1) % fRingBatches;
    // A count already at 0 (a play length below one batch, or a prepare while playing) ends
    // the playback after this batch as well.
    if (--fPlayRemaining <= 0) {
        fPlayRemaining = 0;
        // -1 means "not playing" and sends processInternal back to pulling and recording the
        // input. It is set before the store write, so a notification of Playing turning 0 finds
        // nothing left to change.
        fPlayBatch = -1;
        fStoreRef->setFloat(fPlayingId, 0.0f);
    } else {
        fPlayCurrPos = static_cast<float>(fPlayBatch) / static_cast<float>(fRingBatches);
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cAudioRecorderAndPlaybackBlock::processInternal(int32_t iBatchTime) {
    // A batch time seen before has been dealt with, and fBatch still holds its result. Without
    // this, a second call in the same batch would record it twice or move playback on twice.
    if (iBatchTime == fLastBatchTime) return;
    fLastBatchTime = iBatchTime;
    fBatch.fBatchTime = iBatchTime;
    if (fRingFrames < kMinRingFrames) {  // not prepared: pass the input on
        pullInputReported(*fIn, fBatch, kUnknownFault);
        return;
    }
    if (fPlayBatch == -1) {
        pullInputReported(*fIn, fBatch, kUnknownFault);
        const float m = fManualRecMode;
        const float g = fBatch.fGain;
        bool record = false;
        // Mode 1 follows ManualRecActive. Mode 0 follows the host's play state when synchronised,
        // and otherwise records each batch whose gain is not 0. Any other mode value records
        // nothing.
        if (m == 1.0f) {
            record = fManualRecActive == 1.0f;
        } else if (m == 0.0f) {
            const bool sync = fSyncRecToHostPlay != 0.0f;
            record = sync ? fStoreRef->getFloat(fHostIsPlayingId) != 0.0f : g != 0.0f;
        }
        if (record) {
            recordBatch(g);
            return;
        }
        fRecording = false;
        // Runs once, on the first batch after recording stops. The marker views get the ring
        // position where it stopped; since histories are fed from recordBatch, they meet the value
        // when recording resumes.
        if (fWasRecording) {
            const auto marker = static_cast<float>(fWritePos.load(std::memory_order_relaxed));
            for (auto& helper : fViz)
                if (helper->fActive && helper->fMarkerMode) helper->fMarkerValue = marker;
            fWasRecording = false;
        }
        return;
    }
    playBatch();
    wakeOutput(fOut, iBatchTime);
    // The ring samples already carry their gain. A value other than 0 is needed here, or process()
    // would report silence and skip the copy.
    fBatch.fGain = 1.0f;
}

// audio thread: no allocation, no blocking lock, no I/O
void cAudioRecorderAndPlaybackBlock::restart() noexcept {
    // Forgets the last batch time, so that a time which repeats after the restart is processed and
    // not taken for done.
    fLastBatchTime = -1;
    fBatch.fGain = 0.0f;
}

// audio thread: no allocation, no blocking lock, no I/O
void cAudioRecorderAndPlaybackBlock::process(int32_t iPort, cAudioBatchBuffer& iBuffer) {
    processInternal(iBuffer.fBatchTime);
    if (fBatch.fGain == 0.0f)
        iBuffer.fGain = 0.0f;
    else
        iBuffer.copyFrom(fBatch);
}

// audio thread (the engine's flush of the observer handle)
void cAudioRecorderAndPlaybackBlock::objectChanged(int32_t iId, int32_t iUserId) {
    // Any change of PlayTrig starts playback, whatever its value; Playing starts it with exactly
    // 1, and any other value of Playing stops it in the branch below.
    const bool start = iId == fPlayTrigId || (iId == fPlayingId && fStoreRef->getFloat(fPlayingId) == 1.0f);
    if (start) {
        if (fRingBatches < 2) return;  // not prepared: nothing to play
        const float offset = clampOr(fPlayOffset, 0.0f, 1.0f, 0.5f);
        // The remainder catches an offset of 1.0, which would be one past the last batch and
        // becomes batch 0. With 69 batches, 0.5 gives batch 34.
        fPlayBatch = truncToInt32(static_cast<double>(static_cast<float>(fRingBatches) * offset)) % fRingBatches;
        const float length = fPlayLengthMs;
        // The length in whole batches, from an integer number of batches per second: 44100 Hz
        // gives 689, so 300 ms are 206 batches.
        fPlayRemaining = truncToInt32(static_cast<double>(length / 1000.0f * static_cast<float>(fRate / kBatchFrames)));
        // A trigger during playback starts over: leftovers of the old fades are dropped, and
        // fPlayStarting makes playBatch set up a new fade-in.
        fFadeInLeft = 0;
        fFadeOutLeft = 0;
        fPlayStarting = true;
    } else if (iId == fPlayingId) {
        // Takes effect with the next batch and without a fade-out.
        fPlayBatch = -1;
    } else if (iId == fClearRecTrigId && fStoreRef->getFloat(fClearRecTrigId) != 0.0f) {
        // Stored atomically because the editor may be copying the ring. The write position stays
        // where it is.
        for (std::vector<float>& channel : fRing)
            for (float& sample : channel) std::atomic_ref<float>(sample).store(0.0f, std::memory_order_relaxed);
        // Resets the trigger for its next use. The notification this may cause fails the test for
        // a value other than 0, so the ring is not cleared again.
        fStoreRef->setFloat(fClearRecTrigId, 0.0f);
        for (auto& helper : fViz)
            if (helper->fActive) helper->clearHistory();
    }
}

pBlock createAudioRecorderAndPlaybackBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createAudioRecorderAndPlaybackBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioRecorderAndPlaybackBlock>(iArgs);
}

//==== the recorder ====

cAudioRecorderBlock::cAudioRecorderBlock(const cCreateArguments& iArgs) : abcFilter(iArgs), fStore(iArgs.fModel) {
    if (!fStore) MARZEL_THROW(std::runtime_error(kNoStoreRecorder));
    fRecordingId = initWrapParamAndState(fRecordingParam, fArgs, "Recording", 0.0f);
    initWrapParamAndState(fBufferOverflow, fArgs, "BufferOverflow", 0.0f);
    initWrapParamAndState(fAutoRecord, fArgs, "AutoRecord", 0.0f);
    fStoppedCountId = Model::getOrCreate(fStore, (fArgs.fModelPrefix + "RecordingStoppedCount").c_str(), 0.0f, false);
    fNoteOnCountId = Model::getOrCreate(fStore, "NoteOnCount", 0.0f, false);
    fGlobalPlayStateId = Model::getOrCreate(fStore, "Layer1/GlobalPlayState", 0.0f, false);
    fTimeStampId = Model::getOrCreate(fStore, "TimeStamp", 0.0f, false);
    // Of this block's objects only Recording is listened to; the note count and play state are
    // read in every batch.
    addModelListener(fRecordingId, 0, this);
    // The pad is offered before prepare() has run; createWaveFile returns null as long as no frame
    // is recorded.
    fStore->setAudioScratchPad(this);
}

cAudioRecorderBlock::~cAudioRecorderBlock() { withdrawScratchPad(fStore, this); }

void cAudioRecorderBlock::prepare(float iSampleRate) {
    abcFilter::prepare(iSampleRate);
    const float rate = safeRate(iSampleRate);
    fThreshold = kSilenceThreshold;
    // 50 ms in frames, about 2205 at 44100 Hz: how long quiet must last before an automatic
    // recording stops.
    fSilenceHold = truncToInt32(static_cast<double>(rate) * 0.001 * 50);
    fSilenceLeft = fSilenceHold;
    // Keep the editor out while the buffer may change; an image it holds stays as it is.
    fAudioBusy.store(true, std::memory_order_seq_cst);
    // With an image out, nothing in this block of code may run: the editor is reading that memory,
    // and capacity, header and count must go on describing it.
    if (!fHandedOut.load(std::memory_order_seq_cst)) {
        int64_t capacity = truncToInt32(static_cast<double>(kRecorderSeconds * rate));
        if (capacity < 0) capacity = 0;
        // Memory that is large enough is used again, so it grows but does not shrink; fCapacity
        // still follows the current rate.
        if (!fImage || capacity > fImageFrames) {
            fImage.reset();
            fImage = std::make_unique<unsigned char[]>(static_cast<size_t>(8 * capacity + kWaveHeaderBytes));
            fImageFrames = capacity;
            fHeader = fImage.get();
            fData = fHeader + kWaveHeaderBytes;
        }
        fCapacity = static_cast<int32_t>(capacity);
        // What was recorded before is dropped, since its frames belong to the former rate.
        fRecorded.store(0, std::memory_order_relaxed);
        fConverted = false;
        writeWaveHeader(fHeader, truncToInt32(rate));
    }
    fAudioBusy.store(false, std::memory_order_release);
}

// iWasRecording is the state at the start of the batch, so a recording that starts and stops
// within one batch is not counted.
void cAudioRecorderBlock::countStop(bool iWasRecording) {
    if (!iWasRecording) return;
    ++fStoppedCount;
    fStore->setFloat(fStoppedCountId, static_cast<float>(fStoppedCount));
}

// audio thread: no allocation, no blocking lock, no I/O. While the editor holds an image the
// block neither records nor stops; the flag pair keeps the two threads out of each other's way
// without the audio thread ever waiting.
void cAudioRecorderBlock::processAudio(cAudioBatchBuffer& iBuffer) {
    // Each side raises its own flag and then looks at the other's. With sequentially consistent
    // order at least one of them sees the other: either this batch is skipped, or createWaveFile
    // waits for it to end. Weaker ordering would let both into the buffer at once.
    fAudioBusy.store(true, std::memory_order_seq_cst);
    if (!fHandedOut.load(std::memory_order_seq_cst)) processLocked(iBuffer);
    fAudioBusy.store(false, std::memory_order_release);
}

void cAudioRecorderBlock::processLocked(cAudioBatchBuffer& iBuffer) {
    const bool wasRecording = fRecordingParam > 0.5f;
    bool recording = wasRecording;
    const int32_t notes = truncToInt32(fStore->getFloat(fNoteOnCountId));
    const bool automatic = fAutoRecord > 0.5f;
    if (!recording && automatic) {
        // A note count above the remembered one starts an automatic recording, and a lower one is
        // followed down so that the next note counts as a rise. With 3 remembered, 4 starts; after
        // a fall to 0, 1 does.
        if (fLastNoteCount < notes) {
            fRecordingParam = 1.0f;
            recording = true;
        } else if (fLastNoteCount > notes) {
            fLastNoteCount = notes;
        }
    }
    // fActive is the state after the last batch, so a difference is a start or a stop. A stop
    // remembers the current count, which keeps notes still held from starting a new recording; a
    // start discards the previous one.
    if (recording != fActive) {
        fActive = recording;
        if (!recording) {
            fLastNoteCount = notes;
            return;
        }
        fRecorded.store(0, std::memory_order_relaxed);
        fConverted = false;
        fBufferOverflow = 0.0f;
        fSilenceLeft = fSilenceHold;
    } else if (!recording) {
        return;
    }
    if (fConverted) {  // an image was made of this recording: it is over
        // The buffer now holds packed 24-bit frames, so floats cannot be added behind them. A new
        // start clears fConverted and begins at frame 0.
        countStop(wasRecording);
        fRecordingParam = 0.0f;
        return;
    }
    const float g = iBuffer.fGain;
    if (automatic) {
        // While notes are on or the play state is set, silence does not count and the hold time is
        // refilled.
        if (notes != 0 || fStore->getFloat(fGlobalPlayStateId) > 0.5f) {
            fSilenceLeft = fSilenceHold;
        } else if (g == 0.0f) {
            // A silent batch ends the recording at once, without waiting for the hold time.
            countStop(wasRecording);
            fRecordingParam = 0.0f;
            fActive = false;  // this batch is still recorded, as silence
        } else {
            // Quiet is judged on the first channel alone, with the gain applied. One loud sample
            // refills the hold time; from 2205 frames, 34 quiet batches in a row leave 29, and the
            // 35th stops the recording and is not kept.
            bool loud = false;
            const float* s = iBuffer.fChannels[0];
            for (int32_t k = 0; k < kBatchFrames; ++k)
                if (std::fabs(s[k] * g) > fThreshold) loud = true;
            if (loud) {
                fSilenceLeft = fSilenceHold;
            } else if (fSilenceLeft > kBatchFrames) {
                fSilenceLeft -= kBatchFrames;
            } else {
                countStop(wasRecording);
                fRecordingParam = 0.0f;
                return;
            }
        }
    }
    const int32_t recorded = fRecorded.load(std::memory_order_relaxed);
    int32_t n = kBatchFrames;
    // Also true when the batch fits exactly, so the overflow flag means "full". With a capacity of
    // 661500 and 661440 recorded, 60 frames are taken; after that n is 0 and further batches are
    // dropped while Recording stays on.
    if (recorded + kBatchFrames >= fCapacity) {
        fBufferOverflow = 1.0f;
        n = fCapacity - recorded;
    }
    if (n <= 0) return;
    // A mono block records its one channel on both sides.
    const float* left = iBuffer.fChannels[0];
    const float* right = iBuffer.fNumChannels > 1 && fNumChannels > 1 ? iBuffer.fChannels[1] : left;
    unsigned char* out = fData + 8 * static_cast<int64_t>(recorded);
    for (int32_t k = 0; k < n; ++k) {
        const float frame[2] = {g == 0.0f ? 0.0f : left[k] * g, g == 0.0f ? 0.0f : right[k] * g};
        std::memcpy(out + 8 * k, frame, sizeof frame);
    }
    // Relaxed is enough, because the flag pair in processAudio and createWaveFile orders the
    // samples between the threads.
    fRecorded.store(recorded + n, std::memory_order_relaxed);
}

// audio thread (the engine's flush of the observer handle)
void cAudioRecorderBlock::objectChanged(int32_t iId, int32_t iUserId) {
    if (fRecordingParam > 0.5f) wakeUp(0, truncToInt32(fStore->getFloat(fTimeStampId)));
}

// editor thread: takes the buffer over from the audio thread (which skips its batches until
// freeWaveFile) and converts it in place.
unsigned char* cAudioRecorderBlock::createWaveFile(unsigned int& oSize, float iFadeOutSeconds, unsigned int iStart,
                                                   unsigned int iEnd, bool iRingPositions) {
    oSize = 0;
    // A quick answer that claims nothing, so the audio thread does not lose a batch over an empty
    // recording. The count is read again once the buffer is held.
    if (fRecorded.load(std::memory_order_relaxed) == 0) return nullptr;
    bool expected = false;
    // The claim has to come before the wait: the other way round, a new batch could start between
    // the two.
    if (!fHandedOut.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return nullptr;
    while (fAudioBusy.load(std::memory_order_seq_cst)) std::this_thread::yield();  // at most one batch
    // Read again because a batch or a prepare() may have reset the count before the claim took
    // effect.
    const int32_t recorded = fRecorded.load(std::memory_order_relaxed);
    if (recorded == 0 || !fImage) {
        fHandedOut.store(false, std::memory_order_release);
        return nullptr;
    }
    fStore->setFloat(fRecordingId, 0.0f);
    // A second request for the same recording returns the packed data as it is, with the fade of
    // the first; converting again would destroy it.
    if (!fConverted) {
        writeWaveSizes(fHeader, recorded);
        convertTo24Bit(fData, recorded, truncToInt32(static_cast<double>(iFadeOutSeconds * fSampleRate)));
        fConverted = true;
    }
    // Taken from the header, which also holds for data converted earlier: for 100 frames the field
    // is 636 and the size 644.
    oSize = getLE32(fHeader + 4) + 8u;
    return fImage.get();
}

// From here on processAudio handles batches again, and prepare() may replace the memory, so the
// caller's pointer must no longer be used.
void cAudioRecorderBlock::freeWaveFile(unsigned char* iImage) {
    if (iImage != nullptr && iImage == fImage.get()) fHandedOut.store(false, std::memory_order_release);
}

pBlock createAudioRecorderBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createAudioRecorderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioRecorderBlock>(iArgs);
}

} // namespace Block
