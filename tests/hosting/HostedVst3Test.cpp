// The built VST3 bundle loaded through JUCE's own plug-in host classes, the way a JUCE host
// loads it: scanned, instantiated, its editor opened in a window on the X display, the
// stand-in editor's colour read back from the screen, then everything closed again.
// Needs an X display with a window manager (run under xvfb-run with twm).
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kStandInColour = 0x20262E;  // the stand-in editor's fill, as RGB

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

} // namespace

TEST(HostedVst3, OpensItsEditorShowingTheStandInColourAndClosesCleanly) {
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
        EXPECT_EQ(screenPixel(area.getCentreX(), area.getCentreY()), kStandInColour)
            << "editor at " << area.toString();
        EXPECT_EQ(screenPixel(area.getX() + 5, area.getBottom() - 5), kStandInColour);

        // Deleted while it is still on the desktop, then its window.
        window->clearContentComponent();
        editor.reset();
        window.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    }
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}
