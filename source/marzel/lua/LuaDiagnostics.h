// Script diagnostics of one model-bound Lua state: the call trace, the kept Lua call stack and
// the instruction-counting profiler (Lua debug hooks), the "Lua Callstack" lines written at the
// bridge's throw sites and the profile report. The records of each Lua thread (the main state
// and its coroutines) live here, with the connection, and go with it: no process-wide tables,
// so states on different threads share nothing and a new state never inherits old records.
// Threads: the thread that runs the state (hooks run on it too).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct lua_State;
struct lua_Debug;

struct cLuaProfileFunctionItem {
    int32_t fInside = 0;     // activations open now
    int32_t fMyClocks = 0;   // instructions while innermost
    int32_t fAllClocks = 0;  // instructions while open exactly once
    int32_t fCalls = 0;
};

struct cLuaCallstackItem {
    int32_t fEntryLine = -1;
    std::string fName;
    int32_t fCurrentLine = -1;
    cLuaProfileFunctionItem* fProfile = nullptr;  // owned by the thread's profile table
};

struct cLuaThreadRecords {
    std::vector<cLuaCallstackItem> fCallstack;  // outermost first
    std::map<std::string, std::unique_ptr<cLuaProfileFunctionItem>> fProfileScopes;
    int32_t fTotalClocks = 0;
    int32_t fGlobalScopeClocks = 0;
    std::string fIndent;  // call-trace indentation, one blank per open call
};

class cLuaDiagnostics {
public:
    cLuaDiagnostics() = default;
    cLuaDiagnostics(const cLuaDiagnostics&) = delete;
    cLuaDiagnostics& operator=(const cLuaDiagnostics&) = delete;

    // Records of a thread, made empty on first use.
    cLuaThreadRecords& records(lua_State* iL);
    // Makes this object the one the hook of iMain (and of its coroutines) reports to.
    void attach(lua_State* iMain);
    // Installs the hook that the flags ask for on iL (after every switch).
    void chooseHook(lua_State* iL);
    // "Lua Callstack" and one line per kept item, innermost first.
    void traceCallstack(lua_State* iL);
    // The profile report of iL's thread; empties its function table.
    std::string takeProfileReport(lua_State* iL);

    bool fKeepCallstack = false;
    bool fCallTrace = false;
    bool fProfiling = false;

private:
    static void hook(lua_State* iL, lua_Debug* iInfo);
    void onEvent(lua_State* iL, lua_Debug* iInfo) noexcept;
    void callstackStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine);
    void callTraceStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine);
    void profileStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine);

    std::map<lua_State*, cLuaThreadRecords> fRecords;
};
