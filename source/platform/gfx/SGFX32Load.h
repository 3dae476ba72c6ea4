// The image loader: PNG, uncompressed BMP and TGA files held in an sdFile become surfaces.
// Threads: none; no shared state beyond the allocation test seam of SGFX32Surface.h.
#pragma once

#include "SGFX32Surface.h"
#include "sdFile.h"

// Decodes one image from file. Fills record when given (SGFX32_OWNS_RECORD clear), else
// allocates one. Returns null, with nothing allocated or kept and record untouched, for a file
// of no accepted kind, a truncated or corrupt one, or a size outside the surface cap:
// - PNG of any colour type, depth and interlacing, decoded to 8-bit RGBA;
// - BMP with an info header of 40 bytes or more, compression 0 (or 3 with the standard masks),
//   8 (read as grey), 24 or 32 bits per pixel, rows bottom-up or (negative height) top-down;
// - TGA of image type 2 or 3 with an empty identification field, 8, 24 or 32 bits per pixel,
//   a colour map skipped when present, rows bottom-up unless descriptor bit 5 is set.
// SGFX32_HAS_ALPHA: PNG when a pixel's alpha is below 255; BMP and TGA when 32 bits per pixel.
_SGFX32_SURFACE* sgfx32_surface_loadf(sdFile* file, _SGFX32_SURFACE* record);
