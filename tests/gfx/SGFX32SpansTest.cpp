/*
 * Checks the span writers that put runs of 32-bit pixels on a surface, and the functions that pick
 * a writer for a blend mode. The tables sHLine2 (same-size source) and sHLine3 (scaled source)
 * share one operation index, so a single row of expected values can drive both. Writers read their
 * colour and fade from fields of the target surface, so these have to be filled in before the
 * call, by the test itself or by the dispatch functions. A global switch selects the vector or the
 * one-pixel path. Both paths are first held to fixed words and later compared with each other on
 * random data.
 */
#include "SGFX32Spans.h"

#include "GfxTestSurface.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using MarzelTest::cTestSurface;

namespace {

// Every test leaves the writers on their normal (vector) paths.
class SGFX32Spans : public ::testing::Test {
protected:
    // The switch is global, so a test that stops at a failed ASSERT in scalar mode would hand that
    // mode to the next test. TearDown still runs after such a stop.
    void TearDown() override { sgfx32_spans_set_scalar_only(false); }
};

// The position in this list is the operation index of sHLine2 and sHLine3, so the order has to
// follow those tables. A list with fewer names than operations still compiles and ends in null
// pointers.
const char* const kOperationNames[kSGFX32SpanOperations] = {"copy",   "copy_fade",   "add",   "add_fade",
                                                             "mul",    "mul_fade",    "screen", "screen_fade",
                                                             "alpha",  "alpha_fade",  "color_fade", "tint2_fade"};

} // namespace

