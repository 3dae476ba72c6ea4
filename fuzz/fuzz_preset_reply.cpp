// Any bytes as the reply of a preset request, read into a state map as loadPreset reads it and
// applied with setPlugState to a product's store (floats with a ".Default", a meta default or
// none; strings with a ".Default", a meta default text or none; control and pointer objects;
// an object outside the state). Oracle: no crash; the map is applied exactly when it names
// this product or one of the first row of "StateCompatibleProducts"; a refused map changes
// nothing; an applied one changes only the state's objects (never the product name, nor a
// control or pointer object) and counts once, each object taking the reply's value where it
// is readable (a float that is finite) and its default otherwise.
#include "Model.h"
#include "PlugState.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

[[noreturn]] void failOracle(const char* iWhy, const std::string& iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail.c_str());
    std::abort();
}

struct cObject {
    const char* fName;
    bool fString;
    const char* fDefaultText;  // what the object becomes when the reply has no readable value
    float fDefault;
};

// The state's objects that a reply may set, with their defaults.
const cObject kStateObjects[] = {
    {"Gain", false, nullptr, 0.0f},           // no default: 0
    {"Mix", false, nullptr, 0.25f},           // ".Default"
    {"Width", false, nullptr, 0.75f},         // meta default
    {"Label", true, "from default", 0.0f},    // ".Default"
    {"Note", true, "", 0.0f},                 // none: the empty text
    {"Caption", true, "meta text", 0.0f},     // meta default text
};

Model::pStore makeStore() {
    Model::pStore store = ModelStore_createInstance(64);
    const auto text = [&](const char* iName, const char* iValue) {
        store->setString(store->createObject(iName, Model::kTypeString), iValue, -1);
    };
    const auto number = [&](const char* iName, float iValue) {
        store->setFloat(store->createObject(iName, Model::kTypeFloat), iValue);
    };
    text("StateProductName", "Halverd");
    text("StateCompatibleProducts", "Older,\"Quoted, Name\"\nSecondRow");
    number("SetStateCounter", 0.0f);
    number("Gain", 0.5f);
    number("Mix", 0.5f);
    number("Mix.Default", 0.25f);
    number("Width", 0.5f);
    Model::createMetaString(store, "Width", "meta", "{ 0.75, 0, 0, 1, 0.5 }");
    text("Label", "before");
    text("Label.Default", "from default");
    text("Note", "before");
    text("Caption", "before");
    Model::createMetaString(store, "Caption", "meta", "{ 0, 0, 0, 1, 0.5, \"@def,meta text\" }");
    number("AudioRootPtr", 7.0f);
    number("reboot", 0.0f);
    text("KickSampleSourcePtr", "token");
    number("Outside", 3.0f);
    for (const char* name : {"StateProductName", "Gain", "Mix", "Width", "Label", "Note", "Caption", "AudioRootPtr",
                             "reboot", "KickSampleSourcePtr"})
        Model::appendSetParam(store, "State", name);
    return store;
}

std::string bytesOf(const Model::pStore& iStore, const char* iName) {
    const int32_t id = iStore->nameToId(iName);
    std::string bytes(static_cast<size_t>(std::max(0, iStore->getStringSize(id))), '\0');
    if (!bytes.empty()) iStore->getString(id, bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

bool sameFloat(float iA, float iB) { return std::memcmp(&iA, &iB, sizeof iA) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string reply(reinterpret_cast<const char*>(iData), iSize);
    const PlugWrap::tStateMap state = plugStateFromPresetReply(reply);
    const Model::pStore store = makeStore();
    const auto product = state.find("StateProductName");
    const bool compatible = product != state.end() && (product->second == "Halverd" || product->second == "Older" ||
                                                       product->second == "Quoted, Name");
    bool applied = false;
    try {
        applied = setPlugState(store, state, "Set_State");
    } catch (const std::exception& e) {
        failOracle("setPlugState raised", e.what());
    }
    if (applied != compatible) failOracle(applied ? "applied another product's map" : "refused this product's map",
                                          product == state.end() ? "(none)" : product->second);

    const float counter = store->getFloat(store->nameToId("SetStateCounter"));
    if (counter != (applied ? 1.0f : 0.0f)) failOracle("the restore counter", std::to_string(counter));
    // The objects a map never changes.
    if (bytesOf(store, "StateProductName") != "Halverd") failOracle("the product name changed", "");
    if (store->getFloat(store->nameToId("AudioRootPtr")) != 7.0f || store->getFloat(store->nameToId("reboot")) != 0.0f ||
        bytesOf(store, "KickSampleSourcePtr") != "token" || store->getFloat(store->nameToId("Outside")) != 3.0f ||
        store->getFloat(store->nameToId("Mix.Default")) != 0.25f || bytesOf(store, "Label.Default") != "from default")
        failOracle("an object outside what a state carries changed", "");

    for (const cObject& object : kStateObjects) {
        const int32_t id = store->nameToId(object.fName);
        if (!applied) {
            // Every state object holds "before" or 0.5 until a map is applied.
            const bool same = object.fString ? bytesOf(store, object.fName) == "before" : sameFloat(store->getFloat(id), 0.5f);
            if (!same) failOracle("a refused map changed an object", object.fName);
            continue;
        }
        const auto entry = state.find(object.fName);
        if (object.fString) {
            const std::string expected = entry != state.end() ? entry->second : object.fDefaultText;
            if (bytesOf(store, object.fName) != expected) failOracle("a text object holds something else", object.fName);
            continue;
        }
        float expected = object.fDefault;
        if (entry != state.end()) plugStateParseFloat(entry->second, expected);
        if (!sameFloat(store->getFloat(id), expected)) failOracle("a float object holds something else", object.fName);
    }
    return 0;
}
