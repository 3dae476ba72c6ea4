/*
 * Builds small graphs from the test blocks, pulls batches out of them and checks what arrives, how
 * often a source was called and which connections are awake afterwards. A pull enters at an output
 * port and goes upstream: port data calls its block, the block asks its own input connection, and
 * that leads to the port data holding the links to other blocks. Wake-ups travel the opposite way,
 * from a source towards the consumers. Ports have to be registered before they are linked, and the
 * batch time passed to a pull tells a new batch from a repeated one. Alerts raised while
 * processing wait in a shared slot until a test delivers them, which is why the fixture empties
 * it.
 */
#include "BlockPorts.h"
#include "DebugUtils.h"
#include "TestBlocks.h"
#include "TestErrors.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

using namespace MarzelTest;
using Block::cConnection;
using Block::cPortData;
using PlugWrap::cMidiEvent;

namespace {

// The id must be registered: getProcessor answers nullptr for an unknown one, and the result of
// the cast is dereferenced without a check.
cPortData& portData(Block::iBlock& iBlock, int32_t iId) {
    return *dynamic_cast<cPortData*>(iBlock.getPortManager()->getProcessor(iId));
}

// The temporary cConnection is gone after this statement. What lasts is the entry that connect()
// adds to the fInputs of the target's port data, so tests must look there for the live connection.
// The final true makes an unknown port name throw instead of leaving that end unresolved.
void link(const Block::pBlock& iFrom, const std::string& iFromPort, const Block::pBlock& iTo, const std::string& iToPort) {
    cConnection(iFrom, iFromPort, iTo, iToPort, true).connect();
}

// Compares addresses, not contents: a back list has to name the very record in use, and an equal
// copy elsewhere would not count.
bool holds(const std::vector<cConnection*>& iBack, const cConnection* iConnection) {
    return std::find(iBack.begin(), iBack.end(), iConnection) != iBack.end();
}

// Drains the audio-thread hand-over slot before and after each test.
class BlockPorts : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
    // The slot is reached through a free function, so it outlives each test's blocks. An alert
    // left over from one test would otherwise be delivered in another that expects its own text,
    // or none.
    static void drain() {
        cTraceCapture quiet(false);
        while (Tavik::deliverAudioThreadAlerts()) {
        }
    }
};

} // namespace

TEST_F(BlockPorts, RegistrationErrorsAndOrder) {
    auto block = std::make_shared<cSourceBlock>("Root/src");
    auto manager = block->getPortManager();
    Block::cConnection* slot = nullptr;
    manager->registerPort(&slot, "in", 0, 2);
    manager->registerPort(nullptr, "side", 5, 1);
    // Names and ids are each unique. "in" fails although id 7 is free, and "other" fails although
    // only its id 5 is taken; both messages carry the rejected name.
    EXPECT_EQ(errorOf([&] { manager->registerPort(nullptr, "in", 7, 2); }), "Port already registred: in");
    EXPECT_EQ(errorOf([&] { manager->registerPort(nullptr, "other", 5, 2); }), "Port already registred: other");
    // The order is that of registration, not of the numbers: the constructor of cSourceBlock
    // registered 1000 before the test added 0 and 5. The two refused calls left nothing behind.
    EXPECT_EQ(manager->getPortIds(), (std::vector<int32_t>{1000, 0, 5}));
    EXPECT_EQ(manager->getPortId("side"), 5);
    EXPECT_EQ(manager->getPortId("nothing"), -1);
    EXPECT_EQ(manager->getPortName(1000, true), "Root/src.out");
    EXPECT_EQ(manager->getPortName(1000, false), "out");
    EXPECT_EQ(manager->getPortChannels(5), 1);
}

