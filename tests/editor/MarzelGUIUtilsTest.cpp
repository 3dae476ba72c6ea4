// Editor image resources: file-name tags, 1x/2x ids, bitmap command specs, the image loader
// (PNG, TGA and JPEG, the last against ImageMagick's decode), derived images and fonts through
// the shared user-resource cache.
#include "MarzelGUIUtils.h"

#include "GoldenImage.h"
#include "MarzelResourceScanner.h"
#include "TestErrors.h"
#include "TestFolders.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;
using MarzelTest::cTraceCapture;
using MarzelTest::errorOf;

namespace {

const fs::path kAppFolder = "share/Tavik Audio/Halverd/App";
const std::string kImages = std::string(MARZEL_TEST_DATA_DIR) + "/gfx/";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so a missing fixture shows up in the checks that use the result.
std::string readFile(const std::string& iPath) {
    std::ifstream in(iPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const unsigned char* bytesOf(const std::string& iText) { return reinterpret_cast<const unsigned char*>(iText.data()); }

// Rows are taken as packed, with the width as the stride, and the coordinates are not checked
// against the size.
uint32_t pixel(const sdBitmap& iBitmap, int iX, int iY) {
    return iBitmap._access_bits()[size_t(iY) * size_t(iBitmap.GetWidth()) + size_t(iX)];
}

// Pixels hold red at shift 16, green at 8 and blue at 0, with alpha in the top byte.
int channel(uint32_t iPixel, int iShift) { return int((iPixel >> iShift) & 0xFF); }

// Runs the image loader directly, as the cache does.
std::shared_ptr<cMarzelGUIBitmap> loadImage(const std::string& iBytes, const char* iPath, int* oBytes = nullptr) {
    // Starting at -1 tells a loader that reported 0 bytes from one that never set the count.
    int bytes = -1;
    auto object = createMarzelGUIBitmapFromFiledata(int(iBytes.size()), iBytes.empty() ? nullptr : bytesOf(iBytes),
                                                    iPath, "", bytes);
    if (oBytes) *oBytes = bytes;
    // A null result means that the loader returned nothing or an object of another class. A failed
    // decode is different: it gives an object whose bitmap is empty.
    return std::dynamic_pointer_cast<cMarzelGUIBitmap>(object);
}

// Within iTolerance per channel of the R, G, B bytes that ImageMagick decoded (alpha is opaque).
::testing::AssertionResult matchesRgba(const sdBitmap& iBitmap, const std::string& iRgba, int iTolerance) {
    const size_t count = size_t(iBitmap.GetWidth()) * size_t(iBitmap.GetHeight());
    // The reference holds four bytes per pixel. Checking its length first keeps the indexing below
    // within the string.
    if (count * 4 != iRgba.size()) return ::testing::AssertionFailure() << "size differs";
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = iBitmap._access_bits()[i];
        // The casts matter where char is signed: a byte of 0xF0 would otherwise become -16 instead
        // of 240.
        const int expected[3] = {uint8_t(iRgba[i * 4]), uint8_t(iRgba[i * 4 + 1]), uint8_t(iRgba[i * 4 + 2])};
        // k walks red, green and blue while the shift falls with it: 16, 8, 0. Alpha is not
        // compared.
        for (int k = 0; k < 3; ++k)
            if (std::abs(channel(p, 16 - 8 * k) - expected[k]) > iTolerance)
                return ::testing::AssertionFailure() << "pixel " << i << " channel " << k << ": " << channel(p, 16 - 8 * k)
                                                     << " against " << expected[k];
    }
    return ::testing::AssertionSuccess();
}

} // namespace

//==== names, ids and command specs ====

TEST(BitmapFileName, TagsAndDoubleResolutionMarks) {
    // More digits than the parser takes in one go: 31 are read and saturate to INT_MAX, and the
    // remaining 9 are each skipped with a trace.
    const std::string forty(40, '9');
    const struct {
        std::string name;
        // 7 is the value passed in, so a 7 here means that the name left the count alone. A count
        // of 0, as in "a__fc0.png", is ignored in the same way, whereas "xp" without digits does
        // set the tag to 0.
        int frames;
        bool tr;
        // The mark has to close the name, before ".png" or with no extension at all. Tags after
        // it, as in "btn_2x__fc4.png", or the longer ".jpeg" make it not count.
        bool doubleResolution;
        int tag;
        SD_BLEND blend;
        // Each character that fits no tag is skipped with its own trace, so the count is a number
        // of characters: "skins/knob" after the double underscore gives 10, and "mul" directly
        // after "tr" gives 3.
        int separatorTraces;  // "Expected _ while parsing bitmap name: "
        int dotTraces;        // "Expected . after _2x while parsing bitmap name: "
    } kCases[] = {
        {"knob__fc64.png", 64, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"knob__fc64_xp3_add.png", 64, false, false, 3, SD_BLEND_ADD, 0, 0},
        {"btn__tr.png", 7, true, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"a__fc0.png", 7, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"a__xp.png", 7, false, false, 0, SD_BLEND_DEFAULT, 0, 0},
        {"k__fc2xp5screentr.png", 2, true, false, 5, SD_BLEND_SCREEN, 0, 0},  // the fixed order needs no "_"
        {"k__trmul.png", 7, true, false, -1, SD_BLEND_DEFAULT, 3, 0},          // "mul" after "tr" needs one
        {"k__tr_mul.png", 7, true, false, -1, SD_BLEND_MUL, 0, 0},
        {"btn_2x.png", 7, false, true, -1, SD_BLEND_DEFAULT, 0, 0},
        {"knob__fc8_2x.png", 8, false, true, -1, SD_BLEND_DEFAULT, 0, 0},
        {"knob__mul_2x", 7, false, true, -1, SD_BLEND_MUL, 0, 0},
        {"btn_2x__fc4.png", 4, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"bg_2x.jpeg", 7, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"gui__skins/knob.png", 7, false, false, -1, SD_BLEND_DEFAULT, 10, 0},  // folders count too
        {"a__fx.png", 7, false, false, -1, SD_BLEND_DEFAULT, 2, 0},             // "f", then "x", skipped
        {"a__2xb.png", 7, false, false, -1, SD_BLEND_DEFAULT, 1, 1},
        {"k__fc" + forty + ".png", INT_MAX, false, false, -1, SD_BLEND_DEFAULT, 9, 0},  // 31 digits read
        {"k__xp" + forty + ".png", 7, false, false, INT_MAX, SD_BLEND_DEFAULT, 9, 0},
        {"", 7, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"__", 7, false, false, -1, SD_BLEND_DEFAULT, 0, 0},
        {"_2x", 7, false, true, -1, SD_BLEND_DEFAULT, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int frames = 7, tag = -1;
        bool tr = false, doubleResolution = false;
        SD_BLEND blend = SD_BLEND_DEFAULT;
        // A new capture for each name keeps the counts from adding up over the cases.
        cTraceCapture traces;
        parseBitmapFilenameForInfo(c.name, frames, tr, doubleResolution, tag, blend);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(tr, c.tr);
        EXPECT_EQ(doubleResolution, c.doubleResolution);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(blend, c.blend);
        EXPECT_EQ(traces.count("Expected _ while parsing bitmap name: " + c.name), c.separatorTraces);
        EXPECT_EQ(traces.count("Expected . after _2x while parsing bitmap name: " + c.name), c.dotTraces);
    }
}

TEST(BitmapFileName, RetinaIdsPairEvenIdsAndRefuseOddOnes) {
    // The double-resolution id is the even id plus one, so 4 gives 5 and 0 gives 1. The id -1
    // passes through unchanged for either resolution, although it is odd.
    EXPECT_EQ(getPotentialRetinaResourceId(4, true), 5);
    EXPECT_EQ(getPotentialRetinaResourceId(4, false), 4);
    EXPECT_EQ(getPotentialRetinaResourceId(0, true), 1);
    EXPECT_EQ(getPotentialRetinaResourceId(-1, true), -1);
    EXPECT_EQ(getPotentialRetinaResourceId(-1, false), -1);
    // Odd ids are refused even when single resolution is asked for, as they are already the second
    // half of a pair. -3 shows that the exception for -1 does not cover other negative ids.
    for (const int odd : {1, 5, -3, INT_MAX})
        EXPECT_EQ(errorOf([&] { getPotentialRetinaResourceId(odd, false); }),
                  "getPotentialRetinaResource() unexpected id")
            << odd;
}

TEST(BitmapCommandSpec, SplitsIntoFileAndCalculationSteps) {
    const struct {
        const char* spec;
        bool retina;
        // This puts a halving step, "|||d", ahead of the steps named in the spec. It applies to a
        // bare "knob" as well, which then has a calculation without having any command.
        bool halveFirst;
        const char* file;
        // Each command turns into "|||", a letter and its untouched arguments: resize gives a, or
        // b when retina is set, halfRes gives d, color gives c and colorMul gives f. Unknown
        // pieces are left out and the rest keep their order.
        const char* calculation;
        bool hasResize;
        int unknown;  // traced unknown commands
    } kCases[] = {
        {"knob|resize 64", false, false, "knob", "|||a64", true, 0},
        {"knob|resize 64", true, false, "knob", "|||b64", true, 0},
        {"knob|resize 64 32", true, true, "knob", "|||d|||b64 32", true, 0},
        {"knob|halfRes", false, false, "knob", "", false, 1},  // no trailing blank: not a command
        {"knob|halfRes ", false, false, "knob", "|||d", false, 0},
        {"knob|halfRes 2", false, false, "knob", "|||d2", false, 0},
        {"knob", false, false, "knob", "", false, 0},
        {"knob", true, true, "knob", "|||d", false, 0},
        {"knob.png|resize 40|color -100", false, false, "knob.png", "|||a40|||c-100", true, 0},
        {"knob|colorMul 255 0 0|color 0 120", false, false, "knob", "|||f255 0 0|||c0 120", false, 0},
        {"knob||color 0 120|", false, false, "knob", "|||c0 120", false, 2},  // empty pieces
        {"knob|Resize 10|resize10", false, false, "knob", "", false, 2},
        {"", false, false, "", "", false, 0},
        {"|resize 5", false, false, "", "|||a5", true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        // The outputs start with old text and the flag with the opposite of what is expected, so a
        // parser that appended to them or left them unset would fail.
        std::string file = "old", calculation = "old";
        bool hasResize = !c.hasResize;
        cTraceCapture traces;
        parseBitmapCommandSpec(c.spec, file, calculation, c.retina, &hasResize, c.halveFirst);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(calculation, c.calculation);
        EXPECT_EQ(hasResize, c.hasResize);
        // The trace names the whole spec and not the piece at fault, so two bad pieces in one spec
        // give the same line twice.
        EXPECT_EQ(traces.count(std::string("parseBitmapCommandSpec() unknown command:  ") + c.spec), c.unknown);
        // The has-resize flag is optional.
        std::string file2, calculation2;
        parseBitmapCommandSpec(c.spec, file2, calculation2, c.retina, nullptr, c.halveFirst);
        EXPECT_EQ(calculation2, c.calculation);
    }
}

TEST(BitmapCommandSpec, IntegerArgumentsSaturate) {
    // Reading stops at the first character that is not a digit, so "12ab" gives 12, and " 5" gives
    // 0 because leading blanks are not skipped. Values past either end stop at the limit instead
    // of wrapping: 2147483648 becomes INT32_MAX.
    const struct {
        const char* text;
        int32_t value;
    } kCases[] = {{"", 0},           {"-", 0},         {"+7", 7},        {"12ab", 12},   {"-100", -100},
                  {"a12", 0},        {" 5", 0},        {"2147483647", INT32_MAX},        {"2147483648", INT32_MAX},
                  {"-2147483648", INT32_MIN},          {"-99999999999999999999999", INT32_MIN},
                  {"99999999999", INT32_MAX}};
    for (const auto& c : kCases) EXPECT_EQ(marzelReadIntArgument(c.text), c.value) << c.text;
}

//==== the loader ====

TEST(BitmapLoader, JpegFromImageMagickMatchesItsOwnDecode) {
    // Baseline, progressive and grey files take different paths through a JPEG decoder. The grey
    // one must still come out with red, green and blue filled, as it is compared with the same
    // kind of reference.
    for (const char* name : {"photo.jpg", "photo-progressive.jpg", "photo-grey.jpg"}) {
        SCOPED_TRACE(name);
        int bytes = 0;
        const auto image = loadImage(readFile(kImages + name), name, &bytes);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->fBitmap.GetWidth(), 33);
        ASSERT_EQ(image->fBitmap.GetHeight(), 17);
        // The reported size is that of the decoded pixels, 33 × 17 × 4 = 2244 bytes, and not that
        // of the file.
        EXPECT_EQ(bytes, 33 * 17 * 4);
        EXPECT_EQ(image->fBitmap.GetSurface()->flags & SGFX32_HAS_ALPHA, 0u);
        // A tolerance of 2 allows for the rounding differences between JPEG decoders, which need
        // not agree to the bit.
        EXPECT_TRUE(matchesRgba(image->fBitmap, readFile(kImages + name + ".rgba"), 2));
    }
}

TEST(BitmapLoader, BadJpegsGiveEmptyImages) {
    const std::string jpeg = readFile(kImages + "photo.jpg");
    ASSERT_GT(jpeg.size(), 200u);
    // The baseline frame header: FF C0, length, precision, then height and width.
    const size_t frame = jpeg.find("\xFF\xC0");
    // The edits below are offsets from this marker, so the photo must be a baseline JPEG; a
    // progressive one starts its frame with FF C2.
    ASSERT_NE(frame, std::string::npos);
    std::string huge = jpeg;
    // Height sits at offsets 5 and 6 and width at 7 and 8, high byte first: 0x4E20 is 20000. Only
    // the header claims this size; the image data stays that of the small photo.
    huge[frame + 5] = huge[frame + 7] = '\x4E';  // 20000 × 20000
    huge[frame + 6] = huge[frame + 8] = '\x20';
    std::string corrupt = jpeg;
    // Twelve bytes from the marker on are overwritten, which removes the marker itself along with
    // the length, precision and dimensions.
    for (size_t i = frame; i < frame + 12; ++i) corrupt[i] = '\x5A';
    const struct {
        const char* what;
        std::string bytes;
    } kCases[] = {
        {"truncated", jpeg.substr(0, jpeg.size() / 2)},
        {"beyond the surface cap", huge},
        {"no frame header", corrupt},
        {"only the start marker", "\xFF\xD8\xFF"},
        {"no bytes", ""},
        {"a PNG named .jpg", readFile(kImages + "rgba.png")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        int bytes = -1;
        const auto image = loadImage(c.bytes, "bad.jpg", &bytes);
        // A failed decode still returns an object. Callers see the failure in the null surface and
        // the zero byte count, not in a null pointer.
        ASSERT_TRUE(image);
        EXPECT_EQ(image->fBitmap.GetSurface(), nullptr);
        EXPECT_EQ(bytes, 0);
    }
    // Upper-case "JPG" is no JPEG to the loader: the renderer's decoders refuse the bytes.
    EXPECT_EQ(loadImage(jpeg, "photo.JPG")->fBitmap.GetSurface(), nullptr);
    // The same bytes load under the lower-case name, so the refusal just above comes from the
    // extension alone.
    EXPECT_NE(loadImage(jpeg, "photo.jpg")->fBitmap.GetSurface(), nullptr);
}

TEST(BitmapLoader, PixelCounterIsSixtyFourBits) {
    const int64_t before = s_info_pixeldata_loaded.load();
    // 100 bytes short of 2^32, so the 140 bytes of the next image cross it and leave 2^32 + 40. A
    // 32-bit counter would show 40.
    s_info_pixeldata_loaded.store((int64_t(1) << 32) - 100);  // as after a long run of the host
    loadImage(readFile(kImages + "rgba.png"), "rgba.png");    // 7 × 5 × 4 = 140 bytes
    EXPECT_EQ(s_info_pixeldata_loaded.load(), (int64_t(1) << 32) + 40);
    loadImage("junk", "junk.png");  // nothing decoded, nothing counted
    EXPECT_EQ(s_info_pixeldata_loaded.load(), (int64_t(1) << 32) + 40);
    // The counter is shared by the whole process, so it is put back to what a plain load of the
    // one image would have left.
    s_info_pixeldata_loaded.store(before + 140);
}

//==== through the cache ====

namespace {

// Fresh globals over a re-rooted user whose application domain holds the test's images.
class EditorImages : public ::testing::Test {
protected:
    // fUser is already built when this runs, so the globals and file scan made from here on belong
    // to the test's own folder and not to an earlier test.
    void SetUp() override {
        flushMarzelGlobals();
        resetFileScanCache();
    }
    void TearDown() override {
        // The fixture lets go of its own handle first, so that it does not keep the old globals
        // alive across the flush.
        fGlobals.reset();
        flushMarzelGlobals();
        resetFileScanCache();
    }

    void writeFile(const std::string& iPath, const std::string& iBytes) {
        const fs::path path = fUser / (kAppFolder / iPath).string();
        fs::create_directories(path.parent_path());
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before anything loads it.
        std::ofstream(path, std::ios::binary) << iBytes;
    }
    // An image whose pixel (x, y) is 0xFF000000 | x << 16 | y << 8 | 0x40.
    void writeRamp(const std::string& iPath, int iWidth, int iHeight) {
        sdBitmap ramp;
        // In a helper, ASSERT_TRUE leaves only the helper: the failure is recorded, but the
        // calling test goes on.
        ASSERT_TRUE(ramp.Create(iWidth, iHeight, 0));
        for (int y = 0; y < iHeight; ++y)
            for (int x = 0; x < iWidth; ++x)
                ramp._access_bits()[y * iWidth + x] = 0xFF000000u | uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 | 0x40;
        const fs::path path = fUser / (kAppFolder / iPath).string();
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(MarzelTest::writeSurfacePng(*ramp.GetSurface(), path.string()));
    }
    iMarzelGlobals& globals() {
        // The globals are made on first use, which in these tests comes after the files have been
        // written. The loaders are registered before the globals are fetched. The reference
        // returned stays good until TearDown.
        if (!fGlobals) {
            registerMarzelGUIResourceLoaders();  // as the instance does at boot
            fGlobals = getMarzelGlobals();
        }
        return *fGlobals;
    }
    // The first argument selects the loader: 0 for images here, 1 for fonts in the font test
    // below.
    std::string fileSpec(const char* iPath) { return globals().getSharedUserResourceSpec(0, "app", iPath, false, ""); }
    std::shared_ptr<cMarzelGUIBitmap> image(const std::string& iSpec) {
        const cUseCachedResourceInScope<cMarzelGUIBitmap> pin(globals().getSharedUserResourceFromSpec(iSpec), false);
        // The pin ends with this function, but the returned shared pointer keeps the bitmap alive
        // for the caller, whatever the cache does with its entry.
        return pin.fObject;
    }

    // Declared ahead of fGlobals, so the re-rooted folder is in place before the globals exist and
    // is destroyed after them.
    cRerootedUser fUser;
    pMarzelGlobals fGlobals;
};

} // namespace

TEST_F(EditorImages, FilesLoadWithTheirTagsThroughTheCache) {
    writeFile("gui/knob__fc5_xp2_screen.png", readFile(kImages + "rgba.png"));
    writeFile("gui/panel__tr_2x.tga", readFile(kImages + "rgba.tga"));
    writeFile("gui/photo__add.jpg", readFile(kImages + "photo.jpg"));
    const struct {
        const char* path;
        // The logical width is the pixel width divided by the scale and cut to a whole number: the
        // "_2x" panel is 7 pixels wide and 3 logical units.
        int width, height, logicalWidth, frames, tag;
        bool tr;
        SD_BLEND blend;
    } kCases[] = {
        {"gui/knob__fc5_xp2_screen.png", 7, 5, 7, 5, 2, false, SD_BLEND_SCREEN},
        {"gui/panel__tr_2x.tga", 7, 5, 3, 1, 0, true, SD_BLEND_DEFAULT},
        {"gui/photo__add.jpg", 33, 17, 33, 1, 0, false, SD_BLEND_ADD},
    };
    int usage = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const auto bitmap = image(fileSpec(c.path));
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->fBitmap.GetWidth(), c.width);
        EXPECT_EQ(bitmap->fBitmap.GetHeight(), c.height);
        EXPECT_EQ(bitmap->fBitmap.GetDPIWidth(), c.logicalWidth);
        EXPECT_EQ(bitmap->fFrameCount, c.frames);
        EXPECT_EQ(bitmap->fTag, c.tag);
        EXPECT_EQ(bitmap->fTr, c.tr);
        EXPECT_EQ(bitmap->fBlendMode, c.blend);
        // Usage is a running total of decoded pixels, so the steps are 140, 280 and 2524 bytes. An
        // image loaded twice or not counted would show at its own row.
        usage += c.width * c.height * 4;
        EXPECT_EQ(globals().userResourceCache_getUsage(), usage);
    }
    EXPECT_TRUE(matchesRgba(image(fileSpec("gui/photo__add.jpg"))->fBitmap, readFile(kImages + "photo.jpg.rgba"), 2));
}

TEST_F(EditorImages, CommandSpecBecomesTheCacheSpecOfItsImage) {
    writeRamp("gui/knob.png", 200, 100);
    std::string file, calculation;
    parseBitmapCommandSpec("gui/knob.png|resize 100|color 0 120", file, calculation, false);
    // The cache spec of a derived image is the spec of its file followed by the calculation, so
    // the file name and all steps together form the key.
    const std::string spec = fileSpec(file.c_str()) + calculation;
    EXPECT_EQ(spec, "|||A@@@_app:gui/knob.png|||a100|||c0 120");
    const auto bitmap = image(spec);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->fBitmap.GetWidth(), 100);
    EXPECT_EQ(bitmap->fBitmap.GetHeight(), 50);
    // Each step of the chain is an entry of its own: the 200 × 100 file, the 100 × 50 resize and
    // the 100 × 50 recolouring make 30000 pixels, or 120000 bytes.
    EXPECT_EQ(globals().userResourceCache_getUsage(), (200 * 100 + 100 * 50 + 100 * 50) * 4);  // with its sources
}

