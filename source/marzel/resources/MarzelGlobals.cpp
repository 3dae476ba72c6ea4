// The process-wide globals: the singleton, construction and destruction, named mutexes, the
// start-up Lua list, and resource access through the flat index.
#include "MarzelGlobalsInternal.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelHTTP.h"
#include "StringUtils.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

constexpr const char* kLogFileSuffix = " Plugin Log.txt";
constexpr int kProcessSlots = 100;
constexpr int kLogLockRetryMs = 1000;
constexpr int kOwnLogNames = 100;  // one per copy of the engine in this process, and more than enough
constexpr const char* kTextTooLarge = "saveTextResource() text too large: ";
constexpr const char* kDataTooLarge = "saveRawResource() data too large: ";

PemThreads::Mutex gGlobalSingletonMutex;  // held through a whole construction
// Guards gGlobalSingleton alone, and only for a copy or an assignment, so flushMarzelGlobals
// never waits for a construction running under gGlobalSingletonMutex.
std::mutex gGlobalSingletonPointerMutex;
std::weak_ptr<iMarzelGlobals> gGlobalSingleton;

std::atomic<time_t> gStartTimeForTesting{0};
std::atomic<void (*)(int)> gLogLockWait{nullptr};  // null: PemThreads::Thread::sleep

// The log file the last globals of this process took, so globals rebuilt within the same
// second share its lock and keep writing to it: a second lock of one name is not taken
// inside one process. Guarded by gGlobalSingletonMutex.
struct cLogFile {
    std::string fRequestedName;
    std::string fName;
    std::weak_ptr<cResourceLock> fLock;
};
cLogFile gLogFile;

bool verbose() { return gLogUtilsTraceVerbose; }

// A scan action that files what it is given under the domain it was made for, so two scans
// of different domains on two threads never file entries under each other's domain.
class cFlatIndexAction final : public iScanForResourcesAction {
public:
    cFlatIndexAction(cMarzelGlobals& iGlobals, std::string iDomain) : fGlobals(iGlobals), fDomain(std::move(iDomain)) {}
    void forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) override {
        fGlobals.addToFlatIndex(fDomain, iFolder, iName, iSpec);
    }

private:
    cMarzelGlobals& fGlobals;
    std::string fDomain;
};

const char* flatText(bool iFlat) { return iFlat ? "flat" : "non-flat"; }

// iText holds iPart, ASCII letters compared without case.
bool containsNoCase(const std::string& iText, const std::string& iPart) {
    for (size_t at = 0; at + iPart.size() <= iText.size(); ++at)
        if (CompareByteStringsNoCase(iText.substr(at, iPart.size()), iPart) == 0) return true;
    return false;
}


bool logLockIsHeldHere(const std::string& iLogName) {
    return cResourceLock::isHeldInThisProcess(getResourceLockName("logs", iLogName.c_str()));
}

// Takes the log file's lock. Each plug-in bundle carries its own engine, so another copy in
// this process may hold it already: this copy then logs to a name of its own at once. Another
// process that holds it (it started in the same second) is given a second to let go first.
// oNote says why the log has a name of its own; it goes into that log only if anything else
// does, so a host that merely holds two copies leaves no log.
pResourceLock lockLogFile(iIOResourceInstance& iIO, std::string& ioLogName, std::string& oNote) {
    oNote.clear();
    pResourceLock lock = iIO.lockResource("logs", ioLogName.c_str());
    if (lock) return lock;
    const bool heldHere = logLockIsHeldHere(ioLogName);
    if (!heldHere) {
        void (*const wait)(int) = gLogLockWait.load();
        if (wait != nullptr) wait(kLogLockRetryMs);
        else PemThreads::Thread::sleep(kLogLockRetryMs);
        lock = iIO.lockResource("logs", ioLogName.c_str());
        if (lock) return lock;
    }
    const std::string requested = ioLogName;
    // An own name that another copy here has taken already is passed by; any other refusal
    // (no lock can be taken at all) ends the search there.
    for (int copy = 1; copy <= kOwnLogNames; ++copy) {
        ioLogName = Tavik::ownLogName(requested, copy);  // "<date> <pid> Plugin Log.txt", "<pid>-2" …
        lock = iIO.lockResource("logs", ioLogName.c_str());
        if (lock || !logLockIsHeldHere(ioLogName)) break;
    }
    oNote = "Log file " + requested +
            (heldHere ? " is held by another copy of the engine in this process" : " is locked by another process") +
            "; logging to " + ioLogName;
    return lock;
}

} // namespace

