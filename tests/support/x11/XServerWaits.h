// Waits of the GUI tests on the X server, under a window manager (twm on Xvfb). What the
// server says is the truth; the framework reads it in its own time, and a window manager acts
// on a window in its own time: each wait here ends on what the server answers, and its time
// limit is only a guard against waiting for ever. Compiled into each GUI test program against
// that program's own framework build (the engine's, or the one a host links).
// Threads: the framework's message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace MarzelTest {

// The longest a wait lasts: a busy machine may take seconds over what takes milliseconds on a
// quiet one.
constexpr int kXPatience = 60000;

// Dispatches the framework's messages one at a time until iDone() answers true, for up to
// iMilliseconds; true when it did.
bool dispatchUntil(const std::function<bool()>& iDone, int iMilliseconds = kXPatience);

// Dispatches the framework's messages for iMilliseconds: a pause between two looks.
void dispatchFor(int iMilliseconds);

// Looks whether iDone() answers true, and between two looks dispatches the framework's messages
// for iEveryMilliseconds, for up to iMilliseconds; true when it did. For what no message of the
// framework's tells of (what the X server or the screen shows), so looked at after a pause
// rather than after each message.
bool lookUntil(const std::function<bool()>& iDone, int iEveryMilliseconds, int iMilliseconds = kXPatience);

// Dispatches every event that the X server has sent the framework so far. The framework reads
// its connection only when data arrives on it, so events that one of its own round trips read
// in (a window manager's move, an exposure) wait in its queue until the display sends something
// else. This has the server send a window of the framework's a request to close after them,
// and dispatches until that request has arrived.
::testing::AssertionResult catchUpWithTheDisplay();

// Waits until the window manager has acted on every request made of it so far: it takes
// them in order, and a request to resize a window of its own here comes last.
::testing::AssertionResult catchUpWithTheWindowManager();

// Waits until the window manager has framed and mapped the window of iComponent (on the
// desktop, or inside a component that is) and all that followed has settled: the framework's
// first paint, which moves its window to where it believes it is and so has the window
// manager move the frame, has been made and acted on, and the framework's idea of where
// iComponent is on the screen is the server's. The window manager works through its events in
// order, so by then it has also dealt with everything before (earlier windows going, which
// moves the keyboard focus), and no frame of its moves later: the framework takes a frame's
// move for the user's and closes a box opened over the window.
::testing::AssertionResult placedByTheWindowManager(juce::Component& iComponent);

// Where iComponent is on the screen now, as the X server has its window; empty when unknown or
// not on the desktop.
juce::Rectangle<int> windowOnScreen(juce::Component& iComponent);

// What the screen shows in a rectangle of screen pixels, as 0xRRGGBB row by row, read from the
// X server's root window (windows on top included, a hosted plug-in's own window too); empty
// when it cannot be read.
std::vector<uint32_t> screenPixels(const juce::Rectangle<int>& iArea);

// Has the X server send every window inside iComponent's an event that nobody takes up, so
// that each framework in this process (a hosted plug-in carries its own) reads what it holds.
// For waits on what a plug-in does, which the framework of the host cannot dispatch for it.
void wakeEveryWindowInside(juce::Component& iComponent);

// Whether iComponent's window holds the keyboard focus as the X server has it; and what the
// server says of the focus, for a failure's message.
bool hasTheServersKeyboardFocus(juce::Component& iComponent);
std::string serversKeyboardFocus();

} // namespace MarzelTest
