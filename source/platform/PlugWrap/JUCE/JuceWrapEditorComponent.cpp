// Editor window: events in, pixels out, size and zoom kept in step with the instance.
#include "JuceWrapEditorComponent.h"

#include "JuceWebBrowser.h"
#include "LogUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Joins the plug-in's editor, which works in logical units, to a JUCE window measured in pixels,
// with fZoom as the ratio between them. Mouse and paint events go through validateGUI, which
// creates the editor on first need; key, drop and text events have no effect while there is none.
// Pointer movement also makes validateSizeAndZoom pick up a new size or zoom. For a paint the
// editor supplies pixel rectangles, copyPixels moves them into fImage, and those parts are drawn
// scaled. Typed text comes back through the popup text editor's listener calls.
constexpr const char* kUnknownValidateException = "JuceWrapEditorComponent::validateGUI() Unknown exception";
// The single-precision value of 256 / 90: the editor's wheel units per framework wheel unit.
constexpr float kWheelFactor = 2.8444445f;

// The index is shared with buttonNamed and fButtonDown: 0 left, 1 right, 2 middle. A new order
// must be made in all of them; it also decides which button is handled first when an event names
// several.
const PlugWrap::eButton kButtons[3] = {PlugWrap::kButtonLeft, PlugWrap::kButtonRight, PlugWrap::kButtonMiddle};

bool buttonNamed(const juce::ModifierKeys& iModifiers, int iIndex) {
    switch (iIndex) {
        case 0: return iModifiers.isLeftButtonDown();
        case 1: return iModifiers.isRightButtonDown();
        default: return iModifiers.isMiddleButtonDown();
    }
}

float sanitisedZoom(float iZoom) {
    // std::clamp would hand a NaN straight back, since comparisons with it are false, so it is
    // caught first.
    if (std::isnan(iZoom)) return 1.0f;
    return std::clamp(iZoom, JuceWrapEditorComponent::kMinZoom, JuceWrapEditorComponent::kMaxZoom);
}

// The range is checked before the cast because converting a float that does not fit an int is
// undefined. The fraction is cut off: 366.3 gives 366.
int sanitisedSize(float iSize) {
    if (!(iSize >= 1.0f)) return 1;  // also NaN
    if (iSize >= static_cast<float>(JuceWrapEditorComponent::kMaxSize)) return JuceWrapEditorComponent::kMaxSize;
    return static_cast<int>(iSize);
}

std::wstring toWide(const juce::String& iText) {
    return std::wstring(iText.toWideCharPointer());
}

juce::String fromWide(const std::wstring& iText) {
    return juce::String(iText.c_str());
}

} // namespace

// JUCE expects an editor to have its size by the end of the constructor, so validateSizeAndZoom
// runs here; through validateGUI it can already create the engine's editor. hasRetina gives only
// the starting resolution, which paint replaces with what it finds after drawing.
JuceWrapEditorComponent::JuceWrapEditorComponent(juce::AudioProcessor& iProcessor, PlugWrap::iPlug& iPlug)
    : juce::AudioProcessorEditor(iProcessor), fPlug(iPlug), fResolutionFactor(PlugWrap::hasRetina() ? 2 : 1) {
    validateSizeAndZoom();
    setWantsKeyboardFocus(true);
    // A click leaves the keyboard focus where it is; grabKeyboardFocusX takes it on request.
    setMouseClickGrabsKeyboardFocus(false);
}

JuceWrapEditorComponent::~JuceWrapEditorComponent() {
    fTextEditor.reset();  // an open edit reaches the editor as final text here
    fRects.clear();
    fImage = juce::Image();
    fGUI.reset();  // tells the engine side that the window is gone
}

//==== validation ====

bool JuceWrapEditorComponent::validateGUI() {
    // createEditor receives this window as its host and may call back into it. Such a nested call
    // gets false instead of starting a second creation.
    if (fValidating) return false;
    fValidating = true;
    try {
        if (fGUI == nullptr) {
            fGUI.reset(fPlug.createEditor(this));
            if (fGUI != nullptr) fTextEditor = std::make_unique<PopupTextEditor>(getName(), this);
        }
    } catch (const std::exception& e) {
        // The flag is cleared before the throw, or every later call would return false and the
        // editor could never be created.
        fValidating = false;
        const std::string text = e.what();
        MARZEL_THROW(std::runtime_error(text));
    } catch (...) {
        fValidating = false;
        MARZEL_THROW(std::runtime_error(kUnknownValidateException));
    }
    fValidating = false;
    return fGUI != nullptr;
}

