// Host MIDI lists as the adapter converts them: the input bytes become a block size and a
// list of raw messages (any bytes, any positions, running status and system messages
// included, repeated past the event array's capacity). Every event must lie inside the
// block and nothing may be written past the array.
#include "JuceWrapMidi.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kGuard = 16;

struct cReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
    cReader in{iData, iSize};
    const int32_t frames = static_cast<int32_t>(in.byte() | (in.byte() << 8)) % 4097;  // 0 to 4096
    const int32_t repeat = 1 + in.byte() % 64;  // enough to pass 8000 events with a long list
    const uint8_t carried = in.byte();  // the running status left by an earlier block: none or a channel status
    uint8_t running = carried >= 0x80 && carried <= 0xEF ? carried : 0;

    juce::MidiBuffer midi;
    std::vector<uint8_t> message;
    while (!in.done()) {
        const int32_t position = static_cast<int16_t>(in.byte() | (in.byte() << 8));
        const uint16_t length = in.byte() % 9;
        message.clear();
        for (uint16_t i = 0; i < length; ++i) message.push_back(in.byte());
        for (int32_t r = 0; r < repeat; ++r) {  // raw, as a host's list may hold them
            midi.data.addArray(reinterpret_cast<const juce::uint8*>(&position), 4);
            midi.data.addArray(reinterpret_cast<const juce::uint8*>(&length), 2);
            midi.data.addArray(message.data(), static_cast<int>(message.size()));
        }
    }

    static PlugWrap::cMidiEvent events[kMaxHostMidiEvents + kGuard];
    std::memset(static_cast<void*>(events + kMaxHostMidiEvents), 0xA5, sizeof(PlugWrap::cMidiEvent) * kGuard);
    const cHostMidiConversion result = JuceWrapMidi_convert(midi, frames, running, events, kMaxHostMidiEvents);
    if (result.fCount < 0 || result.fCount > kMaxHostMidiEvents || result.fDropped < 0) std::abort();
    if (result.fDropped > 0 && result.fCount != kMaxHostMidiEvents) std::abort();
    for (int32_t i = 0; i < kGuard; ++i) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(events + kMaxHostMidiEvents + i);
        for (size_t b = 0; b < sizeof(PlugWrap::cMidiEvent); ++b)
            if (bytes[b] != 0xA5) std::abort();  // written past the array
    }
    const int32_t last = frames > 0 ? frames - 1 : 0;
    for (int32_t i = 0; i < result.fCount; ++i) {
        const PlugWrap::cMidiEvent& event = events[i];
        if (event.fSampleOffset < 0 || event.fSampleOffset > last) std::abort();
        if (event.fStatus != 0 && (event.fStatus < 0x80 || event.fStatus > 0xEF)) std::abort();
        if ((event.fStatus & 0xF0) == 0x90 && event.fData2 == 0) std::abort();  // delivered as note-off
        if (event.fExtra != 0) std::abort();
    }
    if (running != 0 && (running < 0x80 || running > 0xEF)) std::abort();
    return 0;
}
