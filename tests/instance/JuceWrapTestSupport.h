// Test support for the host adapter: a plug-in that records what the processor asks of it
// (made through the processor's factory seam), a play head that hands out a chosen position,
// and a fixture that puts the seam, the alert sink and JUCE's message thread in place and
// takes them back. Threads: test thread, except where a test says otherwise.
#pragma once

#include "DebugUtils.h"
#include "JuceWrapFilter.h"
#include "PlugWrap.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace AdapterTest {

struct cTransportCall {
    float tempo;
    int32_t numerator;
    int32_t denominator;
    bool playing;
    double position;
    bool jump;
};

// Everything the processor can ask of a plug-in, answered from public fields. Recording on
// the audio side writes into storage reserved up front, so processing allocates nothing.
class cFakePlug final : public PlugWrap::iPlug {
public:
    cFakePlug() {
        fTransport.reserve(256);
        fEvents.reserve(9000);
    }
    ~cFakePlug() override {
        if (fDeleted) *fDeleted = true;
    }

    bool hasEditor() override { return fHasEditor; }
    PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI*) override { return nullptr; }
    std::string getName() override { return "Fake"; }
    int32_t getWidth() override { return 300; }
    int32_t getHeight() override { return 200; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return fIdleRate; }
    int32_t getParamCount() override { return static_cast<int32_t>(fParamNames.size()); }
    const char* getParamName(int32_t i) override { return valid(i) ? fParamNames[i].c_str() : ""; }
    float getParamDefault(int32_t i) override { return 0.25f; }
    int32_t getParamSteps(int32_t i) override { return 7; }
    int32_t getInChannels() override { return static_cast<int32_t>(fInNames.size()); }
    int32_t getOutChannels() override { return static_cast<int32_t>(fOutNames.size()); }
    std::string getInChannelName(int32_t c) override { return c >= 0 && c < getInChannels() ? fInNames[c] : ""; }
    std::string getOutChannelName(int32_t c) override { return c >= 0 && c < getOutChannels() ? fOutNames[c] : ""; }
    int32_t getLatencySamples(float iRate) override { return fLatency; }
    float getParam(int32_t i) override { return valid(i) ? fParamValues[i] : 0.0f; }
    std::string getParamAsText(int32_t i, float v) override { return "text " + std::to_string(i) + " " + std::to_string(v); }
    // "value x" reads as x.
    bool getParamFromText(int32_t i, const std::string& t, float& v) override {
        if (!valid(i) || t.rfind("value ", 0) != 0) return false;
        v = std::stof(t.substr(6));
        return true;
    }
    void setParam(int32_t i, float v) override {
        if (valid(i)) fParamValues[i] = v;
    }
    void prepare(int32_t iIn, int32_t iOut, float iRate, int32_t iMax) override {
        fPrepared = {iIn, iOut, static_cast<int32_t>(iRate), iMax};
        if (fOnRestart) fOnRestart();
    }
    void updateTransport(float iTempo, int32_t iNumerator, int32_t iDenominator, bool iPlaying, double iPosition,
                         bool iJump) override {
        if (fTransport.size() < fTransport.capacity())
            fTransport.push_back({iTempo, iNumerator, iDenominator, iPlaying, iPosition, iJump});
    }
    void stopTransport() override { ++fStops; }
    void process(int32_t iFrames, float** iChannels, int32_t iIn, int32_t iOut, int32_t iCount,
                 const PlugWrap::cMidiEvent* iEvents) override {
        fProcessed = {iFrames, iIn, iOut, iCount};
        fProcessedFrames += iFrames;
        fEvents.assign(iEvents, iEvents + std::min<int32_t>(iCount, static_cast<int32_t>(fEvents.capacity())));
        if (fOnProcess) fOnProcess(iFrames, iChannels, iIn, iOut);
    }
    void restart() override {
        ++fRestarts;
        fProcessedBeforeRestart = fProcessedFrames;
        if (fOnRestart) fOnRestart();
    }
    void getState(PlugWrap::tStateMap& oState) override { oState = fState; }
    void setState(const PlugWrap::tStateMap& iState) override {
        fRestored = iState;
        ++fRestores;
    }
    void idle() override {
        ++fIdles;
        if (fOnIdle) fOnIdle();
    }

    bool valid(int32_t i) const { return i >= 0 && i < static_cast<int32_t>(fParamNames.size()); }

    bool fHasEditor = false;
    float fIdleRate = 60.0f;
    int32_t fLatency = 64;
    std::vector<std::string> fParamNames;
    std::vector<float> fParamValues;
    std::vector<std::string> fInNames{"In L", "In R"};
    std::vector<std::string> fOutNames{"Out L", "Out R"};
    std::vector<int32_t> fPrepared;
    std::vector<cTransportCall> fTransport;
    std::vector<int32_t> fProcessed;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    std::function<void(int32_t, float**, int32_t, int32_t)> fOnProcess;  // set before processing starts
    std::function<void()> fOnIdle;
    std::function<void()> fOnRestart;  // at a restart and a prepare, as the engine restarts at both
    PlugWrap::tStateMap fState;
    PlugWrap::tStateMap fRestored;
    int fRestores = 0;
    int fRestarts = 0;
    int64_t fProcessedFrames = 0;         // frames processed so far
    int64_t fProcessedBeforeRestart = -1; // frames processed before the last restart
    int fStops = 0;
    int fIdles = 0;
    bool* fDeleted = nullptr;
};