//==== process-wide state ====

PemThreads::AtomicInt g_UserResourceCacheTick;
PemThreads::AtomicInt g_UserResourceCacheCurrentUsage;
PemThreads::AtomicInt g_UserResourceCacheMaxUsage;

//==== product identity ====

const char* getMarzelProductId() { return "KQKQ0008"; }
const char* getMarzelProductLineName() { return "Halverd"; }
const char* getMarzelPluginName() { return "Halverd"; }
const char* getMarzelPluginManufacturer() { return "Tavik Audio"; }
const char* getMarzelPluginVersion() {
    static const char version[] = MARZEL_PLUGIN_VERSION;  // the project's version (source/CMakeLists.txt)
    return version;
}
const char* getMarzelOnlineInstallerName() { return "Tavik Online Installer"; }

//==== free functions ====

std::string getDateString(time_t iTime) {
    const time_t when = iTime == 0 ? ::time(nullptr) : iTime;
    struct tm local {};
    ::localtime_r(&when, &local);
    char text[512];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d - %H-%M-%S", &local);
    return std::string(text, length);
}

void crashLogging(void* /*iContext*/) {
    Tavik::trace("crashLogging");
    Tavik::trace("traceStack\r\n%s", juce::SystemStats::getStackBacktrace().toRawUTF8());
}

void setGlobalsStartTimeForTesting(time_t iTime) { gStartTimeForTesting.store(iTime); }

void setLogLockWaitForTesting(void (*iWait)(int iMilliseconds)) { gLogLockWait.store(iWait); }

pMarzelGlobals getMarzelGlobals() {
    PemThreads::MutexLock lock(gGlobalSingletonMutex);
    {
        std::lock_guard<std::mutex> pointer(gGlobalSingletonPointerMutex);
        if (pMarzelGlobals live = gGlobalSingleton.lock()) return live;
    }

    Tavik::setTitle(getMarzelPluginName());
    const std::string startDate = getDateString(gStartTimeForTesting.load());
    const pIOResourceInstance io = createIOResourceInstance();

    const std::string requestedName = startDate + kLogFileSuffix;
    std::string logName = requestedName;
    pResourceLock logLock;
    std::string logNote;
    // A logs folder that cannot be resolved (no usable home, a file where it belongs) leaves the
    // engine without a log, as one that cannot be made or a log that cannot be opened does:
    // lines still reach standard error and the hook, and only the start-up buffer's worth is
    // kept. Without a folder no log's name is locked either.
    const bool logsFolder = !findResourcePath(*io, "logs", "").empty();
    if (logsFolder && gLogFile.fRequestedName == requestedName && (logLock = gLogFile.fLock.lock()))
        logName = gLogFile.fName;
    if (logsFolder && !logLock) {
        logLock = lockLogFile(*io, logName, logNote);
        gLogFile = {requestedName, logName, logLock};
    }
    const std::string logPath = logsFolder ? ConvertToUTF8(findResourcePath(*io, "logs", logName.c_str())) : std::string();
    if (Tavik::getLogPath("") != logPath) Tavik::setLogPath(logPath, logNote);

    const cMarzelGlobalsInitData initData{io, logLock, startDate, JuceLogger()};  // installs JUCE's logger
    auto globals = std::make_shared<cMarzelGlobals>(initData);
    {
        std::lock_guard<std::mutex> pointer(gGlobalSingletonPointerMutex);
        gGlobalSingleton = globals;
    }
    return globals;  // initData goes now: JUCE's logger is uninstalled
}

