// The default product driven by a test host at 48 kHz: the editor's graph is adopted at the
// first prepare, the product passes audio unchanged one batch late, the band knobs work and
// reach the host's automation as edit gestures, and the audio path allocates nothing.
#include "AllocationChecker.h"
#include "BypassSchedules.h"
#include "InstanceTestSupport.h"
#include "JuceWrapFilter.h"
#include "MarzelGUI.h"
#include "MarzelGlobals.h"
#include "PlugTestFixture.h"
#include "ScopedLocale.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cmath>
#include <thread>
#include <utility>

using InstanceTest::cInstanceFixture;

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kDelay = 64;

class DefaultProduct : public cInstanceFixture {
protected:
    void bootProduct() {
        useDefaultProduct();
        boot();
        ASSERT_TRUE(fInstance->isBooted());
        ASSERT_TRUE(fAlerts.empty()) << fAlerts.front();
    }
    // Runs the stereo signal through the instance in host blocks of varying sizes.
    void run(std::vector<float>& ioLeft, std::vector<float>& ioRight) {
        static constexpr int32_t kBlocks[] = {100, 37, 512, 64, 1, 255};
        size_t done = 0;
        for (int i = 0; done < ioLeft.size(); ++i) {
            const int32_t frames =
                static_cast<int32_t>(std::min<size_t>(kBlocks[i % 6], ioLeft.size() - done));
            float* channels[] = {ioLeft.data() + done, ioRight.data() + done};
            fInstance->process(frames, channels, 2, 2, 0, nullptr);
            done += static_cast<size_t>(frames);
        }
    }
    // Knob positions of Low, High and XoverFreq.
    struct sBands {
        float low, high, crossover;
    };
    struct sAdapterRun {
        std::vector<float> left, right;
        int released = 0;  // the first frame after the last bypassed block
    };
    // iFrames frames of iInput, the same on both channels, through iFilter prepared afresh for
    // blocks of iBlockSize with iBands set; the blocks [from, to) that iBypassed names go
    // through the host's bypass (none without it).
    // iBeforeBlock, when given, is called with each block's first frame before the block.
    static sAdapterRun runThroughAdapter(JuceWrapFilter& iFilter, const sBands& iBands, int iBlockSize, int iFrames,
                                         const std::function<float(int)>& iInput,
                                         const std::function<bool(int, int)>& iBypassed,
                                         const std::function<void(int)>& iBeforeBlock = nullptr) {
        iFilter.prepareToPlay(kRate, iBlockSize);
        iFilter.getParameters()[0]->setValue(iBands.low);
        iFilter.getParameters()[1]->setValue(iBands.high);
        iFilter.getParameters()[3]->setValue(iBands.crossover);
        juce::AudioBuffer<float> buffer(2, iBlockSize);
        juce::MidiBuffer midi;
        sAdapterRun run;
        run.left.reserve(static_cast<size_t>(iFrames + iBlockSize));
        run.right.reserve(static_cast<size_t>(iFrames + iBlockSize));
        for (int frame = 0; frame < iFrames; frame += iBlockSize) {
            for (int i = 0; i < iBlockSize; ++i)
                for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, iInput(frame + i));
            if (iBeforeBlock) iBeforeBlock(frame);
            if (iBypassed && iBypassed(frame, frame + iBlockSize)) {
                iFilter.processBlockBypassed(buffer, midi);
                run.released = frame + iBlockSize;
            } else {
                iFilter.processBlock(buffer, midi);
            }
            run.left.insert(run.left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + iBlockSize);
            run.right.insert(run.right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + iBlockSize);
        }
        return run;
    }
    // The end of a sound, as a region ends in a host: a 55 Hz note whose last kFadeOut frames
    // fade to zero, the fade beginning near its crest; exact zeros from kNoteEnd on.
    static constexpr int kNoteEnd = 9818, kFadeOut = 64;
    static float endingNote(int iFrame) {
        if (iFrame >= kNoteEnd) return 0.0f;
        const double fade = iFrame < kNoteEnd - kFadeOut ? 1.0 : (kNoteEnd - iFrame) / static_cast<double>(kFadeOut);
        return static_cast<float>(0.2512 * fade * std::sin(2.0 * M_PI * 55.0 * iFrame / kRate));
    }
    // A bed of about +-1e-7 (-140 dBFS): far below hearing, but nothing takes it for silence.
    static float bedBelowHearing(int iFrame) {
        uint32_t x = static_cast<uint32_t>(iFrame) * 2654435761u;
        x ^= x >> 15;
        return 1e-7f * (static_cast<float>(x % 2001u) / 1000.0f - 1.0f);
    }
    // iSound up to iEnd (its first frame of silence), then the bed in place of the silence.
    static std::function<float(int)> intoBed(const std::function<float(int)>& iSound, int iEnd) {
        return [iSound, iEnd](int iFrame) { return iFrame < iEnd ? iSound(iFrame) : bedBelowHearing(iFrame); };
    }
    // The largest difference between two runs on either channel over their first iFrames
    // frames, and its frame.
    static std::pair<float, int> worstDifference(const sAdapterRun& iRun, const sAdapterRun& iReference, int iFrames) {
        float worst = 0.0f;
        int worstAt = 0;
        for (size_t n = 0; n < static_cast<size_t>(iFrames); ++n) {
            const float e = std::max(std::fabs(iRun.left[n] - iReference.left[n]),
                                     std::fabs(iRun.right[n] - iReference.right[n]));
            if (e > worst) worst = e, worstAt = static_cast<int>(n);
        }
        return {worst, worstAt};
    }
    // The editor window behind the adapter's and the instance's proxies.
    static cLuaGGUIWindow* windowOf(PlugWrap::iGUI& iEditor) {
        PlugWrap::iGUI* layer = &iEditor;
        while (auto* proxy = dynamic_cast<cGUIProxy*>(layer)) layer = proxy->getInner().get();
        return dynamic_cast<cLuaGGUIWindow*>(layer);
    }
    // A double-click on the knob at iX, then what the host window's text box hands back: the
    // opening text while editing, then iText. The next event lets the scripts see it.
    static void typeIntoKnob(PlugWrap::iGUI& ioEditor, float iX, const std::wstring& iText) {
        for (int click = 0; click < 2; ++click) {
            ioEditor.mouseMove(iX, 170);
            ioEditor.mouseDown(iX, 170, PlugWrap::kButtonLeft);
            ioEditor.mouseUp(iX, 170, PlugWrap::kButtonLeft);
        }
        ioEditor.textEditorTextChanged(L"opening", false);
        ioEditor.mouseMove(iX + 1, 170);
        ioEditor.textEditorTextChanged(iText, true);
        ioEditor.mouseMove(iX, 170);
    }
};

