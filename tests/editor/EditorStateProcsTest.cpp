// The window's state procedures: getState and setState as a table of cases (also under a
// decimal-comma locale), the state dump's lines, and a preset round trip through savePreset's
// body and loadPreset against a local server.
#include "WindowTestSupport.h"

#include "CloudIndexedFolder.h"
#include "LoopbackHttpServer.h"
#include "OSUtils.h"

#include <clocale>
#include <map>

using namespace WindowTest;

namespace {

using tState = std::map<std::string, std::string>;

// Each test opens its window through stateWindow and then looks at the outcome twice over: through
// getState, as a script would see it, and through floatOf and textOf, straight from the store.
// setState returns nothing in either outcome, so SetStateCounter is what tells an applied state
// from a refused one.
class EditorState : public cEditorFixture {
protected:
    // A product's store: floats Gain (no default), Mix (".Default" 0.25), Width (meta default
    // 0.75); strings Label (".Default" "from default") and Note (bare); the pointer object
    // AudioRootPtr; all of them and "StateProductName" in "Set_State".
    cLuaGGUIWindow& stateWindow() {
        Model::pStore store = newStore();
        const auto text = [&](const char* iName, const char* iValue) {
            store->setString(store->createObject(iName, Model::kTypeString), iValue, -1);
        };
        const auto number = [&](const char* iName, float iValue) {
            store->setFloat(store->createObject(iName, Model::kTypeFloat), iValue);
        };
        text("StateProductName", "Halverd");
        // Comma-separated text of two rows. The first holds two names, Older and the quoted one
        // whose comma belongs to the name. The cases below accept both of these and refuse
        // SecondRow, so only the first row counts.
        text("StateCompatibleProducts", "Older,\"Quoted, Name\"\nSecondRow");
        text("PresetTypeName", "halverd-preset");
        number("SetStateCounter", 0.0f);
        number("Gain", 0.5f);
        number("Mix", 0.5f);
        number("Mix.Default", 0.25f);
        number("Width", 0.5f);
        // The first number, 0.75, is what Width falls back to when a state has no usable entry for
        // it. Mix gets its 0.25 from a separate ".Default" object instead, and Gain, which has
        // neither, falls back to 0.
        Model::createMetaString(store, "Width", "meta", "{ 0.75, 0, 0, 1, 0.5 }");
        text("Label", "label");
        text("Label.Default", "from default");
        text("Note", "note");
        text("AudioRootPtr", "token");
        // The set named "State" here is addressed as "Set_State". The counter, the ".Default"
        // objects, the compatible products and the preset type are left out of it, so they must
        // not turn up in what getState returns.
        for (const char* name : {"StateProductName", "Gain", "Mix", "Width", "Label", "Note", "AudioRootPtr"})
            Model::appendSetParam(store, "State", name);
        writeApp("GUIBoot.lua", "");
        return makeWindow(store);
    }
    // Copies the returned Lua table into an ordered map that compares directly with an initializer
    // list. asString throws on a value of another type, so a number in the table would fail the
    // test too. With the wrong number of results the map stays empty and results[0] is not
    // touched.
    tState getState(cLuaGGUIWindow& iWindow) {
        const LuaValueList results = call(iWindow, {"getState"});
        EXPECT_EQ(results.size(), 1u);
        tState state;
        if (results.size() == 1)
            for (const auto& [name, value] : results[0].asTable()) state[name.asString()] = value.asString();
        return state;
    }
    // Makes every value a Lua string, numbers included, because setState rejects a table that
    // holds a real number.
    static Diluculum::LuaValueMap table(const tState& iState) {
        Diluculum::LuaValueMap map;
        for (const auto& [name, value] : iState) map[LuaValue(name)] = LuaValue(value);
        return map;
    }