TEST_F(EditorImages, DerivedImagesResizeHalveAndDouble) {
    // Three frames stacked in 180 rows make frames of 60 × 60. A resize sets the size of a frame,
    // so a width of 30 keeps the shape at 30 × 30 and the strip becomes 30 × 90.
    writeRamp("strip__fc3.png", 60, 180);
    writeRamp("small__xp4_tr.png", 20, 12);
    const struct {
        std::string spec;
        // These are pixels of the whole strip, after all limits. The arguments are limited before
        // kind b doubles the pixels, so -7 becomes 1 and then 2. The strip resized with an empty
        // argument ends 1 high and not 3, so the minimum applies to the total height.
        int width, height;
        // Halving lowers the scale with the pixels and so keeps the logical size: three halvings
        // of 20 × 12 give 2 × 1 at 0.125. Kind a always ends at 1, even after a halving step.
        float scale;
    } kCases[] = {
        {"strip__fc3.png|||a30", 30, 90, 1.0f},        // frames of 30 × 30
        {"strip__fc3.png|||b30", 60, 180, 2.0f},       // the same logical size, twice the pixels
        {"strip__fc3.png|||a30 10", 30, 30, 1.0f},     // the frame height given
        {"strip__fc3.png|||a", 1, 1, 1.0f},            // an empty argument reads 0: limited to 1
        {"small__xp4_tr.png|||a0 0", 1, 1, 1.0f},      // limited to 1
        {"small__xp4_tr.png|||b-7 -7", 2, 2, 2.0f},
        {"small__xp4_tr.png|||a20000 10", 16000, 10, 1.0f},  // limited to 16000
        {"small__xp4_tr.png|||a99999999999 5", 16000, 5, 1.0f},
        {"small__xp4_tr.png|||d5", 2, 1, 0.125f},      // 10 × 6, 5 × 3, 2 × 1, then too small
        {"small__xp4_tr.png|||d", 10, 6, 0.5f},        // once
        {"small__xp4_tr.png|||d0", 20, 12, 1.0f},      // n <= 0 changes nothing
        {"small__xp4_tr.png|||d-3", 20, 12, 1.0f},
        {"small__xp4_tr.png|||d2147483647", 2, 1, 0.125f},
        {"small__xp4_tr.png|||e", 40, 24, 2.0f},
        {"small__xp4_tr.png|||d|||a10", 10, 6, 1.0f},  // a chain: each step's source is the spec before it
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        // Splits at the first "|||": the part before it is a path that needs its full file spec,
        // and the part after it is already in the cache's form.
        const std::string spec = fileSpec(c.spec.substr(0, c.spec.find("|||")).c_str()) + c.spec.substr(c.spec.find("|||"));
        const auto bitmap = image(spec);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->fBitmap.GetWidth(), c.width);
        EXPECT_EQ(bitmap->fBitmap.GetHeight(), c.height);
        EXPECT_FLOAT_EQ(bitmap->fBitmap.GetDPIScaling(), c.scale);
        const bool small = c.spec.rfind("small", 0) == 0;
        EXPECT_EQ(bitmap->fFrameCount, small ? 1 : 3);  // the tags come with the source
        EXPECT_EQ(bitmap->fTag, small ? 4 : 0);
        EXPECT_EQ(bitmap->fTr, small);
    }
    // Doubling makes each pixel a 2 × 2 block.
    const auto doubled = image(fileSpec("small__xp4_tr.png") + "|||e");
    const auto source = image(fileSpec("small__xp4_tr.png"));
    // Integer division maps target columns 0 and 1 to source column 0, and 38 and 39 to 19, so an
    // exact match also rules out any smoothing between neighbouring pixels.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(pixel(doubled->fBitmap, x, y), pixel(source->fBitmap, x / 2, y / 2));
}

