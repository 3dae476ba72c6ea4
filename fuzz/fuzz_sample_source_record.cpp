// The sample hand-over record as the sample-playing blocks read it: the input's bytes become
// "SampleSourcePtr" (or pick the record of a live, a mono, a retired or a damaged sample),
// with fuzzed "SampleStart", "SampleLength", "PlayPos" and play mode, and the granular
// sampler and the looper each render 10 batches; the basic sampler gets the same record in
// its first slot with a fuzzed region, loop, rate and play mode, and one note. Oracle: no
// crash, no out-of-bounds read, no undefined behaviour (sanitizers), finite output, and only
// a live record ever sounds.
#include "BlockFactory.h"
#include "BlockPorts.h"
#include "BlockSystem.h"
#include "PlugWrap.h"
#include "SampleDataRegistry.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBatches = 10;
// Each input needs these bytes: byte 0 picks the record, bytes 1-4, 5-8 and 9-12 are three raw
// floats, byte 13 holds the modes and byte 14 the small amounts. Whatever follows, from byte 15
// on, is used as a record only in case 0.
constexpr size_t kHeaderSize = 15;

// Ignores changes: connectObserver needs an observer, but what the blocks and the queue flushes
// use are the handles made from it.
class cNullObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

std::vector<float> sine(int32_t iFrames, float iPeriod) {
    std::vector<float> samples(static_cast<size_t>(iFrames));
    for (int32_t i = 0; i < iFrames; ++i) samples[static_cast<size_t>(i)] = std::sin(6.2831853f * static_cast<float>(i) / iPeriod);
    return samples;
}

// One store and three samples for the whole run: a stereo one with a shorter right channel,
// a mono one of two frames, and one the writer has retired.
struct cWorld {
    // Members are initialised in declaration order, so the observer and the store must stay above
    // the handles that are made from them.
    cNullObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(4096);
    Model::ObserverHandle fBlockObserverHandle = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fBlockParamHandle = fStore->connectObserver(fObserver, false);
    // Frames 600 to 999 exist on the left only, so a position such as 800 is inside the sample yet
    // past the end of the right channel.
    uint64_t fStereo = SampleDataRegistry_instance().publish({sine(1000, 37.0f), sine(600, 11.0f)}, 44100.0f);
    // A period of two frames gives sin(0) and sin(pi), so both values are about zero; the sample
    // still counts as live.
    uint64_t fMono = SampleDataRegistry_instance().publish({sine(2, 2.0f)}, 48000.0f);
    // The token outlives the retirement, so a well-formed record can still be written for it; such
    // a record must stay silent and unacknowledged.
    uint64_t fRetired = [] {
        const uint64_t token = SampleDataRegistry_instance().publish({sine(64, 5.0f)}, 44100.0f);
        SampleDataRegistry_instance().retire(token);
        return token;
    }();
};

// Aborts instead of returning an error, because the fuzzer reports a crash and keeps the input
// that caused it.
[[noreturn]] void failOracle(const char* iClass, const char* iWhy) {
    std::fprintf(stderr, "oracle: %s: %s\n", iClass, iWhy);
    std::abort();
}

// Copies four bytes because the header offsets 1, 5 and 9 are not aligned for a float. Any bit
// pattern can come out, NaN and infinities included.
float floatAt(const uint8_t* iData) {
    float value;
    std::memcpy(&value, iData, sizeof(value));
    return value;
}

// Goes through getOrCreate so that one list of settings serves different block classes, whether or
// not a class has made an object of that name.
void setFloat(const Model::pStore& iStore, const std::string& iName, float iValue) {
    const int32_t id = Model::getOrCreate(iStore, iName.c_str(), 0.0f, false);
    iStore->setFloat(id, iValue);
}

