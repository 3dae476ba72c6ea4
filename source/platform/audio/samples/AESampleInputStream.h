// The byte stream that sample readers take: the operations of a resource entry stream that
// they use, declared at this layer so that sample code needs nothing from the resource layer.
// cAESampleInputStreamOver adapts any stream class with the resource streams' operations
// (GetSize, GetFullSize, Seek, Read, ReadRandom, int positions) without naming it here.
// Threads: Seek and Read on one thread at a time; ReadRandom must serve two threads at once
// (the loader thread and, on an underrun, the audio thread).
#pragma once

#include "LogUtils.h"
#include "TQExceptions.h"

#include <cstdint>
#include <limits>
#include <memory>

class iAESampleInputStream {
public:
    // The whole length in bytes.
    virtual int64_t GetFullSize() = 0;
    virtual void Seek(int64_t iPosition) = 0;
    // Exactly iCount bytes at the read position, which advances; a short stream raises.
    virtual void Read(int iCount, unsigned char* oBuffer) = 0;
    // Exactly iCount bytes at iPosition; the read position is neither used nor moved.
    virtual void ReadRandom(int64_t iPosition, int iCount, unsigned char* oBuffer) = 0;
    virtual ~iAESampleInputStream() = default;
};

using pAESampleInputStream = std::shared_ptr<iAESampleInputStream>;

// Raised for a position that a stream with int positions cannot reach.
constexpr const char* kAESampleStreamBeyondEnd = "End of file error (trying to read beyond end of file)";

template <typename tStream>
class cAESampleInputStreamOver final : public iAESampleInputStream {
public:
    explicit cAESampleInputStreamOver(std::shared_ptr<tStream> iStream) : fStream(std::move(iStream)) {}

    int64_t GetFullSize() override { return fStream->GetFullSize(); }
    void Seek(int64_t iPosition) override { fStream->Seek(narrow(iPosition)); }
    void Read(int iCount, unsigned char* oBuffer) override { fStream->Read(iCount, oBuffer); }
    void ReadRandom(int64_t iPosition, int iCount, unsigned char* oBuffer) override {
        fStream->ReadRandom(narrow(iPosition), iCount, oBuffer);
    }

private:
    static int narrow(int64_t iPosition) {
        if (iPosition < 0 || iPosition > std::numeric_limits<int>::max()) MARZEL_THROW(xTQEOFException(kAESampleStreamBeyondEnd));
        return static_cast<int>(iPosition);
    }

    std::shared_ptr<tStream> fStream;
};

template <typename tStream>
pAESampleInputStream AESampleInputStreamOver(std::shared_ptr<tStream> iStream) {
    return std::make_shared<cAESampleInputStreamOver<tStream>>(std::move(iStream));
}
