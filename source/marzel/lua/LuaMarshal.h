// marshal: a data-only serialiser for Lua values, opened as the global table "marshal" in every
// model-bound state. encode(v) gives a byte string, decode(s) the value back, clone(v) a deep
// copy. Only nil, booleans, numbers, strings and tables of them (nested at most 64 deep, no
// table holding itself) are accepted; functions, user data and threads are refused. decode
// checks every length against the bytes it has, so a damaged or truncated text is an error.
// Format: "LM", version 1, then one value: tag 0 nil, 1 false, 2 true, 3 number (8 bytes,
// little-endian IEEE double), 4 string (32-bit little-endian length, bytes), 5 table (32-bit
// little-endian pair count, then key and value per pair).
// Threads: the functions run on the thread of their state.
#pragma once

struct lua_State;

// Sets the global "marshal". Only inside a protected call.
void LuaMarshal_open(lua_State* iL);
// The Lua functions themselves (value at index 1).
int LuaMarshal_encode(lua_State* iL);
int LuaMarshal_decode(lua_State* iL);
int LuaMarshal_clone(lua_State* iL);
