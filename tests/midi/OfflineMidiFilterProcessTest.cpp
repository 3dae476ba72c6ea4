// Offline sequence processing: each stage on a small sequence, the bar count's repeats and
// closed notes, the settled limits (base time, bar count, settings that are no numbers, lists
// that would grow without bound) and a sweep of random settings that must always end with a
// time-ordered list inside the new length.
#include "OfflineMidiFilterProcess.h"
#include "SequenceTestEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tEvents = std::vector<cTQSequencerEvent>;

constexpr auto ev = MidiTest::seqEvent;
std::string text(const tEvents& iEvents) { return MidiTest::sequenceText(iEvents); }

// An unknown name is reported as a non-fatal failure, since the fatal gtest macros need a function
// returning void. Index 0 then keeps the caller's array access in range while the test is already
// marked as failed.
int indexOf(const char* iName) {
    for (int i = 0; i < kOfflineMidiFilterParamCount; ++i)
        if (std::strcmp(g_OMFParamNames[i], iName) == 0) return i;
    ADD_FAILURE() << "no setting " << iName;
    return 0;
}

// The defaults with "Enable" on and the given values.
std::vector<float> params(std::initializer_list<std::pair<const char*, float>> iValues) {
    std::vector<float> p(g_OMFParamDefaults, g_OMFParamDefaults + kOfflineMidiFilterParamCount);
    // Set before the given values are applied, so that a case can still pass "Enable" as 0.
    p[static_cast<size_t>(indexOf("Enable"))] = 1.0f;
    for (const auto& [name, value] : iValues) p[static_cast<size_t>(indexOf(name))] = value;
    return p;
}

// Holds both things the process changes in place, so a test can check events and length from one
// call.
struct cResult {
    tEvents events;
    float length;
};

// Takes the events and the length by value: the process rewrites both through references, and
// callers such as the bar count test still compare against their own list afterwards.
cResult process(tEvents iEvents, float iLength, const std::vector<float>& iParams, int iNumerator = 4,
                int iDenominator = 4) {
    OfflineMidiFilterProcess(iLength, iEvents, iParams.data(), iNumerator, iDenominator);
    return {iEvents, iLength};
}

// A one-bar groove at 1920 per quarter note: kick on the beats, snare on 2 and 4, closed hi-hat
// on the eighths, each note 100 ticks long; optionally a second bar with other velocities.
tEvents groove(int iBars = 1) {
    tEvents out;
    for (int bar = 0; bar < iBars; ++bar) {
        const int32_t start = bar * 7680;
        // Even eighths are the beats: 0 and 4 carry key 36, 2 and 6 carry key 38. The hi-hat
        // alternates between keys 42 and 49, with velocities rising from 60 to 95. A bar thus has
        // 12 note-ons, two of them kicks, which the counts in later tests build on.
        for (int eighth = 0; eighth < 8; ++eighth) {
            const int32_t t = start + eighth * 960;
            if (eighth % 2 == 0) out.push_back(ev(t, 0x99, eighth % 4 == 0 ? 36 : 38, 100 - bar * 10));
            out.push_back(ev(t, 0x99, 42 + 7 * (eighth % 2), 60 + eighth * 5));
            if (eighth % 2 == 0) out.push_back(ev(t + 100, 0x89, eighth % 4 == 0 ? 36 : 38, 0));
            out.push_back(ev(t + 100, 0x89, 42 + 7 * (eighth % 2), 0));
        }
    }
    // A stable sort keeps events of one tick in the order they were pushed, kick or snare before
    // hi-hat, so that text comparisons of two grooves are repeatable.
    std::stable_sort(out.begin(), out.end(), [](const cTQSequencerEvent& a, const cTQSequencerEvent& b) {
        return a.fTime < b.fTime;
    });
    return out;
}

// Compares only the upper half of the status byte, so the channel does not matter. A negative key
// counts all keys.
int count(const tEvents& iEvents, int iStatusType, int iKey) {
    return static_cast<int>(std::count_if(iEvents.begin(), iEvents.end(), [&](const cTQSequencerEvent& e) {
        return (e.fStatus & 0xF0) == iStatusType && (iKey < 0 || e.fData1 == iKey);
    }));
}

