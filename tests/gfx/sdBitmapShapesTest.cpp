// sdBitmap's anti-aliased shapes: point counts, angles, the coverage blend, thick lines, the
// ready-made shapes, dropped NaN shapes, and clip containment under hostile coordinates.
#include "sdBitmap.h"
#include "sdDrawingContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// ASSERT_TRUE returns from this helper only, which is why it has to return void. After a failed
// Create the calling test carries on.
void makeFilled(sdBitmap& oBitmap, int iWidth, int iHeight, uint32_t iFill) {
    ASSERT_TRUE(oBitmap.Create(iWidth, iHeight, 0));
    std::fill_n(oBitmap._access_bits(), size_t(iWidth) * size_t(iHeight), iFill);
}

uint32_t pixel(const sdBitmap& iBitmap, int iX, int iY) { return iBitmap._access_bits()[iY * iBitmap.GetWidth() + iX]; }

std::vector<uint32_t> pixelsOf(const sdBitmap& iBitmap) {
    return std::vector<uint32_t>(iBitmap._access_bits(),
                                 iBitmap._access_bits() + size_t(iBitmap.GetWidth()) * size_t(iBitmap.GetHeight()));
}

// A bitmap without a drawing context counts as 0, so a difference taken around the very first
// shape is right too. The counter adds up over shapes, so tests compare two readings.
uint64_t pointsSoFar(const sdBitmap& iBitmap) {
    return iBitmap.GetDrawingContext() ? iBitmap.GetDrawingContext()->pointCount : 0;
}

// The blend of one pixel: each byte moves towards (colour, alpha) by coverage × alpha / 65536.
uint32_t blended(uint32_t iPixel, uint32_t iColour, uint32_t iAlpha, uint32_t iCoverage) {
    const uint32_t target = iAlpha << 24 | (iColour & 0xFFFFFF);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        // Signed values are needed here, as c - p is negative when a byte has to go down.
        const int p = int((iPixel >> shift) & 0xFF), c = int((target >> shift) & 0xFF);
        // The product of coverage and alpha is at most 65025, below 65536, so the sum stays
        // between the two end values, is not negative and fits an int. For white on black, 255 ×
        // 65025 / 65536 = 253.01 gives 0xFD.
        out |= uint32_t((p * 65536 + (c - p) * int(iCoverage * iAlpha)) >> 16) << shift;
    }
    return out;
}

// A fully covered pixel at alpha 255 moves 65025/65536 of the way: white on black is 0xFFFDFDFD.
const uint32_t kWhite = blended(0xFF000000u, 0xFFFFFF, 255, 255);

} // namespace

// The sine takes its angle in turns, so 128.25 is a quarter turn and gives 1. The loop covers four
// turns in steps of 1/10000 and keeps the largest error. The inverse root is multiplied by the
// true root, which turns the check into a relative error that suits both tiny and huge inputs.
TEST(sdBitmapShapes, FastSineAndInverseSquareRoot) {
    double worst = 0;
    for (int i = 0; i < 40000; ++i) {
        const float t = float(i) / 10000.0f;
        worst = std::max(worst, std::fabs(double(sdFastSine(t)) - std::sin(2.0 * M_PI * double(t))));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(sdFastSine(128.0f), 0.0f);  // angle 0: straight up
    EXPECT_NEAR(sdFastSine(128.25f), 1.0f, 1e-4);
    for (const float v : {1e-6f, 0.01f, 1.0f, 2.0f, 12345.0f, 7e13f})
        EXPECT_NEAR(sdFastInverseSqrt(v) * std::sqrt(v), 1.0f, 2e-3f) << v;
}

// The count follows the arc's length, damped by 60 / (radius + 60), so it levels off for large
// radii. Half a turn at radius 10 gives π × 10 × 60 / 70 = 26.9, cut to 26, plus 2 makes 28. A
// NaN, infinite or negative radius falls back to 2 points, and a huge detail stops at 4096.
TEST(sdBitmapShapes, ArcPointCountsAreBounded) {
    const struct {
        // Start and end are in turns, unlike the degrees of the dial and knob shapes.
        float radius, start, end, detail;
        uint64_t points;
    } kCases[] = {
        {0, 0, 1, 1, 2},
        {10, 0, 1, 1, 55},        // trunc(2π × 10 × 60 / 70) + 2
        {10, 0, 3, 1, 55},        // spans beyond a turn count as one
        {10, 0, 0.5f, 1, 28},
        {1e9f, 0, 1, 1, 378},       // large radii taper to about 2π × 60 points
        {10, 0, 1, 1e9f, 4096},
        {NAN, 0, 1, 1, 2},
        {INFINITY, 0, 1, 1, 2},
        {-30, 0, 1, 1, 2},
    };
    sdBitmap bitmap;
    makeFilled(bitmap, 16, 16, 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.radius);
        bitmap.PolygonBegin();
        const uint64_t before = pointsSoFar(bitmap);
        bitmap.PolygonArc(8, 8, c.radius, c.start, c.end, false, c.detail);
        // The difference isolates the arc from the points of the earlier rows, which share this
        // bitmap and its counter.
        EXPECT_EQ(pointsSoFar(bitmap) - before, c.points);
        bitmap.PolygonDraw(0xFFFFFF, 0, 255);
    }
}

