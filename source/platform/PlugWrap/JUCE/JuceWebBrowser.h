// The web view behind PlugWrap::iWebBrowser: asks the engine's editor, through
// PlugWrap::iWebBrowserEvents, before each navigation and tells it when a page has loaded.
// Inside a plug-in on Linux no page is shown: the framework's web view forks the host
// process and runs GTK in the copy, which on leaving runs the host's own static destructors
// and breaks the host's X connection. So this view is a blank panel that keeps the contract:
// navigations are asked for and their addresses kept, and the page's text is empty (traced
// on the first request of each view).
// Threads: message thread only.
#pragma once

#include "PlugWrap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

class JuceWebBrowser : public juce::Component, public PlugWrap::iWebBrowser {
public:
    // iEvents is not owned and may be null (then every navigation is allowed).
    explicit JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents);
    ~JuceWebBrowser() override;

    //==== navigation, as the framework's web view reports it ====
    // Before a navigation: true lets it go on.
    virtual bool pageAboutToLoad(const juce::String& iURL);
    // After a page has loaded.
    virtual void pageFinishedLoading(const juce::String& iURL);

    //==== PlugWrap::iWebBrowser ====
    // Asks pageAboutToLoad; when allowed the address becomes the view's address. No page is
    // loaded (see above), so no pageFinishedLoading follows.
    void goToURL(const std::string& iURL) override;
    // The page's visible text: always empty here.
    std::string getContent() override;

    void paint(juce::Graphics& iGraphics) override;
    // The last address allowed by pageAboutToLoad.
    const juce::String& getURL() const { return fURL; }

private:
    PlugWrap::iWebBrowserEvents* fEvents;
    juce::String fURL;
    bool fContentTraced = false;
    bool fLoadTraced = false;
};
