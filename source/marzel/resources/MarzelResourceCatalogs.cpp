/*
 * Opens resource trees in which disk folders, package files and packages nested in packages answer
 * to one catalog interface, and reads entries as streams. openResourceCatalog gives the top of a
 * tree; from there an entry index leads to a deeper catalog or to a stream. Objects handed out
 * carry a chain of parents, because the readers below them are tied together by plain references.
 * Inside the catalogs a failed open becomes null, which cTQResourceFileSpec::OpenFile and
 * openResourceCatalog turn back into an exception.
 */
#include "MarzelResourceCatalogs.h"

#include "LogUtils.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace {

constexpr const char* kCouldNotOpenFile = "Could not open file (";
constexpr const char* kCouldNotOpenCatalog = "Could not open catalog (";
constexpr const char* kTooLargeToReadWhole = "Resource too large to read whole";
constexpr const char* kBadEntryIndex = "Invalid catalog entry index";
// One unit less than the name buffer, because copyUnits writes its zero after the limit: 511 units
// of text and the zero fill all 512.
constexpr int kMaxEntryNameLength = kResourceEntryNameUnits - 1;

// At most iLimit units and a zero; nothing for a negative limit.
void copyUnits(const std::wstring& iText, int iLimit, unsigned int* oText) {
    // The buffer must hold iLimit + 1 units. With a limit of 511, a 600-unit name is cut to 511
    // units and the zero lands at index 511; a limit of 0 writes just the zero.
    if (iLimit < 0 || oText == nullptr) return;
    const size_t count = std::min(iText.size(), static_cast<size_t>(iLimit));
    for (size_t i = 0; i < count; ++i) oText[i] = static_cast<unsigned int>(iText[i]);
    oText[count] = 0;
}

// Reads up to the zero, so the array must be terminated; null gives an empty text.
std::wstring wideFromUnits(const unsigned int* iText) {
    std::wstring text;
    if (iText == nullptr) return text;
    for (const unsigned int* unit = iText; *unit != 0; ++unit) text.push_back(static_cast<wchar_t>(*unit));
    return text;
}

// The closing zero is part of the vector, so even an empty text gives a valid, terminated array to
// pass on.
std::vector<unsigned int> unitsFromWide(const std::wstring& iText) {
    std::vector<unsigned int> units(iText.begin(), iText.end());
    units.push_back(0);
    return units;
}

void splitPosition(int64_t iPosition, int* oHigh, unsigned int* oLow) {
    const PemFiles::Int64 halves(iPosition);
    if (oHigh) *oHigh = halves.high;
    if (oLow) *oLow = halves.low;
}

// Times outside the int range stick at the nearest limit instead of wrapping to an unrelated date.
int clampedCTime(const PemFiles::PathTime& iTime) {
    const int64_t seconds = iTime.convertToCTime();
    if (seconds > INT_MAX) return INT_MAX;
    if (seconds < INT_MIN) return INT_MIN;
    return static_cast<int>(seconds);
}

bool equalsNoCase(const std::wstring& iLeft, const wchar_t* iRight) {
    return CompareWideStringsNoCase(iLeft.c_str(), iRight) == 0;
}

// A plain file stream over a newly opened file, its parent holding the file.
std::unique_ptr<cTQBrelResourceFile> openPlainFile(const PemFiles::Path& iPath) {
    // The stream is given the file by reference, so the parent that owns the file travels with it
    // into the resource file.
    auto parent = std::make_shared<scTQResourceInputStreamFileParent>();
    parent->fFile = std::make_shared<PemFiles::ReadOnlyFile>(iPath, true);
    auto stream = std::make_shared<cBrelFileInputStream>(iPath, *parent->fFile);
    return std::make_unique<cTQBrelResourceFile>(parent, stream);
}

// Builds the chain from the bottom up: the open file, the stream over it, then the package reader
// over that stream. The base offset is 0 and the window list empty because this package is the
// file itself, not an entry of another one.
std::unique_ptr<iTQResourceCatalog> openPackageFile(const PemFiles::Path& iPath) {
    auto fileParent = std::make_shared<scTQResourceInputStreamFileParent>();
    fileParent->fFile = std::make_shared<PemFiles::ReadOnlyFile>(iPath, true);
    auto streamParent = std::make_shared<scTQResourceInputStreamStreamParent>();
    streamParent->fNext = fileParent;
    streamParent->fStream = std::make_shared<cBrelFileInputStream>(iPath, *fileParent->fFile);
    auto package = std::make_shared<cBrelCatalog>(*streamParent->fStream);
    return std::make_unique<cTQBrelResourceCatalog>(streamParent, 0, package,
                                                    cTQBrelPackageSite{fileParent->fFile, iPath, {}});
}

} // namespace

