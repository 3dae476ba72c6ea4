// The editor procedures' argument readers.
#include "MarzelGUIArguments.h"

#include "LogUtils.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace EditorArguments {

namespace {
constexpr const char* kMissingArgument = ": missing argument ";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kBadParameters = "() Bad parameters!";
constexpr const char* kRefusedPath = "() refused path: ";
constexpr const char* kRawDomain = "raw";  // the one domain that takes absolute paths

// Falls back to an empty name when element 0 is missing or not a string, so that building an error
// text cannot itself raise a type mismatch and hide the real error.
std::string nameOf(const tArgs& iArguments) {
    return !iArguments.empty() && iArguments[0].type() == Diluculum::LuaValue::kString ? iArguments[0].asString() : "";
}
} // namespace

const Diluculum::LuaValue& at(const tArgs& iArguments, size_t iIndex) {
    if (iIndex >= iArguments.size())
        MARZEL_THROW(std::runtime_error(nameOf(iArguments) + kMissingArgument + std::to_string(iIndex)));
    return iArguments[iIndex];
}

const std::string& stringAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asString(); }

double numberAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asNumber(); }

bool booleanAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asBoolean(); }

int32_t integerAt(const tArgs& iArguments, size_t iIndex) { return truncateToInt32(numberAt(iArguments, iIndex)); }

void requireCount(const tArgs& iArguments, size_t iCount) {
    // The extra one is element 0, the procedure's name: a count of 2 needs a list of at least 3
    // elements.
    if (iArguments.size() < iCount + 1) MARZEL_THROW(std::runtime_error(nameOf(iArguments) + kBadParameters));
}

int32_t rowAt(const tArgs& iArguments, size_t iIndex, int32_t iRowCount) {
    // Truncating before the range test decides the edges: with 4 rows, 3.9 gives row 3, 4.0 gives
    // -1, and -0.5 becomes negative zero, which passes as row 0.
    const double row = std::trunc(numberAt(iArguments, iIndex));
    return row >= 0.0 && row < double(iRowCount) ? int32_t(row) : -1;  // NaN fails both
}

void checkResourceAddress(const tArgs& iArguments, const std::string& iDomain, const std::string& iPath) {
    bool refused = iDomain.find('\0') != std::string::npos || iPath.find('\0') != std::string::npos;
    if (!refused && iDomain != kRawDomain) {
        refused = !iPath.empty() && iPath[0] == '/';
        // Compares whole path components, so "a/../b" is refused while "a..b" passes.
        for (const auto& part : std::filesystem::path(iPath)) refused = refused || part == "..";
    }
    if (refused) MARZEL_THROW(std::runtime_error(nameOf(iArguments) + kRefusedPath + iPath.c_str()));
}

int32_t truncateToInt32(double iValue) {
    const double whole = std::trunc(iValue);  // NaN stays NaN and fails both comparisons
    // The test runs on the truncated value, so 2147483647.9 is accepted and 2147483648.0 raises.
    // It must precede the cast, which is undefined for a double outside the 32-bit range.
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) MARZEL_THROW(std::runtime_error(kOutOfRange));
    return static_cast<int32_t>(whole);
}

} // namespace EditorArguments
