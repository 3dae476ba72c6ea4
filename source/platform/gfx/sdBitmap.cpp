// sdBitmap: lifecycle, display scale, clip rectangle, blits, nine-slice, outlines, fills and
// colour processing. Logical values become pixels in 64 bits and are limited to ±2^24 before
// any tracer sees them, so no coordinate or size, at any scale, can overflow on the way.
#include "sdBitmap.h"

#include "SGFX32Load.h"
#include "SGFX32Trace.h"
#include "sdDrawingContext.h"
#include "sdFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A tint channel multiplies and then shifts right by 7, so 0x80 in each channel leaves the colour
// as it is.
constexpr uint32_t kNoTint = 0x808080;
// The cap stands for a scale of 1024.0. A 32-bit logical value times 2^20 stays far inside 64
// bits, so toPixels can multiply first and limit afterwards.
constexpr int32_t kMaxScaleQ10 = 1 << 20;

// A fresh surface of width × height, every pixel transparent black; null outside the cap.
_SGFX32_SURFACE* newZeroSurface(int64_t iWidth, int64_t iHeight) {
    // The size is tested while still 64 bits wide; the casts to int below rely on it.
    if (!sgfx32_surface_size_ok(iWidth, iHeight)) return nullptr;
    _SGFX32_SURFACE* surface = sgfx32_surface_create(int(iWidth), int(iHeight), nullptr);
    if (surface) std::memset(surface->pixels, 0, size_t(iWidth) * size_t(iHeight) * sizeof(uint32_t));
    return surface;
}

// The part of [iStart, iStart + iLength) inside [iLow, iHigh), as the fills limit their rows.
void limitToClip(int64_t iStart, int64_t iLength, int64_t iLow, int64_t iHigh, int64_t& oBegin, int64_t& oEnd) {
    // A range that misses the clip box gives oBegin == oEnd, and a negative length can give oEnd <
    // oBegin. Callers therefore test for end <= begin before they use the difference as a count.
    oBegin = std::min(std::max(iStart, iLow), iHigh);
    oEnd = std::max(std::min(iStart + iLength, iHigh), iLow);
}

// A float factor × 256 as an integer, truncated; NaN gives 0 and the value is limited to ±2^24
// so every product below stays exact in 64 bits.
int64_t fixed8(float iValue) {
    // NaN has to go first: clamp would pass it through, and converting it to an integer is
    // undefined. The clamp precedes the cast for the same reason, as it catches infinities. For
    // example 1.5 gives 384 and -0.3 gives -76.
    if (std::isnan(iValue)) return 0;
    const double v = double(iValue) * 256.0;
    return int64_t(std::clamp(v, -16777216.0, 16777216.0));
}

int64_t clampChannel(int64_t iValue) { return std::clamp<int64_t>(iValue, 0, 255); }

} // namespace

sdBitmap::~sdBitmap() { Free(); }

void sdBitmap::releaseContext() {
    delete fContext;
    fContext = nullptr;
}

// Takes ownership of iSurface. The context goes first because it points into the old surface's
// pixels; an undrawn shape is lost with it. Whatever is still to be read from the old surface must
// be read before this call.
void sdBitmap::adoptSurface(_SGFX32_SURFACE* iSurface) {
    releaseContext();
    sgfx32_surface_release(fSurface);
    fSurface = iSurface;
}

void sdBitmap::Free() { adoptSurface(nullptr); }

// Needs a surface. The shift rounds down, also below zero: at scale 1.5 (1536) a logical 3 becomes
// 4 and -3 becomes -5.
int64_t sdBitmap::toPixels(int64_t iLogical) const {
    const int64_t pixels = (iLogical * fSurface->scale_q10) >> 10;
    return std::clamp(pixels, -kMaxPixelCoordinate, kMaxPixelCoordinate);
}

// Division truncates, so the way back can lose pixels: at scale 2.0, 5 pixels are 2 logical units,
// which convert to 4 pixels again. scale_q10 must not be 0.
int64_t sdBitmap::toLogical(int64_t iPixels) const {
    return fSurface->scale_q10 == 1024 ? iPixels : iPixels * 1024 / fSurface->scale_q10;
}