// Equal times are allowed, and so is an event exactly at the length, because notes still open are
// closed there.
bool inOrderWithin(const tEvents& iEvents, float iLength) {
    for (size_t i = 0; i < iEvents.size(); ++i) {
        // Compares as doubles, which hold every 32-bit tick exactly. As a float, an odd tick above
        // 2^24 would be rounded and could pass or fail wrongly.
        if (iEvents[i].fTime < 0 || static_cast<double>(iEvents[i].fTime) > static_cast<double>(iLength)) return false;
        if (i > 0 && iEvents[i].fTime < iEvents[i - 1].fTime) return false;
    }
    return true;
}

//==== the stages one by one ====

TEST(OfflineMidiFilterProcess, StagesOnSmallSequences) {
    // Quantising uses a 480-tick grid here: 470 and 700 both go to 480, while the note-off goes to
    // 479 and so sorts ahead of a note starting on that step. An amount of 0.5 covers half the
    // way, 400 to 440. Speed scales times and length together before times are cut to the length:
    // at Speed 1 a note-off at 1000 lands on 2000, past the old length of 1920 but inside the new
    // 3840.
    const struct {
        const char* what;
        // Need not be in time order: the first case has 470 before 7 and expects exactly that
        // back, since a disabled process does not even sort.
        tEvents in;
        float length;
        // An empty list of values still switches the process on, so such cases show what happens
        // at default settings: a note-on of velocity 0 turns into a note-off of velocity 64, and
        // late times are pulled back to the length.
        std::vector<float> params;
        // In the grid insert case bit n of a pattern stands for step n of 480 ticks: 0x5555 sets
        // the even bits and gives hits at 0, 960 and 1920. Inserted notes use channel 15 and last
        // 476 ticks. The step at 1920 falls on the length itself, so its note-off is cut to the
        // same tick.
        const char* out;
        float outLength;
    } kCases[] = {
        {"Enable 0 leaves all", {ev(470, 0x90, 1, 0), ev(7, 0x99, 36, 9)}, 123.7f,
         params({{"Enable", 0}, {"Quantize_Enable", 1}, {"Speed", 1}}), "470:90 01 00, 7:99 24 09", 123.7f},
        {"quantise: a note-off goes one tick earlier", {ev(470, 0x90, 60, 90), ev(470, 0x80, 60, 0), ev(700, 0xB0, 1, 2)},
         7680, params({{"Quantize_Enable", 1}}), "479:80 3C 00, 480:90 3C 5A, 480:B0 01 02", 7680},
        {"half a quantise", {ev(400, 0x90, 60, 90)}, 7680, params({{"Quantize_Enable", 1}, {"Quantize_Amount", 0.5f}}),
         "440:90 3C 5A", 7680},
        {"swing moves the middle of a pair", {ev(0, 0x90, 60, 90), ev(480, 0x90, 61, 90), ev(960, 0x90, 62, 90)}, 7680,
         params({{"Swing_Enable", 1}, {"Swing_Amount", 1}}), "0:90 3C 5A, 960:90 3D 5A, 960:90 3E 5A", 7680},
        {"inverted velocity window keeps loud and soft",
         {ev(0, 0x90, 60, 10), ev(1, 0x90, 61, 60), ev(2, 0x90, 62, 120), ev(3, 0x80, 62, 0), ev(4, 0x80, 61, 0),
          ev(5, 0x80, 60, 0)},
         7680, params({{"FilterByVel_Enable", 1}, {"FilterByVel_Low", 0.8f}, {"FilterByVel_High", 0.2f}}),
         "0:90 3C 0A, 2:90 3E 78, 3:80 3E 00, 5:80 3C 00", 7680},
        {"velocity window", {ev(0, 0x90, 60, 10), ev(1, 0x90, 61, 60), ev(2, 0x90, 62, 120)}, 7680,
         params({{"FilterByVel_Enable", 1}, {"FilterByVel_Low", 0.2f}, {"FilterByVel_High", 0.8f}}), "1:90 3D 3C", 7680},
        {"Mixer_KiAmt 0 takes kicks and their ends",
         {ev(0, 0x99, 36, 100), ev(0, 0x99, 38, 100), ev(100, 0x89, 38, 0), ev(100, 0x89, 36, 0), ev(200, 0x99, 36, 0)},
         7680, params({{"Mixer_Enable", 1}, {"Mixer_KiAmt", 0}}), "0:99 26 64, 100:89 26 00", 7680},
        {"a kick articulation copies each kick, visited as a tom",
         {ev(0, 0x99, 36, 100), ev(100, 0x89, 36, 0)}, 7680,
         params({{"Mixer_Enable", 1}, {"Mixer_KiTrans", 1}, {"Mixer_ToAmt", 1}}),
         "0:99 24 64, 0:99 41 7F, 100:89 24 00, 100:89 41 7F", 7680},
        {"re-articulations", {ev(0, 0x99, 38, 100), ev(0, 0x99, 55, 100), ev(0, 0x99, 66, 100), ev(0, 0x99, 63, 100)},
         7680,
         params({{"Mixer_Enable", 1}, {"Mixer_SnTrans", 2}, {"Mixer_HiTrans", 4}, {"Mixer_ToTrans", 1},
                 {"Mixer_RiTrans", 9}}),
         "0:99 25 64, 0:99 36 64, 0:99 41 64, 0:99 30 64", 7680},
        {"grid insert patterns", {ev(0, 0xB0, 1, 64)}, 1920,
         params({{"GridInsert_Kick", 1}, {"GridInsert_ClosedHH", 0x5555}}),
         "0:B0 01 40, 0:9F 24 3C, 0:9F 31 28, 476:8F 24 3C, 476:8F 31 28, 960:9F 31 28, 1436:8F 31 28, 1920:9F 31 28, "
         "1920:8F 31 28",
         1920},
        {"grid clear", {ev(0, 0x99, 36, 1), ev(0, 0x99, 38, 1), ev(0, 0x99, 42, 1), ev(0, 0x99, 51, 1), ev(0, 0x99, 61, 1)},
         7680, params({{"GridClear_Ki", 1}, {"GridClear_Hi", 1}}), "0:99 26 01, 0:99 2A 01, 0:99 3D 01", 7680},
        {"a velocity-0 note-on becomes a note-off", {ev(0, 0x93, 40, 0)}, 7680, params({}), "0:83 28 40", 7680},
        {"velocity range", {ev(0, 0x90, 60, 64), ev(1, 0x90, 61, 127)}, 7680,
         params({{"Velocity_Enable", 1}, {"Velocity_Min", 0.5f}}), "0:90 3C 60, 1:90 3D 7F", 7680},
        {"velocity curve", {ev(0, 0x90, 60, 64), ev(1, 0x90, 61, 1)}, 7680, params({{"Velocity_Intensity", 0.25f}}),
         "0:90 3C 21, 1:90 3D 01", 7680},
        {"accents: louder on the pair, softer between", {ev(0, 0x90, 60, 64), ev(480, 0x90, 61, 64)}, 7680,
         params({{"Accentuate_Enable", 1}, {"Accentuate_Small", 0.75f}}), "0:90 3C 60, 480:90 3D 20", 7680},
        {"Speed 1 doubles", {ev(0, 0x90, 60, 64), ev(1000, 0x80, 60, 0)}, 1920, params({{"Speed", 1}}),
         "0:90 3C 40, 2000:80 3C 00", 3840},
        {"Speed 0 halves", {ev(0, 0x90, 60, 64), ev(1000, 0x80, 60, 0)}, 1920, params({{"Speed", 0}}),
         "0:90 3C 40, 500:80 3C 00", 960},
        {"times past the length end there", {ev(10, 0x90, 60, 64), ev(9000, 0x80, 60, 0)}, 7680, params({}),
         "10:90 3C 40, 7680:80 3C 00", 7680},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const cResult r = process(c.in, c.length, c.params);
        EXPECT_EQ(text(r.events), c.out);
        EXPECT_EQ(r.length, c.outLength);
    }
}

