// The heavier file operations of the resource file system: loading a file whole, saving
// one safely (a temporary file beside the target, swapped in on commit), copies, moves,
// recursive deletion, zip extraction and folders. Symbolic links are never descended into
// by the recursive operations, so a link inside a tree cannot lead them outside it.
#include "MarzelResourcesInternal.h"

#include "LogUtils.h"
#include "PemFiles.h"
#include "StringUtils.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kFileTooLarge = "file too large";
constexpr const char* kNegativeCount = "negative byte count";
constexpr const char* kCreateInMountRoot = "createDirPath: create dir in ";
constexpr const char* kCollision = "createDirPath: A file exists which collides with the desired path: ";
constexpr const char* kCollisionAdvice = ". Please rename or remove this file and retry.";
constexpr const char* kSourceMissing = "copyRecursive() iSrcPath is not there : ";
constexpr const char* kMismatch = "copyRecursive() mismatching file vs dirs? ";
constexpr const char* kDestinationInsideSource = "copyRecursive() destination inside source : ";

// A loaded file and its terminating zero must fit the 32-bit counts of the file layer.
constexpr int64_t kMaxLoadBytes = INT32_MAX - 1;

bool verbose() { return gLogUtilsTraceVerbose; }

std::string utf8(const std::wstring& iText) { return ConvertToUTF8(iText); }

// The path's location without a folder's trailing "/", so that lstat sees a link itself.
std::string locationOf(const PemFiles::Path& iPath) {
    std::string location = utf8(iPath.getFullPath());
    if (location.size() > 1 && location.back() == '/') location.pop_back();
    return location;
}

enum class eEntryKind { kMissing, kFolder, kOther };

// What is at the path, links not followed: a link to a folder is kOther.
eEntryKind entryKindOf(const PemFiles::Path& iPath) {
    struct stat info {};
    if (::lstat(locationOf(iPath).c_str(), &info) != 0) return eEntryKind::kMissing;
    return S_ISDIR(info.st_mode) ? eEntryKind::kFolder : eEntryKind::kOther;
}

std::vector<std::string> componentsOf(const std::string& iLocation) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < iLocation.size()) {
        const size_t slash = iLocation.find('/', start);
        const size_t end = slash == std::string::npos ? iLocation.size() : slash;
        if (end > start) parts.push_back(iLocation.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

struct cMountRoot {
    const char* fText;  // as named in the error text
    std::vector<std::string> fParts;  // "*" stands for any one name
};

// Folders under which volumes appear. A folder is never made directly in one of them (nor
// the root itself), as that would put data on the system disk in place of a volume that
// is not mounted. Names compare without regard to case.
const std::vector<cMountRoot>& mountRoots() {
    static const std::vector<cMountRoot> kRoots = {
        {"/Volumes/", {"Volumes"}},
        {"/media/", {"media"}},
        {"/mnt/", {"mnt"}},
        {"/run/media/", {"run", "media", "*"}},
    };
    return kRoots;
}

// The mount root that creating iFolder (whose parent exists) would write into, or null.
const char* mountRootTouchedBy(const PemFiles::Path& iFolder) {
    const std::vector<std::string> parts = componentsOf(locationOf(iFolder));
    for (const auto& root : mountRoots()) {
        if (parts.size() > root.fParts.size() + 1) continue;
        bool matches = true;
        for (size_t i = 0; i < parts.size() && i < root.fParts.size() && matches; ++i)
            matches = root.fParts[i] == "*" || CompareByteStringsNoCase(parts[i], root.fParts[i]) == 0;
        if (matches) return root.fText;
    }
    return nullptr;
}

bool isInsideFolder(const std::string& iItem, const std::string& iFolder) {
    return iItem.size() > iFolder.size() && iItem.compare(0, iFolder.size(), iFolder) == 0 &&
           (iFolder == "/" || iItem[iFolder.size()] == '/');
}

juce::File juceFileOf(const std::wstring& iPath) {
    const std::string location = locationOf(PemFiles::Path(iPath));  // absolute, normalised
    return juce::File(juce::String(juce::CharPointer_UTF8(location.c_str())));
}

std::string wrapped(const char* iOperation, const std::exception& iCause, const char* iDomain, const char* iResourceSpec) {
    return std::string(iOperation) + "() exception: " + iCause.what() + " | resource: " +
           resourceAsString(iDomain, iResourceSpec);
}

std::string wrappedUnknown(const char* iOperation, const char* iDomain, const char* iResourceSpec) {
    return std::string(iOperation) + "() unknown exception: resource: " + resourceAsString(iDomain, iResourceSpec);
}

std::string bothEnds(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                     const char* iDestinationResourceSpec) {
    return "source: " + resourceAsString(iSourceDomain, iSourceResourceSpec) +
           " | destination: " + resourceAsString(iDestinationDomain, iDestinationResourceSpec);
}

} // namespace

//==== loading and saving ====

void cIOResourceInstance::loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& oContent) {
    Tavik::cScopeTrace scope(verbose());
    scope("virtual void cIOResourceInstance::loadTextFile(const char *, const char *, std::vector<char> &)");
    try {
        const PemFiles::Path path(getResourcePath(iDomain, iResourceSpec));
        PemFiles::ReadOnlyFile file(path, false);
        const int64_t size = file.getSize().value();
        if (size < 0 || size > kMaxLoadBytes) MARZEL_THROW(std::runtime_error(kFileTooLarge));
        const auto count = static_cast<size_t>(size);
        oContent.resize(count + 1);
        const int got = file.tryToRead(PemFiles::Int64(int64_t(0)), static_cast<int>(count),
                                       reinterpret_cast<uint8_t*>(oContent.data()));
        if (static_cast<size_t>(got) < count) oContent.resize(static_cast<size_t>(got) + 1);  // it shrank meanwhile
        oContent.back() = 0;
    } catch (const std::exception& e) {
        MARZEL_THROW(std::runtime_error(wrapped("loadTextFile", e, iDomain, iResourceSpec)));
    } catch (...) {
        MARZEL_THROW(std::runtime_error(wrappedUnknown("loadTextFile", iDomain, iResourceSpec)));
    }
}

