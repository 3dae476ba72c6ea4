// Test-only writer of Brel packages, following the package layout: magic number, entry
// regions, the table of contents as a layered stream of records, and its size last. It can
// also write malformed packages (wrong checksum, a name running past the table, a wrong T).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MarzelTest {

struct cBrelTestEntry {
    std::string name;
    std::string layers;   // e.g. "Cx"; ignored for nested packages
    std::string content;  // a file's content
    std::vector<cBrelTestEntry> children;  // a nested package when isPackage
    bool isPackage = false;
    bool corruptChecksum = false;  // flips a bit of the stored CRC-32
    uint64_t modificationTime = 0;
    std::optional<int32_t> nameLengthOverride;  // written instead of the real length
    std::string rawRegion;            // when not empty: the region's bytes exactly as given
    std::optional<int64_t> offsetOverride;  // recorded instead of where the region was put
    std::optional<int64_t> sizeOverride;    // recorded instead of the region's length
};

struct cBrelTestOptions {
    std::string tableLayers = "C";
    int64_t tableSizeOverride = -1;  // written as T instead of the real size when >= 0
    std::string rawTable;            // when not empty: the stored table exactly as given
};

// A layered stream: the layer string, a zero byte, then the content with the layers applied
// (the first letter's layer innermost).
std::string encodeLayered(const std::string& iLayers, const std::string& iContent, bool iCorruptChecksum = false);
std::string writeBrelPackage(const std::vector<cBrelTestEntry>& iEntries, const cBrelTestOptions& iOptions = {});

// Hostile packages. iEntries nested-package entries that all record the whole package itself.
std::string writeSelfCoveringPackage(int iEntries);
// iLevels packages, each inside the one before and holding iEntries nested-package entries
// that all record the same region, the next package; the innermost holds one file "leaf.txt".
std::string writeFanOutPackage(int iEntries, int iLevels);

} // namespace MarzelTest
