// The display list interpreter on a small window image at scales 1 and 2: a golden image per
// opcode, the edge cases checked against pixels and geometry computed here, and hostile operand
// values in every position of every opcode.
#include "DisplayListFixture.h"

#include "GoldenImage.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>

using MarzelTest::cDisplayListFixture;
using MarzelTest::cTraceCapture;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Codes of a text command: the length, then one entry per byte.
std::vector<float> codes(const std::string& iText) {
    std::vector<float> out{float(iText.size())};
    for (unsigned char c : iText) out.push_back(float(c));
    return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> iParts) {
    std::vector<float> out;
    for (const auto& part : iParts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

int red(uint32_t iPixel) { return int((iPixel >> 16) & 0xFF); }
int green(uint32_t iPixel) { return int((iPixel >> 8) & 0xFF); }
int blue(uint32_t iPixel) { return int(iPixel & 0xFF); }

const std::vector<float> kFill = {1002, 40, 40, 4, 4, 0xFFFFFF, 1, 0, 0};  // a marker fill at (40..43, 40..43)

} // namespace

//==== golden image per opcode ====

TEST(DisplayListGolden, EveryOpcodeAtScalesOneAndTwo) {
    struct cRow {
        const char* name;
        int tolerance;  // 0 for the integer opcodes, 2 for the anti-aliased ones
        std::function<std::vector<float>(const cDisplayListFixture::cModel&)> list;
    };
    using M = cDisplayListFixture::cModel;
    const std::vector<cRow> rows = {
        {"fill-rect", 0, [](const M&) { return std::vector<float>{1002, 4, 6, 30, 20, 0xFF8000, 1, 0, 0, 1002, 20, 20, 40, 30, 0x00FF00, 0.5f, 0, 0}; }},
        {"draw-rect", 0, [](const M&) { return std::vector<float>{1003, 5, 5, 50, 40, 2, 0x00FFFF, 1, 0}; }},
        {"bitmap-frame", 0, [](const M&) { return std::vector<float>{1000, 10, 10, 20, 20, 0, 2, 1, 0x808080, 1000, 40, 40, 15, 15, 0, 1, 0.5f, 0x808080}; }},
        {"bitmap-nine-slice", 0, [](const M&) { return std::vector<float>{1000, 10, 10, 20, 30, 2, 0, 1, 0x808080}; }},
        {"text", 0, [](const M&) { return concat({{1001, 2, 20, 60, 20, 0, 0xFFFFFF, 1, 0, 0}, codes("Hello")}); }},
        {"text-in-rect", 0, [](const M&) { return concat({{1013, 2, 2, 40, 60, 0, 0xFFFF00, 1, 1, 0}, codes("one two three four")}); }},
        {"lines", 2, [](const M&) { return std::vector<float>{1004, 5, 5, 60, 30, 0xFFFF00, 1, 4, 2, 30, 60, 5, 50}; }},
        {"polygon", 2, [](const M&) { return std::vector<float>{1005, 10, 10, 50, 10, 0xFF00FF, 1, 3, 0, 30, 50}; }},
        {"circle-and-ring", 2, [](const M&) { return std::vector<float>{1006, 20, 20, 12, 8, 0x00FF00, 1, -1, 0, 1006, 44, 44, 14, 14, 0x0080FF, 0.8f, 3, 0}; }},
        {"clip", 0, [](const M&) { return std::vector<float>{1007, 10, 10, 20, 20, 0, 0, 0, 0, 1002, 0, 0, 64, 64, 0xFF0000, 1, 0, 0, 1008, 1002, 25, 25, 20, 20, 0x0000FF, 1, 0, 0}; }},
        {"degrade", 0, [](const M&) { return std::vector<float>{1000, 0, 0, 64, 64, 2, 0, 1, 0x808080, 1004, 0, 0, 64, 64, 0xFFFFFF, 1, 2, 9, 1009, 0, 0, 64, 40, 0.3f, 0.5f, 0.5f, 0.8f}; }},
        {"knob", 2, [](const M&) { return std::vector<float>{1010, 32, 32, 24, 135, 0xFFFFFF, 1, 4, 10}; }},
        {"dial", 2, [](const M&) { return std::vector<float>{1011, 32, 32, 24, -135, 90, 0xFF8000, 1, 5}; }},
        {"reverb-graph", 2, [](const M&) { return std::vector<float>{1012, 2, 2, 60, 60, 0.5f, 0.3f, 0.6f, 0.2f, 0.1f, 0.5f, 0.7f, 1, 0x4080FF, 0.5f, 0xFFFFFF, 1, 0}; }},
        {"column-spans", 0, [](const M&) { return std::vector<float>{1014, 4, 4, 56, 56, 0x00FF80, 1, 4, 6, 0, 20, 10, 40, 5, 55, 30, 31}; }},
        {"beat-grid", 0, [](const M&) { return std::vector<float>{1016, 2, 0, 60, 64, 0xFFFFFF, 1, 2, 0.66f, 8}; }},
        {"midi-notes-lanes", 2, [](const M& m) { return std::vector<float>{1015, 0, 0, 64, 60, 0xFFFF00, 1, 1, float(m.sequence), 0, 6}; }},
        {"midi-notes-velocity", 2, [](const M& m) { return std::vector<float>{1015, 4, 4, 56, 56, 0x00FFFF, 1, 1, float(m.sequence), 1, 8}; }},
        {"level-history-bars", 2, [](const M& m) { return std::vector<float>{1017, 2, 2, 60, 60, 0xFFFFFF, 1, float(m.queueA), float(m.queueB), 0, 0xFF0000, float(m.queueC), -1, 0, -60, 0.5f, 4, 0, -1}; }},
        {"level-history-line", 2, [](const M& m) { return std::vector<float>{1017, 2, 2, 60, 60, 0xFFFFFF, 1, float(m.queueA), float(m.queueB), 5, 0xFF0000, float(m.queueC), float(m.gain), 1, -40, 0.3f, 4, 0, -1}; }},
        {"level-history-floor", 2, [](const M& m) { return std::vector<float>{1017, 2, 2, 60, 60, 0x80FF80, 0.5f, float(m.queueA), float(m.queueB), 6, 0xFF0000, float(m.queueC), -1, 0, -60, 0.5f, 4, 0, -1}; }},
        {"level-history-lines", 2, [](const M& m) { return std::vector<float>{1017, 2, 2, 60, 60, 0xFFFFFF, 1, float(m.queueA), float(m.queueB), 9, 0xFF0000, float(m.queueC), -1, 0, -60, 0.5f, 4, 0, -1}; }},
        {"value-bars", 0, [](const M& m) { return std::vector<float>{1018, 2, 2, 60, 28, float(m.valueArray), 6, 1, 1, 0xFFFFFF, 1018, 2, 34, 60, 28, float(m.valueArray), 6, 1, 2, 0}; }},
        {"wave-and-hits", 2, [](const M& m) { return std::vector<float>{1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 0.8f, float(m.overview), float(m.hits), 0, 0, -100, 1, 0, 0, 0}; }},
        {"polar-curve", 2, [](const M& m) { return std::vector<float>{1020, 0, 0, 64, 40, 1.5f, 0xFFFF00, 1, float(m.polarA), float(m.polarB), 9, 1}; }},
    };
    // The lists are the display-list fuzz target's seeds: with MARZEL_WRITE_DISPLAY_LIST_SEEDS
    // set to a folder, each is written there in the target's form (byte 0, then the floats).
    const char* seeds = std::getenv("MARZEL_WRITE_DISPLAY_LIST_SEEDS");
    for (int scale : {1, 2})
        for (const cRow& row : rows) {
            SCOPED_TRACE(row.name);
            cDisplayListFixture fixture(scale);
            const std::vector<float> list = row.list(fixture.fModel);
            if (seeds && scale == 1) {
                std::ofstream out(std::string(seeds) + "/" + row.name, std::ios::binary);
                out.put(0);
                out.write(reinterpret_cast<const char*>(list.data()), std::streamsize(list.size() * 4));
            }
            EXPECT_NO_THROW(fixture.run(list));
            EXPECT_TRUE(MarzelTest::matchesGolden(*fixture.fImage.GetSurface(),
                                                  std::string("displaylist/") + row.name + "-x" + std::to_string(scale),
                                                  row.tolerance));
        }
}

//==== the interpreter and the drawing opcodes ====

TEST(DisplayList, EmptyListTruncatedCommandsAndStrides) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        const std::vector<uint32_t> blank = fixture.pixels();
        fixture.run({}, 0);
        fixture.run({1002, 0, 0, 64, 64, 0xFFFFFF, 1, 0, 0}, -5);
        // Operands past the count: not drawn, and the list ends there (the spare entries hold a
        // whole fill, which must not be used).
        fixture.run({1002, 0, 0, 64, 64, 0xFFFFFF, 1, 0, 0}, 4);
        EXPECT_EQ(fixture.pixels(), blank);

        // 1004 with two points has stride 9, with four it reads two further pairs (stride 13).
        for (float points : {2.0f, 4.0f, 3.5f}) {
            cDisplayListFixture lines(scale);
            std::vector<float> list{1004, 1, 1, 2, 2, 0x000000, 0, points, 1};
            if (points > 2) list.insert(list.end(), {3, 3, 4, 4});
            list.insert(list.end(), kFill.begin(), kFill.end());
            lines.run(list);
            EXPECT_EQ(lines.at(41, 41), 0xFFFFFFu) << points;
        }
        // A text command's codes are skipped whatever the sequences consume.
        cDisplayListFixture text(scale);
        text.run(concat({{1001, 0, 0, 30, 10, 0, 0xFFFFFF, 1, 0, 0}, codes("\xE2\x82"), kFill}));
        EXPECT_EQ(text.at(41, 41), 0xFFFFFFu);
    }
}

