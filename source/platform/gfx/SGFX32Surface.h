// The renderer's plain surface: a record without virtual operations holding 32-bit pixels
// (native words 0xAARRGGBB, row pitch = width), the clip box every write obeys, the colour and
// fade the span writers read, and the display scale (1/1024 units).
// Threads: none of its own; a surface belongs to the thread that draws it.
#pragma once

#include <cstdint>

enum : uint32_t {
    SGFX32_HAS_ALPHA = 0x1,      // the pixels carry meaningful alpha
    SGFX32_OWNS_RECORD = 0x800,  // the record was allocated by the renderer and goes with the surface
    SGFX32_OWNS_PIXELS = 0x1000, // the pixel buffer goes with the surface
};

struct _SGFX32_SURFACE {
    int32_t width;
    int32_t height;
    uint32_t* pixels;  // width × height words, rows from the top, no padding
    uint32_t flags;
    int32_t clip_x0, clip_y0;  // inclusive
    int32_t clip_x1, clip_y1;  // exclusive
    uint32_t color;            // set by the span dispatchers before the writers read it
    int32_t fade_alpha;        // 0..255, set by the dispatchers
    int32_t scale_q10;         // logical c becomes pixel (c × scale_q10) >> 10
    float scale;               // scale_q10 / 1024
};

// The largest surface: each side 1..16384 and at most 2^26 pixels (256 MiB). The cap also keeps
// the blits' 16.16 source positions inside 32 bits.
constexpr int32_t kSGFX32MaxSide = 16384;
constexpr int64_t kSGFX32MaxPixels = int64_t(1) << 26;

// True when a surface of iWidth × iHeight is within the cap (sides of 0 or less are not).
bool sgfx32_surface_size_ok(int64_t iWidth, int64_t iHeight);

// A new surface of width × height with unconverted pixels: fills iRecord when given (flags
// start at 0), else allocates one (flags start at SGFX32_OWNS_RECORD); adds SGFX32_OWNS_PIXELS.
// Null, with nothing allocated and iRecord untouched, for a size outside the cap or when memory
// runs out. Never throws.
_SGFX32_SURFACE* sgfx32_surface_create(int width, int height, _SGFX32_SURFACE* record);

// A new surface whose pixels are converted from data (pitch in source pixels). format: 0 = 32-bit
// words copied as they are, 1 = bytes R, G, B, 2 = three little-endian 16-bit channels R, G, B of
// which the high bytes are taken, 3 = one grey byte g (becomes g × 0x010101). Formats 1 and 2
// give 0x00RRGGBB words; SGFX32_HAS_ALPHA is never set. Null for another format, a size outside
// the cap, a pitch below the width or no data.
_SGFX32_SURFACE* sgfx32_surface_create_from_data(int width, int height, const void* data, int pitch, int format,
                                                 _SGFX32_SURFACE* record);

// Releases a surface by its flags: frees the pixels it owns, then the record when the renderer
// allocated it, else only clears its flags. Null does nothing.
void sgfx32_surface_release(_SGFX32_SURFACE* surface);

// Test seam: while set, every pixel buffer the renderer allocates is filled with iPattern, so a
// test can show that a decoder writes every pixel. Not for production use.
void sgfx32_surface_set_fresh_fill(bool iEnabled, uint32_t iPattern);
