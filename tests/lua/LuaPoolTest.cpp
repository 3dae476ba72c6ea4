// Audio-side states: a pooled state runs a per-batch script with change hooks and table churn
// without calling malloc once warmed up; the pool itself keeps blocks by size class.
#include "AllocationChecker.h"
#include "LuaPool.h"
#include "LuaTestSupport.h"
#include "ScopedLocale.h"

#include <cstring>
#include <vector>

using Diluculum::LuaValueList;

namespace {

// The cpp methods, the model proxy m and hooks reading it, with a name past the short-string
// size, as well as the fast accessors; numbers to text and back, which the C library converts.
constexpr const char* kBatchScript = R"(
local inId, outId = ...
local long = 'engine.input.gain.of.the.batch'
batches, hookCalls, hookSum = 0, 0, 0
onChange('out', function() hookCalls = hookCalls + 1 hookSum = hookSum + m.out + m[long] end)
function process()
  batches = batches + 1
  local t = {}
  for i = 1, 24 do t[i] = {i, x = i * 0.5, name = 'n' .. (i % 5)} end
  local s = 0
  for _, v in ipairs(t) do s = s + v.x end
  local words = {}
  for w in string.gmatch('alpha beta gamma', '%a+') do words[#words + 1] = w .. batches % 3 end
  numbers = tonumber(string.format('%.1f', s)) + ('0.5' + 0) + #tostring(batches * 0.5)
  fastModelSet(outId, s + fastModelGet(inId) + #table.concat(words))
  m[long] = cpp:get('in') + cpp:truncToFloat(0.5)
  if cpp:objectExists(long) and cpp:nameToId(long) >= 0 then cpp:set('echo', m[long] + cpp:get(long, false)) end
end
)";

TEST(LuaPool, PerBatchScriptRunsWithoutMalloc) {
    LuaTest::cPreludeScope prelude;
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);  // numbers convert in the C locale
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    Model::pStore store = ModelStore_createInstance(64);
    const int32_t in = store->createObject("in", Model::kTypeFloat);
    const int32_t out = store->createObject("out", Model::kTypeFloat);
    store->createObject("engine.input.gain.of.the.batch", Model::kTypeFloat);
    const int32_t echo = store->createObject("echo", Model::kTypeFloat);
    auto lua = LuaWithModel_createInstance(store, nullptr, nullptr, nullptr, true, Diluculum::eLuaAllocator::kPool);
    lua->doString(std::string("local f = loadstring([==[") + kBatchScript + "]==]) f(" + std::to_string(in) + ", " +
                      std::to_string(out) + ")",
                  "batch");
    const cLuaPool* pool = lua->getLua()->getPool();
    ASSERT_NE(pool, nullptr);

    const auto batch = [&](int iBatch) {
        store->setFloat(in, static_cast<float>(iBatch));
        lua->globalCall("process");
        lua->sendNotifications(static_cast<float>(iBatch), true);
    };
    for (int i = 0; i < 2000; ++i) batch(i);  // warm-up: the pool's classes fill
    const int64_t fallbacks = pool->fallbackCount();
    long allocations = 0;
    {
        cFailOnAllocation guard;
        for (int i = 0; i < 10000; ++i) batch(i);
        allocations = guard.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(pool->fallbackCount(), fallbacks);
    EXPECT_EQ(lua->doString("return batches, hookCalls, numbers", ""), (LuaValueList{12000, 12000, 154.5}));
    EXPECT_EQ(store->getFloat(echo), 2.0f * (9999.0f + 0.5f));
}

TEST(LuaPool, BlocksAreReusedByClassAndLargeOnesFallBack) {
    cLuaPool pool(64 * 1024);
    std::vector<void*> blocks;
    for (size_t size : {1u, 16u, 17u, 100u, 129u, 1000u, 4097u}) {
        void* block = cLuaPool::luaAlloc(&pool, nullptr, 0, size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xAB, size);
        blocks.push_back(block);
    }
    EXPECT_EQ(pool.fallbackCount(), 0);
    // Freed, a block serves the next request of its class.
    void* freed = blocks[3];
    cLuaPool::luaAlloc(&pool, freed, 100, 0);
    EXPECT_EQ(cLuaPool::luaAlloc(&pool, nullptr, 0, 110), freed);
    // Growing within the class keeps the block; growing past it moves the bytes.
    EXPECT_EQ(cLuaPool::luaAlloc(&pool, freed, 110, 112), freed);
    auto* moved = static_cast<unsigned char*>(cLuaPool::luaAlloc(&pool, freed, 112, 500));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved[99], 0xAB);
    // Past the largest class, and once the arena is used up, malloc serves (and is counted).
    void* huge = cLuaPool::luaAlloc(&pool, nullptr, 0, cLuaPool::kLargestClass + 1);
    EXPECT_EQ(pool.fallbackCount(), 1);
    cLuaPool::luaAlloc(&pool, huge, cLuaPool::kLargestClass + 1, 0);
    void* spill = cLuaPool::luaAlloc(&pool, nullptr, 0, 60000);
    EXPECT_EQ(pool.fallbackCount(), 2);
    cLuaPool::luaAlloc(&pool, spill, 60000, 0);
}

} // namespace