TEST(DisplayList, ErrorsAfterTheCommandsBeforeThem) {
    cDisplayListFixture fixture(1);
    try {
        fixture.run(concat({kFill, {999, 1002, 0, 0, 10, 10, 0xFFFFFF, 1, 0, 0}}));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!");
    }
    EXPECT_EQ(fixture.at(41, 41), 0xFFFFFFu);
    EXPECT_EQ(fixture.at(5, 5), cDisplayListFixture::kBackground);

    // The font index is checked before the clip is narrowed to the box.
    sdRect before, after;
    fixture.fImage.GetClipRect(before);
    for (float index : {2.0f, 1e9f}) {
        try {
            fixture.run(concat({{1001, 10, 10, 5, 5, index, 0xFFFFFF, 1, 0, 0}, codes("x")}));
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!");
        }
        fixture.fImage.GetClipRect(after);
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.x, before.x);
    }
}

TEST(DisplayList, BitmapFramesTagsAndCentring) {
    for (int scale : {1, 2}) {
        // Frame 5 of a 4-frame strip draws frame 0, centred: a 16 × 16 frame in a 20 × 20 box at
        // offset (2, 2), in a 15 × 15 box at (0, 0).
        cDisplayListFixture fixture(scale);
        fixture.run({1000, 10, 10, 20, 20, 0, 5, 1, 0x808080, 1000, 40, 40, 15, 15, 0, 3, 1, 0x808080});
        EXPECT_EQ(fixture.at(12, 12), cDisplayListFixture::kFrameColours[0]);
        EXPECT_EQ(fixture.at(27, 27), cDisplayListFixture::kFrameColours[0]);
        EXPECT_EQ(fixture.at(11, 12), cDisplayListFixture::kBackground);
        EXPECT_EQ(fixture.at(28, 28), cDisplayListFixture::kBackground);
        EXPECT_EQ(fixture.at(40, 40), cDisplayListFixture::kFrameColours[3]);
        EXPECT_EQ(fixture.at(55, 55), cDisplayListFixture::kFrameColours[3]);
        EXPECT_EQ(fixture.at(39, 40), cDisplayListFixture::kBackground);

        // Tag 3 grows the box {10, 10, 20, 20} to {7, 7, 26, 26}.
        cDisplayListFixture tagged(scale);
        tagged.run({1000, 10, 10, 20, 20, 2, 0, 1, 0x808080});
        EXPECT_EQ(tagged.at(7, 7), cDisplayListFixture::kNineSliceColour);
        EXPECT_EQ(tagged.at(32, 32), cDisplayListFixture::kNineSliceColour);
        EXPECT_EQ(tagged.at(6, 7), cDisplayListFixture::kBackground);
        EXPECT_EQ(tagged.at(33, 32), cDisplayListFixture::kBackground);

        // Ids beyond the list or -1 draw nothing.
        cDisplayListFixture none(scale);
        const std::vector<uint32_t> blank = none.pixels();
        none.run({1000, 0, 0, 64, 64, 40, 0, 1, 0x808080, 1000, 0, 0, 64, 64, -1, 0, 1, 0x808080});
        EXPECT_EQ(none.pixels(), blank);
    }
}

