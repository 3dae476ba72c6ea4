#include "JuceWrapMidi.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace {

// The event a channel message makes, or false when it makes none.
bool toEvent(const uint8_t* iBytes, int iCount, int32_t iOffset, uint8_t& ioRunningStatus,
             PlugWrap::cMidiEvent& oEvent) noexcept {
    if (iCount <= 0) return false;
    const uint8_t first = iBytes[0];
    const uint8_t* data = iBytes;
    int dataCount = iCount;
    if (first >= 0x80) {
        if (first >= 0xF8) return false;  // real-time: the running status stays
        if (first >= 0xF0) {              // system exclusive and system common end it
            ioRunningStatus = 0;
            return false;
        }
        ioRunningStatus = first;
        data = iBytes + 1;
        dataCount = iCount - 1;
        if (dataCount <= 0) return false;  // a status byte alone
    }
    oEvent.fSampleOffset = iOffset;
    oEvent.fStatus = ioRunningStatus;  // 0 when a data byte comes without running status
    oEvent.fData1 = data[0];
    oEvent.fData2 = dataCount > 1 ? data[1] : 0;
    oEvent.fExtra = 0;
    if ((oEvent.fStatus & 0xF0) == 0x90 && oEvent.fData2 == 0)
        oEvent.fStatus = static_cast<uint8_t>(0x80 | (oEvent.fStatus & 0x0F));
    return true;
}

} // namespace

cHostMidiConversion JuceWrapMidi_convert(const juce::MidiBuffer& iMidi, int32_t iFrames, uint8_t& ioRunningStatus,
                                         PlugWrap::cMidiEvent* oEvents, int32_t iCapacity) noexcept {
    cHostMidiConversion result;
    const int32_t last = iFrames > 0 ? iFrames - 1 : 0;
    for (const juce::MidiMessageMetadata message : iMidi) {
        const int32_t position = message.samplePosition;
        const int32_t offset = position < 0 ? 0 : (position < last ? position : last);
        PlugWrap::cMidiEvent event;
        if (!toEvent(message.data, message.numBytes, offset, ioRunningStatus, event)) continue;
        if (result.fCount >= iCapacity) {
            ++result.fDropped;
            continue;
        }
        oEvents[result.fCount++] = event;
    }
    return result;
}
