// The reverb response picture: its noise generator against glibc's, the tail and the echoes
// for the mix, pre-delay, texture and spacing edge cases, limited and non-finite parameters,
// repeatability, and a golden image.
#include "MarzelGUIUtils.h"

#include "GoldenImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// The parameters of one draw; the box is 500 × 120 at (0, 0).
struct cParams {
    // The default mix of 0.5 already lies on the side without echo spikes, so a test that needs
    // spikes has to lower mix itself.
    float mix = 0.5f, spacing = 0.6f, feedback = 0.5f, shift = 0.5f, preDelay = 0.3f, texture = 0.5f, decay = 0.5f;
    int variant = 0;
    float x = 0, y = 0, width = 500, height = 120;
};

// The colour and alpha arguments are fixed here, so with like bitmaps two pictures can differ only
// through iParams or through state left in ioGraph.
void drawInto(cSorvelGraphDrawing& ioGraph, sdBitmap& ioBitmap, const cParams& iParams) {
    ioGraph.draw(ioBitmap, iParams.x, iParams.y, iParams.width, iParams.height, iParams.mix, iParams.spacing,
                 iParams.feedback, iParams.shift, iParams.preDelay, iParams.texture, iParams.decay, iParams.variant,
                 0x3080C0, 160, 0xE0F0FF, 255);
}

// Draws with a fresh graph, so nothing carries over from one call to the next, and returns a copy
// because the graph dies here. EXPECT_TRUE is needed in place of ASSERT_TRUE, which returns
// without a value and would not compile in this function.
std::vector<float> responseOf(const cParams& iParams) {
    cSorvelGraphDrawing graph;
    sdBitmap bitmap;
    EXPECT_TRUE(bitmap.Create(500, 120, 0));
    drawInto(graph, bitmap, iParams);
    return graph.getResponse();
}

// Reads the pixels as one unbroken run of width × height values, so whole pictures can be compared
// as vectors.
std::vector<uint32_t> pixelsOf(const sdBitmap& iBitmap) {
    return std::vector<uint32_t>(iBitmap._access_bits(),
                                 iBitmap._access_bits() + size_t(iBitmap.GetWidth()) * size_t(iBitmap.GetHeight()));
}

} // namespace

TEST(ReverbGraph, NoiseGeneratorGivesGlibcSequenceWithoutTouchingRand) {
    // Takes the first value after this seed, then seeds again: the rand() at the end of the test
    // repeats that value only if nothing in between has drawn from or reseeded the shared
    // sequence.
    std::srand(12345);
    const int firstOfRand = std::rand();
    std::srand(12345);

    // glibc's own generator on a private state is the oracle.
    char state[128] = {};
    // initstate_r needs this structure zeroed beforehand, as it looks at the previous state
    // pointer in it. The 128 bytes of state select glibc's 31-word additive generator, the kind
    // rand() uses by default; another size could select another sequence.
    random_data data{};
    ASSERT_EQ(initstate_r(666, state, sizeof state, &data), 0);
    cSorvelGraphDrawing::cNoiseRandom ours;
    ours.seed(666);
    for (int i = 0; i < 2000; ++i) {
        int32_t expected = 0;
        random_r(&data, &expected);
        ASSERT_EQ(ours.next(), expected) << i;
    }
    // Runs before the closing rand() so that a draw from the shared generator inside init would
    // show there too.
    cSorvelGraphDrawing graph;
    graph.init();
    EXPECT_EQ(std::rand(), firstOfRand);  // the process-wide sequence went on undisturbed
}

