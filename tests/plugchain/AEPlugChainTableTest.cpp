// Plug-chain tables: faults with their places, rows that count, the parsed cells.
#include "PlugChainHarness.h"
#include "PlugTestFixture.h"
#include "TQExceptions.h"

#include <gtest/gtest.h>

using namespace PlugTest;

namespace {

// Builds plug chains from tab-separated tables and checks either the exact fault text or what the
// finished chain does. Tables that should fail go through the harness's error call, and the whole
// message is compared, including the row and, where given, the column. Tables that should build
// are followed by an audio reset and a run over known samples, so the output shows which values
// reached the plugs. The last test looks instead at the objects that building leaves in the model
// store.
const std::string kFault = "Invalid plug-chain file: proc ";
// The heading takes row 1, so the first row after it is row 2 in the faults. Columns count from 1
// in this order: value is column 3, scale column 6, curve column 7.
const std::string kHead = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n";

// Log-type range faults give only the row, since they concern min and max together. A value that
// is not a number, such as v, is a link name, while nan, inf and 1e999 count as constants and fail
// the range check. Without min and max the plug's own range applies, so 101 is refused for db.
// With them the row's range applies, in either order: 5 passes with 10 and -10 but fails with -2
// and 2.
TEST(AEPlugChainTable, FaultsNameTheirPlace) {
    // Row numbers count physical lines, skipped ones included. In the block comment case the
    // heading is row 1, blank and comment lines fill rows 2 to 5, and the block runs from row 6 to
    // row 11, because the first end mark closes only the nested comment; the bad constant is
    // therefore in row 12. A carriage return with line feed ends one row, and so does a lone
    // carriage return. An unclosed block swallows the rest, so that table builds.
    const struct {
        const char* rows;  // after the heading line
        const char* fault; // "" for a table that builds
    } kCases[] = {
        {"\tdb\t1", "(missing plug column) (row 2, column 1)"},
        {"gain", "(missing param column) (row 2, column 2)"},
        {"gain\t\t1", "(missing param column) (row 2, column 2)"},
        {"gain\tdb", "(missing value column) (row 2, column 3)"},
        {"gain\tdb\t", "(missing value column) (row 2, column 3)"},
        {"gain\tdb\t1\tx", "(invalid min value) (row 2, column 4)"},
        {"gain\tdb\t1\t1x", "(invalid min value) (row 2, column 4)"},
        {"gain\tdb\t1\tnan", "(invalid min value) (row 2, column 4)"},
        {"gain\tdb\t1\t0\t-", "(invalid max value) (row 2, column 5)"},
        {"gain\tdb\t1\t0\tinf", "(invalid max value) (row 2, column 5)"},
        {"gain\tdb\t1\t0\t1e999", "(invalid max value) (row 2, column 5)"},
        {"gain\tdb\t1\t0\t2\tLin", "(unknown scale) (row 2, column 6)"},
        {"gain\tdb\t1\t0\t2\tlin ", "(unknown scale) (row 2, column 6)"},
        {"gain\tdb\tv\t0\t2\tsym", "(expected curve value) (row 2, column 7)"},
        {"gain\tdb\tv\t0\t2\tsym\tx", "(expected curve value) (row 2, column 7)"},
        {"gain\tdb\tv\t0\t2\tsym\tnan", "(expected curve value) (row 2, column 7)"},
        {"gain\tdb\tv\t\t\tlog", "(log scale min or max cannot be 0) (row 2)"},
        {"gain\tdb\tv\t1\t0\tlogcut", "(log scale min or max cannot be 0) (row 2)"},
        {"gain\tdb\tv\t-1\t1\tlog", "(log scale min and max must have same sign) (row 2)"},
        {"gain\tdb\tv\t1\t-0.5\tlogcut", "(log scale min and max must have same sign) (row 2)"},
        {"gain\tdb\tv\t0\t1\tplog", "(plog scale min or max cannot be 0) (row 2)"},
        {"gain\tdb\tv\t-2\t3\tplog", "(plog scale min and max must have same sign) (row 2)"},
        {"gain\tdb\tv\t-2\t-3\tplog", ""},
        {"-\tdb\t1", "(missing first plug-name) (row 2, column 1)"},
        {"Gain\tdb\t1", "(cannot find plug: Gain) (row 2, column 1)"},
        {"gain \tdb\t1", "(cannot find plug: gain ) (row 2, column 1)"},
        {"gain\t<0\tm\t0\t1\tsqr", "(scale on feedback not supported) (row 2, column 6)"},
        {"gain\t<0\tm", "(invalid feedback number: <0) (row 2, column 2)"},
        {"gain\t<\tm", "(invalid feedback number: <) (row 2, column 2)"},
        {"gain\t<-1\tm", "(invalid feedback number: <-1) (row 2, column 2)"},
        {"gain\t<x\tm", "(invalid feedback number: <x) (row 2, column 2)"},
        {"gain\tdb \t1", "(unknown param: db ) (row 2, column 2)"},
        {"gain\t1 \t1", "(unknown param: 1 ) (row 2, column 2)"},
        {"gain\t2\t1", "(unknown param: 2) (row 2, column 2)"},
        {"gain\t-1\t1", "(unknown param: -1) (row 2, column 2)"},
        {"gain\tx\t1", "(unknown param: x) (row 2, column 2)"},
        {"gain\t[Enabled]\t1", "(unknown param: [Enabled]) (row 2, column 2)"},
        {"gain\t 1\t1", ""},
        {"gain\tdb\t101", "(constant value out of range: 101) (row 2, column 3)"},
        {"gain\tdb\t-100.5", "(constant value out of range: -100.5) (row 2, column 3)"},
        {"gain\tdb\t5\t-2\t2", "(constant value out of range: 5) (row 2, column 3)"},
        {"gain\tdb\t5\t10\t-10", ""},
        {"gain\tdb\t-10\t10\t-10", ""},
        {"gain\tdb\t10\t-10\t10", ""},
        {"gain\tdb\tnan", "(constant value out of range: nan) (row 2, column 3)"},
        {"gain\tdb\tinf\t-1e300\t1e300", "(constant value out of range: inf) (row 2, column 3)"},
        {"gain\tdb\t1e999", "(constant value out of range: inf) (row 2, column 3)"},
        {"gain\t[enabled]\tnan", "(constant value out of range: nan) (row 2, column 3)"},
        {"gain\tdb\t1\n-\tgain\t1\n-\tk\t1", "(unknown param: k) (row 4, column 2)"},
        {"\n;comment\tgain\n// comment\n\n/* block\nnot\tread\n/* nested\n*/\nstill\tnot\n*/\ngain\tdb\t200",
         "(constant value out of range: 200) (row 12, column 3)"},
        {"gain\tdb\t1\r\n\r\ngain\tdb\t300", "(constant value out of range: 300) (row 4, column 3)"},
        {"gain\tdb\t1\rgain\tdb\t300", "(constant value out of range: 300) (row 3, column 3)"},
        {"/* never closed\ngain\tdb\t300", ""},
    };
    cChainHarness harness;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rows);
        const std::string error = harness.buildError(kHead + c.rows);
        // An empty fault means that the build must report no error at all.
        EXPECT_EQ(error, *c.fault ? kFault + c.fault : "");
    }
}

