// Ordering of load jobs: locality, supplier address, first, count, priority.
#include "AESampleDataSupplier.h"

#include <functional>
#include <tuple>

// Compares the same five fields as operator==, so two jobs are equal exactly when neither sorts
// before the other.
bool cAELoadJob::operator<(const cAELoadJob& iOther) const {
    if (locality != iOther.locality) return locality < iOther.locality;
    // Built-in < on unrelated pointers guarantees no consistent order; std::less does.
    if (supplier != iOther.supplier) return std::less<const iAESampleDataSupplier*>()(supplier, iOther.supplier);
    // For equal first, count 2 sorts before kToTheEnd, the largest int32_t.
    return std::tie(first, count, priority) < std::tie(iOther.first, iOther.count, iOther.priority);
}

bool cAELoadJob::operator==(const cAELoadJob& iOther) const {
    return locality == iOther.locality && supplier == iOther.supplier && first == iOther.first &&
           count == iOther.count && priority == iOther.priority;
}
