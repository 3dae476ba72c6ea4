// The binding's state object, protected calls, conversions, checked loaders and classes.
// Functions here that run inside Lua keep only trivially destructible locals: a Lua error may
// longjmp out of them at any Lua call that allocates.
#include "LuaState.h"

#include "LuaPool.h"
#include "StringUtils.h"

#include <lua5.1/lua.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace Diluculum {

namespace {

// Text used by errorTextOf when the error value is neither a string nor a number, as after
// error({}) in a script.
constexpr const char* kNoInformation = "Sorry, there is no additional information about this error.";
constexpr const char* kUnknownException = "Unknown exception caught by wrapper.";
constexpr const char* kOpenFailed = "Error opening Lua state.";
constexpr const char* kTooDeep = "Lua value nested too deeply (more than 64 tables)";
constexpr const char* kCycle = "Lua table holds itself (cycles cannot be converted)";
constexpr const char* kForeignReference = "a function or user data of another Lua state cannot be used here";
// Call frames made by the constructor. Method calls nested up to four deep find theirs ready; the
// fifth level makes enterFrame allocate one more.
constexpr size_t kPreparedFrames = 4;

// The address serves as the registry key, so no script can form an equal key from a string or
// number. The char's value is not used.
char kStateKey;  // registry: light user data of the LuaState

//==== protected calls ====

struct cProtected {
    void (*fFunction)(lua_State*, void*);
    void* fData;
    // Carries a C++ exception past the C frames of lua_cpcall: runCaught stores it and
    // callProtected throws it again on the other side.
    std::exception_ptr fException;
};

void runCaught(lua_State* iL, cProtected* ioCall) noexcept {
    try {
        ioCall->fFunction(iL, ioCall->fData);
    } catch (...) {
        ioCall->fException = std::current_exception();
    }
}

// lua_cpcall passes its pointer as the one argument. It is removed before the call, so the
// function starts on an empty stack; runChunk relies on this when it takes the stack height as the
// number of results.
int protectedTrampoline(lua_State* iL) {
    auto* call = static_cast<cProtected*>(lua_touserdata(iL, 1));
    lua_remove(iL, 1);
    runCaught(iL, call);
    return 0;
}

//==== setup ====

struct cSetup {
    LuaState* fSelf;
    bool fLibraries;
    bool fPooled;
};

void installLoaders(lua_State* iL);

void setupState(lua_State* iL, void* iData) {
    auto* setup = static_cast<cSetup*>(iData);
    lua_pushlightuserdata(iL, &kStateKey);
    lua_pushlightuserdata(iL, setup->fSelf);
    lua_rawset(iL, LUA_REGISTRYINDEX);
    // The free-list slot of luaL_ref exists from the start, so releasing a reference (from a
    // C++ destructor, outside any protected call) only rewrites slots and never allocates.
    lua_pushinteger(iL, 0);
    lua_rawseti(iL, LUA_REGISTRYINDEX, 0);
    // The loaders are replaced after luaL_openlibs, because installLoaders wraps the loadstring
    // and edits the package table that the libraries have just created.
    if (setup->fLibraries) {
        luaL_openlibs(iL);
        installLoaders(iL);
    }
    // A pooled state collects continuously in small steps, so its memory stays inside the
    // arena it reserved instead of growing to twice the live data between cycles.
    if (setup->fPooled) lua_gc(iL, LUA_GCSETPAUSE, 100);
}

// Called for an error outside any protected call. When it returns, Lua ends the process, so the
// message on stderr is the last trace of what happened.
int panic(lua_State* iL) {
    std::fprintf(stderr, "Lua panic: %s\n", lua_isstring(iL, -1) ? lua_tostring(iL, -1) : "?");
    return 0;
}

//==== loaders that refuse binary chunks ====

int refuseBinary(lua_State* iL) {
    // Returns nil and a message, the same failure form as the standard loaders, so a script's
    // usual "local f, err = loadstring(s)" handles a refusal like a syntax error.
    lua_pushnil(iL);
    lua_pushstring(iL, kBinaryChunkRefused);
    return 2;
}

// Upvalue 1 is the base library's loadstring, captured by installLoaders. It is put below the
// arguments and called with all of them, so an optional chunk name passes through; afterwards the
// stack holds just its results, and the height is their count.
int safeLoadString(lua_State* iL) {
    size_t size = 0;
    const char* text = luaL_checklstring(iL, 1, &size);
    if (isBinaryChunk(text, size)) return refuseBinary(iL);
    lua_pushvalue(iL, lua_upvalueindex(1));
    lua_insert(iL, 1);
    lua_call(iL, lua_gettop(iL) - 1, LUA_MULTRET);
    return lua_gettop(iL);
}

// State of one lua_load run. fFirst holds until a non-empty piece arrives, since the first byte of
// the chunk decides whether it is binary. fBinary tells safeLoad that reading stopped on a refusal
// and not at the normal end.
struct cFunctionReader {
    bool fFirst;
    bool fBinary;
};

// As the base library's reader: the function at index 1, its last piece kept at index 3.
const char* functionReader(lua_State* iL, void* iData, size_t* oSize) {
    auto* reader = static_cast<cFunctionReader*>(iData);
    luaL_checkstack(iL, 2, "too many nested functions");
    lua_pushvalue(iL, 1);
    lua_call(iL, 0, 1);
    if (lua_isnil(iL, -1)) {
        *oSize = 0;
        return nullptr;
    }
    if (!lua_isstring(iL, -1)) luaL_error(iL, "reader function must return a string");
    // Slot 3 anchors the piece while lua_load reads it, since a string popped from the stack could
    // be collected. A number is accepted too: lua_tolstring turns it into a string in that slot.
    lua_replace(iL, 3);
    const char* piece = lua_tolstring(iL, 3, oSize);
    if (reader->fFirst && *oSize > 0) {
        reader->fFirst = false;
        if (piece[0] == '\033') {
            reader->fBinary = true;
            *oSize = 0;
            return nullptr;
        }
    }
    return piece;
}

// Expects one value on top, the function or the message. On failure nil is slipped below the
// message, which gives the pair (nil, message).
int loadResult(lua_State* iL, int iStatus) {
    if (iStatus == 0) return 1;
    lua_pushnil(iL);
    lua_insert(iL, -2);
    return 2;
}

int safeLoad(lua_State* iL) {
    cFunctionReader reader{true, false};
    luaL_checktype(iL, 1, LUA_TFUNCTION);
    const char* name = luaL_optstring(iL, 2, "=(load)");
    // Fixes the height at three whatever the caller passed, so that index 3 exists for
    // functionReader's lua_replace.
    lua_settop(iL, 3);
    const int status = lua_load(iL, functionReader, &reader, name);
    // Checked before the status: the reader ended the text at once, so lua_load has compiled an
    // empty chunk and reports success.
    if (reader.fBinary) return refuseBinary(iL);
    return loadResult(iL, status);
}

struct cFileReader {
    FILE* fFile;
    bool fExtraLine;
    char fBuffer[LUAL_BUFFERSIZE];
};

const char* fileReader(lua_State*, void* iData, size_t* oSize) {
    auto* reader = static_cast<cFileReader*>(iData);
    if (reader->fExtraLine) {
        reader->fExtraLine = false;
        *oSize = 1;
        return "\n";
    }
    // Stops once the end was seen, as another fread on a terminal could wait for more input.
    if (std::feof(reader->fFile)) return nullptr;
    *oSize = std::fread(reader->fBuffer, 1, sizeof reader->fBuffer, reader->fFile);
    return *oSize > 0 ? reader->fBuffer : nullptr;
}

// luaL_loadfile that refuses binary chunks: pushes the function (status 0) or a message.
int loadFileChecked(lua_State* iL, const char* iName) {
    // The chunk name stays at this index while the file is read, which keeps its string alive for
    // lua_load and the messages. Its first character is a marker ('@' or '='), skipped with + 1:
    // "@a.lua" is reported as "a.lua". Each return leaves exactly one value above the caller's
    // stack.
    const int nameIndex = lua_gettop(iL) + 1;
    if (iName == nullptr) {
        lua_pushliteral(iL, "=stdin");
    } else {
        lua_pushfstring(iL, "@%s", iName);
    }
    cFileReader reader;
    reader.fExtraLine = false;
    reader.fFile = iName == nullptr ? stdin : std::fopen(iName, "r");
    if (reader.fFile == nullptr) {
        const char* why = std::strerror(errno);
        lua_pushfstring(iL, "cannot open %s: %s", lua_tostring(iL, nameIndex) + 1, why);
        lua_remove(iL, nameIndex);
        return LUA_ERRFILE;
    }
    int c = std::getc(reader.fFile);
    if (c == '#') {  // a first line "#!..." is skipped, its line break kept
        reader.fExtraLine = true;
        while ((c = std::getc(reader.fFile)) != EOF && c != '\n') {
        }
        if (c == '\n') c = std::getc(reader.fFile);
    }
    // Tested after the "#" line has been skipped, so compiled code that follows such a line is
    // refused as well.
    if (c == '\033') {
        if (reader.fFile != stdin) std::fclose(reader.fFile);
        lua_settop(iL, nameIndex - 1);
        lua_pushstring(iL, kBinaryChunkRefused);
        return LUA_ERRSYNTAX;
    }
    // The byte read for the tests goes back to the stream, otherwise the chunk would lose its
    // first character.
    if (c != EOF) std::ungetc(c, reader.fFile);
    const int status = lua_load(iL, fileReader, &reader, lua_tostring(iL, nameIndex));
    // To lua_load a failed read looks like the end of the file, so a half-read script could
    // compile without complaint. The stream's error flag is therefore asked before fclose, and a
    // set flag replaces whatever lua_load pushed.
    const bool readError = std::ferror(reader.fFile) != 0;
    if (reader.fFile != stdin) std::fclose(reader.fFile);
    if (readError) {
        lua_settop(iL, nameIndex);
        lua_pushfstring(iL, "cannot read %s", lua_tostring(iL, nameIndex) + 1);
        lua_remove(iL, nameIndex);
        return LUA_ERRFILE;
    }
    lua_remove(iL, nameIndex);
    return status;
}

int safeLoadFile(lua_State* iL) {
    const char* name = luaL_optstring(iL, 1, nullptr);
    return loadResult(iL, loadFileChecked(iL, name));
}

int safeDoFile(lua_State* iL) {
    const char* name = luaL_optstring(iL, 1, nullptr);
    // The height before loading counts the arguments. lua_call replaces the function by its
    // results, so for dofile("a.lua") with two results the height goes from 1 to 3 and 2 is
    // returned.
    const int base = lua_gettop(iL);
    if (loadFileChecked(iL, name) != 0) lua_error(iL);
    lua_call(iL, 0, LUA_MULTRET);
    return lua_gettop(iL) - base;
}

// Pushes the next template of a ';'-separated path and returns the position just after it, from
// which the next call goes on. At the end it returns null and pushes nothing. Empty entries are
// skipped.
const char* nextTemplate(lua_State* iL, const char* iPath) {
    while (*iPath == ';') ++iPath;
    if (*iPath == '\0') return nullptr;
    const char* end = std::strchr(iPath, ';');
    if (end == nullptr) end = iPath + std::strlen(iPath);
    lua_pushlstring(iL, iPath, static_cast<size_t>(end - iPath));
    return end;
}

// require's loader of Lua files, on package.path, through the checked file loader.
int safeLuaLoader(lua_State* iL) {
    const char* name = luaL_checkstring(iL, 1);
    // Dots become directory separators. With '/' as the separator, "audio.lfo" and the template
    // "./?.lua" give "./audio/lfo.lua".
    name = luaL_gsub(iL, name, ".", LUA_DIRSEP);
    lua_getfield(iL, lua_upvalueindex(1), "path");
    const char* path = lua_tostring(iL, -1);
    if (path == nullptr) luaL_error(iL, "'package.path' must be a string");
    lua_pushliteral(iL, "");  // the list of files tried
    while ((path = nextTemplate(iL, path)) != nullptr) {
        const char* file = luaL_gsub(iL, lua_tostring(iL, -1), LUA_PATH_MARK, name);
        lua_remove(iL, -2);
        // Opened just to see whether the file exists. A missing file moves the search to the next
        // template, while a file that exists but does not compile ends it with an error, so a
        // later file of the same name cannot hide the mistake.
        if (FILE* f = std::fopen(file, "r")) {
            std::fclose(f);
            if (loadFileChecked(iL, file) != 0)
                luaL_error(iL, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(iL, 1), file,
                           lua_tostring(iL, -1));
            return 1;
        }
        // Each miss is appended to the list on top of the stack. Returning a string instead of a
        // function tells require that this loader found nothing, and require adds the text to its
        // own message.
        lua_pushfstring(iL, "\n\tno file '%s'", file);
        lua_remove(iL, -2);
        lua_concat(iL, 2);
    }
    return 1;  // the list of files tried
}

void installLoaders(lua_State* iL) {
    lua_getglobal(iL, "loadstring");
    lua_pushcclosure(iL, safeLoadString, 1);
    lua_setglobal(iL, "loadstring");
    lua_pushcfunction(iL, safeLoad);
    lua_setglobal(iL, "load");
    lua_pushcfunction(iL, safeLoadFile);
    lua_setglobal(iL, "loadfile");
    lua_pushcfunction(iL, safeDoFile);
    lua_setglobal(iL, "dofile");

    // No native code: package.loadlib and the C-module loaders go.
    lua_getglobal(iL, "package");
    if (lua_istable(iL, -1)) {
        const int package = lua_gettop(iL);
        lua_pushnil(iL);
        lua_setfield(iL, package, "loadlib");
        lua_getfield(iL, package, "loaders");
        if (lua_istable(iL, -1)) {
            // The loader keeps the package table as its upvalue and reads package.path from it at
            // each call, so later changes of the path take effect even if the global "package" is
            // replaced.
            lua_pushvalue(iL, package);
            lua_pushcclosure(iL, safeLuaLoader, 1);
            lua_rawseti(iL, -2, 2);
            // In Lua 5.1 slot 1 looks in package.preload, slot 2 loads Lua files, and slots 3 and
            // 4 load C modules. require stops at the first nil, so the search now ends after slot
            // 2.
            lua_pushnil(iL);
            lua_rawseti(iL, -2, 4);
            lua_pushnil(iL);
            lua_rawseti(iL, -2, 3);
        }
        lua_pop(iL, 1);
    }
    lua_pop(iL, 1);
}

//==== doString ====

struct cDoString {
    // Inputs and outputs of one doString call. The object lives in doString, outside the protected
    // call, so its strings and results are destroyed normally even if a Lua error jumps out of
    // runChunk.
    const std::string* fCode;
    const std::string* fChunkName;
    LuaValueList fResults;
    int fStatus = 0;
    std::string fMessage;
    cConversion fConversion;
};

void runChunk(lua_State* iL, void* iData) {
    auto* run = static_cast<cDoString*>(iData);
    const std::string& code = *run->fCode;
    if (isBinaryChunk(code.data(), code.size())) {
        run->fStatus = LUA_ERRSYNTAX;
        run->fMessage = kBinaryChunkRefused;
        return;
    }
    // Without a chunk name the code itself is the name, which Lua shows shortened in messages, as
    // [string "x = "].
    const char* name = run->fChunkName->empty() ? code.c_str() : run->fChunkName->c_str();
    int status = luaL_loadbuffer(iL, code.data(), code.size(), name);
    // A nested protected call, so that status and message are recorded here. Raising a load error
    // again would turn LUA_ERRSYNTAX into a plain run-time error, and doString would throw the
    // wrong exception type.
    if (status == 0) status = lua_pcall(iL, 0, LUA_MULTRET, 0);
    if (status != 0) {
        run->fStatus = status;
        errorTextOf(iL, run->fMessage);
        return;
    }
    const int count = lua_gettop(iL);
    run->fResults.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {
        run->fResults.emplace_back();
        toValue(iL, i, run->fResults.back(), run->fConversion);
    }
}

//==== conversions ====

void toValueAt(lua_State* iL, int iIndex, LuaValue& oValue, cConversion& ioConversion, int iDepth);

// Functions, user data and threads are not copied: a registry reference keeps the value alive. The
// state's own lua_State goes into the reference, not iL, which may be a coroutine that is
// collected earlier.
void referenceAt(lua_State* iL, int iIndex, LuaValue& oValue, LuaValue::eType iType) {
    LuaState* state = LuaState::fromLua(iL);
    if (state == nullptr) throw LuaError(kForeignReference);
    const void* identity = lua_topointer(iL, iIndex);
    lua_pushvalue(iL, iIndex);
    const int ref = luaL_ref(iL, LUA_REGISTRYINDEX);
    oValue = LuaValue(iType, std::make_shared<cLuaReference>(state->getState(), state->aliveToken(), ref, identity));
}

void tableAt(lua_State* iL, int iIndex, LuaValue& oValue, cConversion& ioConversion, int iDepth) {
    // The outermost table has depth 0, so depths up to kMaxConversionDepth - 1 are accepted. The
    // test also keeps iDepth inside the per-depth arrays of ioConversion.
    if (iDepth >= kMaxConversionDepth) throw LuaError(kTooDeep);
    const void* table = lua_topointer(iL, iIndex);
    // Compares with the enclosing tables alone. "t.self = t" is refused, but a table reached twice
    // side by side is accepted and copied twice. Entries left over from a conversion that threw
    // are not read, because each enclosing level has written its own first.
    for (int i = 0; i < iDepth; ++i)
        if (ioConversion.fTables[i] == table) throw LuaError(kCycle);
    ioConversion.fTables[iDepth] = table;
    oValue.makeTable();
    luaL_checkstack(iL, 4, "Lua value nested too deeply");
    lua_pushnil(iL);
    while (lua_next(iL, iIndex) != 0) {
        const int top = lua_gettop(iL);
        // Each depth has its own key slot, so a table used as a key can convert its own keys
        // without overwriting this one. The key on the stack must stay as it is for lua_next;
        // toValueAt calls lua_tolstring on real strings only, so a number key is not changed into
        // a string.
        toValueAt(iL, top - 1, ioConversion.fKeys[iDepth], ioConversion, iDepth + 1);
        LuaValue& slot = oValue.tableRef()[std::move(ioConversion.fKeys[iDepth])];
        toValueAt(iL, top, slot, ioConversion, iDepth + 1);
        lua_pop(iL, 1);
    }
    ioConversion.fTables[iDepth] = nullptr;
}

void toValueAt(lua_State* iL, int iIndex, LuaValue& oValue, cConversion& ioConversion, int iDepth) {
    switch (lua_type(iL, iIndex)) {
    case LUA_TBOOLEAN: oValue.assignBoolean(lua_toboolean(iL, iIndex) != 0); return;
    case LUA_TNUMBER: oValue.assignNumber(static_cast<double>(lua_tonumber(iL, iIndex))); return;
    case LUA_TSTRING: {
        size_t size = 0;
        const char* bytes = lua_tolstring(iL, iIndex, &size);  // a string: no conversion, no allocation
        oValue.assignString(bytes, size);
        return;
    }
    case LUA_TTABLE: tableAt(iL, iIndex, oValue, ioConversion, iDepth); return;
    case LUA_TFUNCTION: referenceAt(iL, iIndex, oValue, LuaValue::kFunction); return;
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
    case LUA_TTHREAD: referenceAt(iL, iIndex, oValue, LuaValue::kUserData); return;
    // Nil, and also an index above the top of the stack.
    default: oValue.assignNil(); return;
    }
}

void pushValueAt(lua_State* iL, const LuaValue& iValue, int iDepth) {
    // The test is ">" here because scalars are counted too: the values inside the deepest table
    // accepted by tableAt have depth kMaxConversionDepth.
    if (iDepth > kMaxConversionDepth) luaL_error(iL, "%s", kTooDeep);
    luaL_checkstack(iL, 3, "Lua value nested too deeply");
    switch (iValue.type()) {
    case LuaValue::kNil: lua_pushnil(iL); return;
    case LuaValue::kBoolean: lua_pushboolean(iL, iValue.asBoolean() ? 1 : 0); return;
    case LuaValue::kNumber: lua_pushnumber(iL, iValue.asNumber()); return;
    case LuaValue::kString: lua_pushlstring(iL, iValue.asString().data(), iValue.asString().size()); return;
    case LuaValue::kTable: {
        const LuaValueMap& table = iValue.tableRef();
        lua_createtable(iL, 0, static_cast<int>(table.size()));
        for (auto entry = table.begin(); entry != table.end(); ++entry) {
            pushValueAt(iL, entry->first, iDepth + 1);
            pushValueAt(iL, entry->second, iDepth + 1);
            lua_rawset(iL, -3);
        }
        return;
    }
    case LuaValue::kFunction:
    case LuaValue::kUserData: {
        const cLuaReference& reference = *iValue.reference();
        // The registry's address identifies the state. Coroutines share it with their main thread,
        // so a reference can be pushed on any thread of its own state. alive() is asked first, as
        // a closed state's address may be in use again.
        if (!reference.alive() || reference.stateIdentity() != lua_topointer(iL, LUA_REGISTRYINDEX))
            luaL_error(iL, "%s", kForeignReference);
        lua_rawgeti(iL, LUA_REGISTRYINDEX, reference.ref());
        return;
    }
    }
    // Reached when no case matched; it keeps the rule that a normal return has pushed exactly one
    // value, on which the lua_rawset above depends.
    lua_pushnil(iL);
}

//==== classes ====

// The object at index 1 when it is a user data whose metatable is the class table (upvalue
// 2); else raises "<prefix>Type mismatch: ..." with the prefix "Error found when calling
// '<iName>': " (none for a null name). Pushes nothing on success.
cLuaObject* checkSelf(lua_State* iL, const char* (*iName)(lua_State*), lua_State* iNameOf) {
    const bool userData = lua_type(iL, 1) == LUA_TUSERDATA;
    if (userData && lua_getmetatable(iL, 1)) {
        // Identity with the class table is what marks the block as a cLuaObject; without this test
        // the cast would read foreign user data.
        const bool ours = lua_rawequal(iL, -1, lua_upvalueindex(2)) != 0;
        lua_pop(iL, 1);
        if (ours) return static_cast<cLuaObject*>(lua_touserdata(iL, 1));
    }
    const char* found = luaL_typename(iL, 1);
    if (iName != nullptr) {
        lua_pushfstring(iL, "Error found when calling '%s': ", iName(iNameOf));
    } else {
        // An empty prefix keeps the stack the same in both branches, so lua_concat can join two
        // strings.
        lua_pushliteral(iL, "");
    }
    if (userData) {
        lua_getfield(iL, lua_upvalueindex(2), "classname");
        lua_pushfstring(iL, "Type mismatch: '%s' was expected but 'userdata' was found.",
                        lua_isstring(iL, -1) ? lua_tostring(iL, -1) : "?");
        lua_remove(iL, -2);
    } else {
        lua_pushfstring(iL, "Type mismatch: 'userdata' was expected but '%s' was found.", found);
    }
    lua_concat(iL, 2);
    lua_error(iL);
    return nullptr;
}

// The name under which Lua found the running C function ("" when it knows none).
const char* calledName(lua_State* iL) {
    lua_Debug info;
    // Level 0 is the running C function, and "n" derives its name from the calling instruction. A
    // call made from C, as through pcall, has no such name.
    if (lua_getstack(iL, 0, &info) && lua_getinfo(iL, "n", &info) && info.name != nullptr) return info.name;
    return "";
}

// The C++ part of a method call: converts the arguments (after the object) and runs the
// method. False with ioFrame.fError set to the exception's text when something was raised.
bool invokeMethod(lua_State* iL, const cLuaMethodEntry* iMethod, void* iObject, cCallFrame& ioFrame) noexcept {
    // Exceptions end here, and the Lua error is raised by methodCall afterwards: a longjmp out of
    // a catch block would skip the destruction of the exception object.
    try {
        try {
            // The values of the last call are overwritten in place, keeping their storage.
            const int count = lua_gettop(iL) - 1;
            // The object at index 1 is not counted. For obj:play(60, 100) the height is 3, count
            // is 2, and the arguments come from indexes 2 and 3.
            ioFrame.fArguments.resize(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i)
                toValue(iL, i + 2, ioFrame.fArguments[static_cast<size_t>(i)], ioFrame.fConversion);
            ioFrame.fResults.clear();
            iMethod->fCall(iObject, iL, ioFrame.fArguments, ioFrame.fResults);
            return true;
        } catch (const std::exception& e) {
            ioFrame.fError.assign(e.what());
        } catch (...) {
            ioFrame.fError.assign(kUnknownException);
        }
    } catch (...) {
        ioFrame.fError.assign(kUnknownException);  // out of memory while keeping the text
    }
    return false;
}

// Upvalues: the method entry, the class table, the LuaState.
int methodCall(lua_State* iL) {
    const auto* method = static_cast<const cLuaMethodEntry*>(lua_touserdata(iL, lua_upvalueindex(1)));
    auto* state = static_cast<LuaState*>(lua_touserdata(iL, lua_upvalueindex(3)));
    // Done before a frame is taken, since a type mismatch jumps out of this function and would
    // leave the frame entered.
    cLuaObject* self = checkSelf(iL, calledName, iL);

    cCallFrame* frame = state->enterFrame();
    if (frame == nullptr) {
        lua_pushliteral(iL, "not enough memory");
        lua_error(iL);
    }
    if (!invokeMethod(iL, method, self->fObject, *frame)) {
        lua_pushfstring(iL, "Error found when calling '%s': ", calledName(iL));
        // Pushed by length and not as a format, so '%' in the text has no effect. The text is
        // copied before leaveFrame, which gives the frame to the next call.
        lua_pushlstring(iL, frame->fError.data(), frame->fError.size());
        lua_concat(iL, 2);
        state->leaveFrame();
        lua_error(iL);
    }
    // The frame is left only after the results are pushed: a collection meanwhile may run
    // Lua code that calls methods, which then take the next frame.
    lua_settop(iL, 0);
    const int count = static_cast<int>(frame->fResults.size());
    luaL_checkstack(iL, count + 3, "too many results");
    for (const LuaValue& result : frame->fResults) pushValue(iL, result);
    state->leaveFrame();
    return count;
}

// Writes the message to a plain buffer because classNew leaves through lua_error, which would skip
// a std::string's destructor. Longer texts are cut to fit.
void* createCaught(const cLuaClass* iClass, char* oError, size_t iErrorSize) noexcept {
    try {
        return iClass->fCreate();
    } catch (const std::exception& e) {
        std::snprintf(oError, iErrorSize, "%s", e.what());
    } catch (...) {
        std::snprintf(oError, iErrorSize, "%s", kUnknownException);
    }
    return nullptr;
}

// "new": upvalues the class and its table.
int classNew(lua_State* iL) {
    const auto* cls = static_cast<const cLuaClass*>(lua_touserdata(iL, lua_upvalueindex(1)));
    auto* object = static_cast<cLuaObject*>(lua_newuserdata(iL, sizeof(cLuaObject)));
    // The block is complete and marked as empty before the C++ object exists. An allocation error
    // up to here therefore loses no object, and a collection after a failed fCreate finds nothing
    // to destroy.
    object->fObject = nullptr;
    object->fOwned = false;
    lua_pushvalue(iL, lua_upvalueindex(2));
    lua_setmetatable(iL, -2);
    char error[512] = "";
    void* made = createCaught(cls, error, sizeof error);
    if (made == nullptr) {
        lua_pushstring(iL, error);
        lua_error(iL);
    }
    object->fObject = made;
    object->fOwned = true;
    return 1;
}

// "delete" and "__gc": destroys an object that Lua owns; nothing for the others.
int classDelete(lua_State* iL) {
    const auto* cls = static_cast<const cLuaClass*>(lua_touserdata(iL, lua_upvalueindex(1)));
    cLuaObject* object = checkSelf(iL, nullptr, iL);
    if (object->fOwned && object->fObject != nullptr) {
        void* doomed = object->fObject;
        // Cleared before the destruction, so the later "__gc" of an object that a script deleted
        // by hand finds null and does nothing.
        object->fObject = nullptr;
        object->fOwned = false;
        cls->fDestroy(doomed);  // destructors do not throw
    }
    return 0;
}

// The inner keys are the addresses of the cLuaClass descriptors, so pushObject must be given the
// same descriptor object that was registered, not a copy.
char kClassTablesKey;  // registry: per class descriptor, its table

} // namespace

