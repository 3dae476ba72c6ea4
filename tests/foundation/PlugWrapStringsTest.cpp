// UTF-8 and wide text: round trips, agreement with JUCE on well-formed text, and one
// U+FFFD per malformed sequence with the rest of the text intact.
#include "PlugWrapStrings.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>

namespace {

// The reference decoder for the comparisons below. Stepping the character pointer moves by code
// points, not bytes, and a wchar_t of 32 bits, as on Linux, holds each code point in one unit.
std::wstring decodeWithJuce(const std::string& iText) {
    const juce::String text = juce::String::fromUTF8(iText.c_str(), static_cast<int>(iText.size()));
    std::wstring result;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p) result.push_back(static_cast<wchar_t>(*p));
    return result;
}

} // namespace

TEST(Utf8, EveryScalarValueRoundTrips) {
    // All code points in chunks, so that a failure names its range.
    for (uint32_t start = 1; start <= 0x10FFFF; start += 0x1000) {
        std::wstring wide;
        // Starts at 1 because the UTF-8 text is handed on by c_str(), where a zero would end it.
        // The last chunk starts at 0x10F001 and would run to 0x110000, so the second condition
        // stops it at 0x10FFFF.
        for (uint32_t code = start; code < start + 0x1000 && code <= 0x10FFFF; ++code) {
            // Surrogates are no scalar values; they encode as U+FFFD and could not come back
            // unchanged.
            if (code >= 0xD800 && code <= 0xDFFF) continue;
            wide.push_back(static_cast<wchar_t>(code));
        }
        const std::string utf8 = ConvertToUTF8(wide);
        ASSERT_EQ(ConvertToWideStringFromUTF8(utf8.c_str()), wide) << std::hex << start;
        // Compares the bytes with JUCE's as well, since an encoder and a decoder with the same
        // error would still agree with each other. The cast needs a 32-bit wchar_t.
        ASSERT_EQ(utf8, juce::String(juce::CharPointer_UTF32(reinterpret_cast<const juce::juce_wchar*>(wide.c_str())))
                            .toStdString())
            << std::hex << start;
    }
}

TEST(Utf8, WellFormedTextDecodesAsJuceDoes) {
    // The last three are edges: U+FFFF is the highest code point in three bytes, U+10FFFF the
    // highest of all, and U+0080 the lowest in two bytes.
    const char* kTexts[] = {"plain", "gr\xC3\xBC\xC3\x9F", "\xE2\x82\xAC 5", "\xF0\x9F\x8E\xB8!", "\xEF\xBF\xBF",
                            "\xF4\x8F\xBF\xBF", "\xC2\x80"};
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(PlugWrap::convertToWideStringFromUTF8(text), decodeWithJuce(text));
    }
}

TEST(Utf8, MalformedSequencesBecomeOneReplacementEach) {
    const std::wstring R(1, wchar_t(0xFFFD));
    // A lead byte and the continuation bytes that belong to it count as one sequence, so E0 80 AF
    // gives one replacement, while two stray continuations give two. A byte that cannot continue
    // the sequence is not swallowed: after E2 82 the z stays.
    const struct { const char* name; const char* text; std::wstring wide; } kCases[] = {
        {"stray continuation", "a\x80z", L"a" + R + L"z"},
        {"two stray continuations", "a\x80\xBFz", L"a" + R + R + L"z"},
        {"overlong two bytes", "a\xC0\xAFz", L"a" + R + L"z"},
        {"overlong three bytes", "a\xE0\x80\xAFz", L"a" + R + L"z"},
        {"overlong four bytes", "a\xF0\x80\x80\xAFz", L"a" + R + L"z"},
        {"encoded surrogate", "a\xED\xA0\x80z", L"a" + R + L"z"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80z", L"a" + R + L"z"},
        {"lead F5", "a\xF5\x80\x80\x80z", L"a" + R + L"z"},
        {"lead FF", "a\xFFz", L"a" + R + L"z"},
        {"cut by a plain byte", "a\xE2\x82z", L"a" + R + L"z"},
        {"cut by a new lead", "a\xE2\xC3\xBCz", L"a" + R + L"\xFC" L"z"},
        {"cut by the end", "a\xF0\x9F\x8E", L"a" + R},
        {"lone lead at the end", "ab\xC3", L"ab" + R},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlugWrap::convertToWideStringFromUTF8(c.text), c.wide);
    }
    EXPECT_EQ(PlugWrap::convertToWideStringFromUTF8(nullptr), L"");
}

TEST(Utf8, UnitsThatAreNoScalarValueEncodeAsReplacement) {
    // Both ends of the surrogate range, the first value above U+10FFFF, and -1 with its bits all
    // set.
    const struct { wchar_t unit; } kCases[] = {{wchar_t(0xD800)}, {wchar_t(0xDFFF)}, {wchar_t(0x110000)}, {wchar_t(-1)}};
    for (const auto& c : kCases) {
        const std::wstring wide{L'a', c.unit, L'z'};
        // EF BF BD is U+FFFD in UTF-8; the neighbours show that one unit costs no other text.
        EXPECT_EQ(ConvertToUTF8(wide), "a\xEF\xBF\xBDz");
    }
    EXPECT_EQ(PlugWrap::convertToUTF8(nullptr), "");
}