    // Runs all cases in order on one window, so each row starts from the values the row before it
    // left. That is why the refused rows repeat the values of "new values"; inserting or moving a
    // row changes what the following refused rows must expect.
    void expectStateCases() {
        cLuaGGUIWindow& w = stateWindow();
        const tState initial = getState(w);
        // Six of the set's seven entries: AudioRootPtr is a member but is never handed out. Floats
        // arrive as text with a decimal point.
        EXPECT_EQ(initial, (tState{{"Gain", "0.5"}, {"Label", "label"}, {"Mix", "0.5"}, {"Note", "note"},
                                   {"StateProductName", "Halverd"}, {"Width", "0.5"}}));
        // name, state applied, whether it applies, the values afterwards (Gain, Mix, Width, Label, Note)
        const struct {
            const char* what;
            tState state;
            bool applies;
            float gain, mix, width;
            const char* label;
            const char* note;
        } kCases[] = {
            {"its own state", initial, true, 0.5f, 0.5f, 0.5f, "label", "note"},
            {"new values", {{"StateProductName", "Halverd"}, {"Gain", "0.125"}, {"Mix", "-2"}, {"Width", "1e-3"},
                            {"Label", "a,b\n\"c\""}, {"Note", "n"}, {"Unknown", "9"}, {"AudioRootPtr", "forged"}},
             true, 0.125f, -2.0f, 0.001f, "a,b\n\"c\"", "n"},
            {"another product", {{"StateProductName", "Other"}, {"Gain", "0.9"}}, false, 0.125f, -2.0f, 0.001f,
             "a,b\n\"c\"", "n"},
            {"no product", {{"Gain", "0.9"}}, false, 0.125f, -2.0f, 0.001f, "a,b\n\"c\"", "n"},
            {"an empty map", {}, false, 0.125f, -2.0f, 0.001f, "a,b\n\"c\"", "n"},
            {"the second row's product", {{"StateProductName", "SecondRow"}}, false, 0.125f, -2.0f, 0.001f,
             "a,b\n\"c\"", "n"},
            {"missing entries take defaults", {{"StateProductName", "Quoted, Name"}, {"Gain", "0.25"}}, true, 0.25f,
             0.25f, 0.75f, "from default", ""},
            {"unreadable numbers take defaults",
             {{"StateProductName", "Older"}, {"Gain", "nan"}, {"Mix", "inf"}, {"Width", "1e40"}}, true, 0.0f, 0.25f,
             0.75f, "from default", ""},
            {"a decimal comma is unreadable", {{"StateProductName", "Halverd"}, {"Gain", "0,5"}, {"Mix", "0.5"}},
             true, 0.0f, 0.5f, 0.75f, "from default", ""},
        };
        // Goes up by one for each applied case and is compared after every case, so a refused
        // state that still counted, or one that counted twice, shows at once.
        float counter = 0.0f;
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.what);
            fAlerts.clear();
            EXPECT_TRUE(call(w, {"setState", table(c.state)}).empty());
            // A refusal is silent: another product's state raises no alert, unlike the malformed
            // arguments in OtherSetsAndMissingObjectsRaise.
            EXPECT_TRUE(fAlerts.empty());
            counter += c.applies ? 1.0f : 0.0f;
            EXPECT_EQ(floatOf("SetStateCounter"), counter);
            EXPECT_EQ(floatOf("Gain"), c.gain);
            EXPECT_EQ(floatOf("Mix"), c.mix);
            EXPECT_EQ(floatOf("Width"), c.width);
            EXPECT_EQ(textOf("Label"), c.label);
            EXPECT_EQ(textOf("Note"), c.note);
            // The "new values" case offers "forged" for this object, and the applied state must
            // still leave the pointer alone.
            EXPECT_EQ(textOf("AudioRootPtr"), "token");
            // Stays the window's own product even after a state from the compatible product Older
            // was applied.
            EXPECT_EQ(textOf("StateProductName"), "Halverd");
        }
        // The last case had no Width, so the default 0.75 is in place. Under the comma locale this
        // also checks that writing, not just reading, keeps the decimal point.
        EXPECT_EQ(getState(w).at("Width"), "0.75");
    }
};

TEST_F(EditorState, GetAndSetStateAsATableOfCases) { expectStateCases(); }

TEST_F(EditorState, GetAndSetStateUnderADecimalCommaLocale) {
    // Copied into a string because a later setlocale call may overwrite the text its earlier
    // result points to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run scripts/setup.sh";
    expectStateCases();
    // The locale belongs to the whole process, so without this the tests that run afterwards would
    // format and parse numbers with a comma.
    std::setlocale(LC_ALL, before.c_str());
}

