/*
 * Builds a small graph around one block, plays prepared signals and MIDI into it on a separate
 * audio thread and records what comes out, with helpers to make signals and measure results. The
 * order is create, then the feeds and consumeMidi, then prepare, then run. Each batch of a run
 * begins the engine's batch, pulls the graph's output port and stores the samples with the gain
 * applied. The batch time and the sources' positions carry over between runs, so a second run
 * continues where the first stopped. create and release drop the whole graph, and the parameters
 * are reached by name through the store.
 */
#include "BlockTestFixture.h"

#include "AllocationChecker.h"
#include "BlockPorts.h"
#include "DebugUtils.h"
#include "ScopedFlushDenormals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace BlockTest {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kOutPort = Block::kFirstOutputPortId;
// Above every block's drive key (the largest, a driver's base plus its priority, is 1080001).
constexpr int32_t kFirstDriverBase = 1 << 30;

} // namespace

//==== sources ====

// A driver that plays a cSignal on "out": batch n of the run plays batch n of the signal.
class cTestAudioSource : public Block::abcBlock {
public:
    cTestAudioSource(const Block::cCreateArguments& iArgs, int32_t iChannels, cSignal iSignal, int32_t iDriverBase)
        : abcBlock(iArgs), fSignal(std::move(iSignal)) {
        fPortManager->registerPort(&fOut, "out", kOutPort, iChannels);
        registerAsDriver(iDriverBase);
    }
    void prepare(float) override {}
    void drive(int32_t iBatchTime) override {
        // fIndex starts at -1, so the first drive selects batch 0. Only drive moves it on, so a
        // batch that is pulled twice gives the same samples, and a batch that is never pulled
        // still counts as played.
        ++fIndex;
        // A batch with gain 0 leaves the output asleep, so the block under test meets real silence
        // and not just zero samples.
        if (fSignal.gainOf(fIndex) != 0.0f) Block::wakeOutput(fOut, iBatchTime);
    }
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override {
        const float gain = fSignal.gainOf(fIndex);
        ioBuffer.fGain = gain;
        // The samples are left unwritten at gain 0, so a reader must look at fGain before it uses
        // them.
        if (gain == 0.0f) return;
        for (int32_t c = 0; c < ioBuffer.fNumChannels; ++c) {
            // A port with more channels than the signal repeats the last signal channel: a mono
            // signal on a stereo port plays channel 0 on both sides.
            const std::vector<float>& source = fSignal.channels[static_cast<size_t>(std::min<int32_t>(
                c, static_cast<int32_t>(fSignal.channels.size()) - 1))];
            for (int32_t i = 0; i < kFrames; ++i) {
                const size_t n = static_cast<size_t>(fIndex) * kFrames + static_cast<size_t>(i);
                // A gain list may run past the samples, and channels may differ in length; the
                // rest of the batch is then filled with zeros.
                ioBuffer.fChannels[c][i] = n < source.size() ? source[n] : 0.0f;
            }
        }
    }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override { ioBuffer.fNumEvents = 0; }
    void wakeUp(int32_t, int32_t) override {}
    void replace(const cSignal& iSignal) {
        fSignal = iSignal;
        // Back to the starting value, so the next drive plays batch 0 of the new signal whatever
        // had been played before.
        fIndex = -1;
    }

private:
    Block::cConnection* fOut = nullptr;
    cSignal fSignal;
    int32_t fIndex = -1;
};