TEST(DisplayList, TextCodesFontsAndBlendModes) {
    struct cCase {
        const char* name;
        std::string codes;
        std::string latin1;
        bool overrun;  // the sequences ran past the codes: a verbose warning
    };
    const cCase cases[] = {
        {"two-byte", "H\xC3\xA9", "H\xE9", false},
        {"three-byte", "\xE2\x82\xAC", "\x01", false},
        {"beyond Latin-1", "a\xC5\x93", "a\x01", false},
        {"lead byte last", "b\xC3", "b\xC0", true},
        {"four-byte cut", "c\xF0\x9F", "c\x01", true},
    };
    for (int scale : {1, 2})
        for (const cCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::string converted;
            std::vector<float> list = codes(c.codes);
            DisplayList::utf8CodesToLatin1(list.data() + 1, int(c.codes.size()), converted);
            EXPECT_EQ(converted, c.latin1);

            // Drawn as the renderer draws the Latin-1 text, the baseline centred in the box.
            cDisplayListFixture fixture(scale);
            cTraceCapture trace;
            fixture.run(concat({{1001, 4, 10, 50, 20, 0, 0xFFFF00, 1, 0, 0}, list}));
            EXPECT_EQ(trace.saw("Warning! Error in UTF-8 to Latin-1 conversion : " + c.latin1), c.overrun);
            cDisplayListFixture reference(scale);
            const sdFont& font = reference.font(0);
            reference.fImage.ClipRectUnion(sdRect{4, 10, 50, 20});
            reference.fImage.DrawText(c.latin1.c_str(), font, 4, 10 + 10 + font.GetBaselineOffset() - font.GetBitmapHeight() / 2,
                                      0xFFFF00, 0, 0, cDisplayListFixture::kFontBlend, 255);
            EXPECT_EQ(fixture.pixels(), reference.pixels());
            EXPECT_NE(fixture.pixels(), cDisplayListFixture(scale).pixels());
        }

    // Font -1: the current font in blend mode 5, not the font resource's mode.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        fixture.run(concat({{1001, 0, 0, 64, 20, -1, 0x806040, 1, 1, 0}, codes("Hi")}));
        cDisplayListFixture reference(scale), other(scale);
        const sdFont& font = reference.fCurrentFont;
        const int ty = 10 + font.GetBaselineOffset() - font.GetBitmapHeight() / 2;
        reference.fImage.DrawText("Hi", font, 32, ty, 0x806040, 1, 0, SD_BLEND_COLOR, 255);
        other.fImage.DrawText("Hi", font, 32, ty, 0x806040, 1, 0, cDisplayListFixture::kFontBlend, 255);
        EXPECT_EQ(fixture.pixels(), reference.pixels());
        EXPECT_NE(fixture.pixels(), other.pixels());
    }
}

TEST(DisplayList, ClipStack) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        sdRect start, clip;
        fixture.fImage.GetClipRect(start);
        // A box outside the current clip leaves an empty clip; the pop restores the previous one.
        fixture.run({1007, 10, 10, 20, 20, 0, 0, 0, 0, 1007, 40, 40, 5, 5, 0, 0, 0, 0});
        fixture.fImage.GetClipRect(clip);
        EXPECT_EQ(clip.width, 0);
        EXPECT_EQ(clip.height, 0);
        fixture.run(concat({kFill}));
        EXPECT_EQ(fixture.at(41, 41), cDisplayListFixture::kBackground);
        fixture.run({1008});
        fixture.fImage.GetClipRect(clip);
        EXPECT_EQ(clip.x, 10);
        EXPECT_EQ(clip.width, 20);
        EXPECT_EQ(fixture.fClipStack.size(), 1u);  // the stack lives across lists
        fixture.run({1008});
        fixture.fImage.GetClipRect(clip);
        EXPECT_EQ(clip.width, start.width);
        // A pop without a push restores the clip the list started with.
        fixture.fImage.SetClipRect(sdRect{3, 4, 5, 6});
        fixture.run({1007, 4, 4, 2, 2, 0, 0, 0, 0, 1008, 1008, 1008});
        fixture.fImage.GetClipRect(clip);
        EXPECT_EQ(clip.x, 3);
        EXPECT_EQ(clip.height, 6);
        EXPECT_TRUE(fixture.fClipStack.empty());
    }
}

TEST(DisplayList, BeatGridLines) {
    // N 16, 4 beats, swing 0.5, width 256: 17 lines every 16 units from x, only the first 3 wide.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 272, 4);
        fixture.run({1016, 8, 0, 256, 4, 0xFFFFFF, 1, 4, 0.5f, 16});
        std::vector<int> drawn;
        for (int x = 0; x < 272; ++x)
            if (fixture.at(x, 1) != cDisplayListFixture::kBackground) drawn.push_back(x);
        std::vector<int> expected{7, 8, 9};
        for (int k = 1; k <= 16; ++k) expected.push_back(8 + 16 * k);
        EXPECT_EQ(drawn, expected);
    }
    // N 2 (N / 4 = 0), N 0, negative or non-finite beats: nothing.
    for (const std::vector<float>& operands : std::vector<std::vector<float>>{{4, 0.5f, 2}, {4, 0.5f, 0}, {-4, 0.5f, 16}, {kInf, 0.5f, 16}, {kNaN, 0.5f, 16}}) {
        cDisplayListFixture fixture(1, 272, 4);
        const std::vector<uint32_t> blank = fixture.pixels();
        fixture.run(concat({{1016, 8, 0, 256, 4, 0xFFFFFF, 1}, operands}));
        EXPECT_EQ(fixture.pixels(), blank);
    }
}