TEST(sdBitmapShapes, CoverageBlendFollowsTheFormula) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        sdBitmap bitmap;
        makeFilled(bitmap, 24, 24, 0x40608020u);
        bitmap.SetDPIScaling(scale);
        // A square from 1.5 to 5 logical units: full pixels inside, half-covered on its left edge.
        bitmap.PolygonBegin(1.5f, 1);
        bitmap.PolygonLineTo(5, 1);
        bitmap.PolygonLineTo(5, 5);
        bitmap.PolygonLineTo(1.5f, 5);
        // Alpha moves towards the given 200 as well, not towards 255. With weight 255 × 200 =
        // 51000, the old alpha 64 becomes 64 + 136 × 51000 / 65536, cut to 169.
        bitmap.PolygonDraw(0xFF0000, SD_BLEND_COPY, 200);
        const int s = int(scale);
        EXPECT_EQ(pixel(bitmap, 3 * s, 3 * s), blended(0x40608020u, 0xFF0000, 200, 255));
        EXPECT_EQ(pixel(bitmap, 5 * s - 1, 5 * s - 1), blended(0x40608020u, 0xFF0000, 200, 255));
        EXPECT_EQ(pixel(bitmap, 5 * s, 3 * s), 0x40608020u);
        // Only at scale 1 does the edge at 1.5 cut through a pixel. At scale 2 it falls on pixel
        // boundary 3, and no column is half covered.
        if (s == 1) {
            EXPECT_EQ(pixel(bitmap, 1, 3), blended(0x40608020u, 0xFF0000, 200, 128));
        }
        EXPECT_EQ(pixel(bitmap, 0, 0), 0x40608020u);
    }
}

TEST(sdBitmapShapes, AngleZeroIsUpAndDialsRunClockwise) {
    sdBitmap bitmap;
    makeFilled(bitmap, 100, 100, 0xFF000000u);
    // A ring width equal to the radius fills the dial to its centre, so the quarter from 0 to 90
    // degrees is a solid wedge. The probes lie just inside and just outside its two straight edges
    // as well as in the middle of each quadrant.
    bitmap.DrawPolyDial(50, 50, 40, 0, 90, 0xFFFFFF, 0, 255, 40, 1);
    EXPECT_EQ(pixel(bitmap, 70, 30), kWhite);  // upper right
    EXPECT_EQ(pixel(bitmap, 52, 15), kWhite);
    EXPECT_EQ(pixel(bitmap, 85, 48), kWhite);
    for (const auto& p : {std::pair{30, 30}, {30, 70}, {70, 70}, {48, 15}, {85, 52}})
        EXPECT_EQ(pixel(bitmap, p.first, p.second), 0xFF000000u) << p.first << "," << p.second;
}

