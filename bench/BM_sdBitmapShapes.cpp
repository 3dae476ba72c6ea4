// Anti-aliased shapes through sdBitmap (path building, AGG's rasterizer and our coverage blend)
// beside the same outlines rendered by AGG alone (rasterizer_scanline_aa, scanline_u8,
// renderer_scanline_aa_solid over pixfmt_bgra32) on a 256 × 256 canvas: knobs, dials, a
// 500-point polyline of thick segments and a 256-point filled polygon.
#include "sdBitmap.h"
#include "sdDrawingContext.h"

#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Each of four shapes is drawn by a pair of benchmarks with the same numbers. For AGG the outline
// is computed once, before the loop, so its time covers rasterizing and blending; our side gets
// the shape's parameters or points and builds its path on every draw. Both start from the same
// dark canvas and never clear it, so later passes blend over earlier ones.
constexpr int kSize = 256;
constexpr float kPi = 3.1415927f;

struct cPoint {
    float x, y;
};
using cOutline = std::vector<std::vector<cPoint>>;  // sub-paths in pixels

//==== the outlines, built with the same arithmetic as sdBitmap's shapes ====

void addArc(std::vector<cPoint>& ioPath, float cx, float cy, float r, float start, float end) {
    // Angles are in turns, not radians. Turn 0 points up and 0.25 points left, so growing angles
    // run counterclockwise on screen; this is why the callers divide degrees by -360.
    const float span = end - start;
    // Arc length damped by 60 / (60 + r), so large circles get fewer points per pixel. A full
    // circle of radius 100 has 628.3 × 60 / 160 = 235.6, which gives 237 points.
    const float extent = 2.0f * kPi * r * std::min(1.0f, std::fabs(span)) * 60.0f / (60.0f + r);
    // At least two points, so the division by n - 1 below is never by zero.
    const int n = std::max(0, int(extent)) + 2;
    for (int i = 0; i < n; ++i) {
        // Whole turns leave the sine unchanged; adding 128 makes the small negative angles used
        // here positive.
        const float a = start + span * float(i) / float(n - 1) + 128.0f;
        ioPath.push_back({cx - r * sdFastSine(a), cy - r * sdFastSine(a + 0.25f)});
    }
}

cOutline knobOutline(float cx, float cy, float r, float degrees, float w, float depth, float factor) {
    cOutline out(2);
    const float a = degrees / -360.0f;
    addArc(out[0], cx, cy, r, a, a + 1.0f);
    // g is half the pointer's width as a share of the inner circle, in turns: with r 100, w 14 and
    // factor 1.2, hw is 8.4 and g is 8.4 / 540.4 ≈ 0.0155. The inner circle runs backwards, so it
    // cuts a hole into the disc, and leaves a gap of g on each side for the pointer.
    const float hw = w * factor * 0.5f, g = hw / ((r - w) * 2.0f * kPi);
    addArc(out[1], cx, cy, r - w, a + 1.0f - g, a + g);
    // The rim point at the knob's angle, then moved towards the centre by depth: at 0.6 and radius
    // 100 the half circle that rounds the tip is centred 40 pixels from the middle.
    const float px = cx - r * sdFastSine(a + 128.0f), py = cy - r * sdFastSine(a + 128.25f);
    addArc(out[1], px + (cx - px) * depth, py + (cy - py) * depth, hw, a + 0.25f, a + 0.75f);
    return out;
}

cOutline dialOutline(float cx, float cy, float r, float s, float e, float w) {
    cOutline out(1);
    addArc(out[0], cx, cy, r, s / -360.0f, e / -360.0f);
    // Back along the inner radius in the opposite direction, so both arcs close into a single
    // band.
    addArc(out[0], cx, cy, r - w, e / -360.0f, s / -360.0f);
    return out;
}

std::vector<cPoint> polylinePoints() {
    std::vector<cPoint> points;
    for (int i = 0; i < 500; ++i)
        points.push_back({4.0f + float(i) * 0.5f, 128.0f + 90.0f * std::sin(float(i) * 0.07f) * std::cos(float(i) * 0.011f)});
    return points;
}

cOutline polylineOutline(float width) {
    cOutline out;
    const std::vector<cPoint> p = polylinePoints();
    // One rectangle per segment, 499 in all. They all wind the same way, so where neighbours
    // overlap the non-zero rule fills them once.
    for (size_t i = 1; i < p.size(); ++i) {
        const float dx = p[i].x - p[i - 1].x, dy = p[i].y - p[i - 1].y;
        // (-ox, oy) is perpendicular to the segment and half the width long. Points lie at least
        // 0.5 apart in x, so the length is never zero.
        const float k = width * 0.5f * sdFastInverseSqrt(dx * dx + dy * dy), ox = dy * k, oy = dx * k;
        out.push_back({{p[i - 1].x - ox, p[i - 1].y + oy}, {p[i].x - ox, p[i].y + oy}, {p[i].x + ox, p[i].y - oy},
                       {p[i - 1].x + ox, p[i - 1].y - oy}});
    }
    return out;
}

