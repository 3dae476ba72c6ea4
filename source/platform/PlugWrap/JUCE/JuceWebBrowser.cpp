// Web view panel: navigation requests go to the engine's editor, addresses in UTF-8.
#include "JuceWebBrowser.h"

#include "LogUtils.h"

// Puts navigations to the engine's editor and remembers the address it allows, while the panel
// itself stays white. A refused address leaves the previous one in place. The two trace flags
// belong to the view, so repeated calls do not fill the log.
JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents) : fEvents(iEvents) {
    // An opaque component must fill its whole area, which paint does.
    setOpaque(true);
}

JuceWebBrowser::~JuceWebBrowser() {}

bool JuceWebBrowser::pageAboutToLoad(const juce::String& iURL) {
    if (fEvents == nullptr) return true;
    return fEvents->locationChangeRequest(iURL.toStdString(), false);
}

void JuceWebBrowser::pageFinishedLoading(const juce::String& iURL) {
    // The flag separates the two reports: false asks beforehand, true tells afterwards, when the
    // answer is ignored.
    if (fEvents != nullptr) fEvents->locationChangeRequest(iURL.toStdString(), true);
}

void JuceWebBrowser::goToURL(const std::string& iURL) {
    const juce::String url = juce::String::fromUTF8(iURL.c_str());
    if (!pageAboutToLoad(url)) return;
    fURL = url;
    if (!fLoadTraced) {
        fLoadTraced = true;
        Tavik::trace("JuceWebBrowser::goToURL: web pages cannot be shown inside the plug-in; %s not loaded",
                     iURL.c_str());
    }
}

std::string JuceWebBrowser::getContent() {
    if (!fContentTraced) {
        fContentTraced = true;
        Tavik::trace("JuceWebBrowser::getContent: no page is loaded in this web view; its text is empty");
    }
    return {};
}

void JuceWebBrowser::paint(juce::Graphics& iGraphics) {
    iGraphics.fillAll(juce::Colours::white);  // a blank page
}