// Names that differ only in case compare as equal keys, which is what makes the map lookup in
// FindEntry ignore case.
bool cFileNameCompare::operator()(const std::wstring& iLeft, const std::wstring& iRight) const {
    return CompareWideStringsNoCase(iLeft, iRight) < 0;
}

// ---- folder catalog ----

cTQExternalResourceCatalog::cTQExternalResourceCatalog(const PemFiles::Path& iFolder) {
    // The names are collected in the order of fEntries, since indexEntries pairs the two by
    // position.
    iFolder.listSubPaths(fEntries);
    std::vector<std::wstring> names;
    names.reserve(fEntries.size());
    for (const PemFiles::Path& path : fEntries) names.push_back(path.getNameWithExtension());
    indexEntries(names);
}

cTQExternalResourceCatalog::cTQExternalResourceCatalog(std::vector<PemFiles::Path> iEntries,
                                                       const std::vector<std::wstring>& iNames)
    : fEntries(std::move(iEntries)) {
    indexEntries(iNames);
}

void cTQExternalResourceCatalog::indexEntries(const std::vector<std::wstring>& iNames) {
    // When two names are equal apart from case, the later index replaces the earlier one in the
    // map. An entry without a matching name can still be reached by index, but FindEntry does not
    // find it.
    for (size_t i = 0; i < fEntries.size() && i < iNames.size(); ++i) fNames[iNames[i]] = static_cast<int>(i);
    fIsCatalog.reserve(fEntries.size());
    // Pushed in entry order, so flag i belongs to fEntries[i]; IsCatalog relies on this.
    for (const PemFiles::Path& path : fEntries)
        fIsCatalog.push_back(equalsNoCase(path.getExtension(), L"brel") || path.isDirectory());
}

const PemFiles::Path& cTQExternalResourceCatalog::entry(int iEntry) const {
    // The check comes before the cast to size_t, which would turn -1 into a huge index.
    if (iEntry < 0 || iEntry >= static_cast<int>(fEntries.size())) MARZEL_THROW(xTQException(kBadEntryIndex));
    return fEntries[static_cast<size_t>(iEntry)];
}

void cTQExternalResourceCatalog::GetEntryName(int iEntry, unsigned int* oName) {
    copyUnits(entry(iEntry).getNameWithExtension(), kMaxEntryNameLength, oName);
}

int cTQExternalResourceCatalog::GetEntryTime(int iEntry) {
    return clampedCTime(entry(iEntry).getInfo().modificationTime);
}

void cTQExternalResourceCatalog::GetEntryLocation(int iEntry, int* oHigh, unsigned int* oLow, int iMaxPathLength,
                                                  unsigned int* oPath) {
    const PemFiles::Path& path = entry(iEntry);
    splitPosition(0, oHigh, oLow);
    copyUnits(path.getFullPath(), iMaxPathLength, oPath);
}

int cTQExternalResourceCatalog::FindEntry(const unsigned int* iName) {
    const auto found = fNames.find(wideFromUnits(iName));
    return found == fNames.end() ? -1 : found->second;
}

bool cTQExternalResourceCatalog::IsCatalog(int iEntry) {
    // Called just for its range check, which raises on a bad index; the vector access that follows
    // checks nothing.
    entry(iEntry);
    return fIsCatalog[static_cast<size_t>(iEntry)];
}

std::unique_ptr<iTQResourceCatalog> cTQExternalResourceCatalog::OpenCatalog(int iEntry) {
    try {
        const PemFiles::Path& path = entry(iEntry);
        // Tested before the package case, so a directory whose own name ends in ".brel" is still
        // opened as a folder.
        if (path.isDirectory()) return std::make_unique<cTQExternalResourceCatalog>(path);
        return openPackageFile(path);
    } catch (...) {
        return nullptr;  // the exception has traced itself
    }
}

std::unique_ptr<iTQResourceInputStream> cTQExternalResourceCatalog::OpenFile(int iEntry) {
    try {
        return openPlainFile(entry(iEntry));
    } catch (...) {
        return nullptr;
    }
}

// ---- package catalog ----

cTQBrelResourceCatalog::cTQBrelResourceCatalog(pTQResourceInputStreamParent iParent, int64_t iBaseOffset,
                                               std::shared_ptr<cBrelCatalog> iPackage, cTQBrelPackageSite iSite)
    : fParent(std::move(iParent)), fBaseOffset(iBaseOffset), fPackage(std::move(iPackage)), fSite(std::move(iSite)) {}

// Makes a new link that holds this catalog's package reader, with the catalog's own parents above
// it. Whatever is opened from here can therefore outlive the catalog object.
pTQResourceInputStreamParent cTQBrelResourceCatalog::childParent() const {
    auto parent = std::make_shared<scTQResourceInputStreamBrelCatalogParent>();
    parent->fNext = fParent;
    parent->fPackage = fPackage;
    return parent;
}

