// Text layout into letter records. Pen, line and alignment positions are summed in 64 bits and
// every stored position is limited to ±kTextMaxPosition, so no text, spacing or size can
// overflow. Each word's records are written straight into their final place and only shifted
// afterwards for alignment.
#include "SFontLayout.h"

#include <algorithm>

namespace {

int32_t limitPosition(int64_t iValue) { return int32_t(std::clamp<int64_t>(iValue, -kTextMaxPosition, kTextMaxPosition)); }

void emptyResult(_TEXT_RECTS* out, int32_t iHeight) {
    out->width = 0;
    out->height = iHeight;
    out->left = out->top = out->extent_w = out->extent_h = 0;
    out->count = 0;
}

} // namespace

void sfont_letters(const _SFONT* font, const char* text, int length, _TEXT_RECTS* out) {
    if (!font || !text) {
        emptyResult(out, 0);
        return;
    }
    const int64_t lineAdvance = sfont_line_advance(*font);
    if (length <= 0 || text[0] == 0) {
        emptyResult(out, int32_t(lineAdvance));
        return;
    }
    int64_t width = 0, pen = 0, lineOffset = 0;
    int32_t count = 0;
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            width = std::max(width, pen);
            lineOffset = std::min<int64_t>(lineOffset + lineAdvance, kTextMaxPosition);
            pen = 0;
            continue;  // a newline places no glyph
        }
        const _SFONT_GLYPH& g = sfont_glyph(*font, c);
        _TEXT_LETTER& letter = out->letters[count++];
        letter.x = limitPosition(pen + g.x_offset);
        letter.y = limitPosition(g.y_offset + lineOffset);
        letter.src_x = g.x;
        letter.src_y = g.y;
        letter.w = g.w;
        letter.h = g.h;
        letter.index = i;
        pen = int64_t(letter.x) + g.advance;
        if (count == 1) {
            left = letter.x, top = letter.y, right = int64_t(letter.x) + letter.w, bottom = int64_t(letter.y) + letter.h;
        } else {
            left = std::min<int64_t>(left, letter.x);
            top = std::min<int64_t>(top, letter.y);
            right = std::max<int64_t>(right, int64_t(letter.x) + letter.w);
            bottom = std::max<int64_t>(bottom, int64_t(letter.y) + letter.h);
        }
    }
    out->count = count;
    out->height = limitPosition(lineAdvance + lineOffset);
    out->width = limitPosition(std::max(width, pen));
    out->left = int32_t(left);
    out->top = int32_t(top);
    out->extent_w = int32_t(right - left);
    out->extent_h = int32_t(bottom - top);
}

