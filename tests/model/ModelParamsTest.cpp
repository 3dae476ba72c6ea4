// Float parameters with their ".meta" spec, the parameter cache, arrays, rings and id sets.
#include "Model.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh store and one queued handle whose owner ignores every notice, so what
// changes at a flush is the work of the parameters' own listeners. A parameter keeps copies of its
// value and of its spec; the tests write to the store, check that the copies are still old, flush
// the handle and look again. The set, ring and array helpers are checked through the objects they
// leave behind, found by name, and through id lists read back from string objects.
struct cNull : Model::iObserver {
    void objectChanged(int32_t, int32_t) override {}
};

// The order of the members matters: the handle is made from the store and the owner, and is
// destroyed before both.
struct ModelParams : ::testing::Test {
    Model::pStore fStore = ModelStore_createInstance(1000);
    cNull fOwner;
    Model::ObserverHandle fHandle = fStore->connectObserver(fOwner, false);

    // An unknown name gives id -1, which reads as "", so a missing object and an empty one look
    // alike here.
    std::string text(const char* iName) {
        std::string out;
        return fStore->getString(fStore->nameToId(iName), out);
    }
    // Id lists are stored as raw 32-bit integers inside a string object, four bytes for each id.
    std::vector<int32_t> ids(const char* iName) { return Model::readIntArray(fStore, fStore->nameToId(iName)); }
};

} // namespace

TEST_F(ModelParams, InitCreatesOrKeepsTheSpec) {
    const std::string spec = Model::metaSpec(0.7f, Model::kScale_Linear, 0.0f, 10.0f, 0.5f, "%.1f");
    Model::cFloatParam fresh;
    // With id -1 the name decides: the object and its ".meta" are made, and the value starts at
    // the default in the spec, 0.7.
    fresh.init(fStore, "Drive", -1, fHandle, spec, true);
    EXPECT_NE(fStore->nameToId("Drive"), -1);
    EXPECT_FLOAT_EQ(fresh.get(), 0.7f);
    EXPECT_EQ(text("Drive.meta"), spec);
    EXPECT_EQ(fresh.fMeta.fScaleData.fMax, 10.0f);

    const int32_t id = fStore->createObject("Tone", Model::kTypeFloat);
    fStore->setFloat(id, 0.2f);
    const int32_t meta = fStore->createObject("Tone.meta", Model::kTypeString);
    fStore->setString(meta, "{ 0.9, 1, 20, 20000 }", -1);
    Model::cFloatParam existing;
    // With an id the name may be null. The spec in the store differs from the one passed in, which
    // shows that the stored one wins: its second field makes the scale logarithmic.
    existing.init(fStore, nullptr, id, fHandle, spec, true);
    EXPECT_EQ(text("Tone.meta"), "{ 0.9, 1, 20, 20000 }");
    EXPECT_EQ(existing.fMeta.fScaleData.fScaleType, Model::kScale_Log);
    EXPECT_FLOAT_EQ(existing.get(), 0.2f);  // an existing object keeps its value

    // The store has room for 1000 objects, but no object has the id 999 yet. An id is looked up,
    // never created.
    EXPECT_THROW(existing.init(fStore, nullptr, 999, fHandle, spec, true), std::runtime_error);
}

TEST_F(ModelParams, NoticesRefreshValueAndSpecAtTheFlush) {
    Model::cFloatParam param;
    param.init(fStore, "Mix", -1, fHandle, Model::metaSpec(0.5f, Model::kScale_Linear, 0, 1, 0.5f, nullptr), true);
    const int32_t id = param.getId();
    EXPECT_EQ(param.get(), 0.5f);
    fStore->setFloat(id, 0.8f);  // another thread's write: cached until the flush
    EXPECT_EQ(param.get(), 0.5f);
    // Set by hand, as if the display text had just been built, so that the flush can be seen to
    // clear it.
    param.fDisplayValid = true;
    fStore->flushNotificationQueue(fHandle);
    EXPECT_FALSE(param.fDisplayValid);
    EXPECT_FLOAT_EQ(param.get(), 0.8f);

    // Assigning through the parameter updates its own copy at once, without a flush.
    param = 0.25f;
    EXPECT_EQ(param.get(), 0.25f);

    // Only the range and the format change; the value stays 0.25. Scaled linearly to 0..100 it is
    // 25, and "%%" prints the percent sign.
    fStore->setString(fStore->nameToId("Mix.meta"), "{ 0.5, 0, 0, 100, 0.5, \"@format,%.0f%%\" }", -1);
    param.fDisplayValid = true;
    EXPECT_EQ(param.fMeta.fScaleData.fMax, 1.0f);
    fStore->flushNotificationQueue(fHandle);
    EXPECT_EQ(param.fMeta.fScaleData.fMax, 100.0f);
    EXPECT_FALSE(param.fDisplayValid);
    char shown[32];
    param.fMeta.scaleAndFormatValue(shown, sizeof shown, param.get());
    EXPECT_STREQ(shown, "25%");

    // A spec is read cut to its first 511 bytes: a format row that starts before the cut and
    // ends after it keeps what lies before the cut.
    const std::string head = "{ 0.5, 0, 0, 7, 0.5, \"@def,";
    // The 15 bytes kept free are the newline and "@format," (9) plus "%.1f u" (6). The head has 27
    // bytes, so 469 fill bytes put the cut right after the "u", and "nits" with the closing quote
    // and brace is lost.
    const std::string spec = head + std::string(511 - head.size() - 15, 'x') + "\n@format,%.1f units\" }";
    ASSERT_EQ(spec.find("%.1f u") + 6, 511u);
    fStore->setString(fStore->nameToId("Mix.meta"), spec.c_str(), -1);
    fStore->flushNotificationQueue(fHandle);
    EXPECT_EQ(param.fMeta.fScaleData.fMax, 7.0f);
    EXPECT_EQ(*param.fMeta.fFormat, "%.1f u");
}