TEST(DisplayList, ColumnSpansInTheirBox) {
    // Columns at trunc(x + k × width / M), spans from y + top to y + bottom, cut to the box.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        fixture.run({1014, 4, 4, 56, 50, 0xFFFFFF, 1, 4, 6, 0, 20, 10, 40, 30, 70, 5, 6});
        const struct {
            int x, y;
            bool drawn = true;
        } checks[] = {{4, 4}, {9, 23}, {10, 10, false}, {4, 24, false},  // column 0: rows 4..23
                      {18, 14}, {18, 13, false}, {23, 43}, {18, 44, false},  // column 1 at 18
                      {32, 53}, {32, 54, false}, {32, 33, false},            // column 2 cut at the box
                      {46, 9}, {46, 10, false}};                             // column 3: one row
        for (const auto& c : checks)
            EXPECT_EQ(fixture.at(c.x, c.y), c.drawn ? 0xFFFFFFu : cDisplayListFixture::kBackground) << c.x << "," << c.y;
    }
}

TEST(DisplayList, DegradePixels) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        fixture.run({1000, 0, 0, 64, 64, 0, 1, 1, 0x808080, 1004, 0, 0, 64, 64, 0xFF3777, 1, 2, 7});
        const std::vector<uint32_t> drawn = fixture.pixels();
        // Mix 0, or rate 1 with shape 1 and all 8 bits, leaves every pixel as it was.
        fixture.run({1009, 0, 0, 64, 64, 0.7f, 0.2f, 0.3f, 0, 1009, 0, 0, 64, 64, 1, 1, 1, 1});
        EXPECT_EQ(fixture.pixels(), drawn);
        // Four bits: each byte's low nibble is cleared, alpha untouched, only inside the box
        // (a logical box, scaled like the clip).
        fixture.run({1009, 0, 0, 32, 64, 1, 0.5f, 1, 1});
        const std::vector<uint32_t> crushed = fixture.pixels();
        const int width = fixture.fImage.GetWidth();
        for (size_t i = 0; i < crushed.size(); ++i) {
            const bool inside = int(i % size_t(width)) < 32 * scale;
            EXPECT_EQ(crushed[i], inside ? (drawn[i] & 0xFFF0F0F0u) : drawn[i]) << i;
            if (::testing::Test::HasFailure()) break;
        }
    }
}

//==== data views ====

TEST(DisplayListData, MidiNotes) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 420, 60);
        // One beat: T = 1920 ticks. A note at T is a block at the right edge in lane 0 mode 0
        // (category of note 49); one at T + 1, a note-off and beats 0 draw nothing.
        const int32_t at = fixture.sequence({{1920, 0x99, 49, 127}});
        const int32_t after = fixture.sequence({{1921, 0x99, 49, 127}, {10, 0x89, 49, 127}, {10, 0xB0, 49, 127}});
        const std::vector<uint32_t> blank = fixture.pixels();
        fixture.run({1015, 0, 0, 400, 60, 0xFFFFFF, 1, 1, float(after), 0, 6, 1015, 0, 0, 400, 60, 0xFFFFFF, 1, 0, float(at), 0, 6});
        EXPECT_EQ(fixture.pixels(), blank);
        fixture.run({1015, 0, 0, 400, 60, 0xFFFFFF, 1, 1, float(at), 0, 6});
        // p = 1 is beyond 1 - 4 / 400: a 4 × 10 block at trunc(400 × 0.99) = 396.
        const int lane = midiNoteNumberToCategory(49);
        EXPECT_EQ(fixture.at(396, lane * 10), 0xFFFFFFu);
        EXPECT_EQ(fixture.at(399, lane * 10 + 9), 0xFFFFFFu);
        EXPECT_EQ(fixture.at(395, lane * 10 + 5), cDisplayListFixture::kBackground);
        EXPECT_EQ(fixture.at(400, lane * 10 + 5), cDisplayListFixture::kBackground);
        EXPECT_EQ(fixture.at(397, lane * 10 + 10), lane == 5 ? 0x000000u : cDisplayListFixture::kBackground);
        // p = 0.995 is a block too.
        cDisplayListFixture late(scale, 420, 60);
        late.run({1015, 0, 0, 400, 60, 0xFFFFFF, 1, 1, float(late.sequence({{1910, 0x90, 49, 127}})), 0, 6});
        EXPECT_EQ(late.at(397, lane * 10 + 5), 0xFFFFFFu);
    }
    // Mode 1: note 36 (category 5) a ring with a black centre, note 38 (category 4) a cross.
    ASSERT_EQ(midiNoteNumberToCategory(36), 5);
    ASSERT_EQ(midiNoteNumberToCategory(38), 4);
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 64, 64);
        fixture.fill(0xFF404040);
        // Velocity 127 at y, time 0 at x: centres (10, 10) and (40, 10).
        const int32_t notes = fixture.sequence({{0, 0x90, 36, 127}, {960, 0x90, 38, 127}});
        fixture.run({1015, 10, 10, 60, 40, 0xFFFFFF, 1, 1, float(notes), 1, 20});
        EXPECT_LT(green(fixture.at(10, 10)), 4);              // the ring's black centre
        EXPECT_GT(green(fixture.at(10 + 12, 10)), 0xF0);      // on the ring
        EXPECT_GT(green(fixture.at(40, 10)), 0xC0);           // the cross's middle
        EXPECT_GT(green(fixture.at(40 - 8, 10 - 8)), 0x80);   // on a diagonal
        EXPECT_EQ(fixture.at(40, 10 - 8), 0x404040u);       // between the arms
    }
}

