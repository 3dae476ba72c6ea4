// Model access from Lua: fastModelGet, cpp:get and cpp:set against a bare lua_CFunction that
// makes the same store call through Lua's own C API; and the time of one per-batch script
// (hooks, table churn) on a pooled state and on a malloc state, with its 99.9th percentile.
#include "LuaPool.h"
#include "LuaPrelude.h"
#include "LuaWithModel.h"

#include <lua5.1/lua.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// The call benchmarks make one globalCall("run") per iteration, and the Lua loop inside it makes
// this many calls, so the cost of entering Lua is spread over 1000 of them. define() writes the
// count into the loop and runCalls() multiplies by it, so both must use this constant for the item
// rate to be right.
constexpr int kCallsPerIteration = 1000;

// A plain lua_CFunction gets only the lua_State, so the bare functions find their store here. The
// pointer owns nothing: cBench's constructor sets it, and it is valid only while that store lives.
Model::iStore* gBareStore = nullptr;

// The peer: what a hand-written C binding does for one read.
int bareGet(lua_State* iL) {
    lua_pushnumber(iL, gBareStore->getFloat(static_cast<int32_t>(lua_tointeger(iL, 1))));
    return 1;
}

// The peer of cpp:get: the same store calls for a name.
int bareGetByName(lua_State* iL) {
    const int32_t id = gBareStore->nameToId(lua_tostring(iL, 1));
    // The type is looked up on every call, as a part of the measured cost; Lua makes its own copy
    // of a string, so the local text may go afterwards.
    if (gBareStore->getType(id) == Model::kTypeString) {
        std::string text;
        gBareStore->getString(id, text);
        lua_pushlstring(iL, text.data(), text.size());
    } else {
        lua_pushnumber(iL, gBareStore->getFloat(id));
    }
    return 1;
}

int bareSetByName(lua_State* iL) {
    gBareStore->setFloat(gBareStore->nameToId(lua_tostring(iL, 1)), static_cast<float>(lua_tonumber(iL, 2)));
    return 0;
}

int bareSet(lua_State* iL) {
    gBareStore->setFloat(static_cast<int32_t>(lua_tointeger(iL, 1)), static_cast<float>(lua_tonumber(iL, 2)));
    return 0;
}

// Creating globals can raise a Lua error, so cBench runs this through callProtected instead of
// calling it directly.
void registerBare(lua_State* iL, void*) {
    lua_register(iL, "bareGet", bareGet);
    lua_register(iL, "bareSet", bareSet);
    lua_register(iL, "bareGetByName", bareGetByName);
    lua_register(iL, "bareSetByName", bareSetByName);
}

struct cBench {
    cBench() {
        // The prelude text is set before the Lua instance is created. An id without a hook is
        // ignored.
        LuaPrelude_setText("hooks = {} function luaModelChange(id) local f = hooks[id] if f then f(id) end end");
        fStore = ModelStore_createInstance(64);
        fId = fStore->createObject("Gain", Model::kTypeFloat);
        fStore->setFloat(fId, 0.5f);
        fLua = LuaWithModel_createInstance(fStore, nullptr, nullptr, nullptr, true);
        gBareStore = fStore.get();
        Diluculum::callProtected(fLua->getLua()->getState(), registerBare, nullptr);
    }
    void define(const std::string& iBody) {
        // The body sees the global id, the sum s and the loop variable i, so the set benchmarks
        // store a changing value, 1 to 1000.
        fLua->doString("id = " + std::to_string(fId) + " function run() local s = 0 for i = 1, " +
                           std::to_string(kCallsPerIteration) + " do " + iBody + " end return s end",
                       "bench");
    }
    // Members are destroyed in reverse order, so fLua goes before this reference to its store is
    // released.
    Model::pStore fStore;
    int32_t fId;
    pLuaWithModel fLua;
};

