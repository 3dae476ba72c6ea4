// The globals' remaining resource operations (sizes, times, hashes, scans and file lists),
// the named mutexes and the sample store's part.
#include "MarzelGlobalsInternal.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Answers queries about a resource, lists resource names and hands out locks by name. Size and
// time queries first look for an entry inside a package through packageEntryOf and fall back to
// the resource file system with the resolved path. Hashing instead goes through openResource and
// feeds the stream to md5OfStream. The flat index and the table of named mutexes are shared state,
// each read here under its own mutex.
constexpr const char* kMD5NotAvailable = "getResourceHash() MD5 not available";
constexpr const char* kHashTooLarge = "getResourceHash() resource too large (2 GiB or more): ";

bool verbose() { return gLogUtilsTraceVerbose; }


// The RFC 1321 digest of the whole stream as 32 lower-case hexadecimal digits, read in
// blocks so a large resource never sits in memory at once.
std::string md5OfStream(iTQResourceInputStream& iStream, const char* iDomain, const char* iPath) {
    constexpr int kBlockBytes = 1 << 16;
    // The deleter frees the context on every way out, including the throws below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // MD5 can be refused at run time, for instance by an OpenSSL set up for approved algorithms
    // only, so the result of the init is checked.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        MARZEL_THROW(std::runtime_error(kMD5NotAvailable));
    // Must come before the loop, which counts the remaining bytes in an int: 2147483647 bytes
    // still pass, one more is refused.
    if (iStream.GetFullSize() > INT_MAX)
        MARZEL_THROW(std::runtime_error(kHashTooLarge + resourceAsString(iDomain, iPath)));
    std::vector<unsigned char> block(kBlockBytes);
    // The digest has to cover the stream from its first byte, whatever position it was handed over
    // at.
    iStream.Seek(0);
    for (int left = iStream.GetSize(); left > 0;) {
        // The last block is usually short: 150000 bytes go through as 65536, 65536 and 18928. An
        // empty stream skips the loop and still gets a valid digest.
        const int count = std::min(left, kBlockBytes);
        iStream.Read(count, block.data());
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(count));
        left -= count;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, and always two digits per byte, so 0x0a gives "0a" and the 16 bytes of
        // MD5 give 32 characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

} // namespace

//==== sizes, times, hashes ====

std::optional<cTQResourceFileSpec> cMarzelGlobals::packageEntryOf(const std::string& iKey) {
    PemThreads::MutexLock lock(fFlatIndexMutex);
    const auto found = fFlatPackageSpecs.find(iKey);
    if (found == fFlatPackageSpecs.end()) return std::nullopt;
    // Returns a copy, so the caller can go on using the entry after the lock is released and a
    // later scan changes the map.
    return found->second;
}

