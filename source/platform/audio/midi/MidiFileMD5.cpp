#include "MidiFileMD5.h"

#include <juce_cryptography/juce_cryptography.h>

#include <vector>

std::string getMidiFileMD5(const cMidiFile& iFile) {
    std::vector<char> text;
    cMidiParserWriteTextMem stream(text);
    iFile.save(&stream, kMidiSaveAll, nullptr);
    return juce::MD5(text.data(), text.size()).toHexString().toStdString();
}
