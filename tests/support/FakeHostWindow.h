// A host window for editor tests: keeps every repaint request (x, y, width, height) in order
// and offers no web view, text box or drag. Threads: test thread only.
#pragma once

#include "PlugWrap.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace MarzelTest {

class cFakeHostWindow final : public PlugWrap::iHostGUI {
public:
    using tRect = std::array<int32_t, 4>;

    void invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override {
        fInvalidated.push_back({iX, iY, iWidth, iHeight});
    }
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override {}
    void grabKeyboardFocusX() override {}
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool) override { return false; }

    std::vector<tRect> fInvalidated;
};

} // namespace MarzelTest
