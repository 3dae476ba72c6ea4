// The built VST3 bundle loaded through JUCE's own plug-in host classes, the way a JUCE host
// loads it: scanned, instantiated, its parameters set through the format, its editor opened
// in a window on the X display, the stand-in editor's colour read back from the screen, then
// everything closed again. The editor test needs an X display with a window manager (run
// under xvfb-run with twm); the parameter test runs without one.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kBackgroundColour = 0x1C2127;  // the default editor's background, as RGB

// A scratch account for the plug-in's files while the test runs; the environment comes back.
class cScratchAccount {
public:
    cScratchAccount() {
        fRoot = std::filesystem::temp_directory_path() / ("hosted-vst3-" + std::to_string(::getpid()));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const char* old = std::getenv(name);
            fSaved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            const auto folder = fRoot / name;
            std::filesystem::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
    }
    ~cScratchAccount() {
        for (const auto& [name, value] : fSaved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }

private:
    std::filesystem::path fRoot;
    std::map<std::string, std::optional<std::string>> fSaved;
};

// The colour of one screen pixel, read from the X server (the embedded plug-in window is a
// window of its own, so the screen, not a component snapshot, shows what it drew).
uint32_t screenPixel(int iX, int iY) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0xFFFFFFFF;
    XImage* image = XGetImage(display, DefaultRootWindow(display), iX, iY, 1, 1, AllPlanes, ZPixmap);
    uint32_t pixel = 0xFFFFFFFF;
    if (image != nullptr) {
        pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixel;
}

// Presses the left button at one screen point, moves to another in steps and releases it
// there, as a user's hand would (XTest).
void dragOnScreen(int iFromX, int iFromY, int iToX, int iToY) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const auto pump = [] { juce::MessageManager::getInstance()->runDispatchLoopUntil(60); };
    XTestFakeMotionEvent(display, -1, iFromX, iFromY, CurrentTime);
    XFlush(display);
    pump();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    pump();
    for (int step = 1; step <= 5; ++step) {
        XTestFakeMotionEvent(display, -1, iFromX + (iToX - iFromX) * step / 5, iFromY + (iToY - iFromY) * step / 5,
                             CurrentTime);
        XFlush(display);
        pump();
    }
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    pump();
    XCloseDisplay(display);
}

// Where the pointer is on the screen, and moving it there again: a check that moves the
// pointer puts it back when its window is gone, so the windows of later tests on the same
// display do not open under it.
struct cPointerPosition {
    int fX = 0, fY = 0;
    bool fKnown = false;
};

cPointerPosition pointerPosition() {
    cPointerPosition position;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return position;
    Window root = 0, child = 0;
    int windowX = 0, windowY = 0;
    unsigned int mask = 0;
    position.fKnown = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &position.fX, &position.fY,
                                    &windowX, &windowY, &mask) != False;
    XCloseDisplay(display);
    return position;
}

void movePointerTo(const cPointerPosition& iPosition) {
    if (!iPosition.fKnown) return;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XTestFakeMotionEvent(display, -1, iPosition.fX, iPosition.fY, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(60);
}

std::unique_ptr<juce::AudioPluginInstance> loadHalverd(juce::VST3PluginFormat& iFormat) {
    juce::OwnedArray<juce::PluginDescription> types;
    iFormat.findAllTypesForFile(types, MARZEL_VST3_BUNDLE);
    if (types.size() != 1) return nullptr;
    juce::String error;
    return iFormat.createInstanceFromDescription(*types[0], 48000.0, 512, error);
}

// The plug-in's own "MRZL" entries (key, value) inside a state the host saved.
std::map<std::string, std::string> savedEntries(juce::AudioPluginInstance& iInstance) {
    juce::MemoryBlock saved;
    iInstance.getStateInformation(saved);
    std::map<std::string, std::string> entries;
    const std::unique_ptr<juce::XmlElement> xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(),
                                                                                         static_cast<int>(saved.getSize()));
    const juce::XmlElement* component = xml != nullptr ? xml->getChildByName("IComponent") : nullptr;
    if (component == nullptr) return entries;
    juce::MemoryBlock bytes;
    bytes.fromBase64Encoding(component->getAllSubText());
    const std::string data(static_cast<const char*>(bytes.getData()), bytes.getSize());
    const size_t magic = data.find("MRZL");
    if (magic == std::string::npos) return entries;
    size_t at = magic + 4;
    while (true) {
        const size_t keyEnd = data.find('\0', at);
        const size_t valueEnd = keyEnd == std::string::npos ? keyEnd : data.find('\0', keyEnd + 1);
        if (valueEnd == std::string::npos) break;
        entries[data.substr(at, keyEnd - at)] = data.substr(keyEnd + 1, valueEnd - keyEnd - 1);
        at = valueEnd + 1;
    }
    return entries;
}

} // namespace