TEST(DisplayListData, ValueBars) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        // Two ids (the bookkeeping alone) draw nothing.
        const int32_t empty = fixture.idList({fixture.floatObject(0.5f), fixture.floatObject(0.5f)});
        const std::vector<uint32_t> blank = fixture.pixels();
        fixture.run({1018, 0, 0, 60, 42, float(empty), 1, 0, 1, 0xFFFFFF, 1018, 0, 0, 60, 42, float(empty), 0, 0, 1, 0xFFFFFF});
        EXPECT_EQ(fixture.pixels(), blank);
        // Style 1, v 0.5, height 42: 22 high (21 rounded up), opacity 127, 10 below y.
        const int32_t half = fixture.idList({-1, -1, fixture.floatObject(0.5f)});
        fixture.run({1018, 4, 4, 20, 42, float(half), 1, 0, 1, 0xFFFFFF});
        cDisplayListFixture reference(scale);
        reference.fImage.DrawFilledRect(sdRect{0, 0, 1, 1}, 0xFFFFFF, 0, 127);
        const int opacity127 = red(reference.at(0, 0));
        for (int y = 0; y < 64; ++y) {
            const bool inside = y >= 14 && y < 36;
            EXPECT_EQ(red(fixture.at(10, y)), inside ? opacity127 : 0) << y;
        }
        EXPECT_EQ(red(fixture.at(23, 20)), opacity127);
        EXPECT_EQ(red(fixture.at(24, 20)), 0);
    }
    // Style 2 heat colours: blue at 0.2, magenta at 0.4, red at 0.6 (alpha 0xE5 over black).
    cDisplayListFixture fixture(1);
    const int32_t heat =
        fixture.idList({-1, -1, fixture.floatObject(0.2f), fixture.floatObject(0.4f), fixture.floatObject(0.6f)});
    fixture.run({1018, 0, 0, 60, 10, float(heat), 3, 0, 2, 0});
    const uint32_t expected[3] = {0x0000FF, 0xFF00FF, 0xFF0000};
    for (int k = 0; k < 3; ++k) {
        const uint32_t p = fixture.at(k * 20 + 10, 5);
        EXPECT_EQ(red(p) > 0xC0, (expected[k] >> 16) != 0) << k;
        EXPECT_EQ(green(p), 0) << k;
        EXPECT_EQ(blue(p) > 0xC0, (expected[k] & 0xFF) != 0) << k;
    }
}

TEST(DisplayListData, WaveAndHits) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        const std::vector<uint32_t> blank = fixture.pixels();
        // Both parts off draw nothing; a hit whose peak equals the threshold is hidden.
        fixture.run({1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 1, -1, -1, 0, 0, 0, 1, 0, 0, 0});
        EXPECT_EQ(fixture.pixels(), blank);
        hitpoint_s level{};
        level.samplePosFrac = 0.25;
        level.peakVal = 0.5f;
        level.transVal = 1.0f;
        level.fpEnergy = 1.0f;
        const int32_t hits = fixture.hitObject({level});
        fixture.run({1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(hits), 0, 0.5f, 0, 0, 0, 0, 0});
        EXPECT_EQ(fixture.pixels(), blank);
        fixture.run({1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(hits), 0, 0.49f, 0, 0, 0, 0, 0});
        EXPECT_EQ(fixture.at(16, 0), 0xFF0000u);
        EXPECT_EQ(fixture.at(16, 63), 0xFF0000u);
        EXPECT_EQ(fixture.at(15, 30), cDisplayListFixture::kBackground);
    }
    // The hit with the largest centroid reads "1.000", its energy "%.2f" ten units higher.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 128, 64);
        hitpoint_s a{}, b{};
        a.samplePosFrac = 0.0;
        b.samplePosFrac = 0.5;
        for (hitpoint_s* hit : {&a, &b}) {
            hit->peakVal = hit->transVal = 1.0f;
            hit->fpEnergy = -3.5f;
        }
        a.spectralCentroid = 0.25f;
        b.spectralCentroid = 0.5f;
        fixture.run({1019, 0, 0, 128, 64, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(fixture.hitObject({a, b})), 0, 0, -10, 1, 0, 0, 0});
        cDisplayListFixture reference(scale, 128, 64);
        reference.fImage.DrawText("1.000", reference.fCurrentFont, 84, 63, 0xFFFFFF, 0, 0, SD_BLEND_COLOR, 255);
        reference.fImage.DrawText("-3.50", reference.fCurrentFont, 84, 54, 0xFFFFFF, 0, 0, SD_BLEND_COLOR, 255);
        EXPECT_EQ(fixture.region(84, 0, 44, 64), reference.region(84, 0, 44, 64));
        EXPECT_NE(reference.region(84, 0, 44, 64), cDisplayListFixture(scale, 128, 64).region(84, 0, 44, 64));
    }
}

TEST(DisplayListData, PolarCurves) {
    for (int scale : {1, 2}) {
        for (float count : {0.0f, 1.0f}) {
            cDisplayListFixture fixture(scale);
            const std::vector<uint32_t> blank = fixture.pixels();
            fixture.run({1020, 0, 0, 64, 40, 1.5f, 0xFFFFFF, 1, float(fixture.fModel.polarA), float(fixture.fModel.polarB), count, 1});
            EXPECT_EQ(fixture.pixels(), blank);
        }
        // Count 9, mode 1: two closed curves, a at cx - d, b at cx + d (d = 68 / 8 = 8), value 0
        // at the bottom: a's first value 0.5 reaches cy + 10, b's 1.0 cy + 20.
        cDisplayListFixture fixture(scale);
        fixture.run({1020, 0, 0, 64, 40, 1, 0xFFFFFF, 1, float(fixture.fModel.polarA), float(fixture.fModel.polarB), 9, 1});
        auto near = [&](int iX, int iY) {
            int most = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) most = std::max(most, red(fixture.at(iX + dx, iY + dy)));
            return most;
        };
        EXPECT_GT(near(32 - 8, 20 + 10), 0x60);
        EXPECT_GT(near(32 + 8, 20 + 20), 0x60);
        EXPECT_EQ(near(32 - 8, 20 + 13), 0);
        EXPECT_EQ(near(32 + 8, 20 + 23), 0);
    }
}

//==== level history ====

