// The window's procedure table and dispatch: the names in their order, the fallback to the
// shared procedures, every failure turned into one alert with the call returning normally, and
// a sweep of hostile arguments over every name.
#include "WindowTestSupport.h"

#include "AudioFileBytes.h"
#include "FakeHostWindow.h"
#include "LoopbackHttpServer.h"
#include "MarzelResourcesInternal.h"
#include "TraceCapture.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

using namespace WindowTest;

namespace {

// The order matters as well as the spelling: the first test compares this list element by element
// with getProcNames(), and the sweep at the end walks it from front to back. A name added to or
// taken from the window's table has to change here at the same position, together with the count
// below. For a new name, kValid and kNoResults in the sweep may need an entry too.
const char* const kNames[] = {
    "scaleValue", "scaleAndFormatValue", "beginEditAutomationParam", "setEditAutomationParam",
    "endEditAutomationParam", "wantRepaint", "loadFont", "getTextExtent", "loadBitmap", "getBitmapSize",
    "getBitmapFrameCount", "createBitmapFromWav", "createTextEditor", "grabKeyboardFocus", "createWebBrowser",
    "openWebBrowser", "closeWebBrowser", "goToURL", "getWebBrowserContent", "scanAndManageSamples",
    "spliceLoop", "compareWavFiles", "loadWavFile", "createSampleBuffer", "clearSampleData", "addSampleData",
    "getWavLength", "getWavRate", "swapWavData", "createBlock", "connect", "swapAudioRoot", "loadCredentials",
    "saveCredentials", "removeCredentials", "chooseFolder", "setPermissionsRecursive", "execute",
    "CreateLuaThread", "broadcastMessage", "quit", "getVersion", "getMSTime", "getDateString", "getDomainPath",
    "setDomainPath", "getFreeDiskSpace", "isFolder", "isFolderEmpty", "getState", "setState",
    "exportMidiDbToMidiFiles", "performExternalDragDropOfFiles", "getSystemStats", "lockMutex", "unlockMutex",
    "parseBeatCsvs", "refreshBeatsCsv", "dumpMidiDbtoFile", "addBeatToDB", "removeBeatFromDB",
    "removeBeatsWithLibraryFromDB", "analyzeTextMidi", "getBeatIdFromFileName", "getBeatIdFromGroupAndVariant",
    "getBeatFromDB", "getMidiProductInfo", "doBeatsDBQuery", "getBeatVariants", "getBeatMainVariant",
    "getBeatFileName", "setBeatIsFavorite", "getBeatsDBCategories", "getBeatsDBTimeSigns", "getBeatLibraries",
    "createMidiFilterMap", "setTrigPresetMidi", "filterMapMidiFile", "processMidiFile",
    "saveMidiFileFromEvents", "setMidiFile", "saveMidiFile", "loadMidiFile", "loadMidiFileToHex",
    "loadDbMidiToHex", "setTextMidiFile", "saveMidiFileFromHex", "setDbMidiFile", "getPresetMidiBeatId",
    "sendMidiEvent", "getNumberOfPlugInstances", "mergeMidiOfAllPlugInstances",
    "setRecordedMidiEventsFromMidiText", "setInAllInstances", "getFromAllInstances", "setKeyTrig",
    "saveWaveFileFromAudioRecorder", "getWavePointsFromAudioRecorder", "listPresets", "loadPreset",
    "savePreset", "getPixelDataSize", "dumpState", "purgeResources", "cloudSync", "getTextResourceInCloud",
    "saveTextResourceInCloud", "getHash", "pushAutomationToHost", "getWrapperType", "setGeneralErrorMessage",
    "startBigDebugTracing", "getParamText", "getParamValueForText",
};

using EditorProcs = cEditorFixture;

// A call whose argument list holds just the procedure's name is enough to tell a known name from
// an unknown one, because the two fail with different texts. The handlers are free to succeed or
// to complain about their arguments here.
TEST_F(EditorProcs, TheTableHoldsTheNamesInRegistrationOrderAndEachReachesItsOwnHandler) {
    const std::vector<std::string> names = window().getProcNames();
    // ASSERT rather than EXPECT, since the loop below walks the names the window reports and would
    // prove little about the expected ones if the two lists differed.
    ASSERT_EQ(names, std::vector<std::string>(std::begin(kNames), std::end(kNames)));
    // Pins the size separately, so a change made to the table and to kNames alike still has to be
    // acknowledged here.
    ASSERT_EQ(names.size(), 114u);
    // Called without arguments, each name fails in its own handler: none is unknown.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Alerts pile up in the fixture, so without this an alert from an earlier name would be
        // reported under the current one.
        fAlerts.clear();
        call(window(), {name});
        // No alert at all also passes, as some procedures need no arguments. An alert about bad or
        // absent arguments passes too, because just the unknown-name text is ruled out.
        for (const std::string& alert : fAlerts) EXPECT_EQ(alert.find("No such proc"), std::string::npos) << alert;
    }
}

