// Brel packages: one read-only file holding a tree of named resources. A magic number at
// the start, the entries' bytes, and a table of contents at the end; every entry and the
// table are layered streams (CRC-32 check, eager "C" or lazy "c", byte scrambler "x").
// An entry may itself be a package (a folder). Threads: no locks; all streams of one
// package share the file stream's position, so one package belongs to one thread at a time.
#pragma once

#include "PemFiles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kBrelMagic = 0x192CE3F7u;
constexpr uint32_t kBrelMaxTableOfContentsSize = 10000000u;
constexpr int32_t kBrelMaxNameLength = 10000;
constexpr uint32_t kBrelNestedPackageAttribute = 0x10u;
constexpr int kBrelEntryRecordFixedBytes = 56;
// More layers than any package needs; a longer layer string is a format error of its stream.
constexpr int kBrelMaxLayers = 8;
// The scrambler: state = state * multiplier + addend (mod 2^32), a full-period generator;
// the byte at position p is XORed with the top 8 bits of the state after p + 1 steps.
constexpr uint32_t kBrelScramblerInitialState = 0x9E3779B9u;
constexpr uint32_t kBrelScramblerMultiplier = 1664525u;
constexpr uint32_t kBrelScramblerAddend = 1013904223u;

class iBrelInputStream {
public:
    virtual PemFiles::Int64 GetSize() = 0;
    virtual PemFiles::Int64 GetPosition() = 0;
    virtual PemFiles::Path GetPhysicalFile() = 0;
    virtual PemFiles::Int64 GetAbsolutePosition() = 0;
    virtual void Seek(PemFiles::Int64 iPosition) = 0;
    // Exactly iCount bytes at the read position; advances it.
    virtual void Read(int iCount, unsigned char* oBuffer) = 0;
    // Exactly iCount bytes at iPosition; the read position is not used.
    virtual void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) = 0;
    virtual ~iBrelInputStream() = default;
};

// A package file. The open file is not owned.
class cBrelFileInputStream : public iBrelInputStream {
public:
    cBrelFileInputStream(const PemFiles::Path& iPath, PemFiles::ReadOnlyFile& iFile);
    PemFiles::Int64 GetSize() override { return PemFiles::Int64(fSize); }
    PemFiles::Int64 GetPosition() override { return PemFiles::Int64(fPosition); }
    PemFiles::Path GetPhysicalFile() override { return fPath; }
    PemFiles::Int64 GetAbsolutePosition() override { return PemFiles::Int64(fPosition); }
    void Seek(PemFiles::Int64 iPosition) override;
    void Read(int iCount, unsigned char* oBuffer) override;
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override;

private:
    PemFiles::Path fPath;
    PemFiles::ReadOnlyFile& fFile;
    int64_t fSize;
    int64_t fPosition = 0;
};

// A window on a parent stream (not owned). Made sought to 0, which moves the parent to the
// window's start; it reads wherever the parent stands, so nothing else may move the parent.
class cBrelPartialInputStream : public iBrelInputStream {
public:
    cBrelPartialInputStream(iBrelInputStream& iParent, int64_t iStart, int64_t iSize);
    PemFiles::Int64 GetSize() override { return PemFiles::Int64(fSize); }
    PemFiles::Int64 GetPosition() override;
    PemFiles::Path GetPhysicalFile() override { return fParent.GetPhysicalFile(); }
    PemFiles::Int64 GetAbsolutePosition() override { return fParent.GetPosition(); }
    void Seek(PemFiles::Int64 iPosition) override;
    void Read(int iCount, unsigned char* oBuffer) override;
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override;

protected:
    iBrelInputStream& fParent;
    int64_t fStart;
    int64_t fSize;
};

// The data of its input without the trailing 4-byte CRC-32, checked when the last byte has
// been read. An eager check is a whole read at opening: VerifyWhole.
class cBrelCRCInputStream : public cBrelPartialInputStream {
public:
    explicit cBrelCRCInputStream(iBrelInputStream& iInput);
    void Read(int iCount, unsigned char* oBuffer) override;
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override;
    // Reads the whole data through the check (nothing over empty data), then seeks to 0.
    void VerifyWhole();
    // True once the stored CRC has been compared and found equal.
    bool IsVerified() const { return fVerified; }

private:
    void extendChecksum(int64_t iUpTo);
    int64_t fVerifiedMark = 0;
    uint32_t fChecksum = 0;
    bool fVerified = false;
};