void flushMarzelGlobals() {
    {
        std::lock_guard<std::mutex> pointer(gGlobalSingletonPointerMutex);
        gGlobalSingleton.reset();
    }
    // The next globals scan afresh: their tree may be another one, or changed on disk. Lists
    // already handed out stay with the old globals.
    resetFileScanCache();
}

//==== construction pieces ====

JuceLogger::JuceLogger() : fInstalled(true) { juce::Logger::setCurrentLogger(this); }

JuceLogger::JuceLogger(const JuceLogger&) : juce::Logger(), fInstalled(false) {}

JuceLogger::~JuceLogger() {
    if (fInstalled && juce::Logger::getCurrentLogger() == this) juce::Logger::setCurrentLogger(nullptr);
}

void JuceLogger::logMessage(const juce::String& iMessage) {
    if (verbose()) Tavik::trace("%s", iMessage.toRawUTF8());  // outside text, never a format
}

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock() {
    for (int slot = 0; slot < kProcessSlots; ++slot) {
        auto lock = std::make_unique<cResourceLock>(juce::String::formatted("Tavik_Process/%02d", slot).toRawUTF8());
        if (lock->isTaken()) {
            if (verbose()) Tavik::trace("Took cInterProcessInstallScopedLock %d", slot);
            fProcessLock = std::move(lock);
            fSlot = slot;
            return;
        }
    }
}

cInterProcessInstallScopedLock::~cInterProcessInstallScopedLock() = default;

cResourceAccessTrace::cResourceAccessTrace(const char* iSignature, const char* iDomain, const char* iPath, bool iFlat)
    : fScope(verbose()) {
    fScope("%s", iSignature);
    if (verbose())
        Tavik::trace("RESOURCETRACE: %s(%s, %s, %s)", iSignature, iDomain ? iDomain : "NULL", iPath ? iPath : "NULL",
                     flatText(iFlat));
}

//==== the globals ====

cMarzelGlobals::cMarzelGlobals(const cMarzelGlobalsInitData& iInitData)
    : fInitData(iInitData), fIOResourceInstance(iInitData.fIOResourceInstance) {
    MarzelHTTPGlobalInit();
    try {
        g_UserResourceCacheCurrentUsage.assign(0);
        g_UserResourceCacheMaxUsage.assign(kUserResourceCacheDefaultMaxUsage);

        cFileScanner luaFiles(&fLuaFiles, true);
        scanIntoFlatIndex("app", false, false, {{&luaFiles, "luaInit"}});
        scanIntoFlatIndex("user", false, false, {});

        if (resourceExists("user", "Settings/do_trace.txt", false))
            juce::SystemStats::setApplicationCrashHandler(&crashLogging);

        marzelGlobals_InitUserResourceFuncs(g_UserResourceFuncs, g_UserCalculationFuncs);
    } catch (...) {
        MarzelHTTPGlobalShutdown();
        throw;
    }
}

cMarzelGlobals::~cMarzelGlobals() { MarzelHTTPGlobalShutdown(); }

void cMarzelGlobals::scanIntoFlatIndex(const std::string& iDomain, bool iForceRescan, bool iDontCache,
                                       const std::vector<std::pair<iScanForResourcesAction*, const char*>>& iMoreActions) {
    {
        PemThreads::MutexLock lock(fFlatIndexMutex);
        fScanDomain = iDomain;
    }
    cFlatIndexAction index(*this, iDomain);
    auto scanner = createScanForResources();
    scanner->addScanAction(&index, nullptr);
    for (const auto& [action, extensions] : iMoreActions) scanner->addScanAction(action, extensions);
    scanner->doScan(getIOResourceInstance(), iDomain.c_str(), false, iForceRescan, iDontCache);
}

