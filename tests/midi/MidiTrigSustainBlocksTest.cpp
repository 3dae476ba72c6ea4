/*
 * Tests three MIDI blocks by feeding them batches of events: cMidiTrig, which adds copies of an
 * event for further keys, cMidiToParam, which copies store values when an event matches, and
 * cMidiSustain, which holds note-offs while the pedal is down. Trigger rows and id lists reach the
 * blocks as raw bytes in string objects of the store. Some of the work leaves reports in a queue
 * shared by the whole process, so tests that cause or count them drain it first or last.
 */
#include "BlockMidiProcessing.h"
#include "MidiBlockRig.h"
#include "DebugUtils.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

// Batches in, the text of each batch's output expected.
struct cBatch {
    tEvents in;
    const char* out;
};

// The batches run in order on the same rig, so what one batch leaves held or set is there for the
// next.
void play(cMidiRig& ioRig, const std::vector<cBatch>& iBatches) {
    for (size_t b = 0; b < iBatches.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        EXPECT_EQ(ioRig.run(iBatches[b].in), iBatches[b].out);
    }
}

void writeIdArray(const Model::pStore& iStore, const std::string& iName, const std::vector<int32_t>& iIds) {
    const int32_t id = iStore->createObject(iName.c_str(), Model::kTypeString);
    // The ids are stored as their 4-byte memory image. The length is passed explicitly because
    // small ids contain zero bytes, which would end a C string early.
    iStore->setString(id, reinterpret_cast<const char*>(iIds.data()), static_cast<int32_t>(iIds.size() * 4));
}

// Drops the reports that earlier work left for the message thread.
void drainReports() {
    // Captures the trace for as long as the queue is being emptied, so old reports do not mix with
    // the test's output.
    MarzelTest::cTraceCapture quiet(false);
    // Each call returns true if it had something to deliver, so the loop ends when the queue is
    // empty.
    while (Tavik::deliverAudioThreadAlerts()) {}
}

} // namespace

//==== trigger ====

TEST(MidiTrigBlock, AddsTheKeysOfTheRowToEveryEventOfThatDataByte) {
    cMidiRig rig("cMidiTrig", "", "T_");
    EXPECT_EQ(rig.bytes("T_KeyTrigInjected127"), "");
    // One write serves the batches below: the row stays in the block after the object has been
    // emptied. Copies keep the status, second data byte and offset of the event they follow.
    rig.setBytes("T_KeyTrigInjected36", trigRecord(36, {38, 42}));
    play(rig, {
        {{ev(0x90, 36, 100, 5)}, "90 36 100 @5, 90 38 100 @5, 90 42 100 @5"},
        {{ev(0x80, 36, 0, 9)}, "80 36 0 @9, 80 38 0 @9, 80 42 0 @9"},
        // Any status with that first data byte; copies are not expanded again.
        {{ev(0xB3, 36, 7), ev(0x90, 38, 1)}, "b3 36 7 @0, b3 38 7 @0, b3 42 7 @0, 90 38 1 @0"},
    });
    EXPECT_EQ(rig.bytes("T_KeyTrigInjected36"), "");  // consumed
}

