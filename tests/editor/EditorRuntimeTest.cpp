// The window at run time: host events become model values and script calls inside one
// envelope with a bounded settle loop; the idle tick; the dirty rectangles announced to a
// fake host window; and frame drawing into pixel rectangles.
#include "WindowTestSupport.h"

#include "AllocationChecker.h"
#include "FakeHostWindow.h"
#include "MarzelGUIData.h"
#include "MidiFile.h"
#include "MidiFilterMapWithModel.h"
#include "TraceCapture.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>

using namespace WindowTest;

namespace {

using tRect = std::array<int32_t, 4>;

// The order x, y, width, height is the one the expected lists below use, so a window's rectangles
// can be compared with what the fake host recorded in fInvalidated.
tRect asArray(const sdRect& iRect) { return {iRect.x, iRect.y, iRect.width, iRect.height}; }
std::vector<tRect> asArrays(const std::vector<sdRect>& iRects) {
    std::vector<tRect> out;
    for (const sdRect& rect : iRects) out.push_back(asArray(rect));
    return out;
}

using MarzelTest::cFakeHostWindow;

// Counts the settle loop's calls of laterExecute ("Flushes"), the script function draw's
// passes with their clip globals, and draws one rectangle of colour `colour` over the clip.
constexpr const char* kBoot = R"(
cpp:create('Flushes', 0) cpp:create('Passes', 0) cpp:create('LaterRan', 0) cpp:create('KeyAnswer', 1) cpp:create('Dropped', '')
local later = laterExecute
function laterExecute() cpp:set('Flushes', cpp:get('Flushes') + 1) return later() end
colour = 0x336699
clips = {}
function draw()
  cpp:set('Passes', cpp:get('Passes') + 1)
  clips[#clips + 1] = {clipX1, clipY1, clipX2, clipY2}
  GUIPrimitives = {1002, 0, 0, 5000, 5000, colour, 1, 0, 0}
  GUIPrimitivesN = 9
end
function keyPressed() doLater(function() cpp:set('LaterRan', 1) end) return cpp:get('KeyAnswer') == 1 end
function mouseFilesDropped(...) cpp:set('Dropped', table.concat({...}, '|')) end
)";

// Tests send the window an event, an idle tick or a frame by hand and then read the outcome from
// the store, from the alerts or from fHost. Nothing is repainted on its own: a rectangle announced
// to the host stays outstanding until the test calls frame().
class EditorRuntime : public cEditorFixture {
protected:
    // The window over kBoot (and iExtra), open on the fake host window at that size and drawn once.
    cLuaGGUIWindow& open(const std::string& iExtra = "", int32_t iWidth = 100, int32_t iHeight = 100,
                         Model::pStore iStore = nullptr) {
        // iExtra follows kBoot in the same script, so a function it defines again, such as draw or
        // mouseFilesDropped, replaces the one from kBoot. The file has to be written before the
        // window is made.
        writeApp("GUIBoot.lua", std::string(kBoot) + iExtra);
        cLuaGGUIWindow& window = makeWindow(iStore);
        window.openWindow(nullptr, &fHost);
        window.sizeChangeRealized(iWidth, iHeight);
        frame(window, 0, 0, iWidth, iHeight);
        window.flushQueuedDraw(false);  // the host repaints what the new image queued
        frame(window, 0, 0, iWidth, iHeight);
        // The tests compare this list exactly, so the rectangles announced while opening must not
        // be left in it.
        fHost.fInvalidated.clear();
        return window;
    }
    // Plays the host's part of a repaint: asks for one rectangle in logical units at the given
    // scale and returns the pixel rectangles the window hands back. The resolution reported by
    // draw is checked against isRetina() on each call.
    std::vector<PlugWrap::cPixelDataRect> frame(cLuaGGUIWindow& iWindow, int32_t iX, int32_t iY, int32_t iWidth,
                                                int32_t iHeight, float iScale = 1.0f) {
        std::vector<PlugWrap::cPixelDataRect> rects;
        bool retina = false;
        iWindow.draw(iX, iY, iWidth, iHeight, rects, iScale, retina);
        EXPECT_EQ(retina, iWindow.isRetina());
        return rects;
    }
    // 0xRRGGBB of a pixel of the window image (pixel coordinates).
    static uint32_t pixel(const cLuaGGUIWindow& iWindow, int iX, int iY) {
        const sdBitmap& image = iWindow.getWindowImage();
        // Pixels lie row by row with the image width as the stride, so (5, 2) in an image 100 wide
        // is index 205. The mask drops the alpha byte: 0xFF336699 reads as 0x336699. The caller
        // keeps the position inside the image.
        return image._access_bits()[iY * image.GetWidth() + iX] & 0xFFFFFFu;
    }
    // Writes to the store only. Listeners hear of the change at a later flush, which is why tests
    // follow it with an event or an idle tick before they look at the effect.
    void setFloat(const char* iName, float iValue) { fStore->setFloat(fStore->nameToId(iName), iValue); }
    void setText(const char* iName, const char* iText) { fStore->setString(fStore->nameToId(iName), iText, -1); }
    static std::vector<tRect> pixelRects(const std::vector<PlugWrap::cPixelDataRect>& iRects) {
        std::vector<tRect> out;
        for (const auto& rect : iRects) out.push_back({rect.fX, rect.fY, rect.fWidth, rect.fHeight});
        return out;
    }

