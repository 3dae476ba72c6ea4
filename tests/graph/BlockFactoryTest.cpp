// The block factory (class names, the creation trace, unknown names) and the parameter
// binding functions (names, defaults, ".Default", ".AudioToGui" and the set listings).
#include "BlockContainer.h"
#include "BlockFactory.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Both listing flags default to true, so a call that gives only a class and a store asks for
// listing in the state set and in the parameter set; the binding cases pass the flags themselves.
Block::cCreateArguments record(const std::string& iClass, const Model::pStore& iStore, const std::string& iPrefix = "",
                               bool iState = true, bool iSet = true) {
    return Block::cCreateArguments{.fPath = "Root/X",
                                   .fClassName = iClass,
                                   .fModel = iStore,
                                   .fModelPrefix = iPrefix,
                                   .fAddToStateSet = iState,
                                   .fAddToParamSet = iSet};
}

// Each attempt gets its own store, so nothing bound by one creation can affect the next. Only
// std::runtime_error is turned into text; another exception type leaves the function and fails the
// calling test.
std::string errorOf(const Block::iBlockFactory& iFactory, const std::string& iClass) {
    try {
        iFactory.createBlock(record(iClass, ModelStore_createInstance(64)));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // A creation that succeeds returns this marker, so a test that expects a message fails on the
    // comparison instead of passing unnoticed.
    return "(no error)";
}

TEST(BlockFactory, CreatesByClassNameAndTracesTheName) {
    const Block::pBlockFactory factory = Block::createBlockFactory();
    const Model::pStore store = ModelStore_createInstance(64);
    MarzelTest::cTraceCapture trace;
    for (const char* name : {"cContainer", "cSelector", "cMonoToStereo", "cMerge"}) {
        SCOPED_TRACE(name);
        const Block::pBlock block = factory->createBlock(record(name, store));
        // Fatal on a null block, since the next check dereferences it.
        ASSERT_TRUE(block);
        EXPECT_EQ(block->getClassName(), name);
        EXPECT_TRUE(trace.saw(std::string("Creating block: ") + name));
    }
    // Checked after the loop, so the capture must still hold what was traced in the second pass,
    // when the cSelector block was made.
    EXPECT_TRUE(trace.saw("Block::pBlock Block::createSelectorBlock(const Block::cCreateArguments &)"));

    // Every registered name belongs to the fixed vocabulary.
    const auto& vocabulary = Block::getBlockClassVocabulary();
    // Fatal on a wrong size, because the fixed positions below index the vector unchecked. Those
    // positions also pin the order: a name inserted before position 25 shifts both, even if the
    // size here is updated.
    ASSERT_EQ(vocabulary.size(), 51u);
    EXPECT_EQ(vocabulary[25], "cSelector");
    EXPECT_EQ(vocabulary[27], "cMerge");
    for (const std::string& name : Block::cBlockFactory().getBlockClassNames())
        EXPECT_NE(std::find(vocabulary.begin(), vocabulary.end(), name), vocabulary.end()) << name;
    // And every name of the vocabulary makes a block here, but the one the engine adds.
    std::vector<std::string> expected;
    // With 51 names in the vocabulary and one left out, 50 remain. Both lists are sorted first, so
    // the order of registration doesn't matter, but a name registered twice still makes the
    // vectors differ.
    for (const std::string& name : vocabulary)
        if (name != "cLuaMidiProcessor") expected.push_back(name);
    std::vector<std::string> registered = Block::cBlockFactory().getBlockClassNames();
    std::sort(expected.begin(), expected.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, expected);
}

TEST(BlockFactory, UnknownAndUnregisteredNamesRaise) {
    // This one factory is changed as the test goes on, so the checks of its original registrations
    // have to come before the registerBlockClass calls.
    Block::cBlockFactory factory;
    EXPECT_EQ(errorOf(factory, "cNoSuchThing"), "Unknown block class: cNoSuchThing");
    EXPECT_EQ(errorOf(factory, ""), "Unknown block class: ");
    // A vocabulary name that this factory does not register: the one the engine adds.
    EXPECT_EQ(errorOf(factory, "cLuaMidiProcessor"), "Unknown block class: cLuaMidiProcessor");
    // A null function unregisters a class.
    factory.registerBlockClass("cMQSampler", nullptr);
    // Once its function is null, a class gives the same message as a name that was never known.
    EXPECT_EQ(errorOf(factory, "cMQSampler"), "Unknown block class: cMQSampler");
    // A second registration replaces the first.
    factory.registerBlockClass("cMerge", &Block::createContainerBlock);
    // The class name asked for is still cMerge; a construct interface that isn't null is taken as
    // the sign that the container function ran in its place.
    EXPECT_NE(factory.createBlock(record("cMerge", ModelStore_createInstance(64)))->getConstructInterface(), nullptr);
}

// What the model holds after one binding.
struct cBound {
    float fValue;
    bool fHasDefault;
    // Stays 0.0 when there is no ".Default" object, so it means something only when fHasDefault is
    // true.
    float fDefault;
    // The number of times the id occurs in the set, not a flag, so a parameter listed twice shows
    // as 2.
    int fInSet;
    int fInState;
    // True only if the companion object exists and holds exactly 1.0.
    bool fAudioToGui;
};

// The parameter named iName must already exist, because its id goes to getFloat unchecked, while
// the ids of the two companions are compared with -1 first.
cBound inspect(const Model::pStore& iStore, const std::string& iName, const std::string& iSet) {
    const auto countIn = [&](const std::string& iSetName, int32_t iId) {
        const int32_t set = iStore->nameToId(("Set_" + iSetName).c_str());
        // nameToId gives -1 for an unknown name, so a set that no binding has created counts as
        // zero listings instead of being read.
        if (set == -1) return 0;
        const auto ids = Model::readIntArray(iStore, set);
        return static_cast<int>(std::count(ids.begin(), ids.end(), iId));
    };
    const int32_t id = iStore->nameToId(iName.c_str());
    const int32_t def = iStore->nameToId((iName + ".Default").c_str());
    const int32_t gui = iStore->nameToId((iName + ".AudioToGui").c_str());
    return {iStore->getFloat(id), def != -1, def == -1 ? 0.0f : iStore->getFloat(def), countIn(iSet, id),
            countIn("State", id), gui != -1 && iStore->getFloat(gui) == 1.0f};
}

TEST(BlockFactory, BindingFunctionsNameCreateAndList) {
    const struct {
        const char* what;
        std::string prefix;
        // The state flag works only together with the set flag: state alone leaves both counts at
        // 0, while set alone lists the parameter in its own set.
        bool state, set;
        float value;  // the default given
        int times;    // bindings made in a row (the second with default + 1)
        // With kNoDefaultObject the given value still lands in the parameter and only the
        // ".Default" object is left out; the 0.0 for fDefault is then what inspect fills in.
        cBound expected;
    } kCases[] = {
        {"both flags", "W_", true, true, 0.5f, 1, {0.5f, true, 0.5f, 1, 1, false}},
        {"made twice", "W_", true, true, 0.5f, 2, {0.25f, true, 0.5f, 1, 1, false}},
        {"state flag alone", "W_", true, false, 0.5f, 1, {0.5f, true, 0.5f, 0, 0, false}},
        {"set flag alone", "W_", false, true, 0.5f, 1, {0.5f, true, 0.5f, 1, 0, false}},
        {"no default object", "W_", true, true, Block::kNoDefaultObject, 1,
         {Block::kNoDefaultObject, false, 0.0f, 1, 1, false}},
        {"empty prefix", "", false, true, 0.5f, 1, {0.5f, true, 0.5f, 1, 0, false}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Model::pStore store = ModelStore_createInstance(64);
        // In the "made twice" case the first pass binds with 0.5 and then stores 0.25, and the
        // second binds with 1.5. The value must stay 0.25, the ".Default" 0.5 and both counts 1.
        for (int i = 0; i < c.times; ++i) {
            // A new wrapper in each pass means that the 0.25 found after the second binding can
            // only have come from the store.
            Model::cFloatWrap wrap;
            const Block::cCreateArguments args = record("cTest", store, c.prefix, c.state, c.set);
            const int32_t id = Block::initWrapParamAndState(wrap, args, "P", c.value + static_cast<float>(i));
            EXPECT_EQ(id, store->nameToId((c.prefix + "P").c_str()));
            if (i == 0 && c.times > 1) wrap = 0.25f;  // a value the second binding must keep
        }
        // The set is named after the prefix without its last character: "W_" gives "W", which
        // inspect looks up as "Set_W". An empty prefix leads to a set called just "Set_".
        const std::string setName = c.prefix.empty() ? "" : c.prefix.substr(0, c.prefix.size() - 1);
        const cBound bound = inspect(store, c.prefix + "P", setName);
        EXPECT_EQ(bound.fValue, c.expected.fValue);
        EXPECT_EQ(bound.fHasDefault, c.expected.fHasDefault);
        if (c.expected.fHasDefault) {
            EXPECT_EQ(bound.fDefault, c.expected.fDefault);
        }
        EXPECT_EQ(bound.fInSet, c.expected.fInSet);
        EXPECT_EQ(bound.fInState, c.expected.fInState);
        if (c.prefix.empty()) {
            EXPECT_NE(store->nameToId("Set_"), -1);
        }
    }

    // initWrapParam: the ".AudioToGui" companion, no ".Default", no listing.
    const Model::pStore store = ModelStore_createInstance(64);
    Model::cFloatWrap wrap;
    // Both flags in this record are true by default, so the missing sets checked below show that
    // initWrapParam doesn't act on them.
    Block::initWrapParam(wrap, record("cTest", store, "W_"), "Q", 0.75f, true);
    const cBound bound = inspect(store, "W_Q", "W");
    EXPECT_EQ(bound.fValue, 0.75f);
    EXPECT_TRUE(bound.fAudioToGui);
    EXPECT_FALSE(bound.fHasDefault);
    EXPECT_EQ(store->nameToId("Set_W"), -1);
    EXPECT_EQ(store->nameToId("Set_State"), -1);
    EXPECT_EQ(static_cast<float>(wrap), 0.75f);

    // initParamAndState: the meta spec's default, its ".meta", the listing and no ".Default".
    Model::cFloatParam param;
    // Uses the same store as the block above and creates both "Set_W" and "Set_State", so it has
    // to stay after the checks that these don't exist.
    Block::initParamAndState(param, record("cTest", store, "W_"), "M",
                             Model::metaSpec(0.3f, Model::kScale_Linear, 0.0f, 1.0f, 0.5f, nullptr));
    const cBound meta = inspect(store, "W_M", "W");
    EXPECT_FLOAT_EQ(meta.fValue, 0.3f);
    EXPECT_NE(store->nameToId("W_M.meta"), -1);
    EXPECT_FALSE(meta.fHasDefault);
    EXPECT_EQ(meta.fInSet, 1);
    EXPECT_EQ(meta.fInState, 1);
}

} // namespace
