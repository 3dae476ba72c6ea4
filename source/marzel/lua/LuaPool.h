// Size-class pool for the Lua states that run on the audio thread. One arena is reserved (and
// touched) at creation; blocks are carved from it on demand and, once freed, kept on the free
// list of their size class, so a state in steady running neither mallocs nor frees. Blocks too
// big for the largest class, and requests that find the arena used up, go to malloc and are
// counted. Lua tells the old size of every block it frees or resizes, so blocks carry no header.
// Threads: a pool serves one Lua state, used by one thread at a time; the counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class cLuaPool {
public:
    explicit cLuaPool(size_t iArenaBytes);
    ~cLuaPool();
    cLuaPool(const cLuaPool&) = delete;
    cLuaPool& operator=(const cLuaPool&) = delete;

    // The lua_Alloc function; iUser is the pool.
    static void* luaAlloc(void* iUser, void* iBlock, size_t iOldSize, size_t iNewSize) noexcept;

    // any thread: lock-free
    int64_t fallbackCount() const { return fFallbacks.load(std::memory_order_relaxed); }
    size_t arenaBytes() const { return fArenaBytes; }
    size_t arenaUsed() const { return fArenaUsed; }

    static constexpr size_t kLargestClass = 256 * 1024;

private:
    void* allocate(size_t iSize) noexcept;
    void release(void* iBlock, size_t iSize) noexcept;
    void* resize(void* iBlock, size_t iOldSize, size_t iNewSize) noexcept;
    bool inArena(const void* iBlock) const;

    struct cFreeBlock {
        cFreeBlock* fNext;
    };
    static constexpr int kClassCount = 64;

    // The arena's pages, mapped and populated at creation; unmapped with the pool.
    struct cUnmap {
        size_t fBytes;
        void operator()(unsigned char* iArena) const noexcept;
    };
    std::unique_ptr<unsigned char[], cUnmap> fArena;
    size_t fArenaBytes;
    size_t fArenaUsed = 0;
    cFreeBlock* fFree[kClassCount] = {};
    std::atomic<int64_t> fFallbacks{0};
};
