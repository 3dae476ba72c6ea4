#include "AESequencer.h"

#include "BlockLimits.h"
#include "LogUtils.h"

#include <algorithm>
#include <cmath>

namespace Block {

namespace {

constexpr int64_t kTicksPerQuarter = kSequencerTicksPerQuarterNote;
constexpr double kTicksPerSecondPerBpm = kSequencerTicksPerQuarterNote / 60.0;

int64_t floorDiv(int64_t iValue, int64_t iDivisor) {
    const int64_t q = iValue / iDivisor;
    return (iValue % iDivisor != 0 && (iValue < 0) != (iDivisor < 0)) ? q - 1 : q;
}

// iValue modulo iDivisor (above 0), taken into 0 .. iDivisor - 1.
int64_t floorMod(int64_t iValue, int64_t iDivisor) {
    const int64_t r = iValue % iDivisor;
    return r < 0 ? r + iDivisor : r;
}

// The index of the first event whose time is iPos or more, by bisection; events out of order
// (the model's bytes are not checked) give some index, never one outside 0 .. iCount.
int32_t firstEventAtOrAfter(const cTQSequencerEvent* iEvents, int32_t iCount, int64_t iPos) {
    int32_t low = 0;
    int32_t high = iCount;
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (iEvents[middle].fTime < iPos)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

float sequencerTempo(float iTempo, float iDefault) {
    if (!std::isfinite(iTempo)) return iDefault;
    return std::clamp(iTempo, kSequencerMinTempo, kSequencerMaxTempo);
}

void cAESequencer::Init(iModelTransfer* iTransfer, int32_t iNumSlots, int32_t iCurrentSlot) {
    fTransfer = iTransfer;
    if (fTransfer != nullptr) ReadTransport();
    fSlots.resize(static_cast<size_t>(std::max(iNumSlots, 1)));
    if (fTransfer != nullptr) ReadSlots(iCurrentSlot);
}

// audio thread: no allocation, no blocking lock, no I/O
void cAESequencer::ReadTransport() {
    if (fTransfer == nullptr) return;
    const bool wasPlaying = fTransport.play;
    fTransfer->GetSequencerTransport(fTransport);
    applyTransport(wasPlaying);
}

// audio thread: no allocation, no blocking lock, no I/O
void cAESequencer::ReadSlots(int32_t iCurrentSlot) {
    if (fTransfer == nullptr) return;
    for (size_t s = 0; s < fSlots.size(); ++s) fTransfer->GetSequencerData(static_cast<int32_t>(s), fSlots[s]);
    fSlotIndex = std::clamp(iCurrentSlot, 0, static_cast<int32_t>(fSlots.size()) - 1);
}

void cAESequencer::applyTransport(bool iWasPlaying) {
    if (fTransport.synced) {
        fFreeRun = !fHostPlaying;
        if (!fHostPlaying)
            fResync = false;
        else if (!iWasPlaying && fTransport.play)
            fResync = true;
    } else {
        fFreeRun = true;
        fResync = false;
    }
    if (fTransport.positionValid) {
        fTransport.positionValid = false;
        fPlayPosition = fTransport.position;
        fTickFraction = 0.0;
    }
}

// audio thread: no allocation, no blocking lock, no I/O
void cAESequencer::UpdateHostTransport(float iHostTempo, bool iHostPlaying, bool, int32_t, int32_t, bool,
                                       int32_t iHostPosition, int32_t iFirstBeatOffset) {
    if (fTransfer == nullptr) return;
    cTQSequencerTransport next = fTransport;
    next.positionValid = false;
    fHostTempo = iHostTempo;
    if (!fTransport.synced) {
        fLastHostPosition = iHostPosition;
        return;
    }
    bool changed = false;
    if (iHostPlaying != fHostPlaying) {
        fHostPlaying = iHostPlaying;
        next.play = iHostPlaying;
        changed = true;
    }
    if (iHostPosition != fLastHostPosition && fHostPlaying) {
        next.positionValid = true;
        const int64_t length = slotLength();
        const int64_t offset = (iFirstBeatOffset > 0 && length > 0) ? iFirstBeatOffset % length : 0;
        next.position = (fTransport.looped && length > 0)
                            ? static_cast<int32_t>(floorMod(static_cast<int64_t>(iHostPosition) - offset, length))
                            : 0;
        if (Tavik::verboseOn(true))
            Tavik::trace("cAESequencer::UpdateHostTransport pos: %d, %d, len: %d", next.position, iHostPosition,
                         static_cast<int32_t>(length));
        fLastHostPosition = iHostPosition;
    } else {
        fLastHostPosition = iHostPosition;
        if (!changed) return;
    }
    fTransfer->UpdateSequencerTransport(next);
    ReadTransport();
}

// audio thread: no allocation, no blocking lock, no I/O
void cAESequencer::InternalDriveSequencer(int32_t iStartOffset, int32_t iBatchLength, int32_t iReferencePosition,
                                          int32_t iTicks) {
    const int64_t length = slotLength();
    if (fTransfer == nullptr || !fTransport.play || length <= 0) return;
    const cTQSequencerData& slot = fSlots[static_cast<size_t>(fSlotIndex)];
    int64_t pos = fPlayPosition;
    if (fResync) {
        pos = floorDiv(pos - 1, kTicksPerQuarter) * kTicksPerQuarter +
              floorMod(static_cast<int64_t>(iReferencePosition) - 1, kTicksPerQuarter) + 1;
        fTickFraction = 0.0;
        fResync = false;
    }
    if (pos >= length) pos %= length;
    const int32_t count = slot.fEvents == nullptr ? 0 : std::max(slot.fEventCount, 0);
    if (iTicks > 0 && count > 0) {
        const cTQSequencerEvent* events = slot.fEvents;
        const int64_t slotEnd = slot.fLength;
        const bool looped = fTransport.looped;
        int32_t i = firstEventAtOrAfter(events, count, pos);
        const double samplesPerTick = static_cast<double>(iBatchLength) / iTicks;
        bool ended = false;
        // Each round sends what is due and then steps at least one tick, to the next event,
        // the loop's end or the batch's end, so a batch takes at most ticks + events rounds.
        for (int64_t t = 0; t < iTicks;) {
            if (looped && pos >= slotEnd) {
                pos = 0;
                i = 0;
                if (Tavik::verboseOn(true)) Tavik::trace("cAESequencer::InternalDriveSequencer: pos reset to 0");
            }
            if (i < count) {
                const auto offset = static_cast<int32_t>(static_cast<double>(t) * samplesPerTick + iStartOffset);
                for (; i < count && events[i].fTime <= pos; ++i) {
                    PlugWrap::cMidiEvent event;
                    event.fSampleOffset = offset;
                    event.fStatus = events[i].fStatus;
                    event.fData1 = events[i].fData1;
                    event.fData2 = events[i].fData2;
                    fTransfer->PushMIDIMessage(event);
                }
            }
            int64_t step = iTicks - t;
            if (i < count)
                step = std::min<int64_t>(step, events[i].fTime - pos);
            else if (looped)
                step = std::min<int64_t>(step, slotEnd - pos);
            pos += step;
            t += step;
            if (!looped && pos > slotEnd) ended = true;
        }
        if (ended) {
            pos = length;
            fTickFraction = 0.0;
        }
    }
    fPlayPosition = static_cast<int32_t>(std::clamp<int64_t>(pos, INT32_MIN, INT32_MAX));  // a position far below 0
    fTransport.play = fTransport.looped || pos < length;
    fTransport.positionValid = false;
    fTransport.position = fPlayPosition;
    fTransfer->UpdateSequencerTransport(fTransport);
}

// audio thread: no allocation, no blocking lock, no I/O
void cAESequencer::DriveBatch(float iSampleRate, int32_t iBatchLength) {
    if (!fFreeRun && !fHostPlaying) return;
    if (!std::isfinite(iSampleRate) || iSampleRate <= 0.0f) return;
    // The engine refuses rates outside its limits; held inside them here too, a batch never
    // holds more than a few thousand ticks.
    const double rate = std::clamp(iSampleRate, kMinSampleRate, kMaxSampleRate);
    const float tempo =
        fTransport.useHostTempo ? sequencerTempo(fHostTempo) : sequencerTempo(fSlots.empty() ? 0.0f : fSlots[0].fTempo);
    const double ticks = (1.0 / rate) * tempo * kTicksPerSecondPerBpm * iBatchLength + fTickFraction;
    const double whole = std::floor(ticks);
    fTickFraction = ticks - whole;
    InternalDriveSequencer(0, iBatchLength, fPlayPosition, static_cast<int32_t>(whole));
}

} // namespace Block
