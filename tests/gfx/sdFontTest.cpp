// Glyph sheet scan and fonts: the character order, boxes, advances, margins and space
// adjustment by scale, missing boxes, baselines, the sheets Load refuses, and the built-in sheet.
#include "sdFont.h"

#include "FontTestSheets.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using MarzelTest::cSheet;
using MarzelTest::loadSheet;
using MarzelTest::makeSheet;

namespace {

std::vector<unsigned short> orderOf(int iFlags) {
    // Entries that the call leaves unwritten stay 0xFFFF and show up in a comparison. The returned
    // count excludes the terminating 0, hence the + 1 that keeps it.
    std::vector<unsigned short> order(kSFontMaxOrder, 0xFFFF);
    order.resize(size_t(sfont_create_glyphset(order.data(), iFlags)) + 1);
    return order;
}

// Glyph widths 1, 2, 3, 1, 2, 3 ... for n glyphs.
std::vector<int> cyclingWidths(int n) {
    std::vector<int> widths(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; ++j) widths[size_t(j)] = 1 + j % 3;
    return widths;
}

} // namespace

TEST(SFont, CharacterOrderOfTheGroupFlags) {
    const std::vector<unsigned short> all = orderOf(SFONT_GLYPHS_ALL);
    // 127 comes first, then 32..126 at indexes 1..95 and 160..255 at 96..191: 1 + 95 + 96 = 192
    // codes and the final 0. Later tests build on this: the space is glyph 1 and 'A' is glyph 34.
    ASSERT_EQ(all.size(), 193u);
    EXPECT_EQ(all[0], 127);
    EXPECT_EQ(all[1], 32);
    EXPECT_EQ(all[95], 126);
    EXPECT_EQ(all[96], 160);
    EXPECT_EQ(all[191], 255);
    EXPECT_EQ(all[192], 0);
    EXPECT_EQ(orderOf(SFONT_GLYPH_NORDIC | SFONT_GLYPH_DIGITS),
              (std::vector<unsigned short>{48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 229, 197, 228, 196, 246, 214, 0}));
    // 96 entries are 95 codes and the 0; the six Nordic letters of the case above would make it
    // 102.
    EXPECT_EQ(orderOf(SFONT_GLYPH_NORDIC | SFONT_GLYPH_LATIN1).size(), 96u);  // 0x800 only without 0x400
    EXPECT_EQ(orderOf(0), (std::vector<unsigned short>{0}));
}

TEST(SFont, ScanFindsBoxesBandAndMap) {
    // Key colour white, ink blue; band rows 2..6 plus the empty row 7.
    const cSheet sheet = makeSheet(12, 3, {2, 4, 1}, 2, 5, 0xFFFFFFFFu, 0xFF0000FFu);
    // The 0 ends the order. A glyph's index is its code's position here, so 66 maps to 1, while a
    // code that is not listed, such as 10, maps to 0.
    const unsigned short order[] = {65, 66, 67, 0};
    _SFONT* font = sfont_create_auto_custom(order, 9, 0, 32, 0, sheet.width, sheet.height, sheet.pixels.data());
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->band_top, 2);
    EXPECT_EQ(font->line_height, 6 - 2 + 1 + 1);  // rows 2..6 and the empty row 7
    // Row 8 is the first below the band and 11 the last of the sheet, which gives 3.
    EXPECT_EQ(font->band_below, 12 - 1 - 8);
    EXPECT_EQ(font->max_code, 67);
    EXPECT_EQ(font->map[66], 1);
    EXPECT_EQ(font->map[10], 0);
    // The columns follow from the first one, 3, and one empty column after each box: 3 + 2 + 1 = 6
    // and 6 + 4 + 1 = 11. The middle glyph is one row taller and so sets the band's last ink row,
    // 6.
    const struct { int x, y, w, h; } kBoxes[] = {{3, 2, 2, 4}, {6, 2, 4, 5}, {11, 2, 1, 4}};
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const _SFONT_GLYPH& g = font->glyphs[j];
        EXPECT_EQ(g.x, kBoxes[j].x);
        EXPECT_EQ(g.y, kBoxes[j].y);
        EXPECT_EQ(g.w, kBoxes[j].w);
        EXPECT_EQ(g.h, kBoxes[j].h);
        EXPECT_EQ(g.y_offset, g.y);
        EXPECT_EQ(g.x_offset, 0);
        // The raw scan adds no spacing here; the font tests below expect it on top of the width.
        EXPECT_EQ(g.advance, g.w);
    }
    // Comparing addresses shows that glyph 0 itself is the fallback, not a copy of it.
    EXPECT_EQ(&sfont_glyph(*font, 200), &font->glyphs[0]);  // beyond max_code
    sfont_free(font);
}

