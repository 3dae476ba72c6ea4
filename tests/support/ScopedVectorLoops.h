// Switches the wider (AVX/AVX2) builds of the audio loops on or off for a scope and restores
// the earlier setting after it.
#pragma once

#include "VectorLoops.h"

namespace MarzelTest {

class cScopedVectorLoops {
public:
    explicit cScopedVectorLoops(bool iWide) { Tavik::allowWideVectorLoops(iWide); }
    ~cScopedVectorLoops() { Tavik::allowWideVectorLoops(fBefore); }
    cScopedVectorLoops(const cScopedVectorLoops&) = delete;
    cScopedVectorLoops& operator=(const cScopedVectorLoops&) = delete;

    void set(bool iWide) { Tavik::allowWideVectorLoops(iWide); }

private:
    const bool fBefore = Tavik::wideVectorLoopsAllowed();
};

} // namespace MarzelTest
