// Base of the MIDI blocks that filter one stream: ports "inMidi" (0) and "outMidi" (1000),
// the input pulled once per batch time, one output list that every reader of that batch
// sees. A derived block writes only processMidiEvents and appends through emit.
// Also the MIDI byte rules the blocks share: a data byte of 0x80 or more indexes no table.
// Threads: construction on the building thread; prepare, processMidi, wakeUp and
// processMidiEvents on the audio thread (no allocation after prepare, no lock, no I/O).
#pragma once

#include "BlockLimits.h"
#include "BlockSystem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Block {

// Events a MIDI block keeps per batch: the graph's MIDI port capacity. More are dropped and
// counted in one deferred report per batch.
constexpr int32_t kMidiBlockOutputEvents = kMidiPortMidiEvents;

constexpr int32_t kMidiKeys = 128;
constexpr int32_t kMidiChannels = 16;

// One event of a batch.
inline PlugWrap::cMidiEvent makeMidiEvent(int32_t iTime, int32_t iStatus, int32_t iData1, int32_t iData2) {
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = iTime;
    event.fStatus = static_cast<uint8_t>(iStatus);
    event.fData1 = static_cast<uint8_t>(iData1);
    event.fData2 = static_cast<uint8_t>(iData2);
    return event;
}

// A status byte that carries a channel (0x80 to 0xEF).
inline bool isChannelStatus(uint8_t iStatus) { return iStatus >= 0x80 && iStatus < 0xF0; }
// A data byte that may index a per-key or per-controller table.
inline bool isDataByte(uint8_t iByte) { return iByte < 0x80; }

// audio thread: writes object iId when it names a float object of the store; an id from a
// setting that names no object, or a string object, is left alone (and traces nothing).
inline void setFloatObject(Model::iStore& iStore, int32_t iId, float iValue) {
    if (iId < 0 || iId >= iStore.getObjectCount() || iStore.getType(iId) != Model::kTypeFloat) return;
    iStore.setFloat(iId, iValue);
}

// audio thread: the deferred report of iDropped events that did not fit a block's output.
void reportDroppedMidiEvents(const std::string& iPath, int32_t iDropped) noexcept;

class abcMidiFilter : public abcBlock {
public:
    explicit abcMidiFilter(const cCreateArguments& iArgs);

    // Fixes the output list's capacity; the rate is not used.
    void prepare(float iSampleRate) override;
    void process(int32_t iPort, cAudioBatchBuffer& iBuffer) override {}
    // audio thread: fills iBuffer with this block's output for iBuffer.fBatchTime; runs the
    // block at most once per batch time. A fault upstream or in the block gives an empty
    // output for that batch and one deferred report.
    void processMidi(int32_t iPort, cMidiBatchBuffer& iBuffer) override;
    void drive(int32_t iBatchTime) override {}
    // audio thread: wakes the output connection (and what lies behind it) when it sleeps.
    void wakeUp(int32_t iPort, int32_t iBatchTime) override { wakeOutput(fOutputConnection, iBatchTime); }

    // audio thread: appends this batch's events to the output (empty on entry) through emit.
    // iInput holds the events pulled from "inMidi" (count 0 and no array when none).
    virtual void processMidiEvents(cMidiBatchBuffer& iInput) = 0;

    // Events dropped because a batch's output was full.
    int64_t getDroppedEvents() const { return fDroppedEvents; }

protected:
    // audio thread: appends one event; a full list drops it and counts it.
    void emit(const PlugWrap::cMidiEvent& iEvent) noexcept {
        if (fOutputEvents.size() < fOutputEvents.capacity())
            fOutputEvents.push_back(iEvent);
        else
            ++fDroppedInBatch;
    }
    // A change of object iId wakes the output at the next flush of the creation record's
    // observer handle, so a sleeping block is pulled again and sees the change. The listener
    // is withdrawn with the block.
    void wakeOnChange(int32_t iId);
    // audio thread: whether a change of object iId (one given to wakeOnChange) wakes the block.
    virtual bool wantsWakeOnChange(int32_t iId) { return true; }

    cConnection fInputConnection;
    cConnection* fInputSlot = &fInputConnection;
    cConnection* fOutputConnection = nullptr;
    std::vector<PlugWrap::cMidiEvent> fOutputEvents;  // capacity fixed in prepare
    bool fIgnoreInput = false;
    int32_t fLastBatchTime = -1;

private:
    class cWakeOnChange final : public Model::iObserver {
    public:
        explicit cWakeOnChange(abcMidiFilter& iOwner) : fOwner(iOwner) {}
        void objectChanged(int32_t iId, int32_t iUserId) override;

    private:
        abcMidiFilter& fOwner;
    };

    cWakeOnChange fWakeObserver{*this};
    int32_t fTimeStampId = -1;
    int32_t fDroppedInBatch = 0;
    int64_t fDroppedEvents = 0;
};

} // namespace Block
