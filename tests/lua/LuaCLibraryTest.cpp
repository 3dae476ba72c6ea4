// The interpreter linked into the engine and the C library: its standard streams are there
// for a state made by any static initializer.
#include <gtest/gtest.h>

#include <lua5.1/lua.hpp>

#include <string>

namespace {

// What a Lua state made while the binary is loaded sees of the three standard streams.
std::string streamsSeenAtLoadTime() {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return "no state";
    luaL_openlibs(L);
    std::string seen = "error";
    if (luaL_dostring(L, "return io.type(io.stdin) .. ', ' .. io.type(io.stdout) .. ', ' .. io.type(io.stderr)") == 0)
        seen = lua_tostring(L, -1);
    lua_close(L);
    return seen;
}
const std::string gStreamsSeenAtLoadTime = streamsSeenAtLoadTime();

TEST(LuaStandardStreams, AStateMadeByAStaticInitializerHasThem) {
    EXPECT_EQ(gStreamsSeenAtLoadTime, "file, file, file");
}

} // namespace
