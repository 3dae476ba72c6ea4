// The instance's state map: what getState saves and setState applies, the product check, the
// defaults for what a map lacks, the restore counter, the backup of the host parameters, and
// the values a map may hold (raw bytes, numbers in any locale, unreadable numbers, control and
// pointer objects, no product name).
#include "HostCallLog.h"
#include "StateBlob.h"

#include <clocale>
#include <cmath>
#include <cstring>

using InstanceTest::cLoggingHostFixture;

namespace {

// The tests share one booted product whose "State" set mixes ordinary values with objects that
// must never be saved or restored.
class InstanceState : public cLoggingHostFixture {
protected:
    // "Gain" is the only host parameter, which fixes the length of the backup at one. The control
    // and pointer rows are marked for the state on purpose, so that leaving them out is the work
    // of the name check and not of the table. "Outside" has no mark and is simply not listed.
    void bootProduct() {
        writeApp("Params.csv",
                 "SymbolName,Default,Type,HostTextStyle,Set_HostExposed,Set_State\n"
                 "Gain,0.5,float,%,1,1\n"
                 "Level,2,float,,,1\n"
                 "Label,hello,string,,,1\n"
                 "Plain,0,float,,,1\n"
                 "reboot,0,float,,,1\n"
                 "do_trace,0,float,,,1\n"
                 "AudioRootPtr,0,float,,,1\n"
                 "KickSampleSourcePtr,token,string,,,1\n"
                 "KickSampleSourcePtrCount,0,float,,,1\n"
                 "Outside,0,float,,,\n");
        bootLogged();
        // A failed assertion leaves only this helper, so the body of the calling test still runs
        // on.
        ASSERT_TRUE(fInstance->isBooted());
        // Objects with no "Default": one float and one string with a ".meta" spec, one string bare.
        for (const char* name : {"Spec", "SpecText", "Bare"}) {
            // True for "SpecText" and "Bare", which become strings, and false for "Spec", which
            // becomes a float.
            const bool text = std::strcmp(name, "Spec") != 0;
            const int32_t id = store()->createObject(name, text ? Model::kTypeString : Model::kTypeFloat);
            text ? store()->setString(id, "before", -1) : store()->setFloat(id, 0.125f);
            // Objects created after the boot are not in the set by themselves. Without this step
            // the state would pass them over.
            Model::appendSetParam(store(), "State", name);
        }
        // The first number, 0.75, is the default of the float. For a string the default is the
        // text after "@def,". Both differ from the values set above, so a restored default can be
        // told from an untouched object.
        Model::createMetaString(store(), "Spec", "meta", "{ 0.75, 0, 0, 1, 0.5 }");
        Model::createMetaString(store(), "SpecText", "meta", "{ 0, 0, 0, 1, 0.5, \"@def,from spec\" }");
        fLog.take();
    }
    PlugWrap::tStateMap saved() {
        PlugWrap::tStateMap state;
        fInstance->getState(state);
        return state;
    }
    // Takes off a single trailing zero byte, the terminator, and keeps zeros that belong to the
    // value. For a value of one zero byte, two zeros come in and one is left.
    std::string bytesOfObject(const char* iName) {
        std::string bytes = bytesOf(iName);
        if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        return bytes;
    }
};

TEST_F(InstanceState, SavesEveryListedObjectButControlsAndPointers) {
    bootProduct();
    const PlugWrap::tStateMap state = saved();
    EXPECT_EQ(state.at("Gain"), "0.5");
    EXPECT_EQ(state.at("Level"), "2");
    EXPECT_EQ(state.at("Label"), "hello");
    EXPECT_EQ(state.at("StateProductName"), "Halverd");
    EXPECT_EQ(state.at("StateInstanceUUID"), textOf("StateInstanceUUID"));
    // All but the last two are marked for the state in the table and are left out because of their
    // names.
    for (const char* name : {"reboot", "do_trace", "AudioRootPtr", "KickSampleSourcePtr", "KickSampleSourcePtrCount",
                             "Outside", "SetStateCounter"})
        EXPECT_EQ(state.count(name), 0u) << name;
    // Entries already in the map with other keys stay.
    PlugWrap::tStateMap withOther{{"Other", "x"}, {"Gain", "old"}};
    // The map is merged into and not cleared: the key "Gain" is overwritten, while the unrelated
    // key stays.
    fInstance->getState(withOther);
    EXPECT_EQ(withOther.at("Other"), "x");
    EXPECT_EQ(withOther.at("Gain"), "0.5");
}

TEST_F(InstanceState, FloatsKeepTheirExactValueAndAreWrittenWithoutTheLocale) {
    bootProduct();
    // A German decimal comma: the locale must exist (scripts/setup.sh makes it), or this
    // test would silently check the "C" locale only.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run scripts/setup.sh";
    ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
    // Covers fractions with no exact binary form, a very small number and one close to the largest
    // float. The comparison below is exact, without a tolerance.
    const float kValues[] = {0.5f, 0.1f, 1.0f / 3.0f, -123456.789f, 1e-30f, 3.4e38f, 0.0f};
    for (const float value : kValues) {
        SCOPED_TRACE(value);
        setFloat("Level", value);
        PlugWrap::tStateMap state = saved();
        EXPECT_EQ(state.at("Level").find(','), std::string::npos);
        // Moves the object away first, so the old value can only come from the state.
        setFloat("Level", 99.0f);
        fInstance->setState(state);
        EXPECT_EQ(floatOf("Level"), value);
    }
    std::setlocale(LC_NUMERIC, "C");
    setFloat("Level", 0.1f);
    // Nine significant digits are enough to bring back any float unchanged, which the exact
    // comparisons above depend on.
    EXPECT_EQ(saved().at("Level"), "0.100000001");  // nine significant digits
}

TEST_F(InstanceState, OwnProductRestoresEverythingAndCountsOnce) {
    bootProduct();
    // The saved map already has the instance's own product name, so it passes the product check.
    PlugWrap::tStateMap state = saved();
    state["Gain"] = "0.25";
    state["Level"] = "-4";
    state["Label"] = "restored";
    state["Spec"] = "0.5";
    state["SpecText"] = "s";
    state["Bare"] = "b";
    state["Outside"] = "7";  // not listed: ignored
    const float counter = floatOf("SetStateCounter");
    fInstance->setState(state);
    EXPECT_EQ(floatOf("Gain"), 0.25f);
    EXPECT_EQ(floatOf("Level"), -4.0f);
    EXPECT_EQ(textOf("Label"), "restored");
    EXPECT_EQ(floatOf("Spec"), 0.5f);
    EXPECT_EQ(textOf("SpecText"), "s");
    EXPECT_EQ(textOf("Bare"), "b");
    EXPECT_EQ(floatOf("Outside"), 0.0f);
    // The counter goes up by one for the whole call, however many values the map holds.
    EXPECT_EQ(floatOf("SetStateCounter"), counter + 1.0f);
    EXPECT_TRUE(fLog.take().empty());  // no gesture, no push: nothing reaches the host
}

TEST_F(InstanceState, MissingOrUnreadableValuesGetTheirDefaults) {
    bootProduct();
    const PlugWrap::tStateMap own = saved();
    // The null entry stands for a missing key. The others fail for different reasons: not finite,
    // too large for a float ("1e40"), a decimal comma, an empty text, a leading blank, trailing
    // characters or hexadecimal notation.
    const char* kUnreadable[] = {nullptr, "nan", "inf", "-inf", "1e40", "0,5", "", " 1", "1x", "0x10"};
    for (const char* text : kUnreadable) {
        SCOPED_TRACE(text ? text : "(missing)");
        // Each object gets a value other than its default, so that one left alone by setState
        // would be noticed.
        setFloat("Gain", 0.9f);
        setFloat("Level", 9.0f);
        setFloat("Plain", 9.0f);
        setFloat("Spec", 0.0f);
        setText("SpecText", "x");
        setText("Bare", "x");
        // Holds only the product name, which the map needs to be accepted. The strings are
        // therefore missing in each round, while the floats are missing only in the first.
        PlugWrap::tStateMap state{{"StateProductName", own.at("StateProductName")}};
        if (text)
            for (const char* name : {"Gain", "Level", "Plain", "Spec"}) state[name] = text;
        fInstance->setState(state);
        EXPECT_EQ(floatOf("Gain"), 0.5f);   // "Default" from the table
        EXPECT_EQ(floatOf("Level"), 2.0f);
        EXPECT_EQ(floatOf("Plain"), 0.0f);  // no default at all
        EXPECT_EQ(floatOf("Spec"), 0.75f);  // the ".meta" default
        EXPECT_EQ(textOf("Label"), "hello");
        EXPECT_EQ(textOf("SpecText"), "from spec");
        EXPECT_EQ(textOf("Bare"), "");
        // The default of the identifier is kept in an object of its own, so a map without one
        // brings back that value.
        EXPECT_EQ(textOf("StateInstanceUUID"), textOf("StateInstanceUUID.Default"));
    }
}

TEST_F(InstanceState, HostParametersAreRestoredClamped) {
    bootProduct();
    PlugWrap::tStateMap state = saved();
    // The limits 0 and 1 apply because "Gain" is exposed to the host. "Level" is not, and another
    // test restores it to -4 unchanged.
    for (const auto& [text, value] : {std::pair{"1.5", 1.0f}, {"-2", 0.0f}, {"0.3", 0.3f}}) {
        state["Gain"] = text;
        fInstance->setState(state);
        EXPECT_EQ(floatOf("Gain"), value) << text;
    }
}

TEST_F(InstanceState, StringsKeepEveryByte) {
    bootProduct();
    // The lengths are given because a string built from a plain literal would end at the first
    // zero byte. The value with "HEX:41" must come back as those seven bytes and not be taken for
    // an encoded one.
    const std::string kValues[] = {std::string("a\0b", 3), std::string("\x1B" "HEX:41", 7), std::string("\0", 1),
                                   std::string("\x1B", 1), "plain", ""};
    for (const std::string& value : kValues) {
        SCOPED_TRACE(testing::PrintToString(value));
        PlugWrap::tStateMap state = saved();
        state["Label"] = value;
        fInstance->setState(state);
        EXPECT_EQ(bytesOfObject("Label"), value);
        // Through the blob: saved, loaded and saved again gives the same bytes.
        const std::vector<uint8_t> blob = StateBlob_encode(saved());
        PlugWrap::tStateMap loaded;
        ASSERT_TRUE(StateBlob_parse(blob.data(), static_cast<int64_t>(blob.size()), loaded));
        // Replaces the value, so that the check after the load cannot pass on what the first
        // restore left.
        setText("Label", "other");
        fInstance->setState(loaded);
        EXPECT_EQ(bytesOfObject("Label"), value);
        // Encoding the same state twice must give identical bytes, so the order of entries has to
        // be stable as well.
        EXPECT_EQ(StateBlob_encode(saved()), blob);
    }
}

TEST_F(InstanceState, ControlAndPointerObjectsAreNeverRestored) {
    bootProduct();
    PlugWrap::tStateMap state = saved();
    // These keys are put in by hand, because getState does not write them. The restore has to
    // refuse them on its own.
    state["reboot"] = "3";
    state["do_trace"] = "1";
    state["AudioRootPtr"] = "12345";
    state["KickSampleSourcePtr"] = "forged";
    state["KickSampleSourcePtrCount"] = "9";
    const bool wasVerbose = gLogUtilsTraceVerbose;
    fInstance->setState(state);
    EXPECT_TRUE(fLog.take().empty());  // no reboot request
    EXPECT_EQ(floatOf("reboot"), 0.0f);
    EXPECT_EQ(gLogUtilsTraceVerbose, wasVerbose);
    EXPECT_EQ(floatOf("do_trace"), 0.0f);
    EXPECT_EQ(floatOf("AudioRootPtr"), 0.0f);
    EXPECT_EQ(textOf("KickSampleSourcePtr"), "token");
    EXPECT_EQ(floatOf("KickSampleSourcePtrCount"), 0.0f);
    // Control objects are matched by their full name. Pointer objects are matched by how the name
    // ends, "Ptr" or "PtrCount", so names the product has never used, like "XSampleSourcePtr", are
    // covered too.
    for (const char* name : {"reboot", "model_trace_monitor", "big_debug", "MeasurePerformance", "ProcessDriveMul",
                             "OverrideHostTransport", "ForceResync", "AudioDebugMonitorPort", "AudioRootPtr",
                             "AudioRootPtrCount", "XSampleSourcePtr", "XSampleSourcePtrCount"})
        EXPECT_TRUE(isStateDeniedObject(name)) << name;
    // Near misses: a longer word that starts with a denied name, or letters after "Ptr" or
    // "PtrCount", must not be denied.
    for (const char* name : {"Gain", "SampleSourcePtrs", "rebooted", "AudioRootPtrCounter"})
        EXPECT_FALSE(isStateDeniedObject(name)) << name;
}

TEST_F(InstanceState, ProductCheck) {
    bootProduct();
    // The list is read as CSV and only its first line counts. The quotes let a product name hold a
    // comma, and "Later" on the second line is not accepted.
    setText("StateCompatibleProducts", "Other,\"Quoted, Name\"\r\nLater\r\n");
    // Names must match in full and in case, so "Oth" and "halverd" are refused. An empty name and
    // a missing key are refused too.
    const struct {
        const char* product;  // nullptr: no product key
        bool applied;
    } kCases[] = {{"Halverd", true},  {"Other", true},   {"Quoted, Name", true}, {"Later", false},
                  {"halverd", false}, {"", false},       {nullptr, false},       {"Oth", false},
                  {"Halverd", true}};  // own states still apply after another product's
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.product ? c.product : "(none)");
        setFloat("Level", 1.0f);
        PlugWrap::tStateMap state{{"Level", "5"}};
        if (c.product) state["StateProductName"] = c.product;
        const float counter = floatOf("SetStateCounter");
        fInstance->setState(state);
        EXPECT_EQ(floatOf("Level"), c.applied ? 5.0f : 1.0f);
        // A refused state leaves the counter alone, so it counts only the states that were
        // applied.
        EXPECT_EQ(floatOf("SetStateCounter"), counter + (c.applied ? 1.0f : 0.0f));
        // The name in the map serves only for the check. Accepting a state from "Other" does not
        // rename this instance.
        EXPECT_EQ(textOf("StateProductName"), "Halverd");
    }
}

TEST_F(InstanceState, AutomationBackupNeedsAMirrorOfTheListsLength) {
    bootProduct();
    const int32_t mirror = store()->createObject("Set_AutomationMirror", Model::kTypeString);
    // One host parameter needs four bytes. With eight the length does not fit and the backup keeps
    // its zero, although "Gain" itself is restored. That round comes first, while the backup has
    // not been filled yet.
    const struct {
        int32_t bytes;
        std::vector<float> backup;
    } kCases[] = {{8, {0.0f}}, {4, {0.25f}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        store()->setString(mirror, "abcdefgh", c.bytes);
        PlugWrap::tStateMap state = saved();
        state["Gain"] = "0.25";
        fInstance->setState(state);
        EXPECT_EQ(fInstance->getAutomationMirrorValues(), c.backup);
    }
    // A refused state still refreshes the backup.
    setFloat("Gain", 0.75f);
    // The mirror still has its four bytes from the last round, so the backup can take the current
    // value of "Gain", 0.75, even though nothing is restored.
    fInstance->setState({{"StateProductName", "Nobody"}});
    EXPECT_EQ(fInstance->getAutomationMirrorValues(), std::vector<float>{0.75f});
}

} // namespace
