// unserializeNoThrow: data texts give the value loadstring would build; anything else gives
// nil without running a line of Lua.
#include "LuaTestSupport.h"
#include "LuaUnserialize.h"

#include <lua5.1/lua.hpp>

#include <string>

using Diluculum::LuaValueList;

namespace {

constexpr const char* kHelpers = R"(
ran = false
os = {exit = function() ran = true end}
function f() ran = true end
function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= 'table' then return a == b or (a ~= a and b ~= b) end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
function asLoaded(text)
  local chunk = loadstring(text)
  if text:sub(1, 6) ~= 'return' then chunk = loadstring('return ' .. text) end
  return chunk()
end
)";

class LuaUnserialize : public LuaTest::cLuaFixture {
protected:
    void SetUp() override {
        cLuaFixture::SetUp();
        run(kHelpers);
    }
    // Calls unserializeNoThrow with iText as a string argument: its type and whether it
    // equals what loadstring builds from the same text.
    LuaValueList read(const std::string& iText) {
        // Passing the text as a global with its length spares any quoting and keeps zero bytes,
        // which pasting it into Lua source would not.
        lua_pushlstring(L(), iText.data(), iText.size());
        lua_setglobal(L(), "text");
        return run("local v = unserializeNoThrow(text) return type(v), same(v, asLoaded(text))");
    }
    // The flag ran is set to false only in SetUp, so one text that runs code also fails the texts
    // after it. The first failure reported is the one to look at.
    LuaValueList readRefused(const std::string& iText) {
        lua_pushlstring(L(), iText.data(), iText.size());
        lua_setglobal(L(), "text");
        return run("local v = unserializeNoThrow(text) return v == nil, ran");
    }
};

TEST_F(LuaUnserialize, DataFormsReadAsLoadstringBuildsThem) {
    const struct {
        const char* text;
        const char* type;
    } kCases[] = {
        {"return nil", "nil"},
        {"true", "boolean"},
        {"return false;", "boolean"},
        {"12", "number"},
        {"-3.5", "number"},
        {"- -2", "number"},
        {"0x1F", "number"},
        {"-0x10", "number"},
        {"1e3", "number"},
        {"1E-2", "number"},
        {".5", "number"},
        {"5.", "number"},
        {"'a\\tb\\65\\0z\\q'", "string"},
        {"\"q\\\"\\\\\\\nx\"", "string"},
        {"[[\nlong\r\nlines]]", "string"},
        {"[==[a]]b]=]]==]", "string"},
        {"{1, 2, 3;}", "table"},
        {"{a = 1, ['b c'] = {x = true, y = false}, [3] = 'z', 'p', [-1.5] = -2}", "table"},
        {"return {[1] = 'a', 'b', [2] = 'c'}", "table"},
        {"{ -- a comment\n x = 1 --[[ a block\n ]] , --[==[ ]==] }", "table"},
        {"return {{{}}, {n = {1, {2}}}};", "table"},
        {"{nil, 2, a = nil}", "table"},
        {"{ [ [[k]] ] = [[v]], [[w]] }", "table"},
    };
    for (const auto& c : kCases) EXPECT_EQ(read(c.text), (LuaValueList{c.type, true})) << c.text;

    // More than 50 list items are stored in runs of 50, as the compiler's SETLIST does.
    std::string list = "{";
    // The key [51] stands before item 60, inside the second run of 50. Items 51 to 100 are stored
    // only when that run is full, so item 51 overwrites 'x'. Storing each item at once would leave
    // 'x' there instead.
    for (int i = 1; i <= 120; ++i) list += (i == 60 ? "[51] = 'x', " : "") + std::to_string(i) + ", ";
    EXPECT_EQ(read(list + "}"), (LuaValueList{"table", true}));

    // This case can't go through same(), which looks keys up by identity: two equal tables used as
    // keys are still different keys.
    EXPECT_EQ(run("local t = unserializeNoThrow('{[{1}] = 2}') local k, v = next(t) return k[1], v"), (LuaValueList{1, 2}));

    std::string deep;
    // Exactly the greatest depth is still read; the next test refuses one level more.
    for (int i = 0; i < kUnserializeMaxDepth; ++i) deep += "{";
    deep += std::string(kUnserializeMaxDepth, '}');
    EXPECT_EQ(read(deep), (LuaValueList{"table", true}));
}

TEST_F(LuaUnserialize, AnythingElseGivesNilAndRunsNothing) {
    std::string deeper(kUnserializeMaxDepth + 1, '{');
    deeper += std::string(kUnserializeMaxDepth + 1, '}');
    // Valid Lua is refused too when it needs evaluating or isn't a single value, as with "1+1",
    // "return 1, 2" or "{a=b}". The chunk header is given with its length because it holds a zero
    // byte.
    const std::string kTexts[] = {
        "os.exit(1)", "]] .. os.exit(1) .. [[", "f()", "return f()", "{a=b}", "{f()}", "1+1", "-x", "{a = f}",
        "return function() end", "{a = function() f() end}", "\27Lua", std::string("\27LuaQ\0\1\4\10", 9), deeper,
        "", "return", "return 1, 2", "x = 1", "{[nil] = 1}", "{1 2}", "{end = 1}", "'unfinished", "'new\nline'",
        "[[a[[b]]", "[=[a]]", "[=a]=]", "'\\300'", "{", "{1,,}", "0x", "1e", "1..2", "nil nil", "true;;",
        "--[[ unclosed", "{ 'a' --[[ unclosed }", "return {1} {2}", "(1)", "#'abc'", "'a' .. 'b'",
        "{a.b = 1}", "{['a'] 1}",
    };
    for (const auto& text : kTexts) EXPECT_EQ(readRefused(text), (LuaValueList{true, false})) << text;

    // Lua cuts the first two calls to one value each but keeps whatever the last returns, so three
    // nils also show that a refusal returns exactly one value.
    EXPECT_EQ(run("return unserializeNoThrow(), unserializeNoThrow(5), unserializeNoThrow({})"),
              (LuaValueList{Diluculum::Nil, Diluculum::Nil, Diluculum::Nil}));
    // The two quotes bring this otherwise valid string to two bytes over the size limit.
    EXPECT_EQ(readRefused("'" + std::string(kUnserializeMaxBytes, 'a') + "'"), (LuaValueList{true, false}));
    EXPECT_EQ(lua_gettop(L()), 0);
}

} // namespace