// Builds one block on the shared store, hands it the record, then pulls batches from its first
// output port. iHeader must point at kHeaderSize readable bytes, and iLive says whether the record
// names a sample that may sound. Both classes run under the prefix "S_", so the second finds the
// values the first left behind.
void exercise(cWorld& ioWorld, const char* iClass, const std::string& iRecord, const uint8_t* iHeader, bool iLive) {
    const Model::pStore& store = ioWorld.fStore;
    Block::pBlock block =
        Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/S",
                                                                   .fClassName = iClass,
                                                                   .fModel = store,
                                                                   .fBlockObserverHandle = ioWorld.fBlockObserverHandle,
                                                                   .fBlockParamHandle = ioWorld.fBlockParamHandle,
                                                                   .fModelPrefix = "S_"});
    // The length is passed explicitly because a record may contain zero bytes.
    store->setString(store->nameToId("S_SampleSourcePtr"), iRecord.data(), static_cast<int32_t>(iRecord.size()));
    // The store outlives the input, so a count left by an earlier run would spoil the check at the
    // end.
    store->setFloat(store->nameToId("S_SampleSourcePtrCount"), 0.0f);
    setFloat(store, "S_PlayMode", static_cast<float>(iHeader[13] % 8));
    setFloat(store, "S_PlayPos", floatAt(iHeader + 9));
    setFloat(store, "S_PlayPosFiltered", 0.0f);
    // Byte 14 feeds both jitters: 200 gives 200 / 255, about 0.78, here and 200 % 16 = 8 for the
    // next one.
    setFloat(store, "S_SourcePosJitter", static_cast<float>(iHeader[14]) / 255.0f);
    setFloat(store, "S_DestPosJitter", static_cast<float>(iHeader[14] % 16));
    const Block::pPortManager ports = block->getPortManager();
    block->prepare(44100.0f);
    for (int32_t id : ports->getPortIds()) ports->getProcessor(id)->prepare(44100.0f);
    bool sounded = false;
    for (int32_t batch = 0; batch < kBatches; ++batch) {
        // Queued changes are delivered before the block renders, so the record written above
        // reaches it ahead of batch 0.
        store->flushNotificationQueue(ioWorld.fBlockParamHandle);
        store->flushNotificationQueue(ioWorld.fBlockObserverHandle);
        if (batch == 1) {
            // After the adoption (which resets the region) the region is set from the input.
            setFloat(store, "S_SampleStart", floatAt(iHeader + 1));
            // Both writes come after this batch's flushes, so notifications they queue are
            // delivered by the flushes of batch 2.
            setFloat(store, "S_SampleLength", floatAt(iHeader + 5));
        }
        Block::cAudioBatchBuffer buffer;
        buffer.setNumChannels(2);
        buffer.fBatchTime = batch * Block::kBatchFrames;
        ports->getProcessor(Block::kFirstOutputPortId)->process(Block::kFirstOutputPortId, buffer);
        // A gain of zero marks a silent batch, whose channel contents are not examined.
        if (buffer.fGain != 0.0f) {
            sounded = true;
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                    if (!std::isfinite(buffer.fChannels[c][i])) failOracle(iClass, "output not finite");
        }
    }
    // The check runs one way only: a live sample may stay silent, for instance when the fuzzed
    // position or region leaves nothing to play.
    if (sounded && !iLive) failOracle(iClass, "a record that names no live sample sounded");
    // Ten batches must leave exactly one acknowledgement for a live record, so a block that
    // adopted it again in a later batch would fail here.
    const float count = store->getFloat(store->nameToId("S_SampleSourcePtrCount"));
    if (count != (iLive ? 1.0f : 0.0f)) failOracle(iClass, "acknowledged other than once per live sample");
}

// Note 60 at one offset in the first batch the basic sampler pulls, nothing afterwards.
class cNoteSource final : public Block::abcBlock {
public:
    explicit cNoteSource(int32_t iOffset)
        : abcBlock(Block::cCreateArguments{.fPath = "Root/M", .fClassName = "cNotes"}) {
        fPortManager->registerPort(&fOut, "outMidi", Block::kFirstOutputPortId, 0);
        // The offset is passed on unchecked and may be negative.
        fEvent.fSampleOffset = iOffset;
        fEvent.fStatus = 0x90;
        fEvent.fData1 = 60;
        fEvent.fData2 = 100;
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        // The buffer gets a pointer to the member, not a copy, so this source must outlive the
        // batch that reads the event.
        ioBuffer.fEvents = fSent ? nullptr : &fEvent;
        ioBuffer.fNumEvents = fSent ? 0 : 1;
        fSent = true;
    }
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    PlugWrap::cMidiEvent fEvent;
    bool fSent = false;
};