// A segment of almost no length has no usable direction to build a thick outline from, so it is
// skipped. The pen must still move, or a curve made of many tiny steps would lose its place.
TEST(sdBitmapShapes, ThickLinesSkipTinySegmentsButMoveThePen) {
    sdBitmap bitmap;
    makeFilled(bitmap, 40, 40, 0xFF000000u);
    const std::vector<uint32_t> blank = pixelsOf(bitmap);

    // This form sets the width but no position, so there is nothing yet to draw a line from.
    bitmap.LinesBegin(4);
    bitmap.LinesLineTo(10, 10);  // only sets the pen
    bitmap.LinesDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixelsOf(bitmap), blank);

    bitmap.LinesBegin(5, 20, 4);
    bitmap.LinesLineTo(5.0005f, 20.0005f);
    bitmap.LinesDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixelsOf(bitmap), blank);

    // There is no new LinesBegin here: pen and width outlast LinesDraw. A width of 4 around y = 20
    // covers rows 18 to 21, so rows 17 and 22 stay black.
    bitmap.LinesLineTo(35, 20);  // from the moved pen
    bitmap.LinesDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixel(bitmap, 20, 19), kWhite);
    EXPECT_EQ(pixel(bitmap, 20, 20), kWhite);
    EXPECT_EQ(pixel(bitmap, 20, 22), 0xFF000000u);
    EXPECT_EQ(pixel(bitmap, 20, 17), 0xFF000000u);
    EXPECT_EQ(pixel(bitmap, 3, 20), 0xFF000000u);

    // A polyline's joints are covered by the segments' overlap.
    sdBitmap poly;
    makeFilled(poly, 40, 40, 0xFF000000u);
    poly.LinesBegin(5, 5, 3);
    poly.LinesLineTo(30, 5);
    // Moves the pen without drawing, leaving a gap between the first segment, which ends near y =
    // 6.5, and the second, which starts at y = 10.
    poly.LinesMoveTo(30, 10);
    poly.LinesLineTo(30, 30);
    poly.LinesDraw(0x00FF00, 0, 255);
    EXPECT_EQ(pixel(poly, 20, 5), blended(0xFF000000u, 0x00FF00, 255, 255));
    EXPECT_EQ(pixel(poly, 30, 20), blended(0xFF000000u, 0x00FF00, 255, 255));
    EXPECT_EQ(pixel(poly, 30, 7), 0xFF000000u);  // moved, not drawn
}

TEST(sdBitmapShapes, CirclesRingsAndKnobs) {
    // A thickness of -1 asks for a filled shape, and a point count of -1 leaves the number of
    // points to the bitmap.
    auto circle = [](float thickness, sdBitmap& oBitmap) {
        makeFilled(oBitmap, 40, 40, 0xFF000000u);
        oBitmap.DrawPolyCircle(20, 20, 15, 10, 0xFFFFFF, 0, 255, thickness, -1);
    };
    sdBitmap filled, fullRing, ring;
    circle(-1, filled);
    // The thickness equals the larger radius, so no hole is left and the result must match the
    // filled ellipse pixel for pixel.
    circle(15, fullRing);
    circle(3, ring);
    EXPECT_EQ(pixel(filled, 20, 20), kWhite);
    EXPECT_EQ(pixel(filled, 33, 20), kWhite);
    EXPECT_EQ(pixel(filled, 20, 3), 0xFF000000u);
    EXPECT_EQ(pixelsOf(fullRing), pixelsOf(filled));
    EXPECT_EQ(pixel(ring, 20, 20), 0xFF000000u);
    EXPECT_EQ(pixel(ring, 33, 20), kWhite);

    sdBitmap none;
    makeFilled(none, 40, 40, 0xFF000000u);
    // Zero points is a request for nothing, unlike -1.
    none.DrawPolyCircle(20, 20, 15, 15, 0xFFFFFF, 0, 255, -1, 0);
    EXPECT_EQ(pixelsOf(none), std::vector<uint32_t>(1600, 0xFF000000u));

    // A ring as wide as the radius of 15, or wider, has to close over the centre. Width 4 leaves
    // the inside open, so the pointer can be seen there.
    const struct {
        float ringWidth;
        bool centreCovered;
    } kKnobs[] = {{4, false}, {15, true}, {40, true}};
    for (const auto& k : kKnobs) {
        SCOPED_TRACE(k.ringWidth);
        sdBitmap knob;
        makeFilled(knob, 40, 40, 0xFF000000u);
        // The ring covers distances 11 to 15 from the centre, so pixel (28, 20), 8 to 9 away, can
        // only come from the pointer.
        knob.DrawPolyKnob(20, 20, 15, 90, 0xFFFFFF, 0, 255, k.ringWidth, 0.5f, 1.0f, 1);
        EXPECT_EQ(pixel(knob, 20, 20) == kWhite, k.centreCovered);
        EXPECT_EQ(pixel(knob, 20, 7), kWhite);  // on the ring
        if (!k.centreCovered) {
            EXPECT_EQ(pixel(knob, 28, 20), kWhite);  // the pointer at 90 degrees, half way in
            EXPECT_EQ(pixel(knob, 12, 20), 0xFF000000u);
        }
    }
}

