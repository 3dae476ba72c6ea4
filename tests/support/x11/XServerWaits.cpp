/*
 * Settles the GUI tests against the X server: it pumps the framework's messages until a condition
 * holds, and asks the server directly how windows, focus and pixels stand. The questions go over
 * connections opened for the purpose and closed again before returning. The two catch-up functions
 * each put a marker request behind what is already queued, one for the framework and one for the
 * window manager, and wait for it to come through. Placing a window chains them: the window
 * manager first, then the framework, then a comparison of both positions.
 */
#include "XServerWaits.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace juce {
// The framework's Linux message pump (one message, or false when none waits).
bool dispatchNextMessageOnSystemQueue(bool iReturnIfNoPendingMessages);
} // namespace juce

namespace MarzelTest {

namespace {

juce::uint32 now() {
    return juce::Time::getMillisecondCounter();
}

Window nativeWindow(juce::ComponentPeer& iPeer) {
    return static_cast<Window>(reinterpret_cast<uintptr_t>(iPeer.getNativeHandle()));
}

// None and PointerRoot are reserved values that a focus query can return in place of a window, so
// they are told apart before the id is printed as one.
std::string windowName(Display* iDisplay, Window iWindow) {
    if (iWindow == None) return "no window";
    if (iWindow == PointerRoot) return "the window under the pointer (PointerRoot)";
    if (iWindow == DefaultRootWindow(iDisplay)) return "the root window";
    char text[32];
    std::snprintf(text, sizeof text, "window 0x%lx", static_cast<unsigned long>(iWindow));
    return text;
}

// A window of the framework's that is never shown: a request to close it, sent through the X
// server, marks how far the framework has read its connection. One for as long as the
// framework lives, so that catching up asks nothing of the framework's connection that would
// reach the server later, and have it answer with more events.
class cMarkerWindow : public juce::Component, private juce::DeletedAtShutdown {
public:
    // Made on first use and deleted by the framework's shutdown; the destructor clears the
    // pointer, so that a framework started again in the same process gets a new window rather than
    // a dangling one.
    static cMarkerWindow& get() {
        if (sWindow == nullptr) sWindow = new cMarkerWindow;
        return *sWindow;
    }
    ~cMarkerWindow() override { sWindow = nullptr; }
    void userTriedToCloseWindow() override { ++fCloseRequests; }

    int fCloseRequests = 0;

private:
    cMarkerWindow() {
        addToDesktop(juce::ComponentPeer::windowIsTemporary);
        juce::Desktop::getMousePosition();  // a round trip of the framework's: the window is on the server now
    }
    static inline cMarkerWindow* sWindow = nullptr;
};

} // namespace

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0, and one that comes true during the last message still counts. The limit is only looked at
// between messages, so a slow message can overrun it.
bool dispatchUntil(const std::function<bool()>& iDone, int iMilliseconds) {
    const juce::uint32 end = now() + static_cast<juce::uint32>(iMilliseconds);
    while (!iDone()) {
        if (now() >= end) return false;
        // Sleeps only when the queue is empty: waiting messages are worked off without delay, and
        // an idle wait does not spin.
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    }
    return true;
}

void dispatchFor(int iMilliseconds) {
    dispatchUntil([] { return false; }, iMilliseconds);
}

bool lookUntil(const std::function<bool()>& iDone, int iEveryMilliseconds, int iMilliseconds) {
    const juce::uint32 end = now() + static_cast<juce::uint32>(iMilliseconds);
    while (!iDone()) {
        if (now() >= end) return false;
        dispatchFor(iEveryMilliseconds);
    }
    return true;
}

::testing::AssertionResult catchUpWithTheDisplay() {
    cMarkerWindow& marker = cMarkerWindow::get();
    juce::ComponentPeer* peer = marker.getPeer();
    if (peer == nullptr) return ::testing::AssertionFailure() << "the framework made no window";
    // Taken before the request goes out, so that closings counted by earlier calls do not end this
    // wait.
    const int before = marker.fCloseRequests;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return ::testing::AssertionFailure() << "no X display";
    XEvent close{};
    // The message a window manager sends for a click on the close button; the framework answers it
    // by calling userTriedToCloseWindow() on the marker.
    close.xclient.type = ClientMessage;
    close.xclient.window = nativeWindow(*peer);
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window, here the
    // framework, behind the events it has already sent there.
    const bool sent = XSendEvent(display, close.xclient.window, False, NoEventMask, &close) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    if (!sent) return ::testing::AssertionFailure() << "the X server refused to pass on a request to close";
    if (!dispatchUntil([&] { return marker.fCloseRequests > before; }))
        return ::testing::AssertionFailure() << "the framework did not read a request to close, sent "
                                             << kXPatience / 1000 << " s before, from its connection";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult catchUpWithTheWindowManager() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return ::testing::AssertionFailure() << "no X display";
    // Never mapped: a window manager leaves it where it is asked to be, in its own time.
    XSetWindowAttributes attributes{};
    // No attributes are set, so override-redirect stays off. With it on, the server would resize
    // the window itself and the window manager would never be asked.
    const Window probe = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                                       InputOnly, CopyFromParent, 0, &attributes);
    // A window manager that redirects requests on the root's children gets this as an event and
    // must carry it out itself. It does so after the events it already had, so a width of 2
    // instead of 1 shows that those are dealt with.
    XResizeWindow(display, probe, 2, 2);
    XSync(display, False);
    const bool answered = lookUntil(
        [&] {
            Window root = None;
            int x = 0, y = 0;
            unsigned int width = 1, height = 0, border = 0, depth = 0;
            XGetGeometry(display, probe, &root, &x, &y, &width, &height, &border, &depth);
            return width == 2;
        },
        10);
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    if (!answered)
        return ::testing::AssertionFailure() << "the window manager did not act on a request within "
                                             << kXPatience / 1000 << " s (is it running?)";
    return ::testing::AssertionSuccess();
}

