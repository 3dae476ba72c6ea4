// The drawing context: AGG's rasterizer over a view of the clip rectangle and our coverage blend.
#include "sdDrawingContext.h"

#include <agg_gamma_functions.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

int toSubpixel(float iPixels) {
    return int(std::clamp(iPixels, -kShapeCoordinateLimit, kShapeCoordinateLimit) * 256.0f);
}

} // namespace

float sdFastInverseSqrt(float v) {
    const float g = std::bit_cast<float>(0x5F3759DFu - (std::bit_cast<uint32_t>(v) >> 1));
    return g * (1.5f - 0.5f * v * g * g);
}

sdDrawingContext::sdDrawingContext(uint32_t* pixels, int width, int height, int strideBytes) {
    fRasterizer.gamma(agg::gamma_none());
    fRasterizer.filling_rule(agg::fill_non_zero);
    aim(pixels, width, height, strideBytes);
}

void sdDrawingContext::aim(uint32_t* pixels, int width, int height, int strideBytes) {
    if (width <= 0 || height <= 0)
        width = height = 0;  // an empty clip: nothing is rendered, the old view is never read
    else
        fBuffer.attach(reinterpret_cast<agg::int8u*>(pixels), unsigned(width), unsigned(height), strideBytes);
    if (width != fWidth || height != fHeight) {
        fRasterizer.clip_box(0, 0, width, height);  // also forgets a pending outline
        fWidth = width;
        fHeight = height;
        hasNaN = false;
    }
}

void sdDrawingContext::addPoint(float x, float y) {
    if (std::isnan(x) || std::isnan(y)) {
        hasNaN = true;
        return;
    }
    const int sx = toSubpixel(x), sy = toSubpixel(y);
    if (newPath) {
        fRasterizer.move_to(sx, sy);
        newPath = false;
    } else if (sx != fLastX || sy != fLastY) {
        fRasterizer.line_to(sx, sy);
    } else {
        return;
    }
    fLastX = sx;
    fLastY = sy;
}

void sdDrawingContext::discard() {
    fRasterizer.reset();
    hasNaN = false;
}

void sdDrawingContext::render(uint32_t colour, unsigned alpha) {
    if (hasNaN || fWidth == 0) {
        discard();
        return;
    }
    if (!fRasterizer.rewind_scanlines()) return;
    // Each target byte p becomes (p * 65536 + (c - p) * k) >> 16 = (p * (65536 - k) + c * k) >> 16, for
    // k = cover * alpha < 65536. Both terms are positive and their sum stays below 2^24, so the bytes
    // are blended two at a time in the 32-bit halves of one word: blue and red, green and alpha.
    static_assert(std::endian::native == std::endian::little, "pixels are the words 0xAARRGGBB, blue first in memory");
    constexpr uint64_t kLanes = 0x000000FF000000FFull;
    const uint64_t colourWord = (uint64_t(colour) & 0x00FFFFFFull) | uint64_t(alpha & 0xFF) << 24;
    const uint64_t cEven = (colourWord & 0xFF) | (colourWord & 0xFF0000) << 16;
    const uint64_t cOdd = (colourWord >> 8 & 0xFF) | (colourWord & 0xFF000000) << 8;
    const uint64_t weight = alpha & 0xFF;
    fScanline.reset(fRasterizer.min_x(), fRasterizer.max_x());
    while (fRasterizer.sweep_scanline(fScanline)) {
        const int y = fScanline.y();
        if (y < 0 || y >= fHeight) continue;
        agg::int8u* row = fBuffer.row_ptr(y);
        auto span = fScanline.begin();
        for (unsigned n = fScanline.num_spans(); n > 0; --n, ++span) {
            int x = span->x, len = span->len;
            const agg::int8u* covers = span->covers;
            if (x < 0) {
                covers -= x;
                len += x;
                x = 0;
            }
            len = std::min(len, fWidth - x);
            uint32_t* p = reinterpret_cast<uint32_t*>(row) + x;
            for (int i = 0; i < len; ++i) {
                const uint64_t k = covers[i] * weight;
                if (k == 0) continue;
                const uint64_t pixel = p[i], keep = 65536 - k;
                const uint64_t even = ((pixel & 0xFF) | (pixel & 0xFF0000) << 16) * keep + cEven * k;
                const uint64_t odd = ((pixel >> 8 & 0xFF) | (pixel & 0xFF000000) << 8) * keep + cOdd * k;
                const uint64_t e = even >> 16 & kLanes, o = odd >> 16 & kLanes;
                p[i] = uint32_t(e | e >> 16) | uint32_t(o << 8 | o >> 8);
            }
        }
    }
}
