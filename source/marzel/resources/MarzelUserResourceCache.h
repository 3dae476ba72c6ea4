// The shared user-resource cache's own classes: the cache entry and the in-memory byte
// source of the sound loader. Users reach entries only through iSharedUserResource.
// Threads: an entry may be used from any thread but the audio thread (loading does file
// I/O and decoding); its counters are atomic and its load and purge hold its own mutex.
#pragma once

#include "MarzelGlobals.h"
#include "PemAudioFiles.h"
#include "PemThreads.h"

#include <string>

// One entry of the cache, named by its spec. It keeps its object until purged.
class cMarzelGlobalsCachedUserResource : public iSharedUserResource {
public:
    explicit cMarzelGlobalsCachedUserResource(const std::string& iSpec);
    ~cMarzelGlobalsCachedUserResource() override;
    cMarzelGlobalsCachedUserResource(const cMarzelGlobalsCachedUserResource&) = delete;
    cMarzelGlobalsCachedUserResource& operator=(const cMarzelGlobalsCachedUserResource&) = delete;

    pUserResourceBase accessStart(bool iReload) override;
    void purge() override;
    const char* getDebugName() override { return fSpec.c_str(); }

    // For the cache's purge, which holds the cache mutex: drops a loaded object and marks
    // the entry as purged, unless another thread is loading or purging this entry right now
    // (never waits for it). True when something was dropped.
    bool purgeIfIdle();

    PemThreads::AtomicInt fLastAccess;  // the cache clock at the last accessStart
    PemThreads::AtomicInt fSize;        // bytes counted in the usage; 0 while nothing is loaded
    const std::string fSpec;
    pUserResourceBase fObject;           // fLoadMutex
    PemThreads::AtomicInt fAccessCount;  // accessStart calls

private:
    pUserResourceBase load();
    void purgeLocked();

    // Held by a load and by purge(), so the usage always equals the sum of loaded sizes.
    PemThreads::Mutex fLoadMutex;
};

// Bytes in memory as the audio readers' source. The bytes are not owned.
class cRawByteReader : public PemAudioFiles::ByteReader {
public:
    cRawByteReader(int iSize, const unsigned char* iData) : fSize(iSize < 0 ? 0 : iSize), fData(iData) {}

    // Copies up to iCount bytes from iPosition; buffer bytes past the end stay as they were.
    void readBytes(int iPosition, int iCount, uint8_t* oBuffer) override;
    int64_t getSize() override { return fSize; }

    int fSize;
    const unsigned char* fData;
};