namespace {

// A level history list: the box {0, 0, w, 100}, white, alpha 1, the given queues and options.
std::vector<float> history(int32_t iA, int32_t iB, int iStyle, int32_t iC = -1, int32_t iGain = -1, int iMode = 0,
                           int iExtra = 0, int iWidth = 60, float iAlpha = 1, int32_t iEnable = -1) {
    return {1017, 0, 0, float(iWidth), 100, 0xFFFFFF, iAlpha, float(iA), float(iB), float(iStyle), 0xFF0000,
            float(iC), float(iGain), float(iMode), -60, 0.5f, 0, float(iExtra), float(iEnable)};
}

} // namespace

TEST(DisplayListLevels, SoftEndsZeroValuesAndColumnOrder) {
    for (int scale : {1, 2}) {
        // A half height of 10 left of one of 30: core mid ± 10, fade-in from mid - 30, fade-out
        // to mid + 30 (E = 100, mid 50).
        cDisplayListFixture fixture(scale, 64, 110);
        auto queue = fixture.queue("Soft", 60, 0.2f);
        fixture.setQueue(queue, 29, 0.6f);
        fixture.setPosition(queue, 30);
        fixture.run(history(queue.conf, queue.conf, 0));
        const int col = 58;
        for (int y = 40; y < 60; ++y) EXPECT_EQ(red(fixture.at(col, y)), 255) << y;
        EXPECT_EQ(red(fixture.at(col, 19)), 0);
        EXPECT_EQ(red(fixture.at(col, 80)), 0);
        EXPECT_LT(red(fixture.at(col, 21)), red(fixture.at(col, 30)));
        EXPECT_LT(red(fixture.at(col, 30)), red(fixture.at(col, 39)));
        EXPECT_GT(red(fixture.at(col, 60)), red(fixture.at(col, 70)));
        EXPECT_GT(red(fixture.at(col, 70)), red(fixture.at(col, 78)));
        EXPECT_GT(red(fixture.at(col, 21)), 0);
        EXPECT_LT(red(fixture.at(col, 39)), 255);
        // The column of 30 itself is solid from mid - 30 to mid + 30.
        EXPECT_EQ(red(fixture.at(59, 21)), 255);

        // A zero value is one pixel on the middle line.
        cDisplayListFixture zero(scale, 64, 110);
        auto flat = zero.queue("Flat", 60, 0.0f);
        zero.run(history(flat.conf, flat.conf, 2));
        EXPECT_EQ(zero.at(30, 50), 0xFFFFFFu);
        EXPECT_EQ(zero.at(30, 49), cDisplayListFixture::kBackground);
        EXPECT_EQ(zero.at(30, 51), cDisplayListFixture::kBackground);

        // w 100, e 28: 128 elements; the newest (position 0) at x + 100 outside the box, the
        // one before it (element 127) at x + 99.
        cDisplayListFixture wide(scale, 110, 110);
        auto long_ = wide.queue("Long", 128, 0.0f);
        wide.setQueue(long_, 127, 0.6f);
        wide.setPosition(long_, 0);
        wide.run(history(long_.conf, long_.conf, 0, -1, -1, 0, 28, 100));
        // (Its neighbour at x + 100 is 0, so the bar of 30 is all soft end.)
        EXPECT_GT(red(wide.at(99, 21)), 0);
        EXPECT_GT(red(wide.at(99, 49)), 200);
        EXPECT_EQ(red(wide.at(99, 19)), 0);
        EXPECT_EQ(red(wide.at(98, 21)), 0);
        EXPECT_EQ(red(wide.at(98, 50)), 255);
        EXPECT_EQ(red(wide.at(100, 50)), 0);
    }
}

TEST(DisplayListLevels, EventStylesAndMarkers) {
    // Style 6: after an event of class 1 that column and the next 19 get the raised alpha
    // (0.8 falling towards the base); classes 3 and 5 do not raise it.
    for (int scale : {1, 2})
        for (float code : {1.0f, 3.0f, 5.0f}) {
            SCOPED_TRACE(code);
            cDisplayListFixture fixture(scale, 64, 110);
            auto levels = fixture.queue("Lv", 60, 0.3f);
            auto events = fixture.queue("Ev", 60, 0.0f);
            fixture.setPosition(levels, 59);
            fixture.setQueue(events, 20, code);
            fixture.run(history(levels.conf, levels.conf, 6, events.conf, -1, 0, 0, 60, 0.4f));
            const int base = red(fixture.at(19, 80));
            EXPECT_NEAR(base, 102, 1);
            if (code == 1.0f) {
                EXPECT_NEAR(red(fixture.at(20, 80)), 204, 1);
                EXPECT_GT(red(fixture.at(30, 80)), base + 5);
                EXPECT_EQ(red(fixture.at(40, 80)), base);
            } else {
                for (int col : {20, 30, 39}) EXPECT_EQ(red(fixture.at(col, 80)), base) << col;
            }
        }
    // Style 7: a green full-height line one column left of the element's bar, no markers.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 64, 110);
        auto levels = fixture.queue("Lv", 60, 0.0f);
        auto events = fixture.queue("Ev", 60, 0.0f);
        fixture.setPosition(levels, 10);
        fixture.setQueue(events, 5, 1.5f);  // element pos - 5: its bar at 55, the line at 54
        fixture.run(history(levels.conf, levels.conf, 7, events.conf));
        EXPECT_NEAR(green(fixture.at(54, 2)), 0xCE * 0xE5 / 255, 1);
        EXPECT_NEAR(red(fixture.at(54, 98)), 0x53 * 0xE5 / 255, 1);
        for (int col : {53, 55, 56, 57})
            for (int y : {2, 40, 60, 98}) EXPECT_EQ(fixture.at(col, y), cDisplayListFixture::kBackground) << col << " " << y;
    }
    // Markers of the other styles: a right-pointing triangle above the base line and a mirrored
    // one below the middle line.
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale, 64, 110);
        auto levels = fixture.queue("Lv", 60, 0.0f);
        auto events = fixture.queue("Ev", 60, 0.0f);
        fixture.setPosition(levels, 10);
        fixture.setQueue(events, 0, 3.0f);  // class 3, level 0: at column x + w - 10 = 50
        fixture.run(history(levels.conf, levels.conf, 0, events.conf));
        // b = t + hh = 50: ym = 50 - 4 = 46; mirrored y2 = 50 + 4 = 54.
        EXPECT_GT(red(fixture.at(51, 46)), 0x80);
        EXPECT_LT(green(fixture.at(51, 46)), 0x40);
        EXPECT_GT(red(fixture.at(50, 54)), 0x80);
        EXPECT_EQ(fixture.at(51, 40), cDisplayListFixture::kBackground);
    }
}

