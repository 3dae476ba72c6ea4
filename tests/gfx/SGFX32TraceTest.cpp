/*
 * Checks the routines that turn blits, outlines and lines into clipped spans or plots and pass
 * these to a writer callback. Most tests hand over a recording writer, which notes its arguments
 * in the global gCalls and, for spans, then calls the real writer, so both the call and the
 * resulting pixels can be checked. Others use a real writer directly and look only at the target.
 * As gCalls keeps growing, it has to be cleared before a second blit is examined in the same test.
 * Clip boxes include their first row and column and exclude their end.
 */
#include "SGFX32Trace.h"

#include "GfxTestSurface.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

using MarzelTest::cTestSurface;

namespace {

// Span and plot calls recorded by the writers below.
struct cCall {
    // The target position of the first pixel, worked back from the pointer for spans, and the
    // number of pixels. A plot counts as one.
    int x, y, count;
    // Source position and step in 16.16 fixed point, so 65536 is one source pixel.
    int64_t start, step;
    // The nearest-pixel recorder stores its single row here and leaves lower null.
    const uint32_t* upper;
    const uint32_t* lower;
    int fy, rowWidth;
};
std::vector<cCall> gCalls;

// Turns a target pointer back into coordinates. This relies on rows that follow each other without
// padding: in a surface 6 wide, index 8 is (2, 1).
std::pair<int, int> positionOf(const _SGFX32_SURFACE* t, const uint32_t* p) {
    const auto index = p - t->pixels;
    return {int(index % t->width), int(index / t->width)};
}

// Passing the call on to the real writer lets a test check the pixels as well as the arguments.
void recordScaled(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* row, int count, int x, int step) {
    const auto [px, py] = positionOf(t, dst);
    gCalls.push_back({px, py, count, x, step, row, nullptr, 0, 0});
    sgfx32_hline3_copy(t, dst, row, count, x, step);
}

void recordBilinear(_SGFX32_SURFACE* t, uint32_t* dst, const uint32_t* upper, const uint32_t* lower, int count, int x,
                    int step, int fy, int rowWidth) {
    const auto [px, py] = positionOf(t, dst);
    gCalls.push_back({px, py, count, x, step, upper, lower, fy, rowWidth});
    sgfx32_hline4_copy(t, dst, upper, lower, count, x, step, fy, rowWidth);
}

// Draws nothing, so the surface serves the line tests only for its size and clip box.
void recordPlot(_SGFX32_SURFACE*, int x, int y) { gCalls.push_back({x, y, 1, 0, 0, nullptr, nullptr, 0, 0}); }

// Clears the earlier calls first, so the result holds one line's points in the order they were
// plotted.
std::vector<std::pair<int, int>> plotsOf(int x0, int y0, int x1, int y1, cTestSurface& t) {
    gCalls.clear();
    sgfx32_line_trace(t.get(), x0, y0, x1, y1, recordPlot);
    std::vector<std::pair<int, int>> points;
    for (const auto& c : gCalls) points.emplace_back(c.x, c.y);
    return points;
}

// Makes each source pixel carry its own index, so a target value tells which source pixel was
// read.
std::vector<uint32_t> ramp(int iCount, uint32_t iFirst = 0) {
    std::vector<uint32_t> values(iCount);
    for (int i = 0; i < iCount; ++i) values[i] = iFirst + uint32_t(i);
    return values;
}

class SGFX32Trace : public ::testing::Test {
protected:
    void TearDown() override { gCalls.clear(); }
};

} // namespace

