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

float sdFastSine(float t) {
    const float x = 2.0f * (t - std::trunc(t)) - 1.0f;
    const float y = x - x * std::fabs(x);
    const float q = std::fabs(y) + 1.1922557f;
    return -1.2986939f * y * (q * q + 1.0f);
}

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
    // Target bytes in memory order: blue, green, red, alpha.
    const int c[4] = {int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF), int(alpha & 0xFF)};
    const int weight = int(alpha & 0xFF);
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
            agg::int8u* p = row + size_t(x) * 4;
            for (int i = 0; i < len; ++i, p += 4) {
                const int k = covers[i] * weight;
                if (k == 0) continue;
                for (int b = 0; b < 4; ++b) p[b] = agg::int8u((p[b] * 65536 + (c[b] - p[b]) * k) >> 16);
            }
        }
    }
}
