// The editor's host and widget procedures against a fake host window and a stand-in instance:
// parameter values and texts, edit gestures, the text box, keyboard focus, dragging files out,
// the shared cache, and web views with their callback, which must never turn what a page
// sends into Lua code.
#include "WindowTestSupport.h"

#include "FakeHostWindow.h"
#include "MarzelGUIUtils.h"
#include "ScopedLocale.h"
#include "TraceCapture.h"

#include <cmath>

using namespace WindowTest;
using MarzelTest::cFakeHostWindow;

namespace {

class EditorHostProcs : public cEditorFixture {
protected:
    // The window over iBoot, its store holding the objects given.
    cLuaGGUIWindow& boot(const std::string& iBoot, const std::vector<std::pair<const char*, float>>& iObjects = {}) {
        // The script has to be on disk before the window is made, because tests call its functions
        // and globals without opening the window.
        writeApp("GUIBoot.lua", iBoot);
        return makeWindow(newStore(iObjects));
    }
    void open(cLuaGGUIWindow& iWindow) {
        iWindow.openWindow(nullptr, &fHost);
        iWindow.sizeChangeRealized(200, 100);
    }
    cFakeHostWindow fHost;
};

TEST_F(EditorHostProcs, ParameterValuesAreScaledOnceAndGainTextsShowMinusInfinity) {
    cLuaGGUIWindow& w = boot("", {{"Gain", 0.003f}, {"Span", 0.5f}});
    // The specs are stored after the window exists, so a procedure that had read them only at boot
    // would miss them.
    const auto spec = [&](const char* iName, const std::string& iSpec) {
        fStore->setString(fStore->createObject(iName, Model::kTypeString), iSpec.c_str(), -1);
    };
    spec("Gain.meta", Model::metaSpec(0.0f, Model::kScale_SliderToGain, 0.0f, 1.0f, 0.5f, nullptr));
    spec("Span.meta", Model::metaSpec(0.0f, Model::kScale_Linear, 20.0f, 100.0f, 0.5f, nullptr));
    // 0.003 is above zero and still reads as minus infinity, while scaleValue goes on returning
    // the small number itself.
    EXPECT_EQ(call(w, {"scaleAndFormatValue", "Gain"}), (LuaValueList{"-oo dB"}));
    EXPECT_FLOAT_EQ(float(call(w, {"scaleValue", "Gain"}).at(0).asNumber()), Model::Scale_SliderToGain(0.003f, nullptr));
    // Linear from 20 to 100: 20 + 0.5 * 80 = 60. Scaling the result a second time would give 20 +
    // 60 * 80 = 4820, which is what this value guards against.
    EXPECT_FLOAT_EQ(float(call(w, {"scaleValue", "Span"}).at(0).asNumber()), 60.0f);
    // A change of the value is seen at once, also before any flush.
    fStore->setFloat(fStore->nameToId("Span"), 1.0f);
    EXPECT_FLOAT_EQ(float(call(w, {"scaleValue", "Span"}).at(0).asNumber()), 100.0f);
    fStore->setFloat(fStore->nameToId("Gain"), 0.5f);
    EXPECT_NE(call(w, {"scaleAndFormatValue", "Gain"}).at(0).asString(), "-oo dB");
    for (const char* name : {"scaleValue", "scaleAndFormatValue"}) {
        // Cleared in each pass, so the count of 1 belongs to this procedure alone. An unknown name
        // returns no values at all, not a nil.
        fAlerts.clear();
        EXPECT_TRUE(call(w, {name, "Nope"}).empty());
        EXPECT_EQ(countAlerts("No such model param: Nope"), 1) << name;
    }
}

// Under a host's decimal-comma locale the editor's scripts compute with a dot, while the
// readouts they ask for are shown as the user writes numbers.
TEST_F(EditorHostProcs, ScriptsUseADotAndReadoutsTheUsersLocale) {
    // Set before the window is made, so the script is also started under the decimal-comma locale.
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    // Without such a locale the test stops with a message; going on would pass or fail without
    // having tested anything.
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    cLuaGGUIWindow& w = boot("", {{"Span", 0.5f}});
    fStore->setString(fStore->createObject("Span.meta", Model::kTypeString),
                      Model::metaSpec(0.5f, Model::kScale_Linear, 0.0f, 1.0f, 0.5f, nullptr).c_str(), -1);
    // The same 0.5 is asked for three ways: only the finished readout carries the comma, while
    // Lua's own formatting and tostring keep the dot.
    EXPECT_EQ(run(w, "return cpp:proc('scaleAndFormatValue', 'Span'), "
                     "string.format('%.2f', cpp:proc('scaleValue', 'Span')), tostring(0.5)"),
              (LuaValueList{"0,50 dB", "0.50", "0.5"}));
}

TEST_F(EditorHostProcs, GesturesReachTheInstanceByIdWithTheCurrentValue) {
    cLuaGGUIWindow& w = boot("", {{"Low", 0.25f}});
    const std::string id = std::to_string(fStore->nameToId("Low"));
    // Unknown names expect an empty call list and, by the check at the end, no alert either,
    // unlike scaleValue, which reports them.
    const struct {
        LuaValueList call;
        std::vector<std::string> calls;
    } kCases[] = {
        {{"beginEditAutomationParam", "Low"}, {"begin " + id}},
        {{"setEditAutomationParam", "Low"}, {"set " + id + " 0.25"}},
        {{"endEditAutomationParam", "Low"}, {"end " + id}},
        {{"beginEditAutomationParam", "Nope"}, {}},
        {{"setEditAutomationParam", "Nope"}, {}},
        {{"endEditAutomationParam", "Nope"}, {}},
        {{"pushAutomationToHost"}, {"push"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call[0].asString() + " " + (c.call.size() > 1 ? c.call[1].asString() : ""));
        fInstance.fCalls.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        EXPECT_EQ(fInstance.fCalls, c.calls);
    }
    // Changed after boot, so an answer remembered from the start of the window would not match.
    fInstance.fWrapperType = "VST3";
    EXPECT_EQ(call(w, {"getWrapperType"}), (LuaValueList{"VST3"}));
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorHostProcs, WidgetsReachTheHostWindowOnlyWhileItIsOpen) {
    cLuaGGUIWindow& w = boot("");
    // Fractions are cut toward zero: 1.7 becomes 1 and -2.5 becomes -2, where rounding down would
    // give -3.
    const LuaValueList kTextBox = {"createTextEditor", 1.7, -2.5, 30, 40, "h\xC3\xA9llo"};
    call(w, kTextBox);
    call(w, {"grabKeyboardFocus"});
    // With no host the drag answers false, the same value as a refused drag, and raises no alert.
    EXPECT_EQ(call(w, {"performExternalDragDropOfFiles", Diluculum::LuaValueMap{{1, "a.wav"}}}),
              (LuaValueList{false}));
    EXPECT_TRUE(fHost.fTextEditors.empty());
    EXPECT_EQ(fHost.fFocusRequests, 0);
    EXPECT_TRUE(fHost.fDrags.empty());

    open(w);
    call(w, kTextBox);
    LuaValueList full = kTextBox;
    full.insert(full.end(), {true, 12, "\xE2\x80\xA2x"});  // a three-byte password character
    call(w, full);
    // A negative maximum length is passed on as it is, and an empty password text means no
    // password character.
    call(w, {"createTextEditor", 0, 0, 1, 1, "", false, -3, ""});
    ASSERT_EQ(fHost.fTextEditors.size(), 3u);
    const auto& plain = fHost.fTextEditors[0];
    EXPECT_EQ(plain.fRect, (cFakeHostWindow::tRect{1, -2, 30, 40}));
    // The two UTF-8 bytes C3 A9 must arrive as one wide character.
    EXPECT_EQ(plain.fText, L"h\u00E9llo");
    EXPECT_FALSE(plain.fMultiLine);
    EXPECT_EQ(plain.fMaxLength, 0);
    EXPECT_EQ(plain.fPassword, L'\0');
    EXPECT_TRUE(fHost.fTextEditors[1].fMultiLine);
    EXPECT_EQ(fHost.fTextEditors[1].fMaxLength, 12);
    EXPECT_EQ(fHost.fTextEditors[1].fPassword, L'\u2022');
    EXPECT_EQ(fHost.fTextEditors[2].fMaxLength, -3);
    EXPECT_EQ(fHost.fTextEditors[2].fPassword, L'\0');

    call(w, {"grabKeyboardFocus"});
    EXPECT_EQ(fHost.fFocusRequests, 1);

    // Files leave in the array's order, as full paths of domain "user", never to be moved.
    const Diluculum::LuaValueMap files = {{1, "b.wav"}, {2, "sub/a.wav"}, {3, "0.wav"}};
    EXPECT_EQ(call(w, {"performExternalDragDropOfFiles", files}), (LuaValueList{true}));
    iIOResourceInstance* resources = getMarzelGlobals()->getIOResourceInstance();
    ASSERT_EQ(fHost.fDrags.size(), 1u);
    EXPECT_EQ(fHost.fDrags[0], (std::vector<std::wstring>{resources->getResourcePath("user", "b.wav"),
                                                          resources->getResourcePath("user", "sub/a.wav"),
                                                          resources->getResourcePath("user", "0.wav")}));
    EXPECT_EQ(fHost.fDragsCanMove, std::vector<bool>{false});
    // The script gets the host's own answer back. An empty list is still handed to the host, which
    // is why the drag count at the end of this test is 2.
    fHost.fDragAnswer = false;
    EXPECT_EQ(call(w, {"performExternalDragDropOfFiles", Diluculum::LuaValueMap{}}), (LuaValueList{false}));
    EXPECT_TRUE(fAlerts.empty());
    // Names that leave the domain, hold a zero byte or are no strings start no drag.
    for (const LuaValue& bad : {LuaValue("../x.wav"), LuaValue(std::string("a\0b", 3)), LuaValue(4)}) {
        fAlerts.clear();
        EXPECT_TRUE(call(w, {"performExternalDragDropOfFiles", Diluculum::LuaValueMap{{1, "ok.wav"}, {2, bad}}}).empty());
        EXPECT_EQ(fAlerts.size(), 1u);
    }
    EXPECT_EQ(fHost.fDrags.size(), 2u);
}

TEST_F(EditorHostProcs, PixelCountBeyondThirtyTwoBitsAndCachePurges) {
    writePng("gui/a.png", 16, 16);
    writePng("gui/b.png", 16, 16);
    cLuaGGUIWindow& w = boot("");
    // The counter is global to the process, so its value is put back before the bitmaps below are
    // loaded and before other tests run.
    const int64_t saved = s_info_pixeldata_loaded.load();
    // 5 * 2^32 has only zeros in its low 32 bits, so a count cut to 32 bits would come back as 0.
    // A double holds the number exactly.
    s_info_pixeldata_loaded = int64_t(5) << 32;
    EXPECT_EQ(call(w, {"getPixelDataSize"}), (LuaValueList{double(int64_t(5) << 32)}));
    s_info_pixeldata_loaded = saved;

    ASSERT_EQ(call(w, {"loadBitmap", "app", "a.png", true}), (LuaValueList{0}));
    // Ids are not consecutive: the second bitmap gets 2, so code must keep the returned id and not
    // count calls.
    ASSERT_EQ(call(w, {"loadBitmap", "app", "b.png", true}), (LuaValueList{2}));
    for (int id : {0, 2}) ASSERT_EQ(call(w, {"getBitmapSize", id}), (LuaValueList{16, 16}));  // loads them
    const pMarzelGlobals globals = getMarzelGlobals();
    const int used = globals->userResourceCache_getUsage();
    // Guards the two purge checks: with nothing in the cache both would hold without any purge
    // having worked.
    ASSERT_GT(used, 0);
    call(w, {"purgeResources", 0.9});  // truncated to 0: below the whole limit already
    EXPECT_EQ(globals->userResourceCache_getUsage(), used);
    call(w, {"purgeResources", 100});
    EXPECT_EQ(globals->userResourceCache_getUsage(), 0);
    EXPECT_TRUE(fAlerts.empty());
}

//==== web views ====

TEST_F(EditorHostProcs, WebViewEntriesKeepTheirIndicesAndFollowTheEditor) {
    cLuaGGUIWindow& w = boot("");
    // Made while the editor is closed: indexed, nothing shown.
    EXPECT_EQ(call(w, {"createWebBrowser", 1, 2, 300, 200}), (LuaValueList{0}));
    EXPECT_EQ(call(w, {"createWebBrowser", 5.9, 6, 7, 8, "cb"}), (LuaValueList{1}));
    call(w, {"goToURL", 0, "https://a.example/"});
    EXPECT_EQ(call(w, {"getWebBrowserContent", 0}), (LuaValueList{""}));
    EXPECT_TRUE(fHost.fWebViews.empty());

    // The open shows both, in order, and loads what goToURL stored meanwhile.
    open(w);
    ASSERT_EQ(fHost.fWebViews.size(), 2u);
    EXPECT_EQ(fHost.fWebViews[0]->fRect, (cFakeHostWindow::tRect{1, 2, 300, 200}));
    EXPECT_EQ(fHost.fWebViews[1]->fRect, (cFakeHostWindow::tRect{5, 6, 7, 8}));
    EXPECT_EQ(fHost.fWebViews[0]->fLoaded, std::vector<std::string>{"https://a.example/"});
    EXPECT_TRUE(fHost.fWebViews[1]->fLoaded.empty());
    fHost.fWebViews[1]->fContent = "<p>page</p>";
    EXPECT_EQ(call(w, {"getWebBrowserContent", 1}), (LuaValueList{"<p>page</p>"}));

    // Closed by the script: the index stays; openWebBrowser makes the view again and reloads.
    call(w, {"closeWebBrowser", 0});
    EXPECT_FALSE(fHost.fWebViews[0]->fAlive);
    EXPECT_EQ(call(w, {"getWebBrowserContent", 0}), (LuaValueList{""}));
    call(w, {"openWebBrowser", 0});
    // The fake host keeps dead views in its list, in order of creation. Entry 0 therefore has its
    // second view at position 2 there, while the script goes on using index 0.
    ASSERT_EQ(fHost.fWebViews.size(), 3u);
    EXPECT_EQ(fHost.fWebViews[2]->fLoaded, std::vector<std::string>{"https://a.example/"});
    call(w, {"goToURL", 1, "https://b.example/"});
    call(w, {"openWebBrowser", 1});  // a shown view only reloads
    EXPECT_EQ(fHost.fWebViews.size(), 3u);
    // One load comes from goToURL and one from openWebBrowser on a view that is already shown.
    EXPECT_EQ(fHost.fWebViews[1]->fLoaded, (std::vector<std::string>{"https://b.example/", "https://b.example/"}));
    // A third entry made while open shows at once.
    EXPECT_EQ(call(w, {"createWebBrowser", 0, 0, 1, 1}), (LuaValueList{2}));
    // Four views have been made by now, but the first was closed, leaving one for each of the
    // three entries.
    EXPECT_EQ(fHost.liveWebViews(), 3);

    w.closeWindow();
    EXPECT_EQ(fHost.liveWebViews(), 0);
    w.openWindow(nullptr, &fHost);
    // Closing the window removes the views but not the entries, so opening it again makes a view
    // for each of them.
    EXPECT_EQ(fHost.liveWebViews(), 3);
    EXPECT_TRUE(fAlerts.empty());

    // Indices that createWebBrowser never returned.
    const struct {
        LuaValueList call;
        const char* alert;
    } kBad[] = {
        {{"openWebBrowser", 3}, "openWebBrowser: no such web browser 3"},
        {{"closeWebBrowser", -1}, "closeWebBrowser: no such web browser -1"},
        {{"goToURL", 99, "https://x/"}, "goToURL: no such web browser 99"},
        {{"getWebBrowserContent", 2147483647.0}, "getWebBrowserContent: no such web browser 2147483647"},
        {{"getWebBrowserContent", 1e12}, "number out of range"},
    };
    for (const auto& c : kBad) {
        fAlerts.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        EXPECT_EQ(countAlerts(c.alert), 1) << c.alert;
    }
}

// The callback records its calls; answer1 answers the first call of a notification, answer2
// the second (with the content).
constexpr const char* kCallbackBoot = R"(
calls = {}
function cb(...)
  local url, finished, content = ...
  calls[#calls + 1] = {url = url, finished = finished, content = content, n = select('#', ...)}
  if content == nil then return answer1 else return answer2 end
end
function failing() error('callback failed') end
)";

TEST_F(EditorHostProcs, TheCallbackDecidesWhetherTheViewFollows) {
    cLuaGGUIWindow& w = boot(kCallbackBoot);
    open(w);
    call(w, {"createWebBrowser", 0, 0, 10, 10, "cb"});
    call(w, {"createWebBrowser", 0, 0, 10, 10});
    call(w, {"createWebBrowser", 0, 0, 10, 10, "failing"});
    call(w, {"createWebBrowser", 0, 0, 10, 10, "undefinedFunction"});
    // Position 0 is the view with the recording callback; 1 has none, 2 raises an error and 3
    // names a function that does not exist.
    auto& view = *fHost.fWebViews[0];
    view.fContent = "the page";
    // Only a literal false keeps the view from following; nil, 5 and 'x' count as yes. The second
    // call, with the content, happens only when the page has finished and the first answer was not
    // false, and then its answer decides.
    const struct {
        const char* answers;  // Lua assignments of answer1 and answer2
        bool finished;
        bool expected;
        int calls;
    } kCases[] = {
        {"answer1 = false", false, false, 1},        {"answer1 = nil", false, true, 1},
        {"answer1 = 5", false, true, 1},             {"answer1 = true", false, true, 1},
        {"answer1 = false", true, false, 1},         {"answer1 = true answer2 = true", true, true, 2},
        {"answer1 = true answer2 = false", true, false, 2}, {"answer1 = true answer2 = 'x'", true, true, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.answers) + (c.finished ? " finished" : ""));
        // answer2 keeps its value from earlier cases, which has no effect because each case that
        // reaches the second call assigns it.
        run(w, std::string("calls = {} ") + c.answers);
        EXPECT_EQ(view.ask("https://a.example/p", c.finished), c.expected);
        EXPECT_EQ(run(w, "return #calls").at(0).asNumber(), double(c.calls));
        // The count of 2 shows that the first call leaves the content out altogether; a nil passed
        // as third argument would give 3.
        EXPECT_EQ(run(w, "return calls[1].url, calls[1].finished, calls[1].n"),
                  (LuaValueList{"https://a.example/p", c.finished, 2}));
        if (c.calls == 2) {
            EXPECT_EQ(run(w, "return calls[2].url, calls[2].finished, calls[2].content"),
                      (LuaValueList{"https://a.example/p", true, "the page"}));
        }
    }
    EXPECT_TRUE(fAlerts.empty());

    // No callback: follow without running Lua. A failing or missing callback: alerted, follow.
    EXPECT_TRUE(fHost.fWebViews[1]->ask("https://b.example/", false));
    EXPECT_TRUE(fAlerts.empty());
    const std::string caught = Tavik::getGeneralErrorMessage(false) + "cWebBrowserData::locationChangeRequest: exception: ";
    const struct {
        size_t view;
        const char* text;
    } kFailures[] = {{2, "callback failed"}, {3, "attempt to call a nil value"}};
    for (const auto& c : kFailures) {
        fAlerts.clear();
        EXPECT_TRUE(fHost.fWebViews[c.view]->ask("https://c.example/", false));
        ASSERT_EQ(fAlerts.size(), 1u);
        // rfind from position 0 finds the text only at the very start, so this checks the prefix.
        EXPECT_EQ(fAlerts[0].rfind(caught, 0), 0u) << fAlerts[0];
        EXPECT_NE(fAlerts[0].find(c.text), std::string::npos) << fAlerts[0];
    }
}

TEST_F(EditorHostProcs, PageAddressesAndContentsReachTheCallbackOnlyAsStrings) {
    cLuaGGUIWindow& w = boot(std::string(kCallbackBoot) + R"(
canary = 1
x = function() canary = 'x ran' end
a = {b = function() canary = 'a.b ran' end}
answer1 = true answer2 = true
)");
    open(w);
    call(w, {"createWebBrowser", 0, 0, 10, 10, "cb"});
    auto& view = *fHost.fWebViews[0];
    // One mebibyte with a closing long bracket every 4099 bytes; each replacement swaps two
    // characters for two, so the length stays the same.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4099) big.replace(i, 2, "]]");
    // Text that would end or open a Lua long string, zero bytes and invalid UTF-8. Pasted into
    // source, several of these would run code or break the chunk. The explicit length of 6 keeps
    // the bytes after the first zero.
    const std::string kTexts[] = {"]]..os.exit()..[[", "]],true) canary = 2 --", "]]..(function() canary = 3 end)()..[[",
                                  "[[", "[==[", std::string("a\0b]]\0", 6), "\xFF\xFE\xC3(", big};
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text.substr(0, 40));
        view.fContent = text;
        run(w, "calls = {}");
        // The same text serves as address and as content, so both routes into the callback are
        // covered by one question.
        EXPECT_TRUE(view.ask(text, true));
        ASSERT_EQ(run(w, "return #calls").at(0).asNumber(), 2.0);
        EXPECT_EQ(run(w, "return calls[1].url, calls[2].url, calls[2].content"), (LuaValueList{text, text, text}));
        // canary changes if a text is run as code; still 1 means it was handled purely as data.
        EXPECT_EQ(run(w, "return canary"), (LuaValueList{1}));
    }
    EXPECT_TRUE(fAlerts.empty());

    // Only plain names are looked up; any other callback name runs nothing.
    for (const char* name : {"x;os.exit()", "a.b", "x()", "1x", "x y"}) {
        SCOPED_TRACE(name);
        call(w, {"createWebBrowser", 0, 0, 10, 10, name});
        fAlerts.clear();
        EXPECT_TRUE(fHost.fWebViews.back()->ask("https://a.example/", false));
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_NE(fAlerts[0].find("cWebBrowserData::locationChangeRequest: exception: "), std::string::npos);
        EXPECT_EQ(run(w, "return canary"), (LuaValueList{1}));
    }
}

