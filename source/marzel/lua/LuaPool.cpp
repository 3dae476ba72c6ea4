// Size classes: 16-byte steps up to 128, then four classes per power of two up to 256 KiB.
#include "LuaPool.h"

#include "HugePages.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kAlign = 16;

// Class index and the class's block size for a request of iSize bytes (1 .. kLargestClass).
int classOf(size_t iSize, size_t* oBlockSize) {
    if (iSize <= 128) {
        const size_t steps = (iSize + kAlign - 1) / kAlign;
        *oBlockSize = steps * kAlign;
        return static_cast<int>(steps) - 1;  // 0 .. 7
    }
    // Above 128: the power of two below, in four steps.
    size_t base = 128;
    int index = 8;
    for (;;) {
        const size_t quarter = base / 4;
        for (int q = 1; q <= 4; ++q, ++index) {
            if (iSize <= base + q * quarter) {
                *oBlockSize = base + q * quarter;
                return index;
            }
        }
        base *= 2;
    }
}

} // namespace

cLuaPool::cLuaPool(size_t iArenaBytes)
    // Touched now, so the audio thread meets no first-use page faults. The mapping starts
    // aligned, so the arena needs no slack for its alignment.
    : fArena(HugePages::map(iArenaBytes), cUnmap{iArenaBytes}), fArenaBytes(iArenaBytes) {}

void cLuaPool::cUnmap::operator()(unsigned char* iArena) const noexcept { HugePages::unmap(iArena, fBytes); }

cLuaPool::~cLuaPool() = default;

bool cLuaPool::inArena(const void* iBlock) const {
    const auto* p = static_cast<const unsigned char*>(iBlock);
    return p >= fArena.get() && p < fArena.get() + fArenaBytes;
}

void* cLuaPool::allocate(size_t iSize) noexcept {
    if (iSize > kLargestClass) {
        fFallbacks.fetch_add(1, std::memory_order_relaxed);
        return std::malloc(iSize);
    }
    size_t blockSize = 0;
    const int index = classOf(iSize, &blockSize);
    if (cFreeBlock* block = fFree[index]) {
        fFree[index] = block->fNext;
        return block;
    }
    // Blocks start at 16-byte offsets of the (16-byte aligned) arena start.
    unsigned char* base = fArena.get();
    const size_t misalign = reinterpret_cast<uintptr_t>(base) % kAlign;
    base += misalign ? kAlign - misalign : 0;
    if (fArenaUsed + blockSize <= fArenaBytes) {
        void* block = base + fArenaUsed;
        fArenaUsed += blockSize;
        return block;
    }
    fFallbacks.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(iSize);
}

void cLuaPool::release(void* iBlock, size_t iSize) noexcept {
    if (!inArena(iBlock)) {
        std::free(iBlock);
        return;
    }
    size_t blockSize = 0;
    const int index = classOf(iSize, &blockSize);
    auto* block = static_cast<cFreeBlock*>(iBlock);
    block->fNext = fFree[index];
    fFree[index] = block;
}

void* cLuaPool::resize(void* iBlock, size_t iOldSize, size_t iNewSize) noexcept {
    if (inArena(iBlock) && iNewSize <= kLargestClass) {
        size_t oldBlock = 0, newBlock = 0;
        classOf(iOldSize, &oldBlock);
        classOf(iNewSize, &newBlock);
        if (oldBlock == newBlock) return iBlock;
    }
    if (!inArena(iBlock) && (iNewSize > kLargestClass)) {
        fFallbacks.fetch_add(1, std::memory_order_relaxed);
        return std::realloc(iBlock, iNewSize);
    }
    void* fresh = allocate(iNewSize);
    if (fresh == nullptr) return nullptr;  // Lua keeps the old block on failure
    std::memcpy(fresh, iBlock, iOldSize < iNewSize ? iOldSize : iNewSize);
    release(iBlock, iOldSize);
    return fresh;
}

void* cLuaPool::luaAlloc(void* iUser, void* iBlock, size_t iOldSize, size_t iNewSize) noexcept {
    auto* pool = static_cast<cLuaPool*>(iUser);
    if (iNewSize == 0) {
        if (iBlock != nullptr) pool->release(iBlock, iOldSize);
        return nullptr;
    }
    if (iBlock == nullptr) return pool->allocate(iNewSize);
    return pool->resize(iBlock, iOldSize, iNewSize);
}
