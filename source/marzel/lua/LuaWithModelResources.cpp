// The resource methods of `cpp`: listings, reads, writes, removal and file facts of resources
// by (domain, name, flat), each through the process-wide globals of the moment.
#include "LuaWithModel.h"

#include "LogUtils.h"
#include "LuaUnserialize.h"
#include "MarzelGlobals.h"

#include <lua5.1/lua.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

namespace {

constexpr const char* kRawDomain = "raw";  // the one domain that takes absolute paths
// Lua puts this chunk name into its syntax error messages, so scripts can see it in what
// saveTableResource returns.
constexpr const char* kTableChunkName = "Diluculum Lua chunk";
constexpr const char* kNotADataTable = "saveTableResource: not a data table";

// Strings with an embedded zero byte are refused because domains and names are passed on as C
// strings. A name of "a", a zero byte and "b" would pass the checks as a whole but reach the
// globals as "a".
bool isString(const LuaValueList& iArgs, size_t iIndex) {
    return iArgs.size() > iIndex && iArgs[iIndex].type() == LuaValue::kString &&
           iArgs[iIndex].asString().find('\0') == std::string::npos;
}
bool isFlag(const LuaValueList& iArgs, size_t iIndex) {
    return iArgs.size() > iIndex && iArgs[iIndex].type() == LuaValue::kBoolean;
}
// Does not check the type itself: callers must have tested a present argument with isFlag or
// isAddress first.
bool flagOr(const LuaValueList& iArgs, size_t iIndex, bool iDefault) {
    return iArgs.size() > iIndex ? iArgs[iIndex].asBoolean() : iDefault;
}
// domain, name, flat, then iOptional further flags (at most).
bool isAddress(const LuaValueList& iArgs, size_t iOptional) {
    // With iOptional 1, three or four arguments pass; with 0, exactly three. Once this has
    // returned true, callers can read arguments 0 to 2 without further tests.
    if (iArgs.size() < 3 || iArgs.size() > 3 + iOptional) return false;
    if (!isString(iArgs, 0) || !isString(iArgs, 1) || !isFlag(iArgs, 2)) return false;
    for (size_t i = 3; i < iArgs.size(); ++i)
        if (!isFlag(iArgs, i)) return false;
    return true;
}

// Names from scripts stay inside their domain: no "..", not absolute (the raw domain aside).
bool isSafeName(const std::string& iDomain, const std::string& iName) {
    if (iDomain == kRawDomain) return true;
    if (!iName.empty() && iName[0] == '/') return false;
    // Compares whole path components, so "a/../b" is refused while a file called "a..b" is
    // accepted. Even a ".." that would stay inside the domain is refused, because the path is not
    // resolved here.
    for (const auto& part : std::filesystem::path(iName))
        if (part == "..") return false;
    return true;
}
std::string refusedPath(const char* iMethod, const std::string& iName) {
    return std::string(iMethod) + "() refused path: " + iName;
}
std::string noSuchResource(const char* iMethod, const std::string& iDomain, const std::string& iName) {
    return std::string(iMethod) + "() no such resource: " + iDomain + " " + iName;
}
void traceCall(const char* iMethod, const std::string& iDomain, const std::string& iName) {
    if (gLogUtilsTraceVerbose) Tavik::trace("lua %s(%s,%s)", iMethod, iDomain.c_str(), iName.c_str());
}

// A method's results: one value, or two.
void answer(LuaValueList& oResults, LuaValue iValue) { oResults.push_back(std::move(iValue)); }
// Used by resourceFact, which pairs a placeholder value with the reason no real one could be
// given.
void answer(LuaValueList& oResults, LuaValue iFirst, LuaValue iSecond) {
    oResults.push_back(std::move(iFirst));
    oResults.push_back(std::move(iSecond));
}

} // namespace

// Only the domain is required. Both flags default to false, and the second can be given only
// together with the first.
void cLuaWithModelConnection::scanDomain(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    if (iArgs.empty() || iArgs.size() > 3 || !isString(iArgs, 0) || (iArgs.size() > 1 && !isFlag(iArgs, 1)) ||
        (iArgs.size() > 2 && !isFlag(iArgs, 2)))
        raise(iL, "scanDomain() Bad parameters!");
    getMarzelGlobals()->scanDomain(iArgs[0].asString().c_str(), flagOr(iArgs, 1, false), flagOr(iArgs, 2, false));
}