class cTestMidiSource : public Block::abcBlock {
public:
    cTestMidiSource(const Block::cCreateArguments& iArgs, const std::vector<cTimedMidi>& iEvents, int32_t iDriverBase)
        : abcBlock(iArgs) {
        fPortManager->registerPort(&fOut, "outMidi", kOutPort, 0);
        registerAsDriver(iDriverBase);
        for (const cTimedMidi& e : iEvents) {
            // Events with a negative batch are dropped. The list grows to the highest batch seen,
            // so the batches may come in any order, but events within one batch keep the order
            // they were given in and are not sorted by offset.
            if (e.batch < 0) continue;
            if (fByBatch.size() <= static_cast<size_t>(e.batch)) fByBatch.resize(static_cast<size_t>(e.batch) + 1);
            PlugWrap::cMidiEvent event;
            event.fSampleOffset = e.offset;
            event.fStatus = e.status;
            event.fData1 = e.data1;
            event.fData2 = e.data2;
            fByBatch[static_cast<size_t>(e.batch)].push_back(event);
        }
    }
    void prepare(float) override {}
    void drive(int32_t iBatchTime) override {
        ++fIndex;
        if (current() != nullptr) Block::wakeOutput(fOut, iBatchTime);
    }
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer& ioBuffer) override {
        const std::vector<PlugWrap::cMidiEvent>* events = current();
        // The reader gets a pointer into fByBatch, not a copy. It holds for the life of the source
        // because fByBatch is filled in the constructor and not changed afterwards.
        ioBuffer.fEvents = events != nullptr ? events->data() : nullptr;
        ioBuffer.fNumEvents = events != nullptr ? static_cast<int32_t>(events->size()) : 0;
    }
    void wakeUp(int32_t, int32_t) override {}

private:
    // Gives null before the first drive, past the last batch and for a batch without events, so
    // drive and processMidi treat these three cases alike.
    const std::vector<PlugWrap::cMidiEvent>* current() const {
        if (fIndex < 0 || static_cast<size_t>(fIndex) >= fByBatch.size()) return nullptr;
        const auto& events = fByBatch[static_cast<size_t>(fIndex)];
        return events.empty() ? nullptr : &events;
    }

    Block::cConnection* fOut = nullptr;
    std::vector<std::vector<PlugWrap::cMidiEvent>> fByBatch;
    int32_t fIndex = -1;
};

// Input "inMidi": pulls the events of each batch while the connection is awake, then puts it
// to sleep, as a MIDI block does; the source wakes it again when it has events.
class cTestMidiSink : public Block::abcBlock {
public:
    explicit cTestMidiSink(const Block::cCreateArguments& iArgs) : abcBlock(iArgs) {
        fPortManager->registerPort(&fIn, "inMidi", 0, 0);
    }
    void prepare(float) override {}
    void drive(int32_t) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void wakeUp(int32_t, int32_t) override {}
    // audio thread: appends within the room reserved in oEvents.
    void collect(int32_t iBatchTime, int32_t iBatch, std::vector<cTimedMidi>& oEvents) {
        if (fIn == nullptr || !fIn->fAwake || fIn->fFrom == nullptr) return;
        Block::cMidiBatchBuffer batch;
        batch.fBatchTime = iBatchTime;
        fIn->fFrom->processMidi(fIn->fFromPort, batch);
        // Cleared after the pull, so a later batch in which nothing wakes the connection returns
        // early above and does not collect these events again.
        fIn->fAwake = false;
        // Stopping at the capacity keeps push_back from allocating on the audio thread, where run
        // counts allocations. Events beyond the reserved room are dropped.
        for (int32_t i = 0; i < batch.fNumEvents && oEvents.size() < oEvents.capacity(); ++i) {
            const PlugWrap::cMidiEvent& e = batch.fEvents[i];
            oEvents.push_back({iBatch, e.fSampleOffset, e.fStatus, e.fData1, e.fData2});
        }
    }

private:
    Block::cConnection fInRecord;
    Block::cConnection* fIn = &fInRecord;
};

//==== signals ====

int32_t cSignal::batches() const {
    size_t frames = 0;
    for (const auto& c : channels) frames = std::max(frames, c.size());
    // Rounds up to whole batches: kFrames samples are one batch, kFrames + 1 are two, and none are
    // zero.
    const auto sampleBatches = static_cast<int32_t>((frames + kFrames - 1) / kFrames);
    return std::max(sampleBatches, static_cast<int32_t>(gains.size()));
}

