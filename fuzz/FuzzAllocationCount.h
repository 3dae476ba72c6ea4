// Counts the allocations of the calling thread, for a fuzz target's "nothing allocates while
// the batches run" oracle: replaces the global operator new and delete of the target that
// includes it (one file per target may). tAllocations counts while tCountAllocations is true.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace FuzzAllocations {

inline thread_local bool tCountAllocations = true;
inline thread_local long tAllocations = 0;

inline void* countedAllocation(size_t iSize) {
    if (tCountAllocations) ++tAllocations;
    void* memory = std::malloc(iSize == 0 ? 1 : iSize);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

} // namespace FuzzAllocations

void* operator new(size_t iSize) { return FuzzAllocations::countedAllocation(iSize); }
void* operator new[](size_t iSize) { return FuzzAllocations::countedAllocation(iSize); }
void* operator new(size_t iSize, const std::nothrow_t&) noexcept {
    try {
        return FuzzAllocations::countedAllocation(iSize);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t iSize, const std::nothrow_t& iTag) noexcept { return operator new(iSize, iTag); }
void operator delete(void* iMemory) noexcept { std::free(iMemory); }
void operator delete[](void* iMemory) noexcept { std::free(iMemory); }
void operator delete(void* iMemory, size_t) noexcept { std::free(iMemory); }
void operator delete[](void* iMemory, size_t) noexcept { std::free(iMemory); }
