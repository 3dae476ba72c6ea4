// sdFontText: a laid-out text kept with its font for measuring (the editor's text extents).
// It owns its text buffer and letter records and grows them only when a longer text arrives;
// the font is not owned and must outlive every call. Threads: none.
#pragma once

#include "SFontLayout.h"

class sdFont;

class sdFontText {
public:
    sdFontText() = default;
    ~sdFontText() { Free(); }
    sdFontText(const sdFontText&) = delete;
    sdFontText& operator=(const sdFontText&) = delete;

    // Releases a previous layout, stores the parameters (maxWidth, maxHeight -1: unlimited;
    // the reported size starts as maxWidth × maxHeight) and lays the text out (null counts as
    // ""). kTextPerLetter selects the per-letter layout, else the flags go to sfont_text_format.
    // spacing is the extra letter spacing in sheet pixels; kSFontDefaultSpacing adds none.
    // Returns false (and stays empty) only when memory runs out.
    bool Create(const char* text, sdFont& font, int maxWidth, int maxHeight, int flags, int spacing);
    // spacing other than kSFontDefaultSpacing replaces the stored letter spacing; a non-null
    // text replaces the stored text; then the text is laid out again.
    bool Update(const char* text, int spacing);
    // Lay the stored text out again; the reported width or height in the font's logical units:
    // maxWidth (maxHeight) as given, or the laid-out size where that was -1.
    int GetWidth();
    int GetHeight();
    // Releases the record, the text and the letter records.
    void Free();

    // The last layout, null when empty.
    const _TEXT_RECTS* GetLayout() const;

private:
    struct cRecord;
    bool layOut();

    cRecord* fRecord = nullptr;
};
