// sdDrawingContext: the anti-aliasing state of one sdBitmap. A view of the bitmap's pixels limited
// to the clip rectangle at the begin of a shape, AGG's scanline rasterizer (non-zero rule,
// identity gamma, integer input in 1/256 pixel relative to the clip rectangle's top-left) with
// its clip box on that rectangle, and a span renderer that blends a solid colour by coverage.
// Owned by its bitmap and destroyed with every change of surface. Threads: the bitmap's.
#pragma once

#include <agg_rasterizer_scanline_aa.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>

#include <cmath>
#include <cstdint>

class sdDrawingContext {
public:
    // A context over the width × height pixels from the clip rectangle's top-left pixel, rows
    // strideBytes apart.
    sdDrawingContext(uint32_t* pixels, int width, int height, int strideBytes);
    sdDrawingContext(const sdDrawingContext&) = delete;
    sdDrawingContext& operator=(const sdDrawingContext&) = delete;

    // Re-aims the view at another clip rectangle, growing the row table when needed. A path that
    // was begun and not drawn stays, unless the clip rectangle's size changed.
    void aim(uint32_t* pixels, int width, int height, int strideBytes);

    // Adds a point in pixels relative to the clip rectangle: a move to it when newPath is set,
    // else an edge from the previous point. A NaN point marks the shape to be dropped.
    void addPoint(float x, float y);
    // Closes the outline and blends colour (0x00RRGGBB) at alpha into every covered pixel:
    // p += (c − p) × coverage × alpha / 65536 for each byte, the alpha byte moving towards alpha.
    // A shape marked by a NaN point is discarded instead.
    void render(uint32_t colour, unsigned alpha);
    // Forgets the collected outline (and a NaN mark).
    void discard();

    bool newPath = true;
    bool hasSegments = false;
    bool hasNaN = false;
    float halfLineWidth = 0.0f;
    float currentX = 0.0f, currentY = 0.0f;  // pen of the Lines operations, pixels of the bitmap
    float originX = 0.0f, originY = 0.0f;    // the clip rectangle's top-left, pixels of the bitmap
    // Test hook: every point handed to the path builder (PolygonLineTo and LinesLineTo).
    uint64_t pointCount = 0;

private:
    agg::rendering_buffer fBuffer;
    agg::rasterizer_scanline_aa<> fRasterizer;
    agg::scanline_u8 fScanline;
    int fWidth = 0, fHeight = 0;
    int fLastX = 0, fLastY = 0;
};

// The path coordinate limit in pixels: points are kept within ±(2^22 − 1) of the clip
// rectangle's corner, so any two rasterizer coordinates differ by less than 2^31.
constexpr float kShapeCoordinateLimit = 4194303.0f;

// S(t) ≈ sin(2π t) within 1e-4, from a polynomial; t is taken modulo 1 by truncation. Inline:
// the arcs of every knob and dial call it twice a point.
inline float sdFastSine(float t) {
    const float x = 2.0f * (t - std::trunc(t)) - 1.0f;
    const float y = x - x * std::fabs(x);
    const float q = std::fabs(y) + 1.1922557f;
    return -1.2986939f * y * (q * q + 1.0f);
}
// 1 / sqrt(v) from the bit-level first guess and one Newton step.
float sdFastInverseSqrt(float v);
