#include "HugePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

// The leak checker scans the heap, stacks and globals for live pointers, not anonymous
// mappings: heap objects referred to only from a block of ours would be reported as leaked.
#if defined(__SANITIZE_ADDRESS__)
#define MARZEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define MARZEL_LEAK_CHECKED 1
#endif
#endif
#ifdef MARZEL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace HugePages {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

// Whole huge pages: the kernel gives a huge page only for a whole aligned one.
size_t rounded(size_t iBytes) { return (iBytes + kHugePage - 1) & ~(kHugePage - 1); }

} // namespace

unsigned char* map(size_t iBytes) {
    iBytes = rounded(iBytes);
    // Mapped a huge page larger, then cut to a start on a huge-page boundary.
    const size_t mapped = iBytes + kHugePage;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t start = (address + kHugePage - 1) & ~(kHugePage - 1);
    if (start > address) ::munmap(memory, start - address);
    const uintptr_t end = start + iBytes;
    if (address + mapped > end) ::munmap(reinterpret_cast<void*>(end), address + mapped - end);
    auto* bytes = reinterpret_cast<unsigned char*>(start);
    ::madvise(bytes, iBytes, MADV_HUGEPAGE);
    for (size_t at = 0; at < iBytes; at += kPage) bytes[at] = 0;
#ifdef MARZEL_LEAK_CHECKED
    __lsan_register_root_region(bytes, iBytes);
#endif
    return bytes;
}

void unmap(unsigned char* iMemory, size_t iBytes) noexcept {
    if (iMemory == nullptr) return;
#ifdef MARZEL_LEAK_CHECKED
    __lsan_unregister_root_region(iMemory, rounded(iBytes));
#endif
    ::munmap(iMemory, rounded(iBytes));
}

} // namespace HugePages
