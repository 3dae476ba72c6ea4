// sdBitmap's text calls: anchoring and alignment on the baseline, the rectangle clip and its
// restoration, long texts, the colour mode, and extreme positions and spacings at two scales.
#include "sdBitmap.h"

#include "FontTestSheets.h"
#include "sdFont.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The comparisons below mask out the alpha byte, so a pixel whose alpha alone changed does not
// count as ink.
constexpr uint32_t kBackground = 0xFF102030u;

struct cInkBox {
    // The start values are inverted so that the first ink pixel sets all four sides through min
    // and max. A box without ink keeps left = INT_MAX and right = INT_MIN, so check pixels before
    // using the sides as positions.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;  // inclusive
    int pixels = 0;
};

// The box of every pixel whose colour differs from the background's, within rows [iTop, iBottom).
cInkBox inkBox(const sdBitmap& iBitmap, int iTop = 0, int iBottom = INT_MAX) {
    cInkBox box;
    // The row range is cut to the bitmap, so the defaults 0 and INT_MAX mean the whole height and
    // the index stays inside the pixel array.
    for (int y = std::max(0, iTop); y < std::min(iBitmap.GetHeight(), iBottom); ++y)
        for (int x = 0; x < iBitmap.GetWidth(); ++x)
            if ((iBitmap._access_bits()[y * iBitmap.GetWidth() + x] ^ kBackground) & 0xFFFFFFu) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
                ++box.pixels;
            }
    return box;
}

// iWidth and iHeight are bitmap pixels at either scale, since the array is filled directly. A
// failed ASSERT_TRUE leaves makeCanvas alone: the calling test goes on.
void makeCanvas(sdBitmap& oBitmap, int iWidth, int iHeight, float iScale = 1.0f) {
    ASSERT_TRUE(oBitmap.Create(iWidth, iHeight, 0));
    std::fill_n(oBitmap._access_bits(), size_t(iWidth) * size_t(iHeight), kBackground);
    oBitmap.SetDPIScaling(iScale);
}

// The ink pixels of a text's glyphs on the built-in sheet.
int sheetInk(const sdFont& iFont, const std::string& iText) {
    const _SFONT* table = iFont.GetGlyphTable();
    const _SGFX32_SURFACE* sheet = iFont.GetSheet();
    int ink = 0;
    // A repeated character counts again each time. The sum therefore equals the ink drawn on a
    // canvas only if no glyph is cut off or overlaps another one's ink.
    for (unsigned char c : iText) {
        const _SFONT_GLYPH& g = sfont_glyph(*table, c);
        for (int y = g.y; y < g.y + g.h; ++y)
            for (int x = g.x; x < g.x + g.w; ++x) ink += sheet->pixels[y * sheet->width + x] != 0;
    }
    return ink;
}

// One ink pixel of the built-in sheet blended over the background by the same span writers.
uint32_t inkOverBackground(int iMode, uint32_t iTint) {
    // The expected colour comes from a real Draw between 1 x 1 bitmaps, so the tests follow the
    // blend's own rounding instead of a constant written by hand.
    sdBitmap onePixel, inkPixel;
    onePixel.Create(1, 1, 0);
    onePixel._access_bits()[0] = kBackground;
    inkPixel.Create(1, 1, SGFX32_HAS_ALPHA);
    inkPixel._access_bits()[0] = sdFont::kBuiltinInk;
    onePixel.Draw(inkPixel, 0, 0, iMode, 255, iTint);
    return onePixel._access_bits()[0];
}

} // namespace

