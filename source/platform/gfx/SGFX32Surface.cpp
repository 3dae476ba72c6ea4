// Surface records: creation within the size cap, conversion from raw pixel data, release.
#include "SGFX32Surface.h"

#include <cstdlib>
#include <cstring>

namespace {

// While this is set, sgfx32_surface_create writes the pattern over each new pixel buffer; when it
// is clear the buffer keeps whatever malloc returned. Only sgfx32_surface_set_fresh_fill changes
// the two values.
bool gFreshFillEnabled = false;
uint32_t gFreshFillPattern = 0;

// Sets every field except color and fade_alpha. Those stay zero in a record allocated here and
// keep their old contents in a supplied one, so a dispatcher has to set them before a writer reads
// them. The clip box starts as the whole surface.
void initRecord(_SGFX32_SURFACE& oRecord, int iWidth, int iHeight, uint32_t iFlags, uint32_t* iPixels) {
    oRecord.width = iWidth;
    oRecord.height = iHeight;
    oRecord.pixels = iPixels;
    oRecord.flags = iFlags;
    oRecord.clip_x0 = 0;
    oRecord.clip_y0 = 0;
    oRecord.clip_x1 = iWidth;
    oRecord.clip_y1 = iHeight;
    oRecord.scale_q10 = 1024;
    oRecord.scale = 1.0f;
}

} // namespace

bool sgfx32_surface_size_ok(int64_t iWidth, int64_t iHeight) {
    // The sides are tested before the product, so the multiplication only runs on small numbers
    // and cannot overflow. 16384 × 4096 is exactly 2^26 and passes; 16384 × 4097 does not.
    return iWidth >= 1 && iHeight >= 1 && iWidth <= kSGFX32MaxSide && iHeight <= kSGFX32MaxSide &&
           iWidth * iHeight <= kSGFX32MaxPixels;
}

_SGFX32_SURFACE* sgfx32_surface_create(int width, int height, _SGFX32_SURFACE* record) {
    if (!sgfx32_surface_size_ok(width, height)) return nullptr;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The pixels are allocated before the record is touched, so a failure here leaves a supplied
    // record as it was.
    auto* pixels = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    if (!pixels) return nullptr;
    if (gFreshFillEnabled)
        for (size_t i = 0; i < count; ++i) pixels[i] = gFreshFillPattern;
    uint32_t flags = 0;
    if (!record) {
        record = static_cast<_SGFX32_SURFACE*>(std::malloc(sizeof(_SGFX32_SURFACE)));
        if (!record) {
            std::free(pixels);
            return nullptr;
        }
        std::memset(record, 0, sizeof(*record));
        flags = SGFX32_OWNS_RECORD;
    }
    // A supplied record is overwritten without freeing anything it held, so it must not still own
    // pixels.
    initRecord(*record, width, height, flags | SGFX32_OWNS_PIXELS, pixels);
    return record;
}

_SGFX32_SURFACE* sgfx32_surface_create_from_data(int width, int height, const void* data, int pitch, int format,
                                                 _SGFX32_SURFACE* record) {
    static constexpr int kSourceBytes[] = {4, 3, 6, 1};
    // Checked before anything is allocated, so a refusal has nothing to undo. It also keeps the
    // format index inside kSourceBytes.
    if (format < 0 || format > 3 || !data || pitch < width) return nullptr;
    _SGFX32_SURFACE* surface = sgfx32_surface_create(width, height, record);
    if (!surface) return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The pitch counts pixels: a pitch of 10 in format 1 gives rows 30 bytes apart.
    const size_t rowStride = static_cast<size_t>(pitch) * kSourceBytes[format];
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = bytes + static_cast<size_t>(y) * rowStride;
        uint32_t* d = surface->pixels + static_cast<size_t>(y) * width;
        switch (format) {
        case 0:
            std::memcpy(d, s, static_cast<size_t>(width) * 4);
            break;
        case 1:
            for (int x = 0; x < width; ++x, s += 3) d[x] = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
            break;
        case 2:
            // The channels are little-endian, so the odd bytes are the high ones: 0x1234 is stored
            // as 34 12 and yields 0x12.
            for (int x = 0; x < width; ++x, s += 6) d[x] = uint32_t(s[1]) << 16 | uint32_t(s[3]) << 8 | s[5];
            break;
        default:
            for (int x = 0; x < width; ++x) d[x] = s[x] * 0x010101u;
            break;
        }
    }
    return surface;
}

void sgfx32_surface_release(_SGFX32_SURFACE* surface) {
    if (!surface) return;
    if (surface->flags & SGFX32_OWNS_PIXELS) std::free(surface->pixels);
    // Clearing the pointer and the flags makes a second release of a caller's record do nothing. A
    // record the renderer allocated is gone after this call.
    surface->pixels = nullptr;
    if (surface->flags & SGFX32_OWNS_RECORD)
        std::free(surface);
    else
        surface->flags = 0;
}

void sgfx32_surface_set_fresh_fill(bool iEnabled, uint32_t iPattern) {
    gFreshFillEnabled = iEnabled;
    gFreshFillPattern = iPattern;
}
