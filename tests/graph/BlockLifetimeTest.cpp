#include "AllocationChecker.h"
#include "BlockContainer.h"
#include "BlockGain.h"
#include "BlockPorts.h"
#include "DebugUtils.h"
#include "TestBlocks.h"
#include "TestErrors.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace MarzelTest;

namespace {

class cCountingObserver : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override { ++fCalls; }
    int fCalls = 0;
};

int gBlockNotices = 0;

// Listens to "watched" on the observer handle and binds a view and a parameter on the
// parameter handle; optionally fails after registering.
class cListeningBlock : public Block::abcBlock, public Model::iObserver {
public:
    cListeningBlock(const Block::cCreateArguments& iArgs, bool iFail) : abcBlock(iArgs) {
        const Model::pStore& store = getModel();
        addModelListener(Model::getOrCreate(store, "watched", 0.0f, false), 3, this);
        addFloatView(Model::getOrCreate(store, "viewed", 0.0f, false));
        addFloatParam("param", -1, Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 1.0f, 0.5f, nullptr));
        if (iFail) throw std::runtime_error("constructor failed");
    }
    void objectChanged(int32_t, int32_t) override { ++gBlockNotices; }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}
};

// A store with the two queued handles a graph's blocks use.
struct cModelFixture {
    cCountingObserver fObserver;
    Model::pStore fStore = ModelStore_createInstance(64);
    Model::ObserverHandle fBlockObserverHandle = fStore->connectObserver(fObserver, false);
    Model::ObserverHandle fBlockParamHandle = fStore->connectObserver(fObserver, false);

    Block::cCreateArguments args(const std::string& iPath) {
        return blockArgs(iPath, "", fStore, fBlockObserverHandle, fBlockParamHandle);
    }
    // Changes every object the blocks listen to, then flushes both handles.
    int32_t changeAndFlush(float iValue) {
        for (const char* name : {"watched", "viewed", "param", "param.meta"}) {
            const int32_t id = fStore->nameToId(name);
            if (fStore->getType(id) == Model::kTypeFloat)
                fStore->setFloat(id, iValue);
            else
                fStore->setString(id, ("0.5 " + std::to_string(iValue)).c_str(), -1);
        }
        return fStore->flushNotificationQueue(fBlockParamHandle) + fStore->flushNotificationQueue(fBlockObserverHandle);
    }
    // Every listener item of the handle can be taken again: the store holds none of ours.
    bool handleIsFree(const Model::ObserverHandle& iHandle) {
        const int32_t id = fStore->nameToId("watched");
        cCountingObserver probe;
        for (int32_t i = 0; i < Model::kMaxListenersPerHandle; ++i) {
            try {
                fStore->addListener(iHandle, id, 100 + i, &probe, false);
            } catch (const std::exception&) {
                return false;
            }
        }
        for (int32_t i = 0; i < Model::kMaxListenersPerHandle; ++i) fStore->removeListener(iHandle, id, 100 + i, &probe);
        return true;
    }
};

} // namespace

TEST(BlockLifetime, ReleasedGraphLeavesNoListenerBehind) {
    cModelFixture model;
    auto root = std::static_pointer_cast<Block::cContainer>(Block::createContainerBlock(model.args("Root")));
    root->addBlock("one", std::make_shared<cListeningBlock>(model.args("Root/one"), false));
    root->addBlock("box", Block::createContainerBlock(model.args("Root/box")));
    root->addBlock("box/two", std::make_shared<cListeningBlock>(model.args("Root/box/two"), false));
    gBlockNotices = 0;
    EXPECT_GT(model.changeAndFlush(1.0f), 0);
    EXPECT_EQ(gBlockNotices, 2);

    root.reset();  // the handles live on
    gBlockNotices = 0;
    EXPECT_EQ(model.changeAndFlush(2.0f), 0);
    EXPECT_EQ(gBlockNotices, 0);
    EXPECT_EQ(model.fObserver.fCalls, 0);
    EXPECT_TRUE(model.handleIsFree(model.fBlockObserverHandle));
    EXPECT_TRUE(model.handleIsFree(model.fBlockParamHandle));
}

