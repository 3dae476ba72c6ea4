// UTF-8 decoding and encoding on arbitrary bytes: never fails, and decoding the encoded text
// again gives the same code points.
#include "PlugWrapStrings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    const std::string bytes(reinterpret_cast<const char*>(iData), iSize);
    const std::wstring decoded = PlugWrap::convertToWideStringFromUTF8(bytes.c_str());
    for (wchar_t unit : decoded) {
        if (unit <= 0 || unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) std::abort();
    }
    const std::string encoded = PlugWrap::convertToUTF8(decoded.c_str());
    if (PlugWrap::convertToWideStringFromUTF8(encoded.c_str()) != decoded) std::abort();
    return 0;
}
