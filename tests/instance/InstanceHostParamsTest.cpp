// Host parameters of an instance: the list built at boot from "Set_HostExposed" and its
// readouts, steps, checked indexes, host writes, the echo of model changes, edit gestures, the
// push to the host and the instance's control objects.
#include "HostCallLog.h"
#include "ScopedLocale.h"
#include "TraceCapture.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

using InstanceTest::cLoggingHostFixture;

namespace {

// Every row a test passes in has to keep this column order. An empty "Set_HostExposed" cell leaves
// the object in the model but off the host's list.
constexpr const char* kParamsHeader = "SymbolName,Default,Type,HostTextStyle,Set_HostExposed,Set_State\n";

// The rows must be written before bootLogged(), because the list and its indexes come from the
// boot. Host calls then use an index into the list, while gestures take the model id of the
// object.
class InstanceHostParams : public cLoggingHostFixture {
protected:
    // Params.csv rows of the form "Name,Default,Type,Style,Exposed,State".
    void writeParams(const std::string& iRows) { writeApp("Params.csv", kParamsHeader + iRows); }
    int32_t idOfParam(int32_t iIndex) { return idOf(fInstance->getParamName(iIndex)); }
};

// Each exposed row has a different source for its text. "Fmt" also carries the style "kdb", yet it
// must show its format, so the format wins over the style.
TEST_F(InstanceHostParams, ReadoutComesFromFormatOptionsOrStyleInThatOrder) {
    writeParams("Fmt,0.5,float,kdb,1,\nOpt,0,float,,1,\nStyled,0.25,float,pan,1,\nNotExposed,0,float,,,\n");
    writeApp("Boot.lua", "cpp:create('Fmt.meta', '{ 0, 0, 0, 10, 0.5, \"@format,%.1f Hz\" }')\n"
                         "cpp:create('Opt.meta', [[{ 0, 28, 0, 1, 0.5, \"Low,0\nMid,0.5\nHigh,1\" }]])\n");
    bootLogged();
    ASSERT_TRUE(fInstance->isBooted());
    // Four rows give three parameters, because the last one has an empty "Set_HostExposed" cell.
    // The indexes follow the order of the rows, which the table below relies on.
    ASSERT_EQ(fInstance->getParamCount(), 3);
    const struct {
        int32_t index;
        const char* name;
        bool useTextStyle;
        const char* style;
        int32_t steps;
        float value;
        const char* text;
    } kCases[] = {{0, "Fmt", false, "%.1f Hz", INT_MAX, 0.5f, "5.0 Hz"},
                  {1, "Opt", false, "<options>", 3, 0.5f, "Mid"},
                  {2, "Styled", true, "pan", INT_MAX, 0.25f, "<50"}};
    // For "Fmt" the value 0.5 on the range 0 to 10 gives 5, shown as "5.0 Hz". "Opt" has three
    // options and so three steps, and 0.5 picks "Mid". A readout without separate steps reports
    // INT_MAX.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(fInstance->getParamName(c.index), c.name);
        const auto style = fInstance->getParamTextStyle(c.index);
        ASSERT_NE(style, nullptr);
        EXPECT_EQ(style->fUseTextStyle, c.useTextStyle);
        EXPECT_EQ(style->fStyle, c.style);
        EXPECT_EQ(fInstance->getParamSteps(c.index), c.steps);
        EXPECT_EQ(fInstance->getParamAsText(c.index, c.value), c.text);
    }
    EXPECT_EQ(fInstance->getParam(2), 0.25f);
    EXPECT_EQ(fInstance->getParamDefault(2), 0.25f);  // the current value
    // The backup has one entry per listed parameter from the start, and the entries stay zero here
    // since no state has been set.
    EXPECT_EQ(fInstance->getAutomationMirrorValues(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

// "Bare" has neither a ".meta" spec nor a style, so the boot throws when it reaches that row.
// "First" is already in the list by then and stays, while "Last" is never added.
TEST_F(InstanceHostParams, ParameterWithoutReadoutStopsTheBootAndKeepsTheOnesBefore) {
    writeParams("First,0,float,%,1,\nBare,0,float,,1,\nLast,0,float,%,1,\n");
    bootLogged();
    EXPECT_FALSE(fInstance->isBooted());
    EXPECT_EQ(countAlerts("cMarzelInstance::doBoot() FAILED! exception: Automation parameter has no readout spec: Bare"),
              1);
    ASSERT_EQ(fInstance->getParamCount(), 1);
    EXPECT_STREQ(fInstance->getParamName(0), "First");
    // The boot stopped before the automation switches and the settle loop.
    EXPECT_EQ(idOf("BlockAutomationFromHost"), -1);
}

// Here the whole "Set_HostExposed" column is absent, not just its cells empty. The count must
// still answer with 0.
TEST_F(InstanceHostParams, NoSetMeansNoHostParameters) {
    writeApp("Params.csv", "SymbolName,Default,Type\nA,0,float\n");
    bootLogged();
    EXPECT_EQ(fInstance->getParamCount(), 0);
}

TEST_F(InstanceHostParams, StyleCodesReadAsTheirUnits) {
    // Some values worked out: "+-%" maps 0.75 to 2 * 0.75 - 1, which is 50%. "pan" maps 0.25 to
    // half of the left side, "<50". "st" falls as the value rises, from 12 at 0 to -12 at 1. "swi"
    // turns on at exactly 0.5. An unknown code such as "other" shows the bare number.
    const struct {
        const char* style;
        float value;
        const char* text;
    } kCases[] = {{"%", 0.5f, "50%"},          {"+-%", 0.75f, "50%"},       {"+-%", 0.0f, "-100%"},
                  {"sdb", 1.0f, "10.00 dB"},   {"sdb", 0.0f, "-inf"},       {"kdb", 0.5f, "0.00 dB"},
                  {"kdb", 0.0f, "-inf"},       {"lhz", 0.0f, "20 Hz"},      {"lhz", 1.0f, "20000 Hz"},
                  {"swi", 0.5f, "on"},         {"swi", 0.49f, "off"},       {"pan", 0.5f, "0"},
                  {"pan", 0.25f, "<50"},       {"pan", 1.0f, ">100"},       {"st", 0.0f, "12.00 st"},
                  {"st", 1.0f, "-12.00 st"},   {"eqg", 1.0f, "-24.00 dB"},  {"eqq", 0.0f, "0.10"},
                  {"eqq", 1.0f, "10.00"},      {"idb", 1.0f, "12.0 dB"},    {"idb", 0.0f, "-12.0 dB"},
                  {"rdb", 0.0f, "-18.00 dB"},  {"tdb", 0.0f, "-50 dB"},     {"tdb", 1.0f, "0 dB"},
                  {"hms", 1.0f, "100 ms"},     {"hms", 0.0f, "10 ms"},      {"other", 0.25f, "0.25"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.value));
        EXPECT_EQ(hostParamTextOfStyle(c.style, c.value), c.text);
    }
}

void expectEveryStyleReadsItsOwnReadoutBack() {
    for (const char* style : {"%", "+-%", "sdb", "kdb", "lhz", "swi", "pan", "st", "eqg", "eqq", "idb", "rdb", "tdb",
                              "hms", "other"}) {
        // Both ends are included because they have special readouts, such as "-inf" for "sdb" and
        // "kdb" at 0, which must be readable too.
        for (const float value : {0.0f, 0.1f, 0.37f, 0.5f, 0.83f, 1.0f}) {
            const std::string text = hostParamTextOfStyle(style, value);
            SCOPED_TRACE(std::string(style) + " " + text);
            float back = -1.0f;
            ASSERT_TRUE(hostParamValueOfStyle(style, text, back));
            EXPECT_EQ(hostParamTextOfStyle(style, back), text);
        }
    }
}

// This run uses the locale the tests start with. The sweep is a separate function so that the
// decimal comma test can repeat it.
TEST_F(InstanceHostParams, EveryStyleReadsItsOwnReadoutBack) { expectEveryStyleReadsItsOwnReadoutBack(); }

// Readouts follow the locale as hosts show them; what they show is read back, and a dot is
// read in every locale. A comma is a decimal separator only where the locale writes one.
TEST_F(InstanceHostParams, UnderADecimalCommaLocaleReadoutsAndTypedCommasAreReadBack) {
    // "-6.50 dB" is read in both locales, "-6,50 dB" only in the German one. Grouped thousands
    // such as "1.000,5" are refused in both, and so is a second comma. The value column counts
    // only where the text is read.
    const struct {
        const char* style;
        const char* text;
        bool readInC, readInGerman;
        float value;
    } kCases[] = {{"kdb", "-6,50 dB", false, true, 0.25f}, {"kdb", "-6.50 dB", true, true, 0.25f},
                  {"kdb", "-6,5", false, true, 0.25f},     {"lhz", "1,5 kHz", false, true, 0.62503f},
                  {"other", ",25", false, true, 0.25f},       {"other", "2,5e-1", false, true, 0.25f},
                  {"other", "1.000,5", false, false, 0.0f},   {"other", "1,000.5", false, false, 0.0f},
                  {"other", "0,2,5", false, false, 0.0f},     {"other", ",", false, false, 0.0f},
                  {"kdb", "-,inf", false, false, 0.0f}};
    // The same table runs once per locale, and the flag only picks which of the two expectation
    // columns applies.
    const auto expectCases = [&](bool iGerman) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.style) + " '" + c.text + "'");
            float value = -1.0f;
            const bool read = iGerman ? c.readInGerman : c.readInC;
            EXPECT_EQ(hostParamValueOfStyle(c.style, c.text, value), read);
            if (read) {
                EXPECT_NEAR(value, c.value, 1e-5f);
            }
        }
    };
    expectCases(false);
    {
        // The inner block limits how long the locale is in force. The check after the block relies
        // on it having ended there.
        MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
        // Stops the test if the locale is missing. Otherwise the German expectations would run
        // against a decimal point.
        ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
        EXPECT_EQ(hostParamTextOfStyle("kdb", 0.25f), "-6,50 dB");  // the locale is in effect
        expectCases(true);
        expectEveryStyleReadsItsOwnReadoutBack();
    }
    // The dot is back, so the tests that follow do not inherit the comma.
    EXPECT_EQ(hostParamTextOfStyle("kdb", 0.25f), "-6.50 dB");
}

