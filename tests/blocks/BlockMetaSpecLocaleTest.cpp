// The blocks whose parameters get meta specs the engine writes itself: made in a host that
// has set a decimal-comma locale, each leaves the model it leaves under the C locale (a meta spec
// written "{ 0,500000, 11, ..." is read back as default 0 and range 0 to 1).
#include "BlockTestFixture.h"
#include "ScopedLocale.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

using namespace BlockTest;

namespace {

// Every object of the block's in the rig's store once it is made: its float, or its text.
std::map<std::string, std::string> modelAfterMaking(const char* iClass) {
    cBlockRig rig;
    rig.create(iClass, "");
    std::map<std::string, std::string> model;
    const Model::pStore& store = rig.fStore;
    for (int32_t id = 0; id < store->getObjectCount(); ++id) {
        if (!std::string_view(store->getName(id)).starts_with("Blk_")) continue;  // the rig's own objects
        std::string value;
        if (store->getType(id) == Model::kTypeFloat) {
            char text[32];
            value.assign(text, std::to_chars(text, text + sizeof text, store->getFloat(id)).ptr);
        } else {
            store->getString(id, value);
        }
        model[store->getName(id)] = value;
    }
    return model;
}

TEST(BlockMetaSpecLocale, BlocksMakeTheSameModelUnderADecimalCommaLocale) {
    MarzelTest::cTraceCapture quiet(false);
    for (const char* name : {"cResoX", "cStereoWidth", "cBitColor", "cWobbler", "cFlutter", "cGranularSampler",
                             "cNoiseFX", "cBasicSampler"}) {
        SCOPED_TRACE(name);
        const auto inC = modelAfterMaking(name);
        ASSERT_TRUE(std::any_of(inC.begin(), inC.end(), [](const auto& iObject) {
            return iObject.first.ends_with(".meta") && iObject.second.starts_with("{ ");
        })) << "no meta spec written by the engine";
        MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
        ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
        EXPECT_EQ(modelAfterMaking(name), inC);
    }
}

} // namespace
