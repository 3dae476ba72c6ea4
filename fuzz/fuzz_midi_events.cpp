// The MIDI blocks driven with arbitrary events: two blocks of the factory in a chain, their
// settings, records and configuration texts taken from the input, then batches of any bytes
// (any status, data bytes of 0x80 and more, any offsets, up to thousands per batch) with
// setting changes between them; a Lua processor runs a pass-through script, the mapping
// filter a stroke table; the player gets any bytes as its sequences, injected events and time
// signature, and both it and the recorder any transport values. Each batch runs as the
// engine runs it: flush, drivers, pull. Oracle: no crash and no undefined behaviour; no
// batch answers more than the MIDI capacity; nothing allocates on the pulling thread after
// prepare.
// An input whose first byte is 0xC0 or more drives the drum sampler instead: a sampler made
// from a fixed file over an in-memory kit (main, release, pedal-down and noise sounds, one
// stack dropped for its heads), the hats with their EQ and filter on, its events of any bytes
// and any 32-bit offset mixed with any values of its model objects (a pool of 24 voices, not
// 200, keeps an input cheap). Oracle: no crash, no undefined behaviour, no allocation while
// pulling, finite output.
#include "../tests/graph/TestBlocks.h"
#include "../tests/sampler/SlotTestSupport.h"
#include "AEVoiceManager.h"
#include "BlockFactory.h"
#include "BlockLuaMidiProcessor.h"
#include "BlockMidiFilter.h"
#include "BlockPorts.h"
#include "FuzzAllocationCount.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using FuzzAllocations::tAllocations;
using FuzzAllocations::tCountAllocations;