    cFakeHostWindow fHost;
};

// An alert sink that runs a step while its alert is on screen.
struct cAlertStep {
    std::function<void()> fStep;
    // Static so that it can be passed as a plain function; the object comes back through iSelf and
    // has to live as long as it is the sink. The step runs inside the alert call, so whatever it
    // does happens while the alert counts as shown.
    static bool show(const std::string&, const std::string&, void* iSelf) {
        static_cast<cAlertStep*>(iSelf)->fStep();
        return true;
    }
};

//==== events ====

TEST_F(EditorRuntime, EventsWriteTheInputObjectsAndSettle) {
    // The cases share this window and run in order, so a row may rely on what earlier rows left
    // behind: the wheel reads 3 after moves of 1 and 2, and RMouseDown is still 1 when the left
    // button goes up.
    cLuaGGUIWindow& window = open();
    // A button press at (1, 2) does not move the mouse: MouseX keeps the 12.5 of the move before
    // it. The middle button changes neither MouseDown nor MMouseDown and starts no settle loop.
    const struct {
        const char* title;
        std::function<void()> event;
        std::vector<std::pair<const char*, float>> expected;
        bool flushed;
    } kCases[] = {
        {"move", [&] { window.mouseMove(12.5f, 40.0f); }, {{"MouseX", 12.5f}, {"MouseY", 40.0f}, {"MousePosChange", 14540.0f}}, true},
        {"left down", [&] { window.mouseDown(1, 2, PlugWrap::kButtonLeft); }, {{"MouseDown", 1}, {"MouseX", 12.5f}}, true},
        {"right down", [&] { window.mouseDown(1, 2, PlugWrap::kButtonRight); }, {{"RMouseDown", 1}}, true},
        {"middle down", [&] { window.mouseDown(1, 2, PlugWrap::kButtonMiddle); }, {{"MMouseDown", 0}}, false},
        {"middle up", [&] { window.mouseUp(1, 2, PlugWrap::kButtonMiddle); }, {{"MouseDown", 1}}, false},
        {"left up", [&] { window.mouseUp(1, 2, PlugWrap::kButtonLeft); }, {{"MouseDown", 0}, {"RMouseDown", 1}}, true},
        {"wheel 1", [&] { window.mouseWheelMove(0, 0, 0.5f, 1.0f, false); }, {{"MouseWheelY", 1}, {"MouseWheelReverse", 1}}, true},
        {"wheel 2", [&] { window.mouseWheelMove(0, 0, 0.0f, 2.0f, true); }, {{"MouseWheelY", 3}, {"MouseWheelX", 0.5f}, {"MouseWheelReverse", -1}}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        // The count kept by the wrapped laterExecute only grows, so a comparison before and after
        // the event tells whether the settle loop ran, without fixing how many rounds it took.
        const float flushes = floatOf("Flushes");
        c.event();
        for (const auto& [name, value] : c.expected) EXPECT_EQ(floatOf(name), value) << name;
        EXPECT_EQ(floatOf("Flushes") > flushes, c.flushed);
    }
    window.textEditorTextChanged(L"h\u00e9", false);
    // The wide text is stored as UTF-8: the one character U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(textOf("TextEditorText"), "h\xc3\xa9");
    EXPECT_EQ(floatOf("TextEditorIsEditing"), 1.0f);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorRuntime, KeyPressAnswersAfterTheFlushAndFailsWithoutAScriptFunction) {
    cLuaGGUIWindow& window = open();
    EXPECT_TRUE(window.keyPressed(PlugWrap::cKeyPress{"KeyPress_Return"}));
    EXPECT_EQ(textOf("KeyPressed"), "KeyPress_Return");
    EXPECT_EQ(floatOf("LaterRan"), 1.0f);  // the deferred call ran before the answer came back
    // The script function returns whether KeyAnswer is 1, so 0 makes it answer false. That is an
    // ordinary answer and raises no alert, unlike the missing function below.
    setFloat("KeyAnswer", 0);
    EXPECT_FALSE(window.keyPressed(PlugWrap::cKeyPress{"65"}));
    EXPECT_TRUE(fAlerts.empty());

    // With the global gone there is a nil where the window needs a boolean. The type error is
    // caught and alerted, and the host gets false, as if the key had not been used.
    run(window, "keyPressed = nil");
    EXPECT_FALSE(window.keyPressed(PlugWrap::cKeyPress{"66"}));
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("cLuaGGUIWindow keyPressed caught exception: Type mismatch: 'boolean' was expected but "
                              "'nil' was found."),
              std::string::npos)
        << fAlerts[0];
}

TEST_F(EditorRuntime, WhileAnAlertIsShownEventsDoNothingButDroppedFilesArrive) {
    cLuaGGUIWindow& window = open();
    // Leaves a known text in KeyPressed, so that the refused key "new" would show if it were
    // written.
    window.keyPressed(PlugWrap::cKeyPress{"old"});
    // Starts as true so that the false expected below proves both that the step ran and that the
    // key was turned down.
    bool answer = true;
    cAlertStep step{[&] {
        answer = window.keyPressed(PlugWrap::cKeyPress{"new"});
        window.filesDropped(3, 4, {L"/a/b.wav", L"c \u00e9.aif"});
        window.idle();
    }};
    const float ticks = floatOf("IdleTimerTick");
    Tavik::setAlertSink(&cAlertStep::show, &step);
    // The three calls in the step happen inside this line. By the time it returns, the key and the
    // tick must have left no mark, while the dropped paths have reached the script.
    Tavik::alert("on screen");
    EXPECT_FALSE(answer);
    EXPECT_EQ(textOf("KeyPressed"), "old");
    EXPECT_EQ(floatOf("MouseX"), 0.0f);  // the mouse part is skipped
    EXPECT_EQ(textOf("Dropped"), "/a/b.wav|c \xc3\xa9.aif");
    EXPECT_EQ(floatOf("IdleTimerTick"), ticks);

    // Without an alert the drop moves the mouse too; without the script function only that.
    run(window, "mouseFilesDropped = nil");
    // No alert is on screen any more, so the position is written. With the script function gone,
    // Dropped keeps the paths of the earlier drop and no new ones arrive.
    window.filesDropped(7, 8, {L"x"});
    EXPECT_EQ(floatOf("MouseX"), 7.0f);
    EXPECT_EQ(textOf("Dropped"), "/a/b.wav|c \xc3\xa9.aif");
}

// Lua lets one call from C take about 8,000 arguments: a larger drop delivers as many paths
// as fit, in their order, and says so in the trace.
TEST_F(EditorRuntime, ADropOfMorePathsThanOneLuaCallTakesDeliversThoseThatFit) {
    // This mouseFilesDropped replaces the one in kBoot. It stores the number of arguments and the
    // first and last of them, rather than joining thousands of paths.
    cLuaGGUIWindow& window = open(R"(
cpp:create('DropCount', 0) cpp:create('DropLast', '')
function mouseFilesDropped(...)
  local n = select('#', ...)
  cpp:set('DropCount', n)
  cpp:set('DropLast', n > 0 and (select(n, ...)) or '')
  cpp:set('Dropped', (...))
end
)");
    // One size well below the limit, one just past what fits, and one far beyond it.
    for (const size_t count : {size_t(7000), size_t(8000), size_t(70000)}) {
        SCOPED_TRACE(count);
        std::vector<std::wstring> paths;
        // Each path carries its index, so the last path the script saw tells whether the delivered
        // ones are an unbroken run from the start: with n delivered it must be number n - 1.
        for (size_t i = 0; i < count; ++i) paths.push_back(L"drop/" + std::to_wstring(i) + L".wav");
        // Made anew in each round and before the drop, so the count of trace lines covers this
        // drop alone.
        const MarzelTest::cTraceCapture trace(false);
        window.filesDropped(1, 2, paths);
        EXPECT_TRUE(fAlerts.empty()) << (fAlerts.empty() ? "" : fAlerts[0]);
        fAlerts.clear();
        const auto delivered = size_t(floatOf("DropCount"));
        EXPECT_EQ(textOf("Dropped"), "drop/0.wav");
        EXPECT_EQ(textOf("DropLast"), "drop/" + std::to_string(delivered - 1) + ".wav");
        // The exact limit is left open. 7000 paths must arrive complete and without a trace line;
        // for 8000 and 70000 the delivered number has to lie from 7901 to 7999, and the trace must
        // name that same number.
        if (count < 7900) {
            EXPECT_EQ(delivered, count);
            EXPECT_FALSE(trace.saw("filesDropped"));
        } else {
            EXPECT_GT(delivered, 7900u);
            EXPECT_LT(delivered, 8000u);
            EXPECT_EQ(trace.count("filesDropped: " + std::to_string(delivered) + " of " + std::to_string(count) +
                                  " files passed to mouseFilesDropped"),
                      1);
        }
    }
}

TEST_F(EditorRuntime, NotificationsThatRetriggerEachOtherStopAfterTwoHundredRounds) {
    // Each hook changes the object the other one listens to, so once A or B is set there is a new
    // notification in each round and the loop can never settle by itself.
    cLuaGGUIWindow& window = open(R"(
cpp:create('A', 0) cpp:create('B', 0)
onChange('A', function() cpp:set('B', cpp:get('B') + 1) end)
onChange('B', function() cpp:set('A', cpp:get('A') + 1) end)
)");
    MarzelTest::cTraceCapture trace(false);
    window.mouseMove(1, 1);  // MousePosChange has no hook: settles at once
    EXPECT_EQ(trace.count("flush loop detected!!!"), 0);
    // Nothing runs yet: the change waits in the store until the settle loop of the next event
    // picks it up and starts the chain.
    setFloat("A", 5);
    window.mouseMove(2, 2);
    EXPECT_EQ(trace.count("flush loop detected!!!"), 1);
    EXPECT_EQ(floatOf("MouseX"), 2.0f);
    // The sum starts at 5 + 0 and each hook call adds 1: B becomes 1, A 6, B 2 and so on. 195
    // calls are enough to reach 200, so this is a lower bound and not an exact count of rounds.
    EXPECT_GE(floatOf("A") + floatOf("B"), 200.0f);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorRuntime, SizeChangesRemakeTheImageOnceAtTheChosenResolution) {
    cLuaGGUIWindow& window = open();
    // With an override of -1 the host's scale decides: scale 2 turns 800 x 600 into 1600 x 1200,
    // and scale 1 leaves it. An override of 1 doubles the image even at scale 1. A side of 100000
    // is cut to 4096, and a width of -1 gives an image without pixels, its height becoming 0 as
    // well.
    const struct {
        float override, zoom, scale;
        int32_t width, height;  // as realised
        bool retina;
        int pixelWidth, pixelHeight;
    } kCases[] = {
        {-1, 1, 1, 800, 600, false, 800, 600},  {-1, 1, 2, 800, 600, true, 1600, 1200},
        {0, 2, 2, 800, 600, false, 800, 600},   {1, 1, 1, 800, 600, true, 1600, 1200},
        {-1, 1, 1, 100000, 100000, false, 4096, 4096}, {-1, 1, 1, -1, 5, false, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.override << " " << c.zoom << " " << c.scale << " " << c.width);
        setFloat("MarzelRetinaOverride", c.override);
        setFloat("MarzelZoom", c.zoom);
        window.sizeChangeRealized(c.width, c.height);
        // Asks for the size the window took on, not the one in the table, because the two differ
        // in the limited and the negative case. The image is looked at only after this frame,
        // since the scale is first known when drawing.
        const auto rects = frame(window, 0, 0, window.getWidth(), window.getHeight(), c.scale);
        EXPECT_EQ(window.isRetina(), c.retina);
        EXPECT_EQ(window.getWindowImage().GetWidth(), c.pixelWidth);
        EXPECT_EQ(window.getWindowImage().GetHeight(), c.pixelHeight);
        const _SGFX32_SURFACE* surface = window.getWindowImage().GetSurface();
        const auto again = frame(window, 0, 0, window.getWidth(), window.getHeight(), c.scale);
        // The same surface address after a second frame with unchanged settings shows that the
        // image was kept.
        EXPECT_EQ(window.getWindowImage().GetSurface(), surface);  // not remade
        // An image without pixels has nothing to hand to the host, in the first frame or in later
        // ones.
        if (c.pixelWidth == 0) {
            EXPECT_TRUE(rects.empty());
            EXPECT_TRUE(again.empty());
        }
    }
    EXPECT_TRUE(fAlerts.empty());
}

//==== idle tick ====

TEST_F(EditorRuntime, IdleTickPublishesTraceLinesCommandLinesAndTheTransport) {
    // The transport values must be there before the window's first tick. HostIsDriving starts at 7
    // because the check writes 0 or 1: as long as 7 is read back, no check has run.
    Model::pStore store = newStore({{"TimeStamp", 5.0f}, {"HostIsDriving", 7.0f}, {"HostIsPlaying", 1.0f}});
    for (int i = 1; i <= 9; ++i)
        store->createObject(("traceText" + std::to_string(i)).c_str(), Model::kTypeString);
    cLuaGGUIWindow& window = open("cpp:create('Lines', 0) onChange('CommandLine', function() "
                                  "cpp:set('Lines', cpp:get('Lines') + 1) end)",
                                  100, 100, store);
    for (int i = 1; i <= 10; ++i) cLuaGGUIWindow::pushTraceText(("line " + std::to_string(i)).c_str(), nullptr);
    // Each tick takes one line from the front, so three ticks empty the list. The repeated "same"
    // is there because setting an equal text might otherwise pass without a notification.
    gCommandLines = {"first", "same", "same"};
    const char* kCommandLines[] = {"first", "same", "same"};
    for (int tick = 1; tick <= 3; ++tick) {
        // Taken before the tick, since the hook on CommandLine counts its calls in Lines and the
        // value has to rise in each of the three ticks.
        const float lines = floatOf("Lines");
        window.idle();
        EXPECT_EQ(textOf("CommandLine"), kCommandLines[tick - 1]);
        EXPECT_GT(floatOf("Lines"), lines);  // the same text again notifies again
        EXPECT_EQ(floatOf("HostIsDriving"), 7.0f);  // no transport check yet
    }
    EXPECT_EQ(textOf("traceText1"), "line 10");
    EXPECT_EQ(textOf("traceText9"), "line 2");
    EXPECT_EQ(floatOf("IdleTimerTick"), 3.0f);
    window.idle();
    EXPECT_EQ(floatOf("HostIsDriving"), 1.0f);  // fourth tick: the time stamp moved from 0
    EXPECT_EQ(floatOf("HostIsPlaying"), 1.0f);  // the position moved from -1
    for (int tick = 5; tick <= 20; ++tick) window.idle();
    EXPECT_EQ(floatOf("HostIsDriving"), 0.0f);  // sixteen ticks on: nothing moved
    EXPECT_EQ(floatOf("HostIsPlaying"), 0.0f);
    EXPECT_TRUE(gCommandLines.empty());
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorRuntime, IdleTickKeysCacheColourSpaceAndFailures) {
    // Static because the key function below captures nothing and could not reach an ordinary local
    // variable.
    static bool sShift = false;
    // The up key always reads as held, shift follows the flag, and other keys read as released.
    Tavik::setKeyStateFunction([](int iKey) { return iKey == Tavik::kKeyShift ? sShift : iKey == Tavik::kKeyUp; });
    writePng("knob.png", 64, 64);
    // Asking for the size makes the window decode the image, which puts it into the resource
    // cache. Loading and measuring here gives the cache test below something to purge.
    cLuaGGUIWindow& window = open("knob = cppProc.loadBitmap('app', 'knob.png', true)\n"
                                  "cppProc.getBitmapSize(knob)\n");
    sShift = true;
    window.idle();
    EXPECT_EQ(floatOf("ShiftKeyDown"), 1.0f);
    EXPECT_EQ(floatOf("UpKeyDown"), 1.0f);
    EXPECT_EQ(floatOf("ControlKeyDown"), 0.0f);
    sShift = false;
    window.idle();
    EXPECT_EQ(floatOf("ShiftKeyDown"), 0.0f);
    // The key function is shared state outside the window, so it is taken out again as soon as the
    // key checks are done.
    Tavik::setKeyStateFunction(nullptr);

    // The cache limit: applied and purged on the next tick; big_debug publishes the usage.
    ASSERT_GT(getMarzelGlobals()->userResourceCache_getUsage(), 0);
    setFloat("big_debug", 1);
    // A limit of 0 leaves no room for any entry, so one tick has to bring the usage to 0.
    // ResourceCacheUsage is published only because big_debug was set first.
    setFloat("ResourceCacheMaxUsage", 0);
    window.idle();
    EXPECT_EQ(getMarzelGlobals()->userResourceCache_getUsage(), 0);
    EXPECT_EQ(floatOf("ResourceCacheUsage"), 0.0f);
    // Moves the limit away from 0 again; the tick that follows is what hands it to the shared
    // cache.
    setFloat("ResourceCacheMaxUsage", 0.2f);
    window.idle();

    // The colour-space switch repaints the whole window.
    const bool wasStandard = gUseStandardRGBColorSpace;
    // Leaves a small rectangle waiting. The whole-window repaint overlaps it, so the two merge and
    // the host is told of a single rectangle, {0, 0, 100, 100}.
    window.wantRepaint(1, 1, 2, 2);
    fHost.fInvalidated.clear();
    setFloat("UseStandardRGBColorSpace", 1);
    window.idle();
    EXPECT_TRUE(gUseStandardRGBColorSpace);
    EXPECT_EQ(fHost.fInvalidated, (std::vector<tRect>{{0, 0, 100, 100}}));
    // A global, not part of this window, so the value found at the start is put back for whatever
    // runs next.
    gUseStandardRGBColorSpace = wasStandard;

    // A failing idle function: alerted, and the rest of the tick (the flush) is skipped.
    run(window, "function idle() doLater(function() cpp:set('LaterRan', 1) end) error('idle broke') end");
    // The script's idle queues a deferred call and then fails. LaterRan staying 0 shows that the
    // tick was left at the error, before the flush that would have run the queued call.
    window.idle();
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("cLuaGGUIWindow idle caught exception: "), std::string::npos);
    EXPECT_NE(fAlerts[0].find("idle broke"), std::string::npos);
    EXPECT_EQ(floatOf("LaterRan"), 0.0f);
}

