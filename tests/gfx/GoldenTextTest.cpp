// Golden text images: every glyph of the built-in font, and paragraphs set left, centred,
// right and wrapped with the fixture font at scale 1 and its double-resolution sheet at 2.
#include "sdBitmap.h"

#include "FontTestSheets.h"
#include "GoldenImage.h"
#include "sdFont.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void fill(sdBitmap& ioBitmap, uint32_t iColour) {
    std::fill_n(ioBitmap._access_bits(), size_t(ioBitmap.GetWidth()) * size_t(ioBitmap.GetHeight()), iColour);
}

const char* const kParagraph =
    "Halverd shapes the tail of every hit. Turn Decay up for a longer room, down for a tight, dry snap.";

} // namespace

TEST(GoldenText, BuiltinFontAllGlyphs) {
    sdFont font;
    ASSERT_TRUE(font.CreateDefault(0));
    sdBitmap canvas;
    ASSERT_TRUE(canvas.Create(280, 236, 0));
    fill(canvas, 0xFF1B2430u);
    // The 192 glyphs in sheet order, 16 to a row, each in a cell of 12 × 14 with a guide dot on
    // the baseline at the cell's left.
    const _SFONT* table = font.GetGlyphTable();
    unsigned short order[kSFontMaxOrder];
    const int count = sfont_create_glyphset(order, SFONT_GLYPHS_ALL);
    ASSERT_EQ(count, 192);
    for (int j = 0; j < count; ++j) {
        const int x = 8 + (j % 16) * 16, y = 14 + (j / 16) * 14;
        canvas.DrawFilledRect(sdRect{x - 2, y, 1, 1}, 0xFF506070u);
        const char text[2] = {char(order[j]), 0};
        canvas.DrawText(text, font, x, y, 0x808080, 0, 0, SD_BLEND_DEFAULT, 255);
        EXPECT_GE(table->glyphs[j].w, 2);
    }
    // Running text in the sheet's grey and in colour: the space shows as its short top stroke.
    canvas.DrawText("The quick brown fox jumps over the lazy dog.", font, 8, 190, 0x808080, 0, 0, SD_BLEND_DEFAULT,
                    255);
    canvas.DrawText("0123456789 +-12.5 dB  -6666 Hz  100%", font, 8, 206, 0xF0C040, 0, 0, SD_BLEND_COLOR, 255);
    canvas.DrawText("\xC0""ngstr\xF6m \xE9t\xE9 \xA9 \xBD \xB1 \xDF", font, 8, 222, 0x60D0FF, 0, 1, SD_BLEND_COLOR,
                    255);
    EXPECT_TRUE(MarzelTest::matchesGolden(*canvas.GetSurface(), "gfx/text-builtin-glyphs", 0));
}

TEST(GoldenText, ParagraphsAtScaleOneAndTwo) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        sdFont font;
        ASSERT_TRUE(MarzelTest::loadFixtureFont(font, scale));
        sdBitmap canvas;
        ASSERT_TRUE(canvas.Create(320 * scale, 200 * scale, 0));
        canvas.SetDPIScaling(float(scale));
        fill(canvas, 0xFF202428u);
        const struct {
            sdRect box;
            unsigned flags;
        } kBoxes[] = {{{8, 8, 148, 80}, kTextWrap},
                      {{164, 8, 148, 80}, kTextWrap | kTextCentre},
                      {{8, 100, 148, 80}, kTextWrap | kTextRight},
                      {{164, 100, 148, 40}, kTextWrap | kTextClip}};
        for (const auto& b : kBoxes) {
            canvas.DrawRect(sdRect{b.box.x - 1, b.box.y - 1, b.box.width + 2, b.box.height + 2}, 1, 0xFF3C4650u,
                            SD_BLEND_COPY, 255);
            canvas.DrawTextInRect(kParagraph, font, b.box.x, b.box.y, b.box, 0x808080, b.flags, 0, SD_BLEND_DEFAULT,
                                  255);
        }
        // Lines of their own, cut at the box without wrapping, and anchored on a baseline.
        canvas.DrawTextInRect("Attack 12 ms\nRelease 340 ms and a cut line", font, 164, 150, sdRect{164, 150, 120, 40},
                              0xFFE080, 0, 0, SD_BLEND_COLOR, 255);
        canvas.DrawText("centred", font, 238, 196, 0x80FF80, kTextCentre, 1, SD_BLEND_COLOR, 255);
        EXPECT_TRUE(MarzelTest::matchesGolden(*canvas.GetSurface(),
                                              scale == 1 ? "gfx/text-paragraphs-1x" : "gfx/text-paragraphs-2x", 0));
    }
}
