// Fuzz target for the state blob a host hands back: the bytes are parsed, and a refused blob
// changes nothing; an accepted map is applied to an instance of the default product and to
// one of a sampler product (the default graph and a drum sampler on a small sample library,
// whose slot objects join the state), each booted and prepared once. After each map the
// instance idles once, as the message thread does after a restore (the sampler loads the
// kit pieces a state selects), and a block of audio runs with notes on the sampler's keys
// from a MIDI player of its graph (host MIDI does not reach a graph), so that voices render
// through the slot objects as the engine delivers them. Oracle: no crash; the only objects
// that setState changes are those listed in "Set_State" that a state may carry (and the
// restore counter); host parameters stay within 0 to 1; a parsed map encodes and parses back
// to itself.
#include "../tests/support/AudioFileBytes.h"
#include "FuzzRerootedTree.h"
#include "MarzelGlobals.h"
#include "MarzelInstance.h"
#include "MarzelMIDIUtils.h"
#include "MarzelResourceScanner.h"
#include "MarzelResources.h"
#include "StateBlob.h"
#include "StringUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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
// The notes of the block after each map, as the player's injected events (frame, status,
// keys): the sampler's keys on, one of them off again.
const cTQSequencerEvent kNotes[] = {{0, 0x90, 36, 100, 0}, {3, 0x99, 42, 1, 0}, {40, 0x90, 42, 127, 0},
                                    {41, 0x80, 36, 0, 0}};

cSilentHost gHost;
cProduct gProducts[] = {{"the default product", nullptr, {}}, {"the sampler product", nullptr, {}}};

// The sampler of the sampler product: two slots on two ports, its objects below "S_" in the
// state, on the product's sample library (scanned first); a MIDI player that plays what is
// injected into "Notes_EventsInjected" into it.
constexpr const char* kSamplerBoot =
    "cppProc.scanAndManageSamples({\"sound\"})\n"
    "cppProc.createBlock(\"Drums\", \"cMQSampler\", "
    "\"OutPortName\\nMain\\t2\\tL\\tR\\nRoom\\t2\\tRoomL\\tRoomR\\n---\\n"
    "KPSlotName\\tVoiceStealingGroup\\tMonoMix\\tClose_L\\tClose_R\\tRoom_L\\tRoom_R\\n"
    "Kick\\tkicks\\tL\\tL\\tR\\tRoomL\\tRoomR\\nHat\\thats\\tL\\tL\\tR\\tRoomL\\tRoomR\\n---\\n"
    "36\\tKick\\t036\\n42\\tHat\\t042\\n\", \"S_\", true, true)\n"
    "cppProc.createBlock(\"Notes\", \"cMidiPlayer\", \"\", \"Notes_\", false, false)\n"
    "cppProc.connect(\"Notes.outMidi\", \"Drums.inMidi\")\n"
    "cppProc.connect(\"Drums.Main\", \"outAudio\")\n";
// The sample library: kit piece 1234 with strokes 36 and 42, each a short decaying tone on
// the close, overhead and room microphones; both slots select it unless a state says otherwise
// (the sampler product's parameter list makes 1234 their default).
constexpr int32_t kKitPiece = 1234;
constexpr const char* kKitPieceParams = "S_Kick_KPSelection,1234,float,,,1\nS_Hat_KPSelection,1234,float,,,1\n";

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

// The sample library of kit piece kKitPiece in iKits.
void writeSampleLibrary(const std::filesystem::path& iKits) {
    std::filesystem::create_directories(iKits);
    char piece[8];
    std::snprintf(piece, sizeof piece, "%06d", static_cast<int>(kKitPiece));
    std::ofstream(iKits / (std::string(piece) + "_Kit.kpinfo"), std::ios::binary);
    for (const int stroke : {36, 42}) {
        char name[16];
        std::snprintf(name, sizeof name, "%s_%03d", piece, stroke);
        std::vector<float> samples(2 * 2400);  // stereo, 50 ms at 48 kHz
        for (size_t i = 0; i < samples.size() / 2; ++i) {
            const float t = static_cast<float>(i) / 48000.0f;
            const float x = 0.6f * std::sin(6.2831853f * (stroke == 36 ? 60.0f : 5000.0f) * t) * std::exp(-t / 0.015f);
            samples[2 * i] = x;
            samples[2 * i + 1] = -x;
        }
        for (const char* microphone : {"CL", "OH", "RM"})
            std::ofstream(iKits / (std::string(name) + "_" + microphone + "_hits.wav"), std::ios::binary)
                << MarzelTest::wavFileBytes(2, samples, 48000, MarzelTest::eSampleFormat::kInt16);
        std::ofstream(iKits / (std::string(name) + "_Kit.stackv3"), std::ios::binary)
            << "Version 5\n-\n-\n-\nLayers\n1\t20\n\n\n1\t20\n\n\n\n--- Layer 1 ---\n0\t-1\t-1\t-1\t" << name
            << "_XX_hits.wav\n";
    }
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
    std::ofstream(app / "Params.csv", std::ios::binary | std::ios::app) << kKitPieceParams;
    writeSampleLibrary(folder / "installData/installData_sound/Kits");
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
    // The kit piece's sounds are in before the first input, as a host's restore would find
    // them: blocks run (the selection reaches the sampler) and the instance idles (the sampler
    // takes the kit piece) until it has loaded; then its notes must sound.
    cMarzelInstance& instance = *gProducts[1].fInstance;
    const int32_t loading = sampler->nameToId("S_LoadingData");
    const int32_t progress = sampler->nameToId("S_LoadingProgress");
    float left[kFrames] = {}, right[kFrames] = {};
    float* channels[] = {left, right};
    for (int i = 0; i < 5000; ++i) {
        instance.process(kFrames, channels, 2, 2, 0, nullptr);
        instance.idle();
        if (i > 0 && sampler->getFloat(loading) == 0.0f && sampler->getFloat(progress) == 1.0f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sampler->setString(sampler->nameToId("Notes_EventsInjected"), reinterpret_cast<const char*>(kNotes),
                       static_cast<int32_t>(sizeof kNotes));
    float loudest = 0.0f;
    for (int i = 0; i < 4; ++i) {
        instance.process(kFrames, channels, 2, 2, 0, nullptr);
        for (const float x : left) loudest = std::max(loudest, std::fabs(x));
    }
    if (!(loudest > 0.01f)) failOracle("the sampler's notes do not sound", std::to_string(loudest));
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
        instance.idle();
        if (const int32_t notes = store->nameToId("Notes_EventsInjected"); notes >= 0)
            store->setString(notes, reinterpret_cast<const char*>(kNotes), static_cast<int32_t>(sizeof kNotes));
        float left[kFrames] = {}, right[kFrames] = {};
        float* channels[] = {left, right};
        instance.process(kFrames, channels, 2, 2, 0, nullptr);
    }
    return 0;
}
