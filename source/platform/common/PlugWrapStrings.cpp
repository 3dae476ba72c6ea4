#include "PlugWrapStrings.h"

#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "wide strings hold one 32-bit unit per code point");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char iByte) { return (iByte & 0xC0) == 0x80; }

bool isScalarValue(uint32_t iCode) { return iCode <= 0x10FFFF && (iCode < 0xD800 || iCode > 0xDFFF); }

// Strict decoding: well-formed text gives the same code points as JUCE's reader, but every
// malformed sequence (stray continuation byte, overlong form, encoded surrogate, value above
// U+10FFFF, sequence cut short) becomes one U+FFFD and decoding goes on behind it. JUCE's
// own reader turns a stray continuation byte into U+0000, which would cut the text short.
void decode(const unsigned char* iText, std::wstring& oText) {
    const unsigned char* p = iText;
    while (*p != 0) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            oText.push_back(static_cast<wchar_t>(lead));
            ++p;
            continue;
        }
        int length = 0;
        uint32_t code = 0;
        uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte no UTF-8 text holds (0xF8 to 0xFF).
            oText.push_back(static_cast<wchar_t>(kReplacement));
            ++p;
            continue;
        }
        int read = 1;
        while (read < length && isContinuation(p[read])) {  // stops at the terminating zero
            code = (code << 6) | (p[read] & 0x3F);
            ++read;
        }
        p += read;
        if (read < length || code < minimum || !isScalarValue(code)) {
            oText.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            oText.push_back(static_cast<wchar_t>(code));
        }
    }
}

void encode(uint32_t iCode, std::string& oText) {
    if (!isScalarValue(iCode)) iCode = kReplacement;
    if (iCode < 0x80) {
        oText.push_back(static_cast<char>(iCode));
    } else if (iCode < 0x800) {
        oText.push_back(static_cast<char>(0xC0 | (iCode >> 6)));
        oText.push_back(static_cast<char>(0x80 | (iCode & 0x3F)));
    } else if (iCode < 0x10000) {
        oText.push_back(static_cast<char>(0xE0 | (iCode >> 12)));
        oText.push_back(static_cast<char>(0x80 | ((iCode >> 6) & 0x3F)));
        oText.push_back(static_cast<char>(0x80 | (iCode & 0x3F)));
    } else {
        oText.push_back(static_cast<char>(0xF0 | (iCode >> 18)));
        oText.push_back(static_cast<char>(0x80 | ((iCode >> 12) & 0x3F)));
        oText.push_back(static_cast<char>(0x80 | ((iCode >> 6) & 0x3F)));
        oText.push_back(static_cast<char>(0x80 | (iCode & 0x3F)));
    }
}

} // namespace

namespace PlugWrap {

std::wstring convertToWideStringFromUTF8(const char* iText) {
    std::wstring result;
    if (iText == nullptr) return result;
    decode(reinterpret_cast<const unsigned char*>(iText), result);
    return result;
}

std::string convertToUTF8(const wchar_t* iText) {
    std::string result;
    if (iText == nullptr) return result;
    for (const wchar_t* p = iText; *p != 0; ++p) encode(static_cast<uint32_t>(*p), result);
    return result;
}

} // namespace PlugWrap
