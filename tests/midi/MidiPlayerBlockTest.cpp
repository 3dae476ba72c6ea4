// The MIDI player block as the engine runs it (flushes, drivers, then the pull), its
// sequencer's tick arithmetic, its limits on the audio thread, its place in the drive order
// and its lifetime in a graph that is replaced.
#include "AESequencer.h"
#include "AllocationChecker.h"
#include "BlockMidiProcessing.h"
#include "DebugUtils.h"
#include "EngineBatch.h"
#include "MidiBlockRig.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

// Here iTime is an absolute tick in a sequence, or a sample offset in the batch when the event is
// injected, not a delta as in the MIDI files.
cTQSequencerEvent at(int32_t iTime, int iStatus, int iData1, int iData2) {
    cTQSequencerEvent event;
    event.fTime = iTime;
    event.fStatus = static_cast<uint8_t>(iStatus);
    event.fData1 = static_cast<uint8_t>(iData1);
    event.fData2 = static_cast<uint8_t>(iData2);
    return event;
}

// Records as an events object holds them.
std::string records(const std::vector<cTQSequencerEvent>& iEvents) {
    std::string bytes(iEvents.size() * sizeof(cTQSequencerEvent), '\0');
    // An empty vector may give a null data pointer, which memcpy must not get even for 0 bytes.
    if (!iEvents.empty()) std::memcpy(bytes.data(), iEvents.data(), bytes.size());
    return bytes;
}

// What a change of "Play" sends, at offset -1 on every channel: on a start 123 and 121, on a
// stop 120 first, then on channel iChannel the controllers restored (iRestored).
std::string resets(bool iStop, int iChannel = -1, const std::string& iRestored = "") {
    std::string out;
    char one[96];
    for (int c = 0; c < 16; ++c) {
        // The string built for the stop prefix lives until the whole call is done, so its c_str()
        // stays valid while snprintf reads it. The longest piece, with the comma and 120, has 42
        // characters.
        std::snprintf(one, sizeof(one), "%s%sb%x 123 0 @-1, b%x 121 0 @-1", c == 0 ? "" : ", ",
                      iStop ? (std::string("b") + "0123456789abcdef"[c] + " 120 0 @-1, ").c_str() : "", c, c);
        out += one;
        // The restored values must follow 121, which resets the channel's controllers and would
        // undo them if it came later.
        if (c == iChannel) out += ", " + iRestored;
    }
    return out;
}

const tValues kHostObjects = {{"HostTempo", 120.0f}, {"HostIsPlaying", 0.0f}, {"HostPosition", 0.0f},
                              {"HostFirstBeatOffset", 0.0f}};

// source -> player -> sink, the player registered with the batch's drive manager.
class cPlayerRig : public MarzelTest::cEngineBatch {
public:
    // The objects in iBefore are made before the player, so it finds their values when it sets
    // itself up: P_NumSlots, for one, decides how many P_Events_n objects there are. The drive
    // list is rebuilt last, when the player has registered.
    explicit cPlayerRig(const tValues& iBefore = kHostObjects, float iRate = 48000.0f, const std::string& iArgs = "")
        : cEngineBatch(16384) {
        for (const auto& [name, value] : iBefore) Model::getOrCreate(fStore, name, value, false);
        fPlayer = Block::cBlockFactory().createBlock(blockArguments("Root/player", "cMidiPlayer", iArgs, "P_", true, true));
        Block::cConnection(fSource, "outMidi", fPlayer, "inMidi", true).connect();
        Block::cConnection(fPlayer, "outMidi", fSink, "inMidi", true).connect();
        MarzelTest::preparePorts({fSource.get(), fPlayer.get(), fSink.get()});
        fPlayer->prepare(iRate);
        fDriveManager->rebuildDriveList();
    }