TEST_F(EditorImages, DerivedImagesChangeColours) {
    writeRamp("ramp.png", 16, 8);
    const auto source = image(fileSpec("ramp.png"));
    ASSERT_TRUE(source);
    // INT_MAX is used in place of INT_MIN because its negative still fits an int; the test's own
    // arithmetic must not overflow either.
    const int big = INT_MAX;
    const struct {
        // Arguments follow the kind letter directly and may be left out: plain "c" changes nothing
        // and "f255" keeps all three channels, so an absent argument is neutral here and does not
        // read as 0.
        std::string arguments;
        // expected R, G, B of a source pixel r, g, b
        std::function<void(int, int, int, int&, int&, int&)> expect;
    } kCases[] = {
        {"c-100", [](int r, int g, int, int& oR, int& oG, int& oB) { oR = oG = oB = (72 * r + 184 * g) >> 8; }},
        {"c0 120", [](int r, int g, int b, int& oR, int& oG, int& oB) {
             // The product is cut, not rounded: the ramp's constant blue of 64 gives 64 × 307 =
             // 19648, which shifted right by 8 is 76.
             oR = r * 307 >> 8, oG = g * 307 >> 8, oB = b * 307 >> 8;  // 1.2 × 256 truncated
         }},
        {"c", [](int r, int g, int b, int& oR, int& oG, int& oB) { oR = r, oG = g, oB = b; }},
        {"c0 100 10", [](int r, int g, int b, int& oR, int& oG, int& oB) {
             // The third argument is a percentage of full brightness: 10 of 255 is 25.5, cut to
             // 25, and added to each channel. Blue goes from 64 to 89.
             oR = std::min(255, r + 25), oG = std::min(255, g + 25), oB = std::min(255, b + 25);
         }},
        {"f255 128 0", [](int r, int g, int, int& oR, int& oG, int& oB) { oR = r, oG = g * 128 >> 8, oB = 0; }},
        {"f255", [](int r, int g, int b, int& oR, int& oG, int& oB) { oR = r, oG = g, oB = b; }},
        // Saturated arguments: factors far past 32 bits, limited in the colour processing.
        {"c0 " + std::to_string(big) + " 0 " + std::to_string(big),
         [](int r, int g, int b, int& oR, int& oG, int& oB) { oR = r ? 255 : 0, oG = g ? 255 : 0, oB = b ? 255 : 0; }},
        // Only that nothing overflows (the sanitizer build checks).
        {"c" + std::to_string(-big) + " " + std::to_string(-big) + " " + std::to_string(-big), nullptr},
        {"f" + std::to_string(-big) + " " + std::to_string(big), nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const auto bitmap = image(fileSpec("ramp.png") + "|||" + c.arguments);
        ASSERT_TRUE(bitmap);
        ASSERT_EQ(bitmap->fBitmap.GetWidth(), 16);
        // Rows without an expectation still had to produce an image of the right width above;
        // their colours are left open.
        if (!c.expect) continue;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint32_t in = pixel(source->fBitmap, x, y), out = pixel(bitmap->fBitmap, x, y);
                int r, g, b;
                c.expect(channel(in, 16), channel(in, 8), channel(in, 0), r, g, b);
                // Whole pixels are compared, so this also requires each colour step to leave alpha
                // as it was in the source.
                ASSERT_EQ(out, (in & 0xFF000000u) | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b))
                    << x << "," << y;
            }
    }
}

