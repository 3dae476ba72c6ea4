// Text layout: every character becomes a letter record saying where on the target its glyph
// goes and where on the sheet it comes from. sfont_letters places letters one after another
// with explicit newlines only; sfont_text_format splits text into words, wraps or cuts lines at
// a maximum width, stops at a maximum height and aligns lines. Neither allocates: the caller
// gives room for one record per character. Threads: none; pure functions of their arguments.
#pragma once

#include "SFont.h"

#include <cstdint>

// Flags of the text calls (layout flags and those of the drawing calls of sdBitmap).
enum : unsigned {
    kTextCentre = 0x1,           // centre each line (with the anchor: x is the centre)
    kTextRight = 0x2,            // right-align each line (with the anchor: x is the right end), unless 0x1
    kTextWrap = 0x10,            // wrap words onto further lines
    kTextClip = 0x20,            // drawing: clip to the rectangle (replaces the clip box meanwhile)
    kTextPerLetter = 0x1000,     // sdFontText: per-letter layout (sfont_letters)
    kTextAnchor = 0x40000000,    // drawing: (x, y) is the anchor point on the baseline
};

// A size of -1 in the text calls means unlimited.
constexpr int kTextUnlimited = -1;
// Letter spacings beyond ±kTextMaxLetterSpacing pixels are limited to it.
constexpr int kTextMaxLetterSpacing = 1024;
// Letter positions are limited to ±kTextMaxPosition pixels, so no sum overflows.
constexpr int32_t kTextMaxPosition = int32_t(1) << 24;

// One letter: target position relative to the text's origin, the glyph's box on the sheet, and
// the character's position in the text.
struct _TEXT_LETTER {
    int32_t x, y;
    int32_t src_x, src_y;
    int32_t w, h;
    int32_t index;
};

// A layout result.
struct _TEXT_RECTS {
    int32_t width;     // the widest line
    int32_t height;    // total height of the laid-out lines
    int32_t left;      // formatted: offset of the widest line after alignment; per letter: box left
    int32_t top;       // formatted: 0; per letter: box top
    int32_t extent_w;  // formatted: width; per letter: width of the box around all letters
    int32_t extent_h;  // formatted: height; per letter: its height
    int32_t count;     // letter records written
    _TEXT_LETTER* letters;  // the caller's room: one record per character
};

// Per-letter layout of length characters (a newline starts a new line and places no glyph).
void sfont_letters(const _SFONT* font, const char* text, int length, _TEXT_RECTS* out);

// Formatted layout of the zero-terminated text within maxWidth × maxHeight pixels. Flags:
// kTextCentre, kTextRight, kTextWrap; other bits are ignored. Every letter is placed at most
// once; a word wider than maxWidth with kTextWrap continues on the following lines.
void sfont_text_format(const _SFONT* font, const char* text, int maxWidth, int maxHeight, int letterSpacing,
                       int wordSpacing, int lineSpacing, unsigned flags, _TEXT_RECTS* out);
