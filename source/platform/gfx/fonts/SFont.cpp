// Glyph sheet scan: the character order and the glyph table of a sheet. The band and every
// box come from one pass over the band's columns; nothing outside the sheet is ever read.
#include "SFont.h"

#include "SGFX32Surface.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

struct cCodeGroup {
    int flag;
    int first, last;
};

constexpr cCodeGroup kGroups[] = {
    {SFONT_GLYPH_UNKNOWN, 127, 127}, {SFONT_GLYPH_SPACE, 32, 32},   {SFONT_GLYPH_PUNCT1, 33, 47},
    {SFONT_GLYPH_DIGITS, 48, 57},    {SFONT_GLYPH_PUNCT2, 58, 64},  {SFONT_GLYPH_UPPER, 65, 90},
    {SFONT_GLYPH_PUNCT3, 91, 96},    {SFONT_GLYPH_LOWER, 97, 122},  {SFONT_GLYPH_PUNCT4, 123, 126},
    {SFONT_GLYPH_NBSP, 160, 160},    {SFONT_GLYPH_LATIN1, 161, 255}};

constexpr unsigned short kNordic[] = {229, 197, 228, 196, 246, 214};

int16_t toInt16(int64_t iValue) { return int16_t(std::clamp<int64_t>(iValue, INT16_MIN, INT16_MAX)); }

} // namespace

int sfont_create_glyphset(unsigned short* out, int flags) {
    int count = 0;
    for (const cCodeGroup& group : kGroups)
        if (flags & group.flag)
            for (int code = group.first; code <= group.last; ++code) out[count++] = static_cast<unsigned short>(code);
    if ((flags & SFONT_GLYPH_NORDIC) && !(flags & SFONT_GLYPH_LATIN1))
        for (unsigned short code : kNordic) out[count++] = code;
    out[count] = 0;
    return count;
}

void sfont_free(_SFONT* font) {
    if (!font) return;
    std::free(font->map);
    std::free(font->glyphs);
    std::free(font);
}

_SFONT* sfont_create_auto_custom(const unsigned short* order, int baseline, int spacing, int spacingBase,
                                 int spaceAdjust, int width, int height, const uint32_t* pixels) {
    if (!order || !pixels || !sgfx32_surface_size_ok(width, height)) return nullptr;
    int glyphCount = 0;
    unsigned short maxCode = 0;
    while (order[glyphCount] != 0) maxCode = std::max(maxCode, order[glyphCount++]);
    if (glyphCount == 0) return nullptr;

    const uint32_t key = pixels[0];
    auto rowHasInk = [&](int iRow) {
        const uint32_t* row = pixels + size_t(iRow) * size_t(width);
        return std::any_of(row, row + width, [key](uint32_t p) { return p != key; });
    };

    // The band: from the first row with ink down to the first empty row below it, which belongs
    // to the band. Ink from row 0 to the last row makes the whole sheet the band; ink that starts
    // lower and reaches the last row leaves the band undefined.
    int bandTop = 0;
    while (bandTop < height && !rowHasInk(bandTop)) ++bandTop;
    if (bandTop == height) return nullptr;
    int bandEnd = bandTop + 1;
    while (bandEnd < height && rowHasInk(bandEnd)) ++bandEnd;
    if (bandEnd < height) {
        ++bandEnd;  // the empty row
    } else if (bandTop != 0) {
        return nullptr;
    }
    const int inkEnd = std::min(bandEnd, height);  // rows [bandTop, inkEnd) are scanned

    std::vector<uint8_t> columnInk;
    try {
        columnInk.assign(size_t(width), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (int y = bandTop; y < inkEnd; ++y) {
        const uint32_t* row = pixels + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) columnInk[size_t(x)] |= row[x] != key;
    }

    _SFONT* font = static_cast<_SFONT*>(std::calloc(1, sizeof(_SFONT)));
    if (!font) return nullptr;
    font->map = static_cast<uint16_t*>(std::calloc(size_t(maxCode) + 1, sizeof(uint16_t)));
    font->glyphs = static_cast<_SFONT_GLYPH*>(std::calloc(size_t(glyphCount), sizeof(_SFONT_GLYPH)));
    if (!font->map || !font->glyphs) {
        sfont_free(font);
        return nullptr;
    }
    font->sheet_width = width;
    font->sheet_height = height;
    font->band_top = bandTop;
    font->line_height = bandEnd - bandTop;
    font->band_below = height - 1 - bandEnd;
    font->baseline = baseline;
    font->even_offsets = 0;
    font->max_code = maxCode;
    font->glyph_count = glyphCount;
    for (int i = 0; i < glyphCount; ++i) font->map[order[i]] = uint16_t(i);

    // Boxes: runs of columns with ink, the scan stopping at the sheet's right edge.
    int found = 0;
    for (int column = 0; found < glyphCount;) {
        while (column < width && !columnInk[size_t(column)]) ++column;
        if (column >= width) break;
        const int left = column;
        while (column < width && columnInk[size_t(column)]) ++column;
        int top = -1, bottom = -1;
        for (int y = bandTop; y < inkEnd; ++y) {
            const uint32_t* row = pixels + size_t(y) * size_t(width);
            if (std::any_of(row + left, row + column, [key](uint32_t p) { return p != key; })) {
                if (top < 0) top = y;
                bottom = y;
            }
        }
        _SFONT_GLYPH& glyph = font->glyphs[found++];
        glyph.x = left;
        glyph.y = top;
        glyph.w = column - left;
        glyph.h = bottom + 1 - top;
        glyph.x_offset = 0;
        glyph.y_offset = toInt16(top);
    }

    const int64_t letterSpacing = spacing == kSFontDefaultSpacing ? int64_t(font->glyphs[0].x) - spacingBase : spacing;
    for (int i = 0; i < found; ++i) font->glyphs[i].advance = toInt16(font->glyphs[i].w + letterSpacing);
    for (int i = found; i < glyphCount; ++i) font->glyphs[i] = font->glyphs[0];

    if (spaceAdjust != 0 && std::find(order, order + glyphCount, 32) != order + glyphCount) {
        _SFONT_GLYPH& space = font->glyphs[font->map[32]];
        if (space.advance > 0) space.advance = toInt16(int64_t(space.advance) + spaceAdjust);
    }
    return font;
}

const _SFONT_GLYPH& sfont_glyph(const _SFONT& font, unsigned char c) {
    return font.glyphs[c <= font.max_code ? font.map[c] : 0];
}

int32_t sfont_line_advance(const _SFONT& font) { return int32_t(float(font.line_height) * 1.2f); }
