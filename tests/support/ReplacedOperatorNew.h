// The global operator new and delete in every form (plain, array, nothrow, aligned), replaced
// over malloc and posix_memalign for the programs that count allocations: the unit tests'
// allocation checker and the fuzz targets' counter. Every new first calls
// ReplacedNew::noteOperatorNew(), which the including file defines (its own counter, or
// nothing where it counts the malloc family already). The replacements are definitions:
// exactly one file of a program includes this header.
// Threads: any thread; noteOperatorNew must neither allocate nor throw.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ReplacedNew {

void noteOperatorNew() noexcept;

inline void* allocate(std::size_t iSize) {
    noteOperatorNew();
    if (iSize == 0) iSize = 1;
    for (;;) {
        if (void* p = std::malloc(iSize)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

inline void* allocateAligned(std::size_t iSize, std::align_val_t iAlignment) {
    noteOperatorNew();
    std::size_t alignment = static_cast<std::size_t>(iAlignment);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (iSize == 0) iSize = 1;
    for (;;) {
        void* p = nullptr;
        if (posix_memalign(&p, alignment, iSize) == 0 && p != nullptr) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

template <typename tAllocate>
void* allocateOrNull(tAllocate&& iAllocate) noexcept {
    try {
        return iAllocate();
    } catch (...) {
        return nullptr;
    }
}

} // namespace ReplacedNew

void* operator new(std::size_t iSize) { return ReplacedNew::allocate(iSize); }
void* operator new[](std::size_t iSize) { return ReplacedNew::allocate(iSize); }
void* operator new(std::size_t iSize, const std::nothrow_t&) noexcept {
    return ReplacedNew::allocateOrNull([&] { return ReplacedNew::allocate(iSize); });
}
void* operator new[](std::size_t iSize, const std::nothrow_t&) noexcept {
    return ReplacedNew::allocateOrNull([&] { return ReplacedNew::allocate(iSize); });
}
void* operator new(std::size_t iSize, std::align_val_t iAlignment) {
    return ReplacedNew::allocateAligned(iSize, iAlignment);
}
void* operator new[](std::size_t iSize, std::align_val_t iAlignment) {
    return ReplacedNew::allocateAligned(iSize, iAlignment);
}
void* operator new(std::size_t iSize, std::align_val_t iAlignment, const std::nothrow_t&) noexcept {
    return ReplacedNew::allocateOrNull([&] { return ReplacedNew::allocateAligned(iSize, iAlignment); });
}
void* operator new[](std::size_t iSize, std::align_val_t iAlignment, const std::nothrow_t&) noexcept {
    return ReplacedNew::allocateOrNull([&] { return ReplacedNew::allocateAligned(iSize, iAlignment); });
}
void operator delete(void* iPointer) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::size_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::size_t) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, const std::nothrow_t&) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, const std::nothrow_t&) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::size_t, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::size_t, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(iPointer); }
