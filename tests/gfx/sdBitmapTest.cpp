// sdBitmap: scale and clip conversions, blits, nine-slice geometry, fills, gradients, colour
// processing, cloning and resizing, and the guards against empty bitmaps and extreme values.
#include "sdBitmap.h"

#include "SGFX32Trace.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

// ASSERT_TRUE returns only from this helper, so after a failed Create the calling test runs on
// with a bitmap that has no pixels. The fill writes all 32 bits, top byte included.
void makeFilled(sdBitmap& oBitmap, int iWidth, int iHeight, uint32_t iFill) {
    ASSERT_TRUE(oBitmap.Create(iWidth, iHeight, 0));
    std::fill_n(oBitmap._access_bits(), size_t(iWidth) * size_t(iHeight), iFill);
}

// Every pixel names its own position: green = column, blue = row, opaque.
void makeCoordinateImage(sdBitmap& oBitmap, int iWidth, int iHeight) {
    ASSERT_TRUE(oBitmap.Create(iWidth, iHeight, 0));
    // Positions stay unique only up to 256 columns and rows; beyond that, x would spill into red
    // and y into green. Column 7, row 1 gives 0xFF000701.
    for (int y = 0; y < iHeight; ++y)
        for (int x = 0; x < iWidth; ++x) oBitmap._access_bits()[y * iWidth + x] = 0xFF000000u | uint32_t(x) << 8 | uint32_t(y);
}

// Takes physical pixels, not logical units, and checks no bounds. Rows lie exactly GetWidth()
// pixels apart.
uint32_t pixel(const sdBitmap& iBitmap, int iX, int iY) { return iBitmap._access_bits()[iY * iBitmap.GetWidth() + iX]; }

// Returns a copy, so a snapshot taken before a draw stays as it was and can be compared
// afterwards.
std::vector<uint32_t> pixelsOf(const sdBitmap& iBitmap) {
    return std::vector<uint32_t>(iBitmap._access_bits(),
                                 iBitmap._access_bits() + size_t(iBitmap.GetWidth()) * size_t(iBitmap.GetHeight()));
}

// Nine-slice oracle along one axis: the source coordinate shown at target offset t of a run of
// length total, cut into cells of `cell` from a source run of three cells; -1 for the flat centre.
int nineSliceSource(int64_t t, int64_t total, int cell) {
    // The run left between the two corner cells. It is negative when the box is too short for both
    // corners.
    const int64_t middle = total - 2 * cell;
    if (middle < 0) {
        // The corners share the shortfall and lose their inner pixels, the right one losing the
        // odd pixel. With total 15 and cell 10, d is 5 and left is 8: offsets 0..7 show source
        // 0..7, and offsets 8..14 show 23..29.
        const int64_t d = -middle, left = cell - d / 2;
        return int(t < left ? t : 2 * cell + (d - d / 2) + (t - left));
    }
    if (t < cell) return int(t);
    // The far corner is anchored to the end of the run: with total 45 and cell 10, offset 35 shows
    // source 20 and offset 44 shows 29.
    if (t >= total - cell) return int(2 * cell + t - (total - cell));
    // A negative result marks the middle and still carries the coordinate, which callers get back
    // with -1 - value. With total 45 and cell 10, offset 30 gives 10 + 20 % 10 = 10, returned as
    // -11. The cell must be at least 1 because of the modulo.
    return -1 - int(cell + (t - cell) % cell);  // middle: -1 - tiled source coordinate
}

} // namespace

