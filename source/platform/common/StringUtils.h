// Small free functions on byte strings (UTF-8 where text leaves the process), wide strings
// (one 32-bit unit per character) and zero-terminated arrays of 32-bit units ("int strings",
// the form in which resource catalogs hand out entry names): conversions, hashes, names.
// Threads: pure functions, any thread; most allocate, so they stay off the audio thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace juce {
class String;
}

// The UTF-8 form of a JUCE string.
std::string fromJuceS(const juce::String& iString);

// The position after the next line end: a CR LF pair counts as one; at the terminating zero
// the position stays there.
const char* EatUntilNextLine(const char* iText);
// Copies the characters up to the first of iDelimiters (or the end) into oString and
// returns the position of that delimiter or of the terminating zero.
const char* ReadString(const char* iText, std::string& oString, const char* iDelimiters);

std::string ConvertIntToDecimalString(int32_t iValue);
// Exactly iDigits lower-case hex digits; 16 digits give the 8 digits of the value twice.
std::string ConvertIntToHexString(uint32_t iValue, int32_t iDigits);
std::string ConvertDoubleToString(double iValue);
// printf as in the "C" locale, whatever locale the host has set: for numbers the engine writes
// for itself (meta specs, reports, dumps), which must read the same in every host. Only the
// calling thread's locale is switched, for the call; readouts shown to users do not use this.
std::string FormatInCLocale(const char* iFormat, ...) __attribute__((format(printf, 1, 2)));
std::string FormatInCLocaleV(const char* iFormat, va_list iArguments);
// "1.0.5" from the bytes 1, 0, 5 of bits 16-23, 8-15 and 0-7.
std::string ConvertVersionToString(int32_t iVersion);

// Both write oValue in any case and are true only when the whole text converted (leading
// white space and a sign accepted, nothing may follow). Independent of the C locale.
bool ConvertDecimalStringToInt(const std::string& iText, int32_t& oValue);
bool ConvertStringToDouble(const std::string& iText, double& oValue);
// atof as in the "C" locale, whatever locale the host has set: for numbers in scripts and
// files, which are always written with a dot.
double ConvertLeadingTextToDouble(const char* iText);
// sscanf's "%lf" as in the "C" locale: true, with the number, when iText starts (after white
// space) with one; false, and oValue untouched, when it does not.
bool ReadLeadingNumber(const char* iText, double& oValue);
// The number at the start of a text a person typed, read as std::from_chars reads it (an
// optional '-', no blanks), except that the decimal separator may be the current locale's as
// well as a dot: "-6,50" is -6.5 under de_DE, "6.5" in every locale. There are no thousands
// separators, so a comma the locale does not write ends the number. A number too large for a
// double is infinite, one too small zero. oLength is how much of iText the number took;
// false when iText does not start with a number.
bool ReadTypedNumber(std::string_view iText, double& oValue, size_t& oLength);

// Stable across runs and processes: names cached resources, so its values never change.
uint32_t CalculateHash(const std::wstring& iText);

std::wstring ConvertToWideStringFromUTF8(const char* iText);
std::string ConvertToUTF8(const std::wstring& iText);
// One unit per byte, the byte read as a signed 8-bit number; no UTF-8 decoding.
std::wstring ConvertToWideString(const std::string& iText);
// The units of a zero-terminated int string, unchanged.
std::wstring ConvertToWideString(const int32_t* iText);
// One byte per unit: its low 8 bits.
std::string ConvertToByteString(const std::wstring& iText);
// Copies the first min(iLimit, length) units and a zero into oText (room for iLimit + 1);
// nothing for a negative limit.
void ConvertToIntString(const std::wstring& iText, int32_t iLimit, int32_t* oText);
void ConvertToIntString(const std::string& iText, int32_t iLimit, int32_t* oText);

// Folded left minus folded right at the first difference, 0 when both end together.
// Bytes fold "A".."Z" only and are signed; wide units fold with the C library's tolower,
// units outside 0..255 stay as they are (the package reader sorts with this order).
int32_t CompareByteStringsNoCase(const char* iLeft, const char* iRight);
int32_t CompareByteStringsNoCase(const std::string& iLeft, const std::string& iRight);
int32_t CompareWideStringsNoCase(const wchar_t* iLeft, const wchar_t* iRight);
int32_t CompareWideStringsNoCase(const std::wstring& iLeft, const std::wstring& iRight);

// Replaces every occurrence left to right; a replacement is never searched again.
void findandreplace(std::string& ioText, const std::string& iSearch, const std::string& iReplacement);
std::string FindAndReplace(const std::string& iText, const std::string& iSearch, const std::string& iReplacement);
// Blank to "%20", then "+" to "%2B"; every other byte unchanged.
std::string EscapeURL(const std::string& iText);
// Appends the pieces between separators (empty pieces included); oPieces is not cleared.
void splitString(std::vector<std::string>& oPieces, const std::string& iText, const std::string& iSeparator);
// Removes leading and trailing blanks (" " only) in place.
void str_trim_whitespace(char* ioText);
std::string sToLower(std::string iText);
