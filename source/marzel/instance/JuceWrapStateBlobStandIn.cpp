/*
 * Packs a state map into one run of bytes and unpacks it again. Zero bytes end the strings, and
 * the parser tells keys from values by counting them, so neither may contain a zero byte itself.
 */
#include "JuceWrapStateBlobStandIn.h"

#include "LogUtils.h"

#include <cstring>

std::vector<uint8_t> StateBlob_encode(const PlugWrap::tStateMap& iState) {
    std::vector<uint8_t> blob{'M', 'R', 'Z', 'L'};
    for (const auto& [key, value] : iState) {
        blob.insert(blob.end(), key.begin(), key.end());
        blob.push_back(0);
        blob.insert(blob.end(), value.begin(), value.end());
        blob.push_back(0);
    }
    return blob;
}

bool StateBlob_parse(const void* iData, int64_t iSize, PlugWrap::tStateMap& oState) {
    oState.clear();
    const auto* bytes = static_cast<const uint8_t*>(iData);
    // Also keeps the four-byte comparison below inside the buffer.
    if (bytes == nullptr || iSize <= 5) {
        if (gLogUtilsTraceVerbose) Tavik::trace("setStateInformation Failed, to small");
        return false;
    }
    if (std::memcmp(bytes, "MRZL", 4) != 0) {
        if (gLogUtilsTraceVerbose) Tavik::trace("setStateInformation Failed, not magic MRZL");
        return false;
    }
    int32_t strings = 0;
    std::string key;
    int64_t start = 4;
    for (int64_t i = 4; i < iSize; ++i) {
        if (bytes[i] != 0) continue;
        std::string text(reinterpret_cast<const char*>(bytes + start), static_cast<size_t>(i - start));
        // Even counts are keys, odd ones values: after the magic, "a", 0, "1", 0 gives key "a" at
        // i = 5 and value "1" at i = 7.
        if (strings % 2 == 0) {
            key = std::move(text);
        } else {
            oState[key] = std::move(text);
        }
        ++strings;
        start = i + 1;
    }
    if (strings % 2 != 0) {
        if (gLogUtilsTraceVerbose)
            Tavik::trace("setStateInformation Failed, odd ending, count = %d, missing value: %s", strings, key.c_str());
        // Drops the pairs already stored, so a failure leaves no partial state.
        oState.clear();
        return false;
    }
    return true;
}
