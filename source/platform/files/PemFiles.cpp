// Paths: text to location, names, comparison, info, listing, folders, copies, moves,
// deletion and temporary names, over POSIX calls.
#include "PemFiles.h"
#include "PemFilesInternal.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Turns wide text into absolute, normalised UTF-8 locations and runs file operations on them
// through POSIX calls. A path holds a shared constant record of the location and a folder flag.
// The flag comes from the text or from a listing, so it can differ from what is on disk. The
// helpers that read, copy, remove and replace items return 0 or an errno, and the Path methods
// turn a failure into an exception. Copies, and moves between file systems, are first built under
// a temporary name beside the destination and then put in its place. The name counter is the state
// that calls share.
static_assert(sizeof(wchar_t) == 4, "wide strings hold one 32-bit unit per code point");

namespace PemFiles {

namespace {

constexpr const char* kErrorStringToPath = "Error converting string to path";
constexpr const char* kErrorPathToString = "Error converting path to string";
constexpr const char* kErrorParent = "Error obtaining parent path";
constexpr const char* kErrorName = "Error obtaining name from path";
constexpr const char* kErrorInfo = "Error obtaining file or directory info";
constexpr const char* kErrorListing = "Error listing file directory";
constexpr const char* kErrorCreatingFolder = "Error creating directory";
constexpr const char* kErrorCopying = "Error copying file or directory";
constexpr const char* kErrorMoving = "Error moving file or directory";
constexpr const char* kErrorDeleting = "Error deleting file or directory";
constexpr const char* kErrorTempFile = "Error creating temporary file";
constexpr const char* kErrorWideTo16 = "Error converting 32-bit unicode string to 16-bit";
constexpr const char* kError16ToWide = "Error converting 16-bit unicode string to 32-bit";

// The 66 years hold 24107 days, 17 of them leap days, and 24107 × 86400 gives this number.
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr uint32_t kTempNameSeed = 0xEA46C711u;
constexpr uint32_t kTempNameAttempts = (1u << 20) + 64;  // more than the 5-digit names

// Shared by freeSiblingName and createTempFile. The atomic increment gives threads that ask at the
// same moment different values.
std::atomic<uint32_t> gTempNameCounter{kTempNameSeed};

// The range 0xD800 to 0xDFFF is reserved for UTF-16 surrogate halves, which are not characters by
// themselves.
bool isScalarValue(uint32_t iCode) { return iCode <= 0x10FFFF && (iCode < 0xD800 || iCode > 0xDFFF); }

// The text's UTF-8 form; NUL and units that are no code point cannot name a file.
std::string toLocationText(const std::wstring& iText) {
    // The check runs before the conversion because a NUL would end the C string given to the
    // system calls early, and so name another item.
    for (wchar_t c : iText) {
        if (c == 0 || !isScalarValue(static_cast<uint32_t>(c))) detail::throwFileException(kErrorStringToPath, Path(), 0);
    }
    return ConvertToUTF8(iText);
}

std::wstring toWide(const std::string& iLocation) { return ConvertToWideStringFromUTF8(iLocation.c_str()); }

// Judges the text alone, without looking at the disk: "music/", "." and "a/.." name folders,
// "music" does not. It needs the text as it was typed, since normalise drops the final slash.
bool textNamesFolder(const std::wstring& iText) {
    if (iText.empty()) return false;
    if (iText.back() == L'/') return true;
    const size_t slash = iText.find_last_of(L'/');
    const std::wstring last = slash == std::wstring::npos ? iText : iText.substr(slash + 1);
    return last == L"." || last == L"..";
}

// Resolves "." and ".." by text, without following links: "/a/b/../c/" becomes "/a/c". The result
// has no final slash except for the root itself; joinLocation, nameOf, parentLocation and isInside
// rely on that form.
std::string normalise(const std::string& iAbsolute) {
    std::string result = std::filesystem::path(iAbsolute).lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    if (result.empty()) result.push_back('/');
    return result;
}

// The root already ends in a slash, so adding another would give "//name".
std::string joinLocation(const std::string& iFolder, const std::string& iName) {
    return iFolder == "/" ? "/" + iName : iFolder + "/" + iName;
}

std::string nameOf(const std::string& iLocation) {
    if (iLocation == "/") return iLocation;
    return iLocation.substr(iLocation.find_last_of('/') + 1);
}

// stat follows links, so a link to a folder counts as a folder. A failure of any kind reads as
// false.
bool isFolderAt(const std::string& iLocation) {
    struct stat info;
    return ::stat(iLocation.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat looks at the link itself, so a link whose target is gone still exists here and its name
// counts as taken.
bool existsAt(const std::string& iLocation) {
    struct stat info;
    return ::lstat(iLocation.c_str(), &info) == 0;
}

// The reference points into the path's shared record, so it is valid only while a path holding
// that record lives.
const std::string& requireLocation(const Path& iPath, const char* iMessage) {
    if (iPath.isEmpty()) detail::throwFileException(iMessage, iPath, 0);
    return detail::locationOf(iPath);
}

// Case folded with the C library; digit runs compare by value (file9 before file10).
int naturalCompare(const std::wstring& iLeft, const std::wstring& iRight) {
    auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    size_t i = 0, j = 0;
    while (i < iLeft.size() && j < iRight.size()) {
        // Both sides must be at a digit; a digit against a letter is compared as characters below.
        // Skipping the leading zeros makes "a007" and "a7" equal.
        if (isDigit(iLeft[i]) && isDigit(iRight[j])) {
            while (i < iLeft.size() && iLeft[i] == L'0') ++i;
            while (j < iRight.size() && iRight[j] == L'0') ++j;
            size_t endLeft = i, endRight = j;
            while (endLeft < iLeft.size() && isDigit(iLeft[endLeft])) ++endLeft;
            while (endRight < iRight.size() && isDigit(iRight[endRight])) ++endRight;
            // Without leading zeros the longer run is the larger number: for "file9" and "file10"
            // the lengths are 1 and 2, so the result is -1. No number is ever built, so long digit
            // runs cannot overflow.
            if (endLeft - i != endRight - j) return endLeft - i < endRight - j ? -1 : 1;
            // The runs have equal length here, so the first differing digit decides and both
            // indexes reach the ends of their runs together.
            for (; i < endLeft; ++i, ++j) {
                if (iLeft[i] != iRight[j]) return iLeft[i] < iRight[j] ? -1 : 1;
            }
            continue;
        }
        const auto left = std::towlower(static_cast<wint_t>(iLeft[i]));
        const auto right = std::towlower(static_cast<wint_t>(iRight[j]));
        if (left != right) return left < right ? -1 : 1;
        ++i, ++j;
    }
    // One text is used up: the one with characters left sorts behind its own beginning.
    if (i < iLeft.size()) return 1;
    if (j < iRight.size()) return -1;
    return 0;
}

bool equalNoCase(const std::wstring& iLeft, const std::wstring& iRight) {
    // Folding works on one character at a time, so texts of different length can never match.
    if (iLeft.size() != iRight.size()) return false;
    for (size_t i = 0; i < iLeft.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(iLeft[i])) != std::towlower(static_cast<wint_t>(iRight[i]))) return false;
    }
    return true;
}

std::wstring extensionOf(const std::wstring& iName) {
    // Only the last dot counts: "a.tar.gz" gives "gz", and "name." gives an empty extension.
    const size_t dot = iName.find_last_of(L'.');
    if (dot == std::wstring::npos || dot == 0) return std::wstring();  // ".profile" has none
    return iName.substr(dot + 1);
}

// Packs the time as seconds since 1904 in the upper 48 bits and 1/65536 seconds in the lower 16.
// Half a second after the start of 1970 gives seconds 0x7C25B080 and fraction 0x8000, so the high
// word is 0x7C25 and the low word 0xB0808000. Times before 1904 give a default PathTime.
PathTime toPathTime(int64_t iSeconds, uint32_t iNanoseconds) {
    const int64_t since1904 = iSeconds + kSecondsFrom1904To1970;
    if (since1904 < 0) return PathTime();
    const uint64_t value = static_cast<uint64_t>(since1904) << 16 | (static_cast<uint64_t>(iNanoseconds) << 16) / 1000000000u;
    return PathTime{static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)};
}

// Lets readNames return from several places with the folder handle closed each time.
struct cDirCloser {
    void operator()(DIR* iDir) const { ::closedir(iDir); }
};
using pDir = std::unique_ptr<DIR, cDirCloser>;

// Names in a folder without "." and "..". Returns 0 or the errno of the failure.
int readNames(const std::string& iFolder, std::vector<std::pair<std::string, unsigned char>>& oNames) {
    pDir dir(::opendir(iFolder.c_str()));
    if (!dir) return errno;
    for (;;) {
        // readdir returns null both at the end and on failure. Clearing errno before each call
        // tells them apart: it is still 0 at the end.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The name is copied because the next readdir may overwrite the entry. The type may be
        // DT_UNKNOWN on some file systems, which listSubPaths has to resolve itself.
        oNames.emplace_back(entry->d_name, entry->d_type);
    }
}

// Deletes a file, link or folder with everything in it; links are removed, never followed.
int removeTree(const std::string& iLocation) {
    struct stat info;
    if (::lstat(iLocation.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ::unlink(iLocation.c_str()) == 0 ? 0 : errno;
    std::vector<std::pair<std::string, unsigned char>> names;
    // The names are collected and the handle closed before anything is deleted, so the folder does
    // not change while it is read and deep trees do not hold one open handle per level.
    int status = readNames(iLocation, names);
    for (const auto& name : names) {
        // A failure does not stop the loop: as much as possible is deleted, and the first error is
        // the one returned.
        const int childStatus = removeTree(joinLocation(iLocation, name.first));
        if (status == 0) status = childStatus;
    }
    // The folder is tried even after a failed child; the error that follows from it, such as
    // ENOTEMPTY, must not replace the child's.
    if (::rmdir(iLocation.c_str()) != 0 && status == 0) status = errno;
    return status;
}

int copyFileData(const std::string& iFrom, const std::string& iTo, mode_t iMode) {
    const int from = ::open(iFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) return errno;
    // O_EXCL makes an existing item fail with EEXIST instead of being overwritten. The mask keeps
    // the permission bits and drops the file type bits of st_mode.
    const int to = ::open(iTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, iMode & 07777);
    if (to < 0) {
        // Saved first, because close may change errno.
        const int status = errno;
        ::close(from);
        return status;
    }
    int status = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            status = errno;
            break;
        }
        if (got == 0) break;
        // write may take fewer bytes than offered, so the loop goes on from the first unwritten
        // byte. An interrupted call is repeated with nothing counted.
        for (ssize_t done = 0; done < got && status == 0;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) status = errno;
            else done += put;
        }
        if (status != 0) break;
    }
    ::close(from);
    // Some file systems report a failed write only at close, so its result counts too. On failure
    // the partial file stays at iTo, and removing it is the caller's task.
    if (::close(to) != 0 && status == 0) status = errno;
    return status;
}

