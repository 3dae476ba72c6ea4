// Shared by the audio-file fuzz targets: the input bytes as a ByteReader, read as a whole
// and in pieces, with the source's length known and unknown.
#pragma once

#include "PemAudioFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Copies only the bytes that exist and leaves the rest of the buffer as it was.
class cFuzzByteReader : public PemAudioFiles::ByteReader {
public:
    cFuzzByteReader(const uint8_t* iData, size_t iSize, bool iLengthKnown)
        : fData(iData), fSize(iSize), fLengthKnown(iLengthKnown) {}
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override {
        if (iPosition < 0 || iCount <= 0 || static_cast<size_t>(iPosition) >= fSize) return;
        std::memcpy(oBuffer, fData + iPosition, std::min(static_cast<size_t>(iCount), fSize - static_cast<size_t>(iPosition)));
    }
    int64_t getSize() override { return fLengthKnown ? static_cast<int64_t>(fSize) : -1; }

private:
    const uint8_t* fData;
    size_t fSize;
    bool fLengthKnown;
};

// Reads frames [iStart, iStart + iCount) as floats and as integers in pieces of at most
// iPiece frames (fewer for wide frames, to keep the buffers small). Counts in 64 bits: a
// file may claim close to 2^31 frames, and the positions asked for stay within int.
inline void fuzzReadFrames(PemAudioFiles::AudioReader& iReader, int iStart, int iCount, int iPiece) {
    const int channels = iReader.getChannelCount();
    iPiece = std::max(1, std::min(iPiece, 16384 / channels));
    std::vector<float> floats(static_cast<size_t>(iPiece) * channels);
    std::vector<int> ints(floats.size());
    const int64_t end = static_cast<int64_t>(iStart) + iCount;
    for (int64_t frame = iStart; frame < end && frame <= INT32_MAX; frame += iPiece) {
        iReader.readInterleavedFloatAudio(static_cast<int>(frame), iPiece, floats.data());
        iReader.readInterleavedIntAudio(static_cast<int>(frame), iPiece, ints.data());
    }
}

template <typename tReader>
void fuzzAudioReader(const uint8_t* iData, size_t iSize) {
    for (bool lengthKnown : {true, false}) {
        cFuzzByteReader source(iData, iSize, lengthKnown);
        std::unique_ptr<tReader> reader;
        try {
            reader = std::make_unique<tReader>(source);
        } catch (const PemAudioFiles::Exception&) {
            continue;
        }
        const int frames = reader->getFrameCount();
        if (frames < 0 || reader->getChannelCount() < 1) __builtin_trap();
        // A source of unknown length may claim 2 GiB of frames: read its first and last ones.
        const int head = lengthKnown ? frames : std::min(frames, 4096);
        fuzzReadFrames(*reader, 0, head, 1000);
        fuzzReadFrames(*reader, 0, std::min(head, 64), 7);
        if (!lengthKnown && frames > head) fuzzReadFrames(*reader, frames - 300, 400, 100);
        fuzzReadFrames(*reader, -5, 10, 10);
    }
}
