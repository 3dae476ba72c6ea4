// One process's open view of a named shared-memory segment of the shared procedures: a text
// of at most 999 bytes in 1000 bytes, in a per-user object of mode 0600. The object is read
// and written through its checked descriptor, never mapped, so a segment that another process
// cuts short gives an error, never a fault.
// Threads: the owner's thread; between processes the caller holds the name's resource lock.
#pragma once

#include <cstddef>
#include <string>

class cSharedMemoryData {
public:
    // Opens the object, creating it (empty, mode 0600) when absent. An object that belongs to
    // another user or has another mode is refused; other failures raise the system's text.
    cSharedMemoryData(const std::string& iName, bool iWritable);
    ~cSharedMemoryData();  // closes; the segment stays
    cSharedMemoryData(const cSharedMemoryData&) = delete;
    cSharedMemoryData& operator=(const cSharedMemoryData&) = delete;

    bool writable() const { return fWritable; }

    // The text: the bytes up to the first zero, never past the segment's end. False for a
    // read-only view of a segment no writer has sized yet. A writable view sizes a new
    // segment to 1000 bytes (an empty text) and refuses one that is shorter than that.
    bool readText(std::string& oText);
    // Writable views: stores iText (shorter than 1000 bytes) with its zero byte.
    void writeText(const std::string& iText);
    // Writable views: sets all 1000 bytes to zero.
    void clear();

    static constexpr size_t kSegmentBytes = 1000;

private:
    // The object's size now; a writable view sizes an empty object and refuses a short one.
    size_t checkedSize();

    std::string fName;
    int fFile = -1;
    bool fWritable;
};
