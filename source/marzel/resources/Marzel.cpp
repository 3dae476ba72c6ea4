// The shared user-resource cache of the globals: spec texts, entries, the byte budget and
// its purge, the loader and calculation tables, and the sound loader.
//
// Locks. The cache mutex (fUserResourceCacheMutex) guards the map of entries; each entry's
// own load mutex (recursive) is held while it loads, reloads or purges its object, so two
// threads never load one entry twice and the usage always equals the sum of loaded sizes.
// A load may take further locks while it holds its entry: the cache mutex (a purge when over
// budget, or the lookup of a calculation's source), the flat-index mutex (opening the file)
// and the load mutex of its source entry. A source's spec is a strict prefix of its
// calculation's spec, so nested entry locks always go from longer to shorter specs and
// cannot form a cycle. The one path that needs entry mutexes while holding the cache mutex,
// the cache purge, only tries them and skips an entry that is busy, so it never waits for
// an entry: no cycle between the cache mutex and the entry mutexes either.
#include "MarzelGlobalsInternal.h"
#include "MarzelUserResourceCache.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

std::vector<UserResourceLoader> g_UserResourceFuncs;
std::vector<UserResourceCalculation> g_UserCalculationFuncs;

namespace {

constexpr const char* kInvalidSpec = "invalid user-resource spec: ";
constexpr const char* kSpecTooDeep = "user-resource spec nests more than 32 levels: ";
constexpr const char* kNoLoader = "no loader for user-resource kind ";
constexpr const char* kSoundTooLarge = "loadSharedWav sound too large";
constexpr const char* kLevelSeparator = "|||";
constexpr const char* kKeySeparator = "@@@";
constexpr size_t kMaxDomainLength = 63;
constexpr int kMaxSpecLevels = 32;  // bounds the recursion of calculations through their sources
constexpr int kLoaderCount = 3;
constexpr int kCalculationCount = 6;
constexpr int kOverBudgetPurgePercent = 10;
constexpr int kMegabyte = 1048576;

bool verbose() { return gLogUtilsTraceVerbose; }

// Guards the kind tables against a globals constructor refilling them while an entry loads,
// and the registrations: the editor's own loaders and calculation, and the replacements
// that tests and fuzz targets put over them.
std::mutex gTableMutex;
UserResourceLoader gEditorBitmapLoader;
UserResourceLoader gEditorFontLoader;
UserResourceCalculation gEditorBitmapCalculation;
UserResourceLoader gRegisteredBitmapLoader;
UserResourceLoader gRegisteredFontLoader;
UserResourceCalculation gRegisteredBitmapCalculation;

template <class tFunction>
tFunction registeredOr(const tFunction& iRegistered, const tFunction& iBuiltIn) {
    return iRegistered ? iRegistered : iBuiltIn;
}

// Under gTableMutex.
void fillTables(std::vector<UserResourceLoader>& oLoaders, std::vector<UserResourceCalculation>& oCalculations) {
    oLoaders.assign(kLoaderCount, UserResourceLoader());
    oLoaders[0] = registeredOr(gRegisteredBitmapLoader, gEditorBitmapLoader);
    oLoaders[1] = registeredOr(gRegisteredFontLoader, gEditorFontLoader);
    oLoaders[2] = &loadSharedWav;
    oCalculations.assign(kCalculationCount, registeredOr(gRegisteredBitmapCalculation, gEditorBitmapCalculation));
}

// Under gTableMutex: live globals see a registration at once.
void refillLiveTables() {
    if (!g_UserResourceFuncs.empty()) fillTables(g_UserResourceFuncs, g_UserCalculationFuncs);
}

// Nesting of loads on this thread: a calculation loads its source inside its own load.
thread_local int gLoadDepth = 0;

class cLoadDepth {
public:
    explicit cLoadDepth(const std::string& iSpec) {
        if (gLoadDepth >= kMaxSpecLevels) MARZEL_THROW(std::runtime_error(kSpecTooDeep + iSpec));
        ++gLoadDepth;
    }
    ~cLoadDepth() { --gLoadDepth; }
    cLoadDepth(const cLoadDepth&) = delete;
    cLoadDepth& operator=(const cLoadDepth&) = delete;
};

// What accessStart reads from a spec.
struct cSpecParts {
    bool fCalculation = false;
    char fLetter = 0;
    int fIndex = 0;  // into the loader or the calculation table
    std::string fArguments;
    std::string fDomain;
    std::string fPath;
};

[[noreturn]] void raiseInvalid(const std::string& iSpec) { MARZEL_THROW(std::runtime_error(kInvalidSpec + iSpec)); }

int countLevels(const std::string& iSpec) {
    int levels = 0;
    for (size_t at = iSpec.find(kLevelSeparator); at != std::string::npos; at = iSpec.find(kLevelSeparator, at + 3))
        ++levels;
    return levels;
}

// The position of the last "|||", when a kind letter follows it.
size_t kindSeparator(const std::string& iSpec) {
    const size_t bar = iSpec.rfind(kLevelSeparator);
    if (bar == std::string::npos || bar + 3 >= iSpec.size()) raiseInvalid(iSpec);
    return bar;
}

cSpecParts parseSpec(const std::string& iSpec) {
    const size_t bar = kindSeparator(iSpec);
    if (countLevels(iSpec) > kMaxSpecLevels) MARZEL_THROW(std::runtime_error(kSpecTooDeep + iSpec));
    cSpecParts parts;
    parts.fLetter = iSpec[bar + 3];
    if (parts.fLetter >= 'a' && parts.fLetter < 'a' + kCalculationCount) {
        parts.fCalculation = true;
        parts.fIndex = parts.fLetter - 'a';
        return parts;
    }
    if (parts.fLetter < 'A' || parts.fLetter >= 'A' + kLoaderCount) raiseInvalid(iSpec);
    parts.fIndex = parts.fLetter - 'A';
    const size_t argumentsStart = bar + 4;
    const size_t at = iSpec.find(kKeySeparator, argumentsStart);
    if (at == std::string::npos) raiseInvalid(iSpec);
    parts.fArguments = iSpec.substr(argumentsStart, at - argumentsStart);
    const size_t domainStart = at + 4;  // past the flat key's "F" or "_"
    const size_t colon = domainStart <= iSpec.size() ? iSpec.find(':', domainStart) : std::string::npos;
    if (colon == std::string::npos || colon - domainStart > kMaxDomainLength) raiseInvalid(iSpec);
    parts.fDomain = iSpec.substr(domainStart, colon - domainStart);
    parts.fPath = iSpec.substr(colon + 1);
    return parts;
}

[[noreturn]] void raiseNoLoader(char iLetter) { MARZEL_THROW(std::runtime_error(kNoLoader + std::string(1, iLetter))); }

UserResourceLoader loaderOf(const cSpecParts& iParts) {
    {
        std::lock_guard<std::mutex> lock(gTableMutex);
        const size_t index = static_cast<size_t>(iParts.fIndex);
        if (index < g_UserResourceFuncs.size() && g_UserResourceFuncs[index]) return g_UserResourceFuncs[index];
    }
    raiseNoLoader(iParts.fLetter);
}

UserResourceCalculation calculationOf(const cSpecParts& iParts) {
    {
        std::lock_guard<std::mutex> lock(gTableMutex);
        const size_t index = static_cast<size_t>(iParts.fIndex);
        if (index < g_UserCalculationFuncs.size() && g_UserCalculationFuncs[index]) return g_UserCalculationFuncs[index];
    }
    raiseNoLoader(iParts.fLetter);
}

} // namespace