// Reads size and zoom from the plug-in, limits them and brings window and editor into line. It is
// cheap to call often: when neither the pixel size nor the logical size has changed, it only
// recomputes fZoom.
void JuceWrapEditorComponent::validateSizeAndZoom() {
    // The plug-in's numbers may come from scripts: a zoom outside [0.25, 4] or NaN, or a
    // size of 0 or a huge one, would make a NaN mapping or a huge image.
    const int w = sanitisedSize(static_cast<float>(fPlug.getWidth()));
    const int h = sanitisedSize(static_cast<float>(fPlug.getHeight()));
    // The window stays within the largest size too: the zoom shrinks to fit it.
    const float limit = static_cast<float>(kMaxSize);
    const float z = std::min({sanitisedZoom(fPlug.getZoom()), limit / static_cast<float>(w), limit / static_cast<float>(h)});
    const int pw = sanitisedSize(z * static_cast<float>(w));
    const int ph = sanitisedSize(z * static_cast<float>(h));
    // For a width of 333 and a zoom of 1.1, 366.3 is cut to 366 and fZoom becomes 366/333, about
    // 1.0991. The height uses this same ratio.
    fZoom = static_cast<float>(pw) / static_cast<float>(w);  // maps exactly onto the integer width

    // invalidate maps through fZoom and clips to the pixel size, so both must hold their new
    // values before it is called.
    if (pw != fPixelWidth || ph != fPixelHeight) {
        fPixelWidth = pw;
        fPixelHeight = ph;
        setSize(pw, ph);
        invalidate(0, 0, w, h);
        fImageStale = true;
    }
    // The logical size is checked separately because it can change while the pixel size does not,
    // as when the size doubles and the zoom halves. The new values are stored before the editor is
    // told, so a nested call sees no further change.
    if (w != fLogicalWidth || h != fLogicalHeight) {
        fLogicalWidth = w;
        fLogicalHeight = h;
        fImageStale = true;
        if (validateGUI()) fGUI->sizeChangeRealized(w, h);
    }
}

//==== PlugWrap::iHostGUI ====

juce::Rectangle<int> JuceWrapEditorComponent::getInvalidArea(int32_t iX, int32_t iY, int32_t iWidth,
                                                             int32_t iHeight) const {
    // Without scaling there is no smoothing to cover, so the area passes through with only
    // negative sizes cut to zero.
    if (fZoom == 1.0f) return {iX, iY, std::max(0, iWidth), std::max(0, iHeight)};
    // The origin is rounded down and the size up. At zoom 1.5, x 10 and width 5 give 15 and 8; the
    // margin below makes that x 14 and width 10, which covers the true span from 15 to 22.5.
    const int x0 = static_cast<int>(std::floor(static_cast<float>(iX) * fZoom));
    const int y0 = static_cast<int>(std::floor(static_cast<float>(iY) * fZoom));
    const int w0 = static_cast<int>(std::ceil(static_cast<float>(iWidth) * fZoom));
    const int h0 = static_cast<int>(std::ceil(static_cast<float>(iHeight) * fZoom));
    // One component pixel more on each side covers the scaled image's smoothing.
    const int x = x0 <= 0 ? 0 : x0 - 1;
    const int y = y0 <= 0 ? 0 : y0 - 1;
    const int w = x + w0 + 2 > fPixelWidth ? fPixelWidth - x : w0 + 2;
    const int h = y + h0 + 2 > fPixelHeight ? fPixelHeight - y : h0 + 2;
    // An area that starts beyond the right or bottom edge comes out negative here and is returned
    // as empty, which invalidate then skips.
    if (w < 0 || h < 0) return {};
    return {x, y, w, h};
}

void JuceWrapEditorComponent::invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) {
    const juce::Rectangle<int> area = getInvalidArea(iX, iY, iWidth, iHeight);
    if (!area.isEmpty()) repaint(area);
}

