// Readers of uncompressed WAV (RIFF WAVE) and AIFF (FORM AIFF) audio from any byte source.
// The header is parsed and checked at construction; reads then hand out interleaved frames
// as floats in -1..1 or as integers at the file's own scale. Nothing in a header is trusted:
// chunk sizes are checked against the source's length and frames never reach past it.
// Threads: a reader belongs to one thread at a time. Reads never allocate (fixed 8 KiB stack
// buffers) but call the ByteReader, whose I/O keeps them off the audio thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace PemAudioFiles {

// A random-access source of bytes, supplied by the caller.
class ByteReader {
public:
    // Copies iCount bytes from iPosition into oBuffer. Bytes beyond the end of the source
    // are the implementation's affair (a memory source leaves them untouched).
    virtual void readBytes(int iPosition, int iCount, uint8_t* oBuffer) = 0;
    // The source's length in bytes, or -1 when it is not known.
    virtual int64_t getSize() = 0;
    virtual ~ByteReader() = default;
};

class AudioReader {
public:
    virtual int getFrameCount() = 0;
    virtual int getChannelCount() = 0;
    virtual double getSampleRate() = 0;
    virtual bool areSamplesFloat() = 0;
    virtual int getBitResolution() = 0;
    // iCount frames from frame iStart, channels interleaved: iCount × channels values.
    // A count below 1 writes nothing; frames outside 0..getFrameCount()-1 read as silence.
    virtual void readInterleavedFloatAudio(int iStart, int iCount, float* oSamples) = 0;
    virtual void readInterleavedIntAudio(int iStart, int iCount, int* oSamples) = 0;
    virtual ~AudioReader() = default;
};

class AudioReaderCommon : public AudioReader {
public:
    int getFrameCount() override { return fFrameCount; }
    int getChannelCount() override { return fChannelCount; }
    double getSampleRate() override { return fSampleRate; }
    bool areSamplesFloat() override { return fSamplesAreFloat; }
    int getBitResolution() override { return fBitResolution; }
    void readInterleavedFloatAudio(int iStart, int iCount, float* oSamples) override;
    void readInterleavedIntAudio(int iStart, int iCount, int* oSamples) override;

protected:
    explicit AudioReaderCommon(ByteReader& iSource) : fSource(iSource) {}

    ByteReader& fSource;  // not owned; must outlive the reader
    int32_t fSampleRate = 0;
    int32_t fFrameCount = 0;
    bool fSamplesAreFloat = false;
    bool fBigEndian = false;
    bool fUnsignedBytes = false;
    int16_t fBitResolution = 0;
    int16_t fChannelCount = 0;
    int16_t fBlockAlign = 0;  // bytes per frame, 1..8192
    int32_t fDataOffset = 0;
    bool fSourceLengthKnown = false;  // frames then lie wholly inside the source

private:
    template <typename tSample>
    void readFrames(int iStart, int iCount, tSample* oSamples);
};

class WAVReader : public AudioReaderCommon {
public:
    explicit WAVReader(ByteReader& iSource);  // throws PemAudioFiles::Exception
    ~WAVReader() override;
};

class AIFFReader : public AudioReaderCommon {
public:
    explicit AIFFReader(ByteReader& iSource);  // throws PemAudioFiles::Exception
    ~AIFFReader() override;
};

class Exception : public std::exception {
public:
    explicit Exception(const std::string& iMessage) : fMessage(iMessage) {}
    ~Exception() override;
    const char* what() const noexcept override { return fMessage.c_str(); }

private:
    std::string fMessage;
};

// Signed values at iPosition; fewer bytes than their width before iEnd throws
// "End of file error". Each returns the position behind the value.
const uint8_t* readLittleInt16(const uint8_t* iPosition, const uint8_t* iEnd, int16_t& oValue);
const uint8_t* readLittleInt32(const uint8_t* iPosition, const uint8_t* iEnd, int32_t& oValue);
const uint8_t* readBigInt16(const uint8_t* iPosition, const uint8_t* iEnd, int16_t& oValue);
const uint8_t* readBigInt32(const uint8_t* iPosition, const uint8_t* iEnd, int32_t& oValue);

} // namespace PemAudioFiles
