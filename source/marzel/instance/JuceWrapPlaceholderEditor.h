// PLACEHOLDER editor window of the host adapter, kept only until the full editor component
// (JuceWrapEditorComponent, same constructor) is in the tree: it shows the plug-in editor's
// pixels at zoom 1 and repaints on request; mouse, keys, text boxes, web views and drops are
// not carried. Threads: message thread only.
#pragma once

#include "PlugWrap.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class JuceWrapPlaceholderEditor final : public juce::AudioProcessorEditor, public PlugWrap::iHostGUI {
public:
    // iPlug is the processor's plug-in (stable for the editor's life).
    JuceWrapPlaceholderEditor(juce::AudioProcessor& iProcessor, PlugWrap::iPlug& iPlug);
    ~JuceWrapPlaceholderEditor() override;

    void paint(juce::Graphics& ioGraphics) override;

    //==== PlugWrap::iHostGUI
    void invalidate(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override;
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t, PlugWrap::iWebBrowserEvents*) override;
    void createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override;
    void grabKeyboardFocusX() override;
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool) override;

private:
    std::unique_ptr<PlugWrap::iGUI> fGUI;
    juce::Image fImage;
};
