// Diagnostics: trace and traceEnable, luaThrow, the kept call stack at throw sites, the call
// trace and the profiler with its report.
#include "LuaTestSupport.h"
#include "MarzelGlobals.h"
#include "ScopedLocale.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <fstream>
#include <sstream>

using Diluculum::LuaValueList;
using LuaTest::cLuaFixture;
using MarzelTest::cTraceCapture;

namespace {

using LuaDiagnostics = cLuaFixture;

// The text carries %s and %d on purpose. If trace handed it on as a format string, the two would
// be replaced or would read arguments that are not there, so the test expects both unchanged
// behind the LUA_TRACE: prefix.
TEST_F(LuaDiagnostics, TraceWritesVerbatimOnlyWhileVerbose) {
    {
        // The inner block ends this capture before the verbose one below is made, so the two do
        // not overlap.
        cTraceCapture quiet(false);
        run("cpp:trace('hidden %s')");
        EXPECT_FALSE(quiet.saw("hidden"));
    }
    cTraceCapture trace;
    run("cpp:trace('100%s %d done')");
    EXPECT_TRUE(trace.saw("LUA_TRACE:100%s %d done"));
}

// traceEnable writes one line before it changes the flag and one after, and each line obeys the
// flag as it stands at that moment. Turning tracing on therefore shows only the post line, turning
// it off only the pre line. The captured lines need no clearing in between, because the texts
// differ in (1) and (0).
TEST_F(LuaDiagnostics, TraceEnableWritesPreWhenOnAndPostWhenOn) {
    cTraceCapture trace(false);
    run("cpp:traceEnable(true)");
    EXPECT_TRUE(gLogUtilsTraceVerbose);
    EXPECT_FALSE(trace.saw("lua traceEnable(1) pre"));
    EXPECT_TRUE(trace.saw("lua traceEnable(1) post"));
    run("cpp:traceEnable(false)");
    EXPECT_FALSE(gLogUtilsTraceVerbose);
    EXPECT_TRUE(trace.saw("lua traceEnable(0) pre"));
    EXPECT_FALSE(trace.saw("lua traceEnable(0) post"));
}

TEST_F(LuaDiagnostics, KeptCallStackIsWrittenAtAThrow) {
    cTraceCapture trace(false);
    run("cpp:luaDebugHookEnable(4, true)");  // no flag: nothing is kept
    EXPECT_EQ(caught("cpp:luaThrow('first')"), "Error found when calling 'luaThrow': first");
    // The heading is written even when no frames were kept. It has to be there first, or the
    // missing frame line checked next would prove nothing.
    ASSERT_TRUE(trace.saw("Lua Callstack"));
    EXPECT_FALSE(trace.saw("  Lua Callstack 1:"));

    // Drops the heading of the first throw, which would otherwise be collected as stack[0] and
    // shift the indexes below.
    trace.fLines.clear();
    run("cpp:luaDebugHookEnable(2, true)");
    errorOf("function inner()\n  cpp:luaThrow('deep')\nend\nfunction outer()\n  inner()\nend\nouter()");
    std::vector<std::string> stack;
    // Each kept line is cut to start at the marker and loses its line ends, so that the
    // comparisons below can be exact whatever the log puts in front.
    for (const auto& line : trace.fLines)
        if (line.find("Lua Callstack") != std::string::npos) {
            std::string text = line.substr(line.find("Lua Callstack"));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            stack.push_back(text);
        }
    // At least four lines are needed before indexing: the heading, luaThrow, inner and outer.
    // Further lines for the code that called outer are allowed.
    ASSERT_GE(stack.size(), 4u);
    EXPECT_EQ(stack[0], "Lua Callstack");
    // Innermost first: current line, name, entry line (C functions have no lines).
    EXPECT_EQ(stack[1], "Lua Callstack -1: luaThrow:-1");
    EXPECT_EQ(stack[2], "Lua Callstack 2: inner:2");
    EXPECT_EQ(stack[3], "Lua Callstack 5: outer:5");
    run("cpp:luaDebugHookEnable(2, false)");
}

TEST_F(LuaDiagnostics, CallTraceIndentsCalls) {
    run("cpp:luaDebugHookEnable(1, true)");
    cTraceCapture trace;
    run("local function f()\n  local a = 1\n  return a\nend\nf()");
    run("cpp:luaDebugHookEnable(1, false)");
    int call = -1, line = -1, ret = -1;
    for (int i = 0; i < static_cast<int>(trace.fLines.size()); ++i) {
        const std::string& text = trace.fLines[static_cast<size_t>(i)];
        if (call < 0 && text.find("LuaDebugCall") != std::string::npos && text.find("{ f") != std::string::npos) call = i;
        if (call >= 0 && line < 0 && i > call && text.find("LuaDebugLine 2") != std::string::npos) line = i;
        if (line >= 0 && ret < 0 && text.find("LuaDebugCalR") != std::string::npos && text.find("} f") != std::string::npos) ret = i;
    }
    ASSERT_GE(call, 0);
    ASSERT_GE(line, 0);
    ASSERT_GE(ret, 0);
    // Gives the column at which the word starts. Only differences between columns are compared, so
    // a prefix of equal length on the lines cancels out.
    const auto indentOf = [&](int iLine, const char* iWord) {
        const std::string& text = trace.fLines[static_cast<size_t>(iLine)];
        return text.find(iWord);
    };
    EXPECT_EQ(indentOf(line, "LuaDebugLine"), indentOf(call, "LuaDebugCall") + 1);
    EXPECT_EQ(indentOf(ret, "LuaDebugCalR"), indentOf(call, "LuaDebugCall"));
}

// Profile reports go to the user domain of re-rooted folders.
class LuaProfile : public cLuaFixture {
protected:
    // fUser is a member and so is built before SetUp runs. The flush thus comes after the folders
    // were re-rooted and before the base class sets up its state.
    void SetUp() override {
        flushMarzelGlobals();
        cLuaFixture::SetUp();
    }
    // Members are destroyed after TearDown, so this flush still happens while fUser exists.
    void TearDown() override { flushMarzelGlobals(); }
    // A report that cannot be opened gives an empty list, which the size checks in the tests turn
    // into a failure. A blank line inside the report is kept as an empty string, but a final line
    // end adds no further entry.
    std::vector<std::string> report() {
        const std::string path = getMarzelGlobals()->getFullPath("user", "Settings/lua_profile_report.txt", false);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(text, line)) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> fieldsOf(const std::string& iLine) {
        std::vector<std::string> fields;
        std::stringstream in(iLine);
        std::string field;
        while (std::getline(in, field, '\t')) fields.push_back(field);
        return fields;
    }
    // Returns the fields of the first line that begins with the prefix, or an empty list if there
    // is none. Function names are looked up with a trailing underscore, as in "f_", so that a
    // longer name beginning with f does not match.
    std::vector<std::string> rowOf(const std::vector<std::string>& iReport, const std::string& iPrefix) {
        for (const auto& line : iReport)
            if (line.compare(0, iPrefix.size(), iPrefix) == 0) return fieldsOf(line);
        return {};
    }
    MarzelTest::cRerootedUser fUser;
};

// The report is a table for other programs: the same in every host, whatever its locale.
TEST_F(LuaProfile, ReportNumbersUseADotUnderADecimalCommaLocale) {
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    // A machine without the locale fails here, because the number check below would pass there
    // without having tested anything.
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    run("cpp:luaDebugHookEnable(3, false)");
    const auto lines = report();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "TOTAL\t0\t100.000000\t0\t100.000000\t0");
}