TEST_F(EditorImages, EmptySourcesAndOversizedResultsGiveEmptyImages) {
    writeFile("junk.png", "not an image");
    writeRamp("wide.png", 400, 2);
    cTraceCapture traces(false);
    const struct {
        // A plain file spec itself begins with "|||", so the last "|||" is then at position 0 and
        // there is no source to load ahead. For the derived specs, cutting there leaves the spec
        // of the source.
        std::string spec;
        bool traced;  // the spec named in a "too large" line
    } kCases[] = {
        {fileSpec("junk.png"), false},
        {fileSpec("junk.png") + "|||a30", false},
        {fileSpec("junk.png") + "|||b16000 16000", false},  // nothing to resize: no arithmetic, no line
        {fileSpec("missing.png") + "|||e", false},
        {fileSpec("wide.png") + "|||b16000 16000", true},    // 32000 × 32000 pixels
        {fileSpec("wide.png") + "|||a16000 16000", true},
        {fileSpec("wide.png") + "|||a16000 5000", true},
        {fileSpec("wide.png") + "|||b6000 1", false},        // 12000 × 2 fits
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.spec);
        // The source first: its decoder may trace, the calculation may not.
        if (const size_t bar = c.spec.rfind("|||"); bar > 0) image(c.spec.substr(0, bar));
        // Counted once the source is in the cache, so that a line traced by its decoder is not
        // blamed on the calculation.
        const size_t before = traces.fLines.size();
        const int usage = globals().userResourceCache_getUsage();
        const auto bitmap = image(c.spec);
        ASSERT_TRUE(bitmap);
        if (c.traced || c.spec.find("junk") != std::string::npos || c.spec.find("missing") != std::string::npos) {
            EXPECT_EQ(bitmap->fBitmap.GetSurface(), nullptr);
            EXPECT_EQ(bitmap->fBitmap.GetWidth(), 0);
            // An empty image is returned as an object but adds nothing to the usage. The value
            // before it was taken after the source had been loaded, so the source's own bytes do
            // not disturb the comparison.
            EXPECT_EQ(globals().userResourceCache_getUsage(), usage);
        } else {
            EXPECT_NE(bitmap->fBitmap.GetSurface(), nullptr);
        }
        // The line must name the full spec and come exactly once. For the other rows even that one
        // line is wrong, since an empty source is no size error.
        EXPECT_EQ(traces.count("too large: " + c.spec), c.traced ? 1 : 0);
        if (!c.traced) {
            EXPECT_EQ(traces.fLines.size(), before);  // no signal for an empty source
        }
    }
}