TEST_F(EditorProcs, FailuresBecomeOneAlertAndTheCallReturnsNothing) {
    // The prefix is read at run time instead of being spelled out, so the expected texts follow
    // whatever general message is current.
    const std::string general = Tavik::getGeneralErrorMessage(false);
    // A caught failure reads as prefix, this text, the procedure name, two spaces, then the
    // message of the exception. For loadBitmap('app') that ends in "loadBitmap  loadBitmap:
    // missing argument 2": the name itself sits at index 0 and 'app' at 1, so 2 is the first index
    // not supplied. The double spaces count, since the comparison is exact.
    const std::string caught = general + "cLuaGGUIWindow proc  caught exception: ";
    // The rows take different ways into a failure: names that differ from a registered one just in
    // case, an empty name, a wrong type, nil, too few arguments, numbers that are not finite, and
    // a refusal by the handler itself. The empty name is the one row whose alert carries neither
    // the general prefix nor the caught-exception text.
    const struct {
        const char* script;
        std::string alert;  // the whole text
    } kCases[] = {
        {"return cppProc.LoadBitmap('app', 'x.png', true)",
         caught + "LoadBitmap  No such proc: LoadBitmap"},
        {"return proc('loadbitmap', 'app', 'x.png', true)", caught + "loadbitmap  No such proc: loadbitmap"},
        {"return cpp:proc('', 1)", "Err empty proc func name!"},
        {"return cppProc.loadBitmap('app', 5, true)",
         caught + "loadBitmap  Type mismatch: 'string' was expected but 'number' was found."},
        {"return cppProc.getTextExtent('text', nil)",
         caught + "getTextExtent  Type mismatch: 'number' was expected but 'nil' was found."},
        {"return cppProc.loadBitmap('app')", caught + "loadBitmap  loadBitmap: missing argument 2"},
        {"return cppProc.getBitmapSize(0/0)", caught + "getBitmapSize  number out of range"},
        {"return cppProc.getBitmapSize(-1/0)", caught + "getBitmapSize  number out of range"},
        {"return cppProc.getBeatFromDB()", caught + "getBeatFromDB  getBeatFromDB() Bad parameters!"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.script);
        fAlerts.clear();
        const LuaValueList results = run(window(), c.script);
        // Both forms count as returning nothing to the script: an empty list, or a first value of
        // nil.
        EXPECT_TRUE(results.empty() || results[0].type() == LuaValue::kNil);
        // Has to be an ASSERT because the next line indexes the first alert. It also catches a
        // failure that is reported twice on its way out.
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_EQ(fAlerts[0], c.alert);
    }
    // The script went on after every failure.
    EXPECT_EQ(run(window(), "return cppProc.createBitmapFromWav(1, 2, 3)"), (LuaValueList{-1}));
    // What a handler appended before it failed stays in the results.
    LuaValueList results = {7};
    // The name is passed twice, once to pick the handler and once as element 0 of the argument
    // list, which is the layout handlers read. The 7 already in the results plays the part of a
    // value appended before the failure.
    window().proc("getBitmapSize", {"getBitmapSize", 0}, results);
    // Exact equality shows both halves of the rule: the failing call neither clears the list nor
    // adds to it.
    EXPECT_EQ(results, (LuaValueList{7}));
}

// httpRequest is absent from kNames, so an answer can come just from the fallback. A loopback
// server supplies a real reply, which shows that the arguments go out and the results come back
// through that path unchanged.
TEST_F(EditorProcs, NamesOutsideTheTableReachTheSharedProcedures) {
    MarzelTest::cLoopbackHttpServer server;
    const LuaValueList results = call(window(), {"httpRequest", server.url("/hello"), "get", Diluculum::LuaValueMap()});
    // The status comes first and the body second. Checking the size first keeps the two index
    // accesses below within the list.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asNumber(), 200.0);
    EXPECT_EQ(results[1].asString(), "hello");
    EXPECT_TRUE(fAlerts.empty());
}

