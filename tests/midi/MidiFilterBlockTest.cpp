/*
 * Checks two foundations of the MIDI blocks: the filter base class that runs once per batch time,
 * and the settings that mirror objects of a model store. For the first, a counting filter sits
 * twice in a chain from a source to a sink, so that runs, input and wake-ups can be seen at each
 * place. For the second, a small settings class binds a table of parameters and two arrays, and
 * records each change it is told about. Changes in the store reach its members only when
 * flushParams() is called.
 */
#include "BlockMidiFilter.h"
#include "MidiBlockRig.h"
#include "ModelSyncedParameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace MidiTest;

namespace {

// Passes its input on and counts its runs and what it was given.
class cCountingFilter : public Block::abcMidiFilter {
public:
    // The counters below start at 0, and the input count at -1, so a filter that never ran differs
    // from one that ran on an empty batch.
    explicit cCountingFilter(const std::string& iPath) : abcMidiFilter(MarzelTest::blockArgs(iPath)) {}
    void processMidiEvents(Block::cMidiBatchBuffer& iInput) override {
        ++fRuns;
        fLastInputCount = iInput.fNumEvents;
        fLastInputHadArray = iInput.fEvents != nullptr;
        for (int32_t i = 0; i < iInput.fNumEvents; ++i) emit(iInput.fEvents[i]);
    }
    // Counts before passing the call on, so a wake-up that goes no further than this block is
    // counted too.
    void wakeUp(int32_t iPort, int32_t iBatchTime) override {
        ++fWakeUps;
        abcMidiFilter::wakeUp(iPort, iBatchTime);
    }
    // This and input() open up inherited state, so a test can set up an input that is ignored or
    // asleep without going through the chain.
    void ignoreInput(bool iIgnore) { fIgnoreInput = iIgnore; }
    Block::cConnection& input() { return fInputConnection; }

    int fRuns = 0;
    int fWakeUps = 0;
    int32_t fLastInputCount = -1;
    bool fLastInputHadArray = false;
};

struct cChain {
    std::shared_ptr<MarzelTest::cMidiSourceBlock> fSource =
        std::make_shared<MarzelTest::cMidiSourceBlock>("Root/source", std::vector<PlugWrap::cMidiEvent>{ev(0x90, 60, 100)});
    std::shared_ptr<cCountingFilter> fFirst = std::make_shared<cCountingFilter>("Root/first");
    std::shared_ptr<cCountingFilter> fSecond = std::make_shared<cCountingFilter>("Root/second");
    std::shared_ptr<MarzelTest::cMidiSinkBlock> fSink = std::make_shared<MarzelTest::cMidiSinkBlock>("Root/sink");

    // Data is pulled from the sink back to the source, while wake-ups travel the other way over
    // the same connections.
    cChain() {
        Block::cConnection(fSource, "outMidi", fFirst, "inMidi", true).connect();
        Block::cConnection(fFirst, "outMidi", fSecond, "inMidi", true).connect();
        Block::cConnection(fSecond, "outMidi", fSink, "inMidi", true).connect();
        MarzelTest::preparePorts({fSource.get(), fFirst.get(), fSecond.get(), fSink.get()});
        fFirst->prepare(48000.0f);
        fSecond->prepare(48000.0f);
    }
    // Asks the first filter directly, as a second reader of its output would, and leaves the rest
    // of the chain alone.
    Block::cMidiBatchBuffer pullFirst(int32_t iTime) {
        Block::cMidiBatchBuffer batch;
        batch.fBatchTime = iTime;
        fFirst->processMidi(1000, batch);
        return batch;
    }
};

} // namespace

