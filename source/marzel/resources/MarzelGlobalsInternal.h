// The globals' one implementation, shared by its source files: construction, the flat index
// and resource access (MarzelGlobals.cpp, MarzelGlobalsAccess.cpp), the model schema and the
// debug dump (MarzelGlobalsModel.cpp), the user-resource cache (Marzel.cpp).
// Threads: see the field comments for the mutex that guards each field. fFlatIndexMutex is
// held while a resource opens (disk and package files included): not real-time safe.
#pragma once

#include "MarzelGlobals.h"
#include "MarzelResourceCatalogs.h"
#include "MarzelResourceScanner.h"
#include "LogUtils.h"
#include "MarzelResources.h"
#include "PemThreads.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

//==== process-wide state ====

extern PemThreads::AtomicInt g_UserResourceCacheTick;          // the cache's clock
extern PemThreads::AtomicInt g_UserResourceCacheCurrentUsage;  // bytes counted by loaded entries
extern PemThreads::AtomicInt g_UserResourceCacheMaxUsage;      // the budget in bytes

constexpr int kUserResourceCacheDefaultMaxUsage = 129000000;

//==== construction pieces ====

// Hands JUCE's log messages to the trace while it is installed (it installs itself).
class JuceLogger : public juce::Logger {
public:
    JuceLogger();
    JuceLogger(const JuceLogger&);  // a second logger object; not installed
    JuceLogger& operator=(const JuceLogger&) { return *this; }
    ~JuceLogger() override;
    void logMessage(const juce::String& iMessage) override;

private:
    bool fInstalled;
};

struct cMarzelGlobalsInitData {
    std::shared_ptr<iIOResourceInstance> fIOResourceInstance;
    pResourceLock fLogLock;  // may be empty
    std::string fStartDate;
    JuceLogger fLogger;
};

// Holds the first free inter-process name "Tavik_Process/00" … "Tavik_Process/99".
class cInterProcessInstallScopedLock {
public:
    cInterProcessInstallScopedLock();
    ~cInterProcessInstallScopedLock();
    cInterProcessInstallScopedLock(const cInterProcessInstallScopedLock&) = delete;
    cInterProcessInstallScopedLock& operator=(const cInterProcessInstallScopedLock&) = delete;
    int getSlot() const { return fSlot; }

private:
    std::unique_ptr<cResourceLock> fProcessLock;
    int fSlot = -1;
};

//==== the sample store's part ====

// The stacks and stroke types a sample scan builds; published whole at the scan's end and
// read without a lock afterwards.
struct cSampleLibrary {
    std::map<int, std::map<int, pMultiSample>> fMultiSamples;  // kit piece -> stroke type -> stack
    std::map<std::string, int> fStrokeTypeIds;
};

struct cSkippedFiles;

// The kit-piece id of a stack or "kpinfo" file name: 6 digits at 0, or at 12 when characters
// 2 and 3 are "--". Raises "Invalid id in stack file name: <name>".
int getGIdFromFilename(const std::string& iName);
// The stroke text of a stack file name: the 3 characters at 7, or at 19 when characters 2 and
// 3 are "--" (fewer when the name ends earlier); std::out_of_range when it ends before.
std::string getStrokeFromStackFilename(const std::string& iName);
// Applies a "<kit piece>_mods.txt" text to the kit piece's stacks (stroke type -> stack; null:
// none): every row after the header multiplies the rate adjust of the stack of stroke cell 0
// (0 .. 127) by 2^(cell 1 / 1200), cell 1 in cents. A row whose tuning lies beyond +-4800
// cents or would take the rate out of the stacks' own range (above 0, below 16) changes
// nothing; the result tells each such row ("row 3: invalid tuning 1000000 cents").
std::vector<std::string> applyKitPieceTuning(const std::string& iText, std::map<int, pMultiSample>* ioStacks);

//==== test seams ====

