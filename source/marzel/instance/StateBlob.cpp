// The state blob: writing and reading, with the escape for texts a zero byte would split.
#include "StateBlob.h"

#include "LogUtils.h"

#include <cstring>
#include <string>

namespace {

constexpr char kEscape = '\x1B';
constexpr char kEscapePrefix[] = "\x1BHEX:";
constexpr size_t kEscapePrefixLength = sizeof kEscapePrefix - 1;
constexpr const char* kTooSmall = "setStateInformation Failed, to small";
constexpr const char* kNotMagic = "setStateInformation Failed, not magic MRZL";
constexpr const char* kOddEnding = "setStateInformation Failed, odd ending, count = %d, missing value: %s";
constexpr const char* kTooLarge = "setStateInformation Failed, too large, %lld bytes (at most %lld)";
constexpr const char* kTooManyEntries = "setStateInformation Failed, more than %lld entries";
constexpr const char* kTextTooLong = "setStateInformation Failed, entry %lld: a text longer than %lld bytes";

// A text that merely begins with the escape character is escaped too. Stored plainly, the text
// 0x1B, "HEX:41" would be decoded by readText and come back as "A".
bool needsEscape(const std::string& iText) {
    return (!iText.empty() && iText[0] == kEscape) || iText.find('\0') != std::string::npos;
}

// Appends one text and its terminating zero byte. The three bytes 'a', 0, 'b' are stored as 0x1B,
// "HEX:610062" and the terminator, so the only zero bytes in a blob are those that end a text.
void appendText(std::vector<uint8_t>& ioBlob, const std::string& iText) {
    if (!needsEscape(iText)) {
        ioBlob.insert(ioBlob.end(), iText.begin(), iText.end());
    } else {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        ioBlob.insert(ioBlob.end(), kEscapePrefix, kEscapePrefix + kEscapePrefixLength);
        for (const char c : iText) {
            // Unsigned before the shift, so that a byte from 0x80 up gives two indices within 0 to
            // 15: 0xE9 is written as "E9".
            const auto byte = static_cast<uint8_t>(c);
            ioBlob.push_back(static_cast<uint8_t>(kDigits[byte >> 4]));
            ioBlob.push_back(static_cast<uint8_t>(kDigits[byte & 15]));
        }
    }
    ioBlob.push_back(0);
}

int hexDigit(char iChar) {
    if (iChar >= '0' && iChar <= '9') return iChar - '0';
    if (iChar >= 'A' && iChar <= 'F') return iChar - 'A' + 10;
    if (iChar >= 'a' && iChar <= 'f') return iChar - 'a' + 10;
    return -1;
}

// An escaped text decoded; anything else (also a malformed escape) stays as it was read.
std::string readText(const char* iBegin, const char* iEnd) {
    std::string text(iBegin, iEnd);
    if (text.compare(0, kEscapePrefixLength, kEscapePrefix) != 0) return text;
    const size_t digits = text.size() - kEscapePrefixLength;
    if (digits % 2 != 0) return text;
    std::string bytes;
    bytes.reserve(digits / 2);
    // The digit count is even here, so text[i + 1] exists for every i the loop reaches.
    for (size_t i = kEscapePrefixLength; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return text;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

} // namespace

std::vector<uint8_t> StateBlob_encode(const PlugWrap::tStateMap& iState) {
    std::vector<uint8_t> blob(kStateBlobMagic, kStateBlobMagic + sizeof kStateBlobMagic);
    for (const auto& [key, value] : iState) {
        appendText(blob, key);
        appendText(blob, value);
    }
    return blob;
}

bool StateBlob_parse(const void* iData, int64_t iSize, PlugWrap::tStateMap& oState) {
    oState.clear();
    // The smallest blob with an entry has 4 + 2 = 6 bytes, for an empty key with an empty value.
    // The four bytes of an empty map therefore also give false. This check comes first because the
    // memcmp below reads four bytes.
    if (iData == nullptr || iSize <= 5) {
        if (gLogUtilsTraceVerbose) Tavik::trace("%s", kTooSmall);
        return false;
    }
    const char* bytes = static_cast<const char*>(iData);
    if (std::memcmp(bytes, kStateBlobMagic, sizeof kStateBlobMagic) != 0) {
        if (gLogUtilsTraceVerbose) Tavik::trace("%s", kNotMagic);
        return false;
    }
    // Checked before anything is built: an absurd blob costs neither time nor memory.
    if (iSize > kStateBlobMaxBytes) {
        if (gLogUtilsTraceVerbose)
            Tavik::trace(kTooLarge, static_cast<long long>(iSize), static_cast<long long>(kStateBlobMaxBytes));
        return false;
    }
    const char* end = bytes + iSize;
    const char* start = bytes + sizeof kStateBlobMagic;
    int64_t count = 0;
    std::string key;
    // Each zero byte ends the text that began at start. count is the number of texts finished so
    // far: an even count means the next one is a key, an odd count that it is the value of key.
    for (const char* p = start; p < end; ++p) {
        if (*p != 0) continue;
        // count / 2 is the number of complete pairs. After 100000 pairs count is 200000, and the
        // next terminator is refused. The length is measured as stored, so an escaped text counts
        // two digits per byte plus the prefix.
        if (p - start > kStateBlobMaxTextBytes || count / 2 >= kStateBlobMaxEntries) {
            if (gLogUtilsTraceVerbose) {
                if (p - start > kStateBlobMaxTextBytes)
                    Tavik::trace(kTextTooLong, static_cast<long long>(count / 2 + 1),
                                 static_cast<long long>(kStateBlobMaxTextBytes));
                else
                    Tavik::trace(kTooManyEntries, static_cast<long long>(kStateBlobMaxEntries));
            }
            // Pairs read before the refusal are dropped, so a caller never sees part of a state.
            oState.clear();
            return false;
        }
        if (count % 2 == 0)
            key = readText(start, p);
        else
            oState[key] = readText(start, p);
        ++count;
        start = p + 1;
    }
    // The texts "a", "1", "b" leave count at 3: key still holds "b", which the trace names. A last
    // value without its zero byte ends here as well, since it was never counted.
    if (count % 2 != 0) {
        if (gLogUtilsTraceVerbose) Tavik::trace(kOddEnding, static_cast<int>(count), key.c_str());
        oState.clear();
        return false;
    }
    return true;
}