TEST_F(DefaultProduct, EditorGraphIsAdoptedAtTheFirstPrepare) {
    bootProduct();
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 0.0f);
    EXPECT_EQ(fInstance->getLatencySamples(kRate), kDelay);
    fInstance->prepare(2, 2, kRate, 512);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    fInstance->idle();
    fInstance->prepare(2, 2, kRate, 512);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    EXPECT_EQ(fInstance->getWidth(), 600);
    EXPECT_EQ(fInstance->getHeight(), 320);
    EXPECT_EQ(textOf("Halverd.version"), getMarzelPluginVersion());  // the product says the binary's version
}

TEST_F(DefaultProduct, EditorBootMeasuresTheTitleAndCountsOpens) {
    bootProduct();
    cLuaGGUIWindow& window = *fInstance->getEditorOwner()->getWindow();
    EXPECT_TRUE(window.isScriptDrawingEnabled());
    const Diluculum::LuaValueList title = window.getLua()->doString("return gTitleFont, gTitleWidth, gTitleX", "");
    ASSERT_EQ(title.size(), 3u);
    EXPECT_EQ(title[0].asNumber(), -1.0);  // no glyph sheet shipped: the built-in font
    EXPECT_GT(title[1].asNumber(), 0.0);
    EXPECT_EQ(title[2].asNumber(), std::floor((600.0 - title[1].asNumber()) / 2));
    std::unique_ptr<PlugWrap::iGUI>(fInstance->createEditor(nullptr)).reset();
    std::unique_ptr<PlugWrap::iGUI>(fInstance->createEditor(nullptr)).reset();
    EXPECT_EQ(window.getLua()->doString("return gOpenCount", "").at(0).asNumber(), 2.0);
    EXPECT_TRUE(fAlerts.empty());
}

TEST_F(DefaultProduct, EditorDrawsItsKnobsAndTheMouseTurnsThem) {
    bootProduct();
    std::unique_ptr<PlugWrap::iGUI> editor(fInstance->createEditor(nullptr));
    editor->sizeChangeRealized(600, 320);
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        std::vector<PlugWrap::cPixelDataRect> rects;
        bool doubleResolution = false;
        editor->draw(0, 0, 600, 320, rects, scale, doubleResolution);
        EXPECT_EQ(doubleResolution, scale == 2.0f);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].fWidth, int32_t(600 * scale));
        // The left of the first knob's ring differs from the panel behind it.
        const auto at = [&](int iX, int iY) {
            uint32_t pixel = 0;
            std::memcpy(&pixel, rects[0].fPixels + int(iY * scale) * rects[0].fRowBytes + int(iX * scale) * 4, 4);
            return pixel;
        };
        EXPECT_NE(at(52, 170), at(90 - 55, 170 - 70));
    }
    const struct {
        const char* title;
        std::function<void()> gesture;
        float low;
    } kCases[] = {
        {"drag up", [&] { editor->mouseMove(90, 170); editor->mouseDown(90, 170, PlugWrap::kButtonLeft);
                          editor->mouseMove(90, 120); editor->mouseUp(90, 120, PlugWrap::kButtonLeft); }, 0.75f},
        {"drag down", [&] { editor->mouseMove(92, 170); editor->mouseDown(92, 170, PlugWrap::kButtonLeft);
                            editor->mouseMove(92, 270); editor->mouseUp(92, 270, PlugWrap::kButtonLeft); }, 0.25f},
        // Five wheel clicks up, as the host window hands them on (negative: rows grow downwards).
        {"wheel", [&] { editor->mouseMove(90, 170); editor->mouseWheelMove(90, 170, 0, -5 * 50.0f / 90.0f, false); }, 0.35f},
        {"away from the knobs", [&] { editor->mouseMove(300, 10); editor->mouseDown(300, 10, PlugWrap::kButtonLeft);
                                      editor->mouseMove(300, 0); editor->mouseUp(300, 0, PlugWrap::kButtonLeft); }, 0.35f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        c.gesture();
        EXPECT_NEAR(floatOf("Low"), c.low, 1e-5f);
    }
    EXPECT_EQ(floatOf("High"), 0.5f);
    EXPECT_TRUE(fAlerts.empty());
}

