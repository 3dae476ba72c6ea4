// Meta specs: the builders, the parser, the 29 scale laws, printing and its format guard.
#include "TraceCapture.h"
#include "LogUtils.h"
#include "Model.h"
#include "ScopedLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using MarzelTest::cTraceCapture;

namespace {

// Starts from a fresh cMetaData, so nothing of an earlier spec can show through; tests of what
// survives a second parse call parseMetaSpec on their own object instead.
Model::cMetaData parse(const std::string& iSpec, bool iReadStrings = true) {
    Model::cMetaData meta;
    Model::parseMetaSpec(iSpec.c_str(), &meta, iReadStrings);
    return meta;
}

// The buffer is filled with '#' so that bytes the formatter leaves unwritten would show in the
// text. iSize is the full buffer size including the terminator, which lets tests force a cut.
std::string print(const Model::cMetaData& iMeta, float iX, int32_t iSize = 256) {
    std::vector<char> buffer(static_cast<size_t>(iSize), '#');
    iMeta.scaleAndFormatValue(buffer.data(), iSize, iX);
    return buffer.data();
}

} // namespace

TEST(ModelMeta, BuildersAndTheirParse) {
    const std::string spec = Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 1.0f, 0.5f, nullptr);
    EXPECT_EQ(spec, "{ 0.500000, 0, 0.000000, 1.000000, 0.500000, \"@format,%f\" }");
    // metaSpecFit3 takes low, middle, high and default, but the text puts the default first and
    // the middle value last, in the curve's place. Type 11 therefore reads its curve as the value
    // at one half, not as a bend.
    EXPECT_EQ(Model::metaSpecFit3(20.0f, 1000.0f, 20000.0f, 0.5f, nullptr),
              "{ 0.500000, 11, 20.000000, 20000.000000, 1000.000000, \"@format,%f\" }");
    EXPECT_EQ(Model::metaSpec(0.0f, Model::kScale_Log, 1.0f, 2.0f, 0.5f, "%.1f Hz"),
              "{ 0.000000, 1, 1.000000, 2.000000, 0.500000, \"@format,%.1f Hz\" }");

    // The flag decides just whether the quoted section is read; the numbers in the braces must
    // come out the same either way.
    for (const bool strings : {true, false}) {
        SCOPED_TRACE(strings);
        const auto meta = parse(spec, strings);
        EXPECT_EQ(meta.fDefaultValue, 0.5f);
        EXPECT_EQ(meta.fScaleData.fScaleType, Model::kScale_Linear);
        EXPECT_EQ(meta.fScaleData.fMin, 0.0f);
        EXPECT_EQ(meta.fScaleData.fMax, 1.0f);
        EXPECT_EQ(meta.fScaleData.fCurve, 0.5f);
        EXPECT_EQ(meta.fFormat != nullptr, strings);
        if (strings) {
            EXPECT_EQ(*meta.fFormat, "%f");
        }
    }
}