TEST_F(BlockPorts, UnregisteredIdsAnswerEmpty) {
    auto block = std::make_shared<cSourceBlock>("Root/src");
    auto manager = block->getPortManager();
    EXPECT_EQ(manager->getPortName(42, true), "");
    EXPECT_EQ(manager->getPortName(42, false), "");
    // MIDI ports are registered with 0 channels too, so this answer alone does not tell an unknown
    // id from a MIDI port.
    EXPECT_EQ(manager->getPortChannels(42), 0);
    EXPECT_TRUE(manager->getConnections(42).empty());
    EXPECT_EQ(manager->getProcessor(42), nullptr);
}

// The two slots start out differently. fIn already points at the block's own fInRecord, which gets
// filled in place, while fOut is null and is set to an element that the output's port data owns.
TEST_F(BlockPorts, InternalConnectionsLinkBlockAndPortData) {
    auto scale = std::make_shared<cScaleBlock>("Root/scale");
    cPortData& in = portData(*scale, 0);
    cPortData& out = portData(*scale, 1000);
    // Input: the block's record runs from the port data to the block, and the port data's
    // back list holds the record.
    EXPECT_EQ(scale->fInRecord.fFrom, &in);
    EXPECT_EQ(scale->fInRecord.fTo, scale.get());
    EXPECT_TRUE(holds(in.fBackConnections, &scale->fInRecord));
    // Output: the block's pointer designates the first input of the output port data.
    ASSERT_EQ(out.fInputs.size(), 1u);
    EXPECT_EQ(scale->fOut, &out.fInputs[0]);

    // With the last argument false, the unknown name leaves its end at nullptr and -1, and the
    // other end is still resolved.
    const cConnection missing(scale, "nope", scale, "in", false);
    EXPECT_EQ(missing.fFrom, nullptr);
    EXPECT_EQ(missing.fFromPort, -1);
    EXPECT_EQ(missing.fToPort, 0);
    // With true, the constructor itself throws, so connect() is never reached with an open end.
    EXPECT_EQ(errorOf([&] { cConnection(scale, "out", scale, "nope", true); }), "Unknown port: Root/scale.nope");
}

// Back lists hold addresses of elements in the target's fInputs. Growing or erasing in that vector
// moves elements, so the entries in the sources' back lists have to follow; a stale one would
// dangle.
TEST_F(BlockPorts, BackListsStayConsistentWhenInputsGrow) {
    auto a = std::make_shared<cSourceBlock>("Root/a");
    auto b = std::make_shared<cSourceBlock>("Root/b");
    auto c = std::make_shared<cSourceBlock>("Root/c");
    auto scale = std::make_shared<cScaleBlock>("Root/scale");
    link(a, "out", scale, "in");
    link(b, "out", scale, "in");
    link(c, "out", scale, "in");
    cPortData& in = portData(*scale, 0);
    ASSERT_EQ(in.fInputs.size(), 3u);
    const cPortData* outs[] = {&portData(*a, 1000), &portData(*b, 1000), &portData(*c, 1000)};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Exactly one entry: a list that gained the new address but kept the old one would fail
        // here, before the comparison below looks at the first entry.
        ASSERT_EQ(outs[i]->fBackConnections.size(), 1u);
        EXPECT_EQ(outs[i]->fBackConnections[0], &in.fInputs[i]);
    }
    // Disconnecting the middle one keeps the others registered at their new places.
    cConnection middle = in.fInputs[1];
    middle.disconnect();
    ASSERT_EQ(in.fInputs.size(), 2u);
    EXPECT_TRUE(outs[1]->fBackConnections.empty());
    EXPECT_EQ(outs[0]->fBackConnections[0], &in.fInputs[0]);
    EXPECT_EQ(outs[2]->fBackConnections[0], &in.fInputs[1]);
}

