// The plug-in's editor window in the framework: owns the engine's editor (PlugWrap::iGUI,
// made by the plug-in's createEditor) and serves it as its PlugWrap::iHostGUI. Paint, mouse,
// wheel, key and file-drop events become iGUI calls in the editor's logical pixels; the
// pixel rectangles the editor renders are copied into one image and drawn scaled by the
// zoom; the window follows the instance's size and zoom. Also offers the editor a popup
// text box, web views, the keyboard focus and dragging files out.
// Threads: message thread only (framework events, the editor's calls, the text box).
#pragma once

#include "PlugWrap.h"
#include "PopupTextEditor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>
#include <vector>

class JuceWrapEditorComponent : public juce::AudioProcessorEditor,
                                public PlugWrap::iHostGUI,
                                public juce::FileDragAndDropTarget,
                                public PopupTextEditorListener {
public:
    // Zoom and logical sizes from the plug-in are kept inside these bounds.
    static constexpr float kMinZoom = 0.25f;
    static constexpr float kMaxZoom = 4.0f;
    static constexpr int kMaxSize = 8192;

    // iPlug is the processor's plug-in (stable across reboots); it outlives this window.
    // Creates the engine's editor; a failure to create it is raised as std::runtime_error.
    JuceWrapEditorComponent(juce::AudioProcessor& iProcessor, PlugWrap::iPlug& iPlug);
    // An open text edit is accepted first; the engine's editor is deleted last.
    ~JuceWrapEditorComponent() override;

    //==== framework component ====
    void mouseMove(const juce::MouseEvent& iEvent) override;
    void mouseDown(const juce::MouseEvent& iEvent) override;
    void mouseDrag(const juce::MouseEvent& iEvent) override;
    void mouseUp(const juce::MouseEvent& iEvent) override;
    void mouseWheelMove(const juce::MouseEvent& iEvent, const juce::MouseWheelDetails& iWheel) override;
    void paint(juce::Graphics& iGraphics) override;
    bool keyPressed(const juce::KeyPress& iKey) override;
    void resized() override;

    // Button bookkeeping: the editor sees every release after a press of the same button
    // and no press of a button it believes is down. Positions in logical pixels.
    virtual void mouseDownI(const juce::ModifierKeys& iModifiers, float iX, float iY);
    virtual void mouseUpI(const juce::ModifierKeys& iModifiers, float iX, float iY);

    //==== PlugWrap::iHostGUI ====
    void invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override;
    PlugWrap::iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                            PlugWrap::iWebBrowserEvents* iEvents) override;
    // Shows the text box and returns at once; the text arrives through textEditorTextChanged.
    void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, const std::wstring& iText,
                          bool iMultiLine, int32_t iMaxLength, wchar_t iPasswordCharacter) override;
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iFiles, bool iCanMove) override;
    void grabKeyboardFocusX() override;

    //==== file drop target ====
    bool isInterestedInFileDrag(const juce::StringArray& iFiles) override;
    void filesDropped(const juce::StringArray& iFiles, int iX, int iY) override;

    //==== PopupTextEditorListener ====
    void textChanged(PopupTextEditor* iEditor, const juce::String& iText) override;
    void textEditAccepted(PopupTextEditor* iEditor, const juce::String& iText) override;
    void textEditRejected(PopupTextEditor* iEditor) override;

    //==== state, for the adapter and tests ====
    // Component pixels per logical pixel.
    float getZoom() const { return fZoom; }
    int getResolutionFactor() const { return fResolutionFactor; }
    const juce::Image& getEditorImage() const { return fImage; }
    PopupTextEditor* getTextEditor() { return fTextEditor.get(); }
    // The component area that invalidate repaints for a logical rectangle; empty when none.
    juce::Rectangle<int> getInvalidArea(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) const;

private:
    bool validateGUI();
    void validateSizeAndZoom();
    // Copies one rendered rectangle into the image; writes the copied (clipped) area back
    // into ioRect, with a width of 0 when nothing was copied.
    void copyPixels(PlugWrap::cPixelDataRect& ioRect);
    void sendMouseMove(float iX, float iY);
    // Hides the text box and repaints the part of this window it covered.
    void hideTextBox(PopupTextEditor& iEditor);

    PlugWrap::iPlug& fPlug;
    bool fValidating = false;
    std::unique_ptr<PlugWrap::iGUI> fGUI;
    juce::Image fImage;
    std::vector<PlugWrap::cPixelDataRect> fRects;
    bool fButtonDown[3] = {false, false, false};  // left, right, middle, as the editor was told
    float fLastMouseX = -1.0f;
    float fLastMouseY = -1.0f;
    int fResolutionFactor = 1;
    std::unique_ptr<PopupTextEditor> fTextEditor;
    juce::String fOpeningText;
    int fLogicalWidth = 0;
    int fLogicalHeight = 0;
    int fPixelWidth = 0;
    int fPixelHeight = 0;
    float fZoom = 1.0f;
    bool fImageStale = true;
};