// A width of 100 needs 101 values, one per column edge from 0 to 100. The point totals must be the
// same at x = 1000000000, where nothing can reach the bitmap.
TEST(sdBitmapShapes, FormulaReadsExactlyItsValues) {
    for (const bool filled : {false, true})
        for (const int x : {0, 1000000000}) {
            SCOPED_TRACE(::testing::Message() << filled << " at " << x);
            sdBitmap bitmap;
            makeFilled(bitmap, 120, 60, 0xFF000000u);
            // Allocated at the exact size, so an address checker reports a read of one value too
            // many.
            const std::unique_ptr<float[]> values(new float[101]);
            for (int i = 0; i <= 100; ++i) values[i] = float(i % 20);
            bitmap.PolygonBegin();
            const uint64_t before = pointsSoFar(bitmap);
            bitmap.DrawFormula(filled, sdRect{x, 10, 100, 40}, 0, 1, 0, 5, values.get(), 0xFFFFFF, 0, 255);
            EXPECT_EQ(pointsSoFar(bitmap) - before, filled ? 104u : 102u);
            if (x == 0) {
                // Column 50 holds the value 10. The area under the curve covers this pixel, while
                // the curve drawn as a line passes elsewhere.
                EXPECT_EQ(pixel(bitmap, 50, 18) == kWhite, filled);
            }
        }
}

// One NaN coordinate discards the whole shape, even when its other points are good. Infinite
// coordinates still describe a direction, so they are kept within limits and drawn.
TEST(sdBitmapShapes, ShapesWithNaNPointsAreDropped) {
    sdBitmap bitmap;
    makeFilled(bitmap, 40, 40, 0xFF000000u);
    const std::vector<uint32_t> blank = pixelsOf(bitmap);
    bitmap.PolygonBegin(5, 5);
    bitmap.PolygonLineTo(NAN, 5);
    bitmap.PolygonLineTo(35, 35);
    bitmap.PolygonLineTo(5, 35);
    bitmap.PolygonDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixelsOf(bitmap), blank);
    // The NaN enters here as a radius, an angle and a line width, not as a point, and has to lead
    // to the same result.
    bitmap.DrawPolyCircle(20, 20, NAN, 10, 0xFFFFFF, 0, 255, -1, 16);
    bitmap.DrawPolyKnob(20, 20, 10, NAN, 0xFFFFFF, 0, 255, 2, 0.5f, 1, 1);
    bitmap.LinesBegin(5, 5, NAN);
    bitmap.LinesLineTo(30, 30);
    bitmap.LinesDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixelsOf(bitmap), blank);
    // An undrawn NaN shape does not spoil the next one.
    bitmap.PolygonBegin(1, 1);
    bitmap.PolygonLineTo(INFINITY, NAN);
    // This shape starts its own outline, so the unfinished one before it must leave neither points
    // nor its NaN mark behind.
    bitmap.DrawPolyCircle(20, 20, 10, 10, 0xFFFFFF, 0, 255, -1, 32);
    EXPECT_EQ(pixel(bitmap, 20, 20), kWhite);
    // Infinities are limited, not dropped: a half plane.
    bitmap.PolygonBegin(-INFINITY, 30);
    bitmap.PolygonLineTo(INFINITY, 30);
    bitmap.PolygonLineTo(INFINITY, 1e30f);
    bitmap.PolygonLineTo(-INFINITY, 1e30f);
    bitmap.PolygonDraw(0x0000FF, 0, 255);
    // The three probes lie outside the circle drawn before, so they still start from opaque black
    // as the blend expects.
    EXPECT_EQ(pixel(bitmap, 0, 39), blended(0xFF000000u, 0x0000FF, 255, 255));
    EXPECT_EQ(pixel(bitmap, 39, 30), blended(0xFF000000u, 0x0000FF, 255, 255));
    EXPECT_EQ(pixel(bitmap, 39, 29), 0xFF000000u);
}

