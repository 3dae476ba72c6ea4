// The file layer's exception that a call raises, for tests of its error texts and codes.
#pragma once

#include "PemFiles.h"

#include <gtest/gtest.h>

namespace MarzelTest {

// Runs the call and returns the PemFiles::Exception it throws (fails the test when none comes).
template <typename tFunction>
PemFiles::Exception thrownBy(tFunction&& iFunction) {
    try {
        iFunction();
    } catch (const PemFiles::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "no PemFiles::Exception";
    return PemFiles::Exception("none", PemFiles::Path(), 0);
}

} // namespace MarzelTest