// Each parameter has an ID of its own, the hash of its model name, the same in every instance,
// and setting it through the format moves its own model object (the saved state lists them).
TEST(HostedVst3, EveryParameterHasItsOwnIdAndMovesItsOwnObject) {
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = loadHalverd(format);
    ASSERT_NE(instance, nullptr);
    const std::vector<std::pair<std::string, float>> kSet = {
        {"Low", 0.25f}, {"High", 0.375f}, {"Output", 0.625f}, {"XoverFreq", 0.875f}};
    std::map<std::string, juce::HostedAudioProcessorParameter*> byName;
    for (auto* parameter : instance->getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
            byName.emplace(hosted->getName(100).toStdString(), hosted);
    std::set<juce::String> ids;
    for (const auto& [name, value] : kSet) {
        ASSERT_EQ(byName.count(name), 1u) << name;
        const juce::String id = byName[name]->getParameterID();
        EXPECT_EQ(id, juce::String(juce::String(name).hashCode() & 0x7fffffff)) << name;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), kSet.size());
    // MIDI controllers still reach the plug-in: VST3 carries them as parameters.
    EXPECT_EQ(byName.count("MIDI CC 0|7"), 1u);

    instance->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (const auto& [name, value] : kSet) {
        byName[name]->setValue(value);
        buffer.clear();
        instance->processBlock(buffer, midi);
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    const std::map<std::string, std::string> saved = savedEntries(*instance);
    for (const auto& [name, value] : kSet) {
        SCOPED_TRACE(name);
        ASSERT_EQ(saved.count(name), 1u);
        EXPECT_EQ(std::stof(saved.at(name)), value);
        EXPECT_EQ(byName[name]->getValue(), value);
    }
    instance->releaseResources();

    // A second instance: the same IDs.
    std::unique_ptr<juce::AudioPluginInstance> second = loadHalverd(format);
    ASSERT_NE(second, nullptr);
    std::set<juce::String> secondIds;
    for (auto* parameter : second->getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
            if (byName.count(hosted->getName(100).toStdString()) != 0 && ids.count(hosted->getParameterID()) != 0)
                secondIds.insert(hosted->getParameterID());
    EXPECT_EQ(secondIds, ids);
    second.reset();
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}

TEST(HostedVst3, OpensItsEditorWhoseKnobFollowsTheMouseAndClosesCleanly) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display: this test runs under xvfb-run with a window manager (ctest -L gui)";
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, MARZEL_VST3_BUNDLE);
    ASSERT_EQ(types.size(), 1);
    EXPECT_EQ(types[0]->name, "Halverd");
    EXPECT_EQ(types[0]->manufacturerName, "Tavik Audio");

    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance =
        format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
    ASSERT_NE(instance, nullptr) << error;
    EXPECT_EQ(instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 2);
    ASSERT_TRUE(instance->hasEditor());
    {
        auto window = std::make_unique<juce::DocumentWindow>("Halverd", juce::Colours::white, 0);
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        window->setContentNonOwned(editor.get(), true);
        window->setTopLeftPosition(40, 40);
        window->setVisible(true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1500);

        const juce::Rectangle<int> area = editor->getScreenBounds();
        ASSERT_GT(area.getWidth(), 20);
        ASSERT_GT(area.getHeight(), 20);
        EXPECT_EQ(screenPixel(area.getCentreX(), area.getCentreY()), kBackgroundColour)
            << "editor at " << area.toString();
        EXPECT_EQ(screenPixel(area.getX() + 5, area.getBottom() - 5), kBackgroundColour);

        // A drag up on the "Low" knob: the host's pointer events reach the scripts, which turn
        // the knob and repaint it; its value arc now reaches the upper right of the knob.
        const int knobX = area.getX() + 90, knobY = area.getY() + 170;
        const uint32_t arcBefore = screenPixel(knobX + 32, knobY - 32);
        EXPECT_EQ(arcBefore, 0x262C34u);  // the knob's panel: the arc ends at the top
        const cPointerPosition pointerBefore = pointerPosition();
        dragOnScreen(knobX, knobY, knobX, knobY - 50);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1500);
        EXPECT_NE(screenPixel(knobX + 32, knobY - 32), arcBefore);

        // Deleted while it is still on the desktop, then its window.
        window->clearContentComponent();
        editor.reset();
        window.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
        movePointerTo(pointerBefore);
    }
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}
