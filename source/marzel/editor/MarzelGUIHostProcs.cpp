// The procedures through which editor scripts reach the host and the host window: parameter
// display values and value texts, automation edit gestures, the text box, web views, keyboard
// focus, dragging files out, and the shared image cache. Message thread (the editor's scripts).
#include "MarzelGUI.h"

#include "LogUtils.h"
#include "MarzelGUIArguments.h"
#include "MarzelGUIUtils.h"
#include "MarzelGlobals.h"
#include "MarzelInstanceInterface.h"
#include "MarzelResources.h"
#include "StringUtils.h"
#include "WebBrowserData.h"

#include <stdexcept>
#include <utility>

using namespace EditorArguments;

namespace {

constexpr const char* kNoSuchWebBrowser = ": no such web browser ";
constexpr const char* kNoParamCache = "no parameter cache";
constexpr const char* kZeroByteInName = ": a file name holds a zero byte";
constexpr const char* kUserDomain = "user";
constexpr int32_t kValueTextBytes = 256;  // a value text is cut at 255 bytes

} // namespace

// Builds the table on each call and hands out the handler whose name matches exactly. The handlers
// hold the window's plain pointer, so they must not be called after it is gone. Argument 0 is the
// text that error messages start with; the script's own arguments begin at 1.
cLuaGGUIWindow::tProcedure cLuaGGUIWindow::hostProc(const std::string& iName) {
    // Wraps a method of this class as a procedure, so that longer handlers can live outside the
    // table.
    const auto member = [this](void (cLuaGGUIWindow::*iMember)(const tArgs&, tArgs&)) -> tProcedure {
        return [this, iMember](const tArgs& iArguments, tArgs& oResults) { (this->*iMember)(iArguments, oResults); };
    };
    std::pair<const char*, tProcedure> handlers[] = {
        {"scaleValue",
         [this](const tArgs& iArguments, tArgs& oResults) {
             Model::cFloatParam& param = paramOf(iArguments);
             // The parameter object supplies only the scale and the id; the current value is read
             // from the store.
             oResults.push_back(double(param.fMeta.fScaleData.scale(fStore->getFloat(param.getId()))));
         }},
        {"scaleAndFormatValue",
         [this](const tArgs& iArguments, tArgs& oResults) {
             Model::cFloatParam& param = paramOf(iArguments);
             // The formatter gets the buffer's size along with the buffer, so a long text is cut
             // rather than written past the end.
             char text[kValueTextBytes];
             param.fMeta.scaleAndFormatValue(text, kValueTextBytes, fStore->getFloat(param.getId()));
             oResults.push_back(std::string(text));
         }},
        {"beginEditAutomationParam", member(&cLuaGGUIWindow::procBeginEditAutomationParam)},
        {"setEditAutomationParam", member(&cLuaGGUIWindow::procSetEditAutomationParam)},
        {"endEditAutomationParam", member(&cLuaGGUIWindow::procEndEditAutomationParam)},
        {"wantRepaint", member(&cLuaGGUIWindow::procWantRepaint)},
        {"createTextEditor", member(&cLuaGGUIWindow::procCreateTextEditor)},
        {"grabKeyboardFocus",
         [this](const tArgs&, tArgs&) {
             // The host window may be absent, in which case the call does nothing.
             if (fHostGUI) fHostGUI->grabKeyboardFocusX();
         }},
        {"createWebBrowser", member(&cLuaGGUIWindow::procCreateWebBrowser)},
        {"openWebBrowser", [this](const tArgs& iArguments, tArgs&) { webBrowserOf(iArguments).refresh(fHostGUI); }},
        {"closeWebBrowser", [this](const tArgs& iArguments, tArgs&) { webBrowserOf(iArguments).close(); }},
        {"goToURL", member(&cLuaGGUIWindow::procGoToURL)},
        {"getWebBrowserContent",
         [this](const tArgs& iArguments, tArgs& oResults) {
             oResults.push_back(webBrowserOf(iArguments).getContent());
         }},
        {"performExternalDragDropOfFiles", member(&cLuaGGUIWindow::procPerformExternalDragDropOfFiles)},
        {"getPixelDataSize",
         [](const tArgs&, tArgs& oResults) { oResults.push_back(double(s_info_pixeldata_loaded.load())); }},
        {"purgeResources",
         [this](const tArgs& iArguments, tArgs&) { fGlobals->userResourceCache_purge(integerAt(iArguments, 1)); }},
        {"pushAutomationToHost",
         [this](const tArgs&, tArgs&) {
             if (fInstance) fInstance->pushAutomationToHost();
         }},
        {"getWrapperType",
         [this](const tArgs&, tArgs& oResults) {
             oResults.push_back(fInstance ? fInstance->getWrapperType() : std::string("Undefined"));
         }},
        // 1: model object name. The host's readout of a host parameter; for any other float
        // object the value text of its meta spec, as scaleAndFormatValue gives it.
        {"getParamText",
         [this](const tArgs& iArguments, tArgs& oResults) {
             Model::cFloatParam& param = paramOf(iArguments);
             std::string text;
             // The fallback covers two cases: there is no instance, or the instance declines
             // because it has no readout for this id.
             if (!fInstance || !fInstance->getHostParamText(param.getId(), text)) {
                 char buffer[kValueTextBytes];
                 param.fMeta.scaleAndFormatValue(buffer, kValueTextBytes, fStore->getFloat(param.getId()));
                 text = buffer;
             }
             oResults.push_back(text);
         }},
        // 1: model object name, 2: typed text. The value (0 to 1) the text stands for, read
        // as the host reads its parameter field; nothing when it is no host parameter or the
        // text cannot be read. The value is not set: the script decides (and opens a gesture).
        {"getParamValueForText",
         [this](const tArgs& iArguments, tArgs& oResults) {
             Model::cFloatParam& param = paramOf(iArguments);
             const std::string& text = stringAt(iArguments, 2);
             float value = 0.0f;
             if (fInstance && fInstance->getHostParamValueForText(param.getId(), text, value))
                 oResults.push_back(double(value));
         }},
    };
    for (auto& [name, handler] : handlers)
        if (iName == name) return std::move(handler);
    MARZEL_THROW(std::out_of_range("no host procedure " + iName));
}