TEST_F(EditorImages, UnknownKindKeepsTheCloneAndTraces) {
    writeRamp("ramp.png", 16, 8);
    // fileSpec() also brings up the globals and registers the loaders, which the direct call below
    // relies on to fetch its source.
    const std::string spec = fileSpec("ramp.png") + "|||a3";
    cTraceCapture traces(false);
    int bytes = 0;
    // The kind comes from the argument and not from the letter in the spec. No calculation belongs
    // to 9, so the result keeps the source's width of 16 instead of shrinking to the 3 that the
    // spec asks for.
    const auto object = std::dynamic_pointer_cast<cMarzelGUIBitmap>(marzelProcessBitmap(spec, 9, bytes));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->fBitmap.GetWidth(), 16);
    // The copy is reported at its full pixel size, 16 × 8 × 4 = 512 bytes, just like a processed
    // image.
    EXPECT_EQ(bytes, 16 * 8 * 4);
    EXPECT_EQ(traces.count("marzelProcessBitmap error: " + spec), 1);
}

TEST_F(EditorImages, PinKeepsItsObjectThroughAPurge) {
    writeRamp("ramp.png", 16, 8);
    const pSharedUserResource entry = globals().getSharedUserResourceFromSpec(fileSpec("ramp.png"));
    const cUseCachedResourceInScope<cMarzelGUIBitmap> pin(entry, false);
    ASSERT_TRUE(pin);
    globals().userResourceCache_purge(100);
    // Usage counts what the cache itself holds, so it drops to 0 although the pin still keeps the
    // bitmap in memory.
    EXPECT_EQ(globals().userResourceCache_getUsage(), 0);
    EXPECT_EQ(pin->fBitmap.GetWidth(), 16);  // still whole
    // A null entry is allowed and gives a pin that tests false, so callers have to test a pin
    // before they use it.
    const cUseCachedResourceInScope<cMarzelGUIBitmap> empty(nullptr, false);
    EXPECT_FALSE(empty);
    // An object of another class pins as nothing.
    const cUseCachedResourceInScope<cMarzelSampleData> wrong(entry, false);
    EXPECT_FALSE(wrong);
}

