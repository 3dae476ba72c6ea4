// Text layout: per-letter placement, wrapping, cutting, alignment, height limits, letter
// spacing, words wider than the line, and sdFontText's reported sizes.
#include "SFontLayout.h"

#include "FontTestSheets.h"
#include "sdFontText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using MarzelTest::cSheet;
using MarzelTest::makeSheet;

namespace {

// Every glyph 4 pixels wide and advancing 5 (the space too); rows 0 to 9 of a 12-row sheet.
class cUniformFont {
public:
    // All glyphs share one advance, so the expected positions in the tests can be worked out by
    // hand: without extra letter spacing, letter n of a line, counted from 0, starts at 5n, which
    // gives 0, 5, 10. Another glyph width or advance would shift nearly every table below.
    cUniformFont() {
        const cSheet sheet = makeSheet(12, 33, std::vector<int>(192, 4), 1, 8);
        unsigned short order[kSFontMaxOrder];
        sfont_create_glyphset(order, SFONT_GLYPHS_ALL);
        fFont = sfont_create_auto_custom(order, 9, kSFontDefaultSpacing, 32, 0, sheet.width, sheet.height,
                                         sheet.pixels.data());
    }
    ~cUniformFont() { sfont_free(fFont); }
    _SFONT* operator->() const { return fFont; }
    const _SFONT* get() const { return fFont; }
    int lineAdvance() const { return sfont_line_advance(*fFont); }

private:
    // Owned by this object alone, from sfont_create_auto_custom to sfont_free. Tests keep the
    // fixture as a local and hand out only the raw pointer, because a copy of the object would
    // free the same font a second time.
    _SFONT* fFont = nullptr;
};

// Keeps a finished layout together with the memory it was written to. rects.letters points into
// the letters vector, so the two have to stay in the same object; the accessors read through the
// vector and stop at rects.count, since the records beyond it still hold filler.
struct cLayout {
    _TEXT_RECTS rects{};
    std::vector<_TEXT_LETTER> letters;
    std::string text;
    std::vector<int> xs() const {
        std::vector<int> out;
        for (int i = 0; i < rects.count; ++i) out.push_back(letters[size_t(i)].x);
        return out;
    }
    std::vector<int> ys() const {
        std::vector<int> out;
        for (int i = 0; i < rects.count; ++i) out.push_back(letters[size_t(i)].y);
        return out;
    }
    // Every letter record names a different character of the text, and that character's glyph.
    void expectEachLetterOnce() const {
        std::set<int> seen;
        for (int i = 0; i < rects.count; ++i) {
            const _TEXT_LETTER& l = letters[size_t(i)];
            // The two range checks come first and leave the helper on failure, because the lines
            // after them use the index to read from text.
            ASSERT_GE(l.index, 0);
            ASSERT_LT(l.index, int(text.size()));
            EXPECT_TRUE(seen.insert(l.index).second) << "letter " << l.index << " placed twice";
            EXPECT_NE(text[size_t(l.index)], ' ');
            EXPECT_NE(text[size_t(l.index)], '\n');
        }
    }
};

cLayout format(const _SFONT* iFont, const std::string& iText, int iMaxWidth, int iMaxHeight, unsigned iFlags,
               int iSpacing = 0) {
    cLayout layout;
    layout.text = iText;
    // One record more than the text has characters, so even an empty text gets a real buffer. The
    // filler -7 is not a valid index: a record that is counted but was never written fails the
    // range check in expectEachLetterOnce.
    layout.letters.assign(iText.size() + 1, _TEXT_LETTER{-7, -7, -7, -7, -7, -7, -7});
    layout.rects.letters = layout.letters.data();
    sfont_text_format(iFont, iText.c_str(), iMaxWidth, iMaxHeight, iSpacing, 0, 0, iFlags, &layout.rects);
    return layout;
}

using V = std::vector<int>;

} // namespace