TEST(sdBitmap, AlphaZeroDrawsNothingButAGradientNeedsBothAlphasZero) {
    sdBitmap source;
    makeFilled(source, 30, 30, 0xFF336699u);
    const sdRect box{2, 2, 20, 20}, whole{0, 0, 30, 30};
    // The lambdas hold source, box and whole by reference, so those must outlive the loop below.
    const struct {
        const char* name;
        std::function<void(sdBitmap&)> draw;
        bool draws;
    } kCases[] = {
        {"Draw", [&](sdBitmap& b) { b.Draw(source, box, whole, SD_BLEND_COPY, 0, 0x808080); }, false},
        {"DrawTileResize", [&](sdBitmap& b) { b.DrawTileResize(source, box, whole, SD_BLEND_COPY, 0, 0x808080); }, false},
        {"DrawRect", [&](sdBitmap& b) { b.DrawRect(box, 2, 0xFFFFFF, SD_BLEND_COPY, 0); }, false},
        {"DrawFilledRect", [&](sdBitmap& b) { b.DrawFilledRect(box, 0xFFFFFF, SD_BLEND_ALPHA, 0); }, false},
        {"gradient 0 to 0", [&](sdBitmap& b) { b.DrawFilledRect(box, 0xFFFFFF, SD_BLEND_ALPHA, 0, 0); }, false},
        {"gradient 0 to 255", [&](sdBitmap& b) { b.DrawFilledRect(box, 0xFFFFFF, SD_BLEND_ALPHA, 0, 255); }, true},
        {"gradient 255 to 0", [&](sdBitmap& b) { b.DrawFilledRect(box, 0xFFFFFF, SD_BLEND_ALPHA, 255, 0); }, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh black target, so a drawing case cannot hide or fake a change in
        // the next one.
        sdBitmap target;
        makeFilled(target, 32, 32, 0xFF000000u);
        const std::vector<uint32_t> before = pixelsOf(target);
        c.draw(target);
        // Checks only whether some pixel changed, not which colour came out.
        EXPECT_EQ(pixelsOf(target) != before, c.draws);
    }
}

TEST(sdBitmap, ProcessNeutralIsExactAndGreyingIgnoresBlue) {
    sdBitmap image;
    ASSERT_TRUE(image.Create(64, 64, SGFX32_HAS_ALPHA));
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 64 * 64; ++i) image._access_bits()[i] = uint32_t(random());
    const std::vector<uint32_t> before = pixelsOf(image);
    // Saturation 0, gain 1 and offset 0 are the neutral values, with 1 and 0 again for the
    // remaining factors and offsets. The comparison is exact, so even a rounding loss of one step
    // in one channel would fail.
    image.Process(0, 1, 0, 1, 1, 1, 0, 0, 0);
    EXPECT_EQ(pixelsOf(image), before);

    // Offsets are fractions of the full range: 0.5 adds 0x80 to each colour channel, turning 0x10
    // into 0x90. Gain 2 on 0x804020 takes red to 0x100, which is limited to 0xFF, while green and
    // blue double to 0x80 and 0x40.
    const struct {
        uint32_t in, out;
        float saturation, gain, offset;
    } kCases[] = {
        {0x800000FFu, 0x80000000u, -1, 1, 0, },  // pure blue has no luminance
        {0xFFFF0000u, 0xFF474747u, -1, 1, 0},    // red: every channel moves to L = 72 × 255 >> 8 = 71
        {0xFF102030u, 0xFF102030u + 0x808080u, 0, 1, 0.5f},
        {0xFF804020u, 0xFFFF8040u, 0, 2, 0},
        {0x12FFFFFFu, 0x12FFFFFFu, 0, 4, 0.9f},  // limited to 255, alpha kept
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        sdBitmap one;
        makeFilled(one, 1, 1, c.in);
        one.Process(c.saturation, c.gain, c.offset, 1, 1, 1, 0, 0, 0);
        EXPECT_EQ(pixel(one, 0, 0), c.out);
    }
    // Absurd factors are limited, not undefined.
    sdBitmap one;
    makeFilled(one, 1, 1, 0xFF808080u);
    one.Process(1e30f, NAN, INFINITY, -1e30f, 1e30f, 1, NAN, -INFINITY, 0);
    // Only the alpha byte is checked, because no particular colour is promised for such factors.
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so the limits
    // have to apply before the conversion.
    EXPECT_EQ(pixel(one, 0, 0) >> 24, 0xFFu);
}