// Each row goes through the same-size and scaled writers, plus the solid and pixel writers where
// given, on both paths. The expected words fit products divided by 256 and rounded down: 255 × 255
// / 256 gives 254, which is white alpha over black. A negative difference rounds down as well:
// -65025 / 256 becomes -255, so black over white reaches 0 exactly.
TEST_F(SGFX32Spans, EveryFormOfAnOperationGivesItsExactValues) {
    // operation: index into sHLine2/sHLine3; solid and pixel: that operation's writers taking the
    // colour (set to source), where they exist.
    const struct {
        const char* what;
        int operation;
        SGFX32_HLINE solid;
        SGFX32_PIXEL pixel;
        // Stored in fade_alpha. Weights multiply and round down at each stage: alpha_fade at 128
        // with source alpha 255 has weight 255 × 128 / 256 = 127, and 255 × 127 / 256 = 126 is the
        // 0x7E of its row.
        int fade;
        // The color_fade row takes its weight from the top byte of color, so 0x80 ends at 0x7E
        // although fade is 255. For tint2_fade a tint channel of 0x80 is neutral and 0xFF nearly
        // doubles the source: 0x40 becomes 127 and, at weight 254, ends at 126 or 0x7E. 0x90
        // saturates at 255 and ends at 253 or 0xFD.
        uint32_t color, source, target, expected;
    } kCases[] = {
        {"copy keeps every byte", 0, sgfx32_hline_copy, sgfx32_pixel_copy_noclip, 255, 0, 0x12345678, 0xFFFFFFFF, 0x12345678},
        {"copy_fade at 128", 1, nullptr, nullptr, 128, 0, 0xFFFFFFFF, 0xFF000000, 0x007F7F7F},
        {"192 + 128 saturates, alpha 0", 2, sgfx32_hline_add, sgfx32_pixel_add_noclip, 255, 0, 0x00C0C0C0, 0x80808080, 0x00FFFFFF},
        {"add 1 + 2 + 3", 2, sgfx32_hline_add, sgfx32_pixel_add_noclip, 255, 0, 0xFF010203, 0xFF102030, 0x00112233},
        {"add_fade rounds only blue up", 3, nullptr, nullptr, 128, 0, 0x00010101, 0x00000000, 0x00000001},
        {"white × white is 254 with the source's alpha", 4, sgfx32_hline_mul, sgfx32_pixel_mul_noclip, 255, 0, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFEFEFE},
        {"mul_fade lightens toward white", 5, nullptr, nullptr, 128, 0, 0x80000000, 0x00FFFFFF, 0x807F7F7F},
        {"screen white at 255 over black", 6, sgfx32_hline_screen, sgfx32_pixel_screen_noclip, 255, 0, 0xFFFFFFFF, 0xFF000000, 0xFFFFFEFD},
        {"screen black changes nothing", 6, sgfx32_hline_screen, sgfx32_pixel_screen_noclip, 255, 0, 0xFF000000, 0x00345678, 0xFF345678},
        {"screen at weight 0 changes nothing", 6, sgfx32_hline_screen, sgfx32_pixel_screen_noclip, 255, 0, 0x00FFFFFF, 0x00345678, 0x00345678},
        {"screen_fade white over black at 255", 7, nullptr, nullptr, 255, 0, 0xFFFFFFFF, 0xFF000000, 0xFFFEFDFC},
        {"alpha white over black stops at 254", 8, sgfx32_hline_alpha, nullptr, 255, 0, 0xFFFFFFFF, 0xFF000000, 0x00FEFEFE},
        {"alpha black over white reaches 0", 8, sgfx32_hline_alpha, nullptr, 255, 0, 0xFF000000, 0xFFFFFFFF, 0x00000000},
        {"alpha 0 keeps the colour, clears alpha", 8, sgfx32_hline_alpha, nullptr, 255, 0, 0x00FFFFFF, 0xFF123456, 0x00123456},
        {"alpha_fade at 128", 9, nullptr, nullptr, 128, 0, 0xFFFFFFFF, 0x00000000, 0x007E7E7E},
        {"color_fade toward the colour", 10, nullptr, nullptr, 255, 0x80FF0000, 0xFF000000, 0x00000000, 0x007E0000},
        {"tint2_fade neutral tint, weight 254", 11, nullptr, nullptr, 255, 0x00808080, 0xFFFFFFFF, 0x00000000, 0x00FDFDFD},
        {"tint2_fade 0xFF channels saturate or double", 11, nullptr, nullptr, 255, 0x00FFFF80, 0xFF904030, 0x00000000, 0x00FD7E2F},
    };
    for (const bool scalar : {false, true}) {
        sgfx32_spans_set_scalar_only(scalar);
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << c.what << (scalar ? " (one pixel at a time)" : " (vector)"));
            // Eight pixels, so the vector path sees two groups of four.
            constexpr int kCount = 8;
            const std::vector<uint32_t> source(kCount, c.source);
            const std::vector<uint32_t> expected(kCount, c.expected);
            // Does by hand what the dispatch functions do for a real blit: it leaves colour and
            // fade on the target, where the writers look for them.
            const auto prepared = [&](cTestSurface& t) {
                t->color = c.color;
                t->fade_alpha = c.fade;
            };
            cTestSurface same(kCount, 1, c.target), scaled(kCount, 1, c.target);
            prepared(same);
            prepared(scaled);
            sHLine2[c.operation](same.get(), same->pixels, source.data(), kCount);
            // Start 0.5 and step 0.25 in 16.16 fixed point: the eight samples lie between 0.5 and
            // 2.25, in source pixels 0 to 2. As the source repeats one word, the result must equal
            // that of the same-size run.
            sHLine3[c.operation](scaled.get(), scaled->pixels, source.data(), kCount, 0x8000, 0x4000);
            EXPECT_EQ(same.fPixels, expected) << "same-size " << kOperationNames[c.operation];
            EXPECT_EQ(scaled.fPixels, expected) << "scaled " << kOperationNames[c.operation];
            if (c.solid) {
                cTestSurface solid(kCount, 1, c.target);
                // A solid writer has no source row, so the source word travels in the colour
                // field. The result must still match the image writers bit for bit.
                solid->color = c.source;
                c.solid(solid.get(), solid->pixels, kCount);
                EXPECT_EQ(solid.fPixels, expected) << "solid";
            }
            if (c.pixel) {
                // In a 3 × 2 surface (2, 1) is the last pixel, so a wrong row width or swapped
                // coordinates would miss it.
                cTestSurface one(3, 2, c.target);
                one->color = c.source;
                c.pixel(one.get(), 2, 1);
                EXPECT_EQ(one.at(2, 1), c.expected) << "pixel";
                EXPECT_EQ(one.at(1, 1), c.target) << "pixel writes only its own pixel";
            }
        }
    }
    sgfx32_spans_set_scalar_only(false);
}

