// sdBitmap's anti-aliased shapes: paths, thick lines, arcs, knobs, dials, ellipses and curves,
// built in logical units and handed to the bitmap's drawing context in pixels. Point counts are
// limited to kMaxShapePoints and every point to the context's coordinate limit, so no radius,
// rectangle or value, however hostile, costs more than a bounded amount of work.
#include "sdBitmap.h"

#include "sdDrawingContext.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;

// trunc(iValue) limited to 0 .. iLimit; NaN gives 0.
int boundedCount(float iValue, int iLimit) {
    // Written as a negated comparison so that NaN is caught too. The limit is tested before the
    // cast, which keeps huge and infinite values from being converted.
    if (!(iValue > 0.0f)) return 0;
    return iValue >= float(iLimit) ? iLimit : int(iValue);
}

// NaN would pass through unchanged, so callers must rule it out first.
float limitPixel(float iValue) { return std::clamp(iValue, -kShapeCoordinateLimit, kShapeCoordinateLimit); }

} // namespace

bool sdBitmap::beginShape() {
    if (!fSurface) return false;
    const int width = fSurface->clip_x1 - fSurface->clip_x0, height = fSurface->clip_y1 - fSurface->clip_y0;
    // An empty clip may sit at the surface's far edge, where the corner address would lie outside
    // the pixels; the start of the buffer stands in for it.
    uint32_t* corner = width > 0 && height > 0
                           ? fSurface->pixels + size_t(fSurface->clip_y0) * size_t(fSurface->width) + fSurface->clip_x0
                           : fSurface->pixels;
    const int stride = fSurface->width * 4;
    // The context is created once and aimed again at each begin, so a changed clip rectangle takes
    // effect with the next shape, not in the middle of one.
    if (!fContext)
        fContext = new sdDrawingContext(corner, width, height, stride);
    else
        fContext->aim(corner, width, height, stride);
    if (fContext->hasNaN) fContext->discard();  // an undrawn shape with a NaN point goes
    // Context coordinates count from the clip corner. The origin is recorded here and subtracted
    // from each point, matching the corner pointer given above.
    fContext->originX = float(fSurface->clip_x0);
    fContext->originY = float(fSurface->clip_y0);
    return true;
}

// Takes absolute pixels and needs a context; points already relative to the clip corner must go to
// the context directly.
void sdBitmap::addPoint(float iPixelX, float iPixelY) {
    fContext->addPoint(iPixelX - fContext->originX, iPixelY - fContext->originY);
}

void sdBitmap::renderShape(uint32_t color, unsigned char alpha) {
    if (fSurface && fContext) fContext->render(color, alpha);
}

void sdBitmap::PolygonBegin() {
    if (beginShape()) fContext->newPath = true;
}

void sdBitmap::PolygonBegin(float x, float y) {
    PolygonBegin();
    PolygonLineTo(x, y);
}

void sdBitmap::PolygonLineTo(float x, float y) {
    if (!fSurface || !fContext) return;
    ++fContext->pointCount;
    addPoint(x * fSurface->scale, y * fSurface->scale);
}

void sdBitmap::PolygonArc(float cx, float cy, float radius, float start, float end, bool reverse, float detail) {
    if (!fSurface || !fContext) return;
    const float span = end - start;
    // The arc length in points, thinned as the radius grows by 60 / (60 + radius). A full turn at
    // radius 60 and detail 1 gives 188, hence 190 points, instead of 377.
    const float extent = 2.0f * detail * kPi * radius * std::min(1.0f, std::fabs(span)) * 60.0f / (60.0f + radius);
    // At least two points, so that the division by last is never by 0, and at most
    // kMaxShapePoints.
    const int n = boundedCount(extent, kMaxShapePoints - 2) + 2;
    const float last = float(n - 1);
    for (int i = 0; i < n; ++i) {
        // Whole turns do not change the sine; adding 128 keeps moderately negative angles
        // positive. Angle 0 is the top and growing angles run counter-clockwise on screen. reverse
        // visits the same points backwards.
        const float angle = start + span * float(reverse ? n - 1 - i : i) / last + 128.0f;
        PolygonLineTo(cx - radius * sdFastSine(angle), cy - radius * sdFastSine(angle + 0.25f));
    }
}