TEST_F(InstanceHostParams, TypedTextsInTheUnitOrWithoutIt) {
    // "lhz" is logarithmic from 20 to 20000 Hz: 1000 Hz gives ln(50) / ln(1000) = 0.56633, and
    // "1.5 K" is 1500 Hz, ln(75) / ln(1000) = 0.62503. The unit may be left out and its case is
    // ignored, but a wrong unit or leftover text as in "1 kg" refuses the whole entry. "20 dB"
    // reads as 1.53617, so the reader does not clamp to 0 and 1.
    const struct {
        const char* style;
        const char* text;
        bool read;
        float value;
    } kCases[] = {{"kdb", "0 dB", true, 0.5f},        {"kdb", "-6dB", true, 0.26511f},   {"kdb", "+10 DB", true, 1.0f},
                  {"kdb", "-inf", true, 0.0f},        {"kdb", "-6", true, 0.26511f},     {"kdb", "20 dB", true, 1.53617f},
                  {"lhz", "1000Hz", true, 0.56633f},  {"lhz", " 1 kHz ", true, 0.56633f}, {"lhz", "20", true, 0.0f},
                  {"lhz", "1k", true, 0.56633f},      {"lhz", "1.5 K", true, 0.62503f},  {"lhz", "1 kg", false, 0.0f},
                  {"pan", "<50", true, 0.25f},        {"pan", ">100", true, 1.0f},       {"swi", "On", true, 1.0f},
                  {"%", "25%", true, 0.25f},          {"other", "0.7", true, 0.7f},
                  {"kdb", "6 Hz", false, 0.0f},       {"kdb", "", false, 0.0f},          {"kdb", "loud", false, 0.0f},
                  {"lhz", "inf", false, 0.0f},        {"%", "nan", false, 0.0f},         {"other", "5 dB", false, 0.0f},
                  // Numbers past the scale's ends are read, as values past the range's ends.
                  {"lhz", "0 Hz", true, -INFINITY},   {"lhz", "-5Hz", true, -INFINITY},  {"eqq", "0", true, -INFINITY},
                  {"lhz", "1e-999k", true, -INFINITY}, {"hms", "1e999 ms", true, INFINITY},
                  {"kdb", "1e999", true, INFINITY},   {"st", "1e999", true, -INFINITY},  {"other", "-1e999", true, -INFINITY},
                  {"kdb", "1e-999 dB", true, 0.5f},   {"kdb", "-1e999", true, 0.0f},     {"kdb", "-1e200 dB", true, 0.0f},
                  {"sdb", "-1e300", true, 0.0f},      {"kdb", "-90 dB", true, 0.01202f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.style) + " '" + c.text + "'");
        // Starts outside the range 0 to 1, so a reader that reports success without storing a
        // value fails the comparison below.
        float value = -1.0f;
        EXPECT_EQ(hostParamValueOfStyle(c.style, c.text, value), c.read);
        // Infinities are compared directly, since the difference of two equal infinities is NaN
        // and a tolerance check would fail. Their sign follows the direction of the scale: "st"
        // falls as the value rises, so a huge positive number gives minus infinity.
        if (c.read && std::isinf(c.value)) {
            EXPECT_EQ(value, c.value);
        } else if (c.read) {
            EXPECT_NEAR(value, c.value, 1e-5f);
        }
    }
}