//==== lifecycle and size ====

bool sdBitmap::Create(int width, int height, uint32_t flags, const void* pixels, int stride, int pixelFormat) {
    // Freeing first means that each failure below leaves the bitmap empty. It also means that
    // pixels must not point into memory this bitmap's own surface owns.
    Free();
    _SGFX32_SURFACE* surface = nullptr;
    if (!pixels) {
        surface = newZeroSurface(width, height);
        // OR-ed in rather than assigned, so the flags set at creation survive.
        if (surface) surface->flags |= flags;
    } else if (flags & kWrapPixels) {
        // Rows are addressed as y * width throughout, and the record is given no separate stride,
        // so a wider row distance cannot be wrapped.
        if ((stride != -1 && stride != width) || !sgfx32_surface_size_ok(width, height)) return false;
        surface = static_cast<_SGFX32_SURFACE*>(std::malloc(sizeof(_SGFX32_SURFACE)));
        if (!surface) return false;
        // Zeroing also puts the clip rectangle's low corner at (0, 0); with clip_x1 and clip_y1
        // set below, the clip covers the whole image.
        std::memset(surface, 0, sizeof(*surface));
        surface->width = width;
        surface->height = height;
        // Drawing writes straight into the caller's memory although it arrives as const, so it
        // must be writable and stay valid as long as this surface is in use.
        surface->pixels = static_cast<uint32_t*>(const_cast<void*>(pixels));
        // Only the record is marked as owned; the pixels remain the caller's.
        surface->flags = (flags & ~kWrapPixels) | SGFX32_OWNS_RECORD;
        surface->clip_x1 = width;
        surface->clip_y1 = height;
        surface->fade_alpha = 255;
    } else {
        surface = sgfx32_surface_create_from_data(width, height, pixels, stride == -1 ? width : stride, pixelFormat,
                                                  nullptr);
    }
    if (!surface) return false;
    // The scale is kept twice: scale_q10 for integer coordinates and scale for the float shapes.
    // Both must change together. The wrapped record arrives here with zeros in them, and toLogical
    // divides by scale_q10.
    surface->scale_q10 = 1024;
    surface->scale = 1.0f;
    fSurface = surface;
    return true;
}

// Unlike Create, a failure leaves the present surface untouched, since the old one is replaced
// only at the end. The source's clip rectangle is not copied.
bool sdBitmap::CreateClone(const sdBitmap& source, int width, int height) {
    if (!source.fSurface) return false;
    const _SGFX32_SURFACE* from = source.fSurface;
    _SGFX32_SURFACE* surface = newZeroSurface(width == -1 ? from->width : width, height == -1 ? from->height : height);
    if (!surface) return false;
    // Only the alpha flag is taken over. Ownership flags describe how each surface was allocated
    // and must stay the new surface's own.
    surface->flags |= from->flags & SGFX32_HAS_ALPHA;
    surface->scale_q10 = from->scale_q10;
    surface->scale = from->scale;
    // The pixels are copied whole: a logical rectangle would drop the last column and row of
    // an odd side at scale 2. Built beside the source, so cloning into itself works too.
    const int columns = std::min(surface->width, from->width), rows = std::min(surface->height, from->height);
    // Row by row, because the two widths may differ. A canvas larger than the source keeps
    // transparent black to the right and below; a smaller one cuts the source off.
    for (int y = 0; y < rows; ++y)
        std::memcpy(surface->pixels + size_t(y) * size_t(surface->width), from->pixels + size_t(y) * size_t(from->width),
                    size_t(columns) * sizeof(uint32_t));
    adoptSurface(surface);
    return true;
}

bool sdBitmap::Load(int byteCount, const void* bytes) {
    Free();
    if (!bytes || byteCount <= 0) return false;
    sdFileReadMemory file(bytes, byteCount);
    // A plain assignment is enough here, as Free has already left the pointer null.
    fSurface = sgfx32_surface_loadf(&file, nullptr);
    return fSurface != nullptr;
}