float cSignal::gainOf(int32_t iBatch) const {
    if (iBatch < 0) return 0.0f;
    // A gain list, when there is one, decides alone, and batches past its end are silent. Without
    // a list, each batch that holds samples has gain 1.
    if (!gains.empty()) return static_cast<size_t>(iBatch) < gains.size() ? gains[static_cast<size_t>(iBatch)] : 0.0f;
    return iBatch < batches() ? 1.0f : 0.0f;
}

cSignal& cSignal::then(const cSignal& iNext) {
    // Both lengths are read before any channel is resized, because batches() depends on the
    // channel sizes.
    const int32_t mine = batches();
    const int32_t theirs = iNext.batches();
    std::vector<float> newGains;
    // The joined signal needs an explicit gain for each batch, or silence would turn into zeros at
    // gain 1. Two batches without gains followed by three of silence give 1, 1, 0, 0, 0.
    for (int32_t b = 0; b < mine; ++b) newGains.push_back(gainOf(b));
    for (int32_t b = 0; b < theirs; ++b) newGains.push_back(iNext.gainOf(b));
    // An empty signal takes the channel count of the one appended. Otherwise this signal's count
    // stays: a narrower iNext repeats its last channel, and the extra channels of a wider one are
    // left out.
    if (channels.empty()) channels.resize(iNext.channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
        // Filled up to a whole batch, so that the appended samples start on a batch boundary and
        // stay in step with their gains.
        channels[c].resize(static_cast<size_t>(mine) * kFrames, 0.0f);
        const std::vector<float>& next = iNext.channels[std::min(c, iNext.channels.size() - 1)];
        // The padding is done on a copy because iNext is const. The copy also lets a signal be
        // appended to itself, since insert must not read from the vector it grows.
        std::vector<float> padded = next;
        padded.resize(static_cast<size_t>(theirs) * kFrames, 0.0f);
        channels[c].insert(channels[c].end(), padded.begin(), padded.end());
    }
    gains = std::move(newGains);
    return *this;
}

cSignal cSignal::sine(int32_t iChannels, float iHz, float iAmplitude, float iRate, int32_t iBatches) {
    cSignal s;
    s.channels.assign(static_cast<size_t>(iChannels), std::vector<float>(static_cast<size_t>(iBatches) * kFrames));
    // Each channel starts at phase 0, so all of them are equal. The angle is computed from the
    // index in double, so no rounding error builds up over a long signal.
    for (auto& c : s.channels)
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = static_cast<float>(iAmplitude * std::sin(2.0 * kPi * iHz * static_cast<double>(i) / iRate));
    return s;
}

cSignal cSignal::noise(int32_t iChannels, float iAmplitude, int32_t iBatches, uint32_t iSeed) {
    cSignal s;
    s.channels.assign(static_cast<size_t>(iChannels), std::vector<float>(static_cast<size_t>(iBatches) * kFrames));
    // The shifts and xors below turn 0 into 0 for good, so seed 0 is replaced by 1. The same seed
    // gives the same noise, and the state runs on from channel to channel, so the channels differ.
    uint32_t state = iSeed != 0 ? iSeed : 1;
    for (auto& c : s.channels)
        for (float& v : c) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The top 24 bits fit a float exactly. Scaled by 2 / 2^24 and lowered by 1 they span
            // -1 up to just below 1: 0 gives -1, and 8388608 gives 0.
            v = iAmplitude * (static_cast<float>(state >> 8) * (2.0f / 16777216.0f) - 1.0f);
        }
    return s;
}

cSignal cSignal::impulse(int32_t iChannels, int32_t iBatches, int32_t iAt, float iAmplitude) {
    // The zeros around the impulse play at gain 1, so the input stays awake. A position outside
    // the signal leaves it all zeros.
    cSignal s = constant(iChannels, 0.0f, iBatches);
    for (auto& c : s.channels)
        if (iAt >= 0 && static_cast<size_t>(iAt) < c.size()) c[static_cast<size_t>(iAt)] = iAmplitude;
    return s;
}

cSignal cSignal::constant(int32_t iChannels, float iValue, int32_t iBatches) {
    cSignal s;
    s.channels.assign(static_cast<size_t>(iChannels), std::vector<float>(static_cast<size_t>(iBatches) * kFrames, iValue));
    return s;
}