// Globals built from now on take this time (seconds since 1970) as their start instead of
// the clock; 0 returns to the clock.
void setGlobalsStartTimeForTesting(time_t iTime);
// Globals built from now on call this in place of sleeping while another process holds their
// log file's lock (null returns to sleeping).
void setLogLockWaitForTesting(void (*iWait)(int iMilliseconds));

// Every resource operation opens a trace scope with its signature and, when verbose, writes
// "RESOURCETRACE: <signature>(<domain>, <path>, flat|non-flat)".
class cResourceAccessTrace {
public:
    cResourceAccessTrace(const char* iSignature, const char* iDomain, const char* iPath, bool iFlat);

private:
    Tavik::cScopeTrace fScope;
};

//==== the globals ====

class cMarzelGlobals final : public iMarzelGlobals, public iScanForResourcesAction {
public:
    explicit cMarzelGlobals(const cMarzelGlobalsInitData& iInitData);
    ~cMarzelGlobals() override;
    cMarzelGlobals(const cMarzelGlobals&) = delete;
    cMarzelGlobals& operator=(const cMarzelGlobals&) = delete;

    Model::pStore createModelForNewInstance(int iCapacity) override;
    void setModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iValue) override;
    void setModelMetaString(Model::pStore& iStore, int iId, const char* iKey, const char* iValue) override;
    float getModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iDefault) override;
    std::string& getModelMetaString(Model::pStore& iStore, int iId, const char* iKey, std::string& oValue,
                                    const char* iDefault) override;

    pSharedUserResource getSharedUserResourceFromSpec(const std::string& iSpec) override;
    std::string getSharedUserResourceSpec(int iKind, const char* iDomain, const char* iPath, bool iFlat,
                                          const char* iArguments) override;
    std::string getSharedUserCalculationSpec(int iKind, const std::string& iArguments,
                                             const std::string& iSourceSpec) override;
    void userResourceCache_setMaxUsage(int iBytes) override;
    void userResourceCache_purge(int iPercent) override;
    int userResourceCache_getUsage() override;
    void userResourceCache_updateTime() override;

    std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iPath, bool iFlat,
                                         std::vector<uint8_t>& oData, bool iFlag) override;
    std::string& getTextResource(const char* iDomain, const char* iPath, bool iFlat, std::string& oText,
                                 bool iFlag) override;
    bool resourceExists(const char* iDomain, const char* iPath, bool iFlat) override;
    pResourceLock lockResource(const char* iDomain, const char* iPath, bool iFlat) override;
    bool isResourceLocked(const char* iDomain, const char* iPath, bool iFlat) override;
    void saveTextResource(const char* iDomain, const char* iPath, bool iFlat, const std::string& iText,
                          bool iAppend) override;
    void saveRawResource(const char* iDomain, const char* iPath, bool iFlat, const char* iData,
                         uint32_t iSize) override;
    std::string getFullPath(const char* iDomain, const char* iPath, bool iFlat) override;
    void removeResource(const char* iDomain, const char* iPath, bool iFlat) override;
    void setPermissionsRecursive(const char* iDomain, const char* iPath, bool iFlat) override;
    int64_t getResourceSize(const char* iDomain, const char* iPath, bool iFlat) override;
    std::string getResourceModifiedTime(const char* iDomain, const char* iPath, bool iFlat) override;
    std::string getResourceHash(const char* iDomain, const char* iPath, bool iFlat) override;
    bool execute(const char* iType, const char* iDomain, const char* iPath, bool iFlat, const char* iArguments,
                 bool iFlag) override;
    pResourceInputStream openResource(const char* iDomain, const char* iPath, bool iFlat) override;
    void scanDomain(const char* iDomain, bool iForceRescan, bool iDontCache) override;
    void getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan,
                         bool iDontCache, std::vector<std::string>& oNames) override;

    void modelDebug(Model::pStore& iStore, bool iForce, std::vector<int>* oIds) override;

    void scanAndManageSamples(const std::vector<std::string>& iDomains) override;
    // The scan itself, under the resource index lock; files it skips are added to ioSkipped.
    void buildSampleLibrary(const std::vector<std::string>& iDomains, cSkippedFiles& ioSkipped);
    pAESampleManager getSampleManager() override;
    pMultiSample getMultiSample(int iKitPieceId, int iStrokeTypeId) override;
    int32_t strokeTypeNameToId(const std::string& iName) override;

    const std::vector<std::string>& getLuaFiles() override { return fLuaFiles; }
    iIOResourceInstance* getIOResourceInstance() override { return fIOResourceInstance.get(); }
    const std::string& getStartDateString() override { return fInitData.fStartDate; }
    const std::shared_ptr<PemThreads::MutexLock> lockMutex(const std::string& iName) override;

    // The "Tavik_Process/%02d" slot these globals hold, -1 for none.
    int getProcessSlot() const { return fInstallLock.getSlot(); }

    // Scan action of the globals: files every scanned name into the flat index under the
    // domain of the last scan (see cFlatIndexAction for scans that carry their own domain).
    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override;

    // Files one scanned entry under a given domain.
    void addToFlatIndex(const std::string& iDomain, const std::string& iFolder, const std::string& iName,
                        const cTQResourceFileSpec& iSpec);
    // Scans a domain into the flat index, with further actions when given.
    void scanIntoFlatIndex(const std::string& iDomain, bool iForceRescan, bool iDontCache,
                           const std::vector<std::pair<iScanForResourcesAction*, const char*>>& iMoreActions);

    static std::string flatKey(const char* iDomain, const char* iPath, bool iFlat);
    // The folder recorded for a flat key, "" for non-flat addresses and unknown names.
    std::string getPathForFlat(bool iFlat, const std::string& iKey);
    // The address's path as the resource file system sees it.
    std::string resolvedPath(const char* iDomain, const char* iPath, bool iFlat);
    // The package entry indexed under a flat key, if the name was found inside a package.
    std::optional<cTQResourceFileSpec> packageEntryOf(const std::string& iKey);
    pResourceInputStream _openResource(const char* iDomain, const char* iPath, bool iFlat, bool iQuiet);
    // The whole resource and one zero byte; raises "no such file …" when it cannot be opened.
    void reloadResourceFromDisk(const std::string& iKey, std::vector<uint8_t>& oBytes);

