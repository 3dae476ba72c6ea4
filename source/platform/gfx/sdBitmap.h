// sdBitmap: the image object the editor draws through. It owns one surface and, once a shape is
// drawn, one anti-aliasing context. Every position and size it takes is in logical units, which
// the surface's display scale (scale_q10, 1024 = 1.0) turns into pixels; every write obeys the
// clip rectangle. An empty bitmap (or an empty source) makes every operation return at once.
// Threads: none of its own; a bitmap is used by one thread at a time.
#pragma once

#include "SGFX32Spans.h"
#include "SGFX32Surface.h"

#include <cstdint>

// A rectangle in logical units.
struct sdRect {
    int32_t x, y, width, height;
};

class sdDrawingContext;
class sdFont;

class sdBitmap {
public:
    // Create's flag: wrap the caller's pixels instead of copying them.
    static constexpr uint32_t kWrapPixels = 0x2;
    // Pixel values that logical coordinates become are limited to ±2^24, whatever the scale.
    static constexpr int64_t kMaxPixelCoordinate = int64_t(1) << 24;

    sdBitmap() = default;
    ~sdBitmap();
    sdBitmap(const sdBitmap&) = delete;
    sdBitmap& operator=(const sdBitmap&) = delete;

    //==== lifecycle and size ====

    // Releases the context and the surface (by the surface's ownership flags).
    void Free();
    // Replaces the surface. No pixels: width × height of transparent black, flags OR-ed in.
    // Pixels with kWrapPixels: a record over the caller's pixels (rows width pixels apart, so the
    // stride must be -1 or the width), flags without kWrapPixels. Other pixels: converted by
    // sgfx32_surface_create_from_data (stride -1 means width). False, with the bitmap empty, when
    // no surface could be made.
    bool Create(int width, int height, uint32_t flags, const void* pixels = nullptr, int stride = -1,
                int pixelFormat = 0);
    // A copy of the source at its scale on a canvas of width × height pixels (-1: the source's),
    // the source in the top-left corner, never scaled.
    bool CreateClone(const sdBitmap& source, int width = -1, int height = -1);
    // Decodes a PNG, BMP or TGA image from memory; false (bitmap empty) when it cannot.
    bool Load(int byteCount, const void* bytes);

    int GetWidth() const { return fSurface ? fSurface->width : 0; }
    int GetHeight() const { return fSurface ? fSurface->height : 0; }
    uint32_t* _access_bits() const { return fSurface ? fSurface->pixels : nullptr; }
    int GetDPIWidth() const;
    int GetDPIHeight() const;
    // Stores scale × 1024 truncated, limited to 1..2^20 (a NaN keeps the current scale), and
    // returns the stored scale. Without a surface it stores nothing and returns the argument.
    float SetDPIScaling(float scale);
    float GetDPIScaling() const { return fSurface ? fSurface->scale : 1.0f; }
    // Replaces the surface by a half-size copy (2:1 box filter), keeping flags and scale.
    void Half();
    // Resizes to width × height pixels: with highQuality first by halving while both halves still
    // reach the target, then bilinearly; otherwise by nearest sampling. A new surface has scale
    // 1.0. A size below 1 does nothing.
    void Resize(int width, int height, bool highQuality);

    //==== blits, outlines and fills ====

    void Draw(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect, int mode, unsigned char alpha,
              uint32_t tint);
    void Draw(const sdBitmap& source, int x, int y, int mode, unsigned char alpha, uint32_t tint);
    void Draw(const sdBitmap& source, int x, int y, const sdRect& sourceRect, int mode, unsigned char alpha,
              uint32_t tint);
    // Nine-slice: corners 1:1, edges tiled, centre one flat colour from the centre cell's first
    // pixel. A source rectangle with cells of 0 pixels is drawn scaled into the target instead.
    void DrawTileResize(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect, int mode,
                        unsigned char alpha, uint32_t tint);
    // Outline; the thickness is in pixels.
    void DrawRect(const sdRect& rect, int thickness, uint32_t color, int mode, unsigned char alpha);
    // One-pixel line between pixel positions; alpha is not used.
    void DrawLine(int x0, int y0, int x1, int y1, uint32_t color, int mode, unsigned char alpha);
    void DrawFilledRect(const sdRect& rect, uint32_t color);
    void DrawFilledRect(const sdRect& rect, uint32_t color, int mode, unsigned char alpha);
    // Alpha running from the rectangle's top row to its bottom row, whatever the clip cuts away.
    void DrawFilledRect(const sdRect& rect, uint32_t color, int mode, unsigned char topAlpha,
                        unsigned char bottomAlpha);

