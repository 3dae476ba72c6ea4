/*
 * Formats each input call as one text line in a log that the test shares with the plug-in and its
 * editors, and renders rectangles of a colour pattern computed from coordinates alone, so a test
 * can work out a pixel's expected value itself. The plug-in makes the editor and passes the log
 * on; drawing then fills the rectangles the test chose, or one covering the area asked for. The
 * framework is started and shut down around the whole run, and only if DISPLAY is set.
 */
#include "EditorTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace EditorTest {

namespace {

// One framework set-up for the whole program, made only when a display is there.
class cJuceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (haveDisplay()) fInit = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    // Runs after the last test, so the framework is gone before static objects are destroyed;
    // without a display there is nothing to reset.
    void TearDown() override { fInit.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> fInit;
};

// The initialiser registers the environment before the tests run, which is why nothing reads the
// variable; googletest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const gJuceEnvironment =
    ::testing::AddGlobalTestEnvironment(new cJuceEnvironment);

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 8 gives -((1 + 7)
// / 8) = -1, and -9 gives -2. Cells left of or above 0 thus keep their full size. iBy must be
// positive.
int floorDiv(int iValue, int iBy) {
    return iValue >= 0 ? iValue / iBy : -((-iValue + iBy - 1) / iBy);
}

// %g keeps six significant digits and drops trailing zeros, so 200.0 is logged as 200 and a
// negative zero as -0; the expected lines in the tests rely on this.
std::string number(float iValue) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(iValue));
    return text;
}

std::string narrow(const std::wstring& iText) {
    return PlugWrap::convertToUTF8(iText.c_str());
}

} // namespace

bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != 0;
}

// Without a display the condition is checked once and the time limit is ignored.
bool pumpUntil(const std::function<bool()>& iDone, int iMilliseconds) {
    if (!haveDisplay()) return iDone();
    return MarzelTest::dispatchUntil(iDone, iMilliseconds);
}

// Pixels of one cell share a colour: cell (0, 0) has red 11, green 23 and blue 5, so 0xFF0B1705.
// The mask keeps negative cells in range too.
uint32_t patternColour(int iX, int iY) {
    const int cx = floorDiv(iX, kCell);
    const int cy = floorDiv(iY, kCell);
    const uint32_t r = static_cast<uint32_t>(cx * 37 + 11) & 0xFFu;
    const uint32_t g = static_cast<uint32_t>(cy * 59 + 23) & 0xFFu;
    const uint32_t b = static_cast<uint32_t>((cx + cy) * 23 + 5) & 0xFFu;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

cTestProcessor::cTestProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo())
                               .withOutput("Output", juce::AudioChannelSet::stereo())) {}

void cTestGUI::mouseMove(float iX, float iY) {
    fLog.fLines.push_back("move " + number(iX) + " " + number(iY));
}

void cTestGUI::mouseDown(float iX, float iY, PlugWrap::eButton iButton) {
    fLog.fLines.push_back("down " + number(iX) + " " + number(iY) + " " + std::to_string(iButton));
}

void cTestGUI::mouseUp(float iX, float iY, PlugWrap::eButton iButton) {
    fLog.fLines.push_back("up " + number(iX) + " " + number(iY) + " " + std::to_string(iButton));
}

void cTestGUI::mouseWheelMove(float iX, float iY, float iDeltaX, float iDeltaY, bool iReversed) {
    fLog.fLines.push_back("wheel " + number(iX) + " " + number(iY) + " " + number(iDeltaX) + " " + number(iDeltaY) +
                          (iReversed ? " reversed" : ""));
}

bool cTestGUI::keyPressed(const PlugWrap::cKeyPress& iKey) {
    fLog.fLines.push_back(std::string("key ") + iKey.fText);
    return true;
}

void cTestGUI::draw(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                    std::vector<PlugWrap::cPixelDataRect>& oRects, float, bool& oDoubleResolution) {
    ++fDraws;
    fLastDrawArea = {iX, iY, iWidth, iHeight, 0, nullptr};
    oDoubleResolution = fDoubleResolution;
    const int f = fDoubleResolution ? 2 : 1;
    std::vector<cRectSpec> specs = fRectSpecs;
    // Rectangles count image pixels, so the logical area is doubled at double resolution.
    if (specs.empty()) specs.push_back({iX * f, iY * f, iWidth * f, iHeight * f});
    fRectPixels.clear();
    for (const auto& spec : specs) {
        // Exactly the rectangle's own pixels, so a read past them is caught by ASan.
        auto& pixels = fRectPixels.emplace_back(static_cast<size_t>(std::max(0, spec.fWidth * spec.fHeight)));
        // Dividing by f leads back to logical pixels: at double resolution, image columns 16 and
        // 17 both show logical column 8.
        for (int y = 0; y < spec.fHeight; ++y)
            for (int x = 0; x < spec.fWidth; ++x)
                pixels[static_cast<size_t>(y * spec.fWidth + x)] =
                    patternColour(floorDiv(spec.fX + x + spec.fShift, f), floorDiv(spec.fY + y, f));
        PlugWrap::cPixelDataRect rect;
        rect.fX = spec.fX;
        rect.fY = spec.fY;
        rect.fWidth = spec.fWidth;
        rect.fHeight = spec.fHeight;
        rect.fRowBytes = spec.fWidth * 4 - spec.fRowBytesShort;
        // The pointer lasts until the next draw clears fRectPixels; adding further buffers moves
        // the inner vectors but not their heap storage.
        rect.fPixels = spec.fNullPixels || pixels.empty() ? nullptr : reinterpret_cast<const uint8_t*>(pixels.data());
        oRects.push_back(rect);
    }
}

void cTestGUI::filesDropped(float iX, float iY, const std::vector<std::wstring>& iFiles) {
    std::string line = "drop " + number(iX) + " " + number(iY);
    for (const auto& file : iFiles) line += " " + narrow(file);
    fLog.fLines.push_back(line);
}

void cTestGUI::textEditorTextChanged(const std::wstring& iText, bool iFinal) {
    fLog.fLines.push_back("text " + narrow(iText) + (iFinal ? " final" : ""));
}

void cTestGUI::sizeChangeRealized(int32_t iWidth, int32_t iHeight) {
    fLog.fLines.push_back("size " + std::to_string(iWidth) + " " + std::to_string(iHeight));
}

PlugWrap::iGUI* cTestPlug::createEditor(PlugWrap::iHostGUI* iWindow) {
    // Thrown before an editor exists, so fGUI keeps its earlier value.
    if (fFailCreate) throw std::runtime_error("editor scripts failed");
    fGUI = new cTestGUI(fLog, iWindow);
    return fGUI;
}

juce::MouseEvent mouseEventAt(juce::Component& iComponent, float iX, float iY, juce::ModifierKeys iModifiers) {
    const juce::Time now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {iX, iY}, iModifiers, 1.0f, 0.0f,
                            0.0f, 0.0f, 0.0f, &iComponent, &iComponent, now, {iX, iY}, now, 1, false);
}

} // namespace EditorTest
