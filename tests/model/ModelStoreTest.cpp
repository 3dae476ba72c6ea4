// Objects, values, the registry of stores, bad ids and the MIDI scratch pad.
#include "Model.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These tests use the store's calls directly and judge them by what can be read back. Where
// notices matter, a counting observer sits on a direct handle, so its count is already right when
// the set returns. Stores of one process know each other, so the tests with several stores compare
// with the numbers found at their start instead of fixed ones. Calls that must fail are followed
// by a check that the object count, and where it applies the queue, did not move.
struct cCounter : Model::iObserver {
    int fCalls = 0;
    void objectChanged(int32_t, int32_t) override { ++fCalls; }
};

// Gives the text as a return value, so it can be used inside an expectation. A bad id or a float
// object reads as "".
std::string readString(const Model::pStore& iStore, int32_t iId) {
    std::string text;
    return iStore->getString(iId, text);
}

} // namespace

TEST(ModelStore, RegistryNumbersStoresAndCountsThem) {
    auto first = ModelStore_createInstance(100);
    // The count includes the store just made, so it is at least 1.
    const int base = first->getStoreCount();  // stores of earlier tests in this process, if any
    const float firstId = first->getFloat(0);
    EXPECT_STREQ(first->getName(0), "InstanceId");
    EXPECT_STREQ(first->getName(1), "InstanceCount");
    EXPECT_EQ(first->getFloat(1), float(base));
    {
        auto second = ModelStore_createInstance(100);
        EXPECT_EQ(second->getFloat(0), firstId + 1.0f);
        // Making a store updates "InstanceCount" in the stores that already exist, not only in the
        // new one; the end of the block takes it back.
        EXPECT_EQ(first->getFloat(1), float(base + 1));
        EXPECT_EQ(second->getFloat(1), float(base + 1));
        EXPECT_EQ(first->getStoreCount(), base + 1);
    }
    EXPECT_EQ(first->getFloat(1), float(base));
    auto third = ModelStore_createInstance(100);
    // The second store is gone, but it used up firstId + 1, so the third gets firstId + 2.
    EXPECT_EQ(third->getFloat(0), firstId + 2.0f);  // numbers are never reused
}

TEST(ModelStore, AllStoresCollectAndSetByName) {
    auto a = ModelStore_createInstance(100);
    auto b = ModelStore_createInstance(100);
    const int32_t gain = a->createObject("Gain", Model::kTypeFloat);
    a->setFloat(gain, 0.25f);
    const int32_t text = a->createObject("Text", Model::kTypeString);
    a->setString(text, "hello", -1);

    std::vector<float> floats;
    a->fromAllStoresCollectFloat(gain, floats);
    // Each store adds one entry, also a store without such an object: it gives 0 or "". That keeps
    // positions in the result equal to positions in the registry.
    ASSERT_EQ(floats.size(), size_t(a->getStoreCount()));
    std::vector<std::string> texts;
    a->fromAllStoresCollectString(text, texts);
    // The registry is in construction order; a and b are the last two.
    EXPECT_EQ(floats[floats.size() - 2], 0.25f);
    EXPECT_EQ(floats.back(), 0.0f);
    EXPECT_EQ(texts[texts.size() - 2], "hello");
    EXPECT_EQ(texts.back(), "");

    // Store b has no "Gain" at this point. The set changes a and does not create the object in b.
    a->toAllStoresSetFloat(gain, 0.5f);
    EXPECT_EQ(a->getFloat(gain), 0.5f);
    EXPECT_EQ(b->nameToId("Gain"), -1);
    const int32_t bGain = b->createObject("Gain", Model::kTypeFloat);
    b->toAllStoresSetFloat(bGain, 0.75f);
    EXPECT_EQ(a->getFloat(gain), 0.75f);
    EXPECT_EQ(b->getFloat(bGain), 0.75f);
    const int32_t bText = b->createObject("Text", Model::kTypeString);
    a->toAllStoresSetString(text, "both");
    EXPECT_EQ(readString(b, bText), "both");
    // Four letters and the zero byte that ends them.
    EXPECT_EQ(b->getStringSize(bText), 5);
}

