// Connections on different threads share no diagnostic records: two states trace, throw and
// profile with call-stack keeping on while a third thread creates and destroys connections.
#include "LuaTestSupport.h"
#include "MarzelGlobals.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace {

TEST(LuaConcurrent, DiagnosticsOfStatesOnThreadsStayApart) {
    MarzelTest::cRerootedUser user;
    flushMarzelGlobals();
    LuaTest::cPreludeScope prelude;
    MarzelTest::cTraceCapture trace(false);
    std::atomic<int> failures{0};
    std::mutex errorLock;
    std::string firstError;
    const auto fail = [&](const char* iWhat) {
        std::lock_guard<std::mutex> guard(errorLock);
        if (failures++ == 0) firstError = iWhat;
    };
    std::atomic<bool> stop{false};

    {
        // The first report makes the settings folder: two threads making it at once race in
        // the file layer (one of them finds it made and fails).
        Model::pStore store = ModelStore_createInstance(64);
        LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true)->doString("cpp:luaDebugHookEnable(3, false)", "");
    }
    const auto worker = [&](int iSeed) {
        try {
            Model::pStore store = ModelStore_createInstance(64);
            auto lua = LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true);
            lua->doString("cpp:luaDebugHookEnable(2, true) cpp:luaDebugHookEnable(3, true)", "");
            for (int i = 0; i < 60; ++i) {
                lua->doString("local function f(n) cpp:trace('w') return n + " + std::to_string(iSeed) + " end "
                              "for i = 1, 5 do f(i) end pcall(cpp.luaThrow, cpp, 'e') "
                              "local co = coroutine.wrap(function() f(1) coroutine.yield(1) end) co()",
                              "work");
                if (i % 20 == 19) lua->doString("cpp:luaDebugHookEnable(3, false) cpp:luaDebugHookEnable(3, true)", "");
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    };
    std::thread churn([&] {
        Model::pStore store = ModelStore_createInstance(64);
        while (!stop.load()) {
            try {
                auto lua = LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true);
                lua->doString("cpp:luaDebugHookEnable(2, true) pcall(cpp.luaThrow, cpp, 'c')", "");
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
    });
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    stop = true;
    churn.join();
    EXPECT_EQ(failures.load(), 0) << firstError;
    flushMarzelGlobals();
}

} // namespace
