// Test helper that proves a code path allocates nothing: while a cFailOnAllocation lives,
// any operator new or malloc family call on its thread counts, and its destructor fails
// the running test when the count is not zero. The support library replaces the global
// operator new/delete (and, outside sanitizer builds, malloc) to count.
// Threads: counting is per thread; a guard watches only the thread that made it.
#pragma once

#include <cstddef>

class cFailOnAllocation {
public:
    cFailOnAllocation();
    ~cFailOnAllocation();
    cFailOnAllocation(const cFailOnAllocation&) = delete;
    cFailOnAllocation& operator=(const cFailOnAllocation&) = delete;

    // Allocations seen on this thread since the guard was made.
    long count() const;

private:
    long fStartCount;
};

// Every allocation counted on the calling thread so far (also outside guards).
long AllocationCountOfThisThread();