    //==== text (bitmap fonts; flags in SFontLayout.h) ====

    // Lays the text out within the rectangle's width and height (extra letter spacing in logical
    // units, limited to ±1024 pixels; kSFontDefaultSpacing adds none) and draws it at (x, y): the letters' top-left origin, or
    // with kTextAnchor the baseline point that kTextCentre / kTextRight align on. color is the
    // tint, mode the blend mode with alpha; tint 0x808080 with mode 0 draws the sheet as it is,
    // mode 5 draws the glyphs in the colour. kTextClip replaces the clip box by the rectangle
    // while drawing and restores it after. An empty font or bitmap draws nothing.
    void DrawTextInRect(const char* text, const sdFont& font, int x, int y, const sdRect& rect, unsigned color,
                        unsigned flags, int spacing, int mode, unsigned char alpha);
    // DrawTextInRect in an unlimited rectangle with kTextAnchor added: (x, y) on the baseline.
    void DrawText(const char* text, const sdFont& font, int x, int y, unsigned color, unsigned flags, int spacing,
                  int mode, unsigned char alpha);

    //==== clip rectangle ====

    // A negative x or y is taken as 0 without shortening the width or height.
    void SetClipRect(const sdRect& rect);
    // Narrows the clip rectangle to its intersection with rect (empty: right = left).
    void ClipRectUnion(const sdRect& rect);
    void GetClipRect(sdRect& out) const;

    //==== colour processing over the whole surface ====

    void Process(float saturation, float gain, float offset, float redGain, float greenGain, float blueGain,
                 float redOffset, float greenOffset, float blueOffset);

    //==== anti-aliased shapes (logical units, angles in turns unless named degrees) ====
    // Colours are 0x00RRGGBB, alpha 0..255 weighs the whole shape; the mode is not used. A shape
    // is clipped to the clip rectangle at its begin; a shape holding a NaN point is dropped.

    void PolygonBegin();
    void PolygonBegin(float x, float y);
    void PolygonLineTo(float x, float y);
    void PolygonArc(float cx, float cy, float radius, float start, float end, bool reverse, float detail);
    void PolygonDraw(uint32_t color, int mode, unsigned char alpha);
    void LinesBegin(float width);
    void LinesBegin(float x, float y, float width);
    void LinesMoveTo(float x, float y);
    void LinesLineTo(float x, float y);
    void LinesDraw(uint32_t color, int mode, unsigned char alpha);
    void DrawPolyKnob(float cx, float cy, float radius, float degrees, uint32_t color, int mode, unsigned char alpha,
                      float ringWidth, float pointerDepth, float pointerWidthFactor, float detail);
    void DrawPolyDial(float cx, float cy, float radius, float startDegrees, float endDegrees, uint32_t color, int mode,
                      unsigned char alpha, float width, float detail);
    // Filled ellipse, or an elliptic ring when thickness >= 0; segments -1 means (rx + ry) × 2.
    void DrawPolyCircle(float cx, float cy, float rx, float ry, uint32_t color, int mode, unsigned char alpha,
                        float thickness, int segments);
    // A curve over rect.width + 1 values (at most kMaxShapePoints are read), value / divisor
    // below the baseline rect.y + offset: a line 1.6 units thick, or filled down to the baseline.
    void DrawFormula(bool filled, const sdRect& rect, float unused1, float divisor, float unused2, float offset,
                     const float* values, uint32_t color, int mode, unsigned char alpha);

    // The most points one arc, circle or curve adds.
    static constexpr int kMaxShapePoints = 4096;

    //==== access for the renderer's own layers and tests ====

    _SGFX32_SURFACE* GetSurface() const { return fSurface; }
    sdDrawingContext* GetDrawingContext() const { return fContext; }

private:
    void releaseContext();
    void adoptSurface(_SGFX32_SURFACE* iSurface);
    int64_t toPixels(int64_t iLogical) const;
    int64_t toLogical(int64_t iPixels) const;
    void drawScaled(const _SGFX32_SURFACE* iSource, int64_t x, int64_t y, int64_t w, int64_t h, int64_t sx, int64_t sy,
                    int64_t sw, int64_t sh, int mode, unsigned char alpha, uint32_t tint);
    bool beginShape();
    void addPoint(float iPixelX, float iPixelY);
    void renderShape(uint32_t color, unsigned char alpha);

    _SGFX32_SURFACE* fSurface = nullptr;
    sdDrawingContext* fContext = nullptr;
};
