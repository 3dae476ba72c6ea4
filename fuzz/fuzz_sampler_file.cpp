// The drum sampler's file on arbitrary bytes, read into fresh globals against one model store
// (gain objects; it is replaced once full, so that later inputs still make theirs) and a sample
// store that names stroke types by their digits. Oracle:
// globals, xTQFormatException, or the store's own error when one input names more gain objects
// than it holds; for globals, no note holds more than 24 keymap entries, and
// every note, MIDI channel, CC number, gamma, slot, stroke index, routing and port channel
// lies in its range.
#include "AEGlobals.h"
#include "AESampleStore.h"
#include "BlockSystem.h"
#include "Model.h"
#include "TQExceptions.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class cDigitStrokeTypes final : public iAESampleStore {
public:
    pAESampleManager getSampleManager() override { return nullptr; }
    pMultiSample getMultiSample(int, int) override { return nullptr; }
    int32_t strokeTypeNameToId(const std::string& iName) override {
        return iName.size() == 3 && iName.find_first_not_of("0123456789") == std::string::npos ? std::stoi(iName) : -1;
    }
};

void check(bool iHolds) {
    if (!iHolds) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    // Making a store per input costs more than the input; gain objects pile up across inputs.
    static Model::pStore store;
    if (!store || store->getObjectCount() >= store->getMaxObjectCount()) store = ModelStore_createInstance(4096);
    Block::cCreateArguments args{.fModel = store,
                                 .fModelPrefix = "Fuzz_",
                                 .fArgString = std::string(reinterpret_cast<const char*>(iData), iSize),
                                 .fSampleStore = std::make_shared<cDigitStrokeTypes>()};
    Block::scAEGlobals globals;
    std::vector<std::string> microphones;
    try {
        globals.LoadKeymap(args, microphones);
    } catch (const xTQFormatException&) {
        return 0;
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "createObject() model store full (raise MaxModelObjects)");
        return 0;
    }
    const int32_t outputs = globals.GetOutputChannelCount();
    const int32_t slots = static_cast<int32_t>(globals.fSlots.size());
    check(microphones.size() <= static_cast<size_t>(Block::kAEMaxMicrophones));
    for (const auto& port : globals.fPorts) {
        check(port.fChannelCount == static_cast<int32_t>(port.fChannels.size()));
        for (int32_t channel : port.fChannels) check(channel >= 0 && channel < outputs);
    }
    for (const auto& slot : globals.fSlots) {
        for (int32_t route : slot->fChannelRouting) check(route >= -1 && route < outputs);
        check(slot->fVoiceStealingGroup >= 0 &&
              slot->fVoiceStealingGroup < static_cast<int32_t>(globals.fVoiceStealingGroupNames.size()));
        check(slot->fStrokeTypeCount == static_cast<int32_t>(slot->fStrokeTypeIds.size()));
    }
    for (const auto& [note, key] : globals.fKeyInfos) check(note >= 0 && globals.fKeyInfos.count(note) <= 24);
    for (const auto& row : globals.fKeymap) {
        bool ended = false;
        for (const Block::cAEMappedKey& key : row) {
            ended = ended || key.fStrokeIndex < 0;
            if (ended) {
                check(key.fStrokeIndex < 0);
                continue;
            }
            check(key.fSlot >= 0 && key.fSlot < slots);
            check(key.fStrokeIndex < globals.fSlots[static_cast<size_t>(key.fSlot)]->fStrokeTypeCount);
            check(key.fMidiChannel >= 0 && key.fMidiChannel <= 16);
            check(key.fCCGainNumber >= -1 && key.fCCGainNumber <= 127);
            check(std::isfinite(key.fCCGainGamma) && key.fCCGainGamma >= 0.0f);
            check(key.fStrokeTypeName[3] == 0);
        }
    }
    return 0;
}