private:
    // The sample library: built by the first scanAndManageSamples (under fFlatIndexMutex),
    // published once at its end; until then getMultiSample and strokeTypeNameToId find nothing.
    std::set<int> fSampleKitPieces;
    std::unique_ptr<cSampleLibrary> fSampleLibrary;
    std::atomic<const cSampleLibrary*> fPublishedSampleLibrary{nullptr};

    // Recursive; held while any resource opens, so every opening of the process waits for
    // the one before it, disk I/O included: never take it on the audio thread.
    PemThreads::Mutex fFlatIndexMutex;
    std::map<std::string, cTQResourceFileSpec> fFlatPackageSpecs;  // fFlatIndexMutex
    std::map<std::string, std::string> fFlatFolders;                 // fFlatIndexMutex

    PemThreads::Mutex fUserResourceCacheMutex;
    std::map<std::string, pSharedUserResource> fUserResources;  // fUserResourceCacheMutex

    std::vector<std::string> fLuaFiles;  // written by the constructor only
    cMarzelGlobalsInitData fInitData;
    std::shared_ptr<iIOResourceInstance> fIOResourceInstance;
    std::string fScanDomain;  // the last domain scanned into the index; fFlatIndexMutex
    std::mutex fSampleManagerMutex;  // held only to copy or set the pointer
    pAESampleManager fSampleManager;  // fSampleManagerMutex
    cInterProcessInstallScopedLock fInstallLock;
    PemThreads::Mutex fNamedMutexTableMutex;
    std::map<std::string, std::shared_ptr<PemThreads::Mutex>> fNamedMutexes;  // fNamedMutexTableMutex
};

// The loader and calculation tables every globals constructor fills.
extern std::vector<UserResourceLoader> g_UserResourceFuncs;
extern std::vector<UserResourceCalculation> g_UserCalculationFuncs;