namespace {

constexpr int32_t kBatches = 12;
const char* const kClasses[] = {"cMidiTrig",           "cMidiToParam", "cMidiSustain",      "cMidiTool",
                                "cMidiChordTransform", "cMidiXMod",    "cMidiNoteCount",    "cLuaMidiProcessor",
                                "cMidiFilterMap",      "cMidiPlayer",  "cMidiRecorder"};
constexpr const char* kPassThrough = "function process(t, s, d1, d2, b4) cppProc.pushMidiEvent(t, s, d1, d2, b4) end";
// Settings of the blocks; a leading "*" names an object without the block's prefix.
const char* const kSettings[] = {
    "BlockAll", "BlockNotes", "BlockOutsideNNRangeBegin", "BlockOutsideNNRangeEnd", "Reset", "FixNoteOnNoteOff",
    "Transpose", "ChannelBlockMask", "CCNumberToParam", "ParamOutput", "ParamRef", "KeySwitchMode",
    "ChannelMatrix01", "ChannelMatrix02", "ChannelMatrix07", "ChannelMatrix16", "ChordReleaseTime", "Mode_1",
    "Mode_2", "Mode_3", "NumOctaves_1", "NumOctaves_2", "SingleNoteRepeat_1", "SingleNoteRepeat_2", "*GlobalTime",
    "*XModMidiModulationEnable", "*XModMidiAftertouchEnable", "*XModMidiCCNumberEnable", "*XModMidiCCNumber",
    "*XModMidiCCNumberLearn", "*SustainPedalDown", "*SoftPedalDown", "*SostenutoPedalDown", "*GlobalVelocityResponse",
    "*GlobalVelocityResponseMin", "*GlobalVelocityResponseMax", "*VelocityRangeByMidiCCNumber",
    "*VelocityRangeByMidiCCNumberEnable", "*VolumeByMidiCCNumber", "*VolumeByMidiCCNumberEnable", "*NoteOnCount",
    "MAP_KeyMap_060", "MAP_KeyMap_038", "MAP_CCHihat_PedalControllerNumber", "MAP_CCHihat_ChickSensitivity",
    "MAP_CCHihat_SplashSensitivity", "MAP_ChokeStyle_Cym1", "MAP_ST001_Vel_Modifier", "MAP_Global_Vel_Lo",
    "MAP_KPS02_TransformX1", "MAP_PosSnare_TransitionRangeHi", "MAP_Internal_NoProcessing", "*SampleRate",
    "Play", "Synced", "UseHostTempo", "Looped", "Position", "CurrentSlot", "TempoBPM", "LengthPPQ", "HandlesMidiIn",
    "*HostTempo", "*HostIsPlaying", "*HostPosition", "*HostFirstBeatOffset", "*HostResyncTimeStamp",
    "*HostResyncBeatPosition", "*HostTimeSignRatio", "*RecordingMidi", "*AutoRecordMidi", "*ResetMidiRecording"};
// The transport objects the engine publishes before any graph is built.
const char* const kHostObjects[] = {"HostTempo",           "HostIsPlaying",          "HostPosition",
                                    "HostFirstBeatOffset", "HostResyncTimeStamp",    "HostResyncBeatPosition",
                                    "HostTimeSignRatio"};
// String objects of the blocks that take records, after the trigger keys.
const char* const kRecordObjects[] = {"Events_1", "Events_2", "EventsInjected", "TimeSign"};
// Slot counts a player may find; few, since each slot reserves its sequence's room.
const float kNumSlots[] = {1.0f, 2.0f, 0.0f, -3.0f, __builtin_nanf(""), 2.9f};
const char* const kConfigs[] = {"", "hasKeyFeedback", "hasFullFeedback", "cc,7,Ids,Ids\nnote-on,60,Ids,Ids",
                                "note-off,300,Ids,Missing\r\ncc,x,Ids,Ids", "\"cc\",\"64\",Ids,Ids,extra",
                                "MasterMapNoteNr,InternalId,KitPieceSlot\n\n38,5,KPS_Snare\n36,300,KPS_Kick\n-1,1,KPS_Ride",
                                "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n\n0,KPS_Kick,0\n38,KPS_Snare,40\n300,KPS_Cym1,200",
                                "MidiClock", "recOnlyOnHostIsPlaying"};

[[noreturn]] void failOracle(const char* iWhy) {
    std::fprintf(stderr, "oracle: %s\n", iWhy);
    std::abort();
}

class cBytes {
public:
    cBytes(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}
    bool empty() const { return fPosition >= fSize; }
    uint8_t next() { return fPosition < fSize ? fData[fPosition++] : 0; }
    // Any float, with the values that matter made likely.
    float value() {
        static const float kSpecial[] = {0.0f, 1.0f, -1.0f, 12.0f, 127.0f, 128.0f, 255.0f, 1e30f, -1e30f,
                                         __builtin_nanf(""), __builtin_inff(), -__builtin_inff(), 0.5f, 63.0f, 64.0f};
        const uint8_t kind = next();
        if (kind < 120) return static_cast<float>(static_cast<int8_t>(next()));
        if (kind < 200) return kSpecial[next() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | next();
        float raw;
        std::memcpy(&raw, &bits, sizeof(raw));
        return raw;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPosition = 0;
};

Block::cCreateArguments args(const std::string& iName, const std::string& iClass, const Model::pStore& iStore,
                             const Model::ObserverHandle& iHandle, const std::string& iConfig,
                             const Block::pDriveManager& iDrivers) {
    return Block::cCreateArguments{.fPath = "Root/" + iName,
                                   .fClassName = iClass,
                                   .fModel = iStore,
                                   .fBlockObserverHandle = iHandle,
                                   .fBlockParamHandle = iHandle,
                                   .fModelPrefix = iName + "_",
                                   .fArgString = iConfig,
                                   .fAddToStateSet = true,
                                   .fAddToParamSet = true,
                                   .fDriveManager = iDrivers};
}

class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

// The sampler's file: two slots on two ports, companions, letter groups with level matching,
// a gain object and a controller gain, pedal noises on notes 1 .. 6.
const std::string kSamplerFile =
    "OutPortName\nMain\t2\tL\tR\nRoom\t2\tRoomL\tRoomR\nMono\t1\tL\n---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tRoom_L\tRoom_R\n"
    "Kick\tkicks\tL\tL\tR\tRoomL\tRoomR\nHat\thats\tL\tL\tR\tRoomL\tRoomR\n---\n"
    "36\tKick\t036\n(36)\tHat\t037\n38\tKick\t038\t\t\tKickGain\tCC7 INV GAMMA 2\n"
    "42\tHat\trim\ta\tb\n44\tHat\trim\tb\t<a\n46\tHat\t036\n2036\tKick\t040\n"
    "1\tKick\t001\n2\tKick\t002\n3\tHat\t003\n4\tHat\t004\n5\tKick\t005\n6\tKick\t006\n";
// Model objects of the sampler and its slots, written with any values.
const char* const kSamplerObjects[] = {
    "PitchBend", "XMod", "S_PitchBendRangeUp", "S_PitchBendRangeDown", "S_Vibrato_Rate", "S_Vibrato_Depth",
    "S_Vibrato_XMod", "S_TotalVoiceCount", "S_MinActiveVoiceCount", "S_MaxActiveVoiceCount",
    "S_FilterEnvUpdateRate", "S_NoteTuning_36", "S_NoteTuning_42", "KickGain", "S_Kick_Level", "S_Kick_Mute",
    "S_Kick_Solo", "S_Hat_Solo", "S_Kick_TrigStyle", "S_Hat_TrigStyle", "S_Kick_UseAlts", "S_Kick_RateShift",
    "S_Kick_NoteTranspose", "S_Kick_SoftPedalAmount", "S_Kick_LayerByVelMin", "S_Kick_LayerByVelMax",
    "S_Kick_LayerByVelCurve", "S_Kick_AmpByVelMin", "S_Kick_AmpByVelCurve", "S_Kick_NoteOffMode",
    "S_Kick_LongerCrossFadeForStrongLowKeys", "S_Kick_EnvFiltersEnable", "S_Kick_ResponseEnable",
    "S_Kick_Filter_Enable", "S_Kick_EQ_Enable", "S_Kick_AmpEnv_Enable", "S_Kick_ReleaseKPGain", "S_Hat_NoisesKPGain",
    "S_Kick_DisableReleaseFromKey", "S_Kick_NoteRangeHigh", "HostTempo", "HostPosition", "S_Kick_Filter_Type",
    "S_Kick_EQ_Band1_Gain", "S_Kick_EQ_Band1_Q", "S_Kick_Key2Volume", "S_Kick_NoteRangeLow",
    // a band is on while its frequency is above 0
    "S_Kick_EQ_Band1_Freq", "S_Kick_EQ_Band2_Freq", "S_Kick_EQ_Band12_Freq", "S_Kick_EQ_Band12_Gain",
    "S_Kick_EQ_Env_Enable", "S_Kick_EQ_Env_InitialLevel", "S_Hat_EnvFiltersEnable", "S_Hat_EQ_Enable",
    "S_Hat_Filter_Enable", "S_Hat_Filter_Type", "S_Hat_Filter_Cutoff", "S_Hat_Filter_Resonance", "S_Hat_Filter_Drive",
    "S_Hat_EQ_Band4_Freq", "S_Hat_EQ_Band4_Gain", "S_Hat_EQ_Band4_Q", "S_Hat_EQ_Env_Enable",
    "S_Hat_EQ_Env_InitialLevel", "S_Hat_EQ_Env_ReleaseTime"};
// The hats sound through their EQ (four bands on) and filter from the start, the kicks only
// once an input switches theirs on: several voices of both kinds then run their stages side by
// side, and a voice alone runs them by itself.
const struct {
    const char* fName;
    float fValue;
} kHatStages[] = {{"S_Hat_EnvFiltersEnable", 1.0f}, {"S_Hat_EQ_Enable", 1.0f},      {"S_Hat_Filter_Enable", 1.0f},
                  {"S_Hat_EQ_Band1_Freq", 0.2f},    {"S_Hat_EQ_Band4_Freq", 0.45f}, {"S_Hat_EQ_Band9_Freq", 0.7f},
                  {"S_Hat_EQ_Band12_Freq", 0.9f},   {"S_Hat_EQ_Band4_Gain", 6.0f},  {"S_Hat_EQ_Band9_Gain", -4.0f}};

// Voices of the harness's samplers: the product's 200 cost most of an input to build, and
// fewer still steal, choke and render alike (a voice count asked above it is held to it).
constexpr int32_t kSamplerVoices = 24;

void runSampler(cBytes& ioIn) {
    Block::cAEVoiceManager::SetPoolSizeForTesting(kSamplerVoices);
    cNullObserver observer;
    Model::pStore store = ModelStore_createInstance(16384);
    store->setFloat(store->createObject("SampleRate", Model::kTypeFloat), 48000.0f);
    Model::getOrCreate(store, "HostTempo", 120.0f, false);
    Model::getOrCreate(store, "HostPosition", 0.0f, false);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    const auto drivers = std::make_shared<Block::cDriveManager>();
    auto kit = std::make_shared<MarzelTest::cSlotTestStore>();
    // Kit piece 5 plays the main sounds, 6 the releases, 7 the pedal-down sounds, 8 the noises.
    for (int stroke : {36, 37, 38, 40, 200}) kit->addStack(5, stroke);
    for (int stroke : {36, 38, 200}) kit->addStack(6, stroke);
    kit->addStack(7, 36);
    for (int stroke = 1; stroke <= 6; ++stroke) kit->addStack(8, stroke);
    for (auto& supplier : kit->fSuppliers) {
        supplier->fLeft.assign(3000, 0.0f);
        for (size_t i = 0; i < supplier->fLeft.size(); ++i) supplier->fLeft[i] = static_cast<float>((i * 37) % 101) / 101.0f - 0.5f;
        supplier->fRight = supplier->fLeft;
    }
    kit->fSuppliers[2]->fResident = false;  // the stack of 37 streams: dropped, its heads asked for

    Block::pBlock sampler;
    try {
        sampler = Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/S",
                                                                             .fClassName = "cMQSampler",
                                                                             .fModel = store,
                                                                             .fBlockObserverHandle = handle,
                                                                             .fBlockParamHandle = handle,
                                                                             .fModelPrefix = "S_",
                                                                             .fArgString = kSamplerFile,
                                                                             .fSampleStore = kit,
                                                                             .fDriveManager = drivers});
    } catch (const std::exception&) {
        failOracle("the sampler refused its file");
    }
    auto source = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    source->fEvents.reserve(8192);
    Block::cConnection(source, "outMidi", sampler, "inMidi", true).connect();
    MarzelTest::preparePorts({source.get(), sampler.get()});
    sampler->prepare(48000.0f);
    drivers->rebuildDriveList();
    for (const char* selection : {"S_Kick_KPSelection", "S_Hat_KPSelection"}) store->setFloat(store->nameToId(selection), 5.0f);
    store->setFloat(store->nameToId("S_Kick_ReleaseKPSelection"), 6.0f);
    store->setFloat(store->nameToId("S_Hat_ReleaseKPSelection"), 6.0f);
    store->setFloat(store->nameToId("S_Kick_PedalDownKPSelection"), 7.0f);
    for (const char* selection : {"S_Kick_NoisesKPSelection", "S_Hat_NoisesKPSelection"})
        store->setFloat(store->nameToId(selection), 8.0f);
    for (const auto& stage : kHatStages) store->setFloat(store->nameToId(stage.fName), stage.fValue);
    store->flushNotificationQueue(handle);
    store->setFloat(store->nameToId("IdleTimerTick"), 1.0f);