// The gains differ, so the mix has to apply each one to the samples and answer gain 1. Channel 0
// is 1 * 1.0 + 10 * 0.5 = 6, and channel 1 is 2 * 1.0 + 11 * 0.5 = 7.5.
TEST_F(BlockPorts, TwoSourcesAreSummed) {
    auto a = std::make_shared<cSourceBlock>("Root/a");
    auto b = std::make_shared<cSourceBlock>("Root/b");
    auto scale = std::make_shared<cScaleBlock>("Root/scale", 1.0f);
    a->fValue = 1.0f;
    b->fValue = 10.0f;
    b->fGain = 0.5f;
    link(a, "out", scale, "in");
    link(b, "out", scale, "in");
    for (int32_t id : {0, 1000}) portData(*scale, id).prepare(48000.0f);
    auto buffer = makeBuffer(2);
    pullPort(*scale, 1000, buffer, 0);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_FLOAT_EQ(buffer.fChannels[0][0], 1.0f + 5.0f);
    EXPECT_FLOAT_EQ(buffer.fChannels[1][0], 2.0f + 5.5f);
}

TEST_F(BlockPorts, TwoConsumersCallTheBlockOnceAndGetTheSameBatch) {
    auto source = std::make_shared<cSourceBlock>("Root/src");
    source->fGain = 0.25f;
    auto x = std::make_shared<cScaleBlock>("Root/x", 1.0f);
    auto y = std::make_shared<cScaleBlock>("Root/y", 1.0f);
    link(source, "out", x, "in");
    link(source, "out", y, "in");
    // Both consumers share this output, so its batch has to be kept for the second pull; the port
    // is prepared before the first one.
    portData(*source, 1000).prepare(48000.0f);
    auto first = makeBuffer(2);
    auto second = makeBuffer(2);
    pullPort(*x, 1000, first, 64);
    // Same batch time as the pull through x, so the source is not called again and y receives the
    // batch already made.
    pullPort(*y, 1000, second, 64);
    EXPECT_EQ(source->fCalls, 1);
    EXPECT_EQ(second.fGain, first.fGain);
    // The gain travels beside the samples and is not multiplied into them on the way.
    EXPECT_EQ(second.fGain, 0.25f);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < Block::kBatchFrames; ++i) ASSERT_EQ(second.fChannels[c][i], first.fChannels[c][i]);
    // A new batch time ends the reuse and leads to a second call.
    pullPort(*x, 1000, first, 128);
    EXPECT_EQ(source->fCalls, 2);
}

// The pull runs from the scaler's output to the scaler, then to its input port, whose second
// connection leads back to the output that is still being processed. That nested request is
// answered with zeros instead of recursing without end.
TEST_F(BlockPorts, FeedbackLoopAnswersZerosWithGainOne) {
    auto source = std::make_shared<cSourceBlock>("Root/src");
    source->fGain = 0.0f;  // only the loop could make sound
    auto scale = std::make_shared<cScaleBlock>("Root/scale", 1.0f);
    link(source, "out", scale, "in");
    link(scale, "out", scale, "in");  // the output feeds its own input
    for (int32_t id : {0, 1000}) portData(*scale, id).prepare(48000.0f);
    auto buffer = makeBuffer(2);
    // A leftover value shows that the zeros are really written. With gain 1 a consumer reads the
    // samples, so stale ones would be heard.
    buffer.fChannels[0][0] = 7.0f;
    pullPort(*scale, 1000, buffer, 0);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_EQ(buffer.fChannels[0][0], 0.0f);
    // The loop's connection counts as sound and stays awake.
    EXPECT_TRUE(portData(*scale, 0).fInputs[1].fAwake);
    // The plain source answered gain 0, so its connection went to sleep in the same pull.
    EXPECT_FALSE(portData(*scale, 0).fInputs[0].fAwake);
}