cSignal cSignal::silence(int32_t iChannels, int32_t iBatches) {
    cSignal s = constant(iChannels, 0.0f, iBatches);
    // This sets it apart from a constant of 0: the gain of each batch is 0, so the source does not
    // wake its output.
    s.gains.assign(static_cast<size_t>(iBatches), 0.0f);
    return s;
}

//==== results ====

std::vector<float> cRunResult::slice(int32_t iChannel, int32_t iFirst, int32_t iCount) const {
    const std::vector<float>& c = channel(iChannel);
    // A start outside the channel is moved to its nearest end, and a negative count means up to
    // the end. With 100 samples, a start of 90 and a count of 20 give the last 10.
    const auto first = static_cast<size_t>(std::clamp<int32_t>(iFirst, 0, static_cast<int32_t>(c.size())));
    const size_t last = iCount < 0 ? c.size() : std::min(c.size(), first + static_cast<size_t>(iCount));
    return std::vector<float>(c.begin() + static_cast<std::ptrdiff_t>(first), c.begin() + static_cast<std::ptrdiff_t>(last));
}

bool cRunResult::allFinite() const {
    for (const auto& c : out)
        for (float v : c)
            if (!std::isfinite(v)) return false;
    return true;
}

float cRunResult::peak() const {
    float p = 0.0f;
    // The qualified name is needed because the member peak hides the free function.
    for (const auto& c : out) p = std::max(p, BlockTest::peak(c));
    return p;
}

//==== the rig ====

// The rig's audio thread, one for the rig's life: a sweep makes thousands of runs, and a new
// thread for each cost more than its batches (far more under the sanitizers). A job runs
// there while the caller waits.
class cBlockRig::cAudioThread {
public:
    cAudioThread() : fThread([this] { loop(); }) {}
    ~cAudioThread() {
        {
            std::lock_guard<std::mutex> lock(fLock);
            // Set under the lock, so the thread cannot miss it between testing its condition and
            // going to sleep.
            fQuit = true;
        }
        fWake.notify_all();
        fThread.join();
    }
    cAudioThread(const cAudioThread&) = delete;
    cAudioThread& operator=(const cAudioThread&) = delete;