void sdBitmap::PolygonDraw(uint32_t color, int mode, unsigned char alpha) { renderShape(color, alpha); }

void sdBitmap::LinesBegin(float width) {
    if (!beginShape()) return;
    // Converted to pixels once, here, with the scale in force at the begin.
    fContext->halfLineWidth = width * 0.5f * fSurface->scale;
    fContext->newPath = true;
    fContext->hasSegments = false;
}

void sdBitmap::LinesBegin(float x, float y, float width) {
    LinesBegin(width);
    LinesMoveTo(x, y);
}

// Adds no point. For lines, newPath means that there is no current position yet, so clearing it
// lets the next LinesLineTo draw from here.
void sdBitmap::LinesMoveTo(float x, float y) {
    if (!fSurface || !fContext) return;
    fContext->currentX = x * fSurface->scale;
    fContext->currentY = y * fSurface->scale;
    fContext->newPath = false;
}

void sdBitmap::LinesLineTo(float x, float y) {
    if (!fSurface || !fContext) return;
    sdDrawingContext& context = *fContext;
    ++context.pointCount;
    const float px = x * fSurface->scale, py = y * fSurface->scale;
    if (std::isnan(px) || std::isnan(py) || std::isnan(context.currentX) || std::isnan(context.currentY)) {
        // The NaN end also becomes the current position below, so a segment starting from it is
        // not built either.
        context.hasNaN = true;
    } else if (context.newPath) {
        // Without a starting point the first call acts as a move: it only sets the position.
        context.newPath = false;
    } else {
        // Relative to the clip rectangle and within the coordinate limit, so the offsets stay finite.
        const float x1 = limitPixel(context.currentX - context.originX), y1 = limitPixel(context.currentY - context.originY);
        const float x2 = limitPixel(px - context.originX), y2 = limitPixel(py - context.originY);
        const float dx = x2 - x1, dy = y2 - y1;
        // Skips segments too short to have a direction, whose length could be 0 in the inverse
        // square root.
        if (std::fabs(dx) >= 0.001f || std::fabs(dy) >= 0.001f) {
            // k is the half width divided by the length, so (-ox, oy) is the segment's normal at
            // half width. A horizontal segment of 10 with half width 2 has k = 0.2 and oy = 2, a
            // band 4 pixels high.
            const float k = context.halfLineWidth * sdFastInverseSqrt(dx * dx + dy * dy);
            const float ox = dy * k, oy = dx * k;
            // One closed quadrilateral of its own; joints are covered by the overlap.
            context.newPath = true;
            // Goes to the context directly because these points already have the origin
            // subtracted.
            context.addPoint(x1 - ox, y1 + oy);
            context.addPoint(x2 - ox, y2 + oy);
            context.addPoint(x2 + ox, y2 - oy);
            context.addPoint(x1 + ox, y1 - oy);
            // The flag returns to its meaning for lines, or the next LinesLineTo would be taken as
            // a move.
            context.newPath = false;
            context.hasSegments = true;
        }
    }
    context.currentX = px;
    context.currentY = py;
}

void sdBitmap::LinesDraw(uint32_t color, int mode, unsigned char alpha) {
    if (fContext && fContext->hasSegments) renderShape(color, alpha);
}

void sdBitmap::DrawPolyKnob(float cx, float cy, float radius, float degrees, uint32_t color, int mode,
                            unsigned char alpha, float ringWidth, float pointerDepth, float pointerWidthFactor,
                            float detail) {
    PolygonBegin();
    // No context after a begin means no surface, as the two are released together.
    if (!fContext) return;
    // The minus makes degrees run clockwise from the top: 90 becomes -0.25, which points right.
    const float a = degrees / -360.0f;
    PolygonArc(cx, cy, radius, a, a + 1.0f, false, detail);
    fContext->newPath = true;
    const float inner = radius - ringWidth;
    // A ring as wide as the radius leaves no hole, and the knob stays a full disc.
    if (inner > 0.0f) {
        const float hw = ringWidth * pointerWidthFactor * 0.5f;
        // Half the pointer's width as a fraction of the inner circle. The inner contour runs
        // backwards from a + 1 - g to a + g and leaves this gap on either side of the pointer.
        const float g = hw / (inner * 2.0f * kPi);
        PolygonArc(cx, cy, inner, a + 1.0f - g, a + g, false, detail);
        const float px = cx - radius * sdFastSine(a + 128.0f), py = cy - radius * sdFastSine(a + 128.25f);
        // Moves the tip from the rim towards the centre: depth 0 stays on the rim, 1 reaches the
        // centre.
        const float qx = px + (cx - px) * pointerDepth, qy = py + (cy - py) * pointerDepth;
        // A half circle bulging towards the centre closes the gap, so the hole's outline goes
        // around the pointer and leaves it filled.
        PolygonArc(qx, qy, hw, a + 0.25f, a + 0.75f, false, detail);
    }
    renderShape(color, alpha);
}