// "Fmt" has the style "kdb" in the table, but its format replaces it as the readout, so even its
// own text "5.0 Hz" is not read back. Indexes 2 and -1 lie outside the list and are refused as
// well.
TEST_F(InstanceHostParams, OnlyStyleCodeReadoutsAreReadBack) {
    writeParams("Fmt,0.5,float,kdb,1,\nStyled,0.5,float,kdb,1,\n");
    writeApp("Boot.lua", "cpp:create('Fmt.meta', '{ 0, 0, 0, 10, 0.5, \"@format,%.1f Hz\" }')\n");
    bootLogged();
    ASSERT_EQ(fInstance->getParamCount(), 2);
    float value = -1.0f;
    EXPECT_FALSE(fInstance->getParamFromText(0, "5.0 Hz", value));
    EXPECT_TRUE(fInstance->getParamFromText(1, "0 dB", value));
    EXPECT_EQ(value, 0.5f);
    EXPECT_FALSE(fInstance->getParamFromText(2, "0 dB", value));
    EXPECT_FALSE(fInstance->getParamFromText(-1, "0 dB", value));
}

TEST_F(InstanceHostParams, SoloAndMuteInAnAAXHost) {
    // Both rows use the style "swi", so any difference between them comes from the name alone.
    writeParams("SoloLow,0,float,swi,1,\nGain,0,float,swi,1,\n");
    const struct {
        const char* wrapper;
        int32_t soloSteps;
        const char* soloAtHalf;
        // In AAX a solo has two steps and turns on only above 0.5, so 0.5 itself is still "Off".
        // With the other wrapper the plain "swi" rule applies, where 0.5 is already "on".
        const char* soloAbove;
    } kCases[] = {{"AAX", 2, "Off", "On"}, {"VST", INT_MAX, "on", "on"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.wrapper);
        // Set before the boot, and each round boots again, so both wrapper types are tried on the
        // same table.
        fLog.fWrapperType = c.wrapper;
        bootLogged();
        EXPECT_EQ(fInstance->getParamSteps(0), c.soloSteps);
        EXPECT_EQ(fInstance->getParamAsText(0, 0.5f), c.soloAtHalf);
        EXPECT_EQ(fInstance->getParamAsText(0, 0.51f), c.soloAbove);
        EXPECT_EQ(fInstance->getParamSteps(1), INT_MAX);  // neither solo nor mute
        EXPECT_EQ(fInstance->getParamAsText(1, 0.5f), "on");
    }
}