    void run(const std::function<void()>& iJob) {
        std::unique_lock<std::mutex> lock(fLock);
        // Only the address is kept, which is enough because the caller stays here until the job is
        // done. Jobs come from one caller at a time, and a job must not throw, since an exception
        // leaving the thread ends the program.
        fJob = &iJob;
        fWake.notify_all();
        // The wait gives up the lock, which lets the thread take the job. Both sides wait on the
        // one condition variable, each with its own test, so a wake meant for the other side does
        // no harm.
        fWake.wait(lock, [this] { return fJob == nullptr; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(fLock);
        for (;;) {
            fWake.wait(lock, [this] { return fQuit || fJob != nullptr; });
            // Reached without a job only when fQuit is set, so a job already handed over is run
            // before the thread ends.
            if (fJob == nullptr) return;
            // The job runs unlocked, but fJob stays set until it returns; that is what holds the
            // caller back in run.
            lock.unlock();
            (*fJob)();
            lock.lock();
            fJob = nullptr;
            fWake.notify_all();
        }
    }

    std::mutex fLock;
    std::condition_variable fWake;
    const std::function<void()>* fJob = nullptr;
    bool fQuit = false;
    std::thread fThread;  // last: it starts once the members it uses are made
};

cBlockRig::cBlockRig() : cEngineBatch(cOptions().maxObjects) { build(cOptions()); }
cBlockRig::cBlockRig(const cOptions &iOptions) : cEngineBatch(iOptions.maxObjects) { build(iOptions); }

// Drops the blocks while the other members and the base class still exist.
cBlockRig::~cBlockRig() { release(); }

void cBlockRig::build(const cOptions& iOptions) {
    fOptions = iOptions;
    fFactory = std::make_shared<Block::cBlockFactory>();
    // The objects the engine makes before any block exists.
    const struct {
        const char* name;
        float value;
    } kHostObjects[] = {{"HostTempo", 120.0f},   {"HostPositionBeat", 0.0f}, {"HostPositionFrac", 0.0f},
                        {"TimeStamp", 0.0f},     {"HostIsPlaying", 0.0f},    {"NumInChannels", 2.0f}};
    for (const auto &object : kHostObjects)
        set(object.name, object.value);
}

Block::pBlock cBlockRig::create(const std::string& iClass, const std::string& iArgs, const std::string& iPrefix,
                               const std::string& iOut) {
    // The old graph goes first, so one block at most is under test. Sources and the MIDI sink go
    // with it and must be fed and connected again.
    release();
    Block::pBlock block = fFactory->createBlock(
        blockArguments("Root/fx", iClass, iArgs, iPrefix, fOptions.stateFlag, fOptions.setFlag, fOptions.globals));
    const Block::pPortManager ports = block->getPortManager();
    const int32_t outId = ports->getPortId(iOut);
    // A block without the named output still gets a root with a two-channel "out", which is left
    // unconnected.
    const int32_t outChannels = outId >= 0 ? ports->getPortChannels(outId) : 2;
    fRoot = std::static_pointer_cast<Block::cContainer>(Block::createContainerBlock(
        blockArguments("Root", "cContainer", "in,2,out," + std::to_string(outChannels), "", false, false)));
    fRoot->addBlock("fx", block);
    if (outId >= 0) fRoot->connect("fx." + iOut, "out");
    fOutPortId = fRoot->getPortManager()->getPortId("out");
    fBlock = block;
    // The new graph has not been through optimiseBlockSystem, so the next prepare must do it.
    fOptimised = false;
    return block;
}

void cBlockRig::feed(const std::string& iPort, const cSignal& iSignal) {
    if (!fBlock) throw std::logic_error("feed before create");
    const Block::pPortManager ports = fBlock->getPortManager();
    const int32_t port = ports->getPortId(iPort);
    if (port < 0) throw std::logic_error("no port " + iPort);
    // The name follows from the port, and refeed rebuilds the same path to find the source again.
    const std::string name = "src_" + iPort;
    auto source = std::make_shared<cTestAudioSource>(blockArguments("Root/" + name, "cTestSource", "", "", false, false),
                                                     ports->getPortChannels(port), iSignal, sourceDriverBase());
    fRoot->addBlock(name, source);
    fRoot->connect(name + ".out", "fx." + iPort);
    fAudioSources.push_back(source);
}

void cBlockRig::feedMidi(const std::string& iPort, const std::vector<cTimedMidi>& iEvents) {
    if (!fBlock) throw std::logic_error("feedMidi before create");
    const std::string name = "midi_" + iPort;
    auto source =
        std::make_shared<cTestMidiSource>(blockArguments("Root/" + name, "cTestMidi", "", "", false, false), iEvents,
                                          sourceDriverBase());
    fRoot->addBlock(name, source);
    fRoot->connect(name + ".outMidi", "fx." + iPort);
    fMidiSources.push_back(source);
}

// sourcesDriveFirst puts the sources above the blocks' own drive keys; otherwise their base is 0.
// It is read when a source is made.
int32_t cBlockRig::sourceDriverBase() const { return fOptions.sourcesDriveFirst ? kFirstDriverBase : 0; }

void cBlockRig::consumeMidi(const std::string& iPort) {
    if (!fBlock) throw std::logic_error("consumeMidi before create");
    if (fBlock->getPortManager()->getPortId(iPort) < 0) throw std::logic_error("no port " + iPort);
    fMidiSink = std::make_shared<cTestMidiSink>(blockArguments("Root/midiSink", "cTestMidiSink", "", "", false, false));
    fRoot->addBlock("midiSink", fMidiSink);
    fRoot->connect("fx." + iPort, "midiSink.inMidi");
}

void cBlockRig::refeed(const std::string& iPort, const cSignal& iSignal) {
    const std::string path = "Root/src_" + iPort;
    // Swaps the signal inside the existing source, so the graph and the state of the block stay as
    // they are. A port that was not fed matches nothing and is passed over silently.
    for (auto& source : fAudioSources)
        if (source->getPath() == path) source->replace(iSignal);
}

void cBlockRig::prepare(float iSampleRate) {
    if (!fRoot) throw std::logic_error("prepare before create");
    // Done once for each created graph, so a second prepare, say at another sample rate, does not
    // optimise it again.
    if (!fOptimised) {
        Block::optimiseBlockSystem(fRoot.get());
        fOptimised = true;
    }
    fRoot->prepare(iSampleRate);
    fDriveManager->rebuildDriveList();
    fSampleRate = iSampleRate;
}

int32_t cBlockRig::outChannels() const {
    return fRoot && fOutPortId >= 0 ? fRoot->getPortManager()->getPortChannels(fOutPortId) : 0;
}

void cBlockRig::runBatch(Block::cAudioBatchBuffer& ioBuffer) {
    const int32_t t = fBatchTime;
    beginBatch(t);
    ioBuffer.fBatchTime = t;
    // Starts at silence, so a root without an output port gives a silent batch and not the gain
    // left by the one before.
    ioBuffer.fGain = 0.0f;
    if (fOutPortId >= 0) fRoot->getPortManager()->getProcessor(fOutPortId)->process(fOutPortId, ioBuffer);
    // Wraps at the modulo, so batch times repeat in a long run; fBatchTime is not reset by run or
    // release.
    fBatchTime = (t + kFrames) % Block::kBatchTimeModulo;
}

cRunResult cBlockRig::run(int32_t iBatches) {
    cRunResult result;
    const int32_t channels = outChannels();
    // The result and the buffer get their full size here, before the allocation count starts, so
    // that the rig's own storage is not counted against the block.
    result.out.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(iBatches) * kFrames, 0.0f));
    result.gains.assign(static_cast<size_t>(iBatches), 0.0f);
    Block::cAudioBatchBuffer buffer;
    buffer.setNumChannels(channels);
    if (fMidiSink) result.midi.reserve(static_cast<size_t>(iBatches) * kMaxCollectedPerBatch);
    if (!fAudioThread) fAudioThread = std::make_unique<cAudioThread>();
    fAudioThread->run([&] {
        Tavik::markAudioThread(true);
        MarzelTest::cScopedFlushDenormals flush;  // on the audio thread, as the engine does
        // The count belongs to the thread it is read on, so both readings are taken inside the
        // job.
        const long before = AllocationCountOfThisThread();
        for (int32_t b = 0; b < iBatches; ++b) {
            const auto start = std::chrono::steady_clock::now();
            // Kept before runBatch, which moves fBatchTime on; the sink must pull with the time of
            // the batch just run.
            const int32_t batchTime = fBatchTime;
            runBatch(buffer);
            // The MIDI output is pulled by the sink, not through the root's audio output. This
            // lies inside the timed span, so slowestBatchSeconds includes it.
            if (fMidiSink) fMidiSink->collect(batchTime, b, result.midi);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            result.slowestBatchSeconds = std::max(result.slowestBatchSeconds, took.count());
            const float gain = buffer.fGain;
            result.gains[static_cast<size_t>(b)] = gain;
            // The buffer may hold stale samples at gain 0, so the zeros that out was filled with
            // are kept.
            if (gain == 0.0f) continue;
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t i = 0; i < kFrames; ++i)
                    result.out[static_cast<size_t>(c)][static_cast<size_t>(b * kFrames + i)] = buffer.fChannels[c][i] * gain;
        }
        result.allocations = AllocationCountOfThisThread() - before;
        Tavik::markAudioThread(false);
    });
    return result;
}

