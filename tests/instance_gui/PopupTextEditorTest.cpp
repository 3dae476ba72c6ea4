// The text box the editor opens through its window, and the web view's forwarding.
#include "EditorTestSupport.h"
#include "JuceWebBrowser.h"
#include "JuceWrapEditorComponent.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace EditorTest;
using MarzelTest::catchUpWithTheDisplay;
using MarzelTest::hasTheServersKeyboardFocus;
using MarzelTest::kXPatience;
using MarzelTest::lookUntil;
using MarzelTest::placedByTheWindowManager;
using MarzelTest::screenPixels;
using MarzelTest::serversKeyboardFocus;
using MarzelTest::windowOnScreen;

namespace {

using tLines = std::vector<std::string>;

// A host's window around the editor: opaque, so the X server keeps none of its pixels.
class cHostWindow : public juce::Component {
public:
    cHostWindow() { setOpaque(true); }
    void paint(juce::Graphics& iGraphics) override { iGraphics.fillAll(juce::Colours::black); }
};

class TextBox : public ::testing::Test {
protected:
    void SetUp() override {
        EDITOR_TEST_NEEDS_DISPLAY();
        show(std::make_unique<JuceWrapEditorComponent>(fProcessor, fPlug));
    }
    void TearDown() override {
        fEditor.reset();
        if (haveDisplay()) {
            EXPECT_TRUE(catchUpWithTheDisplay());  // the deleted windows' last events
        }
    }

    // iEditor in a window of its own, once the window manager has placed it (a box must open
    // over the editor, and nothing the window manager does later may end an edit).
    void show(std::unique_ptr<JuceWrapEditorComponent> iEditor) {
        fEditor = std::move(iEditor);
        fEditor->addToDesktop(0);
        fEditor->setVisible(true);
        ASSERT_TRUE(placedByTheWindowManager(*fEditor));
        fLog.take();
    }
    PopupTextEditor& popup() { return *fEditor->getTextEditor(); }
    PopupTextEditor::TextEditorModal& box() { return popup().getBox(); }
    bool logged(const std::string& iLine) const {
        return std::find(fLog.fLines.begin(), fLog.fLines.end(), iLine) != fLog.fLines.end();
    }
    // Where an edit stands, for a failure's message.
    std::string standing() {
        return "the editor's log holds " + testing::PrintToString(fLog.fLines) + ", the box is " +
               (box().isVisible() ? "shown" : "hidden") + (box().isCurrentlyModal(false) ? " and modal" : "") +
               (popup().isEditing() ? ", editing" : ", not editing") + "; " + serversKeyboardFocus();
    }
    // Opens the box with "abc" and types "xy" over the selected text; done once the change has
    // reached the editor (a message of its own) and the box holds the keyboard focus as the X
    // server has it, whose loss would end the edit. The log holds what came since the opening.
    ::testing::AssertionResult openAndType(wchar_t iPassword = 0) {
        fLog.take();
        fEditor->createTextEditor(10, 10, 80, 20, L"abc", false, 0, iPassword);
        box().insertTextAtCaret("xy");
        if (!pumpUntil([this] { return logged("text xy"); }))
            return ::testing::AssertionFailure() << "the typed text did not reach the editor within "
                                                 << kXPatience / 1000 << " s";
        // The box asked the server for the focus before the catching up's round trip.
        const ::testing::AssertionResult caughtUp = catchUpWithTheDisplay();
        if (!caughtUp) return caughtUp;
        if (!hasTheServersKeyboardFocus(box()) || !box().hasKeyboardFocus(false) || !popup().isEditing())
            return ::testing::AssertionFailure() << "the box does not hold the keyboard focus, in the framework's eyes "
                                                 << (box().hasKeyboardFocus(false) ? "it does" : "neither") << ": "
                                                 << standing();
        return ::testing::AssertionSuccess();
    }

    cCallLog fLog;
    cTestPlug fPlug{fLog};
    cTestProcessor fProcessor;
    std::unique_ptr<JuceWrapEditorComponent> fEditor;
};

} // namespace