void cMarzelGlobals::forEach(const std::string& iFolder, const std::string& iName, const cTQResourceFileSpec& iSpec) {
    std::string domain;
    {
        PemThreads::MutexLock lock(fFlatIndexMutex);
        domain = fScanDomain;
    }
    addToFlatIndex(domain, iFolder, iName, iSpec);
}

void cMarzelGlobals::addToFlatIndex(const std::string& iDomain, const std::string& iFolder, const std::string& iName,
                                    const cTQResourceFileSpec& iSpec) {
    // ".brel" in any case, as the catalogs and the scanner take it.
    if (iName.empty()) return;
    if (iName.size() >= 5 && CompareByteStringsNoCase(iName.substr(iName.size() - 5), ".brel") == 0) return;
    PemThreads::MutexLock lock(fFlatIndexMutex);
    const std::string key = "F" + iDomain + ":" + iName;
    if (verbose()) Tavik::trace("%s", key.c_str());
    if (containsNoCase(iFolder, ".brel")) fFlatPackageSpecs[key] = iSpec;
    fFlatFolders[key] = iFolder;
}

std::string cMarzelGlobals::flatKey(const char* iDomain, const char* iPath, bool iFlat) {
    return std::string(iFlat ? "F" : "_") + (iDomain ? iDomain : "") + ":" + (iPath ? iPath : "");
}

std::string cMarzelGlobals::getPathForFlat(bool iFlat, const std::string& iKey) {
    if (!iFlat) return std::string();
    PemThreads::MutexLock lock(fFlatIndexMutex);
    const auto found = fFlatFolders.find(iKey);
    return found == fFlatFolders.end() ? std::string() : found->second;
}

std::string cMarzelGlobals::resolvedPath(const char* iDomain, const char* iPath, bool iFlat) {
    return getPathForFlat(iFlat, flatKey(iDomain, iPath, iFlat)) + (iPath ? iPath : "");
}

pResourceInputStream cMarzelGlobals::_openResource(const char* iDomain, const char* iPath, bool iFlat, bool iQuiet) {
    const std::string key = flatKey(iDomain, iPath, iFlat);
    PemThreads::MutexLock lock(fFlatIndexMutex);
    if (const auto found = fFlatPackageSpecs.find(key); found != fFlatPackageSpecs.end())
        return pResourceInputStream(found->second.OpenFile());
    const std::string path = resolvedPath(iDomain, iPath, iFlat);
    if (fIOResourceInstance->resourceExist(iDomain, path.c_str()))
        return OpenFile(fIOResourceInstance->getResourcePath(iDomain, path.c_str()));
    if (verbose() && !iQuiet) Tavik::trace("getResourceSpec() Resource missing %s", key.c_str());
    return nullptr;
}