// These texts are passed without the heading, so each one's first line stands in its place. If it
// were read, 1000 would be refused as a db constant and a gain of 0 would silence the sound.
// Instead each table builds an empty chain that passes both channels unchanged, even when the text
// is empty.
TEST(AEPlugChainTable, TheFirstLineIsNeverRead) {
    cChainHarness harness;
    for (const char* text : {"gain\tdb\t1000", "nonsense", "", "\n", "gain\tgain\t0\n"}) {
        SCOPED_TRACE(text);
        auto chain = harness.build(text);
        cAudio audio = Stereo(Noise(256, 1), Noise(256, 2));
        const cAudio input = audio;
        chain->ResetAudio(48000.0f, 64, true);
        RunBatches(*chain, audio);
        EXPECT_EQ(audio.left, input.left);
        EXPECT_EQ(audio.right, input.right);
    }
}

TEST(AEPlugChainTable, TheNameAndBadArguments) {
    cChainHarness harness;
    try {
        scAEPlugChain::CreateFromString(L"pr\u00f6c", kHead + "nope\tdb\t1", false, "", harness.store, harness.handle,
                                        false, false);
        // Reached only if the unknown plug raised no exception.
        FAIL();
    } catch (const xTQFormatException& e) {
        // The wide name appears in the message as UTF-8, two bytes for the accented letter. The
        // literal is split after those bytes because a hex escape would otherwise take the
        // following c as another digit.
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: pr\xc3\xb6" "c (cannot find plug: nope) (row 2, column 1)");
    }
    // A heading alone is a valid table, so the exceptions here come from the null store and the
    // null handle.
    EXPECT_THROW(scAEPlugChain::CreateFromString(L"proc", kHead, false, "", nullptr, harness.handle, false, false),
                 xTQException);
    EXPECT_THROW(scAEPlugChain::CreateFromString(L"proc", kHead, false, "", harness.store, nullptr, false, false),
                 xTQException);
}

