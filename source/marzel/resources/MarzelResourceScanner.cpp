/*
 * Walks the catalogs of a domain, folders and package files alike, into one flat list keyed by
 * folder and name, then offers each entry to the registered actions. Actions are registered with
 * addScanAction() before doScan() runs. doScan() takes the list from a cache shared by all
 * scanners, or has buildFileList() make it with a cWalk. The walk is bounded by depth, by package
 * nesting and by entry budgets, and it does not follow a link back into a folder it is inside of.
 */
#include "MarzelResourceScanner.h"

#include "LogUtils.h"
#include "MarzelResources.h"
#include "PemThreads.h"
#include "StringUtils.h"

#include <algorithm>

#include <sys/stat.h>

namespace {

// The domain's top is depth 0, so catalogs down to depth 9 have their contents listed. One at
// depth 10 still gets its own folder entry, but nothing inside it.
constexpr int kMaxScanDepth = 9;

using pFileScanList = std::shared_ptr<const cFileScanList>;

// Guarded by the mutex below. The lists are const and shared, so a scan can go on reading its list
// after a reset or a rescan has dropped it from the map.
std::map<std::string, pFileScanList> gCachedFileScanLists;
PemThreads::Mutex gCachedFileScanListsMutex;

// A folder's identity on disk, to notice a link back to one of its ancestors.
struct cFolderIdentity {
    // An inode number is unique only within one device, so both are compared.
    dev_t fDevice;
    ino_t fInode;
    bool operator==(const cFolderIdentity& iOther) const {
        return fDevice == iOther.fDevice && fInode == iOther.fInode;
    }
};

bool folderIdentity(const std::wstring& iPath, cFolderIdentity& oIdentity) {
    struct stat info;
    // stat follows links, so a link to a folder yields the identity of its target; that is what
    // makes a loop recognisable.
    if (::stat(ConvertToUTF8(iPath).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    oIdentity = {info.st_dev, info.st_ino};
    return true;
}

// The folder on disk that a folder catalog's entry stands for; false for anything else.
bool entryFolderIdentity(iTQResourceCatalog& iCatalog, int iEntry, cFolderIdentity& oIdentity) {
    if (dynamic_cast<cTQExternalResourceCatalog*>(&iCatalog) == nullptr) return false;
    // One unit longer than the length passed on, and zeroed, so that a path filling that length
    // still ends in a zero for the loop below.
    std::vector<unsigned int> path(4097, 0);
    int high = 0;
    unsigned int low = 0;
    iCatalog.GetEntryLocation(iEntry, &high, &low, static_cast<int>(path.size()) - 1, path.data());
    std::wstring text;
    for (const unsigned int* unit = path.data(); *unit != 0; ++unit) text.push_back(static_cast<wchar_t>(*unit));
    return folderIdentity(text, oIdentity);
}

std::wstring entryName(iTQResourceCatalog& iCatalog, int iEntry) {
    unsigned int name[kResourceEntryNameUnits];
    iCatalog.GetEntryName(iEntry, name);
    std::wstring text;
    for (const unsigned int* unit = name; *unit != 0; ++unit) text.push_back(static_cast<wchar_t>(*unit));
    return text;
}

bool startsWith(const std::wstring& iText, const wchar_t* iPrefix) { return iText.rfind(iPrefix, 0) == 0; }

bool hasBrelExtension(const std::string& iName) {
    const size_t point = iName.rfind('.');
    return point != std::string::npos && CompareByteStringsNoCase(iName.substr(point + 1), "brel") == 0;
}

bool isPackage(iTQResourceCatalog& iCatalog) { return dynamic_cast<cTQBrelResourceCatalog*>(&iCatalog) != nullptr; }

// The state of a single walk. fDomain and fList are references and must outlive it. fAncestors is
// a stack of the folders between the top and the current catalog, not a record of all folders
// visited.
struct cWalk {
    const std::string& fDomain;
    bool fSkipInstallData;
    cFileScanList& fList;
    std::vector<cFolderIdentity> fAncestors;
    // Entries listed and catalogs opened, by the whole walk and within the package file
    // being walked (none: the walk is in folders).
    int fEntries = 0;
    bool fStopped = false;
    std::string fPackage;
    int fPackageEntries = 0;
    bool fPackageStopped = false;
    int fTooDeep = 0;
    std::string fFirstTooDeep;

    bool stopped() const { return fStopped || fPackageStopped; }

    // Takes up to iCount from the budgets; what does not fit is left out and ends the walk of
    // the package file, or the whole walk.
    int take(int iCount, const std::string& iFolder) {
        // With room for 10 entries in the walk and 4 in the package, a request for 7 returns 4 and
        // stops only the package. When both have equal room, the whole walk stops. A request that
        // fits exactly stops nothing; the next one then gets 0. Outside a package both rooms are
        // the same, so only the walk can stop.
        const int walkRoom = kMaxScanEntries - fEntries;
        const int packageRoom = fPackage.empty() ? walkRoom : kMaxScanPackageEntries - fPackageEntries;
        if (iCount > std::min(walkRoom, packageRoom)) {
            iCount = std::min(walkRoom, packageRoom);
            if (walkRoom <= packageRoom) {
                fStopped = true;
                Tavik::trace("Scanning %s: stopped after %d entries, in %s", fDomain.c_str(), kMaxScanEntries,
                             iFolder.c_str());
            } else {
                fPackageStopped = true;
                Tavik::trace("Scanning %s: stopped walking %s after %d entries, in %s", fDomain.c_str(),
                             fPackage.c_str(), kMaxScanPackageEntries, iFolder.c_str());
            }
        }
        fEntries += iCount;
        fPackageEntries += iCount;
        return iCount;
    }

    void traceSkips() const {
        if (fTooDeep > 0)
            Tavik::trace("Scanning %s: skipped %d catalogs of packages nested more than %d deep, first %s",
                         fDomain.c_str(), fTooDeep, kMaxScanPackageNesting, fFirstTooDeep.c_str());
    }

    // The walk of a package file found in a folder, with a budget of its own.
    void scanPackageFile(const std::wstring& iFolder, const pTQResourceCatalog& iCatalog, int iDepth) {
        // Called only when no package is being walked yet; packages nested inside this one draw on
        // the same budget.
        fPackage = ConvertToUTF8(iFolder);
        fPackageEntries = 0;
        fPackageStopped = false;
        scanRecursive(iFolder, iCatalog, iDepth, 1);
        // Clearing both lets the surrounding folders continue after a package that ran out of its
        // budget.
        fPackage.clear();
        fPackageStopped = false;
    }

    // iNesting: how many packages hold iCatalog, itself included.
    void scanRecursive(const std::wstring& iFolder, const pTQResourceCatalog& iCatalog, int iDepth, int iNesting) {
        if (gLogUtilsTraceVerbose) Tavik::trace("Scanning for resources in %ls", iFolder.c_str());
        if (iDepth > kMaxScanDepth || stopped()) return;
        const std::string folder = ConvertToUTF8(iFolder);
        // The entries are paid for before they are read. A negative count is treated as 0, and a
        // cut count shortens the listing and, by the stop it sets, prevents any descent from here.
        const int count = take(std::max(iCatalog->GetEntryCount(), 0), folder);
        if (count <= 0) return;
        const bool inPackage = isPackage(*iCatalog);
        for (int i = 0; i < count; ++i) {
            const std::string name = ConvertToUTF8(entryName(*iCatalog, i));
            // Other sub-catalogs appear only as folder entries, made further down. A ".brel" is
            // also a file, so "a.brel" in "fx/" is listed here under its name and, once opened,
            // again as the folder "fx/a.brel/".
            if (iCatalog->IsCatalog(i) && !hasBrelExtension(name)) continue;
            fList[{folder, name}] = cFileData{cTQResourceFileSpec(iCatalog, i)};
        }
        // A second pass, so that this catalog's own files are all listed before its sub-catalogs
        // use up the budget.
        for (int i = 0; i < count && !stopped(); ++i) {
            if (!iCatalog->IsCatalog(i)) continue;
            const std::wstring name = entryName(*iCatalog, i);
            if (inPackage && iNesting >= kMaxScanPackageNesting) {
                // Every sub-catalog of a package is a package again; not even opened.
                if (fTooDeep++ == 0) fFirstTooDeep = ConvertToUTF8(iFolder + name + L"/");
                continue;
            }
            // Opening costs one entry as well, charged even if the catalog then fails to open or
            // is ignored. Otherwise a tree of empty folders would be nearly free.
            if (take(1, folder) == 0) break;
            cFolderIdentity identity{};
            const bool isFolder = entryFolderIdentity(*iCatalog, i, identity);
            // Only ancestors are compared: two links side by side to the same folder are both
            // walked, as that ends.
            if (isFolder && std::find(fAncestors.begin(), fAncestors.end(), identity) != fAncestors.end()) {
                // A link back to a folder above: walking it would never end.
                if (gLogUtilsTraceVerbose) Tavik::trace("Ignoring catalog %ls", name.c_str());
                continue;
            }
            pTQResourceCatalog child(iCatalog->OpenCatalog(i));
            if (!child) {
                if (gLogUtilsTraceVerbose) Tavik::trace("Warning: could not open catalog %ls", name.c_str());
                continue;
            }
            // These are prefixes, so "IGNORE_old" is left out as well, with everything below it.
            // Plain files with such names are not affected, as only sub-catalogs get here.
            if (startsWith(name, L".svn") || startsWith(name, L"IGNORE") ||
                (fSkipInstallData && startsWith(name, L"installData"))) {
                if (gLogUtilsTraceVerbose) Tavik::trace("Ignoring catalog %ls", name.c_str());
                continue;
            }
            const std::wstring childFolder = iFolder + name + L"/";
            // An empty name marks the folder itself. It is entered before the descent, so empty
            // folders are in the list too.
            fList[{ConvertToUTF8(childFolder), std::string()}] = cFileData{cTQResourceFileSpec(iCatalog, i)};
            // Must be popped after the descent under the same condition, or later siblings would
            // be compared with a folder that is not above them.
            if (isFolder) fAncestors.push_back(identity);
            // A plain folder keeps the nesting count, the first package starts a budget of its
            // own, and a package within a package goes one level deeper.
            if (!isPackage(*child))
                scanRecursive(childFolder, child, iDepth + 1, iNesting);
            else if (iNesting == 0)
                scanPackageFile(childFolder, child, iDepth + 1);
            else
                scanRecursive(childFolder, child, iDepth + 1, iNesting + 1);
            if (isFolder) fAncestors.pop_back();
        }
    }
};

pFileScanList buildFileList(iIOResourceInstance* iIO, const std::string& iDomain, bool iSkipInstallData,
                            bool& oDomainExists) {
    auto list = std::make_shared<cFileScanList>();
    pTQResourceCatalog top = openResourceCatalog(iIO, iDomain);
    oDomainExists = top != nullptr;
    // A domain that cannot be opened gives an empty list; oDomainExists lets the caller tell it
    // from one that has no files.
    if (!top) return list;
    cWalk walk{iDomain, iSkipInstallData, *list, {}};
    cFolderIdentity identity{};
    // The top folder is the first ancestor, so that a link back to the domain's root is noticed
    // too.
    if (folderIdentity(iIO->getResourcePath(iDomain.c_str(), nullptr), identity)) walk.fAncestors.push_back(identity);
    if (isPackage(*top))
        walk.scanPackageFile(std::wstring(), top, 0);  // the domain is itself a package file
    else
        walk.scanRecursive(std::wstring(), top, 0, 0);
    walk.traceSkips();
    return list;
}

bool matchesExtension(const std::string& iName, const std::string& iExtension) {
    // An action without an extension also receives the folder entries. Their empty name has no
    // dot, so any other extension excludes them.
    if (iExtension.empty()) return true;
    const size_t point = iName.rfind('.');
    return point != std::string::npos && CompareByteStringsNoCase(iName.c_str() + point + 1, iExtension.c_str()) == 0;
}

} // namespace

pScanForResources createScanForResources() { return std::make_shared<cScanForResources>(); }

void resetFileScanCache() {
    PemThreads::MutexLock lock(gCachedFileScanListsMutex);
    gCachedFileScanLists.clear();
}

// The action is kept as a plain pointer and must stay alive until the last doScan(). Each
// extension becomes a registration of its own: "wav;;brel" makes three, and a ".wav" file then
// reaches the action twice, through "wav" and through the empty part.
void cScanForResources::addScanAction(iScanForResourcesAction* iAction, const char* iExtensions) {
    if (iExtensions == nullptr || *iExtensions == 0) {
        fActions.push_back({iAction, std::string()});
        return;
    }
    const std::string list(iExtensions);
    size_t start = 0;
    while (start < list.size()) {
        // An empty part between two separators means every file; a ";" at the end adds nothing.
        const size_t end = std::min(list.find(';', start), list.size());
        fActions.push_back({iAction, list.substr(start, end - start)});
        start = end + 1;
    }
}

void cScanForResources::doScan(iIOResourceInstance* iIO, const char* iDomain, bool iSkipInstallData,
                               bool iForceRescan, bool iDontCache) {
    const std::string domain = iDomain ? iDomain : "";
    if (gLogUtilsTraceVerbose) Tavik::trace("Scanning %s", domain.c_str());
    pFileScanList list;
    {
        // Held while the list is built, so a second thread asking for the same domain waits and
        // then finds the result instead of walking the disk again.
        PemThreads::MutexLock lock(gCachedFileScanListsMutex);
        const auto cached = gCachedFileScanLists.find(domain);
        if (cached != gCachedFileScanLists.end()) {
            // Dropping the entry leaves list null, which leads into the rebuild below. If
            // iDontCache is set as well, the domain is then no longer cached.
            if (iForceRescan)
                gCachedFileScanLists.erase(cached);
            else
                list = cached->second;
        }
        if (!list) {
            if (gLogUtilsTraceVerbose) Tavik::trace("Refreshing scan cache");
            bool exists = false;
            list = buildFileList(iIO, domain, iSkipInstallData, exists);
            // A missing domain is not remembered, so a later scan finds it once it exists.
            // iDontCache only prevents storing; a list already cached is still used.
            if (exists && !iDontCache) gCachedFileScanLists[domain] = list;
        }
    }
    // Runs outside the lock, so an action may take its time, start another scan or reset the
    // cache. Registrations are served one after the other, each over the whole list.
    for (const cActionData& registration : fActions) {
        for (const auto& [key, data] : *list) {
            if (matchesExtension(key.second, registration.fExtension))
                registration.fAction->forEach(key.first, key.second, data.fSpec);
        }
    }
}

void cFileScanner::forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec&) {
    if (iName.empty()) return;
    // Names are appended and earlier contents stay. A folder is empty or ends in "/", so "fx/" and
    // "a.wav" join to "fx/a.wav".
    fNames->push_back(fNamesOnly ? iName : iFolder + iName);
}
