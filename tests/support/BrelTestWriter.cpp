/*
 * Builds Brel package bytes in memory for tests, well-formed or deliberately broken. Package
 * writing appends the regions behind the magic number while it gathers the records in a second
 * string, then adds those as a layered table and ends with the table's size. Nested packages come
 * from recursion, and the two hostile writers only prepare entries whose recorded offsets and
 * sizes make regions overlap.
 */
#include "BrelTestWriter.h"

#include "BinaryReaders.h"
#include "MQBrel.h"

namespace MarzelTest {

namespace {

void put32(std::string& ioBytes, uint32_t iValue) {
    for (int i = 0; i < 4; ++i) ioBytes += static_cast<char>((iValue >> (8 * i)) & 0xFF);
}

void put64(std::string& ioBytes, uint64_t iValue) {
    put32(ioBytes, static_cast<uint32_t>(iValue));
    put32(ioBytes, static_cast<uint32_t>(iValue >> 32));
}

} // namespace

std::string encodeLayered(const std::string& iLayers, const std::string& iContent, bool iCorruptChecksum) {
    std::string body = iContent;
    // Each layer works on the result of the one before, so "Cx" appends the checksum and then
    // scrambles content and checksum together. Other letters leave the body alone but still appear
    // in the header.
    for (const char letter : iLayers) {
        if (letter == 'C' || letter == 'c') {
            const auto* data = reinterpret_cast<const uint8_t*>(body.data());
            uint32_t crc = ZipCRC32(data, data + body.size(), 0);
            if (iCorruptChecksum) crc ^= 1u;
            put32(body, crc);
        } else if (letter == 'x') {
            // The state starts afresh for each 'x', so the key bytes depend on the position in the
            // body alone.
            uint32_t state = kBrelScramblerInitialState;
            for (char& c : body) {
                state = BrelDetail::scramblerStep(state);
                c = static_cast<char>(static_cast<unsigned char>(c) ^ (state >> 24));
            }
        }
    }
    return iLayers + std::string(1, '\0') + body;
}

std::string writeBrelPackage(const std::vector<cBrelTestEntry>& iEntries, const cBrelTestOptions& iOptions) {
    std::string package;
    put32(package, kBrelMagic);
    std::string records;
    for (const auto& entry : iEntries) {
        std::string region;
        if (!entry.rawRegion.empty())
            region = entry.rawRegion;
        else if (entry.isPackage)
            region = writeBrelPackage(entry.children);
        else
            region = encodeLayered(entry.layers, entry.content, entry.corruptChecksum);
        // Counted from the package's start, magic included: the first region is at 4.
        const uint64_t offset = package.size();
        package += region;
        // Overrides change only what is recorded; the region's bytes stay where they were put.
        put64(records, entry.offsetOverride ? static_cast<uint64_t>(*entry.offsetOverride) : offset);
        put64(records, entry.sizeOverride ? static_cast<uint64_t>(*entry.sizeOverride) : region.size());
        put32(records, entry.isPackage ? kBrelNestedPackageAttribute : 0u);
        put32(records, 0);
        put32(records, 0);
        put64(records, 0);
        put64(records, entry.modificationTime);
        put64(records, 0);
        const auto length = static_cast<uint32_t>(entry.name.size());
        put32(records, entry.nameLengthOverride ? static_cast<uint32_t>(*entry.nameLengthOverride) : length);
        records += entry.name;
        // Pads the name to a multiple of four by its real length, even under an override: 5 bytes
        // get 3 zeros, 4 get none.
        records.append((4 - length % 4) % 4, '\0');
    }
    const std::string table = iOptions.rawTable.empty() ? encodeLayered(iOptions.tableLayers, records) : iOptions.rawTable;
    package += table;
    put32(package, iOptions.tableSizeOverride >= 0 ? static_cast<uint32_t>(iOptions.tableSizeOverride)
                                                   : static_cast<uint32_t>(table.size()));
    return package;
}

std::string writeSelfCoveringPackage(int iEntries) {
    std::vector<cBrelTestEntry> entries;
    for (int i = 0; i < iEntries; ++i) {
        cBrelTestEntry entry{"self" + std::to_string(i)};
        entry.isPackage = true;
        entry.offsetOverride = 0;
        entry.sizeOverride = 0;
        entries.push_back(entry);
    }
    // Sizes are recorded in a fixed 8 bytes, so a first pass with zeros gives the final length.
    const auto size = static_cast<int64_t>(writeBrelPackage(entries).size());  // the same for any recorded size
    for (auto& entry : entries) entry.sizeOverride = size;
    return writeBrelPackage(entries);
}

std::string writeFanOutPackage(int iEntries, int iLevels) {
    std::string package = writeBrelPackage({{"leaf.txt", "", "leaf"}});
    // Each level multiplies the paths to the leaf by iEntries but stores the inner package once:
    // 10 entries and 4 levels give 1000 paths.
    for (int level = 1; level < iLevels; ++level) {
        std::vector<cBrelTestEntry> entries;
        for (int i = 0; i < iEntries; ++i) {
            cBrelTestEntry entry{"n" + std::to_string(i)};
            entry.isPackage = true;
            if (i == 0) {
                entry.rawRegion = package;  // put first: right after the magic number
            } else {
                entry.offsetOverride = 4;
                entry.sizeOverride = static_cast<int64_t>(package.size());
            }
            entries.push_back(entry);
        }
        package = writeBrelPackage(entries);
    }
    return package;
}

} // namespace MarzelTest