void sdBitmap::DrawPolyDial(float cx, float cy, float radius, float startDegrees, float endDegrees, uint32_t color,
                            int mode, unsigned char alpha, float width, float detail) {
    PolygonBegin();
    if (!fContext) return;
    const float s = startDegrees / -360.0f, e = endDegrees / -360.0f;
    PolygonArc(cx, cy, radius, s, e, false, detail);
    // Continues the same path back along the inner radius, which closes the band between both
    // arcs.
    PolygonArc(cx, cy, radius - width, e, s, false, detail);
    renderShape(color, alpha);
}

void sdBitmap::DrawPolyCircle(float cx, float cy, float rx, float ry, uint32_t color, int mode, unsigned char alpha,
                              float thickness, int segments) {
    PolygonBegin();
    if (!fContext) return;
    // Radii of 10 and 10 give 40 segments. With a count of 0 or less neither loop runs, so nothing
    // is divided by n.
    const int n = segments == -1 ? boundedCount((rx + ry) * 2.0f, kMaxShapePoints) : std::min(segments, kMaxShapePoints);
    PolygonLineTo(cx, cy - ry);
    for (int i = 1; i <= n; ++i) {
        const float t = float(i) / float(n);
        PolygonLineTo(cx - rx * sdFastSine(t), cy - ry * sdFastSine(t + 0.25f));
    }
    if (thickness >= 0.0f && rx - thickness > 0.0f && ry - thickness > 0.0f) {
        // The inner ellipse runs the other way, so the non-zero rule leaves it empty.
        const float ix = rx - thickness, iy = ry - thickness;
        fContext->newPath = true;
        PolygonLineTo(cx, cy - iy);
        for (int i = n; i >= 1; --i) {
            const float t = float(i) / float(n);
            PolygonLineTo(cx - ix * sdFastSine(t), cy - iy * sdFastSine(t + 0.25f));
        }
    }
    renderShape(color, alpha);
}

void sdBitmap::DrawFormula(bool filled, const sdRect& rect, float unused1, float divisor, float unused2, float offset,
                           const float* values, uint32_t color, int mode, unsigned char alpha) {
    if (!fSurface) return;
    // Added in 64 bits, since x plus width may exceed 32.
    const float left = float(rect.x), right = float(int64_t(rect.x) + rect.width);
    const float base = float(rect.y) + offset;
    // rect.width + 1 values, counted in integers so that no float rounding can read past them.
    const int count = !values || rect.width < 0 ? 0 : int(std::min<int64_t>(int64_t(rect.width) + 1, kMaxShapePoints));
    if (filled) {
        PolygonBegin();
        // The baseline is laid first, from right to left; the curve then runs back from left to
        // right and closes the area.
        PolygonLineTo(right, base);
        PolygonLineTo(left, base);
    } else if (count > 0) {
        // Starts on the first value, so the loop's first LinesLineTo has no length and is skipped.
        LinesBegin(left, values[0] / divisor + base, 1.6f);
    } else {
        LinesBegin(1.6f);
    }
    if (!fContext) return;
    for (int i = 0; i < count; ++i) {
        const float x = left + float(i), y = values[i] / divisor + base;
        if (filled)
            PolygonLineTo(x, y);
        else
            LinesLineTo(x, y);
    }
    // Holds the last value read up to one unit past the right edge. With x 10 and width 3, the
    // values lie at 10 to 13 and the curve ends at 14.
    if (count > 0) {
        const float y = values[count - 1] / divisor + base;
        if (filled)
            PolygonLineTo(right + 1.0f, y);
        else
            LinesLineTo(right + 1.0f, y);
    }
    renderShape(color, alpha);
}
