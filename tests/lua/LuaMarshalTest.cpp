// marshal (encode, decode, clone) and the loaders, which refuse binary chunks.
#include "LuaMarshal.h"
#include "LuaState.h"
#include "LuaValuePrinter.h"
#include "TestFolders.h"

#include <lua5.1/lua.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace Diluculum;

namespace {

// Has the signature callProtected asks for; the second argument is not used. Opening the library
// under protection matters because a Lua error raised outside a protected call ends the process.
void openMarshal(lua_State* iL, void*) { LuaMarshal_open(iL); }

class LuaMarshal : public ::testing::Test {
protected:
    void SetUp() override { callProtected(fState.getState(), openMarshal, nullptr); }
    LuaValueList run(const std::string& iCode) { return fState.doString(iCode, "test"); }
    // Only Lua errors are turned into text; another exception goes on to the test framework. "(no
    // error)" contains none of the expected messages, so code that runs through by mistake fails
    // the search.
    std::string errorOf(const std::string& iCode) {
        try {
            run(iCode);
        } catch (const LuaError& e) {
            return e.what();
        }
        return "(no error)";
    }
    LuaState fState;
};

// Lua compares tables by identity, so this compares them by content. The second loop finds keys
// that only b has: {1} against {1, 2} passes the first loop and fails there. NaN counts as equal
// to NaN through a ~= a. Table keys would not match, since b[k] looks them up by identity, and a
// table that holds itself would recurse without end.
constexpr const char* kSame = R"(
local function same(a, b)
  if type(a) ~= 'table' or type(b) ~= 'table' then return a == b or (a ~= a and b ~= b) end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
)";

TEST_F(LuaMarshal, NestedDataRoundTrips) {
    // The backslashes are doubled so that Lua, not C++, reads the escapes, which puts a zero byte
    // and a 255 byte inside the string. The list also covers infinity, NaN, boolean and fractional
    // keys, and 500 nested rows.
    const char* kValues[] = {
        "nil", "true", "false", "0", "-1.5e300", "1/0", "0/0", "''", "'a\\0\\255b'", "{}",
        "{1, 2, 3, x = {y = {z = 'deep', [true] = false}}, [0.25] = -0}",
        "(function() local t = {} for i = 1, 500 do t[i] = {i, tostring(i)} end return t end)()",
    };
    for (const char* value : kValues) {
        SCOPED_TRACE(value);
        const std::string code = std::string(kSame) + "local v = " + value +
                                 " local e = marshal.encode(v) return same(v, marshal.decode(e)), same(v, marshal.clone(v)), "
                                 "type(e), e:sub(1, 3) == 'LM\\1'";
        // The four results are the round trip through encode and decode, the clone, the type of
        // the encoding and its header. The header is "LM" and a version byte; the decode test
        // below has version 2 refused.
        EXPECT_EQ(run(code), (LuaValueList{true, true, "string", true}));
    }
    // The table s is reached twice but does not hold itself, so it is no cycle. The copy gets two
    // separate tables, which means that sharing is not preserved.
    EXPECT_EQ(run("local s = {1} local c = marshal.clone({a = s, b = s}) return c.a ~= c.b, c.a[1]"),
              (LuaValueList{true, 1})) << "a shared table is copied, not refused";
}