TEST(sdBitmap, NineSliceGeometries) {
    const struct {
        int sourceW, sourceH, targetW, targetH;
    } kCases[] = {
        {30, 30, 15, 40},  // corners cut to 8 and 7 columns, left and right edges tile 20 rows
        {30, 30, 45, 30},  // top edge: tiles of 10, 10 and 5 columns
        {30, 60, 50, 80},  // cells of 10 × 20: bottom tiles from rows 40..59, right from columns 20..29
        {30, 30, 47, 53},
        {31, 32, 9, 5},    // remainders unused, both axes short
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.sourceW << "x" << c.sourceH << " into " << c.targetW << "x" << c.targetH);
        sdBitmap source, target;
        makeCoordinateImage(source, c.sourceW, c.sourceH);
        // The target is two pixels larger on each side, and this margin must keep its fill.
        // 0x11111111 cannot be mistaken for a source pixel, since those have a top byte of 0xFF.
        makeFilled(target, c.targetW + 4, c.targetH + 4, 0x11111111u);
        target.DrawTileResize(source, sdRect{2, 2, c.targetW, c.targetH}, sdRect{0, 0, c.sourceW, c.sourceH},
                              SD_BLEND_COPY, 255, 0x808080);
        // Integer division drops the remainder: 31 × 32 gives cells of 10 × 10, so column 30 and
        // rows 30 and 31 of the source are never shown.
        const int cw = c.sourceW / 3, ch = c.sourceH / 3;
        // The centre is expected in the colour of its cell's first pixel. The top byte is masked
        // off here and in the comparison below, so the centre's alpha is left open.
        const uint32_t centre = pixel(source, cw, ch) & 0xFFFFFF;
        for (int y = 0; y < c.targetH + 4; ++y)
            for (int x = 0; x < c.targetW + 4; ++x) {
                const uint32_t got = pixel(target, x, y);
                if (x < 2 || y < 2 || x >= c.targetW + 2 || y >= c.targetH + 2) {
                    ASSERT_EQ(got, 0x11111111u) << x << "," << y;
                    continue;
                }
                // The axes are independent, so the oracle runs once for each. The 2 takes off the
                // margin to get offsets inside the box.
                const int sx = nineSliceSource(x - 2, c.targetW, cw), sy = nineSliceSource(y - 2, c.targetH, ch);
                // Both negative means the flat centre. If just one is negative, the pixel lies on
                // an edge strip, which is tiled along that axis and must match the source in all
                // 32 bits.
                if (sx < 0 && sy < 0)
                    ASSERT_EQ(got & 0xFFFFFF, centre) << x << "," << y;
                else
                    ASSERT_EQ(got, pixel(source, sx < 0 ? -1 - sx : sx, sy < 0 ? -1 - sy : sy)) << x << "," << y;
            }
    }
}

TEST(sdBitmap, NineSliceWithoutCellsOrInHugeBoxesEndsWithTheRightPixels) {
    // Sources whose cells would be 0 pixels are drawn scaled into the box.
    const struct {
        // One short axis is enough: 1 × 3 has cells one pixel high but 1 / 3 = 0 pixels wide.
        int w, h;
    } kSmall[] = {{2, 2}, {1, 3}, {3, 1}};
    for (const auto& c : kSmall) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        sdBitmap source, target, expected;
        makeCoordinateImage(source, c.w, c.h);
        makeFilled(target, 24, 24, 0);
        makeFilled(expected, 24, 24, 0);
        target.DrawTileResize(source, sdRect{2, 2, 20, 20}, sdRect{0, 0, c.w, c.h}, SD_BLEND_COPY, 255, 0x808080);
        expected.Draw(source, sdRect{2, 2, 20, 20}, sdRect{0, 0, c.w, c.h}, SD_BLEND_COPY, 255, 0x808080);
        EXPECT_EQ(pixelsOf(target), pixelsOf(expected));
        // Anchors the result to the source itself, as the comparison above would also hold if both
        // calls drew nothing. Pixel 21 is the last one of a box that starts at 2 and is 20 long.
        EXPECT_EQ(pixel(target, 21, 21), pixel(source, c.w - 1, c.h - 1));
    }
    sdBitmap source, target;
    makeCoordinateImage(source, 30, 30);
    makeFilled(target, 24, 24, 0x11111111u);
    // A source rectangle of zero size has neither cells nor pixels to scale, so the target keeps
    // its fill.
    target.DrawTileResize(source, sdRect{2, 2, 20, 20}, sdRect{5, 5, 0, 0}, SD_BLEND_COPY, 255, 0x808080);
    EXPECT_EQ(pixel(target, 10, 10), 0x11111111u);

    // A box of two billion units: only the tiles inside the clip are visited.
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        sdBitmap huge;
        makeFilled(huge, 64, 48, 0);
        // The scale is set before the clip because clip rectangles are in logical units: 32 × 24
        // covers 32 × 24 pixels at scale 1 and the whole 64 × 48 bitmap at scale 2.
        huge.SetDPIScaling(float(scale));
        huge.SetClipRect(sdRect{0, 0, 32, 24});
        huge.DrawTileResize(source, sdRect{0, 0, 2000000000, 2000000000}, sdRect{0, 0, 30, 30}, SD_BLEND_COPY, 255,
                            0x808080);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                if (x >= 32 * scale || y >= 24 * scale) {
                    ASSERT_EQ(pixel(huge, x, y), 0u) << x << "," << y;
                    continue;
                }
                // Only the start of the box is visible, so any length far beyond 64 gives the same
                // answer and 1 << 24 can replace the real one. The cell stays 10 at both scales:
                // the box grows with the scale, the source cells are still drawn pixel for pixel.
                const int sx = nineSliceSource(x, int64_t(1) << 24, 10), sy = nineSliceSource(y, int64_t(1) << 24, 10);
                // Unlike the geometry test, this compares all 32 bits: the centre has a top byte
                // of 0 here, while edges and corners carry the source's 0xFF.
                if (sx < 0 && sy < 0)
                    ASSERT_EQ(pixel(huge, x, y), pixel(source, 10, 10) & 0xFFFFFF) << x << "," << y;
                else
                    ASSERT_EQ(pixel(huge, x, y), pixel(source, sx < 0 ? -1 - sx : sx, sy < 0 ? -1 - sy : sy))
                        << x << "," << y;
            }
    }
}