    Block::cAudioBatchBuffer outputs[3];
    for (int p = 0; p < 3; ++p) outputs[p].setNumChannels(p == 2 ? 1 : 2);
    for (int32_t batch = 0; batch < kBatches && !ioIn.empty(); ++batch) {
        for (int changes = ioIn.next() % 4; changes > 0; --changes) {
            const char* name = kSamplerObjects[ioIn.next() % (sizeof(kSamplerObjects) / sizeof(kSamplerObjects[0]))];
            const int32_t id = store->nameToId(name);
            if (id != -1) store->setFloat(id, ioIn.value());
        }
        source->fEvents.clear();
        const int32_t count = ioIn.next() % 4 == 0 ? ioIn.next() : ioIn.next() % 16;
        for (int32_t i = 0; i < count; ++i) {
            PlugWrap::cMidiEvent event;
            event.fStatus = ioIn.next();
            event.fData1 = ioIn.next();
            event.fData2 = ioIn.next();
            uint32_t offset = 0;
            for (int b = 0; b < 4; ++b) offset = (offset << 8) | ioIn.next();
            event.fSampleOffset = static_cast<int32_t>(offset);
            source->fEvents.push_back(event);
        }
        // Batch times jump now and then, which restarts the sampler's ramps.
        const int32_t time = (batch + 1 + (batch % 5 == 4 ? 7 : 0)) * Block::kBatchFrames;
        tAllocations = 0;
        tCountAllocations = true;
        store->flushNotificationQueue(handle);
        if (!source->fEvents.empty()) source->wakeUp(0, time);
        drivers->driveAll(time);
        for (int32_t p = 0; p < 3; ++p) {
            outputs[p].fBatchTime = time;
            sampler->getPortManager()->getProcessor(1000 + p)->process(1000 + p, outputs[p]);
        }
        tCountAllocations = false;
        if (tAllocations != 0) failOracle("allocation while pulling the sampler");
        for (const auto& output : outputs)
            for (int32_t c = 0; c < output.fNumChannels; ++c)
                for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                    if (output.fGain != 0.0f && !std::isfinite(output.channel(c)[i])) failOracle("a sample that is not finite");
        if (batch % 4 == 3) store->setFloat(store->nameToId("IdleTimerTick"), static_cast<float>(batch + 2));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize > 0 && iData[0] >= 0xC0) {
        cBytes in(iData + 1, iSize - 1);
        runSampler(in);
        return 0;
    }
    cBytes in(iData, iSize);
    cNullObserver observer;
    // The largest pair, two tool blocks with full feedback, takes about 8,340 objects.
    Model::pStore store = ModelStore_createInstance(16384);
    Model::ObserverHandle handle = store->connectObserver(observer, false);
    const int32_t timeStamp = Model::getOrCreate(store, "TimeStamp", 0.0f, false);
    const int32_t value = Model::getOrCreate(store, "value", 0.0f, false);
    const int32_t ids = store->createObject("Ids", Model::kTypeString);
    Model::AppendArray<int32_t>(store, ids, {value, timeStamp, ids, -7, 1 << 20}, false);
    for (const char* name : kHostObjects) Model::getOrCreate(store, name, in.value(), false);
    for (const char* name : {"A_NumSlots", "B_NumSlots"})
        Model::getOrCreate(store, name, kNumSlots[in.next() % (sizeof(kNumSlots) / sizeof(kNumSlots[0]))], false);
    const auto drivers = std::make_shared<Block::cDriveManager>();