TEST_F(TextBox, OpensOverTheScaledRectangleWithTheTextSelected) {
    fEditor.reset();
    fPlug.fZoom = 2.0f;
    auto editor = std::make_unique<JuceWrapEditorComponent>(fProcessor, fPlug);
    editor->setTopLeftPosition(100, 50);
    ASSERT_NO_FATAL_FAILURE(show(std::move(editor)));
    fEditor->createTextEditor(10, 5, 40, 10, L"abcdef", true, 4, 0);
    EXPECT_EQ(fLog.take(), (tLines{"text abcd"}));  // cut to the longest text allowed
    EXPECT_TRUE(popup().isEditing());
    EXPECT_TRUE(box().isVisible());
    EXPECT_TRUE(box().isOnDesktop());
    EXPECT_TRUE(box().isCurrentlyModal(false));
    EXPECT_TRUE(box().isMultiLine());
    EXPECT_EQ(box().getText(), "abcd");
    EXPECT_EQ(box().getHighlightedRegion(), juce::Range<int>(0, 4));
    const auto origin = fEditor->getScreenPosition();
    EXPECT_EQ(box().getScreenBounds(), juce::Rectangle<int>(origin.x + 20, origin.y + 10, 80, 20));
}

TEST_F(TextBox, EachWayOfEndingDeliversTheFinalTextOnce) {
    enum class eEnd { kReturn, kEscape, kClickOutside, kFocusLost, kClickInEditor };
    const struct {
        const char* name;
        eEnd end;
        const char* finalLine;
    } kCases[] = {
        {"Return", eEnd::kReturn, "text xy final"},
        {"Escape gives the opening text", eEnd::kEscape, "text abc final"},
        {"a click outside the modal box", eEnd::kClickOutside, "text xy final"},
        {"focus lost", eEnd::kFocusLost, "text xy final"},
        {"a press in the editor window", eEnd::kClickInEditor, "text xy final"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openAndType());
        switch (c.end) {
            case eEnd::kReturn: box().keyPressed(juce::KeyPress(juce::KeyPress::returnKey)); break;
            case eEnd::kEscape: box().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)); break;
            case eEnd::kClickOutside: box().inputAttemptWhenModal(); break;
            case eEnd::kFocusLost: popup().textEditorFocusLost(box()); break;
            case eEnd::kClickInEditor:
                fEditor->mouseDownI(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1, 1);
                fEditor->mouseUpI(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1, 1);
                break;
        }
        // The keys reach the box's listener in messages of their own; then what the X server said
        // meanwhile (the focus going with the box) is dispatched too.
        ASSERT_TRUE(pumpUntil([&] { return logged(c.finalLine) && !box().isVisible(); }))
            << "no final text and the box gone within " << kXPatience / 1000 << " s: " << standing();
        ASSERT_TRUE(catchUpWithTheDisplay());
        // Whatever the framework reports afterwards (the focus going) delivers nothing more.
        popup().textEditorFocusLost(box());
        tLines expected{"text abc", "text xy", c.finalLine};
        if (c.end == eEnd::kClickInEditor) {
            expected.push_back("down 1 1 0");
            expected.push_back("up 1 1 0");
        }
        EXPECT_EQ(fLog.take(), expected);
        EXPECT_FALSE(popup().isEditing());
        EXPECT_FALSE(box().isVisible());
        EXPECT_FALSE(box().isCurrentlyModal(false));
    }
}

