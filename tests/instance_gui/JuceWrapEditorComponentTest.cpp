// The editor window between the framework and a test editor: geometry and zoom, repaint
// areas, mouse buttons, wheel, keys, drops, pixel copy and the drawn image.
#include "EditorTestSupport.h"
#include "JuceWrapEditorComponent.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace EditorTest;

namespace {

// Each test sets up fPlug first and then calls open(), because the window reads size and zoom from
// the plug-in while it is built. fPlug.fGUI can be used only after that.
class EditorWindow : public ::testing::Test {
protected:
    // The macro returns from SetUp with a skip, so the test body does not run; TearDown still
    // does, with fEditor empty.
    void SetUp() override { EDITOR_TEST_NEEDS_DISPLAY(); }
    // Deletes the window while the log, plug-in and processor are still alive; the test editor's
    // destructor writes a last line to the log.
    void TearDown() override { fEditor.reset(); }

    // The new window is built before the assignment deletes one that is still open, so tests that
    // loop over cases reset fEditor first. If the constructor throws, fEditor stays as it was.
    JuceWrapEditorComponent& open() {
        fEditor = std::make_unique<JuceWrapEditorComponent>(fProcessor, fPlug);
        return *fEditor;
    }
    // Paints the whole window as the framework would and returns what it shows.
    juce::Image snapshot() { return fEditor->createComponentSnapshot(fEditor->getLocalBounds(), true, 1.0f); }

    // Declared first because the plug-in and its editors hold references to it and write to it
    // until they are destroyed.
    cCallLog fLog;
    cTestPlug fPlug{fLog};
    cTestProcessor fProcessor;  // before the editor, which it must outlive
    std::unique_ptr<JuceWrapEditorComponent> fEditor;
};

const juce::ModifierKeys kLeft(juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys kRight(juce::ModifierKeys::rightButtonModifier);
const juce::ModifierKeys kMiddle(juce::ModifierKeys::middleButtonModifier);
// Both button bits at once, as the framework reports a press while another button is already held.
const juce::ModifierKeys kLeftAndRight(juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::rightButtonModifier);

using tLines = std::vector<std::string>;

} // namespace

TEST_F(EditorWindow, WindowSizeAndMouseMappingFollowTheInstancesSizeAndZoom) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The window is the logical size times the zoom in whole pixels, and the zoom used is then
    // worked out from that. 301 x 1.33 = 400.33 gives 400 pixels, so the zoom becomes 400 / 301
    // and the right edge at 400 maps back to exactly 301. In the last row 8192 x 2 would pass the
    // 8192 limit, so the zoom falls to 1.
    const struct {
        int width, height;
        float zoom;
        int pixelWidth, pixelHeight, logicalWidth, logicalHeight;
        float zoomUsed, mouseX, mouseY;
        const char* moveLine;
    } kCases[] = {
        {300, 200, 1.5f, 450, 300, 300, 200, 1.5f, 300, 150, "move 200 100"},
        {301, 200, 1.33f, 400, 266, 301, 200, 400.0f / 301.0f, 400, 0, "move 301 0"},
        {300, 200, 1.0f, 300, 200, 300, 200, 1.0f, 17, 9, "move 17 9"},
        // Zoom and sizes from scripts are kept in bounds: zoom [0.25, 4] (NaN: 1), sizes 1 ... 8192.
        {300, 200, nan, 300, 200, 300, 200, 1.0f, 30, 20, "move 30 20"},
        {300, 200, 10.0f, 1200, 800, 300, 200, 4.0f, 400, 400, "move 100 100"},
        {300, 200, 0.0f, 75, 50, 300, 200, 0.25f, 10, 10, "move 40 40"},
        {300, 200, -inf, 75, 50, 300, 200, 0.25f, 10, 10, "move 40 40"},
        {0, -5, 1.0f, 1, 1, 1, 1, 1.0f, 0.5f, 0.5f, "move 0.5 0.5"},
        {100000, 50, 1.0f, 8192, 50, 8192, 50, 1.0f, 3, 3, "move 3 3"},
        {8192, 10, 2.0f, 8192, 10, 8192, 10, 1.0f, 6, 4, "move 6 4"},  // the zoom shrinks to fit
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.zoom);
        // Drops the "deleted" line that the previous case's reset left in the log.
        fLog.take();
        fPlug.fWidth = c.width;
        fPlug.fHeight = c.height;
        fPlug.fZoom = c.zoom;
        auto& editor = open();
        EXPECT_EQ(editor.getWidth(), c.pixelWidth);
        EXPECT_EQ(editor.getHeight(), c.pixelHeight);
        EXPECT_FLOAT_EQ(editor.getZoom(), c.zoomUsed);
        editor.mouseMove(mouseEventAt(editor, c.mouseX, c.mouseY, {}));
        const std::string sizeLine = "size " + std::to_string(c.logicalWidth) + " " + std::to_string(c.logicalHeight);
        // The size line is written while the window is being built and reports the logical size
        // after limiting, so it comes before the move.
        EXPECT_EQ(fLog.take(), (tLines{sizeLine, c.moveLine}));
        fEditor.reset();
    }
}

