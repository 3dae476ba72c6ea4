// What every MIDI block must stand: full batches, data bytes of 0x80 and more, no allocation
// after prepare, and a graph released while its store and handles live on.
#include "AllocationChecker.h"
#include "BlockContainer.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "MidiBlockRig.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

const char* const kClasses[] = {"cMidiTrig",           "cMidiToParam", "cMidiSustain",   "cMidiTool",
                                "cMidiChordTransform", "cMidiXMod",    "cMidiNoteCount", "cLuaMidiProcessor"};
// Returns each event unchanged, so the Lua block's output can be compared with its input like that
// of the other blocks.
constexpr const char* kPassThrough = "function process(t, s, d1, d2, b4) cppProc.pushMidiEvent(t, s, d1, d2, b4) end";

void drainReports() {
    MarzelTest::cTraceCapture quiet(false);
    // Pending alerts outlive the block that raised them. They are delivered until none is left, so
    // one case's report is not counted in the next; the capture takes the text meanwhile.
    while (Tavik::deliverAudioThreadAlerts()) {}
}

// source -> block -> sink inside a container, its ports optimised away as before a
// hand-over, so the block meets whatever its source answers.
struct cOptimisedGraph : MarzelTest::cEngineBatch {
    std::shared_ptr<MarzelTest::cMidiSourceBlock> fSource = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    std::shared_ptr<MarzelTest::cMidiSinkBlock> fSink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");
    Block::pBlock fRoot = Block::createContainerBlock(MarzelTest::blockArgs("Root"));
    int32_t fTime = 0;

    cOptimisedGraph(Model::pStore iStore, const std::string& iClass, const std::string& iArgs) : cEngineBatch(std::move(iStore)) {
        Block::iConstruct& graph = *fRoot->getConstructInterface();
        graph.addBlock("source", fSource);
        Block::cBlockFactory factory;
        // The Lua class must be registered before createBlock asks for it by name.
        factory.registerBlockClass("cLuaMidiProcessor", &Block::createLuaMidiProcessorBlock);
        graph.addBlock("block",
                       factory.createBlock(blockArguments("Root/block", iClass, iArgs, "G_", true, true)));
        graph.addBlock("sink", fSink);
        graph.connect("source.outMidi", "block.inMidi");
        graph.connect("block.outMidi", "sink.inMidi");
        // A port id of -1 means the block has no chord input. Where it has one, the input is
        // connected to a source that is given no events here.
        if (graph.getBlock("block")->getPortManager()->getPortId("inMidiChord") != -1) {
            graph.addBlock("chords", std::make_shared<MarzelTest::cMidiSourceBlock>("Root/chords"));
            graph.connect("chords.outMidi", "block.inMidiChord");
        }
        // Optimising comes after the last connection and before prepare, so the blocks are
        // prepared with the ports they will really use.
        Block::optimiseBlockSystem(fRoot.get());
        fRoot->prepare(48000.0f);
        // Room for the 5000-event batches is reserved up front. Without it, the assign in batch()
        // would have to grow the vector and set off the allocation guard.
        fSource->fEvents.reserve(8192);
    }
    // audio thread side of a batch: the engine's flush, then the pull.
    int32_t batch(const tEvents& iInput) {
        // Copies into the reserved capacity instead of replacing the vector, which keeps the
        // test's own input from allocating.
        fSource->fEvents.assign(iInput.begin(), iInput.end());
        fTime += Block::kBatchFrames;
        beginBatch(fTime);
        // An empty input leaves the source asleep, so the pull then sees no wake-up from it.
        if (!iInput.empty()) fSource->wakeUp(0, fTime);
        return fSink->pull(fTime);
    }
};

// Notes, pedals and controllers on several channels.
tEvents playing(int32_t iRound) {
    tEvents events;
    for (int32_t c = 0; c < 3; ++c) {
        // The sustain pedal goes down in even rounds and up in odd ones, so notes are held across
        // batches.
        events.push_back(ev(0xB0 + c, 64, iRound % 2 ? 0 : 127, 1));
        events.push_back(ev(0x90 + c, 36 + iRound, 100, 2));
        // Ends the note begun one round earlier: round 2 starts key 38 and releases 37, which
        // round 1 started. One key per channel is therefore still sounding when a batch ends.
        events.push_back(ev(0x80 + c, 35 + iRound, 0, 3));
        events.push_back(ev(0xB0 + c, 7, 90, 4));
        events.push_back(ev(0xE0 + c, 0, 64, 5));
    }
    // Controller 123 is All Notes Off. It is sent on the second channel only, so the other two
    // keep their held notes.
    events.push_back(ev(0xB1, 123, 0, 6));
    return events;
}

} // namespace