TEST(ModelMeta, HeadsAndTypes) {
    // The head's order is default, type, low, high, curve, macro low, macro high. Without the last
    // two, the macro range is 0.25 to 0.75, as the five-number spec shows.
    const auto seven = parse("{ 0.1, 12, 2, 8, 0.3, 0.2, 0.6 }");
    EXPECT_FLOAT_EQ(seven.fScaleData.fMacroMin, 0.2f);
    EXPECT_FLOAT_EQ(seven.fScaleData.fMacroMax, 0.6f);
    const auto five = parse("{ 0.1, 12, 2, 8, 0.3 }");
    EXPECT_EQ(five.fScaleData.fMacroMin, 0.25f);
    EXPECT_EQ(five.fScaleData.fMacroMax, 0.75f);
    EXPECT_FLOAT_EQ(five.fScaleData.fCurve, 0.3f);

    // A type that is fractional, negative, above 28 or absent switches scaling off, and scale then
    // returns x itself. The default still counts if it could be read. "{0.5, 1}" yields default 0
    // because no blank follows the brace, so it is not taken as a head.
    const struct {
        const char* spec;
        float def;
    } kDisabled[] = {
        {"{ 0.5, 2.5, 2, 8 }", 0.5f}, {"{ 0.5, -1, 2, 8 }", 0.5f}, {"{ 0.5, 29, 2, 8 }", 0.5f},
        {"{ 0.75 }", 0.75f},          {"no head at all", 0.0f},    {"{0.5, 1}", 0.0f},
    };
    for (const auto& c : kDisabled) {
        SCOPED_TRACE(c.spec);
        const auto meta = parse(c.spec);
        EXPECT_EQ(meta.fScaleData.fScaleType, Model::kScale_Disabled);
        EXPECT_FLOAT_EQ(meta.fDefaultValue, c.def);
        EXPECT_EQ(meta.fScaleData.scale(0.3f), 0.3f);
    }
    // A disabled type keeps the range of what was parsed before.
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0, 0, 3, 9 }", &meta, false);
    Model::parseMetaSpec("{ 0, 2.5 }", &meta, false);
    EXPECT_EQ(meta.fScaleData.fMin, 3.0f);
    EXPECT_EQ(meta.fScaleData.fMax, 9.0f);
}

// Some entries can be checked by hand. Type 1 at one half is 2 * (8 / 2)^0.5 = 4. Type 11 passes
// through the curve value 0.3 there, even though it lies outside 2 to 8. Type 12 first maps x into
// the macro range: 0.5 becomes 0.4, and 2 + 6 * 0.4 = 4.4.
TEST(ModelMeta, AllLawsAtZeroHalfAndOne) {
    // Oracle: the laws evaluated independently in double precision with lo 2, hi 8, curve 0.3,
    // macro range 0.2 to 0.6.
    const struct {
        int type;
        double y[3];
    } kLaws[] = {
        {0, {2, 5, 8}},
        {1, {2, 4, 8}},
        {2, {0, 2, 8}},
        {3, {2, 4.5, 8}},
        {4, {2, 4.33043236, 8}},
        {5, {2, 3.8, 8}},
        {6, {1.54971186, 4, 9.08823412}},
        {7, {2, 2.91304348, 8}},
        {8, {0, 0.211348903, 1}},
        {9, {0, 0.281838293, 3.16227766}},
        {10, {0, 1, 3.16227766}},
        {11, {2, 0.3, 8}},
        {12, {3.2, 4.4, 5.6}},
        {13, {2.63901582, 3.48220225, 4.59479342}},
        {14, {0.527803164, 1.3928809, 2.75687605}},
        {15, {2.88, 3.92, 5.12}},
        {16, {2.79093369, 3.76694356, 4.94748658}},
        {17, {2.58064516, 3.33333333, 4.34782609}},
        {18, {2.63901582, 3.48220225, 4.59479342}},
        {19, {2.13166144, 2.55813953, 3.39483395}},
        {20, {0.0630957339, 0.149623565, 0.292864455}},
        {21, {0.0501187234, 0.167880402, 0.464158883}},
        {22, {0.380189396, 0.767361489, 1.27839972}},
        {23, {1.64948454, 0.964467005, -0.970873786}},
        {24, {0, 0.5, 1}},
        {25, {-1, 0, 1}},
        {26, {0, 0.5, 1}},
        {27, {-1, 0, 1}},
        {28, {0, 0.5, 1}},
    };
    for (const auto& law : kLaws) {
        // Strings are not read, so type 28 has no options here and gives x back, which is what its
        // row expects.
        const auto meta = parse("{ 0.5, " + std::to_string(law.type) + ", 2, 8, 0.3, 0.2, 0.6 }", false);
        // Without this stop, a type the parser refused would be scaled as disabled and fail with
        // misleading numbers.
        ASSERT_EQ(meta.fScaleData.fScaleType, law.type);
        const float xs[3] = {0.0f, 0.5f, 1.0f};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("type " + std::to_string(law.type) + " x " + std::to_string(xs[i]));
            // The tolerance is absolute near 0 and grows with the expected value: 1e-5 for 0, 9e-5
            // for 8.
            EXPECT_NEAR(meta.fScaleData.scale(xs[i]), law.y[i], 1e-5 * (1.0 + std::fabs(law.y[i])));
        }
    }
}

