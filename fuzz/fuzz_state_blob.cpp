// Fuzz target for the state blob a host hands back: the bytes are parsed, and a refused blob
// changes nothing; an accepted map is applied to an instance of the default product booted
// once. Oracle: no crash; the only objects that change are those listed in "Set_State" that a
// state may carry (and the restore counter); host parameters stay within 0 to 1; a parsed map
// encodes and parses back to itself.
#include "FuzzRerootedTree.h"
#include "MarzelInstance.h"
#include "MarzelResources.h"
#include "StateBlob.h"
#include "StringUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class cSilentHost final : public PlugWrap::iHost {
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "VST"; }
    std::string getDescription() override { return "fuzz"; }
    std::string getCommandLine() override { return ""; }
    void reboot(PlugWrap::eRebootStyle) override { std::abort(); }  // a state never asks for one
    PlugWrap::iHost* getInnerHost() override { return this; }
};

cSilentHost gHost;
std::unique_ptr<cMarzelInstance> gInstance;
std::vector<char> gMayChange;  // by object id

[[noreturn]] void failOracle(const char* iWhy, const std::string& iDetail) {
    std::fprintf(stderr, "oracle: %s: %s\n", iWhy, iDetail.c_str());
    std::abort();
}

struct cValue {
    Model::eType fType;
    float fFloat;
    std::string fBytes;
    bool operator==(const cValue& iOther) const {
        // NaN defaults compare by their bits.
        return fType == iOther.fType && std::memcmp(&fFloat, &iOther.fFloat, sizeof fFloat) == 0 &&
               fBytes == iOther.fBytes;
    }
};

std::vector<cValue> snapshot(const Model::pStore& iStore) {
    std::vector<cValue> values(static_cast<size_t>(iStore->getObjectCount()));
    for (int32_t id = 0; id < static_cast<int32_t>(values.size()); ++id) {
        cValue& value = values[static_cast<size_t>(id)];
        value.fType = iStore->getType(id);
        value.fFloat = iStore->getFloat(id);
        value.fBytes.assign(static_cast<size_t>(std::max(0, iStore->getStringSize(id))), '\0');
        if (!value.fBytes.empty()) iStore->getString(id, value.fBytes.data(), static_cast<int32_t>(value.fBytes.size()));
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzTree::makeRerootedTree("fuzz_state_blob", [] { gInstance.reset(); });
    setBinaryFolderForTesting(ConvertToWideStringFromUTF8(MARZEL_PRODUCT_BINARY_DIR) + L"/");
    gInstance = std::make_unique<cMarzelInstance>(&gHost);
    if (!gInstance->isBooted()) failOracle("the default product did not boot", "");
    const Model::pStore& store = gInstance->getStore();
    gMayChange.assign(static_cast<size_t>(store->getMaxObjectCount()), 0);
    for (const int32_t id : Model::readIntArray(store, store->nameToId("Set_State")))
        if (id >= 0 && id < store->getObjectCount() && !isStateDeniedObject(store->getName(id)))
            gMayChange[static_cast<size_t>(id)] = 1;
    gMayChange[static_cast<size_t>(store->nameToId("SetStateCounter"))] = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    PlugWrap::tStateMap state;
    if (!StateBlob_parse(iData, static_cast<int64_t>(iSize), state)) {
        if (!state.empty()) failOracle("a refused blob left entries", std::to_string(state.size()));
        return 0;
    }
    const std::vector<uint8_t> again = StateBlob_encode(state);
    PlugWrap::tStateMap back;
    if (!state.empty() && (!StateBlob_parse(again.data(), static_cast<int64_t>(again.size()), back) || back != state))
        failOracle("the map does not survive encoding", std::to_string(state.size()));

    const Model::pStore& store = gInstance->getStore();
    const std::vector<cValue> before = snapshot(store);
    try {
        gInstance->setState(state);
    } catch (const std::exception& e) {
        failOracle("setState raised", e.what());
    }
    const std::vector<cValue> after = snapshot(store);
    if (after.size() != before.size()) failOracle("objects were created", std::to_string(after.size()));
    for (size_t id = 0; id < before.size(); ++id)
        if (!(after[id] == before[id]) && !gMayChange[id]) failOracle("changed an object outside the state", store->getName(static_cast<int32_t>(id)));
    for (int32_t index = 0; index < gInstance->getParamCount(); ++index) {
        const float value = gInstance->getParam(index);
        if (!(value >= 0.0f && value <= 1.0f)) failOracle("host parameter outside 0 to 1", gInstance->getParamName(index));
    }
    return 0;
}
