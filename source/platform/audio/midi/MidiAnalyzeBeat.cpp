/*
 * Reduces the first bar of a MIDI file to a grid of hits per drum category and a few summary
 * figures. The constructor does all the work: it converts the file to sorted ticks, snaps note-ons
 * to slots while counting them as on-beat or off-beat, then derives the figures from both sets of
 * counters. fValid is set last, so a file without events leaves it untouched.
 */
#include "MidiAnalyzeBeat.h"

#include <algorithm>

#include "MarzelMIDIUtils.h"

cMidiAnalyzeBeat::cMidiAnalyzeBeat(const cMidiFile& iFile, int iNumSlots, int iOnBeatEvery) {
    const int numSlots = std::clamp(iNumSlots, 1, kMaxSlots);
    const int onBeatEvery = std::max(iOnBeatEvery, 1);

    cMidiPlayerData data;
    MidiFileToMidiPlayerData(iFile, data);
    if (data.fEventCount <= 0) return;

    const float slotLength = static_cast<float>(kBarTicks / numSlots);
    for (int32_t e = 0; e < data.fEventCount; ++e) {
        const cTQSequencerEvent& event = data.fEvents[e];
        if ((event.fStatus & 0xF0) != 0x90) continue;
        const int note = event.fData1;
        const int category = midiNoteNumberToCategory(note);
        const float time = static_cast<float>(event.fTime);
        // Adding 0.5 snaps to the nearest slot. With 480 ticks per slot, time 700 goes to slot 1
        // at offset 220 and time 730 to slot 2 at offset -230. Notes in the bar's last half slot
        // would round to the next bar and are skipped.
        const float slotPosition = time / slotLength + 0.5f;
        if (!(slotPosition < static_cast<float>(numSlots))) continue;  // beyond the bar: ignored entirely
        const int slot = static_cast<int>(slotPosition);
        const int32_t offset = static_cast<int32_t>(time - static_cast<float>(slot) * slotLength);

        cMidiAnalyzeGridSlot& cell = fGrid[category][slot];
        cell.fHit = true;
        // Events come in time order, so the latest hit in a cell determines its offset.
        cell.fOffset = offset;

        cCounters& counters = slot % onBeatEvery == 0 ? fOnBeat : fOffBeat;
        ++counters.fNoteCount;
        // A file may hold data bytes of 0x80 and more: no velocity is louder than 127, so the
        // intensity stays within 0 .. 1.
        counters.fVelocitySum += std::min<int32_t>(event.fData2, 127);
        counters.fOffsetSum += offset;
        // Note 42 must be tested before the range 37 to 44 that contains it. Other notes, such as
        // 36, count only in the totals.
        if (note >= 60 && note <= 63) ++counters.fNotesRide;
        else if (note >= 54 && note <= 59) ++counters.fNotesOpenHH;
        else if (note >= 48 && note <= 53) ++counters.fNotesHH;
        else if (note == 42) ++counters.fNotesSideStick;
        else if (note >= 37 && note <= 44) ++counters.fNotesSnare;
    }

    const float off = static_cast<float>(fOffBeat.fNoteCount);
    const float on = static_cast<float>(fOnBeat.fNoteCount);
    // The mean off-beat offset in slots, around 0.5 for straight time: 80 ticks late at 480 per
    // slot gives 0.667.
    fSwing = fOffBeat.fNoteCount > 0 ? static_cast<float>(fOffBeat.fOffsetSum) / off / slotLength + 0.5f : 0.5f;
    if (fOffBeat.fNoteCount == 0) fComplexity = 0.0f;
    else if (fOffBeat.fNoteCount < fOnBeat.fNoteCount) fComplexity = off / on;
    else fComplexity = 1.0f;

    const int32_t count = fOnBeat.fNoteCount + fOffBeat.fNoteCount;
    const float velocity =
        count > 0 ? static_cast<float>(fOnBeat.fVelocitySum + fOffBeat.fVelocitySum) / static_cast<float>(count) / 127.0f
                  : 0.0f;
    // The mean of density, full at 20 notes, and average velocity: 10 notes at 127 give (0.5 + 1)
    // / 2 = 0.75.
    fIntensity = (static_cast<float>(std::min(count, 20)) / 20.0f + velocity) * 0.5f;

    const int32_t ride = fOnBeat.fNotesRide + fOffBeat.fNotesRide;
    const int32_t open = fOnBeat.fNotesOpenHH + fOffBeat.fNotesOpenHH;
    const int32_t closed = fOnBeat.fNotesHH + fOffBeat.fNotesHH;
    const bool rideLeads = ride > open;  // a tie goes to the open hi-hat
    const int32_t leader = rideLeads ? ride : open;
    fHHType = leader > closed ? (rideLeads ? 2 : 1) : 0;  // a tie goes to the closed hi-hat
    // A tie gives 1, also when neither kind occurs.
    fSNType = fOnBeat.fNotesSideStick + fOffBeat.fNotesSideStick >= fOnBeat.fNotesSnare + fOffBeat.fNotesSnare ? 1 : 0;
    fValid = true;
}

int32_t cMidiAnalyzeBeat::getBitGrid(const cMidiAnalyzeGridSlot* iSlots) {
    int32_t bits = 0;
    for (int i = 0; i < 16; ++i)
        if (iSlots[i].fHit) bits |= int32_t(1) << (23 - (3 * i + 1) / 2);
    return bits;
}
