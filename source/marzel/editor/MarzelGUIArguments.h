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

// Raises "<name>() Bad parameters!" when the script passed fewer than iCount arguments.
void requireCount(const tArgs& iArguments, size_t iCount);

// A row number of a table of iRowCount rows: the number truncated toward zero, or -1 for any
// other number (NaN, negative, the row count and beyond).
int32_t rowAt(const tArgs& iArguments, size_t iIndex, int32_t iRowCount);

// A resource address from a script stays inside its domain: raises "<name>() refused path: "
// and the path for a domain or path holding NUL, and, outside the "raw" domain, for an
// absolute path or one with a ".." component.
void checkResourceAddress(const tArgs& iArguments, const std::string& iDomain, const std::string& iPath);

// A number truncated toward zero into 32 bits; raises "number out of range" for NaN, the
// infinities and values outside the range.
int32_t truncateToInt32(double iValue);

} // namespace EditorArguments