TEST(AEPlugChainTable, ParameterByIndexOrName) {
    // "1", " 1" and "db" are the same parameter; each row sets db, the last one wins.
    for (const char* cell : {"1", " 1", "db", "+1"}) {
        SCOPED_TRACE(cell);
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\t" + cell + "\t-6");
        chain->ResetAudio(48000.0f, 64, false);
        cAudio audio = Mono(std::vector<float>(64, 1.0f));
        RunBatches(*chain, audio);
        // -6 dB is 10^(-6/20) = 0.5011872, applied to an input of 1. A leading space or plus sign
        // is accepted in an index, while the fault table shows that a trailing space is not.
        EXPECT_NEAR(audio.left[10], 0.5011872f, 1e-6f);
    }
}

// A plain name gets the prefix P_, and a caret drops it. One enclosing pair of brackets is removed
// only when it spans the whole cell, so (^vol) gives vol, but ^(vol) keeps its brackets and an
// unclosed (vol becomes P_(vol. Empty names are allowed too: () leaves just the prefix.
TEST(AEPlugChainTable, ValueNamesAndGlobals) {
    const struct {
        const char* cell;
        const char* object;  // the object the link listens to
    } kCases[] = {{"vol", "P_vol"},   {"(vol)", "P_vol"},   {"(^vol)", "vol"}, {"^vol", "vol"},
                  {"^(vol)", "(vol)"}, {"(vol", "P_(vol"}, {"()", "P_"},      {"(^)", ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cell);
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\tgain\t" + c.cell + "\t0\t4");
        ASSERT_TRUE(harness.exists(c.object));
        // Set before the audio reset, so the first sample already has the mapped gain: 0.5 on the
        // row's range of 0 to 4 gives 2.
        EXPECT_EQ(harness.set(c.object, 0.5f), 1);
        chain->ResetAudio(48000.0f, 64, false);
        cAudio audio = Mono(std::vector<float>(64, 1.0f));
        RunBatches(*chain, audio);
        EXPECT_EQ(audio.left[0], 2.0f);
    }
}

// An enable constant outside its range bypasses the plug instead of raising a fault, as 5 with 0
// to 2 does. Being in range is not enough either: with 0.5 to 1.5, 1.4999 plays but 1.5 bypasses.
// Without a range, 0.5 plays and 1.0001 bypasses.
TEST(AEPlugChainTable, ConstantsAndEnableRows) {
    // Gain 3 on the plug; the second row decides whether the plug plays (x3) or is bypassed (x1).
    const struct {
        const char* row;
        float gain;
    } kCases[] = {
        {"-\t[enabled]\t1", 3.0f},           {"-\t[enabled]\t0", 1.0f},
        {"-\t[enabled]\t0.7\t0.5\t1", 3.0f}, {"-\t[enabled]\t0.5", 3.0f},
        {"-\t[enabled]\t1.0001", 1.0f},      {"-\t[enabled]\t1.4999\t0.5\t1.5", 3.0f},
        {"-\t[enabled]\t1.5\t0.5\t1.5", 1.0f}, {"-\t[enabled]\t5\t0\t2", 1.0f},
        {"-\tgain\t100\t0\t1000", 100.0f},   // within the row's range, limited to the plug's
        {"-\tgain\t-100", -100.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.row);
        cChainHarness harness;
        // The dash in the second row keeps addressing the same gain plug, so a later gain row
        // replaces the 3 instead of multiplying it.
        auto chain = harness.build(kHead + "gain\tgain\t3\n" + c.row);
        chain->ResetAudio(48000.0f, 64, false);
        cAudio audio = Mono(std::vector<float>(64, 1.0f));
        RunBatches(*chain, audio);
        EXPECT_EQ(audio.left[5], c.gain);
    }
    cChainHarness harness;  // a constant past the plug's reported range, allowed by the row's range
    auto chain = harness.build(kHead + "gain\tgain\t500\t0\t1000");
    chain->ResetAudio(48000.0f, 64, false);
    cAudio audio = Mono(std::vector<float>(64, 1.0f));
    RunBatches(*chain, audio);
    EXPECT_EQ(audio.left[5], 500.0f);
}