TEST(sdFont, LoadedSheetsAdvancesMarginsAndBaseline) {
    const int kAllGlyphs = 192;
    const struct {
        const char* name;
        int first;          // the first glyph's column
        int spacing;
        float scale;
        // The default spacing follows from the margin as first - 32 * scale: 33 - 32 = 1, 66 - 64
        // = 2, 49 - 48 = 1 and 33 - 64 = -31. An explicit spacing, as in the second case,
        // overrides the margin of 40.
        int expectedSpacing;
        int spaceShrink;    // how much less the space advances
        int baselineOffset; // GetBaselineOffset
        // The sheet's height divided by the scale and cut to an integer: 24 / 2 = 12, 20 / 1.5 =
        // 13.3, so 13.
        int bitmapHeight;
        int sheetHeight;
    } kCases[] = {
        {"margin 33, default spacing", 33, kSFontDefaultSpacing, 1.0f, 1, 1, 9, 12, 12},
        {"margin 40, spacing 2", 40, 2, 1.0f, 2, 1, 9, 12, 12},
        {"scale 2: margin 64 + 2", 66, kSFontDefaultSpacing, 2.0f, 2, 2, 9, 12, 24},
        {"scale 2, margin 33: negative spacing", 33, kSFontDefaultSpacing, 2.0f, -31, 0, 9, 12, 24},
        {"scale 1.5: even baseline", 49, kSFontDefaultSpacing, 1.5f, 1, 2, 9, 13, 20},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cSheet sheet = makeSheet(c.sheetHeight, c.first, cyclingWidths(kAllGlyphs), 1, c.sheetHeight / 2);
        sdFont font;
        ASSERT_TRUE(loadSheet(font, sheet, c.spacing, c.scale));
        const _SFONT* table = font.GetGlyphTable();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->glyph_count, kAllGlyphs);
        for (int j = 0; j < kAllGlyphs; ++j) {
            const _SFONT_GLYPH& g = table->glyphs[j];
            int expected = g.w + c.expectedSpacing;
            // The space is 2 columns wide in cyclingWidths. At scale 1 with spacing 1 it advances
            // 2 + 1 - 1 = 2, at scale 1.5 it is 2 + 1 - 2 = 1. With spacing -31 the sum is -29,
            // and an advance that is not positive is not shrunk.
            if (j == 1 && expected > 0) expected -= c.spaceShrink;  // the space
            ASSERT_EQ(g.advance, expected) << "glyph " << j;
        }
        EXPECT_EQ(font.GetBaselineOffset(), c.baselineOffset);
        EXPECT_EQ(font.GetBitmapHeight(), c.bitmapHeight);
        EXPECT_EQ(table->even_offsets, c.scale != 1.0f);
    }
}

TEST(sdFont, MissingBoxesRightEdgeAndKeyColour) {
    // 150 boxes for 192 codes, the last touching the right edge, on a grey key colour.
    const cSheet sheet = makeSheet(10, 33, cyclingWidths(150), 2, 6, 0xFF808080u, 0x80FFFFFFu, 1, 0);
    sdFont font;
    ASSERT_TRUE(loadSheet(font, sheet, kSFontDefaultSpacing, 1.0f));
    const _SFONT* table = font.GetGlyphTable();
    const _SFONT_GLYPH& last = table->glyphs[149];
    // No key-coloured column follows the last box, so the scan has to close a box at the sheet's
    // edge as well.
    EXPECT_EQ(last.x + last.w, sheet.width);
    // Glyphs without a box take over glyph 0's place and advance, so looking up their codes still
    // gives something that can be drawn.
    for (int j = 150; j < 192; ++j) {
        EXPECT_EQ(table->glyphs[j].x, table->glyphs[0].x) << j;
        EXPECT_EQ(table->glyphs[j].advance, table->glyphs[0].advance) << j;
    }
    EXPECT_EQ(sfont_glyph(*table, 255).x, table->glyphs[0].x);  // 255 is among the glyphs left without a box
    EXPECT_EQ(sfont_glyph(*table, 5).x, table->glyphs[0].x);    // not in the order
    // 65 - 32 + 1 = 34, with the 1 for code 127 at the front. That is below 150, so 'A' has a box
    // of its own.
    EXPECT_EQ(sfont_glyph(*table, 'A').x, table->glyphs[34].x);
}