TEST(sdBitmapText, DrawTextAlignsEachLineOnXWithTheBaselineOnY) {
    sdFont font;
    ASSERT_TRUE(font.CreateDefault(0));
    const struct {
        unsigned flags;
        const char* name;
    } kCases[] = {{0, "left"}, {kTextCentre, "centred"}, {kTextRight, "right"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sdBitmap canvas;
        makeCanvas(canvas, 200, 60);
        canvas.DrawText("HALVERD\nEQ", font, 100, 20, 0xFFFFFF, c.flags, 0, SD_BLEND_COLOR, 255);
        const int A = sfont_line_advance(*font.GetGlyphTable());
        // Row 21 is the first one below the upper baseline, so cutting there separates the two
        // lines of capitals.
        const cInkBox first = inkBox(canvas, 0, 21), second = inkBox(canvas, 21, 60);
        EXPECT_EQ(first.bottom, 20);  // capitals stand on the baseline
        EXPECT_EQ(second.bottom, 20 + A);
        for (const cInkBox& line : {first, second}) {
            if (c.flags == kTextCentre) {
                // Both sides are inclusive, so left + right + 1 is twice the centre. Ink in
                // columns 80..119 gives exactly 200; 80..120 gives 201, the half pixel that an odd
                // width needs.
                EXPECT_LE(std::abs((line.left + line.right + 1) - 200), 1);  // centre on x = 100
            } else if (c.flags == kTextRight) {
                // x is an exclusive right edge: the last ink column is 99, with no gap left by
                // spacing after the last glyph.
                EXPECT_EQ(line.right, 99);
            } else {
                EXPECT_EQ(line.left, 100);
            }
        }
    }
}

TEST(sdBitmapText, RectangleClipReplacesTheClipAndIsRestored) {
    sdFont font;
    ASSERT_TRUE(font.CreateDefault(0));
    const std::string text = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
    const struct {
        const char* name;
        sdRect clip;  // the clip box before the call
    } kCases[] = {{"larger clip", {0, 0, 200, 100}}, {"smaller clip", {0, 0, 12, 100}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sdBitmap canvas;
        makeCanvas(canvas, 200, 100);
        canvas.SetClipRect(c.clip);
        // Covers columns 20..69 and rows 30..49. The text position (5, 25) lies left of it and
        // above it, so both of those edges have something to cut.
        const sdRect rect{20, 30, 50, 20};
        canvas.DrawTextInRect(text.c_str(), font, 5, 25, rect, 0xFFFFFF, kTextClip | kTextWrap, 0, SD_BLEND_COLOR, 255);
        const cInkBox ink = inkBox(canvas);
        // The smaller clip spans columns 0..11 and shares none with the rectangle. If the call
        // intersected the two, nothing would be drawn, and the four bounds below would still pass
        // on an empty box.
        ASSERT_GT(ink.pixels, 0);  // also where the old clip was smaller
        EXPECT_GE(ink.left, 20);
        EXPECT_LE(ink.right, 69);
        EXPECT_GE(ink.top, 30);
        EXPECT_LE(ink.bottom, 49);
        sdRect after{};
        canvas.GetClipRect(after);
        EXPECT_EQ(after.x, c.clip.x);
        EXPECT_EQ(after.width, c.clip.width);
        EXPECT_EQ(after.height, c.clip.height);
    }
}

TEST(sdBitmapText, LongTextsAndTheColourMode) {
    sdFont font;
    ASSERT_TRUE(font.CreateDefault(0x00FF00));  // the colour argument has no effect
    const std::string dots(600, '.');
    sdBitmap canvas;
    makeCanvas(canvas, 420, 100);
    canvas.DrawTextInRect(dots.c_str(), font, 0, 0, sdRect{0, 0, 420, 100}, 0x3366CC, kTextWrap, 0, SD_BLEND_COLOR,
                          255);
    // The counts agree only if no dot is lost at a line break, cut by the canvas or drawn over
    // another.
    EXPECT_EQ(inkBox(canvas).pixels, sheetInk(font, dots));  // all 600, over several lines
    const uint32_t expected = inkOverBackground(SD_BLEND_COLOR, 0x3366CC);
    for (int i = 0; i < 420 * 100; ++i) {
        const uint32_t p = canvas._access_bits()[i];
        if ((p ^ kBackground) & 0xFFFFFFu) {
            // Compares the alpha byte too. The printed index gives the place: row i / 420, column
            // i % 420.
            ASSERT_EQ(p, expected) << i;
        }
    }

    // Mode 0 with the neutral tint draws the sheet's own grey where it has ink.
    sdBitmap plain;
    makeCanvas(plain, 60, 20);
    plain.DrawText("Ag", font, 2, 12, 0x808080, 0, 0, SD_BLEND_DEFAULT, 255);
    const cInkBox ink = inkBox(plain);
    EXPECT_EQ(ink.pixels, sheetInk(font, "Ag"));
    for (int i = 0; i < 60 * 20; ++i) {
        const uint32_t p = plain._access_bits()[i];
        if ((p ^ kBackground) & 0xFFFFFFu) {
            ASSERT_EQ(p, inkOverBackground(SD_BLEND_DEFAULT, 0x808080)) << i;
        }
    }

    // Nothing to draw: an empty font, a null text, alpha 0.
    sdFont empty;
    sdBitmap untouched;
    makeCanvas(untouched, 40, 20);
    untouched.DrawText("A", empty, 5, 10, 0xFFFFFF, 0, 0, SD_BLEND_COLOR, 255);
    untouched.DrawText(nullptr, font, 5, 10, 0xFFFFFF, 0, 0, SD_BLEND_COLOR, 255);
    untouched.DrawText("A", font, 5, 10, 0xFFFFFF, 0, 0, SD_BLEND_COLOR, 0);
    EXPECT_EQ(inkBox(untouched).pixels, 0);
}

TEST(sdBitmapText, ExtremePositionsAndSpacingsStayInsideTheClip) {
    sdFont font;
    ASSERT_TRUE(font.CreateDefault(0));
    // The outer values sit where adding a glyph's width or multiplying by the scale could leave
    // the int range; -1, 0 and 7 lie around the clip box, where text is partly visible.
    const int kExtremes[] = {INT_MIN, INT_MIN + 1, -(1 << 24), -1, 0, 7, 1 << 24, INT_MAX - 1, INT_MAX};
    for (float scale : {1.0f, 2.0f}) {
        sdBitmap canvas;
        makeCanvas(canvas, 64, 48, scale);
        canvas.SetClipRect(sdRect{4, 4, 12, 10});  // pixels 4..15 × 4..13 at scale 1, 8..31 × 8..27 at 2
        // lo serves both axes because the clip starts at 4 in each. The upper limits are
        // exclusive: (4 + 12) * 2 = 32 and (4 + 10) * 2 = 28 at scale 2.
        const int lo = scale == 1.0f ? 4 : 8, xhi = scale == 1.0f ? 16 : 32, yhi = scale == 1.0f ? 14 : 28;
        // a and b take turns as position, rectangle side and spacing, which includes negative
        // sizes. The canvas is not cleared between calls, so a stray pixel from any of them is
        // still there for the one check after the loops.
        for (int a : kExtremes)
            for (int b : kExtremes) {
                const unsigned flags[] = {0, kTextCentre, kTextRight | kTextWrap, kTextCentre | kTextWrap};
                for (unsigned f : flags) {
                    canvas.DrawText("Wg x", font, a, b, 0xFFFFFF, f, b, SD_BLEND_COLOR, 255);
                    canvas.DrawTextInRect("Wg x\ny", font, b, a, sdRect{a, b, b, a}, 0xFFFFFF, f, a, SD_BLEND_COLOR,
                                          255);
                    canvas.DrawTextInRect("Wg", font, 6, 6, sdRect{a, a, b, b}, 0xFFFFFF, f, b, SD_BLEND_COLOR, 255);
                }
                // The rectangle clip replaces the clip box: here it is the same box.
                canvas.DrawTextInRect("Wg x\ny", font, a, b, sdRect{4, 4, 12, 10}, 0xFFFFFF,
                                      kTextClip | kTextWrap | kTextCentre, a, SD_BLEND_COLOR, 255);
            }
        const cInkBox ink = inkBox(canvas);
        if (ink.pixels > 0) {
            EXPECT_GE(ink.left, lo);
            EXPECT_GE(ink.top, lo);
            EXPECT_LT(ink.right, xhi);
            EXPECT_LT(ink.bottom, yhi);
        }
        // The clip is read back in the units SetClipRect took, so 4 and 12 hold at both scales.
        sdRect clip{};
        canvas.GetClipRect(clip);
        EXPECT_EQ(clip.x, 4);
        EXPECT_EQ(clip.width, 12);
    }
}