int sdBitmap::GetDPIWidth() const { return fSurface ? int(toLogical(fSurface->width)) : 0; }

int sdBitmap::GetDPIHeight() const { return fSurface ? int(toLogical(fSurface->height)) : 0; }

// The clip rectangle is held in pixels and does not move when the scale changes.
float sdBitmap::SetDPIScaling(float scale) {
    if (!fSurface) return scale;
    if (!std::isnan(scale)) {
        // Limited before the cast, so that infinities and huge factors stay convertible, and to at
        // least 1, so that toLogical never divides by 0.
        const double q10 = std::clamp(double(scale) * 1024.0, 1.0, double(kMaxScaleQ10));
        fSurface->scale_q10 = int32_t(q10);
        // Derived from the truncated integer, not from the argument, so that float shapes and
        // integer rectangles use the same factor: 1.3 is stored as 1331 and reported as 1.2998047.
        fSurface->scale = float(fSurface->scale_q10) / 1024.0f;
    }
    return fSurface->scale;
}

void sdBitmap::Half() {
    if (!fSurface) return;
    // An odd side loses its last column or row: 5 pixels become 2.
    const int w = fSurface->width / 2, h = fSurface->height / 2;
    _SGFX32_SURFACE* half = newZeroSurface(w, h);
    // The failure is silent and the surface keeps its size; Resize detects it by comparing widths.
    if (!half) return;
    half->flags |= fSurface->flags & SGFX32_HAS_ALPHA;
    // With the scale kept, the logical size halves along with the pixels.
    half->scale_q10 = fSurface->scale_q10;
    half->scale = fSurface->scale;
    sgfx32_blit_scalehalf_hq(half->pixels, w, w, h, fSurface->pixels, fSurface->width);
    adoptSurface(half);
}

void sdBitmap::Resize(int width, int height, bool highQuality) {
    if (!fSurface || width < 1 || height < 1) return;
    // Halving first lets every source pixel count in a strong reduction. From 100 × 100 to 30 × 30
    // it halves once to 50 × 50, stops because 25 is below 30, and leaves the rest to the bilinear
    // step.
    if (highQuality)
        while (fSurface->width / 2 >= width && fSurface->height / 2 >= height) {
            // A successful Half always changes the width here, since it is at least 2. An
            // unchanged width therefore means failure, and without this test the loop would never
            // end.
            const int before = fSurface->width;
            Half();
            if (fSurface->width == before) return;  // could not allocate the half
        }
    // A surface that already has the size, on entry or after halving, is kept as it is.
    if (fSurface->width == width && fSurface->height == height) return;
    // The new surface is built beside the old one, which stays whole should it fail.
    _SGFX32_SURFACE* resized = newZeroSurface(width, height);
    if (!resized) return;
    resized->flags |= fSurface->flags & SGFX32_HAS_ALPHA;
    if (highQuality) {
        sgfx32_blitrectscaled_trace_hline4(resized, 0, 0, width, height, fSurface->pixels, fSurface->width,
                                           fSurface->width, fSurface->height, 0, 0, fSurface->width,
                                           fSurface->height, sgfx32_hline4_copy);
    } else {
        // A temporary bitmap borrows the new surface so that Draw can fill it. Draw samples by
        // nearest pixel when the sizes differ.
        sdBitmap target;
        target.fSurface = resized;
        target.Draw(*this, sdRect{0, 0, width, height}, sdRect{0, 0, GetDPIWidth(), GetDPIHeight()}, SD_BLEND_COPY,
                    255, kNoTint);
        // The borrowed surface must be taken back before target is destroyed, or its destructor
        // would release what is adopted below.
        target.fSurface = nullptr;
    }
    // Only now may the old surface go; both branches have been reading from it.
    adoptSurface(resized);
}

//==== blits ====