// Each block gets a small musical batch and then 5000 note-ons, six times over, with settings
// changing in between. The pull must return the expected number of events while the guard forbids
// allocation.
TEST(MidiBlocksSafety, AFullBatchKeepsTheCapacityAndAllocatesNothingAfterPrepare) {
    const struct {
        const char* cls;
        const char* args;
        int32_t kept;  // of 5000 events
    } kCases[] = {
        {"cMidiTrig", "", 2048},
        {"cMidiToParam", "cc,7,Targets,Sources\nnote-on,40,Targets,Sources", 0},
        {"cMidiSustain", "", 2048},
        {"cMidiTool", "hasFullFeedback", 2048},
        {"cMidiChordTransform", "", 2048},
        {"cMidiXMod", "", 2048},
        {"cMidiNoteCount", "MasterMapNoteNr,KitPieceSlot\n\n60,KPS_Snare", 5000},  // passes its input as it stands
        {"cLuaMidiProcessor", kPassThrough, 2048},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cls);
        drainReports();
        Model::pStore store = ModelStore_createInstance(16384);
        const int32_t value = Model::getOrCreate(store, "value", 0.25f, false);
        store->setString(store->createObject("Targets", Model::kTypeString), "", -1);
        store->setString(store->createObject("Sources", Model::kTypeString), "", -1);
        // The target and source lists hold object ids. They let the cMidiToParam rules copy
        // "value" into "dst", which is checked after the last round.
        Model::AppendArray<int32_t>(store, store->nameToId("Targets"), {Model::getOrCreate(store, "dst", 0.0f, false)}, true);
        Model::AppendArray<int32_t>(store, store->nameToId("Sources"), {value}, true);
        cOptimisedGraph graph(store, c.cls, c.args);
        const tEvents many(5000, ev(0x90, 60, 100));
        graph.batch(playing(9));  // first calls may set up what later ones reuse (the Lua block's frames)
        MarzelTest::cTraceCapture trace(false);
        for (int32_t round = 0; round < 6; ++round) {
            // Settings and records change between batches, on another thread in real use.
            store->setFloat(store->nameToId("G_Transpose"), static_cast<float>(round % 3));
            store->setFloat(store->nameToId("G_ChannelMatrix02"), static_cast<float>(1 + round % 2));
            store->setFloat(value, 0.5f + static_cast<float>(round));
            store->setFloat(store->nameToId("G_Mode_2"), static_cast<float>(round));
            store->setFloat(Model::getOrCreate(store, "GlobalTime", 0.0f, false), 0.1f * static_cast<float>(round));
            // Only a block with trigger records has created this object; -1 skips the write for
            // the others.
            if (store->nameToId("G_KeyTrigInjected36") != -1) {
                const std::string record = trigRecord(36 + round, {38, 42});
                // The length is given explicitly because the record is padded with zero bytes.
                store->setString(store->nameToId("G_KeyTrigInjected36"), record.data(), 21);
            }
            // Building the events allocates, so it must happen before the guard starts. The guard
            // ends with the loop body, which leaves the next round's settings outside it.
            const tEvents played = playing(round);
            cFailOnAllocation guard;
            graph.batch(played);
            EXPECT_EQ(graph.batch(many), c.kept);
        }
        // The block that passes nothing on writes the parameter instead: round 5 set the source to
        // 0.5 + 5 = 5.5. With the other blocks the target keeps its initial 0.
        EXPECT_EQ(store->getFloat(store->nameToId("dst")), c.kept == 0 ? 5.5f : 0.0f);
        // Only a count equal to the output capacity means loss; cMidiNoteCount returns the full
        // 5000 and cMidiToParam returns none by design.
        const bool dropped = c.kept == Block::kMidiBlockOutputEvents;
        EXPECT_EQ(Tavik::deliverAudioThreadAlerts(), dropped);
        // 5000 - 2048 = 2952 events are lost in each large batch, yet the six overflowing batches
        // must yield a single line here.
        EXPECT_EQ(trace.count("Root/block: 2952 MIDI events dropped (more than 2048 in one batch)"), dropped ? 1 : 0);
        drainReports();
    }
}