PlugWrap::iWebBrowser* JuceWrapEditorComponent::createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth,
                                                                 int32_t iHeight,
                                                                 PlugWrap::iWebBrowserEvents* iEvents) {
    // Adding a child component does not pass ownership to the parent in JUCE, so the returned
    // pointer is still the caller's to manage. The bounds are converted to pixels once, with the
    // zoom of this moment.
    auto* browser = new JuceWebBrowser(iEvents);
    browser->setBounds(static_cast<int>(static_cast<float>(iX) * fZoom), static_cast<int>(static_cast<float>(iY) * fZoom),
                       static_cast<int>(static_cast<float>(iWidth) * fZoom),
                       static_cast<int>(static_cast<float>(iHeight) * fZoom));
    addAndMakeVisible(browser);
    return browser;
}

void JuceWrapEditorComponent::createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                               const std::wstring& iText, bool iMultiLine, int32_t iMaxLength,
                                               wchar_t iPasswordCharacter) {
    if (fGUI == nullptr || fTextEditor == nullptr) return;
    // The whole text is kept for textEditRejected, even when the box shows less. With a maximum
    // length of 3, "Hello" is shown as "Hel", but a rejected edit gives "Hello" back.
    fOpeningText = fromWide(iText);
    const juce::String shown = iMaxLength > 0 ? fOpeningText.substring(0, iMaxLength) : fOpeningText;
    fGUI->textEditorTextChanged(toWide(shown), false);
    // JUCE takes a length of 0 as no limit, and an empty set of allowed characters as all allowed.
    fTextEditor->getBox().setInputRestrictions(iMaxLength > 0 ? iMaxLength : 0, juce::String());
    // The box is placed in screen coordinates, so the window's own screen position is added to the
    // scaled offset.
    const juce::Point<int> origin = getScreenPosition();
    fTextEditor->showOverWithText(origin.x + static_cast<int>(static_cast<float>(iX) * fZoom),
                                  origin.y + static_cast<int>(static_cast<float>(iY) * fZoom),
                                  static_cast<int>(static_cast<float>(iWidth) * fZoom),
                                  static_cast<int>(static_cast<float>(iHeight) * fZoom), shown, iMultiLine,
                                  static_cast<juce::juce_wchar>(iPasswordCharacter));
}

bool JuceWrapEditorComponent::performExternalDragDropOfFiles(const std::vector<std::wstring>& iFiles, bool iCanMove) {
    if (fGUI == nullptr) return false;
    for (int i = 0; i < 3; ++i) {
        if (!fButtonDown[i]) continue;
        // The system's drag swallows the release: the editor hears it now.
        fButtonDown[i] = false;
        fGUI->mouseUp(fLastMouseX, fLastMouseY, kButtons[i]);
        break;
    }
    juce::StringArray files;
    for (const auto& file : iFiles) files.add(fromWide(file));
    return juce::DragAndDropContainer::performExternalDragDropOfFiles(files, iCanMove, this);
}

void JuceWrapEditorComponent::grabKeyboardFocusX() {
    grabKeyboardFocus();
}

//==== framework events ====

void JuceWrapEditorComponent::sendMouseMove(float iX, float iY) {
    if (iX != fLastMouseX || iY != fLastMouseY) {
        fLastMouseX = iX;
        fLastMouseY = iY;
        fGUI->mouseMove(iX, iY);
    }
}

void JuceWrapEditorComponent::mouseMove(const juce::MouseEvent& iEvent) {
    if (validateGUI()) sendMouseMove(iEvent.position.x / fZoom, iEvent.position.y / fZoom);
    validateSizeAndZoom();  // a zoom or size change reaches the window at the next movement
}

// JUCE reports movement with a button held as a drag; the editor gets it as an ordinary move and
// knows the button from the earlier press.
void JuceWrapEditorComponent::mouseDrag(const juce::MouseEvent& iEvent) {
    mouseMove(iEvent);
}

void JuceWrapEditorComponent::mouseDown(const juce::MouseEvent& iEvent) {
    // The move goes first, so the editor knows where the pointer is before it hears of the button.
    mouseMove(iEvent);
    mouseDownI(iEvent.mods, iEvent.position.x / fZoom, iEvent.position.y / fZoom);
}

