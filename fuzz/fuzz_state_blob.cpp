// Fuzz target for the state blob a host hands back: the bytes are parsed, and a refused blob
// changes nothing; an accepted map is applied to an instance of the default product and to
// one of a sampler product (the default graph and a drum sampler whose slot objects join the
// state), each booted and prepared once. After each map a block of audio runs with notes on
// the sampler's keys, so that the slot objects reach the sampler as the engine delivers them.
// Oracle: no crash; the only objects that setState changes are those listed in "Set_State"
// that a state may carry (and the restore counter); host parameters stay within 0 to 1; a
// parsed map encodes and parses back to itself.
#include "FuzzRerootedTree.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StateBlob.h"
#include "StringUtils.h"

#include <filesystem>
#include <iterator>
#include <fstream>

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

// One product's instance and the objects a state may change in it (by object id).
struct cProduct {
    const char* fName;
    std::unique_ptr<cMarzelInstance> fInstance;
    std::vector<char> fMayChange;
};

constexpr int32_t kFrames = 64;
// The notes of the block after each map: the sampler's keys on, one of them off again.
const PlugWrap::cMidiEvent kNotes[] = {{0, 0x90, 36, 100, 0}, {3, 0x99, 42, 1, 0}, {40, 0x90, 42, 127, 0},
                                       {41, 0x80, 36, 0, 0}};

cSilentHost gHost;
cProduct gProducts[] = {{"the default product", nullptr, {}}, {"the sampler product", nullptr, {}}};

// The sampler of the sampler product: two slots on two ports, its objects below "S_" in the
// state. No sample library is installed, so its strokes find no sounds; a state sets its
// slots' objects all the same.
constexpr const char* kSamplerBoot =
    "cppProc.createBlock(\"Drums\", \"cMQSampler\", "
    "\"OutPortName\\nMain\\t2\\tL\\tR\\nRoom\\t2\\tRoomL\\tRoomR\\n---\\n"
    "KPSlotName\\tVoiceStealingGroup\\tMonoMix\\tClose_L\\tClose_R\\tRoom_L\\tRoom_R\\n"
    "Kick\\tkicks\\tL\\tL\\tR\\tRoomL\\tRoomR\\nHat\\thats\\tL\\tL\\tR\\tRoomL\\tRoomR\\n---\\n"
    "36\\tKick\\t036\\n42\\tHat\\t042\\n\", \"S_\", true, true)\n"
    "cppProc.connect(\"Drums.Main\", \"outAudio\")\n";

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

namespace {

// The instance of the product in iBinaryFolder (its "installData/installData_app"), booted.
void boot(cProduct& ioProduct, const std::filesystem::path& iBinaryFolder) {
    setBinaryFolderForTesting(ConvertToWideStringFromUTF8(iBinaryFolder.string().c_str()) + L"/");
    resetFileScanCache();
    flushMarzelGlobals();
    ioProduct.fInstance = std::make_unique<cMarzelInstance>(&gHost);
    if (!ioProduct.fInstance->isBooted()) failOracle("did not boot", ioProduct.fName);
    ioProduct.fInstance->prepare(2, 2, 48000.0f, kFrames);
    const Model::pStore& store = ioProduct.fInstance->getStore();
    ioProduct.fMayChange.assign(static_cast<size_t>(store->getMaxObjectCount()), 0);
    for (const int32_t id : Model::readIntArray(store, store->nameToId("Set_State")))
        if (id >= 0 && id < store->getObjectCount() && !isStateDeniedObject(store->getName(id)))
            ioProduct.fMayChange[static_cast<size_t>(id)] = 1;
    ioProduct.fMayChange[static_cast<size_t>(store->nameToId("SetStateCounter"))] = 1;
}

// The sampler product below iRoot: the default product with the sampler added to its graph.
std::filesystem::path writeSamplerProduct(const std::filesystem::path& iRoot) {
    namespace fs = std::filesystem;
    const fs::path from = fs::path(MARZEL_PRODUCT_BINARY_DIR) / "installData/installData_app";
    const fs::path folder = iRoot / "sampler-product";
    const fs::path app = folder / "installData/installData_app";
    fs::create_directories(app);
    for (const auto& entry : fs::directory_iterator(from))
        fs::copy_file(entry.path(), app / entry.path().filename(), fs::copy_options::overwrite_existing);
    std::ifstream in(from / "GUIBoot.lua", std::ios::binary);
    std::string boot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string swap = "cppProc.swapAudioRoot()";
    const size_t at = boot.find(swap);
    if (at == std::string::npos) failOracle("the default product's GUIBoot.lua swaps no audio root", "");
    boot.insert(at, kSamplerBoot);
    std::ofstream(app / "GUIBoot.lua", std::ios::binary) << boot;
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path root = FuzzTree::makeRerootedTree("fuzz_state_blob", [] {
        for (cProduct& product : gProducts) product.fInstance.reset();
    });
    boot(gProducts[0], MARZEL_PRODUCT_BINARY_DIR);
    boot(gProducts[1], writeSamplerProduct(root));
    const Model::pStore& sampler = gProducts[1].fInstance->getStore();
    const int32_t slotObject = sampler->nameToId("S_Kick_NoteTranspose");
    if (slotObject < 0 || !gProducts[1].fMayChange[static_cast<size_t>(slotObject)])
        failOracle("the sampler's slot objects are not in the state", gProducts[1].fName);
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

    for (cProduct& product : gProducts) {
        cMarzelInstance& instance = *product.fInstance;
        const Model::pStore& store = instance.getStore();
        const std::vector<cValue> before = snapshot(store);
        try {
            instance.setState(state);
        } catch (const std::exception& e) {
            failOracle("setState raised", std::string(product.fName) + ": " + e.what());
        }
        const std::vector<cValue> after = snapshot(store);
        if (after.size() != before.size()) failOracle("objects were created", product.fName);
        for (size_t id = 0; id < before.size(); ++id)
            if (!(after[id] == before[id]) && !product.fMayChange[id])
                failOracle("changed an object outside the state", store->getName(static_cast<int32_t>(id)));
        for (int32_t index = 0; index < instance.getParamCount(); ++index) {
            const float value = instance.getParam(index);
            if (!(value >= 0.0f && value <= 1.0f)) failOracle("host parameter outside 0 to 1", instance.getParamName(index));
        }
        float left[kFrames] = {}, right[kFrames] = {};
        float* channels[] = {left, right};
        instance.process(kFrames, channels, 2, 2, static_cast<int32_t>(std::size(kNotes)), kNotes);
    }
    return 0;
}
