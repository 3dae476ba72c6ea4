// sdFont: a bitmap font, the glyph sheet (a surface whose display scale is the font's) and its
// glyph table. Loaded from a PNG, BMP or TGA sheet in memory, or made from the built-in
// 1136 × 12 sheet that every editor falls back on. The font owns the sheet and the table.
// Threads: none; a font is used by one thread at a time (drawing only reads it).
#pragma once

#include "SFont.h"
#include "SFontLayout.h"  // the flags of the text calls
#include "SGFX32Surface.h"

#include <cstdint>

// What a loaded font holds: the sheet, then its glyph table.
struct sdFontImplementationData {
    _SGFX32_SURFACE sheet;
    _SFONT* font;
};

class sdFont {
public:
    sdFont() = default;
    ~sdFont();
    sdFont(const sdFont&) = delete;
    sdFont& operator=(const sdFont&) = delete;
    sdFont(sdFont&& ioOther) noexcept;
    sdFont& operator=(sdFont&& ioOther) noexcept;

    // Replaces the font by the sheet decoded from size bytes at data (PNG, BMP or TGA), made for
    // display scale `scale` (2.0 for a double-resolution sheet). spacing kSFontDefaultSpacing
    // takes the letter spacing from the sheet's left margin. False, with the font empty, when
    // the data is no image, the scale is unusable or the sheet's glyph band is undefined.
    bool Load(int size, const unsigned char* data, int spacing, float scale);
    // Replaces the font by the built-in font. The colour has no effect: the ink is 0xFFAAAAAA.
    // False (font empty) only when memory runs out.
    bool CreateDefault(unsigned color);
    // Releases the font; it becomes empty.
    void Free();

    bool IsEmpty() const { return fData == nullptr; }
    // The sheet's height in logical units (0 when empty).
    int GetBitmapHeight() const;
    // The baseline's distance from the sheet's top in logical units (0 when empty).
    int GetBaselineOffset() const;

    // For the renderer's own layers and tests: null when empty.
    const _SFONT* GetGlyphTable() const { return fData ? fData->font : nullptr; }
    const _SGFX32_SURFACE* GetSheet() const { return fData ? &fData->sheet : nullptr; }

    // The built-in sheet: 1136 × 12 pixels, one bit per pixel, the bits of each word in turn
    // lowest first, rows one after the other.
    static constexpr int kBuiltinWidth = 1136;
    static constexpr int kBuiltinHeight = 12;
    static constexpr int kBuiltinWords = kBuiltinWidth * kBuiltinHeight / 32;
    static constexpr uint32_t kBuiltinInk = 0xFFAAAAAAu;
    static constexpr int kBuiltinBaseline = 9;

private:
    int toLogical(int iPixels) const;

    sdFontImplementationData* fData = nullptr;
};

// The built-in sheet's bits (kBuiltinWords words), made by the build from its text picture.
extern const uint32_t kBuiltinFontBits[sdFont::kBuiltinWords];
