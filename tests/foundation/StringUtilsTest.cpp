// String utilities: number and name conversions, hashes, compares, edits and splits.
#include "StringUtils.h"

#include "ScopedLocale.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

TEST(StringUtils, HexVersionAndDecimalTexts) {
    // The count picks the lowest digits: 0x1A2B with 2 gives "2b". Beyond the 8 digits of a 32-bit
    // value they come round again, so 16 gives the same eight twice, and a count of 0 or less
    // gives an empty text.
    const struct { uint32_t value; int32_t digits; const char* text; } kHex[] = {
        {0x1A2B, 4, "1a2b"}, {0x1A2B, 2, "2b"}, {0x1A2B, 0, ""}, {0x1A2B, -3, ""},
        {0x1A2B, 16, "00001a2b00001a2b"}, {0xDEADBEEF, 8, "deadbeef"}, {0xDEADBEEF, 1, "f"},
    };
    for (const auto& c : kHex) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(ConvertIntToHexString(c.value, c.digits), c.text);
    }
    // 65541 is 0x00010005: the parts are the third, second and lowest byte, here 1, 0 and 5.
    EXPECT_EQ(ConvertVersionToString(65541), "1.0.5");
    EXPECT_EQ(ConvertVersionToString(0x00090807), "9.8.7");
    // Written as a difference because 2147483648 does not fit an int. The value is an edge case:
    // its magnitude has no positive int32_t.
    EXPECT_EQ(ConvertIntToDecimalString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(ConvertIntToDecimalString(42), "42");

    // The texts are those of %g: six significant digits, and an exponent from 1e6 on, so 100000
    // stays plain while 1e6 becomes "1e+06".
    const struct { double value; const char* text; } kDoubles[] = {
        {0.5, "0.5"}, {100000, "100000"}, {1e6, "1e+06"}, {1.0 / 3.0, "0.333333"}, {-2.5e-7, "-2.5e-07"}, {0, "0"},
    };
    for (const auto& c : kDoubles) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%g", c.value);
        EXPECT_EQ(ConvertDoubleToString(c.value), c.text);
        EXPECT_EQ(ConvertDoubleToString(c.value), expected);
    }
}