void cBlockRig::onAudioThread(const std::function<void()>& iWork) {
    if (!fAudioThread) fAudioThread = std::make_unique<cAudioThread>();
    fAudioThread->run([&] {
        Tavik::markAudioThread(true);
        MarzelTest::cScopedFlushDenormals flush;
        iWork();
        // The thread outlives the job, so the mark is taken off again here.
        Tavik::markAudioThread(false);
    });
}

// The root, the source lists and fBlock share ownership, so each must let go before the blocks are
// destroyed. A block pointer the caller kept from create holds that block alive after this.
void cBlockRig::release() {
    fBlock.reset();
    fRoot.reset();
    fAudioSources.clear();
    fMidiSources.clear();
    fMidiSink.reset();
    fOutPortId = -1;
    fOptimised = false;
}

void cBlockRig::releaseWhileDriven() {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> passes{0};
    // A thread of its own, because the rig's audio thread makes its caller wait, and here the
    // caller has to release the graph in the meantime.
    std::thread audio([&] {
        for (int32_t t = 0; !stop.load(); t = (t + kFrames) % Block::kBatchTimeModulo) {
            fDriveManager->driveAll(t);
            passes.fetch_add(1);
        }
    });
    // Released while the other thread drives, which goes on for two whole passes after it.
    while (passes.load() == 0) std::this_thread::yield();
    release();
    // The pass under way at this point may have begun before the release ended, so one more is not
    // enough. If 10 are counted, the 11th may be such a pass, but the 12th surely began
    // afterwards.
    const int64_t released = passes.load();
    while (passes.load() < released + 2) std::this_thread::yield();
    stop = true;
    audio.join();
}