TEST(ReverbGraph, MixOneIsTheTailAloneAfterTenColumnsAndThePreDelay) {
    for (const float preDelay : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(preDelay);
        cParams params;
        params.mix = 1;
        params.preDelay = preDelay;
        cSorvelGraphDrawing graph;
        sdBitmap bitmap;
        ASSERT_TRUE(bitmap.Create(500, 120, 0));
        drawInto(graph, bitmap, params);
        const std::vector<float>& tail = graph.getTail();
        const std::vector<float>& response = graph.getResponse();
        // Gives 0, 20 and 80 for the three pre-delays. These products are exact in float, so the
        // truncation cannot land one column short.
        const int leading = int(preDelay * preDelay * 80);  // the tail's empty columns
        for (int k = 0; k < leading; ++k) ASSERT_EQ(tail[size_t(k)], 0.0f) << k;
        EXPECT_FLOAT_EQ(tail[size_t(leading)], 0.9f);  // the texture fades in from 0
        for (int k = 0; k < 499; ++k) {
            // The response is the tail moved right by ten columns: at pre-delay 0.5, response[29]
            // is tail[19], still 0, and response[30] is tail[20], 0.9. The test for k < 10 also
            // keeps a negative index from becoming a huge size_t.
            const float expected = k < 10 ? 0.0f : tail[size_t(k - 10)];
            ASSERT_NEAR(response[size_t(k)], expected, 1e-5f) << k;
        }
    }
}

TEST(ReverbGraph, PreDelayOneEmptiesEightyColumns) {
    cSorvelGraphDrawing graph;
    // Fills the tail without a bitmap. The arguments after the column count are pre-delay,
    // texture, decay and variant; pre-delay 1 gives 1 × 1 × 80 empty columns.
    graph.updateReverbData(499, 1.0f, 0.3f, 0.5f, 2);
    for (int k = 0; k < 80; ++k) ASSERT_EQ(graph.getTail()[size_t(k)], 0.0f) << k;
    EXPECT_FLOAT_EQ(graph.getTail()[80], 0.9f);
    EXPECT_GT(graph.getTail()[81], 0.0f);
}

TEST(ReverbGraph, MixBelowOneHalfAddsSpikesAndFromOneHalfNone) {
    // Spacing 1 and a centred shift put echoes at columns 170, 330 and 490, each spike starting
    // at the column before; texture 1 makes the tail smooth, so a spike stands out.
    for (const float mix : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        SCOPED_TRACE(mix);
        cParams params;
        params.mix = mix;
        params.spacing = 1;
        params.feedback = 0.8f;
        params.texture = 1;
        params.preDelay = 0;
        const std::vector<float> response = responseOf(params);
        for (const int echo : {170, 330}) {
            // Compares the spike's first column with the one before it, 169 with 168 for the first
            // echo. The smooth tail changes by less than 0.02 there, so a larger step can only
            // come from a spike.
            const float rise = response[size_t(echo - 1)] - response[size_t(echo - 2)];
            if (mix < 0.5f) {
                EXPECT_GT(rise, 0.1f) << echo;
            } else {
                EXPECT_LT(std::fabs(rise), 0.02f) << echo;
            }
        }
        // At mix 0 the tail has no share in the response, so the columns outside the spikes can be
        // compared with exactly 0. Three columns are left out around each echo, for example 169 to
        // 171.
        if (mix == 0.0f) {  // spikes only: nothing between them
            for (int k = 0; k < 499; ++k) {
                const bool spike = (k >= 169 && k <= 171) || (k >= 329 && k <= 331) || (k >= 489 && k <= 491);
                if (!spike) {
                    ASSERT_EQ(response[size_t(k)], 0.0f) << k;
                }
            }
        }
    }
}

TEST(ReverbGraph, SpacingZeroPutsEchoesEveryFourColumns) {
    cParams params;
    params.mix = 0;
    params.spacing = 0;
    // The loop below wants more than 0.5 even from the echo at 406, so feedback is at its upper
    // limit.
    params.feedback = 1;
    const std::vector<float> response = responseOf(params);
    // Echo i at 10 + 4i: its spike covers the column before and its own; the next two are empty.
    for (int echo = 14; echo <= 406; echo += 4) {
        ASSERT_GT(response[size_t(echo)], 0.5f) << echo;
        ASSERT_GT(response[size_t(echo - 1)], 0.5f) << echo;
        ASSERT_LT(response[size_t(echo + 1)], 0.01f) << echo;
        ASSERT_LT(response[size_t(echo + 2)], 0.01f) << echo;
    }
    for (int k = 408; k < 499; ++k) ASSERT_EQ(response[size_t(k)], 0.0f) << k;  // 100 echoes at most
}