TEST_F(EditorState, OtherSetsAndMissingObjectsRaise) {
    cLuaGGUIWindow& w = stateWindow();
    // Each alert is the procedure's name, two spaces and the message. The third row shows that
    // values must be strings: Gain as the number 0.5 is a type mismatch, not a convenience.
    const struct {
        LuaValueList call;
        const char* alert;
    } kCases[] = {
        {{"getState", "Set_None"}, "getState  No such model param: Set_None"},
        {{"setState", Diluculum::LuaValueMap{{LuaValue("StateProductName"), LuaValue("Halverd")}}, "Set_None"},
         "setState  No such model param: Set_None"},
        {{"setState", Diluculum::LuaValueMap{{LuaValue("Gain"), LuaValue(0.5)}}},
         "setState  Type mismatch: 'string' was expected but 'number' was found."},
        {{"setState", "x"}, "setState  Type mismatch: 'table' was expected but 'string' was found."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alert);
        fAlerts.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        // Has to stop the test on failure, since the next line reads fAlerts[0].
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_NE(fAlerts[0].find(c.alert), std::string::npos) << fAlerts[0];
    }
    // Another set: only its own objects.
    Model::appendSetParam(fStore, "Small", "Gain");
    const LuaValueList results = call(w, {"getState", "Set_Small"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].asTable().size(), 1u);
    EXPECT_EQ(results[0].asTable().at(LuaValue("Gain")).asString(), "0.5");
    // None of the failing calls above got as far as applying a state.
    EXPECT_EQ(floatOf("SetStateCounter"), 0.0f);
}

TEST_F(EditorState, DumpStateWritesOneLinePerEntryInNameOrder) {
    cLuaGGUIWindow& w = stateWindow();
    EXPECT_TRUE(call(w, {"dumpState"}).empty());
    EXPECT_TRUE(fAlerts.empty());
    const std::string path = getMarzelGlobals()->getFullPath("user", "Settings/StateDump.txt", false);
    EXPECT_EQ(readFile(path), "Gain = \"0.5\"\nLabel = \"label\"\nMix = \"0.5\"\nNote = \"note\"\n"
                              "StateProductName = \"Halverd\"\nWidth = \"0.5\"\n");
}

TEST_F(EditorState, ListPresetsAlertsAndExportDoesNothing) {
    cLuaGGUIWindow& w = stateWindow();
    // One result, an empty table, comes back along with the alert, so a script that loops over the
    // list still works.
    EXPECT_EQ(call(w, {"listPresets", 1}), (LuaValueList{Diluculum::LuaValueMap()}));
    EXPECT_EQ(fAlerts, (std::vector<std::string>{"deprecated"}));
    fAlerts.clear();
    EXPECT_TRUE(call(w, {"exportMidiDbToMidiFiles", "x", 2}).empty());
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorState, APresetRoundTripsThroughSavePresetAndLoadPreset) {
    MarzelTest::cLoopbackHttpServer server;
    const std::string endpoint = server.url("/da-ziz-avor/index.php");
    // The endpoint goes in as a begin and an end pointer over its bytes, so its length is explicit
    // and no terminating zero is stored.
    Tavik::WriteToPreferencesFile(kInstallerApplicationId, kPresetEndpointKey, "",
                                  reinterpret_cast<const uint8_t*>(endpoint.data()),
                                  reinterpret_cast<const uint8_t*>(endpoint.data() + endpoint.size()));
    cLuaGGUIWindow& w = stateWindow();
    // Text that breaks careless encoding at each stage: comma, quotes and line break for the
    // comma-separated rows, & = % + for the form body, ]] for a Lua long string, and a two-byte
    // UTF-8 letter. %41 would turn into A if the body were decoded once too often.
    const std::string awkward = "a,b \"quoted\"\nline & x=y %41 + ]] \xC3\xA9";
    ASSERT_TRUE(call(w, {"setState", table({{"StateProductName", "Halverd"}, {"Label", awkward}, {"Note", "\r\n"},
                                            {"Gain", "0.375"}, {"Mix", "0.5"}, {"Width", "0.5"}})})
                    .empty());
    const tState saved = getState(w);
    EXPECT_TRUE(call(w, {"savePreset"}).empty());
    EXPECT_TRUE(fAlerts.empty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fMethod, "POST");
    EXPECT_EQ(requests[0].fTarget, "/da-ziz-avor/index.php");
    EXPECT_NE(requests[0].fHeaders.find("application/x-www-form-urlencoded"), std::string::npos);
    const auto fields = MarzelTest::cLoopbackHttpServer::formFields(requests[0].fBody);
    // Exactly two fields: an & from the label left unencoded would split the body into more.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.at("resourcetype"), "halverd-preset");
    // Rows come in name order as name,"value", so Gain is first; ten characters of Gain,"0.375"
    // end after the 7.
    EXPECT_EQ(fields.at("data").substr(0, 10), "Gain,\"0.37");

    // The same text served back is the same state.
    ASSERT_TRUE(call(w, {"setState", table({{"StateProductName", "Halverd"}})}).empty());
    // Resets everything but the product to defaults, for example Gain from 0.375 to 0. Otherwise
    // the comparison after loadPreset could pass without anything having been loaded.
    ASSERT_NE(getState(w), saved);
    server.setReply("/preset", 200, fields.at("data"));
    EXPECT_TRUE(call(w, {"loadPreset", server.url("/preset")}).empty());
    EXPECT_TRUE(fAlerts.empty());
    EXPECT_EQ(getState(w), saved);
    EXPECT_EQ(server.requests().back().fMethod, "POST");
    // Two setState calls and one loadPreset; savePreset does not count.
    EXPECT_EQ(floatOf("SetStateCounter"), 3.0f);
}

