/*
 * Runs batches of MIDI events through a cLuaMidiProcessor in a cMidiRig and compares the text of
 * what comes out, with the test thread marked as the audio thread for the length of a batch. A
 * script failure shows nothing during the batch; its report stays pending until an unmarked thread
 * calls deliverAudioThreadAlerts, which passes the message to the installed sink. Pending reports,
 * the sink and the missed count outlive a rig, so a test that counts reports drains the old ones
 * before it starts. The remaining checks cover the instruction budget of a batch, allocation while
 * processing, and delivery while batches are still failing on another thread.
 */
#include "AllocationChecker.h"
#include "DebugUtils.h"
#include "MidiBlockRig.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace MidiTest;

namespace {

using tEvents = std::vector<PlugWrap::cMidiEvent>;

constexpr const char* kPassThrough = "function process(t, s, d1, d2, b4) cppProc.pushMidiEvent(t, s, d1, d2, b4) end";

// Discards what earlier cases left pending, so that a later showReports sees the reports of its
// own case. It loops because one call need not empty the backlog; false means nothing was left to
// deliver.
void drainReports() {
    MarzelTest::cTraceCapture quiet(false);
    while (Tavik::deliverAudioThreadAlerts()) {}
}

// Records every alert the sink is asked to show, and whether the audio thread asked.
struct cAlertRecorder {
    // The sink keeps a raw pointer to this object, so the destructor has to clear it. It clears to
    // null and does not restore an earlier sink, so two recorders must not overlap.
    cAlertRecorder() { Tavik::setAlertSink(&cAlertRecorder::sink, this); }
    ~cAlertRecorder() { Tavik::setAlertSink(nullptr, nullptr); }
    static bool sink(const std::string&, const std::string& iMessage, void* iSelf) {
        auto* self = static_cast<cAlertRecorder*>(iSelf);
        self->fMessages.push_back(iMessage);
        if (Tavik::isAudioThread()) ++self->fFromAudioThread;
        return true;
    }
    std::vector<std::string> fMessages;
    int fFromAudioThread = 0;
};

// Marks this thread as the audio thread while it lives.
struct cAudioThreadScope {
    // Scopes must not be nested on one thread: the end of the inner one clears the mark while the
    // outer one still lives.
    cAudioThreadScope() { Tavik::markAudioThread(true); }
    ~cAudioThreadScope() { Tavik::markAudioThread(false); }
};

// Runs one batch as the audio thread; returns the output.
std::string runAsAudio(cMidiRig& ioRig, const tEvents& iInput) {
    cAudioThreadScope audio;
    return ioRig.run(iInput);
}

// The alerts shown when the message thread takes the deferred report.
std::vector<std::string> showReports() {
    // The recorder is installed before the loop, since a report is gone once delivered. The
    // calling thread must not be marked as audio here, because this plays the part of the message
    // thread.
    cAlertRecorder alerts;
    MarzelTest::cTraceCapture quiet(false);
    while (Tavik::deliverAudioThreadAlerts()) {}
    return alerts.fMessages;
}

// Arguments are status, two data bytes and time, so the first entry prints as "90 60 100 @1":
// status in hex, the rest decimal. The times 1 to 5 tell the events apart in the expected texts.
const tEvents kFive = {ev(0x90, 60, 100, 1), ev(0x80, 61, 0, 2), ev(0xB5, 7, 9, 3), ev(0xF8, 0, 0, 4), ev(0xE0, 1, 2, 5)};

} // namespace

