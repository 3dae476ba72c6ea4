// The loader's PNG decoder over libpng: a whole file in memory to a surface of native words.
// Threads: any; each call is independent.
#pragma once

#include "SGFX32Surface.h"

#include <cstddef>
#include <cstdint>

// Decodes iData into oSurface (created with sgfx32_surface_create, flags 0 | OWNS_PIXELS) and
// sets SGFX32_HAS_ALPHA when a pixel's alpha is below 255. False, with nothing allocated, for
// any libpng error, a read past the data or a size outside the surface cap.
bool sgfx32_decode_png(const uint8_t* iData, size_t iSize, _SGFX32_SURFACE& oSurface);