// Four names share two handlers, and a string bound at registration tells each pair apart: '' or
// 'toHex' for loading, '' or 'fromHex' for saving. That string is not visible in the results, so
// the test reads it from the trace line the handler writes.
TEST_F(EditorProcs, TheFixedStringRegistrationsReceiveTheirStrings) {
    cLuaGGUIWindow& w = window();
    MarzelTest::cTraceCapture capture;
    const struct {
        const char* name;
        const char* line;
    } kCases[] = {{"loadMidiFile", "procLoadMidiFile mode ''"},
                  {"loadMidiFileToHex", "procLoadMidiFile mode 'toHex'"},
                  {"setTextMidiFile", "procSaveMidiFile mode ''"},
                  {"saveMidiFileFromHex", "procSaveMidiFile mode 'fromHex'"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        capture.fLines.clear();
        fAlerts.clear();
        // Without arguments the handler still traces its mode before the call ends in a refusal,
        // so no MIDI file is needed.
        call(w, {c.name});
        EXPECT_EQ(capture.count(c.line), 1);
        // The alert carries the name that was called, not the name of the shared handler, so a
        // swapped registration would show here as well as in the trace.
        EXPECT_EQ(countAlerts(std::string(c.name) + "() Bad parameters!"), 1);
    }
}

// Every name with no arguments, then a hostile value in each position up to the count its
// handler reads (the earlier positions hold valid values): a result or an alert, never a
// crash or a read outside the lists (run under the sanitizers). The editor is open on a fake
// host window, so the widget procedures reach it; no program is started.
TEST_F(EditorProcs, HostileArgumentsGiveAResultOrAnAlert) {
    // The image, font sheet and wave file must exist before the three load calls below, which turn
    // them into the resources the valid argument rows refer to.
    writePng("gui/knob.png", 4, 4);
    writeApp("gui/sheet.png", readFile(kImages + "font-fixture-1x.png"));
    writeApp("audio/a.wav", MarzelTest::wavFileBytes(2, std::vector<float>(200, 0.25f), 44100));
    // An empty boot script loads nothing of its own, so the first bitmap, font and wave loaded
    // below each get id 0.
    writeApp("GUIBoot.lua", "");
    Model::pStore store = newStore({{"S_SampleSourcePtrCount", 0.0f}, {"AudioRootPtrCount", 0.0f}});
    // The valid rows of swapWavData, spliceLoop and getWavePointsFromAudioRecorder refer to
    // objects of this list by name, so they are created before the sweep starts.
    for (const char* name : {"S_SampleSourcePtr", "AudioRootPtr", "Hits", "Peaks", "Onsets"})
        store->createObject(name, Model::kTypeString);
    cLuaGGUIWindow& w = makeWindow(store);
    MarzelTest::cFakeHostWindow host;
    w.openWindow(nullptr, &host);
    const auto noSpawn = [](const std::vector<std::string>&, bool) { return 0; };
    // From here on a launch request is answered with 0 and starts nothing, which matters because
    // the sweep also calls execute and similar procedures with varied arguments.
    ResourceLaunch::setSpawnFunction(noSpawn);
    // These three calls fix id 0 for each kind of resource. If one returned something else, rows
    // such as getBitmapSize {0} or getWavLength {0} would no longer be valid, and the later
    // positions would test nothing useful, hence the ASSERTs.
    ASSERT_EQ(call(w, {"loadBitmap", "app", "knob.png", true}), (LuaValueList{0}));
    ASSERT_EQ(call(w, {"loadFont", "app", "sheet", true}), (LuaValueList{0}));
    ASSERT_EQ(call(w, {"loadWavFile", "app", "audio/a.wav", false}), (LuaValueList{0}));
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // Covers each kind of value a script can pass, with numbers chosen around conversion to int: a
    // fraction, a huge value, the two ends of the 32-bit range, and the first value beyond each
    // end. The function and the userdata are made by running Lua, as they have to come from a live
    // Lua state.
    const LuaValueList kHostile = {LuaValue(), true, false, "", "x", Diluculum::LuaValueMap(),
                                   run(w, "return function() end").at(0), run(w, "return io.stdout").at(0),
                                   nan, inf, -inf, 1e300, -1, -5, 0.5, 2147483647.0, -2147483648.0,
                                   2147483648.0, -2147483649.0};
    // Valid arguments of the procedures that read them; the others read at most one so far.
    const std::map<std::string, LuaValueList> kValid = {
        {"scaleValue", {"MouseX"}},
        {"scaleAndFormatValue", {"MouseX"}},
        {"beginEditAutomationParam", {"MouseX"}},
        {"setEditAutomationParam", {"MouseX"}},
        {"endEditAutomationParam", {"MouseX"}},
        {"wantRepaint", {0, 0, 10, 10}},
        {"loadFont", {"app", "sheet", true}},
        {"getTextExtent", {"text", 0, 0, 20}},
        {"loadBitmap", {"app", "knob.png|resize 8", true}},
        {"getBitmapSize", {0}},
        {"getBitmapFrameCount", {0}},
        {"createBitmapFromWav", {1, 2.0, 3.0}},
        {"createTextEditor", {0, 0, 10, 10, "t", true, 5, "*"}},
        {"createWebBrowser", {0, 0, 10, 10, "callback"}},
        {"openWebBrowser", {0}},
        {"closeWebBrowser", {0}},
        {"goToURL", {0, "https://example.invalid/"}},
        {"getWebBrowserContent", {0}},
        {"scanAndManageSamples", {Diluculum::LuaValueMap()}},
        {"spliceLoop", {"app", "audio/a.wav", false, 10, "Hits", "Peaks", "Onsets", 0.5, 0.5, 0.5}},
        {"compareWavFiles", {"app", "audio/a.wav", false, "app", "audio/a.wav", false}},
        {"loadWavFile", {"app", "audio/a.wav", false}},
        {"createSampleBuffer", {1}},
        {"clearSampleData", {1}},
        {"addSampleData", {0, 0, 1, 10, 0, 20, 0, 1, 0.5}},
        {"getWavLength", {0}},
        {"getWavRate", {0}},
        {"swapWavData", {0, "S_SampleSourcePtr", false}},
        {"saveWaveFileFromAudioRecorder", {"take.wav", 0.5, 0, 0, false}},
        {"getWavePointsFromAudioRecorder", {"Peaks", 4, 0.0, 1.0, false}},
        {"createBlock", {"G", "cGain", "", "G_", false, false}},
        {"connect", {"inAudio", "outAudio"}},
        {"swapAudioRoot", {}},
        {"saveCredentials", {"user", "token"}},
        {"chooseFolder", {"title", "/"}},
        {"setPermissionsRecursive", {"user", "x", false}},
        {"execute", {"exe", "user", "x", "", false, false}},  // refused: no installed domain
        {"getDomainPath", {"user"}},
        {"setDomainPath", {"x", "/nonexistent/"}},
        {"isFolder", {"user", "x"}},
        {"isFolderEmpty", {"user", "x"}},
        {"getState", {"Set_State"}},
        {"setState", {Diluculum::LuaValueMap{{LuaValue("StateProductName"), LuaValue("x")}}, "Set_State"}},
        {"exportMidiDbToMidiFiles", {}},
        {"performExternalDragDropOfFiles", {Diluculum::LuaValueMap{{1, "a.wav"}}}},
        {"setInAllInstances", {"MouseX", 1}},
        {"getFromAllInstances", {"MouseX"}},
        {"listPresets", {}},
        {"loadPreset", {"http://127.0.0.1:" + std::to_string(MarzelTest::cLoopbackHttpServer::closedPort()) + "/p"}},
        {"savePreset", {}},
        {"dumpState", {}},
        {"purgeResources", {0}},
        {"cloudSync", {"x"}},
        {"getTextResourceInCloud", {"x", "x"}},
        {"saveTextResourceInCloud", {"x", "x", false, "t"}},
        {"refreshBeatsCsv", {"MidiDb.csv", "user", ""}},
        {"dumpMidiDbtoFile", {"user", "MidiDb.csv"}},
        {"addBeatToDB", {"4D54", "f", "G", "V", "L", "", "C", "4/4", 120, true, false, 0.5, 0.5, 0.5, "HH", "Snare", 1, 2,
                         3, false}},
        {"removeBeatFromDB", {0}},
        {"getBeatIdFromGroupAndVariant", {"G", "V"}},
        {"getBeatVariants", {"Q", 0}},
        {"setBeatIsFavorite", {"G", "V", true}},
        {"getBeatLibraries", {"user"}},
        {"createMidiFilterMap", {"Kit", ""}},
        {"setTrigPresetMidi", {"in.mid", "user", false, "Beat", "Events_1", 38, 40, 100}},
        {"filterMapMidiFile", {0, "a", "b", "Beat", false, ""}},
        {"processMidiFile", {Diluculum::LuaValueMap(), "Beat", 1, "Beat", 2}},
        {"saveMidiFileFromEvents", {"Beat", 1, "out.mid", "n", false}},
        {"setMidiFile", {Diluculum::LuaValueMap(), "Beat", 1}},
        {"saveMidiFile", {"user", "out.mid", Diluculum::LuaValueMap()}},
        {"loadMidiFile", {"user", "in.mid", false, "Beat", 1}},
        {"loadMidiFileToHex", {"user", "in.mid", false}},
        {"setTextMidiFile", {"Text", "Beat", 1}},
        {"saveMidiFileFromHex", {"Text", "out.mid", "n", false, -1}},
        {"setDbMidiFile", {0, "Beat", 1}},
        {"sendMidiEvent", {"Inj", 0, 144, 36, 100, 0}},
        {"setKeyTrig", {"Trig", 36, 38}},
    };
    // These may end without a result and without an alert (nothing to repaint or show without
    // a host window, a refused state, a dump written, a folder not due, a setting changed, a
    // groove table to change, rows outside it, an empty groove, model objects written, audio
    // handed over, no recorder), or with the alert of a retired procedure before their own.
    const std::set<std::string> kNoResults = {
        "createBlock", "connect", "swapAudioRoot", "wantRepaint", "setState", "dumpState", "exportMidiDbToMidiFiles",
        "cloudSync", "getTextResourceInCloud", "beginEditAutomationParam", "setEditAutomationParam",
        "endEditAutomationParam", "createTextEditor", "grabKeyboardFocus", "openWebBrowser", "closeWebBrowser",
        "goToURL", "loadCredentials", "saveCredentials", "removeCredentials", "setPermissionsRecursive",
        "CreateLuaThread", "broadcastMessage", "quit", "setDomainPath", "lockMutex", "unlockMutex",
        "setInAllInstances", "purgeResources", "pushAutomationToHost", "setGeneralErrorMessage",
        "startBigDebugTracing", "parseBeatCsvs", "refreshBeatsCsv", "dumpMidiDbtoFile", "addBeatToDB",
        "removeBeatFromDB", "removeBeatsWithLibraryFromDB", "doBeatsDBQuery", "getBeatVariants", "setBeatIsFavorite",
        "loadDbMidiToHex", "setDbMidiFile", "setRecordedMidiEventsFromMidiText", "scanAndManageSamples",
        "addSampleData", "swapWavData", "saveWaveFileFromAudioRecorder", "getWavePointsFromAudioRecorder"};
    // All calls go to the same window and store, so what one procedure changes is still there for
    // the names after it. Reordering kNames therefore also changes the state later procedures are
    // swept in.
    for (const char* name : kNames) {
        const auto valid = kValid.find(name);
        // A name without a row in kValid gets a single "x", which gives it two positions: the
        // hostile value alone, then "x" alone.
        const LuaValueList fill = valid == kValid.end() ? LuaValueList{"x"} : valid->second;
        // The upper bound is inclusive on purpose: the last round passes the complete valid list.
        // With wantRepaint {0, 0, 10, 10}, position 2 sends 0, 0 and the hostile value and stops
        // there, while position 4 sends the four valid numbers.
        for (size_t position = 0; position <= fill.size(); ++position) {
            for (const LuaValue& hostile : kHostile) {
                LuaValueList arguments = {name};
                arguments.insert(arguments.end(), fill.begin(), fill.begin() + std::ptrdiff_t(position));
                // At the final position nothing hostile is added, except when the valid list is
                // empty. Then position 0 is also the last one, and without the second condition a
                // procedure such as swapAudioRoot would never receive a hostile value.
                if (position < fill.size() || position == 0) arguments.push_back(hostile);
                // Cleared for each call, so that the count checked below belongs to this one
                // combination.
                fAlerts.clear();
                const LuaValueList results = call(w, arguments);
                // Any result is accepted, whatever its value. An empty result from a name outside
                // kNoResults must be explained by exactly one alert, so both silence and a double
                // report fail. For getBitmapSize with NaN, the "number out of range" alert
                // satisfies this.
                if (results.empty() && kNoResults.count(name) == 0) {
                    ASSERT_EQ(fAlerts.size(), 1u) << name << " at " << position;
                }
            }
        }
    }
    // The spawn function is shared beyond this window, so the replacement is removed before other
    // tests run.
    ResourceLaunch::setSpawnFunction(nullptr);
    // Closes the editor while the fake host, a local of this test, still exists, so the window is
    // not left open on a destroyed host.
    w.closeWindow();
}

} // namespace
