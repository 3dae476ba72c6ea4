// The text box the editor opens through its window, and the web view's forwarding.
#include "EditorTestSupport.h"
#include "JuceWebBrowser.h"
#include "JuceWrapEditorComponent.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace EditorTest;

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
        fEditor = std::make_unique<JuceWrapEditorComponent>(fProcessor, fPlug);
        fEditor->addToDesktop(0);
        fEditor->setVisible(true);
        pumpMessages(100);
        fLog.take();
    }
    void TearDown() override {
        fEditor.reset();
        if (haveDisplay()) pumpMessages(20);  // stale messages of deleted windows
    }

    PopupTextEditor& popup() { return *fEditor->getTextEditor(); }
    PopupTextEditor::TextEditorModal& box() { return popup().getBox(); }
    // Opens the box with "abc" and types "xy" over the selected text.
    void openAndType(wchar_t iPassword = 0) {
        fEditor->createTextEditor(10, 10, 80, 20, L"abc", false, 0, iPassword);
        box().insertTextAtCaret("xy");
        pumpMessages(50);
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
    fEditor = std::make_unique<JuceWrapEditorComponent>(fProcessor, fPlug);
    fEditor->setTopLeftPosition(100, 50);
    fEditor->addToDesktop(0);
    fEditor->setVisible(true);
    pumpMessages(100);
    fLog.take();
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
        openAndType();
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
        pumpMessages(100);
        // Whatever the framework reports afterwards (the focus going) delivers nothing more.
        popup().textEditorFocusLost(box());
        pumpMessages(20);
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
    // The window manager frames and places the window in its own time; the box is placed by
    // where the framework believes the editor is, so both must agree first.
    juce::Rectangle<int> onScreen;
    for (int look = 0, steady = 0; look < 100 && steady < 2; ++look) {
        pumpMessages(50);
        const juce::Rectangle<int> seen = windowOnScreen(*fEditor);
        steady = !seen.isEmpty() && seen == onScreen && seen.getPosition() == fEditor->getScreenPosition() ? steady + 1 : 0;
        onScreen = seen;
    }
    ASSERT_EQ(onScreen.getPosition(), fEditor->getScreenPosition()) << "the window was not placed within 5 s";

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
    // Whether the box's area shows the editor (iEditor) or not, looked at again for two
    // seconds at most.
    const auto screenShows = [&](bool iEditor) {
        for (int look = 0; look < 40; ++look) {
            if ((differingFromTheEditor() == 0) == iEditor) return true;
            pumpMessages(50);
        }
        return false;
    };
    ASSERT_TRUE(screenShows(true)) << "the editor's pattern is not on the screen before the box opens";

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
        openAndType();
        ASSERT_TRUE(screenShows(false)) << "the box did not appear over the editor";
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
        ASSERT_TRUE(pumpUntil([&] { return !box().isVisible(); }, 2000));
        juce::Desktop::getMousePosition();
        EXPECT_TRUE(screenShows(true)) << "the box's pixels stay over the editor after it closed: "
                                       << differingFromTheEditor() << " of " << editorPixels.size();
        // What the display sent meanwhile is dispatched before the next case.
        pumpMessages(100);
    }
}

TEST_F(TextBox, ClosingTheWindowWithTheBoxOpenDeliversItsTextFirst) {
    openAndType();
    fLog.take();
    fEditor.reset();
    EXPECT_EQ(fLog.take(), (tLines{"text xy final", "deleted"}));
}

TEST_F(TextBox, APasswordNeverReachesTheLog) {
    for (auto key : {juce::KeyPress::returnKey, juce::KeyPress::escapeKey}) {
        MarzelTest::cTraceCapture traces(true);
        openAndType(L'*');
        box().keyPressed(juce::KeyPress(key));
        pumpMessages(100);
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
    openAndType();
    box().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    pumpMessages(100);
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