TEST(ReverbGraph, TextureOneStaysInsideTheNoiseTable) {
    // Only the low two bits of the variant count: 4 acts as 0, and -1 acts as 3.
    for (const int variant : {0, 1, 2, 3, 4, -1}) {
        SCOPED_TRACE(variant);
        cSorvelGraphDrawing graph;
        graph.updateReverbData(499, 0.0f, 1.0f, 0.5f, variant);
        // Column k reads entries s + k and s + 500 + k, s = 2000 + (3 - variant) × 32 + 45.
        const int start = 2000 + (3 - (variant & 3)) * 32 + 45;
        // The farther read, s + 500 + k, must stay below 3000. For variant 0, s is 2141 and 359
        // columns are computed: column 358 reads entry 2999, the last one. For variant 3, s is
        // 2045 and the count is 455. The columns after that must be exactly 0.
        const int computed = 3000 - 500 - start;
        for (int k = 0; k < 499; ++k) {
            const float value = graph.getTail()[size_t(k)];
            ASSERT_TRUE(std::isfinite(value)) << k;
            if (k >= computed) {
                ASSERT_EQ(value, 0.0f) << k;
            } else {
                ASSERT_GT(value, 0.0f) << k;
            }
        }
    }
}

TEST(ReverbGraph, TwoDrawsGiveTheSamePicture) {
    cParams params;
    cSorvelGraphDrawing graph;
    sdBitmap first, second;
    ASSERT_TRUE(first.Create(500, 120, 0));
    ASSERT_TRUE(second.Create(500, 120, 0));
    drawInto(graph, first, params);
    cParams other;
    other.mix = 0.1f;
    other.variant = 3;
    sdBitmap scratch;
    ASSERT_TRUE(scratch.Create(500, 120, 0));
    // The same graph draws something different between the two equal draws, so a tail or response
    // left over from it would show in the second picture.
    drawInto(graph, scratch, other);
    drawInto(graph, second, params);
    EXPECT_EQ(pixelsOf(first), pixelsOf(second));
    // Shows that the draw in between really differed; without that, the equality above would prove
    // little.
    EXPECT_NE(pixelsOf(first), pixelsOf(scratch));
}

TEST(ReverbGraph, LimitedAndNonFiniteParameters) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Mix, feedback and shift are limited to 0..1: beyond them the picture is that of the limit.
    const struct {
        // A pointer to member lets one table cover several fields of cParams.
        float cParams::*field;
        float value, limit;
    } kLimited[] = {
        {&cParams::feedback, 2.0f, 1.0f}, {&cParams::feedback, 1e30f, 1.0f}, {&cParams::feedback, -3.0f, 0.0f},
        {&cParams::mix, 7.0f, 1.0f},      {&cParams::mix, -1.0f, 0.0f},      {&cParams::shift, -40.0f, 0.0f},
        {&cParams::shift, 1e9f, 1.0f},
    };
    for (const auto& c : kLimited) {
        SCOPED_TRACE(c.value);
        // Echoes lie 4 columns apart at spacing 0 and 160 apart at spacing 1, so the limits are
        // tried with both crowded and sparse spikes.
        for (const float spacing : {0.0f, 0.3f, 1.0f}) {
            cParams beyond, limit;
            beyond.spacing = limit.spacing = spacing;
            // Must come before the two assignments through c.field: in the rows that test mix
            // itself, the value from the table has to replace this one.
            beyond.mix = limit.mix = 0.2f;  // spikes and tail
            beyond.*c.field = c.value;
            limit.*c.field = c.limit;
            const std::vector<float> response = responseOf(beyond);
            EXPECT_EQ(response, responseOf(limit));
            for (const float v : response) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LT(v, 1.0f / 0.7f);
            }
        }
    }
    // Any value that is not finite draws nothing.
    float cParams::*const kFields[] = {&cParams::x,        &cParams::y,       &cParams::width,  &cParams::height,
                                        &cParams::mix,      &cParams::spacing, &cParams::feedback, &cParams::shift,
                                        &cParams::preDelay, &cParams::texture, &cParams::decay};
    // One field at a time is bad and the others keep their defaults, so each field must stop the
    // draw by itself. The variant is an int and cannot be non-finite.
    for (float cParams::*field : kFields) {
        for (const float bad : {nan, inf, -inf}) {
            cParams params;
            params.*field = bad;
            cSorvelGraphDrawing graph;
            sdBitmap bitmap;
            ASSERT_TRUE(bitmap.Create(500, 120, 0));
            drawInto(graph, bitmap, params);
            // Relies on Create having left the bitmap at 0, so an untouched picture is all zeros.
            EXPECT_EQ(pixelsOf(bitmap), std::vector<uint32_t>(500 * 120, 0u));
        }
    }
    // Huge finite boxes and sizes below the margins draw without overflow.
    for (const float big : {1e30f, -1e30f, 3e9f}) {
        cParams params;
        params.x = params.y = params.height = big;
        cSorvelGraphDrawing graph;
        sdBitmap bitmap;
        ASSERT_TRUE(bitmap.Create(50, 20, 0));
        drawInto(graph, bitmap, params);
    }
    // A size of exactly 8 must still draw nothing, like the smaller and negative ones.
    for (const float small : {0.0f, 7.0f, 8.0f, -5.0f}) {
        cParams params;
        params.width = params.height = small;
        cSorvelGraphDrawing graph;
        sdBitmap bitmap;
        ASSERT_TRUE(bitmap.Create(50, 20, 0));
        drawInto(graph, bitmap, params);
        EXPECT_EQ(pixelsOf(bitmap), std::vector<uint32_t>(50 * 20, 0u)) << small;
    }
}

