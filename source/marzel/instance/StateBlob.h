// The byte blob in which hosts keep the plug-in state: "MRZL", then per entry in key order
// the key, a zero byte, the value and a zero byte. A key or value that holds a zero byte or
// begins with 0x1B is written as 0x1B, "HEX:" and its bytes in raw-data hex, so every map
// survives the trip and a blob written by an older version reads as before.
// Threads: any; no shared state.
#pragma once

#include "PlugWrap.h"

#include <cstdint>
#include <vector>

constexpr char kStateBlobMagic[4] = {'M', 'R', 'Z', 'L'};
// A plug-in state is a few hundred short entries: far beyond that a blob is refused whole.
constexpr int64_t kStateBlobMaxBytes = int64_t{64} << 20;   // the whole blob
constexpr int64_t kStateBlobMaxEntries = 100000;            // key and value pairs
constexpr int64_t kStateBlobMaxTextBytes = int64_t{8} << 20;  // one key or value as stored

// The blob of iState (an empty map gives the four magic bytes alone).
std::vector<uint8_t> StateBlob_encode(const PlugWrap::tStateMap& iState);

// Reads a blob into oState (emptied first). A blob of 5 bytes or fewer, another magic, a key
// without value, or a blob beyond one of the bounds above is refused: false, oState empty and
// a verbose trace that says why. Bytes after the last zero byte are ignored; a key that comes
// twice keeps its last value.
bool StateBlob_parse(const void* iData, int64_t iSize, PlugWrap::tStateMap& oState);