void sfont_text_format(const _SFONT* font, const char* text, int maxWidth, int maxHeight, int letterSpacing,
                       int wordSpacing, int lineSpacing, unsigned flags, _TEXT_RECTS* out) {
    if (!font || !text) {
        emptyResult(out, 0);
        return;
    }
    const bool wrap = (flags & kTextWrap) != 0;
    const bool centre = (flags & kTextCentre) != 0;
    const bool aligned = centre || (flags & kTextRight) != 0;
    const int64_t spacing = std::clamp(letterSpacing, -kTextMaxLetterSpacing, kTextMaxLetterSpacing);
    const int64_t lineAdvance = std::clamp<int64_t>(int64_t(sfont_line_advance(*font)) + lineSpacing,
                                                    -kTextMaxPosition, kTextMaxPosition);
    const _SFONT_GLYPH& space = sfont_glyph(*font, ' ');  // glyph 0 when the font has no space
    const int64_t spaceW = std::clamp<int64_t>(int64_t(wordSpacing) + space.x_offset + space.advance,
                                               -kTextMaxPosition, kTextMaxPosition);

    int64_t lineY = 0, lineX = 0, widest = 0;
    int32_t count = 0, lineStart = 0;
    bool pendingSpace = false;

    // Ends the current line at its extent; aligned lines shift their letters. The line is as
    // wide as its pen (less a trailing space it ends with) or as far as its letters reach when
    // a negative letter spacing lets them pass the pen, at most maxWidth: so alignment never
    // pushes a letter that fits past maxWidth.
    auto finishLine = [&](int64_t iExtent, bool iDropSpace) {
        int64_t lineWidth = iDropSpace ? iExtent - spaceW : iExtent;
        for (int32_t i = lineStart; i < count; ++i)
            lineWidth = std::max<int64_t>(lineWidth, int64_t(out->letters[i].x) + out->letters[i].w);
        lineWidth = std::min<int64_t>(lineWidth, maxWidth);
        if (aligned) {
            int64_t offset = int64_t(maxWidth) - lineWidth;
            if (centre) {
                offset /= 2;
                if (font->even_offsets) offset &= ~int64_t(1);  // rounds down, negative values too
            }
            for (int32_t i = lineStart; i < count; ++i) out->letters[i].x = limitPosition(out->letters[i].x + offset);
        }
        widest = std::max(widest, lineWidth);
        lineStart = count;
    };
    auto newLine = [&] { lineY = std::min<int64_t>(lineY + lineAdvance, kTextMaxPosition); };

    int position = 0;
    bool stopped = false;
    bool dropSpaceAtStop = false;
    while (!stopped) {
        const int wordStart = position;
        while (text[position] != 0 && text[position] != '\n' && text[position] != ' ') ++position;
        const int n = position - wordStart;

        _TEXT_RECTS word{};
        word.letters = out->letters + count;
        sfont_letters(font, text + wordStart, n, &word);
        const int64_t wordWidth = n > 0 ? word.width : 0;

        bool overflowing = false;
        if (wordWidth + lineX + int64_t(n) * spacing > maxWidth) {
            if (wrap) {
                finishLine(lineX, pendingSpace);
                newLine();
                lineX = 0;
                pendingSpace = false;
            } else {
                overflowing = true;
            }
        }

        // The word's letters in order; a letter that passes maxWidth ends the word, or with
        // wrapping continues it on the next line, each line taking at least one letter.
        const int32_t placedBefore = count;
        _TEXT_LETTER* const letters = out->letters + placedBefore;
        for (int32_t k = 0; k < word.count; ++k) {
            _TEXT_LETTER letter = letters[k];
            int64_t x = int64_t(letter.x) + lineX;
            if (x + letter.w > maxWidth) {
                const bool lineHoldsSomething = count > lineStart || x > 0;
                if (!wrap) break;
                if (lineHoldsSomething) {
                    // Past the word's first letter the line ends inside the word, not in a space.
                    finishLine(x, pendingSpace && k == 0);
                    newLine();
                    pendingSpace = false;
                    lineX = -int64_t(letter.x);
                    x = 0;
                    if (lineY >= maxHeight) {
                        lineX = 0;
                        stopped = true;
                        break;
                    }
                }
            }
            letter.x = limitPosition(x);
            letter.y = limitPosition(int64_t(letter.y) + lineY);
            letter.index = wordStart + letter.index;
            out->letters[count++] = letter;  // never ahead of letters[k]: count ≤ placedBefore + k
            lineX = std::clamp<int64_t>(lineX + spacing, -kTextMaxPosition, kTextMaxPosition);
        }
        if (stopped) break;
        lineX = std::clamp<int64_t>(lineX + wordWidth, -kTextMaxPosition, kTextMaxPosition);

        if (overflowing && !wrap && !aligned)
            while (text[position] != 0 && text[position] != '\n') ++position;

        const char next = text[position];
        if (next == ' ') {
            ++position;
            lineX = std::clamp<int64_t>(lineX + spaceW, -kTextMaxPosition, kTextMaxPosition);
            pendingSpace = true;
            if (lineY >= maxHeight) {
                stopped = true;
                dropSpaceAtStop = true;
            }
        } else if (next == '\n') {
            ++position;
            finishLine(lineX, false);
            newLine();
            lineX = 0;
            pendingSpace = false;
            if (lineY >= maxHeight) stopped = true;
        } else {
            stopped = true;
        }
    }
    finishLine(lineX, dropSpaceAtStop && pendingSpace);

    out->count = count;
    out->width = limitPosition(widest);
    out->height = limitPosition(lineY + lineAdvance);
    out->extent_w = out->width;
    out->extent_h = out->height;
    out->top = 0;
    int64_t left = 0;
    if (aligned) {
        left = int64_t(maxWidth) - widest;
        if (centre) left /= 2;
    }
    out->left = limitPosition(left);
}
