/*
 * Shows the plug-in editor by copying its pixel rectangles into one image and drawing that image.
 * The constructor sizes image and window, then creates the editor with this object as its host. On
 * paint the editor supplies rectangles, which are clipped to the image and copied in row by row.
 */
#include "JuceWrapPlaceholderEditor.h"

#include <algorithm>
#include <cstring>

JuceWrapPlaceholderEditor::JuceWrapPlaceholderEditor(juce::AudioProcessor& iProcessor, PlugWrap::iPlug& iPlug)
    : juce::AudioProcessorEditor(iProcessor) {
    // Keeps the image size valid whatever the plug-in reports: 0 becomes 1 and 10000 becomes 8192.
    const int width = std::clamp(static_cast<int>(iPlug.getWidth()), 1, 8192);
    const int height = std::clamp(static_cast<int>(iPlug.getHeight()), 1, 8192);
    fImage = juce::Image(juce::Image::ARGB, width, height, true);
    setSize(width, height);
    // Comes last because the editor receives this object and may call back at once; until reset
    // returns, fGUI is still null, which paint and createTextEditor allow for.
    fGUI.reset(iPlug.createEditor(this));
}

// Lets the editor go while its host is still whole; left to member destruction, it would go after
// fImage.
JuceWrapPlaceholderEditor::~JuceWrapPlaceholderEditor() { fGUI.reset(); }

void JuceWrapPlaceholderEditor::paint(juce::Graphics& ioGraphics) {
    if (fGUI) {
        std::vector<PlugWrap::cPixelDataRect> rects;
        bool doubleResolution = false;
        fGUI->draw(0, 0, fImage.getWidth(), fImage.getHeight(), rects, 1.0f, doubleResolution);
        juce::Image::BitmapData bitmap(fImage, juce::Image::BitmapData::writeOnly);
        for (const auto& rect : rects) {
            if (rect.fPixels == nullptr || rect.fRowBytes < 4 * rect.fWidth) continue;
            // Only the part inside the image; the source starts where the clipping does.
            const int x0 = std::max(0, rect.fX), y0 = std::max(0, rect.fY);
            // A rectangle at -10 with width 50 gives x0 = 0 and x1 = 40, and the source skips 10
            // pixels, or 40 bytes.
            const int x1 = std::min(bitmap.width, rect.fX + rect.fWidth);
            const int y1 = std::min(bitmap.height, rect.fY + rect.fHeight);
            for (int y = y0; y < y1; ++y) {
                const uint8_t* source = rect.fPixels + static_cast<size_t>(y - rect.fY) * static_cast<size_t>(rect.fRowBytes) +
                                        static_cast<size_t>(x0 - rect.fX) * 4;
                // Outside the image x1 - x0 can be negative, which as size_t would be an enormous
                // length.
                if (x1 > x0) std::memcpy(bitmap.getPixelPointer(x0, y), source, static_cast<size_t>(x1 - x0) * 4);
            }
        }
    }
    ioGraphics.drawImageAt(fImage, 0, 0);
}

void JuceWrapPlaceholderEditor::invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) {
    repaint(iX, iY, iWidth, iHeight);
}

PlugWrap::iWebBrowser* JuceWrapPlaceholderEditor::createWebBrowser(int32_t, int32_t, int32_t, int32_t,
                                                                   PlugWrap::iWebBrowserEvents*) {
    return nullptr;
}

void JuceWrapPlaceholderEditor::createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring& iText, bool,
                                                 int32_t, wchar_t) {
    if (fGUI) fGUI->textEditorTextChanged(iText, true);  // no text box here: the edit ends unchanged
}

void JuceWrapPlaceholderEditor::grabKeyboardFocusX() {}

bool JuceWrapPlaceholderEditor::performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool) { return false; }
