// Bitmap command specs from scripts: the bytes up to the first line feed are a file name, the
// rest a command text. The name's tags are read; the name and the commands are split as a
// command spec, and the derived image is made through the shared cache from one of a few
// fixture images (chosen by the name) in the application domain of a re-rooted tree. Oracle:
// the cache gives an image object whose bitmap is empty or within the surface cap, the tags
// read are in range, and nothing escapes but a std::exception.
//
// Results above the cap are made empty without allocating; inputs whose steps would make
// images that fit the cap but exceed a few megapixels are skipped, to keep each run small.
#include "FuzzRerootedTree.h"
#include "MarzelGUIUtils.h"
#include "StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct cFixture {
    const char* name;
    const char* source;  // in the tests' image folder; null: bytes that decode to nothing
    int width, height;
};
// Frame strips, a double-resolution nine-slice, a JPEG, and a file that is no image.
const cFixture kFixtures[] = {
    {"knob.png", "rgba.png", 7, 5},
    {"strip__fc5_xp2.png", "rgb.png", 7, 5},
    {"panel__tr_2x.tga", "rgba.tga", 7, 5},
    {"photo__screen.jpg", "photo.jpg", 33, 17},
    {"junk.png", nullptr, 0, 0},
};
constexpr double kPixelBudget = 1 << 20;

pMarzelGlobals gGlobals;
int gRuns = 0;

void writeFixture(const std::filesystem::path& iFolder, const cFixture& iFixture) {
    std::filesystem::create_directories(iFolder);
    const std::filesystem::path path = iFolder / iFixture.name;
    if (!iFixture.source) {
        std::ofstream(path, std::ios::binary) << "not an image";
        return;
    }
    std::filesystem::copy_file(std::filesystem::path(MARZEL_TEST_DATA_DIR) / "gfx" / iFixture.source, path,
                               std::filesystem::copy_options::overwrite_existing);
}

// The pixel sizes the steps would make, as the calculation computes them. False when one of
// them fits the surface cap but is larger than the budget; a step beyond the cap empties the
// image, and later steps of an empty image make nothing.
bool withinBudget(const cFixture& iFixture, const std::string& iCalculation) {
    int frames = 1, tag = 0;
    bool tr = false, doubleResolution = false;
    SD_BLEND blend = SD_BLEND_DEFAULT;
    parseBitmapFilenameForInfo(iFixture.name, frames, tr, doubleResolution, tag, blend);
    double w = iFixture.width, h = iFixture.height, scale = doubleResolution ? 2 : 1;
    std::vector<std::string> steps;
    splitString(steps, iCalculation, "|||");
    for (const std::string& step : steps) {
        if (step.empty() || w == 0) continue;
        std::vector<std::string> arguments;
        splitString(arguments, step.substr(1), " ");
        const auto argument = [&](size_t i, double missing) {
            return i < arguments.size() ? double(marzelReadIntArgument(arguments[i])) : missing;
        };
        switch (step[0]) {
            case 'a':
            case 'b': {
                const double t = step[0] == 'b' ? 2 : 1;
                const double width = argument(0, 1), logicalW = std::floor(w / scale), logicalH = std::floor(h / scale);
                double frameHeight = arguments.size() >= 2 ? argument(1, 0) : 0;
                if (arguments.size() < 2 && logicalW > 0) frameHeight = std::floor(logicalH / frames) * width / logicalW;
                w = t * std::clamp(width, 1.0, 16000.0);
                h = t * std::clamp(frameHeight * frames, 1.0, 16000.0);
                scale = t;
                break;
            }
            case 'd':
                for (double n = arguments.empty() || arguments[0].empty() ? 1 : argument(0, 1); n > 0 && w >= 3 && h >= 3;
                     --n)
                    w = std::floor(w / 2), h = std::floor(h / 2), scale /= 2;
                break;
            case 'e':
                w *= 2, h *= 2, scale = 2;
                break;
            default:
                break;
        }
        // Sizes near the cap are skipped too, in case this estimate and the calculation differ.
        if (w * h > 2.0 * double(kSGFX32MaxPixels) || w > 2 * kSGFX32MaxSide || h > 2 * kSGFX32MaxSide) {
            w = h = 0;
        } else if (w * h > kPixelBudget) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto root = FuzzTree::makeRerootedTree("fuzz_bitmap_commands", [] {
        gGlobals.reset();
        flushMarzelGlobals();
    });
    for (const cFixture& fixture : kFixtures) writeFixture(root / "share/Tavik Audio/Halverd/App/gui", fixture);
    registerMarzelGUIResourceLoaders();
    gGlobals = getMarzelGlobals();
    gGlobals->userResourceCache_setMaxUsage(32 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string input(reinterpret_cast<const char*>(iData), iSize);
    const size_t newline = input.find('\n');
    const std::string name = input.substr(0, newline);
    const std::string commands = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    int frames = 1, tag = 0;
    bool tr = false, doubleResolution = false;
    SD_BLEND blend = SD_BLEND_DEFAULT;
    parseBitmapFilenameForInfo(name, frames, tr, doubleResolution, tag, blend);
    if (frames < 1 || tag < 0 ||
        (blend != SD_BLEND_DEFAULT && blend != SD_BLEND_ADD && blend != SD_BLEND_MUL && blend != SD_BLEND_SCREEN))
        std::abort();

    std::string file, calculation;
    bool hasResize = false;
    parseBitmapCommandSpec(name + commands, file, calculation, iSize % 2 == 1, &hasResize, iSize % 3 == 0);
    if (hasResize != (calculation.find("|||a") != std::string::npos || calculation.find("|||b") != std::string::npos))
        std::abort();

    const cFixture& fixture = kFixtures[std::hash<std::string>()(file) % std::size(kFixtures)];
    if (!withinBudget(fixture, calculation)) return 0;
    if (++gRuns % 1000 == 0) {  // entries live as long as their globals: start afresh now and then
        gGlobals.reset();
        flushMarzelGlobals();
        gGlobals = getMarzelGlobals();
        gGlobals->userResourceCache_setMaxUsage(32 << 20);
    }
    try {
        const std::string spec =
            gGlobals->getSharedUserResourceSpec(0, "app", (std::string("gui/") + fixture.name).c_str(), false, "") +
            calculation;
        const cUseCachedResourceInScope<cMarzelGUIBitmap> image(gGlobals->getSharedUserResourceFromSpec(spec), false);
        if (!image) std::abort();
        const sdBitmap& bitmap = image->fBitmap;
        if (bitmap.GetSurface() && !sgfx32_surface_size_ok(bitmap.GetWidth(), bitmap.GetHeight())) std::abort();
        if (image->fFrameCount < 1) std::abort();
    } catch (const std::exception&) {
        // Specs nested deeper than the cache allows are refused with an error.
    }
    if (gGlobals->userResourceCache_getUsage() < 0) std::abort();
    return 0;
}
