// The web view behind PlugWrap::iWebBrowser: a framework web view (webkit2gtk, run by the
// framework in a child process) that keeps its page while hidden and asks the engine's
// editor, through PlugWrap::iWebBrowserEvents, before each navigation.
// Threads: message thread only.
#pragma once

#include "PlugWrap.h"

#include <juce_gui_extra/juce_gui_extra.h>

class JuceWebBrowser : public juce::WebBrowserComponent, public PlugWrap::iWebBrowser {
public:
    // iEvents is not owned and may be null (then every navigation is allowed).
    explicit JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents);
    ~JuceWebBrowser() override;

    //==== framework web view ====
    bool pageAboutToLoad(const juce::String& iURL) override;
    void pageFinishedLoading(const juce::String& iURL) override;

    //==== PlugWrap::iWebBrowser ====
    void goToURL(const std::string& iURL) override;
    // The page's visible text. The framework's Linux web view cannot evaluate scripts in
    // the page, so this answers "" (traced on the first call of each view).
    std::string getContent() override;

private:
    PlugWrap::iWebBrowserEvents* fEvents;
    bool fContentTraced = false;
};