    // One batch as the engine runs it; the events that reached the sink.
    int32_t pull(const tEvents& iInput = {}) {
        // Time moves on before the batch, so the first one starts at kBatchFrames, not at 0. The
        // source gets its events and is woken before beginBatch runs the flushes and drivers, and
        // the pull through the sink comes last. Values set before the call therefore count in this
        // batch.
        fTime += Block::kBatchFrames;
        fSource->fEvents = iInput;
        if (!iInput.empty()) fSource->wakeUp(0, fTime);
        beginBatch(fTime);
        return fSink->pull(fTime);
    }
    std::string run(const tEvents& iInput = {}) {
        pull(iInput);
        return text(fSink->fLast.fEvents, fSink->fLast.fNumEvents);
    }
    float get(const char* iName) const { return fStore->getFloat(fStore->nameToId(iName)); }
    // A missing object is created here, while get and setBytes look the name up and expect it to
    // exist.
    void set(const char* iName, float iValue) { fStore->setFloat(Model::getOrCreate(fStore, iName, 0.0f, false), iValue); }
    void setBytes(const char* iName, const std::string& iBytes) {
        fStore->setString(fStore->nameToId(iName), iBytes.data(), static_cast<int32_t>(iBytes.size()));
    }
    int32_t size(const char* iName) const { return fStore->getStringSize(fStore->nameToId(iName)); }

    std::shared_ptr<MarzelTest::cMidiSourceBlock> fSource = std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source");
    std::shared_ptr<MarzelTest::cMidiSinkBlock> fSink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");
    // As a member of the derived class this reference is let go before the store and drive manager
    // of the base class are destroyed.
    Block::pBlock fPlayer;
    int32_t fTime = 0;
};

// One checked batch of a case, after iBefore batches that are not checked.
struct cPlayStep {
    tValues set;
    std::vector<std::pair<const char*, std::string>> bytes;
    tEvents in;
    std::string out;
    tValues expect;
    // These batches run after the step's values are set and get no input, so the checked batch
    // comes on top of them: 14 makes 15 batches for the step.
    int before = 0;
};

void playSteps(cPlayerRig& ioRig, const std::vector<cPlayStep>& iSteps) {
    for (size_t s = 0; s < iSteps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        const cPlayStep& step = iSteps[s];
        for (const auto& [name, value] : step.set) ioRig.set(name, value);
        for (const auto& [name, value] : step.bytes) ioRig.setBytes(name, value);
        for (int b = 0; b < step.before; ++b) ioRig.pull();
        EXPECT_EQ(ioRig.run(step.in), step.out);
        for (const auto& [name, value] : step.expect) EXPECT_EQ(ioRig.get(name), value) << name;
    }
}

} // namespace