void JuceWrapEditorComponent::mouseUp(const juce::MouseEvent& iEvent) {
    mouseMove(iEvent);
    mouseUpI(iEvent.mods, iEvent.position.x / fZoom, iEvent.position.y / fZoom);
}

// Sends one press for each event: the first named button not yet recorded as down. If left is held
// and right is pressed too, both are named, left is passed over and right is sent.
void JuceWrapEditorComponent::mouseDownI(const juce::ModifierKeys& iModifiers, float iX, float iY) {
    if (!validateGUI()) return;
    // A press outside the open text box accepts its text, so the edit is finished before the
    // editor handles the click.
    if (iModifiers.isAnyMouseButtonDown() && fTextEditor != nullptr && fTextEditor->isBoxVisible())
        fTextEditor->returnAndHide();
    bool anyNamed = false;
    for (int i = 0; i < 3; ++i) {
        if (!buttonNamed(iModifiers, i)) continue;
        anyNamed = true;
        if (fButtonDown[i]) continue;
        fButtonDown[i] = true;
        fGUI->mouseDown(iX, iY, kButtons[i]);
        return;
    }
    // The release clears the flag of the first named button, so the second call finds it free and
    // sends the press; the recursion therefore goes one level deep.
    if (anyNamed) {  // every named button is down already: a release, then a fresh press
        mouseUpI(iModifiers, iX, iY);
        mouseDownI(iModifiers, iX, iY);
    }
}

// Releases the first named button only. If no press was recorded for it, one is sent first, so the
// editor does not get a release without its press.
void JuceWrapEditorComponent::mouseUpI(const juce::ModifierKeys& iModifiers, float iX, float iY) {
    if (!validateGUI()) return;
    for (int i = 0; i < 3; ++i) {
        if (!buttonNamed(iModifiers, i)) continue;
        if (!fButtonDown[i]) fGUI->mouseDown(iX, iY, kButtons[i]);
        fButtonDown[i] = false;
        fGUI->mouseUp(iX, iY, kButtons[i]);
        return;
    }
}

void JuceWrapEditorComponent::mouseWheelMove(const juce::MouseEvent& iEvent, const juce::MouseWheelDetails& iWheel) {
    if (!validateGUI()) return;
    mouseMove(iEvent);
    // The sign follows the reversed flag: a deltaY of 0.5 becomes about -1.42 normally and about
    // 1.42 when reversed.
    const float f = iWheel.isReversed ? kWheelFactor : -kWheelFactor;
    fGUI->mouseWheelMove(iEvent.position.x, iEvent.position.y, iWheel.deltaX * f, iWheel.deltaY * f,
                         iWheel.isReversed);
}

// The result tells JUCE whether the key was used; false lets it travel on to other components. An
// editor is not created for a key press.
bool JuceWrapEditorComponent::keyPressed(const juce::KeyPress& iKey) {
    const wchar_t character[2] = {static_cast<wchar_t>(iKey.getTextCharacter()), 0};
    if (gLogUtilsTraceVerbose)
        Tavik::trace("%p key %d, %ls", static_cast<void*>(this), iKey.getKeyCode(), character);
    if (fGUI == nullptr) return false;
    const int code = iKey.getKeyCode();
    juce::String text;
    if (code == juce::KeyPress::escapeKey) text = "KeyPress_Escape";
    else if (code == juce::KeyPress::returnKey) text = "KeyPress_Return";
    else if (code == juce::KeyPress::upKey) text = "KeyPress_Up";
    else if (code == juce::KeyPress::downKey) text = "KeyPress_Down";
    else if (code == juce::KeyPress::leftKey) text = "KeyPress_Left";
    else if (code == juce::KeyPress::rightKey) text = "KeyPress_Right";
    else text = juce::String(static_cast<int>(iKey.getTextCharacter()));
    PlugWrap::cKeyPress key;
    key.fText = text.toRawUTF8();
    return fGUI->keyPressed(key);
}

// Nothing is laid out here: the size is taken from the plug-in in validateSizeAndZoom, not from
// the window.
void JuceWrapEditorComponent::resized() {}

bool JuceWrapEditorComponent::isInterestedInFileDrag(const juce::StringArray&) {
    return true;
}