TEST(StringUtils, DecimalAndDoubleConversionNeedTheWholeText) {
    // A false result still delivers the leading number: "42x" gives false and 42. Blanks may stand
    // before the number but not after it, and "0x10" is a decimal 0 with text left over.
    const struct { const char* text; bool ok; int32_t value; } kInts[] = {
        {"42", true, 42}, {"42x", false, 42}, {"", false, 0}, {" 12", true, 12}, {"12 ", false, 12},
        {"-7", true, -7}, {"+7", true, 7}, {"-", false, 0}, {"0x10", false, 0},
        {"4294967297", true, 1},  // the 64-bit value truncated to its low 32 bits
    };
    for (const auto& c : kInts) {
        SCOPED_TRACE(c.text);
        // No row expects -99, so a call that leaves the value unwritten fails, also where the
        // result is false.
        int32_t value = -99;
        EXPECT_EQ(ConvertDecimalStringToInt(c.text, value), c.ok);
        EXPECT_EQ(value, c.value);
    }
    const struct { const char* text; bool ok; double value; } kDoubles[] = {
        {"1.5", true, 1.5}, {" -2e3", true, -2000}, {"1.5 ", false, 1.5}, {"", false, 0}, {"x", false, 0},
    };
    for (const auto& c : kDoubles) {
        SCOPED_TRACE(c.text);
        double value = -99;
        EXPECT_EQ(ConvertStringToDouble(c.text, value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

// Typed numbers take a dot always and the locale's decimal separator as well.
TEST(StringUtils, TypedNumbersTakeTheLocalesDecimalSeparatorAndADot) {
    // What was read: the value and how much of the text it took; a length of 0 is no number.
    struct cRead {
        double value;
        size_t length;
    };
    // The same text can be read to different lengths: "-6,50 dB" is -6 from 2 characters with a
    // dot alone, and -6.5 from 5 with the comma allowed. One separator is taken at most, so
    // "1,000.5" ends after "1,000". A leading plus or blank is no number here, unlike in the
    // functions above.
    const struct {
        const char* text;
        cRead inC, inGerman;
    } kCases[] = {
        {"6.5 dB", {6.5, 3}, {6.5, 3}},       {"-6,50 dB", {-6.0, 2}, {-6.5, 5}}, {",5", {0, 0}, {0.5, 2}},
        {"2,5e1x", {2.0, 1}, {25.0, 5}},      {"7,", {7.0, 1}, {7.0, 2}},         {"1.000,5", {1.0, 5}, {1.0, 5}},
        {"1,000.5", {1.0, 1}, {1.0, 5}},      {"-,5", {0, 0}, {-0.5, 3}},         {"", {0, 0}, {0, 0}},
        {",", {0, 0}, {0, 0}},                {"+1", {0, 0}, {0, 0}},             {" 1", {0, 0}, {0, 0}},
        {"1e999 dB", {HUGE_VAL, 5}, {HUGE_VAL, 5}}, {"-1,5e-999", {-1.0, 2}, {0.0, 9}},
    };
    // One table serves both passes; the flag chooses the column and has to match the locale in
    // force at the call.
    const auto expectCases = [&](bool iGerman) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.text);
            const cRead& expected = iGerman ? c.inGerman : c.inC;
            double value = -99.0;
            size_t length = 0;
            ASSERT_EQ(ReadTypedNumber(c.text, value, length), expected.length > 0);
            // Without a number the contents of value and length are left unchecked, so callers
            // should go by the result.
            if (expected.length > 0) {
                EXPECT_EQ(value, expected.value);
                EXPECT_EQ(length, expected.length);
            }
        }
    };
    // Has to come before the locale is set below, since it expects the comma to end the number.
    expectCases(false);
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    // Without a locale that really uses a comma, the second pass would compare its column under
    // the wrong rules.
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    expectCases(true);
}

// Numbers from scripts and files are read as atof reads them in the "C" locale, whatever
// locale the process has set.
TEST(StringUtils, LeadingNumbersIgnoreTheLocale) {
    const struct { const char* text; double value; bool number; } kCases[] = {
        {" -0.25x", -0.25, true}, {"+1.5e1", 15.0, true}, {"0,5", 0.0, true}, {"none", 0.0, false}, {"", 0.0, false},
    };
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    // Proves that the comma locale is in force: atof stops at the dot. Without this the table
    // could pass for lack of any locale change.
    EXPECT_EQ(std::atof("0.5"), 0.0);  // the C library's own reading here
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // A text without a number reads as 0 here, just as "0,5" does; ReadLeadingNumber tells the
        // two apart by its result.
        EXPECT_EQ(ConvertLeadingTextToDouble(c.text), c.value);
        double read = -7.0;  // stays when there is no number
        EXPECT_EQ(ReadLeadingNumber(c.text, read), c.number);
        EXPECT_EQ(read, c.number ? c.value : -7.0);
    }
}