// Clipping at the target moves the source along: x = -5 drops five pixels and starts at source
// column 5, leaving 105 to 109. Clamping at the source does not move the target: source x = -3
// becomes 0 and both pixels still land at columns 0 and 1.
TEST_F(SGFX32Trace, SameSizeBlitClipsAndClampsItsSource) {
    cTestSurface source(10, 2);
    source.set(ramp(20, 100));  // row 0: 100..109, row 1: 110..119
    const struct {
        const char* what;
        int x, y, sx, sy, w, h;
        std::vector<uint32_t> row0;  // the target's first row afterwards (8 pixels, 0 untouched)
    } kCases[] = {
        {"left of the clip box: reads 5 pixels further right", -5, 0, 0, 0, 10, 1, {105, 106, 107, 108, 109, 0, 0, 0}},
        {"past the source's right edge: only up to the edge", 1, 0, 7, 0, 10, 1, {0, 107, 108, 109, 0, 0, 0, 0}},
        {"negative source x clamps to 0", 0, 0, -3, 0, 2, 1, {100, 101, 0, 0, 0, 0, 0, 0}},
        {"source row clamped, one row left", 0, 0, 0, 1, 3, 5, {110, 111, 112, 0, 0, 0, 0, 0}},
        {"past the target's right edge", 6, 0, 0, 0, 10, 1, {0, 0, 0, 0, 0, 0, 100, 101}},
        {"empty width", 0, 0, 0, 0, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"source x past the source", 0, 0, 12, 0, 4, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"far outside", -2000000000, 0, 0, 0, 10, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cTestSurface target(8, 3);
        sgfx32_blitrect_trace_safesrc(target.get(), c.x, c.y, source.get(), c.sx, c.sy, c.w, c.h, sgfx32_hline2_copy);
        EXPECT_EQ(std::vector<uint32_t>(target.fPixels.begin(), target.fPixels.begin() + 8), c.row0);
    }
    // Rows: a clip box starting at row 1 starts one source row further down.
    cTestSurface target(4, 3);
    // The target row above the clip box is dropped together with source row 0. Of the two rows
    // requested only one is left, and it shows 110 to 113.
    target.clip(0, 1, 4, 3);
    sgfx32_blitrect_trace_safesrc(target.get(), 0, 0, source.get(), 0, 0, 4, 2, sgfx32_hline2_copy);
    EXPECT_EQ(target.fPixels, (std::vector<uint32_t>{0, 0, 0, 0, 110, 111, 112, 113, 0, 0, 0, 0}));
}

TEST_F(SGFX32Trace, NearestScalingStepsInFixedPoint) {
    cTestSurface source(10, 1);
    source.set(ramp(10, 1));
    cTestSurface target(20, 1);
    // Ten source pixels over twenty target pixels give a step of 10 × 65536 / 20 = 32768, so
    // target pixel i reads source pixel i / 2.
    sgfx32_blitrectscaled_trace_safesrc(target.get(), 0, 0, 20, 1, source.get(), 0, 0, 10, 1, recordScaled);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].step, 32768);
    EXPECT_EQ(gCalls[0].count, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(target.fPixels[i], uint32_t(1 + i / 2)) << i;

    // Clipped on the left and at the top: the start moves by whole steps.
    cTestSurface tall(10, 4);
    tall.set(ramp(40));
    cTestSurface small(6, 6);
    small.clip(2, 1, 6, 6);
    gCalls.clear();
    // Ten pixels over five give a step of 2.0. The clip box cuts two columns and one row, so each
    // span starts at source position 4.0 and has three pixels, for target rows 1 to 3. Pixel (2,
    // 1) reads row 1, column 4, which is 14, and (4, 3) reads row 3, column 8, which is 38.
    sgfx32_blitrectscaled_trace_safesrc(small.get(), 0, 0, 5, 4, tall.get(), 0, 0, 10, 4, recordScaled);
    ASSERT_EQ(gCalls.size(), 3u);
    EXPECT_EQ(gCalls[0].step, 2 * 65536);
    EXPECT_EQ(gCalls[0].start, 2 * 2 * 65536);
    EXPECT_EQ(gCalls[0].x, 2);
    EXPECT_EQ(gCalls[0].count, 3);
    EXPECT_EQ(gCalls[0].upper, tall->pixels + 10);  // row 1 of the source for target row 1
    EXPECT_EQ(small.at(2, 1), 14u);
    EXPECT_EQ(small.at(4, 3), 38u);
}