// Changes of a filter map's objects reach its filter at the next tick, for every map.
TEST_F(EditorRuntime, IdleTickHandsModelChangesToEveryMidiFilterMap) {
    // The text is one header row and one row of empty fields. The doubled backslashes let Lua, not
    // C++, turn them into line breaks.
    cLuaGGUIWindow& window = open("strokes = 'Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\\n,,,\\n'\n"
                                  "cppProc.createMidiFilterMap('Kit', strokes)\n"
                                  "cppProc.createMidiFilterMap('Kit2', strokes)\n");
    const auto& maps = window.getMidiFilterMaps();
    ASSERT_EQ(maps.size(), 2u);
    const int32_t before = maps[0]->getFilter().getSampleRate();
    // If the filter already ran at 96000, the check after the tick would pass without any change
    // having been handed on.
    ASSERT_NE(before, 96000);
    setFloat("SampleRate", 96000.0f);
    EXPECT_EQ(maps[0]->getFilter().getSampleRate(), before);  // queued until someone flushes
    window.idle();
    for (const auto& map : maps) EXPECT_EQ(map->getFilter().getSampleRate(), 96000);
    EXPECT_TRUE(fAlerts.empty());
}

// Idle ticks come sixty times a second for every instance, with or without an editor: a tick
// with nothing to do allocates nothing, whether or not the scripts define idle.
TEST_F(EditorRuntime, IdleTicksWithNothingToDoAllocateNothing) {
    for (const char* script : {"", "ticks = 0 function idle() ticks = ticks + 1 end"}) {
        SCOPED_TRACE(script);
        // Replaces kBoot altogether, so the first round has no idle function at all. The window is
        // made without openWindow, so these ticks run without a host window.
        writeApp("GUIBoot.lua", script);
        cLuaGGUIWindow& window = makeWindow();
        for (int tick = 0; tick < 3; ++tick) window.idle();  // the first ticks may set up
        {
            // The guard has a scope of its own so that it ends before the checks below, which read
            // values and run a script and may allocate.
            const cFailOnAllocation guard;
            for (int tick = 0; tick < 100; ++tick) window.idle();
        }
        // 3 ticks of setup and 100 under the guard. The script's own counter must agree, which
        // proves that its idle really ran while allocations were forbidden.
        EXPECT_EQ(floatOf("IdleTimerTick"), 103.0f);
        if (*script != '\0') {
            EXPECT_EQ(run(window, "return ticks"), (LuaValueList{103}));
        }
    }
    EXPECT_TRUE(fAlerts.empty());
}

