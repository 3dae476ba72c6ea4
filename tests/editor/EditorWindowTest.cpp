// Building and tearing down the editor window: its model objects (existing ones keep their
// values), the start-up scripts and "GUIBoot.lua" with their failures alerted, the default
// fonts, closeApp, the HTTP thread's stop, and what two windows share.
#include "WindowTestSupport.h"

#include "LoopbackHttpServer.h"
#include "MarzelGUIData.h"
#include "sdFontText.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using namespace WindowTest;

namespace {

using EditorWindow = cEditorFixture;

// The empty-domain case below compares this text whole, line breaks included, so rewording the
// alert means changing it here too.
constexpr const char* kNoGUIBoot =
    "No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\nOtherwise check your installation.";

TEST_F(EditorWindow, ObjectsOfTheParameterTableKeepTheirValuesAndAbsentOnesGetTheirDefaults) {
    // An empty boot script is enough to avoid the missing-GUIBoot alert, which the check for no
    // alerts at the end depends on.
    writeApp("GUIBoot.lua", "");
    // These two objects exist before the window is built, so 1.5 and 3.0 must survive
    // construction. The other names in the tables are not seeded and show what the window itself
    // creates.
    cLuaGGUIWindow& window = makeWindow(newStore({{"MarzelZoom", 1.5f}, {"NumDrawingPasses", 3.0f}}));
    (void)window;
    const struct {
        const char* name;
        float value;
    } kFloats[] = {
        {"MarzelZoom", 1.5f},           {"NumDrawingPasses", 3.0f},        {"MarzelRetinaOverride", -1.0f},
        {"UseStandardRGBColorSpace", 0}, {"MouseWheelReverse", 1.0f},       {"GuiWindowIsOpen", 0.0f},
        {"ResourceCacheMaxUsage", 0.2f}, {"BigDebugMinWidth", 1400.0f},     {"BigDebugExtraHeight", 200.0f},
        {"FlushIdleObserverEnable", 1},  {"SampleRate", 44100.0f},          {"HostTempo", 120.0f},
        {"HostIsDriving", 1.0f},         {"RecordedMidiTrimBegSecs", -1.0f}, {"RecordingMidiStopOnRewind", 1.0f},
        {"PlugWidth", 0.0f},             {"MeasuredDrawTimeHistory.SizeMax", 128.0f},
    };
    // The type is checked as well as the value, since an object made with the wrong type could
    // still read back as a plausible number or text.
    for (const auto& c : kFloats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fStore->getType(fStore->nameToId(c.name)), Model::kTypeFloat);
        EXPECT_EQ(floatOf(c.name), c.value);
    }
    const struct {
        const char* name;
        const char* text;
    } kTexts[] = {{"KeyPressed", ""},     {"SharedPresetsList", ""},     {"CommandLine", ""},
                  {"DefaultFont", "gen_font9"}, {"CurrentDownloadHash", ""}, {"MainBackground", "gen_back.tga"}};
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fStore->getType(fStore->nameToId(c.name)), Model::kTypeString);
        EXPECT_EQ(textOf(c.name), c.text);
    }
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorWindow, StartUpScriptsAndGUIBootFailuresAreAlertedAndConstructionGoesOn) {
    const struct {
        const char* title;
        std::vector<std::pair<const char*, const char*>> files;
        std::vector<std::string> alerts;  // in order
        bool drawing;
        // An object made before a script's error stays: "Boot" is expected in the failing GUIBoot
        // case because its create call runs ahead of error().
        std::vector<const char*> ran;     // objects the scripts made
    } kCases[] = {
        {"empty domain", {}, {kNoGUIBoot}, false, {}},
        {"failing luaInit file",
         {{"luaInit/a.luaInit", "error('first broke')"},
          {"luaInit/b.luaInit", "cpp:create('B', 1)"},
          {"GUIBoot.lua", "cpp:create('Boot', 1)"}},
         {"cLuaGGUIWindow init caught exception: a.luaInit  "},
         true,
         {"B", "Boot"}},
        {"failing GUIBoot",
         {{"luaInit/a.luaInit", "cpp:create('A', 1)"}, {"GUIBoot.lua", "cpp:create('Boot', 1) error('boot broke')"}},
         {"cLuaGGUIWindow GUIBoot.lua init caught exception: "},
         false,
         {"A", "Boot"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        // Each case starts from an empty domain. Otherwise the scripts of the case before would
        // run again and add their own alerts and objects.
        fs::remove_all(app());
        fs::create_directories(app());
        for (const auto& [name, text] : c.files) writeApp(name, text);
        // The files have just changed on disk, so the file scan and the globals left by the
        // previous case are dropped before the next window looks for scripts.
        resetFileScanCache();
        flushMarzelGlobals();
        fAlerts.clear();
        cLuaGGUIWindow& window = makeWindow();
        // This stops the test on a mismatch because the loop below indexes fAlerts by the expected
        // count.
        ASSERT_EQ(fAlerts.size(), c.alerts.size());
        for (size_t i = 0; i < c.alerts.size(); ++i) {
            // The missing-file alert is fixed text and must match exactly. The others carry
            // further text from the script error, so only the given part is searched for.
            if (c.alerts[i] == kNoGUIBoot)
                EXPECT_EQ(fAlerts[i], kNoGUIBoot);
            else
                EXPECT_NE(fAlerts[i].find(c.alerts[i]), std::string::npos) << fAlerts[i];
        }
        // Drawing depends on GUIBoot.lua and not on the luaInit files: a broken a.luaInit leaves
        // it on, while a missing or failing GUIBoot.lua leaves it off.
        EXPECT_EQ(window.isScriptDrawingEnabled(), c.drawing);
        for (const char* name : c.ran) EXPECT_EQ(floatOf(name), 1.0f) << name;
        // The steps after the scripts ran in every case.
        EXPECT_EQ(textOf("MainBackground"), "gen_back.tga");
        EXPECT_EQ(window.getBackgroundId(), -1);
        EXPECT_GE(fStore->nameToId("PlugWidth"), 0);
    }
}

// The width of "Halverd" in a font.
int widthIn(sdFont& iFont) {
    sdFontText text;
    text.Create("Halverd", iFont, -1, -1, 0, 0);
    return text.GetWidth();
}

TEST_F(EditorWindow, DefaultFontsComeFromTheDomainElseTheBuiltInFont) {
    sdFont builtIn, fixture;
    ASSERT_TRUE(builtIn.CreateDefault(0));
    const std::string sheet = readFile(kImages + "font-fixture-1x.png");
    ASSERT_TRUE(fixture.Load(int(sheet.size()), reinterpret_cast<const unsigned char*>(sheet.data()),
                             kSFontDefaultSpacing, 1.0f));
    // Width is how the cases tell the two fonts apart. If both gave the same width, picking the
    // wrong font would go unnoticed.
    ASSERT_NE(widthIn(builtIn), widthIn(fixture));
    writeApp("GUIBoot.lua", "");
    writeApp("fonts/Label.png", sheet);
    writeApp("fonts/Label_2x.png", readFile(kImages + "font-fixture-2x.png"));
    const struct {
        const char* font;  // "DefaultFont" of the parameter table, or none
        bool fromFixture;
    } kCases[] = {{nullptr, false}, {"Label", true}, {"Label.png", true}, {"Missing", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.font ? c.font : "(none)");
        // Each case gets a new store, so a "DefaultFont" set by one case cannot reach the next,
        // and the first case really has none.
        Model::pStore store = newStore();
        if (c.font) store->setString(store->createObject("DefaultFont", Model::kTypeString), c.font, -1);
        cLuaGGUIWindow& window = makeWindow(store);
        ASSERT_FALSE(window.isRetina());  // headless: single resolution
        EXPECT_EQ(widthIn(const_cast<sdFont&>(window.getCurrentFont())), widthIn(c.fromFixture ? fixture : builtIn));
        // The script call has to measure with the same font that the C++ getter returns, so both
        // are held to the same width.
        EXPECT_EQ(call(window, {"getTextExtent", "Halverd", -1}).at(0).asNumber(),
                  widthIn(c.fromFixture ? fixture : builtIn));
        // The double-resolution sheet is the fixture's own 2x file.
        EXPECT_EQ(window.getDefaultFont(true).GetSheet()->width,
                  c.fromFixture ? 2472 : builtIn.GetSheet()->width);
    }
    EXPECT_TRUE(fAlerts.empty());
}

// The teardown stops the request at its worker's next look at its stop flag, far sooner than
// the transfer's own time-out (300 s without a byte), which the bound stays well below.
TEST_F(EditorWindow, TeardownRunsCloseAppWithoutAnEditorAndStopsAPendingRequest) {
    MarzelTest::cLoopbackHttpServer server;
    // The object made by closeApp lands in the store, which the fixture still holds after the
    // window is gone, so it can be read as proof that the function ran.
    writeApp("GUIBoot.lua", "function closeApp() cpp:create('AppClosed', 1) end");
    makeWindow();
    call(*fWindows.back(), {"httpRequestAsync", "Result", server.url("/hang"), "get", Diluculum::LuaValueMap(), "", false, 1});
    ASSERT_TRUE(fAlerts.empty()) << fAlerts.front();
    // Waits up to 2000 × 10 ms = 20 s for the server to see the request. Without this the teardown
    // could come before the transfer has begun and would test nothing.
    for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.requests().size(), 1u);  // inside the transfer
    const auto start = std::chrono::steady_clock::now();
    // Clearing the list destroys the window here, so the time measured around it is that of the
    // teardown including the wait for the HTTP worker.
    fWindows.clear();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(floatOf("AppClosed"), 1.0f);
    EXPECT_LT(took, std::chrono::seconds(100));
}

TEST_F(EditorWindow, TwoWindowsKeepTheirOwnObjectsAndShareTheTraceRing) {
    // The script adds 1 to whatever it finds. With separate objects both windows go from 1 to 2;
    // with a shared object the second would start from 2 and end at 3.
    writeApp("GUIBoot.lua", "cpp:set('MarzelZoom', cpp:get('MarzelZoom') + 1)");
    cLuaGGUIWindow& first = makeWindow();
    // makeWindow() without a store puts a new one in fStore, so the first window's store must be
    // kept before the second window is made.
    const Model::pStore firstStore = fStore;
    cLuaGGUIWindow& second = makeWindow();
    EXPECT_NE(firstStore, fStore);
    EXPECT_EQ(firstStore->getFloat(firstStore->nameToId("MarzelZoom")), 2.0f);
    EXPECT_EQ(floatOf("MarzelZoom"), 2.0f);
    // The ring is process-wide: a line pushed once reaches both windows' objects.
    for (const Model::pStore& store : {firstStore, fStore})
        for (int i = 1; i <= 9; ++i) {
            const std::string name = "traceText" + std::to_string(i);
            if (store->nameToId(name.c_str()) < 0) store->createObject(name.c_str(), Model::kTypeString);
        }
    // Both windows already exist when the line is pushed. Each then copies it in its own idle(),
    // so the first window's turn must not use the line up for the second.
    TraceTextRing::push("shared line");
    first.idle();
    second.idle();
    std::string text;
    fStore->getString(fStore->nameToId("traceText1"), text);
    // Going through c_str() compares up to the first NUL, so any NUL bytes held at the end of the
    // string do not matter.
    EXPECT_EQ(text.c_str(), std::string("shared line"));
    firstStore->getString(firstStore->nameToId("traceText1"), text);
    EXPECT_EQ(text.c_str(), std::string("shared line"));
}

TEST_F(EditorWindow, TheStandardColourSpaceFileSetsTheSwitchAtEveryConstruction) {
    writeApp("GUIBoot.lua", "");
    // The order on, off, on shows that the file is looked up for each window. A value read once
    // per process would fail at the second step.
    for (const bool present : {true, false, true}) {
        SCOPED_TRACE(present);
        if (present)
            MarzelTest::writeTextFile(fUser / "data/Halverd/-1/Settings/standard_colorspace.txt", "");
        else
            fs::remove(fUser / "data/Halverd/-1/Settings/standard_colorspace.txt");
        // The test has just added or removed the file, so an earlier scan must not answer for it.
        resetFileScanCache();
        makeWindow();
        EXPECT_EQ(gUseStandardRGBColorSpace, present);
        EXPECT_EQ(floatOf("UseStandardRGBColorSpace"), present ? 1.0f : 0.0f);
    }
}

TEST(EditorResourceCacheLimit, ComputedIn64BitsWithNaNAsTheDefaultAndLimited) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double gigabytes;
        int64_t bytes;
    } kCases[] = {
        {0.2, 214748368},  // single-precision 0.2
        {1.0, 1073741824},
        {3.0, 3221225472},  // beyond 32 bits
        {64.0, int64_t(1) << 36},
        {1e30, int64_t(1) << 36},
        {inf, int64_t(1) << 36},
        {-1.0, 0},
        {-inf, 0},
        {std::nan(""), 214748368},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.gigabytes);
        // The cast to float decides the first row: 0.2f is 13421773 / 2^26, and times 2^30 that is
        // exactly 214748368, where a double 0.2 would give about 214748364.8. The upper limit is
        // 64 × 2^30 = 2^36 bytes.
        EXPECT_EQ(resourceCacheLimitBytes(float(c.gigabytes)), c.bytes);
    }
}

} // namespace
