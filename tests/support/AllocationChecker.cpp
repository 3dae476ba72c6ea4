// Counting replacements of the global allocation functions. Normal builds interpose the
// malloc family over glibc's __libc_* entry points; sanitizer builds leave malloc to the
// sanitizer runtime and count it through the sanitizer's allocation hook instead.
#include "AllocationChecker.h"

#include "ReplacedOperatorNew.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MARZEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MARZEL_TEST_SANITIZED 1
#endif
#endif

namespace {
// Plain thread-locals of trivial type: reading them never allocates.
thread_local long tAllocations = 0;

inline void countAllocation() noexcept { ++tAllocations; }
} // namespace

// Operator new (ReplacedOperatorNew.h) goes through the malloc family: counting it counts both.
#ifdef MARZEL_TEST_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*));
namespace {
void mallocHook(const volatile void*, size_t) { countAllocation(); }
void freeHook(const volatile void*) {}
[[maybe_unused]] const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
} // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t iSize) {
    countAllocation();
    return __libc_malloc(iSize);
}
void* calloc(size_t iCount, size_t iSize) {
    countAllocation();
    return __libc_calloc(iCount, iSize);
}
void* realloc(void* iOld, size_t iSize) {
    countAllocation();
    return __libc_realloc(iOld, iSize);
}
void* memalign(size_t iAlignment, size_t iSize) {
    countAllocation();
    return __libc_memalign(iAlignment, iSize);
}
void* aligned_alloc(size_t iAlignment, size_t iSize) {
    countAllocation();
    return __libc_memalign(iAlignment, iSize);
}
int posix_memalign(void** oPointer, size_t iAlignment, size_t iSize) {
    if (iAlignment < sizeof(void*) || (iAlignment & (iAlignment - 1)) != 0) return EINVAL;
    countAllocation();
    void* p = __libc_memalign(iAlignment, iSize);
    if (p == nullptr && iSize != 0) return ENOMEM;
    *oPointer = p;
    return 0;
}
}
#endif

void ReplacedNew::noteOperatorNew() noexcept {}  // counted in the malloc family

cFailOnAllocation::cFailOnAllocation() : fStartCount(tAllocations) {}

cFailOnAllocation::~cFailOnAllocation() {
    const long seen = tAllocations - fStartCount;
    if (seen > 0) ADD_FAILURE() << seen << " allocation(s) while a cFailOnAllocation guard lived";
}

long cFailOnAllocation::count() const { return tAllocations - fStartCount; }

long AllocationCountOfThisThread() { return tAllocations; }