TEST_F(EditorWindow, ASizeOrZoomChangeReachesTheWindowAtTheNextMouseMove) {
    auto& editor = open();
    // Drops the size line from opening, so that only the effects of the changes below are
    // compared.
    fLog.take();
    fPlug.fZoom = 2.0f;
    editor.mouseMove(mouseEventAt(editor, 10, 10, {}));
    EXPECT_EQ(editor.getWidth(), 600);
    EXPECT_EQ(editor.getHeight(), 400);
    // There is no size line here: the window grew to 600 x 400, but the logical size is still 300
    // x 200.
    EXPECT_EQ(fLog.take(), (tLines{"move 10 10"}));  // mapped at the zoom in force when it came
    fPlug.fWidth = 100;
    editor.mouseMove(mouseEventAt(editor, 10, 10, {}));  // same position: no move is sent
    EXPECT_EQ(editor.getWidth(), 200);
    // The window point is still 10, 10, but at zoom 2 it maps to 5, 5, so the editor gets a move;
    // the new logical width is reported after it.
    EXPECT_EQ(fLog.take(), (tLines{"move 5 5", "size 100 200"}));
}

TEST_F(EditorWindow, InvalidateRepaintsTheScaledAreaGrownByOnePixel) {
    // At zoom 2, x = 10 scales to 20 and starts one pixel earlier at 19, and 5 pixels become 10 +
    // 2 = 12. At zoom 1 nothing is added. At the left and top edges the start is held at 0 while
    // the size stays 12. Near the right edge 220 x 2 - 1 = 439, and the 450 pixel window leaves
    // 11. At zoom 1.5, logical pixel 1 covers 1.5 to 3, and the area 0 to 4 leaves at least one
    // pixel on both sides.
    const struct {
        float zoom;
        int x, y, w, h;
        juce::Rectangle<int> area;
    } kCases[] = {
        {2.0f, 10, 10, 5, 5, {19, 19, 12, 12}},
        {1.0f, 10, 10, 5, 5, {10, 10, 5, 5}},
        {2.0f, 0, 0, 5, 5, {0, 0, 12, 12}},
        {2.0f, 220, 145, 5, 5, {439, 289, 11, 11}},  // cut at the right and bottom edges
        {1.5f, 1, 1, 1, 1, {0, 0, 4, 4}},
    };
    fPlug.fWidth = 225;
    fPlug.fHeight = 150;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " at " << c.zoom);
        fPlug.fZoom = c.zoom;
        auto& editor = open();
        EXPECT_EQ(editor.getInvalidArea(c.x, c.y, c.w, c.h), c.area);
        fEditor.reset();
    }
}