TEST_F(BlockPorts, ASourceThatThrowsLeavesNoPortBusy) {
    // Throws in its first pull, then plays 1.0 like any source.
    class cThrowingSource : public cSourceBlock {
    public:
        using cSourceBlock::cSourceBlock;
        void process(int32_t iPort, Block::cAudioBatchBuffer& ioBuffer) override {
            if (fThrow) {
                // Cleared before the throw, since nothing after it runs; the next call then plays.
                fThrow = false;
                throw std::runtime_error("source failed");
            }
            cSourceBlock::process(iPort, ioBuffer);
        }
        bool fThrow = true;
    };
    auto source = std::make_shared<cThrowingSource>("Root/src");
    auto scale = std::make_shared<cScaleBlock>("Root/scale", 1.0f);
    link(source, "out", scale, "in");
    auto buffer = makeBuffer(2);
    EXPECT_EQ(errorOf([&] { pullPort(*scale, 1000, buffer, 0); }), "source failed");
    // The exception passes through both ports while they are processing. A flag left set would
    // make later pulls look like a feedback loop.
    for (int32_t id : {0, 1000}) EXPECT_FALSE(portData(*scale, id).fBusy);
    // A second pull of the failed batch is silence, not the zeros of a feedback loop.
    pullPort(*scale, 1000, buffer, 0);
    EXPECT_EQ(buffer.fGain, 0.0f);
    // Sound here also shows that the silent answer before it did not put fInRecord to sleep: with
    // that connection asleep the scaler would answer gain 0 without asking the source.
    pullPort(*scale, 1000, buffer, 64);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_EQ(buffer.fChannels[0][0], 1.0f);
}

TEST_F(BlockPorts, SilenceSleepsUntilAWakeUpReArmsTheConnections) {
    auto source = std::make_shared<cSourceBlock>("Root/src");
    auto scale = std::make_shared<cScaleBlock>("Root/scale", 1.0f);
    auto last = std::make_shared<cScaleBlock>("Root/last", 1.0f);
    link(source, "out", scale, "in");
    link(scale, "out", last, "in");
    auto buffer = makeBuffer(2);
    source->fGain = 0.0f;
    // Gain 0 comes back down the chain, and each stage that receives it marks the connection it
    // asked through as asleep.
    pullPort(*last, 1000, buffer, 0);
    EXPECT_EQ(source->fCalls, 1);
    EXPECT_FALSE(portData(*scale, 0).fInputs[0].fAwake);
    EXPECT_FALSE(scale->fInRecord.fAwake);
    source->fGain = 1.0f;  // sound again, but nobody asks until a wake-up
    // Batches 64, 128 and 192 end at the last scaler, whose input is asleep, so the source's new
    // gain stays unnoticed.
    for (int32_t t = 64; t < 256; t += 64) pullPort(*last, 1000, buffer, t);
    EXPECT_EQ(source->fCalls, 1);
    EXPECT_EQ(buffer.fGain, 0.0f);

    // Runs through every stage down to the last block, marking each connection awake. All of them
    // are needed, because a pull stops at the first sleeping one.
    source->wakeOutput(256);
    EXPECT_TRUE(portData(*scale, 0).fInputs[0].fAwake);
    EXPECT_TRUE(scale->fInRecord.fAwake);
    EXPECT_TRUE(last->fInRecord.fAwake);
    pullPort(*last, 1000, buffer, 256);
    EXPECT_EQ(source->fCalls, 2);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_FLOAT_EQ(buffer.fChannels[0][0], 1.0f);

    // A wake-up that meets an awake connection goes no further.
    last->fInRecord.fAwake = false;
    portData(*scale, 0).wakeUp(0, 320);
    EXPECT_FALSE(last->fInRecord.fAwake);
}

TEST_F(BlockPorts, UnconnectedAudioPortIsSilent) {
    auto scale = std::make_shared<cScaleBlock>("Root/scale");
    auto buffer = makeBuffer(2);
    buffer.fGain = 1.0f;
    pullPort(*scale, 1000, buffer, 0);
    EXPECT_EQ(buffer.fGain, 0.0f);
}

//==== MIDI ====

