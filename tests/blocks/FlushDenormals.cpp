// The block tests run with denormals flushed (FTZ and DAZ) on the test thread too; the rig
// sets them on its audio thread itself.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>

namespace {
const bool kFlushSet = [] {
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
    return true;
}();
} // namespace
#endif
