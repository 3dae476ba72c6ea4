// Large blocks that live as long as an instance, mapped in huge pages where the kernel gives
// them and touched at once: the audio thread meets no first-use page faults in them, and
// filling one takes a few faults instead of one per 4 KiB page (each of which costs
// microseconds, more on a virtual machine). Without huge pages the kernel maps small ones and
// the touch costs what touching any memory does.
// Threads: any thread but the audio thread (maps and unmaps memory).
#pragma once

#include <cstddef>

namespace HugePages {

// iBytes of zeroed, touched memory starting on a huge-page boundary, rounded up to whole huge
// pages (a size that is a multiple of 2 MiB wastes nothing); throws std::bad_alloc.
unsigned char* map(size_t iBytes);
// Gives back a block of map (null does nothing).
void unmap(unsigned char* iMemory, size_t iBytes) noexcept;

} // namespace HugePages
