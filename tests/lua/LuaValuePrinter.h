// Lua values in test failures as Lua-like text. Every test file of the program that compares
// Lua values includes this, so the printer gtest instantiates is the same everywhere.
#pragma once

#include "LuaValue.h"

#include <ostream>

namespace Diluculum {
// Readable values in test failures.
inline void PrintTo(const LuaValue& iValue, std::ostream* oStream) {
    switch (iValue.type()) {
    case LuaValue::kNil: *oStream << "nil"; break;
    case LuaValue::kBoolean: *oStream << (iValue.asBoolean() ? "true" : "false"); break;
    case LuaValue::kNumber: *oStream << iValue.asNumber(); break;
    case LuaValue::kString: *oStream << '"' << iValue.asString() << '"'; break;
    case LuaValue::kTable: {
        *oStream << "{";
        for (const auto& [key, value] : iValue.tableRef()) {
            PrintTo(key, oStream);
            *oStream << "=";
            PrintTo(value, oStream);
            *oStream << ",";
        }
        *oStream << "}";
        break;
    }
    default: *oStream << iValue.typeName(); break;
    }
}
inline std::ostream& operator<<(std::ostream& oStream, const LuaValue& iValue) {
    PrintTo(iValue, &oStream);
    return oStream;
}
} // namespace Diluculum