TEST(ModelStore, CreateObjectKindsAndResets) {
    auto store = ModelStore_createInstance(100);
    cCounter counter;
    // A direct handle makes its listeners direct, even the one added below with the flag false, so
    // no flush is needed before reading the counter.
    auto handle = store->connectObserver(counter, true);

    const int32_t count = store->getObjectCount();
    const int32_t x = store->createObject("x", Model::kTypeFloat);
    EXPECT_EQ(store->createObject("x", Model::kTypeFloat), x);
    EXPECT_EQ(store->getObjectCount(), count + 1);
    EXPECT_EQ(store->getFloat(x), 0.0f);
    EXPECT_EQ(store->nameToId("nobody"), -1);

    const int32_t s = store->createObject("s", Model::kTypeString);
    EXPECT_EQ(store->getType(s), Model::kTypeString);
    EXPECT_EQ(readString(store, s), "");
    // An empty string object holds its zero byte, so its size is 1. Size 0 means a float object, a
    // bad id or a string set with length 0.
    EXPECT_EQ(store->getStringSize(s), 1);

    store->setString(s, "abc", -1);
    store->addListener(handle, s, 0, nullptr, false);
    EXPECT_EQ(store->createObject("s", Model::kTypeFloat), s);  // a float request changes nothing
    EXPECT_EQ(readString(store, s), "abc");
    EXPECT_EQ(counter.fCalls, 0);
    // Asking again for an existing string is not a plain lookup: it clears the text. Code that
    // only wants the id must use nameToId.
    EXPECT_EQ(store->createObject("s", Model::kTypeString), s);  // reset to "" with a notice
    EXPECT_EQ(readString(store, s), "");
    EXPECT_EQ(counter.fCalls, 1);

    store->setFloat(x, 0.5f);
    store->createObject("x", Model::kTypeString);  // the float object becomes a string object
    EXPECT_EQ(store->getType(x), Model::kTypeString);
    EXPECT_EQ(store->getStringSize(x), 1);
    // A set decides the kind of the object: setFloat on a string object turns it back into a
    // float.
    store->setFloat(x, 0.25f);
    EXPECT_EQ(store->getType(x), Model::kTypeFloat);
    // Reads of the wrong kind give the defaults.
    EXPECT_EQ(store->getStringSize(x), 0);
    EXPECT_EQ(readString(store, x), "");
    EXPECT_EQ(store->getFloat(s), 0.0f);
}

TEST(ModelStore, StringLengthsAndReads) {
    auto store = ModelStore_createInstance(100);
    const int32_t s = store->createObject("s", Model::kTypeString);
    using namespace std::string_literals;
    // A time signature 3/4 and one event record, as the sequence objects hold them.
    const std::string timeSign = "\3\0\0\0\2\0\0\0\x18\0\0\0\x08\0\0\0"s;
    // The "s" suffix keeps the zeros inside the literal; built from a plain literal, the string
    // would end at the first one.
    const std::string event = "\x01\x01\x01\x01\x90\x3C\x64\0"s;
    // Length -1 measures the text and stores its zero byte too, so "ab" takes 3 bytes. Any other
    // length here is stored as given, and 0 leaves no bytes at all. When read as text, a zero that
    // is the last byte and the only one is dropped ("ab\0" gives "ab"); with another zero before
    // it, the data comes back whole.
    const struct {
        std::string data;
        int32_t length;
        int32_t size;
        std::string text;
    } kCases[] = {
        {"", -1, 1, ""},
        {"ab", -1, 3, "ab"},
        {"ab", 0, 0, ""},
        {"whatever", 0, 0, ""},
        {"abc", 2, 2, "ab"},
        {"ab\0"s, 3, 3, "ab"},
        // binary values come back whole, zeros and all
        {"a\0b"s, 3, 3, "a\0b"s},
        {"a\0b\0"s, 4, 4, "a\0b\0"s},
        {timeSign, 16, 16, timeSign},
        {event + event, 16, 16, event + event},
    };
    // All cases write to the same object, so each also shows that nothing of the longer or shorter
    // value before it remains.
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.data) + " / " + std::to_string(c.length));
        store->setString(s, c.data.data(), c.length);
        EXPECT_EQ(store->getStringSize(s), c.size);
        EXPECT_EQ(readString(store, s), c.text);
    }
    store->setString(s, "ab", -1);
    // Filled with 'x' so that any byte written past the two asked for would show.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(store->getString(s, buffer, 2), 2);
    EXPECT_EQ(std::memcmp(buffer, "abxx", 4), 0);  // no terminator added
    EXPECT_EQ(store->getString(s, buffer, 0), 0);
    // A negative size copies nothing, the same as 0.
    EXPECT_EQ(store->getString(s, buffer, -5), 0);

    // Bytes without a zero byte: the text form stops at the end of the data.
    const int32_t ints[2] = {0x64636261, 0x68676665};  // "abcdefgh" little-endian
    // All 8 bytes are letters, and none is added: the size stays 8, and the reader must rely on it
    // and not search for an end.
    store->setString(s, reinterpret_cast<const char*>(ints), 8);
    EXPECT_EQ(store->getStringSize(s), 8);
    EXPECT_EQ(readString(store, s), "abcdefgh");
}