// Reads outside the list give neutral answers, and writes are dropped without reaching the model
// or the host.
TEST_F(InstanceHostParams, IndexesOutsideTheListAreNeverUsed) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty list" : "two parameters");
        // In the empty case "A" still exists in the model and is merely not exposed, so its value
        // can be checked in both rounds.
        writeParams(empty ? "A,0.5,float,%,,\n" : "A,0.5,float,%,1,\nB,0.75,float,%,1,\n");
        bootLogged();
        const int32_t count = fInstance->getParamCount();
        EXPECT_EQ(count, empty ? 0 : 2);
        // The count is the first index past the end. With an empty list it is 0, so index 0 is
        // also tried there.
        for (const int32_t index : {-1, count, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(index);
            EXPECT_STREQ(fInstance->getParamName(index), "");
            EXPECT_EQ(fInstance->getParam(index), 0.0f);
            EXPECT_EQ(fInstance->getParamDefault(index), 0.0f);
            EXPECT_EQ(fInstance->getParamSteps(index), INT_MAX);
            EXPECT_EQ(fInstance->getParamAsText(index, 0.5f), "");
            // 0.1 differs from the defaults of both parameters, 0.5 and 0.75, so a write to the
            // wrong object would show below.
            fInstance->setParam(index, 0.1f);
        }
        EXPECT_EQ(floatOf("A"), 0.5f);  // index 0 was not written either
        if (!empty) {
            EXPECT_EQ(floatOf("B"), 0.75f);
        }
        EXPECT_TRUE(fLog.take().empty());
    }
}

