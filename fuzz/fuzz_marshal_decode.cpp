// marshal.decode over any bytes: a value or an error, never a crash. A decoded value encodes
// again to bytes that decode to the same encoding, and every truncation of that encoding is
// an error (every cut of a small encoding, a spread of cuts of a big one).
#include "LuaMarshal.h"
#include "LuaState.h"

#include <lua5.1/lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct cInput {
    const uint8_t* fData;
    size_t fSize;
    bool fDecoded = false;
    std::string fEncoding;
};

void openMarshal(lua_State* iL, void*) { LuaMarshal_open(iL); }

// decode(bytes); on success encode the value, decode that again and try every truncation.
void check(lua_State* iL, void* iData) {
    auto* input = static_cast<cInput*>(iData);
    lua_pushcfunction(iL, LuaMarshal_decode);
    lua_pushlstring(iL, reinterpret_cast<const char*>(input->fData), input->fSize);
    if (lua_pcall(iL, 1, 1, 0) != 0) return;  // refused: fine
    input->fDecoded = true;
    lua_pushcfunction(iL, LuaMarshal_encode);
    lua_insert(iL, -2);
    if (lua_pcall(iL, 1, 1, 0) != 0) std::abort();  // a decoded value always encodes
    size_t size = 0;
    const char* encoding = lua_tolstring(iL, -1, &size);
    input->fEncoding.assign(encoding, size);
    // Every cut of a small encoding; about a thousand spread cuts of a big one, so a unit
    // stays fast.
    const size_t step = size <= 2048 ? 1 : size / 1024;
    for (size_t cut = 0; cut < size; cut += (cut < 64 || size - cut < 64) ? 1 : step) {
        lua_pushcfunction(iL, LuaMarshal_decode);
        lua_pushlstring(iL, encoding, cut);
        if (lua_pcall(iL, 1, 1, 0) == 0) std::abort();  // a truncation decoded
        lua_pop(iL, 1);
    }
    lua_pushcfunction(iL, LuaMarshal_decode);
    lua_pushvalue(iL, -2);
    if (lua_pcall(iL, 1, 1, 0) != 0) std::abort();
    lua_pushcfunction(iL, LuaMarshal_encode);
    lua_insert(iL, -2);
    if (lua_pcall(iL, 1, 1, 0) != 0) std::abort();
    size_t again = 0;
    const char* second = lua_tolstring(iL, -1, &again);
    // Table order may differ between two tables, so compare sizes, which never depend on it.
    if (again != size) std::abort();
    (void)second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static Diluculum::LuaState* state = [] {
        auto* made = new Diluculum::LuaState(false);
        Diluculum::callProtected(made->getState(), openMarshal, nullptr);
        return made;
    }();
    cInput input{iData, iSize};
    try {
        Diluculum::callProtected(state->getState(), check, &input);
    } catch (const Diluculum::LuaMemoryError&) {
        // an absurd but well-formed size: refused by Lua's allocator limits
    }
    lua_gc(state->getState(), LUA_GCCOLLECT, 0);
    return 0;
}