void sdBitmap::drawScaled(const _SGFX32_SURFACE* iSource, int64_t x, int64_t y, int64_t w, int64_t h, int64_t sx,
                          int64_t sy, int64_t sw, int64_t sh, int mode, unsigned char alpha, uint32_t tint) {
    // The blend resolves to an index into sHLine3, the table of scaling span functions. The
    // arguments are pixel values already limited by toPixels, so the casts to int lose nothing.
    const int operation = sgfx32_resolve_blend(fSurface, iSource, mode, alpha, tint);
    sgfx32_blitrectscaled_trace_safesrc(fSurface, int(x), int(y), int(w), int(h), iSource, int(sx), int(sy), int(sw),
                                        int(sh), sHLine3[operation]);
}

void sdBitmap::Draw(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect, int mode,
                    unsigned char alpha, uint32_t tint) {
    if (!fSurface || !source.fSurface || alpha == 0) return;
    const int64_t x = toPixels(target.x), y = toPixels(target.y), w = toPixels(target.width),
                  h = toPixels(target.height);
    // The source rectangle uses the source's own scale. Ten logical units are 20 pixels in a
    // source at 2.0 and 10 in a target at 1.0, so that draw is a reduction.
    const int64_t sx = source.toPixels(sourceRect.x), sy = source.toPixels(sourceRect.y),
                  sw = source.toPixels(sourceRect.width), sh = source.toPixels(sourceRect.height);
    // Compared in pixels, not in logical units: 20 units from a source at 1.0 into 10 units of a
    // target at 2.0 are 20 pixels on both sides and are copied one to one.
    if (w == sw && h == sh) {
        const SGFX32_HLINE2 span = _GetHLine2(fSurface, source.fSurface, mode, alpha, tint);
        sgfx32_blitrect_trace_safesrc(fSurface, int(x), int(y), source.fSurface, int(sx), int(sy), int(w), int(h),
                                      span);
    } else {
        drawScaled(source.fSurface, x, y, w, h, sx, sy, sw, sh, mode, alpha, tint);
    }
}

void sdBitmap::Draw(const sdBitmap& source, int x, int y, int mode, unsigned char alpha, uint32_t tint) {
    if (!source.fSurface) return;
    // The logical size is used for both rectangles, so an image made for another scale keeps its
    // logical size and is resampled.
    const int w = source.GetDPIWidth(), h = source.GetDPIHeight();
    Draw(source, sdRect{x, y, w, h}, sdRect{0, 0, w, h}, mode, alpha, tint);
}

void sdBitmap::Draw(const sdBitmap& source, int x, int y, const sdRect& sourceRect, int mode, unsigned char alpha,
                    uint32_t tint) {
    Draw(source, sdRect{x, y, sourceRect.width, sourceRect.height}, sourceRect, mode, alpha, tint);
}

