// Tracers. Every position is worked out in 64 bits, so no coordinate, however far outside the
// clip box, can wrap into it; the 16.16 steps handed to the spans stay inside 32 bits because
// source extents are within the surface cap.
#include "SGFX32Trace.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Half-open range. When the two inputs of clipRange do not meet, end can lie below begin, which
// also counts as empty.
struct cRange {
    int64_t begin, end;
    bool empty() const { return end <= begin; }
};

// [iStart, iStart + iLength) inside [iClipBegin, iClipEnd).
cRange clipRange(int64_t iStart, int64_t iLength, int64_t iClipBegin, int64_t iClipEnd) {
    return {std::max(iStart, iClipBegin), std::min(iStart + iLength, iClipEnd)};
}

// The part of [iStart, iStart + iLength) that lies inside [0, iExtent): the clamped start and the
// length kept, as the blits clamp their source rectangles.
void clampIntoSource(int64_t& ioStart, int64_t& ioLength, int64_t iExtent) {
    // A negative start moves to 0 and the length is kept: start -5, length 10, extent 20 gives 0
    // and 10. A start at or past the extent gives length 0, and a negative length stays negative,
    // so callers have to test the result.
    ioStart = std::clamp<int64_t>(ioStart, 0, iExtent);
    if (ioStart + ioLength >= iExtent) ioLength = iExtent - ioStart;
}

// Does no bounds check; callers pass positions already clipped.
uint32_t* pixelAt(_SGFX32_SURFACE* iSurface, int64_t iX, int64_t iY) { return iSurface->pixels + iY * iSurface->width + iX; }

bool overlaps(const uint32_t* a, const uint32_t* aEnd, const uint32_t* b, const uint32_t* bEnd) {
    return a < bEnd && b < aEnd;
}

// Works on each byte separately. Four bytes add up to at most 1020, so the quotient fits its byte
// again; 1, 2, 2, 2 gives 7 >> 2 = 1. The SSE2 loop in sgfx32_blit_scalehalf_hq must round the
// same way.
uint32_t averageOfFour(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= ((((a >> shift) & 0xFF) + ((b >> shift) & 0xFF) + ((c >> shift) & 0xFF) + ((d >> shift) & 0xFF)) >> 2)
               << shift;
    return out;
}

// Fills the part of a rectangle inside the clip box. A band whose bottom is not below its top
// draws nothing, and the width test keeps a zero or negative count from reaching the span.
void fillBand(_SGFX32_SURFACE* iTarget, int64_t iTop, int64_t iBottom, int64_t iLeft, int64_t iRight, SGFX32_HLINE iSpan) {
    const int64_t y0 = std::max<int64_t>(iTop, iTarget->clip_y0), y1 = std::min<int64_t>(iBottom, iTarget->clip_y1);
    const int64_t x0 = std::min<int64_t>(std::max<int64_t>(iLeft, iTarget->clip_x0), iTarget->clip_x1);
    const int64_t x1 = std::min<int64_t>(std::max<int64_t>(iRight, iTarget->clip_x0), iTarget->clip_x1);
    if (x1 <= x0) return;
    for (int64_t y = y0; y < y1; ++y) iSpan(iTarget, pixelAt(iTarget, x0, y), int(x1 - x0));
}

} // namespace

void sgfx32_blitrect_trace_safesrc(_SGFX32_SURFACE* target, int x, int y, const _SGFX32_SURFACE* source, int sx,
                                   int sy, int w, int h, SGFX32_HLINE2 span) {
    if (w < 1 || h < 1) return;
    int64_t srcX = sx, srcY = sy, width = w, height = h;
    clampIntoSource(srcX, width, source->width);
    clampIntoSource(srcY, height, source->height);
    const cRange cols = clipRange(x, width, target->clip_x0, target->clip_x1);
    const cRange rows = clipRange(y, height, target->clip_y0, target->clip_y1);
    if (cols.empty() || rows.empty()) return;
    // Columns and rows cut off at the left and top are skipped in the source too: with x = -3 and
    // a clip edge of 0, reading starts three pixels further right.
    srcX += cols.begin - x;
    srcY += rows.begin - y;
    const uint32_t* src = source->pixels + srcY * source->width + srcX;
    for (int64_t row = rows.begin; row < rows.end; ++row, src += source->width)
        span(target, pixelAt(target, cols.begin, row), src, int(cols.end - cols.begin));
}