// In the truncation case 0x190 + 0.7 is 400.7, whose low eight bits are 144 or 0x90; -1 becomes
// 255, and 300 - 256 gives 44.
TEST(LuaMidiProcessorBlock, TheScriptDecidesWhatLeaves) {
    const struct {
        const char* name;
        const char* script;
        const char* out;
    } kCases[] = {
        {"pass-through", kPassThrough, "90 60 100 @1, 80 61 0 @2, b5 7 9 @3, f8 0 0 @4, e0 1 2 @5"},
        {"doubling",
         "function process(t, s, d1, d2, b4) cppProc.pushMidiEvent(t, s, d1, d2, b4)\n"
         "  cppProc.pushMidiEvent(t + 10, s, d1 + 1, d2, 7) end",
         "90 60 100 @1, 90 61 100 @11, 80 61 0 @2, 80 62 0 @12, b5 7 9 @3, b5 8 9 @13, f8 0 0 @4, f8 1 0 @14, "
         "e0 1 2 @5, e0 2 2 @15"},
        {"nothing pushed", "function process() end", ""},
        {"bytes truncated to their low eight bits", "function process(t) cppProc.pushMidiEvent(t, 0x190 + 0.7, -1, 300, 0) end",
         "90 255 44 @1, 90 255 44 @2, 90 255 44 @3, 90 255 44 @4, 90 255 44 @5"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cMidiRig rig("cLuaMidiProcessor", c.script, "L_");
        EXPECT_EQ(runAsAudio(rig, kFive), c.out);
        // The same batch again must give the same text, so no output of the first run is left
        // over.
        EXPECT_EQ(runAsAudio(rig, kFive), c.out);
    }
    cMidiRig rig("cLuaMidiProcessor", kPassThrough, "L_");
    for (int i = 0; i < 20; ++i) runAsAudio(rig, kFive);  // the pool and the frames settle
    cAudioThreadScope audio;
    cFailOnAllocation guard;
    // Calls pull and not runAsAudio: the latter returns a std::string, whose own allocation could
    // trip the guard, and would clear the audio mark when it returns.
    for (int i = 0; i < 50; ++i) rig.pull(kFive);
}

// Two counters in the model separate the two paths: Calls rises when process runs, Hooks when
// luaModelChange runs. One event followed by three empty batches must leave Calls at 1 and bring
// Hooks to 3.
TEST(LuaMidiProcessorBlock, WithoutInputProcessIsNotCalledButTheBlockWakesEveryBatch) {
    Model::pStore store = ModelStore_createInstance(4096);
    const int32_t calls = Model::getOrCreate(store, "Calls", 0.0f, false);
    const int32_t hooks = Model::getOrCreate(store, "Hooks", 0.0f, false);
    Model::getOrCreate(store, "Watched", 0.0f, false);
    cMidiRig rig("cLuaMidiProcessor",
                 "n = 0\nfunction process() n = n + 1; cpp:set('Calls', n) end\n"
                 "h = 0\ncpp:onChangeHook('Watched', 1)\nfunction luaModelChange(id) h = h + 1; cpp:set('Hooks', h) end",
                 "L_", store);
    EXPECT_EQ(runAsAudio(rig, {ev(0x90, 1, 1)}), "");
    EXPECT_EQ(store->getFloat(calls), 1.0f);
    for (int i = 0; i < 3; ++i) {
        // The values 1, 2 and 3 each differ from the one before, starting from 0, so each round is
        // a real change.
        rig.set("Watched", static_cast<float>(i + 1));
        EXPECT_EQ(runAsAudio(rig, {}), "");
        EXPECT_FALSE(rig.fSink->fIn->fAwake);  // pulled in this batch
    }
    EXPECT_EQ(store->getFloat(calls), 1.0f);
    EXPECT_EQ(store->getFloat(hooks), 3.0f);  // the notifications ran in every batch
}

// In the first case n is 3 on the third event, which fails before its push. The fourth event would
// have n at 4 and be pushed, so its absence from the output shows that an error ends the batch.
TEST(LuaMidiProcessorBlock, ScriptErrorsKeepWhatWasPushedAndAreShownLaterByTheMessageThread) {
    const struct {
        const char* name;
        const char* script;
        tEvents in;
        const char* out;
        const char* shown;
    } kCases[] = {
        {"an error on the third of five events",
         "n = 0\nfunction process(t, s, d1, d2, b4) n = n + 1; if n == 3 then error('third') end\n"
         "  cppProc.pushMidiEvent(t, s, d1, d2, b4) end",
         kFive, "90 60 100 @1, 80 61 0 @2", "cLuaMidiProcessor process exception: cLuaMidiProcessor  "},
        {"an unknown procedure", "function process() cppProc.noSuchThing(1) end", kFive, "", "No such proc: noSuchThing"},
        {"pushMidiEvent with three numbers", "function process(t) cppProc.pushMidiEvent(t, 144, 60) end", kFive, "",
         "pushMidiEvent() Bad parameters!"},
        {"no process function", "x = 1", kFive, "", "cLuaMidiProcessor process exception: "},
        {"a script that runs forever", "function process(t, s, d1) if d1 == 60 then while true do end end end", kFive, "",
         "instruction budget used up"},
        {"a script that fails at construction", "this is no Lua", kFive, "", "cLuaMidiProcessor script init exception: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Drained before the rig is built, so that a report from a failing construction is still
        // pending for showReports.
        drainReports();
        cMidiRig rig("cLuaMidiProcessor", c.script, "L_");
        std::string out;
        {
            cAlertRecorder alerts;
            out = runAsAudio(rig, c.in);
            EXPECT_EQ(alerts.fMessages.size(), 0u);  // nothing is shown on the audio thread
        }
        EXPECT_EQ(out, c.out);
        const std::vector<std::string> shown = showReports();
        // Exactly one report per case; the assertion also protects the access to shown[0] below.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(c.shown), std::string::npos) << shown[0];
    }
    // After a call over the budget the next batch runs normally.
    cMidiRig rig("cLuaMidiProcessor",
                 "function process(t, s, d1, d2, b4) if d1 == 60 then while true do end end\n"
                 "  cppProc.pushMidiEvent(t, s, d1, d2, b4) end",
                 "L_");
    EXPECT_EQ(runAsAudio(rig, {ev(0x90, 60, 1)}), "");
    EXPECT_EQ(runAsAudio(rig, {ev(0x90, 61, 1)}), "90 61 1 @0");
    drainReports();
}

// Two calls, about 800,000 instructions, fit, while three calls at 1,200,000 or a hook with one
// call at 1,100,000 do not. The limit therefore lies between 800,000 and 1,100,000, and changing
// either loop count can void the cases.
TEST(LuaMidiProcessorBlock, OneInstructionBudgetCoversTheNotificationsAndAllEventsOfABatch) {
    // Each call of process spends about 400,000 instructions, each hook about 700,000: under the
    // budget one at a time, over it together.
    Model::pStore store = ModelStore_createInstance(4096);
    Model::getOrCreate(store, "Watched", 0.0f, false);
    cMidiRig rig("cLuaMidiProcessor",
                 "function process(t, s, d1, d2, b4) for i = 1, 400000 do end\n"
                 "  cppProc.pushMidiEvent(t, s, d1, d2, b4) end\n"
                 "cpp:onChangeHook('Watched', 1)\nfunction luaModelChange() for i = 1, 700000 do end end",
                 "L_", store);
    const struct {
        const char* name;
        bool hook;
        const char* out;
    } kBatches[] = {
        {"the third call runs out", false, "90 60 100 @1, 80 61 0 @2"},
        {"the hook and the first call run out", true, ""},
        {"the next batch has a budget of its own", false, "90 60 100 @1, 80 61 0 @2"},
    };
    for (const auto& b : kBatches) {
        SCOPED_TRACE(b.name);
        drainReports();
        // Adding to the current value makes sure that the model value changes and the hook has
        // something to report.
        if (b.hook) rig.set("Watched", rig.get("Watched") + 1.0f);
        EXPECT_EQ(runAsAudio(rig, kFive), b.out);
        const std::vector<std::string> shown = showReports();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("cLuaMidiProcessor process exception: cLuaMidiProcessor  "), std::string::npos)
            << shown[0];
        EXPECT_NE(shown[0].find("instruction budget used up"), std::string::npos) << shown[0];
        EXPECT_EQ(Tavik::audioThreadReportsMissed(), 0);  // one report per batch, not one per call
    }
    // Two calls fit: no report.
    EXPECT_EQ(runAsAudio(rig, {ev(0x90, 1, 2, 3), ev(0x90, 4, 5, 6)}), "90 1 2 @3, 90 4 5 @6");
    EXPECT_TRUE(showReports().empty());
}

// Both scripts must give the same text; the second sends d1 through the model's float and back, so
// that path is held to the no-allocation rule too.
TEST(LuaMidiProcessorBlock, TheFirstBatchAfterPrepareAllocatesNothing) {
    // No event reached the block before: its method frames are sized when it is prepared.
    const char* kScripts[] = {kPassThrough,
                              "function process(t, s, d1, d2, b4) cpp:set('Seen', d1)\n"
                              "  cppProc.pushMidiEvent(t, s, cpp:get('Seen'), d2, b4) end"};
    for (const char* script : kScripts) {
        SCOPED_TRACE(script);
        Model::pStore store = ModelStore_createInstance(4096);
        Model::getOrCreate(store, "Seen", 0.0f, false);
        cMidiRig rig("cLuaMidiProcessor", script, "L_", store);
        rig.fSource->fEvents.reserve(kFive.size());  // the test's source, not the block
        {
            cAudioThreadScope audio;
            cFailOnAllocation guard;
            // The empty batch comes first, so the block's first run and its first events are both
            // under the guard. The output is turned into text after the guard has ended, since
            // building a string may allocate.
            rig.pull({});
            rig.pull(kFive);
        }
        EXPECT_EQ(text(rig.fSink->fLast.fEvents, rig.fSink->fLast.fNumEvents),
                  "90 60 100 @1, 80 61 0 @2, b5 7 9 @3, f8 0 0 @4, e0 1 2 @5");
    }
}

// Each batch carries one event and its script fails, so 400 batches make 400 reports. Each must
// end up either delivered or in the missed count, whatever the timing of the two threads.
TEST(LuaMidiProcessorBlock, ConcurrentReportsFromFailingScriptsAreShownOrCounted) {
    drainReports();
    cMidiRig rig("cLuaMidiProcessor", "function process() error('always') end", "L_");
    constexpr int kBatches = 400;
    std::atomic<bool> done{false};
    int shown = 0;
    int counted = 0;
    {
        MarzelTest::cTraceCapture trace(false);
        std::thread message([&] {
            cAlertRecorder alerts;
            // The flag is set after the last batch, so the second loop, entered once it is seen,
            // picks up reports that arrived after the last delivery here.
            while (!done.load()) {
                if (Tavik::deliverAudioThreadAlerts()) ++shown;
                std::this_thread::yield();
            }
            while (Tavik::deliverAudioThreadAlerts()) ++shown;
        });
        std::thread audio([&] {
            cAudioThreadScope scope;
            for (int i = 0; i < kBatches; ++i) rig.run({ev(0x90, 60, 1)});
            done.store(true);
        });
        // Both threads are joined before shown and the trace lines are read, which is why a plain
        // int is enough for shown.
        audio.join();
        message.join();
        for (const std::string& line : trace.fLines) {
            const size_t at = line.find("Audio thread: ");
            int missed = 0;
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at, "Audio thread: %d further reports were not kept", &missed) == 1)
                counted += missed;
        }
    }
    // Adds the misses not yet announced in a trace line; the sum below holds only if the two
    // sources do not overlap.
    counted += Tavik::audioThreadReportsMissed();
    EXPECT_GT(shown, 0);
    EXPECT_EQ(shown + counted, kBatches);
    drainReports();
}