// Shared by the handlers that need the parameter object itself. The name is read first, so a wrong
// argument is reported before a missing cache.
Model::cFloatParam& cLuaGGUIWindow::paramOf(const tArgs& iArguments) {
    const std::string& name = stringAt(iArguments, 1);
    if (!fParamCache) MARZEL_THROW(std::runtime_error(kNoParamCache));
    return *fParamCache->get(name.c_str());
}

// Takes the index that createWebBrowser returned. With two browsers 0 and 1 are valid, while 2 or
// -1 throws with the procedure's name in front. The reference is to the browser object and not to
// its slot, so it survives growth of the vector.
cWebBrowserData& cLuaGGUIWindow::webBrowserOf(const tArgs& iArguments) {
    const int32_t index = integerAt(iArguments, 1);
    if (index < 0 || size_t(index) >= fWebBrowsers.size())
        MARZEL_THROW(std::runtime_error(iArguments[0].asString() + kNoSuchWebBrowser + std::to_string(index)));
    return *fWebBrowsers[size_t(index)];
}

//==== automation edit gestures: the instance passes them on for host parameters only ====

void cLuaGGUIWindow::procBeginEditAutomationParam(const tArgs& iArguments, tArgs&) {
    const int32_t id = fStore->nameToId(stringAt(iArguments, 1).c_str());
    // A name without an id is passed over silently here and in the next two procedures. Nothing
    // here pairs the calls, so a script that begins a gesture has to end it itself.
    if (id >= 0 && fInstance) fInstance->beginEditAutomationParam(id);
}

void cLuaGGUIWindow::procSetEditAutomationParam(const tArgs& iArguments, tArgs&) {
    const int32_t id = fStore->nameToId(stringAt(iArguments, 1).c_str());
    // The value sent is the one in the store at this moment; the script passes only the name, so
    // it must set the object before this call.
    if (id >= 0 && fInstance) fInstance->setEditAutomationParam(id, fStore->getFloat(id));
}