TEST_F(InstanceHostParams, HostValuesAreClampedAndNaNIsIgnored) {
    writeParams("A,0.5,float,%,1,\n");
    bootLogged();
    // The order of the rows matters. The NaN row expects 0.25 because that is what the row before
    // it left in place; the infinities go to the nearest end like other values out of range.
    const struct {
        float value;
        float result;
    } kCases[] = {{0.25f, 0.25f},
                  {std::numeric_limits<float>::quiet_NaN(), 0.25f},
                  {1.5f, 1.0f},
                  {-3.0f, 0.0f},
                  {std::numeric_limits<float>::infinity(), 1.0f},
                  {-std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        fInstance->setParam(0, c.value);
        EXPECT_EQ(fInstance->getParam(0), c.result);
    }
}

TEST_F(InstanceHostParams, BlockedAutomationLeavesTheValue) {
    writeParams("A,0.5,float,%,1,\n");
    bootLogged();
    // Has to come after the boot, which is what creates the switch object.
    setFloat("BlockAutomationFromHost", 1.0f);
    MarzelTest::cTraceCapture capture(true);
    fInstance->setParam(0, 0.9f);
    EXPECT_EQ(fInstance->getParam(0), 0.5f);
    // The trace gives both the refused value and the one that was kept.
    EXPECT_TRUE(capture.saw("setParam 0: A to 0.900000 (was 0.500000) BLOCKED"));
    setFloat("BlockAutomationFromHost", 0.0f);
    // The same write now goes through, which shows that the switch alone held it back before.
    fInstance->setParam(0, 0.9f);
    EXPECT_EQ(fInstance->getParam(0), 0.9f);
}

TEST_F(InstanceHostParams, EchoRules) {
    writeParams("A,0,float,%,1,\nB,0,float,%,1,\n");
    // A host write is never sent back to the host, even when pushing is on. An editor change
    // outside a gesture is sent only when pushing is on, and then gets its own begin and end.
    // Inside an open gesture it is sent either way, as a bare "set", because the begin has already
    // gone out.
    const struct {
        const char* what;
        float alwaysPush;
        bool gesture;
        bool fromHost;
        std::vector<std::string> calls;
    } kCases[] = {
        {"host write, pushing", 1.0f, false, true, {}},
        {"host write during a gesture", 1.0f, true, true, {"begin 1"}},
        {"editor change", 0.0f, false, false, {}},
        {"editor change, pushing", 1.0f, false, false, {"begin 1", "set 1 0.25", "end 1"}},
        {"editor change in a gesture", 0.0f, true, false, {"begin 1", "set 1 0.25"}},
        {"editor change in a gesture, pushing", 1.0f, true, false, {"begin 1", "set 1 0.25"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Boots again for each row, because some rows leave their gesture open.
        bootLogged();
        setFloat("AlwaysPushAutomationToHost", c.alwaysPush);
        // The gesture is opened by model id, but the host is told index 1, the place of "B" in the
        // list.
        if (c.gesture) fInstance->beginEditAutomationParam(idOf("B"));
        if (c.fromHost)
            fInstance->setParam(1, 0.25f);
        else
            setFloat("B", 0.25f);
        EXPECT_EQ(fLog.take(), c.calls);
        // Whatever reaches the host, the model takes the new value in each row.
        EXPECT_EQ(floatOf("B"), 0.25f);
    }
}

// Calls that do not fit the state of the gesture are dropped: a set or an end without a begin, a
// second begin and a second end. Seven calls for "B" therefore leave three in the log.
TEST_F(InstanceHostParams, GesturesOpenOnceAndCloseOnce) {
    writeParams("A,0,float,%,1,\nB,0,float,%,1,\nC,0,float,,,\n");
    bootLogged();
    const int32_t b = idOf("B");
    fInstance->setEditAutomationParam(b, 0.5f);  // no gesture open: nothing
    fInstance->endEditAutomationParam(b);
    fInstance->beginEditAutomationParam(b);
    fInstance->beginEditAutomationParam(b);  // already open: the host is not asked again
    fInstance->setEditAutomationParam(b, 0.5f);
    fInstance->endEditAutomationParam(b);
    fInstance->endEditAutomationParam(b);
    // An object that exists but is not exposed, a negative id and an id far beyond the store. None
    // of them may add a call to the log.
    for (const int32_t notHost : {idOf("C"), -1, 1 << 30}) {
        fInstance->beginEditAutomationParam(notHost);
        fInstance->setEditAutomationParam(notHost, 1.0f);
        fInstance->endEditAutomationParam(notHost);
    }
    EXPECT_EQ(fLog.take(), (std::vector<std::string>{"begin 1", "set 1 0.5", "end 1"}));
    EXPECT_EQ(floatOf("B"), 0.0f);  // the gesture itself does not write the model
}

TEST_F(InstanceHostParams, PushWritesTheBackupValuesAndReportsEveryParameter) {
    writeParams("A,0.5,float,%,1,1\nB,0.75,float,%,1,1\n");
    writeApp("Boot.lua", "cpp:create('Set_AutomationMirror', 'abcdefgh')\n");  // two ids' worth of bytes
    bootLogged();
    PlugWrap::tStateMap state;
    // Starting from a saved state brings along the product name, without which setState would
    // refuse the map.
    fInstance->getState(state);
    state["A"] = "0.25";
    state["B"] = "1";
    fInstance->setState(state);
    EXPECT_EQ(fInstance->getAutomationMirrorValues(), (std::vector<float>{0.25f, 1.0f}));
    // From here the model and the backup differ for "A": the model has 0, the backup still has
    // 0.25. That makes it visible which of the two the push uses.
    setFloat("A", 0.0f);  // the editor moves it after the restore
    // Discards what was logged up to here, so that only the push is compared below.
    fLog.take();
    fInstance->pushAutomationToHost();
    EXPECT_EQ(floatOf("A"), 0.25f);
    // "B" already had its backup value of 1 and is reported all the same.
    EXPECT_EQ(fLog.take(), (std::vector<std::string>{"begin 0", "set 0 0.25", "end 0", "begin 1", "set 1 1", "end 1"}));
}

TEST_F(InstanceHostParams, ControlObjects) {
    writeParams("A,0,float,%,1,\n");
    bootLogged();
    // The value written is passed on with the request, and the object then goes back to 0, as the
    // second check shows.
    setFloat("reboot", 2.0f);
    EXPECT_EQ(fLog.take(), (std::vector<std::string>{"reboot 2"}));
    EXPECT_EQ(floatOf("reboot"), 0.0f);

    // The flag is global to the process, so its value is kept and put back after the two checks.
    const bool wasVerbose = gLogUtilsTraceVerbose;
    setFloat("do_trace", 1.0f);
    EXPECT_TRUE(gLogUtilsTraceVerbose);
    setFloat("do_trace", 0.0f);
    EXPECT_FALSE(gLogUtilsTraceVerbose);
    Tavik::verboseTracing(wasVerbose, false);

    // Writing the object both saves the text in the user's settings and turns the monitor on for
    // the named objects. The text may list names that are not in this table, such as "B".
    setText("model_trace_monitor", "A|B");
    EXPECT_EQ(MarzelTest::readTextFile(user() / "Settings/model_trace_monitor.txt"), "A|B");
    EXPECT_TRUE(store()->isTraceMonitorActive(idOf("A")));
}

// The host's thread is inside setParam (held in a direct listener of its object) while the
// message thread changes another parameter: only the host's own write goes unechoed.
TEST_F(InstanceHostParams, EditorChangeDuringAHostWriteOnAnotherThreadIsEchoed) {
    writeParams("A,0,float,%,1,\nB,0,float,%,1,\n");
    bootLogged();
    setFloat("AlwaysPushAutomationToHost", 1.0f);

    // Holds the thread that delivers the change until the test releases it. Both directions share
    // one condition variable, fInside telling the test that the thread has arrived and fRelease
    // letting it go on.
    struct cHold final : Model::iObserver {
        std::mutex fMutex;
        std::condition_variable fChanged;
        bool fInside = false;
        bool fRelease = false;
        void objectChanged(int32_t, int32_t) override {
            std::unique_lock<std::mutex> lock(fMutex);
            fInside = true;
            fChanged.notify_all();
            // The wait gives up the mutex, so the test can read fInside and set fRelease
            // meanwhile. Checking the flag also covers a wakeup without a cause.
            fChanged.wait(lock, [this] { return fRelease; });
        }
    } hold;
    const Model::ObserverHandle handle = store()->connectObserver(hold, true);
    // Registered before the thread starts, or the host's write could pass without being held.
    store()->addListener(handle, idOf("A"), 0, nullptr, true);

    std::thread host([&] { fInstance->setParam(0, 0.5f); });
    {
        std::unique_lock<std::mutex> lock(hold.fMutex);
        // Makes sure that the host thread is inside setParam before "B" changes. Without this wait
        // the two writes might not overlap and the test would prove nothing.
        hold.fChanged.wait(lock, [&] { return hold.fInside; });
    }
    setFloat("B", 0.25f);  // the editor, while the host is inside setParam
    {
        const std::lock_guard<std::mutex> lock(hold.fMutex);
        hold.fRelease = true;
    }
    hold.fChanged.notify_all();
    // The thread must have finished before the listener is removed and the log is read, since it
    // uses both the instance and the local observer.
    host.join();
    // The observer is a local object, so the store must not keep a listener for it after the test
    // returns.
    store()->removeListener(handle, idOf("A"), 0, nullptr);
    // Only "B", index 1, is echoed. The write to "A" came from the host, although both were under
    // way at the same time.
    EXPECT_EQ(fLog.take(), (std::vector<std::string>{"begin 1", "set 1 0.25", "end 1"}));
    EXPECT_EQ(floatOf("A"), 0.5f);
}

TEST_F(InstanceHostParams, LuaProceduresDoNothingVisible) {
    writeApp("Boot.lua", "cpp:proc('restartAsAdmin') cpp:proc('restartAsAdmin', 'x') cpp:proc('testme', 1, 'x')\n"
                         "cpp:proc('OnVolumeChange', 2) cpp:proc('unknown')\n");
    writeApp("GUIBoot.lua", "");
    // Created before the boot because Boot.lua runs during it, and its trace lines would otherwise
    // be missed.
    MarzelTest::cTraceCapture capture(false);
    bootLogged();
    EXPECT_TRUE(fInstance->isBooted());
    EXPECT_TRUE(fAlerts.empty());
    EXPECT_TRUE(capture.saw("restartAsAdmin: restartAsAdmin() is not supported on this platform"));
}

} // namespace
