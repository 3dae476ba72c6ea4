// Error types of our Lua binding (namespace Diluculum). LuaError carries a text, like any
// std::runtime_error; the binding's finer errors derive from it.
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

} // namespace Diluculum
