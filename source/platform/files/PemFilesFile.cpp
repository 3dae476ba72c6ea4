// Files read and written at explicit offsets (pread/pwrite), and the exchanging file.
#include "PemFiles.h"
#include "PemFilesInternal.h"

#include "LogUtils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PemFiles {

namespace {

constexpr const char* kErrorOpening = "Error opening file";
constexpr const char* kErrorSize = "Error obtaining size of file";
constexpr const char* kErrorReading = "Error reading from file";
constexpr const char* kErrorWriting = "Error writing to file";
constexpr const char* kErrorCommitting = "Error committing file";
constexpr const char* kErrorTempFile = "Error creating temporary file";

int systemRename(const char* iFrom, const char* iTo, unsigned iFlags) {
    return iFlags == 0 ? ::rename(iFrom, iTo) : ::renameat2(AT_FDCWD, iFrom, AT_FDCWD, iTo, iFlags);
}

std::atomic<detail::RenameFunction> gRename{&systemRename};

int renameItem(const std::string& iFrom, const std::string& iTo, unsigned iFlags) {
    return gRename.load()(iFrom.c_str(), iTo.c_str(), iFlags) == 0 ? 0 : errno;
}

bool exchangeUnsupported(int iStatus) { return iStatus == EINVAL || iStatus == ENOSYS || iStatus == ENOTSUP; }

} // namespace

class ReadOnlyFile::Impl {
public:
    Impl(int iFile, const Path& iPath) : fFile(iFile), fPath(iPath) {}
    virtual ~Impl() { close(); }

    void close() {
        if (fFile >= 0) ::close(fFile);
        fFile = -1;
    }

    // The open file's own current name (it may have been moved since it was opened).
    Path currentPath() const {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fFile);
        std::string name(PATH_MAX, '\0');
        const ssize_t length = ::readlink(link, name.data(), name.size());
        if (length <= 0 || static_cast<size_t>(length) >= name.size() || name[0] != '/') return fPath;
        name.resize(static_cast<size_t>(length));
        return detail::pathFromLocation(name, false);
    }

    [[noreturn]] void fail(const char* iMessage, int iCode) const { detail::throwFileException(iMessage, currentPath(), iCode); }

    int fFile;
    Path fPath;  // the name it was opened under
};

namespace {

// Opens a regular file. O_NONBLOCK keeps a named pipe from blocking the open; it is
// cleared again once the file is known to be a regular one.
std::unique_ptr<ReadOnlyFile::Impl> openFile(const Path& iPath, int iFlags) {
    if (iPath.isEmpty()) detail::throwFileException(kErrorOpening, iPath, kFileNotFoundStatus);
    const int file = ::open(detail::locationOf(iPath).c_str(), iFlags | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        const int status = errno;
        detail::throwFileException(kErrorOpening, iPath, status == ENOENT || status == ENOTDIR ? kFileNotFoundStatus : status);
    }
    auto impl = std::make_unique<ReadOnlyFile::Impl>(file, iPath);
    struct stat info;
    if (::fstat(file, &info) != 0) detail::throwFileException(kErrorOpening, iPath, errno);
    if (!S_ISREG(info.st_mode)) detail::throwFileException(kErrorOpening, iPath, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) detail::throwFileException(kErrorOpening, iPath, errno);
    return impl;
}

// Creates the temporary file beside iTarget and opens it; deletes it again when opening fails.
std::unique_ptr<ReadOnlyFile::Impl> openTemporary(const Path& iTarget) {
    if (iTarget.isEmpty()) detail::throwFileException(kErrorTempFile, Path(), 0);
    if (iTarget.isDirectory()) detail::throwFileException(kErrorTempFile, Path(), EISDIR);  // a folder is never replaced
    const Path temporary = iTarget.createTempFile();  // beside the target
    try {
        return openFile(temporary, O_RDWR);
    } catch (...) {
        ::unlink(detail::locationOf(temporary).c_str());
        throw;
    }
}

} // namespace

//==== ReadOnlyFile ====

ReadOnlyFile::ReadOnlyFile(const Path& iPath, bool iShareWrite) : fImpl(openFile(iPath, O_RDONLY)) {}

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Impl> iImpl) : fImpl(std::move(iImpl)) {}

ReadOnlyFile::~ReadOnlyFile() = default;