// Takes two strings and up to three flags. The list is delivered through the global
// _getFlatFileListReturn, not as a return value, so a script must read it before calling again.
void cLuaWithModelConnection::getFlatFileList(lua_State* iL, const LuaValueList& iArgs, LuaValueList&) {
    bool ok = iArgs.size() >= 2 && iArgs.size() <= 5 && isString(iArgs, 0) && isString(iArgs, 1);
    for (size_t i = 2; ok && i < iArgs.size(); ++i) ok = isFlag(iArgs, i);
    if (!ok) raise(iL, "getFlatFileList() Bad parameters!");
    std::vector<std::string> names;
    // The defaults differ: the first flag is true when left out, the other two false.
    getMarzelGlobals()->getFlatFileList(iArgs[0].asString().c_str(), iArgs[1].asString().c_str(),
                                        flagOr(iArgs, 2, true), flagOr(iArgs, 3, false), flagOr(iArgs, 4, false),
                                        names);
    // The table is made even when no names were found, so the global then holds an empty table
    // instead of the previous list. Each rawseti pops its string and setglobal pops the table,
    // which leaves the stack balanced.
    lua_createtable(iL, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(iL, names[i].data(), names[i].size());
        lua_rawseti(iL, -2, static_cast<int>(i + 1));
    }
    lua_setglobal(iL, "_getFlatFileListReturn");
}

// Every failure found here raises a Lua error, in the order arguments, path, existence. The save
// and remove methods differ: they return a refused path or a failed operation as text.
void cLuaWithModelConnection::getRawResource(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 1)) raise(iL, "getRawResource() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("getRawResource", domain, name);
    if (!isSafeName(domain, name)) raise(iL, refusedPath("getRawResource", name));
    // The existence test and the read go through the same globals object. Asking for the globals
    // twice could give two different ones if they were replaced in between.
    auto globals = getMarzelGlobals();
    const bool flat = iArgs[2].asBoolean();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        raise(iL, noSuchResource("getRawResource", domain, name));
    std::vector<uint8_t> bytes;
    globals->getRawResource(domain.c_str(), name.c_str(), flat, bytes, flagOr(iArgs, 3, true));
    // The string is built from the byte range, not from a C string, so zero bytes do not cut it
    // short.
    return answer(oResults, std::string(bytes.begin(), bytes.end()));
}

void cLuaWithModelConnection::getTextResource(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 1)) raise(iL, "getTextResource() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("getTextResource", domain, name);
    if (!isSafeName(domain, name)) raise(iL, refusedPath("getTextResource", name));
    auto globals = getMarzelGlobals();
    const bool flat = iArgs[2].asBoolean();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        raise(iL, noSuchResource("getTextResource", domain, name));
    std::string text;
    // The optional fourth argument counts as true when left out, as in getRawResource.
    globals->getTextResource(domain.c_str(), name.c_str(), flat, text, flagOr(iArgs, 3, true));
    return answer(oResults, text);
}

// Makes no existence test of its own, so a script can also ask for the path of a resource it has
// yet to write.
void cLuaWithModelConnection::getFullPath(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 1)) raise(iL, "getFullPath() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("getFullPath", domain, name);
    if (!isSafeName(domain, name)) raise(iL, refusedPath("getFullPath", name));
    return answer(oResults, getMarzelGlobals()->getFullPath(domain.c_str(), name.c_str(), iArgs[2].asBoolean()));
}

