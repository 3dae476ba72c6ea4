// Error types of our Lua binding (namespace Diluculum). LuaError carries a text, like any
// std::runtime_error; the finer errors derive from it: one per failing Lua status, and the
// type mismatch of a value accessor or a method's self argument.
// Threads: plain values.
#pragma once

#include <stdexcept>
#include <string>

namespace Diluculum {

class LuaError : public std::runtime_error {
public:
    explicit LuaError(const std::string& iWhat) : std::runtime_error(iWhat) {}
    explicit LuaError(const char* iWhat) : std::runtime_error(iWhat) {}
};

// Lua's statuses LUA_ERRRUN, LUA_ERRSYNTAX, LUA_ERRMEM, LUA_ERRERR and LUA_ERRFILE.
class LuaRunTimeError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaSyntaxError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaMemoryError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaErrorError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaFileError : public LuaError {
public:
    using LuaError::LuaError;
};

// "Type mismatch: '<expected>' was expected but '<found>' was found."
class TypeMismatchError : public LuaError {
public:
    TypeMismatchError(const std::string& iExpected, const std::string& iFound)
        : LuaError("Type mismatch: '" + iExpected + "' was expected but '" + iFound + "' was found.") {}
};

} // namespace Diluculum
