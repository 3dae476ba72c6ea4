// unserializeNoThrow over any bytes: a value or nil, never an error, a hang or a call into
// Lua code.
#include "LuaState.h"
#include "LuaUnserialize.h"

#include <lua5.1/lua.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

int gLuaCalls = 0;

// Counts calls of Lua functions (C functions are not Lua code).
void countLuaCalls(lua_State* iL, lua_Debug* iRecord) {
    if (lua_getinfo(iL, "S", iRecord) && iRecord->what && iRecord->what[0] == 'L') ++gLuaCalls;
}

struct cInput {
    const uint8_t* fData;
    size_t fSize;
};

void check(lua_State* iL, void* iData) {
    auto* input = static_cast<cInput*>(iData);
    lua_pushcfunction(iL, LuaUnserialize_luaFunction);
    lua_pushlstring(iL, reinterpret_cast<const char*>(input->fData), input->fSize);
    lua_sethook(iL, countLuaCalls, LUA_MASKCALL, 0);
    const int status = lua_pcall(iL, 1, 1, 0);
    lua_sethook(iL, nullptr, 0, 0);
    if (status != 0 && status != LUA_ERRMEM) std::abort();  // it never raises
    if (gLuaCalls != 0) std::abort();                       // it never runs Lua code
    lua_pop(iL, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static Diluculum::LuaState* state = new Diluculum::LuaState(true);
    cInput input{iData, iSize};
    gLuaCalls = 0;
    try {
        Diluculum::callProtected(state->getState(), check, &input);
    } catch (const Diluculum::LuaMemoryError&) {
        // a text whose value needs more memory than Lua may take
    }
    lua_gc(state->getState(), LUA_GCCOLLECT, 0);
    return 0;
}
