// Hooks, kept call stack, profiler and report. The hook finds its diagnostics through the
// registry of the state (shared by all of its threads); it never raises a Lua error.
#include "LuaDiagnostics.h"

#include "LogUtils.h"
#include "StringUtils.h"

#include <lua5.1/lua.hpp>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace {

// Only its address is used, as a registry key that no other code can hold by chance; the content
// is never read.
char kDiagnosticsKey;  // registry: light user data of the cLuaDiagnostics

// Percent in single precision; a zero total gives NaN, printed without a sign.
float percentOf(int32_t iPart, int32_t iTotal) {
    const float value = static_cast<float>(iPart) * 100.0f / static_cast<float>(iTotal);
    return std::isnan(value) ? std::numeric_limits<float>::quiet_NaN() : value;
}

// In the C locale: the report is a table that other programs read, in every host alike.
void appendRow(std::string& ioText, const char* iFormat, ...) __attribute__((format(printf, 2, 3)));
void appendRow(std::string& ioText, const char* iFormat, ...) {
    va_list args;
    va_start(args, iFormat);
    ioText += FormatInCLocaleV(iFormat, args);
    va_end(args);
}

} // namespace

// References stay valid while records of other threads are added, because a std::map does not move
// its elements. The first use of a thread allocates and may throw.
cLuaThreadRecords& cLuaDiagnostics::records(lua_State* iL) { return fRecords[iL]; }

void cLuaDiagnostics::attach(lua_State* iMain) {
    // Only raw registry writes of light user data: inside a protected call.
    lua_pushlightuserdata(iMain, &kDiagnosticsKey);
    lua_pushlightuserdata(iMain, this);
    // Takes key and value off the stack again. The registry keeps a bare pointer, so this object
    // must live for as long as the hooks can run.
    lua_rawset(iMain, LUA_REGISTRYINDEX);
    records(iMain);
}

// Profiling wins over the other two flags. Its count of 1 raises an event for every VM
// instruction, while the call trace and the kept stack need line events instead. A hook belongs to
// one Lua thread: a new coroutine takes over its creator's, but one that already exists needs a
// call of its own.
void cLuaDiagnostics::chooseHook(lua_State* iL) {
    if (fProfiling) {
        lua_sethook(iL, &cLuaDiagnostics::hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    } else if (fCallTrace || fKeepCallstack) {
        lua_sethook(iL, &cLuaDiagnostics::hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
    } else {
        lua_sethook(iL, nullptr, 0, 0);
    }
}

void cLuaDiagnostics::traceCallstack(lua_State* iL) {
    Tavik::trace("Lua Callstack");
    // Looked up with find rather than records, so that tracing an unknown thread adds no entry for
    // it.
    const auto found = fRecords.find(iL);
    if (found == fRecords.end()) return;
    const auto& stack = found->second.fCallstack;
    for (auto item = stack.rbegin(); item != stack.rend(); ++item)
        Tavik::trace("  Lua Callstack %d: %s:%d", item->fCurrentLine, item->fName.c_str(), item->fEntryLine);
}

std::string cLuaDiagnostics::takeProfileReport(lua_State* iL) {
    cLuaThreadRecords& r = records(iL);
    std::string text = "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n";
    // Every row starts with its own line break; after the header's break this leaves one blank
    // line, and the text ends without a break.
    appendRow(text, "\n%s\t%d\t%f\t%d\t%f\t%d", "TOTAL", 0, 100.0, r.fTotalClocks, 100.0, r.fTotalClocks);
    const double global = percentOf(r.fGlobalScopeClocks, r.fTotalClocks);
    appendRow(text, "\n%s\t%d\t%f\t%d\t%f\t%d", "GlobalScope", 0, global, r.fGlobalScopeClocks, global,
              r.fGlobalScopeClocks);
    for (const auto& [key, item] : r.fProfileScopes)
        appendRow(text, "\n%s\t%d\t%f\t%d\t%f\t%d\t%d", key.c_str(), item->fCalls,
                  static_cast<double>(percentOf(item->fMyClocks, r.fTotalClocks)), item->fMyClocks,
                  static_cast<double>(percentOf(item->fAllClocks, r.fTotalClocks)), item->fAllClocks, item->fInside);
    // The kept items point into the table that is cleared next. Without this, the next return or
    // count event would follow a dangling pointer. Calls still open lose their record and get a
    // new one only when the function is called again.
    for (auto& item : r.fCallstack) item.fProfile = nullptr;
    r.fProfileScopes.clear();
    return text;
}

// Static because Lua takes a plain C function; the object comes from the registry. The lookup
// gives null on a state that was never attached, and the event is then ignored. The stack is
// balanced before the event is handled.
void cLuaDiagnostics::hook(lua_State* iL, lua_Debug* iInfo) {
    lua_pushlightuserdata(iL, &kDiagnosticsKey);
    lua_rawget(iL, LUA_REGISTRYINDEX);
    auto* self = static_cast<cLuaDiagnostics*>(lua_touserdata(iL, -1));
    lua_pop(iL, 1);
    if (self != nullptr) self->onEvent(iL, iInfo);
}

// Nothing may be thrown from here, as the callers are Lua's own C frames. The event code is
// already set by Lua; lua_getinfo adds the name, which may be null, and the line.
void cLuaDiagnostics::onEvent(lua_State* iL, lua_Debug* iInfo) noexcept {
    lua_getinfo(iL, "nl", iInfo);
    const char* name = iInfo->name;
    const int line = iInfo->currentline;
    const int event = iInfo->event;
    try {
        cLuaThreadRecords& r = records(iL);
        if (fProfiling) {
            // profileStep keeps the call stack itself, so going on to callstackStep would push and
            // pop every call twice.
            profileStep(r, event, name, line);
            return;
        }
        if (fKeepCallstack) callstackStep(r, event, name, line);
        if (fCallTrace) callTraceStep(r, event, name, line);
    } catch (...) {
        // Out of memory in a diagnostic: the event goes unrecorded.
    }
}

void cLuaDiagnostics::callstackStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine) {
    auto& stack = ioRecords.fCallstack;
    switch (iEvent) {
    case LUA_HOOKCALL: {
        cLuaCallstackItem item;
        item.fEntryLine = iLine;
        // Lua finds no name for some functions, and a std::string must not be made from null.
        item.fName = iName != nullptr ? iName : "(null)";
        item.fCurrentLine = iLine;
        stack.push_back(std::move(item));
        break;
    }
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
        // A tail call raises a call event of its own and is closed by a tail return: for f ending
        // in "return g()" there are two pushes, then a return and a tail return for two pops. The
        // stack can be empty when the hook was installed inside calls whose start it never saw.
        if (!stack.empty()) stack.pop_back();
        break;
    case LUA_HOOKLINE:
        if (!stack.empty()) stack.back().fCurrentLine = iLine;
        break;
    default: break;
    }
}

void cLuaDiagnostics::callTraceStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine) {
    std::string& indent = ioRecords.fIndent;
    const char* name = iName != nullptr ? iName : "(null)";
    switch (iEvent) {
    case LUA_HOOKCALL:
        if (gLogUtilsTraceVerbose) Tavik::trace("%sLuaDebugCall %d { %s", indent.c_str(), iLine, name);
        // Grows after the line is written and shrinks before the return line, so both stand at the
        // same depth. It is kept up even when verbose tracing is off, so that lines stay aligned
        // if tracing is switched on in mid-run.
        indent += ' ';
        break;
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
        if (!indent.empty()) indent.pop_back();
        if (gLogUtilsTraceVerbose)
            Tavik::trace(iEvent == LUA_HOOKRET ? "%sLuaDebugCalR %d } %s" : "%sLuaDebugCalT %d } %s", indent.c_str(),
                         iLine, name);
        break;
    case LUA_HOOKLINE:
        if (gLogUtilsTraceVerbose) Tavik::trace("%sLuaDebugLine %d", indent.c_str(), iLine);
        break;
    default: break;
    }
}