//==== kind tables ====

void marzelGlobals_InitUserResourceFuncs(std::vector<UserResourceLoader>& oLoaders,
                                         std::vector<UserResourceCalculation>& oCalculations) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    fillTables(oLoaders, oCalculations);
}

void marzelGlobals_RegisterEditorResourceFuncs(UserResourceLoader iBitmapLoader, UserResourceLoader iFontLoader,
                                               UserResourceCalculation iBitmapCalculation) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    gEditorBitmapLoader = std::move(iBitmapLoader);
    gEditorFontLoader = std::move(iFontLoader);
    gEditorBitmapCalculation = std::move(iBitmapCalculation);
    refillLiveTables();
}

void marzelGlobals_RegisterRendererFuncs(UserResourceLoader iBitmapLoader, UserResourceLoader iFontLoader,
                                         UserResourceCalculation iBitmapCalculation) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    gRegisteredBitmapLoader = std::move(iBitmapLoader);
    gRegisteredFontLoader = std::move(iFontLoader);
    gRegisteredBitmapCalculation = std::move(iBitmapCalculation);
    refillLiveTables();
}

//==== the spec splitter of calculations ====

void marzelGlobalsHelper_specToSingleSourceCalc(const std::string& iSpec, pSharedUserResource& oSource,
                                               std::vector<std::string>& oArguments) {
    const size_t bar = kindSeparator(iSpec);
    const size_t argumentsStart = bar + 4;
    const size_t at = iSpec.find(kKeySeparator, argumentsStart);
    const std::string arguments =
        iSpec.substr(argumentsStart, at == std::string::npos ? std::string::npos : at - argumentsStart);
    oArguments.clear();
    splitString(oArguments, arguments, " ");
    if (bar == 0) {
        oSource.reset();
    } else {
        oSource = getMarzelGlobals()->getSharedUserResourceFromSpec(iSpec.substr(0, bar));
    }
}