float cBlockRig::get(const std::string& iName) const {
    const int32_t i = id(iName);
    // Reading does not create the object, unlike set, so a misspelt name shows up as an exception
    // and not as a value.
    if (i < 0) throw std::logic_error("no object " + iName);
    return fStore->getFloat(i);
}

void cBlockRig::set(const std::string& iName, float iValue) {
    int32_t i = id(iName);
    if (i < 0) i = fStore->createObject(iName.c_str(), Model::kTypeFloat);
    fStore->setFloat(i, iValue);
}

void cBlockRig::setHost(float iTempo, float iBeat, float iFrac, bool iPlaying) {
    set("HostTempo", iTempo);
    set("HostPositionBeat", iBeat);
    set("HostPositionFrac", iFrac);
    set("HostIsPlaying", iPlaying ? 1.0f : 0.0f);
}

std::vector<std::string> cBlockRig::parameterNames(const std::string& iPrefix) const {
    std::vector<std::string> names;
    for (int32_t i = 0; i < fStore->getObjectCount(); ++i) {
        const char* name = fStore->getName(i);
        if (name == nullptr || fStore->getType(i) != Model::kTypeFloat) continue;
        const std::string text(name);
        // Keeps names that go on past the prefix. With prefix "a.", "a.Gain" is taken, while "a."
        // itself and "a.Gain.Default" are left out.
        if (text.compare(0, iPrefix.size(), iPrefix) != 0 || text.size() == iPrefix.size()) continue;
        if (text.find('.', iPrefix.size()) != std::string::npos) continue;  // ".Default", ".AudioToGui" ...
        names.push_back(text);
    }
    return names;
}

int32_t cBlockRig::notificationsFor(const std::string& iName) {
    set(iName, get(iName) + 1.0f);
    // The value was raised by 1 above so that the write is a real change, and it stays raised. The
    // sum covers both observer handles. An unknown name throws in get before set could create it.
    return fStore->flushNotificationQueue(fBlockObserverHandle) + fStore->flushNotificationQueue(fBlockParamHandle);
}

//==== measures ====

double rms(const std::vector<float>& iSamples) {
    if (iSamples.empty()) return 0.0;
    double sum = 0.0;
    for (float v : iSamples) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(iSamples.size()));
}

float peak(const std::vector<float>& iSamples) {
    float p = 0.0f;
    for (float v : iSamples) p = std::max(p, std::fabs(v));
    return p;
}