TEST_F(SGFX32Trace, BilinearBlitKeepsBothNeighboursInsideTheSource) {
    // A 3 × 2 source in an exact-size buffer: any read past it is an ASan failure.
    std::vector<uint32_t> source = {0x00000000, 0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFFFFFFFF};
    cTestSurface target(6, 4);
    // Both directions step by half a source pixel, so the four target rows lie at source rows 0,
    // 0.5, 1 and 1.5. The second blends rows 0 and 1 half-way. The last has no row beneath it and
    // has to pass row 1 twice.
    sgfx32_blitrectscaled_trace_hline4(target.get(), 0, 0, 6, 4, source.data(), 3, 3, 2, 0, 0, 3, 2, recordBilinear);
    ASSERT_EQ(gCalls.size(), 4u);
    EXPECT_EQ(gCalls[0].fy, 0);
    EXPECT_EQ(gCalls[0].upper, gCalls[0].lower) << "a zero fraction passes the same row twice";
    EXPECT_EQ(gCalls[1].fy, 0x8000);
    EXPECT_EQ(gCalls[1].lower, gCalls[1].upper + 3);
    EXPECT_EQ(gCalls[3].upper, source.data() + 3);
    EXPECT_EQ(gCalls[3].lower, gCalls[3].upper) << "the last row is its own lower neighbour";
    EXPECT_EQ(gCalls[0].rowWidth, 3);
    // The last column (x = 2.5) is its own right neighbour.
    EXPECT_EQ(target.at(5, 0), 0xFFFFFFFFu);
    EXPECT_EQ(target.at(4, 0), 0xFFFFFFFFu);
    // Source position 1.5 lies half-way between 0x00000000 and 0xFFFFFFFF.
    EXPECT_EQ(target.at(3, 0), 0x7F7F7F7Fu);

    // A rectangle reaching past the source is clamped into it like the other blits.
    gCalls.clear();
    cTestSurface other(4, 4);
    // From (1, 1) only two columns and one row are left of the 50 × 50 asked for, which explains
    // the step of 2 × 65536 / 4. The row pointer stays at column 0 and the row width at the full
    // 3, since the neighbour limit counts from the start of the row.
    sgfx32_blitrectscaled_trace_hline4(other.get(), 0, 0, 4, 4, source.data(), 3, 3, 2, 1, 1, 50, 50, recordBilinear);
    ASSERT_EQ(gCalls.size(), 4u);
    for (const auto& c : gCalls) {
        EXPECT_EQ(c.upper, source.data() + 3);
        EXPECT_EQ(c.lower, source.data() + 3);
        EXPECT_EQ(c.step, 2 * 65536 / 4);
        EXPECT_EQ(c.rowWidth, 3);
    }
}

TEST_F(SGFX32Trace, HalvingAveragesEachByteRoundingDown) {
    const uint32_t source[8] = {0xFF000000, 0xFFFFFFFF, 0x00000003, 0x00000001,
                                0xFFFFFFFF, 0xFF000000, 0x04000001, 0x00000000};
    // The third word lies behind the two result pixels and shows a write past the end.
    uint32_t target[1 + 2] = {0, 0, 0xDEADBEEF};
    sgfx32_blit_scalehalf_hq(target, 2, 2, 1, source, 4);
    EXPECT_EQ(target[0], 0xFF7F7F7Fu);
    EXPECT_EQ(target[1], 0x01000001u);  // blue (3 + 1 + 1 + 0) / 4, alpha 4 / 4
    EXPECT_EQ(target[2], 0xDEADBEEFu);
    // Odd widths run through the one-pixel path; both paths agree.
    std::mt19937 random(7);
    std::vector<uint32_t> big(2 * 9 * 2 * 5);
    for (auto& p : big) p = random();
    std::vector<uint32_t> halved(9 * 5);
    // Nine target pixels need 18 source pixels in each of two rows, so the five target rows use up
    // the 18 × 10 source exactly.
    sgfx32_blit_scalehalf_hq(halved.data(), 9, 9, 5, big.data(), 18);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 9; ++j) {
            const uint32_t* r0 = &big[size_t(2 * i) * 18 + 2 * j];
            const uint32_t* r1 = r0 + 18;
            uint32_t expected = 0;
            for (int s = 0; s < 32; s += 8)
                expected |= ((((r0[0] >> s) & 255) + ((r0[1] >> s) & 255) + ((r1[0] >> s) & 255) + ((r1[1] >> s) & 255)) / 4) << s;
            EXPECT_EQ(halved[size_t(i) * 9 + j], expected) << i << "," << j;
        }
}

TEST_F(SGFX32Trace, RectangleOutlinesCoverEachPixelOnce) {
    // The add writer with colour 1 counts how often each pixel is written.
    const auto coverage = [](int x, int y, int w, int h, int thickness, int clipX0) {
        cTestSurface t(12, 12);
        t.clip(clipX0, 0, 12, 12);
        t->color = 0x000001;
        sgfx32_rect_trace(t.get(), x, y, w, h, thickness, sgfx32_hline_add);
        std::string rows;
        for (int yy = 0; yy < 12; ++yy) {
            for (int xx = 0; xx < 12; ++xx) rows += char('0' + t.at(xx, yy));
            rows += '\n';
        }
        return rows;
    };
    const std::string full = "011111111110\n";
    std::string expected5;
    expected5 += std::string(12, '0') + "\n";
    for (int i = 0; i < 10; ++i) expected5 += full;
    expected5 += std::string(12, '0') + "\n";
    EXPECT_EQ(coverage(1, 1, 10, 10, 5, 0), expected5) << "thickness 5: four bands, the side bands empty";
    // Two bands of 6 would overlap in a height of 10, so this case has to become a single fill.
    EXPECT_EQ(coverage(1, 1, 10, 10, 6, 0), expected5) << "thickness 6: one filled rectangle";
    // Four full rows at the top and bottom leave two rows in between, where the side bands of 4
    // leave a gap of 2.
    EXPECT_EQ(coverage(1, 1, 10, 10, 4, 0),
              "000000000000\n" + full + full + full + full + "011110011110\n" "011110011110\n" + full + full + full + full +
                  "000000000000\n");
    // The outline spans columns -2 to 3. From the clip edge at 1 the top and bottom bands keep
    // columns 1 to 3, and the middle row keeps only the right band at column 3.
    std::string clippedLeft = "011100000000\n" "000100000000\n" "011100000000\n";
    for (int i = 0; i < 9; ++i) clippedLeft += "000000000000\n";
    EXPECT_EQ(coverage(-2, 0, 6, 3, 1, 1), clippedLeft) << "the left band clipped away entirely";
}