TEST_F(EditorWindow, EveryReleaseFollowsAPressOfTheSameButton) {
    // One direct call of the window's press or release handler, with the button bits passed along.
    struct cStep {
        bool down;
        juce::ModifierKeys modifiers;
    };
    // A press of a button already down is preceded by its release, and a release without a press
    // by the missing press. With left and right both set, the first press takes left, the second
    // takes right because left is down, and the third finds both down and so releases and presses
    // left again. Without a button bit nothing is sent. The last number in each line is the
    // button: 0 left, 1 right, 2 middle.
    const struct {
        const char* name;
        std::vector<cStep> steps;
        tLines calls;
    } kCases[] = {
        {"press and release", {{true, kLeft}, {false, kLeft}}, {"down 5 6 0", "up 5 6 0"}},
        {"press while down", {{true, kLeft}, {true, kLeft}}, {"down 5 6 0", "up 5 6 0", "down 5 6 0"}},
        {"release without a press", {{false, kRight}}, {"down 5 6 1", "up 5 6 1"}},
        {"two buttons", {{true, kLeftAndRight}, {true, kLeftAndRight}, {true, kLeftAndRight}},
         {"down 5 6 0", "down 5 6 1", "up 5 6 0", "down 5 6 0"}},
        {"middle", {{true, kMiddle}, {false, kMiddle}}, {"down 5 6 2", "up 5 6 2"}},
        {"no button", {{true, {}}, {false, {}}}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto& editor = open();
        // Drops the size line from opening and, after the first case, the "deleted" line of the
        // window before.
        fLog.take();
        for (const auto& step : c.steps) {
            if (step.down) editor.mouseDownI(step.modifiers, 5, 6);
            else editor.mouseUpI(step.modifiers, 5, 6);
        }
        EXPECT_EQ(fLog.take(), c.calls);
        // A new window for each case, because some cases end with buttons still held and that
        // state would change the next result.
        fEditor.reset();
    }
}

TEST_F(EditorWindow, FrameworkMouseEventsArriveInLogicalPixels) {
    fPlug.fZoom = 1.5f;
    auto& editor = open();
    fLog.take();
    editor.mouseDown(mouseEventAt(editor, 300, 150, kLeft));
    editor.mouseDrag(mouseEventAt(editor, 303, 153, kLeft));
    editor.mouseUp(mouseEventAt(editor, 303, 153, kLeft));
    // Positions are divided by the zoom: 300 / 1.5 = 200 and 303 / 1.5 = 202. The press first
    // sends a move to its position, and the drag arrives as a plain move. The release is at the
    // position already sent, so no further move precedes it.
    EXPECT_EQ(fLog.take(), (tLines{"move 200 100", "down 200 100 0", "move 202 102", "up 202 102 0"}));
}

TEST_F(EditorWindow, WheelDeltasAreScaledAndSignedByTheWheelsDirection) {
    fPlug.fZoom = 2.0f;
    auto& editor = open();
    fLog.take();
    // The braces zero every field, so the first event has no horizontal delta and is not reversed.
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = 0.1f;
    editor.mouseWheelMove(mouseEventAt(editor, 30, 40, {}), wheel);
    wheel.isReversed = true;
    wheel.deltaX = -0.5f;
    editor.mouseWheelMove(mouseEventAt(editor, 30, 40, {}), wheel);
    // The position stays in window pixels; the deltas become editor wheel units.
    EXPECT_EQ(fLog.take(), (tLines{"move 15 20", "wheel 30 40 -0 -0.284444", "wheel 30 40 -1.42222 0.284444 reversed"}));
}

TEST_F(EditorWindow, KeysReachTheEditorAsNamesOrDecimalCharacterCodes) {
    // Return, Escape and the arrows are sent by name, other keys as the decimal code of their text
    // character: 0x20AC is 8364. F1 is built without a text character and has no name here, so it
    // gives 0.
    const struct {
        juce::KeyPress key;
        const char* text;
    } kCases[] = {
        {juce::KeyPress('a', {}, 'a'), "key 97"},
        {juce::KeyPress('A', juce::ModifierKeys::shiftModifier, 'A'), "key 65"},
        {juce::KeyPress(juce::KeyPress::returnKey), "key KeyPress_Return"},
        {juce::KeyPress(juce::KeyPress::escapeKey), "key KeyPress_Escape"},
        {juce::KeyPress(juce::KeyPress::upKey), "key KeyPress_Up"},
        {juce::KeyPress(juce::KeyPress::downKey), "key KeyPress_Down"},
        {juce::KeyPress(juce::KeyPress::leftKey), "key KeyPress_Left"},
        {juce::KeyPress(juce::KeyPress::rightKey), "key KeyPress_Right"},
        {juce::KeyPress(juce::KeyPress::F1Key), "key 0"},
        {juce::KeyPress(0x20AC, {}, 0x20AC), "key 8364"},
    };
    auto& editor = open();
    fLog.take();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // The test editor accepts every key, so true shows that its answer is passed back to the
        // framework.
        EXPECT_TRUE(editor.keyPressed(c.key));
        EXPECT_EQ(fLog.take(), (tLines{c.text}));
    }
}

