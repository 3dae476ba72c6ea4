// The contract between the engine side of the plug-in (instance, reboot proxy, editor) and
// the side that talks to the plug-in framework (host adapter processor and editor component).
// Only plain numbers, standard strings, vectors, maps and the records below cross it; no
// framework type does. Interfaces hold pure virtual operations only, declared in the order
// of their table slots (the destructor's place differs and is kept as declared).
// Threads: iPlug::process and updateTransport on the audio thread; idle, createEditor and
// every editor, host-window and web-view call on the message thread; the rest on whatever
// thread the framework uses. No interface takes a lock.
#pragma once

#include "PlugWrapStrings.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PlugWrap {

//==== free functions ====

// Whether the desktop's global scale factor is above 1 (the editor then renders at double
// resolution). The factor is read on the first call only and kept for the process.
// Message thread.
bool hasRetina();

//==== records ====

// One MIDI event inside one host block: exactly these five fields, eight bytes.
struct cMidiEvent {
    int32_t fSampleOffset = 0;  // frame index within the host block
    uint8_t fStatus = 0;        // kind in the high four bits, channel in the low four
    uint8_t fData1 = 0;
    uint8_t fData2 = 0;         // 0 for one-byte messages
    uint8_t fExtra = 0;         // 0 in every event the adapter makes
};
static_assert(sizeof(cMidiEvent) == 8, "MIDI events are kept in fixed arrays and delay lines");

// One rectangle of rendered editor pixels (32-bit, the framework's ARGB image layout).
// The editor owns the pixels; they stay valid until the adapter has copied them.
struct cPixelDataRect {
    int32_t fX = 0;
    int32_t fY = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fRowBytes = 0;
    const uint8_t* fPixels = nullptr;
};

// One key press: "KeyPress_Escape", "KeyPress_Return", "KeyPress_Up", "KeyPress_Down",
// "KeyPress_Left", "KeyPress_Right", or the key character's decimal number ("65").
// The text is valid only during the call.
struct cKeyPress {
    const char* fText = "";
};

enum eButton : int32_t { kButtonLeft = 0, kButtonRight = 1, kButtonMiddle = 2 };

// How the reboot proxy recreates the instance; 0 is never passed. Any value not named here
// means a new instance that receives the previous state.
enum eRebootStyle : int32_t {
    kRebootNone = 0,
    kRebootWithoutState = 1,      // new instance, previous state not carried over
    kRebootEditorOnly = 2,        // the editor only, on the same instance
    kRebootWithState = 3,
    kRebootFreshGlobals = 4,      // rebuilt globals and rescans, then a new instance with the state
    kRebootWithoutState2 = 5      // as 1
};

// The plug-in state: text keys to text values, ordered byte-wise by key.
using tStateMap = std::map<std::string, std::string>;

class iHost;
class iHostGUI;
class iGUI;
class iWebBrowser;
class iWebBrowserEvents;

//==== interfaces ====

// The instance as the adapter drives it. Texts are UTF-8 byte strings.
class iPlug {
public:
    virtual bool hasEditor() = 0;
    // The caller owns the result and deletes it through iGUI.
    virtual iGUI* createEditor(iHostGUI* iWindow) = 0;
    virtual std::string getName() = 0;
    virtual int32_t getWidth() = 0;
    virtual int32_t getHeight() = 0;
    virtual float getZoom() = 0;
    virtual float getIdleRate() = 0;
    virtual int32_t getParamCount() = 0;
    // The caller copies the text at once.
    virtual const char* getParamName(int32_t iIndex) = 0;
    virtual float getParamDefault(int32_t iIndex) = 0;
    virtual int32_t getParamSteps(int32_t iIndex) = 0;
    virtual int32_t getInChannels() = 0;
    virtual int32_t getOutChannels() = 0;
    virtual std::string getInChannelName(int32_t iChannel) = 0;
    virtual std::string getOutChannelName(int32_t iChannel) = 0;
    virtual int32_t getLatencySamples(float iSampleRate) = 0;
    virtual float getParam(int32_t iIndex) = 0;
    virtual std::string getParamAsText(int32_t iIndex, float iValue) = 0;
    // The value a typed text stands for, read in the parameter's unit as its readout shows it
    // ("-6 dB", "1000Hz"); false when the text cannot be read. Not clamped to 0..1.
    virtual bool getParamFromText(int32_t iIndex, const std::string& iText, float& oValue) = 0;
    virtual void setParam(int32_t iIndex, float iValue) = 0;
    virtual void prepare(int32_t iInChannels, int32_t iOutChannels, float iSampleRate, int32_t iMaxFrames) = 0;
    // audio thread: before process, when the host's transport changed
    virtual void updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying,
                                 double iPositionInQuarters, bool iJump) = 0;
    virtual void stopTransport() = 0;
    // audio thread: one host block in place; the first iInCount channels are read, the first
    // iOutCount overwritten; event offsets lie inside the block
    virtual void process(int32_t iFrames, float** iChannels, int32_t iInCount, int32_t iOutCount,
                         int32_t iEventCount, const cMidiEvent* iEvents) = 0;
    // audio thread, between two process calls: the host restarted the plug-in (a reset, or a
    // host's activation after a deactivation). Everything that holds audio forgets it; the
    // next frames are what a plug-in that heard only silence plays. No allocation, no lock.
    virtual void restart() = 0;
    virtual void getState(tStateMap& oState) = 0;
    virtual void setState(const tStateMap& iState) = 0;
    // message thread, at the idle rate
    virtual void idle() = 0;
    virtual ~iPlug() {}
};

