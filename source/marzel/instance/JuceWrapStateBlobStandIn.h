// STAND-IN state blob codec of the host adapter, kept only until the instance's own codec
// (StateBlob.h, same two functions) is in the tree; then this file and its .cpp go and the
// adapter includes that header instead. Format: "MRZL", then per entry in key order the key,
// a zero byte, the value and a zero byte.
// Threads: any; no shared state.
#pragma once

#include "PlugWrap.h"

#include <cstdint>
#include <vector>

// The blob of iState (an empty map gives the four magic bytes alone).
std::vector<uint8_t> StateBlob_encode(const PlugWrap::tStateMap& iState);

// Reads a blob into oState (emptied first). A blob of 5 bytes or fewer, another magic or a key
// without value is refused: false, oState empty and a verbose trace that says why. Bytes after
// the last zero byte are ignored; a key that comes twice keeps its last value.
bool StateBlob_parse(const void* iData, int64_t iSize, PlugWrap::tStateMap& oState);
