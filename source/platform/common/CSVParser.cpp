#include "CSVParser.h"

#include "LogUtils.h"
#include "TQExceptions.h"

#include <algorithm>
#include <string>

namespace {

constexpr const char* kTableTooLarge = "CSVParser() Table too large: ";

// Padding can make a table far larger than its text ("a\n" many times under one very wide
// row). Up to this many cells are always allowed, beyond it two cells per character.
constexpr uint64_t kMinCellLimit = uint64_t(1) << 22;

template <typename C>
int64_t textLength(const C* iText) {
    int64_t length = 0;
    while (iText[length] != 0) ++length;
    return length;
}

} // namespace

template <typename C>
CSVParser<C>::CSVParser(const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR, C iLF) {
    if (iText == nullptr) iLength = 0;
    if (iLength < 0) iLength = textLength(iText);
    fCellLimit = std::max(kMinCellLimit, 2 * static_cast<uint64_t>(iLength) + 2);
    int64_t position = 0;
    while (position < iLength) {
        const int64_t consumed = ParseRow(iText + position, iLength - position, iSeparator, iQuote, iCR, iLF);
        if (consumed <= 0) break;  // cannot happen while characters remain; guards the loop
        position += consumed;
    }
}

template <typename C>
int64_t CSVParser<C>::parseCSVItem(tCell& oCell, const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR,
                                   C iLF) {
    oCell.clear();
    if (iLength <= 0) return 0;
    if (iText[0] == iQuote) {
        // Find the closing quote first, so that the cell is allocated once at its size.
        int64_t close = 1;
        int64_t doubled = 0;
        for (; close < iLength; ++close) {
            if (iText[close] != iQuote) continue;
            if (close + 1 < iLength && iText[close + 1] == iQuote) {
                ++doubled;
                ++close;  // a doubled quote stands for one
            } else {
                break;
            }
        }
        // close is the closing quote, or iLength when there is none (the rest of the text).
        if (doubled == 0) {
            oCell.assign(iText + 1, static_cast<size_t>(close - 1));
        } else {
            oCell.reserve(static_cast<size_t>(close - 1 - doubled));
            for (int64_t i = 1; i < close; ++i) {
                oCell.push_back(iText[i]);
                if (iText[i] == iQuote) ++i;
            }
        }
        return close;
    }
    int64_t end = 0;
    while (end < iLength && iText[end] != iSeparator && iText[end] != iCR && iText[end] != iLF) ++end;
    oCell.assign(iText, static_cast<size_t>(end));
    return end;
}

template <typename C>
int64_t CSVParser<C>::ParseRow(const C* iText, int64_t iLength, C iSeparator, C iQuote, C iCR, C iLF) {
    if (iText == nullptr || iLength <= 0) return 0;
    tRow row;
    row.reserve(fWidth);
    int64_t position = 0;
    for (;;) {
        tCell& cell = row.emplace_back();
        position += parseCSVItem(cell, iText + position, iLength - position, iSeparator, iQuote, iCR, iLF);
        bool nextCell = false;
        while (position < iLength) {
            const C c = iText[position];
            if (c == iSeparator) {
                ++position;
                nextCell = position < iLength;  // a separator as the last character starts no cell
                break;
            }
            if (c == iCR || c == iLF) {
                ++position;
                if (position < iLength && (iText[position] == iCR || iText[position] == iLF)) ++position;
                break;
            }
            ++position;  // anything between a closing quote and the next separator is dropped
        }
        if (!nextCell) break;
    }
    appendRow(std::move(row));
    return position;
}

template <typename C>
void CSVParser<C>::appendRow(tRow&& iRow) {
    const size_t width = std::max(fWidth, iRow.size());
    if (static_cast<uint64_t>(fRows.size() + 1) * width > fCellLimit) {
        MARZEL_THROW(xTQFormatException(kTableTooLarge + std::to_string(fRows.size() + 1) + " rows of " +
                                        std::to_string(width) + " cells"));
    }
    if (!fRows.empty() && iRow.size() != fWidth) fIrregular = 1;
    if (fRows.empty()) {
        fWidth = iRow.size();
    } else if (iRow.size() > fWidth) {
        for (tRow& earlier : fRows) earlier.resize(width);
        fWidth = width;
    } else {
        iRow.resize(fWidth);
    }
    fRows.push_back(std::move(iRow));
}

template <typename C>
const C* CSVParser<C>::GetCell(int32_t iRow, int32_t iColumn) const {
    static const C kEmpty[1] = {0};
    if (iRow < 0 || iColumn < 0 || static_cast<size_t>(iRow) >= fRows.size()) return kEmpty;
    const tRow& row = fRows[static_cast<size_t>(iRow)];
    if (static_cast<size_t>(iColumn) >= row.size()) return kEmpty;
    return row[static_cast<size_t>(iColumn)].c_str();
}

template class CSVParser<char>;
template class CSVParser<wchar_t>;