TEST(DisplayListLevels, DecibelsGainAndQueueChoice) {
    for (int scale : {1, 2}) {
        // Mode 1, floor -60: 1.0 at full half height, 0.001 and below at 0 (one pixel).
        cDisplayListFixture fixture(scale, 64, 110);
        auto levels = fixture.queue("Db", 60, 0.001f);
        fixture.setPosition(levels, 30);
        fixture.setQueue(levels, 29, 1.0f);
        fixture.setQueue(levels, 20, -1.0f);  // a negative level by its magnitude
        fixture.run(history(levels.conf, levels.conf, 0, -1, -1, 1));
        EXPECT_EQ(red(fixture.at(59, 0)), 255);
        EXPECT_EQ(red(fixture.at(59, 99)), 255);
        EXPECT_EQ(red(fixture.at(50, 0)), 255);
        EXPECT_EQ(red(fixture.at(57, 49)), 0);
        EXPECT_EQ(red(fixture.at(57, 50)), 255);
    }
    // Gain on event codes: the class stays, the level is multiplied and limited below the next class.
    const struct {
        float code, gain, expected;
    } codes[] = {{1.3f, 2, 1.6f}, {1.6f, 2, 1.9999f}, {3.0f, 2, 3.0f}, {-1.2f, 0.5f, 1.6f}, {-1.5f, 2, 1.9999f}, {0.4f, -1, 0}};
    for (const auto& c : codes) EXPECT_NEAR(DisplayList::eventCodeWithGain(c.code, c.gain), c.expected, 1e-5) << c.code;

    // Style 1 never reads queue B (an unknown id would be traced when read); style 0 does.
    for (int style : {1, 0}) {
        cDisplayListFixture fixture(1, 64, 110);
        auto levels = fixture.queue("Lv", 60, 0.0f);
        cTraceCapture trace;
        fixture.run(history(levels.conf, 777777, style));
        EXPECT_EQ(trace.saw("bad object id 777777"), style == 0) << style;
    }
    // Style 8 with enable 0 draws queue A's line only.
    for (float enable : {0.0f, 1.0f}) {
        cDisplayListFixture fixture(1, 64, 110);
        auto a = fixture.queue("A", 60, 0.5f);  // at mid - 25
        auto b = fixture.queue("B", 60, -0.5f); // at mid + 25
        fixture.run(history(a.conf, b.conf, 8, -1, -1, 0, 0, 60, 1, fixture.floatObject(enable)));
        EXPECT_GT(red(fixture.at(30, 25)), 0x80);
        EXPECT_EQ(red(fixture.at(30, 75)) > 0x80, enable != 0) << enable;
    }
}

//==== hostile values ====

TEST(DisplayListHostile, EveryOperandOfEveryOpcode) {
    const float hostile[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 2147483648.0f, -2147483648.0f};
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        const auto& m = fixture.fModel;
        const std::vector<std::vector<float>> commands = {
            {1000, 10, 10, 20, 20, 0, 1, 1, 0x808080},
            {1000, 10, 10, 20, 20, 2, 0, 1, 0x808080},
            concat({{1001, 2, 20, 60, 20, 0, 0xFFFFFF, 1, 1, 0}, codes("H\xC3\xA9")}),
            concat({{1013, 2, 2, 40, 60, -1, 0xFFFF00, 1, 2, 0}, codes("one two")}),
            {1002, 4, 6, 30, 20, 0xFF8000, 1, 0, 0},
            {1003, 5, 5, 50, 40, 2, 0x00FFFF, 1, 0},
            {1004, 5, 5, 60, 30, 0xFFFF00, 1, 4, 2, 30, 60, 5, 50},
            {1005, 10, 10, 50, 10, 0xFF00FF, 1, 3, 0, 30, 50},
            {1006, 20, 20, 12, 8, 0x00FF00, 1, 2, 0},
            {1007, 10, 10, 20, 20, 0, 0, 0, 0},
            {1008},
            {1009, 0, 0, 64, 40, 0.3f, 0.5f, 0.5f, 0.8f},
            {1010, 32, 32, 24, 135, 0xFFFFFF, 1, 4, 10},
            {1011, 32, 32, 24, -135, 90, 0xFF8000, 1, 5},
            {1012, 2, 2, 60, 60, 0.5f, 0.3f, 0.6f, 0.2f, 0.1f, 0.5f, 0.7f, 1, 0x4080FF, 0.5f, 0xFFFFFF, 1, 0},
            {1014, 4, 4, 56, 56, 0x00FF80, 1, 2, 6, 0, 20, 10, 40},
            {1015, 4, 4, 56, 56, 0x00FFFF, 1, 1, float(m.sequence), 1, 8},
            {1015, 4, 4, 56, 56, 0x00FFFF, 1, 1, float(m.sequence), 0, 8},
            {1016, 2, 0, 60, 64, 0xFFFFFF, 1, 2, 0.66f, 8},
            {1017, 2, 2, 60, 60, 0xFFFFFF, 1, float(m.queueA), float(m.queueB), 6, 0xFF0000, float(m.queueC), float(m.gain), 1, -60, 0.3f, 4, 0, -1},
            {1017, 2, 2, 60, 60, 0xFFFFFF, 1, float(m.queueA), float(m.queueB), 5, 0xFF0000, float(m.queueC), float(m.gain), 0, -60, 0.7f, 4, 0, -1},
            {1018, 2, 2, 60, 28, float(m.valueArray), 6, 1, 1, 0xFFFFFF},
            {1018, 2, 2, 60, 28, float(m.valueArray), 6, 1, 2, 0},
            {1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 0.8f, float(m.overview), float(m.hits), 0, 0, -100, 1, 0, 0, 0},
            {1020, 0, 0, 64, 40, 1.5f, 0xFFFF00, 1, float(m.polarA), float(m.polarB), 9, 1},
        };
        for (const std::vector<float>& command : commands)
            for (size_t position = 1; position < command.size(); ++position)
                for (float value : hostile) {
                    std::vector<float> list = command;
                    list[position] = value;
                    list.insert(list.end(), {1007, 0, 0, 64, 64, 0, 0, 0, 0});  // left open
                    fixture.fImage.SetClipRect(sdRect{0, 0, 64, 64});
                    try {
                        fixture.run(list);
                    } catch (const std::runtime_error& e) {
                        // Only the font and image id errors, and an opcode error where a changed
                        // count moves the next command.
                        const std::string what = e.what();
                        const int op = int(command[0]);
                        const bool text = op == 1001 || op == 1013;
                        const bool idError = position == 5 && (op == 1000 || text);
                        const bool countMoved = (text && position == 10) ||
                                                ((op == 1004 || op == 1005 || op == 1014) && position == 7);
                        EXPECT_TRUE(idError || (countMoved && what.find("NO SUCH OPCODE") != std::string::npos))
                            << op << " operand " << position << " = " << value << ": " << what;
                    }
                }
    }
}