TEST_F(LuaProfile, ReportCountsCallsAndClocks) {
    run("cpp:luaDebugHookEnable(3, false)");  // without profiling: an empty report
    auto lines = report();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "TOTAL\t0\t100.000000\t0\t100.000000\t0");
    // With no clocks counted, the share of GlobalScope is 0 of 0 and is written as nan, while
    // TOTAL still stands at 100 percent.
    EXPECT_EQ(lines[3], "GlobalScope\t0\tnan\t0\tnan\t0");

    // Both functions are global, so the next chunk can call them, and they are defined before
    // profiling starts. r adds 1 to its inner result, which keeps the inner call from being a tail
    // call that would replace the frame of its caller.
    run("function f(n) local s = 0 for i = 1, n do s = s + i end return s end\n"
        "function r(n) if n > 0 then return 1 + r(n - 1) end return 0 end");
    run("cpp:luaDebugHookEnable(3, true) f(10) f(20) local x = r(3) cpp:luaDebugHookEnable(3, false)");
    lines = report();
    const auto total = rowOf(lines, "TOTAL");
    // The TOTAL row has no INSIDE column, so it has six fields where a function row has seven.
    ASSERT_EQ(total.size(), 6u);
    const int totalClocks = std::stoi(total[3]);
    EXPECT_GT(totalClocks, 0);
    const auto f = rowOf(lines, "f_");
    ASSERT_EQ(f.size(), 7u) << "f's row";
    EXPECT_EQ(f[1], "2");
    EXPECT_EQ(f[6], "0");
    EXPECT_GT(std::stoi(f[3]), 0);
    EXPECT_EQ(f[3], f[5]) << "f calls nothing: its own clocks are all its clocks";
    const auto r = rowOf(lines, "r_");
    ASSERT_EQ(r.size(), 7u);
    // r(3) runs with n = 3, 2, 1 and 0, which makes four calls.
    EXPECT_EQ(r[1], "4");
    // r is open up to four deep. Its own clocks add up at each depth, but its overall clocks stop
    // counting while a second activation is open, so here the overall figure is the smaller one.
    EXPECT_LT(std::stoi(r[5]), std::stoi(r[3])) << "all clocks count only while one activation is open";

    // A second report in a row: the same TOTAL or more, no function rows.
    run("cpp:luaDebugHookEnable(3, false)");
    lines = report();
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_GE(std::stoi(rowOf(lines, "TOTAL")[3]), totalClocks);
}

} // namespace