    auto source = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    auto sink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");
    source->fEvents.reserve(8192);
    Block::pBlock blocks[2];
    for (int b = 0; b < 2; ++b) {
        const char* cls = kClasses[in.next() % (sizeof(kClasses) / sizeof(kClasses[0]))];
        const char* config = kConfigs[in.next() % (sizeof(kConfigs) / sizeof(kConfigs[0]))];
        if (std::strcmp(cls, "cLuaMidiProcessor") == 0) config = kPassThrough;
        try {
            Block::cBlockFactory factory;
            factory.registerBlockClass("cLuaMidiProcessor", &Block::createLuaMidiProcessorBlock);
            blocks[b] = factory.createBlock(args(b == 0 ? "A" : "B", cls, store, handle, config, drivers));
            if (blocks[b]->getPortManager()->getPortId("inMidiChord") != -1)
                Block::cConnection(source, "outMidi", blocks[b], "inMidiChord", true).connect();
        } catch (const std::exception&) {
            failOracle("a MIDI block refused its creation record");
        }
    }
    const std::array<Block::iBlock*, 4> all = {source.get(), blocks[0].get(), blocks[1].get(), sink.get()};
    // Ports size themselves by their connections: prepared again after each change.
    const auto preparePorts = [&all] {
        for (Block::iBlock* block : all)
            for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(48000.0f);
    };
    for (Block::iBlock* block : all) block->prepare(48000.0f);
    drivers->rebuildDriveList();