pResourceInputStream cMarzelGlobals::openResource(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual pResourceInputStream cMarzelGlobals::openResource(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    return _openResource(iDomain, iPath, iFlat, false);
}

bool cMarzelGlobals::resourceExists(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual bool cMarzelGlobals::resourceExists(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    return _openResource(iDomain, iPath, iFlat, true) != nullptr;
}

void cMarzelGlobals::reloadResourceFromDisk(const std::string& iKey, std::vector<uint8_t>& oBytes) {
    const bool flat = !iKey.empty() && iKey[0] == 'F';
    const size_t colon = iKey.find(':');
    const std::string domain = iKey.substr(iKey.empty() ? 0 : 1, colon == std::string::npos ? std::string::npos : colon - 1);
    const std::string filepath = colon == std::string::npos ? std::string() : iKey.substr(colon + 1);
    const pResourceInputStream stream = openResource(domain.c_str(), filepath.c_str(), flat);
    if (!stream)
        MARZEL_THROW(std::runtime_error(std::string("no such file ")+domain+','+filepath+" (note CASE SENSITIVE!)"));
    std::vector<unsigned char> content;
    ReadEntireResourceStream(stream.get(), content);
    content.push_back(0);
    oBytes.assign(content.begin(), content.end());  // the caller's vector changes only on success
}

std::vector<uint8_t>& cMarzelGlobals::getRawResource(const char* iDomain, const char* iPath, bool iFlat,
                                                     std::vector<uint8_t>& oData, bool /*iFlag*/) {
    constexpr const char* kSignature = "virtual std::vector<uint8_t> &cMarzelGlobals::getRawResource(const char *, const char *, bool, std::vector<uint8_t> &, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    reloadResourceFromDisk(flatKey(iDomain, iPath, iFlat), oData);
    return oData;
}

std::string& cMarzelGlobals::getTextResource(const char* iDomain, const char* iPath, bool iFlat, std::string& oText,
                                             bool /*iFlag*/) {
    constexpr const char* kSignature = "virtual std::string &cMarzelGlobals::getTextResource(const char *, const char *, bool, std::string &, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    std::vector<uint8_t> bytes;
    reloadResourceFromDisk(flatKey(iDomain, iPath, iFlat), bytes);
    oText.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
    return oText;
}

void cMarzelGlobals::saveTextResource(const char* iDomain, const char* iPath, bool iFlat, const std::string& iText,
                                      bool iAppend) {
    constexpr const char* kSignature = "virtual void cMarzelGlobals::saveTextResource(const char *, const char *, bool, const std::string &, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    if (iText.size() > static_cast<size_t>(INT32_MAX))
        MARZEL_THROW(std::runtime_error(kTextTooLarge + resourceAsString(iDomain, iPath)));
    fIOResourceInstance->saveFile(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str(), iText.data(),
                                  static_cast<int>(iText.size()), iAppend);
}

void cMarzelGlobals::saveRawResource(const char* iDomain, const char* iPath, bool iFlat, const char* iData,
                                     uint32_t iSize) {
    constexpr const char* kSignature = "virtual void cMarzelGlobals::saveRawResource(const char *, const char *, bool, const char *, uint32_t)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    if (iSize > static_cast<uint32_t>(INT32_MAX))
        MARZEL_THROW(std::runtime_error(kDataTooLarge + resourceAsString(iDomain, iPath)));
    fIOResourceInstance->saveFile(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str(), iData,
                                  static_cast<int>(iSize), false);
}

std::string cMarzelGlobals::getFullPath(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual std::string cMarzelGlobals::getFullPath(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    return ConvertToUTF8(fIOResourceInstance->getResourcePath(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str()));
}

void cMarzelGlobals::removeResource(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual void cMarzelGlobals::removeResource(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    fIOResourceInstance->moveRenameFile(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str(), nullptr, nullptr, false);
}

void cMarzelGlobals::setPermissionsRecursive(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual void cMarzelGlobals::setPermissionsRecursive(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    fIOResourceInstance->setPermissionsRecursive(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str());
}

bool cMarzelGlobals::execute(const char* iType, const char* iDomain, const char* iPath, bool iFlat,
                             const char* iArguments, bool iFlag) {
    constexpr const char* kSignature = "virtual bool cMarzelGlobals::execute(const char *, const char *, const char *, bool, const char *, bool)";
    Tavik::cScopeTrace scope(verbose());
    scope("%s", kSignature);
    if (verbose())
        Tavik::trace("RESOURCETRACE: %s(%s, %s, %s, %s)", kSignature, iType ? iType : "NULL",
                     iDomain ? iDomain : "NULL", iPath ? iPath : "NULL", flatText(iFlat));
    return fIOResourceInstance->execute(iType, iDomain, resolvedPath(iDomain, iPath, iFlat).c_str(), iArguments, iFlag);
}

pResourceLock cMarzelGlobals::lockResource(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual pResourceLock cMarzelGlobals::lockResource(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    return fIOResourceInstance->lockResource(iDomain, iPath);  // the name as passed, never resolved
}

bool cMarzelGlobals::isResourceLocked(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual bool cMarzelGlobals::isResourceLocked(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    return fIOResourceInstance->isResourceLocked(iDomain, iPath);
}

