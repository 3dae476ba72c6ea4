/*
 * Turns a block's argument string into settings and appends values to a history ring kept in the
 * model store. argumentCells splits the text, keyedArgument finds the cell after a key and
 * leadingInteger reads its number. The readers built on them differ on numbers out of range: one
 * raises an error, one clamps, and the history size raises above its limit but gives 0 below 1.
 * pushToHistory is independent of the parsing and keeps its position only in the store.
 */
#include "BlockEffects.h"

#include "CSVParser.h"
#include "TQExceptions.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Block {

namespace {
constexpr const char* kBadArgumentText = "() Bad argument string: ";
// The limit is spelled out in this text, so it must change together with kMaxHistorySize.
constexpr const char* kSizeTooLarge = "() History size of key \"size\" above 10000: ";
} // namespace

int32_t leadingInteger(const std::string& iText) {
    size_t i = 0;
    while (i < iText.size() && std::isspace(static_cast<unsigned char>(iText[i])) != 0) ++i;
    bool negative = false;
    if (i < iText.size() && (iText[i] == '+' || iText[i] == '-')) negative = iText[i++] == '-';
    int64_t value = 0;
    // Digits past the limit are consumed but no longer added, so 64 bits suffice: "99999999999"
    // stops at 9999999999 and is then clamped to 2147483647.
    for (; i < iText.size() && iText[i] >= '0' && iText[i] <= '9'; ++i)
        if (value <= INT32_MAX) value = value * 10 + (iText[i] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

std::vector<std::string> argumentCells(const std::string& iArgString, const char* iClass) {
    if (iArgString.empty()) return {};
    try {
        CSVParser<char> parser(iArgString.c_str(), static_cast<int64_t>(iArgString.size()), ',', '"', '\r', '\n');
        if (parser.GetRowCount() > 0) return parser.fRows[0];
    } catch (const xTQException& e) {
        MARZEL_THROW(std::runtime_error(std::string(iClass) + kBadArgumentText + e.what()));
    }
    return {};
}

// The result points into iCells, so the vector must outlive it. Every cell is compared, values
// included.
const std::string* keyedArgument(const std::vector<std::string>& iCells, const char* iKey) {
    for (size_t i = 0; i + 1 < iCells.size(); ++i)
        if (iCells[i] == iKey) return &iCells[i + 1];
    return nullptr;
}

int32_t keyedIntegerArgument(const std::vector<std::string>& iCells, const char* iKey, int32_t iDefault, int32_t iLo,
                             int32_t iHi, const char* iClass) {
    const std::string* cell = keyedArgument(iCells, iKey);
    if (cell == nullptr) return iDefault;
    // Text without digits reads as 0 and passes only if the range includes 0; iDefault is returned
    // unchecked.
    const int32_t value = leadingInteger(*cell);
    if (value < iLo || value > iHi)
        MARZEL_THROW(std::runtime_error(std::string(iClass) + "() Argument \"" + iKey + "\" outside " +
                                        std::to_string(iLo) + ".." + std::to_string(iHi) + ": " + *cell));
    return value;
}

int32_t channelCountArgument(const std::vector<std::string>& iCells, int32_t iDefault, int32_t iMax) {
    const std::string* cell = keyedArgument(iCells, "ch");
    if (cell == nullptr) return iDefault;
    // Tested before the number is read, since "in" has no digits and would end up as 1.
    if (*cell == "in") return -1;
    const int32_t count = leadingInteger(*cell);
    return count < 1 ? 1 : (count > iMax ? iMax : count);
}

void pushToHistory(const Model::pStore& iStore, const Model::cCircularQueue& iQueue, float iValue) noexcept {
    const auto size = static_cast<int32_t>(iQueue.fIds.size());
    if (size <= 0 || !iStore) return;
    const float stored = iStore->getFloat(iQueue.fBaseId);
    const double last = std::isfinite(stored) ? std::trunc(static_cast<double>(stored)) : 0.0;
    // fmod keeps the dividend's sign, hence the correction below: with size 4, a stored 3 gives 0,
    // and -6 gives -1, then 3.
    double next = std::fmod(last + 1.0, static_cast<double>(size));
    if (next < 0.0) next += size;
    const auto index = static_cast<int32_t>(next);
    iStore->setFloat(iQueue.fIds[static_cast<size_t>(index)], iValue);
    iStore->setFloat(iQueue.fBaseId, static_cast<float>(index));
}

int32_t historySizeArgument(const std::string& iArgString, const char* iClass) {
    // Held in a local because cell points into it.
    const std::vector<std::string> cells = argumentCells(iArgString, iClass);
    const std::string* cell = keyedArgument(cells, "size");
    if (cell == nullptr) return 0;
    const int32_t size = leadingInteger(*cell);
    if (size > kMaxHistorySize) MARZEL_THROW(std::runtime_error(std::string(iClass) + kSizeTooLarge + *cell));
    return size > 0 ? size : 0;
}

} // namespace Block
