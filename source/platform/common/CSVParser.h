// CSVParser: comma-separated text parsed into rows of cells in one pass at construction,
// for byte (char) and wide (wchar_t) text alike. After construction every row has the
// width of the widest row (missing cells are empty). A table whose padded size would be
// absurd for its text is refused with xTQFormatException.
// Threads: a plain value, one thread at a time; it allocates, so not on the audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

template <typename C>
class CSVParser {
public:
    // Each cell is a zero-terminated text: cell.c_str(), or cell.data() for cell.size() units.
    using tCell = std::basic_string<C>;
    using tRow = std::vector<tCell>;

    // iLength is the count of characters, or -1 for a zero-terminated text. The engine passes
    // ',', '"', CR and LF.
    CSVParser(const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR, C iLF);

    // Parses one row at iText (iLength characters left), appends it to fRows and returns the
    // characters consumed (cells, separators and the row's line end); 0 for nothing left.
    int64_t ParseRow(const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR, C iLF);

    // Reads one cell at iText into oCell and returns the offset of the character at which it
    // ended: the closing quote of a quoted cell, or the separator, line end or end position.
    static int64_t parseCSVItem(tCell& oCell, const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR, C iLF);

    int32_t GetRowCount() const { return static_cast<int32_t>(fRows.size()); }
    // The common width of every row (0 without rows).
    int32_t GetColumnCount() const { return static_cast<int32_t>(fWidth); }
    // The cell's zero-terminated text; a position outside the table reads as the empty text.
    const C* GetCell(int32_t iRow, int32_t iColumn) const;

    std::vector<tRow> fRows;
    // 1 when at least one row had a cell count different from the rows before it.
    int32_t fIrregular = 0;

private:
    void appendRow(tRow&& iRow);

    size_t fWidth = 0;
    uint64_t fCellLimit;
};

extern template class CSVParser<char>;
extern template class CSVParser<wchar_t>;