// Wrong arguments raise, but a refused path or a failed write comes back as a text result. Success
// returns nothing, so a script sees nil when the save went through and a message when it did not.
void cLuaWithModelConnection::saveTextResource(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    // The count is tested first so that building the three-part address cannot read past the list.
    // The content is checked for its type alone, not with isString, so it may contain zero bytes.
    if (iArgs.size() != 4 || !isAddress({iArgs[0], iArgs[1], iArgs[2]}, 0) || iArgs[3].type() != LuaValue::kString)
        raise(iL, "Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("saveTextResource", domain, name);
    if (!isSafeName(domain, name)) return answer(oResults, refusedPath("saveTextResource", name));
    try {
        getMarzelGlobals()->saveTextResource(domain.c_str(), name.c_str(), iArgs[2].asBoolean(), iArgs[3].asString(),
                                             false);
        return;
    } catch (const std::exception& e) {
        return answer(oResults, std::string(e.what()));
    } catch (...) {
        // Catches whatever is not a std::exception, so that a failed save still ends as a message
        // to the script.
        return answer(oResults, "saveTextResource: unknown exception");
    }
}

// A saved table is source text, "return " and the table, never a precompiled chunk (Lua 5.1
// runs any binary chunk unchecked): it must compile, and it must read as data with the
// data-only reader, so loading it runs nothing but the table constructor.
void cLuaWithModelConnection::saveTableResource(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (iArgs.size() != 4 || !isAddress({iArgs[0], iArgs[1], iArgs[2]}, 0) || iArgs[3].type() != LuaValue::kString)
        raise(iL, "Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("saveTableResource", domain, name);
    if (!isSafeName(domain, name)) return answer(oResults, refusedPath("saveTableResource", name));
    // The prefix makes the chunk yield the table: "{a=1}" becomes "return {a=1}". It also fixes
    // the first byte, and since Lua 5.1 recognises a binary chunk by an escape character there,
    // the loader below takes the script's text as source.
    const std::string source = "return " + iArgs[3].asString();
    // Both checks leave values on the Lua stack. Resetting to this height after each one keeps the
    // stack unchanged on every path.
    const int top = lua_gettop(iL);
    // This only compiles; the resulting function is never called and is dropped by the reset
    // below. A syntax error is returned to the script in Lua's own words.
    if (luaL_loadbuffer(iL, source.data(), source.size(), kTableChunkName) != 0) {
        size_t length = 0;
        const char* message = lua_tolstring(iL, -1, &length);
        // The message is copied before the stack is reset, because Lua may free the string once it
        // is no longer on the stack. The fallback text covers an error value that is not a string.
        std::string text = message ? std::string(message, length) : std::string("saveTableResource: unknown exception");
        lua_settop(iL, top);
        return answer(oResults, std::move(text));
    }
    lua_settop(iL, top);
    // Compiling is not enough: "return f()" compiles but is not plain data, and "return 5" is not
    // a table. The type is read while the value is still on the stack, so the reset has to come
    // after this line.
    const bool isData = LuaUnserialize_push(iL, source.data(), source.size()) && lua_type(iL, -1) == LUA_TTABLE;
    lua_settop(iL, top);
    if (!isData) return answer(oResults, kNotADataTable);
    try {
        // The size is passed on as 32 bits. Without this test the cast below would wrap, and a
        // text of 4294967297 bytes would be saved as 1 byte.
        if (source.size() > UINT32_MAX) return answer(oResults, std::string("saveTableResource: table text too long"));
        // The text is written with its "return " prefix, exactly as it was checked, so running the
        // saved chunk gives back the table.
        getMarzelGlobals()->saveRawResource(domain.c_str(), name.c_str(), iArgs[2].asBoolean(), source.data(),
                                            static_cast<uint32_t>(source.size()));
        return;
    } catch (const std::exception& e) {
        return answer(oResults, std::string(e.what()));
    } catch (...) {
        return answer(oResults, "saveTableResource: unknown exception");
    }
}

// Refuses the domain folder twice, first by the name alone and then by the resolved path, before
// anything is deleted. As with the save methods, no result means success and a text result gives
// the reason for failure.
void cLuaWithModelConnection::removeResource(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 0)) raise(iL, "removeResource() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("removeResource", domain, name);
    // The path work is inside the try as well, since std::filesystem and the globals may throw;
    // such an exception becomes a text result like a failed removal.
    try {
        auto globals = getMarzelGlobals();
        const bool flat = iArgs[2].asBoolean();
        // Deleting a folder takes everything in it: the domain's own folder is never a target.
        const auto normal = [](const std::string& iPath) {
            // Normalizing is purely textual and does not touch the disk. Trailing slashes are then
            // cut so that two spellings of a folder compare equal: "/d/a/../" becomes "/d/" and
            // then "/d". The size test in the loop leaves a lone "/" intact.
            std::string text = std::filesystem::path(iPath).lexically_normal().string();
            while (text.size() > 1 && text.back() == '/') text.pop_back();
            return text;
        };
        // Catches names that mean the folder itself: an empty name, "." and also "a/..", which
        // normalizes to ".". This runs before isSafeName, so it holds for the raw domain too,
        // where isSafeName accepts everything.
        const std::string lexical = std::filesystem::path(name).lexically_normal().string();
        if (lexical.empty() || lexical == "." || lexical == "./")
            return answer(oResults, "removeResource() refused: domain folder");
        if (!isSafeName(domain, name)) return answer(oResults, refusedPath("removeResource", name));
        // Compares where the name really leads, which the name alone may not show, since the
        // globals build the full path from domain, name and flat. Both sides must go through
        // normal, or a trailing slash would make equal folders look different.
        if (normal(globals->getFullPath(domain.c_str(), name.c_str(), flat)) ==
            normal(globals->getFullPath(domain.c_str(), "", false)))
            return answer(oResults, "removeResource() refused: domain folder");
        globals->removeResource(domain.c_str(), name.c_str(), flat);
        return;
    } catch (const std::exception& e) {
        return answer(oResults, std::string(e.what()));
    } catch (...) {
        return answer(oResults, "removeResource: unknown exception");
    }
}

void cLuaWithModelConnection::resourceExists(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 0)) raise(iL, "resourceExists() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    if (!isSafeName(domain, name)) raise(iL, refusedPath("resourceExists", name));
    const bool exists = getMarzelGlobals()->resourceExists(domain.c_str(), name.c_str(), iArgs[2].asBoolean());
    // Traces by itself instead of through traceCall so that the log line can carry the answer. A
    // refused path raises before this and is not traced.
    if (gLogUtilsTraceVerbose)
        Tavik::trace("lua resourceExists(%s,%s): %s", domain.c_str(), name.c_str(), exists ? "true" : "false");
    return answer(oResults, exists);
}

