// A sample file found by the resource scan, with its optional ".pre" head file, and the
// locality key that orders files by folder and by position on disk.
// Threads: plain values; made on the message thread, read by the loader thread.
#pragma once

#include "AESampleInputStream.h"

#include <cstdint>
#include <memory>
#include <string>

// One entry of a resource catalog, opened on demand. The resource layer implements it over
// its file specs.
class iAESampleFile {
public:
    // A new stream over the entry; raises "Could not open file (<name>)" when it cannot.
    virtual pAESampleInputStream OpenFile() const = 0;
    virtual std::wstring GetName() const = 0;
    virtual ~iAESampleFile() = default;
};

using pAESampleFile = std::shared_ptr<const iAESampleFile>;

// A file that a resource scan met, with what the sample store asks of its catalog. The
// resource layer implements it over its catalog entries.
class iAESampleScanEntry {
public:
    // The entry as a file that can be opened later (its GetName is the entry's name).
    virtual pAESampleFile GetFile() const = 0;
    // The position of the entry's data in the file that holds it, as two 32-bit words: 0
    // for a loose file, the offset inside the package for a package entry.
    virtual void GetLocation(int32_t& oHigh, uint32_t& oLow) const = 0;
    // The entry named iName (case ignored) of the same catalog, or null.
    virtual std::unique_ptr<iAESampleScanEntry> FindSibling(const std::wstring& iName) const = 0;
    virtual ~iAESampleScanEntry() = default;
};

struct cAESampleSpec {
    std::string name;          // file name without its extension: the store's key
    pAESampleFile file;        // the sample file
    pAESampleFile headFile;    // the ".pre" entry beside it in the same catalog, or null
    int64_t locality = 0;      // locality key of the sample file
    int64_t headLocality = 0;  // locality key of the head file, when there is one

    bool HasHeadFile() const { return headFile != nullptr; }
};

// High 32 bits: CalculateHash of the folder in which the scan found the file (its folder
// text widened byte by byte); low bits: the byte position of the file's data inside its
// container, in units of 1024 bytes, OR-ed in. Loose files of one folder share a key.
int64_t AESampleLocalityKey(const std::string& iScanFolder, int64_t iPositionInContainer);
// The same from the catalog's two 32-bit words of the position.
int64_t AESampleLocalityKey(const std::string& iScanFolder, int32_t iPositionHigh, uint32_t iPositionLow);