TEST(sdBitmap, NineSliceCentreIsOneTintedColour) {
    sdBitmap source, target;
    makeFilled(source, 30, 30, 0xFF406080u);
    // Only this pixel differs from the rest of the cell, so averaging or tiling the centre would
    // give another colour. Its alpha of 0x80 must also take part in the blend.
    source._access_bits()[10 * 30 + 10] = 0x80FF2010u;  // the centre cell's first pixel
    makeFilled(target, 40, 40, 0xFF000000u);
    target.DrawTileResize(source, sdRect{0, 0, 40, 40}, sdRect{0, 0, 30, 30}, SD_BLEND_ALPHA, 255, 0xFF8040);
    // (tint × p) >> 7 per channel, limited: red 0xFF × 0xFF >> 7 → 255, green 0x80 → 0x20, blue 0x40 → 0x08.
    sdBitmap expected;
    makeFilled(expected, 1, 1, 0xFF000000u);
    // The expected value comes from a plain fill with the tinted colour and the pixel's alpha, so
    // the blend's rounding need not be spelled out here.
    expected.DrawFilledRect(sdRect{0, 0, 1, 1}, 0xFF2008, SD_BLEND_ALPHA, 0x80);
    EXPECT_EQ(pixel(target, 20, 20), pixel(expected, 0, 0));
    // This is the pixel that rules out tiling: row 29 would show source row 10 + 19 % 10 = 19,
    // which has the other colour. At (20, 20) a tiled centre would show the special pixel again
    // and pass.
    EXPECT_EQ(pixel(target, 10, 29), pixel(expected, 0, 0));
}

TEST(sdBitmap, GradientRowsDoNotDependOnTheClip) {
    sdBitmap whole, clipped;
    // With 256 rows and alpha running from 0 to 255, the ramp moves about one step per row, so a
    // shift of a few rows is visible.
    makeFilled(whole, 8, 256, 0xFF000000u);
    makeFilled(clipped, 8, 256, 0xFF000000u);
    const sdRect rect{0, 0, 8, 256};
    whole.DrawFilledRect(rect, 0xFFFFFF, SD_BLEND_ALPHA, 0, 255);
    clipped.SetClipRect(sdRect{0, 0, 8, 128});
    clipped.DrawFilledRect(rect, 0xFFFFFF, SD_BLEND_ALPHA, 0, 255);
    // Cutting off the bottom must not squeeze the ramp into the visible half: rows 0..127 match
    // the unclipped ones exactly, and the rows below keep the background.
    for (int y = 0; y < 256; ++y) ASSERT_EQ(pixel(clipped, 3, y), y < 128 ? pixel(whole, 3, y) : 0xFF000000u) << y;
    // A clip cutting the top starts the ramp where the rectangle's own rows are.
    sdBitmap lower;
    makeFilled(lower, 8, 256, 0xFF000000u);
    lower.SetClipRect(sdRect{0, 100, 8, 156});
    lower.DrawFilledRect(rect, 0xFFFFFF, SD_BLEND_ALPHA, 0, 255);
    // When the ramp has to start at row 100, a rounding difference of one step is accepted. A ramp
    // restarted at the clip edge would be about 100 steps off.
    for (int y = 100; y < 256; ++y) ASSERT_NEAR(int(pixel(lower, 3, y) & 0xFF), int(pixel(whole, 3, y) & 0xFF), 1) << y;
    // Makes sure that there is a ramp at all, and that it rises downwards.
    EXPECT_LT(pixel(whole, 3, 10) & 0xFF, pixel(whole, 3, 200) & 0xFF);
}

