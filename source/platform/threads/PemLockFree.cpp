// Errors of the lock-free queue and snapshot: only their set-up can fail.
#include "PemLockFree.h"

#include "LogUtils.h"

#include <stdexcept>
#include <string>

namespace PemThreads::detail {

namespace {
constexpr const char* kBadQueueCapacity = "Queue capacity must be a power of two: ";
constexpr const char* kBadSnapshotSlots = "Snapshot needs at least 2 slots: ";
} // namespace

void throwBadQueueCapacity(int iCapacity) {
    MARZEL_THROW(std::invalid_argument(kBadQueueCapacity + std::to_string(iCapacity)));
}

void throwBadSnapshotSlots(int iSlots) {
    MARZEL_THROW(std::invalid_argument(kBadSnapshotSlots + std::to_string(iSlots)));
}

} // namespace PemThreads::detail
