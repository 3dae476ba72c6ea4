// One process's open view of a named shared-memory segment of the shared procedures: a text
// of at most 999 bytes in 1000 bytes, in a per-user object of mode 0600.
// Threads: the owner's thread; between processes the caller holds the name's resource lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace boost::interprocess {
class shared_memory_object;
class mapped_region;
} // namespace boost::interprocess

class cSharedMemoryData {
public:
    // Opens the object, creating it (empty) when absent; raises the system's error text.
    cSharedMemoryData(const std::string& iName, bool iWritable);
    ~cSharedMemoryData();
    cSharedMemoryData(const cSharedMemoryData&) = delete;
    cSharedMemoryData& operator=(const cSharedMemoryData&) = delete;

    bool writable() const { return fWritable; }

    // The bytes and, in oSize, how many of them may be touched now; null for a read-only view
    // of a segment no writer has sized yet. A writable view sizes a new segment to 1000 bytes
    // (an empty text) and refuses a segment that another process made smaller than that.
    char* getData(size_t& oSize);

    static constexpr size_t kSegmentBytes = 1000;

private:
    std::string fName;
    std::shared_ptr<boost::interprocess::shared_memory_object> fObject;
    std::shared_ptr<boost::interprocess::mapped_region> fRegion;
    bool fWritable;
};
