// File layer: the engine's only door to the disk. Paths named by wide text with their info,
// listings, copies, moves and temporary names; files read and written at explicit offsets;
// and the exchanging file, which writes a new version beside its target and replaces the
// target in one atomic step on commit (the old file is never deleted first).
// Threads: paths are values, readable from any thread; a file object belongs to one thread
// at a time. Everything here does I/O or allocates: never on the audio thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace PemFiles {

// Status codes carried by exceptions: these three where the layer names them, otherwise
// the errno value of the failed call (0 when there is none).
constexpr int kFileNotFoundStatus = -43;   // the file to open does not exist
constexpr int kEndOfFileStatus = -39;      // fewer bytes than asked were read
constexpr int kDuplicateNameStatus = -48;  // the name to create exists already

// A 64-bit offset or size in two halves, the high (signed) half first.
struct Int64 {
    int32_t high = 0;
    uint32_t low = 0;

    Int64() = default;
    Int64(int32_t iHigh, uint32_t iLow) : high(iHigh), low(iLow) {}
    explicit Int64(int64_t iValue)
        : high(static_cast<int32_t>(iValue >> 32)), low(static_cast<uint32_t>(iValue)) {}
    int64_t value() const { return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(high)) << 32 | low); }
};

// Seconds since 1 January 1904 (UTC) as unsigned 48.16 fixed point, the high half first.
struct PathTime {
    uint32_t high = 0;
    uint32_t low = 0;

    // Seconds since 1 January 1970 (UTC), rounded to the nearest second.
    int64_t convertToCTime() const;
};

struct PathAttributes {
    bool locked = false;
    bool invisible = false;
    uint32_t fileType = 0;
    uint32_t creator = 0;
};

struct PathInfo {
    bool isDirectory = false;
    PathTime creationTime;
    PathTime modificationTime;
    PathTime accessTime;
    PathAttributes attributes;
    Int64 size;
};

// The default lists everything.
struct PathListFilter {
    bool directoriesOnly = false;
    bool filesOnly = false;
    bool skipInvisible = false;
    std::wstring extension;
    uint32_t fileType = 0;
};

// An absolute file or folder location. A path names a folder when its text ended with '/'
// or its last component was "." or ".."; that flag is textual, the disk is not asked.
// Relative texts resolve against the current folder; "." and ".." are folded away.
class Path {
public:
    Path();  // the empty path, which only exceptions and committed files carry
    explicit Path(const std::wstring& iText);
    Path(const Path& iOther);
    Path& operator=(const Path& iOther);
    virtual ~Path();

    static wchar_t getSeparator() { return L'/'; }
    bool isEmpty() const { return fImpl == nullptr; }

    std::wstring getFullPath() const;          // a folder's ends with '/'
    Path getParent() const;                    // always names a folder
    Path getRelative(const std::wstring& iName) const;  // iName resolved inside this path
    std::wstring getNameWithExtension() const;
    std::wstring getExtension() const;         // after the last dot of the name, or empty
    // Natural order, case ignored, digit runs by value; the empty path sorts first.
    int compare(const Path& iOther) const;

    bool exists() const;       // anything at the path, a dangling link included
    bool isFile() const;
    bool isDirectory() const;  // links to folders are followed
    PathInfo getInfo() const;
    // Appends the folder's entries that pass the filter, in the order the disk gives them.
    // Links are listed as files, whatever they point to.
    void listSubPaths(std::vector<Path>& oPaths, const PathListFilter& iFilter = PathListFilter()) const;
    void create() const;                         // one folder level; -48 when it exists
    void copy(const Path& iDestination) const;   // deep; links copied as links
    void moveRename(const Path& iDestination) const;
    void erase() const;                          // a file, a link or an empty folder
    Path createTempFile() const;                 // "tmp" + 5 hex digits, mode 0600

    class Impl;
    explicit Path(std::shared_ptr<const Impl> iImpl);
    const Impl* getImpl() const { return fImpl.get(); }

private:
    std::shared_ptr<const Impl> fImpl;
};

// A failure of the layer: the message, then " : " and the path when there is one, then
// " [code]" when the code is not 0.
class Exception : public std::exception {
public:
    Exception(const std::string& iMessage, const Path& iPath, int iCode);
    ~Exception() override;
    const char* what() const noexcept override;

    const std::string& describe() const { return fDescription; }
    const std::string& getMessage() const { return fMessage; }
    int getCode() const { return fCode; }
    const Path& getPath() const { return fPath; }

private:
    std::string fMessage;
    int32_t fCode;
    Path fPath;
    std::string fDescription;
};

// UTF-16 forms of wide text. Code points 0xD800..0xDFFF and from 0x110000 up, and unpaired
// surrogates in UTF-16, throw "Error converting ..." exceptions.
std::u16string convertWStringToCFString(const std::wstring& iText);
std::wstring convertCFStringToWString(const std::u16string& iText);

//==== files ====

class ReadOnlyFile {
public:
    ReadOnlyFile(const Path& iPath, bool iShareWrite);  // "Error opening file", -43 when missing
    virtual ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    Int64 getSize() const;
    // Exactly iCount bytes, or "Error reading from file" with -39.
    void read(Int64 iOffset, int iCount, uint8_t* oBuffer) const;
    // Up to iCount bytes; the end of the file is no error. Returns how many were read.
    int tryToRead(Int64 iOffset, int iCount, uint8_t* oBuffer) const;

    class Impl;

protected:
    explicit ReadOnlyFile(std::unique_ptr<Impl> iImpl);
    std::unique_ptr<Impl> fImpl;
};

// Sharing flags are accepted for the callers' sake and have no effect here.
class ReadWriteFile : public ReadOnlyFile {
public:
    ReadWriteFile(const Path& iPath, bool iShareRead, bool iShareWrite);
    ~ReadWriteFile() override;

    // Writes at iOffset, extending the file when needed; a count of 0 does nothing.
    void write(Int64 iOffset, int iCount, const uint8_t* iData);

protected:
    using ReadOnlyFile::ReadOnlyFile;
};

// A new version of iTarget, written into a temporary file beside it. commit() makes the
// data durable (fsync), gives it the target's permission bits and moves it into place with
// one atomic rename; a failed commit leaves the target exactly as it was. Destroyed
// uncommitted, it deletes the temporary file and leaves the target untouched. The lock,
// invisible, type and creator attributes have no meaning here and are ignored.
class ExchangingFile : public ReadWriteFile {
public:
    ExchangingFile(const Path& iTarget, const PathAttributes& iAttributes);
    ~ExchangingFile() override;

    void commit();  // a second call does nothing

private:
    Path fTarget;  // empty once committed
};

namespace detail {
// Test seam: the call that moves a committed file into place, with renameat2's flags
// (RENAME_EXCHANGE or 0) and its result convention (-1 and errno on failure). Returns the
// previous function; pass nullptr to restore the system call.
using RenameFunction = int (*)(const char* iFrom, const char* iTo, unsigned iFlags);
RenameFunction setRenameFunction(RenameFunction iFunction);
} // namespace detail

} // namespace PemFiles