//==== entries ====

cMarzelGlobalsCachedUserResource::cMarzelGlobalsCachedUserResource(const std::string& iSpec)
    : fLastAccess(0), fSize(0), fSpec(iSpec), fAccessCount(0) {}

cMarzelGlobalsCachedUserResource::~cMarzelGlobalsCachedUserResource() {
    if (fAccessCount.get() == 0 && verbose()) Tavik::trace("Unaccessed resource %s", fSpec.c_str());
}

pUserResourceBase cMarzelGlobalsCachedUserResource::accessStart(bool iReload) {
    fAccessCount.increment();
    fLastAccess.assign(g_UserResourceCacheTick.get());
    PemThreads::MutexLock lock(fLoadMutex);
    if (iReload && fObject) purgeLocked();
    if (fObject) return fObject;
    return load();
}

// Called with fLoadMutex held. Any error leaves the entry unloaded and counting nothing.
pUserResourceBase cMarzelGlobalsCachedUserResource::load() {
    const cSpecParts parts = parseSpec(fSpec);
    const cLoadDepth depth(fSpec);
    UserResourceLoader loader;
    UserResourceCalculation calculation;
    if (parts.fCalculation) {
        calculation = calculationOf(parts);
    } else {
        loader = loaderOf(parts);
    }

    const pMarzelGlobals globals = getMarzelGlobals();
    if (g_UserResourceCacheCurrentUsage.get() >= g_UserResourceCacheMaxUsage.get())
        globals->userResourceCache_purge(kOverBudgetPurgePercent);

    int bytes = 0;
    pUserResourceBase object;
    if (parts.fCalculation) {
        object = calculation(fSpec, parts.fIndex, bytes);
    } else {
        std::vector<unsigned char> data;
        // Always a flat lookup: a path with folders is found at its place, a bare name anywhere.
        if (const pResourceInputStream stream = globals->openResource(parts.fDomain.c_str(), parts.fPath.c_str(), true))
            ReadEntireResourceStream(stream.get(), data);
        object = loader(static_cast<int>(data.size()), data.empty() ? nullptr : data.data(), parts.fPath.c_str(),
                        parts.fArguments, bytes);
    }
    if (!object || bytes < 0) bytes = 0;  // an empty result holds nothing, so it counts nothing
    fObject = object;
    fSize.assign(bytes);
    g_UserResourceCacheCurrentUsage.add(bytes);
    return object;
}

void cMarzelGlobalsCachedUserResource::purge() {
    PemThreads::MutexLock lock(fLoadMutex);
    purgeLocked();
}

void cMarzelGlobalsCachedUserResource::purgeLocked() {
    g_UserResourceCacheCurrentUsage.add(-fSize.swap(0));
    fObject.reset();  // holders keep the object alive
}

bool cMarzelGlobalsCachedUserResource::purgeIfIdle() {
    if (!fLoadMutex.tryLock()) return false;  // being loaded or purged elsewhere: never wait here
    const int size = fSize.get();
    if (size != 0) {
        if (verbose())
            Tavik::trace("  resource purge %s  %d kb, tickdiff: %d", fSpec.c_str(), size / 1024,
                         g_UserResourceCacheTick.get() - fLastAccess.get());
        fLastAccess.assign(INT_MAX);
        purgeLocked();
    }
    fLoadMutex.unlock();
    return size != 0;
}

//==== the cache of the globals ====

pSharedUserResource cMarzelGlobals::getSharedUserResourceFromSpec(const std::string& iSpec) {
    PemThreads::MutexLock lock(fUserResourceCacheMutex);
    pSharedUserResource& entry = fUserResources[iSpec];
    if (!entry) entry = std::make_shared<cMarzelGlobalsCachedUserResource>(iSpec);
    return entry;
}

std::string cMarzelGlobals::getSharedUserResourceSpec(int iKind, const char* iDomain, const char* iPath, bool iFlat,
                                                      const char* iArguments) {
    return std::string(kLevelSeparator) + static_cast<char>('A' + iKind) + (iArguments ? iArguments : "") +
           kKeySeparator + flatKey(iDomain, iPath, iFlat);
}