//==== LuaState ====

LuaState::LuaState(bool iLoadStdLib, eLuaAllocator iAllocator, size_t iPoolBytes) : fAlive(std::make_shared<int>(0)) {
    if (iAllocator == eLuaAllocator::kPool) {
        fPool = std::make_unique<cLuaPool>(iPoolBytes);
        fState = lua_newstate(&cLuaPool::luaAlloc, fPool.get());
        // luaL_newstate installs a panic function of its own; lua_newstate does not.
        if (fState != nullptr) lua_atpanic(fState, panic);
    } else {
        fState = luaL_newstate();
    }
    if (fState == nullptr) throw LuaError(kOpenFailed);
    try {
        for (size_t i = 0; i < kPreparedFrames; ++i) fFrames.push_back(std::make_unique<cCallFrame>());
        cSetup setup{this, iLoadStdLib, iAllocator == eLuaAllocator::kPool};
        callProtected(fState, setupState, &setup);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the state is closed here, in the
        // same order as in the destructor.
        fAlive.reset();
        lua_close(fState);
        throw;
    }
}

LuaState::~LuaState() {
    fAlive.reset();  // references still held elsewhere must not touch the closed registry
    // Closing runs the remaining "__gc" functions and returns all blocks to the allocator. This
    // happens in the destructor's body, while the pool and the frames still exist as members.
    lua_close(fState);
}