class cFakePlayHead final : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        if (!fHasPosition) return {};
        return fInfo;
    }
    void set(double iBpm, bool iPlaying, double iPpq, double iSeconds = 0.0) {
        fInfo.setBpm(iBpm);
        fInfo.setIsPlaying(iPlaying);
        fInfo.setPpqPosition(iPpq);
        fInfo.setTimeInSeconds(iSeconds);
        fInfo.setTimeSignature(juce::AudioPlayHead::TimeSignature{4, 4});
    }
    PositionInfo fInfo;
    bool fHasPosition = true;
};

class cAdapterFixture : public ::testing::Test {
protected:
    cAdapterFixture() {
        juce::MessageManager::getInstance();  // the test thread is JUCE's message thread
        JuceWrapFilter::setPlugFactoryForTesting(&cAdapterFixture::makePlug);
        Tavik::setAlertSink(&cAdapterFixture::keepAlert, this);
        gNext = std::make_unique<cFakePlug>();
    }
    ~cAdapterFixture() override {
        gNext.reset();
        JuceWrapFilter::setPlugFactoryForTesting(nullptr);
        Tavik::setAlertSink(nullptr, nullptr);
        Tavik::deliverAudioThreadAlerts();
    }

    // The fake the next processor gets; configure it before making the processor.
    cFakePlug& next() { return *gNext; }
    // A processor around the prepared fake; the fake stays reachable through plug().
    std::unique_ptr<JuceWrapFilter> makeFilter() {
        fPlug = gNext.get();
        auto filter = std::make_unique<JuceWrapFilter>();
        gNext = std::make_unique<cFakePlug>();
        return filter;
    }
    cFakePlug& plug() { return *fPlug; }

    static inline std::unique_ptr<cFakePlug> gNext;
    static inline std::function<PlugWrap::iPlug*()> gFactoryOverride;
    cFakePlug* fPlug = nullptr;
    std::vector<std::string> fAlerts;

private:
    static PlugWrap::iPlug* makePlug(PlugWrap::iHost*) {
        if (gFactoryOverride) return gFactoryOverride();
        return gNext.release();
    }
    static bool keepAlert(const std::string&, const std::string& iMessage, void* iSelf) {
        static_cast<cAdapterFixture*>(iSelf)->fAlerts.push_back(iMessage);
        return true;
    }
};

} // namespace AdapterTest