void sgfx32_blitrectscaled_trace_safesrc(_SGFX32_SURFACE* target, int x, int y, int w, int h,
                                         const _SGFX32_SURFACE* source, int sx, int sy, int sourceW, int sourceH,
                                         SGFX32_HLINE3 span) {
    if (sourceW <= 0 || sourceH <= 0 || w <= 0 || h <= 0) return;
    int64_t srcX = sx, srcY = sy, width = sourceW, height = sourceH;
    clampIntoSource(srcX, width, source->width);
    clampIntoSource(srcY, height, source->height);
    if (width <= 0 || height <= 0) return;
    // The steps round down, so the last sample stays inside the rectangle without a test per
    // pixel. Three source pixels onto two give a step of 98304 (1.5), which reads columns 0 and 1.
    const int64_t stepX = (width * 65536) / w, stepY = (height * 65536) / h;
    const cRange cols = clipRange(x, w, target->clip_x0, target->clip_x1);
    const cRange rows = clipRange(y, h, target->clip_y0, target->clip_y1);
    if (cols.empty() || rows.empty()) return;
    // The start is measured from the unclipped left edge, so moving the clip box does not change
    // which source pixel a target pixel gets.
    const int64_t startX = srcX * 65536 + (cols.begin - x) * stepX;
    int64_t positionY = srcY * 65536 + (rows.begin - y) * stepY;
    for (int64_t row = rows.begin; row < rows.end; ++row, positionY += stepY)
        span(target, pixelAt(target, cols.begin, row), source->pixels + (positionY >> 16) * source->width,
             int(cols.end - cols.begin), int(startX), int(stepX));
}

void sgfx32_blitrectscaled_trace_hline4(_SGFX32_SURFACE* target, int x, int y, int w, int h,
                                        const uint32_t* sourcePixels, int pitch, int sourceWidth, int sourceHeight,
                                        int sx, int sy, int sourceW, int sourceH, SGFX32_HLINE4 span) {
    // The side limits keep horizontal positions at or below 16384 × 65536 = 2^30, which fits the
    // int passed to the span. A pitch below the width would make rows overlap.
    if (w <= 0 || h <= 0 || !sourcePixels || sourceWidth > kSGFX32MaxSide || sourceHeight > kSGFX32MaxSide ||
        pitch < sourceWidth)
        return;
    int64_t srcX = sx, srcY = sy, width = sourceW, height = sourceH;
    clampIntoSource(srcX, width, sourceWidth);
    clampIntoSource(srcY, height, sourceHeight);
    if (width <= 0 || height <= 0) return;
    const int64_t stepX = (width * 65536) / w, stepY = (height * 65536) / h;
    const cRange cols = clipRange(x, w, target->clip_x0, target->clip_x1);
    const cRange rows = clipRange(y, h, target->clip_y0, target->clip_y1);
    if (cols.empty() || rows.empty()) return;
    const int64_t startX = srcX * 65536 + (cols.begin - x) * stepX;
    const int64_t lastRow = srcY + height - 1;
    int64_t positionY = srcY * 65536 + (rows.begin - y) * stepY;
    for (int64_t row = rows.begin; row < rows.end; ++row, positionY += stepY) {
        const int64_t r = std::min(positionY >> 16, lastRow);
        const int fy = int(positionY & 0xFFFF);
        // With a fraction of 0 the sample lies exactly on row r, and the last row has no row below
        // it inside the rectangle; in both cases r is passed twice.
        const int64_t below = fy != 0 && r + 1 <= lastRow ? r + 1 : r;
        // The row width passed is the right edge of the rectangle, not of the source, so the right
        // neighbour of the last column does not come from outside the rectangle.
        span(target, pixelAt(target, cols.begin, row), sourcePixels + r * pitch, sourcePixels + below * pitch,
             int(cols.end - cols.begin), int(startX), int(stepX), fy, int(srcX + width));
    }
}

void sgfx32_blit_scalehalf_hq(uint32_t* target, int targetPitch, int w, int h, const uint32_t* source,
                              int sourcePitch) {
    if (w <= 0 || h <= 0) return;
    // The vector loop loads four pixels of both rows before it stores two. When the buffers
    // overlap, as in an in-place reduction, the scalar loop is used so that each pixel is written
    // before the next block is read.
    const bool vector = !overlaps(target, target + int64_t(h - 1) * targetPitch + w, source,
                                  source + (int64_t(2 * h) - 1) * sourcePitch + 2 * int64_t(w));
    const __m128i zero = _mm_setzero_si128();
    for (int64_t i = 0; i < h; ++i) {
        const uint32_t* upper = source + 2 * i * sourcePitch;
        const uint32_t* lower = upper + sourcePitch;
        uint32_t* out = target + i * targetPitch;
        int64_t j = 0;
        if (vector) {
            for (; j + 2 <= w; j += 2) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * j));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * j));
                // Bytes are widened to 16 bits so the sums cannot wrap. lo holds the column sums 0
                // and 1, hi the column sums 2 and 3.
                const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
                const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
                // Pairs columns 0 and 2 with columns 1 and 3, which leaves the totals of two
                // neighbouring blocks.
                const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(_mm_srli_epi16(sum, 2), zero));
            }
        }
        // Finishes an odd last pixel, or does the whole row when the buffers overlap.
        for (; j < w; ++j) out[j] = averageOfFour(upper[2 * j], upper[2 * j + 1], lower[2 * j], lower[2 * j + 1]);
    }
}

