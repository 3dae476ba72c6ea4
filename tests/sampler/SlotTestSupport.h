// Helpers of the sampler-file and slot tests: a sampler file of one slot, a sample store that
// hands out in-memory stacks by (kit piece, stroke type) and names stroke types by their digits, an owner that counts
// what the slots report, and a rig that builds creation records over one model store with a
// queued parameter handle (flushed by the test, as the audio engine does per batch).
// Threads: the owner's counters are atomics; the rest belongs to one thread at a time.
#pragma once

#include "AEGlobals.h"
#include "AEKPSlotParams.h"
#include "AEMultiSample.h"
#include "AEOwnerCallbacks.h"
#include "AESampleStore.h"
#include "BlockSystem.h"
#include "Model.h"
#include "SamplerTestSupport.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace MarzelTest {

// Kick routes slot channels 0 .. 4 (mono mix, close pair, room pair) to the outputs 0, 0, 1,
// 2, 3 of the ports Main and Room, and the rest nowhere; it plays stroke types 036 and 037.
inline const std::string kSlotTestFile =
    "OutPortName\nMain\t2\tL\tR\nRoom\t2\tRoomL\tRoomR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tRoom_L\tRoom_R\n"
    "Kick\tkicks\tL\tL\tR\tRoomL\tRoomR\n---\n"
    "36\tKick\t036\n37\tKick\t037\n";

// The model name of one of Kick's parameters (the rig's prefix is "Drum_").
inline std::string kickParam(const std::string& iName) { return "Drum_Kick_" + iName; }

// Stroke types "000" .. "127" are ids 0 .. 127, "rim" is 200; stacks are added by the test.
class cSlotTestStore final : public iAESampleStore {
public:
    pAESampleManager getSampleManager() override { return nullptr; }
    pMultiSample getMultiSample(int iKitPiece, int iStrokeType) override {
        const auto found = fStacks.find({iKitPiece, iStrokeType});
        return found == fStacks.end() ? nullptr : found->second;
    }
    int32_t strokeTypeNameToId(const std::string& iName) override {
        if (iName == "rim") return 200;
        if (iName.size() == 3 && iName.find_first_not_of("0123456789") == std::string::npos) return std::stoi(iName);
        return -1;
    }
    // A stack of two suppliers (the mono mix and microphone 1) for (kit piece, stroke).
    std::pair<cSamplerTestSupplier*, cSamplerTestSupplier*> addStack(int iKitPiece, int iStrokeType) {
        cSamplerTestSupplier* a =
            fSuppliers.emplace_back(std::make_unique<cSamplerTestSupplier>(std::vector<float>(8), std::vector<float>(8))).get();
        cSamplerTestSupplier* b =
            fSuppliers.emplace_back(std::make_unique<cSamplerTestSupplier>(std::vector<float>(8), std::vector<float>(8))).get();
        fStacks[{iKitPiece, iStrokeType}] = std::make_shared<cAEMemoryMultiSample>(std::vector<iAESampleDataSupplier*>{a, b},
                                                                               std::vector<float>{1.0f, 1.0f});
        return {a, b};
    }
    std::map<std::pair<int, int>, pMultiSample> fStacks;
    std::vector<std::unique_ptr<cSamplerTestSupplier>> fSuppliers;
};

class cSlotTestOwner final : public Block::iOwnerCallbacks {
public:
    void soloChanged() override { ++fSoloChanges; }
    int32_t getFilterEnvUpdateRate() override { return fFilterEnvUpdateRate; }
    void sampleSetChanged() override { ++fSampleSetChanges; }
    void objectChanged(int32_t, int32_t) override {}

    std::atomic<int> fSoloChanges{0};
    std::atomic<int> fSampleSetChanges{0};
    int32_t fFilterEnvUpdateRate = 2;
};

// A model store with "SampleRate" (none for a negative rate), a queued parameter handle and
// creation records over them.
class cSlotRig : private Model::iObserver {
public:
    explicit cSlotRig(float iSampleRate = 44100.0f) {
        if (iSampleRate < 0.0f) return;
        fRateId = fStore->createObject("SampleRate", Model::kTypeFloat);
        fStore->setFloat(fRateId, iSampleRate);
    }
    Block::cCreateArguments args(const std::string& iFile, bool iState = false, bool iSet = false) {
        return Block::cCreateArguments{.fPath = "Drum",
                                       .fClassName = "cMQSampler",
                                       .fModel = fStore,
                                       .fBlockObserverHandle = fHandle,
                                       .fBlockParamHandle = fHandle,
                                       .fModelPrefix = "Drum_",
                                       .fArgString = iFile,
                                       .fAddToStateSet = iState,
                                       .fAddToParamSet = iSet,
                                       .fSampleStore = fSampleStore,
                                       .fDriveManager = nullptr};
    }
    // The parsed file, its slots' parameters and the microphone names.
    void build(const std::string& iFile, bool iState = false, bool iSet = false) {
        fGlobals = std::make_shared<Block::scAEGlobals>();
        fMicrophones.clear();
        fGlobals->LoadKeymap(args(iFile), fMicrophones);
        for (const auto& slot : fGlobals->fSlots)
            fSlots.push_back(std::make_shared<Block::cAEKPSlotParams>(slot, args(iFile, iState, iSet), fOwner, fMicrophones));
    }
    int32_t id(const std::string& iName) const { return fStore->nameToId(iName.c_str()); }
    // Writes the object and delivers the notices, as a batch would.
    void set(const std::string& iName, float iValue) {
        fStore->setFloat(id(iName), iValue);
        flush();
    }
    void setText(const std::string& iName, const std::string& iText) {
        fStore->setString(id(iName), iText.data(), static_cast<int32_t>(iText.size()));
        flush();
    }
    void flush() { fStore->flushNotificationQueue(fHandle); }

    Model::pStore fStore = ModelStore_createInstance(16384);
    Model::ObserverHandle fHandle = fStore->connectObserver(*this, false);
    std::shared_ptr<cSlotTestStore> fSamples = std::make_shared<cSlotTestStore>();
    pAESampleStore fSampleStore = fSamples;  // what the creation records name
    cSlotTestOwner fOwner;
    int32_t fRateId = -1;
    Block::pAEGlobals fGlobals;
    std::vector<std::string> fMicrophones;
    std::vector<Block::pAEKPSlotParams> fSlots;

private:
    void objectChanged(int32_t, int32_t) override {}
};

} // namespace MarzelTest