// The box is a window of its own over the editor's. When it closes, the X server tells the
// editor's window what was uncovered, but the framework can read that word into its
// connection's queue in a round trip of its own (the pointer position it asks for after a
// window hides), where no poll of the connection sees it: it then waits there until the display
// sends something else, such as the pointer moving over the window. So closing the box must
// itself have the editor repaint where the box was.
TEST_F(TextBox, WhereTheBoxWasTheEditorShowsAgainAtOnceHoweverEditingEnds) {
    // In the host's window, as hosts show an editor. (A window of its own with room for
    // transparency keeps its pixels in the X server, which then shows them again unasked.)
    fEditor->removeFromDesktop();
    cHostWindow host;
    host.addAndMakeVisible(*fEditor);
    host.setSize(fEditor->getWidth(), fEditor->getHeight());
    host.addToDesktop(0);
    host.setVisible(true);
    // The box is placed by where the framework believes the editor is: that must be where the
    // X server has it.
    ASSERT_TRUE(placedByTheWindowManager(*fEditor));
    const juce::Rectangle<int> onScreen = windowOnScreen(*fEditor);

    const juce::Rectangle<int> boxArea(10, 10, 80, 20);  // as openAndType opens it, at zoom 1
    const juce::Rectangle<int> boxOnScreen = boxArea + onScreen.getPosition();
    std::vector<uint32_t> editorPixels;
    for (int y = boxArea.getY(); y < boxArea.getBottom(); ++y)
        for (int x = boxArea.getX(); x < boxArea.getRight(); ++x) editorPixels.push_back(patternColour(x, y) & 0xFFFFFFu);
    // The pixels of the box's area that show something else than the editor there.
    const auto differingFromTheEditor = [&] {
        const std::vector<uint32_t> shown = screenPixels(boxOnScreen);
        if (shown.size() != editorPixels.size()) return int(editorPixels.size());
        int differing = 0;
        for (size_t i = 0; i < shown.size(); ++i) differing += shown[i] != editorPixels[i] ? 1 : 0;
        return differing;
    };
    // Whether the box's area shows the editor (iEditor) or not, looked at again while the
    // framework's messages are dispatched (nothing more comes from the display meanwhile).
    const auto screenShows = [&](bool iEditor) {
        return lookUntil([&] { return (differingFromTheEditor() == 0) == iEditor; }, 50);
    };
    // What the box's area shows against the editor's pattern, for a failure's message.
    const auto shown = [&] {
        const std::vector<uint32_t> pixels = screenPixels(boxOnScreen);
        std::ostringstream text;
        text << differingFromTheEditor() << " of " << editorPixels.size() << " pixels differ, the first shows "
             << std::hex << (pixels.empty() ? 0u : pixels.front()) << " for " << editorPixels.front() << std::dec
             << "; the editor is at " << windowOnScreen(*fEditor).toString() << " as the X server has it, "
             << fEditor->getScreenPosition().toString() << " as the framework does; " << standing();
        return text.str();
    };
    ASSERT_TRUE(screenShows(true)) << "the editor's pattern is not on the screen before the box opens: " << shown();

    enum class eEnd { kEscape, kReturn, kClickOutside, kFocusLost, kClickInEditor };
    const struct {
        const char* name;
        eEnd end;
    } kCases[] = {
        {"Escape", eEnd::kEscape},
        {"Return", eEnd::kReturn},
        {"a click outside the modal box", eEnd::kClickOutside},
        {"focus lost", eEnd::kFocusLost},
        {"a press in the editor window", eEnd::kClickInEditor},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openAndType());
        ASSERT_TRUE(screenShows(false)) << "the box did not appear over the editor: " << shown();
        switch (c.end) {
            case eEnd::kEscape: box().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)); break;
            case eEnd::kReturn: box().keyPressed(juce::KeyPress(juce::KeyPress::returnKey)); break;
            case eEnd::kClickOutside: box().inputAttemptWhenModal(); break;
            case eEnd::kFocusLost: popup().textEditorFocusLost(box()); break;
            case eEnd::kClickInEditor:
                fEditor->mouseDownI(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 200, 150);
                fEditor->mouseUpI(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 200, 150);
                break;
        }
        // Up to the message that hides the box, and not one further; then the round trip the
        // framework makes when a window hides (it asks where the pointer is), which reads the X
        // server's word of the uncovered area into the queue. Nothing else comes from the display
        // after it, so only what the framework was asked to repaint gets painted.
        ASSERT_TRUE(pumpUntil([&] { return !box().isVisible(); }));
        juce::Desktop::getMousePosition();
        ASSERT_TRUE(screenShows(true)) << "the box's pixels stay over the editor after it closed: " << shown();
        // What the display sent meanwhile is dispatched before the next case.
        ASSERT_TRUE(catchUpWithTheDisplay());
    }
}

TEST_F(TextBox, ClosingTheWindowWithTheBoxOpenDeliversItsTextFirst) {
    ASSERT_TRUE(openAndType());
    ASSERT_TRUE(popup().isEditing());
    fLog.take();
    fEditor.reset();
    EXPECT_EQ(fLog.take(), (tLines{"text xy final", "deleted"}));
}

