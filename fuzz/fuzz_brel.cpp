// Brel packages from outside: the bytes are a package on a memory stream. Open it, list it,
// read every entry whole, then check its stream against what it read: seeks in range, out of
// range and negative (which must fail and change nothing), pieces after them, random access.
// Nested catalogs are walked deep, within a budget of entries per input. Only the reader's
// own exceptions may come out, every region lies inside its package, and a stream never
// gives other bytes than its whole read: no crash, no hang, no silent wrong data.
#include "MQBrel.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxDepth = 16;
constexpr int kEntryBudget = 2000;  // fanning-out nested packages stay cheap per input

class cMemoryStream final : public iBrelInputStream {
public:
    cMemoryStream(const uint8_t* iData, size_t iSize) : fData(iData), fSize(static_cast<int64_t>(iSize)) {}
    PemFiles::Int64 GetSize() override { return PemFiles::Int64(fSize); }
    PemFiles::Int64 GetPosition() override { return PemFiles::Int64(fPosition); }
    PemFiles::Path GetPhysicalFile() override { return PemFiles::Path(L"/memory.brel"); }
    PemFiles::Int64 GetAbsolutePosition() override { return PemFiles::Int64(fPosition); }
    void Seek(PemFiles::Int64 iPosition) override {
        if (iPosition.value() < 0 || iPosition.value() > fSize) throw xTQEOFException("Seek error (file position unreachable)");
        fPosition = iPosition.value();
    }
    void Read(int iCount, unsigned char* oBuffer) override {
        ReadRandom(PemFiles::Int64(fPosition), iCount, oBuffer);
        fPosition += iCount;
    }
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override {
        const int64_t at = iPosition.value();
        if (iCount < 0 || at < 0 || at > fSize || iCount > fSize - at)
            throw xTQEOFException("End of file error (trying to read beyond end of file)");
        if (iCount > 0) std::memcpy(oBuffer, fData + at, static_cast<size_t>(iCount));
    }

private:
    const uint8_t* fData;
    int64_t fSize;
    int64_t fPosition = 0;
};

void expectSame(const unsigned char* iGot, const std::vector<unsigned char>& iWhole, int64_t iAt, int iCount) {
    if (iCount > 0 && std::memcmp(iGot, iWhole.data() + iAt, static_cast<size_t>(iCount)) != 0) std::abort();
}

// A seek that must fail, and leave the stream where it was.
void expectRefusedSeek(iBrelInputStream& iStream, int64_t iPosition) {
    try {
        iStream.Seek(PemFiles::Int64(iPosition));
    } catch (const xTQEOFException&) {
        return;
    }
    std::abort();
}

void readEntry(cBrelCatalog& iCatalog, int iIndex, int64_t iPackageSize) {
    auto stream = iCatalog.OpenFile(iIndex);
    const int64_t size = stream->GetSize().value();
    if (size < 0 || size > iPackageSize) std::abort();  // an entry holds no more than its package
    std::vector<unsigned char> whole(static_cast<size_t>(size));
    stream->Read(static_cast<int>(size), whole.data());

    // From here on the entry is known whole: every later read must agree with it.
    unsigned char piece[8];
    for (const int64_t at : {size / 3, size, int64_t{0}}) {
        stream->Seek(PemFiles::Int64(at));
        for (const int64_t bad : {int64_t{-1}, size + 1, INT64_MIN, INT64_MAX}) expectRefusedSeek(*stream, bad);
        const int count = static_cast<int>(std::min<int64_t>(size - at, 7));
        stream->Read(count, piece);
        expectSame(piece, whole, at, count);
    }
    try {
        const int64_t at = size / 2;
        const int count = static_cast<int>(std::min<int64_t>(size - at, 5));
        stream->ReadRandom(PemFiles::Int64(at), count, piece);
        expectSame(piece, whole, at, count);
    } catch (const xTQException&) {
        // a layered entry has no random access
    }
}

void walk(cBrelCatalog& iCatalog, int64_t iPackageSize, int iDepth, int& ioBudget) {
    const int count = iCatalog.GetEntryCount();
    for (int i = 0; i < count && ioBudget > 0; ++i, --ioBudget) {
        const cBrelEntryInfo info = iCatalog.GetEntryInfo(i);
        const int64_t offset = info.offset.value(), size = info.size.value();
        if (offset < 0 || size < 0 || offset > iPackageSize || size > iPackageSize - offset) std::abort();
        (void)iCatalog.FindEntry(info.name);
        try {
            if (info.isNestedPackage() && iDepth < kMaxDepth) {
                auto nested = iCatalog.OpenCatalog(i);
                if (size >= iPackageSize) std::abort();  // strictly inside, so every level is smaller
                walk(*nested, size, iDepth + 1, ioBudget);
            } else {
                readEntry(iCatalog, i, size);
            }
        } catch (const xTQException&) {
        } catch (const xEOFException&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cMemoryStream stream(iData, iSize);
    try {
        cBrelCatalog catalog(stream);
        int budget = kEntryBudget;
        walk(catalog, static_cast<int64_t>(iSize), 0, budget);
    } catch (const xTQException&) {
    } catch (const xEOFException&) {
    }
    return 0;
}