// The count is signed. A loop that counts down to exactly zero, or that treats the count as
// unsigned, would run far past these four pixels when given -1.
TEST_F(SGFX32Spans, ACountOfZeroOrLessWritesNothing) {
    cTestSurface t(4, 1, 0x11111111);
    const uint32_t source[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    t->color = 0xFFFFFFFF;
    for (int count : {0, -1, -100}) {
        for (int k = 0; k < kSGFX32SpanOperations; ++k) {
            sHLine2[k](t.get(), t->pixels, source, count);
            sHLine3[k](t.get(), t->pixels, source, count, 0, 65536);
        }
        for (SGFX32_HLINE solid : {sgfx32_hline_copy, sgfx32_hline_add, sgfx32_hline_mul, sgfx32_hline_screen, sgfx32_hline_alpha})
            solid(t.get(), t->pixels, count);
        sgfx32_hline4_copy(t.get(), t->pixels, source, source, count, 0, 65536, 0, 4);
    }
    EXPECT_EQ(t.fPixels, std::vector<uint32_t>(4, 0x11111111));
}

TEST_F(SGFX32Spans, ScaledSpanStepsInFixedPoint) {
    const uint32_t row[5] = {10, 20, 30, 40, 50};
    cTestSurface t(8, 1);
    // Half a source pixel per step: the positions 0, 0.5, 1, 1.5 and so on are cut to whole
    // indices, so each source pixel appears twice.
    sgfx32_hline3_copy(t.get(), t->pixels, row, 8, 0, 0x8000);
    EXPECT_EQ(t.fPixels, (std::vector<uint32_t>{10, 10, 20, 20, 30, 30, 40, 40}));
    // The start is just below 2.0 and still reads row[1], which shows that positions are cut and
    // not rounded. Steps of 1.5 then lead to just below 3.5 and 5.0, hence to row[3] and row[4].
    sgfx32_hline3_copy(t.get(), t->pixels, row, 3, 0x10000 + 0xFFFF, 0x18000);
    EXPECT_EQ(std::vector<uint32_t>(t.fPixels.begin(), t.fPixels.begin() + 3), (std::vector<uint32_t>{20, 40, 50}));
}

TEST_F(SGFX32Spans, BilinearSpanInterpolatesEveryByteAndStaysInItsRow) {
    // Two-pixel rows: at the last column the pixel is its own right neighbour, so nothing past
    // rowWidth is read (ASan would see a read of upper[2] in this exact-size array).
    const uint32_t upper[2] = {0x00000000, 0xFFFFFFFF};
    const uint32_t lower[2] = {0xFF000000, 0x00FF0000};
    cTestSurface t(4, 1);
    // With a vertical fraction of 0 the lower row has no influence. The positions are 0, 0.5, 1
    // and 1.5. The second lies half-way between 0x00 and 0xFF, giving 0x7F, and the last falls in
    // the final column and blends that pixel with itself.
    sgfx32_hline4_copy(t.get(), t->pixels, upper, lower, 4, 0, 0x8000, 0, 2);
    EXPECT_EQ(t.fPixels, (std::vector<uint32_t>{0x00000000, 0x7F7F7F7F, 0xFFFFFFFF, 0xFFFFFFFF}));
    sgfx32_hline4_copy(t.get(), t->pixels, upper, lower, 4, 0, 0x8000, 0x8000, 2);
    // Upper pixel 0 with lower pixel 0 half-way: alpha 0x7F; at x = 0.5 the rows' midpoints blend.
    EXPECT_EQ(t.fPixels[0], 0x7F000000u);
    // At x = 0.5 the upper row gives 0x7F7F7F7F and the lower one 0x7F7F0000. Their half-way blend
    // keeps 0x7F in alpha and red, and halves green and blue to 0x3F.
    EXPECT_EQ(t.fPixels[1], 0x7F7F3F3Fu);
    EXPECT_EQ(t.fPixels[3], 0x7FFF7F7Fu);
}

TEST_F(SGFX32Spans, DispatchForImageSources) {
    // Values that no row passes in, so a field that the dispatch should leave alone can be told
    // from one that it has written.
    constexpr uint32_t kUntouchedColor = 0xDEADBEEF;
    constexpr int kUntouchedFade = -7;
    const struct {
        const char* what;
        int mode;
        bool sourceAlpha;
        unsigned char alpha;
        uint32_t tint;
        SGFX32_HLINE2 writer;
        // In mode 5 the alpha replaces the top byte of the tint: 0x11223344 at alpha 100 becomes
        // 0x64223344. Rows that select the tint writer store the tint word unchanged, and the
        // remaining rows leave the colour as it was.
        uint32_t color;
        // Each row with an alpha below 255 stores it here, even where the writer is a plain copy,
        // as for modes 7 and 99. At 255 the field changes only when the tint writer is selected.
        int fade;
    } kCases[] = {
        {"default, neutral tint, opaque source", 0, false, 255, 0x808080, sgfx32_hline2_copy, kUntouchedColor, kUntouchedFade},
        {"default, neutral tint, opaque source, faded", 0, false, 128, 0x808080, sgfx32_hline2_copy_fade, kUntouchedColor, 128},
        {"default, neutral tint, source alpha", 0, true, 255, 0x808080, sgfx32_hline2_alpha, kUntouchedColor, kUntouchedFade},
        {"default, neutral tint, source alpha, faded", 0, true, 128, 0x808080, sgfx32_hline2_alpha_fade, kUntouchedColor, 128},
        {"default, neutral tint only when the whole word is 0x808080", 0, false, 255, 0x01808080, sgfx32_hline2_tint2_fade, 0x01808080, 255},
        {"default with a tint", 0, true, 255, 0x102030, sgfx32_hline2_tint2_fade, 0x102030, 255},
        {"default with a tint, faded", 0, true, 60, 0x102030, sgfx32_hline2_tint2_fade, 0x102030, 60},
        {"copy", 1, true, 255, 0x808080, sgfx32_hline2_copy, kUntouchedColor, kUntouchedFade},
        {"add", 2, false, 255, 0x808080, sgfx32_hline2_add, kUntouchedColor, kUntouchedFade},
        {"add faded", 2, false, 9, 0x808080, sgfx32_hline2_add_fade, kUntouchedColor, 9},
        {"mul", 3, false, 255, 0x808080, sgfx32_hline2_mul, kUntouchedColor, kUntouchedFade},
        {"mul at 100", 3, false, 100, 0x808080, sgfx32_hline2_mul_fade, kUntouchedColor, 100},
        {"screen", 4, false, 255, 0x808080, sgfx32_hline2_screen, kUntouchedColor, kUntouchedFade},
        {"screen faded", 4, false, 1, 0x808080, sgfx32_hline2_screen_fade, kUntouchedColor, 1},
        {"colour", 5, false, 255, 0x11223344, sgfx32_hline2_color_fade, 0xFF223344, kUntouchedFade},
        {"colour faded (0x1005)", 5, false, 100, 0x11223344, sgfx32_hline2_color_fade, 0x64223344, 100},
        {"modes 6 to 9 copy", 7, false, 255, 0x808080, sgfx32_hline2_copy, kUntouchedColor, kUntouchedFade},
        {"faded 7 (0x1007) copies", 7, false, 100, 0x808080, sgfx32_hline2_copy, kUntouchedColor, 100},
        {"tint", 10, false, 255, 0x405060, sgfx32_hline2_tint2_fade, 0x405060, 255},
        {"tint faded", 10, false, 200, 0x405060, sgfx32_hline2_tint2_fade, 0x405060, 200},
        {"alpha", 11, false, 255, 0x808080, sgfx32_hline2_alpha, kUntouchedColor, kUntouchedFade},
        {"alpha faded", 11, false, 3, 0x808080, sgfx32_hline2_alpha_fade, kUntouchedColor, 3},
        {"opaque", 12, true, 255, 0x808080, sgfx32_hline2_copy, kUntouchedColor, kUntouchedFade},
        {"opaque faded", 12, true, 128, 0x808080, sgfx32_hline2_copy_fade, kUntouchedColor, 128},
        {"unknown mode", 99, true, 255, 0x808080, sgfx32_hline2_copy, kUntouchedColor, kUntouchedFade},
        {"unknown mode faded", 0x7FFFFFFF, true, 128, 0x808080, sgfx32_hline2_copy, kUntouchedColor, 128},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // One pixel is enough, because the chosen writers are compared as pointers and not run.
        cTestSurface target(1, 1), source(1, 1);
        target->color = kUntouchedColor;
        target->fade_alpha = kUntouchedFade;
        // The flag decides between copy and alpha in mode 0 with a neutral tint. Modes 1 and 12
        // copy even when it is set.
        source->flags = c.sourceAlpha ? uint32_t(SGFX32_HAS_ALPHA) : 0u;
        EXPECT_EQ(_GetHLine2(target.get(), source.get(), c.mode, c.alpha, c.tint), c.writer);
        EXPECT_EQ(target->color, c.color);
        EXPECT_EQ(target->fade_alpha, c.fade);
        // The scaled table answers with the same operation.
        const int index = sgfx32_resolve_blend(target.get(), source.get(), c.mode, c.alpha, c.tint);
        EXPECT_EQ(sHLine2[index], c.writer);
    }
}

// A fill has no source row, so the alpha is worked into the colour beforehand. Add at 128 scales
// each channel: 0x80 × 128 / 256 = 0x40. Multiply moves the colour towards white, which changes
// nothing much when multiplied: 0 at 128 becomes 255 - 127 = 128, or 0x80. Copy, alpha and screen
// carry the alpha in the top byte, combined by OR: 0x81 with 0x40 gives 0xC1.
TEST_F(SGFX32Spans, DispatchForConstantColours) {
    const struct {
        const char* what;
        int mode;
        unsigned char alpha;
        uint32_t color;
        SGFX32_HLINE writer;
        uint32_t prepared;
    } kCases[] = {
        {"copy at full alpha keeps the top byte", 0, 255, 0x12345678, sgfx32_hline_copy, 0x12345678},
        {"copy below full alpha blends", 1, 100, 0x00345678, sgfx32_hline_alpha, 0x64345678},
        {"any other mode blends like copy", 5, 100, 0x00345678, sgfx32_hline_alpha, 0x64345678},
        {"alpha is OR-ed into the top byte", 0, 0x40, 0x81345678, sgfx32_hline_alpha, 0xC1345678},
        {"add at full alpha keeps the colour", 2, 255, 0xFF804020, sgfx32_hline_add, 0xFF804020},
        {"add scales the channels", 2, 128, 0xFF804020, sgfx32_hline_add, 0x00402010},
        {"mul at full alpha keeps the colour", 3, 255, 0xFF804020, sgfx32_hline_mul, 0xFF804020},
        {"mul at alpha 0 is white with alpha 0", 3, 0, 0x12345678, sgfx32_hline_mul, 0x00FFFFFF},
        {"mul lightens toward white", 3, 128, 0xFF000000, sgfx32_hline_mul, 0x00808080},
        {"screen ORs the alpha in", 4, 0x80, 0x01112233, sgfx32_hline_screen, 0x81112233},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        cTestSurface target(1, 1);
        // This call has to come before the colour is checked, since it writes the prepared colour
        // to the target besides returning the writer.
        EXPECT_EQ(_GetHLine0(target.get(), c.mode, c.alpha, c.color), c.writer);
        EXPECT_EQ(target->color, c.prepared);
    }
    // The multiply fill at alpha 0 lowers every non-zero channel one step and writes alpha 0.
    cTestSurface target(4, 1, 0xFF01FF80);
    // The prepared colour is 0x00FFFFFF, and v × 255 / 256 rounds down to v - 1: red 0x01 becomes
    // 0x00, green 0xFF becomes 0xFE and blue 0x80 becomes 0x7F.
    _GetHLine0(target.get(), 3, 0, 0xABCDEF)(target.get(), target->pixels, 4);
    EXPECT_EQ(target.fPixels, std::vector<uint32_t>(4, 0x0000FE7F));
}

// Runs each writer twice from identical memory, once per path, and compares the whole buffers. The
// expected result is simply what the other path produced, so the exact values rest on the
// fixed-word tests above.
TEST_F(SGFX32Spans, VectorAndOnePixelPathsGiveIdenticalWords) {
    std::mt19937 random(20261213);
    // Mostly random bytes, with the extremes often, where rounding and saturation bite.
    const auto randomByte = [&]() -> uint32_t {
        // The low three bits choose the case and bits 8 to 15 supply the byte, so the choice does
        // not bias the value. Three cases in eight give an extreme.
        const uint32_t r = random();
        switch (r % 8) {
        case 0: return 0;
        case 1: return 255;
        case 2: return 128;
        default: return (r >> 8) & 0xFF;
        }
    };
    // The language leaves the order of these four calls open, so another compiler may build other
    // pixels from the same seed. The comparison does not depend on which pixels come up.
    const auto randomPixel = [&] { return randomByte() | randomByte() << 8 | randomByte() << 16 | randomByte() << 24; };
    const int kFades[] = {0, 1, 127, 128, 254, 255};

    // Brings writers with different signatures to one form so that a single loop can drive them.
    // The solid writers ignore the source pointer.
    struct cWriter {
        std::string name;
        std::function<void(_SGFX32_SURFACE*, uint32_t*, const uint32_t*, int)> run;
    };
    std::vector<cWriter> writers;
    for (int k = 0; k < kSGFX32SpanOperations; ++k) {
        writers.push_back({std::string("hline2_") + kOperationNames[k],
                           [k](_SGFX32_SURFACE* t, uint32_t* d, const uint32_t* s, int n) { sHLine2[k](t, d, s, n); }});
        // The step is 0.6875 and the start 0.1875, so the last of 67 samples lies at 45.56. Reads
        // therefore stay within the first 46 source pixels.
        writers.push_back({std::string("hline3_") + kOperationNames[k], [k](_SGFX32_SURFACE* t, uint32_t* d, const uint32_t* s, int n) {
                               sHLine3[k](t, d, s, n, 0x3000, 0xB000);  // uneven steps, every pixel of the run
                           }});
    }
    // Bilinear: rows of 40 pixels from the source pointer, sampled from fractional starts at up
    // to twice the source density, so runs reach the row's last column.
    const int bilinearStart = int(random() % 0x40000), bilinearStep = int(random() % 0x20000), fy = int(random() % 0x10000);
    // The lower row starts 8 pixels after the upper one, so two rows of 40 reach up to s + 47,
    // within the 48 pixels of slack.
    writers.push_back({"hline4_copy", [=](_SGFX32_SURFACE* t, uint32_t* d, const uint32_t* s, int n) {
                           sgfx32_hline4_copy(t, d, s, s + 8, n, bilinearStart, bilinearStep, fy, 40);
                       }});
    for (SGFX32_HLINE solid : {sgfx32_hline_copy, sgfx32_hline_add, sgfx32_hline_mul, sgfx32_hline_screen, sgfx32_hline_alpha})
        writers.push_back({"solid", [solid](_SGFX32_SURFACE* t, uint32_t* d, const uint32_t*, int n) { solid(t, d, n); }});

    // Lengths from 0 to 67 cover each remainder that groups of four pixels can leave, both alone
    // and after many full groups. The slack leaves room for a source that starts 3 pixels before
    // the target and for reads beyond the run.
    constexpr int kMaxLength = 67, kSlack = 48;
    std::vector<uint32_t> initial(2 * kMaxLength + 4 * kSlack), results[2];
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        for (int length = 0; length <= kMaxLength; ++length) {
            for (int misalign = 0; misalign < 4; ++misalign) {
                // Separate runs, then overlapping runs inside one buffer (source a few pixels
                // before or after the target), each through both paths.
                for (const int overlap : {0, -3, -1, 1, 3}) {
                    const bool separate = overlap == 0;
                    for (auto& p : initial) p = randomPixel();
                    const uint32_t color = randomPixel();
                    const int fade = kFades[random() % 6];
                    for (int path = 0; path < 2; ++path) {
                        sgfx32_spans_set_scalar_only(path == 1);
                        std::vector<uint32_t>& buffer = results[path];
                        // Each path needs a fresh copy. The run overwrites the target and, when
                        // the two overlap, part of its own source, so the second path would
                        // otherwise start from changed pixels.
                        buffer = initial;  // no allocation after the first round
                        cTestSurface target(1, 1);
                        target->color = color;
                        target->fade_alpha = fade;
                        uint32_t* dst = buffer.data() + kSlack + misalign;
                        // As the target offset goes from 0 to 3, the source offset goes the other
                        // way, so source and target meet in equal and in different alignments. The
                        // separate source starts at least 45 pixels behind the end of the longest
                        // target run.
                        const uint32_t* src = separate ? buffer.data() + kMaxLength + 2 * kSlack + (3 - misalign) : dst + overlap;
                        writer.run(target.get(), dst, src, length);
                    }
                    sgfx32_spans_set_scalar_only(false);
                    // Comparing the whole buffer, not just the run, also catches a stray write
                    // made by one path alone.
                    ASSERT_EQ(results[0], results[1]) << "length " << length << ", misalignment " << misalign
                                                      << (separate ? "" : ", overlap ") << (separate ? 0 : overlap);
                }
            }
        }
    }
}
