// CSV parser: one table of texts run for byte and wide characters, each with a length of -1
// and with the explicit length; rows, padding, quoting and the irregular flag.
#include "CSVParser.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tTable = std::vector<std::vector<std::string>>;

// The rows are those expected after padding, so within one case they all have the same width.
struct cCase {
    const char* name;
    std::string text;
    tTable rows;
    int32_t irregular;
};

// Two line end characters in a row, in whatever mix, close one row; a third closes an empty one. A
// separator opens another cell only if something follows it: "a,b," has two cells, but "a,b,\n"
// has three. So in ",,\n," the second row has one cell and is padded to three, which sets the
// irregular flag.
const cCase kCases[] = {
    {"two regular rows", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, 0},
    {"narrower second row", "a,b\nc", {{"a", "b"}, {"c", ""}}, 1},
    {"wider second row", "a\nb,c", {{"a", ""}, {"b", "c"}}, 1},
    {"quoted cell with comma and doubled quote", "\"x,\"\"y\"", {{"x,\"y"}}, 0},
    {"quote inside an unquoted cell", "ab\"c", {{"ab\"c"}}, 0},
    {"characters after a closing quote are dropped", "\"ab\"cd,e", {{"ab", "e"}}, 0},
    {"separator as the last character", "a,b,", {{"a", "b"}}, 0},
    {"separator before a line end", "a,b,\n", {{"a", "b", ""}}, 0},
    {"two line ends make one row end", "a\n\nb", {{"a"}, {"b"}}, 0},
    {"three line ends give an empty row", "a\n\n\nb", {{"a"}, {""}, {"b"}}, 0},
    {"LF CR and CR CR", "a\n\rb\r\rc", {{"a"}, {"b"}, {"c"}}, 0},
    {"empty text", "", {}, 0},
    {"unclosed quote runs to the end", "a,\"b\nc,d", {{"a", "b\nc,d"}}, 0},
    {"quoted cell spanning lines", "\"1\r\n2\",3\n4,5", {{"1\r\n2", "3"}, {"4", "5"}}, 0},
    {"empty cells", ",,\n,", {{"", "", ""}, {"", "", ""}}, 1},
    {"lone quote", "\"", {{""}}, 0},
    {"empty quoted cell", "\"\",x", {{"", "x"}}, 0},
};

// Converts character by character, which is enough because the table's texts are plain ASCII.
template <typename C>
std::basic_string<C> widen(const std::string& iText) {
    return std::basic_string<C>(iText.begin(), iText.end());
}

// Copies the parsed rows to narrow strings, so that both character types are compared with one
// table. On the way it checks that each cell ends in a zero and can be used as a C string.
template <typename C>
tTable tableOf(const CSVParser<C>& iParser) {
    tTable table;
    for (const auto& row : iParser.fRows) {
        auto& out = table.emplace_back();
        for (const auto& cell : row) {
            EXPECT_EQ(cell.c_str()[cell.size()], C(0));
            std::string narrow;
            for (C c : cell) narrow.push_back(static_cast<char>(c));
            out.push_back(narrow);
        }
    }
    return table;
}

template <typename C>
void runTable() {
    for (const cCase& c : kCases) {
        const std::basic_string<C> text = widen<C>(c.text);
        for (bool explicitLength : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (explicitLength ? " (explicit length)" : " (length -1)"));
            // With -1 the parser has to find the end by the terminating zero. The four characters
            // are separator, quote, CR and LF.
            const CSVParser<C> parser(text.c_str(), explicitLength ? int64_t(text.size()) : -1, C(','), C('"'),
                                      C('\r'), C('\n'));
            EXPECT_EQ(tableOf(parser), c.rows);
            EXPECT_EQ(parser.fIrregular, c.irregular);
            // Padding makes every row as wide as the column count. For the empty text there are no
            // rows and nothing is checked.
            for (const auto& row : parser.fRows) EXPECT_EQ(int32_t(row.size()), parser.GetColumnCount());
        }
    }
}

} // namespace

