// sdFont: loading a glyph sheet, the built-in font, and the font's logical measures.
#include "sdFont.h"

#include "SGFX32Load.h"
#include "sdFile.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Upper limit of the fixed-point scale, in which 1024 means 1.0. Load cuts larger scales to it, so
// the cast to int32_t cannot overflow.
constexpr int32_t kMaxScaleQ10 = 1 << 20;

// Also takes a half-built record: newData zeroes it, so a table not yet made is a null that
// sfont_free ignores.
void releaseData(sdFontImplementationData* ioData) {
    if (!ioData) return;
    sfont_free(ioData->font);
    sgfx32_surface_release(&ioData->sheet);
    std::free(ioData);
}

sdFontImplementationData* newData() {
    return static_cast<sdFontImplementationData*>(std::calloc(1, sizeof(sdFontImplementationData)));
}

} // namespace

sdFont::~sdFont() { Free(); }

sdFont::sdFont(sdFont&& ioOther) noexcept : fData(std::exchange(ioOther.fData, nullptr)) {}

sdFont& sdFont::operator=(sdFont&& ioOther) noexcept {
    // Without this test, assigning a font to itself would free its own data.
    if (this != &ioOther) {
        Free();
        fData = std::exchange(ioOther.fData, nullptr);
    }
    return *this;
}

void sdFont::Free() {
    releaseData(fData);
    fData = nullptr;
}

bool sdFont::Load(int size, const unsigned char* data, int spacing, float scale) {
    Free();
    // The negated comparison also rejects NaN. A scale that passes gives a scale_q10 of at least
    // 1, so toLogical never divides by zero.
    if (!data || size <= 0 || !(scale * 1024.0f >= 1.0f)) return false;
    sdFontImplementationData* loaded = newData();
    if (!loaded) return false;
    sdFileReadMemory file(data, size);
    if (!sgfx32_surface_loadf(&file, &loaded->sheet)) {
        std::free(loaded);
        return false;
    }
    _SGFX32_SURFACE& sheet = loaded->sheet;
    sheet.scale_q10 = int32_t(std::min(double(scale) * 1024.0, double(kMaxScaleQ10)));
    sheet.scale = float(sheet.scale_q10) / 1024.0f;

    unsigned short order[kSFontMaxOrder];
    sfont_create_glyphset(order, SFONT_GLYPHS_ALL);
    // At scale 2.0 the spacing base is 2048 >> 5 = 64 and the space adjustment -2. With the
    // default spacing, a first glyph starting at column 66 therefore gives a letter spacing of 2.
    loaded->font = sfont_create_auto_custom(order, sheet.height * 3 / 4, spacing, sheet.scale_q10 >> 5,
                                            (-sheet.scale_q10) >> 10, sheet.width, sheet.height, sheet.pixels);
    if (!loaded->font) {
        releaseData(loaded);
        return false;
    }
    if (sheet.scale_q10 != 1024) {
        loaded->font->even_offsets = 1;
        loaded->font->baseline &= ~1;
    }
    // The font is taken over only once complete, so every earlier return leaves it empty.
    fData = loaded;
    return true;
}

bool sdFont::CreateDefault(unsigned /*color: the ink is always the same grey*/) {
    Free();
    sdFontImplementationData* built = newData();
    if (!built) return false;
    if (!sgfx32_surface_create(kBuiltinWidth, kBuiltinHeight, &built->sheet)) {
        std::free(built);
        return false;
    }
    _SGFX32_SURFACE& sheet = built->sheet;
    sheet.flags |= SGFX32_HAS_ALPHA;  // transparent between the strokes
    // Rows are not word-aligned: 1136 / 32 is 35.5, so row 1 starts at bit 16 of word 35.
    for (int i = 0; i < kBuiltinWidth * kBuiltinHeight; ++i)
        sheet.pixels[i] = (kBuiltinFontBits[i / 32] >> (i % 32)) & 1u ? kBuiltinInk : 0u;

    unsigned short order[kSFontMaxOrder];
    sfont_create_glyphset(order, SFONT_GLYPHS_ALL);
    built->font = sfont_create_auto_custom(order, kBuiltinBaseline, 0, 32, 0, kBuiltinWidth, kBuiltinHeight,
                                           sheet.pixels);
    if (!built->font) {
        releaseData(built);
        return false;
    }
    fData = built;
    return true;
}

int sdFont::toLogical(int iPixels) const {
    const int32_t q10 = fData->sheet.scale_q10;
    return q10 == 1024 ? iPixels : int(int64_t(iPixels) * 1024 / q10);
}

int sdFont::GetBitmapHeight() const { return fData ? toLogical(fData->font->sheet_height) : 0; }

int sdFont::GetBaselineOffset() const { return fData ? toLogical(fData->font->baseline) : 0; }