    // A first batch per block, not counted, with the block alone between the source and the
    // sink (in the chain the first block may hold back what the second would see), so that
    // nothing a block sets up on its first events is left for the counted batches.
    source->fEvents.assign(1, PlugWrap::cMidiEvent{0, 0x90, 60, 100, 0});
    for (int32_t b = 0; b < 2; ++b) {
        Block::cConnection in(source, "outMidi", blocks[b], "inMidi", true);
        Block::cConnection out(blocks[b], "outMidi", sink, "inMidi", true);
        in.connect();
        out.connect();
        preparePorts();
        const int32_t time = b * Block::kBatchFrames;
        source->wakeUp(0, time);
        drivers->driveAll(time);
        sink->pull(time);
        out.disconnect();
        in.disconnect();
    }
    Block::cConnection(source, "outMidi", blocks[0], "inMidi", true).connect();
    Block::cConnection(blocks[0], "outMidi", blocks[1], "inMidi", true).connect();
    Block::cConnection(blocks[1], "outMidi", sink, "inMidi", true).connect();
    preparePorts();

    std::vector<PlugWrap::cMidiEvent> events;
    events.reserve(8192);
    for (int32_t batch = 0; batch < kBatches && !in.empty(); ++batch) {
        // Between batches, as another thread would: settings and trigger records.
        for (int changes = in.next() % 4; changes > 0; --changes) {
            const std::string prefix = in.next() % 2 ? "A_" : "B_";
            const uint8_t what = in.next();
            if (what < 200) {
                const char* setting = kSettings[what % (sizeof(kSettings) / sizeof(kSettings[0]))];
                const std::string name = setting[0] == '*' ? std::string(setting + 1) : prefix + setting;
                const int32_t id = store->nameToId(name.c_str());
                float number = in.value();
                if (name == prefix + "ParamRef" && what % 3 == 0) number = static_cast<float>(value);
                if (id != -1) store->setFloat(id, number);
            } else {
                // Trigger records, or a player's sequences, injected events and time signature.
                const uint8_t which = in.next();
                const bool trigger = which < 128;
                const std::string name =
                    prefix + (trigger ? "KeyTrigInjected" + std::to_string(which)
                                      : std::string(kRecordObjects[which % (sizeof(kRecordObjects) / sizeof(kRecordObjects[0]))]));
                const int32_t id = store->nameToId(name.c_str());
                std::string record(static_cast<size_t>(in.next() % 64) * (trigger ? 1 : 8), '\0');
                for (char& c : record) c = static_cast<char>(in.next());
                if (id != -1) store->setString(id, record.data(), static_cast<int32_t>(record.size()));
            }
        }
        events.clear();
        const int32_t count = in.next() % 4 == 0 ? (in.next() * 16) : in.next() % 32;
        for (int32_t i = 0; i < count; ++i) {
            PlugWrap::cMidiEvent event;
            event.fStatus = in.next();
            event.fData1 = in.next();
            event.fData2 = in.next();
            event.fSampleOffset = static_cast<int8_t>(in.next());
            events.push_back(event);
        }
        const int32_t time = (batch + 2) * Block::kBatchFrames;
        source->fEvents.assign(events.begin(), events.end());
        tAllocations = 0;
        tCountAllocations = true;
        store->setFloat(timeStamp, static_cast<float>(time));
        store->flushNotificationQueue(handle);
        if (!events.empty()) source->wakeUp(0, time);
        drivers->driveAll(time);
        const int32_t answered = sink->pull(time);
        tCountAllocations = false;
        if (tAllocations != 0) failOracle("allocation while pulling");
        if (answered > Block::kMidiBlockOutputEvents) failOracle("more events than the capacity");
        if ((answered == 0) != (sink->fLast.fEvents == nullptr)) failOracle("an event array that disagrees");
    }
    return 0;
}
