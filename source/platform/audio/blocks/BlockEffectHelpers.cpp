#include "BlockEffectHelpers.h"

namespace Block {

uint32_t cBlockRandom::nextSeed() noexcept {
    // Successive generators get seeds far apart in xorshift's sequence (a Weyl step).
    static std::atomic<uint32_t> sCounter{0x9E3779B9u};
    return sCounter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
}

} // namespace Block
