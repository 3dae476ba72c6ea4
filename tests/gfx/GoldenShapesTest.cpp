// The "shapes" scene through sdBitmap at scale 1 and 2 against its references: knobs, dials,
// rings, ellipses, a 500-point polyline, a filled star, a formula curve filled and stroked,
// nine-slices, gradients, tinted and faded blits, partly clipped.
#include "sdBitmap.h"

#include "GoldenImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A 30 × 30 panel with alpha: a light rim, a darker body and a coloured centre cell.
void makePanel(sdBitmap& oPanel) {
    ASSERT_TRUE(oPanel.Create(30, 30, SGFX32_HAS_ALPHA));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            const int edge = std::min(std::min(x, 29 - x), std::min(y, 29 - y));
            const uint32_t a = edge == 0 ? 0x60 : 0xFF;
            const uint32_t rgb = edge < 3 ? 0xD0D8E0u - uint32_t(edge) * 0x101010u : 0x405070u + uint32_t(x + y);
            oPanel._access_bits()[y * 30 + x] = a << 24 | rgb;
        }
    oPanel._access_bits()[10 * 30 + 10] = 0xFF3060A0u;
}

// A 24 × 16 opaque picture: diagonal stripes over a ramp.
void makePicture(sdBitmap& oPicture) {
    ASSERT_TRUE(oPicture.Create(24, 16, 0));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            oPicture._access_bits()[y * 24 + x] =
                0xFF000000u | uint32_t(x * 10) << 16 | uint32_t(y * 15) << 8 | ((x + y) % 6 < 3 ? 0xF0u : 0x20u);
}

void drawScene(sdBitmap& ioCanvas) {
    sdBitmap panel, picture;
    makePanel(panel);
    makePicture(picture);
    const int w = ioCanvas.GetDPIWidth(), h = ioCanvas.GetDPIHeight();
    ioCanvas.DrawFilledRect(sdRect{0, 0, w, h}, 0xFF1C2228u);

    // Gradients.
    ioCanvas.DrawFilledRect(sdRect{0, 0, w, 28}, 0x3070C0, SD_BLEND_ALPHA, 0, 255);
    ioCanvas.DrawFilledRect(sdRect{128, 4, 120, 20}, 0x806020, SD_BLEND_ADD, 255, 40);
    ioCanvas.DrawFilledRect(sdRect{8, 8, 100, 12}, 0xFFE0A0, SD_BLEND_SCREEN, 30, 220);

    // Nine-slices, one tinted and faded.
    ioCanvas.DrawTileResize(panel, sdRect{6, 34, 74, 30}, sdRect{0, 0, 30, 30}, SD_BLEND_DEFAULT, 255, 0x808080);
    ioCanvas.DrawTileResize(panel, sdRect{84, 34, 22, 52}, sdRect{0, 0, 30, 30}, SD_BLEND_DEFAULT, 180, 0xA08060);

    // Blits: plain, tinted, faded, scaled.
    ioCanvas.Draw(picture, 112, 34, SD_BLEND_DEFAULT, 255, 0x808080);
    ioCanvas.Draw(picture, 140, 34, SD_BLEND_DEFAULT, 255, 0xC06040);
    ioCanvas.Draw(picture, 112, 54, SD_BLEND_COPY, 110, 0x808080);
    ioCanvas.Draw(picture, sdRect{140, 52, 36, 14}, sdRect{4, 2, 16, 12}, SD_BLEND_SCREEN, 200, 0x808080);

    // Knobs and dials.
    ioCanvas.DrawPolyDial(210, 52, 24, -135, 90, 0x40C0FF, 0, 255, 3, 1);
    ioCanvas.DrawPolyDial(210, 52, 24, 90, 135, 0x404850, 0, 255, 3, 1);
    ioCanvas.DrawPolyKnob(210, 52, 18, 90, 0xE8E8E8, 0, 255, 4, 0.6f, 1.2f, 1);
    ioCanvas.DrawPolyKnob(236, 100, 12, -60, 0xF0A040, 0, 180, 12, 0.5f, 1, 1);
    ioCanvas.DrawPolyKnob(236, 130, 12, 200, 0xF0A040, 0, 255, 3, 0.3f, 0.8f, 2);

    // Rings and ellipses.
    ioCanvas.DrawPolyCircle(28, 100, 20, 12, 0xFFC040, 0, 255, 3, -1);
    ioCanvas.DrawPolyCircle(66, 100, 10, 18, 0x60E080, 0, 200, -1, -1);
    ioCanvas.DrawPolyCircle(66, 100, 6, 6, 0x102030, 0, 255, 1.5f, 12);

    // A filled star (self-crossing: the non-zero rule fills its middle).
    ioCanvas.PolygonBegin();
    for (int i = 0; i < 5; ++i) {
        const float a = float(i) * 2.0f / 5.0f * 6.2831853f;
        ioCanvas.PolygonLineTo(110 + 20 * std::sin(a), 105 - 20 * std::cos(a));
    }
    ioCanvas.PolygonDraw(0xE04060, 0, 230);

    // A 500-point polyline.
    ioCanvas.LinesBegin(136, 110, 1.5f);
    for (int i = 1; i < 500; ++i)
        ioCanvas.LinesLineTo(136 + float(i) * 0.17f, 110 - 18 * std::sin(float(i) * 0.06f) * std::cos(float(i) * 0.017f));
    ioCanvas.LinesDraw(0xA0F0FF, 0, 255);

    // A formula curve, filled and stroked, partly clipped.
    std::vector<float> values(101);
    for (int i = 0; i <= 100; ++i) values[i] = 20 * std::exp(-float(i) / 40.0f) * (1 + 0.3f * std::sin(float(i) * 0.3f));
    sdRect saved{};
    ioCanvas.GetClipRect(saved);
    ioCanvas.ClipRectUnion(sdRect{0, 120, 90, 40});
    ioCanvas.DrawFormula(true, sdRect{6, 130, 100, 26}, 0, -1, 0, 26, values.data(), 0x3080F0, 0, 120);
    ioCanvas.DrawFormula(false, sdRect{6, 130, 100, 26}, 0, -1, 0, 26, values.data(), 0x80C0FF, 0, 255);
    ioCanvas.SetClipRect(saved);

    // Outlines and a line.
    ioCanvas.DrawRect(sdRect{2, 30, w - 4, h - 32}, 1, 0x808890, SD_BLEND_ALPHA, 160);
    ioCanvas.DrawLine(120, 150, 250, 150, 0xFF405060, SD_BLEND_ADD, 255);
}

} // namespace

TEST(GoldenShapes, SceneMatchesItsReferenceAtScaleOneAndTwo) {
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        sdBitmap canvas;
        ASSERT_TRUE(canvas.Create(256 * scale, 160 * scale, 0));
        canvas.SetDPIScaling(float(scale));
        drawScene(canvas);
        EXPECT_TRUE(MarzelTest::matchesGolden(*canvas.GetSurface(), "gfx/shapes-" + std::to_string(scale) + "x", 2));
    }
}