TEST(ReverbGraph, RestoresTheCallersClipToThePixelAtDoubleScale) {
    // Odd pixel edges have no logical value at scale 2.
    const struct {
        int32_t x0, y0, x1, y1;
    } kClips[] = {{0, 0, 101, 61}, {3, 1, 99, 57}};
    for (const auto& c : kClips) {
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
        sdBitmap bitmap;
        ASSERT_TRUE(bitmap.Create(101, 61, 0));
        bitmap.SetDPIScaling(2.0f);
        _SGFX32_SURFACE& surface = *bitmap.GetSurface();
        // The clip is set in pixels directly on the surface, since 101 / 2 = 50.5 and a trip
        // through whole logical units would come back as 100 or 102.
        surface.clip_x0 = c.x0;
        surface.clip_y0 = c.y0;
        surface.clip_x1 = c.x1;
        surface.clip_y1 = c.y1;
        cParams params;
        // At scale 2 this box covers 100 × 60 pixels, nearly the whole bitmap, so it reaches
        // beyond the second clip.
        params.width = 50;
        params.height = 30;
        cSorvelGraphDrawing graph;
        drawInto(graph, bitmap, params);
        // A draw that gave up early would leave the clip alone and pass the checks below, so this
        // one makes sure that something was painted.
        EXPECT_NE(pixelsOf(bitmap), std::vector<uint32_t>(101 * 61, 0u));  // the graph was drawn
        EXPECT_EQ(surface.clip_x0, c.x0);
        EXPECT_EQ(surface.clip_y0, c.y0);
        EXPECT_EQ(surface.clip_x1, c.x1);
        EXPECT_EQ(surface.clip_y1, c.y1);
    }
}

TEST(ReverbGraph, MatchesItsGoldenImage) {
    sdBitmap canvas;
    ASSERT_TRUE(canvas.Create(500, 120, 0));
    // A background of horizontal bands, as the editor draws behind the graph.
    for (int y = 0; y < 120; ++y)
        canvas.DrawFilledRect(sdRect{0, y, 500, 1}, 0xFF000000u | uint32_t(0x18 + y / 4) << 16 | 0x2020u);
    canvas.SetClipRect(sdRect{0, 0, 480, 120});  // the graph keeps and restores the caller's clip
    cParams params;
    // Below 0.5, so that the picture holds echo spikes as well as the tail.
    params.mix = 0.3f;
    params.spacing = 0.45f;
    params.feedback = 0.7f;
    params.shift = 0.65f;
    params.preDelay = 0.4f;
    params.texture = 0.6f;
    params.decay = 0.8f;
    params.variant = 1;
    cSorvelGraphDrawing graph;
    drawInto(graph, canvas, params);
    sdRect clip;
    canvas.GetClipRect(clip);
    EXPECT_EQ(clip.width, 480);
    EXPECT_TRUE(MarzelTest::matchesGolden(*canvas.GetSurface(), "editor/reverb-graph", 2));
}
