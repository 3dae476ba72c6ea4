// Sequencer data and the conversions between MIDI files, time-sorted sequences at 1920 ticks
// per quarter note and the model's sequence objects; drum categories of note numbers.
// Threads: plain functions without state, run on the caller's thread (the message thread).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MidiFile.h"
#include "Model.h"

constexpr int kSequencerTicksPerQuarterNote = 1920;

// One sequence event; also the 8-byte little-endian record of the events model object.
struct cTQSequencerEvent {
    int32_t fTime = 0;  // absolute ticks at 1920 per quarter note
    uint8_t fStatus = 0;
    uint8_t fData1 = 0;
    uint8_t fData2 = 0;
    uint8_t fUnused = 0;
};
static_assert(sizeof(cTQSequencerEvent) == 8);

struct cTQSequencerData {
    float fTempo = 120.0f;  // beats per minute
    int32_t fLength = 0;    // ticks at 1920 per quarter note
    int32_t fTimeSigNumerator = 4;
    int32_t fTimeSigDenominatorPower = 2;
    int32_t fClocksPerClick = 24;
    int32_t fThirtySecondsPerQuarter = 8;
    int32_t fEventCount = 0;
    cTQSequencerEvent* fEvents = nullptr;  // sorted; may be longer than fEventCount
};

// Owns its event array.
class cMidiPlayerData : public cTQSequencerData {
public:
    cMidiPlayerData() = default;
    cMidiPlayerData(const cMidiPlayerData&) = delete;
    cMidiPlayerData& operator=(const cMidiPlayerData&) = delete;
    virtual ~cMidiPlayerData() { delete[] fEvents; }
};

// Less-than of two cTQSequencerEvent: time, then a controller before other types and lower
// types first, then note-ons by velocity and key.
bool sortseqptr(const void* iA, const void* iB);

// Fills iData, which holds no events yet.
void MidiFileToMidiPlayerData(const cMidiFile& iFile, cMidiPlayerData& ioData);

int midiNoteNumberToCategory(int iNote);

// Writes "<prefix>_LengthPPQ", "_TempoBPM", "_TimeSign" and then "<prefix>_Events_<index>";
// std::runtime_error, and nothing written, when one of them does not exist.
void MidiPlayerDataToModel(const cMidiPlayerData& iData, const std::shared_ptr<Model::iStore>& iStore,
                           const char* iModelPlayerName, int iIndex);

// Adds one track made of iEvents (in time order) up to iLength ticks at 1920 per quarter note.
// iTimeSign: numerator, denominator power, clocks per click, 32nds per quarter (only when 4).
void MidiPlayerDataToMidiFile(const std::vector<cTQSequencerEvent>& iEvents, cMidiFile& ioFile, float iTempo,
                              float iLength, std::vector<unsigned int>& iTimeSign);

// Conversions shared by the table form: tempo in microseconds to beats per minute and back,
// with the defaults 500000 and 120 for a tempo that is 0, negative or not finite.
double midiTempoToBeatsPerMinute(int32_t iMicroseconds);
int32_t midiBeatsPerMinuteToTempo(double iBeatsPerMinute, bool iRound);