TEST_F(EditorImages, FontFilesLoadAtTheirScaleWithTheirBlendMode) {
    const std::string sheet1x = readFile(kImages + "font-fixture-1x.png");
    const std::string sheet2x = readFile(kImages + "font-fixture-2x.png");
    writeFile("fonts/Label.png", sheet1x);
    writeFile("fonts/Label_2x.png", sheet2x);
    writeFile("fonts/Glow__add_2x.png", sheet2x);
    writeFile("fonts/Broken.png", "not an image");
    const struct {
        const char* path;
        // Fonts are charged with the size of their file, unlike images, which are charged with
        // their pixels. A file that does not decode still counts, here with the 12 characters of
        // "not an image", and a missing one counts 0.
        size_t bytes;
        bool loads;
        float scale;
        // A font without a blend tag gets SD_BLEND_COLOR, while an image without one gets
        // SD_BLEND_DEFAULT. That holds for fonts that fail to load as well.
        SD_BLEND blend;
    } kCases[] = {
        {"fonts/Label.png", sheet1x.size(), true, 1.0f, SD_BLEND_COLOR},
        {"fonts/Label_2x.png", sheet2x.size(), true, 2.0f, SD_BLEND_COLOR},
        {"fonts/Glow__add_2x.png", sheet2x.size(), true, 2.0f, SD_BLEND_ADD},
        {"fonts/Broken.png", 12, false, 0.0f, SD_BLEND_COLOR},
        {"fonts/Missing.png", 0, false, 0.0f, SD_BLEND_COLOR},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // The cache keeps the fonts of earlier rows, so each row is judged by the increase and not
        // by the total.
        const int usage = globals().userResourceCache_getUsage();
        const cUseCachedResourceInScope<cMarzelGUIFont> font(
            globals().getSharedUserResourceFromSpec(globals().getSharedUserResourceSpec(1, "app", c.path, false, "")),
            false);
        // A broken or missing font file still yields an object; whether it can be used is told by
        // IsEmpty() on the font inside.
        ASSERT_TRUE(font);
        EXPECT_EQ(font->fBlendMode, c.blend);
        EXPECT_EQ(font->fUnused, 0);
        EXPECT_EQ(!font->fFont.IsEmpty(), c.loads);
        // The sheet is read only for fonts that loaded, since GetSheet() is dereferenced at once.
        if (c.loads) {
            EXPECT_FLOAT_EQ(font->fFont.GetSheet()->scale, c.scale);
        }
        EXPECT_EQ(globals().userResourceCache_getUsage() - usage, int(c.bytes));  // the file's size
    }
    // Both sheets draw text of the same logical height.
    const cUseCachedResourceInScope<cMarzelGUIFont> one(
        globals().getSharedUserResourceFromSpec(globals().getSharedUserResourceSpec(1, "app", "fonts/Label.png", false, "")), false);
    const cUseCachedResourceInScope<cMarzelGUIFont> two(
        globals().getSharedUserResourceFromSpec(globals().getSharedUserResourceSpec(1, "app", "fonts/Label_2x.png", false, "")), false);
    // The two sheets are loaded at scales 1 and 2, so equal heights show that the font reports
    // logical units and that swapping in the double-resolution sheet does not move the layout.
    EXPECT_EQ(one->fFont.GetBitmapHeight(), two->fFont.GetBitmapHeight());
}