void JuceWrapEditorComponent::filesDropped(const juce::StringArray& iFiles, int iX, int iY) {
    if (fGUI == nullptr) return;
    std::vector<std::wstring> files;
    files.reserve(static_cast<size_t>(iFiles.size()));
    for (const auto& file : iFiles) files.push_back(toWide(file));
    fGUI->filesDropped(static_cast<float>(iX), static_cast<float>(iY), files);
}

//==== PopupTextEditorListener ====

void JuceWrapEditorComponent::textChanged(PopupTextEditor*, const juce::String& iText) {
    // False marks the text as still being edited; accepting or rejecting the edit sends the final
    // text with true.
    if (fGUI != nullptr) fGUI->textEditorTextChanged(toWide(iText), false);
}

void JuceWrapEditorComponent::textEditAccepted(PopupTextEditor* iEditor, const juce::String& iText) {
    if (fGUI != nullptr) fGUI->textEditorTextChanged(toWide(iText), true);
    if (iEditor != nullptr) hideTextBox(*iEditor);
}

void JuceWrapEditorComponent::textEditRejected(PopupTextEditor* iEditor) {
    // A password's opening text stays out of the log.
    const bool secret = iEditor != nullptr && iEditor->getBox().getPasswordCharacter() != 0;
    if (gLogUtilsTraceVerbose && !secret)
        Tavik::trace("PopupTextEditor::textEditRejected %ls", fOpeningText.toWideCharPointer());
    // The editor has already received the interim texts, so the opening text is sent as the final
    // one to undo them. After "abc" was changed to "abx", a rejection sends "abc".
    if (fGUI != nullptr) fGUI->textEditorTextChanged(toWide(fOpeningText), true);
    if (iEditor != nullptr) hideTextBox(*iEditor);
}

void JuceWrapEditorComponent::hideTextBox(PopupTextEditor& iEditor) {
    // The bounds are read before the box is hidden and converted from screen coordinates to this
    // component's own.
    const juce::Rectangle<int> covered = getLocalArea(nullptr, iEditor.getBox().getScreenBounds());
    iEditor.hideBox();
    // The box is a window of its own. The X server's word of what it uncovered can wait unread
    // in the framework's queue (a round trip of the framework's reads it in, and no poll sees it
    // there) until the next event from the display, the pointer moving, say: so the area is
    // repainted now, from the editor's own drawing of it.
    repaint(covered);
}

//==== painting ====

void JuceWrapEditorComponent::copyPixels(PlugWrap::cPixelDataRect& ioRect) {
    const int imageWidth = fImage.getWidth();
    const int imageHeight = fImage.getHeight();
    const PlugWrap::cPixelDataRect rect = ioRect;
    // Set before the checks, so that each early return leaves the rectangle marked as skipped; the
    // checks work on the copy.
    ioRect.fWidth = 0;
    if (rect.fPixels == nullptr || rect.fWidth <= 0 ||
        static_cast<int64_t>(rect.fRowBytes) < 4 * static_cast<int64_t>(rect.fWidth)) {
        Tavik::trace("Assertion failed: JuceWrapEditorComponent skips a pixel rectangle (%d, %d, %d, %d) "
                     "with row bytes %d and %s pixels",
                     rect.fX, rect.fY, rect.fWidth, rect.fHeight, rect.fRowBytes,
                     rect.fPixels == nullptr ? "no" : "its");
        return;
    }
    // The sums are made in 64 bits because a position near the largest int plus a width would
    // overflow.
    const int64_t right = static_cast<int64_t>(rect.fX) + rect.fWidth;
    const int64_t bottom = static_cast<int64_t>(rect.fY) + rect.fHeight;
    if (rect.fX < 0 || rect.fY < 0 || rect.fHeight <= 0 || right > imageWidth || bottom > imageHeight)
        Tavik::trace("Assertion failed: JuceWrapEditorComponent pixel rectangle (%d, %d, %d, %d) outside the "
                     "image of %d x %d",
                     rect.fX, rect.fY, rect.fWidth, rect.fHeight, imageWidth, imageHeight);
    const int x0 = std::max(rect.fX, 0);
    const int y0 = std::max(rect.fY, 0);
    const int x1 = static_cast<int>(std::min<int64_t>(right, imageWidth));
    const int y1 = static_cast<int>(std::min<int64_t>(bottom, imageHeight));
    if (x1 <= x0 || y1 <= y0) return;
    // A rectangle clipped on its left or top edge starts that far into its source.
    const uint8_t* source = rect.fPixels + static_cast<ptrdiff_t>(y0 - rect.fY) * rect.fRowBytes +
                            static_cast<ptrdiff_t>(x0 - rect.fX) * 4;
    const int width = x1 - x0;
    juce::Image::BitmapData pixels(fImage, x0, y0, width, y1 - y0, juce::Image::BitmapData::writeOnly);
    // Rows are copied one at a time because the image and the source may have different distances
    // between rows.
    for (int r = 0; r < y1 - y0; ++r)
        std::memcpy(pixels.getLinePointer(r), source + static_cast<ptrdiff_t>(r) * rect.fRowBytes,
                    static_cast<size_t>(width) * 4);
    // Position and size now describe the copied part, while fPixels still points at the start of
    // the source; paint uses only position and size from here on.
    ioRect = {x0, y0, width, y1 - y0, rect.fRowBytes, rect.fPixels};
}

