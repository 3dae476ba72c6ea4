// Our thin binding over the Lua 5.1 C API: the state object, protected calls, value conversion
// both ways, the checked chunk loaders and class registration (Lua user data whose metatable
// is a class table of methods taking and returning LuaValueLists).
//
// Lua is built as C: its errors longjmp, skipping C++ destructors. Hence: every call from C++
// into Lua goes through callProtected (lua_cpcall); code that runs inside Lua (a protected
// function, a method wrapper) keeps no C++ object with a destructor alive across a Lua call
// that may raise, does its C++ work in a try block and raises only after leaving it.
// Threads: a state is used by one thread at a time.
#pragma once

#include "LuaExceptions.h"
#include "LuaValue.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct lua_State;
class cLuaPool;

namespace Diluculum {

enum class eLuaAllocator {
    kMalloc,  // the C library's allocator
    kPool     // a size-class pool reserved at creation (audio-side states)
};

// One huge page: the default product's audio-side states use under 150 KiB of it (a state
// that outgrows it goes on with malloc, counted), and every pool is touched at boot.
constexpr size_t kDefaultLuaPoolBytes = 2 * 1024 * 1024;
// Tables nest at most this deep when they cross between Lua and C++ (and in marshal).
constexpr int kMaxConversionDepth = 64;

// What a conversion from Lua needs beside the Lua stack: the open tables (cycle check) and
// one key slot per level. Lives outside any frame that Lua may unwind.
struct cConversion {
    const void* fTables[kMaxConversionDepth + 1] = {};
    LuaValue fKeys[kMaxConversionDepth + 1];
};

// One method call's arguments, results and error text, kept by the state (see LuaState).
// The lists are refilled in place: after the first calls a method call taking and giving
// numbers, booleans and strings up to the short-string size allocates nothing.
struct cCallFrame {
    LuaValueList fArguments;
    LuaValueList fResults;
    std::string fError;
    cConversion fConversion;
};

class LuaState {
public:
    // "Error opening Lua state." when Lua cannot make a state. With iLoadStdLib the standard
    // libraries are opened, less package.loadlib and the C-module loaders, with loaders that
    // refuse binary chunks.
    explicit LuaState(bool iLoadStdLib = true, eLuaAllocator iAllocator = eLuaAllocator::kMalloc,
                      size_t iPoolBytes = kDefaultLuaPoolBytes);
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* getState() const { return fState; }

    // Runs iCode as a chunk named iChunkName and returns what it returned, first value first.
    // Raises the binding's error class for the failing status; the stack is left as it was.
    LuaValueList doString(const std::string& iCode, const std::string& iChunkName);

    // The pool of a pooled state (else null): its fallback count shows malloc calls.
    const cLuaPool* getPool() const { return fPool.get(); }

    // The state object of a Lua state or any of its threads (null for foreign states).
    static LuaState* fromLua(lua_State* iL);

    // Method frames: one per nested method call on this state; reused, so steady calls do not
    // allocate frames.
    cCallFrame* enterFrame() noexcept;
    void leaveFrame() noexcept;
    // Gives every prepared frame room for iArguments arguments and iResults results, so that
    // the first method calls of an audio-side state allocate no lists. Not on the audio thread.
    void reserveFrames(size_t iArguments, size_t iResults);

    std::weak_ptr<void> aliveToken() const { return fAlive; }

private:
    std::unique_ptr<cLuaPool> fPool;
    lua_State* fState = nullptr;
    std::shared_ptr<void> fAlive;
    std::vector<std::unique_ptr<cCallFrame>> fFrames;
    size_t fDepth = 0;
};

//==== protected calls and conversions ====

// Runs iFunction(L, iData) protected on thread iL. A Lua error there raises the binding's
// error for its status; a C++ exception there is raised again as it was. Stack unchanged.
void callProtected(lua_State* iL, void (*iFunction)(lua_State*, void*), void* iData);

// Raises the error class of a failing Lua status with the given text.
[[noreturn]] void throwLuaError(int iStatus, const std::string& iText);
// The error text of the value on top: a string or number as text, else
// "Sorry, there is no additional information about this error.". Only for protected code.
void errorTextOf(lua_State* iL, std::string& oText);

// Only inside a protected call or a C function called by Lua:
// Pushes a value (tables deep, at most kMaxConversionDepth levels). Raises Lua errors only.
void pushValue(lua_State* iL, const LuaValue& iValue);
// Converts the value at iIndex into oValue. Raises C++ LuaError for a table nested deeper
// than kMaxConversionDepth or holding itself; Lua errors only when out of memory.
void toValue(lua_State* iL, int iIndex, LuaValue& oValue, cConversion& ioConversion);

// True for the text of a binary (precompiled) chunk, which no loader accepts.
bool isBinaryChunk(const char* iData, size_t iSize);
constexpr const char* kBinaryChunkRefused = "binary chunks are not accepted";

//==== class registration ====

// A method takes the call's arguments without the object and appends its results to
// oResults, which arrives empty (its capacity kept from earlier calls); iObject is null for an
// object deleted from Lua.
using tLuaMethod = void (*)(void* iObject, lua_State* iL, const LuaValueList& iArguments, LuaValueList& oResults);
struct cLuaMethodEntry {
    const char* fName;
    tLuaMethod fCall;
};
struct cLuaClass {
    const char* fName;
    const cLuaMethodEntry* fMethods;
    int fMethodCount;
    void* (*fCreate)();          // "new" from Lua
    void (*fDestroy)(void*);     // "delete" and "__gc" of an owned object
};
// The user data of an object.
struct cLuaObject {
    void* fObject;
    bool fOwned;
};

// Builds the class table ("classname", "new", "delete", "__gc", "__index" and the methods)
// and stores it as the global iClass.fName and in "__Diluculum__Class_Metatables".
// Only inside a protected call; the state must belong to a LuaState.
void registerClass(lua_State* iL, const cLuaClass& iClass);
// Pushes a user data for iObject with the class's metatable. Only inside a protected call.
void pushObject(lua_State* iL, const cLuaClass& iClass, void* iObject, bool iOwned);

} // namespace Diluculum
