// Test doubles for the editor window: a framework processor that does nothing, a plug-in
// whose size and zoom the test sets, and an editor that draws a known pattern and records
// every call as a line of text. Also the display check and the message pump for the GUI tests
// (the X server's waits and the screen's pixels are in XServerWaits.h).
// Threads: test thread (the framework's message thread) only.
#pragma once

#include "PlugWrap.h"
#include "XServerWaits.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace EditorTest {

// Skips the test when no display is reachable (GUI tests run under Xvfb).
bool haveDisplay();
#define EDITOR_TEST_NEEDS_DISPLAY() \
    if (!::EditorTest::haveDisplay()) GTEST_SKIP() << "no display: run under xvfb-run (label gui)"

// Dispatches the framework's messages one at a time until iDone() answers true, for up to iMilliseconds (as long as
// the waits on the X server at most); true when it did.
bool pumpUntil(const std::function<bool()>& iDone, int iMilliseconds = MarzelTest::kXPatience);

// The colour (0xAARRGGBB, opaque) of logical pixel (x, y) in the test pattern: 8 x 8 cells.
uint32_t patternColour(int iX, int iY);
constexpr int kCell = 8;

class cTestProcessor : public juce::AudioProcessor {
public:
    cTestProcessor();
    const juce::String getName() const override { return "EditorTest"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

// The calls an editor received, one line each ("down 200 100 0", "text abc final" ...).
struct cCallLog {
    std::vector<std::string> fLines;
    std::vector<std::string> take() { auto lines = std::move(fLines); fLines.clear(); return lines; }
};

// A rendered rectangle as the test editor hands it back, relative to the area asked for.
struct cRectSpec {
    int fX, fY, fWidth, fHeight;
    int fRowBytesShort = 0;      // subtracted from the exact row bytes
    bool fNullPixels = false;
    int fShift = 0;              // pixels show the pattern shifted right by this much
};

class cTestGUI : public PlugWrap::iGUI {
public:
    // The host is the plug-in's to keep; this editor calls nothing back on it.
    cTestGUI(cCallLog& iLog, PlugWrap::iHostGUI* /*iHost*/) : fLog(iLog) {}
    ~cTestGUI() override { fLog.fLines.push_back("deleted"); }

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

    // What draw does: render at double resolution; hand back these rectangles (absolute
    // image pixels) in place of the one covering the area asked for.
    bool fDoubleResolution = false;
    std::vector<cRectSpec> fRectSpecs;
    int fDraws = 0;
    PlugWrap::cPixelDataRect fLastDrawArea;  // x, y, width, height asked for

private:
    cCallLog& fLog;
    std::vector<std::vector<uint32_t>> fRectPixels;  // each rectangle's own buffer, exactly its size
};

class cTestPlug : public PlugWrap::iPlug {
public:
    explicit cTestPlug(cCallLog& iLog) : fLog(iLog) {}

    int32_t fWidth = 300;
    int32_t fHeight = 200;
    float fZoom = 1.0f;
    bool fFailCreate = false;
    cTestGUI* fGUI = nullptr;  // the last editor made (owned by the window)

    bool hasEditor() override { return true; }
    PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI* iWindow) override;
    std::string getName() override { return "EditorTest"; }
    int32_t getWidth() override { return fWidth; }
    int32_t getHeight() override { return fHeight; }
    float getZoom() override { return fZoom; }
    float getIdleRate() override { return 30.0f; }
    int32_t getParamCount() override { return 0; }
    const char* getParamName(int32_t) override { return ""; }
    float getParamDefault(int32_t) override { return 0.0f; }
    int32_t getParamSteps(int32_t) override { return 0; }
    int32_t getInChannels() override { return 2; }
    int32_t getOutChannels() override { return 2; }
    std::string getInChannelName(int32_t) override { return {}; }
    std::string getOutChannelName(int32_t) override { return {}; }
    int32_t getLatencySamples(float) override { return 0; }
    float getParam(int32_t) override { return 0.0f; }
    std::string getParamAsText(int32_t, float) override { return {}; }
    bool getParamFromText(int32_t, const std::string&, float&) override { return false; }
    void setParam(int32_t, float) override {}
    void prepare(int32_t, int32_t, float, int32_t) override {}
    void updateTransport(float, int32_t, int32_t, bool, double, bool) override {}
    void stopTransport() override {}
    void process(int32_t, float**, int32_t, int32_t, int32_t, const PlugWrap::cMidiEvent*) override {}
    void restart() override {}
    void getState(PlugWrap::tStateMap&) override {}
    void setState(const PlugWrap::tStateMap&) override {}
    void idle() override {}

private:
    cCallLog& fLog;
};

// A mouse event at component position (x, y) with these modifiers, for iComponent.
juce::MouseEvent mouseEventAt(juce::Component& iComponent, float iX, float iY, juce::ModifierKeys iModifiers);

} // namespace EditorTest
