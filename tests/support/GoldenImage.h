// Golden images: a rendered surface is compared with a reference PNG under tests/golden/. A
// mismatch writes the actual image and a difference image (red where a byte differs by more than
// the tolerance) into golden-out/ of the build tree. References change only when the environment
// holds MARZEL_GOLDEN_REGENERATE=1; look at every regenerated file before committing it.
#pragma once

#include "SGFX32Surface.h"

#include <gtest/gtest.h>

#include <string>

namespace MarzelTest {

// Writes the surface as an 8-bit RGBA PNG (straight alpha, words 0xAARRGGBB). False on error.
bool writeSurfacePng(const _SGFX32_SURFACE& iSurface, const std::string& iPath);

// Success when every byte of every pixel is within iTolerance of tests/golden/<iName>.png.
::testing::AssertionResult matchesGolden(const _SGFX32_SURFACE& iSurface, const std::string& iName, int iTolerance);

} // namespace MarzelTest