// Sixteen notes with keys 40 to 55 make every step recognisable after the shift.
TEST(OfflineMidiFilterProcess, TimeShiftOfOneGridStep) {
    tEvents sixteenths;
    for (int s = 0; s < 16; ++s) sixteenths.push_back(ev(s * 480, 0x99, 40 + s, 100));
    // floor(TimeWrap * 32 - 15.5) = 1: one step later, the last one wraps to 0 and leads.
    const cResult r = process(sixteenths, 7680, params({{"TimeWrap_Enable", 1}, {"TimeWrap", 17.0f / 32.0f}}));
    // Stops the test on a wrong size, because the next check indexes up to element 15.
    ASSERT_EQ(r.events.size(), 16u);
    // Key 55 moves from 7200 to 7680, wraps to 0 and has to be sorted to the front. Key 40 moves
    // from 0 to 480, and key 54 ends last at 7200.
    EXPECT_EQ(text({r.events[0], r.events[1], r.events[15]}), "0:99 37 64, 480:99 28 64, 7200:99 36 64");
    EXPECT_EQ(r.length, 7680);
    EXPECT_TRUE(inOrderWithin(r.events, r.length));

    // No length on entry: no shift (and every time ends at the length, 0).
    const cResult none = process({ev(100, 0x99, 40, 1)}, 0, params({{"TimeWrap_Enable", 1}, {"TimeWrap", 1}}));
    EXPECT_EQ(text(none.events), "0:99 28 01");
}

