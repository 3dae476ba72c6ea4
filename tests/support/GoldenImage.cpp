// Golden-image comparison through libpng's simplified writer and the renderer's own loader.
#include "GoldenImage.h"

#include "GoldenSamples.h"
#include "SGFX32Load.h"

#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace MarzelTest {
namespace {

// The distance is that of the worst of the four bytes, not their sum, so a tolerance applies to
// each channel separately: 0xFF102030 against 0xFF122130 gives 2.
int byteDistance(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift < 32; shift += 8)
        worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return worst;
}

} // namespace

bool writeSurfacePng(const _SGFX32_SURFACE& iSurface, const std::string& iPath) {
    // The braces zero the struct; libpng requires its opaque pointer to be null and the version to
    // be set before the call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(iSurface.width);
    image.height = png_uint_32(iSurface.height);
    image.format = PNG_FORMAT_BGRA;  // the native little-endian word 0xAARRGGBB
    // The row stride counts bytes here, as the format has 8-bit components: width times 4, with no
    // padding between rows. It is positive, so the first row in memory is the top one.
    const bool ok = png_image_write_to_file(&image, iPath.c_str(), 0, iSurface.pixels,
                                            png_int_32(iSurface.width) * 4, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

::testing::AssertionResult matchesGolden(const _SGFX32_SURFACE& iSurface, const std::string& iName, int iTolerance) {
    const std::filesystem::path reference = std::filesystem::path(MARZEL_GOLDEN_DIR) / (iName + ".png");
    // A regenerating run rewrites the reference and succeeds without comparing anything.
    if (goldenRegenerating()) {
        std::filesystem::create_directories(reference.parent_path());
        if (!writeSurfacePng(iSurface, reference.string()))
            return ::testing::AssertionFailure() << "could not write " << reference;
        return ::testing::AssertionSuccess() << "regenerated " << reference;
    }
    std::ifstream in(reference, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "no reference " << reference << " (regenerate with MARZEL_GOLDEN_REGENERATE=1)";
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sdFileReadMemory file(bytes.data(), int(bytes.size()));
    _SGFX32_SURFACE* expected = sgfx32_surface_loadf(&file, nullptr);
    if (!expected) return ::testing::AssertionFailure() << "reference " << reference << " does not decode";

    std::string problem;
    int mismatches = 0;
    // With other dimensions the same index would mean another pixel, so only the sizes are
    // reported and no images are written.
    if (expected->width != iSurface.width || expected->height != iSurface.height) {
        problem = "size " + std::to_string(iSurface.width) + "x" + std::to_string(iSurface.height) + ", reference " +
                  std::to_string(expected->width) + "x" + std::to_string(expected->height);
    } else {
        const size_t count = size_t(iSurface.width) * size_t(iSurface.height);
        std::vector<uint32_t> difference(count);
        for (size_t i = 0; i < count; ++i) {
            // A distance equal to iTolerance still passes.
            const bool bad = byteDistance(iSurface.pixels[i], expected->pixels[i]) > iTolerance;
            mismatches += bad;
            // A matching pixel shows the reference at a quarter of its brightness, so that red
            // stands out: a byte 0xC8 becomes 0x32. The mask drops the two bits that the shift
            // carries in from the neighbouring byte, and alpha is forced to opaque.
            difference[i] = bad ? 0xFFFF0000u : 0xFF000000u | ((expected->pixels[i] >> 2) & 0x3F3F3F);
        }
        if (mismatches) {
            const std::filesystem::path out = std::filesystem::path(MARZEL_GOLDEN_OUT_DIR);
            std::filesystem::create_directories(out);
            // Copying the struct takes over the dimensions; only the copy's pixel pointer is
            // redirected, so iSurface still writes the actual image.
            _SGFX32_SURFACE diff = iSurface;
            diff.pixels = difference.data();
            writeSurfacePng(iSurface, (out / (iName + ".actual.png")).string());
            writeSurfacePng(diff, (out / (iName + ".diff.png")).string());
            problem = std::to_string(mismatches) + " pixels differ by more than " + std::to_string(iTolerance) +
                      "; see " + (out / (iName + ".diff.png")).string();
        }
    }
    // Both branches read expected, so it is released only after them; problem holds its own text
    // by then.
    sgfx32_surface_release(expected);
    if (problem.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << iName << ": " << problem;
}

} // namespace MarzelTest
