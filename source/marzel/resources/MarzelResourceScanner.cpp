#include "MarzelResourceScanner.h"

#include "LogUtils.h"
#include "MarzelResources.h"
#include "PemThreads.h"
#include "StringUtils.h"

#include <algorithm>

#include <sys/stat.h>

namespace {

constexpr int kMaxScanDepth = 9;

using pFileScanList = std::shared_ptr<const cFileScanList>;

std::map<std::string, pFileScanList> gCachedFileScanLists;
PemThreads::Mutex gCachedFileScanListsMutex;

// A folder's identity on disk, to notice a link back to one of its ancestors.
struct cFolderIdentity {
    dev_t fDevice;
    ino_t fInode;
    bool operator==(const cFolderIdentity& iOther) const {
        return fDevice == iOther.fDevice && fInode == iOther.fInode;
    }
};

bool folderIdentity(const std::wstring& iPath, cFolderIdentity& oIdentity) {
    struct stat info;
    if (::stat(ConvertToUTF8(iPath).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    oIdentity = {info.st_dev, info.st_ino};
    return true;
}

// The folder on disk that a folder catalog's entry stands for; false for anything else.
bool entryFolderIdentity(iTQResourceCatalog& iCatalog, int iEntry, cFolderIdentity& oIdentity) {
    if (dynamic_cast<cTQExternalResourceCatalog*>(&iCatalog) == nullptr) return false;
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

struct cWalk {
    bool fSkipInstallData;
    cFileScanList& fList;
    std::vector<cFolderIdentity> fAncestors;

    void scanRecursive(const std::wstring& iFolder, const pTQResourceCatalog& iCatalog, int iDepth) {
        if (gLogUtilsTraceVerbose) Tavik::trace("Scanning for resources in %ls", iFolder.c_str());
        if (iDepth > kMaxScanDepth) return;
        const int count = iCatalog->GetEntryCount();
        if (count <= 0) return;
        const std::string folder = ConvertToUTF8(iFolder);
        for (int i = 0; i < count; ++i) {
            const std::string name = ConvertToUTF8(entryName(*iCatalog, i));
            if (iCatalog->IsCatalog(i) && !hasBrelExtension(name)) continue;
            fList[{folder, name}] = cFileData{cTQResourceFileSpec(iCatalog, i)};
        }
        for (int i = 0; i < count; ++i) {
            if (!iCatalog->IsCatalog(i)) continue;
            const std::wstring name = entryName(*iCatalog, i);
            cFolderIdentity identity{};
            const bool isFolder = entryFolderIdentity(*iCatalog, i, identity);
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
            if (startsWith(name, L".svn") || startsWith(name, L"IGNORE") ||
                (fSkipInstallData && startsWith(name, L"installData"))) {
                if (gLogUtilsTraceVerbose) Tavik::trace("Ignoring catalog %ls", name.c_str());
                continue;
            }
            const std::wstring childFolder = iFolder + name + L"/";
            fList[{ConvertToUTF8(childFolder), std::string()}] = cFileData{cTQResourceFileSpec(iCatalog, i)};
            if (isFolder) fAncestors.push_back(identity);
            scanRecursive(childFolder, child, iDepth + 1);
            if (isFolder) fAncestors.pop_back();
        }
    }
};

pFileScanList buildFileList(iIOResourceInstance* iIO, const std::string& iDomain, bool iSkipInstallData,
                            bool& oDomainExists) {
    auto list = std::make_shared<cFileScanList>();
    pTQResourceCatalog top = openResourceCatalog(iIO, iDomain);
    oDomainExists = top != nullptr;
    if (!top) return list;
    cWalk walk{iSkipInstallData, *list, {}};
    cFolderIdentity identity{};
    if (folderIdentity(iIO->getResourcePath(iDomain.c_str(), nullptr), identity)) walk.fAncestors.push_back(identity);
    walk.scanRecursive(std::wstring(), top, 0);
    return list;
}

bool matchesExtension(const std::string& iName, const std::string& iExtension) {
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
        PemThreads::MutexLock lock(gCachedFileScanListsMutex);
        const auto cached = gCachedFileScanLists.find(domain);
        if (cached != gCachedFileScanLists.end()) {
            if (iForceRescan)
                gCachedFileScanLists.erase(cached);
            else
                list = cached->second;
        }
        if (!list) {
            if (gLogUtilsTraceVerbose) Tavik::trace("Refreshing scan cache");
            bool exists = false;
            list = buildFileList(iIO, domain, iSkipInstallData, exists);
            if (exists && !iDontCache) gCachedFileScanLists[domain] = list;
        }
    }
    for (const cActionData& registration : fActions) {
        for (const auto& [key, data] : *list) {
            if (matchesExtension(key.second, registration.fExtension))
                registration.fAction->forEach(key.first, key.second, data.fSpec);
        }
    }
}

void cFileScanner::forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec&) {
    if (iName.empty()) return;
    fNames->push_back(fNamesOnly ? iName : iFolder + iName);
}