TEST(sdFont, LoadRefusesSheetsWithoutADefinedBand) {
    // Ink from row 1 to the bottom leaves an empty row above it but none below, and is refused.
    // Ink that starts in row 0 takes the full height of 8 as its line height.
    cSheet inkFromRowOne = makeSheet(8, 2, {3, 3}, 1, 7);
    cSheet inkFromRowZero = makeSheet(8, 2, {3, 3}, 0, 7);
    cSheet blank = makeSheet(8, 2, {}, 0, 0);
    cSheet single;
    single.width = single.height = 1;
    single.pixels = {0xFF123456u};
    const struct {
        const char* name;
        const cSheet* sheet;
        bool loads;
    } kCases[] = {{"ink from row 1 to the bottom", &inkFromRowOne, false},
                  {"no ink", &blank, false},
                  {"1 x 1", &single, false},
                  {"ink from row 0 to the bottom: the whole sheet", &inkFromRowZero, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sdFont font;
        // The font is filled first so that a refused Load is seen to empty it instead of keeping
        // the old sheet.
        ASSERT_TRUE(font.CreateDefault(0));
        EXPECT_EQ(loadSheet(font, *c.sheet, kSFontDefaultSpacing, 1.0f), c.loads);
        EXPECT_EQ(font.IsEmpty(), !c.loads);
        if (c.loads) {
            EXPECT_EQ(font.GetGlyphTable()->line_height, 8);
        }
    }
    sdFont font;
    const unsigned char notAnImage[] = "not an image at all";
    EXPECT_FALSE(font.Load(int(sizeof notAnImage), notAnImage, kSFontDefaultSpacing, 1.0f));
    EXPECT_FALSE(font.Load(0, nullptr, kSFontDefaultSpacing, 1.0f));
    const cSheet good = makeSheet(8, 2, {3}, 1, 4);
    EXPECT_FALSE(loadSheet(font, good, kSFontDefaultSpacing, 0.0f));
    EXPECT_TRUE(font.IsEmpty());
    // An empty font has measures of 0, so callers can ask for them after a failed Load.
    EXPECT_EQ(font.GetBitmapHeight(), 0);
    EXPECT_EQ(font.GetBaselineOffset(), 0);
}

TEST(sdFont, BuiltinSheetMeetsTheConditions) {
    sdFont font;
    // The colour passed here must leave no trace: the pixel check below accepts nothing but 0 and
    // one grey.
    ASSERT_TRUE(font.CreateDefault(0x123456));
    const _SGFX32_SURFACE* sheet = font.GetSheet();
    ASSERT_EQ(sheet->width, 1136);
    ASSERT_EQ(sheet->height, 12);
    EXPECT_EQ(sheet->pixels[0], 0u);
    for (int i = 0; i < 1136 * 12; ++i) ASSERT_TRUE(sheet->pixels[i] == 0u || sheet->pixels[i] == 0xFFAAAAAAu);

    // The raw scan, not limited to 192 glyphs, finds exactly 192 boxes.
    std::vector<unsigned short> manyCodes(300, 1);
    manyCodes.back() = 0;
    _SFONT* raw = sfont_create_auto_custom(manyCodes.data(), 9, 0, 32, 0, sheet->width, sheet->height, sheet->pixels);
    ASSERT_NE(raw, nullptr);
    EXPECT_GT(raw->glyphs[191].x, raw->glyphs[190].x);  // the 192nd box is one of its own
    EXPECT_EQ(raw->glyphs[192].x, raw->glyphs[0].x);    // no 193rd box: a copy of glyph 0
    sfont_free(raw);

    const _SFONT* table = font.GetGlyphTable();
    EXPECT_EQ(table->glyph_count, 192);
    EXPECT_EQ(table->baseline, 9);
    EXPECT_EQ(table->line_height, 12);
    EXPECT_EQ(font.GetBaselineOffset(), 9);
    EXPECT_EQ(font.GetBitmapHeight(), 12);
    for (int j = 0; j < 192; ++j) {
        const _SFONT_GLYPH& g = table->glyphs[j];
        EXPECT_GE(g.advance, 2) << j;
        EXPECT_LE(g.advance, 8) << j;
        if (j > 0) {
            // x + w is the first column after the previous box. The strict comparison therefore
            // demands at least one empty column between neighbours.
            EXPECT_GT(g.x, table->glyphs[j - 1].x + table->glyphs[j - 1].w) << j;  // distinct boxes, in order
        }
    }
    // Capitals stand on the baseline row.
    const _SFONT_GLYPH& capitalE = sfont_glyph(*table, 'E');
    // y + h - 1 is the glyph's last ink row, the same 9 as the table's baseline.
    EXPECT_EQ(capitalE.y + capitalE.h - 1, 9);
}