TEST_F(LuaMarshal, FunctionsUserDataAndCyclesAreRefused) {
    // Keys are checked like values, both for functions and for cycles. Errors from clone carry the
    // name of marshal.encode. In the last case r is the outermost table and the loop adds 64 more
    // inside it, so the innermost is 65 deep, one past the limit.
    const struct {
        const char* code;
        const char* error;
    } kCases[] = {
        {"marshal.encode(print)", "marshal.encode: cannot encode a function"},
        {"marshal.encode({f = print})", "marshal.encode: cannot encode a function"},
        {"marshal.encode({[print] = 1})", "marshal.encode: cannot encode a function"},
        {"marshal.encode(io.stdout)", "marshal.encode: cannot encode a userdata"},
        {"marshal.clone(coroutine.create(function() end))", "marshal.encode: cannot encode a thread"},
        {"local t = {} t.t = t marshal.encode(t)", "marshal.encode: a table holds itself"},
        {"local t = {} t[{t}] = 1 marshal.clone(t)", "marshal.encode: a table holds itself"},
        {"local t = {} local r = t for i = 1, 64 do t[1] = {} t = t[1] end marshal.encode(r)",
         "marshal.encode: tables nested more than 64 deep"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_NE(errorOf(c.code).find(c.error), std::string::npos) << errorOf(c.code);
    }
    // None of the refused calls may leave a value behind on the Lua stack, or it would grow with
    // each error.
    EXPECT_EQ(lua_gettop(fState.getState()), 0);
}

TEST_F(LuaMarshal, DecodeChecksEveryByte) {
    // The bytes are Lua expressions, so a case can build its input with string.rep. Two cases
    // announce a huge length or count with next to no data behind it and must end as "data ends
    // early". The last case repeats a table opening 65 times, one more than the depth limit.
    const struct {
        const char* bytes;
        const char* error;
    } kCases[] = {
        {"''", "data ends early"},
        {"'XY\\1\\0'", "not a marshal text"},
        {"'LM\\2\\0'", "unknown version 2"},
        {"'LM\\1'", "data ends early"},
        {"'LM\\1\\9'", "unknown tag 9"},
        {"'LM\\1\\0\\0'", "bytes after the value"},
        {"'LM\\1\\4\\255\\255\\255\\127ab'", "data ends early"},
        {"'LM\\1\\5\\255\\255\\255\\255'", "data ends early"},
        {"'LM\\1\\5\\1\\0\\0\\0\\0\\1'", "bad table key"},
        {"'LM\\1\\5\\1\\0\\0\\0\\1\\0'", "nil table value"},
        {"'LM\\1\\5\\2\\0\\0\\0\\2\\1\\2\\1'", "duplicate table key"},
        {"'LM\\1\\5\\1\\0\\0\\0\\3\\0\\0\\0\\0\\0\\0\\248\\127\\1'", "bad table key"},  // NaN key
        {"'LM\\1' .. string.rep('\\5\\1\\0\\0\\0\\1', 65) .. '\\1'", "tables nested more than 64 deep"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        const std::string error = errorOf(std::string("marshal.decode(") + c.bytes + ")");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Every truncation of a valid encoding is an error.
    EXPECT_EQ(run("local e = marshal.encode({1, 'two', {three = true}, [0.5] = 'x\\0y'}) local refused = 0 "
                  "for n = 0, #e - 1 do if not pcall(marshal.decode, e:sub(1, n)) then refused = refused + 1 end end "
                  "return refused == #e"),
              (LuaValueList{true}));
}

// Binary chunks reach no loader; package.loadlib and the C-module loaders are gone.
TEST(LuaLoaders, BinaryChunksAreRefusedEverywhere) {
    MarzelTest::cScratchFolder folder("lualoaders");
    const std::string binaryFile = (folder.path() / "bin.lua").string();
    const std::string shebangBinary = (folder.path() / "shebang.lua").string();
    const std::string textFile = (folder.path() / "text.lua").string();
    LuaState state;
    // Real precompiled chunks, made by the state itself.
    state.doString("local f = io.open('" + binaryFile + "', 'wb') f:write(string.dump(function() return 'ran' end)) f:close()", "");
    // Lua's file loader skips a first line that starts with '#'. A check of the first byte of the
    // file alone would see the '#' and miss the binary chunk on the line after it.
    state.doString("local f = io.open('" + shebangBinary + "', 'wb') f:write('#!/bin/lua\\n' .. string.dump(function() return 'ran' end)) f:close()", "");
    // The text file is the counterpart: dofile and require must still run plain source.
    state.doString("local f = io.open('" + textFile + "', 'wb') f:write('return \"text\"') f:close()", "");

    const std::string refused = kBinaryChunkRefused;
    // The cases share one state, so the package.path set for 'bin' outlives its case. load takes
    // its input in pieces, and one case hands over an empty piece before the chunk, so looking at
    // the first piece is not enough. An empty expected list marks the case that is checked by
    // searching the message.
    const struct {
        std::string code;
        LuaValueList expected;
    } kCases[] = {
        {"return loadstring(string.dump(function() return 'ran' end))", {Nil, refused}},
        {"local s = string.dump(function() return 'ran' end) local done = false "
         "return load(function() if done then return nil end done = true return s end)",
         {Nil, refused}},
        {"local s = string.dump(function() return 'ran' end) local parts = {'', s} local i = 0 "
         "return load(function() i = i + 1 return parts[i] end)",
         {Nil, refused}},
        {"return loadfile('" + binaryFile + "')", {Nil, refused}},
        {"return loadfile('" + shebangBinary + "')", {Nil, refused}},
        {"return pcall(dofile, '" + binaryFile + "')", {false, refused}},
        {"return loadstring('return 1')()", {1}},
        {"return load(function() local s = 'return 2' local done = _G.done _G.done = true if done then return nil end return s end)()", {2}},
        {"return dofile('" + textFile + "')", {"text"}},
        {"package.path = '" + folder.str() + "/?.lua' return pcall(require, 'bin')", {}},
        {"package.path = '" + folder.str() + "/?.lua' return require('text')", {"text"}},
        {"return package.loadlib, #package.loaders, type(package.loaders[1]), type(package.loaders[2])",
         {Nil, 2, "function", "function"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        const LuaValueList results = state.doString(c.code, "");
        if (c.expected.empty()) {  // require of a binary module fails naming the refusal
            // pcall returns false and the message. require puts text of its own around the
            // loader's message, so the refusal is searched for instead of compared.
            ASSERT_EQ(results.size(), 2u);
            EXPECT_EQ(results[0], LuaValue(false));
            EXPECT_NE(results[1].asString().find(refused), std::string::npos) << results[1].asString();
        } else {
            EXPECT_EQ(results, c.expected);
        }
    }
    // Escape followed by "Lua" is the signature that opens a precompiled chunk. The C++ entry
    // point has to refuse it as well, as a LuaSyntaxError whose whole text is the refusal.
    try {
        state.doString("\033Lua", "x");
        ADD_FAILURE() << "a binary doString ran";
    } catch (const LuaSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), refused);
    }
}

} // namespace
