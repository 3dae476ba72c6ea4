// One web view that an editor script asked for: its rectangle, its URL and the name of its
// callback, and the host's view while the editor is open. The entry outlives its view, so the
// view's questions always reach a live receiver. Page addresses and contents reach the
// callback only as string arguments of a protected call: nothing from the web becomes Lua
// text. Threads: message thread (the host asks there, and only it runs the editor's Lua).
#pragma once

#include "LuaWithModel.h"
#include "PlugWrap.h"

#include <cstdint>
#include <memory>
#include <string>

class cWebBrowserData final : public PlugWrap::iWebBrowserEvents {
public:
    // iLua may be null: the callback then never runs and every answer is true.
    cWebBrowserData(pLuaWithModel iLua, std::string iCallback, int32_t iX, int32_t iY, int32_t iWidth,
                    int32_t iHeight);
    ~cWebBrowserData() override;
    cWebBrowserData(const cWebBrowserData&) = delete;
    cWebBrowserData& operator=(const cWebBrowserData&) = delete;

    // With a host window: makes the view when there is none, then loads the URL when one is set.
    void refresh(PlugWrap::iHostGUI* iHostGUI);
    // Drops the view (the host removes it); the entry stays. Asked from within the view's own
    // question (a callback that closes its view), the view goes at finishClose instead: the
    // host's view is still running the call that asked.
    void close();
    // Drops a view that close left for later; the window calls it at every idle tick.
    void finishClose();
    void setURL(const std::string& iURL) { fURL = iURL; }
    const std::string& getURL() const { return fURL; }
    bool hasView() const { return fView != nullptr && !fClosePending; }
    // The page the view shows; "" without a view.
    std::string getContent() const;

    // Before the view follows a link (iFinished false; the host obeys the answer) and when a
    // page has finished loading (true; the answer is ignored). Runs the callback
    // callback(url, finished) and, when it answers true to a finished load, once more as
    // callback(url, true, content). The answer is the callback's last boolean answer, true
    // when it gave none. A failure is alerted and answered as far as it got.
    bool locationChangeRequest(const std::string& iURL, bool iFinished) override;

    // Whether a callback name is a plain Lua name (letters, digits and "_", not starting with
    // a digit), the only names the callback is looked up by.
    static bool isCallbackName(const std::string& iName);

private:
    // Runs the callback with the arguments; oAnswer becomes its first result when that is a
    // boolean. Raises the binding's error when the call fails.
    void callBack(const std::string& iURL, bool iFinished, const std::string* iContent, bool& oIsBoolean,
                  bool& oAnswer);

    pLuaWithModel fLua;
    std::string fCallback;
    int32_t fX, fY, fWidth, fHeight;
    std::string fURL;
    std::unique_ptr<PlugWrap::iWebBrowser> fView;
    int32_t fCallbackDepth = 0;  // the view's questions being answered now
    bool fClosePending = false;
};