void sdBitmap::DrawTileResize(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect, int mode,
                              unsigned char alpha, uint32_t tint) {
    if (!fSurface || !source.fSurface || alpha == 0) return;
    _SGFX32_SURFACE* const src = source.fSurface;
    const int64_t tx = toPixels(target.x), ty = toPixels(target.y), tw = toPixels(target.width),
                  th = toPixels(target.height);
    const int64_t sx = source.toPixels(sourceRect.x), sy = source.toPixels(sourceRect.y),
                  swid = source.toPixels(sourceRect.width), shgt = source.toPixels(sourceRect.height);
    // Cells are thirds rounded down. A 32 pixel wide source has cells of 10, taken from columns 0,
    // 10 and 20; its last 2 columns are not used.
    const int64_t cw = swid / 3, ch = shgt / 3;
    if (cw <= 0 || ch <= 0) {
        // Cells of no pixels cannot be tiled: the source rectangle is drawn scaled instead.
        drawScaled(src, tx, ty, tw, th, sx, sy, swid, shgt, mode, alpha, tint);
        return;
    }
    const SGFX32_HLINE2 span = _GetHLine2(fSurface, src, mode, alpha, tint);
    auto blit = [&](int64_t x, int64_t y, int64_t fromX, int64_t fromY, int64_t w, int64_t h) {
        sgfx32_blitrect_trace_safesrc(fSurface, int(x), int(y), src, int(fromX), int(fromY), int(w), int(h), span);
    };

    // Corner sizes: a target narrower than two cells takes the shortfall from the corners, the
    // smaller half from the left (top) one, which keeps its outer pixels.
    int64_t mw = tw - 2 * cw, mh = th - 2 * ch;
    int64_t leftW = cw, rightW = cw, rightSX = sx + 2 * cw;
    int64_t topH = ch, bottomH = ch, bottomSY = sy + 2 * ch;
    // With cells of 10 and a target 15 wide, d is 5: the left corner keeps 8 pixels, the right one
    // 7. rightSX moves on by 3, so the right corner loses its inner columns and keeps its outer
    // edge.
    if (mw < 0) {
        const int64_t d = -mw;
        leftW -= d / 2;
        rightW -= d - d / 2;
        rightSX += d - d / 2;
        mw = 0;
    }
    // The same split for the height, between the top and bottom corners.
    if (mh < 0) {
        const int64_t d = -mh;
        topH -= d / 2;
        bottomH -= d - d / 2;
        bottomSY += d - d / 2;
        mh = 0;
    }
    // Measured back from the far edge, so the right and bottom corners end exactly where the
    // target ends.
    const int64_t rightX = tx + tw - rightW, bottomY = ty + th - bottomH;
    const int64_t midX = tx + leftW, midY = ty + topH;

    blit(tx, ty, sx, sy, leftW, topH);
    blit(rightX, ty, rightSX, sy, rightW, topH);
    blit(tx, bottomY, sx, bottomSY, leftW, bottomH);
    blit(rightX, bottomY, rightSX, bottomSY, rightW, bottomH);

    // Edge tiles: k = 0 .. last, each a cell long, the last cut to end the run exactly. Only the
    // tiles that meet the clip box [clipLow, clipHigh) are visited.
    auto forVisibleTiles = [](int64_t start, int64_t length, int64_t cell, int64_t clipLow, int64_t clipHigh,
                              auto&& draw) {
        if (length <= 0) return;
        // A run of 25 with cells of 10 has last = 2 and tiles of 10, 10 and 5.
        const int64_t last = (length - 1) / cell;
        // This must be tested before the division: it truncates towards 0, so a clip box ending
        // just before the run would still select tile 0.
        if (clipHigh - 1 < start) return;
        // Jumping to the first visible tile ties the work to the clip box instead of the target's
        // length. With start 10, cell 10 and clipLow 37, k begins at 2, the tile covering 30 to
        // 39. A clip box beyond the run makes first exceed end, and nothing is drawn.
        const int64_t first = clipLow > start ? (clipLow - start) / cell : 0;
        const int64_t end = std::min(last, (clipHigh - 1 - start) / cell);
        for (int64_t k = first; k <= end; ++k) draw(start + k * cell, k < last ? cell : length - last * cell);
    };
    // One pass along x serves the top and bottom edges; the next, along y, the left and right
    // ones.
    forVisibleTiles(midX, mw, cw, fSurface->clip_x0, fSurface->clip_x1, [&](int64_t x, int64_t w) {
        blit(x, ty, sx + cw, sy, w, topH);
        blit(x, bottomY, sx + cw, bottomSY, w, bottomH);
    });
    forVisibleTiles(midY, mh, ch, fSurface->clip_y0, fSurface->clip_y1, [&](int64_t y, int64_t h) {
        blit(tx, y, sx, sy + ch, leftW, h);
        blit(rightX, y, rightSX, sy + ch, rightW, h);
    });

    if (mw <= 0 || mh <= 0) return;
    // The centre is one flat colour: the first pixel of the centre cell (kept inside the source).
    const int64_t px = std::clamp<int64_t>(sx + cw, 0, src->width - 1), py = std::clamp<int64_t>(sy + ch, 0, src->height - 1);
    const uint32_t p = src->pixels[py * src->width + px];
    // Full alpha is a case of its own because the shift would lose a step: 255 * 255 >> 8 is 254.
    // Otherwise alpha 128 on a pixel alpha of 200 gives 100.
    const uint32_t a = alpha == 255 ? p >> 24 : (uint32_t(alpha) * (p >> 24)) >> 8;
    if (a == 0) return;
    uint32_t colour = 0;
    // Each channel is scaled by tint / 128: 0x80 keeps it, 0xFF nearly doubles it (100 becomes
    // 199), and the result stops at 255.
    for (int shift = 0; shift < 24; shift += 8)
        colour |= std::min<uint32_t>(255, (((tint >> shift) & 0xFF) * ((p >> shift) & 0xFF)) >> 7) << shift;
    const SGFX32_HLINE fill = _GetHLine0(fSurface, mode, static_cast<unsigned char>(a), colour);
    int64_t x0, x1, y0, y1;
    // tx + cw and ty + ch equal midX and midY here: mw and mh are positive, so no corner was
    // shortened.
    limitToClip(tx + cw, mw, fSurface->clip_x0, fSurface->clip_x1, x0, x1);
    limitToClip(ty + ch, mh, fSurface->clip_y0, fSurface->clip_y1, y0, y1);
    // Only the columns need a test; an empty row range simply never enters the loop.
    if (x1 <= x0) return;
    for (int64_t y = y0; y < y1; ++y) fill(fSurface, fSurface->pixels + y * fSurface->width + x0, int(x1 - x0));
}