// The host as the instance reaches it. Texts are UTF-8 byte strings.
class iHost {
public:
    virtual bool beginEditParam(int32_t iIndex) = 0;
    virtual void setEditParam(int32_t iIndex, float iValue) = 0;
    virtual void endEditParam(int32_t iIndex) = 0;
    // "Undefined", "VST", "AU", "RTAS", "AAX", "Standalone" or "Error no getWrapperType!"
    virtual std::string getWrapperType() = 0;
    virtual std::string getDescription() = 0;
    virtual std::string getCommandLine() = 0;
    // Only records the request; the work is done later on the message thread.
    virtual void reboot(eRebootStyle iStyle) = 0;
    // The host at the framework end of the chain.
    virtual iHost* getInnerHost() = 0;
    virtual ~iHost() {}
};

// The editor window as the editor reaches it. Coordinates are logical editor pixels; texts
// are wide strings of code points.
class iHostGUI {
public:
    virtual ~iHostGUI() {}
    virtual void invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) = 0;
    // The caller owns the result; iEvents may be null.
    virtual iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                          iWebBrowserEvents* iEvents) = 0;
    // Modal: returns when the editor closes; the text arrives through textEditorTextChanged.
    virtual void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                  const std::wstring& iText, bool iMultiLine, int32_t iMaxLength,
                                  wchar_t iPasswordCharacter) = 0;
    virtual void grabKeyboardFocusX() = 0;
    virtual bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iFiles, bool iCanMove) = 0;
};

// The editor as the editor component drives it.
class iGUI {
public:
    virtual ~iGUI() {}
    virtual void mouseMove(float iX, float iY) = 0;
    virtual void mouseDown(float iX, float iY, eButton iButton) = 0;
    virtual void mouseUp(float iX, float iY, eButton iButton) = 0;
    virtual void mouseWheelMove(float iX, float iY, float iDeltaX, float iDeltaY, bool iReversed) = 0;
    // True when the editor used the key.
    virtual bool keyPressed(const cKeyPress& iKey) = 0;
    // oRects is emptied by the caller and filled here; oDoubleResolution tells the window
    // that the rectangles are at twice the logical resolution.
    virtual void draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, std::vector<cPixelDataRect>& oRects,
                      float iDisplayScale, bool& oDoubleResolution) = 0;
    virtual void filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) = 0;
    // iFinal false while editing; true with the accepted text or, when cancelled, the initial one.
    virtual void textEditorTextChanged(const std::wstring& iText, bool iFinal) = 0;
    virtual void sizeChangeRealized(int32_t iWidth, int32_t iHeight) = 0;
};

// A web view inside the editor window; deleting it removes the view.
class iWebBrowser {
public:
    virtual void goToURL(const std::string& iURL) = 0;
    // The loaded page's visible text.
    virtual std::string getContent() = 0;
    virtual ~iWebBrowser() {}
};

// The editor's answer to navigation: with iFinished false, true lets the page load; with
// iFinished true the page has loaded and the result is ignored.
class iWebBrowserEvents {
public:
    virtual bool locationChangeRequest(const std::string& iURL, bool iFinished) = 0;
    virtual ~iWebBrowserEvents() {}
};

} // namespace PlugWrap
