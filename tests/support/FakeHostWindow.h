// A host window for editor tests: keeps every repaint request (x, y, width, height) in order,
// every text box, focus request and drag asked of it, and makes web views that record the
// addresses they load, serve a page content that the test sets and can ask their receiver
// as a real view does. Threads: test thread only.
#pragma once

#include "PlugWrap.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

class cFakeHostWindow final : public PlugWrap::iHostGUI {
public:
    using tRect = std::array<int32_t, 4>;

    // What one web view has seen; it stays with the window after the view is gone.
    struct cWebView {
        tRect fRect{};
        PlugWrap::iWebBrowserEvents* fEvents = nullptr;
        std::vector<std::string> fLoaded;  // goToURL, in order
        std::string fContent;              // what getContent answers
        bool fAlive = true;                // false once its owner dropped it
        // The view asks before following iURL (false) or reports a finished load (true).
        bool ask(const std::string& iURL, bool iFinished) { return fEvents->locationChangeRequest(iURL, iFinished); }
    };
    struct cTextEditor {
        tRect fRect;
        std::wstring fText;
        bool fMultiLine;
        int32_t fMaxLength;
        wchar_t fPassword;
    };

    void invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override {
        fInvalidated.push_back({iX, iY, iWidth, iHeight});
    }
    PlugWrap::iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                            PlugWrap::iWebBrowserEvents* iEvents) override {
        auto record = std::make_shared<cWebView>();
        record->fRect = {iX, iY, iWidth, iHeight};
        record->fEvents = iEvents;
        fWebViews.push_back(record);
        return new cView(record);
    }
    void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, const std::wstring& iText,
                          bool iMultiLine, int32_t iMaxLength, wchar_t iPassword) override {
        fTextEditors.push_back({{iX, iY, iWidth, iHeight}, iText, iMultiLine, iMaxLength, iPassword});
    }
    void grabKeyboardFocusX() override { ++fFocusRequests; }
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iFiles, bool iCanMove) override {
        fDrags.push_back(iFiles);
        fDragsCanMove.push_back(iCanMove);
        return fDragAnswer;
    }

    // The views alive now.
    int liveWebViews() const {
        int n = 0;
        for (const auto& view : fWebViews) n += view->fAlive ? 1 : 0;
        return n;
    }

    std::vector<tRect> fInvalidated;
    std::vector<std::shared_ptr<cWebView>> fWebViews;  // every view made, in order
    std::vector<cTextEditor> fTextEditors;
    int fFocusRequests = 0;
    std::vector<std::vector<std::wstring>> fDrags;
    std::vector<bool> fDragsCanMove;
    bool fDragAnswer = true;

private:
    class cView final : public PlugWrap::iWebBrowser {
    public:
        explicit cView(std::shared_ptr<cWebView> iRecord) : fRecord(std::move(iRecord)) {}
        ~cView() override { fRecord->fAlive = false; }
        void goToURL(const std::string& iURL) override { fRecord->fLoaded.push_back(iURL); }
        std::string getContent() override { return fRecord->fContent; }

    private:
        std::shared_ptr<cWebView> fRecord;
    };
};

} // namespace MarzelTest
