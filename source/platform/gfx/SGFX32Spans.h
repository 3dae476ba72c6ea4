// Span writers: every pixel the renderer writes goes through one of these. A writer combines a
// horizontal run of a target surface with the target's colour, a same-length source run, or a
// source row stepped through in 16.16 fixed point, by one blend operation with exact integer
// arithmetic. The dispatchers pick the writer once per drawing call and store in the target the
// colour and fade the writers read. Threads: none; the target belongs to the drawing thread.
#pragma once

#include "SGFX32Surface.h"

#include <cstdint>

// Blend modes. 6 to 9 and unknown values draw as copy.
enum SD_BLEND : int {
    SD_BLEND_DEFAULT = 0,  // image: alpha, copy or tint by the source's alpha and the tint
    SD_BLEND_COPY = 1,
    SD_BLEND_ADD = 2,
    SD_BLEND_MUL = 3,
    SD_BLEND_SCREEN = 4,
    SD_BLEND_COLOR = 5,    // fill with the tint colour through the source's alpha
    SD_BLEND_TINT = 10,
    SD_BLEND_ALPHA = 11,
    SD_BLEND_OPAQUE = 12,
    SD_BLEND_FADE = 0x1000,  // added when the global alpha is below 255
};

// Pixel writer: pixel (x, y) of the target from its colour, without clipping.
using SGFX32_PIXEL = void (*)(_SGFX32_SURFACE* target, int x, int y);
// Solid span: count pixels from the target's colour.
using SGFX32_HLINE = void (*)(_SGFX32_SURFACE* target, uint32_t* dst, int count);
// Same-size span: source pixel i for target pixel i.
using SGFX32_HLINE2 = void (*)(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
// Scaled span: source pixel (x + i × step) >> 16 of the row for target pixel i.
using SGFX32_HLINE3 = void (*)(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
// Bilinear span between an upper and a lower row with vertical fraction fy (0..65535). The row
// holds rowWidth pixels: the last one is its own right neighbour, and no read leaves the row.
using SGFX32_HLINE4 = void (*)(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* upper, const uint32_t* lower,
                               int count, int x, int step, int fy, int rowWidth);

// Pixel writers (copy, saturating add, multiply, screen with the colour's top byte as weight).
void sgfx32_pixel_copy_noclip(_SGFX32_SURFACE* target, int x, int y);
void sgfx32_pixel_add_noclip(_SGFX32_SURFACE* target, int x, int y);
void sgfx32_pixel_mul_noclip(_SGFX32_SURFACE* target, int x, int y);
void sgfx32_pixel_screen_noclip(_SGFX32_SURFACE* target, int x, int y);

// Solid spans.
void sgfx32_hline_copy(_SGFX32_SURFACE* target, uint32_t* dst, int count);
void sgfx32_hline_add(_SGFX32_SURFACE* target, uint32_t* dst, int count);
void sgfx32_hline_mul(_SGFX32_SURFACE* target, uint32_t* dst, int count);
void sgfx32_hline_screen(_SGFX32_SURFACE* target, uint32_t* dst, int count);
void sgfx32_hline_alpha(_SGFX32_SURFACE* target, uint32_t* dst, int count);

// Same-size spans.
void sgfx32_hline2_copy(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_copy_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_add(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_add_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_mul(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_mul_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_screen(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_screen_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_alpha(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_alpha_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_color_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);
void sgfx32_hline2_tint2_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* src, int count);

// Scaled spans.
void sgfx32_hline3_copy(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_copy_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_add(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_add_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_mul(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_mul_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_screen(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_screen_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x,
                               int step);
void sgfx32_hline3_alpha(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x, int step);
void sgfx32_hline3_alpha_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x,
                              int step);
void sgfx32_hline3_color_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x,
                              int step);
void sgfx32_hline3_tint2_fade(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* row, int count, int x,
                              int step);

// Bilinear copy (alpha interpolated like the colour bytes).
void sgfx32_hline4_copy(_SGFX32_SURFACE* target, uint32_t* dst, const uint32_t* upper, const uint32_t* lower,
                        int count, int x, int step, int fy, int rowWidth);

// The same twelve operations in both tables: 0 copy, 1 copy_fade, 2 add, 3 add_fade, 4 mul,
// 5 mul_fade, 6 screen, 7 screen_fade, 8 alpha, 9 alpha_fade, 10 color_fade, 11 tint2_fade.
constexpr int kSGFX32SpanOperations = 12;
extern const SGFX32_HLINE2 sHLine2[kSGFX32SpanOperations];
extern const SGFX32_HLINE3 sHLine3[kSGFX32SpanOperations];

// The solid span for a constant-colour fill of mode at global alpha; stores the prepared colour
// in the target.
SGFX32_HLINE _GetHLine0(_SGFX32_SURFACE* target, int mode, unsigned char alpha, unsigned color);
// The table index for an image source of mode at global alpha with tint; stores in the target
// the colour and fade that writer reads. Serves the same-size and the scaled tables alike.
int sgfx32_resolve_blend(_SGFX32_SURFACE* target, const _SGFX32_SURFACE* source, int mode, unsigned char alpha,
                         unsigned tint);
// The same-size span for an image source: sHLine2[sgfx32_resolve_blend(...)].
SGFX32_HLINE2 _GetHLine2(_SGFX32_SURFACE* target, _SGFX32_SURFACE* source, int mode, unsigned char alpha,
                         unsigned tint);

// Test seam: while set, every writer runs its one-pixel-at-a-time path, so tests can compare
// it with the vector path. Not for production use.
void sgfx32_spans_set_scalar_only(bool iScalarOnly);
