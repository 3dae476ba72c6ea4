/*
 * Turns numbers into text and back, converts between byte, UTF-8, wide and 32-bit integer strings,
 * and compares, hashes, splits and edits text. Where strtod or printf would follow the host's
 * locale, one shared "C" locale object is used instead, either passed along or set on the calling
 * thread while it formats. Only the reader of typed numbers also accepts the thread's own decimal
 * separator. UTF-8 conversion is handed to PlugWrap. The case-blind comparisons work unit by unit
 * and stop at the first zero, even in string objects that go on behind it.
 */
#include "StringUtils.h"

#include "PlugWrapStrings.h"

#include <juce_core/juce_core.h>

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <limits>
#include <locale.h>

namespace {

// Folds A to Z only, so the bytes of a multi-byte UTF-8 character pass through unchanged.
char foldAscii(char iChar) { return (iChar >= 'A' && iChar <= 'Z') ? static_cast<char>(iChar - 'A' + 'a') : iChar; }

int64_t foldWide(wchar_t iUnit) {
    // tolower is defined only for 0..255 (and EOF); other units stay as they are.
    if (iUnit >= 0 && iUnit <= 255) return std::tolower(static_cast<int>(iUnit));
    return iUnit;
}

// Keeps the sign of a difference too wide for 32 bits. 0x7FFFFFFF minus -1 is 2147483648, which a
// plain cast would turn negative and so reverse the order; here it becomes 2147483647.
int32_t clampDifference(int64_t iDifference) {
    if (iDifference > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (iDifference < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(iDifference);
}

// Numbers in tables and settings must not change with the host's locale (a decimal comma).
locale_t cLocale() {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

std::string fromJuceS(const juce::String& iString) { return iString.toStdString(); }

// Returns the start of the next line, or the terminating zero. "\r\n", "\r" and "\n" each count as
// one line end.
const char* EatUntilNextLine(const char* iText) {
    while (*iText != 0 && *iText != '\r' && *iText != '\n') ++iText;
    if (*iText == '\r') {
        ++iText;
        if (*iText == '\n') ++iText;
    } else if (*iText == '\n') {
        ++iText;
    }
    return iText;
}

// Copies up to the first delimiter and returns a pointer to that delimiter or to the terminating
// zero; the caller has to step over it.
const char* ReadString(const char* iText, std::string& oString, const char* iDelimiters) {
    const char* end = iText;
    while (*end != 0 && std::strchr(iDelimiters, *end) == nullptr) ++end;
    oString.assign(iText, end);
    return end;
}

std::string ConvertIntToDecimalString(int32_t iValue) { return std::to_string(iValue); }

// Gives exactly iDigits digits, zero-padded or cut to the low ones: 255 with 4 digits is "00ff",
// 0x1234 with 2 is "34".
std::string ConvertIntToHexString(uint32_t iValue, int32_t iDigits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result;
    if (iDigits <= 0) return result;
    result.resize(static_cast<size_t>(iDigits));
    for (int32_t i = 0; i < iDigits; ++i) {
        // The remainder keeps the shift within 0 to 31, as shifting a 32-bit value by 32 or more
        // is undefined. Beyond eight digits the value's digits therefore repeat.
        const uint32_t shift = (4u * static_cast<uint32_t>(iDigits - 1 - i)) % 32u;
        result[static_cast<size_t>(i)] = kDigits[(iValue >> shift) & 15u];
    }
    return result;
}

// Six significant digits are kept: 1234567 becomes "1.23457e+06".
std::string ConvertDoubleToString(double iValue) {
    // to_chars with the general format and precision 6 is "%g" in the C locale.
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, iValue, std::chars_format::general, 6);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

namespace {
// This thread in the "C" locale while it lives; the thread's own locale comes back at its end.
class cThreadInCLocale {
public:
    cThreadInCLocale() : fPrevious(uselocale(cLocale())) {}
    ~cThreadInCLocale() { uselocale(fPrevious); }
    // A copy would restore the previous locale a second time, so copying is ruled out.
    cThreadInCLocale(const cThreadInCLocale&) = delete;
    cThreadInCLocale& operator=(const cThreadInCLocale&) = delete;

private:
    locale_t fPrevious;
};
} // namespace

std::string FormatInCLocale(const char* iFormat, ...) {
    va_list arguments;
    va_start(arguments, iFormat);
    std::string text = FormatInCLocaleV(iFormat, arguments);
    va_end(arguments);
    return text;
}

std::string FormatInCLocaleV(const char* iFormat, va_list iArguments) {
    va_list again;
    // The measuring pass uses up iArguments, so the writing pass needs its own copy, taken
    // beforehand.
    va_copy(again, iArguments);
    std::string text;
    {
        // The guard spans both passes: a separator of another length in one of them would make the
        // measured size wrong.
        const cThreadInCLocale cLocaleNumbers;
        const int length = std::vsnprintf(nullptr, 0, iFormat, iArguments);
        if (length > 0) {
            text.resize(static_cast<size_t>(length));
            std::vsnprintf(text.data(), text.size() + 1, iFormat, again);  // the string keeps room for the zero
        }
    }
    va_end(again);
    return text;
}

// Bits 16 to 23, 8 to 15 and 0 to 7 give one character each, and the top byte is ignored: 0x010203
// becomes "1.2.3". A part reads as a digit only from 0 to 9.
std::string ConvertVersionToString(int32_t iVersion) {
    const auto byteAt = [iVersion](int iShift) {
        return static_cast<char>('0' + static_cast<char>((static_cast<uint32_t>(iVersion) >> iShift) & 0xFF));
    };
    return {byteAt(16), '.', byteAt(8), '.', byteAt(0)};
}

// True only when the whole text is a number. oValue is written either way: "12abc" gives 12 and
// false, and "4294967297" gives 1 and true.
bool ConvertDecimalStringToInt(const std::string& iText, int32_t& oValue) {
    const char* begin = iText.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    oValue = static_cast<int32_t>(static_cast<uint64_t>(value));  // the low 32 bits
    return end != begin && end == begin + iText.size();
}

// As with the integer version, oValue is written even when the result is false; text without a
// number leaves 0 there.
bool ConvertStringToDouble(const std::string& iText, double& oValue) {
    const char* begin = iText.c_str();
    char* end = nullptr;
    oValue = strtod_l(begin, &end, cLocale());
    return end != begin && end == begin + iText.size();
}

double ConvertLeadingTextToDouble(const char* iText) { return strtod_l(iText, nullptr, cLocale()); }

// Unlike ConvertLeadingTextToDouble, this tells "0" from text without a number, and leaves oValue
// alone in the second case.
bool ReadLeadingNumber(const char* iText, double& oValue) {
    char* end = nullptr;
    const double value = strtod_l(iText, &end, cLocale());
    if (end == iText) return false;
    oValue = value;
    return true;
}

// Reads a number at the start of the text and reports how many bytes of iText it took. With a
// decimal comma, "-6,5 dB" has whole = 2, is copied as "-6.5 dB" and gives -6.5 with length 4. A
// dot is accepted in every locale; leading spaces or a plus sign are not.
bool ReadTypedNumber(std::string_view iText, double& oValue, size_t& oLength) {
    // The locale's own separator can only stand after the sign and the whole digits.
    size_t whole = !iText.empty() && iText.front() == '-' ? 1 : 0;
    while (whole < iText.size() && std::isdigit(static_cast<unsigned char>(iText[whole]))) ++whole;
    const char* radix = nl_langinfo(RADIXCHAR);  // this thread's locale; unlike localeconv, writes nothing
    const std::string_view separator = radix != nullptr ? radix : ".";
    const bool localeSeparator = !separator.empty() && separator != "." && iText.substr(whole).starts_with(separator);
    // from_chars reads only a dot: the locale's separator becomes one in a copy.
    std::string dotted;
    if (localeSeparator) {
        dotted.assign(iText.substr(0, whole));
        dotted += '.';
        dotted.append(iText.substr(whole + separator.size()));
    }
    const std::string_view text = localeSeparator ? std::string_view(dotted) : iText;
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), oValue);
    const size_t taken = static_cast<size_t>(next - text.data());
    // from_chars leaves oValue untouched when out of range, so strtod_l supplies it: "1e999" gives
    // infinity, "1e-999" zero.
    if (error == std::errc::result_out_of_range)  // strtod says which way: infinite or zero
        oValue = strtod_l(std::string(text.substr(0, taken)).c_str(), nullptr, cLocale());
    else if (error != std::errc())
        return false;
    // Lengths count in the caller's text, where the separator may be longer than the one dot that
    // replaced it.
    oLength = localeSeparator && taken > whole ? taken + separator.size() - 1 : taken;
    return true;
}

// Up to 15 units all count. Longer texts are sampled at every (n / 8)th unit, 8 to 12 in all: 16
// units give step 2 and 8 samples. Texts differing only in skipped units share a hash, so a match
// does not prove equality.
uint32_t CalculateHash(const std::wstring& iText) {
    const size_t n = iText.size();
    uint32_t hash = 0;
    if (n <= 15) {
        for (wchar_t unit : iText) hash = hash * 37u + static_cast<uint32_t>(unit);
    } else {
        const size_t step = n / 8;
        for (size_t i = 0; i < n; i += step) hash = hash * 39u + static_cast<uint32_t>(iText[i]);
    }
    return hash;
}

std::wstring ConvertToWideStringFromUTF8(const char* iText) { return PlugWrap::convertToWideStringFromUTF8(iText); }

std::string ConvertToUTF8(const std::wstring& iText) { return PlugWrap::convertToUTF8(iText.c_str()); }

// Widens byte by byte without decoding UTF-8. Bytes from 0x80 up are sign-extended, 0xE9 becoming
// 0xFFFFFFE9; ConvertToByteString keeps the low 8 bits and so restores them.
std::wstring ConvertToWideString(const std::string& iText) {
    std::wstring result(iText.size(), L'\0');
    for (size_t i = 0; i < iText.size(); ++i) result[i] = static_cast<wchar_t>(static_cast<signed char>(iText[i]));
    return result;
}

std::wstring ConvertToWideString(const int32_t* iText) {
    std::wstring result;
    if (iText == nullptr) return result;
    for (const int32_t* p = iText; *p != 0; ++p) result.push_back(static_cast<wchar_t>(*p));
    return result;
}

std::string ConvertToByteString(const std::wstring& iText) {
    std::string result(iText.size(), '\0');
    for (size_t i = 0; i < iText.size(); ++i) result[i] = static_cast<char>(static_cast<uint32_t>(iText[i]) & 0xFF);
    return result;
}

// iLimit excludes the terminating zero, so oText needs room for iLimit + 1 units: "hello" with
// limit 3 writes h, e, l, 0. A negative limit writes nothing, not even the zero.
void ConvertToIntString(const std::wstring& iText, int32_t iLimit, int32_t* oText) {
    if (iLimit < 0) return;
    const size_t count = std::min(static_cast<size_t>(iLimit), iText.size());
    for (size_t i = 0; i < count; ++i) oText[i] = static_cast<int32_t>(iText[i]);
    oText[count] = 0;
}

void ConvertToIntString(const std::string& iText, int32_t iLimit, int32_t* oText) {
    if (iLimit < 0) return;
    const size_t count = std::min(static_cast<size_t>(iLimit), iText.size());
    for (size_t i = 0; i < count; ++i) oText[i] = static_cast<signed char>(iText[i]);
    oText[count] = 0;
}

// Negative, zero or positive like strcmp, but bytes count as signed, so those from 0x80 up sort
// before ASCII. A prefix sorts first: "ab" against "abc" gives 0 - 99 = -99.
int32_t CompareByteStringsNoCase(const char* iLeft, const char* iRight) {
    for (;; ++iLeft, ++iRight) {
        const signed char left = static_cast<signed char>(foldAscii(*iLeft));
        const signed char right = static_cast<signed char>(foldAscii(*iRight));
        if (left != right) return left - right;
        if (left == 0) return 0;
    }
}

int32_t CompareByteStringsNoCase(const std::string& iLeft, const std::string& iRight) {
    return CompareByteStringsNoCase(iLeft.c_str(), iRight.c_str());
}

int32_t CompareWideStringsNoCase(const wchar_t* iLeft, const wchar_t* iRight) {
    for (;; ++iLeft, ++iRight) {
        const int64_t left = foldWide(*iLeft);
        const int64_t right = foldWide(*iRight);
        if (left != right) return clampDifference(left - right);
        if (left == 0) return 0;
    }
}

int32_t CompareWideStringsNoCase(const std::wstring& iLeft, const std::wstring& iRight) {
    return CompareWideStringsNoCase(iLeft.c_str(), iRight.c_str());
}

void findandreplace(std::string& ioText, const std::string& iSearch, const std::string& iReplacement) {
    // An empty search text is found at every position, so the loop would not end.
    if (iSearch.empty()) return;
    size_t position = ioText.find(iSearch);
    while (position != std::string::npos) {
        ioText.replace(position, iSearch.size(), iReplacement);
        // The search resumes behind the inserted text, so replacing "a" with "aa" ends and
        // replacements are not replaced again.
        position = ioText.find(iSearch, position + iReplacement.size());
    }
}

std::string FindAndReplace(const std::string& iText, const std::string& iSearch, const std::string& iReplacement) {
    std::string result = iText;
    findandreplace(result, iSearch, iReplacement);
    return result;
}

// Only spaces and plus signs are escaped: "a b+c" becomes "a%20b%2Bc", while "%" and "&" stay.
std::string EscapeURL(const std::string& iText) {
    std::string result = iText;
    findandreplace(result, " ", "%20");
    findandreplace(result, "+", "%2B");
    return result;
}

// Appends to oPieces without clearing it. Empty pieces are kept, so "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece.
void splitString(std::vector<std::string>& oPieces, const std::string& iText, const std::string& iSeparator) {
    if (iSeparator.empty()) {
        oPieces.push_back(iText);
        return;
    }
    size_t start = 0;
    for (size_t found = iText.find(iSeparator); found != std::string::npos; found = iText.find(iSeparator, start)) {
        oPieces.push_back(iText.substr(start, found - start));
        start = found + iSeparator.size();
    }
    oPieces.push_back(iText.substr(start));
}

void str_trim_whitespace(char* ioText) {
    if (ioText == nullptr) return;
    const char* start = ioText;
    while (*start == ' ') ++start;
    size_t length = std::strlen(start);
    while (length > 0 && start[length - 1] == ' ') --length;
    // Source and target overlap in the same buffer, which memmove allows and memcpy does not. Text
    // of spaces only ends with length 0.
    std::memmove(ioText, start, length);
    ioText[length] = 0;
}

std::string sToLower(std::string iText) {
    for (char& c : iText) c = foldAscii(c);
    return iText;
}