void cTQBrelResourceCatalog::GetEntryName(int iEntry, unsigned int* oName) {
    copyUnits(fPackage->GetEntryInfo(iEntry).name, kMaxEntryNameLength, oName);
}

int cTQBrelResourceCatalog::GetEntryTime(int iEntry) {
    return clampedCTime(fPackage->GetEntryInfo(iEntry).modificationTime);
}

void cTQBrelResourceCatalog::GetEntryLocation(int iEntry, int* oHigh, unsigned int* oLow, int, unsigned int*) {
    // The sum counts from the start of the package that holds this one: with a base offset of
    // 1000, an entry at 200 gives 1200. The path buffer is left untouched.
    splitPosition(fBaseOffset + fPackage->GetEntryInfo(iEntry).offset.value(), oHigh, oLow);
}

int cTQBrelResourceCatalog::FindEntry(const unsigned int* iName) {
    return fPackage->FindEntry(wideFromUnits(iName));
}

bool cTQBrelResourceCatalog::IsCatalog(int iEntry) {
    return fPackage->GetEntryInfo(iEntry).isNestedPackage();
}

std::unique_ptr<iTQResourceCatalog> cTQBrelResourceCatalog::OpenCatalog(int iEntry) {
    try {
        const cBrelEntryInfo info = fPackage->GetEntryInfo(iEntry);
        std::shared_ptr<cBrelCatalog> nested = fPackage->OpenCatalog(iEntry);
        // The site is copied and then extended, so this catalog's own window list stays as it was.
        // The added window is relative to this package, not to the file.
        cTQBrelPackageSite site = fSite;
        site.fWindows.emplace_back(info.offset.value(), info.size.value());
        return std::make_unique<cTQBrelResourceCatalog>(childParent(), info.offset.value(), std::move(nested),
                                                        std::move(site));
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<iTQResourceInputStream> cTQBrelResourceCatalog::OpenFile(int iEntry) {
    try {
        // The same windows as the package reader's, over a file stream of this entry's own.
        const cBrelEntryInfo info = fPackage->GetEntryInfo(iEntry);
        auto parent = std::make_shared<scTQResourceInputStreamStreamParent>();
        // The chain also leads up to the owner of the open file, which the new file stream below
        // uses by reference.
        parent->fNext = childParent();
        parent->fStream = std::make_shared<cBrelFileInputStream>(fSite.fPath, *fSite.fFile);
        auto windows = fSite.fWindows;
        // The entry's own window goes last, so the list has at least one element and the loop
        // leaves a window set. With an outer window (1000, 5000) and an entry at (200, 50), the
        // stream starts at file byte 1200 and covers 50 bytes.
        windows.emplace_back(info.offset.value(), info.size.value());
        std::shared_ptr<cBrelPartialInputStream> window;
        iBrelInputStream* base = parent->fStream.get();
        for (size_t i = 0; i < windows.size(); ++i) {
            window = std::make_shared<cBrelPartialInputStream>(*base, windows[i].first, windows[i].second);
            base = window.get();
            // An inner window refers to the one around it by reference, so the outer one needs a
            // holder in the parent chain. The last window needs none, as the final stream receives
            // its shared pointer.
            if (i + 1 < windows.size()) {
                auto holder = std::make_shared<scTQResourceInputStreamStreamParent>();
                holder->fNext = parent;
                holder->fStream = window;
                parent = holder;
            }
        }
        std::shared_ptr<iBrelInputStream> stream = std::make_shared<cBrelInternalFileInputStream>(window);
        return std::make_unique<cTQBrelResourceFile>(parent, std::move(stream));
    } catch (...) {
        return nullptr;
    }
}

// ---- stream ----

cTQBrelResourceFile::cTQBrelResourceFile(pTQResourceInputStreamParent iParent,
                                         std::shared_ptr<iBrelInputStream> iStream)
    : fParent(std::move(iParent)), fStream(std::move(iStream)) {}

int64_t cTQBrelResourceFile::GetFullSize() { return fStream->GetSize().value(); }

int cTQBrelResourceFile::GetSize() {
    const int64_t size = GetFullSize();
    return size >= 0 && size <= INT_MAX ? static_cast<int>(size) : 0;
}

void cTQBrelResourceFile::Seek(int iPosition) { fStream->Seek(PemFiles::Int64(static_cast<int64_t>(iPosition))); }

void cTQBrelResourceFile::Read(int iCount, unsigned char* oBuffer) { fStream->Read(iCount, oBuffer); }

void cTQBrelResourceFile::ReadRandom(int iPosition, int iCount, unsigned char* oBuffer) {
    fStream->ReadRandom(PemFiles::Int64(static_cast<int64_t>(iPosition)), iCount, oBuffer);
}

void cTQBrelResourceFile::GetLocation(int* oHigh, unsigned int* oLow, int iMaxPathLength, unsigned int* oPath) {
    splitPosition(fStream->GetAbsolutePosition().value(), oHigh, oLow);
    copyUnits(fStream->GetPhysicalFile().getFullPath(), iMaxPathLength, oPath);
}

// ---- specs and free functions ----

cTQResourceFileSpec::cTQResourceFileSpec(pTQResourceCatalog iCatalog, int iEntry)
    : fCatalog(std::move(iCatalog)), fEntry(iEntry) {}

std::unique_ptr<iTQResourceInputStream> cTQResourceFileSpec::OpenFile() const {
    std::unique_ptr<iTQResourceInputStream> stream;
    // A spec without a catalog leaves the stream null and fails below with an empty name in the
    // message.
    if (fCatalog) stream = fCatalog->OpenFile(fEntry);
    if (!stream) {
        const std::string name = fCatalog ? ConvertToUTF8(GetName()) : std::string();
        MARZEL_THROW(xTQException(kCouldNotOpenFile + name + ")"));
    }
    return stream;
}

std::wstring cTQResourceFileSpec::GetName() const {
    if (!fCatalog) return std::wstring();
    unsigned int name[kResourceEntryNameUnits];
    fCatalog->GetEntryName(fEntry, name);
    return wideFromUnits(name);
}

pTQResourceInputStream OpenFile(const std::wstring& iPath) {
    return openPlainFile(PemFiles::Path(iPath));
}

void ReadEntireResourceStream(iTQResourceInputStream* iStream, std::vector<unsigned char>& oData) {
    // The full size is asked for because GetSize answers 0 for content too large for an int, which
    // would pass here for an empty stream.
    const int64_t size = iStream->GetFullSize();
    if (size < 0 || size > INT_MAX) MARZEL_THROW(xTQException(kTooLargeToReadWhole));
    // Room for one byte more than the content lets a caller append a single byte, such as a
    // closing zero, without a reallocation.
    oData.reserve(static_cast<size_t>(size) + 1);
    oData.resize(static_cast<size_t>(size));
    if (size != 0) {
        // Starts from the beginning wherever the stream stood before; afterwards its position is
        // at the end.
        iStream->Seek(0);
        iStream->Read(static_cast<int>(size), oData.data());
    }
}

std::string ReadEntireResourceStreamAsString(iTQResourceInputStream* iStream) {
    const int64_t size = iStream->GetFullSize();
    if (size < 0 || size > INT_MAX) MARZEL_THROW(xTQException(kTooLargeToReadWhole));
    // The length comes from the stream, so zero bytes within the content are kept.
    std::string text(static_cast<size_t>(size), '\0');
    if (size != 0) {
        iStream->Seek(0);
        iStream->Read(static_cast<int>(size), reinterpret_cast<unsigned char*>(text.data()));
    }
    return text;
}

pTQResourceCatalog openResourceCatalog(iIOResourceInstance* iIO, const std::string& iDomain) {
    // A domain whose system folder cannot be had (no usable home) holds nothing, as one whose
    // folder is missing.
    if (!iIO->resourceExist(iDomain.c_str(), nullptr)) {
        if (gLogUtilsTraceVerbose) Tavik::trace("openResourceCatalogI: %s %p", iDomain.c_str(), nullptr);
        return nullptr;
    }
    const PemFiles::Path folder(iIO->getResourcePath(iDomain.c_str(), nullptr));
    // A temporary catalog with one entry, the domain's folder under the domain's name, so that the
    // folder is opened by the same OpenCatalog as any entry. The catalog returned lists its own
    // entries and does not depend on this local one.
    cTQExternalResourceCatalog top({folder}, {ConvertToWideStringFromUTF8(iDomain.c_str())});
    if (gLogUtilsTraceVerbose) Tavik::trace("openResourceCatalogI: %s %p", iDomain.c_str(), static_cast<void*>(&top));
    // The temporary array lives until the end of this full expression, long enough for the lookup.
    const int entry = top.FindEntry(unitsFromWide(ConvertToWideStringFromUTF8(iDomain.c_str())).data());
    if (gLogUtilsTraceVerbose) Tavik::trace("openResourceCatalog: %s %d", iDomain.c_str(), entry);
    std::unique_ptr<iTQResourceCatalog> catalog = entry < 0 ? nullptr : top.OpenCatalog(entry);
    // Null is returned just for a domain that does not exist; one that exists but cannot be opened
    // raises here.
    if (!catalog) MARZEL_THROW(xTQException(kCouldNotOpenCatalog + iDomain + ")"));
    return catalog;
}
