// The built VST3 bundle loaded through JUCE's own plug-in host classes, the way a JUCE host
// loads it: scanned, instantiated, its parameters set through the format, its editor opened
// in a window on the X display, the stand-in editor's colour read back from the screen, then
// everything closed again. The editor tests need an X display with a window manager (run
// under xvfb-run with twm) and, for the screenshot check, xwd and xdotool; the parameter test
// runs without one.
#include "HostedPlayback.h"
#include "HostedScratchAccount.h"
#include "HostedStateRestore.h"
#include "XServerWaits.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kBackgroundColour = 0x1C2127;  // the default editor's background, as RGB

// A scratch account for the plug-in's files while the test runs.
class cScratchAccount : public MarzelTest::cHostedScratchAccount {
public:
    cScratchAccount() : cHostedScratchAccount("hosted-vst3") {}
};

// The colour of one screen pixel, read from the X server (the embedded plug-in window is a
// window of its own, so the screen, not a component snapshot, shows what it drew).
uint32_t screenPixel(int iX, int iY) {
    const std::vector<uint32_t> pixel = MarzelTest::screenPixels({iX, iY, 1, 1});
    return pixel.empty() ? 0xFFFFFFFF : pixel.front();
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

// Turns the wheel iClicks clicks at one screen point (up when positive), as a mouse's wheel
// does under X: one press and release of button 4 (up) or 5 (down) per click (XTest).
void wheelOnScreen(int iX, int iY, int iClicks) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const auto pump = [] { juce::MessageManager::getInstance()->runDispatchLoopUntil(60); };
    XTestFakeMotionEvent(display, -1, iX, iY, CurrentTime);
    XFlush(display);
    pump();
    for (int click = 0; click < std::abs(iClicks); ++click) {
        const unsigned button = iClicks > 0 ? 4 : 5;
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XFlush(display);
        pump();
    }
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

// Runs a command-line tool to its end while the message loop goes on, so that the window
// answers the events the tool sends. True when it ran and exited with 0.
bool runTool(const juce::StringArray& iArguments) {
    juce::ChildProcess child;
    if (!child.start(iArguments)) return false;
    const juce::uint32 deadline = juce::Time::getMillisecondCounter() + 30000;
    while (child.isRunning() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    if (child.isRunning()) {
        child.kill();
        return false;
    }
    const juce::String output = child.readAllProcessOutput();
    if (child.getExitCode() != 0) std::fprintf(stderr, "%s: %s\n", iArguments[0].toRawUTF8(), output.toRawUTF8());
    return child.getExitCode() == 0;
}

// An area of the screen as RGB words, taken with xwd (the X server's own window dump) and
// read from its dump format: a big-endian header, the window name, the colour map, then the
// rows in the server's byte order, three or four bytes a pixel (xwd packs the root window into
// three while a client's window is mapped). Empty when the tool fails or the dump is of another
// kind.
struct cScreenshot {
    int fWidth = 0, fHeight = 0;
    std::vector<uint32_t> fPixels;
    uint32_t at(int iX, int iY) const { return fPixels[size_t(iY) * size_t(fWidth) + size_t(iX)]; }
};

cScreenshot screenshot(const juce::Rectangle<int>& iArea) {
    cScreenshot shot;
    const juce::File dump = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                .getChildFile("hosted-vst3-" + juce::String(::getpid()) + ".xwd");
    if (!runTool({"xwd", "-root", "-silent", "-out", dump.getFullPathName()})) return shot;
    std::ifstream in(dump.getFullPathName().toStdString(), std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    dump.deleteFile();
    const auto word = [&bytes](size_t iField) {
        const size_t at = iField * 4;
        return at + 4 > bytes.size() ? 0u
                                     : uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                                           uint32_t(bytes[at + 2]) << 8 | uint32_t(bytes[at + 3]);
    };
    enum { kHeaderSize = 0, kFormat = 2, kWidth = 4, kHeight = 5, kByteOrder = 7, kBitsPerPixel = 11,
           kBytesPerLine = 12, kRedMask = 14, kGreenMask = 15, kBlueMask = 16, kColours = 19 };
    const int width = int(word(kWidth)), height = int(word(kHeight));
    const size_t rowBytes = word(kBytesPerLine), start = size_t(word(kHeaderSize)) + size_t(word(kColours)) * 12;
    const size_t pixelBytes = word(kBitsPerPixel) / 8;
    if (word(kFormat) != 2 || (pixelBytes != 3 && pixelBytes != 4) || rowBytes < size_t(width) * pixelBytes ||
        start + rowBytes * size_t(height) > bytes.size() || !iArea.getIntersection({width, height}).contains(iArea) ||
        iArea.isEmpty())
        return shot;
    const bool mostSignificantFirst = word(kByteOrder) == 1;
    const auto channel = [](uint32_t iPixel, uint32_t iMask) {
        int shift = 0;
        while (iMask != 0 && (iMask & 1u) == 0) {
            iMask >>= 1;
            ++shift;
        }
        return (iPixel >> shift) & 0xFFu;
    };
    shot.fWidth = iArea.getWidth();
    shot.fHeight = iArea.getHeight();
    for (int y = iArea.getY(); y < iArea.getBottom(); ++y)
        for (int x = iArea.getX(); x < iArea.getRight(); ++x) {
            const unsigned char* p = bytes.data() + start + size_t(y) * rowBytes + size_t(x) * pixelBytes;
            uint32_t pixel = 0;
            for (size_t b = 0; b < pixelBytes; ++b)
                pixel |= uint32_t(p[b]) << (8 * (mostSignificantFirst ? pixelBytes - 1 - b : b));
            shot.fPixels.push_back(channel(pixel, word(kRedMask)) << 16 | channel(pixel, word(kGreenMask)) << 8 |
                                   channel(pixel, word(kBlueMask)));
        }
    return shot;
}

juce::Image imageOf(const cScreenshot& iShot) {
    juce::Image image(juce::Image::RGB, iShot.fWidth, iShot.fHeight, false);
    for (int y = 0; y < iShot.fHeight; ++y)
        for (int x = 0; x < iShot.fWidth; ++x) image.setPixelAt(x, y, juce::Colour(0xFF000000u | iShot.at(x, y)));
    return image;
}

bool writePng(const juce::Image& iImage, const juce::File& iFile) {
    iFile.getParentDirectory().createDirectory();
    iFile.deleteFile();
    juce::FileOutputStream out(iFile);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(iImage, out);
}

// The pixels of a screenshot that differ from the reference tests/golden/<iName>.png by more
// than iTolerance in a channel, outside iIgnored; an error text when the reference is missing
// or of another size. On a mismatch the screenshot is written into the build tree beside a
// difference image (red where it differs). MARZEL_GOLDEN_REGENERATE=1 writes the reference
// from a comparison that ignores nothing.
struct cComparison {
    int fDiffering = 0;
    std::string fError;
};

cComparison compareWithReference(const cScreenshot& iShot, const std::string& iName, int iTolerance,
                                 const juce::Rectangle<int>& iIgnored = {}) {
    cComparison result;
    const juce::File reference{juce::String(MARZEL_GOLDEN_DIR) + "/" + iName + ".png"};
    const char* regenerate = std::getenv("MARZEL_GOLDEN_REGENERATE");
    if (regenerate != nullptr && std::string(regenerate) == "1" && iIgnored.isEmpty()) {
        if (!writePng(imageOf(iShot), reference)) result.fError = "could not write " + reference.getFullPathName().toStdString();
        return result;
    }
    const juce::Image expected = juce::ImageFileFormat::loadFrom(reference);
    if (!expected.isValid()) {
        result.fError = "no reference " + reference.getFullPathName().toStdString() +
                        " (regenerate with MARZEL_GOLDEN_REGENERATE=1)";
        return result;
    }
    if (expected.getWidth() != iShot.fWidth || expected.getHeight() != iShot.fHeight) {
        result.fError = "screenshot " + std::to_string(iShot.fWidth) + "x" + std::to_string(iShot.fHeight) +
                        ", reference " + std::to_string(expected.getWidth()) + "x" + std::to_string(expected.getHeight());
        return result;
    }
    juce::Image difference(juce::Image::RGB, iShot.fWidth, iShot.fHeight, true);
    for (int y = 0; y < iShot.fHeight; ++y)
        for (int x = 0; x < iShot.fWidth; ++x) {
            const uint32_t want = expected.getPixelAt(x, y).getARGB() & 0xFFFFFFu, got = iShot.at(x, y);
            int worst = 0;
            for (int shift : {0, 8, 16})
                worst = std::max(worst, std::abs(int((want >> shift) & 0xFF) - int((got >> shift) & 0xFF)));
            const bool bad = worst > iTolerance && !iIgnored.contains(x, y);
            result.fDiffering += bad ? 1 : 0;
            difference.setPixelAt(x, y, bad ? juce::Colours::red : juce::Colour(0xFF000000u | ((want >> 2) & 0x3F3F3Fu)));
        }
    if (result.fDiffering > 0) {
        const juce::File out{juce::String(MARZEL_GOLDEN_OUT_DIR)};
        writePng(imageOf(iShot), out.getChildFile(juce::String(iName) + ".actual.png"));
        writePng(difference, out.getChildFile(juce::String(iName) + ".diff.png"));
    }
    return result;
}

// The output level (RMS) of a 100 Hz sine through the plug-in: the low band's level.
float lowBandLevel(juce::AudioPluginInstance& iInstance) {
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    double sum = 0;
    int count = 0, frame = 0;
    for (int block = 0; block < 40; ++block) {
        for (int i = 0; i < 512; ++i, ++frame) {
            const float sample = 0.25f * std::sin(2.0f * juce::MathConstants<float>::pi * 100.0f * float(frame) / 48000.0f);
            buffer.setSample(0, i, sample);
            buffer.setSample(1, i, sample);
        }
        iInstance.processBlock(buffer, midi);
        if (block < 20) continue;  // the gains glide to their new values first
        for (int i = 0; i < 512; ++i, ++count) sum += double(buffer.getSample(0, i)) * double(buffer.getSample(0, i));
    }
    return float(std::sqrt(sum / count));
}

// The plug-in's editor in a window of its own; deleted while it is still on the desktop, then
// its window. The window manager places the window where it likes (twm's RandomPlacement) and
// frames it with a title bar, in its own time: a check waits for painted() and then reads area()
// where it uses it, never a position from before.
struct cEditorOnScreen {
    explicit cEditorOnScreen(juce::AudioPluginInstance& iInstance)
        : fWindow(std::make_unique<juce::DocumentWindow>("Halverd", juce::Colours::white, 0)),
          fEditor(iInstance.createEditorIfNeeded()) {
        if (fEditor == nullptr) return;
        fWindow->setContentNonOwned(fEditor.get(), true);
        fWindow->setTopLeftPosition(40, 40);
        fWindow->setVisible(true);
    }
    ~cEditorOnScreen() {
        fWindow->clearContentComponent();
        fEditor.reset();
        fWindow.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    }

    // Where the editor is on the screen now, as the X server has it (empty without a display).
    juce::Rectangle<int> area() const { return MarzelTest::windowOnScreen(*fEditor); }

    // Waits until iDone() answers true while the plug-in works: its editor has a framework and a
    // connection to the X server of its own, which the host's cannot dispatch, so each look first
    // has the server wake every window of the editor. False after the X waits' patience.
    bool whilePlugInWorks(const std::function<bool()>& iDone) const {
        return MarzelTest::lookUntil(
            [&] {
                MarzelTest::wakeEveryWindowInside(*fWindow);  // read in during the pause after the look
                return iDone();
            },
            50);
    }

    // Waits until the window manager has placed the window (see placedByTheWindowManager) and
    // the plug-in has painted its editor there: its background at the centre, as the X server
    // shows it.
    ::testing::AssertionResult painted() const {
        const ::testing::AssertionResult placed = MarzelTest::placedByTheWindowManager(*fEditor);
        if (!placed) return placed;
        uint32_t centre = 0;
        if (!whilePlugInWorks([&] {
                const juce::Rectangle<int> editor = area();
                centre = screenPixel(editor.getCentreX(), editor.getCentreY());
                return centre == kBackgroundColour;
            }))
            return ::testing::AssertionFailure() << "the editor at " << area().toString() << " was not painted within "
                                                 << MarzelTest::kXPatience / 1000 << " s: its centre shows "
                                                 << std::hex << centre << " against the background's " << kBackgroundColour;
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<juce::DocumentWindow> fWindow;
    std::unique_ptr<juce::AudioProcessorEditor> fEditor;
};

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

// A loaded state brings the host's view of a parameter back to the saved value.
TEST(HostedVst3, ALoadedStateShowsItsValuesInTheHostsParameters) {
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = loadHalverd(format);
    ASSERT_NE(instance, nullptr);
    HostedTest::expectTheHostToSeeTheRestoredOutput(*instance);
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}

// The host's bypass (the VST3's bypass parameter), its engage and its release: at the defaults the output
// is the input delayed by the latency throughout, with nothing from before the bypass in it;
// with Low and High apart neither edge steps more than the signal itself.
TEST(HostedVst3, BothEdgesOfABypassAreSeamless) {
    cScratchAccount account;
    HostedTest::withFreshInstance<juce::VST3PluginFormat>(loadHalverd, HostedTest::expectASeamlessBypass);
}

// A VST3 host's reset (JUCE's host stops processing, deactivates and activates the component)
// and its deactivation and activation play nothing of what the plug-in heard before: after a
// bass note only the quiet tone that follows is heard.
TEST(HostedVst3, ARestartByTheHostPlaysNothingFromBeforeIt) {
    cScratchAccount account;
    HostedTest::withFreshInstance<juce::VST3PluginFormat>(loadHalverd, [](juce::AudioPluginInstance& ioInstance) {
        const float reset = HostedTest::peakAfterARestartAgainstTheTones(
            ioInstance, [](juce::AudioPluginInstance& iInstance) { iInstance.reset(); });
        EXPECT_GT(reset, 0.0f) << "no tone after the reset";
        EXPECT_LE(reset, 1.02f) << "after a reset, against the tone's peak";
        // JUCE's host passes a prepare on only to an inactive component: deactivated first.
        const float prepare = HostedTest::peakAfterARestartAgainstTheTones(
            ioInstance, [](juce::AudioPluginInstance& iInstance) {
                iInstance.releaseResources();
                iInstance.prepareToPlay(HostedTest::kPlaybackRate, HostedTest::kPlaybackBlock);
            });
        EXPECT_GT(prepare, 0.0f) << "no tone after the deactivation and activation";
        EXPECT_LE(prepare, 1.02f) << "after a deactivation and activation, against the tone's peak";
    });
}

// A host whose user has no usable home (a service's user, a container's): the plug-in plays,
// without the user's settings and log, makes no home, and leaves no lock file.
TEST(HostedVst3, WithoutAUsableHomeItPlaysAndMakesNoHome) {
    MarzelTest::cHomelessAccount account("hosted-vst3-homeless");
    HostedTest::withFreshInstance<juce::VST3PluginFormat>(loadHalverd, HostedTest::expectToPlayItsInputDelayed);
    EXPECT_FALSE(std::filesystem::exists(account.home()));
    EXPECT_EQ(account.temporaryFiles(), std::vector<std::string>{});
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
    const cPointerPosition pointerBefore = pointerPosition();
    {
        const cEditorOnScreen shown(*instance);
        ASSERT_NE(shown.fEditor, nullptr);
        ASSERT_TRUE(shown.painted());

        const juce::Rectangle<int> area = shown.area();
        ASSERT_GT(area.getWidth(), 20);
        ASSERT_GT(area.getHeight(), 20);
        EXPECT_EQ(screenPixel(area.getX() + 5, area.getBottom() - 5), kBackgroundColour) << "editor at " << area.toString();

        // A drag up on the "Low" knob: the host's pointer events reach the scripts, which turn
        // the knob and repaint it; its value arc now reaches the upper right of the knob.
        const int knobX = area.getX() + 90, knobY = area.getY() + 170;
        EXPECT_EQ(screenPixel(knobX + 32, knobY - 32), 0x262C34u);  // the knob's panel: the arc ends at the top
        // The upper right quarter of the knob, not one pixel at the arc's anti-aliased edge;
        // a loaded machine may repaint late, so it is read again until it changes.
        const auto quarter = [&] { return MarzelTest::screenPixels({knobX, knobY - 48, 48, 48}); };
        const auto quarterBefore = quarter();
        ASSERT_FALSE(quarterBefore.empty());
        dragOnScreen(knobX, knobY, knobX, knobY - 50);
        EXPECT_TRUE(shown.whilePlugInWorks([&] { return quarter() != quarterBefore; }))
            << "the knob's upper right quarter is unchanged " << MarzelTest::kXPatience / 1000 << " s after the drag";
    }
    movePointerTo(pointerBefore);
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}


// The wheel over a knob turns it the way the wheel goes, by the editor's step of 0.02 a
// click: the host's wheel event through the adapter to the editor's scripts.
TEST(HostedVst3, AWheelClickOverAKnobTurnsItOneStepTheWheelsWay) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display: this test runs under xvfb-run with a window manager (ctest -L gui)";
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = loadHalverd(format);
    ASSERT_NE(instance, nullptr);
    const cPointerPosition pointerBefore = pointerPosition();
    {
        const cEditorOnScreen shown(*instance);
        ASSERT_NE(shown.fEditor, nullptr);
        ASSERT_TRUE(shown.painted());
        const auto high = [&] {
            const std::map<std::string, std::string> saved = savedEntries(*instance);
            return saved.count("High") != 0 ? std::stof(saved.at("High")) : -1.0f;
        };
        ASSERT_EQ(high(), 0.5f);
        const struct {
            int clicks;
            float high;
        } kCases[] = {{1, 0.52f}, {-3, 0.46f}};
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.clicks);
            const juce::Rectangle<int> area = shown.area();
            wheelOnScreen(area.getX() + 230, area.getY() + 170, c.clicks);  // over "High"
            shown.whilePlugInWorks([&] { return std::abs(high() - c.high) <= 1e-4f; });
            EXPECT_NEAR(high(), c.high, 1e-4f);
        }
        const std::map<std::string, std::string> saved = savedEntries(*instance);
        EXPECT_EQ(std::stof(saved.at("Low")), 0.5f);
    }
    movePointerTo(pointerBefore);
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}

// The whole path from the host's events to the screen: the editor's first paint, taken with
// xwd, matches its reference; a drag down on the "Low" knob sent through xdotool lowers "Low"
// and the low band, and a second screenshot shows the knob repainted and nothing else.
TEST(HostedVst3, EditorScreenshotMatchesItsReferenceAndAnXdotoolDragLowersLow) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display: this test runs under xvfb-run with a window manager (ctest -L gui)";
    cScratchAccount account;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance = loadHalverd(format);
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(48000.0, 512);
    const float levelBefore = lowBandLevel(*instance);
    const cPointerPosition pointerBefore = pointerPosition();
    {
        const cEditorOnScreen shown(*instance);
        ASSERT_NE(shown.fEditor, nullptr);
        ASSERT_TRUE(shown.painted());
        ASSERT_EQ(shown.area().getWidth(), 600);
        ASSERT_EQ(shown.area().getHeight(), 320);

        // A busy machine or a slow build may paint late: looked at again until it matches.
        cScreenshot first;
        cComparison firstMatch;
        shown.whilePlugInWorks([&] {
            first = screenshot(shown.area());
            firstMatch = compareWithReference(first, "hosting/editor-default", 2);
            return first.fWidth == 0 || (firstMatch.fError.empty() && firstMatch.fDiffering == 0);
        });
        ASSERT_EQ(first.fWidth, 600) << "xwd failed or gave an unexpected dump";
        EXPECT_EQ(firstMatch.fError, "");
        EXPECT_EQ(firstMatch.fDiffering, 0) << "see golden-out/hosting/editor-default.diff.png in the build tree";

        // Down by 50 pixels on the "Low" knob (its centre at (90, 170) in the editor).
        const juce::Rectangle<int> area = shown.area();
        const int knobX = area.getX() + 90, knobY = area.getY() + 170;
        juce::StringArray drag{"xdotool", "mousemove", juce::String(knobX), juce::String(knobY), "sleep", "0.1",
                               "mousedown", "1", "sleep", "0.1"};
        for (int step = 1; step <= 5; ++step)
            drag.addArray({"mousemove", juce::String(knobX), juce::String(knobY + step * 10), "sleep", "0.1"});
        drag.addArray({"mouseup", "1", "sleep", "0.1"});
        ASSERT_TRUE(runTool(drag));
        // 50 pixels of 200 for the whole range, once the plug-in has taken in the last move.
        const auto low = [&] {
            const std::map<std::string, std::string> saved = savedEntries(*instance);
            return saved.count("Low") != 0 ? std::stof(saved.at("Low")) : -1.0f;
        };
        shown.whilePlugInWorks([&] { return std::abs(low() - 0.25f) <= 0.011f; });
        EXPECT_NEAR(low(), 0.25f, 0.011f) << "the pointer is at " << pointerPosition().fX << ", "
                                          << pointerPosition().fY << " as the X server has it, the knob at "
                                          << knobX << ", " << knobY;
        const std::map<std::string, std::string> saved = savedEntries(*instance);
        ASSERT_EQ(saved.count("Low"), 1u);
        EXPECT_EQ(std::stof(saved.at("High")), 0.5f);

        // The second screenshot: the "Low" knob's panel (30..150 by 90..250) shows the new
        // value, the rest of the editor is as it was.
        const juce::Rectangle<int> lowKnob(30, 90, 120, 160);
        cScreenshot second;
        int changed = 0;
        shown.whilePlugInWorks([&] {
            second = screenshot(shown.area());
            changed = 0;
            for (int y = lowKnob.getY(); second.fWidth == 600 && y < lowKnob.getBottom(); ++y)
                for (int x = lowKnob.getX(); x < lowKnob.getRight(); ++x) changed += first.at(x, y) != second.at(x, y);
            return second.fWidth == 0 || changed > 200;
        });
        ASSERT_EQ(second.fWidth, 600);
        EXPECT_GT(changed, 200);
        EXPECT_EQ(compareWithReference(second, "hosting/editor-default", 2, lowKnob).fDiffering, 0);

    }
    movePointerTo(pointerBefore);
    // The knob's relation moved the low band's gain: the low band is quieter.
    const float levelAfter = lowBandLevel(*instance);
    EXPECT_LT(levelAfter, levelBefore * 0.9f) << levelBefore << " -> " << levelAfter;
    instance->releaseResources();
    instance.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
}
