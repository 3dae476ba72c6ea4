// PNG decoding with libpng from memory. libpng reports errors by longjmp, so the function that
// calls setjmp holds no object with a destructor, and what it must free after a jump lives in a
// context record reached through a pointer.
#include "SGFX32LoadPNG.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// Ancillary chunks (text, ICC profiles …) bigger than this are an error rather than a large
// allocation; the image data itself is bounded by the surface cap.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;
// A deflate stream expands at most about 1032 times; an image whose raw rows could not come out
// of the file's bytes is refused before its pixels are allocated.
constexpr uint64_t kMaxDeflateRatio = 1100;

struct cPngContext {
    const uint8_t* data;
    size_t size;
    size_t position;
    _SGFX32_SURFACE* surface;
    bool created;
};

void readFromMemory(png_structp iPng, png_bytep oBytes, size_t iCount) {
    auto* context = static_cast<cPngContext*>(png_get_io_ptr(iPng));
    if (iCount > context->size - context->position) png_error(iPng, "read past the end of the data");
    std::memcpy(oBytes, context->data + context->position, iCount);
    context->position += iCount;
}

void onError(png_structp iPng, png_const_charp) { png_longjmp(iPng, 1); }
void onWarning(png_structp, png_const_charp) {}

// Everything that libpng may leave by longjmp. Returns false after a libpng error.
bool decode(png_structp iPng, png_infop iInfo, cPngContext* ioContext) {
    if (setjmp(png_jmpbuf(iPng))) return false;

    png_set_user_limits(iPng, kSGFX32MaxSide, kSGFX32MaxSide);
    png_set_chunk_malloc_max(iPng, kMaxChunkBytes);
    png_set_chunk_cache_max(iPng, 1000);
    png_set_read_fn(iPng, ioContext, &readFromMemory);
    png_read_info(iPng, iInfo);

    const png_uint_32 width = png_get_image_width(iPng, iInfo);
    const png_uint_32 height = png_get_image_height(iPng, iInfo);
    const int colorType = png_get_color_type(iPng, iInfo);
    const int bitDepth = png_get_bit_depth(iPng, iInfo);
    if (!sgfx32_surface_size_ok(width, height)) png_error(iPng, "image size outside the surface cap");
    const uint64_t rawBytes = uint64_t(height) * (1 + png_get_rowbytes(iPng, iInfo));
    if (uint64_t(ioContext->size) * kMaxDeflateRatio < rawBytes) png_error(iPng, "image data cannot fit the file");

    // Every colour type becomes 8-bit B, G, R, A bytes: the native 0xAARRGGBB word.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(iPng);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(iPng);
    if (png_get_valid(iPng, iInfo, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(iPng);
    if (bitDepth == 16) png_set_scale_16(iPng);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(iPng);
    png_set_filler(iPng, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(iPng);
    const int passes = png_set_interlace_handling(iPng);
    png_read_update_info(iPng, iInfo);
    if (png_get_rowbytes(iPng, iInfo) != size_t(width) * 4) png_error(iPng, "unexpected row layout");

    if (!sgfx32_surface_create(int(width), int(height), ioContext->surface)) png_error(iPng, "out of memory");
    ioContext->created = true;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(iPng, reinterpret_cast<png_bytep>(ioContext->surface->pixels + size_t(y) * width), nullptr);
    png_read_end(iPng, nullptr);
    return true;
}

} // namespace

bool sgfx32_decode_png(const uint8_t* iData, size_t iSize, _SGFX32_SURFACE& oSurface) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "B, G, R, A bytes are the native pixel word");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &onError, &onWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    cPngContext context{iData, iSize, 0, &oSurface, false};
    const bool ok = decode(png, info, &context);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        if (context.created) std::free(oSurface.pixels);
        return false;
    }
    const size_t count = size_t(oSurface.width) * size_t(oSurface.height);
    for (size_t i = 0; i < count; ++i)
        if ((oSurface.pixels[i] >> 24) != 0xFF) {
            oSurface.flags |= SGFX32_HAS_ALPHA;
            break;
        }
    return true;
}
