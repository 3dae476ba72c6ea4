// Any bytes as the sync service's index reply: the index update of a folder and its list text
// for "SharedPresetsList". Oracle: unserializeNoThrow reads the list text back as exactly the
// parsed rows ({ name, version } each, in order), nothing in it runs, and the folder lists the
// first version of every name.
#include "CloudIndexedFolder.h"
#include "LuaState.h"
#include "LuaUnserialize.h"
#include "TQExceptions.h"

#include <lua5.1/lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct cInput {
    const std::string* fList;
    const std::vector<cCloudIndexRow>* fRows;
};

void check(lua_State* iL, void* iData) {
    const auto* input = static_cast<cInput*>(iData);
    if (!LuaUnserialize_push(iL, input->fList->data(), input->fList->size())) std::abort();
    if (!lua_istable(iL, -1) || lua_objlen(iL, -1) != input->fRows->size()) std::abort();
    for (size_t i = 0; i < input->fRows->size(); ++i) {
        const cCloudIndexRow& row = (*input->fRows)[i];
        lua_rawgeti(iL, -1, static_cast<int>(i + 1));
        if (!lua_istable(iL, -1) || lua_objlen(iL, -1) != 2) std::abort();
        lua_rawgeti(iL, -1, 1);
        size_t length = 0;
        const char* name = lua_tolstring(iL, -1, &length);
        if (lua_type(iL, -1) != LUA_TSTRING || std::string(name, length) != row.fFileName) std::abort();
        lua_pop(iL, 1);
        lua_rawgeti(iL, -1, 2);
        if (lua_type(iL, -1) != LUA_TNUMBER || lua_tonumber(iL, -1) != double(row.fVersion)) std::abort();
        lua_pop(iL, 2);
    }
    lua_pop(iL, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static Diluculum::LuaState* state = new Diluculum::LuaState(true);
    const std::string reply(reinterpret_cast<const char*>(iData), iSize);
    cCloudIndexedFolder folder;
    folder.fFileVersions["before"] = 1;
    std::string list;
    try {
        list = CloudIndex_update(folder, reply, 42);
    } catch (const xTQFormatException&) {
        // an absurdly padded table is refused: the folder stays as it was
        if (folder.fLastSyncTick != cCloudIndexedFolder::kNeverSynced || folder.fFileVersions.size() != 1) std::abort();
        return 0;
    }
    const std::vector<cCloudIndexRow> rows = CloudIndex_parseReply(reply);
    if (folder.fLastSyncTick != 42) std::abort();
    // The folder lists every name of the rows, with the version of its first row.
    for (const cCloudIndexRow& row : rows)
        if (folder.fFileVersions.count(row.fFileName) != 1) std::abort();
    for (const auto& [name, version] : folder.fFileVersions) {
        const cCloudIndexRow* first = nullptr;
        for (const cCloudIndexRow& row : rows)
            if (row.fFileName == name) {
                first = &row;
                break;
            }
        if (first == nullptr || first->fVersion != version) std::abort();
    }
    cInput input{&list, &rows};
    try {
        Diluculum::callProtected(state->getState(), check, &input);
    } catch (const Diluculum::LuaMemoryError&) {
        // a list whose table needs more memory than Lua may take
    }
    lua_gc(state->getState(), LUA_GCCOLLECT, 0);
    return 0;
}
