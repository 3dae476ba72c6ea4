// Web view: navigation requests go to the engine's editor, addresses in UTF-8.
#include "JuceWebBrowser.h"

#include "LogUtils.h"

namespace {
// The base class takes its options at construction, so they are built here, before the object
// exists.
juce::WebBrowserComponent::Options keepPageWhenHidden() {
    return juce::WebBrowserComponent::Options{}.withKeepPageLoadedWhenBrowserIsHidden();
}
} // namespace

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents)
    : juce::WebBrowserComponent(keepPageWhenHidden()), fEvents(iEvents) {}

JuceWebBrowser::~JuceWebBrowser() {}

bool JuceWebBrowser::pageAboutToLoad(const juce::String& iURL) {
    if (fEvents == nullptr) return true;
    // Returning false cancels the navigation. The second argument false marks a request made
    // before loading.
    return fEvents->locationChangeRequest(iURL.toStdString(), false);
}

void JuceWebBrowser::pageFinishedLoading(const juce::String& iURL) {
    // True marks a finished load; the answer is dropped because there is nothing left to refuse.
    if (fEvents != nullptr) fEvents->locationChangeRequest(iURL.toStdString(), true);
}

void JuceWebBrowser::goToURL(const std::string& iURL) {
    // fromUTF8 keeps non-ASCII addresses intact; the two nulls mean no extra headers and no POST
    // data.
    juce::WebBrowserComponent::goToURL(juce::String::fromUTF8(iURL.c_str()), nullptr, nullptr);
}

std::string JuceWebBrowser::getContent() {
    if (!fContentTraced) {
        fContentTraced = true;
        Tavik::trace("JuceWebBrowser::getContent: the web view cannot run scripts in its page; "
                     "the page's text is empty");
    }
    return {};
}