LuaValueList LuaState::doString(const std::string& iCode, const std::string& iChunkName) {
    cDoString run;
    run.fCode = &iCode;
    run.fChunkName = &iChunkName;
    callProtected(fState, runChunk, &run);
    if (run.fStatus != 0) throwLuaError(run.fStatus, run.fMessage);
    return std::move(run.fResults);
}

// Works from a coroutine as well, since the registry is shared. A state without the entry gives
// null. The stack is left as found, but one free slot is needed.
LuaState* LuaState::fromLua(lua_State* iL) {
    lua_pushlightuserdata(iL, &kStateKey);
    lua_rawget(iL, LUA_REGISTRYINDEX);
    auto* state = static_cast<LuaState*>(lua_touserdata(iL, -1));
    lua_pop(iL, 1);
    return state;
}

cCallFrame* LuaState::enterFrame() noexcept {
    try {
        // The vector holds pointers, so its growth leaves frames in use by outer calls at their
        // addresses. A method that runs a script calling another method thus keeps its own
        // arguments and results.
        if (fDepth == fFrames.size()) fFrames.push_back(std::make_unique<cCallFrame>());
    } catch (...) {
        return nullptr;
    }
    return fFrames[fDepth++].get();
}

void LuaState::leaveFrame() noexcept {
    // The frame is kept, not freed, so that its vectors' storage serves the next call at this
    // depth.
    if (fDepth > 0) --fDepth;
}

