// Glyph sheets from outside: the bytes as a sheet image through sdFont::Load at scales 1 and 2
// with the default spacing and spacing 2. When a sheet loads, every glyph box must lie inside
// the sheet, and all 256 codes and a wrapped paragraph are laid out and drawn into a small
// bitmap (the sanitizers watch every read and write).
#include "sdBitmap.h"
#include "sdFont.h"
#include "sdFontText.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void checkBoxes(const sdFont& iFont) {
    const _SFONT* table = iFont.GetGlyphTable();
    const _SGFX32_SURFACE* sheet = iFont.GetSheet();
    if (!table || !sheet || table->sheet_width != sheet->width || table->sheet_height != sheet->height) std::abort();
    for (int j = 0; j < table->glyph_count; ++j) {
        const _SFONT_GLYPH& g = table->glyphs[j];
        if (g.x < 0 || g.y < 0 || g.w < 1 || g.h < 1 || int64_t(g.x) + g.w > sheet->width ||
            int64_t(g.y) + g.h > sheet->height)
            std::abort();
    }
}

void drawWith(sdFont& ioFont) {
    char codes[257] = {};  // the 256 codes, then a terminator for the drawing calls
    for (int c = 0; c < 256; ++c) codes[c] = char(c);
    std::vector<_TEXT_LETTER> letters(256);
    _TEXT_RECTS rects{};
    rects.letters = letters.data();
    sfont_letters(ioFont.GetGlyphTable(), codes, 256, &rects);
    if (rects.count < 0 || rects.count > 256) std::abort();

    sdBitmap target;
    if (!target.Create(64, 64, 0)) return;
    target.DrawText(codes + 1, ioFont, 3, 20, 0x808080, 0, 0, SD_BLEND_DEFAULT, 255);
    target.DrawText(codes + 1, ioFont, 32, 40, 0xFF8000, kTextCentre, 1, SD_BLEND_COLOR, 200);
    const char* paragraph = "Halverd shapes the tail of every hit.\nTurn Decay up for a longer room.";
    target.DrawTextInRect(paragraph, ioFont, 2, 2, sdRect{2, 2, 60, 60}, 0x808080, kTextWrap | kTextRight | kTextClip,
                          0, SD_BLEND_DEFAULT, 255);
    sdFontText text;
    if (text.Create(paragraph, ioFont, 50, -1, kTextWrap | kTextCentre, 2)) {
        text.GetWidth();
        text.GetHeight();
        text.Update(codes + 1, kSFontDefaultSpacing);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize > size_t(INT32_MAX)) return 0;
    for (float scale : {1.0f, 2.0f})
        for (int spacing : {kSFontDefaultSpacing, 2}) {
            sdFont font;
            if (!font.Load(int(iSize), iData, spacing, scale)) continue;
            checkBoxes(font);
            drawWith(font);
        }
    return 0;
}
