/*
 * Digests a MIDI file by letting save write it as hexadecimal text into memory and hashing those
 * characters with JUCE's MD5.
 */
#include "MidiFileMD5.h"

#include <juce_cryptography/juce_cryptography.h>

#include <vector>

std::string getMidiFileMD5(const cMidiFile& iFile) {
    std::vector<char> text;
    cMidiParserWriteTextMem stream(text);
    iFile.save(&stream, kMidiSaveAll, nullptr);
    return getMD5Hex(text.data(), text.size());
}

std::string getMD5Hex(const void* iBytes, size_t iSize) {
    return juce::MD5(iBytes, iSize).toHexString().toStdString();
}