void LuaState::reserveFrames(size_t iArguments, size_t iResults) {
    // Reaches the frames that exist now; one added later by enterFrame starts without reserved
    // storage.
    for (const std::unique_ptr<cCallFrame>& frame : fFrames) {
        frame->fArguments.reserve(iArguments);
        frame->fResults.reserve(iResults);
    }
}

//==== free functions ====

void callProtected(lua_State* iL, void (*iFunction)(lua_State*, void*), void* iData) {
    cProtected call{iFunction, iData, nullptr};
    const int top = lua_gettop(iL);
    const int status = lua_cpcall(iL, protectedTrampoline, &call);
    // Looked at before the status, because after a caught exception the trampoline returns
    // normally and the status is 0.
    if (call.fException) {
        lua_settop(iL, top);
        std::rethrow_exception(call.fException);
    }
    if (status != 0) {
        std::string text;
        // Copied before lua_settop removes the message, after which Lua may collect it. This runs
        // outside the protected call, so errorTextOf must not make Lua allocate.
        errorTextOf(iL, text);
        lua_settop(iL, top);
        throwLuaError(status, text);
    }
}

void throwLuaError(int iStatus, const std::string& iText) {
    switch (iStatus) {
    case LUA_ERRRUN: throw LuaRunTimeError(iText);
    case LUA_ERRSYNTAX: throw LuaSyntaxError(iText);
    case LUA_ERRMEM: throw LuaMemoryError(iText);
    case LUA_ERRERR: throw LuaErrorError(iText);
    case LUA_ERRFILE: throw LuaFileError(iText);
    default: throw LuaError(iText);
    }
}

