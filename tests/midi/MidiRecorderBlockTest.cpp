// The MIDI recorder block between a source and a sink: what it hands on and what it pushes
// into the store's MIDI scratch pad, by hand and armed, against the host's bar.
#include "AllocationChecker.h"
#include "BlockMidiProcessing.h"
#include "MidiBlockRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

// The scratch pad's events, taken out: "delta status data1 data2" each.
std::string takeRecorded(const Model::pStore& iStore) {
    // Popping empties the pad, so the text holds what was recorded since the pad was last emptied,
    // and a second call in a row gives an empty string.
    std::string out;
    Model::cMidiFileEvent event;
    // The longest item takes 25 bytes with its terminator: the separator, a signed 32-bit time of
    // up to 11 characters, a two-digit status and two data bytes of up to three digits.
    char one[48];
    while (iStore->getMidiScratchPad()->popEvent(event)) {
        std::snprintf(one, sizeof(one), "%s%d %02x %d %d", out.empty() ? "" : ", ", event.fTime, event.fStatus,
                      event.fData1, event.fData2);
        out += one;
    }
    return out;
}

// The objects are in the store before a rig builds its block on it, so a case decides which host
// values the block finds at construction. An empty list leaves the host objects out.
Model::pStore storeWith(const tValues& iObjects) {
    Model::pStore store = ModelStore_createInstance(4096);
    for (const auto& [name, value] : iObjects) Model::getOrCreate(store, name, value, false);
    return store;
}

const tValues kHost = {{"HostTempo", 120.0f}, {"HostIsPlaying", 1.0f}, {"HostResyncTimeStamp", 0.0f}};

// One batch of a case: the batch time (kNext: the one after the last), settings, input, what
// leaves the block, what it recorded and the values expected afterwards.
struct cRecordStep {
    // A step without kNext makes the clock jump, which is how a case gets a long gap or a wrap
    // without pulling the batches between.
    int32_t time;
    tValues set;
    tEvents in;
    std::string out;
    // An empty string is a check of its own: it demands that nothing was recorded.
    const char* recorded;  // null: left in the pad
    tValues expect;
};

constexpr int32_t kNext = -1;
// A multiple of 64, large enough that the stamps the cases place up to 2454 samples before it stay
// positive.
constexpr int32_t kT = 100032;  // a batch time well after the clock's start

} // namespace