int64_t cMarzelGlobals::getResourceSize(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual int64_t cMarzelGlobals::getResourceSize(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    // A flat name is resolved like every other operation does; inside a package, the entry's
    // own stream gives the size.
    if (const auto entry = packageEntryOf(flatKey(iDomain, iPath, iFlat))) return entry->OpenFile()->GetFullSize();
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer is valid for the whole call.
    return fIOResourceInstance->getResourceSize(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str());
}

std::string cMarzelGlobals::getResourceModifiedTime(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual std::string cMarzelGlobals::getResourceModifiedTime(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    // A package entry takes its time from the catalog, formatted by getDateString as local time;
    // other resources leave the formatting to the resource file system.
    if (const auto entry = packageEntryOf(flatKey(iDomain, iPath, iFlat)))
        return getDateString(entry->GetCatalog()->GetEntryTime(entry->GetEntry()));
    return fIOResourceInstance->getResourceModifiedTime(iDomain, resolvedPath(iDomain, iPath, iFlat).c_str());
}

std::string cMarzelGlobals::getResourceHash(const char* iDomain, const char* iPath, bool iFlat) {
    constexpr const char* kSignature = "virtual std::string cMarzelGlobals::getResourceHash(const char *, const char *, bool)";
    const cResourceAccessTrace trace(kSignature, iDomain, iPath, iFlat);
    pResourceInputStream stream = openResource(iDomain, iPath, iFlat);
    if (!stream) {
        // Building a std::string from a null pointer is undefined, so null arguments become empty
        // text in the message.
        const std::string domain = iDomain ? iDomain : "";
        const std::string filepath = iPath ? iPath : "";
        MARZEL_THROW(std::runtime_error(std::string("no such file ")+domain+','+filepath+" (note CASE SENSITIVE!)"));
    }
    return md5OfStream(*stream, iDomain, iPath);
}

//==== scans ====

void cMarzelGlobals::scanDomain(const char* iDomain, bool iForceRescan, bool iDontCache) {
    // A null domain is scanned as "", and the empty list means that no action beyond the indexing
    // runs.
    scanIntoFlatIndex(iDomain ? iDomain : "", iForceRescan, iDontCache, {});
}

void cMarzelGlobals::getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan,
                                     bool iDontCache, std::vector<std::string>& oNames) {
    constexpr const char* kSignature = "virtual void cMarzelGlobals::getFlatFileList(const char *, const char *, bool, bool, bool, std::vector<std::string> &)";
    // The trace has no field for extensions, so they appear in the place of the path.
    const cResourceAccessTrace trace(kSignature, iDomain, iExtensions, iFlat);
    if (verbose()) Tavik::trace("iForceRescan: %s", iForceRescan ? "true" : "false");
    // The scanner gets a plain pointer to this collector, which must therefore outlive doScan;
    // being declared first, it is also destroyed after the scanner.
    cFileScanner names(&oNames, iFlat);
    auto scanner = createScanForResources();
    scanner->addScanAction(&names, iExtensions);
    scanner->doScan(getIOResourceInstance(), iDomain, false, iForceRescan, iDontCache);
}

//==== named mutexes ====

const std::shared_ptr<PemThreads::MutexLock> cMarzelGlobals::lockMutex(const std::string& iName) {
    Tavik::cScopeTrace scope(true);
    scope("virtual const std::shared_ptr<PemThreads::MutexLock> cMarzelGlobals::lockMutex(const std::string &)");
    if (verbose()) Tavik::trace("locking global mutex %s", iName.c_str());
    std::shared_ptr<PemThreads::Mutex> mutex;
    {
        // Held for the lookup only. Waiting for the named mutex under this lock would stall
        // callers asking for other names, and could deadlock when the holder of one name asks for
        // a second.
        PemThreads::MutexLock table(fNamedMutexTableMutex);
        // The first request for a name creates an empty slot, filled on the next line; later
        // requests find the same mutex, which is what makes them exclude each other.
        auto& slot = fNamedMutexes[iName];
        if (!slot) slot = std::make_shared<PemThreads::Mutex>();
        mutex = slot;
    }
    // The lock keeps its mutex alive too, so it may outlive the table.
    struct cHeldLock {
        // Member order matters: the mutex pointer is built before the lock and destroyed after it,
        // so the unlock still finds a living mutex.
        std::shared_ptr<PemThreads::Mutex> fMutex;
        PemThreads::MutexLock fLock;
        // The lock is taken on the member, because iMutex is already empty after the move.
        explicit cHeldLock(std::shared_ptr<PemThreads::Mutex> iMutex) : fMutex(std::move(iMutex)), fLock(*fMutex) {}
    };
    // Blocks here until the named mutex is free, with the table already unlocked.
    auto held = std::make_shared<cHeldLock>(std::move(mutex));
    // The result points at the inner lock but shares ownership of the whole cHeldLock, so dropping
    // the last copy unlocks. A caller that ignores the result unlocks again at once.
    return std::shared_ptr<PemThreads::MutexLock>(held, &held->fLock);
}

