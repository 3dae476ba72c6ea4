// The editor object the host holds: it forwards every editor event to its target (the editor
// owner's window, or for the reboot proxy the inner proxy, which it may replace while the host
// keeps its editor) and tells its owner when the host deletes it. A fresh proxy is handed out
// for every editor the host opens; the target it holds keeps the window alive.
// Threads: message thread only (the host's editor calls, replacement and deletion).
#pragma once

#include "PlugWrap.h"

#include <memory>

// The owner's side of a cGUIProxy.
class iGUIProxyCallbacks {
public:
    // The host deleted the cGUIProxy; it must not be reached any more.
    virtual void guiDeleted() = 0;

protected:
    ~iGUIProxyCallbacks() = default;
};

class cGUIProxy final : public PlugWrap::iGUI {
public:
    // iOwner (not owned) may be null; it must outlive the proxy or be detached first.
    explicit cGUIProxy(iGUIProxyCallbacks* iOwner, std::shared_ptr<PlugWrap::iGUI> iTarget = nullptr)
        : fCallbacks(iOwner), fInner(std::move(iTarget)) {}
    // Calls guiDeleted of the owner first, then releases the target.
    ~cGUIProxy() override;
    cGUIProxy(const cGUIProxy&) = delete;
    cGUIProxy& operator=(const cGUIProxy&) = delete;

    const std::shared_ptr<PlugWrap::iGUI>& getInner() const { return fInner; }
    void setInner(std::shared_ptr<PlugWrap::iGUI> iInner) { fInner = std::move(iInner); }
    // The owner goes before the host deletes its editor: no guiDeleted will reach it.
    void detachCallbacks() { fCallbacks = nullptr; }

    // Whether events may pass to the target; always true.
    bool validate() { return true; }

    //==== PlugWrap::iGUI: forwarded to the target when validate() allows; without a target,
    // nothing happens
    void mouseMove(float iX, float iY) override;
    void mouseDown(float iX, float iY, PlugWrap::eButton iButton) override;
    void mouseUp(float iX, float iY, PlugWrap::eButton iButton) override;
    void mouseWheelMove(float iX, float iY, float iDeltaX, float iDeltaY, bool iReversed) override;
    bool keyPressed(const PlugWrap::cKeyPress& iKey) override;
    void draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, std::vector<PlugWrap::cPixelDataRect>& oRects,
              float iDisplayScale, bool& oDoubleResolution) override;
    void filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) override;
    void textEditorTextChanged(const std::wstring& iText, bool iFinal) override;
    void sizeChangeRealized(int32_t iWidth, int32_t iHeight) override;

private:
    iGUIProxyCallbacks* fCallbacks;
    std::shared_ptr<PlugWrap::iGUI> fInner;
};
