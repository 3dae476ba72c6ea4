// The binding: conversions both ways, depth and cycle limits, error classes by status and the
// value accessors.
#include "LuaState.h"
#include "LuaValuePrinter.h"

#include <lua5.1/lua.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace Diluculum;

namespace {

// Carries a name and a value through the single void pointer a protected call hands on. Both
// members are borrowed, so they must outlive that call.
struct cSetGlobal {
    const char* fName;
    const LuaValue* fValue;
};

// Runs inside the protected call. lua_setglobal pops what pushValue pushed, so the stack ends at
// the height it had on entry.
void setGlobal(lua_State* iL, void* iData) {
    auto* set = static_cast<cSetGlobal*>(iData);
    pushValue(iL, *set->fValue);
    lua_setglobal(iL, set->fName);
}

// Goes through callProtected because pushing can fail, as with a function of another state; the
// failure then reaches the test as a C++ exception.
void setGlobal(LuaState& ioState, const char* iName, const LuaValue& iValue) {
    cSetGlobal set{iName, &iValue};
    callProtected(ioState.getState(), setGlobal, &set);
}

// The key type is const to match the map's own entry type, which lets the braced list go straight
// into the map's constructor.
LuaValue table(std::initializer_list<std::pair<const LuaValue, LuaValue>> iEntries) { return LuaValue(LuaValueMap(iEntries)); }

TEST(LuaBinding, ValuesConvertBothWays) {
    const struct {
        const char* lua;
        LuaValue value;
    } kCases[] = {
        {"nil", LuaValue()},
        {"true", LuaValue(true)},
        {"false", LuaValue(false)},
        {"-2.5", LuaValue(-2.5)},
        {"'a\\0b'", LuaValue("a\0b", 3)},
        {"''", LuaValue("")},
        {"{}", table({})},
        {"{1, 'x', k = {true, [0.5] = 'h'}}",
         table({{1, 1}, {2, "x"}, {"k", table({{1, true}, {0.5, "h"}})}})},
        {"{[true] = 'b', ['\\0'] = 0}", table({{true, "b"}, {LuaValue("\0", 1), 0}})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lua);
        // A new state for each case, so neither the global v nor a leftover stack slot carries
        // over.
        LuaState state;
        const LuaValueList fromLua = state.doString(std::string("return ") + c.lua, "");
        ASSERT_EQ(fromLua.size(), 1u);
        EXPECT_EQ(fromLua[0], c.value);
        setGlobal(state, "v", c.value);
        // The comparison is done by Lua, since == on two tables compares identity. eq walks both
        // tables: with a = {} and b = {1} the first loop finds nothing to reject, and only the
        // second notices the extra key.
        const std::string same = std::string("local e = ") + c.lua +
                                 " local function eq(a, b) if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end "
                                 "for k, x in pairs(a) do if not eq(x, b[k]) then return false end end "
                                 "for k in pairs(b) do if a[k] == nil then return false end end return true end "
                                 "return eq(e, v)";
        EXPECT_EQ(state.doString(same, "").at(0), LuaValue(true));
        EXPECT_EQ(lua_gettop(state.getState()), 0);
    }
}

TEST(LuaBinding, TableKeysOrderByTypeThenValue) {
    LuaState state;
    const LuaValue t = state.doString("return {b = 1, a = 2, [2] = 3, [-1] = 4, [true] = 5, [false] = 6}", "").at(0);
    std::vector<LuaValue> keys;
    // The literal lists its keys in another order, so the sequence collected here comes from the
    // map's ordering alone: booleans, then numbers, then strings, each ascending.
    for (const auto& entry : t.tableRef()) keys.push_back(entry.first);
    const std::vector<LuaValue> expected = {false, true, -1, 2, "a", "b"};
    EXPECT_EQ(keys, expected);
}

TEST(LuaBinding, FunctionsAndUserDataAreReferencesOfTheirState) {
    LuaState state;
    // f is left global so that a later chunk can compare it with what came back through C++.
    const LuaValueList values = state.doString("f = function(x) return x * 2 end return f, io.stdout", "");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].type(), LuaValue::kFunction);
    EXPECT_EQ(values[1].type(), LuaValue::kUserData);
    EXPECT_STREQ(values[1].typeName(), "userdata");
    setGlobal(state, "g", values[0]);
    setGlobal(state, "h", values[1]);
    // g == f holds only for the very same function object, so this shows that a reference made the
    // trip and not a copy; g(21) shows it can still be called.
    EXPECT_EQ(state.doString("return g == f, g(21), h == io.stdout", ""), (LuaValueList{true, 42, true}));

    // Another state cannot take them.
    LuaState other;
    EXPECT_THROW(setGlobal(other, "g", values[0]), LuaRunTimeError);
    EXPECT_EQ(lua_gettop(other.getState()), 0);
}

