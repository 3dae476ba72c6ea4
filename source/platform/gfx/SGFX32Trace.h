// Tracers: walk a shape of a target surface row by row (or pixel by pixel), clip it to the
// target's clip box and hand every run to a span writer. Blits at the same size, scaled with
// nearest or bilinear sampling, the 2:1 box-filter reduction, rectangle outlines and one-pixel
// lines. Coordinates are pixels; the caller has stored color and fade_alpha in the target
// (see SGFX32Spans.h). Threads: none; the target belongs to the drawing thread.
#pragma once

#include "SGFX32Spans.h"
#include "SGFX32Surface.h"

// Copies the source rectangle (sx, sy, w, h), clamped into the source, to (x, y).
void sgfx32_blitrect_trace_safesrc(_SGFX32_SURFACE* target, int x, int y, const _SGFX32_SURFACE* source, int sx,
                                   int sy, int w, int h, SGFX32_HLINE2 span);

// Scales the source rectangle (sx, sy, sourceW, sourceH), clamped into the source, onto the
// target rectangle (x, y, w, h) with nearest sampling in 16.16 steps.
void sgfx32_blitrectscaled_trace_safesrc(_SGFX32_SURFACE* target, int x, int y, int w, int h,
                                         const _SGFX32_SURFACE* source, int sx, int sy, int sourceW, int sourceH,
                                         SGFX32_HLINE3 span);

// As above with bilinear filtering from raw pixels: sourceWidth × sourceHeight pixels whose rows
// start pitch pixels apart. The rectangle is clamped into that extent, and neither neighbour of
// a sample leaves the rectangle (its last row and column are their own neighbours).
void sgfx32_blitrectscaled_trace_hline4(_SGFX32_SURFACE* target, int x, int y, int w, int h,
                                        const uint32_t* sourcePixels, int pitch, int sourceWidth, int sourceHeight,
                                        int sx, int sy, int sourceW, int sourceH, SGFX32_HLINE4 span);

// Writes a w × h image, each pixel's four bytes the rounded-down mean of a 2 × 2 source block.
// Pitches in pixels; the source holds at least 2h rows of 2w pixels. No clipping.
void sgfx32_blit_scalehalf_hq(uint32_t* target, int targetPitch, int w, int h, const uint32_t* source,
                              int sourcePitch);

// An outline of the given thickness, or the filled rectangle when it is less than twice the
// thickness wide or high.
void sgfx32_rect_trace(_SGFX32_SURFACE* target, int x, int y, int w, int h, int thickness, SGFX32_HLINE span);

// A one-pixel line by a clipped 16.16 DDA along the major axis; the end point is not plotted.
void sgfx32_line_trace(_SGFX32_SURFACE* target, int x0, int y0, int x1, int y1, SGFX32_PIXEL plot);