TEST_F(EditorWindow, DroppedFilesArriveInWindowPixelsAndInOrder) {
    fPlug.fZoom = 2.0f;
    auto& editor = open();
    fLog.take();
    EXPECT_TRUE(editor.isInterestedInFileDrag({"/tmp/x"}));
    // The names are deliberately out of alphabetical order, so sorting would show. The accented
    // letter is two UTF-8 bytes that must survive the conversion to wide text and back, and the
    // space must not split the name.
    editor.filesDropped({"/tmp/b.wav", juce::String::fromUTF8("/tmp/a \xc3\xa9.wav")}, 30, 40);
    // At zoom 2 a scaled position would read 15 20; drops are passed on undivided.
    EXPECT_EQ(fLog.take(), (tLines{"drop 30 40 /tmp/b.wav /tmp/a \xc3\xa9.wav"}));
}

TEST_F(EditorWindow, AnExternalDragFirstReleasesTheButtonTheEditorHoldsDown) {
    auto& editor = open();
    editor.mouseMove(mouseEventAt(editor, 7, 8, {}));
    editor.mouseDownI(kRight, 7, 8);
    fLog.take();
    // Not on the desktop: the framework cannot start the drag, but the release comes first.
    EXPECT_FALSE(editor.performExternalDragDropOfFiles({L"/tmp/x.wav"}, false));
    // The drag call is given no position, so the release uses the one the window already knows.
    EXPECT_EQ(fLog.take(), (tLines{"up 7 8 1"}));
    editor.mouseDownI(kRight, 7, 8);  // the mark went with the release: a plain press
    // Had the button still counted as held, this press would have logged "up 7 8 1" first.
    EXPECT_EQ(fLog.take(), (tLines{"down 7 8 1"}));
}

TEST_F(EditorWindow, AFailingEditorCreationIsRaisedFromTheConstructor) {
    fPlug.fFailCreate = true;
    try {
        // The exception leaves the window's constructor before fEditor is assigned, so TearDown
        // finds it empty.
        open();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "editor scripts failed");
    }
}

//==== drawing ====