TEST(StringUtils, HashIsStable) {
    // The hash names cached resources: these values must never change.
    const struct { std::wstring text; uint32_t hash; } kCases[] = {
        {L"", 0u},
        {L"Z", 90u},
        {L"abc", 136518u},  // (97 * 37 + 98) * 37 + 99
        {std::wstring(15, L'x'), 3413818728u},
        // 16 units: step 2, units a c e g i k m o, h = h * 39 + unit.
        {L"abcdefghijklmnop", 2534668456u},
        // 17 units: step 2, also the 17th unit (q).
        {L"abcdefghijklmnopq", 67822089u},
        // 24 units: step 3, units a d g j m p s v.
        {L"abcdefghijklmnopqrstuvwx", 1946078764u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(CalculateHash(c.text), c.hash);
    }
    // The 16-unit case worked out step by step.
    uint32_t h = 0;
    // Unsigned on purpose: the sum wraps at 32 bits, where a signed overflow would be undefined.
    // The first two steps give 97, then 97 * 39 + 99 = 3882.
    for (wchar_t unit : std::wstring(L"acegikmo")) h = h * 39u + static_cast<uint32_t>(unit);
    EXPECT_EQ(h, 2534668456u);
}

TEST(StringUtils, WideByteAndIntStrings) {
    const std::string bytes("A\x80\xFF", 3);
    // Bytes widen with their sign: 0x80 becomes -128, not 128.
    EXPECT_EQ(ConvertToWideString(bytes), (std::wstring{L'A', wchar_t(-128), wchar_t(-1)}));
    // The way back keeps the low 8 bits, so 0x1234 comes out as 0x34 and -128 as 0x80 again.
    EXPECT_EQ(ConvertToByteString(std::wstring{L'A', wchar_t(-128), wchar_t(0x1234)}), std::string("A\x80\x34", 3));

    // The zero ends the array; values outside Unicode, such as -5, pass unchanged.
    const int32_t units[] = {0x41, 0x10FFFF, -5, 0};
    EXPECT_EQ(ConvertToWideString(units), (std::wstring{L'A', wchar_t(0x10FFFF), wchar_t(-5)}));

    const std::wstring longText(600, L'q');
    // The filler 77 shows how far a call writes. A limit of 511 means 511 units and then a zero at
    // index 511, so the target needs one entry more than the limit.
    std::vector<int32_t> out(600, 77);
    ConvertToIntString(longText, 511, out.data());
    EXPECT_EQ(out[510], L'q');
    EXPECT_EQ(out[511], 0);
    EXPECT_EQ(out[512], 77);

    std::vector<int32_t> untouched(4, 77);
    // A negative limit writes nothing at all, not even the closing zero.
    ConvertToIntString(longText, -1, untouched.data());
    ConvertToIntString(std::string("ab"), -1, untouched.data());
    EXPECT_EQ(untouched, std::vector<int32_t>(4, 77));

    std::vector<int32_t> shortOut(8, 77);
    // The text ends before the limit: the zero follows its last unit, and the rest of the target
    // is not padded.
    ConvertToIntString(std::string("a\xFF"), 5, shortOut.data());
    EXPECT_EQ(shortOut[0], 'a');
    EXPECT_EQ(shortOut[1], -1);
    EXPECT_EQ(shortOut[2], 0);
    EXPECT_EQ(shortOut[3], 77);
}

TEST(StringUtils, NoCaseCompares) {
    // The '[' row settles the direction of the folding: it lies between 'Z' and 'a', so folding to
    // upper case would turn the 'a' into 65 and reverse the sign.
    const struct { const char* left; const char* right; int sign; } kBytes[] = {
        {"ABC", "abd", -1}, {"abc", "ABC", 0}, {"abc", "ab", 1}, {"", "", 0}, {"[", "a", -1},  // '[' (91) < 'a' (97)
        {"\xE0", "a", -1},  // bytes are signed
    };
    for (const auto& c : kBytes) {
        SCOPED_TRACE(c.left);
        const int32_t result = CompareByteStringsNoCase(c.left, c.right);
        // Reduces the result to -1, 0 or 1, since its size is not fixed by the table.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(CompareByteStringsNoCase(std::string(c.left), std::string(c.right)), result);
    }
    // The result is the difference of the first folded characters that differ, not a mere sign.
    EXPECT_EQ(CompareByteStringsNoCase("ABC", "abd"), 'c' - 'd');

    // 0x100 and 0x101 are the two cases of one letter; a result of -1 instead of 0 shows that
    // folding stops below them.
    const struct { std::wstring left; std::wstring right; int sign; } kWide[] = {
        {L"ABC", L"abd", -1}, {L"abc", L"ABC", 0}, {L"ab", L"abc", -1},
        {std::wstring(1, wchar_t(0x100)), std::wstring(1, wchar_t(0x101)), -1},  // above 255: unfolded
        {std::wstring(1, wchar_t(-3)), L"a", -1},
    };
    for (const auto& c : kWide) {
        const int32_t result = CompareWideStringsNoCase(c.left, c.right);
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(CompareWideStringsNoCase(c.left.c_str(), c.right.c_str()), result);
    }
}

TEST(StringUtils, EditsSplitsAndTrims) {
    std::string grow = "aaa";
    // The replacement holds the text searched for. Three pieces become six because inserted text
    // is not searched again; otherwise this would not end.
    findandreplace(grow, "a", "aa");
    EXPECT_EQ(grow, "aaaaaa");
    std::string same = "abc";
    findandreplace(same, "", "x");
    EXPECT_EQ(same, "abc");
    EXPECT_EQ(FindAndReplace("a-b-c", "-", "--"), "a--b--c");
    EXPECT_EQ(FindAndReplace("abcabc", "bc", ""), "aa");

    // A blank and a plus are escaped; a percent sign passes through as it is, as the next case
    // shows.
    EXPECT_EQ(EscapeURL("a b+c"), "a%20b%2Bc");
    EXPECT_EQ(EscapeURL("100% +"), "100%%20%2B");

    // The number of pieces is the number of separators plus one, empty pieces included: "a||b|"
    // has three separators and gives four. An empty separator leaves the text whole.
    const struct { const char* text; const char* separator; std::vector<std::string> pieces; } kSplits[] = {
        {"a||b|", "|", {"a", "", "b", ""}},
        {"|a", "|", {"", "a"}},
        {"abc", "|", {"abc"}},
        {"", "|", {""}},
        {"a|b", "", {"a|b"}},
        {"a::b::", "::", {"a", "b", ""}},
    };
    for (const auto& c : kSplits) {
        SCOPED_TRACE(c.text);
        // Filled beforehand to show that the pieces are appended and the vector is not cleared.
        std::vector<std::string> pieces{"kept"};
        splitString(pieces, c.text, c.separator);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected);
    }

    // Blanks alone are trimmed at both ends; tabs stay, and so do blanks inside the text.
    const struct { const char* text; const char* trimmed; } kTrims[] = {
        {"  ab  ", "ab"}, {"   ", ""}, {"", ""}, {"\tab\t", "\tab\t"}, {" a b ", "a b"}, {"ab", "ab"},
    };
    for (const auto& c : kTrims) {
        // Guard bytes on both sides: nothing outside the text is read or written.
        std::vector<char> buffer(std::strlen(c.text) + 3, '#');
        // Copied with its closing zero to index 1. The length plus 3 leaves room for that zero and
        // one '#' on either side.
        std::memcpy(buffer.data() + 1, c.text, std::strlen(c.text) + 1);
        str_trim_whitespace(buffer.data() + 1);
        EXPECT_STREQ(buffer.data() + 1, c.trimmed);
        EXPECT_EQ(buffer.front(), '#');
        EXPECT_EQ(buffer.back(), '#');
    }

    // Letters outside ASCII keep their bytes: 0xC4 stays while the Z behind it is lowered.
    EXPECT_EQ(sToLower("AbC-\xC4Z"), "abc-\xC4z");
}

