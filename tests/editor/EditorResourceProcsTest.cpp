// The window's resource procedures: the image path search, fonts and images as 1x/2x pairs of
// cache entries under even ids, the size and extent queries, and ids that were never returned.
#include "WindowTestSupport.h"

#include "MarzelGUIUtils.h"

using namespace WindowTest;

namespace {

class EditorResources : public cEditorFixture {
protected:
    double number(LuaValueList iArguments) {
        const LuaValueList results = call(window(), std::move(iArguments));
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? -12345.0 : results[0].asNumber();
    }
    // The bitmap of a list entry, decoded through the cache.
    std::shared_ptr<cMarzelGUIBitmap> image(int32_t iIndex) {
        const cUseCachedResourceInScope<cMarzelGUIBitmap> pin(window().getImageEntry(iIndex), false);
        return pin.fObject;
    }
};

TEST_F(EditorResources, ThePathSearchTriesPngJpgTgaAndCutsOnlyAThreeLetterExtension) {
    const struct {
        std::vector<const char*> files;
        const char* name;
        bool doubleResolution;
        const char* found;  // null: none
    } kCases[] = {
        {{"knob.png", "knob.jpg", "knob.tga"}, "knob.png", false, "knob.png"},
        {{"knob.jpg", "knob.tga"}, "knob.png", false, "knob.jpg"},
        {{"knob.tga"}, "knob", false, "knob.tga"},
        {{"knob.png"}, "knob.jpeg", false, nullptr},
        {{"knob.jpeg.jpg"}, "knob.jpeg", false, "knob.jpeg.jpg"},
        {{"knob.png", "knob_2x.tga"}, "knob.png", true, "knob_2x.tga"},
        {{"knob_2x.png"}, "knob.png", false, nullptr},
        {{"a.png"}, "a.png", false, "a.png"},  // five characters: the shortest name cut
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app());
        for (const char* file : c.files) writeApp(std::string("gui/") + file, "x");
        resetFileScanCache();
        flushMarzelGlobals();
        std::string path;
        EXPECT_EQ(cLuaGGUIWindow::getImageResourcePath("app", c.name, true, path, c.doubleResolution), c.found != nullptr);
        if (c.found) {
            EXPECT_EQ(path, c.found);
        }
    }
}

TEST_F(EditorResources, ImagesAndFontsPairTheirResolutions) {
    writePng("gui/plain.png", 6, 4);
    writePng("gui/only2x_2x.png", 8, 6);
    writePng("gui/panel__tr.png", 5, 3);
    writePng("gui/knob.png", 20, 10);
    writePng("gui/both.png", 6, 4);
    writePng("gui/both_2x.png", 12, 8);
    writePng("gui/strip__fc64.png", 48, 3072);
    writeApp("gui/broken.png", "not an image");
    writeApp("gui/sheet.png", readFile(kImages + "font-fixture-1x.png"));
    cLuaGGUIWindow& w = window();

    // Loading twice: one pair for an image, a new pair every time for a font.
    const double plain = number({"loadBitmap", "app", "plain.png", true});
    EXPECT_EQ(number({"loadBitmap", "app", "plain.png", true}), plain);
    EXPECT_EQ(w.getImageCount(), 2u);
    EXPECT_EQ(w.getImageEntry(0), w.getImageEntry(1));  // 1x only: one entry serves both
    EXPECT_EQ(number({"loadFont", "app", "sheet", true}), 0.0);
    EXPECT_EQ(number({"loadFont", "app", "sheet", true}), 2.0);
    EXPECT_EQ(w.getFontEntry(0), w.getFontEntry(1));
    EXPECT_EQ(number({"loadFont", "app", "only2x", true}), -1.0);  // a 2x sheet alone is no font
    EXPECT_EQ(number({"loadFont", "app", "missing", true}), -1.0);
    EXPECT_EQ(number({"loadBitmap", "app", "missing.png", true}), -1.0);

    const struct {
        const char* spec;
        int width1x, width2x;  // pixels
        int dpiWidth;          // logical width of both
    } kCases[] = {
        {"only2x.png", 4, 8, 4},        // 1x: the 2x file halved
        {"panel__tr.png", 5, 10, 5},    // 2x: every pixel doubled
        {"knob.png|resize 40", 40, 80, 40},
        {"both.png", 6, 12, 6},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        const int32_t id = int32_t(number({"loadBitmap", "app", c.spec, true}));
        ASSERT_GE(id, 0);
        EXPECT_EQ(id % 2, 0);
        const auto one = image(id), two = image(id + 1);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->fBitmap.GetWidth(), c.width1x);
        EXPECT_EQ(two->fBitmap.GetWidth(), c.width2x);
        EXPECT_EQ(one->fBitmap.GetDPIWidth(), c.dpiWidth);
        EXPECT_EQ(two->fBitmap.GetDPIWidth(), c.dpiWidth);
    }

    // Sizes are per frame, in logical units; an image that does not decode is empty.
    const double strip = number({"loadBitmap", "app", "strip__fc64.png", true});
    EXPECT_EQ(call(w, {"getBitmapSize", strip}), (LuaValueList{48, 48}));
    EXPECT_EQ(number({"getBitmapFrameCount", strip}), 64.0);
    const double broken = number({"loadBitmap", "app", "broken.png", true});
    EXPECT_EQ(call(w, {"getBitmapSize", broken}), (LuaValueList{0, 0}));
    EXPECT_EQ(number({"createBitmapFromWav", 3, 0.5, -2.0}), -1.0);
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