void cLuaDiagnostics::profileStep(cLuaThreadRecords& ioRecords, int iEvent, const char* iName, int iLine) {
    auto& stack = ioRecords.fCallstack;
    // Must come before callstackStep, which pops the item that leads to the record.
    if ((iEvent == LUA_HOOKRET || iEvent == LUA_HOOKTAILRET) && !stack.empty() && stack.back().fProfile != nullptr)
        --stack.back().fProfile->fInside;
    callstackStep(ioRecords, iEvent, iName, iLine);
    if (iEvent == LUA_HOOKCOUNT) {
        ++ioRecords.fTotalClocks;
        // No known call is open, so the instruction counts as global scope.
        if (stack.empty()) {
            ++ioRecords.fGlobalScopeClocks;
        } else {
            if (stack.back().fProfile != nullptr) ++stack.back().fProfile->fMyClocks;
            // A recursive function has several items sharing one record. The test for 1 keeps an
            // instruction from being added once per item; while the function is open twice,
            // fAllClocks stands still and only fMyClocks grows.
            for (const auto& item : stack)
                if (item.fProfile != nullptr && item.fProfile->fInside == 1) ++item.fProfile->fAllClocks;
        }
    } else if (iEvent == LUA_HOOKCALL) {
        char key[512];
        // Calls are grouped by name and line, such as "update_12", cut to 511 characters. One
        // function called under two names gets two records.
        std::snprintf(key, sizeof key, "%s_%d", iName != nullptr ? iName : "<unnamed>", iLine);
        auto& record = ioRecords.fProfileScopes[key];
        if (!record) record = std::make_unique<cLuaProfileFunctionItem>();
        ++record->fCalls;
        ++record->fInside;
        // callstackStep has just pushed the item for this call, so the stack is not empty. The
        // record is held by a unique_ptr and keeps its address while the map grows.
        stack.back().fProfile = record.get();
    }
}