TEST(sdBitmap, ScaleClipAndLogicalSizes) {
    sdBitmap bitmap;
    // An odd width shows the rounding: 101 / 2 gives 50 logical units, not 51.
    ASSERT_TRUE(bitmap.Create(101, 60, 0));
    EXPECT_EQ(bitmap.SetDPIScaling(2.0f), 2.0f);
    EXPECT_EQ(bitmap.GetDPIWidth(), 50);
    EXPECT_EQ(bitmap.GetDPIHeight(), 30);
    EXPECT_EQ(bitmap.SetDPIScaling(1.5f), 1.5f);
    // The scale is stored with 10 fractional bits: 1.5 × 1024 = 1536. The smallest scale accepted
    // below, 1 / 1024, is thus a stored value of 1.
    EXPECT_EQ(bitmap.GetSurface()->scale_q10, 1536);
    // Scales that would divide by zero or overflow are limited; NaN keeps the scale.
    EXPECT_EQ(bitmap.SetDPIScaling(0.0f), 1.0f / 1024.0f);
    // Depends on the call before it: NaN leaves the scale set there in place.
    EXPECT_EQ(bitmap.SetDPIScaling(NAN), 1.0f / 1024.0f);
    EXPECT_EQ(bitmap.SetDPIScaling(1e30f), 1024.0f);
    EXPECT_EQ(bitmap.GetDPIWidth(), 0);

    sdBitmap empty;
    // With no surface to store it, the requested scale is returned but not kept, so GetDPIScaling
    // still reports 1.
    EXPECT_EQ(empty.SetDPIScaling(3.0f), 3.0f);
    EXPECT_EQ(empty.GetDPIScaling(), 1.0f);

    sdBitmap clip;
    ASSERT_TRUE(clip.Create(200, 100, 0));
    // The negative origin moves to 0 while the width stays 100, so the right edge is expected at
    // 100 rather than 90.
    clip.SetClipRect(sdRect{-10, 0, 100, 50});
    EXPECT_EQ(clip.GetSurface()->clip_x0, 0);
    EXPECT_EQ(clip.GetSurface()->clip_x1, 100);
    // Despite its name, the call intersects. Columns 150..169 do not meet 0..99, and the result is
    // an empty clip with equal edges, not one of negative width.
    clip.ClipRectUnion(sdRect{150, 10, 20, 20});
    EXPECT_EQ(clip.GetSurface()->clip_x1, clip.GetSurface()->clip_x0);
    sdRect out{};
    clip.GetClipRect(out);
    EXPECT_EQ(out.width, 0);

    clip.SetDPIScaling(2.0f);
    // SetClipRect replaces the clip, so the empty one from above does not persist. At scale 2 the
    // surface is 100 × 50 logical units, which leaves 50 - 5 = 45 rows.
    clip.SetClipRect(sdRect{10, 5, 30, 1000});
    clip.GetClipRect(out);
    EXPECT_EQ(out.x, 10);
    EXPECT_EQ(out.y, 5);
    EXPECT_EQ(out.width, 30);
    EXPECT_EQ(out.height, 45);  // limited to the surface
    // Columns 10..39 cut with 20..119 leave 20 columns, and rows 5..49 cut with 0..19 leave 15.
    clip.ClipRectUnion(sdRect{20, 0, 100, 20});
    clip.GetClipRect(out);
    EXPECT_EQ(out.x, 20);
    EXPECT_EQ(out.width, 20);
    EXPECT_EQ(out.height, 15);
}

TEST(sdBitmap, CloneKeepsScaleAndNeverScales) {
    sdBitmap source;
    makeCoordinateImage(source, 10, 10);
    // Set by hand because the helper creates its image with no flags; the clone has to take the
    // flag over.
    source.GetSurface()->flags |= SGFX32_HAS_ALPHA;
    sdBitmap clone;
    ASSERT_TRUE(clone.CreateClone(source, 20, 20));
    EXPECT_EQ(clone.GetWidth(), 20);
    EXPECT_TRUE(clone.GetSurface()->flags & SGFX32_HAS_ALPHA);
    // Pixels beyond the source are 0 in all four bytes, so the added canvas is transparent, not
    // opaque black.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(pixel(clone, x, y), x < 10 && y < 10 ? pixel(source, x, y) : 0u);

    source.SetDPIScaling(2.0f);
    // The clone already holds an image, which is replaced. Without a size, the source's pixel size
    // and scale are taken over.
    ASSERT_TRUE(clone.CreateClone(source));
    EXPECT_EQ(clone.GetDPIScaling(), 2.0f);
    EXPECT_EQ(pixelsOf(clone), pixelsOf(source));
    // Source and destination are the same object, so its pixels must be copied before the old
    // surface is released.
    ASSERT_TRUE(clone.CreateClone(clone, 5, 5));  // into itself
    EXPECT_EQ(pixel(clone, 4, 4), pixel(source, 4, 4));
}