// The key inside the record decides which row is set, not the number in the object's name. If a
// value holds several records, the last one alone takes effect: in the second case key 5 gets no
// copy, although the first record names it.
TEST(MidiTrigBlock, RecordsSetTheRowOfTheirOwnKey) {
    const struct {
        const char* name;
        const char* object;
        std::string value;
        const char* out;  // for note-on 5 and note-on 9
    } kCases[] = {
        {"carried by another key's object", "T_KeyTrigInjected9", trigRecord(5, {40}), "90 5 1 @0, 90 40 1 @0, 90 9 1 @0"},
        {"the last of two records wins", "T_KeyTrigInjected5", trigRecord(5, {40}) + trigRecord(9, {41}),
         "90 5 1 @0, 90 9 1 @0, 90 41 1 @0"},
        {"a trailing part is ignored", "T_KeyTrigInjected5", trigRecord(5, {40}) + "xx",
         "90 5 1 @0, 90 40 1 @0, 90 9 1 @0"},
        {"a key of 128 or more is ignored", "T_KeyTrigInjected5", trigRecord(200, {40}), "90 5 1 @0, 90 9 1 @0"},
        {"a row of 20 keys", "T_KeyTrigInjected5",
         trigRecord(9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
         "90 5 1 @0, 90 9 1 @0, 90 1 1 @0, 90 2 1 @0, 90 3 1 @0, 90 4 1 @0, 90 5 1 @0, 90 6 1 @0, 90 7 1 @0, "
         "90 8 1 @0, 90 9 1 @0, 90 10 1 @0, 90 11 1 @0, 90 12 1 @0, 90 13 1 @0, 90 14 1 @0, 90 15 1 @0, "
         "90 16 1 @0, 90 17 1 @0, 90 18 1 @0, 90 19 1 @0, 90 20 1 @0"},
        {"too long a value", "T_KeyTrigInjected5", std::string(256 * 21 + 1, '\x05'), "90 5 1 @0, 90 9 1 @0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cMidiTrig", "", "T_");
        rig.setBytes(c.object, c.value);
        // Playing both keys shows which row was set and that the other one stayed empty.
        EXPECT_EQ(rig.run({ev(0x90, 5, 1), ev(0x90, 9, 1)}), c.out);
        // The object is emptied even when its value was ignored.
        EXPECT_EQ(rig.bytes(c.object), "");
    }
    // The over-long value queues a report, which would otherwise be left for a later test.
    drainReports();
}

TEST(MidiTrigBlock, ATooLongValueIsReportedOnce) {
    cMidiRig rig("cMidiTrig", "", "T_");
    // Clears older reports first, so that the deliveries and the count below belong to this test.
    drainReports();
    MarzelTest::cTraceCapture trace(false);
    for (int i = 0; i < 2; ++i) {
        // Exactly 257 records of 21 bytes, so the value is refused for its length and not for a
        // trailing part.
        rig.setBytes("T_KeyTrigInjected1", std::string(256 * 21 + 21, '\x01'));
        rig.run();
    }
    // Two over-long values were written, but one delivery empties the queue and the text appears
    // once.
    EXPECT_TRUE(Tavik::deliverAudioThreadAlerts());
    EXPECT_FALSE(Tavik::deliverAudioThreadAlerts());
    EXPECT_EQ(trace.count("Root/cMidiTrig: trigger records longer than 256 records are ignored"), 1);
}

//==== MIDI to parameter ====

TEST(MidiToParamBlock, CopiesSourceValuesOntoTargetsForMatchingEvents) {
    // A configuration line reads kind, number, target list, source list. The status is matched as
    // sent: a note-on of velocity 0 counts as a note-on here, not as a note-off. Kinds are
    // case-sensitive, so "Note-on" matches nothing. The number 263 would become 7 if cut to 8
    // bits; the case plays controller 7 to show that it is not.
    const struct {
        const char* name;
        const char* config;
        tEvents in;
        // The values of dst0 to dst2 afterwards. 0 means untouched, since the sources hold 10, 11
        // and 12.
        float expected[3];
    } kCases[] = {
        {"note-on", "note-on,60,Targets,Sources", {ev(0x95, 60, 0)}, {10, 11, 12}},  // velocity 0 counts
        {"note-on of another key", "note-on,60,Targets,Sources", {ev(0x90, 61, 1)}, {0, 0, 0}},
        {"note-off", "note-off,60,Targets,Sources", {ev(0x80, 60, 0)}, {10, 11, 12}},
        {"note-off ignores a note-on of velocity 0", "note-off,60,Targets,Sources", {ev(0x90, 60, 0)}, {0, 0, 0}},
        {"cc on any channel", "cc,7,Targets,Sources", {ev(0xBF, 7, 99)}, {10, 11, 12}},
        {"cc of another number", "cc,7,Targets,Sources", {ev(0xB0, 8, 99)}, {0, 0, 0}},
        {"the shorter list", "cc,7,Targets,Short", {ev(0xB0, 7, 1)}, {10, 11, 0}},
        {"an unknown kind", "pb,7,Targets,Sources\r\nNote-on,7,Targets,Sources", {ev(0xE0, 7, 1), ev(0x90, 7, 1)}, {0, 0, 0}},
        {"a missing list", "cc,7,Targets,NoSuchObject", {ev(0xB0, 7, 1)}, {0, 0, 0}},
        {"text reads as 0", "cc,x,Targets,Sources", {ev(0xB0, 0, 1)}, {10, 11, 12}},
        {"a byte out of range", "cc,263,Targets,Sources", {ev(0xB0, 7, 1)}, {0, 0, 0}},
        {"a later line", "cc,1,Targets,Sources\nnote-on,3,Targets,Sources", {ev(0x90, 3, 1)}, {10, 11, 12}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Model::pStore store = ModelStore_createInstance(256);
        std::vector<int32_t> sources, targets;
        for (int i = 0; i < 3; ++i) {
            // Different values for each source reveal a pair copied in the wrong order.
            sources.push_back(Model::getOrCreate(store, ("src" + std::to_string(i)).c_str(), 10.0f + i, false));
            targets.push_back(Model::getOrCreate(store, ("dst" + std::to_string(i)).c_str(), 0.0f, false));
        }
        writeIdArray(store, "Sources", sources);
        // Two ids against three targets: the third target has no partner and stays 0.
        writeIdArray(store, "Short", {sources[0], sources[1]});
        writeIdArray(store, "Targets", targets);
        cMidiRig rig("cMidiToParam", c.config, "P_", store);
        EXPECT_EQ(rig.run(c.in), "");  // a sink: nothing leaves
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.get("dst" + std::to_string(i)), c.expected[i]) << i;
    }
}

TEST(MidiToParamBlock, ATargetThatIsNoFloatObjectIsLeftAlone) {
    Model::pStore store = ModelStore_createInstance(256);
    const int32_t source = Model::getOrCreate(store, "src", 3.0f, false);
    writeIdArray(store, "Sources", {source, source, source});
    // Three unusable targets: the id of a string object, a negative id and one far beyond what the
    // test created.
    writeIdArray(store, "Targets", {store->nameToId("Sources"), -5, 100000});
    cMidiRig rig("cMidiToParam", "cc,1,Targets,Sources", "P_", store);
    rig.run({ev(0xB0, 1, 0)});
    // A float written to the string object could have changed its type or its content, so both are
    // checked.
    EXPECT_EQ(store->getType(rig.id("Sources")), Model::kTypeString);
    EXPECT_EQ(Model::readIntArray(store, rig.id("Sources")).size(), 3u);
}

//==== sustain ====

TEST(MidiSustainBlock, HoldsNoteOffsWhileThePedalIsDown) {
    // The pedal counts as down from 64 upwards, and its own events do not leave the block. A held
    // note-off keeps its data but takes the offset of the pedal-up: released at 3 with the pedal
    // up at 7, it leaves at 7. If the key was struck again meanwhile, pedal-up sends nothing, and
    // the next note-off of that key brings the held one along, giving two at offset 5.
    const struct {
        const char* name;
        std::vector<cBatch> batches;
    } kCases[] = {
        {"held until the pedal comes up, stamped with its time",
         {{{ev(0xB0, 64, 127, 1), ev(0x90, 60, 100, 2), ev(0x80, 60, 0, 3)}, "90 60 100 @2"},
          {{ev(0xB0, 64, 0, 7)}, "80 60 0 @7"}}},
        {"a note-on of velocity 0 is a note-off",
         {{{ev(0xB1, 64, 64), ev(0x91, 60, 100), ev(0x91, 60, 0, 3)}, "91 60 100 @0"},
          {{ev(0xB1, 64, 63, 4)}, "91 60 0 @4"}}},
        {"a re-struck key waits for its next note-off",
         {{{ev(0xB0, 64, 127), ev(0x90, 60, 100), ev(0x80, 60, 0, 1), ev(0x90, 60, 90, 2)}, "90 60 100 @0, 90 60 90 @2"},
          {{ev(0xB0, 64, 0, 3)}, ""},
          {{ev(0x80, 60, 0, 5)}, "80 60 0 @5, 80 60 0 @5"}}},
        {"a note-off without a note-on passes at once",
         {{{ev(0xB0, 64, 127), ev(0x80, 61, 0, 2)}, "80 61 0 @2"}}},
        {"all notes off waits for the pedal, after the released notes",
         {{{ev(0xB2, 64, 127), ev(0x92, 60, 100), ev(0x82, 60, 0), ev(0xB2, 123, 0)}, "92 60 100 @0"},
          {{ev(0xB2, 64, 0, 6)}, "82 60 0 @6, b2 123 0 @6"}}},
        {"all notes off with the pedal up passes",
         {{{ev(0xB2, 123, 0, 1)}, "b2 123 0 @1"}}},
        {"a release covers the key on every channel",
         {{{ev(0xB0, 64, 127), ev(0xB1, 64, 127), ev(0x90, 60, 1), ev(0x91, 60, 1), ev(0x80, 60, 0), ev(0x81, 60, 0)},
           "90 60 1 @0, 91 60 1 @0"},
          {{ev(0xB0, 64, 0, 9)}, "80 60 0 @9, 81 60 0 @9"},
          {{ev(0xB1, 64, 0)}, ""}}},
        {"100 to 80 changes nothing, 64 to 63 releases",
         {{{ev(0xB0, 64, 100), ev(0x90, 60, 1), ev(0xB0, 64, 80), ev(0x80, 60, 0)}, "90 60 1 @0"},
          {{ev(0xB0, 64, 64)}, ""},
          {{ev(0xB0, 64, 63, 2)}, "80 60 0 @2"}}},
        {"0 to 64 presses",
         {{{ev(0xB0, 64, 0), ev(0xB0, 64, 64), ev(0x90, 60, 1), ev(0x80, 60, 0)}, "90 60 1 @0"}}},
        {"other events pass", {{{ev(0xB0, 7, 1), ev(0xE0, 0, 64), ev(0xF8, 0, 0), ev(0xC0, 5, 0)},
                                "b0 7 1 @0, e0 0 64 @0, f8 0 0 @0, c0 5 0 @0"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cMidiSustain");
        play(rig, c.batches);
    }
}

TEST(MidiSustainBlock, MoreHeldNoteOffsThanTheReservePassAtOnce) {
    drainReports();
    cMidiRig rig("cMidiSustain");
    // The pedal stays down through all the batches of the loop below.
    rig.run({ev(0xB0, 64, 127)});
    // One key can fill its own reserve and then the whole shared part, so a single key is enough
    // to use up everything it can reach.
    const int32_t held = Block::kMidiSustainHeldPerKey + Block::kMidiSustainSharedHeld;
    std::vector<PlugWrap::cMidiEvent> batch;
    int32_t passedOffs = 0;
    // Key 60 struck and released again and again: each note-off is held until the storage is full.
    for (int32_t i = 0; i < held + 3; ++i) {
        batch.push_back(ev(0x90, 60, 100));
        batch.push_back(ev(0x80, 60, 0, i));
        // Sent in batches of 1000 events, 500 strikes, with the remainder going out on the last
        // round.
        if (batch.size() == 1000 || i == held + 2) {
            rig.pull(batch);
            // While the pedal is down, a note-off in the output is one that found no room.
            for (int32_t e = 0; e < rig.fSink->fLast.fNumEvents; ++e) passedOffs += rig.fSink->fLast.fEvents[e].fStatus == 0x80;
            batch.clear();
        }
    }
    // There were held + 3 strikes, so exactly three note-offs did not fit.
    EXPECT_EQ(passedOffs, 3);
    // Pedal up: the held ones leave; there are more than one batch holds, the rest are dropped.
    rig.pull({ev(0xB0, 64, 0)});
    // The output is filled to its limit and no further.
    EXPECT_EQ(rig.fSink->fLast.fNumEvents, Block::kMidiBlockOutputEvents);
    // The storage is free again.
    EXPECT_EQ(rig.run({ev(0xB0, 64, 127), ev(0x90, 60, 1), ev(0x80, 60, 0)}), "90 60 1 @0");
    // A single note-off leaves, so nothing from the overfull round was still stored.
    EXPECT_EQ(rig.run({ev(0xB0, 64, 0)}), "80 60 0 @0");
    // Removes what the overflow may have queued, so later tests start with an empty queue.
    drainReports();
}
