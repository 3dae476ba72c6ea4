// The interpreter linked into the engine and the C library: its standard streams are there
// for a state made by any static initializer, and every number a script reads or writes uses
// a dot whatever locale the host has set, on any thread, while C++ that scripts call (the
// readouts shown to users) and the host's other threads keep the host's locale.
#include "LuaTestSupport.h"
#include "ScopedLocale.h"
#include "TraceCapture.h"

#include <lua5.1/lua.hpp>

#include <clocale>
#include <cstdio>
#include <string>
#include <thread>

using Diluculum::LuaValueList;

namespace {

// What a Lua state made while the binary is loaded sees of the three standard streams.
std::string streamsSeenAtLoadTime() {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return "no state";
    luaL_openlibs(L);
    std::string seen = "error";
    if (luaL_dostring(L, "return io.type(io.stdin) .. ', ' .. io.type(io.stdout) .. ', ' .. io.type(io.stderr)") == 0)
        seen = lua_tostring(L, -1);
    lua_close(L);
    return seen;
}
const std::string gStreamsSeenAtLoadTime = streamsSeenAtLoadTime();

TEST(LuaStandardStreams, AStateMadeByAStaticInitializerHasThem) {
    EXPECT_EQ(gStreamsSeenAtLoadTime, "file, file, file");
}

// "%.2f" as a readout made in C++ prints it: in the calling thread's locale.
std::string readoutOf(double iValue) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", iValue);
    return text;
}

// Answers "readout" with the readout of its number, as an owner's procedure would.
class cReadoutListener final : public iHardCodedLuaListener {
public:
    void proc(const std::string&, const LuaValueList& iArguments, LuaValueList& oResults) override {
        oResults.push_back(readoutOf(iArguments.at(1).asNumber()));
    }
};

// Every way numbers cross between text and Lua, each case a chunk, and what it gives in the C
// locale. The last two: a readout that C++ makes during the call, and an error whose value
// is a number (level 0 leaves it one), which the binding turns into text.
const struct {
    const char* code;
    Diluculum::LuaValue inTheCLocale;
} kNumberCases[] = {
    {"return tostring(0.5)", "0.5"},
    {"return tonumber('0.5')", 0.5},
    {"return string.format('%.2f', 0.5)", "0.50"},
    {"return '0.5' + 1", 1.5},
    {"return 0.25 .. '|'", "0.25|"},
    {"return loadstring('return 1.5')()", 1.5},
    {"local f = io.tmpfile() f:write(0.5, ' ', -2.5e-7) f:seek('set') return f:read('*a')", "0.5 -2.5e-07"},
    {"local f = io.tmpfile() f:write('0.25') f:seek('set') return f:read('*n')", 0.25},
    {"return cpp:proc('readout', 0.5)", "0,50"},
    {"error(0.5, 0)", "Lua doString exception: 0.5"},
};

// The cases run in a new state on the calling thread: what each gave, or the text it failed with.
LuaValueList numbersOfAState() {
    LuaValueList gave;
    cReadoutListener listener;
    const pLuaWithModel lua =
        LuaWithModel_createInstance(ModelStore_createInstance(64), nullptr, &listener, nullptr, true);
    for (const auto& c : kNumberCases) {
        try {
            const LuaValueList results = lua->doString(c.code, "numbers");
            gave.push_back(results.empty() ? Diluculum::LuaValue() : results[0]);
        } catch (const std::exception& e) {
            gave.push_back(e.what());
        }
    }
    return gave;
}

LuaValueList numbersInTheCLocale() {
    LuaValueList expected;
    for (const auto& c : kNumberCases) expected.push_back(c.inTheCLocale);
    return expected;
}

class LuaNumbers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fGerman.isSet()) << MarzelTest::kNoDecimalCommaLocale; }
    // The host's locale, as a thread that runs no Lua sees it.
    static void expectTheHostLocale() {
        EXPECT_EQ(readoutOf(0.5), "0,50");
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), MarzelTest::kDecimalCommaLocale);
    }
    LuaTest::cPreludeScope fPrelude;
    MarzelTest::cTraceCapture fQuiet{false};  // the error case's throw-site trace
    MarzelTest::cScopedLocale fGerman{MarzelTest::kDecimalCommaLocale};
};

TEST_F(LuaNumbers, NumbersUseADotUnderADecimalCommaLocale) {
    EXPECT_EQ(numbersOfAState(), numbersInTheCLocale());
    expectTheHostLocale();
}

TEST_F(LuaNumbers, NumbersUseADotOnAConcurrentThreadAndTheOthersKeepTheHostLocale) {
    LuaValueList gave;
    std::thread other([&gave] {
        try {
            gave = numbersOfAState();
        } catch (const std::exception& e) {
            gave = {std::string("no state: ") + e.what()};
        }
    });
    other.join();
    EXPECT_EQ(gave, numbersInTheCLocale());
    expectTheHostLocale();
}

} // namespace
