// sdBitmap's text calls: lay the text out in pixels, then copy each glyph's box from the sheet
// through the span writer of the blend mode, clipped to the clip box. Logical values become
// pixels in 64 bits and are limited like every other converted value of the bitmap.
#include "sdBitmap.h"

#include "SFontLayout.h"
#include "SGFX32Trace.h"
#include "sdFont.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Texts up to this length are laid out without heap allocation.
constexpr size_t kStackLetters = 512;

// DrawText's rectangle: unlimited for every practical text.
constexpr sdRect kUnlimitedRect{-50000, -500000, 100001, 100001};

} // namespace

void sdBitmap::DrawText(const char* text, const sdFont& font, int x, int y, unsigned color, unsigned flags,
                        int spacing, int mode, unsigned char alpha) {
    DrawTextInRect(text, font, x, y, kUnlimitedRect, color, flags | kTextAnchor, spacing, mode, alpha);
}

void sdBitmap::DrawTextInRect(const char* text, const sdFont& font, int x, int y, const sdRect& rect,
                              unsigned color, unsigned flags, int spacing, int mode, unsigned char alpha) {
    const _SFONT* glyphs = font.GetGlyphTable();
    if (!fSurface || !glyphs || !text || alpha == 0) return;
    _SGFX32_SURFACE* const target = fSurface;
    const int32_t s = target->scale_q10;

    int64_t px = toPixels(x), py = toPixels(y);
    const int64_t rectX = toPixels(rect.x), rectY = toPixels(rect.y);
    const int64_t rectW = toPixels(rect.width), rectH = toPixels(rect.height);
    // The default spacing adds nothing to the advances, which hold the font's own spacing.
    const int64_t extraSpacing = spacing == kSFontDefaultSpacing ? 0 : toPixels(spacing);
    const int letterSpacing = int(std::clamp<int64_t>(extraSpacing, -kTextMaxLetterSpacing, kTextMaxLetterSpacing));
    if (s != 1024 && (flags & kTextCentre)) ++px;

    const size_t length = std::strlen(text);
    if (length >= size_t(INT32_MAX)) return;  // letter indices are 32-bit
    _TEXT_LETTER stackLetters[kStackLetters];
    std::unique_ptr<_TEXT_LETTER[]> heapLetters;
    _TEXT_LETTER* letters = stackLetters;
    if (length > kStackLetters) {
        heapLetters.reset(new (std::nothrow) _TEXT_LETTER[length]);
        if (!heapLetters) return;
        letters = heapLetters.get();
    }

    // The rectangle replaces the clip box while drawing (clamped to the surface).
    const int32_t oldClip[4] = {target->clip_x0, target->clip_y0, target->clip_x1, target->clip_y1};
    if (flags & kTextClip) {
        auto axis = [](int64_t iStart, int64_t iLength, int32_t iExtent, int32_t& oLow, int32_t& oHigh) {
            const int64_t low = std::clamp<int64_t>(iStart, 0, iExtent);
            oLow = int32_t(low);
            oHigh = int32_t(low + std::clamp<int64_t>(iLength, 0, iExtent - low));
        };
        axis(rectX, rectW, target->width, target->clip_x0, target->clip_x1);
        axis(rectY, rectH, target->height, target->clip_y0, target->clip_y1);
    }

    _TEXT_RECTS layout{};
    layout.letters = letters;
    sfont_text_format(glyphs, text, int(rectW), int(rectH), letterSpacing, 0, 0, flags, &layout);

    if (flags & kTextAnchor) {
        if (flags & kTextCentre)
            px -= rectW / 2;
        else if (flags & kTextRight)
            px -= rectW;
        py -= glyphs->baseline;
    }

    _SGFX32_SURFACE* const sheet = const_cast<_SGFX32_SURFACE*>(font.GetSheet());  // read only
    const SGFX32_HLINE2 span = _GetHLine2(target, sheet, mode, alpha, color);
    auto limit = [](int64_t v) { return int(std::clamp(v, -kMaxPixelCoordinate, kMaxPixelCoordinate)); };
    for (int32_t i = 0; i < layout.count; ++i) {
        const _TEXT_LETTER& letter = letters[i];
        sgfx32_blitrect_trace_safesrc(target, limit(px + letter.x), limit(py + letter.y), sheet, letter.src_x,
                                      letter.src_y, letter.w, letter.h, span);
    }

    target->clip_x0 = oldClip[0];
    target->clip_y0 = oldClip[1];
    target->clip_x1 = oldClip[2];
    target->clip_y1 = oldClip[3];
}
