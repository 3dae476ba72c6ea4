// The fingerprint of a MIDI file: the MD5 digest of its MIDI text (the Standard MIDI File bytes
// that save writes without flags, as upper-case hexadecimal digit pairs), as 32 lower-case
// hexadecimal digits. The groove library tells grooves apart by it.
// Threads: a plain function of the caller's thread.
#pragma once

#include <cstddef>
#include <string>

#include "MidiFile.h"

std::string getMidiFileMD5(const cMidiFile& iFile);
// The MD5 digest of a byte range as 32 lower-case hexadecimal digits.
std::string getMD5Hex(const void* iBytes, size_t iSize);