// A file named like a 2x file is also a 1x file of its own name: its pair must not be taken
// for the odd slot where the same entry serves as another pair's 2x member.
TEST_F(EditorResources, APairFoundAgainAlwaysHasAnEvenId) {
    writePng("gui/knob_2x.png", 8, 8);
    EXPECT_EQ(number({"loadBitmap", "app", "knob.png", true}), 0.0);  // (halved, knob_2x)
    EXPECT_EQ(number({"loadBitmap", "app", "knob_2x.png", true}), 2.0);  // (knob_2x, knob_2x)
    EXPECT_EQ(number({"loadBitmap", "app", "knob_2x.png", true}), 2.0);
    EXPECT_EQ(number({"loadBitmap", "app", "knob.png", true}), 0.0);
    EXPECT_EQ(window().getImageCount(), 4u);
}

TEST_F(EditorResources, TextExtentsUseTheCurrentFontAndWrapOnlyWithAWidthLimit) {
    writeApp("gui/sheet.png", readFile(kImages + "font-fixture-1x.png"));
    cLuaGGUIWindow& w = window();
    const LuaValueList oneLine = call(w, {"getTextExtent", "one two three four", -1});
    ASSERT_EQ(oneLine.size(), 2u);
    EXPECT_GT(oneLine[0].asNumber(), 30.0);
    EXPECT_EQ(call(w, {"getTextExtent", "one two three four", -1, 0}), oneLine);
    const LuaValueList wrapped = call(w, {"getTextExtent", "one two three four", -1, 0, 30});
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped[0].asNumber(), 30.0);
    EXPECT_GT(wrapped[1].asNumber(), oneLine[1].asNumber());
    // A loaded font measures with its own sheet; the default id is 0.
    EXPECT_EQ(number({"loadFont", "app", "sheet.png", true}), 0.0);
    const LuaValueList sheet = call(w, {"getTextExtent", "one two three four"});
    ASSERT_EQ(sheet.size(), 2u);
    EXPECT_NE(sheet[0].asNumber(), oneLine[0].asNumber());
    EXPECT_TRUE(fAlerts.empty()) << fAlerts.front();
}

TEST_F(EditorResources, IdsThatWereNeverReturnedRaiseAndReadNothing) {
    writePng("gui/plain.png", 6, 4);
    writeApp("gui/sheet.png", readFile(kImages + "font-fixture-1x.png"));
    cLuaGGUIWindow& w = window();
    ASSERT_EQ(number({"loadBitmap", "app", "plain.png", true}), 0.0);
    ASSERT_EQ(number({"loadFont", "app", "sheet", true}), 0.0);
    const struct {
        LuaValueList call;
        const char* text;
    } kCases[] = {
        {{"getBitmapSize", 1}, "getBitmapSize  getPotentialRetinaResource() unexpected id"},
        {{"getBitmapSize", -1}, "getBitmapSize  getBitmapSize: no such image id -1"},
        {{"getBitmapSize", 2}, "getBitmapSize: no such image id 2"},
        {{"getBitmapSize", -2}, "getBitmapSize: no such image id -2"},
        {{"getBitmapFrameCount", 1000000}, "getBitmapFrameCount: no such image id 1000000"},
        {{"getBitmapFrameCount", 3}, "unexpected id"},
        {{"getTextExtent", "a", 3}, "unexpected id"},
        {{"getTextExtent", "a", 2}, "getTextExtent: no such font id 2"},
        {{"getBitmapSize", 2147483648.0}, "getBitmapSize  number out of range"},
        {{"getBitmapSize"}, "getBitmapSize  getBitmapSize: missing argument 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        fAlerts.clear();
        EXPECT_TRUE(call(w, c.call).empty());
        ASSERT_EQ(fAlerts.size(), 1u);
        EXPECT_NE(fAlerts[0].find(c.text), std::string::npos) << fAlerts[0];
    }
}

TEST_F(EditorResources, TheBackgroundIsLoadedAtConstructionAndOnEveryChange) {
    writePng("gui/gen_back.png", 6, 4);
    writePng("gui/other.tga", 6, 4);
    cLuaGGUIWindow& w = window();
    EXPECT_EQ(w.getBackgroundId(), 0);  // "gen_back.tga" found as gen_back.png
    fStore->setString(fStore->nameToId("MainBackground"), "other.tga", -1);
    w.flush();
    EXPECT_EQ(w.getBackgroundId(), 2);
    fStore->setString(fStore->nameToId("MainBackground"), "missing.tga", -1);
    w.flush();
    EXPECT_EQ(w.getBackgroundId(), -1);
}

} // namespace
