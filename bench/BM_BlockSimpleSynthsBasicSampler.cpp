// The basic sampler per 64-frame stereo batch at 48 kHz: 64 voices of one looping slot at rate
// 1.37 (without and with an amplitude envelope), beside 64 pairs of
// juce::CatmullRomInterpolator at the same ratio summed into the same two channels; and a
// batch with no voice. "per_frame" is the time per stereo frame of all voices.
#include "BlockPorts.h"
#include "BlockSimpleSynths.h"
#include "SampleDataRegistry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 64;
constexpr float kRate = 48000.0f;
constexpr int kVoices = 64;
// A batch of 64 output frames moves a voice on by about 88 source frames.
constexpr float kRatio = 1.37f;
constexpr int kSampleFrames = 1 << 18;
// 1024 batches of 64 frames are 65536 frames, about 1.4 s at 48 kHz.
constexpr int kRestartBatches = 1024;  // the envelope voices are restarted this often

void countFrames(benchmark::State& ioState) {
    ioState.counters["per_frame"] =
        benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The fixed seed gives the same noise on every call, so the sampler and the JUCE peer read
// identical data. The generator runs on from one channel to the next, so left and right differ.
std::vector<std::vector<float>> noiseSample() {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<std::vector<float>> channels(2, std::vector<float>(kSampleFrames));
    for (auto& channel : channels)
        for (float& v : channel) v = value(random);
    return channels;
}

// Stops every voice and plays note 60 kVoices times whenever armed.
class cRestartSource : public Block::abcBlock {
public:
    // Controller 120 is All Sound Off. It must stay first in the list: after the note-ons it would
    // silence the voices they had just started. With it, a batch carries 65 events.
    cRestartSource() : abcBlock(Block::cCreateArguments{.fPath = "Root/midi", .fClassName = "cRestart"}) {
        fPortManager->registerPort(&fOut, "outMidi", 1000, 0);
        PlugWrap::cMidiEvent stop;
        stop.fStatus = 0xB0;
        stop.fData1 = 120;
        fEvents.push_back(stop);
        for (int n = 0; n < kVoices; ++n) {
            PlugWrap::cMidiEvent event;
            event.fStatus = 0x90;
            event.fData1 = 60;
            event.fData2 = 127;
            fEvents.push_back(event);
        }
    }
    // Events in the next batch: the consumer is woken as by any source that starts sounding.
    void arm() {
        // The flag is set before the connection is looked at, so with no connection the events
        // still wait for the next processMidi call. Only the wake-up is left out.
        fArmed = true;
        if (fOut == nullptr) return;
        fOut->fAwake = true;
        if (fOut->fTo != nullptr) fOut->fTo->wakeUp(fOut->fToPort, 0);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        // The flag is cleared last because both lines above depend on it. Each arm() therefore
        // yields one batch of events, and later batches are empty until the next one.
        ioBuffer.fEvents = fArmed ? fEvents.data() : nullptr;
        ioBuffer.fNumEvents = fArmed ? static_cast<int32_t>(fEvents.size()) : 0;
        fArmed = false;
    }
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    Block::cConnection* fOut = nullptr;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    bool fArmed = false;
};

class cNullObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

class cSamplerBench {
public:
    cSamplerBench(int iVoices, bool iEnvelope) {
        _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ
        // The token is kept because the sample record below is written from it and the destructor
        // needs it to retire the sample.
        fToken = SampleDataRegistry_instance().publish(noiseSample(), kRate);
        fStore = ModelStore_createInstance(2000);
        // Both handles must exist before the first set(), which flushes their queues. NumVoices is
        // then in the store before the block is created.
        fParams = fStore->connectObserver(fObserver, false);
        fObservers = fStore->connectObserver(fObserver, false);
        set("NumVoices", static_cast<float>(iVoices));
        fBlock = Block::createBasicSamplerBlock(Block::cCreateArguments{.fPath = "Root/b",
                                                                        .fClassName = "cBasicSampler",
                                                                        .fModel = fStore,
                                                                        .fBlockObserverHandle = fObservers,
                                                                        .fBlockParamHandle = fParams});
        // The slot gets its sample through the model, as a fixed-size record made from the token.
        // The length is passed explicitly, so the record need not be a terminated string.
        char record[kSampleRecordSize];
        SampleRecord_write(fToken, record);
        fStore->setString(fStore->nameToId("Slot1_SampleSourcePtr"), record, static_cast<int32_t>(kSampleRecordSize));
        set("Slot1_NoteNumber", 60.0f);
        set("Slot1_PlayMode", 2.0f);
        set("Slot1_SampleRate", kRate);
        set("Slot1_Rate", kRatio);
        // Without these values the voices run without an amplitude envelope. With them runSampler
        // also restarts the voices at intervals, so that the timing covers sounding voices.
        if (iEnvelope) {
            set("Slot1_AmpEnvAttack", 0.3f);
            set("Slot1_AmpEnvDecay", 0.999f);
        }
        Block::cConnection(fSource, "outMidi", fBlock, "inMidi", true).connect();
        fBlock->prepare(kRate);
        // The port processors of both blocks are prepared as well as the sampler itself, before
        // the first batch is pulled. The cast gives both pointers one type for the list.
        for (Block::iBlock* block : {fBlock.get(), static_cast<Block::iBlock*>(fSource.get())})
            for (int32_t id : block->getPortManager()->getPortIds()) block->getPortManager()->getProcessor(id)->prepare(kRate);
        fOut.setNumChannels(2);
        // Armed last, once the ports are connected, so that the wake-up can reach the sampler and
        // the first batch starts the notes.
        fSource->arm();
    }
    // The order matters: the bench lets go of the block first, then retires the sample the block
    // was reading, and only then asks the registry to collect.
    ~cSamplerBench() {
        fBlock.reset();
        SampleDataRegistry_instance().retire(fToken);
        SampleDataRegistry_instance().collect();
    }
    // Creates the parameter if the store does not know the name yet. Both queues are flushed so
    // that the change is delivered here and not left pending for a timed batch.
    void set(const char* iName, float iValue) {
        int32_t id = fStore->nameToId(iName);
        if (id < 0) id = fStore->createObject(iName, Model::kTypeFloat);
        fStore->setFloat(id, iValue);
        fStore->flushNotificationQueue(fParams);
        fStore->flushNotificationQueue(fObservers);
    }
    void batch() {
        // Each pull carries a new batch time, 64 frames after the last one.
        fOut.fBatchTime = fTime;
        fTime += kFrames;
        fBlock->process(1000, fOut);
    }
    void restart() { fSource->arm(); }

    Block::cAudioBatchBuffer fOut;

private:
    // Declared before the store, so it is destroyed after it: members go in reverse order, and the
    // store's handles were connected to this observer.
    cNullObserver fObserver;
    uint64_t fToken = 0;
    Model::pStore fStore;
    Model::ObserverHandle fParams;
    Model::ObserverHandle fObservers;
    Block::pBlock fBlock;
    std::shared_ptr<cRestartSource> fSource = std::make_shared<cRestartSource>();
    int32_t fTime = 0;
};

void runSampler(benchmark::State& ioState, int iVoices, bool iEnvelope) {
    cSamplerBench bench(iVoices, iEnvelope);
    int batches = 0;
    for (auto _ : ioState) {
        // Batches are counted only in the envelope run. The restart comes before batch(), so the
        // 1024th batch, the 2048th and so on already carry the stop and the new notes.
        if (iEnvelope && ++batches == kRestartBatches) {
            batches = 0;
            bench.restart();
        }
        bench.batch();
        benchmark::DoNotOptimize(bench.fOut.fChannels[1][63]);
    }
    // Checks the gain of the last batch, so that a run whose voices have ended is not reported as
    // a time for 64 voices. A run with zero voices is exempt.
    if (iVoices > 0 && bench.fOut.fGain != 1.0f) ioState.SkipWithError("the voices fell silent");
    countFrames(ioState);
}

void BM_BasicSampler64Voices(benchmark::State& ioState) { runSampler(ioState, kVoices, false); }
BENCHMARK(BM_BasicSampler64Voices);

void BM_BasicSampler64VoicesWithEnvelopes(benchmark::State& ioState) { runSampler(ioState, kVoices, true); }
BENCHMARK(BM_BasicSampler64VoicesWithEnvelopes);

void BM_JuceCatmullRom64Pairs(benchmark::State& ioState) {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    const std::vector<std::vector<float>> sample = noiseSample();
    struct cPair {
        // Each channel needs its own interpolator, since it keeps the last input samples and the
        // fractional position between calls. The read position is shared.
        juce::CatmullRomInterpolator left, right;
        int position = 0;
    };
    std::vector<cPair> pairs(kVoices);
    // Staggers the starts from 0 to 63 * 97 = 6111, so the pairs read different parts of the
    // sample.
    for (int v = 0; v < kVoices; ++v) pairs[static_cast<size_t>(v)].position = v * 97;
    alignas(16) float out[2][kFrames];
    // 2048 frames, far more than the roughly 88 a batch consumes. A pair past 262144 - 2048 =
    // 260096 goes back to the start before reading, so no read runs off the end.
    constexpr int kMargin = 2 * kFrames * 16;
    for (auto _ : ioState) {
        std::memset(out, 0, sizeof out);
        for (cPair& pair : pairs) {
            if (pair.position > kSampleFrames - kMargin) pair.position = 0;
            // The call returns how many input frames it used. Both channels run at the same ratio
            // from the same starting state, so the left count also moves the right one on.
            const int used = pair.left.processAdding(kRatio, sample[0].data() + pair.position, out[0], kFrames, 1.0f);
            pair.right.processAdding(kRatio, sample[1].data() + pair.position, out[1], kFrames, 1.0f);
            pair.position += used;
        }
        benchmark::DoNotOptimize(out[1][63]);
    }
    countFrames(ioState);
}
BENCHMARK(BM_JuceCatmullRom64Pairs);

// The source still sends its notes in the first batch, but with NumVoices at 0. The batches after
// it measure a pull with nothing to play.
void BM_BasicSamplerNoVoice(benchmark::State& ioState) { runSampler(ioState, 0, false); }
BENCHMARK(BM_BasicSamplerNoVoice);

} // namespace