TEST(ModelMeta, SamplePointsOfTheLaws) {
    const auto fit3 = parse(Model::metaSpecFit3(20.0f, 1000.0f, 20000.0f, 0.5f, nullptr));
    EXPECT_NEAR(fit3.fScaleData.scale(0.0f), 20.0f, 1e-3);
    EXPECT_NEAR(fit3.fScaleData.scale(0.5f), 1000.0f, 0.05);
    EXPECT_NEAR(fit3.fScaleData.scale(1.0f), 20000.0f, 0.5);

    const auto log = parse("{ 0, 1, 20, 20000 }");
    EXPECT_NEAR(log.fScaleData.scale(0.0f), 20.0f, 1e-3);
    // Halfway on a logarithmic scale is the geometric mean: the square root of 20 * 20000 is
    // 632.456.
    EXPECT_NEAR(log.fScaleData.scale(0.5f), 632.456f, 0.05);
    EXPECT_NEAR(log.fScaleData.scale(1.0f), 20000.0f, 0.5);

    const auto cut = parse("{ 0, 6, 20, 20000 }");
    // This law changes its formula at 0.04 and 0.96. The nearest floats on both sides of each edge
    // must give almost the same value, or a control would jump there.
    for (const float edge : {0.04f, 0.96f}) {
        const float below = cut.fScaleData.scale(std::nextafter(edge, 0.0f));
        const float above = cut.fScaleData.scale(std::nextafter(edge, 1.0f));
        EXPECT_NEAR(below, above, 1e-3 * above) << edge;
    }
    // The ends lie outside the stated range on purpose: with 20 to 20000 they are about 5.61 and
    // 37760, from the exponents -0.184 and 1.092 in place of 0 and 1.
    EXPECT_NEAR(cut.fScaleData.scale(0.0f), 20.0 * std::pow(1000.0, -0.184), 1e-3);
    EXPECT_NEAR(cut.fScaleData.scale(1.0f), 20.0 * std::pow(1000.0, 1.092), 2.0);

    const auto level = parse("{ 0, 8 }");
    // Near the bottom the three gain laws drop to exactly 0, not merely to a small gain, hence
    // EXPECT_EQ. For types 9 and 10 that zero is what prints as "-oo dB".
    EXPECT_EQ(level.fScaleData.scale(0.0199f), 0.0f);
    EXPECT_NEAR(level.fScaleData.scale(1.0f), 1.0f, 1e-6);
    const auto slider = parse("{ 0, 9 }");
    EXPECT_EQ(slider.fScaleData.scale(0.0099f), 0.0f);
    EXPECT_NEAR(slider.fScaleData.scale(0.758f), 1.0f, 1e-3);
    EXPECT_NEAR(slider.fScaleData.scale(1.0f), 3.16228f, 1e-4);
    const auto knob = parse("{ 0, 10 }");
    EXPECT_EQ(knob.fScaleData.scale(0.0049f), 0.0f);
    EXPECT_NEAR(knob.fScaleData.scale(1.0f), 3.16228f, 1e-4);
    // NaN must come out as silence, since it fails every ordered comparison and could otherwise
    // slip past a range check.
    EXPECT_EQ(knob.fScaleData.scale(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(ModelMeta, OptionsAndTheirInverse) {
    const auto meta = parse("{ 0, 28, 0, 1, 0.5, \"Off,0\nHalf,0.5\r\nOn,1\" }");
    ASSERT_TRUE(meta.fScaleData.fOptions);
    ASSERT_EQ(meta.fScaleData.fOptions->size(), 3u);
    // The cases fit rounding x * (count - 1) to the nearest index: 0.2 gives 0.4 and the first
    // option, 0.3 gives 0.6 and the second. An x outside 0 to 1 takes the nearest end, and NaN the
    // first option.
    const struct {
        float x;
        float value;
        const char* text;
    } kCases[] = {{0.2f, 0.0f, "Off"}, {0.3f, 0.5f, "Half"}, {1.7f, 1.0f, "On"}, {-3.0f, 0.0f, "Off"},
                  {std::numeric_limits<float>::quiet_NaN(), 0.0f, "Off"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(meta.fScaleData.scale(c.x), c.value);
        EXPECT_EQ(print(meta, c.x), c.text);
    }
    ASSERT_TRUE(meta.fScaleData.fScaleR);
    // The inverse goes from an option's value to its position in 0 to 1; "Half" is index 1 of 0 to
    // 2, so 0.5. A value that no option has gives 0 and a trace message.
    EXPECT_EQ(meta.fScaleData.fScaleR(0.5f, &meta.fScaleData), 0.5f);
    {
        cTraceCapture trace;
        EXPECT_EQ(meta.fScaleData.fScaleR(0.7f, &meta.fScaleData), 0.0f);
        EXPECT_TRUE(trace.saw("MSOR not found!"));
    }
    const auto one = parse("{ 0, 28, 0, 1, 0.5, \"Only,0.5\" }");
    // With one option there is no span to divide by, so the position is 0.
    EXPECT_EQ(one.fScaleData.fScaleR(0.5f, &one.fScaleData), 0.0f);
    EXPECT_EQ(one.fScaleData.scale(0.9f), 0.9f);  // fewer than 2 options: x unchanged
    EXPECT_EQ(print(one, 0.9f), "Only");
}

// The engine's blocks build their specs with these and read them back: a host's decimal-comma
// locale must not give "{ 0,500000, 11, ..." (read as default 0, range 0 to 1). Readouts printed
// from the meta spec still follow the host's locale.
TEST(ModelMeta, BuildersWriteTheSameTextUnderADecimalCommaLocale) {
    const struct {
        float value, min, max, curve;
        const char* format;
        const char* text;
    } kCases[] = {
        {0.5f, 0.0f, 22050.0f, 2000.0f, nullptr, "{ 0.500000, 11, 0.000000, 22050.000000, 2000.000000, \"@format,%f\" }"},
        {-0.25f, -78.0f, -12.0f, -45.0f, "%.1f dB", "{ -0.250000, 11, -78.000000, -12.000000, -45.000000, \"@format,%.1f dB\" }"},
        {0.015f, 0.0f, 2000.0f, 1.0f, nullptr, "{ 0.015000, 11, 0.000000, 2000.000000, 1.000000, \"@format,%f\" }"},
    };
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    // If the system lacks such a locale the test fails here; going on would prove nothing, as the
    // dot would be written anyway.
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Both builders must give the same text although their argument orders differ:
        // metaSpecFit3 takes the middle value second and the default fourth.
        EXPECT_EQ(Model::metaSpec(c.value, Model::kScale_Fit3, c.min, c.max, c.curve, c.format), c.text);
        EXPECT_EQ(Model::metaSpecFit3(c.min, c.curve, c.max, c.value, c.format), c.text);
        const auto meta = parse(c.text);
        EXPECT_FLOAT_EQ(meta.fDefaultValue, c.value);  // read in single precision
        EXPECT_EQ(meta.fScaleData.fMin, c.min);
        EXPECT_EQ(meta.fScaleData.fMax, c.max);
    }
    const auto readout = parse(Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 1.0f, 0.5f, "%.2f"));
    // The comma also shows that the locale was really in force during the checks above.
    EXPECT_EQ(print(readout, 0.5f), "0,50") << "readouts follow the user's locale";
}

// Option values come from scripts, written with a dot: a host's decimal-comma locale must
// not turn "0.5" into 0.
TEST(ModelMeta, OptionValuesAreReadTheSameUnderADecimalCommaLocale) {
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    // The values also cover a blank after the comma and an exponent, 7.5e-1 being 0.75.
    const auto meta = parse("{ 0.25, 28, 0, 1, 0.5, \"Off,0\nHalf, 0.5\nMost,7.5e-1\" }");
    ASSERT_TRUE(meta.fScaleData.fOptions);
    ASSERT_EQ(meta.fScaleData.fOptions->size(), 3u);
    EXPECT_EQ(meta.fDefaultValue, 0.25f);
    EXPECT_EQ((*meta.fScaleData.fOptions)[1].second, 0.5f);
    EXPECT_EQ((*meta.fScaleData.fOptions)[2].second, 0.75f);
    EXPECT_EQ(meta.fScaleData.scale(0.5f), 0.5f);
}

TEST(ModelMeta, PrintingWithoutFormat) {
    // Types 9 and 10 hold a gain that prints in decibels: 3.16228 is 20 * log10(3.16228) = 10.00
    // dB, and 1 is 0.00 dB. The linear type prints its value as it is, so 0.5 is "0.50 dB" and not
    // -6.02. With a format of its own, a gain of 0 prints as 0.0 instead of "-oo".
    const struct {
        const char* spec;
        float x;
        const char* text;
    } kCases[] = {
        {"{ 0, 9 }", 0.004f, "-oo dB"},   {"{ 0, 10 }", 0.004f, "-oo dB"},
        {"{ 0, 9 }", 1.0f, "10.00 dB"},   {"{ 0, 10 }", 0.5f, "0.00 dB"},
        {"{ 0, 0, 0, 1 }", 0.5f, "0.50 dB"},
        {"{ 0, 10, 0, 1, 0.5, \"@format,%0.1f\" }", 1.0f, "10.0"},
        {"{ 0, 10, 0, 1, 0.5, \"@format,%0.1f\" }", 0.001f, "0.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(print(parse(c.spec), c.x), c.text);
    }
}

TEST(ModelMeta, FormatGuard) {
    // A format may hold one plain number conversion of modest width and precision; the refused
    // ones print 0.5 as "%g" does. "%s", "%n" or "%*d" would make printf take the argument for
    // something it is not. Integer conversions cut 2.7 to 2 and hold 1e30 at the largest 32-bit
    // int.
    const struct {
        const char* format;
        float max;
        float x;
        const char* text;
    } kCases[] = {
        {"%s", 1, 0.5f, "0.5"},           {"%n", 1, 0.5f, "0.5"},
        {"%p", 1, 0.5f, "0.5"},           {"%*d", 1, 0.5f, "0.5"},
        {"%ls", 1, 0.5f, "0.5"},          {"%d %d", 1, 0.5f, "0.5"},
        {"%.1000f", 1, 0.5f, "0.5"},      {"%100f", 1, 0.5f, "0.5"},
        {"trailing %", 1, 0.5f, "0.5"},   {"no conversion", 1, 0.5f, "0.5"},
        {"50%% wet %.1f", 100, 0.5f, "50% wet 50.0"},
        {"%d", 10, 0.27f, "2"},           {"%+05.1f", 10, 0.5f, "+05.0"},
        {"%x", 300, 1.0f, "12c"},         {"%d", 1e30f, 1.0f, "2147483647"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.format);
        // std::to_string writes digits without an exponent, so 1e30f appears in the spec as a long
        // whole number.
        const std::string spec = "{ 0, 0, 0, " + std::to_string(c.max) + ", 0.5, \"@format," + c.format + "\" }";
        EXPECT_EQ(print(parse(spec), c.x), c.text);
    }
    // Option names print as they stand; "%%" still gives one "%".
    const auto options = parse("{ 0, 28, 0, 1, 0.5, \"100%,0\n%s,0.5\n50%% dry,1\" }");
    EXPECT_EQ(print(options, 0.0f), "100%");
    EXPECT_EQ(print(options, 0.5f), "%s");
    EXPECT_EQ(print(options, 1.0f), "50% dry");
    // A short buffer is cut and terminated.
    EXPECT_EQ(print(options, 1.0f, 4), "50%");
    // Without a format the full text would be "1000.00 dB"; four bytes hold three characters and
    // the terminator.
    EXPECT_EQ(print(parse("{ 0, 0, 0, 1000 }"), 1.0f, 4), "100");
}

TEST(ModelMeta, NumberReader) {
    const struct {
        const char* text;
        float value;
        int32_t advance;
    } kCases[] = {
        {"1.5e2,", 150.0f, 5}, {"-0.25", -0.25f, 5}, {".5", 0.5f, 2},   {"7.", 7.0f, 2},
        {"2e", 2.0f, 2},       {"3e+1x", 30.0f, 4},  {"abc", 0.0f, 0},  {"-", -0.0f, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Starting at 10 shows that the reader adds the consumed length to the caller's position
        // and does not overwrite it. "2e" consumes the "e" though no digits follow, while "abc"
        // consumes nothing.
        int32_t advance = 10;
        EXPECT_FLOAT_EQ(Model::stport_atof(c.text, &advance), c.value);
        EXPECT_EQ(advance, 10 + c.advance);
    }
    // Huge exponents end at once: inf or 0, with every digit consumed.
    int32_t advance = 0;
    // The exponent does not fit a 32-bit int, so it must neither wrap around nor be worked off one
    // power at a time. The advance of 12 is the whole text.
    EXPECT_TRUE(std::isinf(Model::stport_atof("1e9999999999", &advance)));
    EXPECT_EQ(advance, 12);
    advance = 0;
    EXPECT_EQ(Model::stport_atof("1e-999999999", &advance), 0.0f);
    EXPECT_EQ(advance, 12);
    EXPECT_EQ(Model::stport_atof("1", nullptr), 1.0f);
}

TEST(ModelMeta, SectionDetails) {
    // An escaped quote is a quote of the CSV text, so it can quote a cell.
    const auto quoted = parse("{ 0, 28, 0, 1, 0.5, \"\\\"a,b\\\",1\nc,2\" }");
    ASSERT_TRUE(quoted.fScaleData.fOptions);
    ASSERT_EQ(quoted.fScaleData.fOptions->size(), 2u);
    EXPECT_EQ((*quoted.fScaleData.fOptions)[0].first, "a,b");
    EXPECT_EQ((*quoted.fScaleData.fOptions)[0].second, 1.0f);
    EXPECT_EQ((*quoted.fScaleData.fOptions)[1].first, "c");

    // A section can stand without a head, which leaves the type disabled. Lines starting with "@"
    // set the default text and the format and are not counted as options, so "A" is the single
    // one.
    const auto full = parse("\"@def,hello\n@format,%.3f\nA,1\"");
    ASSERT_TRUE(full.fDefaultText && full.fFormat);
    EXPECT_EQ(*full.fDefaultText, "hello");
    EXPECT_EQ(*full.fFormat, "%.3f");
    EXPECT_EQ(full.fScaleData.fOptions->size(), 1u);
    EXPECT_EQ(full.fScaleData.fScaleType, Model::kScale_Disabled);

    // A later spec without a section keeps the earlier format; a bad format becomes "%g".
    Model::cMetaData meta;
    // The same object is parsed three times, and the order matters: the second spec must leave
    // "%.2f" alone before the third replaces it.
    Model::parseMetaSpec("{ 0, 0, 0, 1, 0.5, \"@format,%.2f\" }", &meta, true);
    Model::parseMetaSpec("{ 0.3, 0 }", &meta, true);
    ASSERT_TRUE(meta.fFormat);
    EXPECT_EQ(*meta.fFormat, "%.2f");
    Model::parseMetaSpec("{ 0.3, 0, 0, 1, 0.5, \"@format,%s%s\" }", &meta, true);
    EXPECT_EQ(*meta.fFormat, "%g");
    // An unterminated section runs to the end; a backslash at the very end stays.
    const auto open = parse("\"x,1\ny,2\\");
    ASSERT_TRUE(open.fScaleData.fOptions);
    EXPECT_EQ((*open.fScaleData.fOptions)[1].first, "y");
    EXPECT_EQ((*open.fScaleData.fOptions)[1].second, 2.0f);
}