//==== MIDI recording ====

class EditorRecording : public EditorRuntime {
protected:
    struct cEvent {
        int32_t delta;
        uint8_t status;
    };
    // Puts the events into the store's scratch pad; the recording takes them up at the next idle
    // tick. Data bytes are fixed at 60 and 100, so the status byte alone tells note-off (0x80),
    // note-on (0x90) and controller (0xB0) apart.
    void push(const std::vector<cEvent>& iEvents) {
        for (const auto& e : iEvents)
            fStore->getMidiScratchPad()->pushEvent(Model::cMidiFileEvent{e.delta, e.status, 60, 100});
    }
    std::vector<int32_t> recordedTimes() {
        std::string bytes;
        // Read into a std::string, whose length does not depend on zero bytes: the object holds
        // raw 8-byte records, not text.
        fStore->getString(fStore->nameToId("RecordedMidiEvents"), bytes);
        std::vector<int32_t> times;
        // A tail shorter than 8 bytes is left out: 20 bytes would give two records.
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            Model::cMidiFileEvent event;
            // Copied instead of cast, since the bytes of a string need not be aligned for an
            // event.
            std::memcpy(&event, bytes.data() + i, 8);
            times.push_back(event.fTime);
        }
        return times;
    }
    cMidiFile recordedFile() {
        // Kept in a local string so that the characters handed to the stream stay alive until
        // load() has finished.
        const std::string text = textOf("RecordedMidiText");
        cMidiFile file;
        cMidiParserReadTextMem stream(text.c_str());
        EXPECT_EQ(file.load(&stream), cMidiFile::kLoadOk);
        return file;
    }
};