// Runs the Goertzel recurrence, one DFT bin at iHz, and scales it to an amplitude. A sine of
// amplitude A over whole cycles gives a magnitude of A * N / 2, so the result is A. Part cycles
// leak and shift the figure, and at 0 Hz a constant reads as twice its value.
double toneLevel(const std::vector<float>& iSamples, double iHz, double iRate) {
    if (iSamples.empty()) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * kPi * iHz / iRate);
    double s1 = 0.0, s2 = 0.0;
    for (float v : iSamples) {
        const double s = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Rounding can leave the power slightly below 0 when the tone is absent, and the square root
    // would then be NaN.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(iSamples.size());
}

int32_t onset(const std::vector<float>& iSamples, float iThreshold) {
    for (size_t i = 0; i < iSamples.size(); ++i)
        if (std::fabs(iSamples[i]) > iThreshold) return static_cast<int32_t>(i);
    return -1;
}

// The floor keeps the logarithm finite: level 0 gives -600 dB, level 1 gives 0 dB and 0.5 about -6
// dB.
double toDb(double iLevel) { return 20.0 * std::log10(std::max(iLevel, 1e-30)); }

// Fits a least-squares line through the level of 20 ms windows and returns dB per second; -30
// means a 60 dB fall in 2 seconds. The range must lie within the samples and hold at least two
// whole windows, because with fewer the last division is 0 by 0.
double energySlope(const std::vector<float>& iSamples, double iRate, double iFrom, double iTo) {
    const auto window = static_cast<size_t>(0.02 * iRate);
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int32_t count = 0;
    for (auto start = static_cast<size_t>(iFrom * iRate); start + window <= static_cast<size_t>(iTo * iRate);
         start += window) {
        double energy = 0.0;
        for (size_t i = start; i < start + window; ++i) energy += static_cast<double>(iSamples[i]) * iSamples[i];
        const double t = (static_cast<double>(start) + 0.5 * static_cast<double>(window)) / iRate;
        // The small term puts a silent window at -300 dB instead of minus infinity, which would
        // spoil the sums. Such windows still pull hard on the slope, so the range should end
        // before the signal does.
        const double db = 10.0 * std::log10(energy / static_cast<double>(window) + 1e-30);
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

void writeFloatWav(const std::filesystem::path& iPath, const std::vector<std::vector<float>>& iChannels, int32_t iRate) {
    const auto channels = static_cast<uint32_t>(iChannels.size());
    // The first channel sets the length, so the others must be at least as long.
    const size_t frames = channels == 0 ? 0 : iChannels[0].size();
    const auto dataBytes = static_cast<uint32_t>(frames * channels * 4);
    std::string out;
    // Written byte by byte, lowest first, as the format asks, whatever the byte order of the
    // machine.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](uint32_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    out += "RIFF";
    // The size of all that follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8 for
    // the data header, then the samples.
    put32(36 + dataBytes);
    out += "WAVEfmt ";
    put32(16);
    put16(3);  // IEEE float
    put16(channels);
    put32(static_cast<uint32_t>(iRate));
    // Bytes per second, followed by bytes per frame: two channels at 48000 give 384000 and 8.
    put32(static_cast<uint32_t>(iRate) * channels * 4);
    put16(channels * 4);
    put16(32);
    out += "data";
    put32(dataBytes);
    // Samples are interleaved, one from each channel per frame, and each float is stored by its
    // bit pattern, so values above 1 are kept unclipped.
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t bits = 0;
            std::memcpy(&bits, &iChannels[c][i], 4);
            put32(bits);
        }
    std::ofstream file(iPath, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // The stream keeps its error state, so this one test also catches a file that could not be
    // opened.
    if (!file) throw std::runtime_error("cannot write " + iPath.string());
}

std::filesystem::path dumpWav(const std::string& iName, const cRunResult& iRun, int32_t iRate) {
    const char* folder = std::getenv("MARZEL_BLOCK_WAV_DIR");
    // With the variable unset or empty nothing is written and the path comes back empty. The
    // folder must already exist, since opening the file does not create it and the write then
    // throws.
    if (folder == nullptr || *folder == 0) return {};
    const std::filesystem::path path = std::filesystem::path(folder) / (iName + ".wav");
    writeFloatWav(path, iRun.out, iRate);
    return path;
}

} // namespace BlockTest
