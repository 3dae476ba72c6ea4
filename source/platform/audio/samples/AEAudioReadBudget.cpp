#include "AEAudioReadBudget.h"

#include <limits>

namespace {

constexpr int32_t kUnbounded = std::numeric_limits<int32_t>::max();

// A plain integer with a constant initialiser: no constructor runs on first use.
thread_local int32_t tReadsLeft = kUnbounded;

} // namespace

cAEAudioReadBatch::cAEAudioReadBatch(int32_t iClusterReads) noexcept : fOuter(tReadsLeft) {
    tReadsLeft = iClusterReads > 0 ? iClusterReads : 0;
}

cAEAudioReadBatch::~cAEAudioReadBatch() { tReadsLeft = fOuter; }

bool AETakeAudioClusterRead() noexcept {
    if (tReadsLeft <= 0) return false;
    if (tReadsLeft != kUnbounded) --tReadsLeft;
    return true;
}