// The basic sampler: the record in its slot, the region, loop, rate and play mode from the
// input, note 60 in the first batch.
void exerciseBasicSampler(cWorld& ioWorld, const std::string& iRecord, const uint8_t* iHeader, bool iLive) {
    const char* kClass = "cBasicSampler";
    const Model::pStore& store = ioWorld.fStore;
    Block::pBlock block =
        Block::cBlockFactory().createBlock(Block::cCreateArguments{.fPath = "Root/B",
                                                                   .fClassName = kClass,
                                                                   .fModel = store,
                                                                   .fBlockObserverHandle = ioWorld.fBlockObserverHandle,
                                                                   .fBlockParamHandle = ioWorld.fBlockParamHandle,
                                                                   .fModelPrefix = "B_"});
    // Offsets run from -8 to 71: byte 0 gives -8, 79 gives 71 and 80 starts again at -8. The
    // negative ones lie before the start of the batch.
    auto notes = std::make_shared<cNoteSource>(static_cast<int32_t>(iHeader[14] % 80) - 8);
    Block::cConnection(notes, "outMidi", block, "inMidi", true).connect();
    store->setString(store->nameToId("B_Slot1_SampleSourcePtr"), iRecord.data(), static_cast<int32_t>(iRecord.size()));
    store->setFloat(store->nameToId("B_Slot1_SampleSourcePtrCount"), 0.0f);
    // Must equal the note number that cNoteSource sends, or the note would not be meant for this
    // slot.
    setFloat(store, "B_Slot1_NoteNumber", 60.0f);
    // Byte 13 is split into three fields: 181 gives play mode 181 % 4 = 1, bit 2 set for the gate,
    // and 181 >> 3 = 22 for the half-amplitude position.
    setFloat(store, "B_Slot1_PlayMode", static_cast<float>(iHeader[13] % 4));
    setFloat(store, "B_Slot1_GateOnNoteOff", (iHeader[13] & 4) != 0 ? 1.0f : 0.0f);
    setFloat(store, "B_Slot1_SampleOffset", floatAt(iHeader + 1));
    setFloat(store, "B_Slot1_SampleEndPos", floatAt(iHeader + 5));
    setFloat(store, "B_Slot1_SampleLoopPos", floatAt(iHeader + 9));
    // Sixteenths: byte 16 gives a rate of 1, byte 0 a rate of 0 and byte 255 just under 16.
    setFloat(store, "B_Slot1_Rate", static_cast<float>(iHeader[14]) / 16.0f);
    setFloat(store, "B_Slot1_SampleHalfAmpPos", static_cast<float>(iHeader[13] >> 3));
    // The cast gives both pointers one type, which the braced list needs. The note source is
    // prepared too, since it is a block of its own.
    for (Block::iBlock* each : {block.get(), static_cast<Block::iBlock*>(notes.get())}) {
        each->prepare(44100.0f);
        for (int32_t id : each->getPortManager()->getPortIds()) each->getPortManager()->getProcessor(id)->prepare(44100.0f);
    }
    bool sounded = false;
    for (int32_t batch = 0; batch < kBatches; ++batch) {
        store->flushNotificationQueue(ioWorld.fBlockParamHandle);
        store->flushNotificationQueue(ioWorld.fBlockObserverHandle);
        Block::cAudioBatchBuffer buffer;
        buffer.setNumChannels(2);
        buffer.fBatchTime = batch * Block::kBatchFrames;
        block->getPortManager()->getProcessor(Block::kFirstOutputPortId)->process(Block::kFirstOutputPortId, buffer);
        if (buffer.fGain != 0.0f) {
            sounded = true;
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                    if (!std::isfinite(buffer.fChannels[c][i])) failOracle(kClass, "output not finite");
        }
    }
    if (sounded && !iLive) failOracle(kClass, "a record that names no live sample sounded");
    const float count = store->getFloat(store->nameToId("B_Slot1_SampleSourcePtrCount"));
    if (count != (iLive ? 1.0f : 0.0f)) failOracle(kClass, "acknowledged other than once per live sample");
}

// Built with an explicit size, so zero bytes inside the record are kept.
std::string recordOf(uint64_t iToken) {
    char record[kSampleRecordSize];
    SampleRecord_write(iToken, record);
    return std::string(record, sizeof(record));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    static cWorld* sWorld = new cWorld;  // kept to the end of the process
    // The exercises index the header without checking, so shorter inputs stop here. Exactly 15
    // bytes pass and leave an empty raw record.
    if (iSize < kHeaderSize) return 0;
    const std::string rest(reinterpret_cast<const char*>(iData) + kHeaderSize, iSize - kHeaderSize);
    std::string record;
    bool live = false;
    switch (iData[0] % 5) {
    case 0: record = rest; break;  // raw bytes
    case 1: record = recordOf(sWorld->fStereo); break;
    case 2: record = recordOf(sWorld->fMono); break;
    case 3: record = recordOf(sWorld->fRetired); break;
    default:  // a live record with one byte changed
        record = recordOf(sWorld->fStereo);
        // The mask has its lowest bit set, so the byte is sure to change. With iData[0] = 14, 14 %
        // 5 picks this case and 14 / 5 = 2 changes byte 2.
        record[static_cast<size_t>(iData[0] / 5) % kSampleRecordSize] ^= static_cast<char>(iData[14] | 1);
        break;
    }
    // Liveness is judged by the token that is read back, not by the case taken, because raw or
    // altered bytes could still spell a live token.
    const uint64_t token = SampleRecord_read(record.data(), record.size());
    live = token == sWorld->fStereo || token == sWorld->fMono;
    for (const char* blockClass : {"cGranularSampler", "cLooper"}) exercise(*sWorld, blockClass, record, iData, live);
    exerciseBasicSampler(*sWorld, record, iData, live);
    // Comes after the exercises have returned, when their local block pointers are gone.
    SampleDataRegistry_instance().collect();
    return 0;
}