namespace {

// Compares the window's pixels with the pattern scaled by iZoom. Where the image is scaled,
// pixels next to a cell's edge are smoothed and left out.
::testing::AssertionResult showsPattern(const juce::Image& iImage, float iZoom, bool iExact) {
    int compared = 0;
    for (int y = 0; y < iImage.getHeight(); ++y) {
        for (int x = 0; x < iImage.getWidth(); ++x) {
            const int lx = static_cast<int>(std::floor(static_cast<float>(x) / iZoom));
            const int ly = static_cast<int>(std::floor(static_cast<float>(y) / iZoom));
            if (!iExact) {
                // Position of the pixel's centre within its scaled cell. At zoom 1 a cell is 8
                // wide, and the margin of 2 keeps the centres 2.5 to 5.5, which is 4 pixels out of
                // 8.
                const float cellX = std::fmod(static_cast<float>(x) + 0.5f, kCell * iZoom);
                const float cellY = std::fmod(static_cast<float>(y) + 0.5f, kCell * iZoom);
                const float margin = 2.0f;
                if (cellX < margin || cellX > kCell * iZoom - margin || cellY < margin || cellY > kCell * iZoom - margin)
                    continue;
            }
            const uint32_t shown = iImage.getPixelAt(x, y).getARGB();
            const uint32_t expected = patternColour(lx, ly);
            // Takes blue, green, red and alpha in turn; the values are made signed so that the
            // difference can be negative.
            for (int shift = 0; shift < 32; shift += 8) {
                const int a = static_cast<int>((shown >> shift) & 0xFFu);
                const int b = static_cast<int>((expected >> shift) & 0xFFu);
                if (std::abs(a - b) > (iExact ? 0 : 2))
                    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << shown
                                                         << ", expected " << expected;
            }
            ++compared;
        }
    }
    // Keeps a run that skipped nearly everything from passing. The tightest case is 64 x 40 at
    // zoom 1: 32 columns x 20 rows = 640 pixels compared, exactly a quarter of 2560, so a margin
    // of 3 would fail it.
    if (compared < iImage.getWidth() * iImage.getHeight() / 4)
        return ::testing::AssertionFailure() << "only " << compared << " pixels compared";
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(EditorWindow, SnapshotsShowTheEditorsPixelsAtEachZoomAndResolution) {
    // The editor image has the logical size times its own resolution, whatever the zoom; the zoom
    // only sets how it is stretched onto the window. The two are pixel for pixel where zoom and
    // image scale are equal, as in the first and third rows.
    const struct {
        float zoom;
        bool doubleResolution;
        bool exact;  // drawn pixel for pixel
        int imageScale;
    } kCases[] = {
        {1.0f, false, true, 1},
        {2.0f, false, false, 1},
        {2.0f, true, true, 2},   // double resolution at zoom 2: pixel for pixel
        {1.0f, true, false, 2},  // double resolution at zoom 1: drawn at half scale
        {1.5f, false, false, 1},
    };
    fPlug.fWidth = 64;
    fPlug.fHeight = 40;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << (c.doubleResolution ? " double" : ""));
        fPlug.fZoom = c.zoom;
        auto& editor = open();
        // Must be set after open() has made the editor and before the first paint, because the
        // window learns the resolution from the draw call.
        fPlug.fGUI->fDoubleResolution = c.doubleResolution;
        const juce::Image shown = snapshot();
        EXPECT_EQ(editor.getResolutionFactor(), c.doubleResolution ? 2 : 1);
        EXPECT_EQ(editor.getEditorImage().getWidth(), 64 * c.imageScale);
        EXPECT_EQ(editor.getEditorImage().getHeight(), 40 * c.imageScale);
        EXPECT_EQ(shown.getWidth(), static_cast<int>(64 * c.zoom));
        EXPECT_TRUE(showsPattern(shown, c.zoom, c.exact));
        fEditor.reset();
    }
}

TEST_F(EditorWindow, PaintAsksForTheLogicalAreaCoveringTheClip) {
    fPlug.fWidth = 225;
    fPlug.fHeight = 150;
    fPlug.fZoom = 2.0f;
    auto& editor = open();
    // Only the painting matters here, so the returned image is dropped. The clip is the area 19,
    // 19, 12, 12 from the invalidate test.
    editor.createComponentSnapshot(editor.getInvalidArea(10, 10, 5, 5), true, 1.0f);
    const auto& area = fPlug.fGUI->fLastDrawArea;
    // Window pixels 19 to 31 at zoom 2 are logical 9.5 to 15.5. Rounding outwards gives 9 to 16,
    // so 7 pixels; rounding inwards would leave the border pixels stale.
    EXPECT_EQ(area.fX, 9);
    EXPECT_EQ(area.fY, 9);
    EXPECT_EQ(area.fWidth, 7);
    EXPECT_EQ(area.fHeight, 7);
}