TEST_F(ModelParams, CacheMakesEachParameterOnce) {
    auto cache = ModelCache_createInstance(fStore, fHandle, true);
    const int32_t id = fStore->createObject("Width", Model::kTypeFloat);
    // Set before the first get, so the parameter must take this value from the store and not the
    // default of the new spec.
    fStore->setFloat(id, 0.125f);
    Model::cFloatParam* param = cache->get(id);
    EXPECT_EQ(cache->get(id), param);
    EXPECT_EQ(cache->get("Width"), param);
    EXPECT_EQ(param->get(), 0.125f);
    // The first get also made the missing ".meta". Its range is 0 to 1, so 0.125 is shown
    // unscaled, with the six decimals of "%f".
    EXPECT_EQ(text("Width.meta"), "{ 0.000000, 24, 0.000000, 1.000000, 0.500000, \"@format,%f\" }");
    char shown[32];
    param->fMeta.scaleAndFormatValue(shown, sizeof shown, param->get());
    EXPECT_STREQ(shown, "0.125000");

    const int32_t count = fStore->getObjectCount();
    for (const char* name : {"Nobody", ""}) {
        // Caught by hand because the message counts too: it must end with the name asked for, even
        // an empty one.
        try {
            cache->get(name);
            FAIL() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("No such model param: ") + name);
        }
    }
    EXPECT_THROW(cache->get(-1), std::runtime_error);
    // Ids run from 0, so the object count is the first id past the end.
    EXPECT_THROW(cache->get(count), std::runtime_error);
    EXPECT_EQ(fStore->getObjectCount(), count);  // nothing was made
}

TEST_F(ModelParams, DestroyedParameterIsNeverCalled) {
    cNull owner;
    // Declared outside the block, so the handle outlives the parameter on it and the later sets
    // still find a live handle.
    auto direct = fStore->connectObserver(owner, true);
    {
        auto queued = std::make_unique<Model::cFloatParam>();
        auto onDirect = std::make_unique<Model::cFloatParam>();
        queued->init(fStore, "Gone", -1, fHandle, "{ 0.5 }", true);
        onDirect->init(fStore, "Gone", -1, direct, "{ 0.5 }", true);
        fStore->setFloat(queued->getId(), 0.9f);  // pending for the queued one
    }
    const int32_t id = fStore->nameToId("Gone");
    fStore->setFloat(id, 0.1f);
    fStore->setString(fStore->nameToId("Gone.meta"), "{ 0.2 }", -1);
    // Zero covers both cases: the notice that was pending when the queued parameter died, and the
    // two sets made after that.
    EXPECT_EQ(fStore->flushNotificationQueue(fHandle), 0);
}