std::vector<cPoint> polygonPoints() {
    std::vector<cPoint> points;
    for (int i = 0; i < 256; ++i) {
        // Odd points sit at radius 120, even ones between 10 and 110, so the outline is a ring of
        // spikes.
        const float t = float(i) / 256.0f, r = i % 2 ? 120.0f : 60.0f + 50.0f * std::sin(t * 40.0f);
        points.push_back({128.0f - r * sdFastSine(t), 128.0f - r * sdFastSine(t + 0.25f)});
    }
    return points;
}

//==== AGG alone ====

struct cAggCanvas {
    // Each member below refers to the one before it, from the pixels up to the solid renderer, so
    // the declaration order must stay. A copied canvas would still draw through the original's
    // members.
    std::vector<uint32_t> pixels = std::vector<uint32_t>(kSize * kSize, 0xFF202020u);
    agg::rendering_buffer buffer{reinterpret_cast<agg::int8u*>(pixels.data()), kSize, kSize, kSize * 4};
    agg::pixfmt_bgra32 format{buffer};
    agg::renderer_base<agg::pixfmt_bgra32> base{format};
    agg::renderer_scanline_aa_solid<agg::renderer_base<agg::pixfmt_bgra32>> solid{base};
    agg::rasterizer_scanline_aa<> rasterizer;
    agg::scanline_u8 scanline;

    void draw(const cOutline& iOutline) {
        // Drops the previous outline, which would otherwise be rasterized again along with the new
        // one.
        rasterizer.reset();
        for (const auto& path : iOutline) {
            // Needs at least one point in each sub-path. Starting the next one closes the last.
            rasterizer.move_to_d(path[0].x, path[0].y);
            for (size_t i = 1; i < path.size(); ++i) rasterizer.line_to_d(path[i].x, path[i].y);
        }
        solid.color(agg::rgba8(0xE0, 0xC0, 0x40, 200));
        agg::render_scanlines(rasterizer, scanline, solid);
    }
};

void runAgg(benchmark::State& state, const cOutline& iOutline) {
    cAggCanvas canvas;
    for (auto _ : state) {
        canvas.draw(iOutline);
        benchmark::DoNotOptimize(canvas.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}

//==== sdBitmap ====

template <class Draw>
void runOurs(benchmark::State& state, Draw&& iDraw) {
    sdBitmap bitmap;
    bitmap.Create(kSize, kSize, 0);
    // Fills the canvas as one run of 256 × 256 pixels with the colour cAggCanvas starts from.
    std::fill_n(bitmap._access_bits(), kSize * kSize, 0xFF202020u);
    for (auto _ : state) {
        iDraw(bitmap);
        benchmark::DoNotOptimize(bitmap._access_bits());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Knob_sdBitmap(benchmark::State& state) {
    // Position, radius, angle, width, depth and factor must match those in BM_Knob_AGG, or the
    // pair no longer draws the same shape.
    runOurs(state, [](sdBitmap& b) { b.DrawPolyKnob(128, 128, 100, 135, 0xE0C040, 0, 200, 14, 0.6f, 1.2f, 1); });
}
void BM_Knob_AGG(benchmark::State& state) { runAgg(state, knobOutline(128, 128, 100, 135, 14, 0.6f, 1.2f)); }

void BM_Dial_sdBitmap(benchmark::State& state) {
    runOurs(state, [](sdBitmap& b) { b.DrawPolyDial(128, 128, 110, -135, 135, 0xE0C040, 0, 200, 12, 1); });
}
void BM_Dial_AGG(benchmark::State& state) { runAgg(state, dialOutline(128, 128, 110, -135, 135, 12)); }

void BM_Polyline500_sdBitmap(benchmark::State& state) {
    const std::vector<cPoint> points = polylinePoints();
    runOurs(state, [&](sdBitmap& b) {
        // Points are computed once outside, but the path is begun and filled anew on each pass, so
        // building it is timed.
        b.LinesBegin(points[0].x, points[0].y, 2.0f);
        for (size_t i = 1; i < points.size(); ++i) b.LinesLineTo(points[i].x, points[i].y);
        b.LinesDraw(0xE0C040, 0, 200);
    });
}
void BM_Polyline500_AGG(benchmark::State& state) { runAgg(state, polylineOutline(2.0f)); }

void BM_Polygon256_sdBitmap(benchmark::State& state) {
    const std::vector<cPoint> points = polygonPoints();
    runOurs(state, [&](sdBitmap& b) {
        b.PolygonBegin();
        for (const cPoint& p : points) b.PolygonLineTo(p.x, p.y);
        b.PolygonDraw(0xE0C040, 0, 200);
    });
}
void BM_Polygon256_AGG(benchmark::State& state) { runAgg(state, cOutline{polygonPoints()}); }

} // namespace

BENCHMARK(BM_Knob_sdBitmap);
BENCHMARK(BM_Knob_AGG);
BENCHMARK(BM_Dial_sdBitmap);
BENCHMARK(BM_Dial_AGG);
BENCHMARK(BM_Polyline500_sdBitmap);
BENCHMARK(BM_Polyline500_AGG);
BENCHMARK(BM_Polygon256_sdBitmap);
BENCHMARK(BM_Polygon256_AGG);