TEST_F(TextBox, APasswordNeverReachesTheLog) {
    for (auto key : {juce::KeyPress::returnKey, juce::KeyPress::escapeKey}) {
        SCOPED_TRACE(key);
        MarzelTest::cTraceCapture traces(true);
        ASSERT_TRUE(openAndType(L'*'));
        box().keyPressed(juce::KeyPress(key));
        ASSERT_TRUE(pumpUntil([&] { return logged(key == juce::KeyPress::returnKey ? "text xy final" : "text abc final"); }))
            << standing();
        fEditor->mouseDownI(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1, 1);
        for (const auto& line : traces.fLines) {
            // Past the thread's address that opens each line: its hex digits may spell "abc".
            const std::string text = line.substr(std::min(line.find(' '), line.size()));
            EXPECT_EQ(text.find("abc"), std::string::npos) << line;
            EXPECT_EQ(text.find("xy"), std::string::npos) << line;
        }
    }
    // Without a password the same edit is traced.
    MarzelTest::cTraceCapture traces(true);
    ASSERT_TRUE(openAndType());
    box().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    ASSERT_TRUE(pumpUntil([&] { return logged("text abc final"); })) << standing();
    EXPECT_TRUE(traces.saw("PopupTextEditor::textEditRejected abc"));
}

//==== web view ====

namespace {

class cTestEvents : public PlugWrap::iWebBrowserEvents {
public:
    bool locationChangeRequest(const std::string& iURL, bool iFinished) override {
        fCalls.push_back(iURL + (iFinished ? " finished" : " about to load"));
        return fAllow;
    }
    bool fAllow = true;
    std::vector<std::string> fCalls;
};

class WebView : public ::testing::Test {
protected:
    void SetUp() override { EDITOR_TEST_NEEDS_DISPLAY(); }
};

} // namespace

TEST_F(WebView, NavigationIsAskedOfTheEventsObjectInUtf8) {
    cTestEvents events;
    JuceWebBrowser browser(&events);
    const juce::String url = juce::String::fromUTF8("https://example.org/caf\xc3\xa9");
    EXPECT_TRUE(browser.pageAboutToLoad(url));
    events.fAllow = false;
    EXPECT_FALSE(browser.pageAboutToLoad(url));
    browser.pageFinishedLoading(url);  // the answer is ignored
    EXPECT_EQ(events.fCalls, (std::vector<std::string>{"https://example.org/caf\xc3\xa9 about to load",
                                                       "https://example.org/caf\xc3\xa9 about to load",
                                                       "https://example.org/caf\xc3\xa9 finished"}));
}

TEST_F(WebView, WithoutAnEventsObjectEveryNavigationIsAllowed) {
    JuceWebBrowser browser(nullptr);
    EXPECT_TRUE(browser.pageAboutToLoad("https://example.org/"));
    browser.pageFinishedLoading("https://example.org/");
}

TEST_F(WebView, GoToURLAsksFirstAndKeepsOnlyAllowedAddresses) {
    cTestEvents events;
    JuceWebBrowser browser(&events);
    browser.goToURL("https://example.org/a");
    events.fAllow = false;
    browser.goToURL("https://example.org/b");
    EXPECT_EQ(events.fCalls, (std::vector<std::string>{"https://example.org/a about to load",
                                                       "https://example.org/b about to load"}));
    EXPECT_EQ(browser.getURL(), "https://example.org/a");
    JuceWebBrowser unguarded(nullptr);
    unguarded.goToURL("https://example.org/c");
    EXPECT_EQ(unguarded.getURL(), "https://example.org/c");
}

TEST_F(WebView, ContentIsEmptyAndSaidSoOnce) {
    MarzelTest::cTraceCapture traces(false);
    JuceWebBrowser browser(nullptr);
    EXPECT_EQ(browser.getContent(), "");
    EXPECT_EQ(browser.getContent(), "");
    EXPECT_EQ(traces.count("JuceWebBrowser::getContent"), 1);
}

TEST_F(WebView, TheWindowPlacesItAtTheScaledRectangleAndItsHolderRemovesIt) {
    cCallLog log;
    cTestPlug plug{log};
    plug.fZoom = 2.0f;
    cTestProcessor processor;
    JuceWrapEditorComponent editor(processor, plug);
    cTestEvents events;
    PlugWrap::iWebBrowser* browser = editor.createWebBrowser(10, 5, 100, 50, &events);
    auto* view = dynamic_cast<JuceWebBrowser*>(browser);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getParentComponent(), &editor);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->getBounds(), juce::Rectangle<int>(20, 10, 200, 100));
    const int children = editor.getNumChildComponents();
    delete browser;
    EXPECT_EQ(editor.getNumChildComponents(), children - 1);
}