//==== the bar count ====

TEST(OfflineMidiFilterProcess, BarCountRepeatsAndClosesNotes) {
    tEvents bar = groove();
    bar.push_back(ev(7000, 0x99, 51, 90));  // its end at the bar's end is cut with the bar
    bar.push_back(ev(7680, 0x89, 51, 0));
    // The setting counts in 32nds of its range: 0.125 * 32 = 4 bars of 7680 ticks, which makes
    // 30720.
    const cResult r = process(bar, 7680, params({{"Bar_Count", 0.125f}}));
    EXPECT_EQ(r.length, 30720);
    EXPECT_TRUE(inOrderWithin(r.events, r.length));
    EXPECT_EQ(count(r.events, 0x90, -1), 4 * count(bar, 0x90, -1));
    EXPECT_EQ(count(r.events, 0x90, 51), 4);
    // Every note is closed: after the last note-on of a key comes a note-off of it.
    std::map<int, int> open;
    // Walks the list in time order and keeps the last state of each key, so a note closed and then
    // struck again without an end still shows as open.
    for (const cTQSequencerEvent& e : r.events) {
        if ((e.fStatus & 0xF0) == 0x90) open[e.fData1] = 1;
        if ((e.fStatus & 0xF0) == 0x80) open[e.fData1] = 0;
    }
    for (const auto& [key, isOpen] : open) EXPECT_EQ(isOpen, 0) << "key " << key;
    // This note-off was added by the process: it sits at the new length with velocity 64
    // (hexadecimal 40), where the groove's own note-offs have 0.
    EXPECT_EQ(text({r.events.back()}), "30720:89 33 40");

    // A beat becomes a bar of four beats before the bar count applies.
    const cResult beat = process({ev(0, 0x99, 36, 100), ev(100, 0x89, 36, 0), ev(960, 0x99, 42, 50)}, 1920,
                                 params({{"Bar_Count", 1.0f / 32.0f}}));
    // The beat of 1920 ticks is repeated four times to fill a 4/4 bar, and 1/32 then asks for one
    // bar.
    EXPECT_EQ(beat.length, 7680);
    // Key 42 has no note-off in the input. It is struck in all four repeats but closed once, at
    // the very end.
    EXPECT_EQ(text(beat.events),
              "0:99 24 64, 100:89 24 00, 960:99 2A 32, 1920:99 24 64, 2020:89 24 00, 2880:99 2A 32, 3840:99 24 64, "
              "3940:89 24 00, 4800:99 2A 32, 5760:99 24 64, 5860:89 24 00, 6720:99 2A 32, 7680:89 2A 40");

    // A hit just before the loop's end that the loop's start repeats is dropped with its end.
    const cResult seam = process({ev(20, 0x99, 38, 100), ev(7600, 0x99, 38, 80), ev(7650, 0x89, 38, 0)}, 7680,
                                 params({{"Bar_Count", 1.0f / 32.0f}}));
    // The hit at 7600 lies 80 ticks before the end, and the same key returns 20 ticks into the
    // loop, so it goes together with its note-off at 7650. The remaining note-off at 7680 closes
    // the hit at 20, which had none.
    EXPECT_EQ(text(seam.events), "20:99 26 64, 7680:89 26 40");
}