TEST_F(EditorWindow, RectanglesPastTheImageCopyOnlyTheirInsidePixels) {
    fPlug.fWidth = 64;
    fPlug.fHeight = 48;
    auto& editor = open();
    snapshot();  // the whole pattern first
    // The shift of 100 moves the pattern by 12 or 13 cells, which changes the red channel
    // everywhere, so a copied pixel cannot pass for an untouched one. In the first row the
    // rectangle covers columns -3 to 6: its first three columns are dropped and columns 0 to 6 are
    // copied. In the sixth row 4 pixels need 16 bytes but only 12 are given, so nothing is copied.
    const struct {
        cRectSpec rect;
        bool copied;
    } kCases[] = {
        {{-3, 5, 10, 4, 0, false, 100}, true},   // past the left edge
        {{5, -3, 4, 10, 0, false, 100}, true},   // past the top edge
        {{60, 20, 10, 3, 0, false, 100}, true},  // past the right edge
        {{20, 46, 3, 10, 0, false, 100}, true},  // past the bottom edge
        {{-5, -5, 80, 60, 0, false, 100}, true}, // past every edge
        {{40, 30, 4, 4, 4, false, 100}, false},  // row bytes below 4 x width
        {{40, 30, 4, 4, 0, true, 100}, false},   // no pixels
        {{70, 10, 4, 4, 0, false, 100}, false},  // wholly outside
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rect.fX << "," << c.rect.fY << " " << c.rect.fWidth << "x"
                                        << c.rect.fHeight);
        MarzelTest::cTraceCapture traces;
        fPlug.fGUI->fRectSpecs = {{0, 0, 64, 48}};
        // The image keeps its pixels between paints, so the marks of the previous case must be
        // overwritten before the next one.
        snapshot();  // back to the plain pattern
        fPlug.fGUI->fRectSpecs = {c.rect};
        snapshot();
        // Expected in every case, also where the inside part is still copied.
        EXPECT_TRUE(traces.saw("Assertion failed: JuceWrapEditorComponent"));
        const juce::Image& image = editor.getEditorImage();
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                const bool inRect = x >= c.rect.fX && x < c.rect.fX + c.rect.fWidth && y >= c.rect.fY &&
                                    y < c.rect.fY + c.rect.fHeight;
                // Pixels outside the rectangle, and all pixels when it is refused, must still show
                // the plain pattern from the paint before.
                const uint32_t expected = patternColour(x + (inRect && c.copied ? c.rect.fShift : 0), y);
                // ASSERT ends the test at the first wrong pixel instead of reporting up to 64 x 48
                // = 3072 of them.
                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), expected) << "at " << x << ", " << y;
            }
        }
    }
}

TEST_F(EditorWindow, OnTheDesktopAnInvalidatedAreaIsRedrawnAndTheWindowCanBeDeleted) {
    fPlug.fWidth = 225;
    fPlug.fHeight = 150;
    fPlug.fZoom = 2.0f;
    auto& editor = open();
    editor.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    editor.setVisible(true);
    // On the desktop painting happens later, from the message loop, so the test must dispatch
    // messages until a draw is counted.
    ASSERT_TRUE(pumpUntil([&] { return fPlug.fGUI->fDraws > 0; })) << "never drawn";
    // The count before invalidate; only a higher one shows another draw.
    const int draws = fPlug.fGUI->fDraws;
    editor.invalidate(10, 10, 5, 5);
    ASSERT_TRUE(pumpUntil([&] { return fPlug.fGUI->fDraws > draws; })) << "not drawn again after invalidate";
    const auto& area = fPlug.fGUI->fLastDrawArea;
    // The redrawn area may be larger than the one invalidated, so the checks only require it to
    // cover logical 10 to 15 in both directions.
    EXPECT_LE(area.fX, 10);
    EXPECT_LE(area.fY, 10);
    EXPECT_GE(area.fX + area.fWidth, 15);
    EXPECT_GE(area.fY + area.fHeight, 15);
    fLog.take();
    fEditor.reset();  // deleted while on the desktop
    // The log was emptied just before, so this also shows that deleting the window sends the
    // editor no other call.
    EXPECT_EQ(fLog.take(), (tLines{"deleted"}));
}
