#include "BlockEffects.h"

#include "CSVParser.h"
#include "TQExceptions.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Block {

namespace {
constexpr const char* kBadArgumentText = "() Bad argument string: ";
constexpr const char* kSizeTooLarge = "() History size of key \"size\" above 10000: ";
} // namespace

int32_t findOrCreateGlobal(const Model::pStore& iStore, const char* iName, float iValue) {
    if (!iStore) return -1;
    int32_t id = iStore->nameToId(iName);
    if (id != -1) return id;
    id = iStore->createObject(iName, Model::kTypeFloat);
    if (id >= 0) iStore->setFloat(id, iValue);
    return id;
}

int32_t leadingInteger(const std::string& iText) {
    size_t i = 0;
    while (i < iText.size() && std::isspace(static_cast<unsigned char>(iText[i])) != 0) ++i;
    bool negative = false;
    if (i < iText.size() && (iText[i] == '+' || iText[i] == '-')) negative = iText[i++] == '-';
    int64_t value = 0;
    for (; i < iText.size() && iText[i] >= '0' && iText[i] <= '9'; ++i)
        if (value <= INT32_MAX) value = value * 10 + (iText[i] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t historySizeArgument(const std::string& iArgString, const char* iClass) {
    if (iArgString.empty()) return 0;
    std::vector<std::string> cells;
    try {
        CSVParser<char> parser(iArgString.c_str(), static_cast<int64_t>(iArgString.size()), ',', '"', '\r', '\n');
        if (parser.GetRowCount() > 0) cells = parser.fRows[0];
    } catch (const xTQException& e) {
        MARZEL_THROW(std::runtime_error(std::string(iClass) + kBadArgumentText + e.what()));
    }
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
        if (cells[i] != "size") continue;
        const int32_t size = leadingInteger(cells[i + 1]);
        if (size > kMaxHistorySize) MARZEL_THROW(std::runtime_error(std::string(iClass) + kSizeTooLarge + cells[i + 1]));
        return size > 0 ? size : 0;
    }
    return 0;
}

} // namespace Block