TEST(DisplayListHostile, CountsIdsQueuesAndClips) {
    for (int scale : {1, 2}) {
        cDisplayListFixture fixture(scale);
        const auto& m = fixture.fModel;
        const int32_t text = fixture.textObject("not an id list");
        auto shortQueue = fixture.queue("Short", 20, 0.5f);
        std::vector<std::vector<float>> lists = {
            // Negative, fractional and huge counts of the variable commands.
            concat({{1001, 0, 0, 10, 10, 0, 0xFFFFFF, 1, 0, 0, -5}, kFill}),
            concat({{1001, 0, 0, 10, 10, 0, 0xFFFFFF, 1, 0, 0, 2.5f, 65, 66}, kFill}),
            {1001, 0, 0, 10, 10, 0, 0xFFFFFF, 1, 0, 0, 3e9f, 65},
            concat({{1004, 0, 0, 10, 10, 0xFFFFFF, 1, -7, 1}, kFill}),
            {1004, 0, 0, 10, 10, 0xFFFFFF, 1, 1e30f, 1, 3, 3},
            concat({{1005, 0, 0, 10, 10, 0xFFFFFF, 1, 2.5f, 1, 30, 30}, kFill}),
            concat({{1014, 0, 0, 64, 64, 0xFFFFFF, 1, -3, 4}, kFill}),
            {1014, 0, 0, 64, 64, 0xFFFFFF, 1, 2147483648.0f, 4, 1, 2},
            {1014, 0, 0, 64, 64, 0xFFFFFF, 1, 0.5f, 1e9f, -1e9f, 1e9f},
            // Odd-sized, negative and huge ids, unknown ids, string objects as float lists.
            {1000, 0, 0, 64, 64, -2, 0, 1, 0x808080},
            {1000, 0, 0, 64, 64, 2147483648.0f, 0, 1, 0x808080},
            {1015, 0, 0, 64, 64, 0xFFFFFF, 1, 1, -1, 0, 4},
            {1015, 0, 0, 64, 64, 0xFFFFFF, 1, 1, float(text), 1, 4},
            {1018, 0, 0, 64, 64, float(m.valueArray), 0, 0, 1, 0xFFFFFF},
            {1018, 0, 0, 64, 64, float(text), 1e9f, 0, 2, 0xFFFFFF},
            {1019, 0, 0, 64, 64, 0xFFFFFF, 1, 0xFF0000, 1, float(text), float(text), 0, 0, 0, 1, 0, 0, 0},
            {1019, 0, 0, 2147483648.0f, 64, 0xFFFFFF, 1, 0xFF0000, 1, float(m.overview), float(m.hits), kNaN, kNaN, kNaN, 1, 0, 0, 0},
            {1020, 0, 0, 64, 64, 1, 0xFFFFFF, 1, float(m.polarA), float(m.polarB), 1e9f, 1},
            {1020, 0, 0, 64, 64, 1, 0xFFFFFF, 1, float(text), 99999, 5, 2},
            // The level history with a queue unequal to w + e, hostile positions and ids.
            {1017, 0, 0, 64, 64, 0xFFFFFF, 1, float(shortQueue.conf), float(m.queueB), 0, 0, float(m.queueC), -1, 0, -60, 0.5f, 0, 100, -1},
            {1017, 0, 0, 64, 64, 0xFFFFFF, 1, float(text), float(text), 5, 0, float(text), float(text), 1, 0, 0, 0, 0, float(text)},
            {1017, 0, 0, 64, 64, 0xFFFFFF, 1, -1, -1, 8, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1},
            {1017, 0, 0, 64, 64, 0xFFFFFF, 1, 99999, 99999, 3, 0, 99999, 99999, 0, -60, 0.5f, 40, -100, 99999},
            // Pops without pushes and the degrading box outside the image.
            {1008, 1008, 1008, 1007, 0, 0, 10, 10, 0, 0, 0, 0},
            {1009, 60, 60, 1000, 1000, 1, 0.5f, 0, 1, 1009, -1000, -1000, 3000, 3000, -1e9f, -1e9f, 1e9f, -1e9f},
        };
        lists.push_back({1017, 0, 0, 40, 64, 0xFFFFFF, 1, float(shortQueue.conf), float(shortQueue.conf), 6, 0,
                         float(shortQueue.conf), -1, 0, -60, 0.5f, 2, 0, -1});
        for (float position : {-1.0f, 1e9f, kNaN, 20.0f, -1e9f}) {
            fixture.setPosition(shortQueue, position);
            for (const std::vector<float>& list : lists) EXPECT_NO_THROW(fixture.run(list)) << list[0];
        }
        // Negative and fractional counts still end on the fill that follows them.
        EXPECT_EQ(fixture.at(41, 41), 0xFFFFFFu);
    }
}