// A request that fails applies and sends nothing more and shows one alert.
TEST_F(EditorState, FailedPresetRequestsApplyNothingAndAlertOnce) {
    MarzelTest::cLoopbackHttpServer server;
    // A shared_ptr runs its deleter even for a null pointer, so the time-out is put back when the
    // test ends, also when an ASSERT leaves it early.
    const std::shared_ptr<void> restore(nullptr, [](void*) { CloudIndex_setTotalTimeoutForTesting(0); });
    cLuaGGUIWindow& w = stateWindow();
    // The body is a state this window would accept, so an unchanged Gain shows that the status
    // decides and the body is ignored.
    server.setReply("/500", 500, "Gain,\"0.9\"\nStateProductName,Halverd\n");
    server.setReply("/empty", 200, "");
    const std::string closed = "http://127.0.0.1:" + std::to_string(MarzelTest::cLoopbackHttpServer::closedPort());
    const struct {
        LuaValueList call;
        const char* alert;
    } kCases[] = {
        {{"loadPreset", closed + "/preset"}, "loadPreset  loadPreset request failed: ConnectionFailed: "},
        {{"loadPreset", server.url("/500")}, "loadPreset  loadPreset request failed: HTTP status 500"},
        {{"loadPreset", server.url("/hang")}, "loadPreset  loadPreset request failed: ConnectionFailed: "},
        {{"loadPreset", "file:///etc/hostname"}, "loadPreset  loadPreset: not an http or https address"},
        {{"loadPreset", "127.0.0.1/preset"}, "loadPreset  loadPreset: not an http or https address"},
        {{"loadPreset", server.url("/empty")}, nullptr},  // succeeds: an empty map, refused
        {{"savePreset"}, "savePreset  cloud service not configured"},
    };
    for (const auto& c : kCases) {
        // Picks the address if there is one: 1 % 2 is 1, while savePreset alone gives 1 % 1, which
        // is 0, its own name.
        SCOPED_TRACE(c.call[1 % c.call.size()].asString());
        fAlerts.clear();
        // A server that never answers is given up on after a second; the others answer within
        // the service's own time-out, however loaded the machine.
        const bool hangs = c.call.size() > 1 && c.call[1].asString() == server.url("/hang");
        // Set on every pass, so the one-second limit of the hanging case does not carry over to
        // the next.
        CloudIndex_setTotalTimeoutForTesting(hangs ? 1 : 0);
        EXPECT_TRUE(call(w, c.call).empty());
        if (c.alert == nullptr) {
            EXPECT_TRUE(fAlerts.empty());
        } else {
            ASSERT_EQ(fAlerts.size(), 1u);
            EXPECT_NE(fAlerts[0].find(c.alert), std::string::npos) << fAlerts[0];
        }
        // Checked after each case, including the one that shows no alert.
        EXPECT_EQ(floatOf("SetStateCounter"), 0.0f);
        EXPECT_EQ(floatOf("Gain"), 0.5f);
    }
}

} // namespace
