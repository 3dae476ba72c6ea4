// sdFontText: a stored text, its layout parameters and its letter records, laid out again on
// every measure. Buffers grow only when a longer text arrives.
#include "sdFontText.h"

#include "sdFont.h"

#include <cstdlib>
#include <cstring>

namespace {

// The layout's stand-in for an unlimited size.
constexpr int kUnlimitedLayoutSize = 999999;

} // namespace

// Created zeroed by calloc, so both buffers start null. The font pointer is read again on every
// measure, so the font object must outlive the record and stay at its address.
struct sdFontText::cRecord {
    _TEXT_RECTS layout;
    int32_t reportedWidth, reportedHeight;
    int32_t maxWidth, maxHeight;  // -1: unlimited
    int32_t flags;
    int32_t capacity;             // characters the text buffer holds, without the terminator
    int32_t spacing;
    sdFont* font;                 // not owned
    char* text;                   // capacity + 1 bytes
};

void sdFontText::Free() {
    if (!fRecord) return;
    std::free(fRecord->layout.letters);
    std::free(fRecord->text);
    std::free(fRecord);
    fRecord = nullptr;
}

bool sdFontText::Create(const char* text, sdFont& font, int maxWidth, int maxHeight, int flags, int spacing) {
    Free();
    fRecord = static_cast<cRecord*>(std::calloc(1, sizeof(cRecord)));
    if (!fRecord) return false;
    fRecord->reportedWidth = maxWidth;
    fRecord->reportedHeight = maxHeight;
    fRecord->maxWidth = maxWidth;
    fRecord->maxHeight = maxHeight;
    fRecord->flags = flags;
    fRecord->spacing = spacing == kSFontDefaultSpacing ? 0 : spacing;  // the font's own spacing, in its advances
    fRecord->font = &font;
    // The default spacing passed here means "keep", so the value stored above survives. A null
    // text becomes an empty one, so the buffers still get allocated.
    if (!Update(text ? text : "", kSFontDefaultSpacing)) {
        Free();
        return false;
    }
    return true;
}

bool sdFontText::Update(const char* text, int spacing) {
    if (!fRecord) return false;
    if (spacing != kSFontDefaultSpacing) fRecord->spacing = spacing;
    if (text) {
        const size_t length = std::strlen(text);
        // Keeps the length within the 32-bit capacity, with the terminator counted in.
        if (length > size_t(INT32_MAX - 1)) return false;
        if (!fRecord->text || int64_t(length) > fRecord->capacity) {
            // The letter buffer goes too, because its size follows the capacity; it is allocated
            // again below.
            std::free(fRecord->text);
            std::free(fRecord->layout.letters);
            fRecord->text = nullptr;
            fRecord->layout.letters = nullptr;
            // The minimum of 8 gives an empty text real buffers and lets short texts follow
            // without reallocation.
            fRecord->capacity = length == 0 ? 8 : int32_t(length);
            fRecord->text = static_cast<char*>(std::malloc(size_t(fRecord->capacity) + 1));
            if (!fRecord->text) {
                fRecord->capacity = 0;
                return false;
            }
        }
        std::memcpy(fRecord->text, text, length + 1);
    }
    // A null text lays out the stored one again, for example after a spacing change.
    if (!fRecord->text) return false;
    // Also retries when an earlier call got its text buffer but no letters.
    if (!fRecord->layout.letters) {
        fRecord->layout.letters =
            static_cast<_TEXT_LETTER*>(std::malloc(size_t(fRecord->capacity) * sizeof(_TEXT_LETTER)));
        if (!fRecord->layout.letters) return false;
    }
    return layOut();
}

bool sdFontText::layOut() {
    cRecord& r = *fRecord;
    if (!r.text || !r.layout.letters) return false;  // an earlier allocation failed
    const _SFONT* glyphs = r.font->GetGlyphTable();
    // The letter buffer is kept across the reset, as clearing its pointer would leak it.
    if (!glyphs) {
        // An empty font lays out nothing.
        _TEXT_LETTER* letters = r.layout.letters;
        r.layout = _TEXT_RECTS{};
        r.layout.letters = letters;
    } else if (r.flags & kTextPerLetter) {
        sfont_letters(glyphs, r.text, int(std::strlen(r.text)), &r.layout);
    } else {
        // The formatter compares against its limits directly, so a -1 passed through would make
        // every word overflow.
        sfont_text_format(glyphs, r.text, r.maxWidth == kTextUnlimited ? kUnlimitedLayoutSize : r.maxWidth,
                          r.maxHeight == kTextUnlimited ? kUnlimitedLayoutSize : r.maxHeight, r.spacing, 0, 0,
                          unsigned(r.flags), &r.layout);
    }
    // A size given to Create is reported as it stands; -1 takes the measured size, after which
    // this test no longer matches.
    if (r.reportedWidth == kTextUnlimited) r.reportedWidth = r.layout.width;
    if (r.reportedHeight == kTextUnlimited) r.reportedHeight = r.layout.height;
    return true;
}

// Converts sheet pixels to logical units, a fixed width included: 200 at scale 2.0 reports 100.
// Laying out first picks up a font reloaded since the last call. An empty font counts as scale
// 1.0.
int sdFontText::GetWidth() {
    if (!fRecord) return 0;
    layOut();
    const _SGFX32_SURFACE* sheet = fRecord->font->GetSheet();
    const int32_t q10 = sheet ? sheet->scale_q10 : 1024;
    return q10 == 1024 ? fRecord->reportedWidth : int(int64_t(fRecord->reportedWidth) * 1024 / q10);
}

int sdFontText::GetHeight() {
    if (!fRecord) return 0;
    layOut();
    const _SGFX32_SURFACE* sheet = fRecord->font->GetSheet();
    const int32_t q10 = sheet ? sheet->scale_q10 : 1024;
    return q10 == 1024 ? fRecord->reportedHeight : int(int64_t(fRecord->reportedHeight) * 1024 / q10);
}

// Does not lay out by itself. The pointer leads into the record, so Free and Create invalidate it,
// and Update or a measure rewrites what it shows.
const _TEXT_RECTS* sdFontText::GetLayout() const { return fRecord ? &fRecord->layout : nullptr; }