// A constant goes to the plug as written, also past the range the plug reports: a low-pass
// above 37461 Hz with Q 0.707, or a high-pass below 6 Hz, is transparent and leaves every
// sample as it was.
TEST(AEPlugChainTable, ConstantsBeyondThePlugsRangeReachTheTransparentBiquads) {
    // The min and max cells are what let these constants past the table's range check.
    for (const char* table : {"lp12\tfreq\t40000\t20\t50000\n-\tq\t0.707", "hp12\tfreq\t3\t0\t20000\n-\tq\t0.707"}) {
        SCOPED_TRACE(table);
        cChainHarness harness;
        auto chain = harness.build(kHead + table);
        chain->ResetAudio(48000.0f, 64, false);
        const std::vector<float> input = Noise(64 * 8, 3);
        cAudio audio = Mono(input);
        RunBatches(*chain, audio);
        // Exact equality is intended: a frequency pulled back into the plug's range would filter
        // the noise and change samples.
        EXPECT_EQ(audio.left, input);
    }
}

// The prefix list Set_P needs only the first flag, while Set_State needs both. The table links vol
// twice and one global name, which gets no prefix, no default and no place in a list.
TEST(AEPlugChainTable, ModelObjectsUnderEachFlag) {
    const struct {
        bool setFlag, stateFlag;
        bool setState, setPrefix;
    } kCases[] = {{false, false, false, false}, {false, true, false, false}, {true, false, false, true},
                  {true, true, true, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.setFlag) + std::to_string(c.stateFlag));
        cChainHarness harness;
        auto chain = harness.build(kHead + "gain\tgain\tvol\ngain\tdb\tvol\ntqgain\tx\t^glob", true, "P_", c.setFlag,
                                   c.stateFlag);
        EXPECT_TRUE(harness.exists("P_vol.Default"));
        EXPECT_EQ(harness.get("P_vol.Default"), 0.0f);
        EXPECT_FALSE(harness.exists("glob.Default"));
        EXPECT_FALSE(harness.exists("P_glob"));
        EXPECT_EQ(harness.exists("Set_State"), c.setState);
        EXPECT_EQ(harness.exists("Set_P"), c.setPrefix);
        // A single id is expected although two rows use vol, so a repeated name must be listed
        // once.
        const std::vector<int32_t> justVol{harness.id("P_vol")};
        if (c.setPrefix) {
            EXPECT_EQ(Model::readIntArray(harness.store, harness.id("Set_P")), justVol);
        }
        if (c.setState) {
            EXPECT_EQ(Model::readIntArray(harness.store, harness.id("Set_State")), justVol);
        }
        EXPECT_FALSE(harness.exists("Set_glob"));
    }
    cChainHarness harness;  // an empty prefix lists in "Set_" itself; an existing default stays
    // Created before the build with 0.25, unlike the 0 that a new default gets, so overwriting it
    // would show.
    const int32_t defaultId = harness.store->createObject("vol.Default", Model::kTypeFloat);
    harness.store->setFloat(defaultId, 0.25f);
    auto chain = harness.build(kHead + "gain\tgain\tvol", true, "", true, false);
    EXPECT_TRUE(harness.exists("Set_"));
    EXPECT_EQ(harness.get("vol.Default"), 0.25f);
}

} // namespace
