// The model-bound state: construction, the cpp class, the method-call convention, cpp:proc,
// notifications, doString and globalCall, and the fast id accessors.
#include "LuaTestSupport.h"
#include "TraceCapture.h"

#include <lua5.1/lua.hpp>

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using Diluculum::Nil;
using LuaTest::cLuaFixture;

namespace {

using LuaWithModel = cLuaFixture;

TEST_F(LuaWithModel, PreludeAndGlobalsExistAtOnce) {
    EXPECT_EQ(run("return type(onChange), type(cpp), type(fastModelGet), type(fastModelSet), type(marshal.encode), "
                  "type(unserializeNoThrow)"),
              (LuaValueList{"function", "userdata", "function", "function", "function", "function"}));
}

// One table serves as class and as metatable of the objects, and its delete and __gc are the same
// function. Deleting by hand and being collected therefore take the same path, which has to bear
// being run twice.
TEST_F(LuaWithModel, ClassTableHoldsTheStandardEntriesAndEveryMethod) {
    EXPECT_EQ(run("local C = cLuaWithModelConnection "
                  "return C.classname, getmetatable(cpp) == C, __Diluculum__Class_Metatables.cLuaWithModelConnection == C, "
                  "type(C.new), type(C.delete), C.delete == C.__gc, type(C.__index)"),
              (LuaValueList{"cLuaWithModelConnection", true, true, "function", "function", true, "table"}));
    const char* kMethods[] = {"get", "set", "getRawDataState", "setRawDataState", "proc", "objectExists",
                              "nameToId", "getName", "scanDomain", "onChangeHook", "onChangeUnhook", "create",
                              "createMeta", "luaThrow", "getParamSet", "trace", "traceEnable", "truncToFloat",
                              "luaDebugHookEnable", "debug", "alert", "flushModelSync", "flushCustomObserver",
                              "createRelationSpecParam", "getFlatFileList", "getRawResource", "getTextResource",
                              "getFullPath", "saveTextResource", "saveTableResource", "removeResource",
                              "resourceExists", "isResourceLocked", "getResourceSize", "getResourceModifiedTime",
                              "getResourceHash", "clearCache", "modelDebugDump"};
    const auto& cls = cLuaWithModelConnection::luaClass();
    // This must stop the test on a mismatch, because the loop below indexes both tables up to 38.
    // Names are compared by position, so a new method needs its place in kMethods and a new count
    // here and in the loop.
    ASSERT_EQ(cls.fMethodCount, 38);
    for (int i = 0; i < 38; ++i) {
        SCOPED_TRACE(kMethods[i]);
        EXPECT_STREQ(cls.fMethods[i].fName, kMethods[i]);
        EXPECT_EQ(run(std::string("local C = cLuaWithModelConnection return type(C.") + kMethods[i] + "), C.__index." +
                      kMethods[i] + " == C." + kMethods[i]),
                  (LuaValueList{"function", true}));
    }
}

TEST_F(LuaWithModel, LuaMadeConnectionsAreOwnedByLuaAndCollectingCppDestroysNothing) {
    // The count belongs to the class and not to one state, so the test compares against this
    // starting value instead of a fixed number.
    const int32_t before = cLuaWithModelConnection::liveCount();
    run("made = cLuaWithModelConnection.new('any', 1)");
    EXPECT_EQ(cLuaWithModelConnection::liveCount(), before + 1);
    EXPECT_EQ(caught("made:get('x')"), "Error found when calling 'get': cLuaWithModelConnection: no model");
    // Deleting destroys the C++ object at once, while the Lua value lives on in "made". A later
    // call through it gets the same "no model" error as an object that never had a model.
    run("cLuaWithModelConnection.delete(made)");
    EXPECT_EQ(cLuaWithModelConnection::liveCount(), before);
    EXPECT_EQ(caught("made:get('x')"), "Error found when calling 'get': cLuaWithModelConnection: no model");
    run("made = nil collectgarbage() collectgarbage()");  // __gc after delete does nothing more

    // Two collections are needed to be thorough: Lua 5.1 runs a userdata's finaliser in one cycle
    // and frees its memory in a later one.
    run("local m = cLuaWithModelConnection.new() m = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(cLuaWithModelConnection::liveCount(), before) << "__gc destroys what Lua made";

    makeFloat("x", 3.0f);
    // The connection behind cpp doesn't belong to Lua, so delete and __gc leave it alone and the
    // read that follows still works. Dropping the global altogether leaves the count as it was,
    // and the state goes on running code.
    run("cLuaWithModelConnection.delete(cpp) cLuaWithModelConnection.__gc(cpp)");
    EXPECT_EQ(run("return cpp:get('x')"), (LuaValueList{3.0}));
    run("local keep = cpp cpp = nil collectgarbage() collectgarbage() cpp = keep");
    run("cpp = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(cLuaWithModelConnection::liveCount(), before);
    EXPECT_EQ(fLua->doString("return 1", ""), (LuaValueList{1}));
}

TEST_F(LuaWithModel, EveryMethodChecksItsArguments) {
    const struct {
        const char* call;
        // The text without its prefix, which the loop adds. set and create share the wording
        // "setOrCreate", so only the prefix tells which was called. With a dot in place of the
        // colon the first argument is taken as the object, hence the type mismatches.
        const char* text;
    } kCases[] = {
        {"cpp:get()", "get() Bad parameters!"},
        {"cpp:get(1)", "get() Bad parameters!"},
        {"cpp:get('x', 1)", "get() Bad parameters!"},
        {"cpp:get('x', true, 1)", "get() Bad parameters!"},
        {"cpp:set('x')", "setOrCreate Bad parameters!"},
        {"cpp:set(1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:create('x', 1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:getRawDataState(1)", "getRawDataState Bad parameters!"},
        {"cpp:setRawDataState('x', 1)", "setRawDataState Bad parameters!"},
        {"cpp:proc()", "proc() Bad parameters!"},
        {"cpp:proc(1)", "proc() Bad parameters!"},
        {"cpp:objectExists()", "objectExists() Bad parameters!"},
        {"cpp:nameToId(false)", "nameToId() Bad parameters!"},
        {"cpp:getName('0')", "getName() Bad parameters!"},
        {"cpp:createMeta('x', 1, 2)", "createMeta Bad parameters 1!"},
        {"cpp:createMeta('x', 'k')", "createMeta Bad parameters 1!"},
        {"cpp:createMeta('x', 'k', {})", "createMeta Bad parameters 2!"},
        {"cpp:createMeta('x', 'Set_a', 'yes')", "createMeta Bad parameters 3!"},
        {"cpp:luaThrow(5)", "luaThrow() Bad parameters!"},
        {"cpp:getParamSet()", "getParamSet() Bad parameters!"},
        {"cpp:trace()", "trace() Bad parameters!"},
        {"cpp:trace('a', 'b')", "trace() Bad parameters!"},
        {"cpp:traceEnable(1)", "traceEnable() Bad parameters!"},
        {"cpp:truncToFloat('1')", "truncToFloat() Bad parameters!"},
        {"cpp:luaDebugHookEnable(1)", "luaDebugHookEnable() Bad parameters!"},
        {"cpp:luaDebugHookEnable('1', true)", "luaDebugHookEnable() Bad parameters!"},
        {"cpp:alert(1)", "alert() Bad parameters!"},
        {"cpp:luaThrow('boom')", "boom"},
        {"cpp:proc('throwText')", "no such procedure"},
        {"cpp:proc('throwInt')", "Unknown exception caught by wrapper."},
        {"cpp.trace('x')", "Type mismatch: 'userdata' was expected but 'string' was found."},
        {"cpp.get()", "Type mismatch: 'userdata' was expected but 'no value' was found."},
        {"cpp.trace(io.stdout, 'x')", "Type mismatch: 'cLuaWithModelConnection' was expected but 'userdata' was found."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        std::string name = c.call;
        // Both "cpp:" and "cpp." are 4 characters long, and the name ends at the bracket. For
        // "cpp:get()" the bracket is at 7, so 3 characters from position 4 give "get".
        name = name.substr(4, name.find('(') - 4);
        EXPECT_EQ(caught(c.call), "Error found when calling '" + name + "': " + c.text);
        EXPECT_EQ(lua_gettop(L()), 0);
    }
    // Uncaught, the owner sees the same text behind doString's prefix.
    EXPECT_EQ(errorOf("cpp:trace()"), "Error found when calling 'trace': trace() Bad parameters!");
    // pcall leaves the script's stack as it was.
    EXPECT_EQ(run("local a, b = 1, 2 local ok = pcall(cpp.get, cpp) local c = 3 return a + b + c, select('#', pcall(cpp.get, cpp))"),
              (LuaValueList{6, 2}));
}

TEST_F(LuaWithModel, ProcHandsTheWholeListToTheOwner) {
    // The listener answers with what follows the name, so a call with the name alone returns
    // nothing at all, not even nil. The name itself stays the first element of the list it
    // receives.
    EXPECT_EQ(run("return cpp:proc('getWrapperType')"), LuaValueList{});
    EXPECT_EQ(fListener.fName, "getWrapperType");
    EXPECT_EQ(fListener.fArguments, (LuaValueList{"getWrapperType"}));
    EXPECT_EQ(run("return cpp:proc('echo', 1, 'a', {x = true})"),
              (LuaValueList{1, "a", LuaValue(Diluculum::LuaValueMap{{"x", true}})}));

    MarzelTest::cTraceCapture trace;
    run("cpp:proc('echo')");
    EXPECT_TRUE(trace.saw("lua proc(echo)"));

    // A state without a listener can be built; the lack shows only when a script calls cpp:proc,
    // and then as an ordinary Lua error.
    auto lonely = LuaWithModel_createInstance(fStore, nullptr, nullptr, nullptr, true);
    try {
        lonely->doString("cpp:proc('x')", "c");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Lua doString exception: Error found when calling 'proc': Expected hardCodedListener!");
    }
}

TEST_F(LuaWithModel, SendNotificationsDeliversHookChangesOneRoundPerCall) {
    const int32_t x = makeFloat("x", 0.0f);
    const int32_t y = makeFloat("y", 0.0f);
    run("seen = {} onChange('x', function() seen[#seen + 1] = 'x' fastModelSet(" + std::to_string(y) +
        ", fastModelGet(" + std::to_string(x) + ") + 1) end) onChange('y', function() seen[#seen + 1] = 'y' end)");
    // The values were set before the hooks existed, and this shows that adding a hook does not
    // itself count as a change.
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 0);
    fStore->setFloat(x, 5.0f);
    // Setting x to 5 runs its hook, which sets y to 5 + 1 = 6. That change comes up during the
    // round and waits for the next call, so the list reads "x" now and "x,y" after the second
    // call.
    EXPECT_GE(fLua->sendNotifications(0.0f, false), 1);
    EXPECT_EQ(run("return table.concat(seen, ',')"), (LuaValueList{"x"}));
    EXPECT_GE(fLua->sendNotifications(0.0f, true), 1);
    EXPECT_EQ(run("return table.concat(seen, ',')"), (LuaValueList{"x,y"}));
    EXPECT_EQ(fStore->getFloat(y), 6.0f);
    EXPECT_EQ(fLua->sendNotifications(0.0f, false), 0);

    // A failing hook reaches the owner as the binding's error with Lua's text.
    run("onChange('x', function() error('hook failed', 0) end)");
    fStore->setFloat(x, 1.0f);
    try {
        fLua->sendNotifications(0.0f, false);
        ADD_FAILURE();
    } catch (const Diluculum::LuaError& e) {
        // The hook raises its error with level 0, which keeps Lua from adding chunk name and line,
        // so the text can be compared exactly. It also arrives without the prefix that doString
        // adds.
        EXPECT_STREQ(e.what(), "hook failed");
    }
    EXPECT_EQ(lua_gettop(L()), 0);
}

// A relation that never settles stops the engine after its last flush with an exception
// trace; the call returns normally and the hooks are delivered, at every call.
TEST_F(LuaWithModel, SendNotificationsDeliversHooksWhenRelationsNeverSettle) {
    // A appears in the relation both as an input and again as the last name, with B at 1, so
    // working it out disturbs A again.
    const int32_t a = makeFloat("A", 0.0f);
    makeFloat("B", 1.0f);
    run("createSyncSpecParam('loop') syncCommit('loop', {syncAdd('A', 'B', 'A')}) "
        "seen = 0 onChange('A', function() seen = seen + 1 end)");
    fLua->sendNotifications(0.0f, true);  // the engine reads the text
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        MarzelTest::cTraceCapture trace(false);
        // The value differs at each call (-100, -200, -300), so A has a fresh change to deliver
        // every time.
        fStore->setFloat(a, -100.0f * static_cast<float>(call));
        // The starting value of -1 is not the expected count, so a call that throws before
        // assigning fails the comparison below too.
        int delivered = -1;
        EXPECT_NO_THROW(delivered = fLua->sendNotifications(0.0f, true));
        EXPECT_EQ(delivered, 1);
        EXPECT_TRUE(trace.saw("sendNotifications: cModelSync::doSync() stuck in loop?"));
        // A changes many times while the engine loops, but its hook runs once per call: after the
        // third call seen is 3.
        EXPECT_EQ(run("return seen"), (LuaValueList{call}));
    }
}

// Finalisers run while a state closes, with the connection going away around them: their
// cpp calls are refused and reach nothing of it (the sanitizer build watches).
TEST_F(LuaWithModel, FinalisersCallingCppWhileTheStateCloses) {
    makeFloat("A", 0.0f);
    // The results are kept in the store, which outlives the closing state and can still be read
    // after it is gone.
    const int32_t ran = makeFloat("ran", 0.0f);
    const int32_t refused = makeFloat("refused", 0.0f);
    auto lua = LuaWithModel_createInstance(fStore, nullptr, &fListener, nullptr, true);
    // newproxy(true) makes a userdata with a metatable of its own, needed because Lua 5.1 runs no
    // __gc for plain tables. The global keep holds the four proxies, so their finalisers wait for
    // the state to close. They count through the fast accessors, which work by id and not through
    // cpp, and so still answer when cpp refuses.
    lua->doString("local ran, refused = " + std::to_string(ran) + ", " + std::to_string(refused) + R"(
        keep = {}
        for _, call in ipairs({function() cpp:onChangeHook('A', 7) end, function() cpp:flushModelSync() end,
                               function() cpp:luaThrow('late') end, function() onChange('A', print) end}) do
          local p = newproxy(true)
          getmetatable(p).__gc = function()
            local ok, e = pcall(call)
            fastModelSet(ran, fastModelGet(ran) + 1)
            if not ok and string.find(tostring(e), 'no model', 1, true) then
              fastModelSet(refused, fastModelGet(refused) + 1)
            end
          end
          keep[#keep + 1] = p
        end)",
                  "finalisers");
    lua.reset();
    // Four finalisers ran and all four were refused with "no model". The first count guards the
    // second: a finaliser that never ran could not be mistaken for one that was refused.
    EXPECT_EQ(fStore->getFloat(ran), 4.0f);
    EXPECT_EQ(fStore->getFloat(refused), 4.0f);
}

TEST_F(LuaWithModel, DoStringAndGlobalCall) {
    EXPECT_EQ(fLua->doString("return 1, 'a'", ""), (LuaValueList{1, "a"}));
    const struct {
        const char* code;
        // The chunk name shown in the message. When it is empty the code itself takes its place,
        // as in the second case. The last case begins with the escape byte of compiled Lua and is
        // turned away with a message that names no chunk.
        const char* name;
        const char* text;
    } kErrors[] = {
        {"error('x')", "chunk", "Lua doString exception: [string \"chunk\"]:1: x"},
        {"error('x')", "", "Lua doString exception: [string \"error('x')\"]:1: x"},
        {"return +", "c", "Lua doString exception: [string \"c\"]:1: unexpected symbol near '+'"},
        {"\033LuaQ", "c", "Lua doString exception: binary chunks are not accepted"},
    };
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.code);
        try {
            fLua->doString(c.code, c.name);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(lua_gettop(L()), 0);
    }

    run("calls = 0 function f() calls = calls + 1 return 1, 2, 3 end");
    // The value below must survive the call while the three results of f are dropped, so the stack
    // is back to one entry and not four.
    lua_pushinteger(L(), 7);  // the owner's own value stays
    fLua->globalCall("f");
    EXPECT_EQ(lua_gettop(L()), 1);
    lua_settop(L(), 0);
    EXPECT_EQ(run("return calls"), (LuaValueList{1}));
    try {
        fLua->globalCall("undefinedFunction");
        ADD_FAILURE();
    } catch (const Diluculum::LuaRunTimeError& e) {
        EXPECT_STREQ(e.what(), "attempt to call a nil value");
    }
    EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaWithModel, FastAccessorsReachTheStoreById) {
    // The length of 5 puts the zero byte and "cd" into the store, but the fast read stops at the
    // first zero and gives "ab".
    const int32_t text = makeString("text", std::string("ab\0cd", 5));
    const int32_t number = makeFloat("number", 2.5f);
    // Longer than a small fixed buffer would hold; the whole 3000 characters must come back.
    const int32_t longText = makeString("long", std::string(3000, 'L'));
    const std::string t = std::to_string(text), n = std::to_string(number);
    const struct {
        std::string code;
        // fastModelSet returns the value it was given, while the store keeps a float: true reads
        // back as 1 and 0.1 as the nearest float. An id may also be a numeric string. Ids that are
        // unknown, negative, too big for 32 bits or not a number read as 0 and are ignored on
        // writing.
        LuaValueList expected;
    } kCases[] = {
        {"return fastModelGet(" + t + ")", {"ab"}},
        {"return fastModelGet(" + n + ")", {2.5}},
        {"return fastModelGet('" + n + "')", {2.5}},
        {"return #fastModelGet(" + std::to_string(longText) + ")", {3000}},
        {"return fastModelSet(" + n + ", true), fastModelGet(" + n + ")", {true, 1.0}},
        {"return fastModelSet(" + n + ", false), fastModelGet(" + n + ")", {false, 0.0}},
        {"fastModelSet(" + n + ", 0.1) return fastModelGet(" + n + ")", {static_cast<double>(0.1f)}},
        {"fastModelSet(" + t + ", 'x\\0y') return fastModelGet(" + t + ")", {"x"}},
        {"return pcall(fastModelSet, " + n + ", nil)", {false, "fastModelSet"}},
        {"return pcall(fastModelSet, " + n + ", {})", {false, "fastModelSet"}},
        {"return fastModelGet(99999), fastModelGet(-1), fastModelGet(2^40 + 99999), fastModelGet(0/0)", {0, 0, 0, 0}},
        {"fastModelSet(99999, 1) fastModelSet(-7, 'x') return fastModelGet(99999)", {0}},
        {"return coroutine.wrap(function() fastModelSet(" + n + ", 9) coroutine.yield(fastModelGet(" + n + ")) end)()", {9}},
    };
    // Counted before the cases, since writing to a bad id must not add an object. The cases share
    // one store and run in order, so the 9 written by the last one, inside a coroutine, is what
    // the number holds afterwards.
    const int32_t objects = fStore->getObjectCount();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.expected);
    }
    EXPECT_EQ(fStore->getFloat(number), 9.0f);
    EXPECT_EQ(fStore->getObjectCount(), objects) << "bad ids create nothing";

    // nil changes nothing and is traced as a throw site.
    MarzelTest::cTraceCapture trace;
    // A known value is set first, so that a nil wrongly stored as 0 would show in the check below.
    fStore->setFloat(number, 4.0f);
    run("pcall(fastModelSet, " + n + ", nil)");
    EXPECT_EQ(fStore->getFloat(number), 4.0f);
    EXPECT_TRUE(trace.saw("Exception fastModelSet thrown at"));
    EXPECT_TRUE(trace.saw("Lua Callstack"));
}

} // namespace