void cIOResourceInstance::saveFile(const char* iDomain, const char* iResourceSpec, const char* iData, int iCount,
                                   bool iAppend) {
    Tavik::cScopeTrace scope(verbose());
    scope("virtual void cIOResourceInstance::saveFile(const char *, const char *, const char *, int, bool)");
    try {
        if (iCount < 0) MARZEL_THROW(std::runtime_error(kNegativeCount));
        const PemFiles::Path path(getResourcePath(iDomain, iResourceSpec));
        const auto* data = reinterpret_cast<const uint8_t*>(iData);
        if (iAppend && path.exists()) {
            // In place, behind the last byte: no folder made, no temporary file.
            const PemFiles::Int64 end = path.getInfo().size;
            PemFiles::ReadWriteFile file(path, true, true);
            file.write(end, iCount, data);
        } else {
            createDirPath(path.getParent());
            PemFiles::ExchangingFile file(path, PemFiles::PathAttributes());
            file.write(PemFiles::Int64(int64_t(0)), iCount, data);
            file.commit();  // uncommitted, the destructor removes the temporary file
        }
    } catch (const std::exception& e) {
        MARZEL_THROW(std::runtime_error(wrapped("saveFile", e, iDomain, iResourceSpec)));
    } catch (...) {
        MARZEL_THROW(std::runtime_error(wrappedUnknown("saveFile", iDomain, iResourceSpec)));
    }
}

//==== folders ====

void cIOResourceInstance::createDirPath(const PemFiles::Path& iTarget) {
    PemFiles::Path folder = iTarget;
    while (!folder.exists()) {
        while (!folder.getParent().exists()) folder = folder.getParent();
        // folder is now the topmost missing one; its parent exists.
        if (const char* root = mountRootTouchedBy(folder))
            MARZEL_THROW(std::runtime_error(std::string(kCreateInMountRoot) + root));
        const std::string parent = utf8(folder.getParent().getFullPath());
        if (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) {
            const PemFiles::Path candidate(ConvertToWideStringFromUTF8(parent.substr(0, parent.size() - 1).c_str()));
            const std::string candidateText = utf8(candidate.getFullPath());
            if (verbose()) Tavik::trace("createDirPath test file: %s", candidateText.c_str());
            if (candidate.isFile()) MARZEL_THROW(std::runtime_error(kCollision + candidateText + kCollisionAdvice));
        }
        folder.create();
        if (verbose()) Tavik::trace("createDirPath: created dir: %s", utf8(folder.getFullPath()).c_str());
        folder = iTarget;
    }
}

void cIOResourceInstance::createFolder(const char* iDomain, const char* iResourceSpec, bool iIsFile) {
    Tavik::cScopeTrace scope(verbose());
    scope("virtual void cIOResourceInstance::createFolder(const char *, const char *, bool)");
    try {
        const PemFiles::Path path(getResourcePath(iDomain, iResourceSpec));
        createDirPath(iIsFile ? path.getParent() : path);
    } catch (const std::exception& e) {
        MARZEL_THROW(std::runtime_error(wrapped("createFolder", e, iDomain, iResourceSpec)));
    } catch (...) {
        MARZEL_THROW(std::runtime_error(wrappedUnknown("createFolder", iDomain, iResourceSpec)));
    }
}

bool cIOResourceInstance::isFolderEmpty(const char* iDomain, const char* iResourceSpec) {
    Tavik::cScopeTrace scope(verbose());
    scope("virtual bool cIOResourceInstance::isFolderEmpty(const char *, const char *)");
    try {
        const PemFiles::Path path(getResourcePath(iDomain, iResourceSpec));
        std::vector<PemFiles::Path> entries;
        path.listSubPaths(entries);  // every entry counts, dot files too
        return entries.empty();
    } catch (const std::exception& e) {
        MARZEL_THROW(std::runtime_error(wrapped("isFolderEmpty", e, iDomain, iResourceSpec)));
    } catch (...) {
        MARZEL_THROW(std::runtime_error(wrappedUnknown("isFolderEmpty", iDomain, iResourceSpec)));
    }
}