std::string cMarzelGlobals::getSharedUserCalculationSpec(int iKind, const std::string& iArguments,
                                                         const std::string& iSourceSpec) {
    return iSourceSpec + kLevelSeparator + static_cast<char>('a' + iKind) + iArguments;
}

void cMarzelGlobals::userResourceCache_setMaxUsage(int iBytes) { g_UserResourceCacheMaxUsage.assign(iBytes); }

int cMarzelGlobals::userResourceCache_getUsage() { return g_UserResourceCacheCurrentUsage.get(); }

void cMarzelGlobals::userResourceCache_updateTime() { g_UserResourceCacheTick.increment(); }

void cMarzelGlobals::userResourceCache_purge(int iPercent) {
    if (verbose())
        Tavik::trace("resource purge start %d (max:%d) ", g_UserResourceCacheCurrentUsage.get() / kMegabyte,
                     g_UserResourceCacheMaxUsage.get() / kMegabyte);
    PemThreads::MutexLock lock(fUserResourceCacheMutex);

    // Access times move while others load, so the order is taken from one reading of them;
    // equal times keep the map's (byte-wise) order of their specs.
    struct cByAge {
        int fLastAccess;
        cMarzelGlobalsCachedUserResource* fEntry;
    };
    std::vector<cByAge> entries;
    entries.reserve(fUserResources.size());
    for (const auto& [spec, shared] : fUserResources)
        if (auto* entry = dynamic_cast<cMarzelGlobalsCachedUserResource*>(shared.get()))
            entries.push_back({entry->fLastAccess.get(), entry});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const cByAge& a, const cByAge& b) { return a.fLastAccess < b.fLastAccess; });

    const double target = std::clamp((100.0 - iPercent) * g_UserResourceCacheMaxUsage.get() / 100.0,
                                      static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    const int targetBytes = static_cast<int>(target);
    for (const cByAge& item : entries) {
        if (item.fEntry->fSize.get() == 0) continue;
        if (g_UserResourceCacheCurrentUsage.get() < targetBytes) {
            if (verbose())
                Tavik::trace("resource purge complete %d (max:%d) ", g_UserResourceCacheCurrentUsage.get() / kMegabyte,
                             g_UserResourceCacheMaxUsage.get() / kMegabyte);
            return;
        }
        item.fEntry->purgeIfIdle();
    }
    if (verbose())
        Tavik::trace("resource purge complete2 %d (max:%d) ", g_UserResourceCacheCurrentUsage.get() / kMegabyte,
                     g_UserResourceCacheMaxUsage.get() / kMegabyte);
}

//==== the sound loader ====

pUserResourceBase loadSharedWav(int iSize, const unsigned char* iData, const char* /*iName*/,
                                const std::string& /*iArguments*/, int& oBytes) {
    std::vector<float> interleaved;
    int channels = 0;
    int rate = 0;
    parseWav(iSize, iData, interleaved, &channels, &rate);
    if (channels < 1) channels = 1;
    const size_t frames = interleaved.size() / static_cast<size_t>(channels);
    const size_t count = frames * static_cast<size_t>(channels);
    if (count > static_cast<size_t>(INT_MAX / 4)) MARZEL_THROW(std::runtime_error(kSoundTooLarge));

    auto sound = std::make_shared<cMarzelSampleData>();
    sound->fSamples.reserve(count);
    float peak = 0.0f;  // signed: only positive excursions count
    for (int c = 0; c < channels; ++c) {
        for (size_t frame = 0; frame < frames; ++frame) {
            const float value = interleaved[frame * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            sound->fSamples.push_back(value);
            if (value > peak) peak = value;
        }
    }
    float* const first = sound->fSamples.data();
    for (int c = 0; c < channels; ++c) {
        sound->fChannelRanges.push_back(first + static_cast<size_t>(c) * frames);
        sound->fChannelRanges.push_back(first + static_cast<size_t>(c + 1) * frames);
    }
    // A silent or all-negative sound (peak 0) stays unscaled, and so does one whose factor
    // would not be a finite positive number (a tiny or an infinite peak): scaling would make
    // samples infinite, zero or not a number.
    const float factor = peak > 0.0f ? 0.758f / peak : 0.0f;
    if (std::isfinite(factor) && factor > 0.0f)
        for (float& sample : sound->fSamples) sample *= factor;
    sound->fFrameCount = static_cast<int>(frames);
    sound->fChannelCount = channels;
    sound->fSampleRate = rate;
    oBytes = static_cast<int>(count * 4);
    return sound;
}
