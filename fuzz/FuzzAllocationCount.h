// Counts the allocations of the calling thread, for a fuzz target's "nothing allocates while
// the batches run" oracle: replaces the global operator new and delete of the target that
// includes it, in every form the unit tests' checker replaces (one file per target may).
// tAllocations counts while tCountAllocations is true.
#pragma once

#include "../tests/support/ReplacedOperatorNew.h"

namespace FuzzAllocations {

inline thread_local bool tCountAllocations = true;
inline thread_local long tAllocations = 0;

} // namespace FuzzAllocations

void ReplacedNew::noteOperatorNew() noexcept {
    if (FuzzAllocations::tCountAllocations) ++FuzzAllocations::tAllocations;
}