//==== outlines and fills ====

void sdBitmap::DrawRect(const sdRect& rect, int thickness, uint32_t color, int mode, unsigned char alpha) {
    if (!fSurface || alpha == 0) return;
    SGFX32_HLINE span = sgfx32_hline_copy;
    // The span functions take their colour from the surface, so it has to be set before tracing.
    fSurface->color = color;
    if (mode == SD_BLEND_ADD)
        span = sgfx32_hline_add;
    else if (mode == SD_BLEND_MUL)
        span = sgfx32_hline_mul;
    else if (mode == SD_BLEND_SCREEN)
        span = sgfx32_hline_screen;
    else if (alpha != 255) {
        span = sgfx32_hline_alpha;
        // The alpha travels in the top byte, which color should leave at 0. The add, multiply and
        // screen modes above do not use alpha here, except that 0 draws nothing.
        fSurface->color = color | uint32_t(alpha) << 24;
    }
    sgfx32_rect_trace(fSurface, int(toPixels(rect.x)), int(toPixels(rect.y)), int(toPixels(rect.width)),
                      int(toPixels(rect.height)), thickness, span);
}

void sdBitmap::DrawLine(int x0, int y0, int x1, int y1, uint32_t color, int mode, unsigned char alpha) {
    if (!fSurface) return;
    fSurface->color = color;
    SGFX32_PIXEL plot = sgfx32_pixel_copy_noclip;
    if (mode == SD_BLEND_ADD)
        plot = sgfx32_pixel_add_noclip;
    else if (mode == SD_BLEND_MUL)
        plot = sgfx32_pixel_mul_noclip;
    else if (mode == SD_BLEND_SCREEN)
        plot = sgfx32_pixel_screen_noclip;
    // The ends are pixels already; they are limited like every converted value, which keeps the
    // tracer's clipping products inside 64 bits.
    auto limit = [](int v) { return int(std::clamp<int64_t>(v, -kMaxPixelCoordinate, kMaxPixelCoordinate)); };
    sgfx32_line_trace(fSurface, limit(x0), limit(y0), limit(x1), limit(y1), plot);
}

void sdBitmap::DrawFilledRect(const sdRect& rect, uint32_t color) {
    if (!fSurface) return;
    int64_t x0, x1, y0, y1;
    limitToClip(toPixels(rect.x), toPixels(rect.width), fSurface->clip_x0, fSurface->clip_x1, x0, x1);
    limitToClip(toPixels(rect.y), toPixels(rect.height), fSurface->clip_y0, fSurface->clip_y1, y0, y1);
    // Catches a rectangle outside the clip as well as a negative width.
    if (x1 <= x0) return;
    // The whole 32-bit value is stored without blending, so the top byte of color becomes the
    // pixels' alpha.
    for (int64_t y = y0; y < y1; ++y) std::fill_n(fSurface->pixels + y * fSurface->width + x0, x1 - x0, color);
}