TEST(MidiBlocksSafety, DataBytesOf0x80AndMoreTouchNoTable) {
    // Seven message kinds, three first bytes and four second bytes make 84 events on the sixth
    // channel. Masking with 63 keeps the offsets within 0 to 63.
    tEvents wild;
    for (const int kind : {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0})
        for (const int data1 : {0x80, 0xC5, 0xFF})
            for (const int data2 : {0x00, 0x7F, 0x80, 0xFF}) wild.push_back(ev(kind | 5, data1, data2, data2 & 63));
    tEvents highSecond;  // keys in range, second bytes beyond it
    for (const int kind : {0x90, 0xB0, 0xE0}) highSecond.push_back(ev(kind | 2, 64, 0xF0));
    for (const char* cls : kClasses) {
        SCOPED_TRACE(cls);
        cMidiRig rig(cls, std::string(cls) == "cLuaMidiProcessor" ? kPassThrough : "hasFullFeedback", "W_");
        // set() creates a missing object, so the same settings can be written whichever class is
        // under test.
        rig.set("W_Transpose", 12.0f);
        rig.set("W_CCNumberToParam", 64.0f);
        rig.set("W_Mode_6", 6.0f);
        // The record's key 0xC5 also occurs among the wild events. The output must still equal the
        // input, so this record may not add keys 1 and 2.
        rig.setBytes("W_KeyTrigInjected1", trigRecord(0xC5, {1, 2}));
        // The pedal is pressed on the channel the wild events use, so they arrive while notes are
        // being held.
        rig.run({ev(0xB5, 64, 127)});  // the pedal down where there is one
        // cMidiToParam sends no events on; the other classes must return the wild batch byte for
        // byte and in order.
        const std::string expected = std::string(cls) == "cMidiToParam" ? "" : text(wild);
        EXPECT_EQ(rig.run(wild), expected);
        // Output is not compared here; the batch only has to be processed, as does the release of
        // pedals and notes that follows.
        rig.run(highSecond);
        rig.run({ev(0xB5, 64, 0), ev(0xB2, 64, 0), ev(0xB2, 123, 0)});
    }
}

TEST(MidiBlocksSafety, AReleasedGraphLeavesNoListenerAndIsNeverCalled) {
    // Declared first and so destroyed last, after the store and the handles connected to it.
    cNullObserver observer;
    Model::pStore store = ModelStore_createInstance(16384);
    Model::ObserverHandle blockHandle = store->connectObserver(observer, false);
    Model::ObserverHandle paramHandle = store->connectObserver(observer, false);
    // Counts the free listener places by adding probes until addListener throws or the limit is
    // reached, then removes them again. The probe lives only inside this lambda, so none may stay
    // registered after it.
    const int32_t before = [&] {
        cNullObserver probe;
        int32_t free = 0;
        const int32_t id = Model::getOrCreate(store, "probe", 0.0f, false);
        for (; free < Model::kMaxListenersPerHandle; ++free) {
            try {
                store->addListener(blockHandle, id, 1000 + free, &probe, false);
            } catch (const std::exception&) {
                break;
            }
        }
        for (int32_t i = 0; i < free; ++i) store->removeListener(blockHandle, id, 1000 + i, &probe);
        return free;
    }();
    {
        // The inner scope is the point of the test: the container and its four blocks are
        // destroyed at its end, while store, handles and observer live on.
        Block::pBlock root = Block::createContainerBlock(MarzelTest::blockArgs("Root"));
        Block::iConstruct& graph = *root->getConstructInterface();
        Block::cBlockFactory factory;
        factory.registerBlockClass("cLuaMidiProcessor", &Block::createLuaMidiProcessorBlock);
        // The four blocks share the prefix "L_", so objects of the same name are shared between
        // them, and one write below can concern several.
        for (const char* cls : {"cMidiTrig", "cMidiTool", "cMidiXMod", "cLuaMidiProcessor"})
            graph.addBlock(cls, factory.createBlock(Block::cCreateArguments{.fPath = std::string("Root/") + cls,
                                                                            .fClassName = cls,
                                                                            .fModel = store,
                                                                            .fBlockObserverHandle = blockHandle,
                                                                            .fBlockParamHandle = paramHandle,
                                                                            .fModelPrefix = "L_",
                                                                            .fAddToStateSet = true,
                                                                            .fAddToParamSet = true}));
        graph.connect("cMidiTrig.outMidi", "cMidiTool.inMidi");
        graph.connect("cMidiTool.outMidi", "cMidiXMod.inMidi");
        graph.connect("cMidiXMod.outMidi", "cLuaMidiProcessor.inMidi");
        root->prepare(48000.0f);
    }
    // Every object of theirs changes; the flush reaches nobody.
    const std::string record = trigRecord(1, {2});
    store->setString(store->nameToId("L_KeyTrigInjected1"), record.data(), 21);
    for (const char* name : {"L_Transpose", "L_Reset", "L_ChannelMatrix01", "L_BlockAll", "SustainPedalDown",
                             "GlobalVelocityResponse", "TimeStamp"})
        store->setFloat(store->nameToId(name), 3.0f);
    // The flush result counts what was delivered. Anything but 0 would mean a notification for a
    // destroyed block.
    EXPECT_EQ(store->flushNotificationQueue(blockHandle), 0);
    EXPECT_EQ(store->flushNotificationQueue(paramHandle), 0);
    // And the handle has room for as many listeners as before the graph existed.
    cNullObserver probe;
    const int32_t id = store->nameToId("probe");
    int32_t free = 0;
    for (; free < Model::kMaxListenersPerHandle; ++free) {
        try {
            store->addListener(blockHandle, id, 1000 + free, &probe, false);
        } catch (const std::exception&) {
            break;
        }
    }
    // A listener left behind by the graph would occupy a place and make this count smaller than
    // the first.
    EXPECT_EQ(free, before);
}