void runCalls(benchmark::State& state, const char* iBody) {
    cBench bench;
    bench.define(iBody);
    for (auto _ : state) bench.fLua->globalCall("run");
    state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_LuaBareCFunctionGet(benchmark::State& state) { runCalls(state, "s = s + bareGet(id)"); }
void BM_LuaFastModelGet(benchmark::State& state) { runCalls(state, "s = s + fastModelGet(id)"); }
void BM_LuaBareCFunctionGetByName(benchmark::State& state) { runCalls(state, "s = s + bareGetByName('Gain')"); }
void BM_LuaBareCFunctionSetByName(benchmark::State& state) { runCalls(state, "bareSetByName('Gain', i)"); }
void BM_LuaCppGet(benchmark::State& state) { runCalls(state, "s = s + cpp:get('Gain')"); }
void BM_LuaBareCFunctionSet(benchmark::State& state) { runCalls(state, "bareSet(id, i)"); }
void BM_LuaFastModelSet(benchmark::State& state) { runCalls(state, "fastModelSet(id, i)"); }
void BM_LuaCppSet(benchmark::State& state) { runCalls(state, "cpp:set('Gain', i)"); }
BENCHMARK(BM_LuaBareCFunctionGet);
BENCHMARK(BM_LuaFastModelGet);
BENCHMARK(BM_LuaBareCFunctionGetByName);
BENCHMARK(BM_LuaCppGet);
BENCHMARK(BM_LuaBareCFunctionSet);
BENCHMARK(BM_LuaFastModelSet);
BENCHMARK(BM_LuaBareCFunctionSetByName);
BENCHMARK(BM_LuaCppSet);

// The ids arrive as chunk arguments and stay alive as upvalues of process(). Each call makes 25
// tables for the collector; the x values sum to 0.5 * 300 = 150, so out becomes in + 150 and
// changes with every batch.
constexpr const char* kBatchScript = R"(
local inId, outId = ...
batches = 0
hooks[1] = function() batches = batches + 1 end
function process()
  local t = {}
  for i = 1, 24 do t[i] = {i, x = i * 0.5, name = 'n' .. (i % 5)} end
  local s = 0
  for _, v in ipairs(t) do s = s + v.x end
  fastModelSet(outId, s + fastModelGet(inId))
end
)";

// One batch: input written, the script's process, notifications. Reports mean and p99.9.
void BM_LuaPerBatchScript(benchmark::State& state) {
    LuaPrelude_setText("hooks = {} function luaModelChange(id) local f = hooks[id] if f then f(id) end end");
    const auto allocator = state.range(0) ? Diluculum::eLuaAllocator::kPool : Diluculum::eLuaAllocator::kMalloc;
    Model::pStore store = ModelStore_createInstance(64);
    const int32_t in = store->createObject("in", Model::kTypeFloat);
    const int32_t out = store->createObject("out", Model::kTypeFloat);
    auto lua = LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true, allocator);
    // Hook number 1 is the key of hooks[1] in kBatchScript; the two must match for batches to
    // count.
    static_cast<cLuaWithModelConnection&>(*lua).addHook(out, 1);
    // loadstring turns the script into a function that can take the two ids as arguments. The [==[
    // brackets let the text hold "]]", but not "]==]".
    lua->doString(std::string("loadstring([==[") + kBatchScript + "]==])(" + std::to_string(in) + ", " +
                      std::to_string(out) + ")",
                  "batch");
    constexpr int kBatches = 20000;
    std::vector<double> times;
    // Reserved in full, and clear() keeps the capacity, so the vector never reallocates between
    // batches.
    times.reserve(kBatches);
    for (int i = 0; i < 2000; ++i) {  // warm-up
        store->setFloat(in, static_cast<float>(i));
        lua->globalCall("process");
        lua->sendNotifications(0.0f, true);
    }
    for (auto _ : state) {
        times.clear();
        for (int i = 0; i < kBatches; ++i) {
            const auto start = std::chrono::steady_clock::now();
            store->setFloat(in, static_cast<float>(i));
            lua->globalCall("process");
            lua->sendNotifications(0.0f, true);
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    // The percentile and the maximum below index into ascending times.
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["mean_us"] = sum / static_cast<double>(times.size());
    // With 20000 times the index is 19980, which leaves 19 entries above it. Multiplying before
    // dividing keeps the integer arithmetic from giving 0.
    state.counters["p99.9_us"] = times[times.size() * 999 / 1000];
    state.counters["max_us"] = times.back();
    if (const cLuaPool* pool = lua->getLua()->getPool()) state.counters["pool_fallbacks"] = static_cast<double>(pool->fallbackCount());
}
// One iteration already holds 20000 batches, so a reported 400 ms would mean 20 us per batch.
BENCHMARK(BM_LuaPerBatchScript)->ArgName("pool")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
