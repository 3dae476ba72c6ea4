#include "BlockEffectHelpers.h"

namespace Block {

namespace {

bool processorHasAvx() noexcept {
#if defined(MARZEL_BLOCK_AVX_LOOPS)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
#else
    return false;
#endif
}

std::atomic<bool>& avxLoops() noexcept {
    static std::atomic<bool> sOn{processorHasAvx()};
    return sOn;
}

} // namespace

bool useAvxLoops() noexcept { return avxLoops().load(std::memory_order_relaxed); }

void enableAvxLoops(bool iOn) noexcept { avxLoops().store(iOn && processorHasAvx(), std::memory_order_relaxed); }

uint32_t cBlockRandom::nextSeed() noexcept {
    // Successive generators get seeds far apart in xorshift's sequence (a Weyl step).
    static std::atomic<uint32_t> sCounter{0x9E3779B9u};
    return sCounter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
}

} // namespace Block