TEST(ModelStore, OnlyChangesNotify) {
    auto store = ModelStore_createInstance(100);
    cCounter counter;
    auto handle = store->connectObserver(counter, true);
    const int32_t f = store->createObject("f", Model::kTypeFloat);
    const int32_t s = store->createObject("s", Model::kTypeString);
    store->addListener(handle, f, 0, nullptr, true);
    store->addListener(handle, s, 0, nullptr, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // The order counts, as each case starts from the value before it; the object begins at 0. NaN
    // is unequal even to itself, so setting it twice notifies twice. -0.0 and 0.0 compare equal,
    // so the last step is no change.
    const struct {
        float value;
        int calls;
    } kFloatCases[] = {{0.5f, 1}, {0.5f, 0}, {nan, 1}, {nan, 1}, {0.5f, 1}, {-0.0f, 1}, {0.0f, 0}};
    for (const auto& c : kFloatCases) {
        counter.fCalls = 0;
        store->setFloat(f, c.value);
        EXPECT_EQ(counter.fCalls, c.calls) << c.value;
    }
    counter.fCalls = 0;
    store->setString(s, "same", -1);
    store->setString(s, "same", -1);
    store->setString(s, "", -1);  // the shared empty string: already there after the reset
    store->setString(s, "", -1);
    // One notice for "same" and one for going back to ""; the two repeats give none.
    EXPECT_EQ(counter.fCalls, 2);

    // A change of kind is a change, also to a float 0 or back to the string it held before.
    const struct {
        bool isString;
        int calls;
    } kKindCases[] = {{false, 1}, {false, 0}, {true, 1}, {false, 1}, {true, 1}};
    // Starts the table from a string object. The notice of this set is not counted, since the loop
    // clears the counter first.
    store->setString(s, "same", -1);
    for (const auto& c : kKindCases) {
        counter.fCalls = 0;
        if (c.isString)
            store->setString(s, "same", -1);
        else
            store->setFloat(s, 0.0f);
        EXPECT_EQ(counter.fCalls, c.calls);
        EXPECT_EQ(store->getType(s), c.isString ? Model::kTypeString : Model::kTypeFloat);
        // While the object is a float its text reads as "", so the old string does not show
        // through.
        EXPECT_EQ(readString(store, s), c.isString ? "same" : "");
    }
}

TEST(ModelStore, FullStoreRaisesAndKeepsCount) {
    auto store = ModelStore_createInstance(5);  // "InstanceId", "InstanceCount" and three more
    for (const char* name : {"a", "b", "c"}) store->createObject(name, Model::kTypeFloat);
    EXPECT_EQ(store->getObjectCount(), 5);
    EXPECT_THROW(store->createObject("d", Model::kTypeFloat), std::runtime_error);
    // The failed call leaves no trace: neither the count nor the name table has "d".
    EXPECT_EQ(store->getObjectCount(), 5);
    EXPECT_EQ(store->nameToId("d"), -1);
    // Ids follow the order of creation: 0 and 1 are the store's own objects, "a" is 2 and "b" is
    // 3.
    EXPECT_EQ(store->createObject("b", Model::kTypeFloat), 3);  // existing names never fail
}

TEST(ModelStore, BadIdsAreHarmless) {
    auto store = ModelStore_createInstance(10);
    cCounter counter;
    // Queued, so that a notice wrongly caused by a bad id would still be waiting for the flush
    // after the loop.
    auto handle = store->connectObserver(counter, false);
    const int32_t count = store->getObjectCount();
    // The count itself is the nearest bad id above the valid ones, -1 the nearest below; the other
    // two are the ends of the integer range.
    for (const int32_t id : {-1, count, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(id);
        store->setFloat(id, 1.0f);
        store->setString(id, "x", -1);
        store->addListener(handle, id, 0, nullptr, false);
        store->enableListener(handle, id, 0, false, nullptr);
        store->removeListener(handle, id, 0, nullptr);
        store->toAllStoresSetFloat(id, 1.0f);
        store->toAllStoresSetString(id, "x");
        // Starts with one value to show that a bad id leaves the vector as it was and does not
        // clear it.
        std::vector<float> floats{7.0f};
        store->fromAllStoresCollectFloat(id, floats);
        EXPECT_EQ(floats, std::vector<float>{7.0f});
        std::vector<std::string> texts;
        store->fromAllStoresCollectString(id, texts);
        EXPECT_TRUE(texts.empty());
        EXPECT_EQ(store->getFloat(id), 0.0f);
        // Float is also the answer for a bad id, so the type cannot be used to test whether an id
        // exists.
        EXPECT_EQ(store->getType(id), Model::kTypeFloat);
        EXPECT_EQ(store->getStringSize(id), 0);
        char buffer[4];
        EXPECT_EQ(store->getString(id, buffer, 4), 0);
        EXPECT_EQ(readString(store, id), "");
        EXPECT_STREQ(store->getName(id), "");
        EXPECT_FALSE(store->isTraceMonitorActive(id));
    }
    EXPECT_EQ(store->getObjectCount(), count);
    EXPECT_EQ(store->flushNotificationQueue(handle), 0);
    // A null filter means every object.
    store->setTraceMonitor(true, nullptr);  // every object traced, but no bad one
    EXPECT_FALSE(store->isTraceMonitorActive(count));
    EXPECT_TRUE(store->isTraceMonitorActive(0));
}

TEST(ModelStore, TraceMonitorFilter) {
    auto store = ModelStore_createInstance(10);
    const int32_t gain = store->createObject("OutGain", Model::kTypeFloat);
    const int32_t pan = store->createObject("Pan", Model::kTypeFloat);
    EXPECT_FALSE(store->isTraceMonitorActive(gain));
    store->setTraceMonitor(true, nullptr);
    EXPECT_TRUE(store->isTraceMonitorActive(pan));
    // The filter matches part of a name: "Gain" selects "OutGain" but not "Pan".
    const std::vector<std::string> names{"Gain"};
    store->setTraceMonitor(true, &names);
    EXPECT_TRUE(store->isTraceMonitorActive(gain));
    EXPECT_FALSE(store->isTraceMonitorActive(pan));
    {
        // Only changes of objects the filter names are traced, as are the listeners of those.
        MarzelTest::cTraceCapture trace(false);
        store->setFloat(gain, 0.5f);
        store->setFloat(gain, 0.5f);  // no change
        store->setFloat(pan, 0.25f);  // not in the filter
        cCounter counter;
        Model::ObserverHandle handle = store->connectObserver(counter, false);
        store->addListener(handle, gain, 3, nullptr, false);
        store->addListener(handle, pan, 4, nullptr, false);
        store->removeListener(handle, gain, 3, nullptr);
        EXPECT_EQ(trace.count("Model Monitor set:  OutGain = 0.5 (was 0)\r\n"), 1);
        // The handle's printed value differs from run to run, so the text before it and the text
        // after it are looked for separately.
        EXPECT_EQ(trace.count("Model Monitor:  OutGain   addListener() h = "), 1);
        EXPECT_EQ(trace.count("  userId = 3 (value : 0.5) queued\r\n"), 1);
        EXPECT_EQ(trace.count("Model Monitor:  OutGain   removeListener() h = "), 1);
        // This prefix is common to all three lines, so the total rules out a line for "Pan" or for
        // the repeated set.
        EXPECT_EQ(trace.count("Model Monitor"), 3);
    }
    store->setTraceMonitorEnable(false);
    EXPECT_FALSE(store->isTraceMonitorActive(gain));
    store->setTraceMonitorEnable(true);  // the filter stayed
    EXPECT_TRUE(store->isTraceMonitorActive(gain));
    const std::vector<std::string> none;
    // An empty list selects nothing, the opposite of a null one.
    store->setTraceMonitor(true, &none);
    EXPECT_FALSE(store->isTraceMonitorActive(gain));
}

TEST(ModelStore, MidiScratchPadKeepsOrderAndRefusesWhenFull) {
    auto store = ModelStore_createInstance(10);
    auto pad = store->getMidiScratchPad();
    ASSERT_TRUE(pad);
    EXPECT_EQ(store->getMidiScratchPad(), pad);  // one pad per store
    for (int32_t i = 0; i < Model::kMidiScratchPadEvents; ++i) {
        Model::cMidiFileEvent e;
        // The index serves as a time stamp, so the order can be checked when the events are taken
        // out.
        e.fTime = i;
        e.fStatus = 0x90;
        ASSERT_EQ(pad->pushEvent(e), 1);
    }
    // A full pad refuses the new event and returns 0; it does not overwrite the oldest, as the
    // pops from time 0 on show.
    EXPECT_EQ(pad->pushEvent(Model::cMidiFileEvent{}), 0);
    EXPECT_EQ(pad->numEvents(), Model::kMidiScratchPadEvents);
    Model::cMidiFileEvent e;
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(pad->popEvent(e));
        EXPECT_EQ(e.fTime, i);
    }
    // Most events are still in the pad here, so this checks that clear drops unread ones.
    pad->clear();
    EXPECT_EQ(pad->numEvents(), 0);
    EXPECT_FALSE(pad->popEvent(e));
    EXPECT_EQ(store->getAudioScratchPad(), nullptr);
}
