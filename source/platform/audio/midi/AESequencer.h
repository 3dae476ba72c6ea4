// The timing core of the MIDI player: plays the current slot of a set of time-sorted
// sequences (ticks at 1920 per quarter note) batch by batch, once or looped, at its own
// tempo or the host's, and follows the host transport. It talks to its owner only through
// iModelTransfer, so that transport state and sequence data pass through the model.
// Threads: Init on the building thread; every other call on the audio thread (no
// allocation, no lock, no I/O).
#pragma once

#include "MarzelMIDIUtils.h"
#include "PlugWrap.h"

#include <cstdint>
#include <vector>

namespace Block {

// Tempo limits of the tick arithmetic, in beats per minute.
constexpr float kSequencerMinTempo = 1.0f;
constexpr float kSequencerMaxTempo = 999.0f;
constexpr float kSequencerDefaultTempo = 120.0f;

struct cTQSequencerTransport {
    bool play = false;
    bool synced = false;         // follow the host transport
    bool useHostTempo = false;
    bool looped = false;
    bool positionValid = false;  // position is to be taken over
    int32_t position = 0;        // ticks at 1920 per quarter note
};

class iModelTransfer {
public:
    virtual void GetSequencerTransport(cTQSequencerTransport& oTransport) = 0;
    // Tempo, length and events of one 0-based slot; the events stay the owner's.
    virtual void GetSequencerData(int32_t iSlot, cTQSequencerData& oData) = 0;
    virtual void UpdateSequencerTransport(const cTQSequencerTransport& iTransport) = 0;
    // Appends one event to the owner's output of the current batch.
    virtual void PushMIDIMessage(const PlugWrap::cMidiEvent& iEvent) = 0;

protected:
    ~iModelTransfer() = default;
};

// A tempo for the tick arithmetic: iTempo limited to the limits above; not finite: iDefault.
float sequencerTempo(float iTempo, float iDefault = kSequencerDefaultTempo);

class cAESequencer {
public:
    virtual ~cAESequencer() = default;

    // Keeps iTransfer; with one, reads and applies the transport, sizes the slots to
    // iNumSlots (at least 1) and fills them, and selects iCurrentSlot (0-based, clamped).
    void Init(iModelTransfer* iTransfer, int32_t iNumSlots, int32_t iCurrentSlot);
    // audio thread: takes over the host's tempo, play state and position (the third to
    // sixth arguments are not read).
    void UpdateHostTransport(float iHostTempo, bool iHostPlaying, bool, int32_t, int32_t, bool, int32_t iHostPosition,
                             int32_t iFirstBeatOffset);
    // audio thread: advances the current slot by iTicks over iBatchLength samples that start
    // at sample iStartOffset, sending the events passed on the way.
    void InternalDriveSequencer(int32_t iStartOffset, int32_t iBatchLength, int32_t iReferencePosition, int32_t iTicks);

    // audio thread: reads the transport through the transfer and applies it.
    void ReadTransport();
    // audio thread: fills every slot through the transfer and selects iCurrentSlot (clamped).
    void ReadSlots(int32_t iCurrentSlot);
    // audio thread: one batch of iBatchLength samples at iSampleRate when the sequencer runs
    // (free or with the host): the ticks of the batch, the fraction carried, then the advance.
    // A rate that is not finite or not above 0 keeps it silent.
    void DriveBatch(float iSampleRate, int32_t iBatchLength);

    int32_t getPlayPosition() const { return fPlayPosition; }
    double getTickFraction() const { return fTickFraction; }
    const cTQSequencerTransport& getTransport() const { return fTransport; }

private:
    void applyTransport(bool iWasPlaying);
    int32_t slotLength() const { return fSlots.empty() ? 0 : fSlots[0].fLength; }

    std::vector<cTQSequencerData> fSlots;  // sized in Init; the event arrays are the owner's
    int32_t fSlotIndex = 0;
    cTQSequencerTransport fTransport;
    iModelTransfer* fTransfer = nullptr;
    float fHostTempo = kSequencerDefaultTempo;
    bool fHostPlaying = false;
    bool fFreeRun = false;       // not synced, or the host is not playing
    bool fResync = false;        // a synced player starts with the host
    int32_t fPlayPosition = 0;   // ticks
    double fTickFraction = 0.0;  // the part of a tick carried from batch to batch
    int32_t fLastHostPosition = 0;
};

} // namespace Block