void errorTextOf(lua_State* iL, std::string& oText) {
    const int type = lua_type(iL, -1);
    if (type == LUA_TSTRING) {
        size_t size = 0;
        const char* text = lua_tolstring(iL, -1, &size);
        oText.assign(text, size);
    } else if (type == LUA_TNUMBER) {
        // lua_tolstring would convert the number inside Lua, which allocates and can raise an
        // error; formatting it in C++ avoids that.
        oText = FormatInCLocale(LUA_NUMBER_FMT, static_cast<double>(lua_tonumber(iL, -1)));  // as tostring gives it
    } else {
        oText = kNoInformation;
    }
}

void pushValue(lua_State* iL, const LuaValue& iValue) { pushValueAt(iL, iValue, 0); }

void toValue(lua_State* iL, int iIndex, LuaValue& oValue, cConversion& ioConversion) {
    // Makes a relative index absolute, as tableAt pushes keys and values while it still uses the
    // index. With five values on the stack, -1 becomes 5. Pseudo-indices such as the registry's
    // stay unchanged.
    if (iIndex < 0 && iIndex > LUA_REGISTRYINDEX) iIndex = lua_gettop(iL) + iIndex + 1;
    toValueAt(iL, iIndex, oValue, ioConversion, 0);
}

bool isBinaryChunk(const char* iData, size_t iSize) { return iSize > 0 && iData[0] == '\033'; }