class cBrelXOrInputStream : public iBrelInputStream {
public:
    explicit cBrelXOrInputStream(iBrelInputStream& iInput);
    PemFiles::Int64 GetSize() override { return fInput.GetSize(); }
    PemFiles::Int64 GetPosition() override { return fInput.GetPosition(); }
    PemFiles::Path GetPhysicalFile() override { return fInput.GetPhysicalFile(); }
    PemFiles::Int64 GetAbsolutePosition() override { return fInput.GetPosition(); }
    void Seek(PemFiles::Int64 iPosition) override;
    void Read(int iCount, unsigned char* oBuffer) override;
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override;

private:
    // Moves the generator to the state for reading the input at iPosition.
    void stepTo(int64_t iPosition);

    iBrelInputStream& fInput;
    uint32_t fInitialState = kBrelScramblerInitialState;
    uint32_t fState = kBrelScramblerInitialState;
    int64_t fStatePosition = 0;  // the input position fState is for
};

// A layered stream: a layer string, a zero byte, and the body. Opens itself (reads the
// layer string and stacks the layers) at its first operation.
class cBrelCompositeInputStream : public iBrelInputStream {
public:
    explicit cBrelCompositeInputStream(iBrelInputStream& iStored);
    PemFiles::Int64 GetSize() override { return top().GetSize(); }
    PemFiles::Int64 GetPosition() override { return top().GetPosition(); }
    PemFiles::Path GetPhysicalFile() override { return top().GetPhysicalFile(); }
    PemFiles::Int64 GetAbsolutePosition() override { return top().GetAbsolutePosition(); }
    void Seek(PemFiles::Int64 iPosition) override { top().Seek(iPosition); }
    void Read(int iCount, unsigned char* oBuffer) override { top().Read(iCount, oBuffer); }
    void ReadRandom(PemFiles::Int64 iPosition, int iCount, unsigned char* oBuffer) override {
        top().ReadRandom(iPosition, iCount, oBuffer);
    }

private:
    iBrelInputStream& top();

    iBrelInputStream& fStored;
    std::unique_ptr<cBrelPartialInputStream> fBody;
    std::vector<std::shared_ptr<iBrelInputStream>> fLayers;
    iBrelInputStream* fTop = nullptr;  // null until opened
};

// A package entry's stream; keeps the window over the entry's region alive.
class cBrelInternalFileInputStream : public cBrelCompositeInputStream {
public:
    explicit cBrelInternalFileInputStream(std::shared_ptr<cBrelPartialInputStream> iRegion);

private:
    std::shared_ptr<cBrelPartialInputStream> fRegion;
};

struct cBrelEntryInfo {
    PemFiles::Int64 offset;
    PemFiles::Int64 size;
    uint32_t attributes = 0;
    uint32_t field2 = 0;
    uint32_t field3 = 0;
    PemFiles::PathTime time1;
    PemFiles::PathTime modificationTime;
    PemFiles::PathTime time3;
    std::wstring name;

    bool isNestedPackage() const { return (attributes & kBrelNestedPackageAttribute) != 0; }
};

class cBrelInternalSubCatalog;

// The table of contents of a package read from a stream (not owned), sorted by name. A
// record whose region does not lie inside the package refuses the whole package.
class cBrelCatalog {
public:
    explicit cBrelCatalog(iBrelInputStream& iStream);
    virtual ~cBrelCatalog() = default;
    cBrelCatalog(const cBrelCatalog&) = delete;
    cBrelCatalog& operator=(const cBrelCatalog&) = delete;

    int GetEntryCount() const { return static_cast<int>(fEntries.size()); }
    cBrelEntryInfo GetEntryInfo(int iIndex) const;
    // Case is ignored; -1 when there is no such entry.
    int FindEntry(const std::wstring& iName) const;
    std::shared_ptr<cBrelPartialInputStream> OpenRaw(int iIndex);
    std::unique_ptr<cBrelInternalFileInputStream> OpenFile(int iIndex);
    // The entry must lie strictly inside this package's entry area (never over its magic
    // number or its table of contents), so each nesting level is smaller than the last.
    std::unique_ptr<cBrelInternalSubCatalog> OpenCatalog(int iIndex);

private:
    const cBrelEntryInfo& entry(int iIndex) const;

    iBrelInputStream& fStream;
    std::vector<cBrelEntryInfo> fEntries;
    int64_t fTableStart = 0;  // where the table of contents begins
};

namespace BrelDetail {
// Holds the region first, so that the catalog made over it can read it.
struct cRegionHolder {
    std::shared_ptr<cBrelPartialInputStream> fRegion;
};
} // namespace BrelDetail

class cBrelInternalSubCatalog : private BrelDetail::cRegionHolder, public cBrelCatalog {
public:
    explicit cBrelInternalSubCatalog(std::shared_ptr<cBrelPartialInputStream> iRegion);
};

namespace BrelDetail {
// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF, nothing cut off);
// false when the bytes are not.
bool decodeStrictUTF8(const unsigned char* iBytes, size_t iCount, std::wstring& oText);
uint32_t scramblerStep(uint32_t iState);
} // namespace BrelDetail