namespace {

cMidiEvent ev(int32_t iOffset, uint8_t iStatus, uint8_t iData1, uint8_t iData2) {
    cMidiEvent e;
    e.fSampleOffset = iOffset;
    e.fStatus = iStatus;
    e.fData1 = iData1;
    e.fData2 = iData2;
    return e;
}

// Copies the events, because the buffer only points at memory that belongs to a block or a port. A
// null pointer with count 0 gives an empty vector.
std::vector<cMidiEvent> eventsOf(const Block::cMidiBatchBuffer& iBuffer) {
    return std::vector<cMidiEvent>(iBuffer.fEvents, iBuffer.fEvents + iBuffer.fNumEvents);
}

bool sameEvents(const std::vector<cMidiEvent>& iA, const std::vector<cMidiEvent>& iB) {
    if (iA.size() != iB.size()) return false;
    for (size_t i = 0; i < iA.size(); ++i)
        if (iA[i].fSampleOffset != iB[i].fSampleOffset || iA[i].fStatus != iB[i].fStatus ||
            iA[i].fData1 != iB[i].fData1 || iA[i].fData2 != iB[i].fData2)
            return false;
    return true;
}

} // namespace

// Audio connections sleep on silence, but MIDI ones sleep after a pull even when it brought
// events. A source therefore has to send a wake-up for each further batch in which it has
// something to deliver.
TEST_F(BlockPorts, MidiConnectionSleepsAfterEveryPull) {
    auto source = std::make_shared<cMidiSourceBlock>("Root/midi", std::vector<cMidiEvent>{ev(3, 0x90, 60, 100)});
    auto sink = std::make_shared<cMidiSinkBlock>("Root/sink");
    link(source, "outMidi", sink, "inMidi");
    preparePorts({source.get(), sink.get()});
    EXPECT_EQ(sink->pull(0), 1);
    EXPECT_EQ(source->fCalls, 1);
    EXPECT_FALSE(portData(*sink, 0).fInputs[0].fAwake);
    EXPECT_FALSE(sink->fInRecord.fAwake);
    // Answered by the sink alone: its input is asleep, so the source's count stays at 1.
    EXPECT_EQ(sink->pull(64), 0);
    EXPECT_EQ(source->fCalls, 1);
    source->wakeUp(0, 128);
    EXPECT_EQ(sink->pull(128), 1);
    EXPECT_EQ(source->fCalls, 2);
}

