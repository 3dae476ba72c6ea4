// CSV parser on arbitrary bytes: as a byte text and, reinterpreted, as a wide text, each with
// length -1 and with the explicit length. Every row must have the common width.
#include "CSVParser.h"
#include "TQExceptions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename C>
void parse(const C* iText, int64_t iLength) {
    try {
        const CSVParser<C> parser(iText, iLength, C(','), C('"'), C('\r'), C('\n'));
        for (const auto& row : parser.fRows) {
            if (static_cast<int32_t>(row.size()) != parser.GetColumnCount()) std::abort();
            for (const auto& cell : row) {
                if (cell.c_str()[cell.size()] != 0) std::abort();
            }
        }
        if (parser.fIrregular != 0 && parser.fIrregular != 1) std::abort();
    } catch (const xTQFormatException&) {
        // an absurdly padded table is refused
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    std::vector<char> bytes(iData, iData + iSize);
    bytes.push_back(0);
    parse(bytes.data(), static_cast<int64_t>(iSize));
    parse(bytes.data(), -1);

    std::vector<wchar_t> wide(iSize / sizeof(wchar_t) + 1, 0);
    std::memcpy(wide.data(), iData, iSize / sizeof(wchar_t) * sizeof(wchar_t));
    parse(wide.data(), static_cast<int64_t>(wide.size() - 1));
    parse(wide.data(), -1);
    return 0;
}