TEST(sdBitmapShapes, ContextFollowsTheSurfaceAndTheClipOfTheBegin) {
    sdBitmap bitmap;
    makeFilled(bitmap, 40, 40, 0xFF000000u);
    // The rectangle holds x, y, width and height, so this clip ends before column 20.
    bitmap.SetClipRect(sdRect{0, 0, 20, 40});
    bitmap.PolygonBegin(0, 0);
    bitmap.SetClipRect(sdRect{0, 0, 40, 40});  // the clip of the begin counts
    bitmap.PolygonLineTo(40, 0);
    bitmap.PolygonLineTo(40, 40);
    bitmap.PolygonLineTo(0, 40);
    bitmap.PolygonDraw(0xFFFFFF, 0, 255);
    EXPECT_EQ(pixel(bitmap, 19, 10), kWhite);
    EXPECT_EQ(pixel(bitmap, 20, 10), 0xFF000000u);

    // An empty clip, for a fresh context and for one in use, draws nothing.
    for (const int pass : {0, 1}) {
        sdBitmap empty;
        makeFilled(empty, 16, 16, 0xFF000000u);
        // Gives the bitmap a drawing context under the full clip first, so that the second pass
        // tests a change to an empty clip and the first pass a context made under one.
        if (pass) empty.DrawPolyCircle(8, 8, 4, 4, 0xFFFFFF, 0, 255, -1, -1);
        const std::vector<uint32_t> before = pixelsOf(empty);
        empty.SetClipRect(sdRect{4, 4, 0, 8});
        empty.DrawPolyCircle(8, 8, 6, 6, 0x00FF00, 0, 255, -1, -1);
        empty.LinesBegin(0, 0, 3);
        empty.LinesLineTo(16, 16);
        empty.LinesDraw(0x00FF00, 0, 255);
        EXPECT_EQ(pixelsOf(empty), before);
    }

    sdBitmap other;
    makeFilled(other, 4, 4, 0);
    // Each call replaces or drops the pixels and has to discard the context with them. The last
    // one passes three bytes that form no image, and even then no old context may remain.
    const std::function<void(sdBitmap&)> kChanges[] = {
        [](sdBitmap& b) { b.Free(); },
        [](sdBitmap& b) { b.Create(8, 8, 0); },
        [&](sdBitmap& b) { b.CreateClone(other); },
        [](sdBitmap& b) { b.Half(); },
        [](sdBitmap& b) { b.Resize(7, 7, false); },
        [](sdBitmap& b) { b.Load(3, "bad"); },
    };
    for (const auto& change : kChanges) {
        sdBitmap b;
        makeFilled(b, 40, 40, 0);
        b.DrawPolyCircle(10, 10, 5, 5, 0xFFFFFF, 0, 255, -1, -1);
        ASSERT_NE(b.GetDrawingContext(), nullptr);
        change(b);
        EXPECT_EQ(b.GetDrawingContext(), nullptr);
    }
}

