// Denormals flushed (FTZ and DAZ) on the calling thread for the life of the object, the
// previous control word given back at its end: what the engine does around processing, for
// the tests that run DSP on their own threads.
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace MarzelTest {

constexpr unsigned kFlushDenormalsBits = 0x8040u;  // FTZ (bit 15) and DAZ (bit 6) of MXCSR

class cScopedFlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    cScopedFlushDenormals() : fSaved(_mm_getcsr()) { _mm_setcsr(fSaved | kFlushDenormalsBits); }
    ~cScopedFlushDenormals() { _mm_setcsr(fSaved); }
#endif
    cScopedFlushDenormals(const cScopedFlushDenormals&) = delete;
    cScopedFlushDenormals& operator=(const cScopedFlushDenormals&) = delete;

#if defined(__SSE__) || defined(__x86_64__)
private:
    unsigned int fSaved;
#endif
};

} // namespace MarzelTest
