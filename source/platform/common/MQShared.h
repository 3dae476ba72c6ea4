// cTQTable: text cells read from tab-separated text (plug chains, key maps, stack files),
// with typed getters that raise xTQFormatException naming the row and column, or fall back
// to a default. Every line of the text is one row, comments and empty lines included, so
// row numbers in messages are line numbers. Threads: a plain value, one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class cTQTable {
public:
    // As many rows without cells as iRowCount says; the column count is not used.
    cTQTable(int32_t iColumnCount, int32_t iRowCount);

    // Appends one row per line of iText (up to its first zero byte).
    static void ParseTabSeparatedString(const std::string& iText, cTQTable& ioTable);
    // " (row R, column C)", both counted from 1.
    static std::string CalcRowColumnString(int32_t iRow, int32_t iColumn);

    // Drops rows beyond iRowCount or appends rows of iColumnCount empty cells.
    void SetRowCount(int32_t iRowCount, int32_t iColumnCount);
    int32_t GetRowCount() const;
    // Cells of an existing row; any other row raises xTQFormatException.
    int32_t GetColumnCount(int32_t iRow) const;
    bool Exists(int32_t iRow, int32_t iColumn) const;

    // Required getters raise xTQFormatException(iErrorMessage + CalcRowColumnString(...)) for a
    // missing or empty cell, or one that does not convert as a whole; optional ones never raise.
    std::string GetRequiredString(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const;
    std::string GetOptionalString(int32_t iRow, int32_t iColumn, const std::string& iDefault) const;
    int32_t GetRequiredInt(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const;
    int32_t GetOptionalInt(int32_t iRow, int32_t iColumn, int32_t iDefault) const;
    double GetRequiredDouble(int32_t iRow, int32_t iColumn, const std::string& iErrorMessage) const;
    double GetOptionalDouble(int32_t iRow, int32_t iColumn, double iDefault) const;

private:
    const std::string* findCell(int32_t iRow, int32_t iColumn) const;

    std::vector<std::vector<std::string>> fRows;
};
