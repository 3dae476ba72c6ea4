// Data-only reader of serialised Lua values: the text that saveTableResource writes ("return "
// and a table constructor) and plain literals. It reads an optional "return", one value and
// an optional ";": nil, true, false, numbers (decimal, hex, exponent, unary minus), strings
// (quoted with Lua 5.1's escapes, or long brackets) and tables with [key]=, name= and
// positional fields, as Lua 5.1 would build them. Nothing is ever run: operators, names as
// values, calls and functions are refused. Tables nest at most kUnserializeMaxDepth deep and
// a text may hold at most kUnserializeMaxBytes.
// Threads: the thread of the Lua state it pushes into.
#pragma once

#include <cstddef>

struct lua_State;

constexpr int kUnserializeMaxDepth = 100;
constexpr size_t kUnserializeMaxBytes = 16 * 1024 * 1024;

// Pushes the value that iText holds, or nil when it holds anything else (also a text starting
// with "\27", a binary chunk). Returns true when it read a value. Raises only Lua's memory
// error, never runs Lua code.
bool LuaUnserialize_push(lua_State* iL, const char* iText, size_t iSize);

// The Lua function unserializeNoThrow(text): the value, or nil for anything that is not a
// string holding data.
int LuaUnserialize_luaFunction(lua_State* iL);
