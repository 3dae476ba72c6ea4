// The drum sampler's file, parsed: the output ports and their channels, the kit-piece slots
// with their voice-stealing groups and microphone routing, and the keymap from MIDI notes to
// slots and stroke types. The file is the sampler block's argument text: three tab-separated
// sections (ports, slots, keymap) divided by "---" rows.
// Threads: LoadKeymap runs once, on the thread that builds the graph; afterwards the
// globals are shared read-only (the engine, the slots and the voices read them on the audio
// thread).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Block {

struct cCreateArguments;

// Slot channels: 0 the mono mix, 1 + 2p and 2 + 2p left and right of microphone pair p.
constexpr int32_t kAESlotChannels = 17;
constexpr int32_t kAEMaxMicrophones = 8;
constexpr int32_t kAEKeymapNotes = 128;
constexpr int32_t kAEKeymapEntriesPerNote = 24;
constexpr int32_t kAEMaxStrokeTypeNameLength = 3;

struct cMQSamplerPortInfo {
    std::string fName;
    int32_t fChannelCount = 0;
    std::vector<int32_t> fChannels;  // output channel number of each channel of the port
};

struct cAEKPSlot {
    int32_t fIndex = 0;
    // Library ids of the stroke types the keymap plays on this slot, in byte order of their
    // names (-1: the library has no such stroke type).
    std::vector<int32_t> fStrokeTypeIds;
    int32_t fStrokeTypeCount = 0;
    int32_t fVoiceStealingGroup = 0;
    std::string fName;
    // The output channel that slot channel k feeds, or -1.
    std::array<int32_t, kAESlotChannels> fChannelRouting{};
};

struct cTQMappedKeyInfo {
    int32_t fMidiChannel = 0;  // 0: any channel, else 1 .. 16
    int32_t fSlot = 0;
    char fStrokeTypeName[kAEMaxStrokeTypeNameLength + 1] = {};
    int32_t fGroup = 0;       // letter code, computed group, or 0
    int32_t fChokeGroup = 0;  // letter code, computed group, or 0
    int32_t fGainObjectId = -1;
    uint8_t fIsCompanion = 0;
    uint8_t fMatchChoked = 0;
    int32_t fCCGainNumber = -1;  // 0 .. 127, or -1
    uint8_t fCCGainInvert = 0;
    float fCCGainGamma = 1.0f;  // finite, not negative
};

struct cAEMappedKey : cTQMappedKeyInfo {
    int32_t fStrokeIndex = -1;  // position in the slot's fStrokeTypeIds; -1 ends a keymap row
    int32_t fVoiceStealingGroup = 0;
};

class scAEGlobals {
public:
    // Reads iArgs.fArgString into these globals and appends the microphone names, one per
    // left/right column pair, to ioChannelNames. Gain objects are found or created in
    // iArgs.fModel; stroke types are named through iArgs.fSampleStore (ids -1 without one).
    // A malformed file raises xTQFormatException naming the problem and, where one cell is at
    // fault, its row and column; the globals are then unusable.
    void LoadKeymap(const cCreateArguments& iArgs, std::vector<std::string>& ioChannelNames);

    int32_t GetOutputChannelCount() const { return static_cast<int32_t>(fOutChannelIds.size()); }

    std::map<std::string, int32_t> fOutChannelIds;
    std::vector<cMQSamplerPortInfo> fPorts;
    std::vector<std::string> fVoiceStealingGroupNames;
    std::vector<std::shared_ptr<cAEKPSlot>> fSlots;
    // Row n: the entries of note n in file order, up to the first with fStrokeIndex -1.
    std::array<std::array<cAEMappedKey, kAEKeymapEntriesPerNote>, kAEKeymapNotes> fKeymap{};
    std::multimap<int8_t, cTQMappedKeyInfo> fKeyInfos;
};

using pAEGlobals = std::shared_ptr<scAEGlobals>;

} // namespace Block
