// Process-wide globals: what exists once per host process and is shared by every plug-in
// instance. The resource file system, the flat index of resource names, the shared cache of
// decoded editor images, fonts and sounds, the start-up Lua file list, named in-process
// mutexes, the lock of the log file and an inter-process marker that an engine runs. Also
// the model of each new instance (from "Params.csv") and the model debug dump.
//
// Lifetime: getMarzelGlobals() builds the object on first use; it lives while anybody holds
// the shared pointer, and a later call after the last release builds a fresh one.
// Threads: every operation may be called from any thread. Resource operations hold the
// globals' flat-index mutex while a resource opens (so openings wait for each other, file
// I/O included), and the cache may load and decode: none of it is real-time safe, so the
// audio thread never calls them.
#pragma once

#include "AESampleStore.h"
#include "Model.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class cResourceLock;
using pResourceLock = std::shared_ptr<cResourceLock>;
class iTQResourceInputStream;
using pResourceInputStream = std::shared_ptr<iTQResourceInputStream>;
class iIOResourceInstance;

namespace PemThreads {
class MutexLock;
}

//==== shared user resources ====

// Base of every object the user-resource cache holds (bitmaps, fonts, sounds).
class iUserResourceBase {
public:
    virtual ~iUserResourceBase() = default;
};
using pUserResourceBase = std::shared_ptr<iUserResourceBase>;

// One cache entry, named by its spec text. accessStart loads the object when none is held
// (iReload drops a held one first) and returns it; purge() drops it (holders keep theirs).
class iSharedUserResource {
public:
    virtual pUserResourceBase accessStart(bool iReload) = 0;
    virtual void purge() = 0;
    virtual const char* getDebugName() = 0;
    virtual ~iSharedUserResource() = default;
};
using pSharedUserResource = std::shared_ptr<iSharedUserResource>;

// A loader makes an object from a resource file's bytes (iData null and iSize 0 when the
// file is missing); iName is the path part of the spec's key. oBytes receives the size the
// object counts in the cache's usage.
using UserResourceLoader = std::function<pUserResourceBase(int iSize, const unsigned char* iData, const char* iName,
                                                           const std::string& iArguments, int& oBytes)>;
// A calculation makes an object from another entry's object; it gets the whole spec and its
// kind index (0 to 5 for the letters "a" to "f").
using UserResourceCalculation = std::function<pUserResourceBase(const std::string& iSpec, int iKind, int& oBytes)>;

//==== the globals ====

