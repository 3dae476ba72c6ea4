// A sample input stream over bytes in memory; it counts its random reads, and tests can make
// the next random reads fail as a read past the end does.
#pragma once

#include "AESampleInputStream.h"
#include "TQExceptions.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace MarzelTest {

class cMemorySampleStream final : public iAESampleInputStream {
public:
    explicit cMemorySampleStream(std::string iBytes) : fBytes(std::move(iBytes)) {}

    int64_t GetFullSize() override { return static_cast<int64_t>(fBytes.size()); }
    void Seek(int64_t iPosition) override { fPosition = iPosition; }
    void Read(int iCount, unsigned char* oBuffer) override {
        copy(fPosition, iCount, oBuffer);
        fPosition += iCount;
    }
    void ReadRandom(int64_t iPosition, int iCount, unsigned char* oBuffer) override {
        ++fRandomReads;
        if (fFailRandomReads > 0 && fFailRandomReads-- > 0)
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        copy(iPosition, iCount, oBuffer);
    }
    int randomReads() const { return fRandomReads; }
    // The next iCount random reads fail as a read past the end does.
    void failRandomReads(int iCount) { fFailRandomReads = iCount; }

private:
    void copy(int64_t iPosition, int iCount, unsigned char* oBuffer) const {
        if (iPosition < 0 || iCount < 0 || iPosition + iCount > static_cast<int64_t>(fBytes.size()))
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        std::memcpy(oBuffer, fBytes.data() + iPosition, static_cast<size_t>(iCount));
    }

    std::string fBytes;
    int64_t fPosition = 0;
    std::atomic<int> fRandomReads{0};
    std::atomic<int> fFailRandomReads{0};
};

} // namespace MarzelTest