// Throws 600 shapes per scale, 100 of each kind, at a 10 × 10 clip and checks afterwards that the
// pixels around it are untouched. The pixel check comes after all shapes, so it names a bad pixel
// but not the shape that wrote it, while the point limit is checked after each one.
TEST(sdBitmapShapes, NoShapeLeavesTheClipOfItsBegin) {
    const float kHostile[] = {1e30f, -1e30f, INFINITY, -INFINITY, NAN, 1e9f, -1e9f, 4194304.0f, -8388608.5f, 0.0f};
    std::mt19937 random(20261213);
    // The range goes past the 80 × 80 bitmap on both sides, so shapes lie inside, across and
    // outside the clip.
    auto ordinary = [&] { return std::uniform_real_distribution<float>(-40.0f, 100.0f)(random); };
    // One value in four is hostile. If nearly all were, most shapes would be dropped or miss the
    // clip, and little drawing would be tested.
    auto value = [&] {
        return random() % 4 == 0 ? kHostile[random() % (sizeof(kHostile) / sizeof(kHostile[0]))] : ordinary();
    };
    // The formula below is at most 64 wide and reads one value more than its width, which makes
    // 65.
    std::vector<float> curve(65);
    for (const float scale : {1.0f, 2.0f}) {
        sdBitmap bitmap;
        makeFilled(bitmap, 80, 80, 0xFF000000u);
        bitmap.SetDPIScaling(scale);
        // 10 × 10 pixels at (20, 20), whatever the scale.
        bitmap.SetClipRect(sdRect{int(20 / scale), int(20 / scale), int(10 / scale), int(10 / scale)});
        for (int shape = 0; shape < 600; ++shape) {
            const uint64_t before = pointsSoFar(bitmap);
            const uint32_t colour = uint32_t(random()) & 0xFFFFFF;
            switch (shape % 6) {
            case 0:
                bitmap.PolygonBegin(value(), value());
                // Counts down to 0, so one to six points are added.
                for (int i = int(random() % 6); i >= 0; --i) bitmap.PolygonLineTo(value(), value());
                bitmap.PolygonArc(value(), value(), value(), value(), value(), random() % 2, value());
                bitmap.PolygonDraw(colour, 0, 255);
                break;
            case 1:
                bitmap.LinesBegin(value(), value(), value());
                for (int i = int(random() % 6); i >= 0; --i) bitmap.LinesLineTo(value(), value());
                bitmap.LinesDraw(colour, 0, 200);
                break;
            case 2:
                bitmap.DrawPolyKnob(value(), value(), value(), value(), colour, 0, 255, value(), value(), value(),
                                    value());
                break;
            case 3:
                bitmap.DrawPolyDial(value(), value(), value(), value(), value(), colour, 0, 255, value(), value());
                break;
            case 4:
                // Half of the circles choose their own number of points. The others get an
                // arbitrary integer, which may be huge or negative.
                bitmap.DrawPolyCircle(value(), value(), value(), value(), colour, 0, 255, value(),
                                      random() % 2 ? -1 : int(random()));
                break;
            default:
                for (float& v : curve) v = value();
                bitmap.DrawFormula(random() % 2, sdRect{int(ordinary()), int(ordinary()), int(random() % 65), 10}, 0,
                                   value(), 0, value(), curve.data(), colour, 0, 255);
                break;
            }
            // Caps the work one shape can cause, whatever detail, radius or point count it was
            // given.
            ASSERT_LE(pointsSoFar(bitmap) - before, uint64_t(3 * sdBitmap::kMaxShapePoints + 16)) << shape;
        }
        int inside = 0;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 80; ++x) {
                const bool in = x >= 20 && x < 30 && y >= 20 && y < 30;
                if (!in)
                    ASSERT_EQ(pixel(bitmap, x, y), 0xFF000000u) << x << "," << y << " at scale " << scale;
                else
                    inside += pixel(bitmap, x, y) != 0xFF000000u;
            }
        // Guards against a pass in which nothing was drawn at all: more than half of the 100 clip
        // pixels must have changed.
        EXPECT_GT(inside, 50);  // the shapes did draw
    }
}
