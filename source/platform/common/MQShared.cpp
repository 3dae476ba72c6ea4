/*
 * Splits tab-separated text into rows of string cells and hands single cells out as text, integers
 * or doubles. Parsing only appends, so text read into a table that already has rows lands behind
 * them. The typed getters look a cell up through findCell, which gives null for a position outside
 * the table; the required ones then raise with the caller's message and the position, the optional
 * ones return the default. Rows may differ in length, so a column present in one row can be
 * missing in the next.
 */
#include "MQShared.h"

#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

namespace {

constexpr const char* kBadRow = "GetColumnCount() Bad parameters!";
constexpr char kEndOfFile = 0x1A;

bool isLineEnd(char iChar) { return iChar == 0 || iChar == '\n' || iChar == '\r' || iChar == kEndOfFile; }

} // namespace

cTQTable::cTQTable(int32_t iColumnCount, int32_t iRowCount) {
    // A negative count must not reach the cast, where it would become a huge size.
    if (iRowCount > 0) fRows.resize(static_cast<size_t>(iRowCount));
}

void cTQTable::ParseTabSeparatedString(const std::string& iText, cTQTable& ioTable) {
    const char* line = iText.c_str();
    int32_t commentDepth = 0;
    while (*line != 0) {
        // The row is added before the line is looked at, so skipped lines still take up an index.
        std::vector<std::string>& row = ioTable.fRows.emplace_back();
        // line[1] is safe to read: line[0] is not the terminating zero.
        if (line[0] == '/' && line[1] == '*') {
            ++commentDepth;  // block comments nest; the rest of this line is ignored
        } else if (commentDepth > 0) {
            if (line[0] == '*' && line[1] == '/') --commentDepth;
        } else if (line[0] != ';' && !(line[0] == '/' && line[1] == '/')) {
            // The line end is tested again after each tab, so "a\t" gives one cell and no empty
            // second one.
            for (const char* cell = line; !isLineEnd(*cell);) {
                cell = ReadString(cell, row.emplace_back(), "\t\r\n");
                if (*cell == '\t') ++cell;
            }
        }
        // Advances from the start of the line, not from where the cells ended, so each pass
        // consumes one line however far the cell loop got.
        line = EatUntilNextLine(line);
    }
}

std::string cTQTable::CalcRowColumnString(int32_t iRow, int32_t iColumn) {
    // 64-bit so that the largest index still counts from 1 without overflow.
    return " (row " + std::to_string(static_cast<int64_t>(iRow) + 1) + ", column " +
           std::to_string(static_cast<int64_t>(iColumn) + 1) + ")";
}

void cTQTable::SetRowCount(int32_t iRowCount, int32_t iColumnCount) {
    const size_t rows = iRowCount > 0 ? static_cast<size_t>(iRowCount) : 0;
    const size_t columns = iColumnCount > 0 ? static_cast<size_t>(iColumnCount) : 0;
    if (rows < fRows.size()) {
        fRows.resize(rows);
    } else {
        // Rows already there keep their cells and are not widened: going from 3 rows to
        // SetRowCount(5, 2) adds two rows of two empty cells.
        fRows.resize(rows, std::vector<std::string>(columns));
    }
}

int32_t cTQTable::GetRowCount() const { return static_cast<int32_t>(fRows.size()); }

int32_t cTQTable::GetColumnCount(int32_t iRow) const {
    if (iRow < 0 || static_cast<size_t>(iRow) >= fRows.size()) {
        // Only the row can be wrong here, so the column is given as 0 and reads as 1: row -1 ends
        // in " (row 0, column 1)".
        MARZEL_THROW(xTQFormatException(kBadRow + CalcRowColumnString(iRow, 0)));
    }
    return static_cast<int32_t>(fRows[static_cast<size_t>(iRow)].size());
}

bool cTQTable::Exists(int32_t iRow, int32_t iColumn) const { return findCell(iRow, iColumn) != nullptr; }

// The pointer leads into fRows and holds only until the table is next changed.
const std::string* cTQTable::findCell(int32_t iRow, int32_t iColumn) const {
    if (iRow < 0 || iColumn < 0 || static_cast<size_t>(iRow) >= fRows.size()) return nullptr;
    const std::vector<std::string>& row = fRows[static_cast<size_t>(iRow)];
    if (static_cast<size_t>(iColumn) >= row.size()) return nullptr;
    return &row[static_cast<size_t>(iColumn)];
}

std::string cTQTable::GetRequiredString(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const {
    const std::string* cell = findCell(iRow, iColumn);
    if (cell == nullptr || cell->empty()) {
        MARZEL_THROW(xTQFormatException(iErrorMessage + CalcRowColumnString(iRow, iColumn)));
    }
    return *cell;
}

std::string cTQTable::GetOptionalString(int32_t iRow, int32_t iColumn, const std::string& iDefault) const {
    const std::string* cell = findCell(iRow, iColumn);
    return (cell == nullptr || cell->empty()) ? iDefault : *cell;
}

int32_t cTQTable::GetRequiredInt(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const {
    const std::string* cell = findCell(iRow, iColumn);
    int32_t value = 0;
    // An empty cell gets no test of its own here; the converter decides whether the text is a
    // number.
    if (cell == nullptr || !ConvertDecimalStringToInt(*cell, value)) {
        MARZEL_THROW(xTQFormatException(iErrorMessage + CalcRowColumnString(iRow, iColumn)));
    }
    return value;
}

int32_t cTQTable::GetOptionalInt(int32_t iRow, int32_t iColumn, int32_t iDefault) const {
    const std::string* cell = findCell(iRow, iColumn);
    int32_t value = 0;
    // A cell that is present but does not convert also gives the default, without any message.
    return (cell != nullptr && ConvertDecimalStringToInt(*cell, value)) ? value : iDefault;
}

double cTQTable::GetRequiredDouble(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const {
    const std::string* cell = findCell(iRow, iColumn);
    double value = 0;
    if (cell == nullptr || !ConvertStringToDouble(*cell, value)) {
        MARZEL_THROW(xTQFormatException(iErrorMessage + CalcRowColumnString(iRow, iColumn)));
    }
    return value;
}

double cTQTable::GetOptionalDouble(int32_t iRow, int32_t iColumn, double iDefault) const {
    const std::string* cell = findCell(iRow, iColumn);
    double value = 0;
    return (cell != nullptr && ConvertStringToDouble(*cell, value)) ? value : iDefault;
}
