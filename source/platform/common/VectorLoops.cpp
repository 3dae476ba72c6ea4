/*
 * Asks the processor about AVX and AVX2 once each, at the first query, and keeps the answers in
 * local statics. The switch touches only gAllowed, which the inline functions of the header
 * combine with those answers at each call.
 */
#include "VectorLoops.h"

#include <atomic>

namespace Tavik {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
bool supports(bool iAvx2) noexcept {
    __builtin_cpu_init();
    return iAvx2 ? __builtin_cpu_supports("avx2") != 0 : __builtin_cpu_supports("avx") != 0;
}
#else
bool supports(bool) noexcept { return false; }
#endif

std::atomic<bool> gAllowed{true};

} // namespace

bool processorHasAvx() noexcept {
    static const bool sHas = supports(false);
    return sHas;
}

bool processorHasAvx2() noexcept {
    static const bool sHas = supports(true);
    return sHas;
}

bool wideVectorLoopsAllowed() noexcept { return gAllowed.load(std::memory_order_relaxed); }

void allowWideVectorLoops(bool iAllowed) noexcept { gAllowed.store(iAllowed, std::memory_order_relaxed); }

} // namespace Tavik
