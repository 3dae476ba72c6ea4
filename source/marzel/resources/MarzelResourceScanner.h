// Resource scanner: walks a domain's catalog tree (folders, packages, nested packages) and
// hands its files to actions by extension. The walk's result, the domain's file list, is
// kept in a process-wide cache until a rescan or a reset. Threads: the cache and the walks
// run under one process-wide mutex; delivery to the actions runs outside it. A scanner's
// registrations belong to one thread.
#pragma once

#include "MarzelResourceCatalogs.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class iIOResourceInstance;

class iScanForResourcesAction {
public:
    // iFolder is relative to the domain, empty or ending with "/"; iName is empty for a
    // folder item.
    virtual void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) = 0;

protected:
    ~iScanForResourcesAction() = default;  // owned by whoever registers it
};

class iScanForResources {
public:
    // iExtensions: ";"-separated, without points; null or empty for every file.
    virtual void addScanAction(iScanForResourcesAction* iAction, const char* iExtensions) = 0;
    virtual void doScan(iIOResourceInstance* iIO, const char* iDomain, bool iSkipInstallData, bool iForceRescan,
                        bool iDontCache) = 0;

protected:
    ~iScanForResources() = default;  // deleted through the shared pointer that made it
};

using pScanForResources = std::shared_ptr<iScanForResources>;

// Bounds of one walk, so that a hostile package can make it neither endless nor huge:
// packages nested in packages are walked this many deep (a package file counts as one); the
// walk of one package file, nested packages included, stops after kMaxScanPackageEntries
// entries (so one bad package hides nothing beside it), the whole walk after
// kMaxScanEntries. Catalogs opened count as entries. Every skip is traced.
constexpr int kMaxScanPackageNesting = 6;
constexpr int kMaxScanPackageEntries = 100000;
constexpr int kMaxScanEntries = 1000000;

struct cFileData {
    cTQResourceFileSpec fSpec;
};

// Keyed by (folder, name), compared byte by byte.
using cFileScanList = std::map<std::pair<std::string, std::string>, cFileData>;

class cScanForResources final : public iScanForResources {
public:
    struct cActionData {
        iScanForResourcesAction* fAction;
        std::string fExtension;  // empty: every file
    };

    void addScanAction(iScanForResourcesAction* iAction, const char* iExtensions) override;
    void doScan(iIOResourceInstance* iIO, const char* iDomain, bool iSkipInstallData, bool iForceRescan,
                bool iDontCache) override;

private:
    std::vector<cActionData> fActions;
};

pScanForResources createScanForResources();

// Empties the process-wide cache; the next scan of every domain walks it again.
void resetFileScanCache();

// Collects the names (or folder + name) of scanned files; folder items are left out.
class cFileScanner : public iScanForResourcesAction {
public:
    cFileScanner(std::vector<std::string>* oNames, bool iNamesOnly) : fNames(oNames), fNamesOnly(iNamesOnly) {}
    virtual ~cFileScanner() = default;
    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override;

private:
    std::vector<std::string>* fNames;
    bool fNamesOnly;
};
