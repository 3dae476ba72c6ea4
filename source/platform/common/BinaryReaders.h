// Little-endian readers that never pass the end of their buffer, and the CRC-32 of zip.
// Readers return the position after what they read; a short buffer raises xEOFException.
// Threads: pure functions, any thread (they throw, so not on the audio thread).
#pragma once

#include <cstdint>

const uint8_t* ReadLittleInt32(const uint8_t* iPos, const uint8_t* iEnd, int32_t& oValue);
// The big-endian twin of ReadLittleInt32.
const uint8_t* ReadBigInt32(const uint8_t* iPos, const uint8_t* iEnd, int32_t& oValue);
const uint8_t* ReadLittleInts32(const uint8_t* iPos, const uint8_t* iEnd, int32_t iCount, int32_t* oValues);
// A plain little-endian 64-bit value: the low 32-bit word first.
const uint8_t* ReadLittleInt64(const uint8_t* iPos, const uint8_t* iEnd, int64_t& oValue);

extern const uint32_t kZipCRC32Table[256];

// CRC-32 (ISO 3309) of [iBegin, iEnd) continued from iCrc; start a new CRC with 0.
uint32_t ZipCRC32(const uint8_t* iBegin, const uint8_t* iEnd, uint32_t iCrc);