// The globals are also the blocks' view of the sample store (iAESampleStore).
class iMarzelGlobals : public iAESampleStore {
public:
    // Model of a new instance (from "Params.csv" in "app") and its meta values.
    virtual Model::pStore createModelForNewInstance(int iCapacity) = 0;
    virtual void setModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iValue) = 0;
    virtual void setModelMetaString(Model::pStore& iStore, int iId, const char* iKey, const char* iValue) = 0;
    virtual float getModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iDefault) = 0;
    virtual std::string& getModelMetaString(Model::pStore& iStore, int iId, const char* iKey, std::string& oValue,
                                            const char* iDefault) = 0;

    // Shared user-resource cache.
    virtual pSharedUserResource getSharedUserResourceFromSpec(const std::string& iSpec) = 0;
    virtual std::string getSharedUserResourceSpec(int iKind, const char* iDomain, const char* iPath, bool iFlat,
                                                  const char* iArguments) = 0;
    virtual std::string getSharedUserCalculationSpec(int iKind, const std::string& iArguments,
                                                     const std::string& iSourceSpec) = 0;
    virtual void userResourceCache_setMaxUsage(int iBytes) = 0;
    virtual void userResourceCache_purge(int iPercent) = 0;
    virtual int userResourceCache_getUsage() = 0;
    virtual void userResourceCache_updateTime() = 0;

    // Resources by address: domain, path and flat flag. A flat path is a bare file name found
    // anywhere in the domain's scanned folders and packages.
    virtual std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iPath, bool iFlat,
                                                 std::vector<uint8_t>& oData, bool iFlag) = 0;
    virtual std::string& getTextResource(const char* iDomain, const char* iPath, bool iFlat, std::string& oText,
                                         bool iFlag) = 0;
    virtual bool resourceExists(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual pResourceLock lockResource(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual bool isResourceLocked(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual void saveTextResource(const char* iDomain, const char* iPath, bool iFlat, const std::string& iText,
                                  bool iAppend) = 0;
    virtual void saveRawResource(const char* iDomain, const char* iPath, bool iFlat, const char* iData,
                                 uint32_t iSize) = 0;
    virtual std::string getFullPath(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual void removeResource(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual void setPermissionsRecursive(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual int64_t getResourceSize(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual std::string getResourceModifiedTime(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual std::string getResourceHash(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual bool execute(const char* iType, const char* iDomain, const char* iPath, bool iFlat,
                         const char* iArguments, bool iFlag) = 0;
    virtual pResourceInputStream openResource(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual void scanDomain(const char* iDomain, bool iForceRescan, bool iDontCache) = 0;
    virtual void getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan,
                                 bool iDontCache, std::vector<std::string>& oNames) = 0;

    // Writes every object of the store as "name,value" lines to "Settings/model_debug.txt".
    virtual void modelDebug(Model::pStore& iStore, bool iForce, std::vector<int>* oIds) = 0;

    // The rest of the sample store's part of the globals (the blocks' part is iAESampleStore).
    virtual void scanAndManageSamples(const std::vector<std::string>& iDomains) = 0;

    // Bare names of the application domain's "luaInit" files, in scan order.
    virtual const std::vector<std::string>& getLuaFiles() = 0;
    virtual iIOResourceInstance* getIOResourceInstance() = 0;
    virtual const std::string& getStartDateString() = 0;
    // Holds the process-wide recursive mutex of that name until the last copy is dropped.
    virtual const std::shared_ptr<PemThreads::MutexLock> lockMutex(const std::string& iName) = 0;

    virtual ~iMarzelGlobals() = default;
};

using pMarzelGlobals = std::shared_ptr<iMarzelGlobals>;

// The live globals, built when there are none. Never empty; construction errors propagate.
pMarzelGlobals getMarzelGlobals();
// Forgets the current globals (their holders keep them) and empties the process-wide scan
// cache; the next call builds new ones, which scan their domains again.
void flushMarzelGlobals();

// Local time as "%Y-%m-%d - %H-%M-%S"; 0 means now.
std::string getDateString(time_t iTime);

// JUCE's crash handler while "Settings/do_trace.txt" exists: the stack goes to the trace.
void crashLogging(void* iContext);

// Product identity.
const char* getMarzelProductId();
const char* getMarzelProductLineName();
const char* getMarzelPluginName();
const char* getMarzelPluginManufacturer();
const char* getMarzelPluginVersion();
const char* getMarzelOnlineInstallerName();

//==== user-resource helpers ====

// Fills the kind tables: exactly 3 loaders ("A" bitmap, "B" bitmap font, "C" sound) and 6
// calculations ("a" to "f", derived bitmaps). A kind without a function raises
// "no loader for user-resource kind <letter>".
void marzelGlobals_InitUserResourceFuncs(std::vector<UserResourceLoader>& oLoaders,
                                         std::vector<UserResourceCalculation>& oCalculations);
// The editor registers its bitmap and font loaders and its bitmap calculation here when the
// instance boots (this layer knows no images); until then kinds "A", "B" and "a" to "f" have
// no function. Live globals and globals built afterwards use them.
void marzelGlobals_RegisterEditorResourceFuncs(UserResourceLoader iBitmapLoader, UserResourceLoader iFontLoader,
                                               UserResourceCalculation iBitmapCalculation);
// Replaces the editor's bitmap and font loaders and bitmap calculation (tests and fuzz
// targets use fakes); an empty function restores the editor's own. Live globals and globals
// built afterwards use them.
void marzelGlobals_RegisterRendererFuncs(UserResourceLoader iBitmapLoader, UserResourceLoader iFontLoader,
                                         UserResourceCalculation iBitmapCalculation);

// Splits a spec at its last "|||": the source entry (empty for a resource spec) and the
// blank-separated arguments.
void marzelGlobalsHelper_specToSingleSourceCalc(const std::string& iSpec, pSharedUserResource& oSource,
                                               std::vector<std::string>& oArguments);

// A decoded sound: samples channel after channel, each channel's range within them.
class cMarzelSampleData : public iUserResourceBase {
public:
    std::vector<float> fSamples;
    std::vector<float*> fChannelRanges;  // two per channel: first sample, one past the last
    int fFrameCount = 0;
    int fChannelCount = 0;
    int fSampleRate = 0;
};

// Loader of kind "C": a WAV or AIFF file scaled so its largest sample is 0.758.
pUserResourceBase loadSharedWav(int iSize, const unsigned char* iData, const char* iName,
                                const std::string& iArguments, int& oBytes);
// Decodes a WAV or AIFF file in memory into interleaved floats. Raises
// "parseWav UNKNOWN FORMAT" for anything else.
void parseWav(int iSize, const unsigned char* iData, std::vector<float>& oSamples, int* oChannels, int* oRate);