TEST(sdBitmap, CloneOfAnOddSidedImageKeepsItsLastColumnAndRowAtAnyScale) {
    // A "_2x" image of odd pixel size has a logical size that covers one pixel less.
    const struct {
        // At scale 2, 101 pixels are 50 logical units, which cover only 100 pixels. A clone sized
        // through logical units would lose column 100. The 101 × 50 case has just one odd side.
        int width, height;
        float scale;
    } kCases[] = {{101, 101, 2.0f}, {101, 50, 2.0f}, {7, 9, 1.5f}, {11, 3, 3.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
        sdBitmap source;
        makeCoordinateImage(source, c.width, c.height);
        source.SetDPIScaling(c.scale);
        sdBitmap clone;
        ASSERT_TRUE(clone.CreateClone(source));
        EXPECT_EQ(pixelsOf(clone), pixelsOf(source));
        EXPECT_EQ(clone.GetDPIScaling(), source.GetDPIScaling());

        sdBitmap larger;  // a larger canvas: the whole source in its top-left corner
        // The requested size is in pixels even though the source has a scale; logical units would
        // give a canvas of another size.
        ASSERT_TRUE(larger.CreateClone(source, c.width + 2, c.height + 1));
        for (int y = 0; y < c.height + 1; ++y)
            for (int x = 0; x < c.width + 2; ++x)
                ASSERT_EQ(pixel(larger, x, y), x < c.width && y < c.height ? pixel(source, x, y) : 0u) << x << "," << y;
    }
}

TEST(sdBitmap, ResizeHalvesThenScalesBilinearly) {
    sdBitmap big;
    ASSERT_TRUE(big.Create(400, 400, SGFX32_HAS_ALPHA));
    std::mt19937 random(3);
    for (int i = 0; i < 400 * 400; ++i) big._access_bits()[i] = uint32_t(random());
    big.SetDPIScaling(2.0f);

    sdBitmap halved, expected;
    ASSERT_TRUE(halved.CreateClone(big));
    // 400 → 200 → 100 → 50 is reached by halving alone, so the result must equal three Half calls
    // with no scaling step after them.
    halved.Resize(50, 50, true);
    ASSERT_TRUE(expected.CreateClone(big));
    expected.Half();
    expected.Half();
    expected.Half();
    EXPECT_EQ(halved.GetWidth(), 50);
    EXPECT_EQ(pixelsOf(halved), pixelsOf(expected));
    EXPECT_EQ(halved.GetDPIScaling(), 2.0f);  // halving keeps the scale

    sdBitmap sixty, hundred;
    ASSERT_TRUE(sixty.CreateClone(big));
    // Halving stops at 100, since 50 would fall below the target of 60; the remaining step from
    // 100 to 60 is the bilinear one.
    sixty.Resize(60, 60, true);
    ASSERT_TRUE(hundred.CreateClone(big));
    hundred.Half();
    hundred.Half();
    sdBitmap reference;
    ASSERT_TRUE(reference.Create(60, 60, 0));
    // Calls the blitter directly on the twice halved image, so this also pins down which scaler
    // Resize uses and the source rectangle it passes.
    sgfx32_blitrectscaled_trace_hline4(reference.GetSurface(), 0, 0, 60, 60, hundred._access_bits(), 100, 100, 100, 0,
                                       0, 100, 100, sgfx32_hline4_copy);
    EXPECT_EQ(pixelsOf(sixty), pixelsOf(reference));
    // Unlike pure halving, the scaling step resets the scale to 1, while the alpha flag survives.
    EXPECT_EQ(sixty.GetDPIScaling(), 1.0f);
    EXPECT_TRUE(sixty.GetSurface()->flags & SGFX32_HAS_ALPHA);

    sdBitmap nearest;
    makeCoordinateImage(nearest, 4, 4);
    nearest.Resize(8, 2, false);
    // Column 7 × 4 / 8 = 3 and row 1 × 4 / 2 = 2: an unmixed source pixel.
    EXPECT_EQ(pixel(nearest, 7, 1), 0xFF000302u);
    nearest.Resize(0, 5, true);  // below 1: nothing
    EXPECT_EQ(nearest.GetWidth(), 8);
}

TEST(sdBitmap, CreateWrapsCopiesOrConverts) {
    std::vector<uint32_t> pixels(12, 0xFF102030u);
    sdBitmap wrapped;
    // The bitmap works directly on the vector's memory, so the vector must stay alive and must not
    // reallocate while it is wrapped.
    ASSERT_TRUE(wrapped.Create(4, 3, sdBitmap::kWrapPixels | SGFX32_HAS_ALPHA, pixels.data()));
    EXPECT_EQ(wrapped._access_bits(), pixels.data());
    // The surface owns its record but not the pixels, and the wrap bit itself is not stored among
    // the flags.
    EXPECT_EQ(wrapped.GetSurface()->flags, SGFX32_HAS_ALPHA | SGFX32_OWNS_RECORD);
    wrapped.DrawFilledRect(sdRect{0, 0, 1, 1}, 0xFFABCDEFu);
    EXPECT_EQ(pixels[0], 0xFFABCDEFu);
    wrapped.Free();
    // Reads the vector after Free: the caller's pixels are neither released nor cleared.
    EXPECT_EQ(pixels[0], 0xFFABCDEFu);
    EXPECT_FALSE(wrapped.Create(4, 3, sdBitmap::kWrapPixels, pixels.data(), 6));  // rows must be width apart

    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
    sdBitmap converted;
    ASSERT_TRUE(converted.Create(2, 1, 0, rgb, -1, 1));
    // The second triple 4, 5, 6 becomes red, green and blue, and the top byte stays 0.
    EXPECT_EQ(pixel(converted, 1, 0), 0x00040506u);

    sdBitmap blank;
    ASSERT_TRUE(blank.Create(3, 2, SGFX32_HAS_ALPHA));
    EXPECT_EQ(pixelsOf(blank), std::vector<uint32_t>(6, 0u));
    // A failed Create leaves the bitmap empty; the 3 × 2 image it held before is gone.
    EXPECT_FALSE(blank.Create(0, 2, 0));
    EXPECT_EQ(blank.GetWidth(), 0);
    EXPECT_FALSE(blank.Load(4, "nope"));
    EXPECT_EQ(blank._access_bits(), nullptr);
}

TEST(sdBitmap, EmptyBitmapsAndSourcesChangeNothing) {
    sdBitmap empty, target, source;
    makeFilled(target, 16, 16, 0xFF445566u);
    makeFilled(source, 9, 9, 0xFFFFFFFFu);
    const std::vector<uint32_t> before = pixelsOf(target);
    const sdRect r{0, 0, 8, 8};
    const float values[9] = {};
    // Two passes: the empty bitmap draws from a filled source, then the filled target draws from
    // the empty one.
    for (sdBitmap* b : {&empty, &target}) {
        sdBitmap& from = b == &empty ? source : empty;
        b->Draw(from, r, r, SD_BLEND_COPY, 255, 0x808080);
        b->Draw(from, 1, 1, SD_BLEND_COPY, 255, 0x808080);
        b->Draw(from, 1, 1, r, SD_BLEND_COPY, 255, 0x808080);
        b->DrawTileResize(from, r, r, SD_BLEND_COPY, 255, 0x808080);
        // A failed clone must leave its destination alone, unlike a failed Create: the final
        // comparison covers the target after this call too.
        EXPECT_FALSE(b->CreateClone(empty));
        // The calls below need no source and would really draw on the target, so they run for the
        // empty bitmap only.
        if (b != &empty) continue;
        b->DrawRect(r, 1, 0xFFFFFF, SD_BLEND_COPY, 255);
        b->DrawLine(0, 0, 5, 5, 0xFFFFFF, SD_BLEND_COPY, 255);
        b->DrawFilledRect(r, 0xFFFFFFFFu);
        b->DrawFilledRect(r, 0xFFFFFF, SD_BLEND_COPY, 255);
        b->DrawFilledRect(r, 0xFFFFFF, SD_BLEND_COPY, 255, 255);
        b->SetClipRect(r);
        b->ClipRectUnion(r);
        b->Process(-1, 2, 0, 1, 1, 1, 0, 0, 0);
        b->Half();
        b->Resize(4, 4, true);
        b->PolygonBegin(1, 1);
        b->PolygonLineTo(5, 1);
        b->PolygonArc(4, 4, 3, 0, 1, false, 1);
        b->PolygonDraw(0xFFFFFF, 0, 255);
        b->LinesBegin(1, 1, 2);
        b->LinesLineTo(6, 6);
        b->LinesDraw(0xFFFFFF, 0, 255);
        b->DrawPolyKnob(8, 8, 6, 45, 0xFFFFFF, 0, 255, 2, 0.5f, 1, 1);
        b->DrawPolyDial(8, 8, 6, 0, 90, 0xFFFFFF, 0, 255, 2, 1);
        b->DrawPolyCircle(8, 8, 6, 6, 0xFFFFFF, 0, 255, -1, -1);
        b->DrawFormula(true, sdRect{0, 0, 8, 8}, 0, 1, 0, 0, values, 0xFFFFFF, 0, 255);
        // Starts with ones, so a width of 0 proves that GetClipRect writes its result even without
        // a surface.
        sdRect out{1, 1, 1, 1};
        b->GetClipRect(out);
        EXPECT_EQ(out.width, 0);
        EXPECT_EQ(b->GetWidth(), 0);
        EXPECT_EQ(b->GetDrawingContext(), nullptr);
    }
    EXPECT_EQ(pixelsOf(target), before);
}

TEST(sdBitmap, ExtremeCoordinatesAtEveryScaleStayDefinedAndInsideTheClip) {
    sdBitmap source;
    makeCoordinateImage(source, 30, 30);
    // INT_MIN has no positive counterpart in int, whereas INT_MIN + 1 has. 1000000000 still fits
    // when doubled, but a right edge of 1000000000 + 1000000000 no longer fits once scaled by 2.
    const int kValues[] = {INT_MIN, INT_MIN + 1, -1000000000, -1, 0, 7, 1000000000, INT_MAX};
    const float values[4] = {1, 2, 3, 4};
    for (const float scale : {1.0f, 2.0f}) {
        sdBitmap target;
        makeFilled(target, 40, 40, 0xFF000000u);
        target.SetDPIScaling(scale);
        target.SetClipRect(sdRect{5, 5, 10, 10});
        // The clip is square and starts at the same x and y, so one pair of limits serves both
        // axes below: 5..15 at scale 1 and 10..30 at scale 2.
        const int32_t x0 = target.GetSurface()->clip_x0, x1 = target.GetSurface()->clip_x1;
        for (const int a : kValues)
            for (const int b : kValues) {
                // Swapping the values gives negative and zero sizes as well: a = -1 and b = 7 make
                // r 7 wide and -1 high.
                const sdRect r{a, b, b, a}, s{b, a, a, b};
                target.Draw(source, r, s, SD_BLEND_COPY, 255, 0x808080);
                target.Draw(source, r, s, SD_BLEND_ALPHA, 100, 0x808080);
                target.Draw(source, a, b, SD_BLEND_ADD, 255, 0x808080);
                target.Draw(source, a, b, s, SD_BLEND_TINT, 200, 0x406080);
                // The source rectangle is a valid one here, so the extreme boxes reach the slicing
                // itself.
                target.DrawTileResize(source, r, sdRect{0, 0, 30, 30}, SD_BLEND_COPY, 255, 0x808080);
                target.DrawTileResize(source, sdRect{a, a, b, b}, s, SD_BLEND_ALPHA, 255, 0x808080);
                target.DrawRect(r, a, 0xFFFFFF, SD_BLEND_COPY, 255);
                target.DrawRect(r, 3, 0xFFFFFF, SD_BLEND_SCREEN, 90);
                target.DrawLine(a, b, b, a, 0xFFFFFF, SD_BLEND_ADD, 255);
                target.DrawFilledRect(r, 0xFF00FF00u);
                target.DrawFilledRect(r, 0x00FF00, SD_BLEND_MUL, 128);
                target.DrawFilledRect(r, 0x00FF00, SD_BLEND_ALPHA, 0, 255);
                target.DrawFilledRect(r, 0x00FF00, SD_BLEND_ADD, 255, 3);
                target.DrawFormula(a > 0, sdRect{a, b, 3, 2}, 0, 1, 0, float(b), values, 0xFFFFFF, 0, 255);
                // float(INT_MAX) rounds up to 2147483648, which no longer fits in an int, so
                // converting it back without a limit would be undefined.
                target.DrawPolyCircle(float(a), float(b), float(b), float(a), 0xFFFFFF, 0, 255, float(a), -1);
                target.ClipRectUnion(r);
                sdRect out{};
                target.GetClipRect(out);
                // ClipRectUnion has narrowed the clip, often to nothing. Without this reset, the
                // later pairs would have little or no area to draw in.
                target.SetClipRect(sdRect{5, 5, 10, 10});
            }
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                if (x < x0 || x >= x1 || y < x0 || y >= x1) {
                    // Checked once after all 64 pairs, so a failure names the pixel but not the
                    // call that wrote it. Pixels inside the clip are not checked.
                    ASSERT_EQ(pixel(target, x, y), 0xFF000000u) << x << "," << y;
                }
    }
}