// The second pull at time 64 must return the stored list without a new run or a new call to the
// source. An input that is asleep or ignored still gives a run, with an empty batch, so a filter
// can produce events of its own.
TEST(MidiFilterBlock, RunsOncePerBatchTimeWhateverTheInputDoes) {
    const struct {
        const char* name;
        bool inputAwake;
        bool ignoreInput;
        int32_t expectedInput;
    } kCases[] = {
        {"awake input", true, false, 1},
        {"asleep input", false, false, 0},
        {"ignored input", true, true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cChain chain;
        chain.fFirst->ignoreInput(c.ignoreInput);
        // Set by hand because the state of the connection decides whether the source is asked at
        // all.
        chain.fFirst->input().fAwake = c.inputAwake;
        const Block::cMidiBatchBuffer first = chain.pullFirst(64);
        const Block::cMidiBatchBuffer second = chain.pullFirst(64);
        EXPECT_EQ(chain.fFirst->fRuns, 1);
        EXPECT_EQ(chain.fFirst->fLastInputCount, c.expectedInput);
        EXPECT_EQ(chain.fFirst->fLastInputHadArray, c.expectedInput > 0);
        EXPECT_EQ(chain.fSource->fCalls, c.expectedInput);
        // Every reader of the batch sees the same list; an empty one has no array.
        EXPECT_EQ(first.fNumEvents, c.expectedInput);
        EXPECT_EQ(second.fNumEvents, first.fNumEvents);
        // Compares the pointers: both readers share one array, not two equal copies.
        EXPECT_EQ(second.fEvents, first.fEvents);
        EXPECT_EQ(first.fEvents == nullptr, c.expectedInput == 0);
        // The input is pulled only while awake, and sleeps afterwards.
        EXPECT_EQ(chain.fFirst->input().fAwake, c.inputAwake && c.ignoreInput);
        // A new batch time is enough for another run, even when the input sleeps by now.
        chain.pullFirst(128);
        EXPECT_EQ(chain.fFirst->fRuns, 2);
    }
}

TEST(MidiFilterBlock, AWakeUpTravelsDownOnceAndStopsAtAnAwakeConnection) {
    cChain chain;
    EXPECT_EQ(chain.fSink->pull(64), 1);  // everything pulled once: every connection sleeps
    EXPECT_EQ(chain.fSink->pull(128), 0);
    // The first call wakes the connections down to the sink, and the second stops at the source's
    // own output. The first filter has therefore been called once here, and the direct call below
    // makes it two.
    chain.fSource->wakeUp(0, 192);
    chain.fSource->wakeUp(0, 192);
    chain.fFirst->wakeUp(0, 192);
    EXPECT_EQ(chain.fFirst->fWakeUps, 2);   // its own output was already awake the second time
    EXPECT_EQ(chain.fSecond->fWakeUps, 1);  // so nothing travelled further
    // The event arrives again only because the wake-up reached the sink; without one, the pull at
    // 128 returned nothing.
    EXPECT_EQ(chain.fSink->pull(192), 1);
    EXPECT_EQ(text(chain.fSink->fLast.fEvents, chain.fSink->fLast.fNumEvents), "90 60 100 @0");
}

//==== model-synced parameters ====

namespace {

// A marker rather than a value: a parameter with this default gets no ".Default" object.
constexpr float kNoDefault = -9876.0f;

// Three table parameters and arrays bound after them.
class cSyncedSettings : public abcModelSyncedParameters {
public:
    // The binding has to happen in this constructor's body. Only then do the virtual calls reach
    // the overrides below, and only then have the member initialisers run, which would otherwise
    // overwrite the values just read. The 3 must match the number of cases in the switch, and the
    // table is bound before the arrays so that their ids follow it.
    cSyncedSettings(const Model::pStore& iStore, const std::string& iPrefix, bool iSets, bool iState)
        : abcModelSyncedParameters(iStore, iPrefix, 3) {
        paramInit(iSets, iState);
        fFirstModeId = arrayInit(iSets, iState, fMode, "Mode_%d", 3, 2.0f);
        fFirstLevelId = arrayInit(iSets, iState, fLevel, "Level%d", 2, kNoDefault);
    }
    // The case number is the user id that paramChanged() later receives, so reordering the cases
    // renumbers the parameters.
    void INTERNAL_PARAMETER_FUNCTION(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                     int32_t* oType, float* oDefault) override {
        switch (iIndex) {
        case 0: serveSyncedParam(fGain, "Gain", 0.5f, oName, oValue, iValue, oType, oDefault); break;
        case 1: serveSyncedParam(fOn, "On", 1.0f, oName, oValue, iValue, oType, oDefault); break;
        case 2: serveSyncedParam(fFree, "Free", kNoDefault, oName, oValue, iValue, oType, oDefault); break;
        default: break;
        }
    }
    void paramChanged(int32_t iUserId, eModelSyncedParametersType iType, int32_t iId) override {
        fCalls.push_back({iUserId, static_cast<int32_t>(iType), iId});
    }
    const std::vector<int32_t>& ids() const { return fObjectIds; }

    struct cCall {
        int32_t userId, type, id;
    };
    float fGain = -1.0f;
    bool fOn = false;
    float fFree = -1.0f;
    float fMode[3] = {};
    float fLevel[2] = {};
    // User id of the first element; element i of the array has this id plus i.
    int32_t fFirstModeId = -1;
    int32_t fFirstLevelId = -1;
    std::vector<cCall> fCalls;
};

// Returns whether the id is in the set and, on request, how often. The count is cleared before the
// early return, so a set that does not exist reports 0 and not an old value.
bool listed(const Model::pStore& iStore, const char* iSet, int32_t iId, int* oTimes = nullptr) {
    const int32_t set = iStore->nameToId(iSet);
    int times = 0;
    if (oTimes != nullptr) *oTimes = 0;
    if (set == -1) return false;
    for (int32_t id : Model::readIntArray(iStore, set)) times += id == iId ? 1 : 0;
    if (oTimes != nullptr) *oTimes = times;
    return times > 0;
}

} // namespace

// Objects that exist keep their values: the gain stays 0.25 although the table says 0.5. Those
// that don't are created with the default, so On becomes true and the modes become 2.
TEST(ModelSyncedParameters, BindsTheTableThenTheArraysWithTheirDefaults) {
    Model::pStore store = ModelStore_createInstance(256);
    // Already there: a value and a default that the block must keep.
    store->setFloat(store->createObject("P_Gain", Model::kTypeFloat), 0.25f);
    store->setFloat(store->createObject("P_Gain.Default", Model::kTypeFloat), 0.75f);
    cSyncedSettings s(store, "P_", true, true);

    EXPECT_EQ(s.fGain, 0.25f);
    EXPECT_EQ(store->getFloat(store->nameToId("P_Gain.Default")), 0.75f);
    EXPECT_TRUE(s.fOn);
    EXPECT_EQ(store->getFloat(store->nameToId("P_On.Default")), 1.0f);
    EXPECT_EQ(store->nameToId("P_Free.Default"), -1);  // -9876 asks for none
    EXPECT_EQ(store->nameToId("P_Level1.Default"), -1);
    EXPECT_EQ(store->getFloat(store->nameToId("P_Mode_3.Default")), 2.0f);
    EXPECT_EQ(store->nameToId("P_Mode_0"), -1);  // element names count from 1
    EXPECT_EQ(store->getFloat(store->nameToId("P_Mode_1")), 2.0f);
    EXPECT_EQ(s.fMode[2], 2.0f);

    // Table ids first, then the elements in registration order; user ids follow the table's.
    const char* const kNames[] = {"P_Gain", "P_On", "P_Free", "P_Mode_1", "P_Mode_2", "P_Mode_3", "P_Level1", "P_Level2"};
    ASSERT_EQ(s.ids().size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(s.ids()[i], store->nameToId(kNames[i])) << kNames[i];
    EXPECT_EQ(s.fFirstModeId, 3);
    EXPECT_EQ(s.fFirstLevelId, 6);
    ASSERT_EQ(s.fCalls.size(), 8u);  // once per parameter and element at construction
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s.fCalls[i].userId, static_cast<int32_t>(i));
        EXPECT_EQ(s.fCalls[i].id, s.ids()[i]);
        // Only the second table entry is bound to a bool; the array elements are all floats.
        EXPECT_EQ(s.fCalls[i].type, i == 1 ? kSyncedParamBool : kSyncedParamFloat);
    }

    // Later changes wait for the flush and land in their member or element.
    s.fCalls.clear();
    store->setFloat(store->nameToId("P_Mode_2"), 5.0f);
    store->setFloat(store->nameToId("P_Gain"), 0.125f);
    // The store already holds 5 at this point, but the member must not change before the flush.
    EXPECT_EQ(s.fMode[1], 2.0f);
    EXPECT_EQ(s.flushParams(), 2);
    EXPECT_EQ(s.fMode[1], 5.0f);
    EXPECT_EQ(s.fGain, 0.125f);
    ASSERT_EQ(s.fCalls.size(), 2u);
    // The modes start at user id 3, so Mode_2 is 3 + 1 = 4. It comes before the gain, in the order
    // in which the two were written.
    EXPECT_EQ(s.fCalls[0].userId, 4);
    EXPECT_EQ(s.fCalls[0].type, kSyncedParamFloat);
}

