// Conversions between UTF-8 byte strings and wide strings (one 32-bit unit per code point),
// shared by the host adapter, the engine's string utilities and the editor. They never fail:
// malformed UTF-8 and units that are no Unicode scalar value become U+FFFD.
// Threads: pure functions, any thread (they allocate, so not on the audio thread).
#pragma once

#include <string>

namespace PlugWrap {

// Decodes up to the terminating zero; a null text gives the empty string.
std::wstring convertToWideStringFromUTF8(const char* iText);
// Encodes up to the terminating zero; a null text gives the empty string.
std::string convertToUTF8(const wchar_t* iText);

} // namespace PlugWrap
