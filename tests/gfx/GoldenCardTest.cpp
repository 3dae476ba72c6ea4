// A 256 × 128 test card through every writer and tracer, partly clipped, against its reference.
#include "SGFX32Trace.h"

#include "GfxTestSurface.h"
#include "GoldenImage.h"

#include <gtest/gtest.h>

using MarzelTest::cTestSurface;

namespace {

// w × h, colour ramps across and down, alpha rising to the right.
void fillGradient(cTestSurface& oSurface, uint32_t iTint) {
    const int w = oSurface->width, h = oSurface->height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Both sides must be at least 2, as the ramps divide by size minus one. In a 24-wide
            // surface column 12 gets alpha 3060 / 23 = 133 and green 122.
            const uint32_t a = uint32_t(255 * x / (w - 1)), r = uint32_t(255 * y / (h - 1)), g = uint32_t(255 - 255 * x / (w - 1));
            oSurface.at(x, y) = a << 24 | ((r << 16 | g << 8 | (x * 8 + y * 4) % 256) ^ iTint);
        }
    oSurface->flags = SGFX32_HAS_ALPHA;
}

void drawCard(cTestSurface& ioCard) {
    // Background: horizontal bands of grey-blue, drawn with the copy fill.
    for (int y = 0; y < 128; ++y) {
        const SGFX32_HLINE fill = _GetHLine0(ioCard.get(), SD_BLEND_COPY, 255, 0xFF000000u | uint32_t(y) << 16 | 0x3060u);
        fill(ioCard.get(), &ioCard.at(0, y), 256);
    }
    // Narrowed only after the background, which fills whole rows through bare pointers. A margin
    // of 3 columns left, 5 right, 2 rows above and 3 below thus keeps its bands, and anything
    // drawn over it breaks the match.
    ioCard.clip(3, 2, 251, 125);

    cTestSurface gradient(24, 12), big(40, 20);
    fillGradient(gradient, 0);
    fillGradient(big, 0x204080);

    // Row 1: every same-size operation at full alpha (first half) and faded (second half).
    const int kModes[] = {SD_BLEND_DEFAULT, SD_BLEND_COPY, SD_BLEND_ADD, SD_BLEND_MUL, SD_BLEND_SCREEN, SD_BLEND_COLOR,
                          SD_BLEND_TINT, SD_BLEND_ALPHA, SD_BLEND_OPAQUE, 7};
    for (int i = 0; i < 10; ++i) {
        // The colour picks go by position in kModes: 6 is SD_BLEND_TINT here, 5 is SD_BLEND_COLOR
        // in the faded call. Reordering the list would hand these colours to other modes.
        const SGFX32_HLINE2 span = _GetHLine2(ioCard.get(), gradient.get(), kModes[i], 255, i == 6 ? 0xFF8040 : 0x808080);
        sgfx32_blitrect_trace_safesrc(ioCard.get(), -8 + 26 * i, 0, gradient.get(), 0, 0, 24, 12, span);
        const SGFX32_HLINE2 faded = _GetHLine2(ioCard.get(), gradient.get(), kModes[i], 150, i == 5 ? 0x20E040 : 0x808080);
        // Starting at 2, 3 and still asking for 24 × 12 runs 2 columns and 3 rows past the
        // gradient, so the source side needs trimming too.
        sgfx32_blitrect_trace_safesrc(ioCard.get(), -2 + 26 * i, 14, gradient.get(), 2, 3, 24, 12, faded);
    }
    // Row 2: nearest scaling through every scaled writer, up and down.
    for (int k = 0; k < kSGFX32SpanOperations; ++k) {
        cTestSurface& target = ioCard;
        // These writers come straight from the table, not from a getter that takes colour and
        // alpha, so both are set on the surface by hand.
        target->color = 0xC0E02080;
        target->fade_alpha = 90 + 13 * k;
        // Widths go from 30 to 17 at k = 0, from 40 to 30 at k = 1 and stay 30 at k = 3, while 20
        // rows become 21.
        sgfx32_blitrectscaled_trace_safesrc(target.get(), -4 + 22 * k, 30, k % 2 ? 30 : 17, 21, big.get(), 3, 1,
                                            k % 3 ? 40 : 30, 20, sHLine3[k]);
    }
    // Row 3: bilinear up and down, a halved image, and the solid fills.
    sgfx32_blitrectscaled_trace_hline4(ioCard.get(), -10, 56, 70, 40, big->pixels, big->width, big->width, big->height, 0,
                                       0, 40, 20, sgfx32_hline4_copy);
    sgfx32_blitrectscaled_trace_hline4(ioCard.get(), 62, 58, 25, 13, big->pixels, big->width, big->width, big->height, 5,
                                       2, 30, 17, sgfx32_hline4_copy);
    cTestSurface half(20, 10);
    // The call gets bare pointers and sizes, so half has to be exactly 20 × 10 for the 40 × 20
    // source.
    sgfx32_blit_scalehalf_hq(half->pixels, 20, 20, 10, big->pixels, 40);
    sgfx32_blitrect_trace_safesrc(ioCard.get(), 62, 76, half.get(), 0, 0, 20, 10,
                                  _GetHLine2(ioCard.get(), half.get(), SD_BLEND_COPY, 255, 0x808080));
    const struct {
        int mode;
        unsigned char alpha;
        uint32_t color;
    } kFills[] = {{SD_BLEND_COPY, 255, 0xFFE0C040}, {SD_BLEND_COPY, 100, 0x00E0C040}, {SD_BLEND_ADD, 255, 0x00402000},
                  {SD_BLEND_ADD, 60, 0x00FFFFFF},   {SD_BLEND_MUL, 255, 0xFF80FF40},  {SD_BLEND_MUL, 0, 0x00000000},
                  {SD_BLEND_SCREEN, 200, 0x00FF8000}, {SD_BLEND_SCREEN, 255, 0x00FFFFFF}};
    for (int i = 0; i < 8; ++i) {
        const SGFX32_HLINE fill = _GetHLine0(ioCard.get(), kFills[i].mode, kFills[i].alpha, kFills[i].color);
        // Even entries ask for an edge of 100, more than the whole 18 × 14 box; odd ones ask for
        // 3, which leaves 12 × 8 pixels open.
        sgfx32_rect_trace(ioCard.get(), 90 + 21 * i, 58, 18, 14, i % 2 ? 3 : 100, fill);
    }
    // Row 4: outlines across the clip edges, and lines through every pixel writer.
    for (int i = 0; i < 5; ++i) {
        const SGFX32_HLINE fill = _GetHLine0(ioCard.get(), i == 4 ? SD_BLEND_COPY : i + 1, 255, 0xFF30C0F0u - 0x102000u * i);
        sgfx32_rect_trace(ioCard.get(), -6 + 55 * i, 100, 60, 40, 1 + i, fill);
    }
    const SGFX32_PIXEL plots[] = {sgfx32_pixel_copy_noclip, sgfx32_pixel_add_noclip, sgfx32_pixel_mul_noclip,
                                  sgfx32_pixel_screen_noclip};
    for (int i = 0; i < 16; ++i) {
        // The plot writers take their colour from the surface. From i = 4 on the product outgrows
        // 24 bits, but the OR keeps alpha at 0xFF.
        ioCard->color = 0xFF000000u | (0x3377BBu * uint32_t(i + 1));
        // The far ends lie at row 150 or -20, off the card, so the tracer must keep the _noclip
        // writers inside the clip box.
        sgfx32_line_trace(ioCard.get(), 128, 110, -40 + 22 * i, i % 2 ? -20 : 150, plots[i % 4]);
        sgfx32_line_trace(ioCard.get(), 250 - 3 * i, 75 + i, 300, 80 + 5 * i, plots[(i + 1) % 4]);
    }
}

} // namespace

// Both passes are held to one reference, so the vector and single-pixel paths must draw the same
// card.
TEST(SGFX32GoldenCard, EveryWriterAndTracerMatchesTheReference) {
    for (const bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "one pixel at a time" : "vector paths");
        sgfx32_spans_set_scalar_only(scalar);
        cTestSurface card(256, 128);
        drawCard(card);
        // The switch lives outside the card, so it is put back before the check and later tests do
        // not inherit it.
        sgfx32_spans_set_scalar_only(false);
        EXPECT_TRUE(MarzelTest::matchesGolden(card.fSurface, "gfx/test-card", 0));
    }
}