TEST(BlockLifetime, FailedConstructorWithdrawsWhatItRegistered) {
    cModelFixture model;
    EXPECT_EQ(errorOf([&] { cListeningBlock block(model.args("Root/bad"), true); }), "constructor failed");
    gBlockNotices = 0;
    EXPECT_EQ(model.changeAndFlush(3.0f), 0);
    EXPECT_EQ(gBlockNotices, 0);
    EXPECT_TRUE(model.handleIsFree(model.fBlockObserverHandle));
    EXPECT_TRUE(model.handleIsFree(model.fBlockParamHandle));
}

namespace {

// The thread that flushes the parameter handle, as the audio thread does every batch. For
// each round asked of it, it writes the upstream gain's modifier and flushes, so that a gain
// that still listens is told of a change; between requests it touches nothing.
struct cFlusher {
    cModelFixture& fModel;
    int32_t fModifierId;
    std::atomic<bool> fStop{false};
    std::atomic<int> fRequested{0};
    std::atomic<int> fDone{0};
    std::thread fThread{[this] {
        while (!fStop.load()) {
            const int done = fDone.load();
            if (done >= fRequested.load()) {
                std::this_thread::yield();
                continue;
            }
            fModel.fStore->setFloat(fModifierId, done % 2 ? 0.5f : 0.25f);
            fModel.fStore->flushNotificationQueue(fModel.fBlockParamHandle);
            fDone.store(done + 1);
        }
    }};
    ~cFlusher() {
        fStop.store(true);
        fThread.join();
    }
    // Two rounds of notices, finished when this returns (or after 10 s).
    void runTwoRounds() {
        const int target = fRequested.fetch_add(2) + 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fDone.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
};

// A block of the released graph that makes the dangerous moment last: when it goes after the
// downstream gain and before the upstream one (which still listens unless the whole graph
// was withdrawn first), it lets the flusher run two rounds of notices.
class cReleaseProbe : public Block::abcBlock {
public:
    cReleaseProbe(const Block::cCreateArguments& iArgs, cFlusher& iFlusher, std::weak_ptr<Block::iBlock> iUp,
                  std::weak_ptr<Block::iBlock> iDown, bool& oHeld)
        : abcBlock(iArgs), fFlusher(iFlusher), fUp(std::move(iUp)), fDown(std::move(iDown)), fHeld(oHeld) {}
    ~cReleaseProbe() override {
        if (!fDown.expired() || fUp.expired()) return;
        fHeld = true;
        fFlusher.runTwoRounds();
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wakeUp(int32_t, int32_t) override {}

private:
    cFlusher& fFlusher;
    std::weak_ptr<Block::iBlock> fUp;
    std::weak_ptr<Block::iBlock> fDown;
    bool& fHeld;
};

} // namespace

// inAudio -> A -> Z -> outAudio, two gains listening through the parameter handle, pulled once
// in silence so that every connection sleeps: a notice to A then wakes its output and follows
// it into Z (directly once the ports are optimised away, else through Z's input port). The
// graph goes while another thread flushes: no notice may reach A once Z is gone.
TEST(BlockLifetime, ConcurrentFlushNeverReachesAReleasedGraphsBlocks) {
    cModelFixture model;
    cFlusher flusher{model, Model::getOrCreate(model.fStore, "ALevel", 1.0f, false)};
    const auto gainArgs = [&](const std::string &iPath, const std::string &iModifier) {
        return Block::cCreateArguments{.fPath = iPath,
                                       .fClassName = "cGain",
                                       .fModel = model.fStore,
                                       .fBlockObserverHandle = model.fBlockObserverHandle,
                                       .fBlockParamHandle = model.fBlockParamHandle,
                                       .fArgString = iModifier};
    };
    for (const bool optimised : {false, true}) {
        SCOPED_TRACE(optimised ? "optimised" : "with ports");
        for (int round = 0; round < 40; ++round) {
            bool held = false;
            Block::pBlock root = Block::createContainerBlock(model.args("Root"));
            Block::iConstruct& graph = *root->getConstructInterface();
            Block::pBlock upstream = Block::createGainBlock(gainArgs("Root/A", "ALevel"));
            Block::pBlock downstream = Block::createGainBlock(gainArgs("Root/Z", "ZLevel"));
            graph.addBlock("A", upstream);
            graph.addBlock("Z", downstream);
            // The container's map empties from its last name down: Z, then M, then A.
            graph.addBlock("M", std::make_shared<cReleaseProbe>(model.args("Root/M"), flusher, upstream, downstream, held));
            graph.connect("inAudio", "A.in");
            graph.connect("A.out", "Z.in");
            graph.connect("Z.out", "outAudio");
            if (optimised) Block::optimiseBlockSystem(root.get());
            root->prepare(48000.0f);
            auto buffer = makeBuffer(2);
            pullPort(*root, root->getPortManager()->getPortId("outAudio"), buffer, 0);
            ASSERT_EQ(buffer.fGain, 0.0f);

            const std::weak_ptr<Block::iBlock> watch = upstream;
            upstream.reset();
            downstream.reset();
            root.reset();
            ASSERT_TRUE(watch.expired());
            ASSERT_TRUE(held) << "the probe did not go between the two gains";
        }
    }
}

//==== the deferred audio-thread report ====

namespace {

std::vector<std::string> gAlerts;

bool recordAlert(const std::string&, const std::string& iMessage, void*) {
    gAlerts.push_back(iMessage);
    return true;
}

class DeferredReport : public ::testing::Test {
protected:
    void SetUp() override {
        drain();
        gAlerts.clear();
        Tavik::setAlertSink(&recordAlert, nullptr);
    }
    void TearDown() override {
        drain();
        Tavik::setAlertSink(nullptr, nullptr);
    }
    static void drain() {
        cTraceCapture quiet(false);
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
};

} // namespace

TEST_F(DeferredReport, FirstTextIsKeptAndLaterOnesCounted) {
    cTraceCapture trace(false);
    Tavik::reportFromAudioThread("first", true);
    Tavik::reportFromAudioThread("second", true);
    Tavik::reportFromAudioThread("third", false);
    EXPECT_EQ(Tavik::audioThreadReportsMissed(), 2);
    EXPECT_TRUE(gAlerts.empty());  // nothing is shown from the reporting thread
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_EQ(gAlerts, (std::vector<std::string>{"first"}));
    EXPECT_TRUE(trace.saw("Audio thread: 2 further reports were not kept"));
    EXPECT_EQ(Tavik::audioThreadReportsMissed(), 0);
    EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());
}

TEST_F(DeferredReport, TraceOnlyReportShowsNoAlert) {
    cTraceCapture trace(false);
    Tavik::reportFromAudioThread("counted event", false);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_TRUE(gAlerts.empty());
    EXPECT_TRUE(trace.saw("counted event"));
    // The slot is free again for the next report.
    Tavik::reportFromAudioThread(std::string(2000, 'x').c_str(), true);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    ASSERT_EQ(gAlerts.size(), 1u);
    EXPECT_EQ(gAlerts[0].size(), 1023u);  // cut to the slot
}

TEST_F(DeferredReport, ReportingAllocatesNothing) {
    {
        cFailOnAllocation guard;
        Tavik::reportFromAudioThread("first", true);
        Tavik::reportFromAudioThread("second", false);
    }
    EXPECT_EQ(Tavik::audioThreadReportsMissed(), 1);
}

TEST_F(DeferredReport, ConcurrentReportsAreDeliveredOrCounted) {
    constexpr int kReports = 400;
    cTraceCapture trace(false);
    int delivered = 0;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < kReports; ++i) Tavik::reportFromAudioThread("tick", false);
        done = true;
    });
    while (!done) delivered += Tavik::deliverAudioThreadAlerts() ? 1 : 0;
    audio.join();
    while (Tavik::deliverAudioThreadAlerts()) ++delivered;
    int counted = Tavik::audioThreadReportsMissed();
    for (const std::string& line : trace.fLines) {
        const size_t at = line.find("Audio thread: ");
        if (at != std::string::npos) counted += std::atoi(line.c_str() + at + 14);
    }
    EXPECT_GE(delivered, 1);
    EXPECT_EQ(delivered + counted, kReports);
}