TEST(StringUtils, LineAndDelimiterReaders) {
    // CR LF counts as one line end, but after LF a CR is left for the next line: "ab\n\rcd" stops
    // at 3. Without a line end the result is the closing zero.
    const struct { const char* text; size_t after; } kLines[] = {
        {"ab\r\ncd", 4}, {"ab\n\rcd", 3}, {"ab\rcd", 3}, {"ab", 2}, {"", 0}, {"\n", 1},
    };
    for (const auto& c : kLines) {
        SCOPED_TRACE(c.text);
        // Compares addresses, not text: both sides are plain pointers into the same literal.
        EXPECT_EQ(EatUntilNextLine(c.text), c.text + c.after);
    }
    const char* text = "ab\tcd";
    std::string cell;
    // The result points at the delimiter, not behind it, so the caller steps over it, as the
    // second read does with text + 3. The cell is replaced by each read.
    EXPECT_EQ(ReadString(text, cell, "\t\r\n"), text + 2);
    EXPECT_EQ(cell, "ab");
    EXPECT_EQ(ReadString(text + 3, cell, "\t\r\n"), text + 5);
    EXPECT_EQ(cell, "cd");

    EXPECT_EQ(fromJuceS(juce::String(juce::CharPointer_UTF8("gr\xC3\xBC\xC3\x9F"))), "gr\xC3\xBC\xC3\x9F");
}