juce::Rectangle<int> windowOnScreen(juce::Component& iComponent) {
    juce::ComponentPeer* peer = iComponent.getPeer();
    if (peer == nullptr) return {};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};
    int x = 0, y = 0;
    Window child = None;
    // The server adds up every parent on the way to the root, the window manager's frame included.
    // With the window's corner at (100, 80) and the component at (12, 30) inside it, the result is
    // at (112, 110).
    const bool known = XTranslateCoordinates(display, nativeWindow(*peer), DefaultRootWindow(display), 0, 0, &x, &y,
                                             &child) != False;
    XCloseDisplay(display);
    if (!known) return {};
    const juce::Point<int> inWindow = peer->getComponent().getLocalPoint(&iComponent, juce::Point<int>());
    return {x + inWindow.x, y + inWindow.y, iComponent.getWidth(), iComponent.getHeight()};
}

std::vector<uint32_t> screenPixels(const juce::Rectangle<int>& iArea) {
    std::vector<uint32_t> pixels;
    if (iArea.isEmpty()) return pixels;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), iArea.getX(), iArea.getY(),
                              static_cast<unsigned>(iArea.getWidth()), static_cast<unsigned>(iArea.getHeight()),
                              AllPlanes, ZPixmap);
    if (image != nullptr) {
        for (int y = 0; y < iArea.getHeight(); ++y)
            for (int x = 0; x < iArea.getWidth(); ++x)
                pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

::testing::AssertionResult placedByTheWindowManager(juce::Component& iComponent) {
    juce::ComponentPeer* peer = iComponent.getPeer();
    if (peer == nullptr) return ::testing::AssertionFailure() << "not on the desktop";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return ::testing::AssertionFailure() << "no X display";
    const Window window = nativeWindow(*peer);
    std::string frame;
    int mapState = IsUnmapped;
    ::testing::AssertionResult caughtUp = ::testing::AssertionSuccess();
    const bool placed = lookUntil(
        [&] {
            Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            // A framing window manager moves the window from the root into a window of its own, so
            // a parent other than the root means it is framed.
            const bool framed = XQueryTree(display, window, &root, &parent, &children, &count) != 0 && parent != root;
            if (children != nullptr) XFree(children);
            frame = framed ? "framed in " + windowName(display, parent) : "not framed";
            XWindowAttributes attributes{};
            mapState = XGetWindowAttributes(display, window, &attributes) != 0 ? attributes.map_state : IsUnmapped;
            if (!framed || mapState != IsViewable) return false;
            // Made now, and acted on: the framework's first paint moves the window.
            peer->performAnyPendingRepaintsNow();
            juce::Desktop::getMousePosition();  // a round trip: the framework's requests are with the server
            // The order matters: the window manager's moves cause events for the framework, so the
            // framework is made to read them only afterwards. The server's position is taken in
            // between; if the window moves again after that, the two can differ and the next look
            // decides.
            caughtUp = catchUpWithTheWindowManager();
            const juce::Rectangle<int> onServer = windowOnScreen(iComponent);
            if (caughtUp) caughtUp = catchUpWithTheDisplay();
            if (!caughtUp) return true;  // looking again is no use: its failure is the answer
            // An unknown window yields an empty rectangle at (0, 0), which would otherwise pass
            // for a component that really is there.
            return !onServer.isEmpty() && onServer.getPosition() == iComponent.getScreenPosition();
        },
        20);
    XCloseDisplay(display);
    // Checked before placed, which is also true when a catch-up failed.
    if (!caughtUp) return caughtUp;
    if (placed) return ::testing::AssertionSuccess();
    const char* const kMapStates[] = {"unmapped", "mapped in an unmapped window", "viewable"};
    return ::testing::AssertionFailure() << "the window manager did not place the window within " << kXPatience / 1000
                                         << " s: the X server has it " << frame << ", "
                                         << kMapStates[std::clamp(mapState, 0, 2)] << ", at "
                                         << windowOnScreen(iComponent).getPosition().toString()
                                         << "; the framework puts it at " << iComponent.getScreenPosition().toString();
}

void wakeEveryWindowInside(juce::Component& iComponent) {
    juce::ComponentPeer* peer = iComponent.getPeer();
    Display* display = peer != nullptr ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr) return;
    XEvent wake{};
    wake.xclient.type = ClientMessage;
    wake.xclient.message_type = XInternAtom(display, "MARZEL_TEST_WAKE", False);
    wake.xclient.format = 32;
    std::vector<Window> windows{nativeWindow(*peer)};
    // Breadth first over a list that grows during the walk, so it goes by index: the insertion
    // below can move the storage and would invalidate iterators.
    for (size_t next = 0; next < windows.size(); ++next) {
        wake.xclient.window = windows[next];
        XSendEvent(display, windows[next], False, NoEventMask, &wake);
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, windows[next], &root, &parent, &children, &count) != 0 && children != nullptr) {
            windows.insert(windows.end(), children, children + count);
            XFree(children);
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
}

bool hasTheServersKeyboardFocus(juce::Component& iComponent) {
    juce::ComponentPeer* peer = iComponent.getPeer();
    Display* display = peer != nullptr ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr) return false;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XCloseDisplay(display);
    // Only the peer's own window counts, not its frame or a child; components that share a peer
    // get the same answer.
    return focus == nativeWindow(*peer);
}

std::string serversKeyboardFocus() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return "no X display";
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const std::string name = windowName(display, focus);
    XCloseDisplay(display);
    return "the X server gives the keyboard focus to " + name;
}

} // namespace MarzelTest
