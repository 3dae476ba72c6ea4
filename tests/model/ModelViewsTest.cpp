// Model helpers (derived names, text of a value) and the float and string views.
#include "Model.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Runs the model store through its naming helpers and through views that keep a copy of one
// parameter. A test that needs a store creates its own, so ids and pending notices do not carry
// over. A view is bound with init to a store, an id and optionally a handle from connectObserver;
// on a queued handle, a change made elsewhere reaches it only once flushNotificationQueue runs.
// The observer below ignores its callback, since it is there only to own handles.
struct cNull : Model::iObserver {
    void objectChanged(int32_t, int32_t) override {}
};


} // namespace

TEST(ModelHelpers, GetOrCreateKeepsValuesAndAudioToGuiFlag) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = Model::getOrCreate(store, "Level", 0.3f, false);
    EXPECT_FLOAT_EQ(store->getFloat(id), 0.3f);
    // The default counts only at creation: this call finds Level and returns its id, and the 0.7
    // is dropped, leaving 0.3.
    EXPECT_EQ(Model::getOrCreate(store, "Level", 0.7f, false), id);
    EXPECT_FLOAT_EQ(store->getFloat(id), 0.3f);
    EXPECT_EQ(store->nameToId("Level.AudioToGui"), -1);

    Model::getOrCreate(store, "Level", 0.7f, true);
    const int32_t flag = store->nameToId("Level.AudioToGui");
    ASSERT_NE(flag, -1);
    EXPECT_EQ(store->getFloat(flag), 1.0f);
    // Setting the flag to 0 first lets the next call show that an existing flag is left alone;
    // were it written again, it would read 1.
    store->setFloat(flag, 0.0f);
    Model::getOrCreate(store, "Level", 0.7f, true);
    EXPECT_EQ(store->getFloat(flag), 0.0f);

    EXPECT_EQ(Model::nameToIdThrowOnFail(store, "Level"), id);
    try {
        Model::nameToIdThrowOnFail(store, "Missing");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such model param: Missing");
    }
}

TEST(ModelHelpers, DataAsText) {
    auto store = ModelStore_createInstance(100);
    const int32_t f = store->createObject("f", Model::kTypeFloat);
    const int32_t s = store->createObject("s", Model::kTypeString);
    store->setString(s, "abcdef", -1);
    // A max of -1 means no limit; otherwise the text is cut, not rounded, to that many characters,
    // so 1234.5 with 3 gives 123 and a max of 0 gives nothing. The value column matters only to
    // the float rows.
    const struct {
        int32_t id;
        float value;
        int32_t max;
        const char* text;
    } kCases[] = {
        {f, 0.5f, -1, "0.5"}, {f, 1e-7f, -1, "1e-07"}, {f, 1234.5f, 3, "123"},
        {s, 0.0f, 3, "abc"},  {s, 0.0f, -1, "abcdef"}, {s, 0.0f, 0, ""},
    };
    for (const auto& c : kCases) {
        if (c.id == f) store->setFloat(f, c.value);
        std::string text = "old";
        EXPECT_EQ(Model::getDataAsText(store, c.id, text, c.max), c.text);
    }
}

TEST(ModelHelpers, MetaObjects) {
    auto store = ModelStore_createInstance(100);
    const int32_t gain = store->createObject("Gain", Model::kTypeFloat);
    const int32_t def = Model::createMeta(store, "Gain", "Default", 0.5f);
    EXPECT_EQ(store->nameToId("Gain.Default"), def);
    EXPECT_EQ(store->getFloat(def), 0.5f);
    EXPECT_EQ(Model::createMeta(store, "Gain", "Default", 0.9f), def);
    EXPECT_EQ(store->getFloat(def), 0.5f);

    const int32_t style = Model::createMetaString(store, "Gain", "HostTextStyle", "dB");
    std::string text;
    EXPECT_EQ(store->getString(style, text), "dB");
    EXPECT_EQ(Model::createMetaString(store, "Gain", "HostTextStyle", "other"), style);
    EXPECT_EQ(store->getString(style, text), "dB");

    // With false the call only looks the name up and gives -1 when it is absent; with true it
    // creates the object.
    EXPECT_EQ(Model::getModelMetaId(store, gain, "Type", false, Model::kTypeString), -1);
    const int32_t type = Model::getModelMetaId(store, gain, "Type", true, Model::kTypeString);
    EXPECT_EQ(store->nameToId("Gain.Type"), type);
    EXPECT_EQ(store->getType(type), Model::kTypeString);
    // The size includes the terminator, so a new, empty string counts 1.
    EXPECT_EQ(store->getStringSize(type), 1);
    EXPECT_EQ(Model::getModelMetaId(store, -1, "Type", true, Model::kTypeString), -1);
}