void sdBitmap::DrawFilledRect(const sdRect& rect, uint32_t color, int mode, unsigned char alpha) {
    if (!fSurface || alpha == 0) return;
    int64_t x0, x1, y0, y1;
    limitToClip(toPixels(rect.x), toPixels(rect.width), fSurface->clip_x0, fSurface->clip_x1, x0, x1);
    limitToClip(toPixels(rect.y), toPixels(rect.height), fSurface->clip_y0, fSurface->clip_y1, y0, y1);
    if (x1 <= x0 || y1 <= y0) return;
    // Chosen once for all rows, and only after it is known that there is something to fill.
    const SGFX32_HLINE span = _GetHLine0(fSurface, mode, alpha, color);
    for (int64_t y = y0; y < y1; ++y) span(fSurface, fSurface->pixels + y * fSurface->width + x0, int(x1 - x0));
}

void sdBitmap::DrawFilledRect(const sdRect& rect, uint32_t color, int mode, unsigned char topAlpha,
                              unsigned char bottomAlpha) {
    if (!fSurface || (topAlpha == 0 && bottomAlpha == 0)) return;
    const int64_t top = toPixels(rect.y), h = toPixels(rect.height);
    int64_t x0, x1, y0, y1;
    limitToClip(toPixels(rect.x), toPixels(rect.width), fSurface->clip_x0, fSurface->clip_x1, x0, x1);
    limitToClip(top, h, fSurface->clip_y0, fSurface->clip_y1, y0, y1);
    if (x1 <= x0 || y1 <= y0) return;
    SGFX32_HLINE span = sgfx32_hline_alpha;
    // The top byte is cleared because each row puts its own alpha there.
    uint32_t rgb = color & 0xFFFFFF;
    if (mode == SD_BLEND_SCREEN) {
        span = sgfx32_hline_screen;
    } else if (mode == SD_BLEND_MUL) {
        span = sgfx32_hline_mul;
    } else if (mode == SD_BLEND_ADD) {
        span = sgfx32_hline_add;
        // Halves each channel in one shift; the mask removes the bit that would fall from one
        // channel into the next.
        rgb = (color >> 1) & 0x7F7F7F;
    }
    // The ramp belongs to the whole rectangle: a clipped-away top only moves its start.
    const int64_t a0 = y0 == top ? topAlpha : topAlpha + (y0 - top) * (int64_t(bottomAlpha) - topAlpha) / h;
    // The rise per row in 16.16 fixed point. For alpha 0 to 200 over 100 rows with 50 clipped
    // away, a0 is 100 and the step 2.0, so row 60 gets 120 as it would unclipped. The divisor is
    // positive because a non-empty range has y0 above the rectangle's bottom.
    const int64_t step = ((int64_t(bottomAlpha) - a0) * 65536) / (top + h - y0);
    for (int64_t y = y0, i = 0; y < y1; ++y, ++i) {
        const int64_t rowAlpha = std::clamp<int64_t>(a0 + ((i * step) >> 16), 0, 255);
        // Set anew for each row, before the span that reads it.
        fSurface->color = uint32_t(rowAlpha) << 24 | rgb;
        span(fSurface, fSurface->pixels + y * fSurface->width + x0, int(x1 - x0));
    }
}

//==== clip rectangle ====

void sdBitmap::SetClipRect(const sdRect& rect) {
    if (!fSurface) return;
    // Keeps 0 <= low <= high <= extent, on which the fills rely when they write rows without
    // further checks. On a side of 100, start 90 with length 30 gives 90 to 100.
    auto axis = [this](int32_t iStart, int32_t iLength, int32_t iExtent, int32_t& oLow, int32_t& oHigh) {
        const int64_t low = std::clamp<int64_t>(toPixels(iStart), 0, iExtent);
        const int64_t length = std::max<int64_t>(0, toPixels(iLength));
        oLow = int32_t(low);
        oHigh = int32_t(low + std::min(length, iExtent - low));
    };
    axis(rect.x, rect.width, fSurface->width, fSurface->clip_x0, fSurface->clip_x1);
    axis(rect.y, rect.height, fSurface->height, fSurface->clip_y0, fSurface->clip_y1);
}