TEST(SFontLayout, PerLetterLayout) {
    cUniformFont font;
    const int A = font.lineAdvance();
    std::vector<_TEXT_LETTER> letters(8);
    _TEXT_RECTS rects{};
    rects.letters = letters.data();

    // The 5 counts the newline as well. It gets no record but keeps its place in the text, so the
    // second line's letters have indexes 3 and 4, and their x starts again at 0.
    sfont_letters(font.get(), "ab\ncd", 5, &rects);
    EXPECT_EQ(rects.count, 4);  // the newline places no glyph
    const struct { int x, y, index; } kLetters[] = {{0, 1, 0}, {5, 1, 1}, {0, 1 + A, 3}, {5, 1 + A, 4}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(letters[size_t(i)].x, kLetters[i].x) << i;
        EXPECT_EQ(letters[size_t(i)].y, kLetters[i].y) << i;
        EXPECT_EQ(letters[size_t(i)].index, kLetters[i].index) << i;
    }
    // The width is the sum of advances, 2 * 5 = 10, while the extent ends with the last glyph's
    // pixels, 5 + 4 = 9. The trailing gap of one pixel is the whole difference.
    EXPECT_EQ(rects.width, 10);
    EXPECT_EQ(rects.height, 2 * A);
    EXPECT_EQ(rects.left, 0);
    EXPECT_EQ(rects.top, 1);
    EXPECT_EQ(rects.extent_w, 9);
    EXPECT_EQ(rects.extent_h, A + 9);  // 'd' reaches one row lower

    for (const char* empty : {"", "abc"}) {
        // Two ways of having nothing to place: the empty text is given room for 3 characters, and
        // "abc" is given a limit of 0. Both must still report the height of one line.
        sfont_letters(font.get(), empty, std::strlen(empty) ? 0 : 3, &rects);
        EXPECT_EQ(rects.count, 0);
        EXPECT_EQ(rects.width, 0);
        EXPECT_EQ(rects.height, A);
    }
}