// The last point along the major axis is left out, so a line of length 10 has 10 points and a line
// of length 0 has none. Because end points are sorted first, swapping them gives the same points
// in the same order.
TEST_F(SGFX32Trace, LinesPlotFromTheFirstEndPointUpToTheLast) {
    cTestSurface t(32, 32);
    using tPoints = std::vector<std::pair<int, int>>;
    tPoints row, column;
    for (int i = 0; i < 10; ++i) {
        row.emplace_back(i, 0);
        column.emplace_back(0, i);
    }
    EXPECT_EQ(plotsOf(0, 0, 10, 0, t), row);
    EXPECT_EQ(plotsOf(10, 0, 0, 0, t), row) << "end points are ordered along the major axis";
    EXPECT_EQ(plotsOf(0, 0, 0, 10, t), column);
    EXPECT_EQ(plotsOf(3, 3, 3, 3, t), tPoints{});
    EXPECT_EQ(plotsOf(0, 0, 4, 4, t), (tPoints{{0, 0}, {1, 1}, {2, 2}, {3, 3}})) << "a tie takes x as major axis";
    // Here y is the major axis and x grows by 0.4 per row: 0, 0.4, 0.8, 1.2 and 1.6 are cut to 0,
    // 0, 0, 1 and 1.
    EXPECT_EQ(plotsOf(0, 0, 2, 5, t), (tPoints{{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}}));

    // Entering from the left of the clip box: starts at clip_x0 with y advanced proportionally.
    t.clip(5, 0, 32, 32);
    // Columns 5 to 19 remain. The first point is (5, 2), since y has already advanced by 5 × 0.5 =
    // 2.5 at the clip edge.
    const tPoints clipped = plotsOf(0, 0, 20, 10, t);
    ASSERT_EQ(clipped.size(), 15u);
    for (size_t i = 0; i < clipped.size(); ++i) EXPECT_EQ(clipped[i], std::make_pair(int(5 + i), int(5 + i) / 2));
    t.clip(0, 0, 0, 0);
    EXPECT_EQ(plotsOf(0, 0, 20, 10, t), tPoints{}) << "an empty clip box plots nothing";
}

TEST_F(SGFX32Trace, LinesNeverLeaveTheClipBox) {
    std::mt19937 random(99);
    // 2 × range + 1 has to fit an int. With a range of 1000000000 it is 2000000001, and the
    // difference of two such coordinates fits as well.
    const auto coordinate = [&](int range) { return int(random() % (2 * range + 1)) - range; };
    for (int i = 0; i < 3000; ++i) {
        cTestSurface t(40, 30);
        const int x0 = int(random() % 40), y0 = int(random() % 30);
        // The end may equal the start, so some of these clip boxes are empty and must yield no
        // points.
        t.clip(x0, y0, x0 + int(random() % (41 - x0)), y0 + int(random() % (31 - y0)));
        // Every third line gets huge coordinates, to strain the clipping arithmetic. The others
        // stay near the 40 × 30 surface so that many of them cross the box.
        const int range = i % 3 == 0 ? 1000000000 : 80;
        const int lx0 = coordinate(range), ly0 = coordinate(range), lx1 = coordinate(range), ly1 = coordinate(range);
        for (const auto& [x, y] : plotsOf(lx0, ly0, lx1, ly1, t)) {
            ASSERT_TRUE(x >= t->clip_x0 && x < t->clip_x1 && y >= t->clip_y0 && y < t->clip_y1)
                << "line (" << lx0 << "," << ly0 << ")-(" << lx1 << "," << ly1 << ") plotted (" << x << "," << y << ")";
        }
    }
}
