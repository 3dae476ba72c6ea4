// Reading the arguments of an editor procedure by position (element 0 is the procedure's name):
// a missing argument raises "<name>: missing argument <k>", a value of another Lua type the
// binding's type-mismatch error, and a number used as a 32-bit integer that is NaN, infinite
// or out of the 32-bit range "number out of range". Message thread (the editor's scripts).
#pragma once

#include "LuaValue.h"

#include <cstdint>
#include <string>

namespace EditorArguments {

using tArgs = Diluculum::LuaValueList;

// Whether the script passed argument iIndex (an optional argument is recognised only so).
inline bool has(const tArgs& iArguments, size_t iIndex) { return iIndex < iArguments.size(); }

// The argument at iIndex; raises when the list is shorter.
const Diluculum::LuaValue& at(const tArgs& iArguments, size_t iIndex);

const std::string& stringAt(const tArgs& iArguments, size_t iIndex);
double numberAt(const tArgs& iArguments, size_t iIndex);
bool booleanAt(const tArgs& iArguments, size_t iIndex);
// The number truncated toward zero.
int32_t integerAt(const tArgs& iArguments, size_t iIndex);

// A number truncated toward zero into 32 bits; raises "number out of range" for NaN, the
// infinities and values outside the range.
int32_t truncateToInt32(double iValue);

} // namespace EditorArguments
