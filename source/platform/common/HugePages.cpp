#include "HugePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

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
    return bytes;
}

void unmap(unsigned char* iMemory, size_t iBytes) noexcept {
    if (iMemory != nullptr) ::munmap(iMemory, rounded(iBytes));
}

} // namespace HugePages