void sgfx32_rect_trace(_SGFX32_SURFACE* target, int x, int y, int w, int h, int thickness, SGFX32_HLINE span) {
    const int64_t left = x, top = y, right = int64_t(x) + w, bottom = int64_t(y) + h, t = thickness;
    // Below twice the thickness the opposite bands would overlap, so one fill replaces them.
    if (w < 2 * t || h < 2 * t) {
        fillBand(target, top, bottom, left, right, span);
        return;
    }
    // The four bands share no pixel, which matters because a blending span would otherwise hit the
    // corners twice. For 10 × 10 with thickness 2, the top takes rows 0 and 1, the sides rows 2 to
    // 7, the bottom rows 8 and 9.
    fillBand(target, top, top + t, left, right, span);
    fillBand(target, top + t, bottom - t, left, left + t, span);
    fillBand(target, top + t, bottom - t, right - t, right, span);
    fillBand(target, bottom - t, bottom, left, right, span);
}

void sgfx32_line_trace(_SGFX32_SURFACE* target, int x0, int y0, int x1, int y1, SGFX32_PIXEL plot) {
    // M is the axis with the longer extent and m the other; a 45 degree line takes x as M.
    const bool majorY = std::llabs(int64_t(x1) - x0) < std::llabs(int64_t(y1) - y0);
    int64_t M0 = majorY ? y0 : x0, m0 = majorY ? x0 : y0;
    int64_t M1 = majorY ? y1 : x1, m1 = majorY ? x1 : y1;
    // The walk goes upwards along M, so the point left out is the one with the larger M, even when
    // the caller passed it first.
    if (M1 < M0) {
        std::swap(M0, M1);
        std::swap(m0, m1);
    }
    // Both ends are the same point here, since m spans no more than M. Nothing is plotted, and the
    // later divisions by M1 - M0 are spared a zero.
    if (M1 == M0) return;
    const int64_t lo = majorY ? target->clip_x0 : target->clip_y0, hi = majorY ? target->clip_x1 : target->clip_y1;
    const int64_t start = majorY ? target->clip_y0 : target->clip_x0, end = majorY ? target->clip_y1 : target->clip_x1;
    if (hi <= lo || end <= start) return;

    // Clip the minor coordinate into [lo, hi) by moving the end points along the line.
    if (m0 <= m1) {
        if (m0 < lo) {
            if (m1 == m0) return;
            // With M 0 to 20, m -10 to 10 and lo 0, M0 moves by 10 × 20 / 20 = 10. If the whole
            // line lies below lo, M0 lands at or past M1 and the later test drops it.
            M0 += ((lo - m0) * (M1 - M0)) / (m1 - m0);
            m0 = lo;
        }
        if (m1 >= hi) {
            if (m1 == m0) return;
            // hi - m1 is zero or negative, so M1 moves back. M1 is exclusive while m1 becomes the
            // last allowed value, hence hi - 1.
            M1 += ((M1 - M0) * (hi - m1)) / (m1 - m0);
            m1 = hi - 1;
        }
    } else {
        // Here m0 is strictly above m1, so the divisions need no test for a flat line.
        if (m1 < lo) {
            M1 += ((lo - m1) * (M0 - M1)) / (m0 - m1);
            m1 = lo;
        }
        if (m0 >= hi) {
            M0 += ((M0 - M1) * (hi - m0)) / (m0 - m1);
            m0 = hi - 1;
        }
    }
    if (M1 <= M0) return;
    // The division truncates toward zero, so minor does not run past m1 before M reaches M1. That
    // keeps it inside [lo, hi), as the pixel writers do not clip.
    const int64_t step = ((m1 - m0) * 65536) / (M1 - M0);
    int64_t minor = m0 * 65536;
    // Clipping along M skips the steps in one multiplication and leaves the slope unchanged.
    if (M0 < start) {
        minor += (start - M0) * step;
        M0 = start;
    }
    const int64_t stop = std::min(M1, end);
    for (int64_t M = M0; M < stop; ++M, minor += step) {
        const int m = int(minor >> 16);
        if (majorY)
            plot(target, m, int(M));
        else
            plot(target, int(M), m);
    }
}