void cLuaGGUIWindow::procEndEditAutomationParam(const tArgs& iArguments, tArgs&) {
    const int32_t id = fStore->nameToId(stringAt(iArguments, 1).c_str());
    if (id >= 0 && fInstance) fInstance->endEditAutomationParam(id);
}

//==== host widgets ====

void cLuaGGUIWindow::procCreateTextEditor(const tArgs& iArguments, tArgs&) {
    // All arguments are read before the host window is looked at, so a wrong one is reported even
    // when no window is there.
    const int32_t x = integerAt(iArguments, 1), y = integerAt(iArguments, 2);
    const int32_t width = integerAt(iArguments, 3), height = integerAt(iArguments, 4);
    const std::string& text = stringAt(iArguments, 5);
    // The last three arguments are optional: without them the field has a single line, a maximum
    // length of 0 and no password character.
    const bool multiLine = has(iArguments, 6) ? booleanAt(iArguments, 6) : false;
    const int32_t maxLength = has(iArguments, 7) ? integerAt(iArguments, 7) : 0;
    wchar_t password = 0;
    if (has(iArguments, 8)) {
        const std::wstring decoded = ConvertToWideStringFromUTF8(stringAt(iArguments, 8).c_str());
        // Only the first character counts, so "*ab" gives '*'. An empty text leaves 0, the same as
        // no argument.
        if (!decoded.empty()) password = decoded[0];
    }
    if (!fHostGUI) return;
    fHostGUI->createTextEditor(x, y, width, height, ConvertToWideStringFromUTF8(text.c_str()), multiLine, maxLength,
                               password);
}

void cLuaGGUIWindow::procCreateWebBrowser(const tArgs& iArguments, tArgs& oResults) {
    // Taken before the entry is added, so it is the new entry's position: with two browsers
    // present, the new one gets 2. The closeWebBrowser handler leaves its entry in the vector, so
    // indices already handed out keep their meaning.
    const size_t index = fWebBrowsers.size();
    const int32_t x = integerAt(iArguments, 1), y = integerAt(iArguments, 2);
    const int32_t width = integerAt(iArguments, 3), height = integerAt(iArguments, 4);
    std::string callback = has(iArguments, 5) ? stringAt(iArguments, 5) : std::string();
    // Reached only when all arguments have been read, so a wrong one leaves the list of browsers
    // unchanged.
    fWebBrowsers.push_back(std::make_shared<cWebBrowserData>(fLua, std::move(callback), x, y, width, height));
    fWebBrowsers.back()->refresh(fHostGUI);
    oResults.push_back(double(index));
}

void cLuaGGUIWindow::procGoToURL(const tArgs& iArguments, tArgs&) {
    cWebBrowserData& entry = webBrowserOf(iArguments);
    // The address is stored first because the refresh that follows is what brings the change to
    // the host window. A bad index throws before anything is altered.
    entry.setURL(stringAt(iArguments, 2));
    entry.refresh(fHostGUI);
}

// The files, named in domain "user", leave in the table's key order as full paths.
void cLuaGGUIWindow::procPerformExternalDragDropOfFiles(const tArgs& iArguments, tArgs& oResults) {
    const Diluculum::LuaValueMap files = at(iArguments, 1).asTable();
    std::vector<std::wstring> paths;
    paths.reserve(files.size());
    iIOResourceInstance* resources = fGlobals->getIOResourceInstance();
    // All names are checked and resolved before the host is called, so one bad entry prevents the
    // whole drag and not just its own file.
    for (const auto& [key, value] : files) {
        const std::string& name = value.asString();
        // A Lua string may contain zero bytes, but c_str() is read only up to the first one:
        // "a.wav", a zero byte and ".txt" would silently name "a.wav".
        if (name.find('\0') != std::string::npos)
            MARZEL_THROW(std::runtime_error(iArguments[0].asString() + kZeroByteInName));
        paths.push_back(resources->getResourcePath(kUserDomain, name.c_str()));
    }
    // The script gets false when there is no host window, otherwise the host's own answer.
    oResults.push_back(fHostGUI ? fHostGUI->performExternalDragDropOfFiles(paths, false) : false);
}