// The editor reads and takes values as the host's parameter field does: its readouts are the
// host's texts, and a double-click on a knob opens a text box whose typed text is read in the
// parameter's unit. A text it cannot read, or a cancelled edit, leaves the value.
TEST_F(DefaultProduct, EditorReadoutsAreTheHostsTextsAndATypedValueIsReadInItsUnit) {
    bootProduct();
    std::unique_ptr<PlugWrap::iGUI> editor(fInstance->createEditor(nullptr));
    editor->sizeChangeRealized(600, 320);
    cLuaGGUIWindow& window = *fInstance->getEditorOwner()->getWindow();
    const auto lua = [&](const std::string& iCode) { return window.getLua()->doString(iCode, ""); };
    setFloat("Output", 0.25f);
    EXPECT_EQ(lua("return cppProc.getParamText('Low'), cppProc.getParamText('Output'), cppProc.getParamText('XoverFreq')"),
              (Diluculum::LuaValueList{"0.00 dB", "-6.50 dB", "632 Hz"}));
    // No host parameter: the meta text, and no reading of typed text.
    EXPECT_EQ(lua("return cppProc.getParamValueForText('Xover_Freq', '0.5')").size(), 0u);
    EXPECT_EQ(lua("return cppProc.getParamValueForText('Low', 'loud')").size(), 0u);
    EXPECT_NEAR(lua("return cppProc.getParamValueForText('XoverFreq', '20 kHz')").at(0).asNumber(), 1.0, 1e-6);

    const struct {
        const char* title;
        float x;
        std::wstring text;
        const char* name;
        float value;
    } kCases[] = {
        {"frequency in kHz", 510, L"1 kHz", "XoverFreq", std::log(1000.0f / 20.0f) / 6.9077554f},
        {"gain in dB", 370, L"-6.5 dB", "Output", 0.25f},
        {"a bare number is read in the unit", 90, L"5.17", "Low", 0.75f},
        {"unreadable text leaves the value", 90, L"loud", "Low", 0.75f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        typeIntoKnob(*editor, c.x, c.text);
        EXPECT_NEAR(floatOf(c.name), c.value, 1e-3f);
    }
    // A press that drags and then a single click open no text box.
    editor->mouseMove(230, 170);
    editor->mouseDown(230, 170, PlugWrap::kButtonLeft);
    editor->mouseMove(230, 150);
    editor->mouseUp(230, 150, PlugWrap::kButtonLeft);
    editor->mouseDown(230, 150, PlugWrap::kButtonLeft);
    editor->mouseUp(230, 150, PlugWrap::kButtonLeft);
    const float high = floatOf("High");
    editor->textEditorTextChanged(L"opening", false);
    editor->mouseMove(231, 150);
    editor->textEditorTextChanged(L"10 dB", true);
    editor->mouseMove(230, 150);
    EXPECT_EQ(floatOf("High"), high);
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// Under a host's decimal-comma locale the text box opens with the readout's comma, and that
// form is read back, as is a dot.
TEST_F(DefaultProduct, TheEditorReadsBackItsReadoutsUnderADecimalCommaLocale) {
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    bootProduct();
    std::unique_ptr<PlugWrap::iGUI> editor(fInstance->createEditor(nullptr));
    editor->sizeChangeRealized(600, 320);
    cLuaGGUIWindow& window = *fInstance->getEditorOwner()->getWindow();
    setFloat("Output", 0.25f);
    EXPECT_EQ(window.getLua()->doString("return cppProc.getParamText('Output')", ""),
              (Diluculum::LuaValueList{"-6,50 dB"}));
    const struct {
        std::wstring text;
        float value;
    } kCases[] = {{L"-3,00 dB", 0.37169f}, {L"-6,50 dB", 0.25f}, {L"-3.0 dB", 0.37169f}, {L"-6,5", 0.25f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(juce::String(c.text.c_str()).toStdString());
        setFloat("Output", 0.9f);
        typeIntoKnob(*editor, 370, c.text);
        EXPECT_NEAR(floatOf("Output"), c.value, 1e-4f);
    }
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// What a host sees of the parameters of the adapter: gestures and values, by index.
struct cHostListener final : juce::AudioProcessorListener {
    void audioProcessorParameterChanged(juce::AudioProcessor*, int iIndex, float iValue) override {
        calls.push_back("set " + std::to_string(iIndex));
        values.push_back(iValue);
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int iIndex) override {
        calls.push_back("begin " + std::to_string(iIndex));
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int iIndex) override {
        calls.push_back("end " + std::to_string(iIndex));
    }
    // The calls with runs of equal ones folded into one.
    std::vector<std::string> folded() const {
        std::vector<std::string> out;
        for (const auto& call : calls)
            if (out.empty() || out.back() != call) out.push_back(call);
        return out;
    }
    std::vector<std::string> calls;
    std::vector<float> values;
};

TEST_F(DefaultProduct, KnobDragsAreEditGesturesOfTheHost) {
    useDefaultProduct();
    juce::MessageManager::getInstance();  // the test thread is JUCE's message thread
    auto filter = std::make_unique<JuceWrapFilter>();
    ASSERT_NE(filter->getPlug(), nullptr);
    cHostListener host;
    filter->addListener(&host);
    std::unique_ptr<PlugWrap::iGUI> editor(filter->getPlug()->createEditor(nullptr));
    ASSERT_NE(editor, nullptr);

    // A drag of the first knob ("Low", host index 0): one gesture holding every value.
    editor->mouseMove(90, 170);
    editor->mouseDown(90, 170, PlugWrap::kButtonLeft);
    editor->mouseMove(90, 150);
    editor->mouseMove(90, 120);
    editor->mouseUp(90, 120, PlugWrap::kButtonLeft);
    EXPECT_EQ(host.folded(), (std::vector<std::string>{"begin 0", "set 0", "end 0"}));
    ASSERT_GE(host.values.size(), 2u);
    EXPECT_NEAR(host.values.front(), 0.6f, 1e-5f);
    EXPECT_NEAR(host.values.back(), 0.75f, 1e-5f);
    EXPECT_NEAR(filter->getParameters()[0]->getValue(), 0.75f, 1e-5f);

    // A wheel step over the second knob is a gesture of its own.
    host.calls.clear();
    editor->mouseMove(230, 170);
    editor->mouseWheelMove(230, 170, 0, 5, false);
    EXPECT_EQ(host.folded(), (std::vector<std::string>{"begin 1", "set 1", "end 1"}));

    // The procedures themselves: a second begin opens nothing more, a set after the end and
    // names that are no host parameter reach nothing.
    host.calls.clear();
    cLuaGGUIWindow* window = windowOf(*editor);
    ASSERT_NE(window, nullptr);
    window->getLua()->doString(R"(
        cppProc.beginEditAutomationParam('Output')
        cppProc.beginEditAutomationParam('Output')
        cppProc.setEditAutomationParam('Output')
        cppProc.endEditAutomationParam('Output')
        cppProc.setEditAutomationParam('Output')
        cppProc.endEditAutomationParam('Output')
        for _, name in ipairs({'PlugWidth', 'NoSuchObject'}) do
          cppProc.beginEditAutomationParam(name) cppProc.setEditAutomationParam(name) cppProc.endEditAutomationParam(name)
        end)", "");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"begin 2", "set 2", "end 2"}));

    // A drag that the closing editor cuts short still ends its gesture.
    host.calls.clear();
    editor->mouseMove(370, 170);
    editor->mouseDown(370, 170, PlugWrap::kButtonLeft);
    editor->mouseMove(370, 160);
    editor.reset();
    EXPECT_EQ(host.folded(), (std::vector<std::string>{"begin 2", "set 2", "end 2"}));
    filter->removeListener(&host);
    filter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// A host that hears parameters only through their listeners (JUCE's LV2 client) learns the
// values a restored state or a reboot brought, and only those that changed, as plain value
// changes: no gesture, and nothing written back into the plug-in.
TEST_F(DefaultProduct, RestoredStatesAndRebootsReachTheParameterListeners) {
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto filter = std::make_unique<JuceWrapFilter>();
    auto* rebooter = dynamic_cast<PlugWrap::iHost*>(filter->getPlug());
    ASSERT_NE(rebooter, nullptr);
    auto& parameters = filter->getParameters();
    ASSERT_EQ(parameters.size(), 4);  // Low, High, Output, XoverFreq
    filter->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    parameters[2]->setValue(0.8f);
    juce::MemoryBlock saved;
    filter->getStateInformation(saved);
    parameters[2]->setValue(0.2f);
    parameters[0]->setValue(0.3f);

    cHostListener host;
    filter->addListener(&host);
    filter->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"set 0", "set 2"}));
    EXPECT_EQ(host.values, (std::vector<float>{0.5f, 0.8f}));
    EXPECT_EQ(parameters[2]->getValue(), 0.8f);

    // The same state again changes nothing, so nothing is reported.
    host.calls.clear();
    filter->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_TRUE(host.calls.empty());

    // A reboot that keeps the state changes nothing; one without it brings the defaults: of
    // the values, only Output's 0.8 changes, back to 0.5. Before each reboot a block goes to
    // the instance: the one replaced last may go only then.
    const auto idleThroughAReboot = [&] {
        buffer.clear();
        filter->processBlock(buffer, midi);
        host.calls.clear();
        host.values.clear();
        filter->idle();
    };
    rebooter->reboot(PlugWrap::kRebootWithState);
    idleThroughAReboot();
    EXPECT_TRUE(host.calls.empty());
    const std::vector<std::string> kOutputChanged = {"set 2"};
    rebooter->reboot(PlugWrap::kRebootWithoutState);
    idleThroughAReboot();
    EXPECT_EQ(host.calls, kOutputChanged);
    EXPECT_EQ(host.values, (std::vector<float>{0.5f}));
    EXPECT_EQ(parameters[2]->getValue(), 0.5f);

    // A reboot the product asks for itself, from its editor's idle script, runs within that
    // idle; its values reach the listeners all the same.
    parameters[2]->setValue(0.8f);
    std::unique_ptr<PlugWrap::iGUI> editor(filter->getPlug()->createEditor(nullptr));
    cLuaGGUIWindow* window = windowOf(*editor);
    ASSERT_NE(window, nullptr);
    window->getLua()->doString("function idle() idle = nil; cpp:set('reboot', 1) end", "");
    idleThroughAReboot();
    EXPECT_EQ(host.calls, kOutputChanged);
    EXPECT_EQ(host.values, (std::vector<float>{0.5f}));
    EXPECT_EQ(parameters[2]->getValue(), 0.5f);
    editor.reset();
    filter->removeListener(&host);
    filter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

TEST_F(DefaultProduct, OutputIsTheInputOneBatchLate) {
    bootProduct();
    fInstance->prepare(2, 2, kRate, 512);
    const std::vector<float> left = PlugTest::Noise(48000, 7, 0.5f);
    const std::vector<float> right = PlugTest::Noise(48000, 8, 0.5f);
    std::vector<float> outLeft = left, outRight = right;
    run(outLeft, outRight);
    for (int32_t n = 0; n < kDelay; ++n) {
        ASSERT_EQ(outLeft[n], 0.0f) << n;
        ASSERT_EQ(outRight[n], 0.0f) << n;
    }
    double worst = 0.0;
    for (size_t n = kDelay; n < left.size(); ++n) {
        worst = std::max(worst, static_cast<double>(std::fabs(outLeft[n] - left[n - kDelay])));
        worst = std::max(worst, static_cast<double>(std::fabs(outRight[n] - right[n - kDelay])));
    }
    EXPECT_LT(worst, 1e-6);
}

// Restarts through the adapter: the host's bypass for a second and its release, a reset and a
// prepare. The sine is not periodic in the bypass's length, so audio held from before the
// restart would differ from what follows. At the defaults the output after a release is the
// input delayed by the latency, and with Low and High apart the release makes no step larger
// than the signal's own. A reset or a prepare plays silence while the plug-in may still hold
// old audio (a host resets or prepares a stream that stopped); after a reset the plug-in
// then fades in without a step.
TEST_F(DefaultProduct, RestartsPlayNothingFromBeforeThem) {
    enum class eRestart { kBypass, kReset, kPrepare };
    const struct {
        const char* name;
        eRestart restart;
        float low, high;
    } kCases[] = {{"bypass at the defaults", eRestart::kBypass, 0.5f, 0.5f},
                  {"bypass, Low and High apart", eRestart::kBypass, 0.25f, 0.9f},
                  {"reset, Low and High apart", eRestart::kReset, 0.25f, 0.9f},
                  {"prepare, Low and High apart", eRestart::kPrepare, 0.25f, 0.9f}};
    const auto input = [](int iFrame) { return static_cast<float>(0.2512 * std::sin(2.0 * M_PI * 437.0 * iFrame / kRate)); };
    constexpr int kPlayed = 48000, kBypassed = 48000, kAfter = 24000;
    constexpr int kRestart = (kPlayed + kBypassed + 511) / 512 * 512;  // the first block after it
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        useDefaultProduct();
        juce::MessageManager::getInstance();
        auto filter = std::make_unique<JuceWrapFilter>();
        filter->prepareToPlay(kRate, 512);
        filter->getParameters()[0]->setValue(c.low);
        filter->getParameters()[1]->setValue(c.high);
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        std::vector<float> out;
        for (int frame = 0; frame < kRestart + kAfter; frame += 512) {
            for (int i = 0; i < 512; ++i)
                for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, input(frame + i));
            if (frame == kRestart && c.restart == eRestart::kReset) filter->reset();
            if (frame == kRestart && c.restart == eRestart::kPrepare) filter->prepareToPlay(kRate, 512);
            if (c.restart == eRestart::kBypass && frame >= kPlayed && frame < kRestart) {
                filter->processBlockBypassed(buffer, midi);
            } else {
                filter->processBlock(buffer, midi);
            }
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 512);
        }
        filter.reset();
        const auto largestStep = [&](int iFrom, int iTo) {
            float step = 0.0f;
            for (int n = iFrom; n < iTo; ++n) step = std::max(step, std::fabs(out[size_t(n)] - out[size_t(n - 1)]));
            return step;
        };
        float ownStep = largestStep(kPlayed / 2, kPlayed);  // the settled output before the bypass
        for (int n = 1; n < 4800; ++n) ownStep = std::max(ownStep, std::fabs(input(n) - input(n - 1)));
        if (c.restart == eRestart::kBypass) {
            EXPECT_LE(largestStep(kRestart - 512, kRestart + 4800), 1.05f * ownStep);
        } else {
            for (int n = kRestart; n < kRestart + kDelay; ++n) ASSERT_EQ(out[size_t(n)], 0.0f) << n;
            if (c.restart == eRestart::kReset) {
                EXPECT_LE(largestStep(kRestart + kDelay, kRestart + 4800), 1.05f * ownStep);
            }
        }
        if (c.restart == eRestart::kBypass && c.low == 0.5f && c.high == 0.5f) {
            double worst = 0.0;
            for (int n = kRestart; n < static_cast<int>(out.size()); ++n)
                worst = std::max(worst, std::fabs(static_cast<double>(out[size_t(n)] - input(n - kDelay))));
            EXPECT_LT(worst, 1e-4);
        }
    }
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// The host's bypass turned on and off in every mix of edges (a bypass shorter than a fade,
// an edge while the other one fades, toggling) at block sizes from 1 to 4096: with Low and
// High apart no frame steps more than the signal's own largest step (the engage fades as the
// release does), and at the defaults the output is the input delayed by the latency
// throughout. From the end of the last edge's fade on, the output is what the plug-in gives
// never bypassed, at the default crossover as at the lowest.
TEST_F(DefaultProduct, BypassEdgesAreSeamlessInEveryMix) {
    constexpr int kFade = 256;
    const auto input = [](int iFrame) {
        return iFrame < 0 ? 0.0f : static_cast<float>(0.2512 * std::sin(2.0 * M_PI * 437.0 * iFrame / kRate));
    };
    const struct {
        const char* name;
        sBands bands;
    } kSettings[] = {{"the defaults", {0.5f, 0.5f, 0.5f}},
                     {"Low and High apart", {0.25f, 0.9f, 0.5f}},
                     {"Low and High apart, crossover 20 Hz", {0.25f, 0.9f, 0.0f}}};
    useDefaultProduct();
    juce::MessageManager::getInstance();
    for (const auto& setting : kSettings) {
        auto filter = std::make_unique<JuceWrapFilter>();
        const std::vector<float> reference =
            runThroughAdapter(*filter, setting.bands, 512, BypassTest::kRunFrames, input, nullptr).left;
        for (const auto& schedule : BypassTest::kSchedules) {
            for (const int blockSize : BypassTest::kBlockSizes) {
                SCOPED_TRACE(testing::Message() << setting.name << ", " << schedule.fName << ", blocks of " << blockSize);
                const sAdapterRun run =
                    runThroughAdapter(*filter, setting.bands, blockSize, BypassTest::kRunFrames, input, schedule.fBypassed);
                const std::vector<float>& out = run.left;
                const int released = run.released;
                const auto largestStep = [&](int iFrom, int iTo) {
                    float step = 0.0f;
                    for (int n = iFrom; n < iTo; ++n) step = std::max(step, std::fabs(out[size_t(n)] - out[size_t(n - 1)]));
                    return step;
                };
                float ownStep = largestStep(4800, BypassTest::kSettledFrames);  // settled, before any bypass
                for (int n = 1; n < 4800; ++n) ownStep = std::max(ownStep, std::fabs(input(n) - input(n - 1)));
                EXPECT_LE(largestStep(4800, static_cast<int>(out.size())), 1.05f * ownStep);
                if (setting.bands.low == 0.5f && setting.bands.high == 0.5f) {
                    double worst = 0.0;
                    for (int n = 0; n < static_cast<int>(out.size()); ++n)
                        worst = std::max(worst, std::fabs(static_cast<double>(out[size_t(n)] - input(n - kDelay))));
                    EXPECT_LT(worst, 1e-4);
                }
                ASSERT_GT(released, 0);
                double afterwards = 0.0;
                for (int n = released + kFade; n < BypassTest::kRunFrames; ++n)
                    afterwards = std::max(afterwards, std::fabs(static_cast<double>(out[size_t(n)]) - reference[size_t(n)]));
                EXPECT_LT(afterwards, 1e-4) << "against the output never bypassed, after the last edge's fade";
            }
        }
    }
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// A bypass that begins during a bass note, with the bass cut or raised, at crossovers from the
// lowest (whose filters remember the bass for tens of milliseconds after it stops) to the
// default: the plug-in runs while bypassed, so from the end of the release's fade on the
// output is what the plug-in gives never bypassed, and no thump of the bass from before the
// bypass follows the release. The note stops during the bypass; a quiet 1 kHz tone plays
// throughout, so what follows the release is the tone alone.
TEST_F(DefaultProduct, AfterABypassTheOutputIsTheOutputOfAPlugInNeverBypassed) {
    constexpr int kEngage = 24000, kFade = 256, kCompared = 12000;
    const float k40Hz = static_cast<float>(std::log(2.0) / std::log(1000.0));
    const struct {
        const char* name;
        sBands bands;
    } kSettings[] = {{"crossover 20 Hz, bass cut", {0.1f, 0.95f, 0.0f}},
                     {"crossover 40 Hz, bass cut", {0.1f, 0.95f, k40Hz}},
                     {"crossover 112 Hz, bass cut", {0.1f, 0.95f, 0.25f}},
                     {"crossover 632 Hz, bass cut", {0.1f, 0.95f, 0.5f}},
                     {"crossover 20 Hz, bass raised", {0.95f, 0.1f, 0.0f}},
                     {"crossover 632 Hz, bass raised", {0.95f, 0.1f, 0.5f}}};
    const int kBypassLengths[] = {10, 48000, 144000};
    const int kBlockSizes[] = {1, 64, 512, 4096};
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto filter = std::make_unique<JuceWrapFilter>();
    for (const auto& setting : kSettings) {
        for (const int length : kBypassLengths) {
            const int noteEnd = kEngage + length / 2;
            const auto input = [noteEnd](int iFrame) {
                const double t = iFrame / static_cast<double>(kRate);
                const double note = iFrame < noteEnd ? 0.5 * std::sin(2.0 * M_PI * 55.0 * t) : 0.0;
                return static_cast<float>(note + 0.03 * std::sin(2.0 * M_PI * 1000.0 * t));
            };
            const int runFrames = kEngage + length + 4096 + kFade + kCompared;
            const std::vector<float> reference =
                runThroughAdapter(*filter, setting.bands, 512, runFrames, input, nullptr).left;
            // The bypass takes the blocks that overlap [kEngage, kEngage + length).
            const auto bypassed = [length](int iFrom, int iTo) { return iFrom < kEngage + length && iTo > kEngage; };
            for (const int blockSize : kBlockSizes) {
                SCOPED_TRACE(testing::Message() << setting.name << ", a bypass of " << length
                                                << " frames, blocks of " << blockSize);
                const sAdapterRun run = runThroughAdapter(*filter, setting.bands, blockSize, runFrames, input, bypassed);
                for (size_t n = 0; n < run.left.size(); n += static_cast<size_t>(blockSize))
                    EXPECT_EQ(run.right[n], run.left[n]);
                const std::vector<float>& out = run.left;
                const int released = run.released;
                ASSERT_GT(released, 0);
                double worst = 0.0;
                int worstAt = 0;
                for (int n = released + kFade; n < runFrames; ++n) {
                    const double error = std::fabs(static_cast<double>(out[size_t(n)]) - reference[size_t(n)]);
                    if (error > worst) {
                        worst = error;
                        worstAt = n - released;
                    }
                }
                EXPECT_LT(worst, 1e-4) << "at " << worstAt << " frames after the release";
            }
        }
    }
    filter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// A host's restart during a bass note, a reset (a VST3 host's setProcessing(false), an LV2
// host's activation after a deactivation) or a prepare, processing or bypassed (engaged during
// the note and released just after the restart), with the bass cut, raised and at the defaults,
// at crossovers from the lowest, whose filters remember the bass longest, to 3557 Hz. Nothing
// held from before plays: the latency's worth after the restart is silence; then the output
// never exceeds what a plug-in that heard only silence before plays (fed the same input from the
// restart on), or, while the release's fade mixes it with the restarted bypass lines, the larger
// of the two; after the fade it is that output. The note goes on after the restart and gives way
// to a quiet tone, so both halves are compared.
TEST_F(DefaultProduct, ARestartPlaysNothingHeardBeforeIt) {
    constexpr int kRestart = 8192, kFade = 256, kAfter = 4096 + kDelay + kFade + 4800;
    constexpr int kFrames = kRestart + kAfter;
    const float k40Hz = static_cast<float>(std::log(2.0) / std::log(1000.0));
    std::vector<sBands> settings{{0.5f, 0.5f, 0.5f}};
    for (const float crossover : {0.0f, k40Hz, 0.25f, 0.5f, 0.75f}) {
        settings.push_back({0.1f, 0.95f, crossover});
        settings.push_back({0.95f, 0.1f, crossover});
    }
    const auto input = [](int iFrame) {
        const double t = iFrame / static_cast<double>(kRate);
        const double note = iFrame < kRestart + 4800 ? 0.5 * std::sin(2.0 * M_PI * 55.0 * t) : 0.0;
        return static_cast<float>(note + 0.03 * std::sin(2.0 * M_PI * 1000.0 * t));
    };
    const auto silenceBefore = [&input](int iFrame) { return iFrame < kRestart ? 0.0f : input(iFrame); };
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto referenceFilter = std::make_unique<JuceWrapFilter>();
    auto filter = std::make_unique<JuceWrapFilter>();
    for (const sBands& bands : settings) {
        const std::vector<float> reference =
            runThroughAdapter(*referenceFilter, bands, 512, kFrames, silenceBefore, nullptr).left;
        for (const bool prepare : {false, true}) {
            for (const bool bypassed : {false, true}) {
                for (const int blockSize : {1, 64, 512, 1024, 4096}) {
                    SCOPED_TRACE(testing::Message()
                                 << (prepare ? "a prepare" : "a reset") << (bypassed ? " while bypassed" : "")
                                 << ", Low " << bands.low << ", High " << bands.high << ", XoverFreq at "
                                 << bands.crossover << ", blocks of " << blockSize);
                    JuceWrapFilter& f = *filter;
                    const auto restart = [&](int iFrame) {
                        if (iFrame != kRestart) return;
                        if (prepare)
                            f.prepareToPlay(kRate, blockSize);
                        else
                            f.reset();
                    };
                    // Engaged during the note, released a few frames after the restart.
                    const auto bypassing = [bypassed](int iFrom, int iTo) {
                        return bypassed && iFrom < kRestart + 5 && iTo > kRestart - 2048;
                    };
                    const sAdapterRun run = runThroughAdapter(f, bands, blockSize, kFrames, input, bypassing, restart);
                    const std::vector<float>& out = run.left;
                    const int fadeEnd = std::max(run.released, kRestart + kDelay) + kFade + 1;
                    float latency = 0.0f, excess = 0.0f;
                    double after = 0.0;
                    int excessAt = 0, afterAt = 0;
                    for (int n = kRestart; n < kFrames; ++n) {
                        const float a = out[size_t(n)], b = reference[size_t(n)];
                        if (n < kRestart + kDelay) {
                            latency = std::max(latency, std::fabs(a));
                        } else if (n < fadeEnd) {
                            const float bound = std::max(std::fabs(b), bypassed ? std::fabs(input(n - kDelay)) : 0.0f);
                            if (std::fabs(a) - bound > excess) excess = std::fabs(a) - bound, excessAt = n - kRestart;
                        } else if (std::fabs(static_cast<double>(a) - b) > after) {
                            after = std::fabs(static_cast<double>(a) - b), afterAt = n - kRestart;
                        }
                    }
                    EXPECT_EQ(latency, 0.0f) << "in the latency after the restart";
                    EXPECT_LE(excess, 1e-5f) << "above the output that heard only silence, " << excessAt
                                             << " frames after the restart";
                    EXPECT_LT(after, 1e-4) << "off the output that heard only silence, " << afterAt
                                           << " frames after the restart";
                }
            }
        }
    }
    filter.reset();
    referenceFilter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// The end of a sound: a bass note that ends with a short fade into digital silence, as a
// region ends in a host, and an impulse followed by silence. With Low and High apart the
// crossover's ringing goes on after the input's last sample; it must sound exactly as after
// the same input ending into a bed far below hearing (-140 dBFS), which nothing takes for
// silence, at every block size.
TEST_F(DefaultProduct, ASoundThatEndsInDigitalSilenceRingsOutAsIntoABedBelowHearing) {
    constexpr int kImpulse = 4800 + 13, kFrames = kNoteEnd + 24000;
    const float k40Hz = static_cast<float>(std::log(2.0) / std::log(1000.0));
    const auto impulse = [](int iFrame) { return iFrame == kImpulse ? 0.5f : 0.0f; };
    const struct {
        const char* name;
        std::function<float(int)> sound;
        int end;  // the first frame of silence
    } kSounds[] = {{"a note", endingNote, kNoteEnd}, {"an impulse", impulse, kImpulse + 1}};
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto filter = std::make_unique<JuceWrapFilter>();
    for (const auto& sound : kSounds)
        for (const float crossover : {0.0f, k40Hz, 0.25f, 0.5f, 0.75f})
            for (const sBands bands : {sBands{0.1f, 0.95f, crossover}, sBands{0.95f, 0.1f, crossover}}) {
                const sAdapterRun reference =
                    runThroughAdapter(*filter, bands, 512, kFrames, intoBed(sound.sound, sound.end), nullptr);
                for (const int blockSize : {1, 64, 512, 4096}) {
                    SCOPED_TRACE(testing::Message() << sound.name << ", Low " << bands.low << ", High " << bands.high
                                                    << ", XoverFreq at " << crossover << ", blocks of " << blockSize);
                    const sAdapterRun run = runThroughAdapter(*filter, bands, blockSize, kFrames, sound.sound, nullptr);
                    const auto [worst, worstAt] = worstDifference(run, reference, kFrames);
                    float ring = 0.0f;
                    for (int n = sound.end + kDelay; n < kFrames; ++n)
                        ring = std::max(ring, std::fabs(reference.left[size_t(n)]));
                    EXPECT_LE(worst, 1e-5f) << "at " << worstAt - sound.end - kDelay
                                            << " frames after the sound's end was heard";
                    EXPECT_GT(ring, 1e-4f);  // the crossover does ring after the input's end
                }
            }
    filter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// XoverFreq moved while the crossover rings after a note ended into digital silence, up and
// down between 20, 112 and 632 Hz, as a host automates it between blocks, about 8 ms after the
// end: the ring follows the move as sound does, and the output is what the same move gives
// after the note ended into a bed below hearing.
TEST_F(DefaultProduct, XoverFreqMovedInTheRingOfAnEndedSoundGivesWhatItGivesOverABed) {
    // 422 frames (8.8 ms) after the note's end, on the edge of a block of every size here
    constexpr int kMove = 10240, kFrames = kNoteEnd + 24000;
    const struct {
        float from, to;  // XoverFreq's knob positions: 0 is 20 Hz, 0.25 112 Hz, 0.5 632 Hz, 0.75 3.6 kHz
    } kMoves[] = {{0.0f, 0.5f},  {0.0f, 0.25f}, {0.25f, 0.0f}, {0.5f, 0.0f},
                  {0.25f, 0.5f}, {0.5f, 0.25f}, {0.0f, 0.75f}, {0.75f, 0.0f}};
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto filter = std::make_unique<JuceWrapFilter>();
    juce::AudioProcessorParameter& xoverFreq = *filter->getParameters()[3];
    for (const auto& move : kMoves)
        for (const sBands bands : {sBands{0.1f, 0.95f, move.from}, sBands{0.95f, 0.1f, move.from}})
            for (const int blockSize : {64, 256, 1024}) {
                SCOPED_TRACE(testing::Message() << "XoverFreq moved from " << move.from << " to " << move.to << ", Low "
                                                << bands.low << ", High " << bands.high << ", blocks of " << blockSize);
                const auto moveAt = [&](int iFrame) {
                    if (iFrame == kMove) xoverFreq.setValue(move.to);
                };
                const sAdapterRun reference =
                    runThroughAdapter(*filter, bands, blockSize, kFrames, intoBed(endingNote, kNoteEnd), nullptr, moveAt);
                const sAdapterRun run = runThroughAdapter(*filter, bands, blockSize, kFrames, endingNote, nullptr, moveAt);
                const auto [worst, worstAt] = worstDifference(run, reference, kFrames);
                EXPECT_LE(worst, 1e-5f) << "at " << worstAt - kMove - kDelay << " frames after the move was heard";
            }
    filter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// A host's switch while the crossover rings after a sound ended into digital silence: a
// bypass engaged during the ring or released in it, and a reset or a prepare (a deactivation
// and an activation) in it. After a release and its fade the output is that of a plug-in never
// bypassed; after a restart, that of a plug-in that heard only silence before it (nothing of
// the ring), both through the next note.
TEST_F(DefaultProduct, ASwitchDuringTheRingOfAnEndedSoundGivesWhatItShould) {
    constexpr int kEnd = 9818, kRestart = kEnd + 700, kNext = kEnd + 9000, kFade = 256;
    constexpr int kFrames = kNext + 9600;
    const float k40Hz = static_cast<float>(std::log(2.0) / std::log(1000.0));
    const auto input = [](int iFrame) {
        if (iFrame >= kEnd && iFrame < kNext) return 0.0f;
        return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 55.0 * iFrame / kRate));
    };
    const auto silenceBefore = [&input](int iFrame) { return iFrame < kRestart ? 0.0f : input(iFrame); };
    const struct {
        const char* name;
        int from, to;  // the bypassed frames; empty for a restart
        bool prepare;
    } kSwitches[] = {{"a bypass engaged in the ring", kEnd + 300, kEnd + 3000, false},
                     {"a bypass released in the ring", kEnd - 3000, kEnd + 500, false},
                     {"a bypass over the whole ring", kEnd - 10, kNext - 100, false},
                     {"a reset in the ring", 0, 0, false},
                     {"a prepare in the ring", 0, 0, true}};
    useDefaultProduct();
    juce::MessageManager::getInstance();
    auto referenceFilter = std::make_unique<JuceWrapFilter>();
    auto filter = std::make_unique<JuceWrapFilter>();
    for (const float crossover : {0.0f, k40Hz, 0.25f, 0.5f, 0.75f})
        for (const sBands bands : {sBands{0.1f, 0.95f, crossover}, sBands{0.95f, 0.1f, crossover}}) {
            const std::vector<float> neverSwitched =
                runThroughAdapter(*referenceFilter, bands, 512, kFrames, input, nullptr).left;
            const std::vector<float> heardSilence =
                runThroughAdapter(*referenceFilter, bands, 512, kFrames, silenceBefore, nullptr).left;
            for (const auto& change : kSwitches)
                for (const int blockSize : {64, 1024}) {
                    SCOPED_TRACE(testing::Message() << change.name << ", Low " << bands.low << ", High " << bands.high
                                                    << ", XoverFreq at " << crossover << ", blocks of " << blockSize);
                    JuceWrapFilter& f = *filter;
                    const bool restart = change.from == change.to;
                    const auto restartAt = [&](int iFrame) {
                        if (!restart || iFrame > kRestart || iFrame + blockSize <= kRestart) return;
                        if (change.prepare)
                            f.prepareToPlay(kRate, blockSize);
                        else
                            f.reset();
                    };
                    const auto bypassing = [&](int iFrom, int iTo) { return iFrom < change.to && iTo > change.from; };
                    const sAdapterRun run = runThroughAdapter(f, bands, blockSize, kFrames, input, bypassing, restartAt);
                    const int restartFrame = kRestart / blockSize * blockSize;
                    const int from = restart ? restartFrame + kDelay + kFade + 1 : run.released + kFade + 1;
                    const std::vector<float>& expected = restart ? heardSilence : neverSwitched;
                    double worst = 0.0;
                    int worstAt = 0;
                    for (int n = from; n < kFrames; ++n) {
                        // A restart within a block is heard from that block on: the reference
                        // heard silence from the same frame.
                        const double b = restart && restartFrame != kRestart && n < kNext ? 0.0 : expected[size_t(n)];
                        const double e = std::fabs(run.left[size_t(n)] - b);
                        if (e > worst) worst = e, worstAt = n;
                    }
                    EXPECT_LE(worst, 1e-5) << "at frame " << worstAt << " (the sound ended at " << kEnd << ")";
                    if (restart) {
                        float ring = 0.0f;
                        for (int n = restartFrame; n < kNext; ++n) ring = std::max(ring, std::fabs(run.left[size_t(n)]));
                        EXPECT_EQ(ring, 0.0f) << "the ring after the restart";
                    }
                }
        }
    filter.reset();
    referenceFilter.reset();
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

TEST_F(DefaultProduct, LowKnobAtZeroTakesOutTheLowBand) {
    const struct {
        double frequency;
        double minDrop, maxDrop;  // dB
    } kCases[] = {{100.0, 12.0, 200.0}, {5000.0, 0.0, 1.0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.frequency);
        const auto levelWithLow = [&](float iLow) {
            bootProduct();
            fInstance->prepare(2, 2, kRate, 512);
            setFloat("Low", iLow);
            std::vector<float> left = PlugTest::Sine(48000, c.frequency, kRate, 0.5f);
            std::vector<float> right = left;
            run(left, right);
            return PlugTest::ToneLevel(left, c.frequency, kRate, 24000, 48000);
        };
        const double drop = PlugTest::ToDecibels(levelWithLow(0.5f)) - PlugTest::ToDecibels(levelWithLow(0.0f));
        EXPECT_GT(drop, c.minDrop);
        EXPECT_LT(drop, c.maxDrop);
    }
}

TEST_F(DefaultProduct, ProcessAllocatesNothingAfterWarmUp) {
    bootProduct();
    fInstance->prepare(2, 2, kRate, 512);
    std::vector<float> left = PlugTest::Noise(4096, 3), right = PlugTest::Noise(4096, 4);
    run(left, right);  // warm-up: first deliveries and pulls
    setFloat("Low", 0.3f);
    run(left, right);
    long allocations = 0;
    {
        cFailOnAllocation guard;
        setFloat("High", 0.7f);  // a relation delivered while processing
        for (int i = 0; i < 20; ++i) {
            float* channels[] = {left.data(), right.data()};
            fInstance->process(512, channels, 2, 2, 0, nullptr);
            if (i % 5 == 4) fInstance->restart();  // a host's restart, on the audio thread
        }
        allocations = guard.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_F(DefaultProduct, ConcurrentAudioThreadAndEditorIdle) {
    bootProduct();
    fInstance->prepare(2, 2, kRate, 512);
    std::atomic<bool> done{false};
    std::atomic<int> ticks{0};
    std::thread audio([&] {
        std::vector<float> left = PlugTest::Noise(512, 1), right = PlugTest::Noise(512, 2);
        // Not before the editor has ticked once: on a busy machine the audio thread could
        // otherwise finish before the editor's loop ever ran beside it.
        while (ticks.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 400; ++i) {
            float* channels[] = {left.data(), right.data()};
            fInstance->process(512, channels, 2, 2, 0, nullptr);
        }
        done = true;
    });
    // The editor writes at the pace of its idle timer and of knob drags, about once a
    // millisecond at most. A writer spinning flat out could hand the audio thread a fresh
    // notice before each of its flush passes, which the relation engine rightly reports as
    // a loop that does not settle.
    while (!done.load()) {
        setFloat("Output", ticks.load() % 2 ? 0.4f : 0.6f);
        fInstance->idle();
        ++ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    audio.join();
    EXPECT_GT(ticks.load(), 0);
    EXPECT_TRUE(fAlerts.empty());
}

} // namespace