// Asks for the lock state without checking existence first, so the answer for an absent resource
// is whatever the globals report.
void cLuaWithModelConnection::isResourceLocked(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    if (!isAddress(iArgs, 0)) raise(iL, "isResourceLocked() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall("isResourceLocked", domain, name);
    if (!isSafeName(domain, name)) raise(iL, refusedPath("isResourceLocked", name));
    return answer(oResults, getMarzelGlobals()->isResourceLocked(domain.c_str(), name.c_str(), iArgs[2].asBoolean()));
}

// Shared body of the size, time and hash methods. iFact indexes kNames and selects the case in the
// switch, so the two orders and the numbers passed by the three callers must change together. It
// must be 0, 1 or 2, as it is used as an index unchecked.
void cLuaWithModelConnection::resourceFact(lua_State* iL, const LuaValueList& iArgs, int iFact,
                                           LuaValueList& oResults) {
    static const char* const kNames[] = {"getResourceSize", "getResourceModifiedTime", "getResourceHash"};
    const char* method = kNames[iFact];
    if (!isAddress(iArgs, 0)) raise(iL, std::string(method) + "() Bad parameters!");
    const std::string& domain = iArgs[0].asString();
    const std::string& name = iArgs[1].asString();
    traceCall(method, domain, name);
    // The first result keeps its type even on failure: a number for the size, text for the time
    // and the hash. The reason follows as a second result, so a script tells a real size of 0 from
    // a missing file by whether that second value is there.
    const LuaValue neutral = iFact == 0 ? LuaValue(0) : LuaValue("");
    // From here on nothing raises by intent: a refused path or an absent resource is answered with
    // the pair, unlike in getRawResource, where both are Lua errors.
    if (!isSafeName(domain, name)) return answer(oResults, neutral, refusedPath(method, name));
    auto globals = getMarzelGlobals();
    const bool flat = iArgs[2].asBoolean();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        return answer(oResults, neutral, noSuchResource(method, domain, name));
    switch (iFact) {
    // A Lua 5.1 number is normally a double, which holds whole sizes exactly up to 2^53 bytes.
    case 0: return answer(oResults, static_cast<double>(globals->getResourceSize(domain.c_str(), name.c_str(), flat)));
    case 1: return answer(oResults, globals->getResourceModifiedTime(domain.c_str(), name.c_str(), flat));
    default: return answer(oResults, globals->getResourceHash(domain.c_str(), name.c_str(), flat));
    }
}

// The fixed number selects both the method name used in messages and the value read, as in the two
// methods below.
void cLuaWithModelConnection::getResourceSize(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    resourceFact(iL, iArgs, 0, oResults);
}
void cLuaWithModelConnection::getResourceModifiedTime(lua_State* iL, const LuaValueList& iArgs,
                                                      LuaValueList& oResults) {
    resourceFact(iL, iArgs, 1, oResults);
}
void cLuaWithModelConnection::getResourceHash(lua_State* iL, const LuaValueList& iArgs, LuaValueList& oResults) {
    resourceFact(iL, iArgs, 2, oResults);
}

// Ignores its arguments and returns nothing. It acts on the process-wide globals, not on this
// connection, so the effect is not limited to the calling script. The other methods here fetch the
// globals anew on each call and keep no pointer to them in between.
void cLuaWithModelConnection::clearCache(lua_State*, const LuaValueList&, LuaValueList&) {
    flushMarzelGlobals();
}