TEST(OfflineMidiFilterProcess, SettledLimits) {
    // A bar count of 10^6 is 32 bars.
    const cResult many = process(groove(), 7680, params({{"Bar_Count", 1e6f}}));
    EXPECT_EQ(many.length, 32 * 7680);
    // Two kicks in each of 32 bars.
    EXPECT_EQ(count(many.events, 0x90, 36), 64);
    // A time signature of no length counts as 4/4.
    for (const auto& [numerator, denominator] : {std::pair{0, 4}, {4, 0}, {-3, 4}, {std::numeric_limits<int>::max(), 1}}) {
        SCOPED_TRACE(numerator);
        // Two bars of 4/4 are 15360 ticks. The largest int over 1 is included because a bar that
        // long cannot be used either.
        EXPECT_EQ(process(groove(), 7680, params({{"Bar_Count", 2.0f / 32.0f}}), numerator, denominator).length, 15360);
    }
    // Bars follow the time signature and not the groove's own length: a 3/4 bar is 5760 ticks, two
    // are 11520.
    EXPECT_EQ(process(groove(), 7680, params({{"Bar_Count", 2.0f / 32.0f}}), 3, 4).length, 11520);
    // Bars of 97 whole notes make a length of 17,855,669 ticks, which no float holds: the
    // length is the float above it, so that the notes closed at the end lie within it.
    tEvents open = groove();
    // Left open on purpose, so that the process has to add a note-off at the very end.
    open.push_back(ev(7000, 0x99, 51, 90));
    // The bar count is not rounded to whole bars: 191/255 * 32 is about 23.97 bars of 744,960
    // ticks.
    const cResult wide = process(open, 7680, params({{"Bar_Count", 191.0f / 255.0f}}), 97, 1);
    // Above 2^24 floats are two apart, so the odd tick 17,855,669 has to go up to 17,855,670.
    // Rounding down would leave the last note-off outside the length.
    EXPECT_EQ(wide.length, 17855670.0f);
    EXPECT_EQ(text({wide.events.back()}), "17855669:89 33 40");
    EXPECT_TRUE(inOrderWithin(wide.events, wide.length));

    // "BaseTime" 0 is a whole-note grid; 10^5 a one-tick grid, which moves nothing.
    const tEvents note = {ev(4000, 0x90, 60, 90)};
    // On a grid of 7680 ticks, 4000 is past the midpoint of 3840 and so goes up to 7680.
    EXPECT_EQ(text(process(note, 7680, params({{"Quantize_Enable", 1}, {"BaseTime", 0}})).events), "7680:90 3C 5A");
    EXPECT_EQ(text(process(note, 7680, params({{"Quantize_Enable", 1}, {"BaseTime", 1e5f}})).events), "4000:90 3C 5A");
    EXPECT_TRUE(inOrderWithin(process(groove(2), 15360, params({{"Swing_Enable", 1}, {"Swing_Amount", 0.9f},
                                                               {"BaseTime", 1e5f}})).events, 15360));

    // A setting that is no number acts as its default, each one on its own.
    const std::vector<float> busy = params({{"Quantize_Enable", 1}, {"Quantize_Amount", 0.7f}, {"Swing_Enable", 1},
                                            {"Mixer_Enable", 1}, {"Mixer_SnAmt", 0.8f}, {"Humanize_Pos_Enable", 1},
                                            {"Humanize_Pos", 0.4f}, {"Bar_Count", 0.0625f}, {"TimeWrap_Enable", 1}});
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        // Starts at 1, so entry 0 is not tested on its own. The run with all settings bad below
        // includes it.
        for (int i = 1; i < kOfflineMidiFilterParamCount; ++i) {
            SCOPED_TRACE(g_OMFParamNames[i]);
            std::vector<float> withBad = busy, withDefault = busy;
            withBad[static_cast<size_t>(i)] = bad;
            withDefault[static_cast<size_t>(i)] = g_OMFParamDefaults[i];
            // Both runs start from a fresh groove and differ in one setting only, so equal results
            // mean the bad value was replaced by that setting's default and the other settings
            // kept theirs.
            const cResult a = process(groove(2), 15360, withBad), b = process(groove(2), 15360, withDefault);
            EXPECT_EQ(text(a.events), text(b.events));
            EXPECT_EQ(a.length, b.length);
        }
    }
    std::vector<float> allBad(kOfflineMidiFilterParamCount, std::nanf(""));
    // With every setting falling back to its default, the process leaves the groove as it was.
    const cResult untouched = process(groove(), 7680, allBad);
    EXPECT_EQ(text(untouched.events), text(groove()));
    const cResult noLength = process(groove(), std::nanf(""), params({}));
    // A length that is no number becomes 0, which also pulls every event to time 0.
    EXPECT_EQ(noLength.length, 0);
    EXPECT_TRUE(inOrderWithin(noLength.events, 0));
}