TEST_F(ModelParams, ArraysAndSets) {
    const int32_t a = fStore->createObject("a", Model::kTypeFloat);
    const int32_t b = fStore->createObject("b", Model::kTypeFloat);
    const int32_t c = fStore->createObject("c", Model::kTypeFloat);
    Model::appendSetParam(fStore, "Host", "a");
    Model::appendSetParam(fStore, "Host", "a");
    EXPECT_EQ(ids("Set_Host"), (std::vector<int32_t>{a}));
    Model::appendSetParam(fStore, "Host", "b");
    Model::appendSetParam(fStore, "Host", "c");
    // Three ids of four bytes, with no zero byte at the end.
    EXPECT_EQ(fStore->getStringSize(fStore->nameToId("Set_Host")), 12);
    EXPECT_EQ(ids("Set_Host"), (std::vector<int32_t>{a, b, c}));
    EXPECT_THROW(Model::appendSetParam(fStore, "Empty", "missing"), std::runtime_error);
    // The set is made before the member is looked up, so it remains after the throw. Its one byte
    // is the end of an empty string, too short for an id.
    EXPECT_EQ(fStore->getStringSize(fStore->nameToId("Set_Empty")), 1);  // made, never appended to
    EXPECT_TRUE(ids("Set_Empty").empty());

    struct cCount : Model::iObserver {
        int fCalls = 0;
        void objectChanged(int32_t, int32_t) override { ++fCalls; }
    } counter;
    const int32_t arr = fStore->createObject("Arr", Model::kTypeString);
    auto direct = fStore->connectObserver(counter, true);
    fStore->addListener(direct, arr, 0, nullptr, true);
    Model::AppendArray<int32_t>(fStore, arr, {}, false);
    EXPECT_EQ(counter.fCalls, 0);
    // With the last argument true, values already present are skipped, also repeats within the
    // list itself: {5, 5, 6} adds 5 and 6.
    Model::AppendArray<int32_t>(fStore, arr, {5, 5, 6}, true);
    EXPECT_EQ(Model::readIntArray(fStore, arr), (std::vector<int32_t>{5, 6}));
    Model::AppendArray<int32_t>(fStore, arr, {5, -7}, false);
    EXPECT_EQ(Model::readIntArray(fStore, arr), (std::vector<int32_t>{5, 6, 5, -7}));
    Model::AppendArray<int32_t>(fStore, arr, {6}, true);  // nothing new: no notice
    // One notice for each append that changed the array, however many values it added.
    EXPECT_EQ(counter.fCalls, 2);

    Model::initMetaParams(fStore, false, "X", "a", false, Model::kNoDefault);
    EXPECT_EQ(fStore->nameToId("a.Default"), -1);
    Model::initMetaParams(fStore, true, "X", "a", true, 0.25f);
    // The second call finds "a.Default" and leaves it at 0.25; the sets still hold the id once.
    Model::initMetaParams(fStore, true, "X", "a", true, 0.5f);
    EXPECT_EQ(fStore->getFloat(fStore->nameToId("a.Default")), 0.25f);
    EXPECT_EQ(ids("Set_X"), (std::vector<int32_t>{a}));
    EXPECT_EQ(ids("Set_State"), (std::vector<int32_t>{a}));
}

TEST_F(ModelParams, RingsAndArrays) {
    Model::cCircularQueue ring;
    // Ring elements are numbered from 1, those of the array below from 0. The start value 0.5 goes
    // to the elements only; "n" itself stays 0.
    ring.init(fStore, "n", 3, 0.5f, true);
    const struct {
        const char* name;
        float value;
    } kRing[] = {{"n", 0.0f},   {"n.AudioToGui", 1.0f}, {"n.SizeMax", 3.0f}, {"n.Size", 3.0f},
                 {"n_1", 0.5f}, {"n_2", 0.5f},          {"n_3", 0.5f}};
    for (const auto& o : kRing) {
        ASSERT_NE(fStore->nameToId(o.name), -1) << o.name;
        EXPECT_EQ(fStore->getFloat(fStore->nameToId(o.name)), o.value) << o.name;
    }
    // Six ids of four bytes: the two sizes, the base object and three elements.
    EXPECT_EQ(fStore->getStringSize(fStore->nameToId("nConf")), 24);
    EXPECT_EQ(ids("nConf"), (std::vector<int32_t>{fStore->nameToId("n.SizeMax"), fStore->nameToId("n.Size"),
                                                  fStore->nameToId("n"), fStore->nameToId("n_1"),
                                                  fStore->nameToId("n_2"), fStore->nameToId("n_3")}));

    Model::cArray array;
    // Two passes, so the id lists below also show that a second init enters no id twice.
    for (int pass = 0; pass < 2; ++pass) {
        array.init(fStore, "Trig_", "Env", 2, false, 0.75f, true, true);
        fStore->setFloat(fStore->nameToId("Trig_Env_1"), 0.1f);  // kept by the second init
    }
    EXPECT_TRUE(array.fInitialised);
    const int32_t base = fStore->nameToId("Trig_Env");
    const int32_t e0 = fStore->nameToId("Trig_Env_0");
    const int32_t e1 = fStore->nameToId("Trig_Env_1");
    EXPECT_EQ(fStore->getFloat(fStore->nameToId("Trig_Env.Size")), 0.0f);
    EXPECT_EQ(fStore->getFloat(e0), 0.75f);
    EXPECT_EQ(fStore->getFloat(e1), 0.1f);
    EXPECT_EQ(fStore->nameToId("Trig_Env.AudioToGui"), -1);
    EXPECT_EQ(ids("Set_State"), (std::vector<int32_t>{base, e0, e1}));
    EXPECT_EQ(ids("Set_Trig"), (std::vector<int32_t>{base, e0, e1}));
    // The first slot, which holds the id of "n.SizeMax" for the ring, is -1 here, and the base
    // object is not listed.
    EXPECT_EQ(ids("Trig_EnvConf"), (std::vector<int32_t>{-1, fStore->nameToId("Trig_Env.Size"), e0, e1}));
    EXPECT_EQ(array.fIds, (std::vector<int32_t>{e0, e1}));

    const int32_t count = fStore->getObjectCount();
    // A new start value does not touch existing elements: "n_2" stays 0.5, not 0.9.
    ring.init(fStore, "n", 3, 0.9f, true);
    EXPECT_EQ(fStore->getObjectCount(), count);
    EXPECT_EQ(fStore->getFloat(fStore->nameToId("n_2")), 0.5f);
}