// Negative zero compares equal to zero and reads as false, while NaN and the infinities read as
// true.
TEST(ModelSyncedParameters, ABoolReadsTrueForAnythingButZero) {
    Model::pStore store = ModelStore_createInstance(256);
    cSyncedSettings s(store, "B_", false, false);
    const int32_t on = store->nameToId("B_On");
    for (const float value : {0.0f, 1.0f, 0.5f, -3.0f, std::nanf(""), INFINITY, -0.0f}) {
        SCOPED_TRACE(value);
        store->setFloat(on, value);
        s.flushParams();
        EXPECT_EQ(s.fOn, value != 0.0f || std::isnan(value));
    }
}

TEST(ModelSyncedParameters, SetFlagsListEachObjectOnceInItsSets) {
    const struct {
        bool sets, state;
        bool inOwnSet, inState;
    } kCases[] = {
        {false, false, false, false},
        {false, true, false, false},  // the state flag alone lists nothing
        {true, false, true, false},
        {true, true, true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.sets) + std::to_string(c.state));
        Model::pStore store = ModelStore_createInstance(256);
        cSyncedSettings one(store, "Kit_", c.sets, c.state);
        // Binds to the same objects by name, so listing without a check for duplicates would count
        // each id twice.
        cSyncedSettings two(store, "Kit_", c.sets, c.state);  // a second block with the same prefix
        for (const int32_t id : one.ids()) {
            int times = 0;
            EXPECT_EQ(listed(store, "Set_Kit", id, &times), c.inOwnSet);
            EXPECT_EQ(times, c.inOwnSet ? 1 : 0);
            EXPECT_EQ(listed(store, "Set_State", id, &times), c.inState);
            EXPECT_EQ(times, c.inState ? 1 : 0);
        }
        // The set object itself must not be created when the flag is off. Its name leaves out the
        // underscore that ends the prefix.
        EXPECT_EQ(store->nameToId("Set_Kit") != -1, c.sets);
    }
    Model::pStore store = ModelStore_createInstance(256);
    cSyncedSettings bare(store, "", true, false);  // an empty prefix lists into "Set_"
    EXPECT_TRUE(listed(store, "Set_", store->nameToId("Gain")));
}

// Fractions are cut towards zero, so -12.9 gives -12 and not -13. NaN and both infinities give the
// fallback 7, but a finite value such as 1e20 goes to the nearest limit, since converting it
// directly to an integer is undefined in C++.
TEST(ModelSyncedParameters, IntegerSettingsFallBackWhenNotFiniteAndSaturate) {
    const struct {
        float value;
        int32_t expected;
    } kCases[] = {
        {12.9f, 12}, {-12.9f, -12}, {std::nanf(""), 7}, {INFINITY, 7}, {-INFINITY, 7},
        {1e20f, INT32_MAX}, {-1e20f, INT32_MIN},
    };
    for (const auto& c : kCases) EXPECT_EQ(syncedParamToInt(c.value, 7), c.expected) << c.value;
}