// Each case runs its steps on one block, so the tick position carries over from batch to batch.
// Recording by hand counts from the start of the batch it begins in: a note at offset 25 is 25 *
// 0.08 = 2 ticks in. Armed recording counts from the bar line worked out from the host's stamp,
// beat position and tempo.
TEST(MidiRecorderBlock, RecordsDeltasByHandAndFromTheHostsBar) {
    // At 48 kHz and 120 bpm a quarter note is 24000 samples and 1920 ticks: 0.08 ticks per sample.
    const tEvents run = [] {
        // Ten controller events 6 samples apart, 0.48 ticks each. Rounded one by one the gaps
        // would all be 0; rounding the running position (0, 0.48, 0.96, 1.44, 1.92 and so on)
        // gives the deltas 0, 0, 1, 0, 1, and the run ends at tick 4.
        tEvents events;
        for (int i = 0; i < 10; ++i) events.push_back(ev(0xB0, 1, i, 6 * i));
        return events;
    }();
    // Two armed cases traced: a stamp 100 samples before the note at beat 1.5 gives 1.5 * 1920 + 8
    // = 2888 ticks. From beat 3.9 the bar line at beat 4 is 2400 samples on, so a note 2464
    // samples after the stamp is 64 samples past the line, 5.12 ticks, recorded as 5; one 2336
    // samples after it is still in the old bar, at 7680 - 5.12, recorded as 7675. With a time
    // signature ratio of 0.75 a bar has 3 beats, so beat 6 is a bar line.
    const struct {
        const char* name;
        const char* args;
        tValues objects;
        std::vector<cRecordStep> steps;
    } kCases[] = {
        {"by hand: 24000 samples give 1920 ticks",
         "",
         kHost,
         {{kNext, {{"RecordingMidi", 1}}, {ev(0x90, 60, 100)}, "90 60 100 @0", "0 90 60 100"},
          {64 + 24000, {}, {ev(0x80, 60, 0)}, "80 60 0 @0", "1920 80 60 0"}}},
        {"the rounding remainder is carried, so a run keeps its length",
         "",
         kHost,
         {{kNext, {{"RecordingMidi", 1}}, run, text(run),
           "0 b0 1 0, 0 b0 1 1, 1 b0 1 2, 0 b0 1 3, 1 b0 1 4, 0 b0 1 5, 1 b0 1 6, 0 b0 1 7, 1 b0 1 8, 0 b0 1 9"}}},
        {"system messages pass but are not recorded",
         "",
         kHost,
         {{kNext, {{"RecordingMidi", 1}}, {ev(0xF8, 0, 0), ev(0xFE, 0, 0, 1), ev(0x90, 60, 100, 25)},
           "f8 0 0 @0, fe 0 0 @1, 90 60 100 @25", "2 90 60 100"},
          {kNext, {}, {ev(0xF8, 0, 0), ev(0xFF, 1, 2, 3)}, "f8 0 0 @0, ff 1 2 @3", ""}}},
        {"off, nothing is recorded; reset clears the pad and stops",
         "",
         kHost,
         {{kNext, {}, {ev(0x90, 60, 100)}, "90 60 100 @0", ""},
          {kNext, {{"RecordingMidi", 1}}, {ev(0x90, 61, 100)}, "90 61 100 @0", nullptr},
          {kNext, {{"ResetMidiRecording", 1}}, {ev(0x90, 62, 100)}, "90 62 100 @0", "",
           {{"RecordingMidi", 0}, {"ResetMidiRecording", 0}}}}},
        {"an event listed after a later one is 0 ticks on, not a clock period",
         "",
         kHost,
         {{kNext, {{"RecordingMidi", 1}}, {ev(0xB0, 123, 0, -1), ev(0x90, 60, 100, 0)}, "b0 123 0 @-1, 90 60 100 @0",
           "0 b0 123 0, 0 90 60 100"},
          {kNext, {}, {ev(0x90, 62, 100, 20), ev(0xB0, 121, 0, -1), ev(0x80, 62, 0, 44)},
           "90 62 100 @20, b0 121 0 @-1, 80 62 0 @44", "7 90 62 100, 0 b0 121 0, 2 80 62 0"}}},
        {"the batch clock wraps between two events",
         "",
         kHost,
         {{(1 << 24) - 64, {{"RecordingMidi", 1}}, {ev(0x90, 60, 100, 0)}, "90 60 100 @0", "0 90 60 100"},
          {0, {}, {ev(0x80, 60, 0, 0)}, "80 60 0 @0", "5 80 60 0"}}},
        {"armed to record only while the host plays, a stopped host starts nothing",
         "recOnlyOnHostIsPlaying",
         {{"HostTempo", 120}, {"HostIsPlaying", 0}, {"HostResyncTimeStamp", 0}},
         {{kT, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", kT}, {"HostResyncBeatPosition", 8}},
           {ev(0x90, 60, 100, 10)}, "90 60 100 @10", "", {{"RecordingMidi", 0}}},
          {kT + 64, {{"HostIsPlaying", 1}}, {ev(0x90, 60, 100, 10)}, "90 60 100 @10", "6 90 60 100", {{"RecordingMidi", 1}}}}},
        {"armed: inside a bar the recording counts from the bar's start",
         "",
         kHost,
         {{kT, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", kT + 10 - 100}, {"HostResyncBeatPosition", 1.5f}},
           {ev(0x90, 60, 100, 10)}, "90 60 100 @10", "2888 90 60 100", {{"RecordingMidi", 1}}}}},
        {"armed: a note just after the bar line counts from that line",
         "",
         kHost,
         {{kT, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", kT + 10 - 64 - 2400}, {"HostResyncBeatPosition", 3.9f}},
           {ev(0x90, 60, 100, 10)}, "90 60 100 @10", "5 90 60 100"}}},
        {"armed: a note just before the bar line counts from the bar that ends",
         "",
         kHost,
         {{kT, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", kT + 10 + 64 - 2400}, {"HostResyncBeatPosition", 3.9f}},
           {ev(0x90, 60, 100, 10)}, "90 60 100 @10", "7675 90 60 100"}}},
        {"armed: events before the bar's start in the starting batch are skipped",
         "",
         {{"HostTempo", 120}, {"HostIsPlaying", 1}, {"HostResyncTimeStamp", 0}, {"HostTimeSignRatio", 0.75f}},
         {{kT, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", kT + 30}, {"HostResyncBeatPosition", 6}},
           {ev(0x90, 60, 100, 5), ev(0x90, 62, 100, 40), ev(0x80, 60, 0, 41)}, "90 60 100 @5, 90 62 100 @40, 80 60 0 @41",
           "1 90 62 100, 0 80 60 0"}}},
        {"a stamp from before the clock wrapped lies one clock period back",
         "",
         kHost,
         {{64, {{"AutoRecordMidi", 1}, {"HostResyncTimeStamp", (1 << 24) - 100}, {"HostResyncBeatPosition", 0}},
           {ev(0x90, 60, 100, 0)}, "90 60 100 @0", "13 90 60 100"}}},
        {"host tempo 0 counts as 120", "", {{"HostTempo", 0}}, {{kNext, {{"RecordingMidi", 1}}, {ev(0x90, 60, 1)}, "90 60 1 @0", "0 90 60 1"}, {64 + 24000, {}, {ev(0x90, 60, 2)}, "90 60 2 @0", "1920 90 60 2"}}},
        {"host tempo NaN counts as 120", "", {{"HostTempo", NAN}}, {{kNext, {{"RecordingMidi", 1}}, {ev(0x90, 60, 1)}, "90 60 1 @0", "0 90 60 1"}, {64 + 24000, {}, {ev(0x90, 60, 2)}, "90 60 2 @0", "1920 90 60 2"}}},
        {"no host objects: 120", "", {}, {{kNext, {{"RecordingMidi", 1}}, {ev(0x90, 60, 1)}, "90 60 1 @0", "0 90 60 1"}, {64 + 24000, {}, {ev(0x90, 60, 2)}, "90 60 2 @0", "1920 90 60 2"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cMidiRecorder", c.args, "R_", storeWith(c.objects));
        // Reserved before the guard below, so that handing over the input does not count as an
        // allocation; the longest input, the run of ten, fits.
        rig.fSource->fEvents.reserve(16);  // the test's source, not the block
        for (size_t s = 0; s < c.steps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const cRecordStep& step = c.steps[s];
            // The pull moves the clock on by one batch before it runs, so the clock is set one
            // batch early. For a step at time 0 that makes it negative for a moment.
            if (step.time != kNext) rig.fTime = step.time - Block::kBatchFrames;
            // These are full object names: the recorder's settings are reached without the rig's
            // "R_" prefix.
            for (const auto& [name, value] : step.set) rig.set(name, value);
            {
                // The guard covers the pull alone, because the settings before it and the strings
                // built after it may allocate.
                cFailOnAllocation guard;  // the batch runs as on the audio thread
                rig.pull(step.in);
            }
            EXPECT_EQ(text(rig.fSink->fLast.fEvents, rig.fSink->fLast.fNumEvents), step.out);
            // Skipping the check also skips the draining. The reset case relies on this: its
            // second step leaves a note in the pad, so the empty result of the third shows that
            // the reset cleared it.
            if (step.recorded != nullptr) {
                EXPECT_EQ(takeRecorded(rig.fStore), step.recorded);
            }
            for (const auto& [name, value] : step.expect) EXPECT_EQ(rig.get(name), value) << name;
        }
    }
}

TEST(MidiRecorderBlock, ASecondPullOfABatchGetsNothing) {
    cMidiRig rig("cMidiRecorder", "", "R_", storeWith(kHost));
    rig.set("RecordingMidi", 1);
    EXPECT_EQ(rig.run({ev(0x90, 60, 100, 3)}), "90 60 100 @3");
    Block::cMidiBatchBuffer again;
    // The same time as the batch just run marks this as a repeated pull, not a new batch.
    again.fBatchTime = rig.fTime;
    {
        cFailOnAllocation guard;
        // Called on the block directly, since a pull through the rig would advance the clock.
        rig.fBlock->processMidi(Block::kFirstOutputPortId, again);
    }
    EXPECT_EQ(again.fNumEvents, 0);
    EXPECT_EQ(again.fEvents, nullptr);
    // One entry, so the repeat did not record the note again. Its offset of 3 samples is 0.24
    // ticks, which rounds to 0.
    EXPECT_EQ(takeRecorded(rig.fStore), "0 90 60 100");
}
