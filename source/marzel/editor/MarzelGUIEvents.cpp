// The window's host events: mouse, wheel, keys, dropped files, text and size. Each event
// writes the input objects, lets the scripts settle in one bounded flush, releases the named
// mutexes scripts took and asks the host to repaint what they marked. Also the remaking of
// the window image at single or double resolution.
#include "MarzelGUI.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "LuaState.h"
#include "StringUtils.h"

#include <lua5.1/lua.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

constexpr int32_t kMaxFlushRounds = 200;
constexpr const char* kFlushLoop = "flush loop detected!!!";
constexpr const char* kPrefix = "cLuaGGUIWindow ";
constexpr const char* kCaught = " caught exception: ";
constexpr const char* kCaughtUnknown = " caught unknown exception";

// A size as the host realises it, limited to 0 .. kMaxWindowSide logical units.
int32_t windowSide(int32_t iSide) { return std::clamp(iSide, 0, cLuaGGUIWindow::kMaxWindowSide); }

} // namespace

template <typename tStep>
bool cLuaGGUIWindow::runEvent(const char* iEvent, tStep&& iStep) {
    if (Tavik::alertIsActive() || !fLua) return false;
    try {
        iStep();
        GUIFlush();
        releaseHeldLocks();
        flushQueuedDraw(false);
        return true;
    } catch (const std::exception& e) {
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        alertException(Tavik::getGeneralErrorMessage(outOfMemory) + kPrefix + iEvent + kCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kPrefix + iEvent + kCaughtUnknown).c_str());
    }
    return false;
}

void cLuaGGUIWindow::releaseHeldLocks() {
    if (fHeldLocks.empty()) return;
    if (gLogUtilsTraceVerbose)
        Tavik::trace("cLuaGGUIWindow unlocking global locks %d (%s ...)", int(fHeldLocks.size()),
                     fHeldLocks.begin()->first.c_str());
    fHeldLocks.clear();
}

void cLuaGGUIWindow::mouseMove(float iX, float iY) {
    runEvent("mouseMove", [&] {
        fMouseX = iX;
        fMouseY = iY;
        // In single precision, in this order: the object changes with every move.
        fMousePosChange = ((iX * 1000.0f + 1000.0f) + 1000.0f) + iY;
    });
}

void cLuaGGUIWindow::mouseDown(float, float, PlugWrap::eButton iButton) {
    if (iButton == PlugWrap::kButtonMiddle) return;
    runEvent("mouseDown", [&] {
        if (iButton == PlugWrap::kButtonLeft) fMouseDown = 1.0f;
        if (iButton == PlugWrap::kButtonRight) fRMouseDown = 1.0f;
    });
}

void cLuaGGUIWindow::mouseUp(float, float, PlugWrap::eButton iButton) {
    if (iButton == PlugWrap::kButtonMiddle) return;
    runEvent("mouseUp", [&] {
        if (iButton == PlugWrap::kButtonLeft) fMouseDown = 0.0f;
        if (iButton == PlugWrap::kButtonRight) fRMouseDown = 0.0f;
    });
}

void cLuaGGUIWindow::mouseWheelMove(float, float, float iDeltaX, float iDeltaY, bool iReversed) {
    runEvent("mouseWheelMove", [&] {
        fMouseWheelX = float(fMouseWheelX) + iDeltaX;
        fMouseWheelY = float(fMouseWheelY) + iDeltaY;
        fMouseWheelReverse = iReversed ? -1.0f : 1.0f;
    });
}

bool cLuaGGUIWindow::keyPressed(const PlugWrap::cKeyPress& iKey) {
    bool handled = false;
    const bool ran = runEvent("keyPressed", [&] {
        fKeyPressed = iKey.fText ? iKey.fText : "";
        const tArgs results = fLua->doString("return keyPressed and keyPressed()", "");
        // Anything but a boolean (nil when the scripts define no keyPressed) is a type error.
        handled = (results.empty() ? Diluculum::LuaValue() : results[0]).asBoolean();
    });
    return ran && handled;
}

