// "panWidth" plug: the matrix of every mixing type, the glide from the zero matrix, the
// untouched mono call and the texts.
#include "LinearPlugKit.h"

#include <gtest/gtest.h>

namespace {

using namespace LinKit;

// Plays known signals through a panWidth plug and reads back how it mixes left and right. The four
// numbers stand for left out = a * left + b * right and right out = c * left + d * right, and
// expected values are listed in that order. Because the matrix glides, the parameters are set
// first, about a second of silence lets it settle, and only then do unit inputs show its entries.
// The other tests check the glide, the untouched mono buffer and the parameter texts.
struct cMatrix {
    float a, b, c, d;
};

// Lets the matrix settle on silence (it glides while the input is silent), then reads it
// with a unit left and a unit right input.
cMatrix settledMatrix(iAEPlug& ioPlug) {
    // Dividing before multiplying rounds the second of silence down to whole batches.
    std::vector<float> left(size_t(44100 / kBatch) * kBatch, 0.0f), right = left;
    run(ioPlug, left, &right);
    cMatrix m{};
    std::vector<float> l(kBatch, 1.0f), r(kBatch, 0.0f);
    // Left at 1 and right at 0 yields the first column: a on the left output, c on the right. The
    // output replaces the input, so both buffers are refilled before the second column is read.
    batch(ioPlug, l.data(), r.data());
    m.a = l[kBatch - 1];
    m.c = r[kBatch - 1];
    l.assign(kBatch, 0.0f);
    r.assign(kBatch, 1.0f);
    batch(ioPlug, l.data(), r.data());
    m.b = l[kBatch - 1];
    m.d = r[kBatch - 1];
    return m;
}

// For example, pan 0.5 at full width expects {0.75, 0, 0.75, 1}: left out is 0.75 * left, and
// right out is 0.75 * left + right.
TEST(PanWidthPlug, MatrixOfEachTypeAndPhase) {
    const struct {
        const char* what;
        float type, pan, width, phase;
        cMatrix expected;
    } kCases[] = {
        {"stereo, centre", 1, 0, 0, 0, {0.75f, 0, 0, 0.75f}},
        {"crossmix, full width is the identity", 0, 0, 1, 0, {1, 0, 0, 1}},
        {"crossmix, sources at 0 and 1", 0, 0.5f, 1, 0, {0.75f, 0, 0.75f, 1}},
        {"crossmix, negative width swaps", 0, 0, -1, 0, {0, 1, 1, 0}},
        {"crossmix, zero width sums", 0, 0, 0, 0, {0.75f, 0.75f, 0.75f, 0.75f}},
        {"reversed", 2, 0, 0, 0, {0, 0.75f, 0.75f, 0}},
        {"only left source", 3, 0, 0, 0, {0.75f, 0, 0.75f, 0}},
        {"only right source", 4, 0, 0, 0, {0, 0.75f, 0, 0.75f}},
        {"phase inverted", 1, 0, 0, 1, {-0.75f, 0, 0, -0.75f}},
        {"stereo panned hard left, half width", 1, -1, 0.5f, 0, {0.5f, 0.5f, 0, 0}},
        {"type 3.7 truncates to 3", 3.7f, 0, 0, 0, {0.75f, 0, 0.75f, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        pAEPlug plug = make("panWidth", 44100.0f, true);
        plug->SetParam(plug->FindParam("type"), c.type);
        plug->SetParam(plug->FindParam("pan"), c.pan);
        plug->SetParam(plug->FindParam("width"), c.width);
        plug->SetParam(plug->FindParam("phaseinv"), c.phase);
        const cMatrix m = settledMatrix(*plug);
        EXPECT_FLOAT_EQ(m.a, c.expected.a);
        EXPECT_FLOAT_EQ(m.b, c.expected.b);
        EXPECT_FLOAT_EQ(m.c, c.expected.c);
        EXPECT_FLOAT_EQ(m.d, c.expected.d);
    }
}

// After a reset the matrix starts at zero and steps up every second frame.
TEST(PanWidthPlug, GlidesUpFromZeroAfterReset) {
    pAEPlug plug = make("panWidth", 48000.0f, true);
    plug->SetParam(plug->FindParam("type"), 1.0f);  // 0.75 on each channel
    std::vector<float> left(size_t(48000 / kBatch) * kBatch, 1.0f), right = left;
    run(*plug, left, &right);
    // One step of a 20 Hz one-pole glide, about 0.0026 at 48 kHz, so the first frame is already
    // near 0.00196 rather than 0. Some 24000 steps in the second shrink the remaining distance to
    // nothing measurable, hence the final 0.75.
    const float k = 1.0f - std::exp(-6.2831855f * (20.0f / 48000.0f));
    EXPECT_FLOAT_EQ(left[0], 0.75f * k);
    EXPECT_EQ(left[1], left[0]);   // odd frame: no step
    EXPECT_GT(left[2], left[1]);
    for (size_t i = 1; i < left.size(); ++i) ASSERT_GE(left[i], left[i - 1]) << i;
    EXPECT_EQ(right, left);
    EXPECT_FLOAT_EQ(left.back(), 0.75f);
}

TEST(PanWidthPlug, MonoCallLeavesTheBufferAlone) {
    for (float type : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}) {
        pAEPlug plug = make("panWidth", 44100.0f, false);
        // Indices 2, 0 and 3 are type, pan and phase inversion. These settings would visibly
        // change a stereo signal, so exact equality shows that the matrix is not applied to mono.
        plug->SetParam(2, type);
        plug->SetParam(0, 0.3f);
        plug->SetParam(3, 1.0f);
        std::vector<float> audio = noise(50 * kBatch, 7);
        const std::vector<float> in = audio;
        run(*plug, audio);
        EXPECT_EQ(audio, in) << type;
    }
}

TEST(PanWidthPlug, Texts) {
    pAEPlug plug = CreatePlug("panWidth", nullptr);
    const struct { int index; float value; const char* text; } kCases[] = {
        {0, -0.5f, "<50"}, {0, 0.0f, " 0"}, {0, 1.0f, ">100"},  {1, 0.25f, "+25"},
        {1, -1.0f, "-100"}, {2, 0.0f, "CrossMix"}, {2, 1.0f, "Stereo"}, {2, 2.0f, "Reversed"},
        {2, 3.7f, "Only Left Source"}, {2, 4.0f, "Only Right Source"}, {3, 0.5f, "Inverted"}, {3, 0.2f, "Normal"},
    };
    for (const auto& c : kCases) {
        std::string text = "unchanged";
        EXPECT_TRUE(plug->ConvertParamValueToText(c.index, c.value, text));
        EXPECT_EQ(text, c.text) << c.index << " " << c.value;
    }
    std::string text = "unchanged";
    // An unnamed type still reports success but leaves the caller's string as it was, whereas
    // parameter index 4 is refused.
    EXPECT_TRUE(plug->ConvertParamValueToText(2, 7.0f, text));  // no name for type 7
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(plug->ConvertParamValueToText(4, 1.0f, text));
    // Marker values show that an unknown index writes neither limit.
    float lo = 5.0f, hi = 6.0f;
    plug->GetParamRange(4, lo, hi);
    EXPECT_EQ(lo, 5.0f);
    EXPECT_EQ(hi, 6.0f);
}

} // namespace
