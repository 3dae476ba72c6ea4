// The host's editor object: forwards to the inner editor.
#include "GUIProxy.h"

cGUIProxy::~cGUIProxy() {
    // Told while fInner is still held, so the target outlives the owner's reaction, such as cGGUI
    // closing its window. A null owner, absent from the start or detached since, is skipped.
    if (fCallbacks) fCallbacks->guiDeleted();
    fInner.reset();  // the window itself lives on with its instance
}

void cGUIProxy::mouseMove(float iX, float iY) {
    if (validate() && fInner) fInner->mouseMove(iX, iY);
}
void cGUIProxy::mouseDown(float iX, float iY, PlugWrap::eButton iButton) {
    if (validate() && fInner) fInner->mouseDown(iX, iY, iButton);
}
void cGUIProxy::mouseUp(float iX, float iY, PlugWrap::eButton iButton) {
    if (validate() && fInner) fInner->mouseUp(iX, iY, iButton);
}
void cGUIProxy::mouseWheelMove(float iX, float iY, float iDeltaX, float iDeltaY, bool iReversed) {
    if (validate() && fInner) fInner->mouseWheelMove(iX, iY, iDeltaX, iDeltaY, iReversed);
}
// Without a target the answer is false, so the host sees the key as not taken.
bool cGUIProxy::keyPressed(const PlugWrap::cKeyPress& iKey) { return validate() && fInner ? fInner->keyPressed(iKey) : false; }
void cGUIProxy::draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                     std::vector<PlugWrap::cPixelDataRect>& oRects, float iDisplayScale, bool& oDoubleResolution) {
    // Without a target, oRects and oDoubleResolution keep whatever the caller put in them.
    if (validate() && fInner) fInner->draw(iX, iY, iWidth, iHeight, oRects, iDisplayScale, oDoubleResolution);
}
void cGUIProxy::filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) {
    if (validate() && fInner) fInner->filesDropped(iX, iY, iFiles);
}
void cGUIProxy::textEditorTextChanged(const std::wstring& iText, bool iFinal) {
    if (validate() && fInner) fInner->textEditorTextChanged(iText, iFinal);
}
// Passes on the size in the host's own order of width and height, without storing it here.
void cGUIProxy::sizeChangeRealized(int32_t iWidth, int32_t iHeight) {
    if (validate() && fInner) fInner->sizeChangeRealized(iWidth, iHeight);
}
