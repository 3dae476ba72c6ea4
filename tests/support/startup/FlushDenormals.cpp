// Linked into the test programs whose tests run DSP on the test thread (see
// tests/CMakeLists.txt): denormals are flushed (FTZ and DAZ) there from start-up, as the
// audio thread flushes them. An object library, not the support archive: the linker keeps
// an archive member only when something refers to it, and nothing refers to this one.
#include "ScopedFlushDenormals.h"

#include <gtest/gtest.h>

#if defined(__SSE__) || defined(__x86_64__)

namespace {

using MarzelTest::kFlushDenormalsBits;

const bool kFlushSet = [] {
    _mm_setcsr(_mm_getcsr() | kFlushDenormalsBits);
    return true;
}();

} // namespace

TEST(TestThread, FlushesDenormalsFromStartUp) {
    EXPECT_TRUE(kFlushSet);
    EXPECT_EQ(_mm_getcsr() & kFlushDenormalsBits, kFlushDenormalsBits);
}
#endif