// At one offset, controllers come first, then the other kinds by ascending status; note-ons are
// ordered by velocity, then by note number. The low four bits of the status play no part, as 0xB1
// shows. The third case lists 0xE0 ahead of 0x80 within a single input, so the merge may not rely
// on its inputs being sorted.
TEST_F(BlockPorts, MidiOfSeveralInputsIsMergedInOrder) {
    const struct {
        const char* name;
        std::vector<cMidiEvent> first, second, merged;
    } kCases[] = {
        {"controller before note-on at one offset", {ev(5, 0x90, 60, 100)}, {ev(5, 0xB1, 7, 64)},
         {ev(5, 0xB1, 7, 64), ev(5, 0x90, 60, 100)}},
        {"note-off before note-on", {ev(5, 0x90, 60, 100)}, {ev(5, 0x80, 60, 0)},
         {ev(5, 0x80, 60, 0), ev(5, 0x90, 60, 100)}},
        {"controller before note-off and pitch bend", {ev(2, 0xE0, 0, 64), ev(2, 0x80, 1, 0)}, {ev(2, 0xB0, 1, 1)},
         {ev(2, 0xB0, 1, 1), ev(2, 0x80, 1, 0), ev(2, 0xE0, 0, 64)}},
        {"note-ons by velocity, then note number", {ev(0, 0x90, 64, 100), ev(0, 0x90, 62, 100)},
         {ev(0, 0x90, 70, 0)}, {ev(0, 0x90, 70, 0), ev(0, 0x90, 62, 100), ev(0, 0x90, 64, 100)}},
        {"offsets ascending", {ev(9, 0xB0, 1, 1), ev(40, 0x90, 1, 1)}, {ev(3, 0x90, 2, 2), ev(41, 0x80, 2, 0)},
         {ev(3, 0x90, 2, 2), ev(9, 0xB0, 1, 1), ev(40, 0x90, 1, 1), ev(41, 0x80, 2, 0)}},
        {"equal events keep their input order", {ev(1, 0xA0, 1, 1)}, {ev(1, 0xA0, 2, 2)},
         {ev(1, 0xA0, 1, 1), ev(1, 0xA0, 2, 2)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto one = std::make_shared<cMidiSourceBlock>("Root/one", c.first);
        auto two = std::make_shared<cMidiSourceBlock>("Root/two", c.second);
        auto sink = std::make_shared<cMidiSinkBlock>("Root/sink");
        // The order of these two calls makes c.first the earlier input, which decides the result
        // for events that compare equal.
        link(one, "outMidi", sink, "inMidi");
        link(two, "outMidi", sink, "inMidi");
        preparePorts({one.get(), two.get(), sink.get()});
        sink->pull(0);
        EXPECT_TRUE(sameEvents(eventsOf(sink->fLast), c.merged));
    }
}

TEST_F(BlockPorts, OneMidiInputIsNeverReordered) {
    // Out of order on purpose. Sorting would give 0xB0 at 2, 0x90 at 2, then 0x90 at 9, so any
    // reordering of a single input shows.
    const std::vector<cMidiEvent> events = {ev(9, 0x90, 60, 100), ev(2, 0xB0, 1, 1), ev(2, 0x90, 1, 0)};
    auto source = std::make_shared<cMidiSourceBlock>("Root/midi", events);
    auto sink = std::make_shared<cMidiSinkBlock>("Root/sink");
    link(source, "outMidi", sink, "inMidi");
    preparePorts({source.get(), sink.get()});
    sink->pull(0);
    EXPECT_TRUE(sameEvents(eventsOf(sink->fLast), events));
}

TEST_F(BlockPorts, UnconnectedMidiInputIsEmptyAndReportedOnce) {
    auto sink = std::make_shared<cMidiSinkBlock>("Root/sink");
    cPortData& in = portData(*sink, 0);
    in.prepare(48000.0f);
    for (int32_t t = 0; t < 3 * 64; t += 64) {
        Block::cMidiBatchBuffer events;
        events.fBatchTime = t;
        // Called on the port data directly: sink->pull would put the connection to sleep after the
        // first batch, and the later ones would never reach the port.
        EXPECT_NO_THROW(in.processMidi(0, events));
        EXPECT_EQ(events.fNumEvents, 0);
        EXPECT_EQ(events.fEvents, nullptr);
    }
    // The capture can start after the batches because processing only leaves the alert in the
    // slot; its text is traced on delivery.
    cTraceCapture trace(false);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_TRUE(trace.saw("Port not connected: : inMidi"));
    EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());  // once, not once per batch
}

// The limit depends on the channel count a port is registered with. The first source fills it
// exactly and the second adds 5 more, so 5 must be dropped whatever the limit is.
TEST_F(BlockPorts, MidiBeyondTheCapacityIsDroppedAndCounted) {
    const struct {
        const char* name;
        int32_t channels;
        int32_t capacity;
    } kCases[] = {{"audio port", 2, Block::kAudioPortMidiEvents}, {"MIDI port", 0, Block::kMidiPortMidiEvents}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto holder = std::make_shared<cMidiSinkBlock>("Root/holder");
        // Registered without a slot, so the block itself never pulls this port and the test calls
        // its processMidi. It has to exist before preparePorts, which goes through the ids present
        // at that moment.
        holder->getPortManager()->registerPort(nullptr, "merge", 1, c.channels);
        cPortData& merge = portData(*holder, 1);
        std::vector<cMidiEvent> many(static_cast<size_t>(c.capacity), ev(0, 0x90, 1, 1));
        auto one = std::make_shared<cMidiSourceBlock>("Root/one", many);
        auto two = std::make_shared<cMidiSourceBlock>("Root/two", std::vector<cMidiEvent>(5, ev(0, 0xB0, 1, 1)));
        cConnection(one.get(), 1000, &merge, 1).connect();
        cConnection(two.get(), 1000, &merge, 1).connect();
        preparePorts({one.get(), two.get(), holder.get()});
        Block::cMidiBatchBuffer events;
        events.fBatchTime = 0;
        merge.processMidi(1, events);
        EXPECT_EQ(events.fNumEvents, c.capacity);
        EXPECT_EQ(merge.getDroppedMidiEvents(), 5);
        // Room for the full limit is there, so a merge up to that size does not have to allocate.
        EXPECT_GE(merge.fMidiEvents.capacity(), static_cast<size_t>(c.capacity));
        cTraceCapture trace(false);
        // Delivering also empties the slot for the next case, as the fixture drains only around
        // the whole test.
        EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
        EXPECT_TRUE(trace.saw("Root/holder.merge: 5 MIDI events dropped"));
    }
}

TEST_F(BlockPorts, MergeMatchesAStableSortByOffsetKindVelocityAndNote) {
    // The order written as a key: offset, controllers first then the kinds ascending, and for
    // note-ons velocity then note number.
    auto key = [](const cMidiEvent& e) {
        const int kind = e.fStatus & 0xF0;
        const bool noteOn = kind == 0x90;
        // -1 puts controllers ahead of 0x80, the lowest kind used. Events other than note-ons get
        // zeros in the last two places, so they tie and the stable sort leaves them in input
        // order.
        return std::make_tuple(e.fSampleOffset, kind == 0xB0 ? -1 : kind, noteOn ? e.fData2 : 0, noteOn ? e.fData1 : 0);
    };
    // A fixed seed repeats the same sequence in each run. The multiplication wraps modulo 2^32,
    // and the shift drops the low bits, which vary least in such a generator.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t iRange) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % iRange;
    };
    const uint8_t kKinds[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xE0};
    // The small ranges below force ties: 8 offsets times 17 kinds of key (5 plain kinds plus 12
    // note-on pairs) make 136 keys, so 300 events must repeat some. The largest size also has to
    // fit the MIDI port's limit, or events would be dropped.
    for (int32_t n : {0, 1, 2, 3, 7, 64, 127, 300}) {
        SCOPED_TRACE(n);
        std::vector<cMidiEvent> parts[3];
        std::vector<cMidiEvent> all;
        for (int32_t i = 0; i < n; ++i) {
            const cMidiEvent e = ev(static_cast<int32_t>(next(8)), static_cast<uint8_t>(kKinds[next(6)] | next(2)),
                                    static_cast<uint8_t>(next(4)), static_cast<uint8_t>(next(3)));
            parts[next(3)].push_back(e);
        }
        // Joined in the order in which the sources are linked below, so that ties in the expected
        // list follow input order too.
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        std::stable_sort(all.begin(), all.end(), [&](const cMidiEvent& a, const cMidiEvent& b) { return key(a) < key(b); });
        auto sink = std::make_shared<cMidiSinkBlock>("Root/sink");
        std::vector<std::shared_ptr<cMidiSourceBlock>> sources;
        // All three are connected even if a part is empty; with one connection the events would
        // pass through unsorted.
        for (int i = 0; i < 3; ++i) {
            sources.push_back(std::make_shared<cMidiSourceBlock>("Root/m" + std::to_string(i), parts[i]));
            link(sources.back(), "outMidi", sink, "inMidi");
            preparePorts({sources.back().get()});
        }
        preparePorts({sink.get()});
        sink->pull(0);
        EXPECT_TRUE(sameEvents(eventsOf(sink->fLast), all));
    }
}
