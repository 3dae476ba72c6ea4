// Resource catalogs and streams: one interface over folders on disk, Brel packages and
// packages inside packages, so a domain's whole tree is walked alike. Every catalog and
// stream handed out keeps, through a chain of parents, the package reader, the file stream
// and the open file alive. Threads: no locks; a catalog and the streams opened from it
// belong to one thread at a time (streams of one package share the file's position).
#pragma once

#include "MQBrel.h"
#include "PemFiles.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class iIOResourceInstance;

// Names cross the interfaces as zero-terminated UTF-32 arrays of this many units.
constexpr int kResourceEntryNameUnits = 512;

class iTQResourceInputStream {
public:
    // The size when it fits a non-negative int, else 0.
    virtual int GetSize() = 0;
    virtual void Seek(int iPosition) = 0;
    // Exactly iCount bytes at the read position; advances it.
    virtual void Read(int iCount, unsigned char* oBuffer) = 0;
    // Exactly iCount bytes at iPosition; the read position is left alone.
    virtual void ReadRandom(int iPosition, int iCount, unsigned char* oBuffer) = 0;
    // The position in the file that physically holds the stream, and that file's path (at
    // most iMaxPathLength units and a zero).
    virtual void GetLocation(int* oHigh, unsigned int* oLow, int iMaxPathLength, unsigned int* oPath) = 0;
    virtual ~iTQResourceInputStream() = default;
    // The whole 64-bit size, for readers that must tell "empty" from "too large".
    virtual int64_t GetFullSize() { return GetSize(); }
};

using pTQResourceInputStream = std::shared_ptr<iTQResourceInputStream>;

class iTQResourceCatalog {
public:
    virtual int GetEntryCount() = 0;
    // Writes at most 511 units and a zero (oName holds kResourceEntryNameUnits).
    virtual void GetEntryName(int iEntry, unsigned int* oName) = 0;
    // Seconds since 1970-01-01 UTC.
    virtual int GetEntryTime(int iEntry) = 0;
    virtual void GetEntryLocation(int iEntry, int* oHigh, unsigned int* oLow, int iMaxPathLength,
                                  unsigned int* oPath) = 0;
    // Case is ignored; -1 when no entry has the name.
    virtual int FindEntry(const unsigned int* iName) = 0;
    virtual bool IsCatalog(int iEntry) = 0;
    // A new catalog or stream owned by the caller, or null when the entry cannot be opened.
    virtual std::unique_ptr<iTQResourceCatalog> OpenCatalog(int iEntry) = 0;
    virtual std::unique_ptr<iTQResourceInputStream> OpenFile(int iEntry) = 0;
    virtual ~iTQResourceCatalog() = default;
};

using pTQResourceCatalog = std::shared_ptr<iTQResourceCatalog>;

// Keep-alive parents: each holds one thing a catalog or stream reads through, and the next
// parent up the chain. Derived members go before the base's, so a holder is released
// before what it reads from.
struct scTQResourceInputStreamParent {
    std::shared_ptr<scTQResourceInputStreamParent> fNext;
    virtual ~scTQResourceInputStreamParent() = default;
};
using pTQResourceInputStreamParent = std::shared_ptr<scTQResourceInputStreamParent>;

struct scTQResourceInputStreamFileParent : scTQResourceInputStreamParent {
    std::shared_ptr<PemFiles::ReadOnlyFile> fFile;
};

struct scTQResourceInputStreamStreamParent : scTQResourceInputStreamParent {
    std::shared_ptr<iBrelInputStream> fStream;
};

struct scTQResourceInputStreamBrelCatalogParent : scTQResourceInputStreamParent {
    std::shared_ptr<cBrelCatalog> fPackage;
};

// Orders names as the file system of the resources does: case ignored.
struct cFileNameCompare {
    bool operator()(const std::wstring& iLeft, const std::wstring& iRight) const;
};

// A folder on disk, listed once when made; sub-folders and ".brel" files are catalogs.
class cTQExternalResourceCatalog : public iTQResourceCatalog {
public:
    explicit cTQExternalResourceCatalog(const PemFiles::Path& iFolder);
    // Given entries under given names (names[i] for entries[i]).
    cTQExternalResourceCatalog(std::vector<PemFiles::Path> iEntries, const std::vector<std::wstring>& iNames);

