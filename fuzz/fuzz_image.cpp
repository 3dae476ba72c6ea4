// Image files from outside: the bytes through the loader. A result must be null or a surface
// within the size cap, and decoding twice into fresh pixel memory filled with two different
// patterns must give identical pixels, so no pixel is ever left unwritten. The same bytes also
// go through the editor's image loader under a ".jpg" name (JPEG through JUCE and libjpeg):
// an empty image or one within the cap, counted at 4 bytes a pixel.
#include "MarzelGUIUtils.h"
#include "SGFX32Load.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

_SGFX32_SURFACE* decodeWithFill(const uint8_t* iData, size_t iSize, uint32_t iFill) {
    sgfx32_surface_set_fresh_fill(true, iFill);
    sdFileReadMemory file(iData, int(iSize));
    _SGFX32_SURFACE* surface = sgfx32_surface_loadf(&file, nullptr);
    sgfx32_surface_set_fresh_fill(false, 0);
    return surface;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    if (iSize > size_t(INT32_MAX)) return 0;
    _SGFX32_SURFACE* first = decodeWithFill(iData, iSize, 0x00000000u);
    _SGFX32_SURFACE* second = decodeWithFill(iData, iSize, 0xFFFFFFFFu);
    if ((first == nullptr) != (second == nullptr)) std::abort();
    if (first) {
        if (!sgfx32_surface_size_ok(first->width, first->height) || first->width != second->width ||
            first->height != second->height || first->flags != second->flags)
            std::abort();
        const size_t bytes = size_t(first->width) * size_t(first->height) * 4;
        if (std::memcmp(first->pixels, second->pixels, bytes) != 0) std::abort();
    }
    sgfx32_surface_release(first);
    sgfx32_surface_release(second);

    int bytes = -1;
    const auto image = std::dynamic_pointer_cast<cMarzelGUIBitmap>(
        createMarzelGUIBitmapFromFiledata(int(iSize), iData, "fuzz__fc2.jpg", "", bytes));
    if (!image || image->fFrameCount != 2) std::abort();
    const sdBitmap& bitmap = image->fBitmap;
    if (bitmap.GetSurface() && !sgfx32_surface_size_ok(bitmap.GetWidth(), bitmap.GetHeight())) std::abort();
    if (bytes != bitmap.GetWidth() * bitmap.GetHeight() * 4) std::abort();
    return 0;
}