TEST(ModelViews, CachedFloatViewOnQueuedHandle) {
    auto store = ModelStore_createInstance(100);
    cNull owner;
    auto handle = store->connectObserver(owner, false);
    const int32_t id = Model::getOrCreate(store, "Cutoff", 0.25f, false);
    Model::cFloatWrap view;
    view.init(store, id, handle);
    // Read before the outside write, so the cache surely holds 0.25 when the store moves on to
    // 0.5.
    EXPECT_EQ(float(view), 0.25f);
    store->setFloat(id, 0.5f);  // another writer: the view keeps its cache until the flush
    EXPECT_EQ(float(view), 0.25f);
    store->flushNotificationQueue(handle);
    EXPECT_EQ(float(view), 0.5f);

    // A write through the view with a valid cache returns the written value at once.
    view = 0.75f;
    EXPECT_EQ(float(view), 0.75f);
    store->flushNotificationQueue(handle);
    EXPECT_EQ(float(view), 0.75f);

    // Without a handle the view reads the store every time; re-binding drops the cache.
    view.init(store, id, Model::ObserverHandle());
    store->setFloat(id, 0.125f);
    EXPECT_EQ(float(view), 0.125f);
    store->setFloat(id, 0.0625f);
    EXPECT_EQ(float(view), 0.0625f);
    // The earlier listener was withdrawn by the re-binding.
    EXPECT_EQ(store->flushNotificationQueue(handle), 0);
}

TEST(ModelViews, DestroyedViewIsNeverCalled) {
    auto store = ModelStore_createInstance(100);
    cNull owner;
    auto queued = store->connectObserver(owner, false);
    auto direct = store->connectObserver(owner, true);
    const int32_t id = Model::getOrCreate(store, "Mix", 0.0f, false);
    {
        // Heap allocation lets the views die at the closing brace while the store and both handles
        // live on, and gives the sanitizer freed memory to detect.
        auto a = std::make_unique<Model::cFloatWrap>();
        auto b = std::make_unique<Model::cFloatWrap>();
        a->init(store, id, queued);
        b->init(store, id, direct);
        store->setFloat(id, 0.5f);  // a's notice is pending when it dies
    }
    store->setFloat(id, 0.6f);  // b was direct: a dead view would be called here (ASan)
    // Zero shows that the notice queued for a was removed along with it.
    EXPECT_EQ(store->flushNotificationQueue(queued), 0);
}

TEST(ModelViews, UnboundViewsAreInert) {
    Model::cFloatWrap number;
    // With no store bound, writes are dropped and reads give 0 or an empty string instead of
    // failing.
    number = 0.5f;
    EXPECT_EQ(float(number), 0.0f);
    Model::cStringWrap text;
    text = "x";
    EXPECT_STREQ(text.c_str(), "");
    Model::cFloatParam param;
    param = 0.5f;
    EXPECT_EQ(param.get(), 0.0f);
}

TEST(ModelViews, StringView) {
    auto store = ModelStore_createInstance(100);
    const int32_t id = store->createObject("Name", Model::kTypeString);
    Model::cStringWrap view;
    view.init(store, id);
    view = "hello";
    EXPECT_STREQ(view.c_str(), "hello");
    // Five characters plus the terminator.
    EXPECT_EQ(store->getStringSize(id), 6);
}