namespace {

// One drop's paths on their way into mouseFilesDropped, and the call's outcome.
struct cDroppedFiles {
    const std::vector<std::string>* fPaths;
    size_t fDelivered = 0;
    bool fCalled = false;
    int fStatus = 0;
    std::string fMessage;
};

// Inside a protected call. Lua lets a C function hold at most LUAI_MAXCSTACK values, so the
// paths that fit beside the function go, in their order, and the rest stay behind.
void callFilesDropped(lua_State* iL, void* iData) {
    auto* drop = static_cast<cDroppedFiles*>(iData);
    lua_getglobal(iL, "mouseFilesDropped");
    if (lua_isnil(iL, -1)) return;
    const int room = std::max(LUAI_MAXCSTACK - lua_gettop(iL), 0);
    const int count = int(std::min<size_t>(drop->fPaths->size(), size_t(room)));
    if (!lua_checkstack(iL, count)) luaL_error(iL, "filesDropped: too many files");
    for (int i = 0; i < count; ++i) {
        const std::string& path = (*drop->fPaths)[size_t(i)];
        lua_pushlstring(iL, path.data(), path.size());
    }
    drop->fCalled = true;
    drop->fDelivered = size_t(count);
    drop->fStatus = lua_pcall(iL, count, 0, 0);
    if (drop->fStatus != 0) Diluculum::errorTextOf(iL, drop->fMessage);
}

} // namespace

void cLuaGGUIWindow::filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) {
    mouseMove(iX, iY);
    if (!fLua) return;
    try {
        // The paths travel as string arguments of a protected call, never as Lua text.
        std::vector<std::string> paths;
        paths.reserve(iFiles.size());
        for (const std::wstring& file : iFiles) paths.push_back(ConvertToUTF8(file));
        cDroppedFiles drop{&paths};
        Diluculum::callProtected(fLua->getLua()->getState(), callFilesDropped, &drop);
        if (drop.fCalled && drop.fDelivered < paths.size())
            Tavik::trace("filesDropped: %d of %d files passed to mouseFilesDropped, as many as one Lua call takes",
                         int(drop.fDelivered), int(std::min<size_t>(paths.size(), INT32_MAX)));
        if (drop.fStatus != 0) MARZEL_THROW(std::runtime_error(drop.fMessage));
    } catch (const std::exception& e) {
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        alertException(Tavik::getGeneralErrorMessage(outOfMemory) + kPrefix + "filesDropped" + kCaught + e.what());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kPrefix + "filesDropped" + kCaughtUnknown).c_str());
    }
}

void cLuaGGUIWindow::textEditorTextChanged(const std::wstring& iText, bool iFinal) {
    fTextEditorText = ConvertToUTF8(iText).c_str();
    fTextEditorIsEditing = iFinal ? 0.0f : 1.0f;
}

void cLuaGGUIWindow::sizeChangeRealized(int32_t iWidth, int32_t iHeight) {
    fRequestedWidth = windowSide(iWidth);
    fRequestedHeight = windowSide(iHeight);
}

int32_t cLuaGGUIWindow::flush() {
    if (!fLua) return 0;
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("flush");
    int32_t delivered = fLua->sendNotifications(0.0f, true);
    delivered += fStore->flushNotificationQueue(fWindowHandle);
    return delivered;
}

void cLuaGGUIWindow::GUIFlush() {
    if (!fLua) return;
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose != 0);
    scope("GUIFlush");
    for (int32_t round = 0; round < kMaxFlushRounds; ++round) {
        if (flush() != 0) continue;
        if (laterExecute() == 0) return;
    }
    Tavik::trace("%s", kFlushLoop);
}

void cLuaGGUIWindow::updateKeys() {
    const struct {
        Model::cFloatWrap* view;
        int key;
    } kKeys[] = {{&fControlKeyDown, Tavik::kKeyControl}, {&fShiftKeyDown, Tavik::kKeyShift},
                 {&fEscapeKeyDown, Tavik::kKeyEscape},   {&fAltKeyDown, Tavik::kKeyOption},
                 {&fCmdWinKeyDown, Tavik::kKeyCommand},  {&fUpKeyDown, Tavik::kKeyUp},
                 {&fDownKeyDown, Tavik::kKeyDown},       {&fLeftKeyDown, Tavik::kKeyLeft},
                 {&fRightKeyDown, Tavik::kKeyRight}};
    for (const auto& entry : kKeys) *entry.view = Tavik::keyIsDown(entry.key) ? 1.0f : 0.0f;
}

void cLuaGGUIWindow::doInternalResizeIfNeeded(bool iRetina, bool iForce) {
    if (iRetina == fRetina && fRequestedWidth == fWidth && fRequestedHeight == fHeight && !iForce) return;
    fWidth = fRequestedWidth;
    fHeight = fRequestedHeight;
    fRetina = iRetina;
    const int scale = iRetina ? 2 : 1;
    fWindowImage.Free();
    if (fWidth > 0 && fHeight > 0) {
        if (!fWindowImage.Create(fWidth * scale, fHeight * scale, 0)) throw std::bad_alloc();
        fWindowImage.SetDPIScaling(float(scale));
    }
    fDirtyRects.clear();
    fInvalidatedRects.clear();
    fDirtyRects.push_back(sdRect{0, 0, fWidth, fHeight});
    fCurrentFont = iRetina ? &fFont2x : &fFont1x;
}
