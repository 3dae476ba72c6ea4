// Glyph sheets: an image whose glyphs stand side by side in a fixed character order, separated
// by columns of a key colour (the sheet's top-left pixel). The scan finds every glyph's box and
// builds the glyph table `_SFONT` that layout and drawing read. Text is 8-bit (Latin-1) codes.
// Threads: none; a table is read-only once built and may be shared by readers.
#pragma once

#include <cstdint>

// One glyph: its box on the sheet and how far the pen moves after it.
struct _SFONT_GLYPH {
    int32_t x, y, w, h;  // the box on the sheet
    int16_t x_offset;    // always 0
    int16_t y_offset;    // equals y: the glyph's top row on the sheet
    int16_t advance;     // w + the letter spacing, limited to the 16-bit range
};

// The glyph table of one sheet.
struct _SFONT {
    int32_t sheet_width, sheet_height;
    int32_t line_height;   // height of the glyph band; a line advances by int(line_height × 1.2)
    int32_t band_top;      // first row of the band
    int32_t band_below;    // sheet_height − 1 − the band's end
    int32_t baseline;      // rows from the sheet's top to the baseline
    uint8_t even_offsets;  // centring offsets of the layout are rounded down to even values
    uint16_t max_code;     // the highest code of the character order
    uint16_t* map;         // max_code + 1 glyph indices; codes outside the order map to glyph 0
    int32_t glyph_count;
    _SFONT_GLYPH* glyphs;
};

// Group flags of the character order (sfont_create_glyphset), appended in this order.
enum : int {
    SFONT_GLYPH_UNKNOWN = 0x1,      // 127, drawn for every code the font lacks
    SFONT_GLYPH_SPACE = 0x2,        // 32
    SFONT_GLYPH_PUNCT1 = 0x4,       // 33 to 47
    SFONT_GLYPH_DIGITS = 0x8,       // 48 to 57
    SFONT_GLYPH_PUNCT2 = 0x10,      // 58 to 64
    SFONT_GLYPH_UPPER = 0x20,       // 65 to 90
    SFONT_GLYPH_PUNCT3 = 0x40,      // 91 to 96
    SFONT_GLYPH_LOWER = 0x80,       // 97 to 122
    SFONT_GLYPH_PUNCT4 = 0x100,     // 123 to 126
    SFONT_GLYPH_NBSP = 0x200,       // 160
    SFONT_GLYPH_LATIN1 = 0x400,     // 161 to 255
    SFONT_GLYPH_NORDIC = 0x800,     // only without 0x400: 229, 197, 228, 196, 246, 214
    SFONT_GLYPHS_ALL = 0x7FF,       // every font of the system: 192 glyphs
};

// The spacing argument that takes the letter spacing from the sheet's left margin.
constexpr int kSFontDefaultSpacing = -6666;
// Room sfont_create_glyphset may write, terminating 0 included.
constexpr int kSFontMaxOrder = 256;

// Writes the character order of the flags and a terminating 0 into out (kSFontMaxOrder
// entries suffice); returns the number of codes.
int sfont_create_glyphset(unsigned short* out, int flags);

// Scans a sheet of width × height pixels (rows width apart) for the glyphs of the zero-
// terminated order and builds their table:
// - the band: rows from the first row with ink down to and including the first empty row
//   below it; ink from row 0 to the last row makes the whole sheet the band;
// - glyph j's box: the next run of columns with ink in the band rows, its rows cut to its ink;
//   glyphs the columns ran out for copy glyph 0;
// - advance = w + spacing, where spacing kSFontDefaultSpacing means the first glyph's left
//   column − spacingBase; a negative spaceAdjust is added to a positive space advance.
// Null when the band is undefined (no ink, or ink from below row 0 down to the last row), the
// order is empty, the arguments are unusable or memory runs out. Free with sfont_free.
_SFONT* sfont_create_auto_custom(const unsigned short* order, int baseline, int spacing, int spacingBase,
                                 int spaceAdjust, int width, int height, const uint32_t* pixels);

// Releases a table and its map and glyphs. Null does nothing.
void sfont_free(_SFONT* font);

// The glyph that draws code c: map[c] when c ≤ max_code, else glyph 0.
const _SFONT_GLYPH& sfont_glyph(const _SFONT& font, unsigned char c);

// One line's advance: int(line_height × 1.2) in single precision, truncated.
int32_t sfont_line_advance(const _SFONT& font);