TEST(CSVParser, ExamplesWithByteCharacters) { runTable<char>(); }

TEST(CSVParser, ExamplesWithWideCharacters) { runTable<wchar_t>(); }

TEST(CSVParser, ExplicitLengthStopsTheParse) {
    const char* text = "a,b\nc,d\ne";
    // The length cuts the text as if it ended there: 5 leaves "a,b\nc", whose second row is
    // padded, and 2 leaves "a,", whose last separator adds no cell.
    const struct { int64_t length; tTable rows; } kCases[] = {
        {0, {}}, {1, {{"a"}}}, {3, {{"a", "b"}}}, {5, {{"a", "b"}, {"c", ""}}}, {2, {{"a"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(tableOf(CSVParser<char>(text, c.length, ',', '"', '\r', '\n')), c.rows);
    }
    const wchar_t* wide = L"\"x\"\"";  // the length ends right after a doubled quote's first half
    // The third character closes the cell. Looking one further, beyond the length, would find a
    // doubled quote and give x" instead.
    EXPECT_EQ(tableOf(CSVParser<wchar_t>(wide, 3, L',', L'"', L'\r', L'\n')), (tTable{{"x"}}));
}

TEST(CSVParser, RowByRowAndCellAccess) {
    CSVParser<char> parser("", 0, ',', '"', '\r', '\n');
    EXPECT_EQ(parser.GetRowCount(), 0);
    const std::string text = "@def,1\n@format,%.1f\n";
    // ParseRow adds one row and returns the characters used, line end included: 6 + 1 here and 12
    // + 1 for the next row. The caller moves on by that number.
    EXPECT_EQ(parser.ParseRow(text.c_str(), int64_t(text.size()), ',', '"', '\r', '\n'), 7);
    EXPECT_EQ(parser.ParseRow(text.c_str() + 7, int64_t(text.size()) - 7, ',', '"', '\r', '\n'), 13);
    // With nothing left it returns 0 and adds no row, so a loop over the rows can stop there.
    EXPECT_EQ(parser.ParseRow(text.c_str() + 20, 0, ',', '"', '\r', '\n'), 0);
    EXPECT_EQ(parser.GetRowCount(), 2);
    EXPECT_STREQ(parser.GetCell(1, 1), "%.1f");
    // A row or column outside the table, negative ones too, gives an empty string.
    EXPECT_STREQ(parser.GetCell(2, 0), "");
    EXPECT_STREQ(parser.GetCell(0, 2), "");
    EXPECT_STREQ(parser.GetCell(-1, 0), "");

    std::string cell;
    // The result is where the cell stopped: index 5 is its closing quote, and in the next call
    // index 2 is the CR. Neither is consumed.
    EXPECT_EQ(CSVParser<char>::parseCSVItem(cell, "\"a\"\"b\"x", 7, ',', '"', '\r', '\n'), 5);
    EXPECT_EQ(cell, "a\"b");
    // The string is used again on purpose: the cell replaces the old contents and is not appended.
    EXPECT_EQ(CSVParser<char>::parseCSVItem(cell, "ab\r", 3, ',', '"', '\r', '\n'), 2);
    EXPECT_EQ(cell, "ab");
}

TEST(CSVParser, AbsurdPaddingIsRefused) {
    // Many one-character rows under one very wide row would pad to billions of cells.
    std::string text(40000, ',');
    // The line end at the close of one piece and the one opening the next count as a single row
    // end, so each piece adds one row. With the wide row that makes 40001 rows of 40001 cells,
    // about 1.6 billion.
    for (int i = 0; i < 40000; ++i) text += "\nx\n";
    try {
        CSVParser<char> parser(text.c_str(), -1, ',', '"', '\r', '\n');
        FAIL() << "no exception";
    } catch (const xTQFormatException& e) {
        // The message names 105 rows, about 4.2 million cells, although the text holds 40001: the
        // size is checked while rows are being added, before the whole text is parsed.
        EXPECT_STREQ(e.what(), "CSVParser() Table too large: 105 rows of 40001 cells");
    }
}
