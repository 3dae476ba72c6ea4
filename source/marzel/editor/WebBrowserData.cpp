// Web-view entries of the editor window and the callback protocol of their views.
#include "WebBrowserData.h"

#include "DebugUtils.h"
#include "LogUtils.h"
#include "LuaExceptions.h"
#include "LuaState.h"

#include <lua5.1/lua.hpp>

#include <new>
#include <stdexcept>

namespace {

constexpr const char* kCaught = "cWebBrowserData::locationChangeRequest: exception: ";
constexpr const char* kCaughtUnknown = "cWebBrowserData::locationChangeRequest:unknown exception";
constexpr const char* kNotAName = "callback is not a Lua name: ";

// One protected call of the callback; the texts go in as Lua strings, byte for byte.
struct cCallbackCall {
    // The pointers refer to strings of the caller, which must outlive the protected call.
    const std::string* fName;
    const std::string* fURL;
    bool fFinished;
    const std::string* fContent;  // null: two arguments
    int fStatus = 0;
    std::string fMessage;
    bool fIsBoolean = false;
    bool fAnswer = false;
};

void runCallback(lua_State* iL, void* iData) {
    auto* call = static_cast<cCallbackCall*>(iData);
    // The stack may already hold values of an outer call, so results are found relative to this
    // height and the stack is cut back to it at the end.
    const int base = lua_gettop(iL);
    lua_getglobal(iL, call->fName->c_str());
    lua_pushlstring(iL, call->fURL->data(), call->fURL->size());
    lua_pushboolean(iL, call->fFinished ? 1 : 0);
    if (call->fContent) lua_pushlstring(iL, call->fContent->data(), call->fContent->size());
    // The argument count must match the pushes above: address and finished flag, plus the content
    // if given. All results are kept, but only the first is looked at, and only a real boolean
    // counts as an answer.
    call->fStatus = lua_pcall(iL, call->fContent ? 3 : 2, LUA_MULTRET, 0);
    if (call->fStatus != 0) {
        Diluculum::errorTextOf(iL, call->fMessage);
    } else if (lua_gettop(iL) > base && lua_type(iL, base + 1) == LUA_TBOOLEAN) {
        call->fIsBoolean = true;
        call->fAnswer = lua_toboolean(iL, base + 1) != 0;
    }
    lua_settop(iL, base);
}

// The address without its query and fragment, which may carry what a page keeps private.
std::string withoutQuery(const std::string& iURL) { return iURL.substr(0, iURL.find_first_of("?#")); }

} // namespace

cWebBrowserData::cWebBrowserData(pLuaWithModel iLua, std::string iCallback, int32_t iX, int32_t iY, int32_t iWidth,
                                 int32_t iHeight)
    : fLua(std::move(iLua)), fCallback(std::move(iCallback)), fX(iX), fY(iY), fWidth(iWidth), fHeight(iHeight) {}

cWebBrowserData::~cWebBrowserData() {
    fView.reset();  // the host's view goes before the receiver it calls
}

void cWebBrowserData::refresh(PlugWrap::iHostGUI* iHostGUI) {
    if (!iHostGUI) return;
    fClosePending = false;  // shown again: a close left for later is void
    if (!fView) fView.reset(iHostGUI->createWebBrowser(fX, fY, fWidth, fHeight, this));
    // The host may give no view, so it is tested again. With an empty address the view is left
    // without a page to load.
    if (fView && !fURL.empty()) fView->goToURL(fURL);
}

void cWebBrowserData::close() {
    // During a callback the view may be the caller, and destroying it here would pull it away
    // under its own running call. The close is only noted.
    if (fCallbackDepth > 0)
        fClosePending = true;
    else
        fView.reset();
}

void cWebBrowserData::finishClose() {
    // The end of a callback just lowers the depth; a noted close happens when this is called
    // afterwards. With nested callbacks it does nothing until the outermost has returned.
    if (!fClosePending || fCallbackDepth > 0) return;
    fClosePending = false;
    fView.reset();
}

std::string cWebBrowserData::getContent() const { return hasView() ? fView->getContent() : std::string(); }

// Plain ASCII ranges keep the test independent of the locale: "onLoad_2" passes, "2nd" and "a.b"
// don't.
bool cWebBrowserData::isCallbackName(const std::string& iName) {
    if (iName.empty() || (iName[0] >= '0' && iName[0] <= '9')) return false;
    for (const char c : iName) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

void cWebBrowserData::callBack(const std::string& iURL, bool iFinished, const std::string* iContent,
                               bool& oIsBoolean, bool& oAnswer) {
    if (!isCallbackName(fCallback)) MARZEL_THROW(std::runtime_error(kNotAName + fCallback));
    cCallbackCall call{&fCallback, &iURL, iFinished, iContent};
    Diluculum::callProtected(fLua->getLua()->getState(), runCallback, &call);
    // Raised only once the protected call has returned, so no C++ exception crosses Lua's frames.
    // The out parameters are still untouched then and keep the caller's earlier values.
    if (call.fStatus != 0) Diluculum::throwLuaError(call.fStatus, call.fMessage);
    oIsBoolean = call.fIsBoolean;
    oAnswer = call.fAnswer;
}

bool cWebBrowserData::locationChangeRequest(const std::string& iURL, bool iFinished) {
    bool isBoolean = false, answer = false;  // the results held so far
    // Counts on construction and uncounts on destruction, so the early return below and an
    // exception both leave the depth balanced.
    struct cDepth {
        int32_t& fDepth;
        explicit cDepth(int32_t& ioDepth) : fDepth(++ioDepth) {}
        ~cDepth() { --fDepth; }
    } depth(fCallbackDepth);
    try {
        if (gLogUtilsTraceVerbose) Tavik::trace("locationChangeRequest: %s", withoutQuery(iURL).c_str());
        if (fCallback.empty() || !fLua) return true;
        callBack(iURL, iFinished, nullptr, isBoolean, answer);
        // The content is fetched only if the page is finished and the first call answered true; a
        // second call then delivers it. That call's result replaces the first: if it returns no
        // boolean, the request is allowed, and if it raises, the first answer of true stands.
        if (iFinished && isBoolean && answer) {
            const std::string content = getContent();
            callBack(iURL, true, &content, isBoolean, answer);
        }
    } catch (const std::exception& e) {
        // Memory can run out on the C++ side or inside Lua, and each has its own exception type;
        // both choose the same general message.
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
                                 dynamic_cast<const Diluculum::LuaMemoryError*>(&e) != nullptr;
        Tavik::alert((Tavik::getGeneralErrorMessage(outOfMemory) + kCaught + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + kCaughtUnknown).c_str());
    }
    // Without a boolean answer, as after a failed first call or a callback that returns nothing,
    // the change of address is allowed.
    return isBoolean ? answer : true;
}