// One table acts as the class seen by scripts and as the metatable of its objects. "__index" is a
// separate table with the methods alone, so "new" and "delete" are reached through the class, as
// in Class.delete(obj). Closures keep pointers to iClass and its method entries, which must
// therefore outlive the state. May raise Lua errors, so it belongs inside a protected call.
void registerClass(lua_State* iL, const cLuaClass& iClass) {
    LuaState* state = LuaState::fromLua(iL);
    if (state == nullptr) luaL_error(iL, "registerClass: not a state of the binding");
    luaL_checkstack(iL, 8, "registerClass");
    lua_newtable(iL);
    const int table = lua_gettop(iL);
    lua_pushstring(iL, iClass.fName);
    lua_setfield(iL, table, "classname");
    lua_newtable(iL);
    const int methods = lua_gettop(iL);
    for (int i = 0; i < iClass.fMethodCount; ++i) {
        const cLuaMethodEntry& entry = iClass.fMethods[i];
        lua_pushlightuserdata(iL, const_cast<cLuaMethodEntry*>(&entry));
        lua_pushvalue(iL, table);
        lua_pushlightuserdata(iL, state);
        lua_pushcclosure(iL, methodCall, 3);
        lua_pushvalue(iL, -1);
        lua_setfield(iL, methods, entry.fName);
        lua_setfield(iL, table, entry.fName);
    }
    lua_setfield(iL, table, "__index");
    lua_pushlightuserdata(iL, const_cast<cLuaClass*>(&iClass));
    lua_pushvalue(iL, table);
    lua_pushcclosure(iL, classNew, 2);
    lua_setfield(iL, table, "new");
    lua_pushlightuserdata(iL, const_cast<cLuaClass*>(&iClass));
    lua_pushvalue(iL, table);
    lua_pushcclosure(iL, classDelete, 2);
    lua_pushvalue(iL, -1);
    lua_setfield(iL, table, "delete");
    lua_setfield(iL, table, "__gc");

    lua_pushvalue(iL, table);
    lua_setglobal(iL, iClass.fName);
    lua_getglobal(iL, "__Diluculum__Class_Metatables");
    if (!lua_istable(iL, -1)) {
        lua_pop(iL, 1);
        lua_newtable(iL);
        lua_pushvalue(iL, -1);
        lua_setglobal(iL, "__Diluculum__Class_Metatables");
    }
    lua_pushvalue(iL, table);
    lua_setfield(iL, -2, iClass.fName);
    lua_pop(iL, 1);
    // The registry copy is what objects made from C++ get, whatever scripts do to the globals.
    lua_pushlightuserdata(iL, &kClassTablesKey);
    lua_rawget(iL, LUA_REGISTRYINDEX);
    if (!lua_istable(iL, -1)) {
        lua_pop(iL, 1);
        lua_newtable(iL);
        lua_pushlightuserdata(iL, &kClassTablesKey);
        lua_pushvalue(iL, -2);
        lua_rawset(iL, LUA_REGISTRYINDEX);
    }
    lua_pushlightuserdata(iL, const_cast<cLuaClass*>(&iClass));
    lua_pushvalue(iL, table);
    lua_rawset(iL, -3);
    lua_pop(iL, 2);
}

// Leaves the new user data on the stack. With iOwned true, classDelete destroys iObject on
// "delete" or collection; otherwise its C++ owner must keep it alive while scripts can use it. If
// the class is not registered, the error comes before the metatable is set, so iObject has not
// been taken over.
void pushObject(lua_State* iL, const cLuaClass& iClass, void* iObject, bool iOwned) {
    luaL_checkstack(iL, 4, "pushObject");
    auto* object = static_cast<cLuaObject*>(lua_newuserdata(iL, sizeof(cLuaObject)));
    object->fObject = iObject;
    object->fOwned = iOwned;
    lua_pushlightuserdata(iL, &kClassTablesKey);
    lua_rawget(iL, LUA_REGISTRYINDEX);
    if (!lua_istable(iL, -1)) luaL_error(iL, "pushObject: class %s is not registered", iClass.fName);
    lua_pushlightuserdata(iL, const_cast<cLuaClass*>(&iClass));
    lua_rawget(iL, -2);
    if (!lua_istable(iL, -1)) luaL_error(iL, "pushObject: class %s is not registered", iClass.fName);
    lua_setmetatable(iL, -3);
    lua_pop(iL, 1);
}

} // namespace Diluculum