TEST(SFontLayout, EdgeCasesOfWrappingCuttingAlignmentAndHeight) {
    cUniformFont font;
    const int A = font.lineAdvance();
    // Words: "aa" is 10 wide, "bbb" 15; the space advances 5.
    const struct {
        const char* name;
        const char* text;
        int maxWidth, maxHeight;
        unsigned flags;
        int spacing;
        // Rounds a centring offset down to an even number. For one letter of width 5 in 12 the gap
        // is 7 and half of it is 3, so the letter moves to 2; the reported left stays 3 either
        // way.
        bool evenOffsets;
        // One entry per placed letter, in text order; spaces and newlines have none. For "aa bbb"
        // centred in 25, the lines are 10 and 15 wide, so they start at (25 - 10) / 2 = 7 and (25
        // - 15) / 2 = 5.
        V xs, ys;
        // The width is that of the widest line, at most maxWidth: "aaa bbb ccc" cut at 16 reports
        // 16 though its three letters end at 15. The height counts lines whose letters were
        // dropped too, so "a\nb\nc" limited to A + 1 places two letters and still reports 3 * A.
        int width, height, left;
    } kCases[] = {
        {"second word wrapped; first line = word + space, minus the space", "aa bbb", 25, 999, kTextWrap, 0, false,
         V{0, 5, 0, 5, 10}, V{1, 1, 1 + A, 1 + A, 1 + A}, 15, 2 * A, 0},
        {"wrapped and centred", "aa bbb", 25, 999, kTextWrap | kTextCentre, 0, false, V{7, 12, 5, 10, 15},
         V{1, 1, 1 + A, 1 + A, 1 + A}, 15, 2 * A, 5},
        {"wrapped and right-aligned", "aa bbb", 25, 999, kTextWrap | kTextRight, 0, false, V{15, 20, 10, 15, 20},
         V{1, 1, 1 + A, 1 + A, 1 + A}, 15, 2 * A, 10},
        {"cut at maxWidth", "aa bb", 10, 999, 0, 0, false, V{0, 5}, V{1, 1}, 10, A, 0},
        {"cut at maxWidth, centred: offset 0", "aa bb", 10, 999, kTextCentre, 0, false, V{0, 5}, V{1, 1}, 10, A, 0},
        {"a trailing newline adds a line", "aa\n", 100, 999, 0, 0, false, V{0, 5}, V{1, 1}, 10, 2 * A, 0},
        {"maxHeight below two lines: two of three letters", "a\nb\nc", 100, A + 1, 0, 0, false, V{0, 0},
         V{1, 1 + A}, 5, 3 * A, 0},
        {"centring 7 narrower: even offset 2", "a", 12, 999, kTextCentre, 0, true, V{2}, V{1}, 5, A, 3},
        {"centring 7 narrower: offset 3", "a", 12, 999, kTextCentre, 0, false, V{3}, V{1}, 5, A, 3},
        {"letter spacing 2 widens words, not spaces", "aa bb", 100, 999, 0, 2, false, V{0, 7, 19, 26},
         V{1, 1, 1, 1}, 33, A, 0},
        {"the rest of an overflowing line is skipped", "aaa bbb ccc\nd", 16, 999, 0, 0, false, V{0, 5, 10, 0},
         V{1, 1, 1, 1 + A}, 16, 2 * A, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The font is shared by all cases, so the switch is written for each of them; otherwise
        // the one case that turns it on would change the offsets of those after it.
        font->even_offsets = c.evenOffsets;
        const cLayout layout = format(font.get(), c.text, c.maxWidth, c.maxHeight, c.flags, c.spacing);
        EXPECT_EQ(layout.xs(), c.xs);
        EXPECT_EQ(layout.ys(), c.ys);
        EXPECT_EQ(layout.rects.width, c.width);
        EXPECT_EQ(layout.rects.height, c.height);
        EXPECT_EQ(layout.rects.left, c.left);
        // Unlike sfont_letters above, this layout reports extents equal to the advance-based width
        // and height, and a top of 0.
        EXPECT_EQ(layout.rects.extent_w, layout.rects.width);
        EXPECT_EQ(layout.rects.extent_h, layout.rects.height);
        EXPECT_EQ(layout.rects.top, 0);
        layout.expectEachLetterOnce();
    }
}

TEST(SFontLayout, WordsWiderThanTheLineEndWithEveryLetterPlacedOnce) {
    cUniformFont font;
    const int A = font.lineAdvance();
    const struct {
        const char* name;
        const char* text;
        int maxWidth, maxHeight;
        unsigned flags;
        // Letters placed, without spaces. Two letters take 10 of 12 pixels and a third would need
        // 15, so the ten letters of "abcdefghij" fill five lines.
        int count;
        int lines;
    } kCases[] = {
        {"a long word continues, two letters a line", "abcdefghij", 12, 999999, kTextWrap, 10, 5},
        {"after a first word", "xy abcdefg", 12, 999999, kTextWrap, 9, 5},
        {"glyph wider than maxWidth", "abc de", 3, 999999, kTextWrap, 5, 5},
        {"maxWidth 0", "abc de", 0, 999999, kTextWrap | kTextCentre, 5, 5},
        {"negative maxWidth", "abc de", -40, 999999, kTextWrap | kTextRight, 5, 6},
        {"the height limit ends a long word (after the empty first line)", "abcdefghij", 12, 2 * A, kTextWrap, 2, 1},
        {"without wrapping the word is cut", "abcdefghij", 12, 999999, 0, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const cLayout layout = format(font.get(), c.text, c.maxWidth, c.maxHeight, c.flags);
        EXPECT_EQ(layout.rects.count, c.count);
        layout.expectEachLetterOnce();
        std::set<int> lines;
        for (int y : layout.ys()) lines.insert(y);
        // Lines are told apart by the y of their letters, so a line without letters can't be seen
        // here. With a negative maxWidth six lines are expected for five letters, and the minimum
        // brings that down to 5.
        EXPECT_EQ(int(lines.size()), std::min(c.lines, c.count));
        // A lower bound only, because an empty first line before a long word adds to the height
        // without showing up among the y values.
        EXPECT_GE(layout.rects.height, c.lines * A);
    }
}

TEST(SFontLayout, AlignedWrappedLinesKeepEveryLetterWithinMaxWidth) {
    // Glyphs 4 wide advancing 5: a letter spacing below -1 lets letters reach past the pen, and
    // a line can end inside a word, or a word can end within a space of maxWidth.
    cUniformFont font;
    // Runs 2 alignments, 5 spacings, 37 widths and 3 texts, 1110 layouts in all. The widths start
    // at 4 because a narrower line could not hold even one glyph. With spacing -4 the pen moves by
    // 1 while the glyph covers 4, so its pixels end 3 past the pen, and alignment has to allow for
    // that.
    for (const unsigned align : {unsigned(kTextRight), unsigned(kTextCentre)})
        for (const int spacing : {-4, -2, -1, 0, 2})
            for (int maxWidth = 4; maxWidth <= 40; ++maxWidth)
                for (const char* text : {"aa bbb", "ab cdefgh ij", "a bcdefghijk lm"}) {
                    SCOPED_TRACE(testing::Message() << "flags " << align << ", spacing " << spacing << ", maxWidth "
                                                    << maxWidth << ", \"" << text << "\"");
                    const cLayout layout = format(font.get(), text, maxWidth, 999999, kTextWrap | align, spacing);
                    layout.expectEachLetterOnce();
                    for (int i = 0; i < layout.rects.count; ++i) {
                        const _TEXT_LETTER& l = layout.letters[size_t(i)];
                        ASSERT_GE(l.x, 0) << "letter " << l.index;
                        ASSERT_LE(l.x + l.w, maxWidth) << "letter " << l.index;
                    }
                    EXPECT_LE(layout.rects.width, maxWidth);
                }
}

TEST(sdFontText, ReportedSizesAndUpdates) {
    const cSheet sheet = makeSheet(24, 66, std::vector<int>(192, 3), 1, 12);
    sdFont font2x;
    ASSERT_TRUE(MarzelTest::loadSheet(font2x, sheet, kSFontDefaultSpacing, 2.0f));  // advance 3 + 2
    sdFontText text;
    ASSERT_TRUE(text.Create("aaaaaaaaaaaaaaaaaaaa", font2x, -1, -1, 0, kSFontDefaultSpacing));
    // The layout is in sheet pixels, 20 letters * 5 = 100, and the reported size is divided by the
    // font's scale of 2, giving 50.
    EXPECT_EQ(text.GetLayout()->width, 100);
    EXPECT_EQ(text.GetWidth(), 50);
    EXPECT_EQ(text.GetHeight(), sfont_line_advance(*font2x.GetGlyphTable()) / 2);

    sdFont font1x;
    ASSERT_TRUE(font1x.CreateDefault(0));
    const int A = sfont_line_advance(*font1x.GetGlyphTable());
    ASSERT_TRUE(text.Create("Level Meter", font1x, -1, -1, 0, 0));
    const int laidOut = text.GetLayout()->width;
    EXPECT_GT(laidOut, 0);
    EXPECT_EQ(text.GetWidth(), laidOut);
    EXPECT_EQ(text.GetHeight(), A);
    // A size passed to Create is reported as it is; -1 asks for the size of the layout.
    ASSERT_TRUE(text.Create("Level Meter", font1x, 300, -1, 0, 0));
    EXPECT_EQ(text.GetWidth(), 300);

    // A longer text grows the buffers; a reported size, once taken from a layout, stays.
    ASSERT_TRUE(text.Create(nullptr, font1x, -1, -1, kTextPerLetter, 0));
    EXPECT_EQ(text.GetWidth(), 0);
    const std::string longText(700, 'W');
    // The second argument is the new letter spacing. Update lays the text out again but leaves the
    // reported width at the 0 that Create took from the empty text.
    ASSERT_TRUE(text.Update(longText.c_str(), 1));
    EXPECT_EQ(text.GetLayout()->count, 700);
    EXPECT_EQ(text.GetWidth(), 0);
    ASSERT_TRUE(text.Create("ab", font1x, -1, -1, kTextPerLetter, 0));
    const int narrow = text.GetWidth();
    ASSERT_TRUE(text.Create("ab", font1x, -1, -1, 0, 0));
    // A null text keeps the current one and changes only the spacing, so the second letter moves 3
    // further than the first glyph's advance.
    ASSERT_TRUE(text.Update(nullptr, 3));
    EXPECT_EQ(text.GetLayout()->letters[1].x, text.GetLayout()->letters[0].x + 3 + sfont_glyph(*font1x.GetGlyphTable(), 'a').advance);
    EXPECT_EQ(text.GetWidth(), narrow);  // taken at Create, before the wider spacing
    text.Free();
    EXPECT_EQ(text.GetLayout(), nullptr);
    EXPECT_EQ(text.GetWidth(), 0);
}