TEST(LuaBinding, NestingStopsAtDepth64AndCyclesAreRefused) {
    LuaState state;
    const auto chain = [&](int iTables) {
        // The loop starts at 2 because root is the first table: 64 gives 63 rounds and 64 nested
        // tables, the deepest accepted, and 65 adds the one that is refused.
        return state.doString("local root = {} local t = root for i = 2, " + std::to_string(iTables) +
                                  " do t[1] = {} t = t[1] end return root",
                              "");
    };
    EXPECT_NO_THROW(chain(64));
    EXPECT_THROW(chain(65), LuaError);
    EXPECT_THROW(state.doString("local t = {} t.self = t return t", ""), LuaError);
}

TEST(LuaBinding, SharedTablesAreNoCycle) {
    LuaState state;
    // s is reached twice, but neither time from inside itself. A cycle check that remembered each
    // table seen, instead of those still being converted, would refuse this value.
    const LuaValue value = state.doString("local s = {1} return {a = s, b = s}", "").at(0);
    EXPECT_EQ(value.tableRef().at("a"), value.tableRef().at("b"));
}

TEST(LuaBinding, ErrorClassFollowsLuaStatus) {
    LuaState state;
    // Only the two classes expected here are caught; another exception leaves the lambda and fails
    // the test.
    const auto textOf = [&](const std::string& iCode) {
        try {
            state.doString(iCode, "chunk");
        } catch (const LuaRunTimeError& e) {
            return "run:" + std::string(e.what());
        } catch (const LuaSyntaxError& e) {
            return "syntax:" + std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(textOf("error('x')"), "run:[string \"chunk\"]:1: x");
    // Level 0 keeps Lua from putting the chunk position in front, and the number is turned into
    // text.
    EXPECT_EQ(textOf("error(42, 0)"), "run:42");
    // A table as error value has no text, so the fallback message stands in.
    EXPECT_EQ(textOf("error({})"), "run:Sorry, there is no additional information about this error.");
    EXPECT_EQ(textOf("return +"), "syntax:[string \"chunk\"]:1: unexpected symbol near '+'");
    EXPECT_EQ(lua_gettop(state.getState()), 0);

    const struct {
        int status;
        const char* kind;
    } kStatuses[] = {{LUA_ERRRUN, "run"}, {LUA_ERRSYNTAX, "syntax"}, {LUA_ERRMEM, "memory"}, {LUA_ERRERR, "error"},
                     {LUA_ERRFILE, "file"}};
    for (const auto& c : kStatuses) {
        // Stays empty if nothing is thrown, which matches no expected kind and so fails the
        // comparison.
        std::string kind;
        try {
            throwLuaError(c.status, "t");
        } catch (const LuaRunTimeError&) {
            kind = "run";
        } catch (const LuaSyntaxError&) {
            kind = "syntax";
        } catch (const LuaMemoryError&) {
            kind = "memory";
        } catch (const LuaErrorError&) {
            kind = "error";
        } catch (const LuaFileError&) {
            kind = "file";
        }
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(LuaBinding, AccessorsCheckTheType) {
    const LuaValue number(-2.7);
    // The conversion cuts toward zero: -2.7 gives -2 where rounding down would give -3, and 3.9
    // gives 3.
    EXPECT_EQ(number.asInteger(), -2);
    EXPECT_EQ(LuaValue(3.9).asInteger(), 3);
    const struct {
        std::function<void()> call;
        const char* text;
    } kCases[] = {
        {[&] { (void)number.asString(); }, "Type mismatch: 'string' was expected but 'number' was found."},
        {[] { (void)LuaValue("x").asNumber(); }, "Type mismatch: 'number' was expected but 'string' was found."},
        {[] { (void)LuaValue().asBoolean(); }, "Type mismatch: 'boolean' was expected but 'nil' was found."},
        {[] { (void)LuaValue(true).asTable(); }, "Type mismatch: 'table' was expected but 'boolean' was found."},
    };
    for (const auto& c : kCases) {
        try {
            c.call();
            // Reached only when the accessor returns normally; without it a missing type check
            // would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TypeMismatchError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A copied table: reading a missing key inserts nil.
    LuaValueMap copy = LuaValue(LuaValueMap{{1, "a"}}).asTable();
    EXPECT_EQ(copy[LuaValue("missing")], Nil);
    // One entry came from the copy and the second from the lookup above.
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(LuaValue(7u), LuaValue(7.0));
    EXPECT_EQ(LuaValue(static_cast<unsigned short>(7)), LuaValue(7.0f));
}

// The interpreter linked into the engine reads the C library's streams through variables of
// our own: print and the io library reach the process's own standard output.
TEST(LuaBinding, StandardStreamsAreTheProcesses) {
    LuaState state;
    // io.type answers "file" only for an open handle; a closed one gives "closed file" and
    // anything else nil.
    const LuaValueList types = state.doString("return io.type(io.stdin), io.type(io.stdout), io.type(io.stderr)", "");
    EXPECT_EQ(types, LuaValueList({"file", "file", "file"}));
    testing::internal::CaptureStdout();
    state.doString("print('printed', 1) io.stdout:write('written') io.stdout:flush()", "");
    // The C library may still hold printed text in its buffer, so it is flushed before the capture
    // ends.
    std::fflush(stdout);
    // print puts a tab between its arguments and a newline after them, while write adds nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\t1\nwritten");
}

} // namespace
