// Brel packages from outside: the bytes are a package on a memory stream. Open it, list it,
// read every entry whole and in pieces with seeks, and open nested catalogs down to depth
// 3. Only the reader's own exceptions may come out: no crash, no hang.
#include "MQBrel.h"
#include "TQExceptions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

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

void readEntry(cBrelCatalog& iCatalog, int iIndex) {
    auto stream = iCatalog.OpenFile(iIndex);
    const int64_t size = std::min<int64_t>(stream->GetSize().value(), 1 << 20);
    std::vector<unsigned char> buffer(static_cast<size_t>(std::max<int64_t>(size, 1)));
    stream->Read(static_cast<int>(size), buffer.data());
    stream->Seek(PemFiles::Int64(size / 2));
    stream->Read(static_cast<int>(std::min<int64_t>(size - size / 2, 7)), buffer.data());
    stream->Seek(PemFiles::Int64(int64_t{0}));
    stream->Read(static_cast<int>(std::min<int64_t>(size, 3)), buffer.data());
}

void walk(cBrelCatalog& iCatalog, int iDepth) {
    for (int i = 0; i < std::min(iCatalog.GetEntryCount(), 64); ++i) {
        const cBrelEntryInfo info = iCatalog.GetEntryInfo(i);
        (void)iCatalog.FindEntry(info.name);
        try {
            if (info.isNestedPackage() && iDepth < 3) {
                auto nested = iCatalog.OpenCatalog(i);
                walk(*nested, iDepth + 1);
            } else {
                readEntry(iCatalog, i);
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
        walk(catalog, 0);
    } catch (const xTQException&) {
    } catch (const xEOFException&) {
    }
    return 0;
}