void JuceWrapEditorComponent::paint(juce::Graphics& iGraphics) {
    if (!validateGUI()) return;
    // The logical area that covers the clip, also where the zoom leaves a partial pixel.
    const juce::Rectangle<int> clip = iGraphics.getClipBounds();
    // The start is rounded down and the end up: at zoom 1.5 a clip from 10 to 20 becomes 6 to 14
    // in logical units, a width of 8.
    const int x0 = std::max(0, static_cast<int>(std::floor(static_cast<float>(clip.getX()) / fZoom)));
    const int y0 = std::max(0, static_cast<int>(std::floor(static_cast<float>(clip.getY()) / fZoom)));
    const int x1 = static_cast<int>(std::ceil(static_cast<float>(clip.getRight()) / fZoom));
    const int y1 = static_cast<int>(std::ceil(static_cast<float>(clip.getBottom()) / fZoom));
    const int width = std::min(x1 - x0, fLogicalWidth);
    const int height = std::min(y1 - y0, fLogicalHeight);
    if (width <= 0 || height <= 0) return;

    fRects.clear();
    bool doubleResolution = fResolutionFactor == 2;
    const float scale = iGraphics.getInternalContext().getPhysicalPixelScaleFactor();
    fGUI->draw(x0, y0, width, height, fRects, scale, doubleResolution);

    // The flag is read again after draw, and the image is sized from the result. This must come
    // before copyPixels, since the rectangles are in image pixels.
    const int factor = doubleResolution ? 2 : 1;
    if (factor != fResolutionFactor) {
        fResolutionFactor = factor;
        fImageStale = true;
    }
    if (fImageStale || !fImage.isValid()) {
        // The image is not cleared on creation. Only rectangles that were copied into it are
        // drawn, so its unwritten parts are not shown.
        fImage = juce::Image(juce::Image::ARGB, fLogicalWidth * factor, fLogicalHeight * factor, false,
                             juce::SoftwareImageType());
        fImageStale = false;
    }
    // All copies are finished before the first drawing, so overlapping rectangles show the last
    // one's pixels.
    for (auto& rect : fRects) copyPixels(rect);

    // Scale from image pixels to window pixels. A logical width of 800 at double resolution is
    // 1600 image pixels; at zoom 1.5 the scale is 0.75, which gives the window's 1200.
    const float s = factor == 2 ? fZoom * 0.5f : fZoom;
    for (const auto& rect : fRects) {
        if (rect.fWidth <= 0) continue;
        if (s == 1.0f) {
            iGraphics.drawImage(fImage, rect.fX, rect.fY, rect.fWidth, rect.fHeight, rect.fX, rect.fY, rect.fWidth,
                                rect.fHeight);
        } else {
            // The transform applies to a whole image, so the rectangle is cut out first and then
            // moved back to its scaled position.
            const juce::Image area = fImage.getClippedImage({rect.fX, rect.fY, rect.fWidth, rect.fHeight});
            iGraphics.drawImageTransformed(
                area, juce::AffineTransform::scale(s).translated(static_cast<float>(rect.fX) * s,
                                                                 static_cast<float>(rect.fY) * s));
        }
    }
}