// A callback may close its own view: the view goes at the next idle tick, after its question
// has been answered, not while the host's view is still running the call.
TEST_F(EditorHostProcs, ACallbackThatClosesItsViewLeavesItUntilTheNextIdle) {
    cLuaGGUIWindow& w = boot("function closing(url) cppProc.closeWebBrowser(0) return false end");
    open(w);
    call(w, {"createWebBrowser", 0, 0, 10, 10, "closing"});
    fHost.fWebViews[0]->fContent = "page";
    EXPECT_FALSE(fHost.fWebViews[0]->ask("https://a.example/", false));
    EXPECT_TRUE(fHost.fWebViews[0]->fAlive);
    // The entry counts as closed at once and gives no content, although the host's view is still
    // alive until the tick.
    EXPECT_EQ(call(w, {"getWebBrowserContent", 0}), (LuaValueList{""}));
    w.idle();
    EXPECT_FALSE(fHost.fWebViews[0]->fAlive);
    // Opened again before the tick: the view stays.
    call(w, {"openWebBrowser", 0});
    // This question runs the callback again and marks the second view for closing; the
    // openWebBrowser after it withdraws that, so the idle tick finds nothing to remove.
    fHost.fWebViews[1]->ask("https://a.example/", false);
    call(w, {"openWebBrowser", 0});
    w.idle();
    EXPECT_TRUE(fHost.fWebViews[1]->fAlive);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorHostProcs, TheVerboseTraceShowsTheAddressWithoutItsQuery) {
    cLuaGGUIWindow& w = boot(kCallbackBoot);
    open(w);
    call(w, {"createWebBrowser", 0, 0, 10, 10, "cb"});
    // Started only after the view is made, so the count covers this one question.
    MarzelTest::cTraceCapture capture;
    fHost.fWebViews[0]->ask("https://a.example/login?session=s3cret#frag", false);
    EXPECT_EQ(capture.count("locationChangeRequest: https://a.example/login"), 1);
    // Needed beside the count, since a line holding the whole address would also contain the
    // shortened one.
    EXPECT_FALSE(capture.saw("s3cret"));
}

} // namespace