void sdBitmap::ClipRectUnion(const sdRect& rect) {
    if (!fSurface) return;
    // Here a negative start does shorten the range, as only the overlap counts: 0 to 100 with
    // start -10 and length 30 becomes 0 to 20.
    auto axis = [this](int32_t iStart, int32_t iLength, int32_t iExtent, int32_t& ioLow, int32_t& ioHigh) {
        const int64_t start = toPixels(iStart);
        int64_t low = std::max<int64_t>(ioLow, start);
        int64_t high = std::min<int64_t>(ioHigh, start + toPixels(iLength));
        if (high < low) high = low;
        // A rectangle beyond the surface can push low past the extent. Low is limited first and
        // then serves as the lower bound for high, so an empty result stays ordered and inside the
        // surface.
        ioLow = int32_t(std::clamp<int64_t>(low, 0, iExtent));
        ioHigh = int32_t(std::clamp<int64_t>(high, ioLow, iExtent));
    };
    axis(rect.x, rect.width, fSurface->width, fSurface->clip_x0, fSurface->clip_x1);
    axis(rect.y, rect.height, fSurface->height, fSurface->clip_y0, fSurface->clip_y1);
}

void sdBitmap::GetClipRect(sdRect& out) const {
    if (!fSurface) {
        out = sdRect{0, 0, 0, 0};
        return;
    }
    out.x = int32_t(toLogical(fSurface->clip_x0));
    out.y = int32_t(toLogical(fSurface->clip_y0));
    // Both edges are converted and then subtracted, so the rounding follows the edges. At scale
    // 2.0, pixels 1 to 4 are reported as x 0 and width 2.
    out.width = int32_t(toLogical(fSurface->clip_x1) - out.x);
    out.height = int32_t(toLogical(fSurface->clip_y1) - out.y);
}

//==== colour processing ====

void sdBitmap::Process(float saturation, float gain, float offset, float redGain, float greenGain, float blueGain,
                       float redOffset, float greenOffset, float blueOffset) {
    if (!fSurface) return;
    if (saturation == 0 && gain == 1 && offset == 0 && redGain == 1 && greenGain == 1 && blueGain == 1 &&
        redOffset == 0 && greenOffset == 0 && blueOffset == 0)
        return;
    const int64_t gains[3] = {fixed8(redGain * gain), fixed8(greenGain * gain), fixed8(blueGain * gain)};
    const int64_t offsets[3] = {fixed8(redOffset + offset), fixed8(greenOffset + offset), fixed8(blueOffset + offset)};
    // The sign is turned because the loop moves channels towards the luminance. A saturation of -1
    // gives s = 256 and a grey; 0.5 gives -128, which takes a channel of 200 at luminance 100 to
    // 250.
    const int64_t s = -fixed8(saturation);
    const size_t count = size_t(fSurface->width) * size_t(fSurface->height);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = fSurface->pixels[i];
        int64_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
        if (saturation != 0) {
            // The weights add up to 256. The value is fixed before the loop changes the channels,
            // so all three move relative to the same luminance.
            const int64_t luminance = (72 * c[0] + 184 * c[1]) >> 8;  // blue does not enter it
            for (int64_t& channel : c) channel += ((luminance - channel) * s) >> 8;
        }
        uint32_t out = p & 0xFF000000u;
        // An offset of 1.0 is a full channel range of 256. A gain of 1.5 and an offset of 0.1 turn
        // 100 into 150 + 25 = 175. Limiting comes last, so intermediate values may leave 0..255.
        for (int k = 0; k < 3; ++k) out |= uint32_t(clampChannel(offsets[k] + ((gains[k] * c[k]) >> 8))) << (16 - 8 * k);
        fSurface->pixels[i] = out;
    }
}