    int GetEntryCount() override { return static_cast<int>(fEntries.size()); }
    void GetEntryName(int iEntry, unsigned int* oName) override;
    int GetEntryTime(int iEntry) override;
    void GetEntryLocation(int iEntry, int* oHigh, unsigned int* oLow, int iMaxPathLength,
                          unsigned int* oPath) override;
    int FindEntry(const unsigned int* iName) override;
    bool IsCatalog(int iEntry) override;
    std::unique_ptr<iTQResourceCatalog> OpenCatalog(int iEntry) override;
    std::unique_ptr<iTQResourceInputStream> OpenFile(int iEntry) override;

private:
    const PemFiles::Path& entry(int iEntry) const;
    void indexEntries(const std::vector<std::wstring>& iNames);

    std::vector<PemFiles::Path> fEntries;
    std::vector<bool> fIsCatalog;  // found when listed: the catalog is a snapshot, read-only after
    std::map<std::wstring, int, cFileNameCompare> fNames;
};

// Where a package lies: its file, and the windows (offset, size) of the packages that hold
// it, outermost first. Each entry stream reads through a file stream of its own over these,
// so streams of one package never share a read position, not even across threads.
struct cTQBrelPackageSite {
    std::shared_ptr<PemFiles::ReadOnlyFile> fFile;
    PemFiles::Path fPath;
    std::vector<std::pair<int64_t, int64_t>> fWindows;
};

// A package's table of contents. iBaseOffset is where the package's bytes begin in the
// package that holds it (0 for a package file).
class cTQBrelResourceCatalog : public iTQResourceCatalog {
public:
    cTQBrelResourceCatalog(pTQResourceInputStreamParent iParent, int64_t iBaseOffset,
                           std::shared_ptr<cBrelCatalog> iPackage, cTQBrelPackageSite iSite);

    int GetEntryCount() override { return fPackage->GetEntryCount(); }
    void GetEntryName(int iEntry, unsigned int* oName) override;
    int GetEntryTime(int iEntry) override;
    void GetEntryLocation(int iEntry, int* oHigh, unsigned int* oLow, int iMaxPathLength,
                          unsigned int* oPath) override;
    int FindEntry(const unsigned int* iName) override;
    bool IsCatalog(int iEntry) override;
    std::unique_ptr<iTQResourceCatalog> OpenCatalog(int iEntry) override;
    std::unique_ptr<iTQResourceInputStream> OpenFile(int iEntry) override;

private:
    pTQResourceInputStreamParent childParent() const;

    pTQResourceInputStreamParent fParent;  // first: released last
    int64_t fBaseOffset;
    std::shared_ptr<cBrelCatalog> fPackage;
    cTQBrelPackageSite fSite;
};

// A package entry or a plain file.
class cTQBrelResourceFile : public iTQResourceInputStream {
public:
    cTQBrelResourceFile(pTQResourceInputStreamParent iParent, std::shared_ptr<iBrelInputStream> iStream);

    int GetSize() override;
    void Seek(int iPosition) override;
    void Read(int iCount, unsigned char* oBuffer) override;
    void ReadRandom(int iPosition, int iCount, unsigned char* oBuffer) override;
    void GetLocation(int* oHigh, unsigned int* oLow, int iMaxPathLength, unsigned int* oPath) override;
    int64_t GetFullSize() override;

private:
    pTQResourceInputStreamParent fParent;  // first: released last
    std::shared_ptr<iBrelInputStream> fStream;
};

// One entry of one catalog; a value that shares its catalog.
class cTQResourceFileSpec {
public:
    cTQResourceFileSpec() = default;
    cTQResourceFileSpec(pTQResourceCatalog iCatalog, int iEntry);

    bool IsDefined() const { return fCatalog != nullptr; }
    // Raises "Could not open file (<name>)" when the entry cannot be opened.
    std::unique_ptr<iTQResourceInputStream> OpenFile() const;
    std::wstring GetName() const;
    const pTQResourceCatalog& GetCatalog() const { return fCatalog; }
    int GetEntry() const { return fEntry; }

private:
    pTQResourceCatalog fCatalog;
    int fEntry = -1;
};

// The disk file as a stream, read byte for byte; file-layer errors pass through.
pTQResourceInputStream OpenFile(const std::wstring& iPath);

// The vector becomes exactly the stream's content. Raises "Resource too large to read
// whole" when the content does not fit an int.
void ReadEntireResourceStream(iTQResourceInputStream* iStream, std::vector<unsigned char>& oData);
std::string ReadEntireResourceStreamAsString(iTQResourceInputStream* iStream);

// The top catalog of a domain, listed afresh; empty when the domain's folder is missing.
pTQResourceCatalog openResourceCatalog(iIOResourceInstance* iIO, const std::string& iDomain);
