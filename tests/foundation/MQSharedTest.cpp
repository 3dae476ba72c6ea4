// Tab-separated table: rows per line, comments, cells, typed getters and their messages.
#include "MQShared.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tCells = std::vector<std::vector<std::string>>;

// Parsing appends to the rows a table already has, so it starts from one with no columns and no
// rows. Row 0 is then the first line of the text.
cTQTable parse(const std::string& iText) {
    cTQTable table(0, 0);
    cTQTable::ParseTabSeparatedString(iText, table);
    return table;
}

// Turns a table into nested vectors for a single comparison. A cell without text shows as
// "<empty>", while a row without cells becomes an empty vector, so the two cannot be confused.
tCells cellsOf(const cTQTable& iTable) {
    tCells cells;
    for (int32_t r = 0; r < iTable.GetRowCount(); ++r) {
        auto& row = cells.emplace_back();
        for (int32_t c = 0; c < iTable.GetColumnCount(r); ++c) row.push_back(iTable.GetOptionalString(r, c, "<empty>"));
    }
    return cells;
}

// Catches only the table's format exception; another type passes through and fails the test.
std::string messageOf(const std::function<void()>& iCall) {
    try {
        iCall();
    } catch (const xTQFormatException& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

TEST(TabTable, LinesBecomeRows) {
    const struct { const char* name; std::string text; tCells cells; } kCases[] = {
        {"three-line example", "Name\tValue\n// note\na\t1", {{"Name", "Value"}, {}, {"a", "1"}}},
        {"consecutive tabs", "a\t\tb", {{"a", "<empty>", "b"}}},
        {"tab at the line end", "a\t\nb\t\t", {{"a"}, {"b", "<empty>"}}},
        {"semicolon comment and empty line", "; x\ty\n\nz", {{}, {}, {"z"}}},
        {"block comment opened and closed on one line", "/* a */\nb\tc\n*/ end\nd", {{}, {}, {}, {"d"}}},
        {"nested block comments", "/*\n/*\n*/\nx\n*/\ny", {{}, {}, {}, {}, {}, {"y"}}},
        {"CR LF line ends", "a\tb\r\nc\r\n", {{"a", "b"}, {"c"}}},
        {"lone CR and LF CR", "a\rb\n\rc", {{"a"}, {"b"}, {}, {"c"}}},
        {"0x1A ends a line", "a\t\x1A\tb\nc\x1A", {{"a"}, {"c\x1A"}}},
        {"0x1A at a line start", "\x1A" "a\nb", {{}, {"b"}}},
        {"no line end after the last line", "a\nb", {{"a"}, {"b"}}},
        {"one line end after the last line", "a\n", {{"a"}}},
        {"empty text", "", {}},
        {"text cut at its zero byte", std::string("a\nb\0c\nd", 7), {{"a"}, {"b"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cellsOf(parse(c.text)), c.cells);
    }
}

TEST(TabTable, TypedGettersAndTheirMessages) {
    // Row 1 is the comment line and has no cells. Row 3 holds "12 ", " 12", "-3.5" and "x", so its
    // last cell is text that no number getter accepts.
    const cTQTable table = parse("Name\tValue\n// note\na\t1\n12 \t 12\t-3.5\tx\n");
    EXPECT_EQ(table.GetRequiredInt(2, 1, "Bad value"), 1);
    EXPECT_EQ(table.GetRequiredString(0, 1, "Missing"), "Value");
    // Positions count from 0 in the calls and from 1 in the messages, so row 1 and column 0 read
    // as row 2 and column 1.
    EXPECT_EQ(messageOf([&] { table.GetRequiredString(1, 0, "Missing name"); }), "Missing name (row 2, column 1)");
    EXPECT_EQ(table.GetOptionalInt(3, 0, -1), -1);  // "12 ": a trailing blank does not convert
    EXPECT_EQ(table.GetOptionalInt(3, 1, -1), 12);  // " 12": leading white space does
    EXPECT_EQ(table.GetRequiredDouble(3, 2, "Bad"), -3.5);
    EXPECT_EQ(table.GetOptionalDouble(3, 3, 0.25), 0.25);
    EXPECT_EQ(messageOf([&] { table.GetRequiredInt(3, 0, "Bad int"); }), "Bad int (row 4, column 1)");
    EXPECT_EQ(messageOf([&] { table.GetRequiredDouble(3, 3, "Bad double"); }), "Bad double (row 4, column 4)");

    // Negative and out-of-range positions: required getters raise, optional ones fall back.
    const struct { int32_t row; int32_t column; const char* where; } kMissing[] = {
        {-1, 0, " (row 0, column 1)"}, {0, -1, " (row 1, column 0)"}, {0, 2, " (row 1, column 3)"},
        {4, 0, " (row 5, column 1)"},  {1, 0, " (row 2, column 1)"},  {2147483647, 2147483647, " (row 2147483648, column 2147483648)"},
    };
    // Row 1 exists but has no cells, and counts as missing like the rest. The largest position
    // must read 2147483648, so the added 1 may not be computed in 32 signed bits.
    for (const auto& c : kMissing) {
        SCOPED_TRACE(c.where);
        EXPECT_FALSE(table.Exists(c.row, c.column));
        EXPECT_EQ(messageOf([&] { table.GetRequiredString(c.row, c.column, "S"); }), std::string("S") + c.where);
        EXPECT_EQ(messageOf([&] { table.GetRequiredInt(c.row, c.column, "I"); }), std::string("I") + c.where);
        EXPECT_EQ(messageOf([&] { table.GetRequiredDouble(c.row, c.column, "D"); }), std::string("D") + c.where);
        EXPECT_EQ(table.GetOptionalString(c.row, c.column, "dflt"), "dflt");
        EXPECT_EQ(table.GetOptionalInt(c.row, c.column, 7), 7);
        EXPECT_EQ(table.GetOptionalDouble(c.row, c.column, 0.5), 0.5);
    }
    EXPECT_TRUE(table.Exists(3, 3));
    // The call names no column, so the message shows the first one.
    EXPECT_EQ(messageOf([&] { table.GetColumnCount(4); }), "GetColumnCount() Bad parameters! (row 5, column 1)");
    EXPECT_EQ(messageOf([&] { table.GetColumnCount(-1); }), "GetColumnCount() Bad parameters! (row 0, column 1)");
    EXPECT_EQ(cTQTable::CalcRowColumnString(0, 0), " (row 1, column 1)");
}

TEST(TabTable, RowCountsGrowAndShrink) {
    // The constructor takes columns first and rows second. The two rows still start without cells.
    cTQTable table(5, 2);
    EXPECT_EQ(table.GetRowCount(), 2);
    EXPECT_EQ(table.GetColumnCount(1), 0);
    cTQTable::ParseTabSeparatedString("a\tb", table);
    // The parsed line is added behind the two existing rows and becomes row 2.
    EXPECT_EQ(table.GetRowCount(), 3);
    EXPECT_EQ(table.GetRequiredString(2, 1, "x"), "b");
    // Here the row count comes first, unlike in the constructor. The new rows 3 and 4 get three
    // cells each.
    table.SetRowCount(5, 3);
    EXPECT_EQ(table.GetRowCount(), 5);
    EXPECT_EQ(table.GetColumnCount(2), 2);  // existing rows keep their cells
    EXPECT_EQ(table.GetColumnCount(4), 3);
    // A new cell exists although it is empty, yet the optional getter still returns the fallback
    // for it.
    EXPECT_TRUE(table.Exists(4, 2));
    EXPECT_EQ(table.GetOptionalString(4, 2, "empty"), "empty");
    table.SetRowCount(1, 9);
    EXPECT_EQ(table.GetRowCount(), 1);
    // Negative counts act as 0 and empty the table.
    table.SetRowCount(-4, -4);
    EXPECT_EQ(table.GetRowCount(), 0);
}