TEST_F(EditorRecording, TrimMinusOnePlacesEverythingUpToTheFirstNoteOnAtZero) {
    cLuaGGUIWindow& window = open();
    setFloat("RecordingMidi", 1);
    // This tick notices that recording was switched on; the events are pushed only afterwards.
    window.idle();
    push({{100, 0x80}, {50, 0xB0}, {30, 0x90}, {200, 0x80}});  // the first note-off is dropped
    window.idle();
    // Of the four deltas, the 100 goes with the dropped note-off, and the 50 of the controller and
    // the 30 of the first note-on both become 0. The last note-off keeps its distance of 200 to
    // the note-on.
    EXPECT_EQ(recordedTimes(), (std::vector<int32_t>{0, 0, 200}));
    const cMidiFile file = recordedFile();
    EXPECT_EQ(file.fTicksPerQuarterNote, 1920);
    ASSERT_FALSE(file.fTracks.empty());
    ASSERT_EQ(file.fTracks[0].fEvents.size(), 3u);
    EXPECT_EQ(file.fTracks[0].fEvents[2].fTime, 200);
    EXPECT_EQ(floatOf("RecordedMidiBeatLength"), 4.0f);  // within the first quarter: one bar
}

TEST_F(EditorRecording, StoppedRecordingsPublishOnceWithPaddingOrNothing) {
    cLuaGGUIWindow& window = open();
    // Stopped before any note-on: empty text.
    setFloat("RecordingMidi", 1);
    window.idle();
    // A controller alone does not count as the start of a recording, so stopping after it
    // publishes an empty text instead of a file.
    push({{10, 0xB0}});
    window.idle();
    setFloat("RecordingMidi", 0);
    window.idle();
    EXPECT_EQ(textOf("RecordedMidiText"), "");

    // End padding up to the next quarter note at or after the stop position; a host tempo of
    // 0 counts as 120 beats a minute.
    const struct {
        float tempo;
        // Microseconds per quarter note, as a MIDI file stores its tempo: 60000000 / 120 is 500000
        // and 60000000 / 60 is 1000000. Zero and not-a-number both fall back to 120.
        int32_t tempoMicros;
    } kCases[] = {{120, 500000}, {0, 500000}, {std::numeric_limits<float>::quiet_NaN(), 500000}, {60, 1000000}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tempo);
        setFloat("HostTempo", c.tempo);
        setFloat("RecordedMidiTrimEnd", 0);
        setFloat("RecordedMidiTrimBegSecs", 0);
        // TimeStamp counts samples. The recording starts at 1000 and is stopped 44100 * 0.65 =
        // 28665 samples later, so the length follows from the difference and not from the stamp
        // itself.
        setFloat("TimeStamp", 1000);
        setFloat("RecordingMidi", 1);
        window.idle();
        push({{0, 0x90}, {960, 0x80}});
        window.idle();
        // 0.65 s later: 1.3 quarter notes at 120, 0.65 at 60.
        setFloat("TimeStamp", 1000 + 44100 * 0.65f);
        // Lets the recording see the new time before it is switched off.
        window.idle();
        setFloat("RecordingMidi", 0);
        window.idle();
        const cMidiFile file = recordedFile();
        EXPECT_EQ(file.fTempo, c.tempoMicros);
        ASSERT_FALSE(file.fTracks.empty());
        // A quarter note is 1920 ticks and the last event lies at 960. At 120 the stop at 1.3
        // quarters rounds up to 2, or 3840 ticks, which leaves 2880 of padding; at 60 the stop at
        // 0.65 rounds up to 1, or 1920, which leaves 960.
        EXPECT_EQ(file.fTracks[0].fEndPadding, c.tempoMicros == 500000 ? 3840u - 960u : 1920u - 960u);
        EXPECT_TRUE(std::isfinite(floatOf("RecordedMidiPosition")));
    }
    EXPECT_TRUE(fAlerts.empty());
}

