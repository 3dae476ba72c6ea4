// A kit-piece slot's ChannelMixer text on arbitrary bytes (up to 300), delivered as the audio
// engine delivers it: written to the model, then the parameter handle flushed after the slot
// is built. Every other input also runs the idle tick that counts the used channels. Oracle:
// nothing throws, and every destination lies in -1 .. the last output channel.
#include "AEKPSlotParams.h"
#include "BlockSystem.h"
#include "DebugUtils.h"
#include "Model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class cOwner final : public Block::iOwnerCallbacks, public Model::iObserver {
public:
    void soloChanged() override {}
    int32_t getFilterEnvUpdateRate() override { return 2; }
    void sampleSetChanged() override {}
    void objectChanged(int32_t, int32_t) override {}
};

constexpr const char* kFile =
    "OutPortName\nMain\t2\tL\tR\nRoom\t2\tRoomL\tRoomR\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tA_L\tA_R\tB_L\tB_R\tC_L\tC_R\n"
    "Kick\tkicks\tL\tL\tR\tRoomL\tRoomR\n"
    "Snare\tsnares\tR\tR\tL\tRoomR\tRoomL\tL\tR\n---\n36\tKick\t036\n38\tSnare\t038\n";

struct cRig {
    cRig() {
        Tavik::setAlertSink([](const std::string&, const std::string&, void*) { return true; }, nullptr);
        store->setFloat(store->createObject("SampleRate", Model::kTypeFloat), 48000.0f);
        const Block::cCreateArguments args{.fModel = store, .fBlockParamHandle = handle, .fModelPrefix = "F_",
                                           .fArgString = kFile};
        globals->LoadKeymap(args, microphones);
        for (const auto& slot : globals->fSlots)
            slots.push_back(std::make_unique<Block::cAEKPSlotParams>(slot, args, owner, microphones));
    }
    cOwner owner;
    Model::pStore store = ModelStore_createInstance(4096);
    Model::ObserverHandle handle = store->connectObserver(owner, false);
    std::shared_ptr<Block::scAEGlobals> globals = std::make_shared<Block::scAEGlobals>();
    std::vector<std::string> microphones;
    std::vector<std::unique_ptr<Block::cAEKPSlotParams>> slots;
};

void check(bool iHolds) {
    if (!iHolds) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static cRig rig;
    static int inputs = 0;
    if (iSize > 300) return 0;
    const std::string names[] = {"F_Kick_ChannelMixer", "F_Snare_ChannelMixer"};
    const size_t which = iSize % 2;
    rig.store->setString(rig.store->nameToId(names[which].c_str()), reinterpret_cast<const char*>(iData),
                         static_cast<int32_t>(iSize));
    rig.store->flushNotificationQueue(rig.handle);  // an exception here ends the run
    const int32_t outputs = rig.globals->GetOutputChannelCount();
    for (const auto& slot : rig.slots) {
        for (const Block::cAEChannelDestinations& destinations : slot->fDestinations) {
            check(destinations.fFirst >= -1 && destinations.fFirst < outputs);
            for (int32_t more : destinations.fMore) check(more >= -1 && more < outputs);
        }
        for (int32_t source : slot->fChannelMixer) check(source >= -1 && source < Block::kAESlotChannels);
    }
    if (++inputs % 2 == 0) {
        for (const auto& slot : rig.slots) slot->UpdateStacksFromIdle();
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
    return 0;
}