// Copies a file, link or folder tree to iTo, which must not exist. Links are copied as
// links; devices, pipes and sockets are refused.
int copyTree(const std::string& iFrom, const std::string& iTo) {
    struct stat info;
    if (::lstat(iFrom.c_str(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) {
        // One byte more than the reported length shows whether the target was cut off: for 10
        // bytes the buffer has 11, and a result of 11 means there may be more. Some file systems
        // report size 0 for links, hence the 255.
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(iFrom.c_str(), target.data(), target.size());
        if (length < 0) return errno;
        if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;  // it grew meanwhile
        target.resize(static_cast<size_t>(length));
        return ::symlink(target.c_str(), iTo.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(info.st_mode)) return copyFileData(iFrom, iTo, info.st_mode);
    if (!S_ISDIR(info.st_mode)) return ENOTSUP;
    // The folder starts out writable by its owner so that its contents can be created even when
    // the source folder is read-only. Its real mode is set only after the last child.
    if (::mkdir(iTo.c_str(), 0700) != 0) return errno;
    std::vector<std::pair<std::string, unsigned char>> names;
    int status = readNames(iFrom, names);
    for (const auto& name : names) {
        // Unlike removeTree, copying stops at the first error, since an incomplete copy is of no
        // use to the callers, which delete it.
        if (status != 0) break;
        status = copyTree(joinLocation(iFrom, name.first), joinLocation(iTo, name.first));
    }
    if (status == 0 && ::chmod(iTo.c_str(), info.st_mode & 07777) != 0) status = errno;
    return status;
}

// A free name "tmp" + 5 hex digits in iFolder for a copy in progress (not created).
std::string freeSiblingName(const std::string& iFolder) {
    for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char name[9] = "tmp";
        uint32_t value = gTempNameCounter.fetch_add(1) ^ static_cast<uint32_t>(::getpid()) ^ attempt;
        // The lowest digit is written first: a value ending in 0x12345 gives "tmp54321". The ninth
        // character stays zero and ends the string.
        for (int i = 0; i < 5; ++i, value >>= 4) name[3 + i] = "0123456789ABCDEF"[value & 15];
        const std::string location = joinLocation(iFolder, name);
        if (!existsAt(location)) return location;
    }
    // An empty result means no free name was found; callers report it as kDuplicateNameStatus.
    return std::string();
}

// Compares text, so both locations must be normalised. The character behind the prefix must be a
// slash, otherwise "/a/bc" would count as inside "/a/b". An item is not inside itself.
bool isInside(const std::string& iItem, const std::string& iFolder) {
    return iItem.size() > iFolder.size() && iItem.compare(0, iFolder.size(), iFolder) == 0 &&
           (iFolder == "/" || iItem[iFolder.size()] == '/');
}

bool exchangeUnsupported(int iStatus) { return iStatus == EINVAL || iStatus == ENOSYS || iStatus == ENOTSUP; }

// Puts iFrom in iTo's place, replacing whatever is there without deleting it first where
// the file system can swap the two; the old item is removed afterwards.
int replaceItem(const std::string& iFrom, const std::string& iTo) {
    if (isInside(iTo, iFrom) || isInside(iFrom, iTo)) return EINVAL;  // one holds the other
    // rename alone is enough when a file replaces a file or a folder replaces an empty folder, and
    // the destination is never missing in between.
    if (::rename(iFrom.c_str(), iTo.c_str()) == 0) return 0;
    const int status = errno;
    // These four codes mean a full folder is in the way or a file meets a folder. Others go back
    // to the caller with nothing changed; moveRename depends on receiving EXDEV this way.
    if (status != EEXIST && status != ENOTEMPTY && status != EISDIR && status != ENOTDIR) return status;
    if (::renameat2(AT_FDCWD, iFrom.c_str(), AT_FDCWD, iTo.c_str(), RENAME_EXCHANGE) == 0) {
        removeTree(iFrom);  // the old item now carries the source's name
        return 0;
    }
    // errno still belongs to renameat2 here. Only a swap the system does not offer leads on to
    // deletion; a real failure leaves both items where they are.
    if (!exchangeUnsupported(errno)) return errno;
    const int removed = removeTree(iTo);  // no swap on this file system: the only way left
    if (removed != 0) return removed;
    return ::rename(iFrom.c_str(), iTo.c_str()) == 0 ? 0 : errno;
}

// The destination's folder must exist; returns its location or throws with code 0.
std::string destinationFolder(const Path& iDestination, const char* iMessage, const Path& iSource) {
    const std::string& to = requireLocation(iDestination, iMessage);
    const std::string folder = detail::parentLocation(to);
    // The root has no folder to be placed in, so it cannot be a destination. The exception carries
    // the source path, not the destination.
    if (to == "/" || !isFolderAt(folder)) detail::throwFileException(iMessage, iSource, 0);
    return folder;
}

} // namespace

//==== detail ====

namespace detail {

// Callers count on this not returning: they use the path or status right after their checks, and
// createTempFile ends with this call instead of a return.
void throwFileException(const char* iMessage, const Path& iPath, int iCode) {
    MARZEL_THROW(Exception(iMessage, iPath, iCode));
}

const std::string& locationOf(const Path& iPath) {
    // A static empty string, so that an empty path can also be answered with a reference that
    // stays valid.
    static const std::string kNone;
    return iPath.isEmpty() ? kNone : iPath.getImpl()->fLocation;
}

// Takes the location as it is, so it must already be absolute and normalised. The folder flag is
// the caller's word and is not checked on disk.
Path pathFromLocation(std::string iLocation, bool iFolder) {
    return Path(std::make_shared<const Path::Impl>(std::move(iLocation), iFolder));
}

std::string parentLocation(const std::string& iLocation) {
    const size_t slash = iLocation.find_last_of('/');
    // For "/name" the only slash is at 0, and cutting there would leave an empty string instead of
    // the root. The root is its own parent.
    if (slash == std::string::npos || slash == 0) return "/";
    return iLocation.substr(0, slash);
}

} // namespace detail

//==== values ====

int64_t PathTime::convertToCTime() const {
    const uint64_t value = static_cast<uint64_t>(high) << 32 | low;
    // Rounds to the nearest second: a fraction of 0x8000, half a second, or more adds one. A time
    // stored by toPathTime can therefore come back one second later.
    const uint64_t seconds = (value >> 16) + ((value & 0xFFFF) >= 0x8000 ? 1 : 0);
    return static_cast<int64_t>(seconds) - kSecondsFrom1904To1970;
}

std::u16string convertWStringToCFString(const std::wstring& iText) {
    std::u16string result;
    result.reserve(iText.size());
    for (wchar_t unit : iText) {
        const uint32_t c = static_cast<uint32_t>(unit);
        if (!isScalarValue(c)) detail::throwFileException(kErrorWideTo16, Path(), 0);
        if (c < 0x10000) {
            result.push_back(static_cast<char16_t>(c));
        } else {
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its lower
            // ten bits 0x200 give 0xDE00. The low half can be taken from c directly because
            // 0x10000 has no bits there.
            result.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return result;
}

std::wstring convertCFStringToWString(const std::u16string& iText) {
    std::wstring result;
    result.reserve(iText.size());
    for (size_t i = 0; i < iText.size(); ++i) {
        const uint32_t unit = iText[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            result.push_back(static_cast<wchar_t>(unit));
            continue;
        }
        // At the end of the text 0 stands in for the missing half and fails the range test below,
        // so a lone high surrogate throws just like a lone low one.
        const uint32_t low = i + 1 < iText.size() ? iText[i + 1] : 0;
        if (unit > 0xDBFF || low < 0xDC00 || low > 0xDFFF) detail::throwFileException(kError16ToWide, Path(), 0);
        result.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        // Steps over the low half; the loop itself steps over the high one.
        ++i;
    }
    return result;
}

//==== Exception ====

Exception::Exception(const std::string& iMessage, const Path& iPath, int iCode)
    : fMessage(iMessage), fCode(iCode), fPath(iPath), fDescription(iMessage) {
    if (!fPath.isEmpty()) {
        // The location's own bytes: UTF-8, like every line of the trace log.
        fDescription += " : " + detail::locationOf(fPath);
        // The root already ends in a slash and does not get a second one.
        if (fPath.getImpl()->fFolder && fDescription.back() != '/') fDescription += '/';
    }
    // A code of 0 means there is no system error to show. Otherwise the line reads like "Error
    // copying file or directory : /a/b [28]".
    if (fCode != 0) fDescription += " [" + std::to_string(fCode) + "]";
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return fDescription.c_str(); }

//==== Path ====

Path::Path() = default;

Path::Path(std::shared_ptr<const Impl> iImpl) : fImpl(std::move(iImpl)) {}

Path::Path(const std::wstring& iText) {
    if (iText.empty()) detail::throwFileException(kErrorStringToPath, Path(), 0);
    std::string location = toLocationText(iText);
    if (location.front() != '/') {
        // The error_code form keeps a failure from leaving as a filesystem_error, so callers see
        // only this namespace's exception.
        std::error_code error;
        const std::filesystem::path current = std::filesystem::current_path(error);
        if (error) detail::throwFileException(kErrorStringToPath, Path(), 0);
        // The current folder is joined in at construction, so a later change of it does not move
        // the path.
        location = joinLocation(current.string(), location);
    }
    // The flag is taken from iText because normalise has removed the final slash by then.
    fImpl = std::make_shared<const Impl>(normalise(location), textNamesFolder(iText));
}

// Copies share one constant record, so they are cheap and no copy can change another.
Path::Path(const Path& iOther) = default;
Path& Path::operator=(const Path& iOther) = default;
Path::~Path() = default;

std::wstring Path::getFullPath() const {
    const std::string& location = requireLocation(*this, kErrorPathToString);
    std::wstring text = toWide(location);
    if (fImpl->fFolder && text.back() != L'/') text.push_back(L'/');
    return text;
}

Path Path::getParent() const {
    const std::string& location = requireLocation(*this, kErrorParent);
    if (location == "/") detail::throwFileException(kErrorParent, *this, 0);
    return detail::pathFromLocation(detail::parentLocation(location), true);
}

Path Path::getRelative(const std::wstring& iName) const {
    const std::string& base = requireLocation(*this, kErrorStringToPath);
    // An empty name gives the same location, marked as a folder.
    if (iName.empty()) return detail::pathFromLocation(base, true);
    const std::string name = toLocationText(iName);
    // An absolute name replaces the base completely. Otherwise "/a/b" with "../c" is joined to
    // "/a/b/../c" and normalised to "/a/c".
    const std::string location = name.front() == '/' ? name : joinLocation(base, name);
    return detail::pathFromLocation(normalise(location), textNamesFolder(iName));
}

std::wstring Path::getNameWithExtension() const {
    return toWide(nameOf(requireLocation(*this, kErrorName)));
}

std::wstring Path::getExtension() const {
    const std::string& location = requireLocation(*this, kErrorName);
    if (location == "/") return std::wstring();
    return extensionOf(toWide(nameOf(location)));
}

int Path::compare(const Path& iOther) const {
    if (isEmpty()) return iOther.isEmpty() ? 0 : -1;
    if (iOther.isEmpty()) return 1;
    if (fImpl->fLocation == iOther.fImpl->fLocation && fImpl->fFolder == iOther.fImpl->fFolder) return 0;
    // A result of 0 means equal in sort order, not the same location: "/a/File1" and "/a/file01"
    // also give 0 here.
    return naturalCompare(toWide(fImpl->fLocation), toWide(iOther.fImpl->fLocation));
}

bool Path::exists() const { return !isEmpty() && existsAt(fImpl->fLocation); }

bool Path::isDirectory() const { return !isEmpty() && isFolderAt(fImpl->fLocation); }

// True for whatever exists and is not a folder, including devices and links whose target is gone.
bool Path::isFile() const { return exists() && !isDirectory(); }

PathInfo Path::getInfo() const {
    const std::string& location = requireLocation(*this, kErrorInfo);
    struct statx info;
    // Follows links, so the values are the target's. A link without a target fails with ENOENT,
    // which is reported as code 0, like a missing item.
    if (::statx(AT_FDCWD, location.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        const int status = errno;
        detail::throwFileException(kErrorInfo, *this, status == ENOENT || status == ENOTDIR ? 0 : status);
    }
    PathInfo result;
    result.isDirectory = S_ISDIR(info.stx_mode);
    // Not every file system records a creation time. The mask tells whether one was delivered; if
    // not, the modification time takes its place.
    const statx_timestamp& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    result.creationTime = toPathTime(born.tv_sec, born.tv_nsec);
    result.modificationTime = toPathTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    result.accessTime = toPathTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    result.attributes.invisible = nameOf(location).front() == '.';
    result.size = Int64(result.isDirectory ? int64_t(0) : static_cast<int64_t>(info.stx_size));
    return result;
}

void Path::listSubPaths(std::vector<Path>& oPaths, const PathListFilter& iFilter) const {
    const std::string& folder = requireLocation(*this, kErrorListing);
    if (!isFolderAt(folder)) detail::throwFileException(kErrorListing, *this, 0);
    std::vector<std::pair<std::string, unsigned char>> names;
    // The whole folder is read before oPaths is touched, so a failed listing adds nothing. Results
    // are appended behind existing entries in the order readdir gives them, unsorted.
    const int status = readNames(folder, names);
    if (status != 0) detail::throwFileException(kErrorListing, *this, status);
    for (const auto& [name, type] : names) {
        const std::string location = joinLocation(folder, name);
        bool isFolder = type == DT_DIR;
        // The type is asked for only when readdir did not deliver it. lstat keeps the answer the
        // same as DT_DIR would give: a link to a folder is listed as a non-folder.
        if (type == DT_UNKNOWN) {
            struct stat info;
            isFolder = ::lstat(location.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        // With both flags set nothing is listed.
        if (isFolder ? iFilter.filesOnly : iFilter.directoriesOnly) continue;
        if (iFilter.skipInvisible && name.front() == '.') continue;
        // Items carry no type codes here (0), so a non-zero filter type never matches.
        if (!iFilter.extension.empty()) {
            const std::wstring extension = extensionOf(toWide(name));
            // The filter's extension must come without a dot, as extensionOf returns it, and case
            // does not matter.
            if (extension.empty() || !equalNoCase(extension, iFilter.extension)) continue;
        }
        oPaths.push_back(detail::pathFromLocation(location, isFolder));
    }
}

void Path::create() const {
    const std::string& location = requireLocation(*this, kErrorCreatingFolder);
    // Creates one level only: a missing parent throws with code 0.
    if (location == "/" || !isFolderAt(detail::parentLocation(location))) {
        detail::throwFileException(kErrorCreatingFolder, *this, 0);
    }
    if (::mkdir(location.c_str(), 0777) != 0) {
        const int status = errno;
        // EEXIST comes for an item of any kind at that name, a file as well as a folder.
        detail::throwFileException(kErrorCreatingFolder, *this, status == EEXIST ? kDuplicateNameStatus : status);
    }
}

void Path::copy(const Path& iDestination) const {
    const std::string& from = requireLocation(*this, kErrorCopying);
    const std::string folder = destinationFolder(iDestination, kErrorCopying, *this);
    const std::string& to = detail::locationOf(iDestination);
    if (!existsAt(from)) detail::throwFileException(kErrorCopying, *this, 0);
    if (isInside(to, from)) detail::throwFileException(kErrorCopying, *this, EINVAL);  // would never end
    // The scratch copy lies in the destination's own folder so that the final rename stays within
    // one file system, and an existing destination remains untouched until the copy is complete.
    const std::string scratch = freeSiblingName(folder);
    if (scratch.empty()) detail::throwFileException(kErrorCopying, *this, kDuplicateNameStatus);
    int status = copyTree(from, scratch);
    if (status == 0) status = replaceItem(scratch, to);
    if (status != 0) {
        removeTree(scratch);
        detail::throwFileException(kErrorCopying, *this, status);
    }
}

void Path::moveRename(const Path& iDestination) const {
    const std::string& from = requireLocation(*this, kErrorMoving);
    const std::string folder = destinationFolder(iDestination, kErrorMoving, *this);
    const std::string& to = detail::locationOf(iDestination);
    if (!existsAt(from)) detail::throwFileException(kErrorMoving, *this, 0);
    // Stands behind the existence check, so moving a missing item onto itself still throws.
    if (from == to) return;
    int status = replaceItem(from, to);
    // rename reports this before anything has changed, so the source is still whole and can be
    // copied.
    if (status == EXDEV) {
        // Another file system: copy beside the destination, put it in place, then delete.
        const std::string scratch = freeSiblingName(folder);
        status = scratch.empty() ? kDuplicateNameStatus : copyTree(from, scratch);
        if (status == 0) status = replaceItem(scratch, to);
        if (status != 0) {
            if (!scratch.empty()) removeTree(scratch);
        } else {
            // The source goes only once the copy is in place. An exception from this step means
            // that the destination is complete but some of the source may remain.
            status = removeTree(from);
        }
    }
    if (status != 0) detail::throwFileException(kErrorMoving, *this, status);
}

void Path::erase() const {
    const std::string& location = requireLocation(*this, kErrorDeleting);
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) {
        const int status = errno;
        detail::throwFileException(kErrorDeleting, *this, status == ENOENT ? 0 : status);
    }
    // Only an empty folder can be deleted here; rmdir refuses a full one and its errno goes into
    // the exception. A link to a folder is unlinked and the folder stays.
    const int result = S_ISDIR(info.st_mode) ? ::rmdir(location.c_str()) : ::unlink(location.c_str());
    if (result != 0) {
        const int status = errno;
        detail::throwFileException(kErrorDeleting, *this, status);
    }
}

Path Path::createTempFile() const {
    const std::string& location = requireLocation(*this, kErrorTempFile);
    // The path may be a folder or an item in one; for "/a/b.wav" the temporary file goes into
    // "/a".
    const std::string folder = isFolderAt(location) ? location : detail::parentLocation(location);
    if (!isFolderAt(folder)) detail::throwFileException(kErrorTempFile, Path(), 0);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint32_t milliseconds = static_cast<uint32_t>(static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6 + 0.5);
    for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        uint32_t value = gTempNameCounter.fetch_add(1) ^ milliseconds;
        char name[9] = "tmp";
        for (int i = 0; i < 5; ++i, value >>= 4) name[3 + i] = "0123456789ABCDEF"[value & 15];
        const std::string candidate = joinLocation(folder, name);
        // O_EXCL tests the name and creates the file in one step, so two processes cannot both
        // receive it. The empty file stays on disk to hold the name, readable and writable by its
        // owner only.
        const int file = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file >= 0) {
            ::close(file);
            return detail::pathFromLocation(candidate, false);
        }
        // Only a taken name is worth another attempt; errors such as a full disk or a missing
        // right would repeat for each name.
        if (errno != EEXIST) {
            const int status = errno;
            detail::throwFileException(kErrorTempFile, Path(), status);
        }
    }
    detail::throwFileException(kErrorTempFile, Path(), kDuplicateNameStatus);
}

} // namespace PemFiles
