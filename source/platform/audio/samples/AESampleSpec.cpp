// Locality keys of found sample files.
#include "AESampleSpec.h"

#include "StringUtils.h"

int64_t AESampleLocalityKey(const std::string& iScanFolder, int64_t iPositionInContainer) {
    const uint64_t folder = static_cast<uint64_t>(CalculateHash(ConvertToWideString(iScanFolder))) << 32;
    // a logical shift: positions are never negative, and a bad one must not smear the folder bits
    const uint64_t position = static_cast<uint64_t>(iPositionInContainer) >> 10;
    return static_cast<int64_t>(folder | position);
}

int64_t AESampleLocalityKey(const std::string& iScanFolder, int32_t iPositionHigh, uint32_t iPositionLow) {
    const uint64_t position = (static_cast<uint64_t>(static_cast<uint32_t>(iPositionHigh)) << 32) | iPositionLow;
    return AESampleLocalityKey(iScanFolder, static_cast<int64_t>(position));
}