TEST(OfflineMidiFilterProcess, ListThatWouldGrowWithoutBoundIsRefusedWhole) {
    tEvents events = groove();
    float length = 2e9f;
    // All 16 steps are set for two drums. At 480 ticks a step, 2e9 ticks hold over four million
    // steps, and each would add two note-ons and two note-offs.
    const std::vector<float> p = params({{"GridInsert_Kick", 0xFFFF}, {"GridInsert_Snare", 0xFFFF}});
    EXPECT_THROW(OfflineMidiFilterProcess(length, events, p.data(), 4, 4), std::length_error);
    // After the exception both arguments must be as they were passed in, so the process may not
    // write to either until the size is known to be acceptable.
    EXPECT_EQ(length, 2e9f);
    EXPECT_EQ(text(events), text(groove()));
}

//==== humanising ====

TEST(OfflineMidiFilterProcess, HumanisingRepeatsWithItsSeed) {
    // Uses one seed for velocity and position and starts from a new groove on every call, so two
    // results can differ only through the seed.
    auto humanised = [](float iSeed) {
        return text(process(groove(2), 15360,
                            params({{"Humanize_Vel_Enable", 1}, {"Humanize_Vel", 0.8f}, {"Humanize_Vel_Seed", iSeed},
                                    {"Humanize_Pos_Enable", 1}, {"Humanize_Pos", 0.8f}, {"Humanize_Pos_Seed", iSeed}}))
                        .events);
    };
    const std::string first = humanised(7);
    EXPECT_NE(first, text(groove(2)));
    // The same seed must give the same text on a second call, so no random state may survive from
    // one call to the next.
    EXPECT_EQ(humanised(7), first);
    EXPECT_NE(humanised(8), first);
}

//==== any settings ====

TEST(OfflineMidiFilterProcess, RandomSettingsAlwaysEndInOrderWithinTheLength) {
    // A fixed seed repeats the same sequence of settings on each run, so the round number in a
    // failure message is enough to find the case again.
    std::mt19937 random(20261214);
    std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
    // Negative, fractional, huge and non-finite values, each of which can land in any setting but
    // entry 0.
    const float kOdd[] = {-3.0f, 2.5f, 1e9f, -1e9f, std::numeric_limits<float>::infinity(), std::nanf("")};
    const int kNumerators[] = {4, 3, 6, 7, 0, 12};
    const int kDenominators[] = {4, 8, 2, 0, 16};
    const tEvents base = groove(2);
    for (int round = 0; round < 10000; ++round) {
        std::vector<float> p(kOfflineMidiFilterParamCount);
        for (int i = 0; i < kOfflineMidiFilterParamCount; ++i) {
            // One draw decides both whether the value is odd and which kind it is. Outside the
            // special index ranges, 1 to 23 give exactly 0 or 1, so that switches are often fully
            // off or on, and 24 to 63 give a fraction.
            const uint32_t pick = random() % 64;
            // About one setting in 64 gets an odd value. The others follow their index: 34 to 39
            // get whole numbers up to 20, 44 and above get 16-bit patterns that are 0 in roughly
            // three of four draws, and entry 1 gets a whole number up to 63.
            if (pick == 0) p[static_cast<size_t>(i)] = kOdd[random() % 6];
            else if (i >= 34 && i < 40) p[static_cast<size_t>(i)] = static_cast<float>(random() % 21);
            else if (i >= 44) p[static_cast<size_t>(i)] = pick < 48 ? 0.0f : static_cast<float>(random() % 65536);
            else if (i == 1) p[static_cast<size_t>(i)] = static_cast<float>(random() % 64);
            else p[static_cast<size_t>(i)] = pick < 24 ? static_cast<float>(pick % 2) : fraction(random);
        }
        // Set after the loop, so that it replaces whatever was drawn for entry 0, odd values
        // included.
        p[0] = 1.0f;
        // One round in eight takes a length from 0 to 19999, which may be zero or cut into the two
        // bars of events. The rest use the exact length of the two bars.
        float length = random() % 8 == 0 ? static_cast<float>(random() % 20000) : 15360.0f;
        tEvents events = base;
        OfflineMidiFilterProcess(length, events, p.data(), kNumerators[random() % 6], kDenominators[random() % 5]);
        // Must come before the order check: no time compares greater than NaN, so a NaN length
        // would pass there unnoticed. The fatal form ends the test at the first bad round.
        ASSERT_TRUE(std::isfinite(length) && length >= 0) << round;
        ASSERT_TRUE(inOrderWithin(events, length)) << "round " << round;
    }
}

} // namespace