//==== dirty rectangles ====

TEST_F(EditorRuntime, RepaintRequestsAreClippedAndMergedWhereTheyOverlap) {
    cLuaGGUIWindow& window = open();
    // Two rectangles merge into their bounding box only if they share pixels: 0 to 10 and 10 to 20
    // stay apart. In "bridge" the third request spans x from 3 to 23 and overlaps both others, so
    // the three end as one, 25 wide and 5 high.
    const struct {
        const char* title;
        std::vector<tRect> requests;
        std::vector<tRect> queued;
    } kCases[] = {
        {"overlap", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
        {"touching edges", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
        {"clipped", {{-20, -20, 30, 30}}, {{0, 0, 10, 10}}},
        {"outside", {{100, 0, 10, 10}, {0, -10, 10, 10}}, {}},
        {"bridge", {{0, 0, 5, 5}, {20, 0, 5, 5}, {3, 0, 20, 2}}, {{0, 0, 25, 5}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        for (const auto& r : c.requests) window.wantRepaint(r[0], r[1], r[2], r[3]);
        EXPECT_EQ(asArrays(window.getDirtyRects()), c.queued);
        window.flushQueuedDraw(false);
        EXPECT_EQ(fHost.fInvalidated, c.queued);
        EXPECT_TRUE(window.getDirtyRects().empty());
        // Without this frame the rectangles would still count as not drawn and would be announced
        // again in the next case.
        frame(window, 0, 0, 100, 100);
        fHost.fInvalidated.clear();
    }
}

TEST_F(EditorRuntime, MoreRectanglesThanPassesBecomeOneAndAClosedWindowIgnoresRequests) {
    cLuaGGUIWindow& window = open();
    for (int count : {20, 21}) {
        SCOPED_TRACE(count);
        fHost.fInvalidated.clear();
        // Squares 2 wide at a distance of 4 never overlap, so each request stays a rectangle of
        // its own.
        for (int i = 0; i < count; ++i) window.wantRepaint(i * 4, 0, 2, 2);
        window.flushQueuedDraw(false);
        if (count == 20) {
            EXPECT_EQ(fHost.fInvalidated.size(), 20u);
        } else {
            // Number 21 goes over the limit, and the bounding box takes their place: the last one
            // starts at 80 and ends at 82.
            EXPECT_EQ(fHost.fInvalidated, (std::vector<tRect>{{0, 0, 82, 2}}));
        }
        frame(window, 0, 0, 100, 100);
    }
    // Not drawn yet: announced again at the next flush.
    window.wantRepaint(0, 0, 1, 1);
    window.flushQueuedDraw(false);
    window.wantRepaint(50, 50, 1, 1);
    fHost.fInvalidated.clear();
    window.flushQueuedDraw(false);
    EXPECT_EQ(fHost.fInvalidated, (std::vector<tRect>{{0, 0, 1, 1}, {50, 50, 1, 1}}));

    window.closeWindow();
    fHost.fInvalidated.clear();
    window.wantRepaint(0, 0, 10, 10);
    EXPECT_TRUE(window.getDirtyRects().empty());
    window.flushQueuedDraw(false);
    window.mouseMove(1, 1);
    EXPECT_TRUE(fHost.fInvalidated.empty());
    // The script procedure: nothing without a host window, the whole window with no arguments.
    call(window, {"wantRepaint"});
    EXPECT_TRUE(window.getDirtyRects().empty());
    window.openWindow(nullptr, &fHost);
    window.sizeChangeRealized(100, 100);
    frame(window, 0, 0, 100, 100);
    // Sends off what the new image queued, so that the list is empty before the script's requests
    // are checked.
    window.flushQueuedDraw(false);
    call(window, {"wantRepaint", 1, 2, 3, 4});
    call(window, {"wantRepaint", 1, 2});
    // The call with only two of the four numbers adds nothing.
    EXPECT_EQ(asArrays(window.getDirtyRects()), (std::vector<tRect>{{1, 2, 3, 4}}));
    call(window, {"wantRepaint"});
    EXPECT_EQ(asArrays(window.getDirtyRects()), (std::vector<tRect>{{0, 0, 100, 100}}));
    EXPECT_TRUE(fAlerts.empty());
}

//==== frame drawing ====

TEST_F(EditorRuntime, PassesFollowTheInvalidatedRectangles) {
    cLuaGGUIWindow& window = open();
    // A request inside the bounding box of the invalidated rectangles, here 0 to 60, draws the
    // invalidated ones, including those not asked for. One that reaches beyond it, as 55 + 10 = 65
    // does, draws the whole window. Clips are given as left, top, right, bottom, but returned
    // rectangles with width and height.
    const struct {
        const char* title;
        std::vector<tRect> invalidated;
        tRect request;
        bool onePass;
        std::vector<tRect> clips;     // per script pass: clipX1, clipY1, clipX2, clipY2
        std::vector<tRect> returned;  // pixel rectangles
    } kCases[] = {
        {"whole window", {{0, 0, 10, 10}, {50, 50, 10, 10}}, {0, 0, 100, 100}, false, {{0, 0, 100, 100}}, {{0, 0, 100, 100}}},
        {"inside the box", {{0, 0, 10, 10}, {50, 50, 10, 10}}, {0, 0, 10, 10}, false,
         {{0, 0, 10, 10}, {50, 50, 60, 60}}, {{0, 0, 10, 10}, {50, 50, 10, 10}}},
        {"partly outside", {{0, 0, 10, 10}, {50, 50, 10, 10}}, {55, 55, 10, 10}, false, {{0, 0, 100, 100}}, {{0, 0, 100, 100}}},
        {"nothing invalidated", {}, {5, 5, 5, 5}, false, {{0, 0, 100, 100}}, {{0, 0, 100, 100}}},
        {"one pass", {{0, 0, 10, 10}, {50, 50, 10, 10}}, {0, 0, 10, 10}, true, {{0, 0, 60, 60}}, {{0, 0, 60, 60}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        setFloat("ForceDoOneLuaPass", c.onePass ? 1.0f : 0.0f);
        for (const auto& r : c.invalidated) window.wantRepaint(r[0], r[1], r[2], r[3]);
        window.flushQueuedDraw(false);
        // Forgets the clips of earlier frames, and the new colour marks what this frame renders.
        run(window, "clips = {} colour = 0x112233");
        const auto rects = frame(window, c.request[0], c.request[1], c.request[2], c.request[3]);
        EXPECT_EQ(pixelRects(rects), c.returned);
        const LuaValueList clips = run(window, "local out = {} for i, c in ipairs(clips) do out[i] = "
                                               "c[1] .. ' ' .. c[2] .. ' ' .. c[3] .. ' ' .. c[4] end "
                                               "return table.concat(out, ',')");
        std::string expected;
        for (const auto& clip : c.clips)
            expected += (expected.empty() ? "" : ",") + std::to_string(clip[0]) + " " + std::to_string(clip[1]) + " " +
                        std::to_string(clip[2]) + " " + std::to_string(clip[3]);
        EXPECT_EQ(clips.at(0).asString(), expected);
        EXPECT_TRUE(window.getInvalidatedRects().empty());
        EXPECT_EQ(pixel(window, 5, 5), 0x112233u);
        // One pass renders only into the invalidated rectangles, not their whole bounding box.
        if (c.onePass) {
            // (30, 30) lies within the clip 0 to 60 that the script saw but in neither invalidated
            // rectangle, so it must still have the older colour.
            EXPECT_NE(pixel(window, 30, 30), 0x112233u);
        }
        run(window, "colour = 0x445566");
        // Paints the whole window in another colour, so that 0x112233 in the next case can only
        // come from that case.
        frame(window, 0, 0, 100, 100);
    }
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(EditorRuntime, DoubleResolutionRectanglesAndOpaquePixels) {
    cLuaGGUIWindow& window = open("", 100, 80);
    setFloat("MarzelRetinaOverride", 1);
    // This frame makes the image again at double resolution, which queues a repaint; the flush and
    // second frame clear that away as open() does.
    frame(window, 0, 0, 100, 80);
    window.flushQueuedDraw(false);
    frame(window, 0, 0, 100, 80);
    run(window, "colour = 0x000001");  // drawn with its alpha byte 0
    window.wantRepaint(10, 20, 30, 40);
    window.flushQueuedDraw(false);
    const auto rects = frame(window, 10, 20, 30, 40);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(pixelRects(rects), (std::vector<tRect>{{20, 40, 60, 80}}));
    // 100 logical units are 200 pixels of 4 bytes, so a row takes 800 bytes: the stride is that of
    // the whole image, not of the 60 pixels returned.
    EXPECT_EQ(rects[0].fRowBytes, 8 * 100);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(window.getWindowImage()._access_bits());
    // fPixels points into the window image itself: the first pixel is in row 40 of 200 pixels,
    // column 20, so 8020 pixels or 32080 bytes from the start.
    EXPECT_EQ(rects[0].fPixels, base + (40 * 200 + 20) * 4);
    for (int y = 0; y < rects[0].fHeight; ++y)
        for (int x = 0; x < rects[0].fWidth; ++x) {
            const uint8_t* p = rects[0].fPixels + y * rects[0].fRowBytes + x * 4;
            ASSERT_EQ(p[3], 255) << x << " " << y;
            ASSERT_EQ(p[0], 1) << x << " " << y;  // B, G, R, A in memory
        }
}

TEST_F(EditorRuntime, DisplayListCountsFromScriptsAreLimited) {
    cLuaGGUIWindow& window = open("function draw() GUIPrimitives = list GUIPrimitivesN = count end\n"
                                  "list = {1002, 0, 0, 5000, 5000, 0x00FF00, 1, 0, 0}\n");
    // Each count is pasted into the script as a Lua expression. The list holds one entry of 9
    // values: 8 cuts it short and draws nothing, while counts far beyond the table still draw what
    // is there. A string is not accepted as a number, even '9'.
    const struct {
        const char* count;
        bool drawn;
        const char* alert;
    } kCases[] = {
        {"9", true, nullptr},    {"-5", false, nullptr},         {"0/0", false, nullptr},
        {"1e9", true, nullptr},  {"2^40", true, nullptr},        {"8", false, nullptr},
        {"'9'", false, "draw() missing GUIPrimitivesN!"},        {"nil", false, "draw() missing GUIPrimitivesN!"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.count);
        fAlerts.clear();
        run(window, std::string("count = ") + c.count);
        // Blackens the pixel that is tested, since an earlier case may have left it green.
        window.getWindowImage()._access_bits()[0] = 0xFF000000u;
        const auto rects = frame(window, 0, 0, 100, 100);
        EXPECT_EQ(pixel(window, 0, 0), c.drawn ? 0x00FF00u : 0u);
        if (c.alert) {
            ASSERT_EQ(fAlerts.size(), 1u);
            EXPECT_NE(fAlerts[0].find(std::string("cLuaGGUIWindow draw caught exception: ") + c.alert),
                      std::string::npos)
                << fAlerts[0];
            EXPECT_TRUE(rects.empty());
            EXPECT_FALSE(window.getInvalidatedRects().empty());  // kept for the next frame
        } else {
            EXPECT_TRUE(fAlerts.empty());
            EXPECT_EQ(rects.size(), 1u);
        }
    }
    run(window, "count = 9 list = 5");
    fAlerts.clear();
    frame(window, 0, 0, 100, 100);
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_NE(fAlerts[0].find("draw() missing GUIPrimitives!"), std::string::npos);

    // Without a function draw the list the globals hold is still drawn.
    run(window, "draw = nil GUIPrimitives = {1002, 0, 0, 5000, 5000, 0x0000FF, 1, 0, 0} GUIPrimitivesN = 9");
    frame(window, 0, 0, 100, 100);
    EXPECT_EQ(pixel(window, 0, 0), 0x0000FFu);
    // The failures so far came from missing or unusable globals, and those do not turn script
    // drawing off; an error raised inside draw, as below, does.
    EXPECT_TRUE(window.isScriptDrawingEnabled());

    // An error in the script function draw: alerted once; later frames still return rectangles.
    fAlerts.clear();
    run(window, "function draw() error('draw broke') end");
    EXPECT_EQ(frame(window, 0, 0, 100, 100).size(), 1u);
    // The script function is no longer called here, so the alert count stays at one although draw
    // would fail again.
    EXPECT_EQ(frame(window, 0, 0, 100, 100).size(), 1u);
    ASSERT_EQ(fAlerts.size(), 1u);
    EXPECT_EQ(fAlerts[0].rfind("cLuaGGUIWindow lua draw exception: ", 0), 0u) << fAlerts[0];
    EXPECT_FALSE(window.isScriptDrawingEnabled());
}

TEST_F(EditorRuntime, DrawPerformanceModesSkipWork) {
    cLuaGGUIWindow& window = open();
    const struct {
        float mode;
        bool scriptRuns, rendered;
        size_t rects;
    } kCases[] = {{1, true, true, 0}, {2, false, false, 1}, {3, false, false, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        setFloat("MarzelDrawPerf", 0);
        run(window, "colour = 0x010203");
        // Drawn in mode 0, so that the window has a known colour before the mode under test is
        // set. A pixel still 0x010203 afterwards was not rendered.
        frame(window, 0, 0, 100, 100);
        setFloat("MarzelDrawPerf", c.mode);
        run(window, "colour = 0x040506");
        const float passes = floatOf("Passes");
        window.wantRepaint(10, 10, 5, 5);
        window.flushQueuedDraw(false);
        const auto rects = frame(window, 10, 10, 5, 5);
        EXPECT_EQ(rects.size(), c.rects);
        EXPECT_EQ(floatOf("Passes") > passes, c.scriptRuns);
        EXPECT_EQ(pixel(window, 12, 12), c.rendered ? 0x040506u : 0x010203u);
        // The skipped modes use up the invalidated rectangles too, so they do not pile up for
        // later frames.
        EXPECT_TRUE(window.getInvalidatedRects().empty());
    }
}

TEST_F(EditorRuntime, BackgroundOfTheProductSizeLeavesBandsAndOtherSizesStretch) {
    writePng("back.png", 40, 30);
    for (int plugWidth : {40, 20}) {
        SCOPED_TRACE(plugWidth);
        // Drops the window of the previous round before open() writes a new boot script and makes
        // another one.
        fWindows.clear();
        cLuaGGUIWindow& window =
            open("cpp:set('MainBackground', 'back.png') cpp:create('PlugWidth', " + std::to_string(plugWidth) +
                     ") cpp:create('PlugHeight', 30) function draw() GUIPrimitivesN = 0 GUIPrimitives = {} end",
                 60, 50);
        // The image is 40 x 30, like PlugWidth and PlugHeight, so it keeps its size in the 60 x 50
        // window. The columns from 40 and the rows from 30 are filled with 0x222222, and (39, 29)
        // is the last pixel of the image.
        if (plugWidth == 40) {
            EXPECT_EQ(pixel(window, 50, 10), 0x222222u);
            EXPECT_EQ(pixel(window, 10, 40), 0x222222u);
            EXPECT_EQ(pixel(window, 39, 29), 0x271D00u);  // the image's own pixel
        } else {
            // With a PlugWidth of 20 the sizes no longer match, and the image is stretched over
            // the whole window, leaving no bands.
            EXPECT_NE(pixel(window, 59, 49) & 0xFF0000u, 0u);  // the ramp reaches the corner
            EXPECT_NE(pixel(window, 50, 10), 0x222222u);
        }
    }
    EXPECT_TRUE(fAlerts.empty());
}

} // namespace