//==== trees ====

void cIOResourceInstance::eraseRecursive(PemFiles::Path& iPath) {
    const eEntryKind kind = entryKindOf(iPath);
    if (kind == eEntryKind::kMissing) return;
    if (kind == eEntryKind::kFolder) {
        std::vector<PemFiles::Path> entries;
        iPath.listSubPaths(entries);
        for (auto& entry : entries) eraseRecursive(entry);
    }
    iPath.erase();  // a link goes itself; what it points to stays
}

void cIOResourceInstance::copyRecursive(PemFiles::Path& iSrcPath, PemFiles::Path& iDstPath) {
    const eEntryKind source = entryKindOf(iSrcPath);
    if (source == eEntryKind::kMissing) MARZEL_THROW(std::runtime_error(kSourceMissing + utf8(iSrcPath.getFullPath())));
    const eEntryKind destination = entryKindOf(iDstPath);
    if (source == eEntryKind::kFolder || destination == eEntryKind::kFolder) {
        // A folder merges only into a real folder: never into a file, never through a link.
        if (source != eEntryKind::kFolder || destination == eEntryKind::kOther)
            MARZEL_THROW(std::runtime_error(kMismatch + utf8(iSrcPath.getFullPath()) + "  " + utf8(iDstPath.getFullPath())));
        // A merge into the source's own tree would copy its own output for ever.
        if (isInsideFolder(locationOf(iDstPath), locationOf(iSrcPath)))
            MARZEL_THROW(std::runtime_error(kDestinationInsideSource + utf8(iDstPath.getFullPath())));
        createDirPath(iDstPath);
        std::vector<PemFiles::Path> entries;
        iSrcPath.listSubPaths(entries);
        for (auto& entry : entries) {
            PemFiles::Path target = iDstPath.getRelative(entry.getNameWithExtension());
            copyRecursive(entry, target);
        }
        return;
    }
    if (destination != eEntryKind::kMissing) {
        iDstPath.erase();
    } else {
        createDirPath(iDstPath.getParent());
    }
    iSrcPath.copy(iDstPath);  // a link is copied as a link
}

//==== copies, moves and extraction ====

void cIOResourceInstance::copyFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                   const char* iDestinationDomain, const char* iDestinationResourceSpec, bool iRecursive) {
    // Resolution errors reach the caller as they are.
    PemFiles::Path source(getResourcePath(iSourceDomain, iSourceResourceSpec));
    PemFiles::Path destination(getResourcePath(iDestinationDomain, iDestinationResourceSpec));
    std::string error;
    try {
        createDirPath(destination.getParent());
        source.copy(destination);
        return;
    } catch (const std::exception& e) {
        error = std::string("copyFile() exception: ") + e.what() + " | ";
    } catch (...) {
        error = "copyFile() unknown exception: ";
    }
    if (iRecursive) {
        try {
            copyRecursive(source, destination);
            return;
        } catch (const std::exception& e) {
            error = std::string("copyFile() copyRecursive: exception: ") + e.what() + " | ";
        } catch (...) {
            error = "copyFile() copyRecursive: unknown exception: ";
        }
    }
    MARZEL_THROW(std::runtime_error(
        error + bothEnds(iSourceDomain, iSourceResourceSpec, iDestinationDomain, iDestinationResourceSpec)));
}

bool cIOResourceInstance::moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                         const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                         bool iNoThrow) {
    std::string error;
    try {
        PemFiles::Path source(getResourcePath(iSourceDomain, iSourceResourceSpec));
        if (iDestinationDomain == nullptr && iDestinationResourceSpec == nullptr) {
            eraseRecursive(source);
        } else {
            const PemFiles::Path destination(getResourcePath(iDestinationDomain, iDestinationResourceSpec));
            createDirPath(destination.getParent());
            source.moveRename(destination);
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("moveRenameFile() exception: ") + e.what() + " | ";
    } catch (...) {
        error = "moveRenameFile() unknown exception: ";
    }
    if (iNoThrow) {
        if (verbose()) Tavik::trace("moveRenameFile() noThrow error: %s", error.c_str());
        return false;
    }
    MARZEL_THROW(std::runtime_error(
        error + bothEnds(iSourceDomain, iSourceResourceSpec, iDestinationDomain, iDestinationResourceSpec)));
}

void cIOResourceInstance::extractFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                      const char* iDestinationDomain, const char* iDestinationResourceSpec) {
    // JUCE refuses entries that would land outside the folder, or pass through a link.
    juce::ZipFile zip(juceFileOf(getResourcePath(iSourceDomain, iSourceResourceSpec)));
    const juce::File folder = juceFileOf(getResourcePath(iDestinationDomain, iDestinationResourceSpec));
    juce::Result result = folder.createDirectory();
    if (result.wasOk()) result = zip.uncompressTo(folder, true);
    if (result.failed()) {
        MARZEL_THROW(std::runtime_error("extractFile() failed: " + fromJuceS(result.getErrorMessage()) + " | " +
                                        bothEnds(iSourceDomain, iSourceResourceSpec, iDestinationDomain,
                                                 iDestinationResourceSpec)));
    }
}