//==== no allocation while pulling ====

namespace {

PlugWrap::cMidiEvent midiEvent(int32_t iOffset, uint8_t iStatus, uint8_t iData1, uint8_t iData2) {
    PlugWrap::cMidiEvent e;
    e.fSampleOffset = iOffset;
    e.fStatus = iStatus;
    e.fData1 = iData1;
    e.fData2 = iData2;
    return e;
}

// 50 blocks: 10 audio sources through chains of 3 scalers (half inside a nested container)
// into the root's output, one source with two consumers; 5 MIDI sources merged into two
// sinks, one at the MIDI capacity and one past it.
struct cBigGraph {
    std::shared_ptr<Block::cContainer> root = makeContainer("Root");
    std::vector<std::shared_ptr<cSourceBlock>> sources;
    std::vector<std::shared_ptr<cMidiSourceBlock>> midiSources;
    std::vector<std::shared_ptr<cMidiSinkBlock>> sinks;

    cBigGraph() {
        root->addBlock("box", makeContainer("Root/box"));
        root->addBlock("box2", makeContainer("Root/box2"));
        for (int i = 0; i < 10; ++i) {
            const std::string n = std::to_string(i);
            const bool nested = i % 2 == 1;
            const std::string prefix = nested ? "box/" : "";
            sources.push_back(std::make_shared<cSourceBlock>("Root/src" + n));
            sources.back()->fValue = static_cast<float>(i);
            root->addBlock("src" + n, sources.back());
            for (int k = 0; k < 3; ++k)
                root->addBlock(prefix + "s" + n + "_" + std::to_string(k),
                               std::make_shared<cScaleBlock>("Root/" + prefix + "s" + n + "_" + std::to_string(k), 0.9f));
            if (nested) {
                root->connect("box/in" + n, "box/s" + n + "_0.in");
                root->connect("box/s" + n + "_0.out", "box/s" + n + "_1.in");
                root->connect("box/s" + n + "_1.out", "box/s" + n + "_2.in");
                root->connect("box/s" + n + "_2.out", "box/outAudio");
                root->connect("src" + n + ".out", "box.in" + n);
            } else {
                root->connect("src" + n + ".out", "s" + n + "_0.in");
                root->connect("s" + n + "_0.out", "s" + n + "_1.in");
                root->connect("s" + n + "_1.out", "s" + n + "_2.in");
                root->connect("s" + n + "_2.out", "outAudio");
            }
        }
        root->connect("box.outAudio", "outAudio");
        root->connect("src0.out", "outDirect");  // src0 has two consumers
        std::vector<PlugWrap::cMidiEvent> events;
        for (int i = 0; i < 512; ++i)
            events.push_back(midiEvent((i * 37) % 64, static_cast<uint8_t>(i % 3 == 0 ? 0xB0 : 0x90), static_cast<uint8_t>(i % 128),
                                       static_cast<uint8_t>((i * 7) % 128)));
        for (int i = 0; i < 5; ++i) {
            midiSources.push_back(std::make_shared<cMidiSourceBlock>("Root/box2/midi" + std::to_string(i), events));
            root->addBlock("box2/midi" + std::to_string(i), midiSources.back());
        }
        for (int i = 0; i < 2; ++i) {
            sinks.push_back(std::make_shared<cMidiSinkBlock>("Root/box2/sink" + std::to_string(i)));
            root->addBlock("box2/sink" + std::to_string(i), sinks.back());
        }
        for (int i = 0; i < 4; ++i) root->connect("box2/midi" + std::to_string(i) + ".outMidi", "box2/sink0.inMidi");
        for (int i = 0; i < 5; ++i) root->connect("box2/midi" + std::to_string(i) + ".outMidi", "box2/sink1.inMidi");
    }
};

} // namespace

TEST(BlockGraph, PullingAPreparedGraphAllocatesNothing) {
    cTraceCapture quiet(false);
    cBigGraph graph;
    Block::optimiseBlockSystem(graph.root.get());
    graph.root->prepare(48000.0f);
    auto buffer = makeBuffer(2);
    auto direct = makeBuffer(2);
    int32_t merged = 0;
    {
        cFailOnAllocation guard;
        for (int32_t t = 0; t < 40 * 64; t += 64) {
            if (t == 10 * 64) graph.sources[3]->fGain = 0.0f;
            if (t == 20 * 64) {
                graph.sources[3]->fGain = 1.0f;
                graph.sources[3]->wakeOutput(t);
            }
            for (auto& source : graph.midiSources) source->wakeUp(0, t);
            pullPort(*graph.root, 1000, buffer, t);
            pullPort(*graph.root, 1001, direct, t);
            merged += graph.sinks[0]->pull(t);
            graph.sinks[1]->pull(t);
        }
    }
    EXPECT_EQ(merged, 40 * 2048);
    EXPECT_EQ(graph.sinks[1]->fLast.fNumEvents, 2048);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_EQ(direct.fGain, 1.0f);
    while (Tavik::deliverAudioThreadAlerts()) {
    }
}
