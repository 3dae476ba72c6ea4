// The editor procedures' argument readers.
#include "MarzelGUIArguments.h"

#include "LogUtils.h"

#include <cmath>
#include <stdexcept>

namespace EditorArguments {

namespace {
constexpr const char* kMissingArgument = ": missing argument ";
constexpr const char* kOutOfRange = "number out of range";
} // namespace

const Diluculum::LuaValue& at(const tArgs& iArguments, size_t iIndex) {
    if (iIndex >= iArguments.size()) {
        const std::string name =
            !iArguments.empty() && iArguments[0].type() == Diluculum::LuaValue::kString ? iArguments[0].asString() : "";
        MARZEL_THROW(std::runtime_error(name + kMissingArgument + std::to_string(iIndex)));
    }
    return iArguments[iIndex];
}

const std::string& stringAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asString(); }

double numberAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asNumber(); }

bool booleanAt(const tArgs& iArguments, size_t iIndex) { return at(iArguments, iIndex).asBoolean(); }

int32_t integerAt(const tArgs& iArguments, size_t iIndex) { return truncateToInt32(numberAt(iArguments, iIndex)); }

int32_t truncateToInt32(double iValue) {
    const double whole = std::trunc(iValue);  // NaN stays NaN and fails both comparisons
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) MARZEL_THROW(std::runtime_error(kOutOfRange));
    return static_cast<int32_t>(whole);
}

} // namespace EditorArguments