TEST(MidiPlayerBlock, PlaysLoopsStopsAndFollowsTheTransport) {
    // At 48 kHz a batch holds 5.12 ticks at 120 bpm and 42.624 at 999 bpm.
    const std::string groove = records({at(0, 0x90, 36, 100), at(10, 0x90, 38, 100)});
    // A single event at tick 0 marks each pass through the start. In the synced case it stays
    // silent while the position runs on from 1920, and sounds when the host's 7680 is taken over
    // as 0.
    const std::string clock = records({at(0, 0xF8, 0, 0)});
    // A batch plays whole ticks and carries the fraction over. In the first case 42 ticks over a
    // length of 20 wrap twice and end at 2, and an event k ticks into the batch leaves at k * 64 /
    // 42, cut to a whole sample: 10, 20, 30 and 40 give 15, 30, 45 and 60. In the last case the
    // second batch covers ticks 5 to 9, so tick 6 leaves at 1 * 64 / 5 = 12, yet the input at
    // offset 40 stays in front of it: input goes first whatever its offset.
    const struct {
        const char* name;
        tValues before;
        // The steps of a case share one rig, so positions run on between them. After 16 batches
        // the position is 81.92; writing 1000 drops the .92 and the next batch ends at 1005.12.
        // With the fraction kept it would be 1006.04, and P_Position would show 1006.
        std::vector<cPlayStep> steps;
    } kCases[] = {
        {"a loop wraps inside a batch and plays its start again, offsets rising",
         kHostObjects,
         {{{{"P_LengthPPQ", 20}, {"P_TempoBPM", 999}, {"P_Play", 1}},
           {{"P_Events_1", groove}},
           {},
           resets(false) + ", 90 36 100 @0, 90 38 100 @15, 90 36 100 @30, 90 38 100 @45, 90 36 100 @60",
           {{"P_Position", 2}, {"P_Play", 1}}}}},
        {"without a loop it plays to the end, stops there and restores the input's controllers",
         {{"P_HandlesMidiIn", 1}},
         {{{{"P_LengthPPQ", 50}, {"P_TempoBPM", 999}, {"P_Looped", 0}, {"P_Play", 1}},
           {{"P_Events_1", records({at(0, 0x90, 36, 100), at(30, 0x80, 36, 0)})}},
           {ev(0xB2, 7, 90, 1), ev(0xE2, 0, 64, 2), ev(0xD2, 33, 0, 3)},
           "b2 7 90 @1, e2 0 64 @2, d2 33 0 @3, " + resets(false) + ", 90 36 100 @0, 80 36 0 @45",
           {{"P_Position", 42}, {"P_Play", 1}}},
          {{}, {}, {}, resets(true, 2, "b2 7 90 @-1, e2 0 64 @-1, d2 33 0 @-1"), {{"P_Position", 50}, {"P_Play", 0}}},
          {{}, {}, {}, "", {{"P_Position", 50}, {"P_Play", 0}}}}},
        {"a start sends 123 and 121 without 120; the value it already has sends nothing",
         kHostObjects,
         {{{{"P_Play", 1}}, {}, {}, resets(false)},
          {{{"P_Play", 1}}, {}, {}, ""},
          {{{"P_Play", 0}}, {}, {}, resets(true)}}},
        {"writing the position moves there, the tick fraction starting at 0",
         kHostObjects,
         {{{{"P_LengthPPQ", 3840}, {"P_Play", 1}}, {{"P_Events_1", clock}}, {}, resets(false) + ", f8 0 0 @0", {{"P_Position", 5}}},
          {{}, {}, {}, "", {{"P_Position", 81}}, 14},  // 16 batches: 81.92 ticks
          {{{"P_Position", 1000}}, {}, {}, "", {{"P_Position", 1005}}},
          {{}, {}, {}, "", {{"P_Position", 1010}}}}},
        {"synced: the host starts it, its position is taken over every 70 batches, its stop stops it",
         kHostObjects,
         {{{{"P_Synced", 1}, {"P_LengthPPQ", 3840}, {"HostIsPlaying", 1}, {"HostPosition", 1920}},
           {{"P_Events_1", clock}},
           {},
           resets(false),
           {{"P_Play", 1}, {"P_Position", 1925}}},
          {{{"HostPosition", 7680}}, {}, {}, "", {{"P_Position", 2273}}, 67},  // batch 69: not yet
          {{}, {}, {}, "f8 0 0 @0", {{"P_Position", 5}}},                      // batch 70: 7680 mod 3840
          {{{"HostIsPlaying", 0}}, {}, {}, resets(true), {{"P_Play", 0}, {"P_Position", 5}}},
          {{}, {}, {}, "", {{"P_Play", 0}, {"P_Position", 5}}}}},
        {"an injected event comes out once and the object is emptied",
         kHostObjects,
         {{{}, {{"P_EventsInjected", records({at(5, 0x90, 40, 100), at(9, 0x80, 40, 0)})}}, {}, "90 40 100 @5, 80 40 0 @9"},
          {{}, {}, {}, ""}}},
        {"input passes in front of the sequence's events of the same batch",
         {{"P_HandlesMidiIn", 1}},
         {{{{"P_LengthPPQ", 3840}, {"P_Play", 1}}, {{"P_Events_1", records({at(6, 0x90, 36, 100)})}}, {}, resets(false)},
          {{}, {}, {ev(0xB1, 7, 91, 40)}, "b1 7 91 @40, 90 36 100 @12"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cPlayerRig rig(c.before);
        playSteps(rig, c.steps);
        // This holds for the cases without injected events too, where the object stays empty
        // throughout.
        EXPECT_EQ(rig.size("P_EventsInjected"), 0);
    }
}

TEST(MidiPlayerBlock, MidiClockPlaysOneClockPerPassOnceThereIsALength) {
    cPlayerRig rig(kHostObjects, 48000.0f, "MidiClock");
    // With this argument Play is already 1 after creation. Without a length the position does not
    // move, so the clock at tick 0 is still to come when the length is set.
    EXPECT_EQ(rig.get("P_Play"), 1.0f);
    EXPECT_EQ(rig.run(), resets(false));  // no length yet: silent
    rig.set("P_LengthPPQ", 1920);
    EXPECT_EQ(rig.run(), "f8 0 0 @0");
    int clocks = 0;
    // The first batch ended at 5.12, so 3840 ticks more lead to 3845.12 and cross the start of the
    // sequence at 1920 and at 3840, with one clock each time.
    for (int b = 0; b < 750; ++b) clocks += rig.pull();  // 3840 ticks more: two passes
    EXPECT_EQ(clocks, 2);
}

TEST(MidiPlayerBlock, SettledEdgesOfSlotsHostValuesAndRates) {
    const float nan = std::nanf("");
    const std::string slot1 = records({at(0, 0x90, 36, 100)});
    const std::string slot2 = records({at(0, 0x90, 38, 100)});
    const struct {
        const char* name;
        tValues before;
        tValues set;
        float rate;
        // 100 batches of 5.12 ticks make 512. At 1 bpm they make 512 / 120 = 4.27 and at 999 bpm
        // 4262.4, of which P_Position shows the whole ticks.
        float position;  // after 100 batches
        const char* note;
    } kCases[] = {
        {"slot 0 plays the first", {{"P_NumSlots", 2}}, {{"P_CurrentSlot", 0}}, 48000, 512, "90 36 100 @0"},
        {"slot 999 plays the last", {{"P_NumSlots", 2}}, {{"P_CurrentSlot", 999}}, 48000, 512, "90 38 100 @0"},
        {"slot NaN plays the first", {{"P_NumSlots", 2}}, {{"P_CurrentSlot", nan}}, 48000, 512, "90 36 100 @0"},
        {"NumSlots NaN gives one slot", {{"P_NumSlots", nan}}, {{"P_CurrentSlot", 2}}, 48000, 512, "90 36 100 @0"},
        {"NumSlots 1e9 is held at the most slots", {{"P_NumSlots", 1e9f}}, {{"P_CurrentSlot", 999}}, 48000, 512, "90 38 100 @0"},
        {"host tempo 0 counts as 1 bpm", {{"HostTempo", 0}}, {{"P_UseHostTempo", 1}}, 48000, 4, "90 36 100 @0"},
        {"host tempo NaN counts as 120", {{"HostTempo", nan}}, {{"P_UseHostTempo", 1}}, 48000, 512, "90 36 100 @0"},
        {"host tempo 1e9 counts as 999", {{"HostTempo", 1e9f}}, {{"P_UseHostTempo", 1}}, 48000, 4262, "90 36 100 @0"},
        {"missing host objects: 120 and stopped", {}, {{"P_UseHostTempo", 1}, {"P_Synced", 1}}, 48000, 512, "90 36 100 @0"},
        {"a tempo that is not finite counts as 120", {}, {{"P_TempoBPM", nan}}, 48000, 512, "90 36 100 @0"},
        {"a rate of 0 keeps it silent", {}, {}, 0, 0, nullptr},
        {"a rate that is not finite keeps it silent", {}, {}, nan, 0, nullptr},
        {"a length of 0 keeps it silent", {}, {{"P_LengthPPQ", 0}}, 48000, 0, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cPlayerRig rig(c.before, c.rate);
        // Long enough that no run wraps, the longest reaching 4262. It is set before the case's
        // own values so that the case with length 0 can replace it.
        rig.set("P_LengthPPQ", 100000);
        for (const auto& [name, value] : c.set) rig.set(name, value);
        rig.setBytes("P_Events_1", slot1);
        int last = 1;  // the last slot gets the second sequence
        while (rig.fStore->nameToId(("P_Events_" + std::to_string(last + 1)).c_str()) != -1) ++last;
        // With a single slot the last is also the first, and writing here would overwrite the
        // sequence that the case expects to hear.
        if (last > 1) rig.setBytes(("P_Events_" + std::to_string(last)).c_str(), slot2);
        rig.set("P_Play", 1);
        std::string played;
        for (int b = 0; b < 100; ++b) played += rig.run() + ", ";
        EXPECT_EQ(rig.get("P_Position"), c.position);
        // Where no note is expected the search is for "90 3", which would find 36 as well as 38
        // and does not occur in the controller messages of a start.
        EXPECT_EQ(played.find(c.note ? c.note : "90 3") != std::string::npos, c.note != nullptr);
    }
    // The limit seen from outside: slots are numbered from 1, and 32 is the last that gets an
    // object.
    cPlayerRig most({{"P_NumSlots", 1e9f}});
    EXPECT_NE(most.fStore->nameToId("P_Events_32"), -1);
    EXPECT_EQ(most.fStore->nameToId("P_Events_33"), -1);
}

TEST(MidiPlayerBlock, KeepsToItsReservesWithoutAllocatingAfterPrepare) {
    cPlayerRig rig;
    std::vector<cTQSequencerEvent> many;
    // One note per tick, twice as many as the player takes from a sequence, so the cut falls
    // halfway through the run.
    for (int32_t t = 0; t < 200000; ++t) many.push_back(at(t, 0x99, 42, 1));
    rig.set("P_LengthPPQ", 200000);
    rig.set("P_TempoBPM", 999);
    rig.set("P_Looped", 0);
    rig.set("P_Play", 1);
    rig.setBytes("P_Events_1", records(many));
    // Alerts still waiting are used up first, so that what is delivered further down comes from
    // this run.
    while (Tavik::deliverAudioThreadAlerts()) {}
    MarzelTest::cTraceCapture trace(false);
    int64_t notes = 0;
    // The id is looked up outside the guarded part. For the same reason the loop calls pull and
    // counts the notes itself: run builds a string, which may allocate.
    const int32_t play = rig.fStore->nameToId("P_Play");
    {
        cFailOnAllocation guard;
        // Without a loop Play falls to 0 at the end, and that ends the run: 200000 / 42.624 needs
        // 4693 batches, and 4800 is the bound should it not stop.
        for (int b = 0; b < 4800 && (b == 0 || rig.fStore->getFloat(play) == 1.0f); ++b) {
            rig.pull();
            for (int32_t i = 0; i < rig.fSink->fLast.fNumEvents; ++i) notes += rig.fSink->fLast.fEvents[i].fStatus == 0x99;
        }
    }
    EXPECT_EQ(notes, Block::kMidiPlayerSlotEvents);
    // The cut removes events, not time: the position still runs through the silent second half to
    // the full length.
    EXPECT_EQ(rig.get("P_Position"), 200000.0f);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    // One report for the whole run, although the shortened sequence is played over thousands of
    // batches.
    EXPECT_EQ(trace.count("Root/player: a sequence of more than 100000 events is cut off there"), 1);

    // More injected events than a batch takes: the first 1024 leave, the rest is reported.
    std::vector<cTQSequencerEvent> injected;
    for (int i = 0; i < 1500; ++i) injected.push_back(at(i % 64, 0x90, i % 128, 1));
    rig.setBytes("P_EventsInjected", records(injected));
    {
        cFailOnAllocation guard;
        EXPECT_EQ(rig.pull(), Block::kMidiPlayerInjectedEvents);
        // The 476 events beyond the first 1024 are dropped and not kept for the next batch.
        EXPECT_EQ(rig.pull(), 0);
    }
    EXPECT_EQ(rig.size("P_EventsInjected"), 0);
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_EQ(trace.count("Root/player: injected MIDI events dropped (more than 1024 in one batch)"), 1);
}

namespace {

// A transfer that holds one sequence and keeps nothing of what it is told.
class cOneSequence final : public Block::iModelTransfer {
public:
    void GetSequencerTransport(Block::cTQSequencerTransport& oTransport) override { oTransport = fTransport; }
    void GetSequencerData(int32_t, cTQSequencerData& oData) override {
        oData.fTempo = 120.0f;
        // 1073741824 ticks, far more than the 13824000 of an hour, so the sequence does not wrap
        // and its event is sent just once.
        oData.fLength = 1 << 30;
        oData.fEventCount = 1;
        // This points into the object itself, so it has to outlive the sequencer's use of it; the
        // test declares it first.
        oData.fEvents = &fEvent;
    }
    // The transport sent back is thrown away, so the position that the test checks is the one the
    // sequencer keeps itself.
    void UpdateSequencerTransport(const Block::cTQSequencerTransport&) override {}
    void PushMIDIMessage(const PlugWrap::cMidiEvent&) override { ++fSent; }

    Block::cTQSequencerTransport fTransport{.play = true};
    cTQSequencerEvent fEvent;
    int fSent = 0;
};

} // namespace

// 120 bpm at 1920 ticks per quarter note is 3840 ticks a second, or 5.57 per batch at 44100 Hz.
// Dropping the fraction in each of the 2480625 batches would leave the hour about 1.42 million
// ticks short.
TEST(AESequencer, AnHourAt44100HzEndsWithinOneTickOfItsLength) {
    cOneSequence sequence;
    Block::cAESequencer sequencer;
    sequencer.Init(&sequence, 1, 0);
    sequencer.DriveBatch(44100.0f, Block::kBatchFrames);
    EXPECT_EQ(sequencer.getPlayPosition(), 5);
    EXPECT_NEAR(sequencer.getTickFraction(), 64.0 * 120 * 32 / 44100 - 5, 1e-12);
    // The count starts at 1 because one batch has already run above. 3600 * 44100 / 64 divides
    // without remainder, so the batches make up exactly an hour.
    for (int64_t b = 1; b < 3600LL * 44100 / Block::kBatchFrames; ++b) sequencer.DriveBatch(44100.0f, Block::kBatchFrames);
    EXPECT_NEAR(sequencer.getPlayPosition(), 3600 * 3840, 1);
    EXPECT_EQ(sequence.fSent, 1);
}

namespace {

// Stands where the sampler stands in the drive order (60001 + n): in its drive it pulls its
// MIDI input, and only while that connection is awake, as the sampler does.
class cDrivenMidiReader final : public Block::abcBlock {
public:
    explicit cDrivenMidiReader(const Block::cCreateArguments& iArgs) : abcBlock(iArgs) {
        fPortManager->registerPort(&fIn, "inMidi", 0, 0);
        fPortManager->registerPort(&fOut, "out", 1000, 2);
        registerAsDriver(60001);
    }
    // Takes back the registration made in the constructor, so that the drive manager is not left
    // with a block that is gone.
    ~cDrivenMidiReader() override { withdrawRegistrations(); }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& ioBuffer) override { ioBuffer.fGain = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatchBuffer&) override {}
    void drive(int32_t iBatchTime) override {
        // A sleeping connection is not read at all. The player must have woken it earlier in the
        // same batch; driven after this block, it would be heard one batch late.
        if (!fIn->fAwake || fIn->fFrom == nullptr) return;
        Block::cMidiBatchBuffer batch;
        batch.fBatchTime = iBatchTime;
        fIn->fFrom->processMidi(fIn->fFromPort, batch);
        // Put to sleep after each read, so the next batch is read only if the connection has been
        // woken again.
        fIn->fAwake = false;
        for (int32_t i = 0; i < batch.fNumEvents; ++i)
            if ((batch.fEvents[i].fStatus & 0xF0) == 0x90) fOnsets.push_back({iBatchTime, batch.fEvents[i].fSampleOffset});
    }
    void wakeUp(int32_t, int32_t) override {}

    Block::cConnection fInRecord;
    // fIn starts at the reader's own record, so drive can look at it before a connection is made;
    // fOut has no such record and starts as null.
    Block::cConnection* fIn = &fInRecord;
    Block::cConnection* fOut = nullptr;
    std::vector<std::pair<int32_t, int32_t>> fOnsets;  // batch time, offset
};

} // namespace

TEST(MidiPlayerBlock, IsDrivenBeforeTheSamplerSoItsNoteSoundsInTheSameBatch) {
    MarzelTest::cEngineBatch engine(4096);
    for (const auto& [name, value] : kHostObjects) Model::getOrCreate(engine.fStore, name, value, false);
    Block::pBlock root = Block::createContainerBlock(MarzelTest::blockArgs("Root"));
    Block::iConstruct& graph = *root->getConstructInterface();
    auto reader = std::make_shared<cDrivenMidiReader>(engine.blockArguments("Root/sampler", "cTest", "", "S_", true, true));
    // The reader is created and added before the player, so neither of these orders can put the
    // player in front by chance; only its place in the drive order can.
    graph.addBlock("sampler", reader);
    graph.addBlock("player", Block::cBlockFactory().createBlock(
                                 engine.blockArguments("Root/player", "cMidiPlayer", "", "P_", true, true)));
    graph.connect("player.outMidi", "sampler.inMidi");
    Block::optimiseBlockSystem(root.get());
    root->prepare(48000.0f);
    engine.fDriveManager->rebuildDriveList();

    int32_t time = 0;
    // Four batches pass with the player stopped, so the start falls in a running engine at time
    // 256 and cannot be mistaken for time 0.
    for (; time < 4 * Block::kBatchFrames; time += Block::kBatchFrames) engine.beginBatch(time);
    engine.fStore->setFloat(engine.fStore->nameToId("P_LengthPPQ"), 3840.0f);
    const std::string note = records({at(3, 0x99, 38, 100)});
    engine.fStore->setString(engine.fStore->nameToId("P_Events_1"), note.data(), static_cast<int32_t>(note.size()));
    engine.fStore->setFloat(engine.fStore->nameToId("P_Play"), 1.0f);
    const int32_t first = time;
    for (; time < first + 4 * Block::kBatchFrames; time += Block::kBatchFrames) engine.beginBatch(time);
    // 5 ticks in the first batch: tick 3 lies 3 * 64 / 5 samples in.
    ASSERT_EQ(reader->fOnsets.size(), 1u);
    // 3 * 64 / 5 is 38.4, cut to 38. The time must be that of the first batch after Play was set;
    // a reader driven ahead of the player would get the note at least one batch later.
    EXPECT_EQ(reader->fOnsets[0], std::make_pair(first, 38));
}

TEST(MidiPlayerBlock, AReplacedGraphOfPlayerAndRecorderIsNeverReachedAgain) {
    MarzelTest::cEngineBatch engine(4096);
    for (const auto& [name, value] : kHostObjects) Model::getOrCreate(engine.fStore, name, value, false);
    // Both graphs use the same block paths, engine and host objects; the prefix keeps the objects
    // of their players apart.
    const auto build = [&engine](const std::string& iPrefix) {
        Block::pBlock root = Block::createContainerBlock(MarzelTest::blockArgs("Root"));
        Block::iConstruct& graph = *root->getConstructInterface();
        Block::cBlockFactory factory;
        graph.addBlock("player", factory.createBlock(engine.blockArguments("Root/player", "cMidiPlayer", "", iPrefix, true, true)));
        graph.addBlock("recorder", factory.createBlock(engine.blockArguments("Root/recorder", "cMidiRecorder", "", iPrefix, true, true)));
        graph.connect("player.outMidi", "recorder.inMidi");
        Block::optimiseBlockSystem(root.get());
        root->prepare(48000.0f);
        return root;
    };
    const std::string note = records({at(0, 0x90, 36, 100)});
    Block::pBlock old = build("A_");
    engine.fDriveManager->rebuildDriveList();
    engine.fStore->setString(engine.fStore->nameToId("A_Events_1"), note.data(), static_cast<int32_t>(note.size()));
    engine.fStore->setFloat(engine.fStore->nameToId("A_LengthPPQ"), 3840.0f);
    engine.fStore->setFloat(engine.fStore->nameToId("A_Play"), 1.0f);
    // The old player runs for eight batches first, which shows that it really was driven before it
    // is released.
    for (int32_t t = 0; t < 8 * Block::kBatchFrames; t += Block::kBatchFrames) engine.beginBatch(t);
    EXPECT_GT(engine.fStore->getFloat(engine.fStore->nameToId("A_Position")), 0.0f);

    // The hand-over: the new graph is built, the old one released at once, the drive list
    // not yet rebuilt.
    Block::pBlock next = build("B_");
    // The old blocks have to withdraw from the drive manager while they are destroyed, since the
    // next batch still runs with the list built for them.
    old.reset();
    // Its objects change; were it still driven, it would play from 0 and empty the injected events.
    for (const auto& [name, value] : tValues{{"A_Play", 1}, {"A_Position", 0}, {"A_CurrentSlot", 1}, {"A_LengthPPQ", 3840},
                                             {"HostTempo", 90}, {"HostIsPlaying", 1}, {"RecordingMidi", 1},
                                             {"AutoRecordMidi", 1}, {"ResetMidiRecording", 1}})
        engine.fStore->setFloat(engine.fStore->nameToId(name), value);
    // The objects belong to the store and outlive the graph they were made for, so they can still
    // be written by name.
    for (const char* name : {"A_Events_1", "A_EventsInjected", "A_TimeSign"})
        engine.fStore->setString(engine.fStore->nameToId(name), note.data(), static_cast<int32_t>(note.size()));
    // This batch runs before the list is rebuilt and the next one after it, so the leftover list
    // and the new one are both tried.
    engine.beginBatch(8 * Block::kBatchFrames);
    engine.fDriveManager->rebuildDriveList();
    engine.beginBatch(9 * Block::kBatchFrames);
    EXPECT_EQ(engine.fStore->getFloat(engine.fStore->nameToId("A_Position")), 0.0f);
    // Still the one record of 8 bytes: a driven player would have sent it and emptied the object.
    EXPECT_EQ(engine.fStore->getStringSize(engine.fStore->nameToId("A_EventsInjected")), 8);
    // A higher count would mean that a block of the old graph is still listed beside the new one.
    EXPECT_EQ(engine.fDriveManager->getDriveListSize(), 1);
}