Int64 ReadOnlyFile::getSize() const {
    struct stat info;
    if (::fstat(fImpl->fFile, &info) != 0) fImpl->fail(kErrorSize, errno);
    return Int64(static_cast<int64_t>(info.st_size));
}

void ReadOnlyFile::read(Int64 iOffset, int iCount, uint8_t* oBuffer) const {
    if (tryToRead(iOffset, iCount, oBuffer) < iCount) fImpl->fail(kErrorReading, kEndOfFileStatus);
}

int ReadOnlyFile::tryToRead(Int64 iOffset, int iCount, uint8_t* oBuffer) const {
    if (iCount == 0) return 0;
    if (iCount < 0 || oBuffer == nullptr || iOffset.value() < 0) fImpl->fail(kErrorReading, EINVAL);
    int done = 0;
    while (done < iCount) {
        const ssize_t got = ::pread(fImpl->fFile, oBuffer + done, static_cast<size_t>(iCount - done), iOffset.value() + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fImpl->fail(kErrorReading, errno);
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    return done;
}

//==== ReadWriteFile ====

ReadWriteFile::ReadWriteFile(const Path& iPath, bool iShareRead, bool iShareWrite)
    : ReadOnlyFile(openFile(iPath, O_RDWR)) {}

ReadWriteFile::~ReadWriteFile() = default;

void ReadWriteFile::write(Int64 iOffset, int iCount, const uint8_t* iData) {
    if (iCount == 0) return;
    if (iCount < 0 || iData == nullptr || iOffset.value() < 0) fImpl->fail(kErrorWriting, EINVAL);
    int done = 0;
    while (done < iCount) {
        const ssize_t put = ::pwrite(fImpl->fFile, iData + done, static_cast<size_t>(iCount - done), iOffset.value() + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fImpl->fail(kErrorWriting, put < 0 ? errno : EIO);
        done += static_cast<int>(put);
    }
}

//==== ExchangingFile ====

ExchangingFile::ExchangingFile(const Path& iTarget, const PathAttributes& iAttributes)
    : ReadWriteFile(openTemporary(iTarget)), fTarget(iTarget) {}

ExchangingFile::~ExchangingFile() {
    if (fTarget.isEmpty()) return;
    fImpl->close();
    ::unlink(detail::locationOf(fImpl->fPath).c_str());  // a failure leaves a stray temporary file only
}

void ExchangingFile::commit() {
    if (fTarget.isEmpty()) return;
    const std::string& temporary = detail::locationOf(fImpl->fPath);
    const std::string target = detail::locationOf(fTarget);  // a copy: fTarget is emptied below
    auto fail = [&](int iCode) { detail::throwFileException(kErrorCommitting, fImpl->fPath, iCode); };

    if (::fsync(fImpl->fFile) != 0) fail(errno);  // the data is on disk before its name changes
    struct stat info;
    if (::stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) fail(EISDIR);
        if (::fchmod(fImpl->fFile, info.st_mode & 07777) != 0) fail(errno);
        int status = renameItem(temporary, target, RENAME_EXCHANGE);
        if (status == 0) {
            // The temporary name now holds the old version. Should it refuse to go, swap
            // back so that the target and the temporary file are as they were.
            if (::unlink(temporary.c_str()) != 0) {
                status = errno;
                if (renameItem(temporary, target, RENAME_EXCHANGE) != 0) {
                    Tavik::trace("ExchangingFile: could not swap back %s", target.c_str());
                }
                fail(status);
            }
        } else if (exchangeUnsupported(status)) {
            status = renameItem(temporary, target, 0);  // still one atomic replacing step
            if (status != 0) fail(status);
        } else {
            fail(status);
        }
    } else {
        if (errno != ENOENT) fail(errno);
        const int status = renameItem(temporary, target, 0);
        if (status != 0) fail(status);
    }
    fTarget = Path();

    // Make the new name itself durable; the content is in place whatever happens here.
    const int folder = ::open(detail::parentLocation(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) Tavik::trace("ExchangingFile: could not sync the folder of %s", target.c_str());
    if (folder >= 0) ::close(folder);
}

//==== detail ====

detail::RenameFunction detail::setRenameFunction(RenameFunction iFunction) {
    return gRename.exchange(iFunction != nullptr ? iFunction : &systemRename);
}

} // namespace PemFiles
