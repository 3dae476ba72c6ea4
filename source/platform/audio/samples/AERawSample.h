// A sample held whole in memory, read from a WAV file at scan time, and the byte reader that
// feeds a sample stream to the WAV reader.
// Threads: a cAERawSample never changes after construction; every read operation is safe on
// the audio thread (a plain copy with zero fill, no allocation). Loading runs on the thread
// that scans.
#pragma once

#include "AESampleDataSupplier.h"
#include "AESampleInputStream.h"
#include "PemAudioFiles.h"

#include <memory>
#include <string>
#include <vector>

using pAESampleChannel = std::shared_ptr<std::vector<float>>;

class cAERawSample final : public iAESampleDataSupplier {
public:
    // Takes shares of iChannels[0] (left) and iChannels[1] (right; the same vector for mono).
    cAERawSample(float iSampleRate, const pAESampleChannel* iChannels);
    ~cAERawSample() override;

    // Reads the whole file the reader presents, in chunks of at most 2048 frames. Raises
    // "More than two channels in wav file" for other than one or two channels and "Invalid
    // sample rate in wav file" for a rate that is not finite and positive.
    static std::unique_ptr<cAERawSample> LoadWithAudioReader(PemAudioFiles::AudioReader& iReader);
    // A WAV file from a stream, whatever its name says; the WAV reader's errors pass through.
    static std::unique_ptr<cAERawSample> LoadWAV(iAESampleInputStream& iStream);

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fLeft == fRight; }
    int GetFrameCount() const override { return static_cast<int>(fLeft->size()); }
    float GetSampleRate() const override { return fSampleRate; }
    int Align(int iFrame) const override { return iFrame; }
    virtual int GetBlockSize() const { return 1; }
    bool IsInMemory(int, int) const override { return true; }
    void Touch(eAELoadPriority, int, int) override {}
    // audio thread: frames outside the sample read as 0; returns iCount.
    int ReadStereo(int iFirst, int iCount, float* oLeft, float* oRight) override;
    float GetApproxRMS(int) const override { return 1.0f; }
    int GetApproxPeakOffset() const override { return 0; }
    void UpdateUsageCount(int) override {}
    int Load(const cAELoadJob& iJob, int) override { return iJob.count; }
    void Unload(int) override {}

private:
    float fSampleRate;
    pAESampleChannel fLeft;
    pAESampleChannel fRight;
    std::string fName;
};

// True when the file name's extension (from its last ".") is ".solk", case ignored: such a
// file is a compressed sample; every other sample file is read as WAV.
bool AEIsSOLKFileName(const std::wstring& iFileName);

// Reads a sample stream for the WAV reader; the stream is kept alive by the creator.
class cInputStreamByteReader final : public PemAudioFiles::ByteReader {
public:
    explicit cInputStreamByteReader(iAESampleInputStream* iStream) : fStream(iStream) {}
    ~cInputStreamByteReader() override {}

    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override;
    int64_t getSize() override { return fStream->GetFullSize(); }

private:
    iAESampleInputStream* fStream;
};
